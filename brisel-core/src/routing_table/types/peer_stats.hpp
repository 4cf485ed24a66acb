/*
 * Defines plain value records whose numbers start at zero and whose optional members start empty.
 * PeerStats combines optional latency figures with a down and up pair of transfer figures, while
 * the RPC and answer records stand alone. All compare member by member, and each has a printable
 * form and a JSON writer and reader.
 */
#pragma once
// Statistics kept per known node and per allocated route set, as persisted inside bucket entries
// and route-store documents. Durations and points in time in microseconds, byte figures as 64-bit
// counts, counters 32-bit.
#include <cstdint>
#include <optional>

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

namespace json {
// Declared only by name, which is enough for the reference parameters below and spares users of
// these records the JSON headers.
class Reader;
class Writer;
}  // namespace json

// A member added here must also go into the printable form below and into both the field table and
// the pointer list of the JSON coder, in matching positions.
struct LatencyStats {
  TimestampDuration fastest = 0;
  TimestampDuration average = 0;
  TimestampDuration slowest = 0;
  TimestampDuration tm90 = 0;
  TimestampDuration tm75 = 0;
  TimestampDuration p90 = 0;
  TimestampDuration p75 = 0;
  friend bool operator==(const LatencyStats&, const LatencyStats&) = default;
};

struct TransferStats {
  std::uint64_t total = 0;
  std::uint64_t maximum = 0;
  std::uint64_t average = 0;
  std::uint64_t minimum = 0;
  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

struct TransferStatsDownUp {
  TransferStats down;
  TransferStats up;
  friend bool operator==(const TransferStatsDownUp&, const TransferStatsDownUp&) = default;
};

struct PeerStats {
  // Empty means there are no latency figures, which differs from a record of zeros; in JSON it
  // becomes null.
  std::optional<LatencyStats> latency;
  TransferStatsDownUp transfer;
  friend bool operator==(const PeerStats&, const PeerStats&) = default;
};

struct RPCStats {
  std::uint32_t messages_sent = 0;
  std::uint32_t messages_rcvd = 0;
  std::uint32_t recent_lost_questions = 0;
  // These four times are empty until set, so code must test them before use and not take 0 as the
  // sign of a missing time.
  std::optional<Timestamp> last_question_ts;
  std::optional<Timestamp> last_seen_ts;
  std::optional<Timestamp> first_steady_answer_ts;
  std::optional<Timestamp> first_steady_lost_question_ts;
  std::uint32_t failed_to_send = 0;
  std::uint32_t unreachable = 0;
  friend bool operator==(const RPCStats&, const RPCStats&) = default;
};

// Counts for one span of time. The steady answers and steady lost questions each come as a
// maximum, average and minimum.
struct AnswerStats {
  TimestampDuration span = 0;
  std::uint32_t questions = 0;
  std::uint32_t answers = 0;
  std::uint32_t lost_questions = 0;
  std::uint32_t steady_answers_maximum = 0;
  std::uint32_t steady_answers_average = 0;
  std::uint32_t steady_answers_minimum = 0;
  std::uint32_t steady_lost_questions_maximum = 0;
  std::uint32_t steady_lost_questions_average = 0;
  std::uint32_t steady_lost_questions_minimum = 0;
  friend bool operator==(const AnswerStats&, const AnswerStats&) = default;
};

// Printable forms: the type name and the members in declaration order, numbers in decimal.
BRISEL_DEBUG_RECORD(LatencyStats, fastest, average, slowest, tm90, tm75, p90, p75)
BRISEL_DEBUG_RECORD(TransferStats, total, maximum, average, minimum)
BRISEL_DEBUG_RECORD(TransferStatsDownUp, down, up)
BRISEL_DEBUG_RECORD(PeerStats, latency, transfer)
BRISEL_DEBUG_RECORD(RPCStats, messages_sent, messages_rcvd, recent_lost_questions, last_question_ts, last_seen_ts,
                    first_steady_answer_ts, first_steady_lost_question_ts, failed_to_send, unreachable)
BRISEL_DEBUG_RECORD(AnswerStats, span, questions, answers, lost_questions, steady_answers_maximum,
                    steady_answers_average, steady_answers_minimum, steady_lost_questions_maximum,
                    steady_lost_questions_average, steady_lost_questions_minimum)

void write_json(json::Writer& w, const LatencyStats& v);
// The readers replace the whole record: they reset it before reading, so its earlier contents are
// gone even when the text turns out to be malformed.
void read_json(json::Reader& r, LatencyStats& v);
void write_json(json::Writer& w, const TransferStats& v);
void read_json(json::Reader& r, TransferStats& v);
void write_json(json::Writer& w, const TransferStatsDownUp& v);
void read_json(json::Reader& r, TransferStatsDownUp& v);
void write_json(json::Writer& w, const PeerStats& v);
void read_json(json::Reader& r, PeerStats& v);
void write_json(json::Writer& w, const RPCStats& v);
void read_json(json::Reader& r, RPCStats& v);
void write_json(json::Writer& w, const AnswerStats& v);
void read_json(json::Reader& r, AnswerStats& v);

}  // namespace brisel
