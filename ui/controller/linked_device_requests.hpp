#pragma once
// Requests made on behalf of this identity's other devices: registered before their command is
// queued, taken back by their result before the ordinary handlers see it, and applied only while
// their context still holds (recent, same account roster, a recent roster check, history sharing on).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brisel-tools/src/result.hpp"
#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

inline constexpr std::string_view kLinkedContextExpired =
    "The linked-device request context expired or changed; retained traffic is held.";

// What was queued for a linked device, and the kind of the event that answers it.
enum class LinkedOperation : std::uint8_t {
  OwnRosterLookup = 0,        // kinds 5 and 6
  KeyPackagePublication = 1,  // kind 11
  KeyPackageLookup = 2,       // kind 12
  ClaimPublication = 3,       // kind 13
  MailboxSend = 4,            // kind 8
  MailboxPoll = 5,            // kind 9
  AckLookup = 6,              // kind 10
  AckPublication = 7,         // kind 8
};

struct LinkedDeviceOwner {
  std::string identity_id;
  std::string device_id;
  friend bool operator==(const LinkedDeviceOwner&, const LinkedDeviceOwner&) = default;
};

template <class Target>
struct PendingLinkedDeviceRequest {
  Target target;
  std::string label;
  std::chrono::steady_clock::time_point created;
  std::uint64_t roster_revision = 0;
  std::uint16_t slot = 0;
  LinkedOperation operation = LinkedOperation::OwnRosterLookup;
};

// `Target` is the linked device's messaging target as the conversations resolve it.
template <class Target>
class LinkedDeviceRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 128;
  static constexpr std::chrono::seconds kRequestLifetime{150};
  static constexpr std::chrono::seconds kRosterCheckLifetime{60};
  // The age at which the delivery pump asks for the next own-roster check while this one still holds.
  static constexpr std::chrono::seconds kRosterCheckRenewal{30};

  // The tracker belongs to one identity and device: another pair empties it.
  void reset_linked_device_owner(const LinkedDeviceOwner& owner) {
    if (owner_ && *owner_ == owner) return;
    requests_.clear();
    step_times_.clear();
    roster_check_.reset();
    owner_ = owner;
  }

  // Checks in order: room, the target, a request ID, its novelty, the local roster.
  brisel::Result<std::uint64_t, std::string> register_request(brisel::Result<Target, std::string> target,
                                                              LinkedOperation operation, std::uint16_t slot,
                                                              std::string label, std::uint64_t& request_counter,
                                                              std::optional<std::uint64_t> roster_revision,
                                                              Clock::time_point now) {
    if (requests_.size() >= kCapacity) return brisel::Err(std::string(texts::kLinkedQueueFull));
    if (!target) return brisel::Err(std::move(target.error()));
    if (request_counter == UINT64_MAX) return brisel::Err(std::string(texts::kMessageRequestCounterExhausted));
    const std::uint64_t id = ++request_counter;
    if (requests_.contains(id)) return brisel::Err(std::string(texts::kLinkedRequestIdReused));
    if (!roster_revision) return brisel::Err(std::string(texts::kLocalRosterUnavailable));
    requests_.emplace(id, PendingLinkedDeviceRequest<Target>{std::move(*target), std::move(label), now,
                                                              *roster_revision, slot, operation});
    return id;
  }

  // Queueing the command failed: the request goes again.
  void remove(std::uint64_t id) { requests_.erase(id); }

  // The request a result of `kind` answers, taken out of the tracker; nothing when the result is not
  // a linked device's (it goes to its ordinary handler).
  std::optional<PendingLinkedDeviceRequest<Target>> take(std::size_t kind, std::uint64_t request_id) {
    const bool tracked_kind = kind == 5 || kind == 6 || (kind >= 8 && kind <= 13);
    if (!tracked_kind || requests_.empty()) return std::nullopt;
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return std::nullopt;
    auto request = std::move(it->second);
    requests_.erase(it);
    return request;
  }

  // Whether a taken request may still be applied: the context text when not.
  std::optional<std::string> context_fault(const PendingLinkedDeviceRequest<Target>& request,
                                           std::optional<std::uint64_t> current_roster_revision,
                                           Clock::time_point now) const {
    const auto expired = std::string(kLinkedContextExpired);
    if (now - request.created >= kRequestLifetime) return expired;
    if (!current_roster_revision || *current_roster_revision != request.roster_revision) return expired;
    if (request.operation != LinkedOperation::OwnRosterLookup) {
      if (!roster_check_ || now - roster_check_->second >= kRosterCheckLifetime ||
          roster_check_->first != request.roster_revision) {
        return expired;
      }
    }
    return std::nullopt;
  }

  // An own-roster lookup confirmed this device at `revision`, or no longer does.
  void record_roster_check(std::uint64_t revision, Clock::time_point now) { roster_check_ = {revision, now}; }
  void forget_roster_check() { roster_check_.reset(); }

  // Requests whose result could no longer apply go without one: the same lifetime as
  // `context_fault`, so a request is dropped on the tick its result would first be refused.
  void forget_expired(Clock::time_point now) {
    std::erase_if(requests_, [&](const auto& e) { return now - e.second.created >= kRequestLifetime; });
  }
  // Whether a registered request answers `match`.
  template <class Match>
  bool any_request(Match match) const {
    for (const auto& [id, request] : requests_) {
      if (match(request)) return true;
    }
    return false;
  }
  const std::optional<std::pair<std::uint64_t, Clock::time_point>>& roster_check() const { return roster_check_; }

  // The delivery pump's rate gate per linked device and step class: refused while fewer than
  // `interval` have passed since the step was last let through; a refused step keeps its time.
  bool allow_linked_device_step(const std::string& device, std::uint8_t step_class, std::chrono::seconds interval,
                                Clock::time_point now) {
    auto key = std::make_pair(device, step_class);
    if (auto it = step_times_.find(key); it != step_times_.end() && now - it->second < interval) return false;
    step_times_.insert_or_assign(std::move(key), now);
    return true;
  }

  std::size_t size() const { return requests_.size(); }
  const std::optional<LinkedDeviceOwner>& owner() const { return owner_; }

 private:
  std::optional<LinkedDeviceOwner> owner_;
  std::optional<std::pair<std::uint64_t, Clock::time_point>> roster_check_;
  std::map<std::uint64_t, PendingLinkedDeviceRequest<Target>> requests_;
  std::map<std::pair<std::string, std::uint8_t>, Clock::time_point> step_times_;
};

}  // namespace zantle::ui
