#pragma once
// The network manager's record of spans of time: per kind, the spans the node spent in a state the
// rest of the node discounts. Kind 1 is the time the node is offline on the public internet, as its
// online detector decides (from going offline to the next return online): the liveness rules take
// it off the ages of an entry's answer and lost-question runs, so that a node's own outage neither
// makes its peers look dead to it nor shortens their steady runs. No other kind is recorded.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "brisel-core/src/network_manager/network_span_source.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

class NetworkSpanRecord {
 public:
  // The closed spans kept per kind (the oldest go first): older windows then discount less, which
  // only ever ages an entry sooner.
  static constexpr std::size_t kMaxSpansPerKind = 64;

  // A span of `kind` opens at `at`; nothing when one is open already.
  void open(std::uint8_t kind, Timestamp at);
  // The open span of `kind` closes at `at` (at its start when `at` is earlier); nothing when none is open.
  void close(std::uint8_t kind, Timestamp at);
  TimestampDuration span_time(std::uint8_t kind, Timestamp from, Timestamp to) const;
  // The closed spans of `kind`, oldest first, and the start of the open one (tests).
  std::deque<std::pair<Timestamp, Timestamp>> closed_spans(std::uint8_t kind) const;
  std::optional<Timestamp> open_since(std::uint8_t kind) const;

 private:
  struct Spans {
    std::deque<std::pair<Timestamp, Timestamp>> closed;
    std::optional<Timestamp> open_since;
  };
  mutable std::mutex mutex_;
  std::map<std::uint8_t, Spans> spans_;
};

}  // namespace brisel
