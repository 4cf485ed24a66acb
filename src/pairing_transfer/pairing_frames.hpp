#pragma once
// Pairing payloads as QR frames. A payload one QR code holds at a size that still reads back
// when shown (version 20 at level L: 858 bytes) is shown as it is; a longer one is cut into frames
// "ZPR1:<transfer ID>:<number>:<count>:<checksum>:<chunk>" of at most 696 bytes, 600 base64url
// characters of the payload each. The reading side collects the frames of one transfer in any
// order, checks them against the payload's SHA-256 and hands on the whole payload.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel-tools/src/result.hpp"

namespace zantle {

inline constexpr std::size_t kMaxPairingPayloadBytes = 1048576;
inline constexpr std::size_t kPairingChunkChars = 600;
inline constexpr std::size_t kMaxPairingFrames = 2331;
inline constexpr std::size_t kMaxPairingFrameBytes = 800;
// Byte-mode capacity of a version-20 QR code at level L.
inline constexpr std::size_t kSingleQrCodeBytes = 858;

struct PairingTransferState {
  std::optional<std::string> transfer_id;
  std::optional<std::string> checksum;
  std::uint32_t count = 0;
  std::map<std::uint32_t, std::string> frames;
};

struct PairingComplete {
  std::string payload;
};
struct PairingProgress {
  std::size_t received = 0;
  std::size_t count = 0;
  friend bool operator==(const PairingProgress&, const PairingProgress&) = default;
};
using PairingReceived = std::variant<PairingComplete, PairingProgress>;

// The frame texts to show: the payload alone when one code holds it, else its frames.
brisel::Result<std::vector<std::string>, std::string> pairing_qr_frames(std::string_view payload);
// The frames of a payload (frame 1 first) under a fresh random transfer ID.
brisel::Result<std::vector<std::string>, std::string> split_pairing_payload(std::string_view payload);
// One pasted or scanned text: the whole payload, the progress of its transfer, or a message.
brisel::Result<PairingReceived, std::string> receive_pairing_text(PairingTransferState& state, std::string_view text);
void reset_pairing_transfer(PairingTransferState& state);

}  // namespace zantle
