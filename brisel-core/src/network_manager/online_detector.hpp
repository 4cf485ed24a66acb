#pragma once
// Whether the node is online on the public Internet, from signs of life, failures of other nodes
// to answer and events that put it offline outright; with a flap detector on the state changes.
// LocalNetwork is always online.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

enum class FramingType : std::uint8_t { Connection = 0, Message = 1 };
enum class OnlineState : std::uint8_t { Online = 0, Offline = 1 };
std::string_view online_state_name(OnlineState s);  // "online", "offline"

struct OnlineReport {
  enum class Kind : std::uint8_t { Alive, Failures, ForceOffline, ForceOfflineReset };
  Kind kind = Kind::Alive;
  FramingType framing = FramingType::Message;
  Timestamp failed_at = 0;
  std::vector<NodeId> node_ids;

  static OnlineReport alive() { return {}; }
  static OnlineReport failures(FramingType f, Timestamp at, std::vector<NodeId> ids) {
    return {Kind::Failures, f, at, std::move(ids)};
  }
  static OnlineReport force_offline() { return {Kind::ForceOffline, FramingType::Message, 0, {}}; }
  static OnlineReport force_offline_reset() { return {Kind::ForceOfflineReset, FramingType::Message, 0, {}}; }
};

struct OnlineFlapDetector {
  double penalty = 0.0;
  double threshold = 4.0;
  double half_life_us = 60'000'000.0;
  std::uint64_t last_update_us = 0;
  bool flapping = false;
  std::optional<OnlineState> last_value;
};

struct OnlineDetectionPerDomain {
  std::map<FramingType, std::set<NodeId>> pending_failures;
  Timestamp last_transition_ts = 0;
  OnlineState online_state = OnlineState::Online;
  OnlineFlapDetector flap_detector;
  std::optional<Timestamp> offline_started_ts;
  std::deque<std::pair<Timestamp, Timestamp>> recent_offline_intervals;
};

inline constexpr TimestampDuration kRecentOfflineWindowUs = 120'000'000;

class OnlineDetector {
 public:
  using Clock = std::function<Timestamp()>;
  // The clock (wall-clock microseconds) defaults to get_raw_timestamp.
  explicit OnlineDetector(BriselComponentRegistry registry, Clock clock = {});

  void update_online_state(RoutingDomain domain, OnlineReport report);
  // The framings the node sends with: failures count towards offline only for these, so a
  // framing no protocol in use has cannot hold the node online.
  void set_enabled_framing_types(std::set<FramingType> types);

  // Online when the domain has no record, and always for LocalNetwork.
  OnlineState online_state(RoutingDomain domain) const;
  // For an online domain: the end of the newest offline interval when it lies within 120 s.
  std::optional<Timestamp> recent_offline_end(RoutingDomain domain) const;
  std::optional<OnlineDetectionPerDomain> record(RoutingDomain domain) const;
  // Whether a PublicInternet record exists and reads offline.
  bool public_internet_offline() const;

  // Told of every change of a domain's state with its time, under the detector's lock and so in
  // the changes' own order: it may take no lock but leaf locks of its own.
  using TransitionRecorder = std::function<void(RoutingDomain, OnlineState, Timestamp)>;
  // Told of every change once the detector's lock is released.
  using TransitionHandler = std::function<void(RoutingDomain, OnlineState)>;
  // Set before any report comes in.
  void set_transition_hooks(TransitionRecorder recorder, TransitionHandler handler);

 private:
  BriselComponentRegistry registry_;
  Clock clock_;
  mutable std::mutex framing_mutex_;
  std::set<FramingType> enabled_framing_types_{FramingType::Connection, FramingType::Message};
  mutable std::mutex mutex_;
  std::map<RoutingDomain, OnlineDetectionPerDomain> inner_;
  TransitionRecorder recorder_;
  TransitionHandler handler_;
};

}  // namespace brisel
