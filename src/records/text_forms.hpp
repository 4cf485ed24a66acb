#pragma once
// Text forms shared by the messenger's records: UUID texts, public-identity (typed key) texts,
// rich-protocol 32-byte values, Unicode white space, and the conversation ID derived from a
// device pair. Pure functions; each refusal is one sentence for the user.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle {

using Uuid = std::array<std::uint8_t, 16>;

// Lenient UUID parse: 32 hexadecimal digits, the hyphenated form, the hyphenated form in braces,
// or "urn:uuid:" and the hyphenated form; digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// The canonical text: lower-case, hyphenated 8-4-4-4-12.
std::string uuid_text(const Uuid& uuid);
bool uuid_is_nil(const Uuid& uuid);
// A fresh random version-4 UUID in canonical text.
std::string random_uuid_text();

// Canonical UUID text that is not nil, else "A canonical rich-event UUID is required.".
brisel::Result<void, std::string> parse_rich_uuid(std::string_view text);
// A BRS0 typed public key whose canonical text equals the input, else "A canonical rich-event
// public identity is required.".
brisel::Result<void, std::string> parse_rich_identity(std::string_view text);
// Strict unpadded base64url of exactly 32 bytes.
brisel::Result<brisel::SecretBytes, std::string> decode_rich_key32(std::string_view text);

// Conversation ID of a device pair (order of the pairs does not matter): SHA-256 over
// "Zantle conversation ID v1" NUL and the four length-prefixed texts, shaped as a version-5 UUID.
std::string derive_conversation_id(std::string_view identity_a, std::string_view device_a,
                                   std::string_view identity_b, std::string_view device_b);
// The 16 bytes of a conversation ID, or "The MLS conversation ID is invalid.".
brisel::Result<Uuid, std::string> conversation_group_id(std::string_view conversation_id);

// Unicode White_Space (PropList.txt).
bool is_unicode_white_space(char32_t c);
// The text without leading and trailing white space (by code point; the text must be UTF-8).
std::string_view trim_unicode_white_space(std::string_view text);
// Decodes the next code point of well-formed UTF-8 at `i`, advancing it; U+FFFD on a fault.
char32_t next_code_point(std::string_view text, std::size_t& i);

// SHA-256 of bytes, and its unpadded base64url text (43 characters).
std::array<std::uint8_t, 32> sha256(brisel::ByteView data);
std::string sha256_base64url(brisel::ByteView data);
// SHA-256 over an ASCII label, one zero byte and the bytes, as unpadded base64url.
std::string labelled_hash(std::string_view label, brisel::ByteView data);

// Bytewise comparison of two texts (a proper prefix sorts first).
inline bool bytes_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace zantle
