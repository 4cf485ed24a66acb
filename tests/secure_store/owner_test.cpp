/*
 * Checks how the messaging owner of a store is settled against its MLS provider snapshot and
 * queued messages, and which snapshots are refused. The tests build stored rows directly, run
 * reconcile_messaging_owner for a local device, and compare its result with the rows left behind.
 * State of another owner is dropped, while contradictory or unreadable state gives an error. The
 * snapshot test feeds encoded states to the decoder, and the last tests take the queued-message
 * row reader alone and then through the reconciliation, where a failed query and an undecodable
 * row must give different messages.
 */
#include "src/secure_store/owner.hpp"

#include <gtest/gtest.h>
#include <mls/key_package.hpp>

#include "src/records/record_json.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/provider_snapshot.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using testing::key_of;
using testing::ScratchFolder;
using testing::table_contents;
using testing::test_device;
using testing::TestDevice;

const std::string kOwnerIdentity = "BRS0:" + std::string(43, 'A');

// Encodes a snapshot that decodes successfully with the defaults: version 2, one provider entry
// and no key packages. The device ID and the signing seed both come from the device argument, so a
// TestDevice that pairs one seed with another's ID yields an inconsistent snapshot.
Bytes snapshot_bytes(const std::string& identity_id, const TestDevice& device, std::uint8_t version = 2,
                     std::map<std::string, std::vector<StoredKeyPackage>> packages = {}) {
  PersistentMlsState s;
  s.version = version;
  s.identity_id = identity_id;
  s.device_id = device.device_id;
  s.signing_seed = device.seed.clone();
  ProviderEntry e;
  e.key = SecretBytes(text_bytes("zzz0-key"));
  e.value = SecretBytes(text_bytes("{}"));
  s.provider_entries.push_back(std::move(e));
  s.pending_key_packages = std::move(packages);
  auto encoded = records::encode_record_compact(s);
  return encoded->to_bytes();
}

// Throughout these tests dev1 is the local device handed to the reconciliation, and dev2 plays the
// other device.
struct Fixture : testing::StoreFixture {
  TestDevice dev1 = test_device(1);
  TestDevice dev2 = test_device(2);

  void put_provider(const std::string& identity, const TestDevice& device) {
    const Bytes snap = snapshot_bytes(identity, device);
    // The record is sealed with the store's own key and the provider kind, then inserted by SQL.
    // This skips the provider's load and save functions, so a snapshot of any owner can be put in
    // place.
    auto sealed = seal_secure_state_record(store.key, {kind::kMlsProviderState, {}, std::nullopt}, snap);
    ASSERT_TRUE(execute_store_statement(store.db, "INSERT OR REPLACE INTO mls_provider_state VALUES (1, ?1, ?2)",
                                        {ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  }
  // One row in delivery_send_rate is enough to count as messaging state, which may not exist
  // without a provider snapshot unless the stored owner is another device.
  void put_context_row() {
    ASSERT_TRUE(store.db.exec("INSERT INTO delivery_send_rate VALUES (x'01', 5)"));
  }
};

// The decision table: stored owner x provider owner x context rows.
TEST(SecureStoreOwner, ReconciliationDecisionTable) {
  enum class Who { None, Local, Other };
  // The field changed is the expected return value, and retired says whether the provider and
  // context rows must be gone afterwards. Both are ignored when error is set.
  struct Case {
    const char* name;
    Who stored;
    Who provider;
    bool context;
    std::string error;  // empty: success
    bool changed;
    bool retired;
  };
  const std::string no_provider =
      "Messaging transport or MLS state exists without its provider snapshot; existing state was preserved.";
  const Case cases[] = {
      {"first run", Who::None, Who::None, false, "", false, false},
      {"state without snapshot", Who::None, Who::None, true, no_provider, false, false},
      {"provider is local", Who::None, Who::Local, true, "", false, false},
      {"provider of another device", Who::None, Who::Other, true, "", true, true},
      {"stored local, nothing else", Who::Local, Who::None, false, "", false, false},
      {"stored local, state without snapshot", Who::Local, Who::None, true, no_provider, false, false},
      {"stored and provider local", Who::Local, Who::Local, true, "", false, false},
      {"stored other, no provider", Who::Other, Who::None, true, "", true, true},
      {"stored and provider other", Who::Other, Who::Other, true, "", true, true},
      {"owner and provider disagree", Who::Other, Who::Local, false,
       "The protected messaging owner and MLS provider disagree; existing state was preserved.", false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Who::None would also map to dev2, so the two calls below test for None before they use this.
    auto device_of = [&](Who w) -> const TestDevice& { return w == Who::Local ? f.dev1 : f.dev2; };
    if (c.stored != Who::None) f.put_owner(kOwnerIdentity, device_of(c.stored).device_id);
    if (c.provider != Who::None) f.put_provider(kOwnerIdentity, device_of(c.provider));
    if (c.context) f.put_context_row();
    // A stored message is present in every case and must survive, even when the messaging state
    // around it is retired.
    ASSERT_TRUE(f.store.db.exec("INSERT INTO messages VALUES (x'01', x'02', x'03', x'04')"));
    const auto before = table_contents(f.store.db);
    auto r = reconcile_messaging_owner(f.store, kOwnerIdentity, f.dev1.device_id);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      // A refusal must leave the whole database as it was, not just the owner row.
      EXPECT_EQ(table_contents(f.store.db), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // The first run returns false even though an owner is stored afterwards: true reports that
    // state of another owner was dropped, not that a row was written.
    EXPECT_EQ(*r, c.changed) << c.name;
    EXPECT_EQ(f.owner(), (MessagingOwner{kOwnerIdentity, f.dev1.device_id})) << c.name;
    // For "provider of another device" the context row exists and is retired, so 0 is expected;
    // for "provider is local" it stays, so 1.
    EXPECT_EQ(f.count("delivery_send_rate"), (c.context && !c.retired) ? 1 : 0) << c.name;
    EXPECT_EQ(f.count("mls_provider_state"), (c.provider != Who::None && !c.retired) ? 1 : 0) << c.name;
    EXPECT_EQ(f.count("messages"), 1) << c.name;
    // With the local owner already stored there is nothing to write, so the full contents must
    // match.
    if (c.stored == Who::Local) {
      EXPECT_EQ(table_contents(f.store.db), before) << c.name;
    }
    // A second run with the same owner changes nothing.
    const auto after = table_contents(f.store.db);
    auto again = reconcile_messaging_owner(f.store, kOwnerIdentity, f.dev1.device_id);
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(*again) << c.name;
    EXPECT_EQ(table_contents(f.store.db), after) << c.name;
  }
}

TEST(SecureStoreOwner, QueuedMessagesOfAnotherOwnerAreDroppedAndBadRowsRefused) {
  {
    Fixture f;
    f.put_owner(kOwnerIdentity, f.dev1.device_id);
    f.put_queued(kOwnerIdentity, f.dev1.device_id, 1);
    f.put_queued(kOwnerIdentity, f.dev2.device_id, 2);
    auto r = reconcile_messaging_owner(f.store, kOwnerIdentity, f.dev1.device_id);
    ASSERT_TRUE(r) << r.error();
    // The stored owner was already right, so the true result comes from the dropped message alone.
    // Of the two queued messages, the one of dev1 remains.
    EXPECT_TRUE(*r);
    EXPECT_EQ(f.count("pending_messages"), 1);
  }
  {
    // The owner_tag column altered while the sealed message names the earlier owner.
    Fixture f;
    f.put_owner(kOwnerIdentity, f.dev1.device_id);
    f.put_queued(kOwnerIdentity, f.dev2.device_id, 1);
    ASSERT_TRUE(f.store.db.exec("UPDATE pending_messages SET owner_tag = x'00'"));
    const auto before = table_contents(f.store.db);
    auto r = reconcile_messaging_owner(f.store, kOwnerIdentity, f.dev1.device_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A queued message has inconsistent owner metadata; existing state was preserved.");
    // The message is neither dropped nor repaired when its column and its sealed content disagree.
    EXPECT_EQ(table_contents(f.store.db), before);
  }
  {
    Fixture f;
    // 513 rows refuse before any row is opened (they need not even be sealed).
    ASSERT_TRUE(f.store.db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 513) INSERT INTO pending_messages "
        "SELECT i, x'00', x'00', randomblob(32), x'00', x'00', x'00', x'00' FROM n"));
    auto r = reconcile_messaging_owner(f.store, kOwnerIdentity, f.dev1.device_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The pending-message queue exceeds its supported capacity; existing state was preserved.");
    // Leaves 512 rows, the largest queue the count check lets through.
    ASSERT_TRUE(f.store.db.exec("DELETE FROM pending_messages WHERE queue_order = 513"));
    auto r512 = reconcile_messaging_owner(f.store, kOwnerIdentity, f.dev1.device_id);
    ASSERT_FALSE(r512);
    // This error comes from opening a row, which shows that the count check passed this time.
    EXPECT_EQ(r512.error(), "A secure-state record has an invalid nonce.");
  }
  {
    Fixture f;
    // The same 43 characters as in kOwnerIdentity but without the "BRS0:" prefix, which the
    // identity needs.
    auto bare = reconcile_messaging_owner(f.store, std::string(43, 'A'), f.dev1.device_id);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "The messaging-owner identity uses an unsupported key.");
  }
}

TEST(SecureStoreProviderSnapshot, Refusals) {
  const auto dev = test_device(1);
  const auto other = test_device(2);
  EXPECT_TRUE(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev)));
  const std::string inconsistent =
      "The saved MLS snapshot has an unsupported format or inconsistent owner; it was preserved.";
  // Version 2 was accepted above; the versions on either side of it are refused.
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev, 1)).error(), inconsistent);
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev, 3)).error(), inconsistent);
  // The seed belongs to one device and the ID to the other, so the ID does not match the key that
  // the seed gives.
  TestDevice mismatched{dev.seed.clone(), other.device_id};
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, mismatched)).error(), inconsistent);
  EXPECT_EQ(decode_mls_provider_snapshot({}).error(),
            "The saved MLS provider snapshot has an unsupported size; it was preserved.");
  // One byte over 64 MiB. The answer names the size and not the content, although blanks alone are
  // no snapshot either.
  EXPECT_EQ(decode_mls_provider_snapshot(Bytes(67108865, ' ')).error(),
            "The saved MLS provider snapshot has an unsupported size; it was preserved.");
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(std::string("a\0b", 3), dev)).error(),
            "The snapshot identity identifier is invalid.");
  // A seed one byte short of 32 gets its own message instead of the inconsistent-owner one,
  // although it cannot match the device ID either.
  TestDevice short_seed{SecretBytes(31), dev.device_id};
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, short_seed)).error(),
            "The saved MLS signing seed is invalid; it was preserved.");

  auto entries = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    std::vector<ProviderEntry> out;
    for (const auto& [k, v] : kv) out.push_back(ProviderEntry{SecretBytes(text_bytes(k)), SecretBytes(text_bytes(v))});
    return out;
  };
  // Each value must be one complete JSON text. Whitespace around it is accepted, while further
  // text after it, an empty value or an empty key is not.
  EXPECT_FALSE(provider_entries_malformed(entries({{"k", "{}\n"}, {"l", " [1, {\"a\":null}] "}})));
  EXPECT_TRUE(provider_entries_malformed(entries({{"k", "{} x"}})));
  EXPECT_TRUE(provider_entries_malformed(entries({{"k", "{}a"}})));
  EXPECT_TRUE(provider_entries_malformed(entries({{"", "1"}})));
  EXPECT_TRUE(provider_entries_malformed(entries({{"k", ""}})));
  // Nesting depth is bounded too: 129 open arrays are refused and 127 accepted. The depth of 128
  // is not pinned here.
  EXPECT_TRUE(provider_entries_malformed(entries({{"k", std::string(129, '[') + std::string(129, ']')}})));
  EXPECT_FALSE(provider_entries_malformed(entries({{"k", std::string(127, '[') + std::string(127, ']')}})));

  using Pool = std::map<std::string, std::vector<StoredKeyPackage>>;
  // IDs run kp0, kp1 and so on while the bytes repeat, so a pool from here has distinct IDs under
  // its peer.
  auto pool_of = [](std::size_t n, Bytes bytes) {
    std::vector<StoredKeyPackage> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(StoredKeyPackage{"kp" + std::to_string(i), bytes});
    return list;
  };
  // A key package begins with a two-byte version and a two-byte ciphersuite. These five bytes have
  // an accepted start, as the direct check further down shows, but do not parse as a whole
  // package.
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev, 2, Pool{{"peer", pool_of(1, {0, 1, 0, 1, 9})}}))
                .error(),
            "The saved one-time key package is malformed; it was preserved.");
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev, 2, Pool{{"peer", pool_of(1, {0, 1, 0, 2})}}))
                .error(),
            "The received key package uses an unsupported ciphersuite.");
  // Four bytes are no whole package either, yet the capacity error is the one returned, so the
  // count is checked before the packages are parsed.
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev, 2, Pool{{"peer", pool_of(33, {0, 1, 0, 1})}}))
                .error(),
            "The saved key-package pool exceeds its supported capacity; it was preserved.");
  // A real package from the MLS library passes; the same id twice under one peer does not, under
  // two peers it does.
  mls::MemoryStorage storage;
  auto signer = mls::Signer::from_seed(dev.seed.view());
  ASSERT_TRUE(signer);
  auto real = mls::create_key_package(storage, *signer, mls::Credential{mls::CredentialType::basic, {1, 2, 3}, {}},
                                      mls::KeyPackageOptions{1700000000});
  ASSERT_TRUE(real);
  // The limit for one peer is 32, tested here with a full pool. All the packages have the same
  // bytes, so it is the ID that must be unique, and kp0 may appear under both peers.
  EXPECT_TRUE(decode_mls_provider_snapshot(
      snapshot_bytes(kOwnerIdentity, dev, 2, Pool{{"peer-a", pool_of(32, *real)}, {"peer-b", pool_of(1, *real)}})));
  auto twice = pool_of(2, *real);
  twice[1].id = twice[0].id;
  EXPECT_EQ(decode_mls_provider_snapshot(snapshot_bytes(kOwnerIdentity, dev, 2, Pool{{"peer", twice}})).error(),
            "The saved key-package pool is malformed; it was preserved.");

  // This check looks at the start of the package alone, so the stray fifth byte does not matter.
  // Suite 2 is reported as unsupported, while suite 9 and an input cut to three bytes are reported
  // as malformed.
  EXPECT_TRUE(check_key_package_ciphersuite(Bytes{0, 1, 0, 1, 9}));
  EXPECT_EQ(check_key_package_ciphersuite(Bytes{0, 1, 0, 2}).error(),
            "The received key package uses an unsupported ciphersuite.");
  EXPECT_EQ(check_key_package_ciphersuite(Bytes{0, 1, 0, 9}).error(), "The received MLS key package is malformed.");
  EXPECT_EQ(check_key_package_ciphersuite(Bytes{0, 1, 0}).error(), "The received MLS key package is malformed.");
}

}  // namespace
}  // namespace zantle::secure_store

namespace zantle::secure_store {
namespace {

TEST(SecureStoreOwnershipRows, ReaderTakesEachRowOrTheStorageError) {
  testing::StoreFixture f;
  // The table holds queue_order first, as the INSERT below shows, while this query selects it
  // last.
  constexpr std::string_view kQuery =
      "SELECT owner_tag, peer_tag, scope_tag, event_tag, conversation_tag, nonce, ciphertext, queue_order FROM "
      "pending_messages";
  {
    auto stmt = f.store.db.prepare(kQuery);
    auto first = read_pending_ownership_row(*stmt);
    ASSERT_TRUE(first);
    // Success without a row inside means the end of the result, which is distinct from an error.
    EXPECT_FALSE(first->has_value());
  }
  ASSERT_TRUE(f.store.db.exec("INSERT INTO pending_messages VALUES (7, x'', x'01', x'02', x'03', x'04', x'05', x'06')"));
  {
    auto stmt = f.store.db.prepare(kQuery);
    auto row = read_pending_ownership_row(*stmt);
    ASSERT_TRUE(row && row->has_value());
    // A zero-length blob is read as an empty tag and not taken for a missing column.
    EXPECT_TRUE((*row)->owner_tag.empty());
    EXPECT_EQ((*row)->ciphertext, Bytes{6});
    EXPECT_EQ((*row)->queue_order, 7);
    // Each call steps the statement once, so the second call on a one-row table reports the end.
    EXPECT_FALSE(read_pending_ownership_row(*stmt)->has_value());
  }
  // A tag stored as text fails the strict read, and the reconciliation says which pass failed.
  ASSERT_TRUE(f.store.db.exec("UPDATE pending_messages SET peer_tag = 'text'"));
  auto stmt = f.store.db.prepare(kQuery);
  auto bad = read_pending_ownership_row(*stmt);
  ASSERT_FALSE(bad);
  // The stepping flag tells a failed query step from a column of the wrong type; the
  // reconciliation has a separate message for each.
  EXPECT_FALSE(bad.error().stepping) << "a column, not the step, failed";
  const auto device = testing::test_device(2);
  auto r = reconcile_messaging_owner(f.store, testing::test_device(1).device_id, device.device_id);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix, so the storage error's own text after it stays free
  // to vary.
  EXPECT_EQ(r.error().rfind("Could not decode queued message ownership: ", 0), 0u) << r.error();
}

// A row query that fails while it runs (a row's expression overflows, which counting the rows does
// not meet) is a failed query, not a row that could not be decoded.
TEST(SecureStoreOwnershipRows, FailedRowQueryIsNotADecodeFailure) {
  testing::StoreFixture f;
  // A view takes over the table's name, so the reconciliation's own queries run against it. The
  // stored value is the smallest 64-bit integer, whose absolute value does not fit in 64 bits, so
  // SQLite's abs raises an overflow error when queue_order is computed.
  auto replaced = f.store.db.exec(
      "DROP TABLE pending_messages; CREATE TABLE zzz0_rows (v INTEGER); INSERT INTO zzz0_rows VALUES "
      "(-9223372036854775807 - 1); CREATE VIEW pending_messages AS SELECT x'' AS owner_tag, x'' AS peer_tag, x'' AS "
      "scope_tag, x'' AS event_tag, x'' AS conversation_tag, x'' AS nonce, x'' AS ciphertext, abs(v) AS queue_order "
      "FROM zzz0_rows");
  ASSERT_TRUE(replaced) << replaced.error().message;
  const auto device = testing::test_device(2);
  auto failed = reconcile_messaging_owner(f.store, testing::test_device(1).device_id, device.device_id);
  ASSERT_FALSE(failed);
  // The counterpart of the decode message in the test before: here the step itself fails, before
  // any column can be read.
  EXPECT_EQ(failed.error().rfind("Could not query queued message ownership: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace zantle::secure_store
