/*
 * Converts a pairing payload to base64url pieces for display and turns the joined text back into
 * bytes, applying the same payload size limit in both directions.
 */
#include "src/qr_scan/pairing_payload.hpp"

#include "brisel-core/src/types/base64url.hpp"
#include "src/qr_scan/camera_scan.hpp"

namespace zantle::qr_scan {
namespace {
constexpr std::string_view kSizeRefused = "The pairing payload is empty or exceeds the supported limit.";
}

brisel::Result<std::vector<std::string>, std::string> encode_pairing_payload(brisel::ByteView payload) {
  if (payload.empty() || payload.size() > kMaxPairingPayloadBytes) return brisel::Err(std::string(kSizeRefused));
  auto frames = split_qr_frames(brisel::encode_base64url(payload), kPairingQrFrameBytes);
  // With frames of 600 characters, 450 bytes encode to 600 characters, one frame, and are refused;
  // 451 bytes give 602 characters and two frames. The largest payload gives 1398102 characters,
  // exactly 2331 frames.
  if (frames.size() < kMinPairingQrFrames || frames.size() > kMaxPairingQrFrames)
    return brisel::Err(std::string("The pairing payload cannot be split into a supported number of QR frames."));
  return frames;
}

brisel::Result<brisel::Bytes, std::string> decode_pairing_payload_text(std::string_view text) {
  // Refused by length first: a pasted text is read from outside and may be anything.
  if (text.size() > kMaxPairingPayloadText + 4096) return brisel::Err(std::string(kSizeRefused));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return brisel::Err(std::string(kSizeRefused));
  // A character other than white space was found above, so the search from the end succeeds too.
  // White space inside the text stays.
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // The first limit left 4096 characters of room for surrounding white space; the trimmed text
  // must meet the exact one.
  if (text.size() > kMaxPairingPayloadText) return brisel::Err(std::string(kSizeRefused));
  auto bytes = brisel::decode_base64url(text);
  if (!bytes) return brisel::Err(std::string("The pairing payload is not valid unpadded base64url."));
  if (bytes->empty() || bytes->size() > kMaxPairingPayloadBytes) return brisel::Err(std::string(kSizeRefused));
  return std::move(*bytes);
}

}  // namespace zantle::qr_scan
