/*
 * Keeps the reference count of bucket entries in step with the lifetime of the NodeRef objects
 * that point to them. Construction and copying add one, moving hands the count over, and
 * destruction or assignment gives it back through release(), which queues a bucket kick when the
 * last reference goes. The accessors read the entry through operate() and return copies. The rest
 * renders references and filters as text and derives a new filtered reference from an old one.
 */
#include "brisel-core/src/routing_table/node_ref.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

NodeRefFilter domain_filter(RoutingDomain domain) {
  NodeRefFilter f;
  // A new filter starts with every domain, so the set has to be emptied before the one domain goes
  // in.
  f.routing_domain_set = RoutingDomainSet{};
  f.routing_domain_set.insert(domain);
  return f;
}

// "[" + the protocols + the address types + "]": each "*" when the set holds every member,
// otherwise "+" and the set ("+EnumSet(UDP | TCP)"); the filter admitting everything is "[**]".
std::string debug_form(const DialInfoFilter& f, bool alternate) {
  std::string out = "[";
  out += f.protocol_type_set == ProtocolTypeSet::all() ? std::string("*") : "+" + debug_form(f.protocol_type_set, alternate);
  out += f.address_type_set == AddressTypeSet::all() ? std::string("*") : "+" + debug_form(f.address_type_set, alternate);
  return out + "]";
}

std::string debug_form(const NodeRefFilter& f, bool alternate) {
  return DebugStruct("NodeRefFilter", alternate)
      .field("routing_domain_set", std::to_string(f.routing_domain_set.bits))
      .field("dial_info_filter", debug_form(f.dial_info_filter, alternate))
      .finish();
}

NodeRef::NodeRef(BriselComponentRegistry registry, BucketEntryPtr entry)
    : registry_(std::move(registry)), entry_(std::move(entry)) {
  // The entry must not be null here. The copy constructor does check, because a moved-from
  // reference has no entry.
  entry_->ref_inc();
}

NodeRef::NodeRef(const NodeRef& other) : registry_(other.registry_), entry_(other.entry_) {
  if (entry_) entry_->ref_inc();
}

// The count passes over with the pointer, so nothing is added; the emptied source then releases
// nothing. The registry is copied, which leaves the source's own in place.
NodeRef::NodeRef(NodeRef&& other) noexcept : registry_(other.registry_), entry_(std::move(other.entry_)) {}

NodeRef& NodeRef::operator=(const NodeRef& other) {
  if (this != &other) {
    // The copy adds its count before the old entry is released. When both sides name the same
    // entry, the count therefore never touches zero in between and no needless kick is queued.
    NodeRef copy(other);
    *this = std::move(copy);
  }
  return *this;
}

NodeRef& NodeRef::operator=(NodeRef&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = other.registry_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

NodeRef::~NodeRef() { release(); }

void NodeRef::release() {
  if (!entry_) return;
  // The local pointer keeps the entry alive while its ids are read below, and clearing the member
  // makes a second release() do nothing.
  BucketEntryPtr entry = std::move(entry_);
  entry_.reset();
  // ref_dec gives the count from before the decrement. With two references, the first release sees
  // 2 and stops here; the second sees 1 and goes on to queue the kick.
  if (entry->ref_dec() != 1) return;
  NodeIdGroup ids = entry->with([](const BucketEntryLiveState& st) { return st.node_ids; });
  // After shutdown the table may be gone; the kick would have no purpose then.
  if (auto table = registry_.lookup<RoutingTable>()) table->queue_bucket_kicks(ids);
}

// This and the accessors below use the entry unchecked, so they must not be called on a moved-from
// reference.
NodeIdGroup NodeRef::node_ids() const {
  return operate([](const BucketEntryLiveState& st) { return st.node_ids; });
}
NodeId NodeRef::best_node_id() const {
  return operate([](const BucketEntryLiveState& st) { return st.best_node_id; });
}
PeerStats NodeRef::peer_stats() const {
  return operate([](const BucketEntryLiveState& st) { return st.peer_stats; });
}
BucketEntryStateReason NodeRef::state_reason(Timestamp now) const { return entry_->current_state_reason(now); }

std::string NodeRef::to_string() const { return typed_key_display(best_node_id()); }

std::string node_ref_dial_info_display(const NodeRef& node_ref, const DialInfo& dial_info) {
  return node_ref.to_string() + "@" + dial_info_log_text(dial_info);
}

std::string NodeRef::debug_string(bool alternate) const {
  return DebugStruct("NodeRef", alternate).field("node_ids", typed_key_group_debug("NodeIdGroup", node_ids(), alternate)).finish();
}

std::string FilteredNodeRef::debug_string(bool alternate) const {
  return DebugStruct("FilteredNodeRef", alternate)
      .field("node_ids", typed_key_group_debug("NodeIdGroup", node_ref.node_ids(), alternate))
      .field("filter", debug_form(filter, alternate))
      .field("sequencing", std::string(sequencing_name(sequencing)))
      .finish();
}

FilteredNodeRef rebase_filtered_node_ref(const FilteredNodeRef& source) {
  // Of the source's filter only the protocols matter, and only for choosing the sequencing; its
  // domains and address types are dropped. A TCP-only source with PreferUnordered comes out as
  // EnsureOrdered, because UDP is not in its set.
  ProtocolTypeSet protocols = source.filter.dial_info_filter.protocol_type_set;
  if (source.sequencing == Sequencing::EnsureOrdered) protocols = protocols & ProtocolTypeSet::from_bits(0x6);
  const Sequencing s = protocols.contains(ProtocolType::UDP) ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered;
  return FilteredNodeRef(source.node_ref, NodeRefFilter{}, s);
}

}  // namespace brisel
