// Start-up's local state from files in a scratch folder (own data protection, software TPM and
// vault): what the user is told, which book is writable, which identity is locked, and the run's
// contact order.
#include "src/startup/startup_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/address_book/address_book_file.hpp"
#include "src/secure_store/key_file.hpp"
#include "tests/identity/saved_identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes, so a comparison before and after start-up catches a change of a
// single byte. A file that cannot be opened reads as an empty string.
std::string read_startup_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StartupLocalState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folder, and
    // the removal below drops what an earlier run left under the same name.
    dir = fs::temp_directory_path() / ("startup-state-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    protector.emplace(dir / "user");
    places.book_path = dir / "address-book.dat";
    places.protector = &*protector;
    places.root_keys = identity_testing::software_root_key_platform(dir);
    // The callable captures the fixture and reads dir and protector when it is called, so it must
    // not be called after the fixture is gone.
    places.open_store = [this] {
      return secure_store::open_secure_state_database(dir / "secure-state.db", dir / "secure-state.key", &*protector);
    };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Made with the same root key platform that places hands to start-up, so the identity and the
  // start-up that opens it share one software TPM and vault.
  AddressBook identity_book() { return identity_testing::created_identity_book(places.root_keys); }

  fs::path dir;
  // Declared before places, which keeps a pointer into it, so it is destroyed after that pointer.
  std::optional<platform::UserKeyDataProtector> protector;
  StartupPlaces places;
};

TEST_F(StartupLocalState, NoFileGivesAWritableEmptyBookAndNoNotice) {
  StartupState state = open_startup_state(places);
  EXPECT_FALSE(state.notice);
  EXPECT_FALSE(state.book.storage_locked);
  EXPECT_TRUE(state.book.identity_id.empty());
  EXPECT_FALSE(state.lock.locked);
  EXPECT_TRUE(state.store);
  EXPECT_FALSE(fs::exists(dir / "address-book.dat"));  // nothing changed, nothing saved
}

TEST_F(StartupLocalState, CurrentIdentityOpensWritableAndUnchanged) {
  ASSERT_TRUE(save_address_book(identity_book(), places.book_path, places.protector));
  const std::string before = read_startup_file(dir / "address-book.dat");
  StartupState state = open_startup_state(places);
  // The streamed text is evaluated when the check fails, which is when the notice holds a value;
  // on success the empty optional is not dereferenced.
  EXPECT_FALSE(state.notice) << *state.notice;
  EXPECT_FALSE(state.book.storage_locked);
  EXPECT_FALSE(state.lock.locked);
  EXPECT_TRUE(state.store);
  EXPECT_EQ(read_startup_file(dir / "address-book.dat"), before);
}

TEST_F(StartupLocalState, IdentityNeedingTheRootKeyStaysLockedAndUntouched) {
  AddressBook book = identity_book();
  book.sync_key = SecretString(identity_testing::b64_of(32, 0x33));  // the roster carries another key
  ASSERT_TRUE(save_address_book(book, places.book_path, places.protector));
  const std::string before = read_startup_file(dir / "address-book.dat");
  // Taken before start-up runs, so it is the digest of the file as saved; the lock must name
  // exactly that file.
  auto digest = address_book_file_digest(places.book_path);

  StartupState state = open_startup_state(places);
  ASSERT_TRUE(state.notice);
  EXPECT_EQ(*state.notice,
            "Your saved identity is locked. Choose Unlock identity in Profile to verify with Windows; existing keys and "
            "messages are kept.");
  EXPECT_TRUE(state.book.storage_locked);
  EXPECT_TRUE(state.lock.locked);
  EXPECT_EQ(state.lock.digest, **digest);
  EXPECT_EQ(state.book.identity_id, book.identity_id);
  EXPECT_EQ(read_startup_file(dir / "address-book.dat"), before);
}

TEST_F(StartupLocalState, BookAndStoreFailuresAreJoinedBookFirst) {
  {
    // The enclosing block closes the stream, and so flushes the text to disk, before start-up
    // reads the file.
    std::ofstream out(dir / "address-book.dat", std::ios::binary);
    out << "ZZZ0 not a protected book";
  }
  // Replaces the opener from SetUp, so it has to be set before open_startup_state. With the
  // damaged book above, both halves fail in one run.
  places.open_store = [] {
    return secure_store::StoreResult<secure_store::SecureStore>(brisel::Err(std::string("ZZZ0 store refused.")));
  };
  StartupState state = open_startup_state(places);
  ASSERT_TRUE(state.notice);
  // Exactly one newline separates the two messages. The first part must not be empty, but its
  // wording is left open; the second is compared in full, with the opener's own error at its end.
  const auto line = state.notice->find('\n');
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(state.notice->find('\n', line + 1), std::string::npos);
  EXPECT_FALSE(state.notice->substr(0, line).empty());
  EXPECT_EQ(state.notice->substr(line + 1),
            "Protected message storage could not be opened. Existing secure-state files were preserved, and messaging "
            "must remain disabled. ZZZ0 store refused.");
  EXPECT_TRUE(state.book.storage_locked);
  EXPECT_FALSE(state.store);
  EXPECT_EQ(read_startup_file(dir / "address-book.dat"), "ZZZ0 not a protected book");
}

TEST_F(StartupLocalState, ContactsOrderedByLowerCasedNameStably) {
  AddressBook book;
  // Lower-cased, "Alice" and "alice" are equal, so they must keep the order they are added in
  // here. "al" comes first as a prefix of both, and "Zed" goes last, where a plain byte order
  // would put it before "al".
  for (const char* name : {"bob", "Alice", "alice", "Zed", "al"}) {
    SavedContact c;
    c.id = book.next_contact_id++;
    c.name = name;
    book.contacts.push_back(std::move(c));
  }
  ASSERT_TRUE(save_address_book(book, places.book_path, places.protector));
  StartupState state = open_startup_state(places);
  std::vector<std::string> names;
  for (const auto& c : state.book.contacts) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"al", "Alice", "alice", "bob", "Zed"}));
}

}  // namespace
}  // namespace zantle
