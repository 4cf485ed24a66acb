#include "src/pairing_transfer/pairing_frames.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

using brisel::Err;
constexpr std::string_view kMagic = "ZPR1:";
constexpr std::string_view kTooLarge = "The pairing payload is empty or exceeds the supported limit.";
constexpr std::string_view kOtherTransfer =
    "A different pairing transfer is already in progress. Clear it before starting another.";

std::string new_transfer_id() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (t[i] == '-')) return false;
    if (!hyphen_place && !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// A non-empty unsigned decimal with an optional leading "+", without overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_base64url_chunk(std::string_view t) {
  if (t.empty() || t.size() > kPairingChunkChars) return false;
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

brisel::ByteView bytes_of(std::string_view t) { return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}; }

}  // namespace

brisel::Result<std::vector<std::string>, std::string> pairing_qr_frames(std::string_view payload) {
  // Larger single codes are too dense to read back at the size the dialog shows them.
  if (!payload.empty() && payload.size() <= kSingleQrCodeBytes) return std::vector<std::string>{std::string(payload)};
  return split_pairing_payload(payload);
}

brisel::Result<std::vector<std::string>, std::string> split_pairing_payload(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxPairingPayloadBytes) return Err(std::string(kTooLarge));
  const std::string text = brisel::encode_base64url(bytes_of(payload));
  const std::size_t count = (text.size() + kPairingChunkChars - 1) / kPairingChunkChars;
  if (count < 2 || count > kMaxPairingFrames)
    return Err(std::string("The pairing payload cannot be split into a supported number of QR frames."));
  const std::string id = new_transfer_id();
  const std::string checksum = sha256_base64url(bytes_of(payload));
  std::vector<std::string> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(fmt::format("ZPR1:{}:{}:{}:{}:{}", id, i + 1, count, checksum,
                                 std::string_view(text).substr(i * kPairingChunkChars, kPairingChunkChars)));
  }
  return frames;
}

void reset_pairing_transfer(PairingTransferState& state) { state = PairingTransferState{}; }

brisel::Result<PairingReceived, std::string> receive_pairing_text(PairingTransferState& state, std::string_view raw) {
  const std::string_view text = trim_unicode_white_space(raw);
  if (text.size() < 5 || !text.starts_with(kMagic)) {
    reset_pairing_transfer(state);
    if (text.empty() || text.size() > kMaxPairingPayloadBytes) return Err(std::string(kTooLarge));
    return PairingReceived(PairingComplete{std::string(text)});
  }
  if (text.size() > kMaxPairingFrameBytes) return Err(std::string("This pairing QR frame exceeds the supported size."));
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  while (fields.size() < 5) {
    const auto at = rest.find(':');
    if (at == std::string_view::npos) break;
    fields.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  fields.push_back(rest);
  const auto number = fields.size() >= 3 ? parse_unsigned(fields[2]) : std::nullopt;
  if (!number) return Err(std::string("The pairing QR frame number is malformed."));
  const auto count = fields.size() >= 4 ? parse_unsigned(fields[3]) : std::nullopt;
  if (!count) return Err(std::string("The pairing QR frame count is malformed."));
  const std::string_view checksum_text = fields.size() >= 5 ? fields[4] : std::string_view();
  auto checksum = brisel::decode_base64url(checksum_text);
  if (!checksum) return Err(std::string("The pairing QR frame checksum is malformed."));
  const std::string_view chunk = fields.size() >= 6 ? fields[5] : std::string_view();
  if (!is_uuid_text(fields[1]) || *number < 1 || *number > *count || *count < 2 || *count > kMaxPairingFrames ||
      !is_base64url_chunk(chunk) || checksum->size() != 32)
    return Err(std::string("The pairing QR frame has invalid fields."));
  const auto n = static_cast<std::uint32_t>(*number);
  const auto c = static_cast<std::uint32_t>(*count);

  if (!state.transfer_id) {
    if (state.checksum || state.count != 0) return Err(std::string(kOtherTransfer));
    state.transfer_id = std::string(fields[1]);
    state.checksum = std::string(checksum_text);
    state.count = c;
  } else if (*state.transfer_id != fields[1] || *state.checksum != checksum_text || state.count != c) {
    return Err(std::string(kOtherTransfer));
  }
  if (auto found = state.frames.find(n); found != state.frames.end()) {
    if (found->second != chunk) return Err(std::string("This pairing QR frame conflicts with a frame already received."));
  } else {
    state.frames.emplace(n, std::string(chunk));
  }
  if (state.frames.size() < state.count) return PairingReceived(PairingProgress{state.frames.size(), state.count});

  std::string joined;
  joined.reserve(static_cast<std::size_t>(state.count) * kPairingChunkChars);
  for (std::uint32_t i = 1; i <= state.count; ++i) {
    auto found = state.frames.find(i);
    if (found == state.frames.end()) return Err(std::string("A pairing QR frame is missing."));
    joined += found->second;
  }
  auto decoded = brisel::decode_base64url(joined);
  if (!decoded) return Err(std::string("The completed pairing transfer is malformed."));
  auto& bytes = *decoded;
  if (bytes.empty() || bytes.size() > kMaxPairingPayloadBytes) {
    reset_pairing_transfer(state);
    return Err(std::string("The completed pairing payload exceeds the supported size."));
  }
  const auto digest = sha256(bytes);
  if (!std::equal(digest.begin(), digest.end(), checksum->begin())) {
    reset_pairing_transfer(state);
    return Err(std::string("The pairing transfer checksum does not match its contents."));
  }
  std::string payload(bytes.begin(), bytes.end());
  brisel::secure_wipe(bytes.data(), bytes.size());
  if (!brisel::is_valid_utf8(payload)) {
    brisel::secure_wipe(payload.data(), payload.size());
    reset_pairing_transfer(state);
    return Err(std::string("The completed pairing payload is not UTF-8."));
  }
  reset_pairing_transfer(state);
  return PairingReceived(PairingComplete{std::move(payload)});
}

}  // namespace zantle
