/*
 * Checks how the secure store's key file is created, read and refused, and that queued message
 * data cannot be read from the database files. Every test builds its own Files, a scratch folder
 * holding the database, key and marker paths plus the protector that wraps the key. Openings go
 * through Files::open, while the key tests call the read and create functions directly on the same
 * path. A refusal must return an exact message and leave the files as they were, so the tests
 * compare contents or existence after the call as well as the error.
 */
#include "src/secure_store/key_file.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "src/address_book/dpapi_protection.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using testing::run_command;
using testing::ScratchFolder;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a content mismatch.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream truncates the old content and closes at the end of the statement, so the
// next call already finds the bytes on disk.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The protector is built from dir, so dir has to stay declared before it.
struct Files {
  ScratchFolder dir;
  platform::UserKeyDataProtector protector{dir / "local"};
  std::filesystem::path db() const { return dir / "secure-state.db"; }
  std::filesystem::path key() const { return dir / "secure-state.key"; }
  std::filesystem::path marker() const { return dir / "secure-state.ready"; }
  StoreResult<SecureStore> open() { return open_secure_state_database(db(), key(), &protector); }
  // Header plus the protected form of `secret`.
  std::string key_file_of(std::string_view secret) {
    auto protected_secret = protect_local_secret(text_bytes(secret), &protector);
    return std::string(kKeyFileHeader) + std::string(protected_secret->begin(), protected_secret->end());
  }
};

// Which files exist before an opening, and what the opening does.
TEST(SecureStoreKeyFile, OpeningByFilesPresent) {
  const std::string missing_db =
      "The secure-state database is missing although its initialization marker exists. Existing key and marker files "
      "were preserved; Zantle did not create an empty replacement.";
  const std::string missing_key =
      "The secure-state key is missing. The existing encrypted database was preserved and not replaced.";
  struct Case {
    bool db, key, marker;
    std::string error;
  };
  // All eight combinations of the three files. A marker without a database is refused, and so is a
  // database without a key. A key alone is not: {false, true, false} opens and must keep that key.
  const Case cases[] = {
      {false, false, false, ""}, {false, false, true, missing_db}, {false, true, true, missing_db},
      {false, true, false, ""},  {true, false, false, missing_key}, {true, false, true, missing_key},
      {true, true, false, ""},   {true, true, true, ""},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("db={} key={} marker={}", c.db, c.key, c.marker);
    Files f;
    {
      // A real store first, then take away what this case lacks.
      ASSERT_TRUE(f.open()) << name;
      if (!c.db) std::filesystem::remove(f.db());
      if (!c.key) std::filesystem::remove(f.key());
      if (!c.marker) std::filesystem::remove(f.marker());
    }
    // Taken after the removals and before the second opening, to prove later that an existing key
    // was reused rather than rewritten.
    const auto key_before = c.key ? file_text(f.key()) : std::string();
    auto opened = f.open();
    if (!c.error.empty()) {
      ASSERT_FALSE(opened) << name;
      EXPECT_EQ(opened.error(), c.error) << name;
      // A refused opening may neither create what was missing nor delete what was there, so
      // existence must still equal the case's three flags.
      EXPECT_EQ(std::filesystem::exists(f.db()), c.db) << name;
      EXPECT_EQ(std::filesystem::exists(f.key()), c.key) << name;
      EXPECT_EQ(std::filesystem::exists(f.marker()), c.marker) << name;
      continue;
    }
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    // Holds also for the cases that began without a marker: a successful opening writes it.
    EXPECT_EQ(file_text(f.marker()), kReadyMarker) << name;
    if (c.key) {
      EXPECT_EQ(file_text(f.key()), key_before) << name;
    }
    // The mask drops bits outside the ordinary permissions. What remains must be exactly read and
    // write for the owner, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(f.key()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
}

TEST(SecureStoreKeyFile, ReadingRefusesAndPreserves) {
  Files f;
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: reads a key
  };
  const std::string key32(32, 'k');
  // The size must not be below the unpadded length, since the unsigned subtraction would wrap
  // round to a huge count.
  auto padded_to = [&](std::size_t size) {
    std::string base = f.key_file_of(key32);
    // Padding inside the file would break the blob: only the size bound is tested with it.
    return base + std::string(size - base.size(), '\0');
  };
  // 16384 bytes is the largest size that gets past the bound and 16385 the first refused. The
  // other-version case swaps the first 27 bytes for 26 characters and a zero byte, so the
  // protected secret behind them stays intact and only the header can cause the refusal.
  const Case cases[] = {
      {"valid", f.key_file_of(key32), ""},
      {"16385 bytes", padded_to(16385), "The protected secure-state key file is too large; it was preserved."},
      {"16384 bytes (read, then the blob fails)", padded_to(16384), "*"},
      {"26 bytes", std::string(kKeyFileHeader.substr(0, 26)),
       "The protected secure-state key has an unsupported version; it was preserved."},
      {"other version", "ZANTLE-SECURE-STATE-KEY-V2" + std::string(1, '\0') + f.key_file_of(key32).substr(27),
       "The protected secure-state key has an unsupported version; it was preserved."},
      {"31-byte secret", f.key_file_of(std::string(31, 'k')),
       "The protected secure-state key has an invalid length; it was preserved."},
      {"33-byte secret", f.key_file_of(std::string(33, 'k')),
       "The protected secure-state key has an invalid length; it was preserved."},
      {"other prefix", std::string(kKeyFileHeader) + "ZZZ0-PREFIX-01:abc",
       "The protected local secret has an unsupported format."},
      {"xchacha prefix", std::string(kKeyFileHeader) + "ZANTLE-XCHACHA-01:abc",
       "This protected address book format is not available on Windows."},
  };
  for (const auto& c : cases) {
    write_bytes(f.key(), c.content);
    auto key = read_protected_store_key(f.key(), &f.protector);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->data()), key->size()), key32);
    } else {
      ASSERT_FALSE(key) << c.name;
      // "*" accepts whichever error the broken blob gives, as long as it is not the size refusal.
      if (c.error != "*") {
        EXPECT_EQ(key.error(), c.error) << c.name;
      } else {
        EXPECT_EQ(key.error().find("too large"), std::string::npos) << c.name;
      }
    }
    // Runs after successes and refusals alike: reading never alters the file.
    EXPECT_EQ(file_text(f.key()), c.content) << c.name;
  }
  std::filesystem::remove(f.key());
  auto none = read_protected_store_key(f.key(), &f.protector);
  ASSERT_FALSE(none);
  // rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(none.error().rfind("Could not inspect the protected secure-state key: ", 0), 0u);
}

TEST(SecureStoreKeyFile, TheLoserOfACreationRaceReadsTheWinnersKey) {
  Files f;
  auto first = create_protected_store_key(f.key(), &f.protector);
  ASSERT_TRUE(first);
  const auto content = file_text(f.key());
  // The race is played in sequence: the second call finds the first one's file and must return
  // that key instead of replacing it.
  auto second = create_protected_store_key(f.key(), &f.protector);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ(file_text(f.key()), content);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

// The real sqlite3 tool and grep: no identifier or text stands in any of the database's files.
TEST(SecureStoreKeyFile, NoClearIdentifierInTheDatabaseFiles) {
  Files f;
  auto store = f.open();
  ASSERT_TRUE(store);
  const std::string identity = "BRS0:" + std::string(43, 'A');
  const std::string device = "BRS0:" + std::string(43, 'E');
  PendingMessage m{identity, device, "ZZZ0PEERIDENTITY", 3, "zzz0-conversation-7",
                   "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e", 1700000000, "ZZZ0 unmistakable message text"};
  ASSERT_TRUE(queue_pending_message(*store, m));
  // Copies what it can from the write-ahead log into the main file, so the search below covers the
  // row in its final place too.
  ASSERT_TRUE(store->db.exec("PRAGMA wal_checkpoint(PASSIVE)"));
  for (const char* needle : {"ZZZ0 unmistakable", "zzz0-conversation-7", "AAAAAAAAAAAAAAAAAAAA", "ZZZ0PEERIDENTITY",
                             "0b7e6d8c-1f2a"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto path = f.db().string() + suffix;
      if (!std::filesystem::exists(path)) continue;
      std::string out;
      // grep exits with a failure status when nothing matches, so the printed count is compared
      // instead. -a searches binary data as text and -F takes the needle literally.
      run_command(fmt::format("grep -c -a -F '{}' '{}'", needle, path), &out);
      EXPECT_EQ(out, "0\n") << needle << " in " << path;
    }
  }
  // Closed first so that the external tool opens a database no longer in use here. It counts the
  // row without the key: the table structure is ordinary SQLite and only the values are sealed.
  store->db.close();
  std::string out;
  ASSERT_EQ(run_command("sqlite3 '" + f.db().string() + "' 'PRAGMA quick_check; SELECT COUNT(*) FROM pending_messages;'",
                        &out),
            0);
  EXPECT_EQ(out, "ok\n1\n");
}

}  // namespace
}  // namespace zantle::secure_store
