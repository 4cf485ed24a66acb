#include "brisel-core/src/routing_table/route_spec_store/route_stats.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "brisel-core/src/routing_table/route_spec_store/route_use.hpp"

namespace brisel {

std::size_t PublicKeyHash::operator()(const PublicKey& k) const {
  const auto view = k.value.view();
  std::size_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  for (std::uint8_t b : k.kind.bytes) h = h * 31 + b;
  return h;
}

bool ordering_is_live(const OrderingStats& s) {
  return s.failure_count == 0 && s.lost_questions.size() < kDeadLostQuestionDestinations;
}

bool ordering_is_current(const OrderingStats& s, Timestamp cur_ts) {
  if (!s.last_valid_ts || s.failure_count != 0 || !s.lost_questions.empty()) return false;
  const Timestamp valid = *s.last_valid_ts;
  return valid >= cur_ts || cur_ts - valid <= kRouteStatsCurrentUs;
}

}  // namespace brisel

namespace brisel {

namespace {

OrderingStats& ordering_entry(RouteStats& s, Ordering o) { return s.answer_by_ordering[o]; }

// The companion routes whose statistics a route set keeps.
constexpr std::size_t kRouteSetPerRouteStats = 16;

}  // namespace

RouteStats route_stats_from_stored(const RouteSetSpecDetailStats& stored) {
  RouteStats s;
  s.created_ts = stored.created_ts;
  s.transfer = stored.transfer;
  s.latency = stored.latency;
  for (const auto& [ordering, answers] : stored.answer_by_ordering) s.answer_by_ordering[ordering].answer_stats = answers;
  return s;
}

RouteSetSpecDetailStats route_stats_to_stored(const RouteStats& s) {
  RouteSetSpecDetailStats out;
  out.created_ts = s.created_ts;
  out.transfer = s.transfer;
  out.latency = s.latency;
  for (const auto& [ordering, entry] : s.answer_by_ordering) out.answer_by_ordering.emplace_back(ordering, entry.answer_stats);
  return out;
}

void record_question_received(RouteStats& s, Ordering ordering, Timestamp ts, std::uint64_t bytes) {
  auto& e = ordering_entry(s, ordering);
  e.last_question_ts = ts;
  e.last_valid_ts = ts;
  record_question(e.answer_stats_accounting, ts);
  add_down(s.transfer_accounting, bytes);
}

void record_send_success(RouteStats& s, Ordering ordering, Timestamp ts, std::uint64_t bytes) {
  auto& e = ordering_entry(s, ordering);
  e.last_sent_ts = ts;
  e.failure_count = 0;
  add_up(s.transfer_accounting, bytes);
}

void record_send_failure(RouteStats& s, Ordering ordering) { ordering_entry(s, ordering).failure_count += 1; }

void record_answer_arrived(RouteStats& s, std::optional<Ordering> ordering, Timestamp ts, std::uint64_t bytes) {
  if (!ordering) return;
  auto& e = ordering_entry(s, *ordering);
  e.last_answer_ts = ts;
  e.last_valid_ts = ts;
  record_answer(e.answer_stats_accounting, ts);
  e.lost_questions.clear();
  add_down(s.transfer_accounting, bytes);
}

void record_latency_sample(RouteStats& s, TimestampDuration sample) {
  s.latency = record_latency(s.latency_accounting, sample);
}

void record_answer_received(RouteStats& s, std::optional<Ordering> ordering, Timestamp ts, std::uint64_t bytes,
                            TimestampDuration round_trip, TimestampDuration local_latency) {
  record_answer_arrived(s, ordering, ts, bytes);
  record_latency_sample(s, round_trip > local_latency ? round_trip - local_latency : 0);
}

std::optional<Timestamp> route_stats_latest_ts(const RouteStats& s) {
  std::optional<Timestamp> latest;
  for (const auto& [o, e] : s.answer_by_ordering) {
    if (e.last_valid_ts && (!latest || *e.last_valid_ts > *latest)) latest = e.last_valid_ts;
  }
  return latest;
}

bool route_stats_failed(const RouteStats& s) {
  if (s.answer_by_ordering.empty()) return false;
  for (const auto& [o, e] : s.answer_by_ordering) {
    if (ordering_is_live(e)) return false;
  }
  return true;
}

void record_question_lost(RouteStats& s, Ordering ordering, Timestamp ts, const std::optional<PublicKey>& destination) {
  auto& e = ordering_entry(s, ordering);
  record_lost_answer(e.answer_stats_accounting, ts);
  if (destination) e.lost_questions[*destination] += 1;
}

void record_test_sent(RouteStats& s, OrderingSet orderings, Timestamp ts) {
  for (Ordering o : {Ordering::Unordered, Ordering::Ordered})
    if (orderings.contains(o)) ordering_entry(s, o).last_test_ts = ts;
}

void record_test_success(RouteStats& s, Ordering ordering, Timestamp ts) {
  auto& e = ordering_entry(s, ordering);
  e.last_valid_ts = ts;
  e.failure_count = 0;
  e.lost_questions.clear();
}

void record_test_failure(RouteStats& s, Ordering ordering) { ordering_entry(s, ordering).failure_count += 1; }

void roll_route_transfers(RouteStats& s, Timestamp last_ts, Timestamp cur_ts) {
  roll_transfers(s.transfer_accounting, last_ts, cur_ts, s.transfer);
  for (auto& [route, per] : s.per_route_stats) roll_transfers(per.transfer_accounting, last_ts, cur_ts, per.transfer);
}

void add_route_bytes_sent(RouteStats& s, const RouteId& route, std::uint64_t bytes) {
  auto& stats = s.per_route_stats;
  if (stats.size() > kRouteSetPerRouteStats) {
    auto oldest = std::min_element(stats.begin(), stats.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    stats.erase(oldest);
  }
  std::uint64_t newest = 0;
  for (const auto& [id, per] : stats) newest = std::max(newest, per.last_use);
  add_route_bytes_up(stats, route, bytes);
  stats[route].last_use = newest + 1;
}

void reset_route_stats_answers(RouteStats& s) {
  s.answer_by_ordering.clear();
  s.per_route_stats.clear();
}

bool is_route_dead(OrderingSet orderings, const RouteStats& s) {
  if (orderings.empty() || s.answer_by_ordering.empty()) return false;
  for (Ordering o : {Ordering::Unordered, Ordering::Ordered}) {
    if (!orderings.contains(o)) continue;
    auto it = s.answer_by_ordering.find(o);
    if (it == s.answer_by_ordering.end()) return false;
    if (ordering_is_live(it->second)) return false;
  }
  return true;
}

}  // namespace brisel
