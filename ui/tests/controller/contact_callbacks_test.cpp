// The contact actions on a real book with real signed cards: the guard, removal opening the first
// remaining contact, edits that keep or drop the trust tied to the address, the name order, the
// clipboard card and rich-code import and the refusal of one's own card as a contact.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "src/address_book/contact_card.hpp"
#include "src/address_book/contacts.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/records/rich_state.hpp"
#include "src/rich/rich_records.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/conversation_support.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/secure_store/fixture.hpp"
#include "ui/controller/contact_callbacks.hpp"

namespace zantle::ui {
namespace {

using namespace identity_testing;

struct ContactFixture {
  FakeClock clock;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  LocalDeviceKeys me = new_identity();
  std::vector<std::string> opened;  // the contact each finish opened ("-" for none)
  int saves = 0;
  bool save_fails = false;
  ContactServices services;
  platform::MemoryClipboard clipboard;

  ContactFixture() {
    auto book = state.address_book.borrow_mut();
    book->identity_id = me.identity_id;
    book->device_id = me.device_id;
    book->device_credential = me.device_credential;
    services.save = [this](const AddressBook&) -> brisel::Result<void, std::string> {
      ++saves;
      if (save_fails) return brisel::Err(std::string("The address book could not be saved: disk full"));
      return {};
    };
    services.open_contact = [this](window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*,
                                   const SavedContact* c) { opened.push_back(c ? c->name : "-"); };
  }
  // Opens a secure store in `dir` as the program's own; what went wrong, or empty.
  std::string open_store(const secure_store::testing::ScratchFolder& dir) {
    auto opened = secure_store::open_secure_state_database_with_key(dir / "secure-state.db", brisel::SecretBytes(32));
    if (!opened) return opened.error();
    state.secure_store.borrow_mut()->emplace(std::move(*opened));
    return "";
  }
  std::int32_t add(const std::string& name, const std::string& address = "") {
    save_contact(state, ref, services, -1, name, "", "", address);
    for (const auto& c : state.address_book.borrow()->contacts) {
      if (c.name == name) return c.id;
    }
    ADD_FAILURE() << name << " was not added: " << window->status_text();
    return -1;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : state.address_book.borrow()->contacts) out.push_back(c.name);
    return out;
  }
  SavedContact contact(std::int32_t id) {
    for (const auto& c : state.address_book.borrow()->contacts) {
      if (c.id == id) return copy_contact(c);
    }
    return {};
  }
  std::string card_text(const LocalDeviceKeys& owner, const std::string& name) {
    brisel::SecretBytes sync_key{brisel::Bytes(32, 4)};
    auto roster = create_initial_sync_roster(owner.identity_keypair.view(), owner.device_credential, sync_key);
    EXPECT_TRUE(roster) << roster.error();
    ContactShareCard card{0, owner.identity_id, name, "+1", "p@x", b64_of(32, 9), *roster, ""};
    EXPECT_TRUE(sign_contact_card_fields(card, owner.identity_keypair.view()));
    return *encode_contact_card_text(card);
  }
};

TEST(ContactCallbacksTest, AProtectedUpdateRefusesEveryContactAction) {
  ContactFixture f;
  const auto id = f.add("Ann");
  f.state.flags.protected_update_pending.set(true);
  f.window->clear_record();
  remove_contact(f.state, f.ref, f.services, id);
  mark_identity_verified(f.state, f.ref, f.services, id);
  save_contact(f.state, f.ref, f.services, id, "Bea", "", "", "");
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), "A protected update is being saved. Retry this action after it completes.");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Ann"}));
  EXPECT_EQ(f.saves, 1);
}

TEST(ContactCallbacksTest, NamesAreTrimmedRequiredAndListedInLowerCaseOrder) {
  ContactFixture f;
  save_contact(f.state, f.ref, f.services, -1, "   ", "", "", "");
  EXPECT_EQ(f.window->status_text(), kNameRequired);
  f.add("alice");
  f.add("Bob");
  save_contact(f.state, f.ref, f.services, -1, "  ALAN \t", "", "", "");
  EXPECT_EQ(f.window->status_text(), kContactSaved);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"ALAN", "alice", "Bob"}));
  EXPECT_EQ(f.opened.back(), "ALAN");
  // An ID no contact has adds a new contact.
  save_contact(f.state, f.ref, f.services, 4711, "Zed", "", "", "");
  EXPECT_EQ(f.names().back(), "Zed");
}

TEST(ContactCallbacksTest, ChangingTheAddressDropsTheTrustTiedToIt) {
  ContactFixture f;
  const auto id = f.add("Ann", "ZZZ0-address");
  {
    auto book = f.state.address_book.borrow_mut();
    for (auto& c : book->contacts) {
      c.locally_verified = true;
      c.verified_identity_id = "ZZZ0-address";
      c.conversation_id = "ZZZ0-conversation";
      c.roster_record_key = brisel::SecretString(std::string_view("key"));
      c.peer_roster.emplace();
    }
  }
  save_contact(f.state, f.ref, f.services, id, "Ann", "+44", "", "ZZZ0-address");  // the phone only
  auto kept = f.contact(id);
  EXPECT_TRUE(kept.locally_verified);
  EXPECT_EQ(kept.phone, "+44");
  EXPECT_EQ(kept.conversation_id, "ZZZ0-conversation");
  save_contact(f.state, f.ref, f.services, id, "Ann", "+44", "", "ZZZ1-address");
  auto dropped = f.contact(id);
  EXPECT_FALSE(dropped.locally_verified);
  EXPECT_FALSE(dropped.peer_roster);
  EXPECT_TRUE(dropped.roster_record_key.view().empty());
  EXPECT_TRUE(dropped.verified_identity_id.empty());
  EXPECT_TRUE(dropped.conversation_id.empty());
  EXPECT_GT(dropped.version.clock, kept.version.clock);
}

TEST(ContactCallbacksTest, RemovalOpensTheFirstRemainingContact) {
  ContactFixture f;
  const auto ann = f.add("Ann");
  const auto bea = f.add("Bea");
  remove_contact(f.state, f.ref, f.services, ann);
  EXPECT_EQ(f.window->status_text(), kContactRemoved);
  EXPECT_EQ(f.opened.back(), "Bea");
  EXPECT_EQ(f.state.address_book.borrow()->deleted_contacts.size(), 1u);
  remove_contact(f.state, f.ref, f.services, 999);  // unknown: saved and finished all the same
  EXPECT_EQ(f.window->status_text(), kContactRemoved);
  remove_contact(f.state, f.ref, f.services, bea);
  EXPECT_EQ(f.opened.back(), "-");
  EXPECT_TRUE(f.names().empty());
}

// The messages queued for contact `id` at "ZZZ0-peer" in the fixture's store.
template <class Id>
std::size_t queued_for_zzz0_peer(ContactFixture& f, const Id& id) {
  auto store = f.state.secure_store.borrow_mut();
  auto loaded = secure_store::load_pending_messages(**store, f.me.identity_id, f.me.device_id, id, "ZZZ0-peer");
  EXPECT_TRUE(loaded) << loaded.error();
  return loaded ? loaded->size() : 0u;
}

// Queues one message for contact `id` at "ZZZ0-peer".
template <class Id>
bool queue_one_for_zzz0_peer(ContactFixture& f, const Id& id) {
  auto store = f.state.secure_store.borrow_mut();
  return static_cast<bool>(secure_store::queue_pending_message(
      **store, PendingMessage{f.me.identity_id, f.me.device_id, "ZZZ0-peer", id, "",
                              secure_store::testing::uuid_n(1), 1700000000, "ZZZ0 text"}));
}

// The queued messages go first: a removal that could not be saved leaves the contact in the book
// as the file on disk has it, without its queue; the retry removes it.
TEST(ContactCallbacksTest, AFailedRemovalKeepsTheContact) {
  ContactFixture f;
  secure_store::testing::ScratchFolder dir;
  ASSERT_EQ(f.open_store(dir), "");
  const auto ann = f.add("Ann", "ZZZ0-peer");
  const auto bea = f.add("Bea");
  ASSERT_TRUE(queue_one_for_zzz0_peer(f, ann));
  const auto clock = f.state.address_book.borrow()->clock;
  f.save_fails = true;
  remove_contact(f.state, f.ref, f.services, ann);
  EXPECT_EQ(f.window->status_text(), "The address book could not be saved: disk full");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Ann", "Bea"}));
  EXPECT_EQ(f.contact(ann).zantle_address, "ZZZ0-peer");
  EXPECT_TRUE(f.state.address_book.borrow()->deleted_contacts.empty());
  EXPECT_EQ(f.state.address_book.borrow()->clock, clock);
  EXPECT_EQ(queued_for_zzz0_peer(f, ann), 0u);
  f.save_fails = false;
  remove_contact(f.state, f.ref, f.services, ann);
  EXPECT_EQ(f.window->status_text(), kContactRemoved);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Bea"}));
  EXPECT_EQ(f.opened.back(), "Bea");
  EXPECT_EQ(bea, f.state.address_book.borrow()->contacts.front().id);
  f.state.secure_store.borrow_mut()->reset();
}

// An address change that could not be saved keeps the old address, without the queue it took
// along; an edit of the phone alone that could not be saved stays in memory for the next save.
TEST(ContactCallbacksTest, AFailedAddressChangeKeepsTheOldAddress) {
  ContactFixture f;
  secure_store::testing::ScratchFolder dir;
  ASSERT_EQ(f.open_store(dir), "");
  const auto ann = f.add("Ann", "ZZZ0-peer");
  ASSERT_TRUE(queue_one_for_zzz0_peer(f, ann));
  const auto clock = f.state.address_book.borrow()->clock;
  f.save_fails = true;
  save_contact(f.state, f.ref, f.services, ann, "Ann", "", "", "ZZZ1-peer");
  EXPECT_EQ(f.window->status_text(), "The address book could not be saved: disk full");
  EXPECT_EQ(f.contact(ann).zantle_address, "ZZZ0-peer");
  EXPECT_EQ(f.state.address_book.borrow()->clock, clock);
  EXPECT_EQ(queued_for_zzz0_peer(f, ann), 0u);
  save_contact(f.state, f.ref, f.services, ann, "Ann", "+44", "", "ZZZ0-peer");
  EXPECT_EQ(f.contact(ann).phone, "+44");  // no queue at stake: the edit waits for the next save
  f.save_fails = false;
  save_contact(f.state, f.ref, f.services, ann, "Ann", "+44", "", "ZZZ1-peer");
  EXPECT_EQ(f.window->status_text(), kContactSaved);
  EXPECT_EQ(f.contact(ann).zantle_address, "ZZZ1-peer");
  f.state.secure_store.borrow_mut()->reset();
}

// A queue whose deletion cannot be committed (here the store's commit hook turns every commit into a
// rollback) stops the removal or the new address: the failure is shown, the contact and its queue
// stay as they were, so no queue is left that no contact reaches; the retry takes both.
TEST(ContactCallbacksTest, AQueueThatCannotBeDeletedStopsTheRemovalOrTheNewAddress) {
  for (const bool readdress : {false, true}) {
    SCOPED_TRACE(readdress ? "new address" : "removal");
    ContactFixture f;
    secure_store::testing::ScratchFolder dir;
    ASSERT_EQ(f.open_store(dir), "");
    const auto ann = f.add("Ann", "ZZZ0-peer");
    ASSERT_TRUE(queue_one_for_zzz0_peer(f, ann));
    const int saves = f.saves;
    const auto act = [&] {
      if (readdress) {
        save_contact(f.state, f.ref, f.services, ann, "Ann", "", "", "ZZZ1-peer");
      } else {
        remove_contact(f.state, f.ref, f.services, ann);
      }
    };
    sqlite3* handle = (*f.state.secure_store.borrow_mut())->db.handle();
    sqlite3_commit_hook(handle, [](void*) { return 1; }, nullptr);
    act();
    sqlite3_commit_hook(handle, nullptr, nullptr);
    EXPECT_TRUE(f.window->status_text().starts_with("Could not delete queued messages for the removed contact: "))
        << f.window->status_text();
    EXPECT_EQ(f.saves, saves);
    EXPECT_EQ(f.names(), std::vector<std::string>{"Ann"});
    EXPECT_EQ(f.contact(ann).zantle_address, "ZZZ0-peer");
    EXPECT_TRUE(f.state.address_book.borrow()->deleted_contacts.empty());
    EXPECT_EQ(queued_for_zzz0_peer(f, ann), 1u);
    EXPECT_TRUE((*f.state.secure_store.borrow_mut())->db.is_autocommit());

    act();
    EXPECT_EQ(f.window->status_text(), readdress ? kContactSaved : kContactRemoved);
    EXPECT_EQ(queued_for_zzz0_peer(f, ann), 0u);
    f.state.secure_store.borrow_mut()->reset();
  }
}

// A rich contact code through the program's own reader: one that fails its checks at the current
// time is refused before anything is stored; without protected storage its card is imported and
// saved all the same and the offer refused; with it, the offer is filed for the contact.
TEST(ContactCallbacksTest, ARichContactCodeIsReadByTheProgramsOwnReader) {
  ContactFixture f;
  f.services.parse_rich_code = open_rich_contact_code;
  conversation_testing::Instance peer(5);
  const auto now = *unix_now_checked();
  auto code = rich::current_rich_contact_code(peer.local(), peer.store, conversation_testing::own_card(peer), now);
  ASSERT_TRUE(code) << code.error();

  // Refused at a time past the offer's life, and as a code damaged in transit.
  f.services.unix_now = [now] { return brisel::Result<std::uint64_t, std::string>(now + rich::kMaxRichOfferLifetimeSeconds); };
  ASSERT_TRUE(f.clipboard.write_text(*code));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), "The rich offer is stale, incomplete or uses an unsupported profile.");
  f.services.unix_now = [now] { return brisel::Result<std::uint64_t, std::string>(now); };
  ASSERT_TRUE(f.clipboard.write_text(*code + "="));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), "The rich offer encoding is invalid.");
  EXPECT_TRUE(f.names().empty());
  EXPECT_EQ(f.saves, 0);

  // No protected storage: the contact stays imported and saved, the offer is not taken.
  ASSERT_TRUE(f.clipboard.write_text(*code));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), "Protected storage is unavailable.");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"ZZZ0"}));
  EXPECT_EQ(f.saves, 1);

  // With it, the offer is filed under the peer device.
  secure_store::testing::ScratchFolder dir;
  ASSERT_EQ(f.open_store(dir), "");
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), kCardImported);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"ZZZ0"}));
  {
    auto store = f.state.secure_store.borrow_mut();
    auto offer = rich::load_rich_offer(**store, rich::rich_scope(f.me.identity_id, f.me.device_id),
                                       "offer-peer-" + peer.book.device_id);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->body.identity_id, peer.book.identity_id);
  }
  f.state.secure_store.borrow_mut()->reset();
}

TEST(ContactCallbacksTest, ACardFromTheClipboardIsImportedAndVerifiedOnRequest) {
  ContactFixture f;
  const auto peer = new_identity();
  ASSERT_TRUE(f.clipboard.write_text(f.card_text(peer, "Peer")));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  ASSERT_EQ(f.window->status_text(), kCardImported);
  ASSERT_EQ(f.names(), (std::vector<std::string>{"Peer"}));
  const auto id = f.state.address_book.borrow()->contacts[0].id;
  mark_identity_verified(f.state, f.ref, f.services, id);
  EXPECT_EQ(f.window->status_text().rfind("Identity marked verified. Safety number: ", 0), 0u) << f.window->status_text();
  EXPECT_TRUE(f.contact(id).locally_verified);
  mark_identity_verified(f.state, f.ref, f.services, id + 1);
  EXPECT_EQ(f.window->status_text(), "The selected contact no longer exists.");

  // One's own card never becomes a contact; without a store it is refused.
  ASSERT_TRUE(f.clipboard.write_text(f.card_text(f.me, "Me")));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), "Protected storage is unavailable.");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"Peer"}));
  // Not a card at all: the parser's own text.
  ASSERT_TRUE(f.clipboard.write_text("ZANTLE-RICH-1:AAAA"));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  EXPECT_EQ(f.window->status_text(), "This text is not a signed Zantle contact card.");

  // A verification whose save fails is not kept, and a later save does not write it out.
  ASSERT_TRUE(f.clipboard.write_text(f.card_text(new_identity(), "Other")));
  import_contact_card(f.state, f.ref, f.services, f.clipboard);
  ASSERT_EQ(f.window->status_text(), kCardImported);
  std::int32_t other = -1;
  for (const auto& c : f.state.address_book.borrow()->contacts) {
    if (c.name == "Other") other = c.id;
  }
  ASSERT_NE(other, -1);
  const SavedContact unverified = f.contact(other);
  const auto clock = f.state.address_book.borrow()->clock;
  f.save_fails = true;
  mark_identity_verified(f.state, f.ref, f.services, other);
  EXPECT_EQ(f.window->status_text(), "The address book could not be saved: disk full");
  const SavedContact after = f.contact(other);
  EXPECT_FALSE(after.locally_verified);
  EXPECT_TRUE(after.verified_identity_id.empty());
  EXPECT_TRUE(after.verified_safety_number.empty());
  EXPECT_EQ(after.conversation_id, unverified.conversation_id);
  EXPECT_EQ(after.version, unverified.version);
  EXPECT_EQ(f.state.address_book.borrow()->clock, clock);
  f.save_fails = false;
  save_contact(f.state, f.ref, f.services, id, "Peer", "+2", "p@x", f.contact(id).zantle_address);
  EXPECT_FALSE(f.contact(other).locally_verified);
}

}  // namespace
}  // namespace zantle::ui
