/*
 * Seals, parses and opens the encrypted frames of an attachment and joins them into the checked
 * file. A descriptor's text fields are first turned into bytes and its layout bounded; received
 * bytes become parsed frames, which are then opened singly or as a full set against that
 * descriptor. The frame header is authenticated along with the ciphertext, which ties a chunk to
 * its attachment, position, count and total size. Parsing alone proves nothing about a frame, and
 * a reassembled file is returned only after its SHA-256 matches.
 */
#include "src/records/attachment_frames.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "src/records/attachments.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/text_error.hpp"
#include "src/records/text_forms.hpp"

namespace zantle::attachments {

using brisel::Err;

namespace {

constexpr std::uint8_t kFrameMagic[4] = {'B', 'A', 'T', 'T'};

// Reads without a bounds check: the caller must have made sure that at + 4 bytes exist.
std::uint32_t frame_be32(brisel::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint64_t frame_be64(brisel::ByteView b, std::size_t at) {
  return (std::uint64_t{frame_be32(b, at)} << 32) | frame_be32(b, at + 4);
}
void put_be32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

bool supported_layout(std::uint32_t chunk_bytes) {
  return chunk_bytes == kNetworkChunkBytes || chunk_bytes == kLegacyChunkBytes;
}

// size 1..8 MiB, 1..max chunks, and the count the size needs.
bool bounded_layout(std::uint64_t size, std::uint32_t count, std::uint32_t chunk_bytes) {
  // For an unsupported chunk size max_chunk_count is 0, so no count passes and the division is not
  // reached. The last line rounds up: 10 bytes in chunks of 4 would need 3, and a count of 2 or 4
  // is refused.
  return size >= 1 && size <= kMaxAttachmentBytes && count >= 1 && count <= max_chunk_count(chunk_bytes) &&
         count == (size + chunk_bytes - 1) / chunk_bytes;
}

// Plaintext bytes of chunk `index` (the caller has checked index < count and the layout).
std::uint64_t chunk_plain_length(const BoundedDescriptor& d, std::uint32_t index, std::uint32_t chunk_bytes) {
  // Only the last chunk may be short: for 10 bytes in chunks of 4, index 2 holds 10 - 8 = 2. An
  // index past the count would wrap the subtraction.
  return index + 1 == d.chunk_count ? d.size - std::uint64_t{index} * chunk_bytes : chunk_bytes;
}

// Header fields of the frame's own bytes against the descriptor and the index it stands for.
bool frame_header_matches(brisel::ByteView f, const BoundedDescriptor& d, std::uint32_t index,
                          std::uint32_t chunk_bytes) {
  // The length test comes first because the later terms read fixed offsets: magic at 0, version at
  // 4, ID at 5, index at 21, count at 25, total size at 29.
  return f.size() >= kFrameOverheadBytes && f.size() <= kFrameOverheadBytes + chunk_bytes &&
         std::equal(f.begin(), f.begin() + 4, kFrameMagic) && f[4] == kFrameVersion &&
         std::equal(f.begin() + 5, f.begin() + 21, d.attachment_id.begin()) && frame_be32(f, 21) == index &&
         frame_be32(f, 25) == d.chunk_count && frame_be64(f, 29) == d.size;
}

// The frame is header, nonce, then ciphertext with its tag. The caller provides room at out for
// the ciphertext without the tag and has checked the frame's length, since subspan does not. False
// means that the key, nonce, header or ciphertext does not fit the tag.
bool open_into(std::uint8_t* out, brisel::ByteView f, brisel::ByteView ad, const brisel::SecretBytes& key) {
  unsigned long long written = 0;
  const brisel::ByteView sealed = f.subspan(kFrameHeaderBytes + kFrameNonceBytes);
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), f.data() + kFrameHeaderBytes, key.data()) == 0;
}

}  // namespace

// Zero for an unsupported size doubles as a refusal, because callers also require a count of at
// least 1.
std::uint32_t max_chunk_count(std::uint32_t chunk_bytes) {
  if (!supported_layout(chunk_bytes)) return 0;
  return static_cast<std::uint32_t>((kMaxAttachmentBytes + chunk_bytes - 1) / chunk_bytes);
}

// Decodes the ID, digest and key before looking at the layout, and returns the first error met.
// The chunk size is checked but not copied to the result, so the opening functions take it as an
// argument and check the layout again.
FrameResult<BoundedDescriptor> parse_bounded_descriptor(const RichAttachment& d) {
  BoundedDescriptor out;
  auto id = parse_attachment_identifier(d.attachment_id);
  if (!id) return Err(id.error());
  out.attachment_id = *id;
  auto digest = decode_rich_key32(d.sha256);
  if (!digest) return Err(digest.error());
  std::copy_n(digest->data(), 32, out.sha256.begin());
  auto key = decode_rich_key32(d.file_key);
  if (!key) return Err(key.error());
  out.file_key = std::move(*key);
  if (!supported_layout(d.chunk_bytes)) return text_error("The attachment chunk layout is unsupported.");
  if (!bounded_layout(d.size, d.chunk_count, d.chunk_bytes)) {
    return text_error("The attachment descriptor has an invalid bounded layout.");
  }
  out.size = d.size;
  out.chunk_count = d.chunk_count;
  return out;
}

// Passes only when the record's own rules hold and its fields also decode to a bounded layout; the
// decoded form, with the key, is dropped.
FrameResult<void> check_stored_descriptor(const RichAttachment& d) {
  if (auto ok = validate_rich_attachment(d); !ok) return ok;
  if (auto b = parse_bounded_descriptor(d); !b) return Err(b.error());
  return {};
}

// Needs no descriptor or key, so the ID, index and count it returns are only what the frame
// claims. The minimum length covers the fixed offsets read below. The bytes are copied, so the
// result does not depend on the caller's buffer.
FrameResult<ParsedChunkFrame> parse_attachment_chunk_header(brisel::ByteView f) {
  if (f.size() < kFrameOverheadBytes || f.size() > kMaxFrameBytes || !std::equal(f.begin(), f.begin() + 4, kFrameMagic) ||
      f[4] != kFrameVersion) {
    return text_error("The attachment chunk framing is invalid.");
  }
  ParsedChunkFrame out;
  std::copy_n(f.begin() + 5, 16, out.attachment_id.begin());
  out.index = frame_be32(f, 21);
  out.count = frame_be32(f, 25);
  out.frame.assign(f.begin(), f.end());
  return out;
}

// Opens one chunk without needing the others. The parsed fields are compared first, then the raw
// header, then the tag, and last the plaintext length.
FrameResult<brisel::SecretBytes> open_attachment_chunk(const ParsedChunkFrame& p, const BoundedDescriptor& d,
                                                       std::uint32_t chunk_bytes) {
  if (!supported_layout(chunk_bytes)) return text_error("The attachment chunk layout is unsupported.");
  if (!bounded_layout(d.size, d.chunk_count, chunk_bytes) || p.attachment_id != d.attachment_id ||
      p.count != d.chunk_count || p.index >= d.chunk_count) {
    return text_error("The attachment chunk does not match its protected descriptor.");
  }
  const brisel::ByteView f(p.frame);
  // The raw bytes are checked as well as the parsed fields because the bytes are what gets
  // authenticated, and the total size is compared only here.
  if (!frame_header_matches(f, d, p.index, chunk_bytes)) return text_error("The attachment chunk has an invalid header.");
  brisel::SecretBytes plain(f.size() - kFrameOverheadBytes);
  if (!open_into(plain.data(), f, f.first(kFrameHeaderBytes), d.file_key)) {
    return text_error("The attachment chunk failed authentication.");
  }
  // A correctly sealed chunk can still have the wrong length for its place, so the length is
  // compared with what the descriptor implies.
  if (plain.size() != chunk_plain_length(d, p.index, chunk_bytes)) {
    return text_error("The attachment chunk has an invalid plaintext length.");
  }
  return plain;
}

// Accepts the frames in any order: it places them by index, then opens them from 0 upwards into
// one buffer of the descriptor's size. Any failure returns an error and no partial file.
FrameResult<brisel::SecretBytes> reassemble_attachment(const BoundedDescriptor& d,
                                                       std::span<const ParsedChunkFrame> frames,
                                                       std::uint32_t chunk_bytes) {
  if (!supported_layout(chunk_bytes)) return text_error("The attachment chunk layout is unsupported.");
  if (d.size < 1 || d.size > kMaxAttachmentBytes || d.chunk_count < 1 || d.chunk_count > max_chunk_count(chunk_bytes) ||
      frames.size() != d.chunk_count) {
    return text_error("The attachment descriptor or chunk count is invalid.");
  }
  if (d.chunk_count != (d.size + chunk_bytes - 1) / chunk_bytes) {
    return text_error("The attachment descriptor has an invalid chunk layout.");
  }
  // At most 1,366 places (checked above), so the table is bounded before it is made.
  std::vector<const ParsedChunkFrame*> placed(d.chunk_count, nullptr);
  for (const auto& f : frames) {
    if (f.attachment_id != d.attachment_id || f.count != d.chunk_count || f.index >= d.chunk_count) {
      return text_error("An attachment chunk does not match its descriptor.");
    }
    // There are exactly chunk_count frames and each index is below chunk_count, so with duplicates
    // refused every place is filled. The table points into the caller's frames and copies none of
    // them.
    if (placed[f.index]) return text_error("The attachment contains a duplicate chunk index.");
    placed[f.index] = &f;
  }
  brisel::SecretBytes file(static_cast<std::size_t>(d.size));
  std::size_t offset = 0;
  for (std::uint32_t i = 0; i < d.chunk_count; ++i) {
    if (!placed[i]) return text_error("The attachment is missing a chunk.");
    const brisel::ByteView f(placed[i]->frame);
    if (!frame_header_matches(f, d, i, chunk_bytes)) return text_error("An attachment chunk has an invalid header.");
    // After the match above this rebuilt header equals the frame's first bytes; the authenticated
    // data now comes from the descriptor and the loop index.
    const auto header = chunk_frame_header(d.attachment_id, i, d.chunk_count, d.size);
    const std::size_t length = f.size() - kFrameOverheadBytes;
    const std::uint64_t expected = chunk_plain_length(d, i, chunk_bytes);
    // Both tests come before decryption because open_into writes straight into the file buffer,
    // and an overlong chunk would run past its end.
    if (length == expected && offset + length <= file.size()) {
      if (!open_into(file.data() + offset, f, header, d.file_key)) {
        return text_error("An attachment chunk failed authentication.");
      }
    } else {
      // Authentication is still checked first, so a forged frame is reported as such.
      brisel::SecretBytes scratch(length);
      if (!open_into(scratch.data(), f, header, d.file_key)) {
        return text_error("An attachment chunk failed authentication.");
      }
      return text_error("An attachment chunk has an invalid plaintext length.");
    }
    offset += length;
  }
  // The tags cover chunks one by one; the digest covers the joined file, so a set of valid chunks
  // from different content under the same ID and key is still refused.
  const std::array<std::uint8_t, 32> digest = sha256(file.view());
  if (offset != d.size || sodium_memcmp(digest.data(), d.sha256.data(), 32) != 0) {
    return text_error("The reconstructed attachment does not match its descriptor.");
  }
  return file;
}

// Must write the same offsets that frame_header_matches reads, since one changed byte makes the
// tag fail. Numbers are big-endian.
std::array<std::uint8_t, kFrameHeaderBytes> chunk_frame_header(const Uuid& attachment_id, std::uint32_t index,
                                                               std::uint32_t count, std::uint64_t total) {
  std::array<std::uint8_t, kFrameHeaderBytes> h{};
  std::copy_n(kFrameMagic, 4, h.begin());
  h[4] = kFrameVersion;
  std::copy(attachment_id.begin(), attachment_id.end(), h.begin() + 5);
  put_be32(h.data() + 21, index);
  put_be32(h.data() + 25, count);
  // The 64-bit total goes out as two halves, high first: 8 MiB gives 0 and then 0x00800000.
  put_be32(h.data() + 29, static_cast<std::uint32_t>(total >> 32));
  put_be32(h.data() + 33, static_cast<std::uint32_t>(total));
  return h;
}

// The caller must never use a nonce twice under one file key, and must pass the plaintext length
// that belongs to the index, because the opening side refuses any other.
FrameResult<brisel::Bytes> seal_chunk_frame(const BoundedDescriptor& d, std::uint32_t index,
                                            std::span<const std::uint8_t, kFrameNonceBytes> nonce,
                                            brisel::ByteView plaintext) {
  const auto header = chunk_frame_header(d.attachment_id, index, d.chunk_count, d.size);
  brisel::Bytes frame(kFrameOverheadBytes + plaintext.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(nonce.begin(), nonce.end(), frame.begin() + kFrameHeaderBytes);
  unsigned long long written = 0;
  // The key length is tested first, as libsodium takes a bare pointer and reads the full key from
  // it. The header is passed as additional data: authenticated, but left readable.
  if (d.file_key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + kFrameHeaderBytes + kFrameNonceBytes, &written,
                                                 plaintext.data(), plaintext.size(), header.data(), header.size(),
                                                 nullptr, nonce.data(), d.file_key.data()) != 0) {
    return text_error("Could not encrypt an attachment chunk.");
  }
  return frame;
}

// The same context key, attachment ID text and index always give the same identifier, so a
// repeated call for a chunk yields an equal value. The ID is hashed as the text given, so another
// spelling of it changes the result.
std::string derive_chunk_intent(std::string_view context_key, std::string_view attachment_id, std::uint32_t index) {
  static constexpr std::string_view kLabel = "ZANTLE-ATTACHMENT-CHUNK-INTENT-V1";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto feed = [&](const void* p, std::size_t n) {
    crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(p), n);
  };
  const std::uint8_t zero = 0;
  feed(kLabel.data(), kLabel.size());
  // The zero byte ends the fixed label, keeping it apart from the context key that follows.
  feed(&zero, 1);
  feed(context_key.data(), context_key.size());
  feed(attachment_id.data(), attachment_id.size());
  std::uint8_t be[4];
  put_be32(be, index);
  feed(be, 4);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  Uuid u{};
  std::copy_n(digest.begin(), 16, u.begin());
  // Sets the UUID version to 5 and the variant bits to 10, keeping the other bits of the digest:
  // 0xAB becomes 0x5B here, and 0xFF becomes 0xBF in byte 8.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_text(u);
}

}  // namespace zantle::attachments
