/*
 * Converts UUIDs, keys and digests between bytes and text, and walks UTF-8 one code point at a
 * time. Parsing starts lenient in parse_uuid; the strict checks add a round trip, writing the
 * parsed value back and comparing it with the input, so a single spelling passes. Conversation IDs
 * run the other way: texts are hashed and the digest is shaped into a UUID. No function keeps
 * state between calls.
 */
#include "src/records/text_forms.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/tools.hpp"
#include "brisel-tools/src/utf8.hpp"

namespace zantle {

using brisel::Err;
using brisel::Result;

namespace {
// Gives 0 to 15, or -1 for any other character; callers must test for the negative before
// shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_hyphenated(std::string_view t) {
  // This check keeps t[i + 1] in bounds below. The four hyphens leave groups of 8, 4, 4, 4 and 12
  // digits, all even, so a digit pair never straddles a hyphen and exactly 16 bytes are written.
  if (t.size() != 36) return std::nullopt;
  Uuid out{};
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(t[i]);
    const int lo = hex_value(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}
}  // namespace

// The length picks the form: 32 is bare digits, 38 is 36 plus two braces, 45 is 36 plus the
// nine-character prefix. Everything else goes to parse_hyphenated, which refuses any length but
// 36.
std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) {
    Uuid out{};
    for (std::size_t i = 0; i < 16; ++i) {
      const int hi = hex_value(text[2 * i]);
      const int lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix is matched exactly, so an upper-case "URN:UUID:" is refused although the digits may
  // be in either case.
  if (text.size() == 45 && text.substr(0, 9) == urn) return parse_hyphenated(text.substr(9));
  return parse_hyphenated(text);
}

std::string uuid_text(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u[i] >> 4];
    out += kHex[u[i] & 0xf];
  }
  return out;
}

bool uuid_is_nil(const Uuid& u) {
  for (auto b : u) {
    if (b != 0) return false;
  }
  return true;
}

std::string random_uuid_text() {
  Uuid u{};
  brisel::random_bytes(u);
  // Only the high half of byte 6 and the top two bits of byte 8 are fixed; the rest stays random.
  // For example 0xab becomes 0x4b here, and 0xff becomes 0xbf on the next line.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_text(u);
}

Result<void, std::string> parse_rich_uuid(std::string_view text) {
  const auto u = parse_uuid(text);
  // The comparison with uuid_text turns away upper-case, braced, unhyphenated and urn forms that
  // parse_uuid accepts. The null test must come first, since the others dereference the result.
  if (!u || uuid_is_nil(*u) || uuid_text(*u) != text) return Err(std::string("A canonical rich-event UUID is required."));
  return {};
}

Result<void, std::string> parse_rich_identity(std::string_view text) {
  auto parsed = brisel::typed_key_from_text(text);
  if (!parsed || parsed->first != brisel::CRYPTO_KIND_BRS0 || parsed->second.size() != 32 ||
      brisel::typed_key_to_text(parsed->first, parsed->second) != text) {
    return Err(std::string("A canonical rich-event public identity is required."));
  }
  return {};
}

Result<brisel::SecretBytes, std::string> decode_rich_key32(std::string_view text) {
  // The decoder is strict: padding, another alphabet, an impossible length and a last symbol
  // whose unused bits are set are all refused as encoding faults.
  auto decoded = brisel::decode_base64url(text);
  if (!decoded) return Err(std::string("A rich-protocol value has invalid base64 encoding."));
  brisel::SecretBytes out(*decoded);
  // Wiped before the length check, so a value refused for its length does not stay behind in the
  // decoded buffer.
  brisel::secure_wipe(decoded->data(), decoded->size());
  if (out.size() != 32) return Err(std::string("A rich-protocol value has an invalid length."));
  return out;
}

std::array<std::uint8_t, 32> sha256(brisel::ByteView data) {
  std::array<std::uint8_t, 32> out{};
  // OpenSSL's digest uses the processor's SHA instructions where it has them (several times
  // libsodium's portable code on packets and files); libsodium's stays for the impossible failure.
  unsigned int written = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &written, EVP_sha256(), nullptr) != 1 || written != out.size()) {
    crypto_hash_sha256(out.data(), data.data(), data.size());
  }
  return out;
}

std::string sha256_base64url(brisel::ByteView data) { return brisel::encode_base64url(sha256(data)); }

// The zero byte marks where the label ends: label "ab" with data "c" and label "a" with data "bc"
// hash differently. This holds as long as labels contain no zero byte themselves.
std::string labelled_hash(std::string_view label, brisel::ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, data.data(), data.size());
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_final(&st, out.data());
  return brisel::encode_base64url(out);
}

std::string derive_conversation_id(std::string_view identity_a, std::string_view device_a,
                                   std::string_view identity_b, std::string_view device_b) {
  // Sorts by identity, and by device when both identities are equal, so both sides compute the
  // same ID whichever pair they pass first. Identity and device of one side move together.
  const bool a_first = identity_a != identity_b ? identity_a < identity_b : device_a <= device_b;
  const std::string_view parts[4] = {a_first ? identity_a : identity_b, a_first ? device_a : device_b,
                                     a_first ? identity_b : identity_a, a_first ? device_b : device_a};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  static constexpr char kLabel[] = "Zantle conversation ID v1";  // hashed with its NUL
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kLabel), sizeof(kLabel));
  for (auto p : parts) {
    unsigned char len[8];
    const std::uint64_t n = p.size();
    // Lengths are written as eight bytes, highest first: 300 becomes six zeros, 1, 44. Without
    // them, texts that join to the same bytes but split differently would share an ID.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    crypto_hash_sha256_update(&st, len, 8);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  }
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  Uuid u{};
  // The first 16 of the 32 digest bytes are kept, and the next lines overwrite six of their bits
  // with the version and variant.
  std::copy_n(digest.begin(), 16, u.begin());
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_text(u);
}

Result<Uuid, std::string> conversation_group_id(std::string_view conversation_id) {
  auto u = parse_uuid(conversation_id);
  // Every spelling parse_uuid takes is accepted here, and so is the nil UUID; callers needing the
  // canonical text must check it separately.
  if (!u) return Err(std::string("The MLS conversation ID is invalid."));
  return *u;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const std::size_t n = brisel::utf8_sequence_length(text, i);
  if (n == 0) {
    // Moving on by one byte after a fault keeps callers' loops advancing.
    ++i;
    return 0xfffd;
  }
  const auto b0 = static_cast<unsigned char>(text[i]);
  char32_t c = 0;
  if (n == 1) c = b0;
  else if (n == 2) c = b0 & 0x1f;
  else if (n == 3) c = b0 & 0x0f;
  else c = b0 & 0x07;
  // Each continuation byte adds six bits. For C3 A9 the lead gives 3, then 3 << 6 | 0x29 = 0xE9.
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += n;
  return c;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t j = begin;
    // Only a white code point moves begin; a faulty byte reads as U+FFFD, which is not white, and
    // ends the trim.
    if (!is_unicode_white_space(next_code_point(text, j))) break;
    begin = j;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t j = start;
    // The code point must end exactly at end. For a space followed by a stray 0x80, start lands on
    // the space but j stops one byte short, so nothing is trimmed there.
    if (!is_unicode_white_space(next_code_point(text, j)) || j != end) break;
    end = start;
  }
  // The result points into the caller's text and is valid only as long as that text is.
  return text.substr(begin, end - begin);
}

}  // namespace zantle
