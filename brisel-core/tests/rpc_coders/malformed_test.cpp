// Malformed input is refused with a Protocol error and never crashes: truncated, ragged,
// misaligned and wrongly typed messages, nesting beyond the limit, and aliased pointers that try
// to make a small message expand.
#include <cstring>
#include <random>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

class Malformed : public CoderFixture {
 protected:
  Bytes valid_operation() {
    auto op = rpc_operation_new_question(
        RPCQuestion{RespondTo{RespondToSender{}},
                    {*RPCOperationFindNodeQ::create(HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(filled(32))},
                                                    {FourCC{"ZZZ0"}})}},
        SenderPeerInfo{sample_peer(), 5});
    return *encode_operation_to_bytes(op);
  }
};

TEST_F(Malformed, TruncatedRaggedAndEmptyInputIsProtocol) {
  const Bytes good = valid_operation();
  ASSERT_TRUE(decode_operation_from_bytes(good, context));
  EXPECT_EQ(outcome(decode_operation_from_bytes(Bytes{}, context)), "Protocol:message is empty");
  EXPECT_EQ(outcome(decode_operation_from_bytes(Bytes(good.begin(), good.end() - 3), context)),
            "Protocol:message is not a whole number of words");
  for (std::size_t cut = 8; cut < good.size(); cut += 8) {
    auto r = decode_operation_from_bytes(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), context);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol) << cut << " " << r.error();
  }
  // Bytes after a whole message are ignored.
  Bytes longer = good;
  longer.resize(good.size() + 16, 0xee);
  EXPECT_TRUE(decode_operation_from_bytes(longer, context));
}

TEST_F(Malformed, MisalignedInputIsCopiedToWords) {
  const Bytes good = valid_operation();
  Bytes shifted(good.size() + 1);
  std::copy(good.begin(), good.end(), shifted.begin() + 1);
  auto r = decode_operation_from_bytes(ByteView(shifted).subspan(1), context);
  EXPECT_TRUE(r) << r.error();
}

TEST_F(Malformed, WronglyTypedPointersAreProtocol) {
  // A list where the Question struct belongs.
  auto bytes = write_root<rs::Operation>([](rs::Operation::Builder b) {
    b.initKind().initQuestion();
    capnp::toAny(b).getPointerSection()[1].initAsAnyList(capnp::ElementSize::FOUR_BYTES, 2);
  });
  auto r = decode_operation_from_bytes(bytes, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol) << r.error();

  // A struct where the AppCallQ message Data belongs.
  auto data = write_root<rs::Operation>([](rs::Operation::Builder b) {
    auto a = b.initKind().initQuestion().initDetail().initAppCallQ();
    capnp::toAny(a).getPointerSection()[0].initAsAnyStruct(1, 0);
  });
  auto d = decode_operation_from_bytes(data, context);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), RPCError::Kind::Protocol) << d.error();
}

TEST_F(Malformed, AliasedPointersCannotAmplifyAMessage) {
  // Twenty peers in a FindNodeA whose node-info message pointers all reach one 16 KiB Data: read
  // peer by peer, a 16 KiB message would copy 320 KiB. Peers without signatures are dropped after
  // their message was copied, so only the traversal budget stops it.
  capnp::MallocMessageBuilder message;
  auto peers = message.initRoot<rs::Operation>().initKind().initAnswer().initDetail().initFindNodeA().initPeers(20);
  peers[0].setNodeInfoMessage(as_data(filled(16384)));
  Bytes bytes = *message_to_single_segment_bytes(message);
  // Element 0's Data pointer: a list pointer (tag 1) of byte elements (size code 2), 16384 long.
  std::size_t found = 0;
  for (std::size_t off = 8; off + 8 <= bytes.size(); off += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + off, 8);
    if ((w & 3) == 1 && ((w >> 32) & 7) == 2 && (w >> 35) == 16384) {
      found = off;
      break;
    }
  }
  ASSERT_NE(found, 0u);
  std::uint64_t ptr = 0;
  std::memcpy(&ptr, bytes.data() + found, 8);
  const std::int32_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(ptr)) >> 2;
  // Elements are two pointer words apart; offsets are relative to the word after the pointer.
  for (int i = 1; i < 20; ++i) {
    const std::int32_t adjusted = offset - 2 * i;
    const std::uint64_t p = (ptr & 0xffffffff00000000ull) | ((static_cast<std::uint32_t>(adjusted) << 2) | 1u);
    std::memcpy(bytes.data() + found + static_cast<std::size_t>(16 * i), &p, 8);
  }
  auto r = decode_operation_from_bytes(bytes, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RPCError::Kind::Protocol) << r.error();
  EXPECT_NE(r.error().message().find("traversal limit"), std::string::npos) << r.error();

  // The same message with one aliased peer reads (the peer is dropped for its missing signatures).
  Bytes one = bytes;
  for (int i = 2; i < 20; ++i) std::memset(one.data() + found + static_cast<std::size_t>(16 * i), 0, 8);
  auto ok = decode_operation_from_bytes(one, context);
  ASSERT_TRUE(ok) << ok.error();
}

TEST_F(Malformed, RandomMutationsNeverCrash) {
  const Bytes good = valid_operation();
  std::mt19937 rng(1234);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    Bytes b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = decode_operation_from_bytes(b, context);
    if (!r) ++refused;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace brisel::rpc_test
