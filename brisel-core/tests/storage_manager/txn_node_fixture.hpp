/*
 * Builds a storage manager over a table store in a scratch directory, and signed records to drive
 * it with. ItmRecord makes the owner, descriptor, key and values locally; ItmNode then passes them
 * to the manager's inbound transaction entry points and reduces the replies to forms a test can
 * compare. The helpers run asynchronous calls to completion on one process-wide runtime, so tests
 * read as plain sequential code. Startup goes crypto, table store, storage manager, and teardown
 * runs from the manager back to the store.
 */
#pragma once
// A started storage manager over a node's table store (real remote and local record stores on
// SQLite files), with records of fresh BRS0 owners and signed values, for the transaction and
// rehydration tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::txn_test {


// The static local is built on first use and shared by every ItmNode in the process, so it
// outlives any node created inside a test body and can still run that node's teardown.
inline brisel::Runtime& itm_runtime() {
  static brisel::Runtime runtime(2);
  return runtime;
}
// Blocks the calling thread until the operation finishes, so nothing passed by reference into the
// operation goes out of scope while it runs.
template <class T>
T itm_run(boost::asio::awaitable<T> op) {
  return itm_runtime().block_on(std::move(op));
}
inline Brs0CryptoSystem& itm_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

// A DFLT record of a fresh owner: its signed descriptor, its key and signed values.
struct ItmRecord {
  // The member initialiser runs before the constructor body, which needs the key pair for the
  // descriptor and the signature.
  KeyPair owner = itm_brs0().generate_keypair();
  SignedValueDescriptor descriptor;
  OpaqueRecordKey key;
  explicit ItmRecord(std::uint16_t o_cnt = 2) {
    descriptor.owner = keypair_public_key(owner);
    descriptor.schema_data = encode_dht_schema(DHTSchemaDFLT{o_cnt});
    descriptor.signature = *itm_brs0().sign(keypair_public_key(owner), keypair_secret_key(owner), descriptor.schema_data);
    // The record key is a hash over the kind's four bytes, the owner's public key and the encoded
    // schema, in that order. It therefore depends on both owner and schema: another o_cnt gives
    // another key even for the same owner.
    Bytes input{'B', 'R', 'S', '0'};
    input.insert(input.end(), descriptor.owner.value.bytes.begin(), descriptor.owner.value.bytes.end());
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(itm_brs0().generate_hash(input).value.view())};
  }
  // The value carries its data unencrypted, with no nonce, and is signed by the owner unless
  // another writer is passed. The signed payload takes in the record owner and the subkey, so a
  // value made for subkey 0 does not pass as one for subkey 1.
  std::shared_ptr<const SignedValueData> value(ValueSubkey subkey, ValueSeqNum seq, Bytes data,
                                               const KeyPair* writer = nullptr, bool corrupt = false) const {
    const KeyPair& w = writer ? *writer : owner;
    auto evd = *EncryptedValueData::create(seq, data, keypair_public_key(w), std::nullopt);
    auto sig = *itm_brs0().sign(keypair_public_key(w), keypair_secret_key(w),
                                value_signature_payload(evd, descriptor.owner, subkey));
    // Flipping one bit after signing leaves data, writer and sequence number intact, so the
    // signature is the one thing that can cause a refusal.
    if (corrupt) sig.value.bytes[0] ^= 0x01;
    return std::make_shared<const SignedValueData>(SignedValueData{std::move(evd), std::move(sig)});
  }
};

inline MemberId itm_member(std::uint8_t fill) { return MemberId{CRYPTO_KIND_BRS0, BareMemberId(Bytes(32, fill))}; }
inline NodeId itm_node(std::uint8_t fill) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, fill))}; }

// Members are destroyed in reverse order of declaration, so the scratch directory goes after the
// components whose files lie in it. Directory and secrets are held by shared pointers, so a test
// that copies them can keep them beyond the node's life.
struct ItmNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<StorageManager> manager;

  explicit ItmNode(std::optional<InboundTransactionCaps> caps = std::nullopt,
                   std::function<void(StorageManagerOptions&)> adjust = {}) {
    auto config = std::make_shared<BriselConfig>(new_default_config("itm-test", "", "", dir->path().string()));
    config->table_store.directory = (dir->path() / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
    StorageManagerOptions options;
    options.inbound_transaction_caps = caps;
    // Runs after the caps are set and before the options are moved into the registry, so a test
    // can override anything, the caps included.
    if (adjust) adjust(options);
    registry->register_with<StorageManager>(std::move(options));
    store = registry->lookup<TableStore>();
    manager = registry->lookup<StorageManager>();
    EXPECT_TRUE(itm_run(registry->lookup<Crypto>()->init()).has_value());
    EXPECT_TRUE(itm_run(store->init()).has_value());
    auto r = itm_run(manager->init());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  }
  ~ItmNode() {
    // The check lets a test terminate the manager itself without a second termination here. The
    // manager goes first because it works on the table store, which must still be running at that
    // point.
    if (manager && manager->startup_lock()->is_started()) itm_run(manager->terminate());
    manager.reset();
    itm_run(store->pre_terminate());
    itm_run(store->terminate());
    store.reset();
    registry->release_components();
  }

  // Without a sender the plain entry point is used and sender_block is ignored. An error from the
  // manager is recorded as a test failure and turned into an invalid message, so callers have just
  // one result type to inspect.
  NetworkResult<InboundTransactBeginResult> begin(const ItmRecord& r, bool send_descriptor, bool want_descriptor,
                                                  MemberId signer, std::optional<NodeId> sender = std::nullopt,
                                                  std::optional<std::string> sender_block = std::nullopt) {
    std::optional<SignedValueDescriptor> d;
    if (send_descriptor) d = r.descriptor;
    auto out = sender ? itm_run(manager->inbound_transact_begin_from(r.key, d, want_descriptor, signer, *sender,
                                                                     std::move(sender_block), std::nullopt))
                      : itm_run(manager->inbound_transact_begin(r.key, d, want_descriptor, signer));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out ? std::move(*out) : NetworkResult<InboundTransactBeginResult>::invalid_message("error");
  }
  // Sends the descriptor and does not ask for one back. A result of 0 means that no transaction
  // was opened, whether the reply was no value or a value other than Opened.
  std::uint64_t open(const ItmRecord& r, MemberId signer) {
    auto b = begin(r, true, false, std::move(signer));
    if (!b.is_value()) return 0;
    const auto* opened = std::get_if<InboundTransactBeginResult::Opened>(&b.get().value);
    return opened ? opened->transaction_id : 0;
  }
  // "done", "not valid", "invalid arguments", or the invalid message's text.
  std::string command(const ItmRecord& r, std::uint64_t id, TransactCommandKind kind,
                      std::optional<ValueSubkey> subkey = std::nullopt,
                      std::shared_ptr<const SignedValueData> v = nullptr) {
    // Three layers are unpacked in turn: an error from the manager gives "error", a network result
    // without a value gives its own text, and a value gives one of the three fixed words.
    auto out = itm_run(manager->inbound_transact_command(r.key, id, kind, subkey, std::nullopt, std::move(v)));
    if (!out) return "error";
    if (!out->is_value()) return std::string(out->text());
    const auto& res = out->get().value;
    if (std::holds_alternative<InboundTransactCommandResult::Done>(res)) return "done";
    if (std::holds_alternative<InboundTransactCommandResult::NotValid>(res)) return "not valid";
    return "invalid arguments";
  }
  // Looks in the remote record store alone; a manager that has no such store at the moment counts
  // as not holding the record.
  bool holds(const ItmRecord& r) {
    auto remote = manager->remote_record_store();
    return remote && remote->contains_record(r.key);
  }
};

}  // namespace brisel::txn_test
