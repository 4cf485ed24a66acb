#pragma once
// A bucket entry's liveness: a state with, for the three worst states, a reason. Ordered
// Punished < Dead < Missing < Initial < Unreliable < Reliable; everything that ranks or filters
// nodes by liveness uses this order. State changes are recorded as spans from which the entry's
// state statistics are computed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "brisel-core/src/routing_table/types/bucket_entry_state.hpp"
#include "brisel-core/src/network_manager/types/punishment_cause.hpp"
#include "brisel-core/src/routing_table/bucket_entry/stats_accounting.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

enum class BucketEntryDeadReason : std::uint8_t {
  ExcessiveUnreachable = 0,
  ExcessiveSendFailures = 1,
  NeverSeenLostQuestions = 2,
  SteadyLostQuestions = 3,
};
enum class BucketEntryMissingReason : std::uint8_t { Unreachable = 0, FailedToSend = 1, LostQuestions = 2 };

struct BucketEntryStateReason {
  BucketEntryState state = BucketEntryState::Initial;
  // The reason of Punished, Dead or Missing; empty for the other states.
  std::variant<std::monostate, PunishmentCause, BucketEntryDeadReason, BucketEntryMissingReason> reason;

  static BucketEntryStateReason punished(PunishmentCause c) { return {BucketEntryState::Punished, c}; }
  static BucketEntryStateReason dead(BucketEntryDeadReason r) { return {BucketEntryState::Dead, r}; }
  static BucketEntryStateReason missing(BucketEntryMissingReason r) { return {BucketEntryState::Missing, r}; }
  static BucketEntryStateReason initial() { return {BucketEntryState::Initial, {}}; }
  static BucketEntryStateReason unreliable() { return {BucketEntryState::Unreliable, {}}; }
  static BucketEntryStateReason reliable() { return {BucketEntryState::Reliable, {}}; }

  friend bool operator==(const BucketEntryStateReason&, const BucketEntryStateReason&) = default;
};

// "Initial"/"INITAL", "Dead(Steady lost questions)"/"DLOSTQ", "Punished(<reason>)"/<reason code>.
std::string state_reason_text(const BucketEntryStateReason& r, bool alternate = false);
std::string debug_form(const BucketEntryStateReason& r, bool alternate = false);
std::string_view bucket_entry_state_name(BucketEntryState s);
std::string_view dead_reason_text(BucketEntryDeadReason r, bool alternate = false);
std::string_view missing_reason_text(BucketEntryMissingReason r, bool alternate = false);

struct StateReasonStats {
  TimestampDuration excessive_unreachable = 0;
  TimestampDuration excessive_send_failures = 0;
  TimestampDuration never_seen_lost_questions = 0;
  TimestampDuration steady_lost_questions = 0;
  TimestampDuration unreachable = 0;
  TimestampDuration failed_to_send = 0;
  TimestampDuration lost_questions = 0;
  TimestampDuration no_answer_steadily = 0;
  TimestampDuration unreliable_answer = 0;
  friend bool operator==(const StateReasonStats&, const StateReasonStats&) = default;
};

struct StateStats {
  TimestampDuration span = 0;
  std::map<std::uint8_t, TimestampDuration> per_state;
  StateReasonStats reason;
  friend bool operator==(const StateStats&, const StateStats&) = default;
};

BRISEL_DEBUG_RECORD(StateReasonStats, excessive_unreachable, excessive_send_failures, never_seen_lost_questions,
                    steady_lost_questions, unreachable, failed_to_send, lost_questions, no_answer_steadily,
                    unreliable_answer)
BRISEL_DEBUG_RECORD(StateStats, span, per_state, reason)

using EntryStateAccounting = StateStatsAccounting<BucketEntryStateReason, StateStats>;
inline constexpr std::size_t kRollingStateSpans = 32;

struct StateTransition {
  std::optional<Timestamp> previous_ts;
  std::optional<BucketEntryStateReason> previous;
  BucketEntryStateReason next;
  Timestamp ts = 0;
};
// "from {} to {} in {}" or "created {} at {}"; the alternate form uses short codes and readable
// durations and times.
std::string state_transition_text(const StateTransition& t, bool alternate = false);

// Records a new state reason at `now`; nothing when it equals the newest span's.
std::optional<StateTransition> record_state_reason(EntryStateAccounting& accounting, Timestamp now,
                                                   const BucketEntryStateReason& reason);

}  // namespace brisel
