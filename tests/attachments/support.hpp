/*
 * Builds the shared inputs of the attachment tests, with fixed seeds, keys and nonces so that each
 * run sees the same bytes. The two contexts describe one conversation from opposite ends. A
 * generated file goes into a descriptor, the descriptor sets how the file is cut and sealed into
 * frames, and the frames can then be parsed for calls that take the parsed form. The descriptor
 * must be made from the same file that is sealed, since its size and chunk count drive the
 * cutting.
 */
#pragma once
// Two device pairs' views of one conversation, deterministic file bytes and fixed-nonce frames for
// the attachment tests.
#include <gtest/gtest.h>

#include <random>

#include "brisel-core/src/types/base64url.hpp"
#include "src/attachments/attachment_store.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::attachments::testing {

inline TransferContext sender_context() {
  TransferContext c{"ZZZ0-identity-a", "ZZZ0-device-a", "ZZZ0-identity-b", "ZZZ0-device-b", ""};
  // Set after the other fields because the id is derived from all four of them.
  c.conversation_id = derive_conversation_id(c.local_identity_id, c.local_device_id, c.peer_identity_id,
                                             c.peer_device_id);
  return c;
}
inline TransferContext receiver_context() {
  // Swaps local and peer but copies the conversation id, so both sides agree on it without relying
  // on the order of the derivation's arguments.
  const TransferContext a = sender_context();
  return TransferContext{a.peer_identity_id, a.peer_device_id, a.local_identity_id, a.local_device_id,
                         a.conversation_id};
}

inline brisel::Bytes file_bytes(std::size_t n, unsigned seed = 7) {
  // The generator's sequence is fixed by the C++ standard, so a size and seed give the same bytes
  // on any platform. With one seed, a shorter file is a prefix of a longer one.
  std::mt19937 gen(seed);
  brisel::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline std::string text_of(const brisel::SecretBytes& b) {
  // Passing the length keeps zero bytes that a C string would stop at.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::string outcome(const auto& r) { return r ? std::string() : r.error(); }

// Frames of `file` under `descriptor`, sealed with nonces numbered from `nonce_seed`.
inline std::vector<brisel::Bytes> seal_frames(const RichAttachment& descriptor, brisel::ByteView file,
                                              std::uint8_t nonce_seed = 1) {
  auto bounded = parse_bounded_descriptor(descriptor);
  EXPECT_TRUE(bounded) << bounded.error();
  std::vector<brisel::Bytes> frames;
  for (std::uint32_t i = 0; i < bounded->chunk_count; ++i) {
    std::array<std::uint8_t, kFrameNonceBytes> nonce{};
    // Chunk 0 gets a nonce of all 1s by default, chunk 1 all 2s; the value wraps at 256.
    nonce.fill(static_cast<std::uint8_t>(nonce_seed + i));
    const std::size_t at = std::size_t{i} * descriptor.chunk_bytes;
    // The last chunk takes what is left: for 7000 bytes, chunk 1 starts at 6144 and holds 856.
    const std::size_t n = std::min<std::size_t>(descriptor.chunk_bytes, file.size() - at);
    frames.push_back(*seal_chunk_frame(*bounded, i, nonce, file.subspan(at, n)));
  }
  return frames;
}

// A descriptor of `file` under a fixed key, as a sender would make it.
inline RichAttachment descriptor_for(brisel::ByteView file, std::uint32_t chunk_bytes = kNetworkChunkBytes,
                                     std::string id = "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e") {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  // The chunk count rounds up: 7000 bytes in chunks of 6144 give (7000 + 6143) / 6144 = 2. An
  // empty file gives 0.
  return RichAttachment{std::move(id),
                        "report.pdf",
                        "application/pdf",
                        file.size(),
                        static_cast<std::uint32_t>((file.size() + chunk_bytes - 1) / chunk_bytes),
                        chunk_bytes,
                        sha256_base64url(file),
                        brisel::encode_base64url(key)};
}

inline std::vector<ParsedChunkFrame> parse_all(const std::vector<brisel::Bytes>& frames) {
  std::vector<ParsedChunkFrame> out;
  for (const auto& f : frames) out.push_back(*parse_attachment_chunk_header(f));
  return out;
}

}  // namespace zantle::attachments::testing
