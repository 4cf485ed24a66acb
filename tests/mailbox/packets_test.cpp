// Mailbox packet formats: limits, sealing and opening, the header bound as associated data, and
// the comparisons between packets and acknowledgements.
#include <gtest/gtest.h>

#include <sodium.h>

#include "src/mailbox/limits.hpp"
#include "src/mailbox/packets.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::SecretBytes;

// Byte i is fill + i cut to eight bits, so keys made from two different fills differ in every
// byte: the default starts 0x42, 0x43 and test_key(1) starts 1, 2. Tests pass another fill when
// they need a wrong key.
SecretBytes test_key(std::uint8_t fill = 0x42) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// The defaults give a window of 3600 s from 1'000'000, the clock value most tests open with. The
// acknowledgement tests repeat sequence 7 as a literal, so changing it here breaks their
// comparisons.
PacketMetadata metadata(std::uint64_t created = 1'000'000, std::uint64_t expires = 1'000'000 + 3600) {
  PacketMetadata m;
  m.message_id.fill(0x11);
  m.conversation_id.fill(0x22);
  m.sequence = 7;
  m.created_at_unix = created;
  m.expires_at_unix = expires;
  return m;
}

TEST(MailboxLimits, SubkeyCapFollowsTheSchemaSize) {
  EXPECT_EQ(max_mailbox_value_bytes, 8128u);
  EXPECT_EQ(max_key_package_value_bytes, 16384u);
  // The expected values fit the smaller of 32768 and 1048576 / n in whole numbers, with 0 for no
  // subkeys. At 32 subkeys both bounds are 32768; at 33 the division gives 31775, and at 129 it
  // gives 8128, the same figure as max_mailbox_value_bytes.
  EXPECT_EQ(subkey_value_limit(0), 0u);
  EXPECT_EQ(subkey_value_limit(1), 32768u);
  EXPECT_EQ(subkey_value_limit(32), 32768u);
  EXPECT_EQ(subkey_value_limit(6), 32768u);
  EXPECT_EQ(subkey_value_limit(33), 31775u);
  EXPECT_EQ(subkey_value_limit(129), 8128u);
}

TEST(MailboxPackets, MetadataRules) {
  struct Case {
    std::uint64_t sequence, created, expires;
    std::size_t length;
    bool ok;
  };
  // Each refused row breaks a single rule, so a failure points at that rule. Expiry must lie after
  // creation by at most 604800 s, creation and sequence must be nonzero, and the payload length
  // must be 1 to 32663.
  const Case cases[] = {
      {1, 10, 11, 1, true},
      {1, 10, 10 + 604800, 32663, true},
      {1, 10, 10 + 604801, 1, false},
      {1, 10, 10, 1, false},
      {1, 10, 9, 1, false},
      {1, 0, 5, 1, false},
      {0, 10, 11, 1, false},
      {1, 10, 11, 0, false},
      {1, 10, 11, 32664, false},
      {1, 1, UINT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    auto r = check_packet_metadata(c.sequence, c.created, c.expires, c.length);
    EXPECT_EQ(r.has_value(), c.ok) << c.sequence << " " << c.created << " " << c.expires << " " << c.length;
    // An error exists only on a refused row. The text is the same whichever rule failed, so
    // callers can't tell the rules apart by it.
    if (!r) {
      EXPECT_EQ(r.error(), "The message packet metadata is outside supported limits.");
    }
  }
}

TEST(MailboxPackets, DigestIsSha256OfTheWholePacket) {
  // The expected bytes are the well-known SHA-256 result for "abc", written out so that the test
  // doesn't depend on the code's own hashing.
  const Bytes abc{'a', 'b', 'c'};
  const Digest32 d = packet_digest(abc);
  const Digest32 want{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(d, want);
}

TEST(MailboxPackets, MessageRoundTripAndSizeBounds) {
  const auto key = test_key();
  // This is the largest payload: with 105 bytes of header and tag it fills exactly 32768 bytes.
  // One byte more would need 32769 and is refused at sealing, as is an empty payload.
  const Bytes payload(32663, 0xAB);
  auto sealed = seal_message_packet(payload, metadata(), key);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->size(), 32768u);
  auto opened = open_message_packet(*sealed, key, 1'000'000);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->current());
  EXPECT_EQ(opened->payload, payload);
  EXPECT_EQ(opened->metadata, metadata());

  EXPECT_FALSE(seal_message_packet(Bytes(32664, 1), metadata(), key));
  EXPECT_FALSE(seal_message_packet(Bytes{}, metadata(), key));

  // The smallest packet is 1 + 105 = 106 bytes, which lets the cuts below land on either side of
  // the lower size bound.
  auto small = seal_message_packet(Bytes{9}, metadata(), key);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 106u);
  // 105 bytes pass the size bound (a header and tag) and fail on the length; 104 do not.
  EXPECT_EQ(open_message_packet(Bytes(small->begin(), small->end() - 1), key, 1'000'000).error(),
            "The Brisel message packet length does not match its header.");
  EXPECT_EQ(open_message_packet(Bytes(small->begin(), small->end() - 2), key, 1'000'000).error(),
            "The Brisel message packet has an invalid format or size.");
  // The extra byte leaves the header's length field behind the real size. The length error, not an
  // authentication failure, shows that this comparison comes before the tag check.
  Bytes extended = *small;
  extended.push_back(0);
  EXPECT_EQ(open_message_packet(extended, key, 1'000'000).error(),
            "The Brisel message packet length does not match its header.");
  Bytes wrong_version = *small;
  // Byte 4 holds the version. An unknown version shares its error text with a bad size.
  wrong_version[4] = 2;
  EXPECT_EQ(open_message_packet(wrong_version, key, 1'000'000).error(),
            "The Brisel message packet has an invalid format or size.");
  // The packet is untouched, so the checks on its plain header pass and only the tag can fail
  // under this key.
  EXPECT_EQ(open_message_packet(*small, test_key(1), 1'000'000).error(),
            "The Brisel message packet failed authentication.");
}

TEST(MailboxPackets, ExpiryAndFutureTimestamps) {
  const auto key = test_key();
  const auto m = metadata(1'000'000, 1'000'100);
  auto sealed = seal_message_packet(Bytes{1, 2, 3}, m, key);
  ASSERT_TRUE(sealed);
  // The expiry second itself still counts as current; the packet expires one second later.
  auto at_expiry = open_message_packet(*sealed, key, 1'000'100);
  ASSERT_TRUE(at_expiry);
  EXPECT_TRUE(at_expiry->current());
  // Opening an expired packet succeeds, so callers must test current() before using the payload,
  // which comes back empty. The digest is still filled in, and an acknowledgement with status 2
  // can be matched against it.
  auto after = open_message_packet(*sealed, key, 1'000'101);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->current());
  EXPECT_TRUE(after->payload.empty());
  EXPECT_EQ(after->digest, packet_digest(*sealed));
  // Created exactly 300 s ahead of the reader's clock is still current; 301 s is refused.
  EXPECT_TRUE(open_message_packet(*sealed, key, 1'000'000 - 300));
  EXPECT_EQ(open_message_packet(*sealed, key, 1'000'000 - 301).error(),
            "The authenticated message timestamp is too far in the future.");
}

TEST(MailboxPackets, MetadataIsCheckedBeforeAuthentication) {
  const auto key = test_key();
  auto sealed = seal_message_packet(Bytes{1}, metadata(), key);
  ASSERT_TRUE(sealed);
  Bytes zero_sequence = *sealed;
  // Bytes 37 to 44 hold the sequence. Zeroing them also spoils the tag, so getting the metadata
  // error proves that the limits are checked first.
  std::fill(zero_sequence.begin() + 37, zero_sequence.begin() + 45, 0);
  EXPECT_EQ(open_message_packet(zero_sequence, key, 1'000'000).error(),
            "The message packet metadata is outside supported limits.");
}

TEST(MailboxPackets, EveryHeaderByteIsAuthenticated) {
  const auto key = test_key();
  auto packet = seal_message_packet(Bytes{1, 2, 3, 4}, metadata(), key);
  DeliveryAck ack{metadata().message_id, metadata().conversation_id, 7, packet_digest(*packet), 1};
  auto ack_bytes = seal_ack_packet(ack, key);
  auto index = seal_mailbox_index(3, 0b1011, key);
  ASSERT_TRUE(packet && ack_bytes && index);
  // Bytes whose change another check catches first (magic, version, lengths, metadata limits,
  // the ack's sequence and status) are skipped; the nonce and identifiers are not.
  for (std::size_t i = 5; i < 37; ++i) {
    Bytes p = *packet;
    p[i] ^= 1;
    EXPECT_EQ(open_message_packet(p, key, 1'000'000).error(), "The Brisel message packet failed authentication.") << i;
  }
  // The range stops at 85 because the length field follows; a change there would be reported as a
  // length mismatch.
  for (std::size_t i = 61; i < 85; ++i) {
    Bytes p = *packet;
    p[i] ^= 1;
    EXPECT_EQ(open_message_packet(p, key, 1'000'000).error(), "The Brisel message packet failed authentication.") << i;
  }
  // The range runs to the packet's full 118 bytes, so it covers the digest and the tag as well as
  // the identifiers and nonce.
  for (std::size_t i = 5; i < 118; ++i) {
    if (i >= 37 && i < 45) continue;
    // Byte 77 is the status, which comes after the 32-byte digest at 45 to 76.
    if (i == 77) continue;
    Bytes a = *ack_bytes;
    a[i] ^= 1;
    EXPECT_EQ(open_ack_packet(a, key).error(), "The Brisel acknowledgement failed authentication.") << i;
  }
  // The index reports an authentication failure for a changed byte anywhere from offset 4 to its
  // end, so no separate check answers first there.
  for (std::size_t i = 4; i < 60; ++i) {
    Bytes x = *index;
    x[i] ^= 1;
    EXPECT_EQ(open_mailbox_index(x, key).error(), "The mailbox index failed authentication.") << i;
  }
}

TEST(MailboxPackets, AcknowledgementRules) {
  const auto key = test_key();
  DeliveryAck ack{metadata().message_id, metadata().conversation_id, 7, {}, 2};
  ack.digest.fill(0x5A);
  auto sealed = seal_ack_packet(ack, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 118u);
  auto opened = open_ack_packet(*sealed, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, ack);

  DeliveryAck zero = ack;
  zero.sequence = 0;
  EXPECT_EQ(seal_ack_packet(zero, key).error(), "A delivery acknowledgement requires a nonzero sequence.");
  // The status is written unchecked and refused when read, before the tag.
  DeliveryAck three = ack;
  three.status = 3;
  auto odd = seal_ack_packet(three, key);
  ASSERT_TRUE(odd);
  // The wrong key is deliberate: if the tag were checked first, this would report an
  // authentication failure instead.
  EXPECT_EQ(open_ack_packet(*odd, test_key(9)).error(), "The acknowledgement status is unsupported.");
  // Sealing refuses sequence 0, so the sealed bytes are edited to reach the reader's own check.
  Bytes seq0 = *sealed;
  std::fill(seq0.begin() + 37, seq0.begin() + 45, 0);
  EXPECT_EQ(open_ack_packet(seq0, key).error(), "The acknowledgement sequence is invalid.");
  EXPECT_EQ(open_ack_packet(Bytes(sealed->begin(), sealed->end() - 1), key).error(),
            "The Brisel acknowledgement has an invalid format or size.");

  // A readable acknowledgement that differs, here in status only, gives false. Bytes that can't be
  // read give an error instead, so callers have three outcomes to handle.
  EXPECT_EQ(existing_ack_matches(*sealed, ack, key).value(), true);
  DeliveryAck other = ack;
  other.status = 1;
  EXPECT_EQ(existing_ack_matches(*sealed, other, key).value(), false);
  EXPECT_EQ(existing_ack_matches(Bytes(5, 0), ack, key).error(), "The existing mailbox acknowledgement is malformed.");
}

TEST(MailboxPackets, IndexRules) {
  const auto key = test_key();
  // The lowest and highest of the 64 bits are set, so a value cut to 32 bits on the way through
  // would fail the comparison.
  auto sealed = seal_mailbox_index(5, 0x8000000000000001ull, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 60u);
  EXPECT_EQ(open_mailbox_index(*sealed, key).value(), (MailboxIndex{5, 0x8000000000000001ull}));
  // Sealing accepts generation 0 and only opening refuses it, so a successful seal doesn't mean
  // the index can be read back.
  auto zero = seal_mailbox_index(0, 1, key);
  ASSERT_TRUE(zero);
  EXPECT_EQ(open_mailbox_index(*zero, key).error(), "The mailbox index generation is invalid.");
  EXPECT_EQ(open_mailbox_index(Bytes(59, 0), key).error(), "The encrypted mailbox index has an invalid format or size.");
}

TEST(MailboxPackets, AckComparisonsAndOrdering) {
  const auto key = test_key();
  auto bytes = seal_message_packet(Bytes{1}, metadata(1'000'000, 1'000'010), key);
  ASSERT_TRUE(bytes);
  // The same bytes are opened at two clock values around the expiry of 1'000'010, giving a current
  // and an expired view with one digest.
  auto current = open_message_packet(*bytes, key, 1'000'000).value();
  auto expired = open_message_packet(*bytes, key, 1'000'011).value();
  DeliveryAck delivered{metadata().message_id, metadata().conversation_id, 7, packet_digest(*bytes), 1};
  DeliveryAck late = delivered;
  late.status = 2;
  // ack_matches_packet ties the status to the packet's state: 1 goes with a current packet and 2
  // with an expired one. The crossed pairs must fail.
  EXPECT_TRUE(ack_matches_packet(delivered, current, *bytes));
  EXPECT_FALSE(ack_matches_packet(late, current, *bytes));
  EXPECT_TRUE(ack_matches_packet(late, expired, *bytes));
  EXPECT_FALSE(ack_matches_packet(delivered, expired, *bytes));
  // ack_covers_packet ignores the status, so either acknowledgement covers the packet, but the
  // digest and the sequence must still agree.
  EXPECT_TRUE(ack_covers_packet(delivered, expired.metadata, *bytes));
  EXPECT_TRUE(ack_covers_packet(late, current.metadata, *bytes));
  DeliveryAck wrong_digest = delivered;
  wrong_digest.digest[0] ^= 1;
  EXPECT_FALSE(ack_covers_packet(wrong_digest, current.metadata, *bytes));
  DeliveryAck wrong_sequence = delivered;
  // The digest stays correct here, so the refusal shows that the sequence is compared in its own
  // right.
  wrong_sequence.sequence = 8;
  EXPECT_FALSE(ack_covers_packet(wrong_sequence, current.metadata, *bytes));

  OpenedPacket a, b, c;
  a.metadata.sequence = 2;
  a.metadata.message_id.fill(0x01);
  b.metadata.sequence = 1;
  b.metadata.message_id.fill(0xff);
  c.metadata.sequence = 2;
  c.metadata.message_id.fill(0x00);
  // Sequence decides first: b has sequence 1 and sorts ahead despite its 0xff identifier. The tie
  // at sequence 2 is settled by the identifier, which puts c (0x00) before a (0x01).
  EXPECT_LT(packet_sort_key(b), packet_sort_key(c));
  EXPECT_LT(packet_sort_key(c), packet_sort_key(a));
  EXPECT_EQ(packet_sort_key(a).second, "01010101-0101-0101-0101-010101010101");
}

}  // namespace
}  // namespace zantle::mailbox
