// Publishing and reading the identity's roster record on a test node over the in-memory DHT: the
// first publication makes the record and its key, a same-content publication writes nothing,
// stale or conflicting rosters are refused, a lost record is made again under its saved key, and
// the lookups' refusals before and after the network.
#include "src/backend/roster_jobs.hpp"

#include <gtest/gtest.h>

#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "src/identity/device_roster.hpp"
#include "src/records/record_json.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;
using Text = brisel::Result<std::string, std::string>;

class RosterJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = runtime.block_on(brisel::api_startup_with(
        node.update_callback(), brisel::testing::test_node_config("ZZZ0-roster", "ZZZ0-roster"), node.components()));
    ASSERT_TRUE(api) << api.error().to_string();
    api_.emplace(*api);
  }
  void TearDown() override {
    if (api_) runtime.block_on(api_->shutdown());
  }
  mailbox::JobContext context() {
    return mailbox::JobContext{*api_, runtime.executor(), nullptr, mailbox::RecordLockTable::create(),
                               mailbox::system_unix_clock, mailbox::identity_roster_checks(), {}};
  }
  // `second_device`: the same revision with other content.
  SignedDeviceRoster roster(std::uint64_t revision, bool second_device = false) {
    std::vector<DeviceRosterEntry> entries{entry_of(identity)};
    if (second_device) entries.push_back(entry_of(other_device));
    auto body = body_of(identity, std::move(entries), revision);
    auto signed_roster = sign_device_roster(identity.identity_keypair.view(), body);
    EXPECT_TRUE(signed_roster) << signed_roster.error();
    return *signed_roster;
  }
  Text publish(const SignedDeviceRoster& r, std::string key) {
    command::PublishRoster c{identity.identity_id, identity.identity_keypair.clone(), brisel::SecretString(key), r};
    return runtime.block_on(publish_roster_record(context(), c));
  }
  Text lookup(std::string identity_id, std::string key, bool fresh = true) {
    return runtime.block_on(lookup_roster_record(context(), std::move(identity_id), std::move(key), fresh));
  }
  static std::string json_of(const SignedDeviceRoster& r) { return records::encode_record_compact(r)->str(); }

  brisel::Runtime runtime{2};
  brisel::testing::TestNode node;
  std::optional<brisel::BriselAPI> api_;
  LocalDeviceKeys identity = new_identity();
  LocalDeviceKeys other_device = new_device(identity);
};

TEST_F(RosterJobs, PublishThenLookUpAndTheRevisionRules) {
  const auto first = roster(1);
  auto key = publish(first, "");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 43u);
  EXPECT_EQ(brisel::decode_base64url(*key)->size(), 32u);
  EXPECT_EQ(node.dht->record_count(), 1u);
  EXPECT_EQ(lookup(identity.identity_id, *key), Text(json_of(first)));

  // The identical roster again: success with the saved key, nothing written.
  EXPECT_EQ(publish(first, *key), Text(*key));
  const std::string stale =
      "Brisel already has a roster at this or a newer revision. Refresh it before publishing another update.";
  EXPECT_EQ(publish(roster(1, true), *key), Text(brisel::Err(stale)));  // same revision, other content
  const auto second = roster(2);
  EXPECT_EQ(publish(second, *key), Text(*key));
  EXPECT_EQ(publish(roster(1), *key), Text(brisel::Err(stale)));
  EXPECT_EQ(lookup(identity.identity_id, *key), Text(json_of(second)));
  EXPECT_EQ(node.dht->record_count(), 1u);
}

TEST_F(RosterJobs, ALostRecordIsMadeAgainUnderItsSavedKey) {
  const std::string saved = brisel::encode_base64url(brisel::Bytes(32, 0x5A));
  EXPECT_EQ(publish(roster(1), saved), Text(saved));
  EXPECT_EQ(node.dht->record_count(), 1u);
  ASSERT_TRUE(lookup(identity.identity_id, saved));
  EXPECT_EQ(publish(roster(2), saved), Text(saved));  // opens it the second time
}

// The value already in the record decides whether this roster may replace it: one written by
// another key, unreadable, or not signed by this identity's root is refused, so a hostile writer
// cannot get a newer roster placed over what it made the network hold. The network's answer is
// scripted for the job's one read; the stored roster must be untouched after each refusal.
TEST_F(RosterJobs, AnExistingValueThatIsForeignMalformedOrBadlySignedIsNotOverwritten) {
  const auto first = roster(1);
  auto key = publish(first, "");
  ASSERT_TRUE(key) << key.error();
  const auto owner = parse_keypair_text(identity.identity_keypair.view());
  ASSERT_TRUE(owner);
  const brisel::PublicKey root = brisel::keypair_public_key(*owner);
  const LocalDeviceKeys stranger = new_identity();
  const auto stranger_pair = parse_keypair_text(stranger.identity_keypair.view());
  ASSERT_TRUE(stranger_pair);
  const auto bytes_of = [](std::string_view text) { return brisel::Bytes(text.begin(), text.end()); };
  const auto strangers_roster =
      sign_device_roster(stranger.identity_keypair.view(), body_of(stranger, {entry_of(stranger)}, 9));
  const brisel::PublicKey strangers_root = brisel::keypair_public_key(*stranger_pair);
  ASSERT_TRUE(strangers_roster) << strangers_roster.error();
  auto altered = roster(1);
  altered.body.signed_at_unix -= 1;  // the signature no longer covers the body
  auto unreadable_signature = roster(1);
  unreadable_signature.root_signature = "ZZZ0";
  const struct {
    const char* name;
    brisel::ValueData value;
    std::string error;
  } cases[] = {
      {"written by another identity's root", {1, bytes_of(json_of(*strangers_roster)), strangers_root},
       "The existing roster DHT value was not written by this identity root."},
      {"this identity's roster written by another key", {1, bytes_of(json_of(first)), strangers_root},
       "The existing roster DHT value was not written by this identity root."},
      {"not a roster", {1, bytes_of("{\"ZZZ0\":1}"), root},
       "The current Brisel roster value is malformed; refusing to overwrite it."},
      {"signature does not verify", {1, bytes_of(json_of(altered)), root},
       "The current Brisel roster signature is invalid; refusing to overwrite it."},
      {"signature unreadable", {1, bytes_of(json_of(unreadable_signature)), root},
       "Could not validate the current Brisel roster; refusing to overwrite it: The BRS0 signature has an invalid "
       "length."},
  };
  const auto newer = roster(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.dht->script(brisel::testing::DhtFault{brisel::testing::DhtFault::Operation::Get, 0, c.value, 1});
    auto refused = publish(newer, *key);
    EXPECT_FALSE(refused) << "written over it";
    if (!refused) {
      EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(node.dht->pending_faults(), 0u);
    EXPECT_EQ(lookup(identity.identity_id, *key), Text(json_of(first))) << "nothing was written";
  }
  // With the network's own value the same roster goes through.
  EXPECT_EQ(publish(newer, *key), Text(*key));
  EXPECT_EQ(lookup(identity.identity_id, *key), Text(json_of(newer)));
}

// The root key pair must be this identity's and of the record's kind before anything is sent.
TEST_F(RosterJobs, ARootKeyThatIsNotThisIdentitysIsRefusedBeforeTheNetwork) {
  const std::string kWrongWriter = "The root writer key does not match the Zantle identity.";
  std::string other_kind(identity.identity_keypair.view());
  const auto at = other_kind.find("BRS0");
  ASSERT_NE(at, std::string::npos);
  other_kind.replace(at, 4, "ZZZ0");
  const LocalDeviceKeys stranger = new_identity();
  const struct {
    const char* name;
    std::string keypair;
    std::string error;
  } cases[] = {
      {"another kind", other_kind, kWrongWriter},
      {"another identity's key", std::string(stranger.identity_keypair.view()), kWrongWriter},
      {"not a key pair", "\"ZZZ0\"", "The saved Zantle identity key is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command::PublishRoster job{identity.identity_id, brisel::SecretString(c.keypair),
                               brisel::SecretString(std::string_view("")), roster(1)};
    auto refused = runtime.block_on(publish_roster_record(context(), job));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(node.dht->record_count(), 0u);
}

TEST_F(RosterJobs, RefusalsBeforeAndAfterTheNetwork) {
  const std::string bad_length = "The protected roster record key has an invalid length.";
  struct Case {
    const char* name;
    Text got;
    std::string expected;
  } cases[] = {
      {"publish, 31-byte key", publish(roster(1), brisel::encode_base64url(brisel::Bytes(31, 1))), bad_length},
      {"publish, 33-byte key", publish(roster(1), brisel::encode_base64url(brisel::Bytes(33, 1))), bad_length},
      {"publish, not base64url", publish(roster(1), "!!!"), "The protected roster record key is malformed."},
      {"lookup, empty key", lookup(identity.identity_id, ""), bad_length},
      {"lookup, not base64url", lookup(identity.identity_id, "a=b"),
       "The protected roster record key is missing or malformed."},
      {"lookup, other kind",
       lookup("VLD1:" + brisel::encode_base64url(brisel::Bytes(32, 3)), brisel::encode_base64url(brisel::Bytes(32, 4))),
       "The roster DHT record uses an unsupported crypto kind."},
      {"lookup, no record", lookup(identity.identity_id, brisel::encode_base64url(brisel::Bytes(32, 4))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    if (!c.expected.empty()) {
      EXPECT_EQ(c.got.error(), c.expected);
    }
  }
  EXPECT_EQ(node.dht->record_count(), 0u);  // nothing was made by a refusal

  // A record whose subkey was never written.
  auto owner = parse_keypair_text(identity.identity_keypair.view());
  auto routing = api_->routing_context();
  auto made = runtime.block_on(routing->create_dht_record(brisel::CRYPTO_KIND_BRS0, brisel::DHTSchemaDFLT{1}, *owner));
  ASSERT_TRUE(made);
  ASSERT_TRUE(runtime.block_on(routing->close_dht_record(made->key)));
  const auto key = brisel::encode_base64url(made->key.encryption_key->bytes);
  EXPECT_EQ(lookup(identity.identity_id, key), Text(brisel::Err(std::string("Brisel has no published device roster for this identity."))));
}

}  // namespace
}  // namespace zantle
