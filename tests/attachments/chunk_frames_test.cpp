/*
 * Checks how a file is cut into sealed frames, opened again and put back together under a
 * descriptor. A frame passes through the header reader, which looks at framing alone, and is then
 * opened against the bounded descriptor, where identity, header, authentication and plaintext
 * length are checked in turn. Reassembly repeats those checks over a whole set of frames and
 * finally compares the digest of the joined bytes. Most refusals are told apart by their exact
 * message, which shows the stage that caught the change.
 */
#include "src/records/attachment_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <random>

#include "tests/attachments/support.hpp"

namespace zantle::attachments {
namespace {

using testing::descriptor_for;
using testing::file_bytes;
using testing::outcome;
using testing::parse_all;
using testing::seal_frames;

TEST(AttachmentFrames, FrameSizesFollowTheLayout) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frame_sizes;
  };
  // A frame is 77 bytes longer than its data, so 1 byte gives 78 and a full 6,144-byte chunk gives
  // 6,221. One byte more starts a second frame.
  for (const Case& c : {Case{1, {78}}, Case{6144, {6221}}, Case{6145, {6221, 78}}}) {
    const auto file = file_bytes(c.size);
    const auto frames = seal_frames(descriptor_for(file), file);
    std::vector<std::size_t> sizes;
    for (const auto& f : frames) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.frame_sizes) << c.size;
  }
  const auto big = file_bytes(8388608);
  const auto frames = seal_frames(descriptor_for(big), big);
  // 1,365 full chunks cover 8,386,560 bytes, and the remaining 2,048 go into a last frame of 2,048
  // + 77 = 2,125 bytes.
  ASSERT_EQ(frames.size(), 1366u);
  EXPECT_EQ(frames.back().size(), 2125u);
}

TEST(AttachmentFrames, HeaderReaderBounds) {
  // One full chunk of the larger legacy layout gives the longest frame the reader accepts, 30,797
  // bytes, so a single extra byte goes past the bound.
  const auto file = file_bytes(30720);
  const auto frame = seal_frames(descriptor_for(file, kLegacyChunkBytes), file).front();
  ASSERT_EQ(frame.size(), 30797u);
  EXPECT_TRUE(parse_attachment_chunk_header(frame));
  brisel::Bytes longer = frame;
  longer.push_back(0);
  // 76 bytes is less than the 77 that a frame adds around its data, so it cannot be a complete
  // frame.
  const brisel::Bytes shorter(frame.begin(), frame.begin() + 76);
  brisel::Bytes v2 = frame, magic = frame;
  v2[4] = 2;
  magic[3] = 'X';
  for (const auto& bad : {longer, shorter, v2, magic}) {
    EXPECT_EQ(outcome(parse_attachment_chunk_header(bad)), "The attachment chunk framing is invalid.");
  }
  // A nil attachment identifier is the descriptor check's business, not the header reader's.
  brisel::Bytes nil = frame;
  // Bytes 5 to 20 hold the attachment identifier.
  std::fill(nil.begin() + 5, nil.begin() + 21, 0);
  auto parsed = parse_attachment_chunk_header(nil);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->index, 0u);
  EXPECT_EQ(parsed->count, 1u);
}

TEST(AttachmentFrames, TamperedFramesAreRefusedWithTheirMessages) {
  // Ten bytes short of three full chunks gives three frames with a full one in the middle, and
  // that middle frame is the one altered below.
  const auto file = file_bytes(3 * 6144 - 10);
  const auto d = descriptor_for(file);
  const auto frames = seal_frames(d, file);
  auto bounded = parse_bounded_descriptor(d);
  ASSERT_TRUE(bounded);
  // Returns the first error met, from the header reader or from opening, and an empty string on
  // success.
  auto open = [&](brisel::Bytes f, std::uint32_t chunk_bytes = kNetworkChunkBytes) -> std::string {
    auto parsed = parse_attachment_chunk_header(f);
    if (!parsed) return parsed.error();
    return outcome(open_attachment_chunk(*parsed, *bounded, chunk_bytes));
  };
  // The untouched frame opens, so the refusals below come from the changed bytes.
  EXPECT_EQ(open(frames[1]), "");
  struct Case {
    std::size_t at;
    std::string message;
  };
  // The offsets run from front to back through the frame. Framing bytes fail in the reader, the
  // identifier and count fail against the descriptor, byte 36 fails as a header value, and bytes
  // from 40 on fail authentication up to the very last one.
  for (const Case& c : {Case{0, "The attachment chunk framing is invalid."},
                        Case{4, "The attachment chunk framing is invalid."},
                        Case{9, "The attachment chunk does not match its protected descriptor."},
                        Case{27, "The attachment chunk does not match its protected descriptor."},
                        Case{36, "The attachment chunk has an invalid header."},
                        Case{40, "The attachment chunk failed authentication."},
                        Case{100, "The attachment chunk failed authentication."},
                        Case{frames[1].size() - 1, "The attachment chunk failed authentication."}}) {
    // Each case flips one bit in a fresh copy, so changes do not add up.
    brisel::Bytes f = frames[1];
    f[c.at] ^= 0x01;
    EXPECT_EQ(open(f), c.message) << "byte " << c.at;
  }
  brisel::Bytes moved = frames[1];
  moved[24] = 2;  // index 1 -> 2, still below the count
  // Index 2 is valid for three chunks and passes the descriptor check, so the refusal shows that
  // the index is covered by authentication. A frame cannot be moved to another place in the file.
  EXPECT_EQ(open(moved), "The attachment chunk failed authentication.");
  brisel::Bytes past = frames[1];
  // Valid indexes are 0 to 2, so 3 is refused before any decryption is needed.
  past[24] = 3;
  EXPECT_EQ(open(past), "The attachment chunk does not match its protected descriptor.");
  brisel::Bytes longer = frames[1];
  // At 6,222 bytes the frame is still below the reader's upper bound of 30,797, so the extra byte
  // is caught on opening.
  longer.push_back(0);
  EXPECT_EQ(open(longer), "The attachment chunk has an invalid header.");
  EXPECT_EQ(open(frames[1], 8192), "The attachment chunk layout is unsupported.");
}

TEST(AttachmentFrames, LastChunkLengthIsChecked) {
  // The descriptor says 6,145 bytes (last chunk 1 byte); a sender that put 6,144 there is refused
  // after authentication.
  const auto file = file_bytes(6145);
  auto d = descriptor_for(file);
  const auto whole = file_bytes(2 * 6144);
  auto bounded = parse_bounded_descriptor(d);
  ASSERT_TRUE(bounded);
  std::array<std::uint8_t, kFrameNonceBytes> nonce{};
  // Sealing accepts this oversized last chunk, so the frame is authentic and the length check on
  // opening is what must refuse it.
  auto wrong = seal_chunk_frame(*bounded, 1, nonce, brisel::ByteView(whole).subspan(6144));
  ASSERT_TRUE(wrong);
  auto parsed = parse_attachment_chunk_header(*wrong);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(outcome(open_attachment_chunk(*parsed, *bounded, kNetworkChunkBytes)),
            "The attachment chunk has an invalid plaintext length.");
  auto frames = seal_frames(d, file);
  // Reassembly makes the same length check on its own path; its message begins with "An" where the
  // single-chunk one begins with "The".
  frames[1] = *wrong;
  EXPECT_EQ(outcome(reassemble_attachment(*bounded, parse_all(frames), kNetworkChunkBytes)),
            "An attachment chunk has an invalid plaintext length.");
}

TEST(AttachmentFrames, ReassemblyInAnyOrderAndItsRefusals) {
  // Gives six chunks, the last of 17 bytes.
  const auto file = file_bytes(5 * 6144 + 17);
  const auto d = descriptor_for(file);
  auto bounded = parse_bounded_descriptor(d);
  ASSERT_TRUE(bounded);
  auto frames = parse_all(seal_frames(d, file));
  std::mt19937 gen(3);
  for (int round = 0; round < 4; ++round) {
    // Shuffles the same vector on each round, so the cases below start from a mixed order and
    // their positions are not chunk indexes.
    std::shuffle(frames.begin(), frames.end(), gen);
    auto joined = reassemble_attachment(*bounded, frames, kNetworkChunkBytes);
    ASSERT_TRUE(joined) << joined.error();
    // The four-iterator form also compares lengths, so missing or extra bytes fail too.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), joined->data(), joined->data() + joined->size()));
  }
  auto duplicate = frames;
  // Overwriting a frame keeps the number at six, so the count check passes and the duplicate index
  // is what gets noticed.
  duplicate[1] = duplicate[0];
  EXPECT_EQ(outcome(reassemble_attachment(*bounded, duplicate, kNetworkChunkBytes)),
            "The attachment contains a duplicate chunk index.");
  auto fewer = frames;
  fewer.pop_back();
  EXPECT_EQ(outcome(reassemble_attachment(*bounded, fewer, kNetworkChunkBytes)),
            "The attachment descriptor or chunk count is invalid.");
  auto other = frames;
  // Changes the parsed field and leaves the frame bytes alone, so the mismatch is found from the
  // parsed header.
  other[2].attachment_id[0] ^= 1;
  EXPECT_EQ(outcome(reassemble_attachment(*bounded, other, kNetworkChunkBytes)),
            "An attachment chunk does not match its descriptor.");
  auto forged = frames;
  // Even the shortest frame has 17 + 77 = 94 bytes, so byte 70 exists whichever chunk the shuffle
  // put here.
  forged[3].frame[70] ^= 1;
  EXPECT_EQ(outcome(reassemble_attachment(*bounded, forged, kNetworkChunkBytes)),
            "An attachment chunk failed authentication.");
  auto total = frames;
  total[3].frame[30] ^= 1;
  EXPECT_EQ(outcome(reassemble_attachment(*bounded, total, kNetworkChunkBytes)),
            "An attachment chunk has an invalid header.");
  // Frames that authenticate but do not hash to the descriptor's digest.
  auto wrong_digest = d;
  // Each frame still authenticates under this descriptor, so only the final digest over the joined
  // bytes can notice the difference.
  wrong_digest.sha256 = sha256_base64url(file_bytes(10));
  auto wrong_bounded = parse_bounded_descriptor(wrong_digest);
  EXPECT_EQ(outcome(reassemble_attachment(*wrong_bounded, frames, kNetworkChunkBytes)),
            "The reconstructed attachment does not match its descriptor.");
}

TEST(AttachmentFrames, BoundedDescriptorRules) {
  const auto file = file_bytes(8388608);
  auto d = descriptor_for(file);
  EXPECT_TRUE(check_stored_descriptor(d));
  EXPECT_EQ(d.chunk_count, 1366u);
  struct Case {
    std::function<void(RichAttachment&)> change;
    std::string validate;
    std::string bounded;
  };
  // Each case lists the message of both checks, as they word the same fault differently. The
  // bounded check separates an identifier that does not parse from one that parses but is not
  // canonical, such as upper case or braces. In the key case, 43 characters carry 258 bits for 32
  // bytes, and a final 'B' sets one of the two spare bits that must be zero.
  const std::vector<Case> cases = {
      {[](RichAttachment& x) { x.size = 8388609; }, "The attachment size or chunk layout is unsupported.",
       "The attachment descriptor has an invalid bounded layout."},
      {[](RichAttachment& x) { x.chunk_bytes = 8192; }, "The attachment size or chunk layout is unsupported.",
       "The attachment chunk layout is unsupported."},
      {[](RichAttachment& x) { x.chunk_count = 0; }, "The attachment size or chunk layout is unsupported.",
       "The attachment descriptor has an invalid bounded layout."},
      {[](RichAttachment& x) { x.attachment_id = "0B7E6D8C-1F2A-4C3B-9D4E-5F6A7B8C9D0E"; },
       "A canonical rich-event UUID is required.", "The attachment identifier is not canonical."},
      {[](RichAttachment& x) { x.attachment_id = "00000000-0000-0000-0000-000000000000"; },
       "A canonical rich-event UUID is required.", "The attachment identifier is not canonical."},
      {[](RichAttachment& x) { x.attachment_id = "{0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e}"; },
       "A canonical rich-event UUID is required.", "The attachment identifier is not canonical."},
      {[](RichAttachment& x) { x.attachment_id = "not-a-uuid"; }, "A canonical rich-event UUID is required.",
       "The attachment identifier is invalid."},
      {[](RichAttachment& x) { x.sha256 += "="; }, "A rich-protocol value has invalid base64 encoding.",
       "A rich-protocol value has invalid base64 encoding."},
      {[](RichAttachment& x) { x.file_key.back() = 'B'; }, "A rich-protocol value has invalid base64 encoding.",
       "A rich-protocol value has invalid base64 encoding."},
      {[](RichAttachment& x) { x.file_key = brisel::encode_base64url(file_bytes(31)); },
       "A rich-protocol value has an invalid length.", "A rich-protocol value has an invalid length."},
      {[](RichAttachment& x) { x.sha256 = brisel::encode_base64url(file_bytes(33)); },
       "A rich-protocol value has an invalid length.", "A rich-protocol value has an invalid length."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Works on a copy, so each change is judged alone.
    RichAttachment x = d;
    cases[i].change(x);
    EXPECT_EQ(outcome(check_stored_descriptor(x)), cases[i].validate) << i;
    EXPECT_EQ(outcome(parse_bounded_descriptor(x)), cases[i].bounded) << i;
  }
  auto legacy = descriptor_for(file, kLegacyChunkBytes);
  // 273 legacy chunks of 30,720 bytes cover 8,386,560 bytes, and the 2,048 left over need one
  // more.
  EXPECT_EQ(legacy.chunk_count, 274u);
  EXPECT_TRUE(check_stored_descriptor(legacy));
}

TEST(AttachmentFrames, ChunkIntentsAreNameBasedUuids) {
  const std::string key(64, 'a');
  const std::string id = "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e";
  std::set<std::string> seen;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::string intent = derive_chunk_intent(key, id, i);
    ASSERT_TRUE(records::is_canonical_non_nil_uuid(intent)) << intent;
    // In the text form of a UUID, position 14 is the version digit, 5 for name-based, and position
    // 19 holds the variant, which is one of 8, 9, a or b.
    EXPECT_EQ(intent[14], '5');
    EXPECT_NE(std::string("89ab").find(intent[19]), std::string::npos);
    seen.insert(intent);
  }
  // A set drops repeats, so 64 entries mean that every index got its own intent.
  EXPECT_EQ(seen.size(), 64u);
  // The key takes part in the derivation too, so the same attachment and index give another intent
  // under another key.
  EXPECT_NE(derive_chunk_intent(std::string(64, 'b'), id, 0), derive_chunk_intent(key, id, 0));
}

}  // namespace
}  // namespace zantle::attachments
