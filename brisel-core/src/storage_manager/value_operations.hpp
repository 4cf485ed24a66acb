#pragma once
// The storage manager's value operations beside its record operations: how far an inspection
// reaches, the rules the get, set and inspect paths share (the decryption of a stored value, the
// next sequence number, the offline subkeys of a record, the node list kept per record), each
// testable on its own.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/tasks/storage_task_interfaces.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_record_types.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/record_key.hpp"

namespace brisel {

// InvalidArgument "record not open" with the opaque key's text (never the encryption key).
BriselAPIError record_not_open_error(const OpaqueRecordKey& key);
// The DHT tuning in force.
const BriselConfigInternalDHT& value_dht_tuning(const std::optional<BriselConfigInternal>& tuning);

// The subkey's local value and the record's descriptor; NotInitialized without a local store.
boost::asio::awaitable<APIResult<std::optional<SubkeyReadResult>>> read_value_subkey(RecordStoreHandleSource& stores,
                                                                                    const OpaqueRecordKey& key,
                                                                                    ValueSubkey subkey);

// How far an inspection reaches, and which counts its fanout takes.
enum class InspectScope : std::uint8_t {
  LocalOnly = 0,
  NetworkGet = 1,
  NetworkSet = 2,
  NetworkGetWithLocal = 3,
  NetworkSetWithLocal = 4,
};

// The plain value of a stored one: deciphered under the record key's encryption key when the value
// carries a nonce. A nonce without a key, a key without a nonce, or a key of another kind than
// BRS0 fail ("cannot decrypt value data: ...").
// The cipher runs on the crypto pool.
boost::asio::awaitable<APIResult<ValueData>> decrypt_value_data(CryptoSystemPtr system, const RecordKey& key,
                                                                const EncryptedValueData& value);

// 0 for none, else one more; "max seq reached" for 4294967294.
APIResult<ValueSeqNum> next_value_seq(std::optional<ValueSeqNum> seq);

// The sequence number an inspection reports after a write at every subkey: none becomes 0, n
// becomes n + 1, 4294967294 stays.
std::optional<ValueSeqNum> advanced_seq(std::optional<ValueSeqNum> seq);

// The subkeys of a record whose local state may be ahead of the network: locked for a write or a
// transaction, or waiting as offline writes; within `requested`. `in_transaction` makes every
// requested subkey offline.
ValueSubkeyRangeSet offline_subkeys_of(const std::optional<RecordLockPurposeState<RecordLockPurpose, SubkeyLockPurpose>>& locks,
                                       const OfflineSubkeyWrite* pending, bool in_transaction,
                                       const ValueSubkeyRangeSet& requested, const std::string& key_text,
                                       std::string_view log_key);

ValueSubkeyRangeSet subkey_range_set_intersection(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b);

// The record's node list after a fanout: every value node seen now (and last set now when the
// fanout was a set, or when it was never set), the subkeys added; then the newest first, ties by
// distance to the key, at most `width` entries.
void update_record_nodes(std::map<NodeId, PerNodeRecordDetail>& nodes, const OpaqueRecordKey& key,
                         const ValueSubkeyRangeSet& subkeys, const ValueFanoutResult& result, bool is_set,
                         std::size_t width, Timestamp now);

// Whether a read's fanout heard from no node that took the question as one of the closest: none
// holds the value and none said it holds none, so nothing was learned about the subkey.
bool fanout_heard_nobody(const ValueFanoutResult& result);
// Whether an inspection heard from any node: one answered as among the closest, or backs a subkey.
bool inspection_heard_anybody(const OutboundInspectValueOutcome& outcome);

// Whether a set that ended without consensus reached too few nodes and must be kept as an offline
// write: only Timeout and Exhausted with fewer consensus nodes than `get_value_count`.
bool set_result_needs_offline_write(const ValueFanoutResult& result, std::uint32_t get_value_count,
                                    const std::string& key_text, ValueSubkey subkey, std::string_view log_key);


// The value a write of `plain` by `writer` puts at a subkey whose stored value is `current`: the
// next sequence number (unchanged data of the same writer keeps it and hands back `current`
// itself, so that the stored bytes go out again), the data encrypted under the record key's
// encryption key with a fresh nonce, the schema check and the writer's signature. The failures and
// texts of set value. The encryption is a step of this function, not a function of its own: the
// plain copy of the data lives only inside it and is wiped there.
struct NextSignedValue {
  std::shared_ptr<const SignedValueData> value;
  ValueSeqNum seq = 0;
};
boost::asio::awaitable<APIResult<NextSignedValue>> make_next_signed_value(const Crypto& crypto, CryptoSystemPtr system,
                                                                          const RecordKey& key, ValueSubkey subkey,
                                                                          ByteView plain, const KeyPair& writer,
                                                                          std::shared_ptr<const SignedValueData> current,
                                                                          const SignedValueDescriptor& descriptor,
                                                                          const DHTSchema& schema,
                                                                          std::string_view log_key);

}  // namespace brisel
