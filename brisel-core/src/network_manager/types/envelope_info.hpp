#pragma once
// Timing of received envelopes per sender: refuses repeats of a timestamp already seen and
// envelopes whose timestamp, corrected by the sender's learned clock offset, lies too far behind
// or ahead of ours.
//
// The offset is learned from accepted envelopes only: a refused envelope must not move it, or a
// few replayed captures would drag the estimate until they pass. A sender whose clock jumped
// forward would then be refused for good, so a run of envelopes refused as ahead, all newer than
// every accepted one and agreeing among themselves, re-learns the offset. Only the sender can make
// an envelope that is ahead; one that is behind may simply have been held back by whoever carried
// it, so envelopes refused as behind never re-learn anything.
//
// A sender without a record has nothing to correct by: its timestamp must lie within the
// tolerances of our own clock, so that a capture of any age cannot start a record. Records are
// made only when the caller says the envelope is one this node handles, and a record is pushed out
// only once every timestamp it remembers is too old to pass that window. When no record can be
// made (the table holds only senders active within the window, or the caller's admission refused
// one), the envelope is still taken: its (sender, timestamp) goes into a compact set of recent
// envelopes that catches its repeats for the window. A flood of fresh keys therefore costs the
// node its signature checks, never the envelopes of anyone else.
#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Sums of signed microsecond differences over up to 1,024 envelopes can leave 64 bits.
__extension__ typedef __int128 EnvelopeOffsetSum;

inline constexpr std::size_t kEnvelopeInfoCapacity = 16384;
inline constexpr std::size_t kEnvelopeTimestampLogSize = 1024;
inline constexpr TimestampDuration kDefaultEnvelopeLogWindowUs = 10'000'000;
// Envelopes refused as ahead in a row, newer than anything accepted and agreeing on one offset,
// that make the sender's offset be learned again.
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

// (sender, timestamp) pairs of envelopes taken without a record, remembered for at least the
// window: two generations of a Bloom filter under a key random per table, each generation as long
// as the window. Allocated only once the table first runs out of records. A false positive refuses
// an envelope as a repeat; at 100,000 pairs a generation (10,000 fresh-key envelopes a second, each
// of them a signature this node checked) about 1 in 50 genuine ones.
class RecentEnvelopeSet {
 public:
  static constexpr std::size_t kBits = std::size_t{1} << 20;
  static constexpr std::size_t kProbes = 4;

  bool contains(const NodeId& sender, Timestamp ts, Timestamp now);
  void insert(const NodeId& sender, Timestamp ts, Timestamp now, TimestampDuration window);
  bool allocated() const { return !bits_.empty(); }
  // Pairs inserted into the current generation.
  std::size_t current_count() const { return current_count_; }

 private:
  std::array<std::size_t, kProbes> probes(const NodeId& sender, Timestamp ts) const;
  void rotate(Timestamp now, TimestampDuration window);

  std::array<std::uint8_t, 16> key_{};
  // Two generations of kBits bits each: [current | previous], swapped by `current_`.
  std::vector<std::uint64_t> bits_;
  std::size_t current_ = 0;
  Timestamp current_started_at_ = 0;
  TimestampDuration window_ = 0;
  std::size_t current_count_ = 0;
};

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
  // What an envelope that claims `sender` and `ts` would be refused for whatever its signature:
  // a repeat of one already taken, a timestamp behind the window, or, for a sender without a
  // record, one ahead of it. Changes nothing, so an unverified header can be judged by it before
  // the signature is checked; a known sender's envelope ahead of the window goes on to the full
  // check, which may re-learn the sender's offset from it.
  std::optional<EnvelopeTimingError> refuse_before_signature(const NodeId& sender, Timestamp now, Timestamp ts);

  const EnvelopeInfo* peek(const NodeId& sender) const;
  std::size_t size() const { return slots_.size(); }
  const RecentEnvelopeSet& recent() const { return recent_; }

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
  RecentEnvelopeSet recent_;
};

}  // namespace brisel
