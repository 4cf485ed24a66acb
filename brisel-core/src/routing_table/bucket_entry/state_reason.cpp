#include "brisel-core/src/routing_table/bucket_entry/state_reason.hpp"

#include <fmt/format.h>

#include <limits>

namespace brisel {
namespace {

TimestampDuration state_reason_sat_add(TimestampDuration a, TimestampDuration b) {
  return a > std::numeric_limits<TimestampDuration>::max() - b ? std::numeric_limits<TimestampDuration>::max() : a + b;
}

}  // namespace

std::string_view bucket_entry_state_name(BucketEntryState s) {
  switch (s) {
    case BucketEntryState::Punished: return "Punished";
    case BucketEntryState::Dead: return "Dead";
    case BucketEntryState::Missing: return "Missing";
    case BucketEntryState::Initial: return "Initial";
    case BucketEntryState::Unreliable: return "Unreliable";
    case BucketEntryState::Reliable: return "Reliable";
  }
  return "?";
}

std::string_view dead_reason_text(BucketEntryDeadReason r, bool alternate) {
  switch (r) {
    case BucketEntryDeadReason::ExcessiveUnreachable: return alternate ? "DUNRCH" : "Excessive unreachable attempts";
    case BucketEntryDeadReason::ExcessiveSendFailures: return alternate ? "DFSEND" : "Excessive send failures";
    case BucketEntryDeadReason::NeverSeenLostQuestions: return alternate ? "DNEVER" : "Never seen + lost questions";
    case BucketEntryDeadReason::SteadyLostQuestions: return alternate ? "DLOSTQ" : "Steady lost questions";
  }
  return "?";
}

std::string_view missing_reason_text(BucketEntryMissingReason r, bool alternate) {
  switch (r) {
    case BucketEntryMissingReason::Unreachable: return alternate ? "MUNRCH" : "Unreachable";
    case BucketEntryMissingReason::FailedToSend: return alternate ? "MFSEND" : "Failed to send";
    case BucketEntryMissingReason::LostQuestions: return alternate ? "MLOSTQ" : "Lost questions";
  }
  return "?";
}

std::string state_reason_text(const BucketEntryStateReason& r, bool alternate) {
  switch (r.state) {
    case BucketEntryState::Punished: {
      const auto c = std::get<PunishmentCause>(r.reason);
      return alternate ? std::string(punishment_cause_code(c)) : fmt::format("Punished({})", punishment_cause_text(c));
    }
    case BucketEntryState::Dead: {
      const auto d = std::get<BucketEntryDeadReason>(r.reason);
      return alternate ? std::string(dead_reason_text(d, true)) : fmt::format("Dead({})", dead_reason_text(d));
    }
    case BucketEntryState::Missing: {
      const auto m = std::get<BucketEntryMissingReason>(r.reason);
      return alternate ? std::string(missing_reason_text(m, true)) : fmt::format("Missing({})", missing_reason_text(m));
    }
    case BucketEntryState::Initial: return alternate ? "INITAL" : "Initial";
    case BucketEntryState::Unreliable: return alternate ? "UNRLBL" : "Unreliable";
    case BucketEntryState::Reliable: return alternate ? "RELIBL" : "Reliable";
  }
  return "?";
}

std::string debug_form(const BucketEntryStateReason& r, bool alternate) { return state_reason_text(r, alternate); }

std::string state_transition_text(const StateTransition& t, bool alternate) {
  if (!t.previous) {
    return fmt::format("created {} at {}", state_reason_text(t.next, alternate),
                       alternate ? format_timestamp(t.ts) : std::to_string(t.ts));
  }
  const TimestampDuration in = t.ts > *t.previous_ts ? t.ts - *t.previous_ts : 0;
  return fmt::format("from {} to {} in {}", state_reason_text(*t.previous, alternate),
                     state_reason_text(t.next, alternate), alternate ? format_duration(in) : std::to_string(in));
}

std::optional<StateTransition> record_state_reason(EntryStateAccounting& accounting, Timestamp now,
                                                   const BucketEntryStateReason& reason) {
  auto& ring = accounting.rolling_state_reason_spans;
  if (!ring.empty() && ring.back().state_reason == reason) return std::nullopt;
  while (ring.size() >= kRollingStateSpans) ring.pop_front();

  StateStats stats;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Timestamp end = i + 1 < ring.size() ? ring[i + 1].enter_ts : now;
    const TimestampDuration d = end > ring[i].enter_ts ? end - ring[i].enter_ts : 0;
    const auto& sr = ring[i].state_reason;
    auto& per = stats.per_state[static_cast<std::uint8_t>(sr.state)];
    per = state_reason_sat_add(per, d);
    TimestampDuration* field = nullptr;
    auto& rs = stats.reason;
    switch (sr.state) {
      case BucketEntryState::Dead:
        switch (std::get<BucketEntryDeadReason>(sr.reason)) {
          case BucketEntryDeadReason::ExcessiveUnreachable: field = &rs.excessive_unreachable; break;
          case BucketEntryDeadReason::ExcessiveSendFailures: field = &rs.excessive_send_failures; break;
          case BucketEntryDeadReason::NeverSeenLostQuestions: field = &rs.never_seen_lost_questions; break;
          case BucketEntryDeadReason::SteadyLostQuestions: field = &rs.steady_lost_questions; break;
        }
        break;
      case BucketEntryState::Missing:
        switch (std::get<BucketEntryMissingReason>(sr.reason)) {
          case BucketEntryMissingReason::Unreachable: field = &rs.unreachable; break;
          case BucketEntryMissingReason::FailedToSend: field = &rs.failed_to_send; break;
          case BucketEntryMissingReason::LostQuestions: field = &rs.lost_questions; break;
        }
        break;
      case BucketEntryState::Initial: field = &rs.no_answer_steadily; break;
      case BucketEntryState::Unreliable: field = &rs.unreliable_answer; break;
      default: break;
    }
    if (field) *field = state_reason_sat_add(*field, d);
  }
  if (!ring.empty()) stats.span = now > ring.front().enter_ts ? now - ring.front().enter_ts : 0;
  accounting.last_stats = stats;

  StateTransition t;
  if (!ring.empty()) {
    t.previous = ring.back().state_reason;
    t.previous_ts = ring.back().enter_ts;
  }
  t.next = reason;
  t.ts = now;
  ring.push_back({reason, now});
  return t;
}

}  // namespace brisel
