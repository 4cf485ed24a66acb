#pragma once
// Change inspections of watched records: what the network holds newer than the local copy is
// fetched and the first real change goes to the application through the watch's change report.
// The storage tasks' watch check starts one per due request (tasks/check_outbound_watches).
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/storage_manager.hpp"

namespace brisel {

// Plain form: the network's sequence numbers of the subkeys, then a forced get of each changed one
// in ascending order until one is newer than the local copy; that one is reported. A failure is
// logged and the request handed back for 5 s later while the record is still watched.
boost::asio::awaitable<void> inspect_record_changes(StorageManager& manager, RecordKey key, ValueSubkeyRangeSet subkeys);

// Transactional form, for a record written together with others: when the network holds anything
// newer, the record is read inside a background transaction over its whole set. TryAgain (the
// foreground busy, a member in another transaction) hands the request back for 5 s later; other
// failures are logged and dropped.
boost::asio::awaitable<void> inspect_record_changes_in_background_transaction(StorageManager& manager, RecordKey key,
                                                                              ValueSubkeyRangeSet subkeys,
                                                                              TransactionMembership membership);

// The background transaction's step: the record's begin sequence numbers against its snapshot, the
// changed subkeys read one by one within the transaction, the first newer value reported (its
// sequence number remembered by the watch). Failures are logged; nothing is returned.
boost::asio::awaitable<void> inspect_record_changes_transactional(StorageManager& manager,
                                                                  OutboundTransactionHandle handle, RecordKey key,
                                                                  ValueSubkeyRangeSet subkeys);

}  // namespace brisel
