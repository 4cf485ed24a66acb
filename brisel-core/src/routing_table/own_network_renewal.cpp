#include "brisel-core/src/routing_table/own_network_renewal.hpp"

namespace brisel {

void OwnNetworkRenewal::fell() {
  std::lock_guard lock(mutex_);
  owed_ = true;
  // A return kept back by the span before this fall no longer counts: the next return pays.
  back_ = false;
}

bool OwnNetworkRenewal::returned(Timestamp now, bool from_offline) {
  std::lock_guard lock(mutex_);
  if (from_offline) owed_ = true;
  if (!owed_) return false;
  back_ = true;
  return take(now);
}

bool OwnNetworkRenewal::due(Timestamp now) {
  std::lock_guard lock(mutex_);
  if (!owed_ || !back_) return false;
  return take(now);
}

bool OwnNetworkRenewal::take(Timestamp now) {
  // A clock set back counts as within the span.
  if (last_renewal_ && (now < *last_renewal_ || now - *last_renewal_ < spacing_)) return false;
  owed_ = false;
  back_ = false;
  last_renewal_ = now;
  return true;
}

}  // namespace brisel
