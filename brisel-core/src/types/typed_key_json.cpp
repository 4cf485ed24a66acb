/*
 * Writes four-character codes and key pairs as JSON strings and parses them back. Both read_json
 * functions leave the target unchanged on failure and pass a parse error's text to the reader.
 */
#include "brisel-core/src/types/typed_key_json.hpp"

namespace brisel {

// The size counts bytes, not characters: "BRS0" passes, and so do two two-byte UTF-8 characters.
Result<FourCC, BriselAPIError> fourcc_from_text(std::string_view text) {
  if (text.size() != 4) return Err(BriselAPIError::parse_error("could not convert slice to array", std::string(text)));
  return FourCC(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                                            static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])});
}

void write_json(json::Writer& w, const FourCC& v) { w.string(v.to_string()); }

void read_json(json::Reader& r, FourCC& v) {
  const std::string text = r.read_string();
  if (r.failed()) return;
  auto parsed = fourcc_from_text(text);
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = *parsed;
}

void write_json(json::Writer& w, const KeyPair& v) { w.secret_string(key_pair_secret_text(v).view()); }

void read_json(json::Reader& r, KeyPair& v) {
  const SecretString text = r.read_secret_string();
  if (r.failed()) return;
  // The kind is recognised by a ':' at index 4 with text after it; otherwise the pair gets
  // CRYPTO_KIND_BRS0.
  auto parsed = parse_key_pair(text.view());
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = std::move(*parsed);
}

Result<KeyPair, json::JsonError> read_keypair_json(std::string_view text) {
  return json::read_document<KeyPair>(text, [](json::Reader& r) {
    KeyPair k;
    read_json(r, k);
    return k;
  });
}

}  // namespace brisel
