#pragma once
// The record stores' documents: one Record per DHT record (descriptor and per-subkey bookkeeping)
// and one RecordData per stored subkey (the signed value), with the local record detail, its
// per-node details and transaction membership.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {

// A stored record never has more subkeys than a schema may define; documents claiming more are
// refused before anything is sized by them.
inline constexpr std::uint64_t kMaxStoredSubkeyCount = 1024;

struct RecordData {
  std::shared_ptr<const SignedValueData> signed_value_data;
};

// Who made a remote record: the asking node and the address block it asked from. Node ids cost
// nothing to make, so the block is what the store's shares between creators are counted by.
struct RecordCreator {
  NodeId node_id;
  // The text of the asker's address block ("203.0.113.7"; an IPv6 /56 with its host bits set).
  std::string prefix;
  friend bool operator==(const RecordCreator&, const RecordCreator&) = default;
};
inline constexpr std::size_t kMaxRecordCreatorPrefixText = 64;

// A record kept for another node. Rows written before creators were kept read without one.
struct RemoteRecordDetail {
  std::optional<RecordCreator> creator;
  friend bool operator==(const RemoteRecordDetail&, const RemoteRecordDetail&) = default;
};

struct PerNodeRecordDetail {
  Timestamp last_set = 0;
  Timestamp last_seen = 0;
  ValueSubkeyRangeSet subkeys;
  friend bool operator==(const PerNodeRecordDetail&, const PerNodeRecordDetail&) = default;
};

struct TransactionMembership {
  std::vector<OpaqueRecordKey> record_set;
  // Carries its secret key: stored only through the table store, never printed.
  KeyPair operation_signer;
  friend bool operator==(const TransactionMembership&, const TransactionMembership&) = default;
};

struct LocalRecordDetail {
  SafetySelection safety_selection;
  std::map<NodeId, PerNodeRecordDetail> nodes;
  std::optional<TransactionMembership> transaction_membership;
  friend bool operator==(const LocalRecordDetail&, const LocalRecordDetail&) = default;
};

// The detail of a record this node creates or opens: its safety selection, no node has
// answered for it yet and it belongs to no transaction.
inline LocalRecordDetail build_with_empty_hashmap(SafetySelection safety_selection) {
  return LocalRecordDetail{std::move(safety_selection), {}, std::nullopt};
}

template <class Detail>
struct Record {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  std::uint64_t subkey_count = 0;
  ValueSubkeyRangeSet stored_subkeys;
  std::vector<ValueSeqNum> subkey_seqs;
  std::vector<std::uint16_t> subkey_sizes;
  Timestamp last_touched_ts = 0;
  // Not in the document: set on load to the sum of subkey_sizes.
  std::uint64_t record_data_size = 0;
  Detail detail;
};

using LocalRecord = Record<LocalRecordDetail>;
using RemoteRecord = Record<RemoteRecordDetail>;

void write_json(json::Writer& w, const SignedValueDescriptor& v);
void read_json(json::Reader& r, SignedValueDescriptor& v);
void write_json(json::Writer& w, const SignedValueData& v);
void read_json(json::Reader& r, std::shared_ptr<const SignedValueData>& v);
void read_json(json::Reader& r, std::shared_ptr<const SignedValueDescriptor>& v);
void write_json(json::Writer& w, const PerNodeRecordDetail& v);
void read_json(json::Reader& r, PerNodeRecordDetail& v);
void write_json(json::Writer& w, const TransactionMembership& v);
void read_json(json::Reader& r, TransactionMembership& v);
void write_json(json::Writer& w, const LocalRecordDetail& v);
void read_json(json::Reader& r, LocalRecordDetail& v);
void write_json(json::Writer& w, const RecordCreator& v);
void read_json(json::Reader& r, RecordCreator& v);
void write_json(json::Writer& w, const RemoteRecordDetail& v);
void read_json(json::Reader& r, RemoteRecordDetail& v);

// A local record's row carries its operation signer's secret key, so every row comes in a holder
// that wipes it.
SecretString write_record_document(const LocalRecord& record);
SecretString write_record_document(const RemoteRecord& record);
// Sets record_data_size to the sum of subkey_sizes.
Result<LocalRecord, json::JsonError> read_local_record_document(std::string_view text);
Result<RemoteRecord, json::JsonError> read_remote_record_document(std::string_view text);

std::string write_record_data_document(const RecordData& data);
Result<RecordData, json::JsonError> read_record_data_document(std::string_view text);

}  // namespace brisel
