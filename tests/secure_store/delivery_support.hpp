#pragma once
// Sealed-packet stand-ins for the delivery tests: the header is exact, the ciphertext is filler
// (nothing in the store decrypts it).
#include <cstdint>
#include <string>

#include "src/records/text_forms.hpp"
#include "src/secure_store/delivery.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store::testing {

struct PacketSpec {
  unsigned message = 1;
  unsigned conversation = 100;
  std::uint64_t sequence = 1;
  std::uint64_t created = 1000;
  std::uint64_t expires = 2000;
  std::size_t payload = 16;
  std::uint8_t fill = 0;
};

inline Uuid uuid_bytes(unsigned n) { return *parse_uuid(uuid_n(n)); }

inline Bytes make_packet(const PacketSpec& s) {
  Bytes p = {'B', 'M', 'S', 'G', 1};
  const Uuid m = uuid_bytes(s.message);
  const Uuid c = uuid_bytes(s.conversation);
  p.insert(p.end(), m.begin(), m.end());
  p.insert(p.end(), c.begin(), c.end());
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(s.sequence, 8);
  put(s.created, 8);
  put(s.expires, 8);
  p.insert(p.end(), 24, 0x11);
  put(s.payload, 4);
  p.insert(p.end(), s.payload + 16, s.fill);
  return p;
}

// Admission inside its own transaction, as its callers run it.
inline StoreResult<QueuedOutgoingDelivery> admit(SecureStore& store, std::string_view peer, const Bytes& packet,
                                                 std::int64_t now, bool media = false) {
  EXPECT_TRUE(begin_store_transaction(store.db));
  auto r = admit_outgoing_delivery(store, peer, packet, now, media);
  if (r) {
    EXPECT_TRUE(commit_store_transaction(store.db));
  } else {
    rollback_store_if_open(store.db);
  }
  return r;
}

// The opened form of a packet: current with a payload, or expired with its digest.
inline mailbox::OpenedPacket opened_of(const Bytes& packet, bool expired, Bytes payload = {1, 2, 3}) {
  auto h = read_message_packet_header(packet);
  mailbox::OpenedPacket o;
  o.metadata = {h->message_id, h->conversation_id, h->sequence, h->created_at_unix, h->expires_at_unix};
  if (expired) {
    o.state = mailbox::OpenedPacket::State::Expired;
    o.digest = h->digest;
  } else {
    o.payload = std::move(payload);
  }
  return o;
}

}  // namespace zantle::secure_store::testing
