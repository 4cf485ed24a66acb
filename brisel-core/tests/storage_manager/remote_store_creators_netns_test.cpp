// Whole nodes in namespaces the test makes (root only; skipped visibly otherwise): an owner keeps
// a record at the other nodes, a reader reads it there, and then an attacker node from one address
// writes more records of its own than a node's remote store holds. The nodes keep the owner's
// record: the attacker's new records take the place of its own older ones.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/testing/cluster_netns_test.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;

constexpr std::size_t kOwner = 0;
constexpr std::size_t kKeeper = 1;
constexpr std::size_t kReader = 2;
constexpr std::size_t kAttacker = 3;
// More than a remote store holds (128 by default).
constexpr std::size_t kAttackRecords = 160;

Brs0CryptoSystem& rc_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

class RemoteStoreCreatorsNetns : public testing::ClusterNetnsTest {
 protected:
  void make_ready(std::size_t i) {
    auto& state = *net.nodes[i]->domains.public_internet;
    std::lock_guard lock(state.mutex);
    state.inbound_ready = true;
    state.outbound_ready = true;
  }
  bool online(std::vector<std::size_t> which) {
    return net.wait_until(
        [&] {
          for (auto i : which) {
            if (!net.nodes[i]->api || !storage(i)->is_online()) return false;
          }
          return true;
        },
        std::chrono::seconds(30), {}, false);
  }
  // Whether node i keeps a value for the subkey in its remote store.
  bool keeps(std::size_t i, const OpaqueRecordKey& key, ValueSubkey subkey) {
    auto remote = storage(i)->remote_record_store();
    if (!remote) return false;
    auto got = run(i, remote->get_subkey(key, subkey, false));
    return got && *got && (*got)->value && *(*got)->value;
  }
};

TEST_F(RemoteStoreCreatorsNetns, AnAttackerFloodingRecordsCannotPushOutAnotherCreatorsRecord) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  ASSERT_EQ(net.start(4), "");
  for (std::size_t i = 0; i < 4; ++i) {
    net.nodes[i]->public_internet_capabilities = {Capability("DHTV")};
    net.publish(i);
  }
  ASSERT_EQ(net.introduce_all(), "");
  for (std::size_t i = 0; i < 4; ++i) make_ready(i);
  ASSERT_TRUE(online({kOwner, kKeeper, kReader, kAttacker})) << "the nodes did not go online";

  // The owner's record, kept at the other nodes.
  const KeyPair owner = rc_brs0().generate_keypair();
  auto created = run(kOwner, storage(kOwner)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, owner,
                                                            Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey mailbox = created->key;
  const Bytes text{'m', 'a', 'i', 'l'};
  ASSERT_TRUE(run(kOwner, storage(kOwner)->set_value(mailbox, 0, text, std::nullopt)).has_value());
  ASSERT_TRUE(net.wait_until([&] { return keeps(kKeeper, mailbox.opaque_record_key(), 0); }, std::chrono::seconds(30),
                             {}, false))
      << "the keeper holds no copy";
  // The reader fetches it from the network.
  auto opened = run(kReader, storage(kReader)->open_record(mailbox, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto got = run(kReader, storage(kReader)->get_value(mailbox, 0, true));
  ASSERT_TRUE(got.has_value() && *got) << (got ? "no value" : got.error().to_string());
  EXPECT_EQ((*got)->data, text);

  // The attacker writes more fresh records of its own than the keeper's store holds.
  for (std::size_t n = 0; n < kAttackRecords; ++n) {
    const KeyPair fresh = rc_brs0().generate_keypair();
    auto made = run(kAttacker, storage(kAttacker)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{1}, fresh,
                                                                 Sequencing::PreferUnordered, std::nullopt));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    auto set = run(kAttacker, storage(kAttacker)->set_value(made->key, 0, Bytes{'x'}, std::nullopt));
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
  }
  const std::size_t held = storage(kKeeper)->remote_record_store()->with_inner(
      [](auto& index, auto&, auto&) { return index.record_count(); });
  EXPECT_EQ(held, 128u) << "the flood did not fill the keeper's store";
  // The owner's record is still kept, and the reader still gets it from the network.
  EXPECT_TRUE(keeps(kKeeper, mailbox.opaque_record_key(), 0)) << "the attacker pushed the owner's record out";
  auto again = run(kReader, storage(kReader)->get_value(mailbox, 0, true));
  ASSERT_TRUE(again.has_value() && *again) << (again ? "no value" : again.error().to_string());
  EXPECT_EQ((*again)->data, text);
}

}  // namespace
}  // namespace brisel
