// The accounting records behind the peer statistics: their printable forms.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brisel-core/src/routing_table/bucket_entry/stats_accounting.hpp"

namespace brisel {
namespace {

// Compares whole strings, so field names, their order, separators and indentation are all fixed by
// this test.
TEST(PeerStatsAccounting, PrintableForms) {
  TransferStatsAccounting transfers;
  EXPECT_EQ(debug_form(transfers),
            "TransferStatsAccounting { rolling_transfers: [], current_transfer: TransferCount { down: 0, up: 0 } }");
  transfers.rolling_transfers.push_back({1, 2});
  // The value is 2^64 - 1, the largest a 64-bit unsigned counter holds; a printer that went
  // through a signed type would show -1.
  transfers.rolling_transfers.push_back({18446744073709551615ull, 0});
  transfers.current_transfer = {7, 8};
  EXPECT_EQ(debug_form(transfers),
            "TransferStatsAccounting { rolling_transfers: [TransferCount { down: 1, up: 2 }, TransferCount { down: "
            "18446744073709551615, up: 0 }], current_transfer: TransferCount { down: 7, up: 8 } }");
  // The alternate form puts each field on its own line, indented by four spaces, with a comma
  // after the last one too. The nested case below adds four more spaces per level.
  EXPECT_EQ(debug_form(TransferCount{3, 4}, true), "TransferCount {\n    down: 3,\n    up: 4,\n}");
  EXPECT_EQ(debug_form(transfers, true),
            "TransferStatsAccounting {\n"
            "    rolling_transfers: [\n"
            "        TransferCount {\n"
            "            down: 1,\n"
            "            up: 2,\n"
            "        },\n"
            "        TransferCount {\n"
            "            down: 18446744073709551615,\n"
            "            up: 0,\n"
            "        },\n"
            "    ],\n"
            "    current_transfer: TransferCount {\n"
            "        down: 7,\n"
            "        up: 8,\n"
            "    },\n"
            "}");

  // Each field gets a value of its own, so two fields printed in each other's place would change
  // the text.
  AnswerSpan span;
  span.enter_ts = 1700000000000000;
  span.questions = 1;
  span.answers = 2;
  span.lost_questions = 3;
  span.current_steady_answers = 4;
  span.current_steady_lost_questions = 5;
  span.steady_answers_maximum = 6;
  span.steady_answers_total = 7;
  span.steady_answers_count = 8;
  span.steady_answers_minimum = 9;
  span.steady_lost_questions_maximum = 10;
  span.steady_lost_questions_total = 11;
  span.steady_lost_questions_count = 12;
  // This is 2^32 - 1, the largest 32-bit unsigned value, again to catch a signed conversion.
  span.steady_lost_questions_minimum = 4294967295u;
  // Kept in a variable because the same text must appear unchanged when the span is printed inside
  // the list below.
  const std::string span_form =
      "AnswerSpan { enter_ts: 1700000000000000, questions: 1, answers: 2, lost_questions: 3, "
      "current_steady_answers: 4, current_steady_lost_questions: 5, steady_answers_maximum: 6, "
      "steady_answers_total: 7, steady_answers_count: 8, steady_answers_minimum: 9, "
      "steady_lost_questions_maximum: 10, steady_lost_questions_total: 11, steady_lost_questions_count: 12, "
      "steady_lost_questions_minimum: 4294967295 }";
  EXPECT_EQ(debug_form(span), span_form);
  AnswerStatsAccounting answers;
  EXPECT_EQ(debug_form(answers), "AnswerStatsAccounting { rolling_answer_spans: [] }");
  answers.rolling_answer_spans.push_back(span);
  // A default span as the second element shows that spans print in the order they were added, and
  // that every field starts at zero.
  answers.rolling_answer_spans.push_back(AnswerSpan{});
  EXPECT_EQ(debug_form(answers), "AnswerStatsAccounting { rolling_answer_spans: [" + span_form +
                                     ", AnswerSpan { enter_ts: 0, questions: 0, answers: 0, lost_questions: 0, "
                                     "current_steady_answers: 0, current_steady_lost_questions: 0, "
                                     "steady_answers_maximum: 0, steady_answers_total: 0, steady_answers_count: 0, "
                                     "steady_answers_minimum: 0, steady_lost_questions_maximum: 0, "
                                     "steady_lost_questions_total: 0, steady_lost_questions_count: 0, "
                                     "steady_lost_questions_minimum: 0 }] }");
  // Printing does not change the record.
  EXPECT_EQ(debug_form(answers), debug_form(answers));
}

}  // namespace

// A stand-in for the routing table's state reason and state statistics, printed through the same
// lookup the accounting's forms use.
namespace accounting_test {
// The two debug_form overloads below must stay in the same namespace as these types: a template
// defined earlier finds them only by argument-dependent lookup, when it is instantiated.
enum class Reason { Initial, Reliable };
struct Stats {
  TimestampDuration span = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};
// The alternate texts are different words from the plain ones, so a test can tell whether the
// alternate flag was passed down to the value of a field.
std::string debug_form(Reason r, bool alternate) {
  if (r == Reason::Initial) return alternate ? "INITAL" : "Initial";
  return alternate ? "RELIBL" : "Reliable";
}
std::string debug_form(const Stats& s, bool alternate) {
  // The record prints as StateStats, not under its C++ name, because the name is simply the text
  // handed to DebugStruct.
  return DebugStruct("StateStats", alternate).field("span", std::to_string(s.span)).finish();
}
}  // namespace accounting_test

namespace {

TEST(PeerStatsAccounting, StateSpanForms) {
  using accounting_test::Reason;
  // With no statistics stored the field prints None; once they are set below it prints the same
  // record wrapped in Some.
  StateStatsAccounting<Reason, accounting_test::Stats> state;
  EXPECT_EQ(debug_form(state), "StateStatsAccounting { rolling_state_reason_spans: [], last_stats: None }");
  state.rolling_state_reason_spans.push_back({Reason::Initial, 5});
  // Two reasons with entry times 5 and 60000005 show that the spans print oldest first, as they
  // were pushed.
  state.rolling_state_reason_spans.push_back({Reason::Reliable, 60000005});
  state.last_stats = accounting_test::Stats{60000000};
  EXPECT_EQ(debug_form(state),
            "StateStatsAccounting { rolling_state_reason_spans: [StateReasonSpan { state_reason: Initial, enter_ts: 5 "
            "}, StateReasonSpan { state_reason: Reliable, enter_ts: 60000005 }], last_stats: Some(StateStats { span: "
            "60000000 }) }");
  // RELIBL appears only if the flag reached the enumeration's own printer; the plain form of the
  // same value is Reliable.
  EXPECT_EQ(debug_form(StateReasonSpan<Reason>{Reason::Reliable, 9}, true),
            "StateReasonSpan {\n    state_reason: RELIBL,\n    enter_ts: 9,\n}");
}

}  // namespace
}  // namespace brisel
