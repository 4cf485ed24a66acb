#pragma once
// Timing of received envelopes per sender: refuses repeats of a timestamp already taken and
// envelopes whose timestamp, corrected by the sender's learned clock offset, lies too far behind
// or ahead of ours.
//
// Only accepted envelopes change a record: a refused one is not logged and moves neither the
// offset nor the record's place, so a sender cannot keep its record alive, or its log large, with
// envelopes nobody took. The offset is the mean over the log, but moves at most 1 ms per second of
// our clock: whoever carries a sender's envelopes can delay each a little more than the last, and
// must not drag the offset along until they arrive minutes late. A sender whose clock jumped
// forward is refused as ahead; a run of such envelopes, newer than every accepted one and agreeing
// among themselves, re-learns the offset (only the sender can make an envelope that is ahead; one
// that is behind may simply have been held back by whoever carried it). A sender whose clock
// stepped back is refused as behind; once nothing of it was accepted for a window, an envelope of
// it that fits our own clock starts its record afresh.
//
// A sender without a record has nothing to correct by: its timestamp must lie within the
// tolerances of our own clock, so that a capture of any age cannot start a record. An accepted
// timestamp can pass that test, or a record's, for behind plus ahead after it came (the replay
// horizon): logs keep their entries that long, quiet records' logs are swept, and a full table
// pushes out the record accepted least recently only once it has been quiet for the horizon.
// When no record can be made (the table holds only records active within the horizon, or the
// caller's admission refused one), the envelope is still taken: its (sender, timestamp) goes into
// a compact set of recent envelopes that catches its repeats for the horizon. A flood of fresh
// keys therefore costs the node its signature checks, never the envelopes of anyone else: a sender
// with a record is judged by its own log, and by the set only in the horizon after its record was
// made, when pairs it sent without one may still be there.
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
// The learned offset moves at most 1/kEnvelopeOffsetDriftDivisor of the time since its last update
// (1 ms a second: ten times what a free-running clock drifts).
inline constexpr TimestampDuration kEnvelopeOffsetDriftDivisor = 1000;
// Quiet records whose logs one check sweeps.
inline constexpr std::size_t kEnvelopeLogSweepPerCheck = 2;

struct TimestampRecord {
  Timestamp local = 0;
  Timestamp remote = 0;
  friend bool operator==(const TimestampRecord&, const TimestampRecord&) = default;
};
// "TimestampRecord { local: 1, remote: 2, __offset: \"1\", __is_behind: false }"
std::string debug_form(const TimestampRecord& r, bool alternate = false);

// An accepted envelope.
struct EnvelopeLogEntry {
  Timestamp envelope_ts = 0;
  Timestamp received_at = 0;
  // Whether it counts toward the offset: entries from before a re-learned offset do not.
  bool counted = false;
};

struct EnvelopeInfo {
  TimestampRecord timestamp_offset;
  // Oldest first; a timestamp appears once.
  std::deque<EnvelopeLogEntry> envelope_timestamp_log;
  std::map<Timestamp, Timestamp> received_by_timestamp;
  // Sum of (envelope timestamp - receive time) over the counted entries of the log.
  EnvelopeOffsetSum offset_sum = 0;
  std::size_t counted_count = 0;
  // The newest timestamp ever accepted, and when the last accepted envelope came.
  Timestamp newest_accepted_ts = 0;
  Timestamp last_accepted_at = 0;
  // The current run of envelopes refused as ahead that may re-learn the offset: (timestamp, receive time).
  std::array<std::pair<Timestamp, Timestamp>, kOffsetRelearnRun> refused_run{};
  std::size_t refused_run_size = 0;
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
// "TooFarBehind { local_timestamp: .., remote_timestamp: .., adjusted_remote_timestamp: .., timestamp_offset: .. }",
// "TooFarAhead { .. }", "Duplicate { local_timestamp: .., last_local_timestamp: .., .. }"
std::string debug_form(const EnvelopeTimingError& e, bool alternate = false);

// (sender, timestamp) pairs of envelopes taken without a record, remembered for at least the
// retention asked (the replay horizon): three generations of a Bloom filter under a key random per
// table, each half the retention long, so that a pair put in just before a generation ends still
// outlives the retention. Allocated only once the table first runs out of records. A false
// positive refuses an envelope as a repeat; at 100,000 pairs a generation (10,000 fresh-key
// envelopes a second, each of them a signature this node checked) about 1 in 30 genuine ones of
// senders without a record.
class RecentEnvelopeSet {
 public:
  static constexpr std::size_t kBits = std::size_t{1} << 20;
  static constexpr std::size_t kProbes = 4;
  static constexpr std::size_t kGenerations = 3;

  bool contains(const NodeId& sender, Timestamp ts, Timestamp now);
  void insert(const NodeId& sender, Timestamp ts, Timestamp now, TimestampDuration retention);
  bool allocated() const { return !bits_.empty(); }
  // Pairs inserted into the current generation.
  std::size_t current_count() const { return current_count_; }

 private:
  std::array<std::size_t, kProbes> probes(const NodeId& sender, Timestamp ts) const;
  void rotate(Timestamp now);

  std::array<std::uint8_t, 16> key_{};
  // kGenerations generations of kBits bits each; `current_` is the one written.
  std::vector<std::uint64_t> bits_;
  std::size_t current_ = 0;
  Timestamp current_started_at_ = 0;
  TimestampDuration generation_ = 0;
  std::size_t current_count_ = 0;
};

// The per-sender table (not locked: its owner, the address filter, holds its mutex around it).
class EnvelopeTimingTable {
 public:
  // A tolerance that is absent or 0 is not applied; the window is the behind tolerance, 10 s when
  // absent.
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
  // the signature is checked; a known sender's envelope ahead of the window, or one that may start
  // its record afresh, goes on to the full check.
  std::optional<EnvelopeTimingError> refuse_before_signature(const NodeId& sender, Timestamp now, Timestamp ts);

  const EnvelopeInfo* peek(const NodeId& sender) const;
  std::size_t size() const { return slots_.size(); }
  const RecentEnvelopeSet& recent() const { return recent_; }

 private:
  // Records by the receive time of their last accepted envelope, least recent first.
  using AcceptedIndex = std::set<std::pair<Timestamp, NodeId>>;
  struct Slot {
    EnvelopeInfo info;
    // Its entry in `by_last_accepted_`, moved in place as the sender's envelopes are accepted.
    AcceptedIndex::iterator position;
    // Until when the set of recent envelopes may hold pairs this sender sent without a record.
    Timestamp consult_recent_until = 0;
  };
  using Slots = std::map<NodeId, Slot>;
  // Whether a record accepted nothing for the replay horizon (always, without a behind tolerance:
  // nothing is too old then, and the least recently accepted record goes first).
  bool quiet(const EnvelopeInfo& info, Timestamp now) const;
  // Whether this envelope, refused by its sender's record, starts the record afresh.
  bool restarts(const EnvelopeInfo& info, Timestamp now, Timestamp ts) const;
  // Makes room for one more record; false when every record is still needed.
  bool make_room(Timestamp now);
  // Moves a record's entry in the index to `now`, without allocating.
  void mark_accepted(Slot& slot, Timestamp now);
  void erase(Slots::iterator it);
  // Empties the logs of up to kEnvelopeLogSweepPerCheck records quiet for the horizon.
  void sweep(Timestamp now);
  Timestamp window_us() const;
  TimestampDuration horizon_us() const;
  bool refusable_behind(Timestamp now, Timestamp corrected) const;
  bool refusable_ahead(Timestamp now, Timestamp corrected) const;
  void trim(EnvelopeInfo& info, Timestamp now) const;
  // Appends an accepted envelope to the log.
  static void log_accepted(EnvelopeInfo& info, Timestamp ts, Timestamp received_at);
  // Entries logged so far stop counting toward the offset.
  static void uncount_log(EnvelopeInfo& info);
  // Whether this envelope, refused as ahead, continues the run, and re-learns the offset when the
  // run is long enough; true when it did.
  bool extend_refused_run(EnvelopeInfo& info, Timestamp now, Timestamp ts) const;

  std::optional<TimestampDuration> max_behind_us_;
  std::optional<TimestampDuration> max_ahead_us_;
  std::size_t capacity_;
  Slots slots_;
  AcceptedIndex by_last_accepted_;
  // The next record the sweep looks at; every record before it has an empty log. None: the end.
  std::optional<AcceptedIndex::iterator> sweep_next_;
  RecentEnvelopeSet recent_;
};

}  // namespace brisel
