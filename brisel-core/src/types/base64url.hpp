#pragma once
// Unpadded URL-safe base64 (RFC 4648 section 5), the text form of every key and digest.
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

#include "brisel-core/src/types/api_error.hpp"

namespace brisel {


std::string encode_base64url(ByteView bytes);

// The text length of `n` bytes, and the byte count of a text of `chars` symbols (none for a length
// no text has: chars % 4 == 1).
constexpr std::size_t base64url_text_size(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
constexpr std::optional<std::size_t> base64url_decoded_size(std::size_t chars) {
  if (chars % 4 == 1) return std::nullopt;
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}
// Writes the text of `bytes` at `out`, which holds base64url_text_size(bytes.size()) characters.
void encode_base64url_into(ByteView bytes, char* out);
// The strict decoder of decode_base64url into `out`, which holds base64url_decoded_size(text.size())
// bytes (the text's length must have one). False when the text is not canonical unpadded base64url;
// `out` then holds a part of the bytes, which the caller wipes when they may be secret.
bool decode_base64url_into(std::string_view text, std::uint8_t* out);

// Strict: only the 64 symbols, no "=", no white space, unused low bits of the last symbol zero.
// Fails with Generic "failed to get decode length" (length % 4 == 1) or "failed to decode".
Result<Bytes, BriselAPIError> decode_base64url(std::string_view text);

}  // namespace brisel
