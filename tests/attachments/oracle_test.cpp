// Attachment derivations and chunk frames against an independent Python form (hashlib, uuid,
// PyNaCl): context keys, owner tags and chunk intents agree; frames the oracle sealed open here,
// frames sealed here with the same nonce are byte-identical, and frames staged here open there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/attachments/support.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle::attachments {
namespace {

using brisel::Bytes;
using zantle::records::testing::run_command;

// Run with no arguments the script prints its test vectors as JSON; run with "open", a hex key and
// a hex frame it prints either the plaintext or an error, also as JSON.
const std::string kAttachmentOracle =
    "/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) + "/tests/attachments/oracle.py";

// Reads two hex digits per byte, so "0aff" gives the bytes 10 and 255. An empty string gives no
// bytes, and an odd last digit is dropped because the loop needs a full pair.
Bytes oracle_unhex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}
// Pads each byte to two lowercase digits, so 10 becomes "0a". The result goes on the oracle's
// command line and is compared as text with its output, so the padding and case matter.
std::string oracle_hex(brisel::ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Holds one set of oracle vectors, decoded into the types the C++ calls take. Both tests start
// from the same context, plaintext and key as the Python side.
class AttachmentOracle : public ::testing::Test {
 protected:
  // The oracle runs again for each test. A failed run is a fatal failure here, so the test body is
  // skipped instead of working on empty vectors.
  void SetUp() override {
    std::string out;
    ASSERT_EQ(run_command(kAttachmentOracle, &out), 0) << out;
    v = nlohmann::json::parse(out);
    context = TransferContext{v["context"]["local_identity_id"], v["context"]["local_device_id"],
                              v["context"]["peer_identity_id"], v["context"]["peer_device_id"],
                              v["context"]["conversation_id"]};
    plain = oracle_unhex(v["plain"]);
    // The chunk count is fixed at 2, so the oracle's plaintext has to be longer than one chunk and
    // no longer than two. The digest is computed here from that plaintext.
    descriptor = RichAttachment{v["attachment_id"], "f.bin", "application/octet-stream", plain.size(), 2,
                                kNetworkChunkBytes, sha256_base64url(plain),
                                brisel::encode_base64url(oracle_unhex(v["key"]))};
  }
  nlohmann::json v;
  TransferContext context;
  Bytes plain;
  RichAttachment descriptor;
};

TEST_F(AttachmentOracle, DerivationsAgree) {
  EXPECT_EQ(*attachment_context_key(context), v["context_key"]);
  EXPECT_EQ(*upload_owner_tag(context.local_identity_id, context.local_device_id), v["owner_tag"]);
  // 1365 is the last index of an 8 MiB file: 8388608 bytes make 1365 full chunks of 6144 and one
  // of 2048, 1366 in all.
  const std::vector<std::uint32_t> indexes = {0, 1, 1365};
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    EXPECT_EQ(derive_chunk_intent(v["context_key"].get<std::string>(), descriptor.attachment_id, indexes[i]),
              v["intents"][i]);
  }
}

TEST_F(AttachmentOracle, FramesAgreeInBothDirections) {
  auto bounded = parse_bounded_descriptor(descriptor);
  ASSERT_TRUE(bounded) << bounded.error();
  const Bytes nonce = oracle_unhex(v["nonce"]);
  std::vector<ParsedChunkFrame> frames;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const Bytes theirs = oracle_unhex(v["frames"][i]);
    auto parsed = parse_attachment_chunk_header(theirs);
    ASSERT_TRUE(parsed);
    auto opened = open_attachment_chunk(*parsed, *bounded, kNetworkChunkBytes);
    ASSERT_TRUE(opened) << opened.error();
    // Chunk 0 starts at 0 and chunk 1 at 6144; the min below cuts the second slice off at the end
    // of the plaintext.
    const std::size_t at = i * 6144;
    EXPECT_EQ(Bytes(opened->data(), opened->data() + opened->size()),
              Bytes(plain.begin() + static_cast<long>(at), plain.begin() + static_cast<long>(std::min<std::size_t>(at + 6144, plain.size()))));
    // Sealing takes the oracle's nonce because the ciphertext and tag depend on it; with a random
    // nonce the byte comparison below could not hold.
    auto ours = seal_chunk_frame(*bounded, i, std::span<const std::uint8_t, kFrameNonceBytes>(nonce.data(), 24),
                                 brisel::ByteView(plain).subspan(at, std::min<std::size_t>(6144, plain.size() - at)));
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, theirs);  // header 0..37, nonce 37..61, then ciphertext and tag
    frames.push_back(std::move(*parsed));
  }
  auto joined = reassemble_attachment(*bounded, frames, kNetworkChunkBytes);
  ASSERT_TRUE(joined) << joined.error();

  // Frames staged here (random nonces) open in the oracle.
  secure_store::testing::StoreFixture f;
  auto staged = seal_attachment_chunks(f.store, context, secure_store::testing::uuid_n(1), "f.bin",
                                       "application/octet-stream", plain, 1700000000);
  ASSERT_TRUE(staged) << staged.error();
  auto key = decode_rich_key32(staged->file_key);
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The record id is built from the oracle's context key, so finding the frame also shows that
    // staging filed it under the same key.
    auto frame = read_attachment_record(f.store, chunk_record_id(v["context_key"].get<std::string>(),
                                                                 staged->attachment_id, i));
    ASSERT_TRUE(frame);
    std::string out, refused;
    // Exit status 0 only means that the script ran. Whether the frame opened is read from the
    // JSON, which is why the tampered run below also expects 0.
    ASSERT_EQ(run_command(kAttachmentOracle + " open " + oracle_hex(key->view()) + " " + oracle_hex(frame->view()), &out),
              0);
    const std::size_t at = i * 6144;
    EXPECT_EQ(nlohmann::json::parse(out)["plain"],
              oracle_hex(brisel::ByteView(plain).subspan(at, std::min<std::size_t>(6144, plain.size() - at))));
    // Changes a copy, one bit in the header and none in the ciphertext, so the refusal shows that
    // the header is authenticated too.
    Bytes tampered(frame->data(), frame->data() + frame->size());
    tampered[30] ^= 1;  // the total: associated data
    ASSERT_EQ(run_command(kAttachmentOracle + " open " + oracle_hex(key->view()) + " " + oracle_hex(tampered), &refused),
              0);
    EXPECT_EQ(nlohmann::json::parse(refused)["error"], "authentication");
  }
}

}  // namespace
}  // namespace zantle::attachments
