// A node started with its own storage manager answers record calls: a record is created, its key
// is the derivation's, and the node's record-key derivation answers.
#include <gtest/gtest.h>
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
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace zantle
