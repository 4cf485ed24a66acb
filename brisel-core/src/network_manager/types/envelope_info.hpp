#pragma once
// Timing of received envelopes per sender: refuses repeats of a timestamp already seen and
// envelopes whose timestamp, corrected by the sender's learned clock offset, lies too far behind
// or ahead of ours.
//
// The offset is learned from accepted envelopes only: a refused envelope must not move it, or a
// few replayed captures would drag the estimate until they pass. A sender whose clock jumped
// forward would then be refused for good, so a run of refused envelopes that are all newer than
// every accepted one and agree among themselves re-learns the offset.
//
// A sender without a record has nothing to correct by: its timestamp must lie within the
// tolerances of our own clock, so that a capture of any age cannot start a record. Records are
// made only when the caller says the envelope is one this node handles, and a record is pushed out
// only once every timestamp it remembers is too old to pass that window: a flood of envelopes from
// fresh keys can fill the table and delay newcomers, never make room for a replay.
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
// A sender without a record whose envelope could not start one: the table holds only senders
// active within the window, or the caller's admission (the source's budget) refused it.
struct SenderNotAdmitted {
  Timestamp now = 0;
  Timestamp envelope_ts = 0;
  bool table_full = false;
};
using EnvelopeTimingError = std::variant<TimestampBehind, TimestampAhead, DuplicateEnvelope, SenderNotAdmitted>;
// "TimestampBehind { now: .., envelope_ts: .., corrected_ts: .., timestamp_offset: TimestampRecord {..} }"
std::string debug_form(const EnvelopeTimingError& e, bool alternate = false);

// The per-sender table (not locked: its owner, the address filter, holds its mutex around it).
class EnvelopeTimingTable {
 public:
  // A tolerance that is absent or 0 is not applied; the log's window is the behind tolerance,
  // 10 s when absent.
  EnvelopeTimingTable(std::optional<TimestampDuration> max_behind_us, std::optional<TimestampDuration> max_ahead_us,
                      std::size_t capacity = kEnvelopeInfoCapacity);
  // Each record holds its place in the index: a copy would point into the original's.
  EnvelopeTimingTable(const EnvelopeTimingTable&) = delete;
  EnvelopeTimingTable& operator=(const EnvelopeTimingTable&) = delete;
  EnvelopeTimingTable(EnvelopeTimingTable&&) = default;
  EnvelopeTimingTable& operator=(EnvelopeTimingTable&&) = default;

  // Whether a new record may be made for an unknown sender (asked only when one would be).
  using Admit = std::function<bool()>;
  // `record` false: an unknown sender is judged by the window alone and leaves no record (an
  // envelope this node only passes on); a known one is checked as always.
  Result<void, EnvelopeTimingError> check_envelope_timing(const NodeId& sender, Timestamp now, Timestamp ts,
                                                          bool record = true, const Admit& admit = {});

  const EnvelopeInfo* peek(const NodeId& sender) const;
  std::size_t size() const { return slots_.size(); }

 private:
  using NewestIndex = std::set<std::pair<Timestamp, NodeId>>;
  struct Slot {
    EnvelopeInfo info;
    // The newest timestamp this sender used, accepted or not: its key in `by_newest_ts_`.
    Timestamp newest_ts = 0;
    // Its entry there, moved in place as the sender's timestamps advance.
    NewestIndex::iterator newest_position;
  };
  // Whether every timestamp of a record with this newest one would be refused as behind.
  bool expired(Timestamp newest_ts, Timestamp now) const;
  // Makes room for one more record; false when every record is still needed.
  bool make_room(Timestamp now);
  void note_timestamp(std::map<NodeId, Slot>::iterator it, Timestamp ts);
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
  NewestIndex by_newest_ts_;  // oldest first
};

}  // namespace brisel
