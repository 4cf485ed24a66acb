#include "src/pairing_transfer/pairing_frames.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/secret.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "src/records/pairing.hpp"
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

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Bytes of text per full frame: a chunk of 600 characters is exactly 450 bytes of payload, so
// each frame's chunk is the text of its own slice of the payload.
constexpr std::size_t kChunkBytes = kPairingChunkChars / 4 * 3;
static_assert(kPairingChunkChars % 4 == 0);

// Appends the unpadded base64url text of `bytes` to `out`, written straight into its room.
void append_base64url(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t at = out.size();
  const std::size_t wanted = at + n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
  // The callback's own size argument is the new capacity under g++ 12, not the size asked for.
  out.resize_and_overwrite(wanted, [&](char* p, std::size_t) {
    char* o = p + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      o[0] = kAlphabet[(v >> 18) & 63];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
      o[3] = kAlphabet[v & 63];
    }
    if (n - i == 1) {
      const std::uint32_t v = std::uint32_t{in[i]} << 16;
      o[0] = kAlphabet[(v >> 18) & 63];
      o[1] = kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
      o[0] = kAlphabet[(v >> 18) & 63];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
    }
    return wanted;
  });
}

struct ReverseTable {
  std::int8_t v[256];
  constexpr ReverseTable() : v{} {
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr ReverseTable kReverse;

// Strict unpadded base64url (the 64 symbols only, no length of 1 mod 4, unused low bits zero)
// decoded into `out`, which has room for exactly the decoded bytes. False when the text is not
// that; what was written is then the caller's to wipe.
bool decode_base64url_into(std::string_view text, char* out) {
  if (text.size() % 4 == 1) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, out += 3) {
    const int a = kReverse.v[in[i]], b = kReverse.v[in[i + 1]], c = kReverse.v[in[i + 2]], d = kReverse.v[in[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
  }
  const std::size_t rest = n - i;
  if (rest == 0) return true;
  const int a = kReverse.v[in[i]], b = kReverse.v[in[i + 1]], c = rest == 3 ? kReverse.v[in[i + 2]] : 0;
  if ((a | b | c) < 0) return false;
  const std::uint32_t v =
      (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6);
  out[0] = static_cast<char>(v >> 16);
  if (rest == 2) return (v & 0xffff) == 0;
  out[1] = static_cast<char>(v >> 8);
  return (v & 0xff) == 0;
}

// SHA-256 through OpenSSL (hardware SHA where the processor has it); the same digest as the
// record layer's, which the checksum field carries.
std::array<std::uint8_t, 32> frames_sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size()) {
    return sha256(bytes_of(data));
  }
  return out;
}

}  // namespace

brisel::Result<std::vector<std::string>, std::string> pairing_qr_frames(std::string_view payload) {
  // Larger single codes are too dense to read back at the size the dialog shows them.
  if (!payload.empty() && payload.size() <= kSingleQrCodeBytes) return std::vector<std::string>{std::string(payload)};
  return split_pairing_payload(payload);
}

brisel::Result<std::vector<std::string>, std::string> split_pairing_payload(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxPairingPayloadBytes) return Err(std::string(kTooLarge));
  const std::size_t count = (payload.size() + kChunkBytes - 1) / kChunkBytes;
  if (count < 2 || count > kMaxPairingFrames)
    return Err(std::string("The pairing payload cannot be split into a supported number of QR frames."));
  const std::string id = new_transfer_id();
  const std::string checksum = brisel::encode_base64url(frames_sha256(payload));
  const std::string count_text = std::to_string(count);
  std::vector<std::string> frames;
  frames.reserve(count);
  // Each frame is written once into its own room: "ZPR1:<id>:<number>:<count>:<checksum>:" and
  // the text of its slice of the payload, without a text of the whole payload to cut from.
  for (std::size_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i + 1);
    std::string frame;
    frame.reserve(kMagic.size() + id.size() + number.size() + count_text.size() + checksum.size() + 4 + kPairingChunkChars);
    frame.append(kMagic).append(id).append(1, ':').append(number).append(1, ':').append(count_text).append(1, ':');
    frame.append(checksum).append(1, ':');
    append_base64url(frame, payload.substr(i * kChunkBytes, kChunkBytes));
    frames.push_back(std::move(frame));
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
  // The transfer's checksum text was decoded and checked with its first frame; the same text
  // again needs no second look.
  std::size_t checksum_size = 32;
  if (!state.checksum || *state.checksum != checksum_text) {
    auto checksum = brisel::decode_base64url(checksum_text);
    if (!checksum) return Err(pairing_frame_checksum_malformed());
    checksum_size = checksum->size();
  }
  const std::string_view chunk = fields.size() >= 6 ? fields[5] : std::string_view();
  if (!is_uuid_text(fields[1]) || *number < 1 || *number > *count || *count < 2 || *count > kMaxPairingFrames ||
      !is_base64url_chunk(chunk) || checksum_size != 32)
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

  // The frames' texts are decoded one after another straight into the payload: a chunk of whole
  // 4-character groups decodes as it would inside the joined text. A transfer with a shorter chunk
  // before its last is joined first.
  std::size_t chars = 0;
  bool whole_groups = true;
  for (std::uint32_t i = 1; i <= state.count; ++i) {
    auto found = state.frames.find(i);
    if (found == state.frames.end()) return Err(pairing_frame_missing());
    chars += found->second.size();
    if (i < state.count && found->second.size() % 4 != 0) whole_groups = false;
  }
  if (chars % 4 == 1) return Err(pairing_transfer_malformed());
  const std::size_t length = chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
  std::string payload;
  bool decoded = true;
  payload.resize_and_overwrite(length, [&](char* p, std::size_t) {
    if (whole_groups) {
      char* o = p;
      for (const auto& frame : state.frames) {
        const std::string& piece = frame.second;
        if (!decode_base64url_into(piece, o)) {
          decoded = false;
          break;
        }
        o += piece.size() / 4 * 3 + (piece.size() % 4 == 0 ? 0 : piece.size() % 4 - 1);
      }
    } else {
      std::string joined;
      joined.reserve(chars);
      for (const auto& frame : state.frames) joined += frame.second;
      decoded = decode_base64url_into(joined, p);
    }
    return length;
  });
  if (!decoded) {
    brisel::secure_wipe(payload.data(), payload.size());
    return Err(pairing_transfer_malformed());
  }
  if (payload.empty() || payload.size() > kMaxPairingPayloadBytes) {
    brisel::secure_wipe(payload.data(), payload.size());
    reset_pairing_transfer(state);
    return Err(std::string("The completed pairing payload exceeds the supported size."));
  }
  const auto digest = frames_sha256(payload);
  auto expected = brisel::decode_base64url(*state.checksum);
  if (!expected || expected->size() != digest.size() || !std::equal(digest.begin(), digest.end(), expected->begin())) {
    brisel::secure_wipe(payload.data(), payload.size());
    reset_pairing_transfer(state);
    return Err(std::string("The pairing transfer checksum does not match its contents."));
  }
  if (!brisel::is_valid_utf8(payload)) {
    brisel::secure_wipe(payload.data(), payload.size());
    reset_pairing_transfer(state);
    return Err(std::string("The completed pairing payload is not UTF-8."));
  }
  reset_pairing_transfer(state);
  return PairingReceived(PairingComplete{std::move(payload)});
}

}  // namespace zantle
