#pragma once
// When a node that lost its peers with nothing of its own changed (an outage, or peers that stayed
// lost) renews its peer info: a peer that holds it dead takes it back only from a newer one. Once
// for each return, and at most once in a steady span: a peer holds a silent node dead only after
// one, so a second renewal within it tells no peer anything the first did not, while a flapping
// link, or a node that keeps needing a bootstrap, would re-sign its peer info and clear every
// entry's mark each time.
#include <mutex>
#include <optional>

#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

class OwnNetworkRenewal {
 public:
  explicit OwnNetworkRenewal(TimestampDuration spacing) : spacing_(spacing) {}

  // The node needs a bootstrap again after it had published: a return is owed a renewal.
  void fell();
  // The node is back: online again after an offline span (a fall in itself), or a peer its
  // bootstrap named answered after a fall. True when the renewal is to be made now; one that comes
  // within the steady span of the last stays owed for `due`.
  bool returned(Timestamp now, bool from_offline);
  // From the tick: true when a return kept back by the span is now to be renewed.
  bool due(Timestamp now);

 private:
  bool take(Timestamp now);

  std::mutex mutex_;
  const TimestampDuration spacing_;
  bool owed_ = false;  // a fall since the last renewal
  bool back_ = false;  // and a return since that fall
  std::optional<Timestamp> last_renewal_;
};

}  // namespace brisel
