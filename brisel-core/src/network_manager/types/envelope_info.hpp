#pragma once
// Timing of received envelopes per sender: refuses repeats of a timestamp already seen and
// envelopes whose timestamp, corrected by the sender's learned clock offset, lies too far behind
// or ahead of ours.
//
// The offset is learned from accepted envelopes only: a refused envelope must not move it, or a
// few replayed captures would drag the estimate until they pass. A sender whose clock jumped
// forward would then be refused for good, so a run of refused envelopes that are all newer than
// every accepted one and agree among themselves re-learns the offset.
#include <compare>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Sums of signed microsecond differences over up to 1,024 envelopes can leave 64 bits.
__extension__ typedef __int128 EnvelopeOffsetSum;

inline constexpr std::size_t kEnvelopeInfoCapacity = 16384;
inline constexpr std::size_t kEnvelopeTimestampLogSize = 1024;
inline constexpr TimestampDuration kDefaultEnvelopeLogWindowUs = 10'000'000;
// Refused envelopes in a row, newer than anything accepted and agreeing on one offset, that make
// the sender's offset be learned again.
inline constexpr std::size_t kOffsetRelearnRun = 4;

struct TimestampRecord {
  Timestamp local = 0;
  Timestamp remote = 0;
  friend bool operator==(const TimestampRecord&, const TimestampRecord&) = default;
};
// "TimestampRecord { local: 1, remote: 2, __offset: 1, __is_behind: false }"
std::string debug_form(const TimestampRecord& r, bool alternate = false);

struct EnvelopeLogEntry {
  Timestamp envelope_ts = 0;
  Timestamp received_at = 0;
  bool accepted = false;
};

struct EnvelopeInfo {
  TimestampRecord timestamp_offset;
  // Oldest first; a timestamp appears once.
  std::deque<EnvelopeLogEntry> envelope_timestamp_log;
  std::map<Timestamp, Timestamp> received_by_timestamp;
  // Sum of (envelope timestamp - receive time) over the accepted entries of the log.
  EnvelopeOffsetSum offset_sum = 0;
  std::size_t accepted_count = 0;
  Timestamp newest_accepted_ts = 0;
  // The current run of refused envelopes that may re-learn the offset: (timestamp, receive time).
  std::deque<std::pair<Timestamp, Timestamp>> refused_run;
};
// "offset: TimestampRecord { ... } log(len=2): 10->11 ... 20->21"
std::string debug_form(const EnvelopeInfo& info, bool alternate = false);

struct TimestampBehind {
  Timestamp now = 0;
  Timestamp envelope_ts = 0;
  Timestamp corrected_ts = 0;
  TimestampRecord timestamp_offset;
};
struct TimestampAhead {
  Timestamp now = 0;
  Timestamp envelope_ts = 0;
  Timestamp corrected_ts = 0;
  TimestampRecord timestamp_offset;
};
struct DuplicateEnvelope {
  Timestamp now = 0;
  Timestamp first_received_at = 0;
  Timestamp envelope_ts = 0;
  Timestamp corrected_ts = 0;
  TimestampRecord timestamp_offset;
};
using EnvelopeTimingError = std::variant<TimestampBehind, TimestampAhead, DuplicateEnvelope>;
// "TimestampBehind { now: .., envelope_ts: .., corrected_ts: .., timestamp_offset: TimestampRecord {..} }"
std::string debug_form(const EnvelopeTimingError& e, bool alternate = false);

// The per-sender table (not locked: its owner, the address filter, holds its mutex around it).
class EnvelopeTimingTable {
 public:
  // A tolerance that is absent or 0 is not applied; the log's window is the behind tolerance,
  // 10 s when absent.
  EnvelopeTimingTable(std::optional<TimestampDuration> max_behind_us, std::optional<TimestampDuration> max_ahead_us,
                      std::size_t capacity = kEnvelopeInfoCapacity);

  Result<void, EnvelopeTimingError> check_envelope_timing(const NodeId& sender, Timestamp now, Timestamp ts);

  const EnvelopeInfo* peek(const NodeId& sender) const;
  std::size_t size() const { return order_.size(); }

 private:
  using Order = std::list<NodeId>;
  struct Slot {
    EnvelopeInfo info;
    Order::iterator position;
  };
  Timestamp window_us() const;
  bool refusable_behind(Timestamp now, Timestamp corrected) const;
  bool refusable_ahead(Timestamp now, Timestamp corrected) const;
  void trim(EnvelopeInfo& info, Timestamp now) const;
  // Whether this refused envelope continues the run, and re-learns the offset when the run is long
  // enough; true when it did.
  bool extend_refused_run(EnvelopeInfo& info, Timestamp now, Timestamp ts) const;

  std::optional<TimestampDuration> max_behind_us_;
  std::optional<TimestampDuration> max_ahead_us_;
  std::size_t capacity_;
  std::map<NodeId, Slot> slots_;
  Order order_;  // least recently used first
};

}  // namespace brisel
