#pragma once
// The pairing payload as QR frames: unpadded base64url split into frames of 600 characters, and
// the text pasted or scanned on the other device turned back into bytes. The text's length is
// checked before anything is decoded.
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

namespace zantle::qr_scan {

inline constexpr std::size_t kMaxPairingPayloadBytes = 1048576;
// The unpadded base64url length of the largest payload.
inline constexpr std::size_t kMaxPairingPayloadText = (kMaxPairingPayloadBytes * 4 + 2) / 3;
inline constexpr std::size_t kMinPairingQrFrames = 2;
inline constexpr std::size_t kMaxPairingQrFrames = 2331;

brisel::Result<std::vector<std::string>, std::string> encode_pairing_payload(brisel::ByteView payload);
// The joined frames (or a pasted text, white space around it allowed) as payload bytes.
brisel::Result<brisel::Bytes, std::string> decode_pairing_payload_text(std::string_view text);

}  // namespace zantle::qr_scan
