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
