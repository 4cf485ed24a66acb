// libFuzzer over the receiving side of a one-to-one conversation: two devices with real stores, a
// joined MLS pair and a ready rich session; each input is a plaintext the peer encrypts in the
// pair's group and seals for the mailbox, and the receiver takes it through the store's packet
// path into the conversation layer ("@I", "@D" and "@M" in an input stand for the sender's
// identity and device and the packet's message ID). Every 200 inputs the pair is built anew, so the inbox bound
// of refused packets (kept, never acknowledged) does not end the run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <stdlib.h>

#include "mls/group.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/mailbox/packets.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/offers.hpp"
#include "src/secure_store/packet_receive.hpp"
#include "fuzz/identity_fuzz_support.hpp"

namespace fuzz_conversation_incoming {

using namespace zantle;

// One side of the pair: its keys, its address book and a store in a temporary folder that the
// device owns and removes when destroyed.
struct Device {
  LocalDeviceKeys keys;
  std::filesystem::path dir;
  std::uint8_t fill = 0;
  secure_store::SecureStore store;
  AddressBook book;
  ~Device() {
    // Members are destroyed only after this body has run, so the database is closed by hand before
    // its folder goes.
    store.db = brisel::sqlite::Database();
    std::error_code ec;
    // The folder name is empty if make_device failed before creating one. The error code keeps a
    // failed removal from throwing out of the destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Gives 32 consecutive byte values starting at fill: 3 yields 3 to 34. The same fill always gives
// the same key.
brisel::SecretBytes store_key(std::uint8_t fill) {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// Needs dir and fill set first, since they give the path and the key.
bool open_store(Device& d) {
  auto s = secure_store::open_secure_state_database_with_key(d.dir / "secure-state.db", store_key(d.fill));
  if (!s) return false;
  d.store = std::move(*s);
  return true;
}

// Returns null as soon as a step fails; the unique_ptr then destroys the half-made device and,
// with it, any folder already created.
std::unique_ptr<Device> make_device(std::uint8_t fill) {
  auto d = std::make_unique<Device>();
  auto keys = generate_identity_keys(RootKeyAuthorizationTestAccess::make());
  if (!keys) return nullptr;
  d->keys = std::move(*keys);
  // mkdtemp replaces the trailing X's in place, so afterwards tmpl holds the name of the folder it
  // made.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-fuzz-conv-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return nullptr;
  d->dir = tmpl;
  d->fill = fill;
  if (!open_store(*d)) return nullptr;
  d->book.identity_id = d->keys.identity_id;
  d->book.device_id = d->keys.device_id;
  // Cloned, not moved, because d->keys remains in use: share_code signs with its identity key.
  d->book.device_keypair = d->keys.device_keypair.clone();
  d->book.device_encryption_key = d->keys.device_encryption_key.clone();
  d->book.device_credential = d->keys.device_credential;
  auto roster =
      create_initial_sync_roster(d->keys.identity_keypair.view(), d->keys.device_credential, store_key(40));
  if (!roster) return nullptr;
  d->book.device_roster = *roster;
  return d;
}

// Writes b into a's book as an already verified contact, with no exchange between them. It works
// in one direction only, so build_pair calls it both ways, and b's roster must exist by then. As
// each book gets a single contact, contacts.front() is always the other device.
void add_contact(Device& a, const Device& b) {
  SavedContact c;
  c.id = 1;
  c.zantle_address = b.book.identity_id;
  c.peer_roster = b.book.device_roster;
  c.peer_roster_locally_trusted = true;
  c.verified_identity_id = b.book.identity_id;
  c.verified_safety_number = safety_number(a.book.identity_id, b.book.identity_id);
  c.locally_verified = true;
  c.conversation_id = derive_conversation_id(a.book.identity_id, a.book.device_id, b.book.identity_id, b.book.device_id);
  a.book.contacts.push_back(std::move(c));
}

// The result owns a clone of the device key, so the book keeps its own.
secure_store::LocalIdentityState local_of(const Device& d) {
  return {d.book.identity_id, d.book.device_id, d.book.device_keypair.clone(), d.book.device_credential,
          d.book.device_roster};
}

// The sender is the device that local_device_invites picks, not necessarily the first one made.
struct Pair {
  std::unique_ptr<Device> sender;
  std::unique_ptr<Device> receiver;
  RefusingGroupEvents groups;
  UnavailableAttachmentServices files;
};

// Delivers one sealed packet from `from` to `to`.
bool deliver(Pair& p, Device& from, Device& to, const brisel::Bytes& packet) {
  (void)from;
  // Key, route and peer device all come from the receiver's own book, as they would for a packet
  // from the network; `from` plays no part.
  const SavedContact& sender = to.book.contacts.front();
  auto target = messaging_target_for_contact(to.book, sender);
  if (!target) return false;
  auto key = incoming_packet_key(target->pair);
  auto now = unix_now_checked();
  if (!key || !now) return false;
  // A packet that does not open under the receiver's incoming key stops here, before its store is
  // touched.
  auto opened = mailbox::open_message_packet(packet, *key, *now);
  if (!opened) return false;
  const secure_store::ConversationRoute route{sender.conversation_id, sender.zantle_address,
                                              target->peer_device.body.device_id};
  ConversationEvents events(to.book, p.groups, p.files);
  return secure_store::receive_conversation_packet(local_of(to), route, to.store,
                                                   secure_store::ReceivedPacket{std::move(*opened), packet},
                                                   target->peer_device, events, identity_credential_verifier(),
                                                   static_cast<std::int64_t>(*now))
      .has_value();
}

// Carries every queued delivery of `from` to `to` and releases it from `from`'s outbox.
void carry_all(Pair& p, Device& from, Device& to) {
  auto now = unix_now_checked();
  auto list = secure_store::retry_ready_deliveries(from.store, static_cast<std::int64_t>(*now), false, std::nullopt);
  if (!list) return;
  for (auto& d : list->deliveries) {
    // The result is ignored: the delivery is acknowledged below even if the receiver refused it,
    // so that it does not stay queued.
    deliver(p, from, to, d.delivery.packet);
    auto h = secure_store::read_message_packet_header(d.delivery.packet);
    if (!h) continue;
    // The acknowledgement is made here from the packet's own header and digest, in place of one
    // sent back by the receiver.
    secure_store::MailboxAcknowledgement ack{h->message_id, h->conversation_id, h->sequence,
                                             mailbox::packet_digest(d.delivery.packet), mailbox::kAckDelivered};
    (void)secure_store::acknowledge_outgoing_delivery(from.store, d.delivery.peer_device_id, d.slot, ack);
  }
}

// Passes one rich offer: `from` signs a contact card and turns it into a code, and `to` parses and
// imports that code. Each side needs the other's offer, so build_pair runs it in both directions.
bool share_code(Device& from, Device& to) {
  auto now = unix_now_checked();
  ContactShareCard card{0, from.book.identity_id, "ZZZ0", "", "", std::string(43, 'A'), *from.book.device_roster, ""};
  if (!sign_contact_card_fields(card, from.keys.identity_keypair.view())) return false;
  auto code = rich::current_rich_contact_code(local_of(from), from.store, card, *now);
  if (!code) return false;
  auto offer = rich::parse_rich_offer_text(*code, *now);
  return offer && import_peer_rich_offer(to.book, to.store, *offer);
}

// Joins two fresh devices in order: contacts, roles, key package, invitation, offers, then the
// rich session. Returns null when a step before the pumping fails; pump results are ignored.
std::unique_ptr<Pair> build_pair() {
  auto p = std::make_unique<Pair>();
  auto a = make_device(3);
  auto b = make_device(4);
  if (!a || !b) return nullptr;
  add_contact(*a, *b);
  add_contact(*b, *a);
  // The role depends on the generated IDs, so either device may turn out to be the inviter.
  const bool a_first =
      local_device_invites(a->book.identity_id, a->book.device_id, b->book.identity_id, b->book.device_id);
  // a and b are both empty after these moves; the code below must go through s and r.
  p->sender = a_first ? std::move(a) : std::move(b);
  p->receiver = a_first ? std::move(b) : std::move(a);
  Device& s = *p->sender;
  Device& r = *p->receiver;
  // The key package is made with the receiver's provider and store because its private keys must
  // be there when the invitation arrives.
  auto provider = secure_store::load_mls_provider(r.store, r.book.identity_id, r.book.device_id,
                                                  r.book.device_keypair.view());
  if (!provider) return nullptr;
  auto made = create_key_packages(*provider, r.store, s.book.device_id, 1);
  if (!made) return nullptr;
  std::vector<PeerKeyPackage> offered{{made->front().bytes, sha256(made->front().bytes), 0}};
  auto invitation = send_conversation_invitation(s.book, s.book.contacts.front(), s.store, std::move(offered));
  if (!invitation) return nullptr;
  carry_all(*p, s, r);
  if (!share_code(s, r) || !share_code(r, s)) return nullptr;
  // In each round the sender's output reaches the receiver before the receiver is pumped, and the
  // reply is back before the sender's next turn.
  for (int round = 0; round < 3; ++round) {
    (void)pump_rich_session(s.book, s.book.contacts.front(), s.store, p->groups, p->files);
    carry_all(*p, s, r);
    (void)pump_rich_session(r.book, r.book.contacts.front(), r.store, p->groups, p->files);
    carry_all(*p, r, s);
  }
  return p;
}

constexpr std::size_t kInputsPerPair = 200;

// The first call builds without counting. Calls 2 to 200 raise inputs to 199, and call 201 makes
// it 200 and rebuilds. After a failed build the next call tries again, also without counting. A
// rebuild invalidates pointers returned earlier.
Pair* pair() {
  static std::unique_ptr<Pair> built;
  static std::size_t inputs = 0;
  if (!built || ++inputs % kInputsPerPair == 0) {
    // Destroys the old pair first, so its databases are closed and its folders removed before new
    // ones are made.
    built.reset();
    built = build_pair();
  }
  return built.get();
}

}  // namespace fuzz_conversation_incoming

// Encrypts, saves the group state, seals and delivers, giving up quietly at the first step that
// fails. The delivery result is not checked, so only a crash in the called code counts as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_conversation_incoming;
  Pair* p = pair();
  // The limit applies before the tokens are replaced, so the plaintext may end up longer. pair()
  // has already counted an input that is dropped here.
  if (!p || size == 0 || size > 6000) return 0;
  Device& s = *p->sender;
  const SavedContact& contact = s.book.contacts.front();
  auto provider = secure_store::load_mls_provider(s.store, s.book.identity_id, s.book.device_id,
                                                  s.book.device_keypair.view());
  if (!provider) return 0;
  auto group_id = conversation_group_id(contact.conversation_id);
  auto group = mls::Group::load(*provider->storage, mls::BytesView(group_id->data(), group_id->size()));
  // The outer test catches a failed load, the inner one a store that holds no such group.
  if (!group || !*group) return 0;
  // "@I" and "@D" stand for the sender's identity and device, which change with every pair, and
  // "@M" for the packet's message ID.
  const std::string message_id = random_uuid_text();
  std::string plaintext(reinterpret_cast<const char*>(data), size);
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"@I", s.book.identity_id},
                                     std::pair<std::string, std::string>{"@D", s.book.device_id},
                                     std::pair<std::string, std::string>{"@M", message_id}}) {
    // The search resumes after the inserted value, so a value is not scanned again for its own
    // token. With a five-letter value, "x@Iy" is matched at 1 and the search goes on at 6, the
    // "y".
    for (std::size_t at = plaintext.find(token); at != std::string::npos; at = plaintext.find(token, at + value.size())) {
      plaintext.replace(at, token.size(), value);
    }
  }
  auto message = (*group)->create_application_message(
      *provider->storage, provider->signer,
      mls::BytesView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  if (!message) return 0;
  // Encrypting advances the group's ratchet in the provider. It is saved before delivery because
  // the next input reloads it from the store; from the old state it would reuse a message key the
  // receiver has already spent.
  if (!secure_store::save_mls_provider(s.store, *provider)) return 0;
  auto target = messaging_target_for_contact(s.book, contact);
  if (!target) return 0;
  auto key = outgoing_packet_key(target->pair);
  auto now = unix_now_checked();
  auto nanos = unix_now_nanos_checked();
  if (!key || !now || !nanos) return 0;
  // Carries the same message ID that replaced "@M", so an input can match the packet that holds
  // it.
  const mailbox::PacketMetadata metadata{*parse_uuid(message_id), *group_id, packet_sequence_from_nanos(*nanos),
                                         *now, packet_expiry(*now)};
  auto sealed = mailbox::seal_message_packet(*message, metadata, *key);
  if (!sealed) return 0;
  (void)deliver(*p, s, *p->receiver, *sealed);
  return 0;
}
