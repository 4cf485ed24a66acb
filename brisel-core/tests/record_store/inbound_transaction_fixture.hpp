/*
 * Builds the inputs of a begin or command from a few small numbers, so that a test can tell in
 * advance who counts as a member, which limit is hit and when a transaction expires.
 */
#pragma once
// Inbound transaction tests: a settable clock, member ids that are a key's own bytes, limits with
// small per-record counts, and begin parameters.
#include <optional>

#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"
#include "brisel-core/tests/record_store/record_store_fixture.hpp"

namespace brisel::rs_test {

struct TxnClock {
  Timestamp now = 1'000'000;
};

inline MemberId member_id(std::uint8_t fill) {
  MemberId m;
  m.kind = CRYPTO_KIND_BRS0;
  m.value = BareMemberId(Bytes(32, fill));
  return m;
}
// The owner of rs_test's descriptors (public_key(1)).
inline MemberId owner_member() { return member_id(1); }

// The clock is captured by reference: it must outlive the context, and a test's change to now
// shows in the next command.
inline InboundTransactionContext txn_context(TxnClock& clock, InboundTransactionCaps caps = {}) {
  InboundTransactionContext c;
  // Copies the key's bytes unhashed, so a signer made by member_id(2) matches a schema member
  // whose key is 32 bytes of 2.
  c.member_id_of = [](const PublicKey& k) -> APIResult<MemberId> {
    MemberId m;
    m.kind = k.kind;
    m.value = BareMemberId(Bytes(k.value.view().begin(), k.value.view().end()));
    return m;
  };
  c.now = [&clock] { return clock.now; };
  c.log_key = "node-rs";
  c.caps = caps;
  return c;
}

inline RecordStoreLimits txn_limits() {
  RecordStoreLimits l = small_limits();
  // One open transaction per member, four shared by all non-members of a record: a fifth public
  // begin is refused.
  l.member_transaction_limit = 1;
  l.public_transaction_limit = 4;
  l.transaction_timeout = 2'000'000;
  return l;
}

// Without a descriptor, a begin on a record the store doesn't hold is answered with
// InboundBeginNeedDescriptor. Tests of the per-block cap set sender_block on the result
// themselves.
inline InboundBeginParams begin_params(MemberId signer, std::shared_ptr<const SignedValueDescriptor> descriptor = {},
                                       bool want_descriptor = false, std::optional<NodeId> sender = std::nullopt) {
  InboundBeginParams p;
  p.descriptor = std::move(descriptor);
  p.signing_member_id = std::move(signer);
  p.want_descriptor = want_descriptor;
  p.sender = std::move(sender);
  return p;
}

}  // namespace brisel::rs_test
