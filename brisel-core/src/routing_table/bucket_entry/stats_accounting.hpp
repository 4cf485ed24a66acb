#pragma once
// The in-memory accounting from which the routing table computes its peer statistics
// (peer_stats.hpp), with their printable forms. None of this is persisted.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// Bytes received (down) and sent (up) in one accounting period.
struct TransferCount {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  friend bool operator==(const TransferCount&, const TransferCount&) = default;
};

struct TransferStatsAccounting {
  // The last rolled periods, oldest first.
  std::deque<TransferCount> rolling_transfers;
  // The period in progress.
  TransferCount current_transfer;
  friend bool operator==(const TransferStatsAccounting&, const TransferStatsAccounting&) = default;
};

// Answer counts of one span; the steady_* members track runs of consecutive answers or lost
// questions (total and count give the mean of the closed runs).
struct AnswerSpan {
  Timestamp enter_ts = 0;
  std::uint32_t questions = 0;
  std::uint32_t answers = 0;
  std::uint32_t lost_questions = 0;
  std::uint32_t current_steady_answers = 0;
  std::uint32_t current_steady_lost_questions = 0;
  std::uint32_t steady_answers_maximum = 0;
  std::uint32_t steady_answers_total = 0;
  std::uint32_t steady_answers_count = 0;
  std::uint32_t steady_answers_minimum = 0;
  std::uint32_t steady_lost_questions_maximum = 0;
  std::uint32_t steady_lost_questions_total = 0;
  std::uint32_t steady_lost_questions_count = 0;
  std::uint32_t steady_lost_questions_minimum = 0;
  friend bool operator==(const AnswerSpan&, const AnswerSpan&) = default;
};

struct AnswerStatsAccounting {
  // Oldest first; the newest span is the open one.
  std::deque<AnswerSpan> rolling_answer_spans;
  friend bool operator==(const AnswerStatsAccounting&, const AnswerStatsAccounting&) = default;
};

// The liveness state (with its reason) that an entry entered at enter_ts. The state reason and
// the statistics computed from the spans are the routing table's own types; each needs a
// `debug_form(value, alternate)` found by argument-dependent lookup.
template <class StateReason>
struct StateReasonSpan {
  StateReason state_reason{};
  Timestamp enter_ts = 0;
  friend bool operator==(const StateReasonSpan&, const StateReasonSpan&) = default;
};

template <class StateReason, class StateStats>
struct StateStatsAccounting {
  // Oldest first.
  std::deque<StateReasonSpan<StateReason>> rolling_state_reason_spans;
  std::optional<StateStats> last_stats;
  friend bool operator==(const StateStatsAccounting&, const StateStatsAccounting&) = default;
};

// Printable forms: the type name and the members in declaration order, numbers in decimal.
BRISEL_DEBUG_RECORD(TransferCount, down, up)
BRISEL_DEBUG_RECORD(TransferStatsAccounting, rolling_transfers, current_transfer)
BRISEL_DEBUG_RECORD(AnswerSpan, enter_ts, questions, answers, lost_questions, current_steady_answers,
                    current_steady_lost_questions, steady_answers_maximum, steady_answers_total,
                    steady_answers_count, steady_answers_minimum, steady_lost_questions_maximum,
                    steady_lost_questions_total, steady_lost_questions_count, steady_lost_questions_minimum)
BRISEL_DEBUG_RECORD(AnswerStatsAccounting, rolling_answer_spans)

template <class StateReason>
std::string debug_form(const StateReasonSpan<StateReason>& v, bool alternate = false) {
  return DebugStruct("StateReasonSpan", alternate)
      .field_debug("state_reason", v.state_reason)
      .field_debug("enter_ts", v.enter_ts)
      .finish();
}

template <class StateReason, class StateStats>
std::string debug_form(const StateStatsAccounting<StateReason, StateStats>& v, bool alternate = false) {
  return DebugStruct("StateStatsAccounting", alternate)
      .field_debug("rolling_state_reason_spans", v.rolling_state_reason_spans)
      .field_debug("last_stats", v.last_stats)
      .finish();
}

}  // namespace brisel
