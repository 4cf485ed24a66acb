// The pairwise keys and the five sealed formats against an independent Python form (hashlib and
// hmac HKDF, PyNaCl X25519 and XChaCha20-Poly1305): both directions of the derivation give the
// oracle's keys, values the oracle seals open here with its fields, and values sealed here with
// the same nonce are byte-identical and open in the oracle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "src/mailbox/key_package_slots.hpp"
#include "src/mailbox/packets.hpp"
#include "src/mailbox/pairwise.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using zantle::records::testing::run_command;

// Run without arguments, the script prints the JSON vectors that SetUp parses; with "open" it
// opens one sealed value. The path starts at the source directory, so the tests do not depend on
// where they are run from.
const std::string kOracle = "/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) + "/tests/mailbox/oracle.py";

// Two digits make one byte, so "0aff" gives 0x0a, 0xff. An odd last digit is dropped, since the
// loop needs a full pair.
Bytes unhex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// Lower case with leading zeros kept: the tests compare this text with the oracle's as plain
// strings.
std::string hex(brisel::ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
// `h` must hold at least N bytes, because the copy takes N without looking at the decoded size;
// further bytes are ignored.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::string& h) {
  std::array<std::uint8_t, N> out{};
  const Bytes b = unhex(h);
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

class MailboxOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // A fatal failure here keeps gtest from running the test body, which would otherwise read
    // vectors that were never loaded.
    ASSERT_EQ(run_command(kOracle, &out), 0) << out;
    v = nlohmann::json::parse(out);
    key = brisel::SecretBytes(unhex(v["packet_key"]));
    nonce = array_of<24>(v["nonce"]);
  }
  // Key and value travel as hex arguments, and `slot` is given only for a format whose opening
  // needs it. No output is read as an empty object, so the parse does not throw and a missing
  // field reads as null in the caller.
  nlohmann::json python_open(const std::string& kind, brisel::ByteView value, std::string slot = "") {
    std::string out;
    EXPECT_EQ(run_command(kOracle + " open " + kind + " " + hex(key.view()) + " " + hex(value) + " " + slot, &out), 0);
    return nlohmann::json::parse(out.empty() ? "{}" : out);
  }
  nlohmann::json v;
  brisel::SecretBytes key;
  Nonce24 nonce{};
};

TEST_F(MailboxOracle, PairwiseKeysMatchFromBothSides) {
  auto b64 = [&](const char* name) { return brisel::encode_base64url(unhex(v[name])); };
  auto owner = derive_pairwise_mailbox_keys(b64("owner_private"), b64("member_public"), v["owner_identity"].get<std::string>(),
                                            v["owner_device"].get<std::string>(), v["member_device"].get<std::string>());
  // Only the key halves change sides. The identity and device arguments keep the owner-then-member
  // order, since both ends must feed the derivation the same context.
  auto member = derive_pairwise_mailbox_keys(b64("member_private"), b64("owner_public"), v["owner_identity"].get<std::string>(),
                                             v["owner_device"].get<std::string>(), v["member_device"].get<std::string>());
  ASSERT_TRUE(owner && member);
  EXPECT_EQ(hex(owner->first.view()), v["locator_key"]);
  EXPECT_EQ(hex(owner->second.view()), v["packet_key"]);
  EXPECT_EQ(hex(member->first.view()), v["locator_key"]);
  EXPECT_EQ(hex(member->second.view()), v["packet_key"]);
}

TEST_F(MailboxOracle, FormatsSealAndOpenBothWays) {
  PacketMetadata m{array_of<16>(v["message_id"]), array_of<16>(v["conversation_id"]), 7, 1800000000, 1800003600};
  const Bytes payload = unhex(v["payload"]);
  const Bytes bmsg = fixed_nonce::seal_message_packet(payload, m, key, nonce).value();
  EXPECT_EQ(hex(bmsg), v["BMSG"]);
  // The time given is the packet's own creation time, an hour before it expires.
  auto opened = open_message_packet(unhex(v["BMSG"]), key, 1800000000).value();
  EXPECT_EQ(opened.payload, payload);
  EXPECT_EQ(opened.metadata, m);
  // This call takes no nonce, and python_open passes none to the oracle either.
  auto py = python_open("BMSG", seal_message_packet(payload, m, key).value());
  EXPECT_EQ(py["payload"], v["payload"]);
  EXPECT_EQ(py["sequence"], 7);

  // The digest covers the sealed packet, not the payload. It can match the oracle's
  // acknowledgement because `bmsg` was sealed with the fixed nonce; a fresh nonce would change it.
  DeliveryAck ack{m.message_id, m.conversation_id, 7, packet_digest(bmsg), 1};
  EXPECT_EQ(hex(fixed_nonce::seal_ack_packet(ack, key, nonce).value()), v["BACK"]);
  EXPECT_EQ(open_ack_packet(unhex(v["BACK"]), key).value(), ack);
  py = python_open("BACK", seal_ack_packet(ack, key).value());
  EXPECT_EQ(py["digest"], hex(ack.digest));
  EXPECT_EQ(py["status"], 1);

  // Bits 63, 3 and 0. A pass through a double would round this to 2^63 and lose the low bits, so
  // the value shows that all 64 survive.
  const std::uint64_t active = (1ull << 63) | 9;
  EXPECT_EQ(hex(fixed_nonce::seal_mailbox_index(5, active, key, nonce).value()), v["BMBI"]);
  EXPECT_EQ(open_mailbox_index(unhex(v["BMBI"]), key).value(), (MailboxIndex{5, active}));
  py = python_open("BMBI", seal_mailbox_index(5, active, key).value());
  EXPECT_EQ(py["active"].get<std::uint64_t>(), active);

  const Bytes package = unhex(v["package"]);
  EXPECT_EQ(hex(fixed_nonce::seal_key_package_slot(31, package, key, nonce).value()), v["BKPG"]);
  // Opening a key-package slot takes the slot number from the caller, which is why the oracle is
  // handed "31" below as well.
  auto kp = open_key_package_slot(unhex(v["BKPG"]), 31, key).value();
  EXPECT_EQ(kp.key_package, package);
  py = python_open("BKPG", seal_key_package_slot(31, package, key).value(), "31");
  EXPECT_EQ(py["package"], v["package"]);

  EXPECT_EQ(hex(fixed_nonce::seal_key_package_claim(31, package, key, nonce).value()), v["BKPC"]);
  auto claim = open_key_package_claim(unhex(v["BKPC"]), key).value();
  // The claim is sealed from the whole package but yields its slot and digest, and the digest must
  // equal the one the opened slot gave.
  EXPECT_EQ(claim, (KeyPackageClaim{31, kp.digest}));
  py = python_open("BKPC", seal_key_package_claim(31, package, key).value());
  EXPECT_EQ(py["digest"], hex(kp.digest));
}

}  // namespace
}  // namespace zantle::mailbox
