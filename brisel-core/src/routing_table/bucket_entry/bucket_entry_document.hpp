#pragma once
// The routing table's persisted documents: one BucketEntryInner per known node and one
// SerializedBucketData per bucket (members by node id and position of their entry document).
// BucketEntryInner here holds the persisted members; the routing table adds its in-memory state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/routing_table/types/node_status.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"

namespace brisel {

// What is known of the node in one routing domain.
struct BucketEntryRoutingDomainData {
  PeerInfoPtr peer_info;
  Timestamp last_seen_our_node_info_ts = 0;
  std::optional<NodeStatus> node_status;
};
struct BucketEntryPublicInternet : BucketEntryRoutingDomainData {};
struct BucketEntryLocalNetwork : BucketEntryRoutingDomainData {};

struct BucketEntryInner {
  NodeIdGroup node_ids;
  Timestamp time_added = 0;
  std::vector<EnvelopeVersion> envelope_support;
  bool updated_since_last_network_change = false;
  BucketEntryPublicInternet public_internet;
  BucketEntryLocalNetwork local_network;
  PeerStats peer_stats;
  RPCStats rpc_stats;
};

struct SerializedBucketEntryData {
  BareNodeId key;
  // Position of the member's entry document in the list of entry documents.
  std::uint32_t value = 0;
  friend bool operator==(const SerializedBucketEntryData&, const SerializedBucketEntryData&) = default;
};

struct SerializedBucketData {
  std::vector<SerializedBucketEntryData> entries;
  friend bool operator==(const SerializedBucketData&, const SerializedBucketData&) = default;
};

void write_json(json::Writer& w, const BucketEntryInner& v);
void write_json(json::Writer& w, const SerializedBucketData& v);
void read_json(json::Reader& r, SerializedBucketData& v);

std::string write_bucket_entry(const BucketEntryInner& entry);
// The object is read from the start of the input; what follows its closing brace is not examined.
// Refuses an entry without a BRS0 node id ("bucket entry has no valid node id").
Result<BucketEntryInner, json::JsonError> read_bucket_entry(std::string_view text);

std::string write_serialized_bucket_data(const SerializedBucketData& bucket);
// Only white space may follow. With `entry_count`, positions at or past it are refused, so a
// stored bucket can never point outside the list of entries read with it.
Result<SerializedBucketData, json::JsonError> read_serialized_bucket_data(
    std::string_view text, std::optional<std::size_t> entry_count = std::nullopt);

// Printable form: the key as "BareNodeId(<text>)" and the stored value.
std::string debug_form(const SerializedBucketEntryData& v, bool alternate = false);

}  // namespace brisel
