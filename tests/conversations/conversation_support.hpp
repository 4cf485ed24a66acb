#pragma once
// Instances of the messenger for the conversation tests: each its own scratch folder, real secure
// store, address book and MLS provider. Cards are exchanged and verified by `befriend`; packets
// travel between instances by hand, as the mailbox jobs would carry them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/address_book/contacts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/rich/offers.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/identity/device_credential.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/mailbox/packets.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/packet_receive.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/secure_store/support.hpp"

namespace zantle::conversation_testing {

using identity_testing::FakeClock;
using secure_store::testing::ScratchFolder;

inline constexpr std::int64_t kDay = 86400;

struct Instance {
  LocalDeviceKeys keys = identity_testing::new_identity();
  ScratchFolder dir;
  secure_store::SecureStore store;
  AddressBook book;
  std::uint8_t store_fill;

  explicit Instance(std::uint8_t fill = 3) : store(open(fill)), store_fill(fill) { init_book(); }
  // Another device of an existing identity; its roster is the first device's until the test
  // gives both the roster that lists them.
  Instance(LocalDeviceKeys device, std::uint8_t fill) : keys(std::move(device)), store(open(fill)), store_fill(fill) {
    init_book();
  }
  void init_book() {
    book.identity_id = keys.identity_id;
    book.device_id = keys.device_id;
    book.device_keypair = keys.device_keypair.clone();
    book.device_encryption_key = keys.device_encryption_key.clone();
    book.device_credential = keys.device_credential;
    auto roster = create_initial_sync_roster(keys.identity_keypair.view(), keys.device_credential,
                                             secure_store::testing::key_of(40));
    EXPECT_TRUE(roster) << roster.error();
    book.device_roster = *roster;
    book.next_contact_id = 1;
  }
  secure_store::SecureStore open(std::uint8_t fill) {
    auto s = secure_store::open_secure_state_database_with_key(dir / "secure-state.db",
                                                               secure_store::testing::key_of(fill));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  // Closes and opens the store again, as a restart does.
  void restart() {
    store.db = brisel::sqlite::Database();
    store = open(store_fill);
  }
  const SavedContact& contact(std::int32_t id = 1) const {
    for (const auto& c : book.contacts) {
      if (c.id == id) return c;
    }
    throw std::logic_error("no such contact");
  }
  SavedContact& contact_mut(std::int32_t id = 1) {
    for (auto& c : book.contacts) {
      if (c.id == id) return c;
    }
    throw std::logic_error("no such contact");
  }
  secure_store::LocalIdentityState local() const {
    return {book.identity_id, book.device_id, book.device_keypair.clone(), book.device_credential, book.device_roster};
  }
};

// `a` saves `b` as a verified contact with b's current roster and their conversation ID.
inline void add_verified_contact(Instance& a, const Instance& b, std::int32_t id = 1) {
  SavedContact c;
  c.id = id;
  c.name = "ZZZ0 peer";
  c.zantle_address = b.book.identity_id;
  c.peer_roster = b.book.device_roster;
  c.peer_roster_locally_trusted = true;
  c.verified_identity_id = b.book.identity_id;
  c.verified_safety_number = safety_number(a.book.identity_id, b.book.identity_id);
  c.locally_verified = true;
  c.conversation_id = derive_conversation_id(a.book.identity_id, a.book.device_id, b.book.identity_id, b.book.device_id);
  a.book.contacts.push_back(std::move(c));
}

inline void befriend(Instance& a, Instance& b) {
  add_verified_contact(a, b);
  add_verified_contact(b, a);
}

// The instance's signed contact card, as its share code carries it.
inline ContactShareCard own_card(const Instance& i) {
  ContactShareCard c{0, i.book.identity_id, "ZZZ0", "", "", identity_testing::b64_of(32, 9), *i.book.device_roster, ""};
  EXPECT_TRUE(sign_contact_card_fields(c, i.keys.identity_keypair.view()).has_value());
  return c;
}

// `from` shares its rich contact code and `to` imports the offer in it.
inline void share_rich_code(Instance& from, Instance& to) {
  auto now = unix_now_checked();
  auto code = rich::current_rich_contact_code(from.local(), from.store, own_card(from), *now);
  ASSERT_TRUE(code) << code.error();
  auto offer = rich::parse_rich_offer_text(*code, *now);
  ASSERT_TRUE(offer) << offer.error();
  auto imported = import_peer_rich_offer(to.book, to.store, *offer);
  ASSERT_TRUE(imported) << imported.error();
}

// The displayed content of one message of the instance's conversation with contact 1 (messages
// are ordered by time, then ID, so a test clock that stands still orders them by ID).
inline std::optional<LocalMessage> shown_message(Instance& i, std::string_view message_id) {
  auto all = secure_store::load_local_messages(i.store, i.contact().conversation_id);
  EXPECT_TRUE(all) << all.error();
  for (auto& m : *all) {
    if (m.message_id == message_id) return m;
  }
  return std::nullopt;
}

inline CredentialVerifier test_verifier() { return identity_credential_verifier(); }

// The packages `owner` makes for `peer`'s device, as the key-package lookup hands them over.
inline std::vector<PeerKeyPackage> published_packages(Instance& owner, const Instance& peer, std::size_t count) {
  auto provider = secure_store::load_mls_provider(owner.store, owner.book.identity_id, owner.book.device_id,
                                                  owner.book.device_keypair.view());
  EXPECT_TRUE(provider) << provider.error();
  auto made = create_key_packages(*provider, owner.store, peer.book.device_id, count);
  EXPECT_TRUE(made) << made.error();
  std::vector<PeerKeyPackage> out;
  std::uint16_t slot = 0;
  for (auto& p : *made) out.push_back(PeerKeyPackage{p.bytes, sha256(p.bytes), slot++});
  return out;
}

// Opens a packet `from` sealed for `to` and hands it to `to`'s receive path.
inline brisel::Result<secure_store::MailboxAcknowledgement, secure_store::PacketFailure> deliver(
    const Instance& from, Instance& to, const brisel::Bytes& packet, ConversationEvents& events,
    std::int32_t contact_id = 1) {
  const SavedContact& sender = to.contact(contact_id);
  auto target = messaging_target_for_contact(to.book, sender);
  EXPECT_TRUE(target) << target.error();
  auto key = incoming_packet_key(target->pair);
  EXPECT_TRUE(key) << key.error();
  auto now = unix_now_checked();
  auto opened = mailbox::open_message_packet(packet, *key, *now);
  if (!opened) return brisel::Err(secure_store::PacketFailure{"", opened.error()});
  const secure_store::ConversationRoute route{sender.conversation_id, sender.zantle_address,
                                              target->peer_device.body.device_id};
  (void)from;
  return secure_store::receive_conversation_packet(to.local(), route, to.store,
                                                   secure_store::ReceivedPacket{std::move(*opened), packet},
                                                   target->peer_device, events, test_verifier(),
                                                   static_cast<std::int64_t>(*now));
}

}  // namespace zantle::conversation_testing
