// The TableStore component: the device encryption key at start-up, table naming and opening,
// the table list, the wipe on a changed key, deleting, the periodic tasks and shutdown.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/attachment_manager/attachment_manager.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/protected_store/protected_store.hpp"
#include "brisel-core/src/table_store/table_naming.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brisel {
namespace {

using test::b;
using test::bv;
using test::run;

// The settings that start() copies into a node's configuration. Left alone they give a node
// without namespace or password that wipes its tables when the device key does not match.
struct NodeOptions {
  std::string ns;
  std::string password;
  // Unset means the password stays as it is; an empty string means protection is to be removed.
  std::optional<std::string> new_password;
  bool wipe = true;
  bool delete_all = false;
  std::uint32_t max_mb = 64;
};

// Runs one node at a time over a folder and a secret store that outlive it, so calling start()
// again acts as a restart that finds what the last node left behind.
class TableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets = std::make_shared<test::MemorySecretStore>(); }
  void TearDown() override { stop(); }

  // Builds a fresh configuration and registry, then initializes the store. With expect_ok false a
  // failed init is not an error here; the test reads it from init_result.
  std::shared_ptr<TableStore> start(const NodeOptions& o = {}, bool expect_ok = true) {
    // The previous node must flush its table list and let go of its files before another one opens
    // the same folder.
    stop();
    auto config = std::make_shared<BriselConfig>(new_default_config("brisel-test", "", "", dir.str()));
    config->namespace_ = o.ns;
    config->table_store.directory = (dir.path() / "tables").string();
    config->table_store.wipe_on_invalid_device_encryption_key = o.wipe;
    config->table_store.delete_ = o.delete_all;
    config->table_store.max_value_size_mb = o.max_mb;
    config->protected_store.device_encryption_key_password = SecretString(o.password);
    if (o.new_password) config->protected_store.new_device_encryption_key_password = SecretString(*o.new_password);
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    // The in-memory secret store takes the place of the protected store, and the clock reads
    // now_us, so tests decide when a period has passed.
    registry->register_with<TableStore>(TableStoreOptions{secrets, [this] { return now_us.load(); }});
    store = registry->lookup<TableStore>();
    init_result = run(store->init());
    if (expect_ok) {
      EXPECT_TRUE(init_result.has_value()) << init_result.error().to_string();
    }
    return store;
  }
  // Follows the shutdown order: pre_terminate, terminate, then release of the components. Both
  // members are cleared, so a second call, such as TearDown after an explicit stop(), does
  // nothing.
  void stop() {
    if (store) {
      run(store->pre_terminate());
      run(store->terminate());
      store.reset();
    }
    if (registry) {
      registry->release_components();
      registry.reset();
    }
  }
  // Files in a namespace carry its name in front: stored "abc" in "blue" is tables/blue_abc, and
  // without a namespace it is tables/abc.
  std::string table_file(const std::string& stored, const std::string& ns = "") {
    return (dir.path() / "tables" / (ns.empty() ? stored : ns + "_" + stored)).string();
  }
  // at() throws when no key was saved, so a test cannot go on with an empty key by mistake.
  Bytes dek_bytes() { return secrets->entries.at("device_encryption_key"); }

  // Declared first and so destroyed last, after the store and registry that work in it.
  test::ScratchDir dir;
  std::shared_ptr<test::MemorySecretStore> secrets;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  ComponentResult init_result;
  // Microseconds; it moves only when a test adds to it.
  std::atomic<std::uint64_t> now_us{1'000'000};
};

// ---- device encryption key

TEST_F(TableStoreTest, FirstStartMakesAndSavesAnUnprotectedKeyOnce) {
  test::LogCapture logs;
  start();
  EXPECT_EQ(logs.count("no device encryption key", LogLevel::Debug), 1u);
  EXPECT_EQ(logs.count("saving with existing dek password", LogLevel::Debug), 1u);
  EXPECT_EQ(logs.count("no dek password", LogLevel::Debug), 1u);
  EXPECT_EQ(logs.count("saving device encryption key. existed: false", LogLevel::Debug), 1u);
  EXPECT_EQ(logs.count("__brisel_all_tables is empty", LogLevel::Trace), 1u);
  const Bytes stored = dek_bytes();
  // The unprotected form is the four bytes of the kind, "BRS0", followed by 32 more.
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), b("BRS0"));
  EXPECT_TRUE(store->has_encryption_key());
  logs.clear();
  start();  // same configuration: loads, writes nothing
  // Still the single save of the first start: a restart that finds a usable key does not write it
  // again.
  EXPECT_EQ(secrets->saves, 1);
  EXPECT_EQ(logs.count("saving"), 0u);
  EXPECT_EQ(dek_bytes(), stored);
}

TEST_F(TableStoreTest, PasswordChangeAndRemoval) {
  start();
  auto t = *run(store->open("t", 1));
  ASSERT_TRUE(t.store_now(0, bv("k"), bv("v")).has_value());
  t = TableDB(t.unlocked_inner(), 1);
  {
    // The last handle on the table dies with this local, which closes the table before the
    // restarts below.
    auto drop = std::move(t);
  }
  test::LogCapture logs;
  start({.new_password = "pw1"});
  EXPECT_EQ(logs.count("changing dek password", LogLevel::Debug), 1u);
  // 40 bytes longer than the unprotected form of 36. The two lengths are how the later checks tell
  // the forms apart.
  EXPECT_EQ(dek_bytes().size(), 76u);
  const Bytes first = dek_bytes();
  start({.password = "pw1", .new_password = "pw1"});  // saved again with a fresh nonce
  EXPECT_NE(dek_bytes(), first);
  EXPECT_EQ(dek_bytes().size(), 76u);
  start({.password = "pw1"});
  // The old row can still be read, so changing the password wrapped the same device key anew and
  // did not replace it.
  EXPECT_EQ(*run(store->open("t", 1))->load_now(0, bv("k")), std::optional<Bytes>(b("v")));  // same key

  struct Case {
    NodeOptions options;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{.password = ""}, "unprotected device encryption key is not valid"},
      {{.password = "wrong"}, "failed to decrypt device encryption key: Generic: aead::Error"},
  };
  for (const auto& c : refused) {
    start(c.options, false);
    ASSERT_FALSE(init_result.has_value());
    // Compared as a prefix, since the message may carry further text behind it.
    EXPECT_EQ(init_result.error().to_string().rfind(c.error, 0), 0u) << init_result.error().to_string();
  }
  // This start succeeds with "pw1", so the two refused starts left the stored key as it was. The
  // empty new password asks for the unprotected form, and the length drops from 76 to 36.
  start({.password = "pw1", .new_password = ""});  // protection removed
  EXPECT_EQ(dek_bytes().size(), 36u);
  start();
  EXPECT_EQ(*run(store->open("t", 1))->load_now(0, bv("k")), std::optional<Bytes>(b("v")));
}

TEST_F(TableStoreTest, StoredKeyFormsThatAreRefused) {
  struct Case {
    Bytes stored;
    std::string password;
    std::string error;
  };
  // 36 bytes, the right length for an unprotected key, so that the kind is the one thing wrong
  // with it.
  Bytes wrong_kind = b("XYZ0");
  wrong_kind.resize(36, 1);
  // The length of a protected key, offered below without a password.
  Bytes protected_form = b("BRS0");
  protected_form.resize(76, 1);
  // In order: nothing stored, one byte short of a kind, an unknown kind without and with a
  // password, a protected length without a password, and an unprotected length with one. The
  // condition in the last entry holds, as "BRS0" has four bytes, so its value is the 36 bytes from
  // the lambda.
  const std::vector<Case> cases = {
      {{}, "", "device encryption key is not valid"},
      {b("BRS"), "", "device encryption key is not valid"},
      {wrong_kind, "", "unsupported cryptosystem 'XYZ0'"},
      {wrong_kind, "pw", "unsupported cryptosystem 'XYZ0'"},  // the kind is checked before the length
      {protected_form, "", "unprotected device encryption key is not valid"},
      {Bytes(b("BRS0")).size() ? [] { Bytes x = b("BRS0"); x.resize(36, 2); return x; }() : Bytes{}, "pw",
       "password protected device encryption key is not valid"},
  };
  for (const auto& c : cases) {
    // Placed in the secret store directly, so init meets it as if an earlier run had left it
    // there.
    secrets->entries["device_encryption_key"] = c.stored;
    start({.password = c.password}, false);
    ASSERT_FALSE(init_result.has_value());
    EXPECT_EQ(init_result.error().to_string(), c.error);
    EXPECT_FALSE(store->has_encryption_key());
    // Not started: opening is refused.
    EXPECT_EQ(run(store->open("t", 1)).error().kind(), BriselAPIError::Kind::NotInitialized);
  }
  // A load that fails is passed on as an error. It is not treated like an absent key, for which a
  // new one would be made.
  secrets->fail_load = true;
  start({}, false);
  EXPECT_EQ(init_result.error().to_string(), "Generic: vault unavailable");
}

TEST_F(TableStoreTest, SecondInitIsRefused) {
  start();
  auto again = run(store->init());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Already started");
}

// ---- naming and opening

TEST_F(TableStoreTest, NamesAndTheTableList) {
  start({.ns = "blue"});
  // The list is keyed by this longer name. Without a namespace the plain name is the key, as the
  // delete tests show.
  EXPECT_EQ(*store->namespaced_name("t"), "_ns_blue_t");
  struct Case {
    std::string name;
    bool valid;
  };
  // Accepted are letters, digits, '-' and '_', with letters outside ASCII and the empty name among
  // them. Separators, dots and spaces are refused, and so is a lone C3, the first byte of an
  // unfinished UTF-8 sequence.
  for (const auto& c : std::vector<Case>{{"a-b_C9", true},
                                         {"\xC3\xA9\xE8\xA1\xA8", true},  // é表
                                         {"", true},
                                         {"a b", false},
                                         {"a.b", false},
                                         {"a/b", false},
                                         {"a:b", false},
                                         {"..", false},
                                         {"\xC3", false}}) {
    auto r = run(store->open(c.name, 1));
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(r.error(), BriselAPIError::invalid_argument("table name is invalid", "table", c.name));
    }
  }
  // Nine names were tried and three were valid.
  EXPECT_EQ(store->all_table_names().size(), 3u);  // no entry made for an invalid name
  auto t = run(store->open("t", 2));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->opened_column_count(), 2u);
  // The file is not named after the table: the list maps the namespaced name to a generated stored
  // name, and the handle reports that stored name.
  const std::string stored = store->all_table_names().at("_ns_blue_t");
  EXPECT_TRUE(is_stored_table_name(stored)) << stored;
  EXPECT_EQ(t->table_name(), stored);
  // The table list as any SQLite reader sees it: one uncompressed, unencrypted JSON row.
  const std::string json = test::sqlite3_cli(table_file("__brisel_all_tables", "blue"),
                                             "SELECT key || '=' || CAST(value AS TEXT) FROM column_0");
  EXPECT_NE(json.find("all_table_names={"), std::string::npos) << json;
  EXPECT_NE(json.find("\"_ns_blue_t\":\"" + stored + "\""), std::string::npos) << json;
  EXPECT_TRUE(std::filesystem::exists(table_file(stored, "blue")));

  EXPECT_EQ(run(store->open("t", 0)).error(),
            BriselAPIError::invalid_argument("column count must be greater than zero", "column_count", "0"));
}

TEST_F(TableStoreTest, ReopeningAndColumnCounts) {
  start();
  auto t2 = *run(store->open("t", 2));
  // Asking for fewer columns than are open is allowed. The count belongs to the handle, while the
  // open table behind it is shared.
  auto t1 = run(store->open("t", 1));
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(t1->opened_column_count(), 1u);
  EXPECT_EQ(t1->unlocked_inner(), t2.unlocked_inner());  // the same open table
  auto t3 = run(store->open("t", 3));
  ASSERT_FALSE(t3.has_value());
  EXPECT_EQ(t3.error(), BriselAPIError::generic("database must be closed before increasing column count 2 -> 3"));
  ASSERT_TRUE(t2.store_now(1, bv("k"), bv("v")).has_value());
  // Overwriting the result with an error destroys the handle inside it. Together with the move
  // below no handle is left, which is what closes the table.
  t1 = Err(BriselAPIError::not_initialized());
  { auto drop = std::move(t2); }
  EXPECT_EQ(store->open_table_count(), 0u);
  auto again = run(store->open("t", 3));
  ASSERT_TRUE(again.has_value());
  // With the table closed, opening it with 3 columns extends the existing file from 2.
  EXPECT_EQ(*again->unlocked_inner()->database()->num_columns(), 3u);
  { auto drop = std::move(*again); }
  // Fewer columns than the file has: the key check still covers every column.
  auto one = run(store->open("t", 1));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->opened_column_count(), 1u);
  // The file has 3 columns, but this handle was opened with 1, so index 1 is already out of its
  // range.
  EXPECT_EQ(one->check_column(1).error().message(), "Column exceeds opened column count 1 >= 1");
}

TEST_F(TableStoreTest, ChangedDeviceKeyWipesTheNamespace) {
  start({.ns = "home"});
  // Only "t" is opened again after the key change; "u" is there to show that the wipe reaches
  // tables nobody has opened.
  for (std::string name : {"t", "u"}) {
    auto t = *run(store->open(name, 2));
    ASSERT_TRUE(t.store_now(0, bv("k0"), bv("v")).has_value());
    ASSERT_TRUE(t.store_now(1, bv("k1"), bv("v")).has_value());
  }
  const auto old_names = store->all_table_names();
  // Another namespace in the same folder must survive the wipe.
  start({.ns = "work"});
  ASSERT_TRUE(run(store->open("w", 1))->store_now(0, bv("k"), bv("keep")).has_value());
  // Both namespaces share this fixture's secret store, so this is the key that the tables of
  // "home" were written under as well.
  const Bytes work_key = dek_bytes();
  stop();

  // The protected store lost the key: start-up makes a new one, the mismatch shows at open.
  secrets->entries.clear();
  test::LogCapture logs;
  start({.ns = "home"});
  // Opening succeeds although the stored keys cannot be decrypted: the mismatch is found here, the
  // namespace is wiped, and the caller gets a new, empty table.
  auto t = run(store->open("t", 2));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  // The check goes through both columns, one warning each; the summary below names the first that
  // failed.
  EXPECT_EQ(logs.count("col 0: get_keys failed", LogLevel::Warn), 1u);
  EXPECT_EQ(logs.count("col 1: get_keys failed", LogLevel::Warn), 1u);
  EXPECT_EQ(logs.count("has invalid encryption key (col 0 failed: Generic: idx=0", LogLevel::Warn), 1u);
  EXPECT_EQ(logs.count("wiping all tables in namespace 'home' and starting fresh", LogLevel::Warn), 1u);
  // Both tables with their -wal/-shm companions (if any remained) and the table list.
  EXPECT_EQ(logs.count("wiped ", LogLevel::Warn), 1u);
  EXPECT_EQ(*t->get_keys_now(0), std::vector<Bytes>{});
  // The recreated table gets a new stored name, so it does not reuse the old file.
  EXPECT_NE(store->all_table_names().at("_ns_home_t"), old_names.at("_ns_home_t"));
  // Dropped from the list and not recreated until somebody opens it.
  EXPECT_FALSE(store->all_table_names().contains("_ns_home_u"));
  EXPECT_FALSE(std::filesystem::exists(table_file(old_names.at("_ns_home_u"), "home")));
  EXPECT_EQ(*run(store->open("u", 2))->get_keys_now(0), std::vector<Bytes>{});
  stop();

  // With the old key back, the row in "work" still decrypts, so the wipe of "home" left the
  // neighbouring files alone.
  secrets->entries["device_encryption_key"] = work_key;
  start({.ns = "work"});
  EXPECT_EQ(*run(store->open("w", 1))->load_now(0, bv("k")), std::optional<Bytes>(b("keep")));
}

TEST_F(TableStoreTest, ChangedDeviceKeyWithWipeDisabledRefusesAndKeepsEverything) {
  start();
  // The handle is a temporary and is gone at the end of the statement, so stop() finds no open
  // table.
  ASSERT_TRUE(run(store->open("t", 1))->store_now(0, bv("k"), bv("v")).has_value());
  const auto names = store->all_table_names();
  stop();
  const Bytes good = secrets->entries.at("device_encryption_key");
  secrets->entries.clear();
  test::LogCapture logs;
  start({.wipe = false});
  // The second attempt shows that a refusal changes nothing: it fails in the same way and logs its
  // own error, hence the 2 counted below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto t = run(store->open("t", 1));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), BriselAPIError::Kind::NotInitialized);
  }
  EXPECT_EQ(logs.count("wipe_on_invalid_device_encryption_key=false, refusing to wipe namespace ''", LogLevel::Error), 2u);
  EXPECT_EQ(store->all_table_names(), names);
  // A table that failed its key check is not kept among the open ones.
  EXPECT_EQ(store->open_table_count(), 0u);
  secrets->entries["device_encryption_key"] = good;
  start();
  EXPECT_EQ(*run(store->open("t", 1))->load_now(0, bv("k")), std::optional<Bytes>(b("v")));
}

TEST_F(TableStoreTest, DeleteTables) {
  start();
  // Deleting a table that does not exist is an answer, false, and not an error. An invalid name,
  // further down, is an error.
  EXPECT_EQ(*run(store->delete_("never")), false);
  auto t = run(store->open("t", 1));
  const std::string stored = store->all_table_names().at("t");
  EXPECT_EQ(run(store->delete_("t")).error(), BriselAPIError::generic("Not deleting table that is still opened"));
  // Destroys the handle held in the result; deletion is refused while one exists.
  t = Err(BriselAPIError::not_initialized());
  EXPECT_EQ(*run(store->delete_("t")), true);
  EXPECT_FALSE(std::filesystem::exists(table_file(stored)));
  EXPECT_FALSE(store->all_table_names().contains("t"));
  // Read from the file with no tick or flush in between: the deletion itself wrote the emptied
  // list to disk.
  EXPECT_EQ(test::sqlite3_cli(table_file("__brisel_all_tables"), "SELECT CAST(value AS TEXT) FROM column_0"), "{}\n");
  EXPECT_EQ(*run(store->delete_("t")), false);
  EXPECT_EQ(run(store->delete_("a b")).error().kind(), BriselAPIError::Kind::InvalidArgument);

  // An entry without a file.
  { auto u = run(store->open("u", 1)); }
  // Takes the file away behind the store's back. Deleting then returns false because there was no
  // table to remove, yet it warns and clears the stale entry.
  std::filesystem::remove(table_file(store->all_table_names().at("u")));
  test::LogCapture logs;
  EXPECT_EQ(*run(store->delete_("u")), false);
  EXPECT_EQ(logs.count("table existed in name table but not in storage: u : ", LogLevel::Warn), 1u);
  EXPECT_FALSE(store->all_table_names().contains("u"));
}

TEST_F(TableStoreTest, DeleteOptionRemovesEveryTableButKeepsTheKey) {
  start();
  for (std::string name : {"a", "b"}) ASSERT_TRUE(run(store->open(name, 1))->store_now(0, bv("k"), bv("v")).has_value());
  const auto names = store->all_table_names();
  const Bytes key = dek_bytes();
  stop();
  test::LogCapture logs;
  start({.delete_all = true});
  EXPECT_EQ(logs.count("TableStore config 'delete' enabled: deleting all tables", LogLevel::Debug), 1u);
  // One line for each of the tables "a" and "b".
  EXPECT_EQ(logs.count("deleting table: ", LogLevel::Debug), 2u);
  EXPECT_TRUE(store->all_table_names().empty());
  for (const auto& [name, stored] : names) EXPECT_FALSE(std::filesystem::exists(table_file(stored)));
  EXPECT_EQ(dek_bytes(), key);
  // The name can be used again at once and opens an empty table.
  EXPECT_EQ(*run(store->open("a", 1))->load_now(0, bv("k")), std::nullopt);
}

// ---- tasks and shutdown

TEST_F(TableStoreTest, FlushAndCleanupRunOnTheirPeriods) {
  start();
  run(store->post_init());
  auto t = *run(store->open("t", 1));
  const std::string list = table_file("__brisel_all_tables");
  // SQLite's write-ahead log sits beside the database file. It grows with writes, so its size
  // shows whether the cleanup has run.
  const std::string wal = table_file(store->all_table_names().at("t")) + "-wal";
  // Looks at the file and not at the store's memory. The quotes keep a name from matching inside a
  // longer one.
  auto disk_has = [&](const std::string& name) {
    return test::sqlite3_cli(list, "SELECT CAST(value AS TEXT) FROM column_0").find("\"" + name + "\"") !=
           std::string::npos;
  };
  auto wal_size = [&] { return std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0; };

  // It also starts both periods, so the times below count from here.
  run(store->tick());  // the first tick runs both
  (void)store->name_get_or_create("x1");  // in memory only, until a flush
  ASSERT_TRUE(t.store_now(0, bv("k"), bv("v")).has_value());
  ASSERT_GT(wal_size(), 0u);
  // 59 s after the first tick, one second short of the flush period; the next step reaches 60 s.
  now_us += 59'000'000;
  run(store->tick());
  EXPECT_FALSE(disk_has("x1"));
  now_us += 1'000'000;
  run(store->tick());
  EXPECT_TRUE(disk_has("x1"));
  EXPECT_GT(wal_size(), 0u);  // compaction not due yet
  now_us += 540'000'000;      // 600 s after the first tick
  run(store->tick());
  // The cleanup has emptied the log, so its size is 0, or the file is gone, which wal_size()
  // counts the same way.
  EXPECT_EQ(wal_size(), 0u);
}

// The node's tick arrives as a TickEvent from post_init until pre_terminate.
TEST_F(TableStoreTest, TickEventRunsTickUntilPreTerminate) {
  struct Marker {};
  start();
  const std::string list = table_file("__brisel_all_tables");
  auto disk_has = [&](const std::string& name) {
    return test::sqlite3_cli(list, "SELECT CAST(value AS TEXT) FROM column_0").find("\"" + name + "\"") !=
           std::string::npos;
  };
  // Both flags start at the opposite of what is expected, so a body that stops early cannot pass
  // the checks.
  bool on_disk_while_subscribed = false;
  bool on_disk_after_unsubscribe = true;
  run([&]() -> boost::asio::awaitable<void> {
    EventBus bus = store->event_bus();
    // The fixture initializes the store alone and not the whole registry, so the bus has to be
    // started and shut down by hand.
    EXPECT_TRUE(bus.startup().has_value());
    // Replaced before each tick; the marker's handler sets the current one.
    WaitableValue<bool> marker_seen;
    auto marker_sub = bus.subscribe<Marker>([&](std::shared_ptr<const Marker>) -> boost::asio::awaitable<void> {
      marker_seen.set(true);
      co_return;
    });
    // Events are dispatched in order, one at a time: once the marker is seen the tick is done.
    auto tick_and_wait = [&]() -> boost::asio::awaitable<void> {
      // A fresh value for each round: the one set by the previous marker would let the wait below
      // return before this tick was handled.
      marker_seen = WaitableValue<bool>{};
      const auto seen = marker_seen;
      // The marker is posted behind the tick, so its handler runs after the tick's, if there is
      // one. This also works once the store has unsubscribed, when nothing else would signal that
      // the tick has passed.
      EXPECT_TRUE(bus.post(TickEvent{std::nullopt, now_us.load()}).has_value());
      EXPECT_TRUE(bus.post(Marker{}).has_value());
      EXPECT_TRUE(co_await timeout(10'000, seen.wait())) << "the marker after the tick never came";
    };

    EXPECT_TRUE((co_await store->post_init()).has_value());
    (void)store->name_get_or_create("x1");
    co_await tick_and_wait();
    on_disk_while_subscribed = disk_has("x1");

    // Drops the subscription while the store itself is still running, so "x2" can be added and
    // flushed by a direct tick() at the end.
    co_await store->pre_terminate();
    (void)store->name_get_or_create("x2");
    now_us += 60'000'000;  // a flush is due
    co_await tick_and_wait();
    on_disk_after_unsubscribe = disk_has("x2");
    bus.unsubscribe(marker_sub);
    co_await bus.shutdown();
  }());
  EXPECT_TRUE(on_disk_while_subscribed);
  EXPECT_FALSE(on_disk_after_unsubscribe);
  run(store->tick());  // the flush was due: only the subscription was missing
  EXPECT_TRUE(disk_has("x2"));
}

TEST_F(TableStoreTest, TerminateFlushesForgetsAndRunsOnce) {
  start();
  // Kept open across terminate on purpose; the table opened next is closed again and must not be
  // the one the warning starts with.
  auto held = *run(store->open("held", 1));
  { auto released = run(store->open("released", 1)); }
  (void)store->name_get_or_create("late");
  test::LogCapture logs;
  run(store->pre_terminate());  // without post_init: nothing to do
  // Writes the list, which by now has "late" in memory, and then forgets the key, the names and
  // the open tables.
  run(store->terminate());
  EXPECT_EQ(logs.count("all open databases should have been closed: {\"" + held.table_name() + "\"", LogLevel::Warn), 1u);
  EXPECT_NE(test::sqlite3_cli(table_file("__brisel_all_tables"), "SELECT CAST(value AS TEXT) FROM column_0").find("late"),
            std::string::npos);
  EXPECT_FALSE(store->has_encryption_key());
  EXPECT_TRUE(store->all_table_names().empty());
  EXPECT_EQ(store->open_table_count(), 0u);
  // The holder's handle keeps working.
  EXPECT_TRUE(held.store_now(0, bv("k"), bv("v")).has_value());
  EXPECT_EQ(*held.load_now(0, bv("k")), std::optional<Bytes>(b("v")));
  logs.clear();
  // The one error line is the whole effect of a second call; the line count below rules out a
  // repeated flush message or warning.
  run(store->terminate());
  EXPECT_EQ(logs.count("table store is already shut down", LogLevel::Error), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(run(store->open("t", 1)).error().kind(), BriselAPIError::Kind::NotInitialized);
  EXPECT_EQ(run(store->delete_("t")).error().kind(), BriselAPIError::Kind::NotInitialized);
  run(store->tick());  // runs nothing
  // Cleared by hand so that TearDown does not terminate the store once more.
  store.reset();
}

TEST_F(TableStoreTest, TerminateBeforeInitDoesNothing) {
  // Built by hand because start() runs init, which this test has to leave out.
  auto config = std::make_shared<BriselConfig>(new_default_config("brisel-test", "", "", dir.str()));
  config->table_store.directory = (dir.path() / "tables").string();
  BriselComponentRegistry reg(BriselStartupOptions{UpdateCallback{}, config});
  reg.register_with<TableStore>(TableStoreOptions{secrets, {}});
  test::LogCapture logs;
  run(reg.lookup<TableStore>()->terminate());
  // The same message as for a repeated terminate: a store that was not started counts as shut
  // down.
  EXPECT_EQ(logs.count("table store is already shut down", LogLevel::Error), 1u);
  reg.release_components();
}

TEST_F(TableStoreTest, ConcurrentFlushesNeverLeaveAnOlderList) {
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Every new name is followed by a flush, so flushes from four threads overlap. If one could
      // write an older snapshot after a newer one, some of the 80 names would be missing at the
      // end.
      for (int i = 0; i < 20; ++i) {
        (void)store->name_get_or_create(fmt::format("t{}_{}", t, i));
        store->flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read without a tick or a terminate, so the list on disk comes from the threads' own flushes.
  const std::string on_disk = test::sqlite3_cli(table_file("__brisel_all_tables"), "SELECT CAST(value AS TEXT) FROM column_0");
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 20; ++i) EXPECT_NE(on_disk.find(fmt::format("\"t{}_{}\"", t, i)), std::string::npos);
}

// With the node's own protected store (its insecure fallback file): the key survives restarts
// and the file that holds it is private to the user.
TEST_F(TableStoreTest, KeyLivesInTheProtectedStore) {
  // Like start(), but with the real ProtectedStore registered and no secret store injected. Both
  // calls use the same folders, so the second registry is a restart of the first.
  auto make = [&](std::optional<std::string> new_password, std::string password) {
    auto config = std::make_shared<BriselConfig>(new_default_config("brisel-test", "", "", dir.str(), dir.str()));
    config->namespace_ = "ps";
    config->table_store.directory = (dir.path() / "tables").string();
    config->protected_store.directory = (dir.path() / "pstore").string();
    config->protected_store.always_use_insecure_storage = true;
    config->protected_store.device_encryption_key_password = SecretString(password);
    if (new_password) config->protected_store.new_device_encryption_key_password = SecretString(*new_password);
    BriselComponentRegistry reg(BriselStartupOptions{UpdateCallback{}, config});
    reg.register_component<ProtectedStore>();
    reg.register_component<Crypto>();
    reg.register_with<TableStore>(TableStoreOptions{});
    return reg;
  };
  Runtime runtime(1);  // the registry's event bus runs a task of its own
  auto reg = make(std::nullopt, "");
  auto init = runtime.block_on(reg.registry_init());
  ASSERT_TRUE(init.has_value()) << init.error().to_string();
  auto ts = reg.lookup<TableStore>();
  // The handle is a temporary, so the table is closed again before shutdown.
  ASSERT_TRUE(runtime.block_on(ts->open("t", 1))->store_now(0, bv("k"), bv("v")).has_value());
  runtime.block_on(reg.registry_pre_terminate());
  runtime.block_on(reg.registry_terminate());
  reg.release_components();

  const auto file = dir.path() / "pstore" / protected_store_fallback_file_name("ps");
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits: the owner may read and write, group and others have no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = make(std::nullopt, "");
  ASSERT_TRUE(runtime.block_on(again.registry_init()).has_value());
  // The row decrypts in a new registry, so the key was read back from the file and not made anew.
  EXPECT_EQ(*runtime.block_on(again.lookup<TableStore>()->open("t", 1))->load_now(0, bv("k")),
            std::optional<Bytes>(b("v")));
  runtime.block_on(again.registry_pre_terminate());
  runtime.block_on(again.registry_terminate());
  again.release_components();
}

}  // namespace
}  // namespace brisel
