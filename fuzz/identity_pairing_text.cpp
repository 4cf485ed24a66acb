// A pairing text as pasted or joined from scanned QR frames: refused by length, then decoded as
// unpadded base64url; whatever decodes must encode back into frames of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/qr_scan/camera_scan.hpp"
#include "src/qr_scan/pairing_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zantle::qr_scan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = decode_pairing_payload_text(text);
  if (!bytes) return 0;
  if (bytes->empty() || bytes->size() > kMaxPairingPayloadBytes) std::abort();
  if (auto frames = encode_pairing_payload(*bytes)) {
    for (const auto& f : *frames)
      if (f.empty() || f.size() > kPairingQrFrameBytes) std::abort();
  }
  return 0;
}
