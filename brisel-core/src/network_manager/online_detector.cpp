/*
 * Decides for a routing domain whether the node is online, from the reports passed to
 * update_online_state. An online domain goes offline on a forced report, or once enough nodes have
 * failed to answer on all enabled framings; a sign of life brings it back. State changes also feed
 * a decaying penalty that tells when the state flaps. The record is changed and the recorder
 * called under mutex_, while logging and the transition handler wait until it is released. The
 * getters read the same records under that mutex.
 */
#include "brisel-core/src/network_manager/online_detector.hpp"

#include <cmath>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

// The per-domain detection state has no printable form: no log event or report prints it whole;
// the transitions log their own lines.

std::string_view online_state_name(OnlineState s) { return s == OnlineState::Online ? "online" : "offline"; }

OnlineDetector::OnlineDetector(BriselComponentRegistry registry, Clock clock)
    : registry_(std::move(registry)), clock_(clock ? std::move(clock) : Clock(get_raw_timestamp)) {}

namespace {

// Runs the flap step for the state just entered; true when it gives the flapping notice.
bool flap_step(OnlineFlapDetector& f, OnlineState entered, Timestamp now) {
  // The first state seen merely seeds the detector, and hearing the same state again costs no
  // penalty.
  if (!f.last_value || *f.last_value == entered) {
    f.last_value = entered;
    return false;
  }
  f.last_value = entered;
  double p = f.penalty;
  if (f.last_update_us != 0 && f.half_life_us > 0) {
    const double elapsed = now > f.last_update_us ? static_cast<double>(now - f.last_update_us) : 0.0;
    // The penalty halves with each half-life: with the default of 60 s, a penalty of 2.0 is 1.0
    // after one minute. A clock that stepped back counts as no time passed, so the penalty cannot
    // grow here.
    p *= std::exp2(-elapsed / f.half_life_us);
  }
  f.last_update_us = now;
  if (f.flapping) {
    // The decayed penalty is tested before this change adds its 1.0. At 5.0 the domain stays
    // flapping and no second notice is given. At 3.5 flapping ends, but the step below raises the
    // penalty to 4.5 and starts it again with a new notice.
    if (p < f.threshold) {
      f.flapping = false;
    } else {
      f.penalty = p + 1.0;
      return false;
    }
  }
  f.penalty = p + 1.0;
  if (f.penalty >= f.threshold) {
    f.flapping = true;
    return true;
  }
  return false;
}

}  // namespace

void OnlineDetector::update_online_state(RoutingDomain domain, OnlineReport report) {
  if (domain == RoutingDomain::LocalNetwork) return;
  std::set<FramingType> enabled;
  {
    // The set is copied under its own mutex and that lock is dropped before mutex_ is taken, so
    // the two are not held together.
    std::lock_guard lock(framing_mutex_);
    enabled = enabled_framing_types_;
  }
  const Timestamp now = clock_();
  std::optional<OnlineState> transition;
  std::optional<double> flapping_notice;
  {
    std::lock_guard lock(mutex_);
    auto& r = inner_[domain];
    // Callers hold mutex_. Clearing the failures makes the count start from nothing after the next
    // return online.
    auto go_offline = [&] {
      r.pending_failures.clear();
      r.offline_started_ts = now;
      r.online_state = OnlineState::Offline;
      r.last_transition_ts = now;
      transition = OnlineState::Offline;
      if (recorder_) recorder_(domain, OnlineState::Offline, now);
    };
    if (r.online_state == OnlineState::Offline) {
      // While offline, further failures and forced reports change nothing, so the start of the
      // offline interval stays that of the first one.
      if (report.kind != OnlineReport::Kind::Alive) return;
      if (r.offline_started_ts) {
        r.recent_offline_intervals.emplace_back(*r.offline_started_ts, now);
        // Drops intervals that ended more than 120 s ago. The one just added ends at now, so it
        // stays at the back for recent_offline_end.
        while (!r.recent_offline_intervals.empty() && now > r.recent_offline_intervals.front().second &&
               now - r.recent_offline_intervals.front().second > kRecentOfflineWindowUs) {
          r.recent_offline_intervals.pop_front();
        }
        r.offline_started_ts.reset();
      }
      r.online_state = OnlineState::Online;
      r.last_transition_ts = now;
      transition = OnlineState::Online;
      if (recorder_) recorder_(domain, OnlineState::Online, now);
      if (flap_step(r.flap_detector, OnlineState::Online, now)) flapping_notice = r.flap_detector.penalty;
    } else {
      switch (report.kind) {
        // One sign of life wipes the failures of both framings, so they must pile up with no such
        // sign between them.
        case OnlineReport::Kind::Alive: r.pending_failures.clear(); break;
        case OnlineReport::Kind::ForceOffline:
          go_offline();
          if (flap_step(r.flap_detector, OnlineState::Offline, now)) flapping_notice = r.flap_detector.penalty;
          break;
        case OnlineReport::Kind::ForceOfflineReset:
          go_offline();
          // The fresh detector has no last value, so the return online after this only seeds it
          // and adds no penalty.
          r.flap_detector = OnlineFlapDetector{};
          break;
        case OnlineReport::Kind::Failures: {
          // Failures from before the last change belong to the earlier state and must not push a
          // domain that has just returned offline again.
          if (report.failed_at < r.last_transition_ts) break;
          auto& set = r.pending_failures[report.framing];
          // A set of node ids counts a node once, however often it fails.
          for (auto& id : report.node_ids) set.insert(std::move(id));
          // With no framing enabled, failures alone cannot put the domain offline. Otherwise each
          // enabled framing needs four different nodes: with both enabled, 4 for Message and 3 for
          // Connection leave it online.
          bool enough = !enabled.empty();
          for (auto f : enabled) {
            auto it = r.pending_failures.find(f);
            if (it == r.pending_failures.end() || it->second.size() < 4) enough = false;
          }
          if (enough) {
            go_offline();
            if (flap_step(r.flap_detector, OnlineState::Offline, now)) flapping_notice = r.flap_detector.penalty;
          }
          break;
        }
      }
    }
  }
  if (transition) {
    BRISEL_INFO_K("net", registry_.log_key(), "{} {} detected", routing_domain_name(domain),
                  online_state_name(*transition));
  }
  if (flapping_notice) {
    BRISEL_DEBUG_K("net", registry_.log_key(), "DEBUGWARN: {} online state FLAPPING (penalty={:.1f})",
                   routing_domain_name(domain), *flapping_notice);
  }
  // Runs with no detector lock held, so the handler may call back into the detector.
  if (transition && handler_) handler_(domain, *transition);
}

// The hooks are stored without a lock although update_online_state reads them, which is why they
// must be in place before reports arrive.
void OnlineDetector::set_transition_hooks(TransitionRecorder recorder, TransitionHandler handler) {
  recorder_ = std::move(recorder);
  handler_ = std::move(handler);
}

void OnlineDetector::set_enabled_framing_types(std::set<FramingType> types) {
  std::lock_guard lock(framing_mutex_);
  enabled_framing_types_ = std::move(types);
}

OnlineState OnlineDetector::online_state(RoutingDomain domain) const {
  if (domain == RoutingDomain::LocalNetwork) return OnlineState::Online;
  std::lock_guard lock(mutex_);
  auto it = inner_.find(domain);
  return it == inner_.end() ? OnlineState::Online : it->second.online_state;
}

std::optional<Timestamp> OnlineDetector::recent_offline_end(RoutingDomain domain) const {
  const Timestamp now = clock_();
  std::lock_guard lock(mutex_);
  auto it = inner_.find(domain);
  if (it == inner_.end() || it->second.offline_started_ts || it->second.recent_offline_intervals.empty())
    return std::nullopt;
  const Timestamp end = it->second.recent_offline_intervals.back().second;
  if (now > end && now - end > kRecentOfflineWindowUs) return std::nullopt;
  return end;
}

std::optional<OnlineDetectionPerDomain> OnlineDetector::record(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  auto it = inner_.find(domain);
  if (it == inner_.end()) return std::nullopt;
  return it->second;
}

bool OnlineDetector::public_internet_offline() const {
  std::lock_guard lock(mutex_);
  auto it = inner_.find(RoutingDomain::PublicInternet);
  return it != inner_.end() && it->second.online_state == OnlineState::Offline;
}

}  // namespace brisel
