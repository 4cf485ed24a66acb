// A node started with its own storage manager answers record calls: a record is created, its key
// is the derivation's, and the node's record-key derivation answers. Started under a permissive
// umask, everything it leaves on disk is its owner's only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "src/backend/backend_worker.hpp"

namespace zantle {
namespace {

TEST(BackendNodeStorage, RecordCallsReachTheNodesStorageManager) {
  const auto home = std::filesystem::temp_directory_path() / ("zantle-store-" + std::to_string(::getpid()));
  const mode_t saved_umask = ::umask(0);
  struct RestoreUmask {
    mode_t m;
    ~RestoreUmask() { ::umask(m); }
  } restore{saved_umask};
  auto config = node_configuration(home);
  ASSERT_TRUE(config) << config.error();
  brisel::Runtime runtime(2);
  auto api = runtime.block_on(brisel::api_startup([](brisel::BriselUpdate) {}, *config));
  ASSERT_TRUE(api) << api.error().to_string();
  auto routing = api->routing_context();
  ASSERT_TRUE(routing);

  const brisel::DHTSchema schema = brisel::DHTSchemaDFLT{1};
  const auto owner = brisel::standalone_brs0().generate_keypair();
  auto created = runtime.block_on(routing->create_dht_record(brisel::CRYPTO_KIND_BRS0, schema, owner));
  ASSERT_TRUE(created) << created.error().to_string();

  auto key = runtime.block_on(api->get_dht_record_key(schema, brisel::keypair_public_key(owner), std::nullopt));
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->opaque, created->key.opaque);
  EXPECT_TRUE(runtime.block_on(routing->close_dht_record(created->key)));

  runtime.block_on(api->shutdown());
  // Every folder the node made is 0700 and every file 0600 (the table store's databases, their
  // WAL and shared memory, the key files), umask 0 notwithstanding.
  std::size_t files = 0;
  struct stat top {};
  ASSERT_EQ(::stat(home.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    }
  }
  EXPECT_GT(files, 0u);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace zantle
