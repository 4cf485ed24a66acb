// The storage binding: key text form, SQLite schema and settings as the sqlite3 tool sees them,
// atomic write batches, and what deleting and wiping may touch.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/table_store/native/key_value_database.hpp"
#include "brisel-core/src/table_store/native/native_table_storage.hpp"
#include "brisel-core/src/table_store/table_naming.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

using test::b;
using test::bv;
using test::sqlite3_cli;

TEST(TableStoreKeyText, EncodesAndDecodes) {
  struct Case {
    Bytes key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x00, 'a', '$'}, "$00a$24"},
      {b("plain key ~!"), "plain key ~!"},
      {{0x1F, 0x20, 0x7E, 0x7F, 0xFF}, "$1F ~$7F$FF"},
      {b("100%_\\"), "100%_\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_to_text(c.key), c.text);
    auto back = key_from_text(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.key);
  }
  // Lower-case digits read back; a '$' without two hex digits is unreadable.
  EXPECT_EQ(key_from_text("$ff$0a"), (Bytes{0xFF, 0x0A}));
  for (std::string_view bad : {"$", "$1", "a$G0", "$$00", "x$0"}) EXPECT_FALSE(key_from_text(bad).has_value()) << bad;
}

// Letters (the Alphabetic property) and numbers (Nd, Nl, No) of every script, '-' and '_'.
TEST(TableNames, LettersAndNumbersOfEveryKind) {
  struct Case {
    const char* name;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"a-b_C9", true},
           {"", true},
           {"\xC3\xA9\xE8\xA1\xA8", true},      // é表: Ll, Lo
           {"x\xD9\xA0", true},                  // U+0660 ARABIC-INDIC DIGIT ZERO: Nd
           {"\xE2\x85\xA0", true},              // U+2160 ROMAN NUMERAL ONE: Nl
           {"t\xC2\xB2", true},                  // U+00B2 SUPERSCRIPT TWO: No
           {"\xC2\xBD", true},                   // U+00BD VULGAR FRACTION ONE HALF: No
           {"\xE2\x91\xA0", true},              // U+2460 CIRCLED DIGIT ONE: No
           {"\xF0\x9F\x84\x8C", true},         // U+1F10C, the last No of Unicode 14
           {"\xCD\x85", true},                   // U+0345, a mark with the Alphabetic property
           {"\xC3\x97", false},                  // U+00D7 MULTIPLICATION SIGN: Sm
           {"\xC2\xA0", false},                  // U+00A0 NO-BREAK SPACE
           {"\xF0\x9F\x84\x8D", false},        // U+1F10D, just past the No range: So
           {"\xF0\x9F\x98\x80", false},        // U+1F600, an emoji
           {"a.b", false},
           {"a/b", false},
           {"\xC3", false},                       // truncated UTF-8
           {"\xC0\xB2", false},                  // overlong encoding of '2'
       }) {
    EXPECT_EQ(is_valid_table_name(c.name), c.valid) << c.name;
  }
}

TEST(TableStoreKeyText, PrefixPatternEscapesWildcards) {
  EXPECT_EQ(prefix_pattern(bv("a%b_c\\")), "a\\%b\\_c\\\\%");
  EXPECT_EQ(prefix_pattern(Bytes{0x00}), "$00%");
}

class KeyValueDatabaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<KeyValueDatabase> open(std::uint32_t cols, const std::string& name = "db") {
    auto db = KeyValueDatabase::open((dir.path() / name).string(), cols);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
    return db ? *db : nullptr;
  }
  test::ScratchDir dir;
};

TEST_F(KeyValueDatabaseTest, SchemaAndColumnGrowthAsSqliteSeesIt) {
  const std::string path = (dir.path() / "db").string();
  { auto db = open(3); }
  EXPECT_EQ(sqlite3_cli(path, "SELECT value FROM control WHERE key='columns'"), "3\n");
  EXPECT_EQ(sqlite3_cli(path, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'column%' ORDER BY name"),
            "column_0\ncolumn_1\ncolumn_2\n");
  EXPECT_EQ(sqlite3_cli(path, "SELECT sql FROM sqlite_master WHERE name='control'"),
            "CREATE TABLE control (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value TEXT)\n");
  EXPECT_EQ(sqlite3_cli(path, "SELECT sql FROM sqlite_master WHERE name='column_1'"),
            "CREATE TABLE column_1 (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, value BLOB)\n");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode"), "wal\n");
  {
    auto db = open(5);
    EXPECT_EQ(*db->num_columns(), 5u);
  }
  EXPECT_EQ(sqlite3_cli(path, "SELECT value FROM control WHERE key='columns'"), "5\n");
  {
    auto db = open(2);  // fewer: nothing changes, the file keeps the largest count
    EXPECT_EQ(*db->num_columns(), 5u);
  }
  EXPECT_EQ(sqlite3_cli(path, "SELECT value FROM control WHERE key='columns'"), "5\n");
  EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'column%'"), "5\n");
}

// The stored column count sizes what an open handle allocates: a damaged count that claims
// column tables the file lacks is refused with a clear error, and the file is left as it was.
TEST_F(KeyValueDatabaseTest, DamagedColumnCountIsRefusedBeforeAllocating) {
  const std::string path = (dir.path() / "db").string();
  {
    auto db = open(2);
    DBTransaction tx;
    tx.put(1, bv("k"), bv("v"));
    ASSERT_TRUE(db->write(std::move(tx)).has_value());
  }
  for (const char* claimed : {"4294967295", "3"}) {
    sqlite3_cli(path, fmt::format("UPDATE control SET value='{}' WHERE key='columns'", claimed));
    ASSERT_EQ(sqlite3_cli(path, "SELECT value FROM control WHERE key='columns'"), std::string(claimed) + "\n");
    auto db = KeyValueDatabase::open(path, 1);
    ASSERT_FALSE(db.has_value()) << claimed;
    EXPECT_EQ(db.error().to_string(),
              fmt::format("table file is damaged: control row 'columns' is {} but 2 column tables exist "
                          "(sqlite error 11)",
                          claimed));
    EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM column_1"), "1\n");  // nothing lost
  }
  // A count that is not a number counts as none: the open restores it from what is asked.
  sqlite3_cli(path, "UPDATE control SET value='many' WHERE key='columns'");
  auto db = open(2);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(*db->num_columns(), 2u);
  EXPECT_EQ(*db->get(1, bv("k")), b("v"));
}

// While a connection closes on another thread (the last handle of a table dropped there) it
// holds the file's lock for a moment; opening the table again then waits for it instead of
// failing "database is locked". The holder lets go only once the open has started and is seen
// still unfinished; the open must then finish, successfully, after the release.
TEST_F(KeyValueDatabaseTest, OpenWaitsForALockHeldForAMoment) {
  const std::string path = (dir.path() / "db").string();
  { auto db = open(1); }
  auto other = sqlite::Database::open(path, sqlite::kOpenReadWrite);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("PRAGMA locking_mode = EXCLUSIVE; PRAGMA user_version = 1").has_value());
  std::promise<void> opening, returned;
  std::atomic<bool> released{false};
  bool returned_while_held = false;
  std::thread closer([&] {
    const bool started = opening.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // An open that does not wait returns at once with "database is locked"; give it 200 ms to do so.
    returned_while_held =
        !started || returned.get_future().wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    released = true;
    other->close();
  });
  opening.set_value();
  auto db = KeyValueDatabase::open(path, 1);
  const bool returned_after_release = released;
  returned.set_value();
  closer.join();
  EXPECT_FALSE(returned_while_held);
  EXPECT_TRUE(returned_after_release);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
}

TEST_F(KeyValueDatabaseTest, RowsAreStoredInKeyTextFormAsBlobs) {
  const std::string path = (dir.path() / "db").string();
  {
    auto db = open(1);
    DBTransaction t;
    t.put(0, Bytes{0x00, 'a', '$'}, Bytes{1, 2, 3});
    ASSERT_TRUE(db->write(std::move(t)).has_value());
  }
  EXPECT_EQ(sqlite3_cli(path, "SELECT key, typeof(value), hex(value) FROM column_0"), "$00a$24|blob|010203\n");
}

TEST_F(KeyValueDatabaseTest, AutoVacuumIsTurnedOffOnOpen) {
  // A file made elsewhere with auto-vacuum on: the mode must really end up off.
  const std::string path = (dir.path() / "db").string();
  sqlite3_cli(path, "PRAGMA auto_vacuum=FULL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  ASSERT_EQ(sqlite3_cli(path, "PRAGMA auto_vacuum"), "1\n");
  { auto db = open(1); }
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA auto_vacuum"), "0\n");
  EXPECT_EQ(sqlite3_cli(path, "SELECT x FROM t"), "1\n");
}

TEST_F(KeyValueDatabaseTest, ReadsListsPrefixesAndDeleteReturning) {
  auto db = open(2);
  DBTransaction t;
  for (std::string_view k : {"a%1", "a%2", "ab", "A%3", "b"}) t.put(1, bv(k), bv(k));
  ASSERT_TRUE(db->write(std::move(t)).has_value());
  auto keys = db->keys(1, bv("a%"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 2u);  // literal '%', case-sensitive
  EXPECT_TRUE(*db->has_prefix(1, bv("A%")));
  EXPECT_FALSE(*db->has_prefix(1, bv("a_")));
  EXPECT_EQ(db->keys(1)->size(), 5u);
  EXPECT_EQ(db->keys(0)->size(), 0u);
  auto old = db->delete_and_return(1, bv("ab"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, std::optional<Bytes>(b("ab")));
  EXPECT_EQ(*db->delete_and_return(1, bv("ab")), std::nullopt);
  EXPECT_EQ(*db->get(1, bv("ab")), std::nullopt);
  DBTransaction p;
  p.delete_prefix(1, bv("a%"));
  ASSERT_TRUE(db->write(std::move(p)).has_value());
  EXPECT_EQ(db->keys(1)->size(), 2u);
  EXPECT_FALSE(db->get(2, bv("x")).has_value());  // no such column
}

TEST_F(KeyValueDatabaseTest, FailedBatchChangesNothingAndHandsTheBatchBack) {
  auto db = open(1);
  DBTransaction seed;
  seed.put(0, bv("keep"), bv("old"));
  ASSERT_TRUE(db->write(std::move(seed)).has_value());
  DBTransaction t;
  t.put(0, bv("keep"), bv("new"));
  t.put(0, bv("other"), bv("secret-value"));
  t.delete_key(0, bv("keep"));
  db->inject_write_failure_at(3);
  auto r = db->write(std::move(t));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().transaction.ops.size(), 3u);
  EXPECT_EQ(r.error().to_string().rfind("TransactionError { error: ", 0), 0u);
  const std::string debug = r.error().debug_string();
  EXPECT_NE(debug.find("Insert { col: 0, key: [107, 101, 101, 112] }"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("secret"), std::string::npos);                            // values never printed
  EXPECT_EQ(debug.find("[115, 101, 99, 114, 101, 116"), std::string::npos);  // not even as numbers
  EXPECT_EQ(*db->get(0, bv("keep")), std::optional<Bytes>(b("old")));
  EXPECT_EQ(*db->get(0, bv("other")), std::nullopt);
}

class NativeStorageTest : public ::testing::Test {
 protected:
  NativeTableStorage storage(std::string ns) {
    return NativeTableStorage([this, ns]() {
      TableStoreConfig c;
      c.directory = (dir.path() / "tables").string();
      c.namespace_name = ns;
      return c;
    });
  }
  void touch(const std::string& name) { std::ofstream(dir.path() / "tables" / name) << "x"; }
  bool exists(const std::string& name) { return std::filesystem::exists(dir.path() / "tables" / name); }
  test::ScratchDir dir;
};

TEST_F(NativeStorageTest, FileNamesFollowTheNamespace) {
  auto home = storage("home");
  auto path = home.database_path("__brisel_all_tables");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (dir.path() / "tables" / "home___brisel_all_tables").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tables"));  // created with its parents
  EXPECT_EQ(*storage("").database_path("__brisel_all_tables"), (dir.path() / "tables" / "__brisel_all_tables").string());
}

TEST_F(NativeStorageTest, NamesThatCouldLeaveTheFolderAreRefused) {
  for (std::string ns : {"../x", "a/b", "..", "a b"}) {
    auto s = storage(ns);
    auto r = s.database_path("table");
    ASSERT_FALSE(r.has_value()) << ns;
    EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::InvalidArgument);
    EXPECT_FALSE(s.delete_all_in_namespace().has_value()) << ns;
  }
  EXPECT_FALSE(storage("").database_path("../escape").has_value());
  EXPECT_FALSE(storage("").database_path("").has_value());
}

TEST_F(NativeStorageTest, DeleteDatabaseTrueThenFalse) {
  auto s = storage("home");
  test::LogCapture logs;
  { auto db = s.open_database("t1", 1); ASSERT_TRUE(db.has_value()); }
  EXPECT_EQ(*s.delete_database("t1"), true);
  EXPECT_EQ(*s.delete_database("t1"), false);
  EXPECT_EQ(logs.count("TableStore::delete 't1' at path", LogLevel::Debug), 1u);
  EXPECT_EQ(logs.count("not deleted", LogLevel::Debug), 1u);
}

TEST_F(NativeStorageTest, NamespaceWipeRemovesOnlyWholeNamesOfThatNamespace) {
  const std::string s1(43, 'A');
  const std::string s2 = std::string(42, 'b') + "_";
  std::filesystem::create_directories(dir.path() / "tables");
  // Files of namespace "home".
  for (const auto& n : {"home_" + s1, "home_" + s1 + "-wal", "home_" + s1 + "-shm", "home_" + s2,
                        std::string("home___brisel_all_tables")})
    touch(n);
  // Not of "home": other namespaces (also one that begins with "home_"), odd names, no namespace.
  const std::vector<std::string> keep = {"work_" + s1, "home", "home_a", "home_b_" + s1, s1,
                                         "__brisel_all_tables", "home_" + s1 + ".bak", "home_x___brisel_all_tables"};
  for (const auto& n : keep) touch(n);
  std::filesystem::create_directories(dir.path() / "tables" / ("home_" + std::string(43, 'D')));

  test::LogCapture logs;
  auto removed = storage("home").delete_all_in_namespace();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 5u);
  EXPECT_EQ(logs.count("delete_all_in_namespace: removed", LogLevel::Debug), 5u);
  EXPECT_EQ(logs.count("delete_all_in_namespace: failed to remove", LogLevel::Warn), 1u);  // the folder
  for (const auto& n : keep) EXPECT_TRUE(exists(n)) << n;

  // Namespace "home_b" is not touched by a wipe of "home", and an empty namespace takes only
  // the un-prefixed files.
  auto removed_empty = storage("").delete_all_in_namespace();
  ASSERT_TRUE(removed_empty.has_value());
  EXPECT_EQ(*removed_empty, 2u);  // s1 and __brisel_all_tables
  EXPECT_TRUE(exists("home_b_" + s1));
  EXPECT_TRUE(exists("work_" + s1));
  EXPECT_EQ(*storage("gone").delete_all_in_namespace(), 0u);
}

// Another account on the machine must read nothing the node keeps, whatever umask it was started with:
// the folders it makes are 0700 and every database file, its WAL and shared memory included, 0600.
TEST_F(NativeStorageTest, FoldersAndFilesAreOwnerOnlyUnderAPermissiveUmask) {
  const mode_t saved = ::umask(0);
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{saved};
  const auto folder = dir.path() / "tables";
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto nested = NativeTableStorage([&]() {
    TableStoreConfig c;
    c.directory = (folder / "inner").string();
    c.namespace_name = "home";
    return c;
  });
  auto db = nested.open_database("t1", 1);
  ASSERT_TRUE(db.has_value());
  auto batch = (*db)->transaction();
  batch.put(0, "k", bv("v"));
  ASSERT_TRUE((*db)->write(std::move(batch)).has_value());
  const auto file = folder / "inner" / "home_t1";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "inner"), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto p = file.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  db->reset();

  // Files an older build left readable are narrowed when opened again.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto p = file.string() + suffix;
    if (std::filesystem::exists(p)) {
      ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    }
  }
  auto again = nested.open_database("t1", 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*(*again)->get(0, bv("k")), std::optional<Bytes>(b("v")));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto p = file.string() + suffix;
    if (std::filesystem::exists(p)) {
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
}

TEST_F(NativeStorageTest, MissingFolderWipesNothing) {
  auto s = NativeTableStorage([this]() {
    TableStoreConfig c;
    c.directory = (dir.path() / "does-not-exist").string();
    return c;
  });
  EXPECT_EQ(*s.delete_all_in_namespace(), 0u);
}

}  // namespace
}  // namespace brisel
