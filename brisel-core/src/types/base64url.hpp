#pragma once
// Unpadded URL-safe base64 (RFC 4648 section 5), the text form of every key and digest.
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

#include "brisel-core/src/types/api_error.hpp"

namespace brisel {


std::string encode_base64url(ByteView bytes);

// Strict: only the 64 symbols, no "=", no white space, unused low bits of the last symbol zero.
// Fails with Generic "failed to get decode length" (length % 4 == 1) or "failed to decode".
Result<Bytes, BriselAPIError> decode_base64url(std::string_view text);

}  // namespace brisel
