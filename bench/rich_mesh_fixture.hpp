// Devices with their own identities, stores and address books, linked in pairs as users link them:
// verified contacts, a pairwise MLS group started from a published key package, rich codes imported
// and the three negotiation frames carried, so every pair is Ready with every capability. Shared by
// the conversation and group benchmarks; packets are carried by hand (no DHT), as the receive path
// sees them.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/delivery_evidence.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/mailbox/packets.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/offers.hpp"
#include "src/secure_store/packet_receive.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle {
struct RootKeyAuthorizationTestAccess {
  static RootKeyAuthorization make() { return RootKeyAuthorization(); }
};
}  // namespace zantle

namespace bench_rich_mesh {

using namespace zantle;

// Gives 32 consecutive byte values starting at `fill`: 3 yields 3, 4, up to 34, and a sum past 255
// wraps. The same `fill` gives the same key each time, while neighbouring devices get different
// ones.
inline brisel::SecretBytes mesh_store_key(std::uint8_t fill) {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// A fixture step that failed: the benchmark skips with its text.
struct MeshError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Passes a successful result through unchanged, or throws MeshError. The error's own text is
// appended only when it converts to std::string; any other error type leaves just `what`.
template <class R>
decltype(auto) must(R&& r, const char* what) {
  if (!r) {
    if constexpr (requires { std::string(r.error()); }) throw MeshError(std::string(what) + ": " + std::string(r.error()));
    throw MeshError(what);
  }
  // For a temporary this returns an rvalue reference to it, which lives only until the end of the
  // caller's full expression. Callers therefore store the result by value with `auto`, or move out
  // of it at once; binding it to `auto&&` would dangle.
  return std::forward<R>(r);
}

struct MeshDevice {
  LocalDeviceKeys keys;
  std::filesystem::path dir;
  secure_store::SecureStore store;
  AddressBook book;
  std::uint8_t fill = 0;

  // The body runs before the members are destroyed, so the database is replaced by an empty one
  // first to let go of its file before the folder is deleted. Removal errors go into `ec` because
  // a destructor must not throw, and `dir` is still empty if setup failed before the folder
  // existed.
  ~MeshDevice() {
    store.db = brisel::sqlite::Database();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  secure_store::LocalIdentityState local() const {
    return {book.identity_id, book.device_id, book.device_keypair.clone(), book.device_credential, book.device_roster};
  }
  // Finds the peer by identity id. The reference points into `book.contacts`, so it must not be
  // kept across add_contact, whose push_back can move the elements.
  const SavedContact& contact_for(const MeshDevice& peer) const {
    for (const auto& c : book.contacts) {
      if (c.zantle_address == peer.book.identity_id) return c;
    }
    throw MeshError("not a contact");
  }
};

inline std::unique_ptr<MeshDevice> mesh_device(std::uint8_t fill) {
  auto d = std::make_unique<MeshDevice>();
  d->fill = fill;
  d->keys = std::move(*must(generate_identity_keys(RootKeyAuthorizationTestAccess::make()), "identity keys"));
  std::string tmpl = (std::filesystem::temp_directory_path() / "zantle-bench-mesh-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable string. `dir` is set only after
  // it succeeds, so the destructor deletes no folder that this device did not create.
  if (!::mkdtemp(tmpl.data())) throw MeshError("no scratch folder");
  d->dir = tmpl;
  d->store = std::move(*must(
      secure_store::open_secure_state_database_with_key(d->dir / "secure-state.db", mesh_store_key(fill)), "store"));
  // The book repeats the identity and device held in `keys`. Key pairs are cloned because `keys`
  // keeps its own, which share_rich_code later needs for signing.
  d->book.identity_id = d->keys.identity_id;
  d->book.device_id = d->keys.device_id;
  d->book.device_keypair = d->keys.device_keypair.clone();
  d->book.device_encryption_key = d->keys.device_encryption_key.clone();
  d->book.device_credential = d->keys.device_credential;
  d->book.device_roster = *must(
      create_initial_sync_roster(d->keys.identity_keypair.view(), d->keys.device_credential, mesh_store_key(40)),
      "roster");
  d->book.next_contact_id = 1;
  return d;
}

class RichMesh {
 public:
  // Held by pointer, so a MeshDevice reference stays valid when the vector grows.
  std::vector<std::unique_ptr<MeshDevice>> devices;
  RefusingGroupEvents refusing_groups;
  UnavailableAttachmentServices files;
  // Points at this object's own `refusing_groups` unless the constructor is given another handler,
  // so a mesh should stay where it was built: a moved one would still point into the old object.
  GroupEvents* groups = &refusing_groups;
  // Message ids that carry has already taken, for all pairs and both directions, so a packet still
  // queued is not delivered twice.
  std::set<std::string> carried;

  // `group_events` is borrowed and must outlive the mesh. Devices get fills 3, 4, 5 and so on,
  // which gives each store its own key.
  explicit RichMesh(std::size_t count, GroupEvents* group_events = nullptr) {
    if (group_events) groups = group_events;
    for (std::size_t i = 0; i < count; ++i) devices.push_back(mesh_device(static_cast<std::uint8_t>(3 + i)));
  }
  MeshDevice& operator[](std::size_t i) { return *devices.at(i); }

  // Every pair linked and negotiated.
  void link_all() {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // Starting at i + 1 links each pair once: three devices give (0,1), (0,2) and (1,2).
      // add_contact does not look for an existing entry, so linking a pair again would add
      // duplicates.
      for (std::size_t j = i + 1; j < devices.size(); ++j) link(*devices[i], *devices[j]);
    }
  }

  void link(MeshDevice& x, MeshDevice& y) {
    add_contact(x, y);
    add_contact(y, x);
    // Which side invites is decided from the ids, not from the argument order. The other side,
    // `to`, makes the key packages, so they come from its provider and its store.
    const bool x_first = local_device_invites(x.book.identity_id, x.book.device_id, y.book.identity_id,
                                              y.book.device_id);
    MeshDevice& from = x_first ? x : y;
    MeshDevice& to = x_first ? y : x;
    auto provider = must(secure_store::load_mls_provider(to.store, to.book.identity_id, to.book.device_id,
                                                         to.book.device_keypair.view()),
                         "provider");
    auto made = must(create_key_packages(*provider, to.store, from.book.device_id, 2), "key packages");
    std::vector<PeerKeyPackage> packages;
    std::uint16_t slot = 0;
    // Slots count up from 0 in the order the packages were made, so the two packages get 0 and 1,
    // each with the SHA-256 of its bytes.
    for (auto& p : *made) packages.push_back(PeerKeyPackage{p.bytes, sha256(p.bytes), slot++});
    auto invitation = must(
        send_conversation_invitation(from.book, from.contact_for(to), from.store, std::move(packages)), "invitation");
    ConversationEvents events(to.book, *groups, files);
    // The invitation is delivered directly and its id never enters `carried`. The acknowledge call
    // that follows is what clears it from `from`'s queue before carry reads that queue.
    must(deliver(to, from, invitation->delivery.delivery.packet, events), "the invitation's delivery");
    acknowledge(from);
    share_rich_code(x, y);
    share_rich_code(y, x);
    // Each round goes both ways, so an answer `y` produces to a frame from `x` can travel in the
    // same round. A direction with nothing new carries zero packets.
    for (int round = 0; round < 3; ++round) {
      carry(x, y);
      carry(y, x);
    }
    if (!contact_supports_capability(x.book, x.contact_for(y), x.store, RichCapability::Groups)) {
      throw MeshError("the pair did not negotiate");
    }
  }

  std::vector<secure_store::QueuedOutgoingDelivery> outbox(MeshDevice& d) {
    // The time passed is one day (86,400 seconds) ahead of the clock, so a delivery whose retry
    // falls due within that day is listed now and the benchmark need not wait.
    auto list = must(secure_store::retry_ready_deliveries(d.store, static_cast<std::int64_t>(*unix_now_checked()) +
                                                                       86400,
                                                          false, std::nullopt),
                     "outbox");
    return std::move(list->deliveries);
  }

  // Hands a packet `from` sealed to `to`'s receive path.
  brisel::Result<secure_store::MailboxAcknowledgement, secure_store::PacketFailure> deliver(
      MeshDevice& to, const MeshDevice& from, const brisel::Bytes& packet, ConversationEvents& events) {
    // Everything here is looked up from the receiver's side: `from` serves only to find its
    // contact in `to`'s book, and the key and route come from that contact.
    const SavedContact& sender = to.contact_for(from);
    auto target = must(messaging_target_for_contact(to.book, sender), "target");
    auto key = must(incoming_packet_key(target->pair), "packet key");
    const auto now = *unix_now_checked();
    auto opened = mailbox::open_message_packet(packet, *key, now);
    // A packet that does not open is returned as a PacketFailure like a refusal further on,
    // whereas a missing contact, target or key throws MeshError.
    if (!opened) return brisel::Err(secure_store::PacketFailure{"", opened.error()});
    const secure_store::ConversationRoute route{sender.conversation_id, sender.zantle_address,
                                                target->peer_device.body.device_id};
    return secure_store::receive_conversation_packet(to.local(), route, to.store,
                                                     secure_store::ReceivedPacket{std::move(*opened), packet},
                                                     target->peer_device, events, identity_credential_verifier(),
                                                     static_cast<std::int64_t>(now));
  }

  // Releases every queued delivery of `from`, as collected acknowledgements would.
  void acknowledge(MeshDevice& from) {
    // Walks the list outbox returned, so releasing deliveries inside the loop does not disturb the
    // iteration.
    for (auto& d : outbox(from)) {
      auto h = must(secure_store::read_message_packet_header(d.delivery.packet), "packet header");
      // A queued delivery names only the peer's device, so the contact is found by resolving each
      // contact's target and comparing device ids. Contacts without a target are passed over.
      const SavedContact* to = nullptr;
      for (const auto& ct : from.book.contacts) {
        auto t = messaging_target_for_contact(from.book, ct);
        if (t && t->peer_device.body.device_id == d.delivery.peer_device_id) to = &ct;
      }
      if (!to) throw MeshError("no contact for a queued delivery");
      // The acknowledgement is rebuilt from the packet itself, its header fields plus its digest.
      // The same value then goes to the rich state and to the delivery queue.
      secure_store::MailboxAcknowledgement ack{h->message_id, h->conversation_id, h->sequence,
                                                mailbox::packet_digest(d.delivery.packet), mailbox::kAckDelivered};
      must(apply_rich_acknowledgement(from.book, *to, from.store, ack, files), "acknowledgement");
      must(secure_store::acknowledge_outgoing_delivery(from.store, d.delivery.peer_device_id, d.slot, ack),
           "acknowledged delivery");
    }
  }

  // Pumps `from`'s session with `to` and delivers its new packets for `to`; the number carried.
  std::size_t carry(MeshDevice& from, MeshDevice& to) {
    // Pumping comes first because it queues the packets that the outbox call below collects.
    must(pump_rich_session(from.book, from.contact_for(to), from.store, *groups, files), "pump");
    ConversationEvents events(to.book, *groups, files);
    std::size_t n = 0;
    for (auto& d : outbox(from)) {
      if (d.delivery.peer_device_id != to.book.device_id) continue;
      // The id is recorded before delivery, and a refusal throws, so a refused packet is not tried
      // again. Skipped packets do not count towards `n`.
      if (!carried.insert(d.delivery.message_id).second) continue;
      if (!deliver(to, from, d.delivery.packet, events)) throw MeshError("a carried packet was refused");
      ++n;
    }
    acknowledge(from);
    return n;
  }

 private:
  static void add_contact(MeshDevice& a, const MeshDevice& b) {
    SavedContact c;
    // Ids follow the list's size: the first contact gets 1 and leaves next_contact_id at 2. This
    // holds as long as contacts are only appended.
    c.id = static_cast<std::int32_t>(a.book.contacts.size() + 1);
    c.name = "ZZZ0 peer";
    c.zantle_address = b.book.identity_id;
    c.peer_roster = b.book.device_roster;
    c.peer_roster_locally_trusted = true;
    // The verified fields are filled in directly from the peer's book, standing in for two users
    // comparing safety numbers.
    c.verified_identity_id = b.book.identity_id;
    c.verified_safety_number = safety_number(a.book.identity_id, b.book.identity_id);
    c.locally_verified = true;
    c.conversation_id =
        derive_conversation_id(a.book.identity_id, a.book.device_id, b.book.identity_id, b.book.device_id);
    a.book.contacts.push_back(std::move(c));
    a.book.next_contact_id = static_cast<std::int32_t>(a.book.contacts.size() + 1);
  }

  // `from` shares its rich contact code and `to` imports the offer in it.
  static void share_rich_code(MeshDevice& from, MeshDevice& to) {
    // One clock reading serves both making and parsing the code, so the offer is judged at the
    // moment it was issued.
    const auto now = *unix_now_checked();
    ContactShareCard card{0, from.book.identity_id, "ZZZ0", "", "",
                          brisel::encode_base64url(brisel::Bytes(32, 9)), *from.book.device_roster, ""};
    // Signing uses `from`'s identity key and has to come before the code is built, since the code
    // is made from this card.
    must(sign_contact_card_fields(card, from.keys.identity_keypair.view()), "card signature");
    auto code = must(rich::current_rich_contact_code(from.local(), from.store, card, now), "rich code");
    auto offer = must(rich::parse_rich_offer_text(*code, now), "rich offer");
    must(import_peer_rich_offer(to.book, to.store, *offer), "offer import");
  }
};

}  // namespace bench_rich_mesh
