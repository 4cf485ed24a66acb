#pragma once
// Attachment chunk frames ("BATT"): the decoded descriptor the readers check against, the frame
// header reader, opening one frame, reassembling a whole file, sealing one chunk, and the chunk
// intent derived for every chunk of an outgoing transfer. Bytes in, bytes out: no store access, so
// the secure store and the attachments use the same readers.
//
// Frame layout (integers big-endian): "BATT" | version 1 | attachment UUID (16) | index (4) |
// count (4) | total size (8) | nonce (24) | XChaCha20-Poly1305 ciphertext and tag. The first 37
// bytes are the associated data.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/rich_envelope.hpp"
#include "src/records/text_forms.hpp"

namespace zantle::attachments {

inline constexpr std::size_t kFrameHeaderBytes = 37;
inline constexpr std::size_t kFrameNonceBytes = 24;
inline constexpr std::size_t kFrameTagBytes = 16;
inline constexpr std::size_t kFrameOverheadBytes = kFrameHeaderBytes + kFrameNonceBytes + kFrameTagBytes;  // 77
inline constexpr std::uint32_t kNetworkChunkBytes = 6144;
inline constexpr std::uint32_t kLegacyChunkBytes = 30720;
inline constexpr std::size_t kMaxFrameBytes = kFrameOverheadBytes + kLegacyChunkBytes;  // 30,797
inline constexpr std::uint64_t kMaxAttachmentBytes = 8388608;
inline constexpr std::uint8_t kFrameVersion = 1;

// A descriptor that passed every bound, decoded for the frame readers. The key wipes itself.
struct BoundedDescriptor {
  std::array<std::uint8_t, 32> sha256{};
  brisel::SecretBytes file_key;
  Uuid attachment_id{};
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;
};

// A frame whose size, magic and version were checked, with the header fields the readers place it by.
struct ParsedChunkFrame {
  brisel::Bytes frame;
  Uuid attachment_id{};
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};

template <class T>
using FrameResult = brisel::Result<T, std::string>;

// ceil(8 MiB / chunk_bytes) for a supported layout, else 0.
std::uint32_t max_chunk_count(std::uint32_t chunk_bytes);

FrameResult<BoundedDescriptor> parse_bounded_descriptor(const RichAttachment& descriptor);
// `validate_rich_attachment`, then `parse_bounded_descriptor`.
FrameResult<void> check_stored_descriptor(const RichAttachment& descriptor);

// 77 to 30,797 bytes, "BATT", version 1; the total and the sealed part are not looked at.
FrameResult<ParsedChunkFrame> parse_attachment_chunk_header(brisel::ByteView frame);
// The authenticated plaintext of one frame against its descriptor.
FrameResult<brisel::SecretBytes> open_attachment_chunk(const ParsedChunkFrame& frame,
                                                       const BoundedDescriptor& descriptor, std::uint32_t chunk_bytes);
// Every frame of one attachment, in any order: the file, proven against size and SHA-256.
FrameResult<brisel::SecretBytes> reassemble_attachment(const BoundedDescriptor& descriptor,
                                                       std::span<const ParsedChunkFrame> frames,
                                                       std::uint32_t chunk_bytes);

// The 37 header bytes of chunk `index`.
std::array<std::uint8_t, kFrameHeaderBytes> chunk_frame_header(const Uuid& attachment_id, std::uint32_t index,
                                                               std::uint32_t count, std::uint64_t total);
// One frame: header, the given nonce, the sealed plaintext. Fails only when the cipher does.
FrameResult<brisel::Bytes> seal_chunk_frame(const BoundedDescriptor& descriptor, std::uint32_t index,
                                            std::span<const std::uint8_t, kFrameNonceBytes> nonce,
                                            brisel::ByteView plaintext);

// The message ID a chunk of an outgoing transfer travels under: a version-5-shaped UUID over the
// context key, the attachment ID and the index.
std::string derive_chunk_intent(std::string_view context_key, std::string_view attachment_id, std::uint32_t index);

}  // namespace zantle::attachments
