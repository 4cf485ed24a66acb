/*
 * Keeps short histories of latencies, transferred bytes and answers, and turns them into summary
 * statistics. Single events go into the newest part of an account; the two roll functions close
 * that part at intervals, summarise the history and start a new part. Each history is trimmed just
 * before a push, so it stays within its fixed size.
 */
#include "brisel-core/src/routing_table/bucket_entry/accounting.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace brisel {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since the sum itself would wrap: a + b passes the maximum just when a
  // > maximum - b.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class T>
void trim_front(std::deque<T>& ring, std::size_t keep) {
  while (ring.size() > keep) ring.pop_front();
}

AnswerSpan& open_span(AnswerStatsAccounting& a, Timestamp ts) {
  // The first event on an empty account opens a span at its own time; later ones go to the newest
  // span, whatever their `ts`.
  if (a.rolling_answer_spans.empty()) a.rolling_answer_spans.push_back(AnswerSpan{.enter_ts = ts});
  return a.rolling_answer_spans.back();
}

// Closes a run of `length` into the span's maximum, minimum, total and count.
void close_run(std::uint32_t length, std::uint32_t& maximum, std::uint32_t& minimum, std::uint32_t& total,
               std::uint32_t& count) {
  maximum = std::max(maximum, length);
  // The first run sets the minimum outright, whatever the field held before.
  minimum = count == 0 ? length : std::min(minimum, length);
  total += length;
  count += 1;
}

}  // namespace

LatencyStats record_latency(LatencyStatsAccounting& accounting, TimestampDuration latency) {
  auto& ring = accounting.rolling_latencies;
  // Trims to one below the limit to make room for the push, after which the ring has 1 to 50
  // values; the minimum, maximum and division below need it non-empty.
  trim_front(ring, kRollingLatenciesSize - 1);
  ring.push_back(latency);

  LatencyStats ls;
  ls.fastest = *std::min_element(ring.begin(), ring.end());
  ls.slowest = *std::max_element(ring.begin(), ring.end());
  std::uint64_t sum = 0;
  for (auto v : ring) sum = sat_add(sum, v);
  const std::size_t n = ring.size();
  ls.average = sum / n;

  std::vector<TimestampDuration> sorted(ring.begin(), ring.end());
  std::sort(sorted.begin(), sorted.end());
  // How many of the lowest samples count, rounded down. With 10 samples a is 9 and b is 7, so tm90
  // averages the 9 fastest, p90 is sorted[8] and p75 is sorted[6]. With one sample both are 0: the
  // means fall back to the average and the percentiles to sorted[0].
  const std::size_t a = n * 90 / 100;
  const std::size_t b = n * 75 / 100;
  auto trimmed_mean = [&](std::size_t k) {
    if (k == 0) return ls.average;
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < k; ++i) s = sat_add(s, sorted[i]);
    return s / k;
  };
  ls.tm90 = trimmed_mean(a);
  ls.tm75 = trimmed_mean(b);
  ls.p90 = sorted[a == 0 ? 0 : a - 1];
  ls.p75 = sorted[b == 0 ? 0 : b - 1];
  return ls;
}

void add_down(TransferStatsAccounting& accounting, std::uint64_t bytes) {
  accounting.current_transfer.down = sat_add(accounting.current_transfer.down, bytes);
}
void add_up(TransferStatsAccounting& accounting, std::uint64_t bytes) {
  accounting.current_transfer.up = sat_add(accounting.current_transfer.up, bytes);
}

void roll_transfers(TransferStatsAccounting& accounting, Timestamp last, Timestamp now, TransferStatsDownUp& stats) {
  auto& ring = accounting.rolling_transfers;
  trim_front(ring, kRollingTransfersSize - 1);
  ring.push_back(accounting.current_transfer);
  stats.down.total = sat_add(stats.down.total, accounting.current_transfer.down);
  stats.up.total = sat_add(stats.up.total, accounting.current_transfer.up);
  // Reset only after the ring and the totals have taken the counts, and ahead of the early return
  // below, so that no byte is counted twice.
  accounting.current_transfer = TransferCount{};

  // Microseconds to whole milliseconds; a clock that stood still or ran backwards gives 0.
  const std::uint64_t interval_ms = (now > last ? now - last : 0) / 1000;
  // Rates over a zero interval are undefined; the previous rates stand.
  if (interval_ms == 0) return;

  for (TransferStats* s : {&stats.down, &stats.up}) {
    s->maximum = 0;
    s->average = 0;
    s->minimum = std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t down_sum = 0;
  std::uint64_t up_sum = 0;
  auto rate = [&](std::uint64_t bytes) {
    // Bytes per second: 5000 bytes over 2000 ms give 2500. Where bytes * 1000 would overflow, the
    // largest value is divided instead.
    return bytes > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() / interval_ms
                                                                    : bytes * 1000 / interval_ms;
  };
  for (const auto& c : ring) {
    const std::uint64_t d = rate(c.down);
    const std::uint64_t u = rate(c.up);
    stats.down.maximum = std::max(stats.down.maximum, d);
    stats.down.minimum = std::min(stats.down.minimum, d);
    stats.up.maximum = std::max(stats.up.maximum, u);
    stats.up.minimum = std::min(stats.up.minimum, u);
    down_sum = sat_add(down_sum, d);
    up_sum = sat_add(up_sum, u);
  }
  stats.down.average = down_sum / ring.size();
  stats.up.average = up_sum / ring.size();
}

void record_question(AnswerStatsAccounting& accounting, Timestamp ts) { open_span(accounting, ts).questions += 1; }

// Ends a run of losses and extends the run of answers. After answer, answer, loss, answer in one
// span there is a closed answer run of 2, a closed loss run of 1 and an open answer run of 1.
void record_answer(AnswerStatsAccounting& accounting, Timestamp ts) {
  AnswerSpan& s = open_span(accounting, ts);
  s.answers += 1;
  if (s.current_steady_lost_questions != 0) {
    close_run(s.current_steady_lost_questions, s.steady_lost_questions_maximum, s.steady_lost_questions_minimum,
              s.steady_lost_questions_total, s.steady_lost_questions_count);
    s.current_steady_lost_questions = 0;
  }
  s.current_steady_answers += 1;
}

void record_lost_answer(AnswerStatsAccounting& accounting, Timestamp ts) {
  AnswerSpan& s = open_span(accounting, ts);
  s.lost_questions += 1;
  if (s.current_steady_answers != 0) {
    close_run(s.current_steady_answers, s.steady_answers_maximum, s.steady_answers_minimum, s.steady_answers_total,
              s.steady_answers_count);
    s.current_steady_answers = 0;
  }
  s.current_steady_lost_questions += 1;
}

AnswerStats roll_answers(AnswerStatsAccounting& accounting, Timestamp now) {
  auto& ring = accounting.rolling_answer_spans;
  AnswerStats st;
  st.steady_answers_minimum = std::numeric_limits<std::uint32_t>::max();
  st.steady_lost_questions_minimum = std::numeric_limits<std::uint32_t>::max();
  if (!ring.empty()) {
    st.span = now > ring.front().enter_ts ? now - ring.front().enter_ts : 0;
    std::uint64_t answers_avg_sum = 0;
    std::uint64_t lost_avg_sum = 0;
    for (const auto& s : ring) {
      st.questions += s.questions;
      st.answers += s.answers;
      st.lost_questions += s.lost_questions;
      st.steady_answers_maximum = std::max(st.steady_answers_maximum, s.steady_answers_maximum);
      st.steady_answers_minimum = std::min(st.steady_answers_minimum, s.steady_answers_minimum);
      st.steady_lost_questions_maximum = std::max(st.steady_lost_questions_maximum, s.steady_lost_questions_maximum);
      st.steady_lost_questions_minimum = std::min(st.steady_lost_questions_minimum, s.steady_lost_questions_minimum);
      // Only closed runs count, and a span without any adds 0. The result is the mean of the
      // spans' averages, rounded down: 4 and 0 over two spans give 2.
      answers_avg_sum += s.steady_answers_count == 0 ? 0 : s.steady_answers_total / s.steady_answers_count;
      lost_avg_sum += s.steady_lost_questions_count == 0 ? 0 : s.steady_lost_questions_total / s.steady_lost_questions_count;
    }
    st.steady_answers_average = static_cast<std::uint32_t>(answers_avg_sum / ring.size());
    st.steady_lost_questions_average = static_cast<std::uint32_t>(lost_avg_sum / ring.size());
  }
  // Trimmed after the summary, so the oldest span still counts in it before it falls out.
  trim_front(ring, kRollingAnswersSize - 1);
  ring.push_back(AnswerSpan{.enter_ts = now});
  return st;
}

}  // namespace brisel
