/*
 * Writes and reads the per-peer statistics records as JSON. Records made up only of 64-bit figures
 * go through one pair of templates that walk a field table and a list of member pointers side by
 * side; the others name their members one by one. 64-bit values travel as text and 32-bit counters
 * as plain numbers, and a reader must expect the same form its writer used. Each record reader
 * resets its target and then lets read_record report members by their position in the field table.
 */
#include "brisel-core/src/routing_table/types/peer_stats.hpp"

#include <array>

#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;

// An absent time is written as null under its key, so it stays distinct from a time of 0.
void write_opt_ts(json::Writer& w, const std::optional<Timestamp>& v) {
  if (v) w.u64_text(*v);
  else w.null();
}

std::optional<Timestamp> read_opt_ts(json::Reader& r) {
  // The null has to be tried first, because the text read that follows expects a number.
  if (r.take_null()) return std::nullopt;
  const Timestamp t = r.read_u64_text();
  return t;
}

// The two statistics records whose members are all u64 texts: their names, and their members in
// the same order (const or not, as the record is).
constexpr Field kLatencyFields[] = {{"fastest"},
                                    {"average"},
                                    {"slowest"},
                                    {"tm90", FieldMode::Defaulted},
                                    {"tm75", FieldMode::Defaulted},
                                    {"p90", FieldMode::Defaulted},
                                    {"p75", FieldMode::Defaulted}};

// Entry i must belong to entry i of kLatencyFields. All seven members have the same type, so
// swapping two pointers would still compile and would store, say, p90 under "tm90". Taking the
// record's type as a template parameter yields const pointers for the writer and mutable ones for
// the reader.
template <class Stats>
auto latency_members(Stats& v) {
  return std::array{&v.fastest, &v.average, &v.slowest, &v.tm90, &v.tm75, &v.p90, &v.p75};
}

constexpr Field kTransferFields[] = {{"total"}, {"maximum"}, {"average"}, {"minimum"}};

// Same pairing rule as the latency list: position 1 is "maximum" in the table and must be
// &v.maximum here.
template <class Stats>
auto transfer_members(Stats& v) {
  return std::array{&v.total, &v.maximum, &v.average, &v.minimum};
}

// N is deduced from both the table and the pointer array, so a member added to only one of them
// fails to compile.
template <std::size_t N>
void write_u64_text_members(json::Writer& w, const Field (&fields)[N],
                            const std::array<const std::uint64_t*, N>& members) {
  w.begin_object();
  for (std::size_t i = 0; i < N; ++i) {
    w.key(fields[i].name);
    w.u64_text(*members[i]);
  }
  w.end_object();
}

// The index given to the callback picks both the name that was matched and the pointer to store
// through; index 2 of the latency table, for instance, fills slowest.
template <std::size_t N>
void read_u64_text_members(json::Reader& r, std::string_view type_desc, const Field (&fields)[N],
                           const std::array<std::uint64_t*, N>& members) {
  json::read_record(r, type_desc, fields, [&](std::size_t i) { *members[i] = r.read_u64_text(); });
}

}  // namespace

void write_json(json::Writer& w, const LatencyStats& v) {
  write_u64_text_members(w, kLatencyFields, latency_members(v));
}

void read_json(json::Reader& r, LatencyStats& v) {
  // Resetting comes before the pointers are used, so a member for which the callback does not run
  // ends up 0 and not at its former value.
  v = LatencyStats{};
  read_u64_text_members(r, "struct LatencyStats", kLatencyFields, latency_members(v));
}

void write_json(json::Writer& w, const TransferStats& v) {
  write_u64_text_members(w, kTransferFields, transfer_members(v));
}

void read_json(json::Reader& r, TransferStats& v) {
  v = TransferStats{};
  read_u64_text_members(r, "struct TransferStats", kTransferFields, transfer_members(v));
}

void write_json(json::Writer& w, const TransferStatsDownUp& v) {
  w.begin_object();
  w.key("down");
  write_json(w, v.down);
  w.key("up");
  write_json(w, v.up);
  w.end_object();
}

void read_json(json::Reader& r, TransferStatsDownUp& v) {
  static constexpr Field kFields[] = {{"down"}, {"up"}};
  v = TransferStatsDownUp{};
  // Index 0 is "down" and index 1 is "up", as in kFields.
  json::read_record(r, "struct TransferStatsDownUp", kFields,
                    [&](std::size_t i) { read_json(r, i == 0 ? v.down : v.up); });
}

void write_json(json::Writer& w, const PeerStats& v) {
  w.begin_object();
  w.key("latency");
  // The key is written even without latency figures, with null as its value.
  if (v.latency) write_json(w, *v.latency);
  else w.null();
  w.key("transfer");
  write_json(w, v.transfer);
  w.end_object();
}

void read_json(json::Reader& r, PeerStats& v) {
  static constexpr Field kFields[] = {{"latency", FieldMode::Defaulted}, {"transfer", FieldMode::Defaulted}};
  v = PeerStats{};
  json::read_record(r, "struct PeerStats", kFields, [&](std::size_t i) {
    if (i == 1) {
      read_json(r, v.transfer);
    } else if (!r.take_null()) {
      LatencyStats l;
      read_json(r, l);
      v.latency = l;
    }
  });
}

// The counters are written as numbers, the four times as u64 text or null.
void write_json(json::Writer& w, const RPCStats& v) {
  w.begin_object();
  w.key("messages_sent");
  w.uint(v.messages_sent);
  w.key("messages_rcvd");
  w.uint(v.messages_rcvd);
  w.key("recent_lost_questions");
  w.uint(v.recent_lost_questions);
  w.key("last_question_ts");
  write_opt_ts(w, v.last_question_ts);
  w.key("last_seen_ts");
  write_opt_ts(w, v.last_seen_ts);
  w.key("first_steady_answer_ts");
  write_opt_ts(w, v.first_steady_answer_ts);
  w.key("first_steady_lost_question_ts");
  write_opt_ts(w, v.first_steady_lost_question_ts);
  w.key("failed_to_send");
  w.uint(v.failed_to_send);
  w.key("unreachable");
  w.uint(v.unreachable);
  w.end_object();
}

void read_json(json::Reader& r, RPCStats& v) {
  // The switch below depends on this order. The four times are marked Optional and pass through
  // read_opt_ts, which also takes the null that write_opt_ts puts out.
  static constexpr Field kFields[] = {
      {"messages_sent"},
      {"messages_rcvd"},
      {"recent_lost_questions"},
      {"last_question_ts", FieldMode::Optional},
      {"last_seen_ts", FieldMode::Optional},
      {"first_steady_answer_ts", FieldMode::Optional},
      {"first_steady_lost_question_ts", FieldMode::Optional},
      {"failed_to_send"},
      {"unreachable"},
  };
  v = RPCStats{};
  json::read_record(r, "struct RPCStats", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: v.messages_sent = r.read_u32(); break;
      case 1: v.messages_rcvd = r.read_u32(); break;
      case 2: v.recent_lost_questions = r.read_u32(); break;
      case 3: v.last_question_ts = read_opt_ts(r); break;
      case 4: v.last_seen_ts = read_opt_ts(r); break;
      case 5: v.first_steady_answer_ts = read_opt_ts(r); break;
      case 6: v.first_steady_lost_question_ts = read_opt_ts(r); break;
      case 7: v.failed_to_send = r.read_u32(); break;
      default: v.unreachable = r.read_u32(); break;
    }
  });
}

void write_json(json::Writer& w, const AnswerStats& v) {
  w.begin_object();
  w.key("span");
  w.u64_text(v.span);
  // The nine counters share one type and one form, so a table and a loop write them; span stands
  // apart because it is a 64-bit value sent as text.
  const std::pair<const char*, std::uint32_t> counters[] = {
      {"questions", v.questions},
      {"answers", v.answers},
      {"lost_questions", v.lost_questions},
      {"steady_answers_maximum", v.steady_answers_maximum},
      {"steady_answers_average", v.steady_answers_average},
      {"steady_answers_minimum", v.steady_answers_minimum},
      {"steady_lost_questions_maximum", v.steady_lost_questions_maximum},
      {"steady_lost_questions_average", v.steady_lost_questions_average},
      {"steady_lost_questions_minimum", v.steady_lost_questions_minimum},
  };
  for (const auto& [name, value] : counters) {
    w.key(name);
    w.uint(value);
  }
  w.end_object();
}

void read_json(json::Reader& r, AnswerStats& v) {
  static constexpr Field kFields[] = {{"span"},
                                      {"questions"},
                                      {"answers"},
                                      {"lost_questions"},
                                      {"steady_answers_maximum"},
                                      {"steady_answers_average"},
                                      {"steady_answers_minimum"},
                                      {"steady_lost_questions_maximum"},
                                      {"steady_lost_questions_average"},
                                      {"steady_lost_questions_minimum"}};
  v = AnswerStats{};
  // Holds the counters in the order of kFields without its first entry, span. The reader therefore
  // subtracts one: field 4, "steady_answers_maximum", goes to counters[3]. A new counter must take
  // the same place in both lists, or later values would land in the wrong members.
  std::uint32_t* counters[] = {&v.questions,
                               &v.answers,
                               &v.lost_questions,
                               &v.steady_answers_maximum,
                               &v.steady_answers_average,
                               &v.steady_answers_minimum,
                               &v.steady_lost_questions_maximum,
                               &v.steady_lost_questions_average,
                               &v.steady_lost_questions_minimum};
  json::read_record(r, "struct AnswerStats", kFields, [&](std::size_t i) {
    if (i == 0) v.span = r.read_u64_text();
    else *counters[i - 1] = r.read_u32();
  });
}

}  // namespace brisel
