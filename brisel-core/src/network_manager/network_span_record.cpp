/*
 * Keeps a queue of finished spans and at most one open span per kind, and answers how much of a
 * time window they cover. Opening a span stores its start, closing moves it to the back of the
 * queue, and span_time clips the spans to the window and adds up the pieces. One mutex guards the
 * whole map, so readers see a span either open or closed, not halfway between.
 */
#include "brisel-core/src/network_manager/network_span_record.hpp"

#include <algorithm>

namespace brisel {
namespace {

TimestampDuration overlap(Timestamp start, Timestamp end, Timestamp from, Timestamp to) {
  const Timestamp a = std::max(start, from);
  const Timestamp b = std::min(end, to);
  return b > a ? b - a : 0;
}

}  // namespace

void NetworkSpanRecord::open(std::uint8_t kind, Timestamp at) {
  std::lock_guard lock(mutex_);
  auto& s = spans_[kind];
  if (!s.open_since) s.open_since = at;
}

void NetworkSpanRecord::close(std::uint8_t kind, Timestamp at) {
  std::lock_guard lock(mutex_);
  auto it = spans_.find(kind);
  if (it == spans_.end() || !it->second.open_since) return;
  auto& s = it->second;
  const Timestamp start = *s.open_since;
  s.open_since.reset();
  while (s.closed.size() >= kMaxSpansPerKind) s.closed.pop_front();
  s.closed.emplace_back(start, std::max(start, at));
}

TimestampDuration NetworkSpanRecord::span_time(std::uint8_t kind, Timestamp from, Timestamp to) const {
  if (to <= from) return 0;
  std::lock_guard lock(mutex_);
  auto it = spans_.find(kind);
  if (it == spans_.end()) return 0;
  const auto& s = it->second;
  TimestampDuration total = 0;
  for (const auto& [start, end] : s.closed) total += overlap(start, end, from, to);
  if (s.open_since) total += overlap(*s.open_since, to, from, to);
  // Spans can overlap when the caller's clock steps back. With closed spans 10..30 and 20..30 the
  // window 10..30 sums to 30, which is capped at its length, 20.
  return std::min<TimestampDuration>(total, to - from);
}

std::deque<std::pair<Timestamp, Timestamp>> NetworkSpanRecord::closed_spans(std::uint8_t kind) const {
  std::lock_guard lock(mutex_);
  auto it = spans_.find(kind);
  return it == spans_.end() ? std::deque<std::pair<Timestamp, Timestamp>>{} : it->second.closed;
}

std::optional<Timestamp> NetworkSpanRecord::open_since(std::uint8_t kind) const {
  std::lock_guard lock(mutex_);
  auto it = spans_.find(kind);
  return it == spans_.end() ? std::nullopt : it->second.open_since;
}

}  // namespace brisel
