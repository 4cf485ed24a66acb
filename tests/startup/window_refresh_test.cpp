// Filling the window from the address book, on the tests' recording window: a contact switch made
// row-first still empties the draft and the selected message; the roster's sharing marks survive an
// identity refresh; the roster summary counts and judges the local device.
#include "src/startup/window_refresh.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/address_book/safety_number.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/device_history/private_history.hpp"
#include "src/window/recording_window.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;
using window::MainWindowPort;
using window::RecordingWindow;

class WindowRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("window-refresh-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A fixed key of 32 bytes opens the store directly, so these tests need no key file and no
    // data protector.
    auto opened = secure_store::open_secure_state_database_with_key(dir / "secure-state.db",
                                                                    brisel::SecretBytes(brisel::Bytes(32, 3)));
    ASSERT_TRUE(opened) << opened.error();
    store.emplace(std::move(*opened));
    // The book starts with a roster of three active devices at revision 4, and device a is the
    // local one.
    book = book_with(body_of(a, {entry_of(a), entry_of(a2), entry_of(a3)}, 4));
    for (const char* name : {"Alice", "Bob"}) {
      SavedContact c;
      c.id = book.next_contact_id++;
      c.name = name;
      c.zantle_address = new_identity().identity_id;
      book.contacts.push_back(std::move(c));
    }
    // Both factories return errors, so a refresh gets neither a TPM nor a vault and has to show
    // its view without them.
    root_keys = RootKeyPlatform{
        [] { return brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError>(
                 brisel::Err(platform::TpmError{1, "ZZZ0"})); },
        [] { return brisel::Result<platform::CredentialVault, platform::VaultError>(
                 brisel::Err(platform::VaultError{platform::VaultErrorCode::AccessDenied, "ZZZ0"})); }};
  }
  void TearDown() override {
    // The store is released before its folder is removed; left to the fixture's destructor, it
    // would still be open while its files are deleted.
    store.reset();
    fs::remove_all(dir);
  }
  // Builds a book whose local device is a, with a roster signed by a. The body is taken by value,
  // so setting its signing time does not touch the caller's copy.
  AddressBook book_with(DeviceRosterBody body) {
    body.signed_at_unix = kNow;
    AddressBook b;
    b.identity_id = a.identity_id;
    b.device_id = a.device_id;
    // The key pair is cloned, so a keeps its own for signing further rosters in the same test.
    b.device_keypair = a.device_keypair.clone();
    b.device_credential = a.device_credential;
    b.device_roster = sign_raw(a, body);
    return b;
  }

  FakeClock clock;  // the rosters are signed at kNow
  // Members are initialised in the order they are declared, so a must stay above a2 and a3, which
  // are made from it.
  LocalDeviceKeys a = new_identity();
  LocalDeviceKeys a2 = new_device(a);
  LocalDeviceKeys a3 = new_device(a);
  fs::path dir;
  std::optional<secure_store::SecureStore> store;
  AddressBook book;
  RootKeyPlatform root_keys;
  RecordingWindow window;
  ContactPaneState pane;
  // Counts the calls of the message builder in views, so a test can tell a rebuild of the rows
  // from a pane left alone.
  int message_builds = 0;
  ConversationViews views{{}, {}, [this](MainWindowPort&, const AddressBook&, secure_store::SecureStore*,
                                         const SavedContact*) { ++message_builds; }};
};

TEST_F(WindowRefresh, RowFirstSwitchEmptiesDraftAndSelection) {
  // These references point into book.contacts and hold as long as the test does not add or remove
  // contacts.
  const SavedContact& alice = book.contacts[0];
  const SavedContact& bob = book.contacts[1];
  show_selected_contact(window, pane, book, &alice, &*store, views);
  window.set_composer_text("draft for Alice");
  window.set_selected_message_id("ZZZ0-message");
  window.set_conversation_status("ZZZ0 status");

  // Selecting Alice again keeps her draft and the status line, but the rows are built again.
  show_selected_contact(window, pane, book, &alice, &*store, views);
  EXPECT_EQ(window.composer_text(), "draft for Alice");
  EXPECT_EQ(window.conversation_status(), "ZZZ0 status");
  // One build from the first showing and one from selecting Alice again.
  EXPECT_EQ(message_builds, 2);

  // The contact row writes the selected id before the pane is filled.
  window.set_current_contact_id(bob.id);
  show_selected_contact(window, pane, book, &bob, &*store, views);
  EXPECT_EQ(window.composer_text(), "");
  EXPECT_EQ(window.selected_message_id(), "");
  EXPECT_EQ(window.current_contact_id(), bob.id);
  EXPECT_EQ(window.selected_contact_name(), "Bob");
  EXPECT_EQ(window.selected_contact_address(), bob.zantle_address);
  // The number depends on both sides: this book's identity and the contact's address.
  EXPECT_EQ(window.selected_contact_safety_number(), safety_number(book.identity_id, bob.zantle_address));
  // The switch also replaces the status set above. Bob was saved without being verified, so the
  // line asks for that first.
  EXPECT_EQ(window.conversation_status(), "Compare and verify this contact's safety number before messaging.");

  // No contact: every text empty, id -1.
  show_selected_contact(window, pane, book, nullptr, &*store, views);
  EXPECT_EQ(window.current_contact_id(), -1);
  EXPECT_EQ(window.selected_contact_name(), "");
  EXPECT_EQ(window.selected_contact_address(), "");
  EXPECT_EQ(window.selected_contact_safety_number(), "");
  EXPECT_FALSE(window.contact_verified());
  EXPECT_FALSE(window.secure_session_active());
}

TEST_F(WindowRefresh, HistoryMarksSurviveAnIdentityRefresh) {
  // Consent is stored for a2 alone, so one of the three roster rows should carry the mark.
  ASSERT_TRUE(device_history::set_private_history_consent(*store, book, a2.device_id, true));
  refresh_contacts_view(window, book, &*store, views);
  ASSERT_EQ(window.contact_rows().size(), 2u);
  EXPECT_EQ(window.contact_rows()[1].name, "Bob");
  // Pairs each device id with its mark in row order, so the comparison below also notices rows
  // that are lost or reordered.
  auto marks = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& r : window.roster_rows()) out.emplace_back(r.device_id, r.history_sharing);
    return out;
  };
  // Refreshing the contacts has already filled the roster rows, marks included. This is the state
  // that the identity refresh must reproduce when it builds the rows again.
  const auto before = marks();
  ASSERT_EQ(before.size(), 3u);
  refresh_identity_view(window, book, &*store, root_keys);
  EXPECT_EQ(marks(), before);
  // Without this count the comparison above would also pass if the marks were missing both times.
  EXPECT_EQ(std::count_if(before.begin(), before.end(), [&](const auto& m) { return m.second; }), 1);
  for (const auto& r : window.roster_rows()) {
    EXPECT_EQ(r.history_sharing, r.device_id == a2.device_id);
    EXPECT_EQ(r.this_device, r.device_id == a.device_id);
  }
}

// One refresh shows each contact's session test twice (its contact row and its chat row) and
// works it out once; the next refresh works it out again, as the store may have moved since.
TEST_F(WindowRefresh, ARefreshTestsEachContactsSessionOnceForItsContactAndChatRows) {
  // The real chat list is hooked in here, so that one refresh fills both the contact rows and the
  // chat rows from the same session results.
  views.refresh_group_list = [](MainWindowPort& w, const AddressBook& b, secure_store::SecureStore* s) {
    desktop::refresh_chat_list(w, b, s);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The counter runs on across refreshes, so each round takes a difference. With two contacts it
    // must be 2: a result of 4 would mean that the chat rows tested again, and 0 in the second
    // round that an old result was reused.
    const auto before = active_session_tests();
    refresh_contacts_view(window, book, &*store, views);
    EXPECT_EQ(active_session_tests() - before, book.contacts.size());
    ASSERT_EQ(window.chat_rows().size(), book.contacts.size());
    for (std::size_t i = 0; i < book.contacts.size(); ++i) {
      EXPECT_EQ(window.chat_rows()[i].contact_id, book.contacts[i].id);
      EXPECT_EQ(window.contact_rows()[i].session_active, false);
      // The contacts are unverified and have no session, so the chat row shows the text for two
      // false flags.
      EXPECT_EQ(window.chat_rows()[i].subtitle, desktop::contact_status_text(false, false));
    }
  }
}

// The privacy choices shown are the refreshed account's: a book of another identity (as a creation,
// pairing or recovery installs) shows that identity's stored choices, or the defaults when it has none.
TEST_F(WindowRefresh, PrivacyChoicesFollowTheRefreshedAccount) {
  // Retention is stored in seconds and shown in days: 30 * 86400 seconds must come back as 30.
  ASSERT_TRUE(save_privacy_settings(book, *store, Privacy{true, true, 30 * 86400}));
  refresh_identity_view(window, book, &*store, root_keys);
  EXPECT_TRUE(window.read_receipts_enabled());
  EXPECT_TRUE(window.typing_indicators_enabled());
  EXPECT_EQ(window.retention_days(), 30);

  AddressBook other;
  const LocalDeviceKeys b = new_identity();
  other.identity_id = b.identity_id;
  other.device_id = b.device_id;
  // The store still holds the first identity's choices. All three values have to fall back to the
  // defaults, not stay as the previous refresh left them.
  refresh_identity_view(window, other, &*store, root_keys);
  EXPECT_FALSE(window.read_receipts_enabled());
  EXPECT_FALSE(window.typing_indicators_enabled());
  EXPECT_EQ(window.retention_days(), 0);

  // Without the store nothing is read: the window keeps what it shows.
  window.set_retention_days(7);
  refresh_identity_view(window, book, nullptr, root_keys);
  EXPECT_EQ(window.retention_days(), 7);
}

TEST_F(WindowRefresh, RosterSummaries) {
  {
    auto body = body_of(a, {entry_of(a), entry_of(a2), entry_of(a3)}, 5);
    // The device is revoked at the roster's own revision, 5, and already counts as revoked: two of
    // three devices are active.
    for (auto& e : body.devices)
      if (e.credential.body.device_id == a3.device_id) e.revoked_at_revision = 5;
    AddressBook b = book_with(body);
    refresh_identity_view(window, b, &*store, root_keys);
    EXPECT_EQ(window.roster_status(), "Revision 5 · 2/3 active · this device is authorized");
    EXPECT_TRUE(window.local_device_authorized());
    EXPECT_FALSE(window.root_key_available());  // the vault refused: no
    int revoked = 0;
    for (const auto& r : window.roster_rows()) {
      revoked += r.revoked;
      EXPECT_EQ(r.label, r.device_id + (r.revoked ? " · REVOKED" : " · ACTIVE"));
    }
    EXPECT_EQ(revoked, 1);
  }
  {
    // The local credential names another encryption key than its roster entry.
    AddressBook b = book_with(body_of(a, {entry_of(a), entry_of(a2)}, 2));
    b.device_credential->body.encryption_public_key = b64_of(32, 0x44);
    // Signed again after the change, so the credential does not fail for a stale signature and the
    // disagreement with the roster entry is what counts. The roster itself is untouched and still
    // reports 2/2 active.
    resign(a, *b.device_credential);
    refresh_identity_view(window, b, &*store, root_keys);
    EXPECT_EQ(window.roster_status(), "Revision 2 · 2/2 active · this device is revoked or unlisted");
    EXPECT_FALSE(window.local_device_authorized());
  }
  {
    // A book with no identity and no roster: the summary says so and no rows are shown, while the
    // legacy warning depends on the flag and still appears.
    AddressBook b;
    b.identity_may_be_shared = true;
    refresh_identity_view(window, b, &*store, root_keys);
    EXPECT_EQ(window.roster_status(), "No signed device roster is available.");
    EXPECT_TRUE(window.roster_rows().empty());
    EXPECT_EQ(window.legacy_identity_warning(),
              "This identity used a legacy sync code that included its root key. Rotate it before trusting it for "
              "secure messaging.");
  }
}

// Each row pairs a reply kind with the getter of the text it should land in. Several kinds share
// one text, and 200, which has no text of its own, goes to the recovery status.
TEST(RootOperationMessage, EachReplyKindHasItsText) {
  const struct {
    std::uint8_t kind;
    std::string (RecordingWindow::*read)() const;
  } cases[] = {{0, &RecordingWindow::identity_status}, {1, &RecordingWindow::status_text},
               {2, &RecordingWindow::pairing_status},  {9, &RecordingWindow::pairing_status},
               {3, &RecordingWindow::roster_status},   {4, &RecordingWindow::roster_status},
               {6, &RecordingWindow::profile_status},  {5, &RecordingWindow::recovery_status},
               {7, &RecordingWindow::recovery_status}, {8, &RecordingWindow::recovery_status},
               {200, &RecordingWindow::recovery_status}};
  for (const auto& c : cases) {
    // A new window for each case, so a text written for an earlier kind cannot satisfy a later
    // check.
    RecordingWindow window;
    const std::string text = "ZZZ0 kind " + std::to_string(c.kind);
    show_root_operation_message(window, c.kind, text);
    // The getter is called through its member pointer. The kind is cast to int because a
    // std::uint8_t would be printed as a character.
    EXPECT_EQ((window.*c.read)(), text) << int(c.kind);
  }
}

}  // namespace
}  // namespace zantle
