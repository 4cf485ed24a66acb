#include "brisel-core/src/network_manager/types/envelope_info.hpp"

#include <algorithm>
#include <limits>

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
  return fmt::format(
      "{} {{ local_timestamp: {}, remote_timestamp: {}, adjusted_remote_timestamp: {}, timestamp_offset: {} }}", name,
      e.now, e.envelope_ts, e.corrected_ts, debug_form(e.timestamp_offset));
}

}  // namespace

std::string debug_form(const TimestampRecord& r, bool) {
  const Timestamp distance = r.remote > r.local ? r.remote - r.local : r.local - r.remote;
  return fmt::format("TimestampRecord {{ local: {}, remote: {}, __offset: \"{}\", __is_behind: {} }}", r.local,
                     r.remote, distance, r.remote < r.local);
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
  // The outcomes print under the names and fields diagnostics of the receive path know them by:
  // now is the local timestamp, the envelope's own the remote one, the corrected one the adjusted.
  if (const auto* b = std::get_if<TimestampBehind>(&e)) return timing_fields("TooFarBehind", *b);
  if (const auto* a = std::get_if<TimestampAhead>(&e)) return timing_fields("TooFarAhead", *a);
  const auto& d = std::get<DuplicateEnvelope>(e);
  return fmt::format(
      "Duplicate {{ local_timestamp: {}, last_local_timestamp: {}, remote_timestamp: {}, adjusted_remote_timestamp: "
      "{}, timestamp_offset: {} }}",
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

void RecentEnvelopeSet::rotate(Timestamp now) {
  const std::size_t words = kBits / 64;
  // Each generation elapsed clears the oldest one for reuse; at most all of them.
  for (std::size_t step = 0; step < kGenerations && now >= current_started_at_ && now - current_started_at_ >= generation_;
       ++step) {
    current_ = (current_ + 1) % kGenerations;
    auto first = bits_.begin() + static_cast<std::ptrdiff_t>(current_ * words);
    std::fill(first, first + static_cast<std::ptrdiff_t>(words), 0);
    current_started_at_ += generation_;
    current_count_ = 0;
  }
  // A clock far ahead of the generations (or stepped back) starts them again from now.
  if (now < current_started_at_ || now - current_started_at_ >= generation_) current_started_at_ = now;
}

bool RecentEnvelopeSet::contains(const NodeId& sender, Timestamp ts, Timestamp now) {
  if (bits_.empty()) return false;
  rotate(now);
  const auto at = probes(sender, ts);
  for (std::size_t g = 0; g < kGenerations; ++g) {
    const std::uint64_t* words = bits_.data() + g * (kBits / 64);
    bool all = true;
    for (std::size_t bit : at) all = all && ((words[bit / 64] >> (bit % 64)) & 1u) != 0;
    if (all) return true;
  }
  return false;
}

void RecentEnvelopeSet::insert(const NodeId& sender, Timestamp ts, Timestamp now, TimestampDuration retention) {
  if (bits_.empty()) {
    randombytes_buf(key_.data(), key_.size());
    bits_.assign(kGenerations * kBits / 64, 0);
    current_started_at_ = now;
    // A pair put in just before its generation ends is kept kGenerations - 1 generations more.
    generation_ = std::max<TimestampDuration>((retention + kGenerations - 2) / (kGenerations - 1), 1);
  }
  rotate(now);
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

TimestampDuration EnvelopeTimingTable::horizon_us() const {
  // An accepted timestamp passes again until it is behind by more than the behind tolerance; it
  // may have been up to the ahead tolerance ahead (the window when that check is off), and the
  // offset may have drifted meanwhile.
  const TimestampDuration ahead = max_ahead_us_ && *max_ahead_us_ != 0 ? *max_ahead_us_ : kDefaultEnvelopeLogWindowUs;
  const TimestampDuration span = window_us() + ahead;
  return span + span / kEnvelopeOffsetDriftDivisor + 1;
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
  const Timestamp cutoff = now > horizon_us() ? now - horizon_us() : 0;
  auto& log = info.envelope_timestamp_log;
  while (!log.empty() && (log.size() > kEnvelopeTimestampLogSize || log.front().received_at < cutoff)) {
    const EnvelopeLogEntry& old = log.front();
    if (old.counted) {
      info.offset_sum -= static_cast<i128>(old.envelope_ts) - static_cast<i128>(old.received_at);
      --info.counted_count;
    }
    info.received_by_timestamp.erase(old.envelope_ts);
    log.pop_front();
  }
}

void EnvelopeTimingTable::log_accepted(EnvelopeInfo& info, Timestamp ts, Timestamp received_at) {
  info.envelope_timestamp_log.push_back({ts, received_at, true});
  info.received_by_timestamp.emplace(ts, received_at);
  info.offset_sum += static_cast<i128>(ts) - static_cast<i128>(received_at);
  ++info.counted_count;
  info.newest_accepted_ts = std::max(info.newest_accepted_ts, ts);
}

void EnvelopeTimingTable::uncount_log(EnvelopeInfo& info) {
  for (auto& entry : info.envelope_timestamp_log) entry.counted = false;
  info.offset_sum = 0;
  info.counted_count = 0;
}

bool EnvelopeTimingTable::extend_refused_run(EnvelopeInfo& info, Timestamp now, Timestamp ts) const {
  auto& run = info.refused_run;
  if (ts <= info.newest_accepted_ts) {
    info.refused_run_size = 0;
    return false;
  }
  // Members of one run agree on the sender's offset within the tolerance the check applies.
  TimestampDuration tolerance = 0;
  if (max_behind_us_) tolerance = std::max(tolerance, *max_behind_us_);
  if (max_ahead_us_) tolerance = std::max(tolerance, *max_ahead_us_);
  if (tolerance == 0) tolerance = kDefaultEnvelopeLogWindowUs;
  const i128 offset = static_cast<i128>(ts) - static_cast<i128>(now);
  if (info.refused_run_size != 0) {
    const i128 first = static_cast<i128>(run[0].first) - static_cast<i128>(run[0].second);
    if (abs128(offset - first) > static_cast<i128>(tolerance)) info.refused_run_size = 0;
  }
  run[info.refused_run_size++] = {ts, now};
  if (info.refused_run_size < kOffsetRelearnRun) return false;

  // The run's envelopes are taken as accepted from now on; what came before counts no more.
  uncount_log(info);
  for (const auto& [t, at] : run) log_accepted(info, t, at);
  info.refused_run_size = 0;
  info.timestamp_offset = {now, saturate(static_cast<i128>(now) + info.offset_sum /
                                                                     static_cast<i128>(info.counted_count))};
  info.last_accepted_at = now;
  return true;
}

bool EnvelopeTimingTable::quiet(const EnvelopeInfo& info, Timestamp now) const {
  if (!max_behind_us_ || *max_behind_us_ == 0) return true;
  return info.last_accepted_at < now && now - info.last_accepted_at > horizon_us();
}

bool EnvelopeTimingTable::restarts(const EnvelopeInfo& info, Timestamp now, Timestamp ts) const {
  // A clock stepped back: refused as behind by its record, and not to be re-learned from a run
  // (whoever carries a sender's envelopes can hold them back). Once nothing of the sender was
  // accepted for a window, an envelope that fits our own clock starts the record afresh, as a
  // first envelope would; a repeat of one accepted is still caught by the log.
  const bool nothing_accepted = info.last_accepted_at < now && now - info.last_accepted_at > window_us();
  return nothing_accepted && !refusable_behind(now, ts) && !refusable_ahead(now, ts);
}

bool EnvelopeTimingTable::make_room(Timestamp now) {
  while (slots_.size() >= capacity_) {
    const auto oldest = slots_.find(by_last_accepted_.begin()->second);
    if (!quiet(oldest->second.info, now)) return false;
    erase(oldest);
  }
  return true;
}

void EnvelopeTimingTable::erase(Slots::iterator it) {
  if (sweep_next_ && *sweep_next_ == it->second.position) {
    ++*sweep_next_;
    if (*sweep_next_ == by_last_accepted_.end()) sweep_next_.reset();
  }
  by_last_accepted_.erase(it->second.position);
  slots_.erase(it);
}

void EnvelopeTimingTable::mark_accepted(Slot& slot, Timestamp now) {
  slot.info.last_accepted_at = now;
  if (sweep_next_ && *sweep_next_ == slot.position) {
    ++*sweep_next_;
    if (*sweep_next_ == by_last_accepted_.end()) sweep_next_.reset();
  }
  // The node is taken out and put back with its new time, so no node or id is allocated for it.
  auto node = by_last_accepted_.extract(slot.position);
  node.value().first = now;
  slot.position = by_last_accepted_.insert(std::move(node)).position;
  // The record's log is not empty: the sweep must reach it.
  if (!sweep_next_ || *slot.position < **sweep_next_) sweep_next_ = slot.position;
}

void EnvelopeTimingTable::sweep(Timestamp now) {
  for (std::size_t n = 0; n < kEnvelopeLogSweepPerCheck && sweep_next_; ++n) {
    const auto at = *sweep_next_;
    if (!(at->first < now && now - at->first > horizon_us())) return;
    // Every entry of a record quiet for the horizon is older than it: none can pass again.
    EnvelopeInfo& info = slots_.find(at->second)->second.info;
    info.envelope_timestamp_log.clear();
    info.received_by_timestamp.clear();
    info.offset_sum = 0;
    info.counted_count = 0;
    if (std::next(at) == by_last_accepted_.end()) {
      sweep_next_.reset();
    } else {
      sweep_next_ = std::next(at);
    }
  }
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
  const Timestamp cutoff = now > horizon_us() ? now - horizon_us() : 0;
  if (auto seen = info.received_by_timestamp.find(ts);
      seen != info.received_by_timestamp.end() && seen->second >= cutoff) {
    return EnvelopeTimingError{DuplicateEnvelope{now, seen->second, ts, corrected, info.timestamp_offset}};
  }
  for (std::size_t i = 0; i < info.refused_run_size; ++i) {
    if (info.refused_run[i].first == ts) {
      return EnvelopeTimingError{DuplicateEnvelope{now, info.refused_run[i].second, ts, corrected, info.timestamp_offset}};
    }
  }
  if (now < it->second.consult_recent_until && recent_.contains(sender, ts, now)) {
    return EnvelopeTimingError{DuplicateEnvelope{now, 0, ts, corrected, info.timestamp_offset}};
  }
  if (refusable_behind(now, corrected) && !restarts(info, now, ts)) {
    return EnvelopeTimingError{TimestampBehind{now, ts, corrected, info.timestamp_offset}};
  }
  return std::nullopt;
}

Result<void, EnvelopeTimingError> EnvelopeTimingTable::check_envelope_timing(const NodeId& sender, Timestamp now,
                                                                             Timestamp ts, bool record,
                                                                             const Admit& admit) {
  sweep(now);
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
      recent_.insert(sender, ts, now, horizon_us());
      return {};
    }
    EnvelopeInfo info;
    info.timestamp_offset = {now, ts};
    log_accepted(info, ts, now);
    info.last_accepted_at = now;
    auto position = by_last_accepted_.emplace(now, sender).first;
    // Pairs this sender sent without a record can still be replayed for the horizon.
    const Timestamp consult_until = recent_.allocated() ? now + horizon_us() : 0;
    slots_.emplace(sender, Slot{std::move(info), position, consult_until});
    if (!sweep_next_ || *position < **sweep_next_) sweep_next_ = position;
    return {};
  }
  Slot& slot = it->second;
  EnvelopeInfo& info = slot.info;

  const Timestamp corrected = saturate(static_cast<i128>(ts) - offset_of(info.timestamp_offset));
  // Timestamps older than the horizon can no longer pass, so they are no repeats either.
  trim(info, now);
  if (auto seen = info.received_by_timestamp.find(ts); seen != info.received_by_timestamp.end()) {
    return Err(EnvelopeTimingError{DuplicateEnvelope{now, seen->second, ts, corrected, info.timestamp_offset}});
  }
  for (std::size_t i = 0; i < info.refused_run_size; ++i) {
    if (info.refused_run[i].first == ts) {
      return Err(EnvelopeTimingError{
          DuplicateEnvelope{now, info.refused_run[i].second, ts, corrected, info.timestamp_offset}});
    }
  }
  // Taken without a record before this one was made.
  if (now < slot.consult_recent_until && recent_.contains(sender, ts, now)) {
    return Err(EnvelopeTimingError{DuplicateEnvelope{now, 0, ts, corrected, info.timestamp_offset}});
  }

  const bool behind = refusable_behind(now, corrected);
  const bool ahead = !behind && refusable_ahead(now, corrected);
  if ((behind || ahead) && restarts(info, now, ts)) {
    uncount_log(info);
    info.refused_run_size = 0;
    log_accepted(info, ts, now);
    info.timestamp_offset = {now, ts};
    mark_accepted(slot, now);
    return {};
  }
  if (behind || ahead) {
    // Whoever carries a sender's envelopes can hold them back, never send them early: only a run of
    // envelopes ahead of the window speaks for a jump of the sender's own clock.
    if (ahead && extend_refused_run(info, now, ts)) {
      mark_accepted(slot, now);
      return {};
    }
    if (behind) return Err(EnvelopeTimingError{TimestampBehind{now, ts, corrected, info.timestamp_offset}});
    return Err(EnvelopeTimingError{TimestampAhead{now, ts, corrected, info.timestamp_offset}});
  }

  info.refused_run_size = 0;
  log_accepted(info, ts, now);
  // The mean over the log, moved at most by the drift allowed since the last update.
  const i128 previous = offset_of(info.timestamp_offset);
  const i128 mean = info.offset_sum / static_cast<i128>(info.counted_count);
  const i128 elapsed = now > info.timestamp_offset.local ? static_cast<i128>(now - info.timestamp_offset.local) : 0;
  const i128 drift = elapsed / static_cast<i128>(kEnvelopeOffsetDriftDivisor);
  const i128 offset = std::clamp(mean, previous - drift, previous + drift);
  info.timestamp_offset = {now, saturate(static_cast<i128>(now) + offset)};
  mark_accepted(slot, now);
  return {};
}

}  // namespace brisel
