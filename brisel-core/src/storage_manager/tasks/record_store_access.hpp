#pragma once
// The storage manager's entries into its record stores that only need a store handle: the local
// subkey read used by the get, transaction and offline-write code, and the dispatch of a
// transaction command another node sends to the remote store.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"
#include "brisel-core/src/storage_manager/tasks/storage_task_interfaces.hpp"

namespace brisel {

// get_subkey on the local store; NotInitialized when there is none.
boost::asio::awaitable<APIResult<std::optional<SubkeyReadResult>>> read_local_subkey(RecordStoreHandleSource& stores,
                                                                                    const OpaqueRecordKey& key,
                                                                                    ValueSubkey subkey,
                                                                                    bool want_descriptor);

// A transaction command on the remote store; NotInitialized when there is none. The handle is
// copied once and the manager's lock is not held while the command runs.
template <class Steps>
boost::asio::awaitable<APIResult<TransactCommandOutcome<typename Steps::Answer>>> run_inbound_transact_command(
    RecordStoreHandleSource& stores, OpaqueRecordKey key, InboundTransactionId id, TransactCommand command,
    std::optional<ValueSubkey> opt_subkey, std::optional<SharedSignedValueData> opt_value, Steps& steps) {
  auto remote = stores.remote_record_store();
  if (!remote) co_return Err(BriselAPIError::not_initialized());
  co_return co_await run_inbound_transact_command(std::move(*remote), std::move(key), id, command, opt_subkey,
                                                  std::move(opt_value), steps);
}

}  // namespace brisel
