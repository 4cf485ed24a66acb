#pragma once
// The in-memory statistics of one route (an allocated route set or a cached remote private
// route): transfer, latency, per-route traffic and the answer state of each message ordering.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "brisel-core/src/routing_table/bucket_entry/accounting.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"

namespace brisel {

struct PublicKeyHash {
  std::size_t operator()(const PublicKey& k) const;
};

// The answer and failure state of one ordering of a route.
struct OrderingStats {
  std::optional<Timestamp> last_valid_ts;
  std::optional<Timestamp> last_sent_ts;
  std::optional<Timestamp> last_question_ts;
  std::optional<Timestamp> last_answer_ts;
  std::optional<Timestamp> last_test_ts;
  AnswerStatsAccounting answer_stats_accounting;
  // Lost questions by destination key since the route last worked.
  std::unordered_map<PublicKey, std::uint64_t, PublicKeyHash> lost_questions;
  // Failed sends and failed tests since the last success.
  std::uint64_t failure_count = 0;
  AnswerStats answer_stats;
};

// Distinct lost-question destinations at which an ordering counts as failing.
inline constexpr std::size_t kDeadLostQuestionDestinations = 5;
// An ordering carries traffic: no failure since its last success and fewer than five
// destinations lost.
bool ordering_is_live(const OrderingStats& s);
// `last_valid_ts` at most 30 s before `cur_ts` with no failure and no lost question.
inline constexpr TimestampDuration kRouteStatsCurrentUs = 30'000'000;
bool ordering_is_current(const OrderingStats& s, Timestamp cur_ts);

struct RouteStats {
  Timestamp created_ts = 0;
  TransferStatsAccounting transfer_accounting;
  TransferStatsDownUp transfer;
  LatencyStatsAccounting latency_accounting;
  LatencyStats latency;
  // Traffic of this route counted under the other route involved, least recently used dropped.
  std::map<RouteId, PerRouteStats> per_route_stats;
  std::map<Ordering, OrderingStats> answer_by_ordering;
};

// Statistics under their own reader-writer lock.
struct SharedRouteStats {
  mutable std::shared_mutex lock;
  RouteStats stats;
};

}  // namespace brisel

namespace brisel {

// The live statistics of a set built from its stored form, and the stored form of live ones.
RouteStats route_stats_from_stored(const RouteSetSpecDetailStats& stored);
RouteSetSpecDetailStats route_stats_to_stored(const RouteStats& stats);

// The updates traffic and route tests make; none fails.
void record_question_received(RouteStats& s, Ordering ordering, Timestamp ts, std::uint64_t bytes);
void record_send_success(RouteStats& s, Ordering ordering, Timestamp ts, std::uint64_t bytes);
void record_send_failure(RouteStats& s, Ordering ordering);
// A latency sample of round trip minus local latency (0 when that is negative) is recorded even
// without an ordering.
void record_answer_received(RouteStats& s, std::optional<Ordering> ordering, Timestamp ts, std::uint64_t bytes,
                            TimestampDuration round_trip, TimestampDuration local_latency);
// The two halves of it: the answer of an ordering (nothing without one), and one latency sample.
void record_answer_arrived(RouteStats& s, std::optional<Ordering> ordering, Timestamp ts, std::uint64_t bytes);
void record_latency_sample(RouteStats& s, TimestampDuration sample);
void record_question_lost(RouteStats& s, Ordering ordering, Timestamp ts, const std::optional<PublicKey>& destination);
// The latest time an ordering was found working (a passed test or an answer), or nothing before.
std::optional<Timestamp> route_stats_latest_ts(const RouteStats& s);
// Every recorded ordering has failed (no ordering recorded: not failed).
bool route_stats_failed(const RouteStats& s);
void record_test_sent(RouteStats& s, OrderingSet orderings, Timestamp ts);
void record_test_success(RouteStats& s, Ordering ordering, Timestamp ts);
void record_test_failure(RouteStats& s, Ordering ordering);
void roll_route_transfers(RouteStats& s, Timestamp last_ts, Timestamp cur_ts);
// Bytes sent over a companion route (a remote private route reached through one of our safety
// routes counts them under the safety route's id). The per-route map keeps its most recently used
// routes: before every lookup its least recently used entry goes once when it holds more than 16.
void add_route_bytes_sent(RouteStats& s, const RouteId& route, std::uint64_t bytes);
// Empties the per-ordering results and the per-route statistics.
void reset_route_stats_answers(RouteStats& s);

// Dead: every ordering of a non-empty set has a result and none of them is live.
bool is_route_dead(OrderingSet orderings, const RouteStats& s);

}  // namespace brisel
