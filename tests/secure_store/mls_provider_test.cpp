/*
 * Exercises the stored MLS provider state of one device through a scratch store: creating it on a
 * first load, saving it, reloading it and refusing bad input. Each test loads once so that the
 * provider row exists, then changes the arguments, the provider in memory or the stored bytes, and
 * loads or probes again. Probing goes through has_group, which reads a snapshot's bytes without
 * the store. Groups added to a provider stay in its memory storage until its encoded bytes are
 * written to the row. Refusals of bad input are compared by their exact error text.
 */
#include "src/secure_store/mls_provider.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "mls/group.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using testing::StoreFixture;

// Each Device{} generates a fresh key pair, so two of them stand for different devices. Members
// initialise in declaration order, and id and key_text are computed from keypair, so keypair has
// to stay first.
struct Device {
  brisel::KeyPair keypair = brisel::standalone_brs0().generate_keypair();
  std::string id = brisel::typed_key_display(brisel::keypair_public_key(keypair));
  std::string key_text = std::string(encode_keypair_text(keypair, "device")->view());
};

// An identity ID is a typed key text too.
const std::string kIdentity = Device{}.id;

// The snapshot is checked against the device's ID and key, so a refused state gives its error text
// here instead of a group answer. Folding the three outcomes into one string lets a test compare
// them with a single EXPECT_EQ.
std::string has_group(ByteView state, const std::string& identity, const Device& d, const std::string& conv) {
  auto r = provider_snapshot_has_group(state, identity, d.id, d.key_text, conv);
  return r ? (*r ? "true" : "false") : r.error();
}

// "true", "false" or the error, so a failure shows its text.
std::string row_of(StoreFixture& f) { return testing::table_contents(f.store.db); }

TEST(MlsProviderState, FirstLoadCreatesTheRowAndReloadRestoresIt) {
  StoreFixture f;
  Device d;
  auto first = load_mls_provider(f.store, kIdentity, d.id, d.key_text);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(f.count("mls_provider_state"), 1);
  const auto& pk = d.keypair.value.key.bytes;
  // This form of std::equal takes its length from pk alone, so the signer's key must be at least
  // that long.
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), first->signer.public_key().begin()));

  // A group made in memory reaches the disk only through a save.
  const std::string conversation = testing::uuid_n(100);
  const auto gid = *conversation_group_id(conversation);
  ASSERT_TRUE(mls::Group::create(*first->storage, mls::Bytes(gid.begin(), gid.end()), first->signer,
                                 {mls::CredentialType::basic, {'a'}, {}}, {}, 1700000000));
  // Reads the row again after the group was created in memory but before any save, so it still
  // holds what the first load wrote.
  auto unsaved = read_mls_provider_state(f.store);
  ASSERT_TRUE(unsaved && unsaved->has_value());
  EXPECT_EQ(has_group((*unsaved)->view(), kIdentity, d, conversation), "false");
  ASSERT_TRUE(save_mls_provider(f.store, *first));
  auto saved = read_mls_provider_state(f.store);
  EXPECT_EQ(has_group((*saved)->view(), kIdentity, d, conversation), "true");
  // A well-formed ID without a group is a plain "false"; the malformed ID in the next check is an
  // error instead.
  EXPECT_EQ(has_group((*saved)->view(), kIdentity, d, testing::uuid_n(101)), "false");
  EXPECT_EQ(provider_snapshot_has_group((*saved)->view(), kIdentity, d.id, d.key_text, "not-a-uuid").error(),
            "The MLS conversation ID is invalid.");

  auto again = load_mls_provider(f.store, kIdentity, d.id, d.key_text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->storage->size(), first->storage->size());
  // Entries are compared by position, so the reload must give back the same order as well as the
  // same keys and values.
  auto a = first->storage->entries();
  auto b = again->storage->entries();
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].first, (*b)[i].first);
    EXPECT_TRUE((*a)[i].second == (*b)[i].second);
  }
  EXPECT_EQ(again->signer.public_key(), first->signer.public_key());
}

// A provider made in memory gains the conversation's group.
void add_group(MlsProvider& provider, const std::string& conversation) {
  const auto gid = *conversation_group_id(conversation);
  // ASSERT_TRUE returns from the enclosing function, which is why this helper returns void. A
  // failure here ends the helper, not the test that called it.
  ASSERT_TRUE(mls::Group::create(*provider.storage, mls::Bytes(gid.begin(), gid.end()), provider.signer,
                                 {mls::CredentialType::basic, {'a'}, {}}, {}, 1700000000));
}

// The provider a connection's own write stored comes back from the next load without a restore,
// and only while the row still holds exactly it: a write rolled back, a write of other bytes and a
// write through another connection each make the next load restore the row.
TEST(MlsProviderState, AProviderKeptByItsOwnWriteComesBackOnlyWhileTheRowHoldsIt) {
  StoreFixture f;
  Device d;
  // Creates the row, so that the loads counted below start from an existing state.
  ASSERT_TRUE(load_mls_provider(f.store, kIdentity, d.id, d.key_text));
  const std::string g1 = testing::uuid_n(201), g2 = testing::uuid_n(202), g3 = testing::uuid_n(203),
                    g4 = testing::uuid_n(204), g5 = testing::uuid_n(205);
  // Loads and reports the restores it took and whether each group is in the provider.
  auto load = [&](SecureStore& store) {
    // The restore counter keeps running across loads, so the difference gives what this one load
    // cost.
    const auto before = mls_provider_restores();
    auto p = load_mls_provider(store, kIdentity, d.id, d.key_text);
    EXPECT_TRUE(p) << p.error();
    // The result reads "restores:flags", with one flag for each of g1 to g5. For example,
    // "1:10010" means one restore, with g1 and g4 present.
    std::string out = std::to_string(mls_provider_restores() - before) + ":";
    for (const auto& g : {g1, g2, g3, g4, g5}) out += *provider_has_group(*p, g) ? "1" : "0";
    return std::pair{std::move(*p), out};
  };

  // Its own write, kept: taken back once, then restored again (a handed-over provider is the caller's).
  auto [p1, s1] = load(f.store);
  EXPECT_EQ(s1, "1:00000");
  add_group(p1, g1);
  // Encoding takes the provider over and hands back the bytes to store. Keeping it pays off once
  // exactly these bytes reach the row, which the write two lines below does.
  auto bytes = encode_mls_provider_to_keep(f.store, std::move(p1));
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(write_mls_provider_state(f.store, bytes->view()));
  auto [p2, s2] = load(f.store);
  // No restore, yet g1 is there: the load handed back the kept provider itself.
  EXPECT_EQ(s2, "0:10000");
  // The kept provider went to p2, so this load has to restore the row, which does contain g1.
  EXPECT_EQ(load(f.store).second, "1:10000");

  // Written in a transaction that rolls back: the row keeps the state before it.
  add_group(p2, g2);
  auto kept = encode_mls_provider_to_keep(f.store, std::move(p2));
  ASSERT_TRUE(kept);
  const std::string conv = testing::uuid_n(100);
  const Bytes marker(conv.begin(), conv.end());
  ExtensionBatch too_many;
  // The inclusive bound builds one update more than kMaxEventExtensionUpdates, which makes the
  // event fail together with the provider state passed to it.
  for (std::size_t i = 0; i <= kMaxEventExtensionUpdates; ++i) {
    too_many.updates.push_back(ExtensionUpdate{"m7-rich:a:b", {}, {"x"}});
  }
  auto refused = accept_conversation_event(f.store, conv, testing::uuid_n(1), std::nullopt, marker, kept->view(),
                                           std::nullopt, std::nullopt, std::move(too_many));
  ASSERT_FALSE(refused);
  // The missing g2 shows that the kept provider was not used, although it had been encoded for
  // keeping.
  EXPECT_EQ(load(f.store).second, "1:10000");

  // Kept for one encoding, but other bytes written.
  auto [p3, s3] = load(f.store);
  // A second, separate provider from the same row. p3 gains g3 and is kept, while q3 stays without
  // it and is the one whose bytes get written.
  auto [q3, t3] = load(f.store);
  add_group(p3, g3);
  ASSERT_TRUE(encode_mls_provider_to_keep(f.store, std::move(p3)));
  ASSERT_TRUE(save_mls_provider(f.store, q3));
  // Returning the kept p3 would show "0:10100"; the row was written from q3, so g3 is absent and
  // one restore is needed.
  EXPECT_EQ(load(f.store).second, "1:10000");

  // Kept, then the row written through another connection.
  auto other = open_secure_state_database_with_key(f.dir / "secure-state.db", testing::key_of(3));
  ASSERT_TRUE(other) << other.error();
  auto [p4, s4] = load(f.store);
  add_group(p4, g4);
  auto fourth = encode_mls_provider_to_keep(f.store, std::move(p4));
  ASSERT_TRUE(write_mls_provider_state(f.store, fourth->view()));
  auto [q4, t4] = load(*other);
  // What f.store kept does not serve the other connection, which restores the row and finds g1 and
  // g4.
  EXPECT_EQ(t4, "1:10010");
  add_group(q4, g5);
  ASSERT_TRUE(save_mls_provider(*other, q4));
  // The provider kept by f.store lacks g5, so the last flag proves that this load read the row the
  // other connection wrote.
  EXPECT_EQ(load(f.store).second, "1:10011");
}

TEST(MlsProviderState, RefusalsLeaveTheRowAsItWas) {
  StoreFixture f;
  Device d, other;
  ASSERT_TRUE(load_mls_provider(f.store, kIdentity, d.id, d.key_text));
  const auto before = row_of(f);
  struct Case {
    const char* name;
    std::string identity, device, key;
    std::string error;
  };
  const std::string kOther =
      "The saved MLS provider state belongs to a different device or has an unsupported format; it was preserved.";
  // The explicit length 3 keeps the zero byte in the device ID, where a plain literal would end at
  // "d". The "state of another device" case passes a matching ID and key, so it gets past the key
  // checks and fails on the owner of the stored state.
  const Case cases[] = {
      {"empty identity", "", d.id, d.key_text, "The identity identifier is invalid."},
      {"zero byte in device", kIdentity, std::string("d\0v", 3), d.key_text, "The device identifier is invalid."},
      {"unreadable key", kIdentity, d.id, "\"nope\"", "The saved Zantle device signing key is invalid."},
      {"key of another device", kIdentity, d.id, other.key_text,
       "The saved Zantle device signing key does not match its device ID."},
      {"state of another device", kIdentity, other.id, other.key_text, kOther},
      {"state of another identity", "BRS0:ZZZ0-other", d.id, d.key_text, kOther},
  };
  for (const auto& c : cases) {
    auto r = load_mls_provider(f.store, c.identity, c.device, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(row_of(f), before) << c.name;
  }
  // A secret of another length than 32 bytes.
  brisel::KeyPair short_key = d.keypair;
  short_key.value.secret.bytes.pop_back();
  auto short_text = encode_keypair_text(short_key, "device");
  // The key encoder may itself refuse the shortened secret; the length check of the load is tested
  // when it does not.
  if (short_text) {
    EXPECT_EQ(load_mls_provider(f.store, kIdentity, d.id, short_text->view()).error(),
              "The Zantle device signing key has an unsupported length.");
  }

  EXPECT_EQ(write_mls_provider_state(f.store, {}).error(),
            "The serialized local MLS provider state is empty or too large.");
  // 67108865 bytes is one more than 64 MiB (64 * 1024 * 1024 = 67108864).
  const Bytes too_big(67108865, '{');
  EXPECT_EQ(write_mls_provider_state(f.store, too_big).error(),
            "The serialized local MLS provider state is empty or too large.");
  EXPECT_EQ(row_of(f), before);
  // The refused calls must not leave a transaction open on the connection.
  EXPECT_TRUE(f.store.db.is_autocommit());
}

// Saved states the device must not take over: another format, another seed, too many entries,
// one storage key twice. The state bytes are the device's own snapshot with one field changed.
TEST(MlsProviderState, SnapshotsOfAnotherFormatOrSizeAreRefused) {
  StoreFixture f;
  Device d;
  ASSERT_TRUE(load_mls_provider(f.store, kIdentity, d.id, d.key_text));
  auto saved = read_mls_provider_state(f.store);
  ASSERT_TRUE(saved && *saved);
  const auto own = records::decode_record_json<PersistentMlsState>(
      std::string_view(reinterpret_cast<const char*>((*saved)->data()), (*saved)->size()));
  ASSERT_TRUE(own);
  const auto entries = [](std::size_t n) {
    std::vector<ProviderEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The index becomes a four-byte key, high byte first, so every entry has its own key: 258
      // gives 0, 0, 1, 2.
      const std::uint8_t k[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                 static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      out.push_back(ProviderEntry{SecretBytes(ByteView(k, 4)), SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>("1"), 1))});
    }
    return out;
  };
  const std::string kFormat = "The saved MLS snapshot has an unsupported format or inconsistent owner; it was preserved.";
  const std::string conv = testing::uuid_n(100);
  // An answer of "false" means that the snapshot was accepted and simply has no such group. The
  // pair of 100,000 and 100,001 entries pins the limit from both sides.
  const struct {
    const char* name;
    std::function<void(PersistentMlsState&)> change;
    std::string answer;
  } cases[] = {
      {"the device's own state", [](PersistentMlsState&) {}, "false"},
      {"version 1", [](PersistentMlsState& s) { s.version = 1; }, kFormat},
      {"version 3", [](PersistentMlsState& s) { s.version = 3; }, kFormat},
      {"the seed of another device", [](PersistentMlsState& s) { s.signing_seed = SecretBytes(Device{}.keypair.value.secret.bytes); },
       kFormat},
      {"100,000 entries", [&](PersistentMlsState& s) { s.provider_entries = entries(100000); }, "false"},
      {"100,001 entries", [&](PersistentMlsState& s) { s.provider_entries = entries(100001); }, kFormat},
      {"one key twice with equal values",
       [&](PersistentMlsState& s) {
         // Both entries carry the value "1", so after the key is copied they are identical; a
         // repeated key is refused even when nothing conflicts.
         s.provider_entries = entries(2);
         s.provider_entries[1].key = SecretBytes(s.provider_entries[0].key.view());
       },
       "The saved MLS provider state contains duplicate storage keys; it was preserved."},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of the device's own state, so one case's change cannot
    // reach the next. The entries start empty and are rebuilt one by one from views of the
    // originals.
    PersistentMlsState state{own->version, own->identity_id, own->device_id, SecretBytes(own->signing_seed.view()),
                             {}, own->pending_key_packages};
    for (const auto& e : own->provider_entries) {
      state.provider_entries.push_back(ProviderEntry{SecretBytes(e.key.view()), SecretBytes(e.value.view())});
    }
    c.change(state);
    auto bytes = records::encode_record_compact(state);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(has_group(bytes->bytes(), kIdentity, d, conv), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace zantle::secure_store
