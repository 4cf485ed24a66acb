#include "brisel-core/src/network_manager/types/envelope_info.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

namespace brisel {

namespace {

using i128 = EnvelopeOffsetSum;

Timestamp saturate(i128 v) {
  if (v < 0) return 0;
  if (v > static_cast<i128>(std::numeric_limits<Timestamp>::max())) return std::numeric_limits<Timestamp>::max();
  return static_cast<Timestamp>(v);
}

i128 offset_of(const TimestampRecord& r) { return static_cast<i128>(r.remote) - static_cast<i128>(r.local); }

i128 abs128(i128 v) { return v < 0 ? -v : v; }

template <class E>
std::string timing_fields(std::string_view name, const E& e) {
  return fmt::format("{} {{ now: {}, envelope_ts: {}, corrected_ts: {}, timestamp_offset: {} }}", name, e.now,
                     e.envelope_ts, e.corrected_ts, debug_form(e.timestamp_offset));
}

}  // namespace

std::string debug_form(const TimestampRecord& r, bool) {
  const Timestamp distance = r.remote > r.local ? r.remote - r.local : r.local - r.remote;
  return fmt::format("TimestampRecord {{ local: {}, remote: {}, __offset: {}, __is_behind: {} }}", r.local, r.remote,
                     distance, r.remote < r.local);
}

std::string debug_form(const EnvelopeInfo& info, bool) {
  std::string out = fmt::format("offset: {} log(len={})", debug_form(info.timestamp_offset),
                                info.envelope_timestamp_log.size());
  if (!info.envelope_timestamp_log.empty()) {
    const auto& first = info.envelope_timestamp_log.front();
    const auto& last = info.envelope_timestamp_log.back();
    out += fmt::format(": {}->{} ... {}->{}", first.envelope_ts, first.received_at, last.envelope_ts, last.received_at);
  }
  return out;
}

std::string debug_form(const EnvelopeTimingError& e, bool) {
  if (const auto* b = std::get_if<TimestampBehind>(&e)) return timing_fields("TimestampBehind", *b);
  if (const auto* a = std::get_if<TimestampAhead>(&e)) return timing_fields("TimestampAhead", *a);
  const auto& d = std::get<DuplicateEnvelope>(e);
  return fmt::format(
      "DuplicateEnvelope {{ now: {}, first_received_at: {}, envelope_ts: {}, corrected_ts: {}, timestamp_offset: {} }}",
      d.now, d.first_received_at, d.envelope_ts, d.corrected_ts, debug_form(d.timestamp_offset));
}

std::array<std::size_t, RecentEnvelopeSet::kProbes> RecentEnvelopeSet::probes(const NodeId& sender, Timestamp ts) const {
  // Kind, timestamp, then the id: the id is the only part of varying length.
  std::array<std::uint8_t, 4 + 8 + 64> input{};
  std::copy(sender.kind.bytes.begin(), sender.kind.bytes.end(), input.begin());
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
  const auto& id = sender.value.bytes;
  const std::size_t id_size = std::min<std::size_t>(id.size(), 64);
  std::copy_n(id.begin(), id_size, input.begin() + 12);
  std::array<std::uint8_t, crypto_shorthash_siphashx24_BYTES> h;
  crypto_shorthash_siphashx24(h.data(), input.data(), 12 + id_size, key_.data());
  std::array<std::size_t, kProbes> out{};
  for (std::size_t p = 0; p < kProbes; ++p) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{h[4 * p + i]} << (8 * i);
    out[p] = v % kBits;
  }
  return out;
}

void RecentEnvelopeSet::rotate(Timestamp now, TimestampDuration window) {
  if (now < current_started_at_ || now - current_started_at_ < window_) return;
  const std::size_t words = kBits / 64;
  auto generation = [&](std::size_t g) { return bits_.begin() + static_cast<std::ptrdiff_t>(g * words); };
  if (now - current_started_at_ >= 2 * window_) {
    std::fill(bits_.begin(), bits_.end(), 0);
  } else {
    // The current generation becomes the previous one; the old previous one is cleared for reuse.
    current_ ^= 1;
    std::fill(generation(current_), generation(current_) + static_cast<std::ptrdiff_t>(words), 0);
  }
  current_started_at_ = now;
  window_ = std::max<TimestampDuration>(window, 1);
  current_count_ = 0;
}

bool RecentEnvelopeSet::contains(const NodeId& sender, Timestamp ts, Timestamp now) {
  if (bits_.empty()) return false;
  rotate(now, window_);
  const auto at = probes(sender, ts);
  for (std::size_t g = 0; g < 2; ++g) {
    const std::uint64_t* words = bits_.data() + g * (kBits / 64);
    bool all = true;
    for (std::size_t bit : at) all = all && ((words[bit / 64] >> (bit % 64)) & 1u) != 0;
    if (all) return true;
  }
  return false;
}

void RecentEnvelopeSet::insert(const NodeId& sender, Timestamp ts, Timestamp now, TimestampDuration window) {
  if (bits_.empty()) {
    randombytes_buf(key_.data(), key_.size());
    bits_.assign(2 * kBits / 64, 0);
    current_started_at_ = now;
    window_ = std::max<TimestampDuration>(window, 1);
  }
  rotate(now, window);
  std::uint64_t* words = bits_.data() + current_ * (kBits / 64);
  for (std::size_t bit : probes(sender, ts)) words[bit / 64] |= std::uint64_t{1} << (bit % 64);
  ++current_count_;
}

EnvelopeTimingTable::EnvelopeTimingTable(std::optional<TimestampDuration> max_behind_us,
                                         std::optional<TimestampDuration> max_ahead_us, std::size_t capacity)
    : max_behind_us_(max_behind_us), max_ahead_us_(max_ahead_us), capacity_(std::max<std::size_t>(capacity, 1)) {}

Timestamp EnvelopeTimingTable::window_us() const {
  return max_behind_us_ ? *max_behind_us_ : kDefaultEnvelopeLogWindowUs;
}

bool EnvelopeTimingTable::refusable_behind(Timestamp now, Timestamp corrected) const {
  return max_behind_us_ && *max_behind_us_ != 0 && corrected < now && now - corrected > *max_behind_us_;
}

bool EnvelopeTimingTable::refusable_ahead(Timestamp now, Timestamp corrected) const {
  return max_ahead_us_ && *max_ahead_us_ != 0 && corrected > now && corrected - now > *max_ahead_us_;
}

const EnvelopeInfo* EnvelopeTimingTable::peek(const NodeId& sender) const {
  auto it = slots_.find(sender);
  return it == slots_.end() ? nullptr : &it->second.info;
}

void EnvelopeTimingTable::trim(EnvelopeInfo& info, Timestamp now) const {
  const Timestamp cutoff = now > window_us() ? now - window_us() : 0;
  auto& log = info.envelope_timestamp_log;
  while (!log.empty() && (log.size() > kEnvelopeTimestampLogSize || log.front().received_at < cutoff)) {
    const EnvelopeLogEntry& old = log.front();
    if (old.accepted) {
      info.offset_sum -= static_cast<i128>(old.envelope_ts) - static_cast<i128>(old.received_at);
      --info.accepted_count;
    }
    info.received_by_timestamp.erase(old.envelope_ts);
    log.pop_front();
  }
}

bool EnvelopeTimingTable::extend_refused_run(EnvelopeInfo& info, Timestamp now, Timestamp ts) const {
  auto& run = info.refused_run;
  if (ts <= info.newest_accepted_ts) {
    run.clear();
    return false;
  }
  // Members of one run agree on the sender's offset within the tolerance the check applies.
  TimestampDuration tolerance = 0;
  if (max_behind_us_) tolerance = std::max(tolerance, *max_behind_us_);
  if (max_ahead_us_) tolerance = std::max(tolerance, *max_ahead_us_);
  if (tolerance == 0) tolerance = kDefaultEnvelopeLogWindowUs;
  const i128 offset = static_cast<i128>(ts) - static_cast<i128>(now);
  if (!run.empty()) {
    const i128 first = static_cast<i128>(run.front().first) - static_cast<i128>(run.front().second);
    if (abs128(offset - first) > static_cast<i128>(tolerance)) run.clear();
  }
  run.emplace_back(ts, now);
  if (run.size() < kOffsetRelearnRun) return false;

  std::set<Timestamp> members;
  for (const auto& [t, at] : run) members.insert(t);
  info.offset_sum = 0;
  info.accepted_count = 0;
  for (auto& entry : info.envelope_timestamp_log) {
    entry.accepted = members.contains(entry.envelope_ts);
    if (entry.accepted) {
      info.offset_sum += static_cast<i128>(entry.envelope_ts) - static_cast<i128>(entry.received_at);
      ++info.accepted_count;
      info.newest_accepted_ts = std::max(info.newest_accepted_ts, entry.envelope_ts);
    }
  }
  run.clear();
  if (info.accepted_count == 0) return false;
  info.timestamp_offset = {now, saturate(static_cast<i128>(now) + info.offset_sum /
                                                                     static_cast<i128>(info.accepted_count))};
  return true;
}

bool EnvelopeTimingTable::expired(Timestamp newest_ts, Timestamp now) const {
  // Without a behind tolerance nothing is ever too old; the oldest record goes first then.
  if (!max_behind_us_ || *max_behind_us_ == 0) return true;
  return newest_ts < now && now - newest_ts > *max_behind_us_;
}

bool EnvelopeTimingTable::make_room(Timestamp now) {
  while (slots_.size() >= capacity_) {
    const auto oldest = by_newest_ts_.begin();
    if (!expired(oldest->first, now)) return false;
    slots_.erase(oldest->second);
    by_newest_ts_.erase(oldest);
  }
  return true;
}

void EnvelopeTimingTable::note_timestamp(std::map<NodeId, Slot>::iterator it, Timestamp ts) {
  if (ts <= it->second.newest_ts) return;
  // Every envelope moves its sender's entry: the node is taken out and put back with its new
  // timestamp, so no node or id is allocated for it.
  auto node = by_newest_ts_.extract(it->second.newest_position);
  it->second.newest_ts = ts;
  node.value().first = ts;
  it->second.newest_position = by_newest_ts_.insert(std::move(node)).position;
}

std::optional<EnvelopeTimingError> EnvelopeTimingTable::refuse_before_signature(const NodeId& sender, Timestamp now,
                                                                                Timestamp ts) {
  auto it = slots_.find(sender);
  if (it == slots_.end()) {
    const TimestampRecord none{now, now};
    if (refusable_behind(now, ts)) return EnvelopeTimingError{TimestampBehind{now, ts, ts, none}};
    if (refusable_ahead(now, ts)) return EnvelopeTimingError{TimestampAhead{now, ts, ts, none}};
    if (recent_.contains(sender, ts, now)) return EnvelopeTimingError{DuplicateEnvelope{now, 0, ts, ts, none}};
    return std::nullopt;
  }
  const EnvelopeInfo& info = it->second.info;
  const Timestamp corrected = saturate(static_cast<i128>(ts) - offset_of(info.timestamp_offset));
  const Timestamp cutoff = now > window_us() ? now - window_us() : 0;
  if (auto seen = info.received_by_timestamp.find(ts);
      seen != info.received_by_timestamp.end() && seen->second >= cutoff) {
    return EnvelopeTimingError{DuplicateEnvelope{now, seen->second, ts, corrected, info.timestamp_offset}};
  }
  if (recent_.contains(sender, ts, now)) {
    return EnvelopeTimingError{DuplicateEnvelope{now, 0, ts, corrected, info.timestamp_offset}};
  }
  if (refusable_behind(now, corrected)) return EnvelopeTimingError{TimestampBehind{now, ts, corrected, info.timestamp_offset}};
  return std::nullopt;
}

Result<void, EnvelopeTimingError> EnvelopeTimingTable::check_envelope_timing(const NodeId& sender, Timestamp now,
                                                                             Timestamp ts, bool record,
                                                                             const Admit& admit) {
  auto it = slots_.find(sender);
  if (it == slots_.end()) {
    // Nothing learned to correct by: our own clock and the tolerances decide.
    const TimestampRecord none{now, now};
    if (refusable_behind(now, ts)) return Err(EnvelopeTimingError{TimestampBehind{now, ts, ts, none}});
    if (refusable_ahead(now, ts)) return Err(EnvelopeTimingError{TimestampAhead{now, ts, ts, none}});
    if (!record) return {};
    if (recent_.contains(sender, ts, now)) return Err(EnvelopeTimingError{DuplicateEnvelope{now, 0, ts, ts, none}});
    if (!make_room(now) || (admit && !admit())) {
      // No record for it: taken all the same, its repeats caught by the set of recent envelopes.
      recent_.insert(sender, ts, now, window_us());
      return {};
    }
    EnvelopeInfo info;
    info.timestamp_offset = {now, ts};
    info.envelope_timestamp_log.push_back({ts, now, true});
    info.received_by_timestamp.emplace(ts, now);
    info.offset_sum = static_cast<i128>(ts) - static_cast<i128>(now);
    info.accepted_count = 1;
    info.newest_accepted_ts = ts;
    auto position = by_newest_ts_.emplace(ts, sender).first;
    slots_.emplace(sender, Slot{std::move(info), ts, position});
    return {};
  }
  EnvelopeInfo& info = it->second.info;

  const Timestamp corrected = saturate(static_cast<i128>(ts) - offset_of(info.timestamp_offset));
  // Timestamps older than the window are no longer remembered, so they are no repeats either.
  trim(info, now);
  if (auto seen = info.received_by_timestamp.find(ts); seen != info.received_by_timestamp.end()) {
    return Err(EnvelopeTimingError{DuplicateEnvelope{now, seen->second, ts, corrected, info.timestamp_offset}});
  }
  // Taken without a record before this one was made.
  if (recent_.contains(sender, ts, now)) {
    return Err(EnvelopeTimingError{DuplicateEnvelope{now, 0, ts, corrected, info.timestamp_offset}});
  }

  // Every timestamp enters the log, so that a refused envelope is still caught as a repeat, and
  // keeps the record while a replay of it could pass as a first envelope.
  note_timestamp(it, ts);
  info.envelope_timestamp_log.push_back({ts, now, false});
  info.received_by_timestamp.emplace(ts, now);
  trim(info, now);

  const bool behind = refusable_behind(now, corrected);
  const bool ahead = !behind && refusable_ahead(now, corrected);
  if (behind || ahead) {
    // Whoever carries a sender's envelopes can hold them back, never send them early: only a run of
    // envelopes ahead of the window speaks for a jump of the sender's own clock.
    if (ahead && extend_refused_run(info, now, ts)) return {};
    if (behind) return Err(EnvelopeTimingError{TimestampBehind{now, ts, corrected, info.timestamp_offset}});
    return Err(EnvelopeTimingError{TimestampAhead{now, ts, corrected, info.timestamp_offset}});
  }

  info.refused_run.clear();
  info.envelope_timestamp_log.back().accepted = true;
  info.offset_sum += static_cast<i128>(ts) - static_cast<i128>(now);
  ++info.accepted_count;
  info.newest_accepted_ts = std::max(info.newest_accepted_ts, ts);
  info.timestamp_offset = {now, saturate(static_cast<i128>(now) +
                                         info.offset_sum / static_cast<i128>(info.accepted_count))};
  return {};
}

}  // namespace brisel
