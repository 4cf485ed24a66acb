// The protected address-book file, contacts, merging, contact cards and safety numbers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "platform/src/private_files.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/address_book/contacts.hpp"
#include "src/address_book/dpapi_protection.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/text_forms.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;

// Runs the script through the shell with the input redirected from a file and returns whatever
// Python prints. The script sits between single quotes on the command line, so it must not contain
// one itself; callers write Python strings with double quotes. If Python cannot be started the
// result is empty, which then shows up as a mismatch in the caller's comparison.
std::string run_python(const std::string& script, const std::string& input) {
  const fs::path in = fs::temp_directory_path() / ("identity-py-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' < " + in.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(in);
  return out;
}

class AddressBookFileTest : public ::testing::Test {
 protected:
  // The result is dereferenced without a check, so the book file must exist when this is called.
  brisel::Bytes file_bytes() { return *platform::read_file(path, 1 << 26); }
  // Writes raw bytes as the book file. A fresh scratch folder has no "roaming" folder yet, so it
  // is created first. A failed ASSERT here leaves this helper, not the test that called it.
  void put(const brisel::Bytes& b) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(path, b, 0600).has_value());
  }
  // Seals the text under the fixture's own user, so a load gets past the unlocking and reaches the
  // JSON parser. Tests use it for contents that a normal save would not produce, such as a
  // next_contact_id below an id already in use.
  void put_sealed(std::string_view plaintext) {
    auto sealed = protect_local_secret({reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}, &user);
    put(*sealed);
  }
  // Members are initialised in this order: dir refers into scratch, and path and user are built
  // from dir. Moving scratch below them would have them read an object that does not exist yet.
  brisel::testing::ScratchFolder scratch{"identity-book-"};
  const fs::path& dir = scratch.path();
  fs::path path = dir / "roaming" / kAddressBookFileName;
  platform::UserKeyDataProtector user{dir / "user-key"};
};

TEST_F(AddressBookFileTest, FirstStartSaveAndReload) {
  // Neither the file nor its folder exists at this point. That counts as a first start: an empty,
  // unlocked book and no error.
  auto fresh = load_address_book(path, &user);
  EXPECT_FALSE(fresh.load_error.has_value());
  EXPECT_FALSE(fresh.book.storage_locked);
  // A UUID in text form is 32 hex digits and 4 hyphens, hence 36.
  EXPECT_EQ(fresh.book.device_id.size(), 36u);  // the provisional marker
  EXPECT_EQ(fresh.book.next_contact_id, 1);
  ASSERT_TRUE(add_contact(fresh.book, "Ann", "1", "a@x", "BRS0:ZZZ0").has_value());
  auto saved = save_address_book(fresh.book, path, &user);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const auto bytes = file_bytes();
  // The prefix is 16 characters with its colon, and it stays readable in front of the sealed
  // bytes.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16), "ZANTLE-DPAPI-01:");
  // One entry in the folder means that the save left no temporary beside the book.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  auto again = load_address_book(path, &user);
  ASSERT_FALSE(again.load_error.has_value()) << *again.load_error;
  ASSERT_EQ(again.book.contacts.size(), 1u);
  EXPECT_EQ(again.book.contacts[0], fresh.book.contacts[0]);
  EXPECT_EQ(again.book.device_id, fresh.book.device_id);
  // The digest is SHA-256 of the whole file, prefix included.
  auto digest = address_book_file_digest(path);
  // There are two layers to check: the outer result says whether the digest could be attempted,
  // the inner optional whether there was a file. The missing file below gives a good outer result
  // with an empty inner one.
  ASSERT_TRUE(digest.has_value() && digest->has_value());
  EXPECT_EQ(**digest, sha256(bytes));
  EXPECT_FALSE(address_book_file_digest(dir / "none")->has_value());
}

TEST_F(AddressBookFileTest, UnreadableFilesLockTheBookAndStayUntouched) {
  // A protector with a key folder of its own plays the other user; what it seals cannot be opened
  // with the fixture's key.
  platform::UserKeyDataProtector stranger(dir / "stranger");
  auto foreign = *protect_local_secret(brisel::Bytes{'{', '}'}, &stranger);
  auto sealed = [&](std::string_view plain) {
    return *protect_local_secret({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, &user);
  };
  const auto text = [](std::string_view s) { return brisel::Bytes(s.begin(), s.end()); };
  // Rows fail at successive stages. "15 bytes" is the prefix without its colon, one short of a
  // match; "prefix only" passes that check but has nothing to unlock; "truncated" loses its last 5
  // bytes; "malformed JSON" unlocks and then fails in the parser. Some messages go on with detail
  // from the system or parser, so just their start is compared.
  struct Case {
    const char* name;
    brisel::Bytes content;
    std::string error_start;
  } cases[] = {
      {"15 bytes", text("ZANTLE-DPAPI-01"), "Address book file is not in the protected format; it was left untouched."},
      {"other text", text("{\"contacts\":[]}"), "Address book file is not in the protected format; it was left untouched."},
      {"xchacha form", text("ZANTLE-XCHACHA-01:abc"), "This protected address book format is not available on Windows."},
      {"prefix only", text("ZANTLE-DPAPI-01:"), "Windows could not unlock local contact data: "},
      {"another user", foreign, "Windows could not unlock local contact data: Key not valid for use in specified state."},
      {"truncated", [&] { auto b = sealed("{}"); b.resize(b.size() - 5); return b; }(),
       "Windows could not unlock local contact data: "},
      {"malformed JSON", sealed("{\"contacts\":"), "Could not read the address book: "},
  };
  for (const auto& c : cases) {
    put(c.content);
    auto load = load_address_book(path, &user);
    ASSERT_TRUE(load.load_error.has_value()) << c.name;
    EXPECT_TRUE(load.load_error->starts_with(c.error_start)) << c.name << ": " << *load.load_error;
    // A parse failure locks the book just as a failed unlock does. Without the lock, the empty
    // book returned here could be saved over contacts that are still in the file.
    EXPECT_TRUE(load.book.storage_locked) << c.name;
    EXPECT_TRUE(load.book.contacts.empty()) << c.name;
    // The refusal travels with the book through storage_locked, so the save is turned down
    // although path and protector are both usable.
    EXPECT_EQ(save_address_book(load.book, path, &user).error(),
              "Local storage could not be unlocked. Zantle will not overwrite it.")
        << c.name;
    EXPECT_EQ(file_bytes(), c.content) << c.name;
  }
  // No folder at all: locked, never the working directory.
  auto nowhere = load_address_book(std::nullopt, &user);
  EXPECT_TRUE(nowhere.book.storage_locked);
  // This book is not locked, so the refusal comes from the missing path alone.
  EXPECT_FALSE(save_address_book(AddressBook{}, std::nullopt, &user).has_value());
}

TEST_F(AddressBookFileTest, ContactIdsAndLegacyKeysAndLeftoverTemporaries) {
  // The stored counter is 2 but the highest id is 7, so loading raises it to 7 + 1 = 8. Trusting
  // the stored 2 could later hand out an id that is already taken.
  put_sealed(R"({"contacts":[{"id":3,"name":"a"},{"id":7,"name":"b"}],"next_contact_id":2})");
  EXPECT_EQ(load_address_book(path, &user).book.next_contact_id, 8);
  // The id is the largest 32-bit signed value, so adding one would overflow; the counter stays at
  // that value instead.
  put_sealed(R"({"contacts":[{"id":2147483647,"name":"a"}],"next_contact_id":2})");
  EXPECT_EQ(load_address_book(path, &user).book.next_contact_id, 2147483647);

  // A book that still holds the clear legacy root key is not saved until the key is protected.
  put_sealed(R"({"identity_keypair":"\"BRS0:AAAA:BBBB\"","contacts":[]})");
  // The sealed bytes are kept for comparison, to show that the refused save below did not touch
  // the file.
  const auto legacy = file_bytes();
  auto load = load_address_book(path, &user);
  ASSERT_TRUE(load.book.identity_keypair.has_value());
  // The book loaded without a lock problem; it is the key still held in identity_keypair that
  // stops the save.
  EXPECT_FALSE(save_address_book(load.book, path, &user).has_value());
  EXPECT_EQ(file_bytes(), legacy);
  // The escaped quotes in the JSON belong to the value, so they are still there after loading.
  EXPECT_EQ(load_address_book(path, &user).book.identity_keypair->view(), "\"BRS0:AAAA:BBBB\"");

  // A writer killed between writing and renaming leaves a temporary beside the old file.
  const auto old = file_bytes();
  std::ofstream(path.parent_path() / ".address-book-00000000-0000-4000-8000-000000000000.tmp") << "partial";
  EXPECT_EQ(file_bytes(), old);
  EXPECT_FALSE(load_address_book(path, &user).load_error.has_value());

  // A save that fails while writing its temporary removes it and keeps the old file: files may
  // grow to 8 bytes only, so the second write fails (EFBIG; SIGXFSZ ignored meanwhile).
  put_sealed(R"({"contacts":[{"id":3,"name":"a"}],"next_contact_id":4})");
  const auto kept = file_bytes();
  auto book = load_address_book(path, &user).book;
  ASSERT_FALSE(book.storage_locked);
  // Collects the names ending in .tmp. The stray file made above may still be in the folder, so
  // later checks compare with a set taken beforehand and do not expect an empty one.
  const auto temporaries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) names.insert(name);
    }
    return names;
  };
  const auto before = temporaries();
  ::rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit drops to 8 bytes. The hard limit keeps its value, because an unprivileged
  // process could not raise it again afterwards.
  const ::rlimit small{8, limit.rlim_max};
  // This has to come before the limit is lowered: the default action of SIGXFSZ ends the process,
  // while with the signal ignored the write returns EFBIG and the save can report it.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so nothing but the save runs under it. The result is
  // checked after limit and handler are restored, since a failing ASSERT returns at once and would
  // leave both changed for later tests.
  auto failed = save_address_book(book, path, &user);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not save the address book: File too large");
  EXPECT_EQ(temporaries(), before);
  EXPECT_EQ(file_bytes(), kept);
  // The same save with room succeeds and leaves no temporary of its own either.
  ASSERT_TRUE(save_address_book(book, path, &user).has_value());
  EXPECT_EQ(temporaries(), before);
}

// Python parses our JSON and prints it again with an indent of 2. Its dictionaries keep insertion
// order, so equal text means that indentation, separators, escapes and the treatment of non-ASCII
// characters all agree, without a stored sample to maintain.
TEST_F(AddressBookFileTest, IndentedFormMatchesPythonsPrettyPrinter) {
  FakeClock clock;
  auto id = new_identity();
  AddressBook book;
  book.identity_id = id.identity_id;
  book.device_credential = id.device_credential;
  book.device_keypair = id.device_keypair.clone();
  normalize_address_book(book);
  // The name brings in both awkward cases: ë must stay a raw character, as ensure_ascii=False
  // leaves it, and the quotes must be escaped.
  ASSERT_TRUE(add_contact(book, "Zoë \"Z\"", "", "", "BRS0:ZZZ0").has_value());
  auto json = records::encode_record_indented(book);
  ASSERT_TRUE(json.has_value());
  const std::string python = run_python(
      "import json,sys; d=json.loads(sys.stdin.buffer.read()); sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))",
      json->str());
  EXPECT_EQ(python, json->str());
}

// ---- contacts ----

TEST(AddressBookContacts, VersionStampOrder) {
  // The clock decides first: 2 beats 1 although "a" sorts before "z". The device id matters when
  // the clocks are equal, as in the next line.
  EXPECT_TRUE(version_stamp_newer({2, "a"}, {1, "z"}));
  EXPECT_TRUE(version_stamp_newer({1, "b"}, {1, "a"}));
  EXPECT_TRUE(version_stamp_newer({1, "ab"}, {1, "a"}));  // a proper prefix is older
  // An equal stamp is not newer. The merge relies on this to keep the local copy on a tie.
  EXPECT_FALSE(version_stamp_newer({1, "a"}, {1, "a"}));
  AddressBook book;
  // One past the limit: the call must refuse and also leave the counter where it was.
  book.clock = kMaxVersionClock + 1;
  EXPECT_EQ(next_version_stamp(book).error(), "The local sync version counter is exhausted.");
  EXPECT_EQ(book.clock, kMaxVersionClock + 1);
  // The clock goes back to 0 so that the exhausted counter cannot be what refuses the next call;
  // the id limit has to do it.
  book.clock = 0;
  book.next_contact_id = kMaxContactId;
  EXPECT_EQ(add_contact(book, "a", "", "", "").error(), "The local contact ID space is exhausted.");
}

// The versions made here share the device "D1", so two contacts with the same clock have exactly
// equal stamps and a different clock alone decides which is newer.
SavedContact contact(std::string sync_id, std::string name, std::uint64_t clock, std::int32_t id = 1) {
  SavedContact c;
  c.id = id;
  c.sync_id = std::move(sync_id);
  c.name = std::move(name);
  c.version = {clock, "D1"};
  return c;
}

// One merge covers the separate outcomes: an older edit, a tie, a new contact, an id clash, and
// deletions on either side of a contact's stamp. Contacts are matched by sync_id, not by id or
// name.
TEST(AddressBookContacts, MergeTable) {
  AddressBook local;
  local.identity_id = "BRS0:ME";
  // Lower-case "carol" and "erin" stand beside capitalised "Bob" and "Dave", so a sort by plain
  // byte order would give a different list from the one expected below.
  local.contacts.push_back(contact("s-edited", "carol", 5, 1));
  local.contacts.push_back(contact("s-same", "Bob", 3, 2));
  local.contacts.push_back(contact("s-deleted", "Dave", 2, 3));
  local.contacts.push_back(contact("s-survivor", "erin", 9, 4));
  local.next_contact_id = 5;
  local.clock = 9;

  AddressBook incoming;
  incoming.clock = 20;
  incoming.contacts.push_back(contact("s-edited", "carol", 4, 1));      // older: dropped
  // The name differs while the stamp does not, so a wrong overwrite would show up as "Bobby".
  auto same = contact("s-same", "Bobby", 3, 2);                           // equal stamp: local kept
  incoming.contacts.push_back(std::move(same));
  auto fresh = contact("s-new", "alice", 6, 5);                           // new: arrives untrusted
  // The sender's trust marks and record key are set on purpose, to show further down that they do
  // not survive the merge.
  fresh.locally_verified = true;
  fresh.verified_identity_id = "BRS0:X";
  fresh.roster_record_key = SecretString("secret");
  fresh.peer_roster_locally_trusted = true;
  incoming.contacts.push_back(std::move(fresh));
  incoming.contacts.push_back(contact("s-dup", "Zed", 6, 2));             // id clash with Bob
  incoming.deleted_contacts.push_back({"s-deleted", {7, "D2"}});          // newer than the contact
  incoming.deleted_contacts.push_back({"s-survivor", {8, "D2"}});         // older than the contact
  incoming.profile = Profile{"Me", "", "", {1, "D2"}};

  merge_address_book(local, std::move(incoming));
  // The clock becomes the larger of 9 and 20, so the next local edit is stamped later than
  // anything merged in.
  EXPECT_EQ(local.clock, 20u);
  EXPECT_EQ(local.profile.name, "Me");
  std::vector<std::string> names;
  for (const auto& c : local.contacts) names.push_back(c.name);
  // Dave is gone because his deletion at 7 is later than his stamp of 2. Erin stays because 9 is
  // later than the deletion at 8. Alice and Zed are the arrivals.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "carol", "erin", "Zed"}));
  // Both deletion records are kept, including the one that lost to erin.
  EXPECT_EQ(local.deleted_contacts.size(), 2u);
  const auto& alice = local.contacts[0];
  // Verification is a decision made on one device, so it must not arrive with a merged book; the
  // contact starts out unverified here.
  EXPECT_FALSE(alice.locally_verified);
  EXPECT_FALSE(alice.peer_roster_locally_trusted);
  EXPECT_TRUE(alice.roster_record_key.empty());
  EXPECT_TRUE(alice.verified_identity_id.empty());
  // Bob keeps id 2; Zed, later in name order, gets the next free id.
  EXPECT_EQ(local.contacts[1].id, 2);
  // Bob, carol and erin hold 2, 1 and 4, and alice arrived with 5. The local counter stood at 5,
  // so the first free id from there is 6 and the counter must end at 7 or above.
  EXPECT_EQ(local.contacts[4].id, 6);
  EXPECT_GE(local.next_contact_id, 7);
}

// Names are ordered by their full Unicode lower case: every script, the mappings to more than one
// character and the final sigma, under no user's locale.
TEST(AddressBookContacts, LowerCaseOfNonAsciiNames) {
  // Each row holds a name and its expected lower case. A mapping that went code point by code
  // point, or followed a Turkish locale, would fail the rows for the final sigma and the dotted
  // capital I.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\u0178VES", "\u00ffves"},                          // Latin Y with diaeresis, not U+017A
      {"\u0179DENEK", "\u017adenek"},                      // Latin Z with acute
      {"\u0386\u039d\u039d\u0391", "\u03ac\u03bd\u03bd\u03b1"},      // Greek capitals, one with tonos
      {"\u038f\u0388\u038a\u038c\u038e\u0389", "\u03ce\u03ad\u03af\u03cc\u03cd\u03ae"},
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"},  // final sigma
      {"\u0130STANBUL", "i\u0307stanbul"},                 // one to two code points, not Turkish
      {"\u1e9e", "\u00df"},                                // capital sharp s
      {"\u01c4 \u01c5", "\u01c6 \u01c6"},                  // the title-case digraph too
      {"\u0531\u0532", "\u0561\u0562"},                    // Armenian
      {"\u10a0", "\u2d00"},                                // Georgian
      {"\u13a0", "\uab70"},                                // Cherokee
      {"\U00010400", "\U00010428"},                        // Deseret, outside the basic plane
      {"\uff21\uff22", "\uff41\uff42"},                    // fullwidth Latin
      {"\u0401\u0416", "\u0451\u0436"},                    // Cyrillic
      {"\u4e2d\u6587 Zed", "\u4e2d\u6587 zed"},            // no case: unchanged
      {"", ""},
  };
  for (const auto& [name, lower] : cases) EXPECT_EQ(lower_case_name(name), lower) << name;
  // Not UTF-8: each bad byte becomes U+FFFD, nothing is read past the end.
  EXPECT_EQ(lower_case_name("A\xff"), "a\ufffd");

  // The order follows: U+00FF sorts before U+0101, and U+03CE after U+03B1.
  AddressBook book;
  // As written, U+0100 comes before U+0178, and U+038F before U+03B1. Lower-casing reverses both
  // pairs, so comparing the original characters would give a different order.
  book.contacts.push_back(contact("s-1", "\u0100ra", 1, 1));
  book.contacts.push_back(contact("s-2", "\u0178ves", 1, 2));
  book.contacts.push_back(contact("s-3", "\u03b1lpha", 1, 3));
  book.contacts.push_back(contact("s-4", "\u038fmega", 1, 4));
  AddressBook none;
  // Merging an empty book changes no contact, but still puts the list in order.
  merge_address_book(book, std::move(none));
  std::vector<std::string> names;
  for (const auto& c : book.contacts) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"\u0178ves", "\u0100ra", "\u03b1lpha", "\u038fmega"}));
}

TEST(AddressBookContacts, NormalisationAndProvisionalMarker) {
  AddressBook book;
  // This contact has no sync_id, a clock of 0 and, after the next line, no device: the gaps that
  // normalisation has to fill.
  book.contacts.push_back(contact("", "x", 0));
  book.contacts[0].version.device_id.clear();
  // A default-constructed roster with a record key beside it; normalisation is expected to drop
  // the two together.
  book.contacts[0].peer_roster = SignedDeviceRoster{};
  book.contacts[0].roster_record_key = SecretString("k");
  book.deleted_contacts.push_back({"t", {12, ""}});
  normalize_address_book(book);
  const std::string marker = book.device_id;
  EXPECT_TRUE(parse_uuid(marker).has_value());
  // The clock of 0 is raised to 1 and the empty device id becomes the book's own marker.
  EXPECT_EQ(book.contacts[0].version, (VersionStamp{1, marker}));
  EXPECT_EQ(book.contacts[0].sync_id.size(), 36u);
  EXPECT_FALSE(book.contacts[0].peer_roster.has_value());
  EXPECT_TRUE(book.contacts[0].roster_record_key.empty());
  // Deletions count towards the clock too: the 12 comes from the deleted contact, as the highest
  // contact stamp is 1.
  EXPECT_EQ(book.clock, 12u);
  // Replaces the marker wherever a stamp carries it. The deleted contact began with an empty
  // device id, so its change below also shows that normalisation had given it the marker.
  ASSERT_TRUE(rebind_provisional_device_marker(book, marker, "BRS0:DEV").has_value());
  EXPECT_EQ(book.contacts[0].version.device_id, "BRS0:DEV");
  EXPECT_EQ(book.deleted_contacts[0].version.device_id, "BRS0:DEV");
  EXPECT_EQ(book.profile.version.device_id, "BRS0:DEV");
  const std::string bad = "The pre-identity local device marker is not a recognized provisional UUID.";
  for (std::string m : {std::string("00000000-0000-0000-0000-000000000000"), [&] {
         std::string u = random_uuid_text();
         for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
         return u;
       }()}) {
    // The book takes the same marker as the argument, so a mismatch between the two cannot be the
    // cause; the form of the marker is what gets refused.
    book.device_id = m;
    EXPECT_EQ(rebind_provisional_device_marker(book, m, "BRS0:DEV").error(), bad) << m;
  }
}

// ---- cards, import and verification ----

class CardTest : public ::testing::Test {
 protected:
  FakeClock clock;
  LocalDeviceKeys me = new_identity();
  LocalDeviceKeys peer = new_identity();
  // Used to build peer_roster in the next declaration, so this and both identities must stay above
  // it.
  brisel::SecretBytes sync_key{brisel::Bytes(32, 4)};
  SignedDeviceRoster peer_roster = *create_initial_sync_roster(peer.identity_keypair.view(), peer.device_credential, sync_key);

  // Signs once the fields are in place, with the peer's root key. A test that changes a signed
  // field afterwards therefore holds a card whose signature no longer fits. The roster is a
  // parameter so that older and newer revisions can be offered under one identity.
  ContactShareCard card_of(const SignedDeviceRoster& roster, std::string name = "Peer") {
    ContactShareCard card{0, peer.identity_id, std::move(name), "+1", "p@x", b64_of(32, 9), roster, ""};
    EXPECT_TRUE(sign_contact_card_fields(card, peer.identity_keypair.view()).has_value());
    return card;
  }
  // Import compares the card with identity_id to refuse the user's own card, and the conversation
  // id is derived from both identities and devices, so the book needs these set.
  AddressBook my_book() {
    AddressBook b;
    b.identity_id = me.identity_id;
    b.device_credential = me.device_credential;
    b.device_id = me.device_id;
    return b;
  }
};

TEST_F(CardTest, TextFormRoundTripAndRefusals) {
  const auto card = card_of(peer_roster);
  auto text = encode_contact_card_text(card);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Spaces and line breaks around the text are accepted, as they easily come along when a card is
  // pasted.
  auto back = parse_contact_card_text("  " + *text + "\n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, card);
  const std::string not_card = "This text is not a signed Zantle contact card.";
  // "ZANTLE-CONTACT-2:" is 17 characters, so substr(17) is the bare payload. The prefix must match
  // exactly: lower case is refused here, a missing colon in the next line.
  EXPECT_EQ(parse_contact_card_text("zantle-contact-2:" + text->substr(17)).error(), not_card);
  EXPECT_EQ(parse_contact_card_text("ZANTLE-CONTACT-2" + text->substr(17)).error(), not_card);
  // The older prefix is recognised and has a message of its own; the payload "abc" is no card at
  // all, yet it is not what gets reported.
  EXPECT_EQ(parse_contact_card_text("ZANTLE-CONTACT-1:abc").error(),
            "This contact card is unsigned. Ask the sender to share a current signed card.");
  // Padding is not part of the accepted encoding, so one added "=" spoils an otherwise good card.
  EXPECT_EQ(parse_contact_card_text(*text + "=").error(), "The Zantle contact card encoding is invalid.");
  // The limit counts the payload without its prefix. One character over is too large, while the
  // exact limit in the next check gets past the size test.
  EXPECT_EQ(parse_contact_card_text("ZANTLE-CONTACT-2:" + std::string(kMaxContactCardPayload + 1, 'A')).error(),
            "The Zantle contact card is too large.");
  EXPECT_EQ(parse_contact_card_text("ZANTLE-CONTACT-2:" + std::string(kMaxContactCardPayload, 'A')).error(),
            "The Zantle contact card contents are invalid.");  // decoded, then refused as no card
  auto tampered = card;
  tampered.display_name = "Peeq";
  EXPECT_EQ(verify_contact_card(tampered).error(), "The contact-card fields were not signed by this Zantle identity.");
  // Encoding verifies the card first, so an altered card cannot be turned into text to share.
  EXPECT_EQ(encode_contact_card_text(tampered).error(), "The contact-card fields were not signed by this Zantle identity.");
  auto long_email = card;
  // The changed email also breaks the signature, yet the message is about the fields: their limits
  // are checked before the signature.
  long_email.email = std::string(255, 'e');
  EXPECT_EQ(verify_contact_card(long_email).error(), "The signed Zantle contact card is incomplete or unsupported.");
  auto foreign_roster = card;
  // This roster is properly signed, but by another identity. A card must carry the roster of the
  // identity it names.
  foreign_roster.roster = *create_initial_device_roster(me.identity_keypair.view(), me.device_credential);
  EXPECT_EQ(verify_contact_card(foreign_roster).error(), "The signed Zantle contact card is incomplete or unsupported.");
  auto wrong_signer = card;
  EXPECT_EQ(sign_contact_card_fields(wrong_signer, me.identity_keypair.view()).error(),
            "The root signing key does not match the contact card identity.");
}

TEST_F(CardTest, ImportVerifyAndReimport) {
  auto book = my_book();
  auto id = add_contact_from_card(book, card_of(peer_roster));
  ASSERT_TRUE(id.has_value()) << id.error();
  // Importing a signed card proves who signed it, not that the user has compared numbers with that
  // person, so the contact starts unverified.
  EXPECT_FALSE(contact_id_is_verified(book, *id));
  auto number = mark_contact_verified(book, *id);
  ASSERT_TRUE(number.has_value()) << number.error();
  EXPECT_EQ(*number, safety_number(me.identity_id, peer.identity_id));
  EXPECT_EQ(*mark_contact_verified(book, *id), *number);  // same number, clock moves on
  EXPECT_TRUE(contact_id_is_verified(book, *id));
  // The reference points into the contact vector, where a later import could move the elements. It
  // is read once, just below; after that the contact is indexed afresh.
  const auto& c = book.contacts[0];
  EXPECT_EQ(c.conversation_id, derive_conversation_id(me.identity_id, me.device_id, peer.identity_id, peer.device_id));

  // A newer card keeps id, verification and conversation; an older one is a rollback.
  const auto newer = *renew_device_roster(peer.identity_keypair.view(), peer_roster);
  // The empty name on the newer card must not erase the saved one, which is why "Peer" is expected
  // below.
  auto again = add_contact_from_card(book, card_of(newer, ""));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(book.contacts[0].name, "Peer");
  EXPECT_TRUE(contact_id_is_verified(book, *id));
  // The first card is genuine and was accepted before; it is refused now because the stored roster
  // has a later revision.
  EXPECT_EQ(add_contact_from_card(book, card_of(peer_roster)).error(), "Rejected a rollback to an older roster revision.");
  EXPECT_EQ(mark_contact_verified(book, 99).error(), "The selected contact no longer exists.");
  // A roster that only arrived by synchronisation cannot be verified.
  book.contacts[0].peer_roster_locally_trusted = false;
  EXPECT_EQ(mark_contact_verified(book, *id).error(),
            "Reimport a signed Zantle contact card on this device before verifying this identity.");
  // A stored number that no longer matches is not verified.
  book.contacts[0].peer_roster_locally_trusted = true;
  // It has the right length of 20, so the check can fail only by comparing it with the number
  // worked out from the two identities.
  book.contacts[0].verified_safety_number = "00000000000000000000";
  EXPECT_FALSE(contact_id_is_verified(book, *id));
  // Own identity.
  ContactShareCard mine{0, me.identity_id, "", "", "", b64_of(32, 1),
                        *create_initial_device_roster(me.identity_keypair.view(), me.device_credential), ""};
  // The card is validly signed, so the refusal below is about whose card it is.
  ASSERT_TRUE(sign_contact_card_fields(mine, me.identity_keypair.view()).has_value());
  EXPECT_EQ(add_contact_from_card(book, mine).error(), "You cannot add this device's own Zantle identity as a contact.");
}

TEST(AddressBookSafetyNumber, MatchesPythonHashlib) {
  // The pairs cover arguments out of order, one identity being a prefix of the other, two equal
  // ones and an empty one. None contains "|", which the script uses to split them.
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"BRS0:b", "BRS0:a"}, {"BRS0:a", "BRS0:ab"}, {"same", "same"}, {"", "x"}};
  for (const auto& [x, y] : pairs) {
    // Python sorts the two identities, joins them with a zero byte after a fixed label, and keeps
    // the first 20 hex digits of the SHA-256 in upper case, which is 80 bits.
    const std::string expected = run_python(
        "import hashlib,sys; a,b=sorted(sys.stdin.read().split(\"|\")); "
        "sys.stdout.write(hashlib.sha256(b\"Zantle safety number v1\\0\"+a.encode()+b\"\\0\"+b.encode()).hexdigest()[:20].upper())",
        x + "|" + y);
    EXPECT_EQ(safety_number(x, y), expected) << x << " " << y;
    // Each side passes its own identity first, so the result must not depend on the order of the
    // arguments, or two people could not compare numbers.
    EXPECT_EQ(safety_number(y, x), expected);
    EXPECT_EQ(safety_number(x, y).size(), 20u);
  }
}

}  // namespace
}  // namespace zantle
