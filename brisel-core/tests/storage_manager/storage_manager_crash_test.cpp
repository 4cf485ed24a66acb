// Crash safety of the storage manager for real: a writer process (this test program, run again
// with a filter) creates records, writes their subkeys locally and closes them, reporting each
// write and close that returned; it is killed with SIGKILL after a seeded number of reports. After
// each kill a fresh storage manager on the same files must read back every reported write, and
// every subkey of every reported close.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/crash_writer.hpp"
#include "brisel-core/tests/crypto_test_support.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

constexpr ValueSubkey kSmcSubkeys = 2;
constexpr std::uint64_t kSmcRecordsPerRound = 40;

// A storage manager over a table store in `dir`, on a runtime of its own (a forked child has none
// of its parent's threads).
struct SmcNode {
  SmcNode(const std::filesystem::path& dir, std::shared_ptr<test::MemorySecretStore> secrets) : runtime(2) {
    auto config = std::make_shared<BriselConfig>(new_default_config("smc-test", "", "", dir.string()));
    config->table_store.directory = (dir / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{std::move(secrets), [] { return std::uint64_t{1}; }});
    registry->register_with<StorageManager>(StorageManagerOptions{});
    crypto = registry->lookup<Crypto>();
    store = registry->lookup<TableStore>();
    manager = registry->lookup<StorageManager>();
    ok = runtime.block_on(crypto->init()).has_value() && runtime.block_on(store->init()).has_value() &&
         runtime.block_on(manager->init()).has_value();
  }
  ~SmcNode() {
    if (ok) runtime.block_on(manager->terminate());
    runtime.block_on(store->pre_terminate());
    runtime.block_on(store->terminate());
    manager.reset();
    store.reset();
    crypto.reset();
    registry->release_components();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  brisel::Runtime runtime;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<StorageManager> manager;
  bool ok = false;
};

SharedSignedValueData smc_value(const CryptoSystemPtr& brs0, const KeyPair& owner, ValueSubkey subkey, ValueSeqNum seq) {
  const PublicKey pub = keypair_public_key(owner);
  auto data = EncryptedValueData::create(seq, Bytes(100 + subkey, static_cast<std::uint8_t>(seq)), pub, std::nullopt);
  auto sig = brs0->sign(pub, keypair_secret_key(owner), value_signature_payload(*data, pub, subkey));
  return std::make_shared<const SignedValueData>(SignedValueData{*data, *sig});
}

// Report numbers: record j's write of subkey s is j * 3 + s + 1, its close j * 3 + 3.
std::uint64_t smc_report(std::uint64_t record, std::uint64_t step) { return record * 3 + step + 1; }

// Record j's owner: an Ed25519 key pair from a seed of j, the same in every process.
KeyPair smc_owner(std::uint64_t j) {
  Bytes seed(32, 0xA5);
  for (int b = 0; b < 8; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(j >> (8 * b));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(ByteView(pk, sizeof pk)), BareSecretKey(ByteView(seed)));
}

// The table store's secrets as "name=hex;..." for the writer process, and back.
std::string smc_secrets_text(const test::MemorySecretStore& secrets) {
  std::string out;
  for (const auto& [name, bytes] : secrets.entries) out += name + "=" + crypto_test::to_hex(bytes) + ";";
  return out;
}
std::shared_ptr<test::MemorySecretStore> smc_secrets_from(std::string_view text) {
  auto secrets = std::make_shared<test::MemorySecretStore>();
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view item = text.substr(0, end);
    const auto eq = item.find('=');
    secrets->entries[std::string(item.substr(0, eq))] = crypto_test::from_hex(item.substr(eq + 1));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return secrets;
}

// The writer: runs only when the parent test starts it, as a fresh process (a forked child would
// have none of the parent's runtime and blocking threads).
TEST(StorageManagerCrashChild, WriterLoop) {
  const char* dir = std::getenv("ZANTLE_SMC_DIR");
  const char* fd_text = std::getenv("ZANTLE_SMC_FD");
  const char* first_text = std::getenv("ZANTLE_SMC_FIRST");
  const char* secrets_text = std::getenv("ZANTLE_SMC_SECRETS");
  if (!dir || !fd_text || !first_text || !secrets_text) GTEST_SKIP() << "started by StorageManagerCrash only";
  const int report_fd = std::atoi(fd_text);
  const std::uint64_t first = std::strtoull(first_text, nullptr, 10);
  SmcNode node(dir, smc_secrets_from(secrets_text));
  if (!node.ok) ::_exit(2);
  auto brs0 = node.crypto->get(CRYPTO_KIND_BRS0);
  auto report = [&](std::uint64_t n) {
    if (::write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(5);
  };
  for (std::uint64_t j = first; j < first + kSmcRecordsPerRound; ++j) {
    const KeyPair owner = smc_owner(j);
    auto created = node.run(node.manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{kSmcSubkeys}, owner,
                                                        Sequencing::EnsureOrdered, std::nullopt));
    if (!created) ::_exit(3);
    const OpaqueRecordKey key = created->key.opaque_record_key();
    for (ValueSubkey s = 0; s < kSmcSubkeys; ++s) {
      if (!node.run(node.manager->store_local_subkey(key, s, smc_value(brs0, owner, s, static_cast<ValueSeqNum>(j)))))
        ::_exit(4);
      report(smc_report(j, s));
    }
    if (!node.run(node.manager->close_record(created->key))) ::_exit(4);
    report(smc_report(j, kSmcSubkeys));
  }
  // Out of records: wait for the kill.
  for (;;) ::pause();
}

TEST(StorageManagerCrash, KilledWritersLoseNoReportedWriteOrClose) {
  if (std::getenv("ZANTLE_SMC_DIR")) GTEST_SKIP();
  test::ScratchDir dir;
  auto secrets = std::make_shared<test::MemorySecretStore>();
  {
    // The first start makes the table store's key, which the writers are given.
    SmcNode first(dir.path(), secrets);
    ASSERT_TRUE(first.ok);
  }
  const std::string env_dir = "ZANTLE_SMC_DIR=" + dir.path().string();
  const std::string env_secrets = "ZANTLE_SMC_SECRETS=" + smc_secrets_text(*secrets);
  const std::uint32_t seed = testing::crash_seed();
  SCOPED_TRACE("ZANTLE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int rounds_with_reports = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (std::uint64_t round = 0; round < 8 && std::chrono::steady_clock::now() < deadline; ++round) {
    const std::uint64_t first = round * kSmcRecordsPerRound;
    const std::string env_first = "ZANTLE_SMC_FIRST=" + std::to_string(first);
    const auto kill = testing::run_crash_round(
        [&](int fd) {
          const std::string env_fd = "ZANTLE_SMC_FD=" + std::to_string(fd);
          ::putenv(const_cast<char*>(env_dir.c_str()));
          ::putenv(const_cast<char*>(env_fd.c_str()));
          ::putenv(const_cast<char*>(env_first.c_str()));
          ::putenv(const_cast<char*>(env_secrets.c_str()));
          ::execl("/proc/self/exe", "storage_manager_crash_writer", "--gtest_filter=StorageManagerCrashChild.WriterLoop",
                  static_cast<char*>(nullptr));
          ::_exit(7);
        },
        1 + rng() % (kSmcRecordsPerRound * 3 - 1), std::chrono::seconds(20));
    ASSERT_TRUE(kill.error.empty()) << kill.error;
    ASSERT_TRUE(kill.killed) << "writer ended on its own with " << kill.exit_code;
    if (!kill.reports.empty()) ++rounds_with_reports;

    SmcNode after(dir.path(), secrets);
    ASSERT_TRUE(after.ok);
    auto local = after.manager->local_record_store();
    ASSERT_TRUE(local.has_value());
    auto brs0 = after.crypto->get(CRYPTO_KIND_BRS0);
    for (const std::uint64_t n : kill.reports) {
      const std::uint64_t j = (n - 1) / 3;
      const std::uint64_t step = (n - 1) % 3;
      const KeyPair owner = smc_owner(j);
      auto record_key = after.run(after.manager->get_record_key(DHTSchemaDFLT{kSmcSubkeys}, keypair_public_key(owner),
                                                                std::nullopt));
      ASSERT_TRUE(record_key.has_value());
      const OpaqueRecordKey key = record_key->opaque_record_key();
      // A write reads back its own subkey; a close every subkey.
      const ValueSubkey from = step == kSmcSubkeys ? 0 : static_cast<ValueSubkey>(step);
      const ValueSubkey upto = step == kSmcSubkeys ? kSmcSubkeys : static_cast<ValueSubkey>(step + 1);
      for (ValueSubkey s = from; s < upto; ++s) {
        auto got = after.run(local->get_subkey(key, s, false));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_TRUE(got->has_value()) << "record " << j << " lost after report " << n;
        ASSERT_TRUE((*got)->value.has_value()) << "record " << j << " subkey " << s << " lost after report " << n;
        EXPECT_EQ(**(*got)->value, *smc_value(brs0, owner, s, static_cast<ValueSeqNum>(j)));
      }
    }
  }
  EXPECT_GT(rounds_with_reports, 0);
}

}  // namespace
}  // namespace brisel
