// One extension record saved on its own, and the retirement of pending key packages, against a
// real store: a refused save leaves the store as it was, an unknown package saves nothing.
#include "src/device_sync/protected_records.hpp"

#include <gtest/gtest.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/mls_state.hpp"
#include "src/secure_store/extension_records.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle {
namespace {

using secure_store::testing::StoreFixture;

const brisel::Result<bool, std::string> kNotFound{false};
const brisel::Result<bool, std::string> kRemoved{true};

std::string contents(StoreFixture& f) { return secure_store::testing::table_contents(f.store.db); }

TEST(ProtectedRecords, SaveExtensionRecordWritesOneRecordOrNothing) {
  StoreFixture f;
  const brisel::Bytes first{1, 2, 3};
  ASSERT_TRUE(save_extension_record(f.store, "m7-rich:ZZZ0:ZZZ1", "receipt-1", first));
  auto read = secure_store::read_extension_record(f.store, "m7-rich:ZZZ0:ZZZ1", "receipt-1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(brisel::Bytes((*read)->view().begin(), (*read)->view().end()), first);

  // A second save replaces the record.
  const brisel::Bytes second{9};
  ASSERT_TRUE(save_extension_record(f.store, "m7-rich:ZZZ0:ZZZ1", "receipt-1", second));
  read = secure_store::read_extension_record(f.store, "m7-rich:ZZZ0:ZZZ1", "receipt-1");
  EXPECT_EQ(brisel::Bytes((*read)->view().begin(), (*read)->view().end()), second);

  // A record over the store's limit is refused with the store's message; nothing changes.
  const auto before = contents(f);
  const brisel::Bytes huge(secure_store::kMaxExtensionRecordBytes + 1, 7);
  auto refused = save_extension_record(f.store, "m7-rich:ZZZ0:ZZZ1", "receipt-1", huge);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(contents(f), before);
}

struct ProviderFixture : StoreFixture {
  brisel::KeyPair keypair = brisel::standalone_brs0().generate_keypair();
  std::string device_id = brisel::typed_key_display(brisel::keypair_public_key(keypair));
  std::string key_text = std::string(encode_keypair_text(keypair, "device")->view());
  secure_store::MlsProvider provider = std::move(*secure_store::load_mls_provider(store, device_id, device_id, key_text));

  // The pending packages as saved.
  std::map<std::string, std::vector<StoredKeyPackage>> saved_packages() {
    auto row = secure_store::read_mls_provider_state(store);
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    const auto& bytes = **row;
    auto state = read_persistent_mls_state(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(state);
    if (!state) return {};
    return state->pending_key_packages;
  }
};

TEST(ProtectedRecords, RetiringPendingKeyPackages) {
  ProviderFixture f;
  f.provider.pending_key_packages["scope-a"] = {{"ref-1", {1}}, {"ref-2", {2}}, {"ref-3", {3}}};
  f.provider.pending_key_packages["scope-b"] = {{"ref-9", {9}}};
  ASSERT_TRUE(secure_store::save_mls_provider(f.store, f.provider));
  EXPECT_TRUE(has_pending_key_packages(f.provider, "scope-a"));
  EXPECT_FALSE(has_pending_key_packages(f.provider, "scope-z"));

  // Unknown key or reference: not found, and the stored provider is not rewritten.
  const auto before = contents(f);
  EXPECT_EQ(retire_pending_key_package(f.provider, f.store, "scope-z", "ref-1"), kNotFound);
  EXPECT_EQ(retire_pending_key_package(f.provider, f.store, "scope-a", "ref-7"), kNotFound);
  EXPECT_EQ(contents(f), before);

  // The middle one goes; the others keep their order, in memory and as saved.
  EXPECT_EQ(retire_pending_key_package(f.provider, f.store, "scope-a", "ref-2"), kRemoved);
  const std::vector<StoredKeyPackage> left{{"ref-1", {1}}, {"ref-3", {3}}};
  EXPECT_EQ(f.provider.pending_key_packages.at("scope-a"), left);
  EXPECT_EQ(f.saved_packages().at("scope-a"), left);

  // The last package of a key takes the key with it.
  EXPECT_EQ(retire_pending_key_package(f.provider, f.store, "scope-b", "ref-9"), kRemoved);
  EXPECT_FALSE(f.provider.pending_key_packages.contains("scope-b"));
  EXPECT_FALSE(has_pending_key_packages(f.provider, "scope-b"));
  EXPECT_FALSE(f.saved_packages().contains("scope-b"));
}

}  // namespace
}  // namespace zantle
