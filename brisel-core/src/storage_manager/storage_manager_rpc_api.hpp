#pragma once
// What the RPC processor's DHT handlers use of the storage manager: its remote record store, its
// record lock table, the value and descriptor checks, and the storage side of inbound value-change
// statements and inbound transactions. The storage manager component implements it; handlers find
// it in the registry through this interface (lookup_component_as).
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_error.hpp"
// The storage side of GetValue/SetValue/WatchValue over the remote store, run by the handlers.
#include "brisel-core/src/storage_manager/inbound_dht_values.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/storage_manager/tasks/storage_task_interfaces.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// The command of an inbound TransactCommand question, in the wire's order.
enum class TransactCommandKind : std::uint8_t { End, Commit, Rollback, Get, Set };

// The storage side of an inbound TransactBegin.
struct InboundTransactBeginResult {
  struct Opened {
    // One per subkey of the record's schema; absent where no value is stored.
    std::vector<std::optional<ValueSeqNum>> seqs;
    std::uint64_t transaction_id = 0;
    Timestamp expiration = 0;
    // The record's descriptor, when the question wanted it.
    std::shared_ptr<const SignedValueDescriptor> descriptor;
  };
  // The record is kept here but holds as many inbound transactions as it may.
  struct NotOpened {};
  // The record is not held here and the question carried no descriptor.
  struct NeedDescriptor {};
  std::variant<Opened, NotOpened, NeedDescriptor> value;
};

// The storage side of an inbound TransactCommand.
struct InboundTransactCommandResult {
  struct Done {
    std::optional<std::vector<std::optional<ValueSeqNum>>> seqs;
    std::optional<ValueSubkey> subkey;
    Timestamp expiration = 0;
    std::shared_ptr<const SignedValueData> value;
  };
  // The transaction id names no open inbound transaction of the record.
  struct NotValid {};
  // The command's arguments do not fit the transaction (no answer is sent).
  struct InvalidArguments {};
  std::variant<Done, NotValid, InvalidArguments> value;
};

using InboundTransactCommandError = std::variant<BriselAPIError, RPCError>;

class StorageManagerRPCAPI : public RecordStoreHandleSource {
 public:
  ~StorageManagerRPCAPI() override = default;

  // The storage manager's own table (whole-record and subkey purposes of the routing contexts and
  // the background tasks).
  virtual RecordLockTable& record_lock_table() = 0;

  // A ValueChanged statement for one of this node's outbound watches. The handler returns the
  // network result unchanged; an API error becomes its Internal error.
  virtual boost::asio::awaitable<APIResult<NetworkResult<void>>> inbound_value_changed(
      OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint32_t count,
      std::shared_ptr<const SignedValueData> value, NodeId inbound_node_id, std::uint64_t watch_id) = 0;

  // InvalidMessage "can't provide descriptor and want descriptor" when both come; NotInitialized
  // without open state.
  virtual boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin(
      OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor,
      MemberId signer) = 0;
  // The same, knowing the asking node and its address block: the open inbound transactions of
  // each are capped. Stores that do not cap per node answer as the form without it. Past
  // `answer_by` (when given, on the monotonic clock) the asker no longer waits for the answer, and
  // nothing is opened.
  virtual boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin_from(
      OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor, MemberId signer,
      NodeId sender, std::optional<std::string> sender_block, std::optional<Timestamp> answer_by) {
    (void)sender;
    (void)sender_block;
    (void)answer_by;
    return inbound_transact_begin(std::move(key), std::move(descriptor), want_descriptor, std::move(signer));
  }

  // For Set: InvalidMessage "missing subkey", then "missing value".
  virtual boost::asio::awaitable<Result<NetworkResult<InboundTransactCommandResult>, InboundTransactCommandError>>
  inbound_transact_command(OpaqueRecordKey key, std::uint64_t transaction_id, TransactCommandKind command,
                           std::optional<ValueSubkey> subkey,
                           std::optional<std::vector<std::optional<ValueSeqNum>>> seqs,
                           std::shared_ptr<const SignedValueData> value) = 0;
};

}  // namespace brisel
