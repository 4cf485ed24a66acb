#include "brisel-core/src/routing_table/bucket_entry/stats_accounting.hpp"

namespace brisel {

std::string debug_form(const TransferCount& v, bool alternate) {
  return DebugStruct("TransferCount", alternate)
      .field("down", std::to_string(v.down))
      .field("up", std::to_string(v.up))
      .finish();
}

std::string debug_form(const TransferStatsAccounting& v, bool alternate) {
  std::vector<std::string> rolling;
  rolling.reserve(v.rolling_transfers.size());
  for (const auto& count : v.rolling_transfers) rolling.push_back(debug_form(count, alternate));
  return DebugStruct("TransferStatsAccounting", alternate)
      .field("rolling_transfers", debug_list(rolling, alternate))
      .field("current_transfer", debug_form(v.current_transfer, alternate))
      .finish();
}

std::string debug_form(const AnswerSpan& v, bool alternate) {
  return DebugStruct("AnswerSpan", alternate)
      .field("enter_ts", std::to_string(v.enter_ts))
      .field("questions", std::to_string(v.questions))
      .field("answers", std::to_string(v.answers))
      .field("lost_questions", std::to_string(v.lost_questions))
      .field("current_steady_answers", std::to_string(v.current_steady_answers))
      .field("current_steady_lost_questions", std::to_string(v.current_steady_lost_questions))
      .field("steady_answers_maximum", std::to_string(v.steady_answers_maximum))
      .field("steady_answers_total", std::to_string(v.steady_answers_total))
      .field("steady_answers_count", std::to_string(v.steady_answers_count))
      .field("steady_answers_minimum", std::to_string(v.steady_answers_minimum))
      .field("steady_lost_questions_maximum", std::to_string(v.steady_lost_questions_maximum))
      .field("steady_lost_questions_total", std::to_string(v.steady_lost_questions_total))
      .field("steady_lost_questions_count", std::to_string(v.steady_lost_questions_count))
      .field("steady_lost_questions_minimum", std::to_string(v.steady_lost_questions_minimum))
      .finish();
}

std::string debug_form(const AnswerStatsAccounting& v, bool alternate) {
  std::vector<std::string> spans;
  spans.reserve(v.rolling_answer_spans.size());
  for (const auto& span : v.rolling_answer_spans) spans.push_back(debug_form(span, alternate));
  return DebugStruct("AnswerStatsAccounting", alternate)
      .field("rolling_answer_spans", debug_list(spans, alternate))
      .finish();
}

}  // namespace brisel
