#pragma once
// How another node is reached: the contact methods, the cache of the candidate lists computed per
// node and node-info generation, the per-kind outcome statistics, and the choice among candidates
// by how long ago each last failed.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

struct ContactMethodExisting {
  friend bool operator==(const ContactMethodExisting&, const ContactMethodExisting&) = default;
};
struct ContactMethodDirect {
  DialInfo target_di;
  friend bool operator==(const ContactMethodDirect&, const ContactMethodDirect&) = default;
};
struct ContactMethodSignalReverse {
  DialInfo relay_di;
  friend bool operator==(const ContactMethodSignalReverse&, const ContactMethodSignalReverse&) = default;
};
struct ContactMethodSignalHolePunch {
  DialInfo relay_di;
  DialInfo hole_punch_di;
  DialInfo reverse_hole_punch_di;
  friend bool operator==(const ContactMethodSignalHolePunch&, const ContactMethodSignalHolePunch&) = default;
};
struct ContactMethodInboundRelay {
  DialInfo relay_di;
  friend bool operator==(const ContactMethodInboundRelay&, const ContactMethodInboundRelay&) = default;
};
struct ContactMethodOutboundRelay {
  DialInfo relay_di;
  friend bool operator==(const ContactMethodOutboundRelay&, const ContactMethodOutboundRelay&) = default;
};
// Variant index = the method's number (Existing 0 ... OutboundRelay 5).
using ContactMethod = std::variant<ContactMethodExisting, ContactMethodDirect, ContactMethodSignalReverse,
                                   ContactMethodSignalHolePunch, ContactMethodInboundRelay, ContactMethodOutboundRelay>;
// "Existing", "Direct(udp|...)", "SignalReverse(relay=...)",
// "SignalHolePunch(relay=..., hole_punch=..., reverse_hole_punch=...)", "InboundRelay(relay=...)".
std::string contact_method_to_string(const ContactMethod& m);
// "Direct { target_di: udp|... }"; Existing prints its bare name.
std::string contact_method_debug(const ContactMethod& m);

struct NodeContactMethodResult {
  NodeContactMethodResultKind kind = NodeContactMethodResultKind::NoContactMethod;
  std::optional<ContactMethod> method;  // present exactly when Resolved

  static NodeContactMethodResult resolved(ContactMethod m) {
    return {NodeContactMethodResultKind::Resolved, std::move(m)};
  }
  static NodeContactMethodResult refused(NodeContactMethodResultKind k) { return {k, std::nullopt}; }
  friend bool operator==(const NodeContactMethodResult&, const NodeContactMethodResult&) = default;
};
// "Resolved(Direct { ... })" or the bare refusal name.
std::string node_contact_method_result_debug(const NodeContactMethodResult& r);

enum class ContactMethodKind : std::uint8_t {
  NoRoutingDomain = 0,
  NoPeerInfo = 1,
  NoContactMethod = 2,
  Punished = 3,
  Existing = 4,
  Direct = 5,
  SignalReverse = 6,
  SignalHolePunch = 7,
  InboundRelay = 8,
  OutboundRelay = 9,
};
std::string_view contact_method_kind_name(ContactMethodKind k);
ContactMethodKind contact_method_kind_of(const NodeContactMethodResult& r);

struct HitMissStats {
  std::uint64_t hit = 0;
  std::uint64_t miss = 0;
  friend bool operator==(const HitMissStats&, const HitMissStats&) = default;
};
BRISEL_DEBUG_RECORD(HitMissStats, hit, miss)

struct NodeContactMethodCacheKey {
  std::vector<NodeId> node_ids;
  Timestamp own_node_info_ts = 0;
  std::optional<Timestamp> own_published_node_info_ts;
  Timestamp target_node_info_ts = 0;
  std::uint8_t target_routing_domain_set = 0;
  std::uint8_t target_protocol_type_set = 0;
  std::uint8_t target_address_type_set = 0;
  Sequencing target_node_ref_sequencing = Sequencing::PreferUnordered;
  friend auto operator<=>(const NodeContactMethodCacheKey&, const NodeContactMethodCacheKey&) = default;
};
std::string node_contact_method_cache_key_debug(const NodeContactMethodCacheKey& k);

inline constexpr std::size_t kNodeContactMethodCacheCapacity = 1024;

// Not locked: its owner (the network manager's inner state) holds its mutex around it.
class NodeContactMethodCache {
 public:
  explicit NodeContactMethodCache(std::size_t capacity = kNodeContactMethodCacheCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}

  // A hit makes the entry the most recently used and counts a cache hit; a miss counts a miss.
  std::optional<std::vector<ContactMethod>> lookup(const NodeContactMethodCacheKey& key);
  void insert(NodeContactMethodCacheKey key, std::vector<ContactMethod> methods);
  // A send's reported outcome for a result of that kind.
  void record_result(ContactMethodKind kind, bool succeeded);

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }
  const HitMissStats& cache_stats() const { return cache_stats_; }
  HitMissStats kind_stats(ContactMethodKind kind) const;
  // "NodeContactMethodCache { cache_stats: ..., contact_method_kind_stats: {...} }"
  std::string debug_string() const;

 private:
  using Order = std::list<NodeContactMethodCacheKey>;  // least recently used first
  struct Slot {
    std::vector<ContactMethod> methods;
    Order::iterator position;
  };
  std::size_t capacity_;
  std::map<NodeContactMethodCacheKey, Slot> slots_;
  Order order_;
  std::map<ContactMethodKind, HitMissStats> contact_method_kind_stats_;
  HitMissStats cache_stats_;
};

// What the contact-method choice reads of the routing table and the routing domains.
class ContactMethodEnvironment {
 public:
  virtual ~ContactMethodEnvironment() = default;
  // The target's best routing domain within its filter's routing-domain set.
  virtual std::optional<RoutingDomain> best_routing_domain(const NetFilteredNodeRef& target) const = 0;
  // This node's current peer info in the domain (always present once the domain exists).
  virtual PeerInfoPtr own_peer_info(RoutingDomain domain) const = 0;
  // This node's published peer info in the domain, null before one is published.
  virtual PeerInfoPtr own_published_peer_info(RoutingDomain domain) const = 0;
  // The target's peer info in the domain, null when it has none.
  virtual PeerInfoPtr target_peer_info(const NetFilteredNodeRef& target, RoutingDomain domain) const = 0;
  // The routing domain's ordered candidates for reaching peer B from peer A.
  virtual Result<std::vector<ContactMethod>, std::string> compute_contact_methods(
      RoutingDomain domain, const PeerInfoPtr& peer_a, const PeerInfoPtr& peer_b, ProtocolTypeSet protocols,
      AddressTypeSet address_types, Sequencing sequencing, bool own_published_is_current) const = 0;
  // When the target last failed over the method (0: never).
  virtual Timestamp contact_method_failure(const NetFilteredNodeRef& target, const ContactMethod& method) const = 0;
  // A success clears the method's failure time, a failure sets it to `now`.
  virtual void set_contact_method_outcome(const NetFilteredNodeRef& target, const ContactMethod& method, bool succeeded,
                                          Timestamp now) = 0;
};

// The candidates ordered by their last failure time, ascending, stable (methods that never failed
// first, in the domain's order).
std::vector<ContactMethod> order_by_failure(const std::vector<ContactMethod>& candidates,
                                            const std::function<Timestamp(const ContactMethod&)>& failure_ts);

}  // namespace brisel
