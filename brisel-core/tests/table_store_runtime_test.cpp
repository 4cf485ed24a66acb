// The table store keeps runtime threads free and its tables keep no node alive: a commit that
// waits for a file lock another connection holds leaves its runtime thread serving other tasks,
// and a node whose registry is dropped while a component still holds an open table is freed.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-core/testing/quiet_component.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sqlite/sqlite.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using test::b;
using test::bv;
using test::run;

using TableRuntimeTest = test::OpenTableTest;

TEST_F(TableRuntimeTest, ACommitWaitingOnAFileLockLeavesItsRuntimeThreadFree) {
  // Another connection holds the database's write lock until the test lets go.
  auto other = sqlite::Database::open((dir.path() / "t").string(), sqlite::kOpenReadWrite);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());

  const TableDBTransaction tx = db->transact();
  ASSERT_TRUE(tx.store_now(0, bv("k"), bv("v")));
  boost::asio::io_context io;
  std::atomic<bool> committed{false};
  std::optional<APIResult<void>> commit_result;
  std::promise<bool> probe;  // whether the commit was still waiting when the probe ran
  auto probe_ran = probe.get_future();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        commit_result = co_await tx.commit();
        committed = true;
      },
      boost::asio::detached);
  // Queued behind the commit on the runtime's only thread.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        probe.set_value(!committed.load());
        co_return;
      },
      boost::asio::detached);
  auto runtime = std::async(std::launch::async, [&] {
    RuntimeScope scope(io.get_executor());
    io.run();
  });

  // A commit that held the runtime thread would let the probe run only after the lock wait gave up.
  ASSERT_EQ(probe_ran.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(probe_ran.get());
  ASSERT_TRUE(other->exec("COMMIT").has_value());
  ASSERT_EQ(runtime.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(commit_result.has_value());
  EXPECT_TRUE(commit_result->has_value()) << commit_result->error().to_string();
  EXPECT_EQ(*db->load_now(0, bv("k")), std::optional<Bytes>(b("v")));
}

// A component that keeps a table open, as the routing table and the storage manager do.
class TableHolder final : public testing::QuietComponent {
 public:
  explicit TableHolder(const BriselComponentRegistry& registry) : QuietComponent(registry, "TableHolder") {}

  std::optional<TableDB> table;
};

TEST(TableStoreOwnership, ANodeDroppedWhileAComponentHoldsAnOpenTableIsFreed) {
  test::ScratchDir dir;
  auto config = std::make_shared<BriselConfig>(new_default_config("brisel-test", "", "", dir.str()));
  config->table_store.directory = (dir.path() / "tables").string();
  std::weak_ptr<TableHolder> holder_alive;
  std::weak_ptr<TableStore> store_alive;
  std::weak_ptr<Crypto> crypto_alive;
  {
    BriselComponentRegistry registry(BriselStartupOptions{UpdateCallback{}, config});
    registry.register_component<Crypto>();
    registry.register_with<TableStore>(TableStoreOptions{std::make_shared<test::MemorySecretStore>(), {}});
    registry.register_component<TableHolder>();
    auto store = registry.lookup<TableStore>();
    ASSERT_TRUE(run(store->init()));
    ASSERT_TRUE(run(store->post_init()));
    auto opened = run(store->open("kept", 1));
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE(run(opened->store(0, bv("k"), bv("v"))));
    auto holder = registry.lookup<TableHolder>();
    holder->table = std::move(*opened);
    holder_alive = holder;
    store_alive = store;
    crypto_alive = registry.lookup<Crypto>();
  }
  // The last handle of the registry is gone and nobody released the components: with no cycle
  // through the open table (or the store's own tasks), everything has been freed.
  EXPECT_TRUE(holder_alive.expired());
  EXPECT_TRUE(store_alive.expired());
  EXPECT_TRUE(crypto_alive.expired());
}

}  // namespace
}  // namespace brisel
