#pragma once
// Counted references to bucket entries: the handle by which the rest of the node names another
// node. A reference keeps its entry alive and counts itself in it, so that a bucket kick never
// drops a node somebody still uses; releasing the last one queues the node's buckets for a kick.
#include <string>
#include <utility>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"

namespace brisel {

struct DialInfoFilter {
  ProtocolTypeSet protocol_type_set = ProtocolTypeSet::all();
  AddressTypeSet address_type_set = AddressTypeSet::all();
  friend bool operator==(const DialInfoFilter&, const DialInfoFilter&) = default;
};

struct NodeRefFilter {
  RoutingDomainSet routing_domain_set = RoutingDomainSet::all();
  DialInfoFilter dial_info_filter;
  friend bool operator==(const NodeRefFilter&, const NodeRefFilter&) = default;
};

// A filter of one routing domain with every protocol and address type.
NodeRefFilter domain_filter(RoutingDomain domain);

std::string debug_form(const DialInfoFilter& f, bool alternate = false);
std::string debug_form(const NodeRefFilter& f, bool alternate = false);

class NodeRef {
 public:
  NodeRef(BriselComponentRegistry registry, BucketEntryPtr entry);
  NodeRef(const NodeRef& other);
  NodeRef(NodeRef&& other) noexcept;
  NodeRef& operator=(const NodeRef& other);
  NodeRef& operator=(NodeRef&& other) noexcept;
  ~NodeRef();

  const BucketEntryPtr& entry() const { return entry_; }
  const BriselComponentRegistry& registry() const { return registry_; }
  bool same_entry(const NodeRef& other) const { return entry_ == other.entry_; }

  template <class F>
  auto operate(F&& f) const {
    return entry_->with(std::forward<F>(f));
  }
  template <class F>
  auto operate_mut(F&& f) const {
    return entry_->with_mut(std::forward<F>(f));
  }

  NodeIdGroup node_ids() const;
  NodeId best_node_id() const;
  PeerStats peer_stats() const;
  // The entry's liveness at `now` (recorded in its state history).
  BucketEntryStateReason state_reason(Timestamp now) const;
  BucketEntryState state(Timestamp now) const { return state_reason(now).state; }

  // Plain: the best node id's text; "NodeRef { node_ids: ... }" in the debug form.
  std::string to_string() const;
  std::string debug_string(bool alternate = false) const;

 private:
  void release();
  BriselComponentRegistry registry_;
  BucketEntryPtr entry_;
};

struct FilteredNodeRef {
  NodeRef node_ref;
  NodeRefFilter filter;
  Sequencing sequencing = Sequencing::PreferUnordered;

  FilteredNodeRef(NodeRef n, NodeRefFilter f, Sequencing s)
      : node_ref(std::move(n)), filter(f), sequencing(s) {}

  // "FilteredNodeRef { node_ids: ..., filter: ..., sequencing: ... }".
  std::string debug_string(bool alternate = false) const;
};

// A reference with the dial info it is reached at: "<node id>@<dial info>".
std::string node_ref_dial_info_display(const NodeRef& node_ref, const DialInfo& dial_info);

// The same node with the full filter, UDP kept only when the sequencing allows it: PreferUnordered
// when UDP remains, otherwise EnsureOrdered.
FilteredNodeRef rebase_filtered_node_ref(const FilteredNodeRef& source);

}  // namespace brisel
