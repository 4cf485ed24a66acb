#pragma once
// The outbound transaction check: a transaction whose remote sides have run out (too few nodes
// still hold one of its records, or the time until which enough of them do has passed) is taken
// out of the book with its records locked, and cleaned up in the background.
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_state.hpp"

namespace brisel {

// Expired at `now`: a record short of nodes, or the earliest record consensus expiration strictly
// before `now`. Records without an opinion do not count; a transaction of only such records (or
// of none) never expires here.
bool outbound_transaction_expired(const OutboundTransactionState& state, Timestamp now);

}  // namespace brisel
