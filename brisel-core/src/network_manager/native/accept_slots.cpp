#include "brisel-core/src/network_manager/native/accept_slots.hpp"

#include <algorithm>

namespace brisel {

AcceptSlots::AcceptSlots(std::size_t total, std::size_t per_source)
    : total_(std::max<std::size_t>(total, 1)), per_source_(std::clamp<std::size_t>(per_source, 1, total_)) {}

AcceptSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), token_(std::move(other.token_)) {}

AcceptSlots::Slot::~Slot() {
  if (owner_) owner_->release(id_);
}

std::optional<AcceptSlots::Slot> AcceptSlots::try_take(const Address& source, bool connected) {
  // Fired after the lock is let go: waking the stopped detection must not run under it.
  std::optional<StopSource> stopped;
  std::lock_guard lock(mutex_);
  auto counted = by_source_.find(source);
  const std::size_t held = counted == by_source_.end() ? 0 : counted->second;
  if (held >= per_source_) {
    ++refused_;
    return std::nullopt;
  }
  if (entries_.size() >= total_) {
    // Weight of a source: twice its slots, plus one when it is already connected, so that at equal
    // slots a source without a connection wins. The heaviest gives up its oldest slot.
    auto weight = [](std::size_t slots, bool has_connection) { return 2 * slots + (has_connection ? 1 : 0); };
    std::map<Address, bool, AddressLess> source_connected;
    for (const auto& [id, e] : entries_) source_connected[e.source] = source_connected[e.source] || e.connected;
    std::size_t heaviest_weight = 0;
    for (const auto& [s, n] : by_source_) heaviest_weight = std::max(heaviest_weight, weight(n, source_connected[s]));
    if (weight(held, connected) >= heaviest_weight) {
      ++refused_;
      return std::nullopt;
    }
    // Among sources of equal weight, the one with the oldest slot gives way.
    auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
      return weight(by_source_[e.second.source], source_connected[e.second.source]) == heaviest_weight;
    });
    const Address victim = oldest->second.source;
    stopped = std::move(oldest->second.stop);
    if (--by_source_[victim] == 0) by_source_.erase(victim);
    entries_.erase(oldest);
    ++displaced_;
  }
  const std::uint64_t id = next_id_++;
  Entry entry{source, connected, StopSource{}};
  StopToken token = entry.stop->token();
  entries_.emplace(id, std::move(entry));
  ++by_source_[source];
  return Slot(shared_from_this(), id, std::move(token));
}

void AcceptSlots::release(std::uint64_t id) {
  std::optional<StopSource> stop;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // taken over by another source already
  stop = std::move(it->second.stop);
  if (--by_source_[it->second.source] == 0) by_source_.erase(it->second.source);
  entries_.erase(it);
}

std::size_t AcceptSlots::in_progress() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t AcceptSlots::in_progress_from(const Address& source) const {
  std::lock_guard lock(mutex_);
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

std::size_t AcceptSlots::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t AcceptSlots::displaced() const {
  std::lock_guard lock(mutex_);
  return displaced_;
}

}  // namespace brisel
