#pragma once
// The routines of the storage manager's once-a-second record store tasks.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/tasks/storage_task_interfaces.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// Flushes the local store, then the remote store; a failure is logged and the other store is
// still flushed. Never fails.
boost::asio::awaitable<void> flush_record_stores_routine(RecordStoreHandleSource& stores);

// Turns the remote store's pending watch changes into notifications and sends them; the stop
// token ends the routine at once, abandoning the sends still outstanding. Never fails.
boost::asio::awaitable<void> send_value_changes_routine(RecordStoreHandleSource& stores, ValueChangeSender& sender,
                                                        StopToken stop);

// The inbound watch and transaction sweeps of the remote store.
void check_inbound_watches_routine(RecordStoreHandleSource& stores);
void check_inbound_transactions_routine(RecordStoreHandleSource& stores);

}  // namespace brisel
