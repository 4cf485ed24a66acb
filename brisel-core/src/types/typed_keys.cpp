#include "brisel-core/src/types/key_text.hpp"

#include <algorithm>
#include <initializer_list>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/utf8.hpp"

namespace brisel {
namespace {

constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::size_t base64url_length(std::size_t n) { return (n * 4 + 2) / 3; }

// Unpadded base64url of `bytes` written at `out`, which has room for base64url_length bytes;
// returns the position after it. No buffer of its own, so secrets leave nothing behind.
char* base64url_into(ByteView bytes, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = kBase64UrlAlphabet[(v >> 18) & 63];
    *out++ = kBase64UrlAlphabet[(v >> 12) & 63];
    *out++ = kBase64UrlAlphabet[(v >> 6) & 63];
    *out++ = kBase64UrlAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  *out++ = kBase64UrlAlphabet[(v >> 18) & 63];
  *out++ = kBase64UrlAlphabet[(v >> 12) & 63];
  if (rest == 2) *out++ = kBase64UrlAlphabet[(v >> 6) & 63];
  return out;
}

// `prefix`, then the base64url texts of `parts` joined by ':', in one wiping buffer of the exact size.
SecretString joined_key_text(std::string_view prefix, std::initializer_list<ByteView> parts) {
  std::size_t size = prefix.size() + (parts.size() == 0 ? 0 : parts.size() - 1);
  for (const ByteView part : parts) size += base64url_length(part.size());
  SecretBytes buffer(size);
  char* out = reinterpret_cast<char*>(buffer.data());
  out = std::copy(prefix.begin(), prefix.end(), out);
  bool first = true;
  for (const ByteView part : parts) {
    if (!first) *out++ = ':';
    first = false;
    out = base64url_into(part, out);
  }
  return SecretString(std::move(buffer));
}

}  // namespace

std::string FourCC::to_string() const {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // One replacement for the whole ill-formed sequence (a lead byte and the continuation
      // bytes it accepted), not one per byte: a truncated sequence reads as one bad character.
      const std::size_t bad = utf8_first_fault(text.substr(i))->length;
      out += "\xEF\xBF\xBD";
      i += bad == 0 ? text.size() - i : bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string debug_form(const FourCC& code, bool) { return code.to_string(); }

std::strong_ordering compare_crypto_kind(const CryptoKind& a, const CryptoKind& b) {
  const bool a_brs0 = a == CRYPTO_KIND_BRS0;
  const bool b_brs0 = b == CRYPTO_KIND_BRS0;
  if (a_brs0 != b_brs0) return a_brs0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::string bare_key_to_text(ByteView bytes) { return encode_base64url(bytes); }

Result<Bytes, BriselAPIError> bare_key_from_text(std::string_view text) { return decode_base64url(text); }

std::string typed_key_to_text(const CryptoKind& kind, ByteView bytes) {
  // Written in place at its final size: the bytes may be a secret key's.
  std::string out = kind.to_string();
  const std::size_t prefix = out.size() + 1;
  out.resize(prefix + base64url_length(bytes.size()), ':');
  base64url_into(bytes, out.data() + prefix);
  return out;
}

SecretString secret_typed_key_text(const CryptoKind& kind, ByteView secret) {
  return joined_key_text(kind.to_string() + ":", {secret});
}

SecretString secret_bare_key_text(ByteView secret) { return joined_key_text({}, {secret}); }

SecretString key_pair_secret_text(const KeyPair& pair) {
  return joined_key_text(pair.kind.to_string() + ":", {pair.value.key.view(), pair.value.secret.view()});
}

namespace {

// "KIND:rest" names its crypto kind; text without that prefix is the default kind's.
std::pair<CryptoKind, std::string_view> split_kind_prefix(std::string_view text) {
  if (text.size() > 5 && text[4] == ':') {
    return {CryptoKind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                                                   static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])}),
            text.substr(5)};
  }
  return {CRYPTO_KIND_BRS0, text};
}

}  // namespace

Result<std::pair<CryptoKind, Bytes>, BriselAPIError> typed_key_from_text(std::string_view text) {
  // A key of no bytes writes as "KIND:", which no reader takes back: refused in both forms.
  if (text.empty()) return Err(BriselAPIError::generic("failed to decode"));
  const auto [kind, rest] = split_kind_prefix(text);
  auto bytes = decode_base64url(rest);
  if (!bytes) return Err(bytes.error());
  return std::pair<CryptoKind, Bytes>{kind, std::move(*bytes)};
}

std::string debug_form(const KeyPair& pair, bool) {
  return "KeyPair(" + bare_key_to_text(pair.value.key.view()) + ")";
}

Result<std::pair<Bytes, Bytes>, BriselAPIError> decode_two_part_key(std::string_view text) {
  std::size_t parts = 1;
  for (char c : text) {
    if (c == ':') ++parts;
  }
  if (parts != 2) return Err(BriselAPIError::parse_error("input has incorrect parts", "parts=" + std::to_string(parts)));
  const std::size_t colon = text.find(':');
  auto first = decode_base64url(text.substr(0, colon));
  if (!first) return Err(first.error());
  auto second = decode_base64url(text.substr(colon + 1));
  if (!second) {
    secure_wipe(first->data(), first->size());
    return Err(second.error());
  }
  return std::pair<Bytes, Bytes>{std::move(*first), std::move(*second)};
}

SecretString fmt_bare_keypair(const BareKeyPair& pair) {
  return joined_key_text({}, {pair.key.view(), pair.secret.view()});
}

Result<BareKeyPair, BriselAPIError> parse_bare_keypair(std::string_view text) {
  auto parts = decode_two_part_key(text);
  if (!parts) return Err(parts.error());
  BareKeyPair out{BarePublicKey(std::move(parts->first)), BareSecretKey(std::move(parts->second))};
  return out;
}

SecretString key_pair_display(const KeyPair& pair) { return key_pair_secret_text(pair); }

Result<KeyPair, BriselAPIError> parse_key_pair(std::string_view text) {
  const auto [kind, rest] = split_kind_prefix(text);
  auto bare = parse_bare_keypair(rest);
  if (!bare) return Err(bare.error());
  return KeyPair{kind, std::move(*bare)};
}

}  // namespace brisel
