/*
 * Opens secure-state databases in scratch folders and checks what an opening creates, migrates,
 * refuses or leaves alone, then tests the statement and transaction helpers on an open store.
 * Opening looks at the schema version, runs the missing migration scripts step by step, checks the
 * key against a sealed row and compares the ready marker. A refusal must leave the files as they
 * were, except that migration steps already committed stay. Older states are built through raw
 * SQLite connections, which are closed before the store opens the same file.
 */
#include "src/secure_store/store.hpp"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "src/secure_store/delivery.hpp"
#include "tests/secure_store/support.hpp"

namespace zantle::secure_store {
namespace {

using testing::hex;
using testing::key_of;
using testing::run_command;
using testing::ScratchFolder;

std::string store_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a database at `version` the way older builds left it (scripts 1..version, key check).
void make_database_at(const std::filesystem::path& db_path, const SecretBytes& key, int version) {
  auto db = sqlite::Database::open(db_path.string(), sqlite::kOpenReadWrite | sqlite::kOpenCreate);
  ASSERT_TRUE(db);
  // The scripts set user_version themselves, as nothing else here does; the migration test relies
  // on it for the starting version.
  for (int v = 1; v <= version; ++v) ASSERT_TRUE(db->exec(secure_state_migration_script(v))) << v;
  if (version >= 1) {
    // A later opening must use this same key, because the check row only opens under the key that
    // sealed it.
    auto sealed = seal_secure_state_record(key, {kind::kKeyCheck, {}, std::nullopt}, text_bytes(kKeyCheckText));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(execute_store_statement(*db, "INSERT INTO store_key_check (id, nonce, ciphertext) VALUES (1, ?1, ?2)",
                                        {ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  }
}

// Opens without the create flag, so a missing file isn't replaced by a new empty database. A
// connection of its own reads the committed version.
std::int64_t user_version(const std::filesystem::path& db_path) {
  auto db = sqlite::Database::open(db_path.string(), sqlite::kOpenReadWrite);
  auto v = db->query_text("PRAGMA user_version");
  return std::stoll(**v);
}

TEST(SecureStoreOpening, FreshStoreIsCreatedAtVersionSevenInWalWithMarker) {
  ScratchFolder dir;
  const auto db_path = dir / "nested" / "secure-state.db";
  auto store = open_secure_state_database_with_key(db_path, key_of(1));
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store_file_text(dir / "nested" / "secure-state.ready"), kReadyMarker);
  // WAL mode and user_version are stored in the file, while secure_delete and foreign_keys belong
  // to the connection and have to be set at each opening.
  auto mode = store->db.query_text("PRAGMA journal_mode");
  EXPECT_EQ(**mode, "wal");
  EXPECT_EQ(**store->db.query_text("PRAGMA user_version"), "7");
  EXPECT_EQ(**store->db.query_text("PRAGMA secure_delete"), "1");
  EXPECT_EQ(**store->db.query_text("PRAGMA foreign_keys"), "1");
  // Closing the last connection to a WAL database moves its log into the main file, so the tool
  // below meets a finished database.
  store->db.close();

  // The real sqlite3 tool sees the same schema, version and journal mode.
  std::string out;
  ASSERT_EQ(run_command("sqlite3 " + db_path.string() + " 'PRAGMA user_version; PRAGMA journal_mode;'", &out), 0);
  EXPECT_EQ(out, "7\nwal\n");
  ASSERT_EQ(run_command("sqlite3 " + db_path.string() + " .schema", &out), 0);
  std::string expected;
  for (int v = 1; v <= 7; ++v) expected += secure_state_migration_script(v);
  for (const char* table : {"messages", "mls_state", "processed_events", "store_key_check", "mls_provider_state",
                            "delivery_outbox", "delivery_inbox", "delivery_send_rate", "conversation_history",
                            "pending_messages", "pending_message_receipts", "messaging_owner",
                            "delivery_outbox_damaged"}) {
    // The space and parenthesis after the name keep delivery_outbox from being satisfied by
    // delivery_outbox_damaged.
    EXPECT_NE(out.find(std::string("CREATE TABLE ") + table + " ("), std::string::npos) << table;
  }
  EXPECT_NE(out.find("CREATE INDEX delivery_outbox_due ON delivery_outbox(next_attempt_at, expires_at);"),
            std::string::npos);

  // A second opening only verifies the marker and the key.
  const auto before = store_file_text(dir / "nested" / "secure-state.ready");
  auto again = open_secure_state_database_with_key(db_path, key_of(1));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(store_file_text(dir / "nested" / "secure-state.ready"), before);
}

// Another local account reads nothing of the store, whatever umask the program was started with.
TEST(SecureStoreOpening, FolderDatabaseWalAndMarkerAreOwnerOnlyUnderAPermissiveUmask) {
  ScratchFolder dir;
  // With a mask of 0 nothing is stripped from the requested modes, so the modes read below are
  // those the store asks for or sets itself.
  const mode_t saved = ::umask(0);
  // The umask belongs to the whole process. The destructor puts it back even when a failed ASSERT
  // leaves the test early, or later tests would run with mask 0.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{saved};
  const auto db_path = dir / "nested" / "secure-state.db";
  auto store = open_secure_state_database_with_key(db_path, key_of(1));
  ASSERT_TRUE(store) << store.error();
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(dir / "nested"), 0700u);
  // The -wal and -shm files exist while a connection is open, so store must still be alive here.
  for (const char* name : {"secure-state.db", "secure-state.db-wal", "secure-state.db-shm", "secure-state.ready"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / "nested" / name)) << name;
    EXPECT_EQ(mode_of(dir / "nested" / name), 0600u) << name;
  }
}

TEST(SecureStoreOpening, WrongKeyMarkerAndSchemaRefusalsLeaveFilesUnchanged) {
  ScratchFolder dir;
  const auto db_path = dir / "secure-state.db";
  ASSERT_TRUE(open_secure_state_database_with_key(db_path, key_of(1)));

  auto wrong = open_secure_state_database_with_key(db_path, key_of(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The secure-state key did not authenticate; existing files were preserved.");

  write_text(dir / "secure-state.ready", "ZANTLE-SECURE-STATE-READY-V1");  // no line feed
  auto marker = open_secure_state_database_with_key(db_path, key_of(1));
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error(), "The secure-state initialization marker is invalid; existing files were preserved.");
  EXPECT_EQ(store_file_text(dir / "secure-state.ready"), "ZANTLE-SECURE-STATE-READY-V1");
}

TEST(SecureStoreOpening, NewerNegativeAndForeignSchemasAreRefusedByteForByte) {
  struct Case {
    const char* name;
    const char* sql;
    std::string error;
  };
  // The highest supported version is 7, so 8 is the first refused, and its number goes into the
  // message. The third case leaves user_version at 0, and its table alone makes the file foreign.
  const Case cases[] = {
      {"newer", "PRAGMA user_version = 8;",
       "The secure-state database uses newer schema version 8; it was preserved without modification."},
      {"negative", "PRAGMA user_version = -1;",
       "The secure-state database has an unknown unversioned schema; it was preserved."},
      {"foreign table", "CREATE TABLE zzz0 (x INTEGER);",
       "The secure-state database has an unknown unversioned schema; it was preserved."},
  };
  for (const auto& c : cases) {
    ScratchFolder dir;
    const auto db_path = dir / "secure-state.db";
    {
      auto db = sqlite::Database::open(db_path.string(), sqlite::kOpenReadWrite | sqlite::kOpenCreate);
      ASSERT_TRUE(db->exec(c.sql));
    }
    // The block above closed its connection, so the file is final. SQLite keeps the journal mode
    // in the file header, so a switch to WAL before the refusal would show up as changed bytes.
    const auto before = std::hash<std::string>{}(store_file_text(db_path));
    auto opened = open_secure_state_database_with_key(db_path, key_of(1));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    EXPECT_EQ(std::hash<std::string>{}(store_file_text(db_path)), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "secure-state.db-wal")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "secure-state.ready")) << c.name;
  }
  // An empty unversioned database is initialised.
  ScratchFolder dir;
  // SQLite takes a file of zero bytes as an empty database with version 0 and no tables; the
  // missing tables set it apart from the foreign case.
  write_text(dir / "secure-state.db", "");
  ASSERT_TRUE(open_secure_state_database_with_key(dir / "secure-state.db", key_of(1)));
}

// From every older version: a clean migration reaches 7; a failure injected in the script of each
// later version (its first table already exists) keeps the last committed version and names it.
TEST(SecureStoreOpening, MigrationFromEachVersionStopsAtTheLastCommittedStep) {
  // Indexed by schema version, with an empty entry for 0. Each name must be a table that the
  // script of that version creates, or the injected failure wouldn't occur.
  const char* first_table[] = {"", "messages", "mls_provider_state", "delivery_outbox", "conversation_history",
                               "pending_messages", "messaging_owner", "delivery_outbox_damaged"};
  for (int from = 1; from <= 6; ++from) {
    {
      ScratchFolder dir;
      make_database_at(dir / "secure-state.db", key_of(5), from);
      auto store = open_secure_state_database_with_key(dir / "secure-state.db", key_of(5));
      ASSERT_TRUE(store) << from << ": " << store.error();
      EXPECT_EQ(**store->db.query_text("PRAGMA user_version"), "7");
    }
    // From 2 with a failure at 5, scripts 3 and 4 are committed, script 5 stops at the existing
    // pending_messages, and the version stays 4. The pairs add up to 6 + 5 + 4 + 3 + 2 + 1 = 21
    // runs.
    for (int failing = from + 1; failing <= 7; ++failing) {
      ScratchFolder dir;
      const auto db_path = dir / "secure-state.db";
      make_database_at(db_path, key_of(5), from);
      {
        auto db = sqlite::Database::open(db_path.string(), sqlite::kOpenReadWrite);
        ASSERT_TRUE(db->exec(std::string("CREATE TABLE ") + first_table[failing] + " (x INTEGER);"));
      }
      auto store = open_secure_state_database_with_key(db_path, key_of(5));
      ASSERT_FALSE(store);
      // rfind limited to position 0 matches only at the very start, so the detail after the colon
      // isn't compared.
      EXPECT_EQ(store.error().rfind(fmt::format("Could not create secure-state schema version {}: ", failing), 0), 0u)
          << store.error();
      EXPECT_EQ(user_version(db_path), failing - 1) << from << "->" << failing;
    }
  }
}

// A profile of version 6: its processed marks gain the latest expiry any of their packets could
// have had (a packet lifetime and the clock lead from the migration), and go once it has passed;
// a mark without an expiry is kept. The damaged-delivery table is there, empty.
TEST(SecureStoreOpening, VersionSixMarksGainAnExpiryAndArePrunedPastIt) {
  ScratchFolder dir;
  const auto db_path = dir / "secure-state.db";
  make_database_at(db_path, key_of(5), 6);
  {
    auto db = sqlite::Database::open(db_path.string(), sqlite::kOpenReadWrite);
    // At version 6 the table has just these two columns, so VALUES needs no column list; the
    // insert after the migration has to name them.
    ASSERT_TRUE(db->exec("INSERT INTO processed_events VALUES (x'01', x'02'); INSERT INTO processed_events VALUES "
                         "(x'01', x'03');"));
  }
  // The two clock readings enclose the time the migration used, whatever second it fell in.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  auto store = open_secure_state_database_with_key(db_path, key_of(5));
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_TRUE(store) << store.error();
  auto& db = store->db;
  // Seven days and 300 seconds, 605100 seconds in all.
  constexpr std::int64_t kLatest = 604800 + 300;
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM processed_events WHERE expires_at BETWEEN ?1 AND ?2",
                               {before + kLatest, after + kLatest}),
            2);
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM delivery_outbox_damaged", {}), 0);
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'processed_events_expiry'", {}), 1);
  ASSERT_TRUE(db.exec("INSERT INTO processed_events (conversation_tag, event_tag) VALUES (x'01', x'04')"));

  // Within a day past the expiry the marks stay; after it they go, the one without an expiry stays.
  EXPECT_EQ(*prune_processed_events(*store, after + kLatest + kProcessedMarkGraceSeconds), 0);
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM processed_events", {}), 3);
  // The reading in after is the latest time the migration can have used, so one second past the
  // grace covers both migrated marks. The return value is the number of rows removed.
  EXPECT_EQ(*prune_processed_events(*store, after + kLatest + kProcessedMarkGraceSeconds + 1), 2);
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM processed_events", {}), 1);
  EXPECT_EQ(prune_processed_events(*store, 0).error(), "The current time is outside the supported range.");
}

TEST(SecureStoreOpening, AFileNamedLikeAUriIsAPlainFile) {
  ScratchFolder dir;
  std::filesystem::create_directories(dir / "file:zzz0?mode=memory");
  const auto db_path = dir / "file:zzz0?mode=memory" / "secure-state.db";
  ASSERT_TRUE(open_secure_state_database_with_key(db_path, key_of(1)));
  // A database opened with mode=memory would leave no file, so its presence shows the name was
  // taken literally.
  EXPECT_TRUE(std::filesystem::exists(db_path));
}

TEST(SecureStoreStatements, ParameterCountStrictReadsAndSums) {
  ScratchFolder dir;
  auto store = open_secure_state_database_with_key(dir / "secure-state.db", key_of(1));
  ASSERT_TRUE(store);
  auto& db = store->db;
  const Bytes tag(32, 7);
  // Two placeholders get one value. SQLite would take the unbound one as null, but the call fails
  // and stores nothing.
  auto short_params = execute_store_statement(
      db, "INSERT INTO processed_events (conversation_tag, event_tag) VALUES (?1, ?2)", {ByteView(tag)});
  ASSERT_FALSE(short_params);
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM processed_events", {}), 0);
  // SUM over no rows is null in SQL; COALESCE turns it into the 0 that is read as an integer.
  auto sums = query_store_count_pair(
      db, "SELECT COUNT(*), COALESCE(SUM(length(ciphertext)), 0) FROM delivery_outbox WHERE peer_tag = ?1",
      {ByteView(tag)});
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->first, 0);
  EXPECT_EQ(sums->second, 0);
  auto changed = execute_store_statement(
      db, "INSERT INTO processed_events (conversation_tag, event_tag) VALUES (?1, ?2)", {ByteView(tag), ByteView(tag)});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  // A text where a blob belongs is a read error, not a silent conversion.
  ASSERT_TRUE(db.exec("INSERT INTO processed_events (conversation_tag, event_tag) VALUES ('zzz0', x'00')"));
  // SQLite sorts text before blobs whatever the content, so the first row is the text zzz0 and not
  // the 32-byte tag.
  auto stmt = db.prepare("SELECT conversation_tag FROM processed_events ORDER BY conversation_tag");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_FALSE(read_blob_column(*stmt, 0));
  // SQLite's own integer read would turn this text into 0; the strict one refuses it.
  EXPECT_FALSE(read_integer_column(*stmt, 0));
  EXPECT_TRUE(read_text_column(*stmt, 0));
}

TEST(SecureStoreStatements, CommitAndRollbackFollowTheAutocommitFlag) {
  ScratchFolder dir;
  auto store = open_secure_state_database_with_key(dir / "secure-state.db", key_of(1));
  ASSERT_TRUE(store);
  auto& db = store->db;
  EXPECT_TRUE(db.is_autocommit());
  ASSERT_TRUE(begin_store_transaction(db));
  EXPECT_FALSE(db.is_autocommit());
  ASSERT_TRUE(db.exec("INSERT INTO processed_events (conversation_tag, event_tag) VALUES (x'01', x'02')"));
  rollback_store_if_open(db);
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM processed_events", {}), 0);
  rollback_store_if_open(db);  // nothing open: nothing happens
  // The plain rollback reports an error when nothing is open, where rollback_store_if_open does
  // nothing.
  EXPECT_FALSE(rollback_store_transaction(db));
  ASSERT_TRUE(begin_store_transaction(db));
  ASSERT_TRUE(db.exec("INSERT INTO processed_events (conversation_tag, event_tag) VALUES (x'01', x'02')"));
  ASSERT_TRUE(commit_store_transaction(db));
  EXPECT_EQ(*query_store_count(db, "SELECT COUNT(*) FROM processed_events", {}), 1);
  EXPECT_FALSE(commit_store_transaction(db));
  EXPECT_TRUE(db.is_autocommit());
}

}  // namespace
}  // namespace zantle::secure_store
