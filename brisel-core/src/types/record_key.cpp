/*
 * Converts record keys to and from text, and uses that same text as their JSON form. Reading peels
 * off an optional kind, then splits the rest into the opaque key and an optional encryption key.
 * The display and JSON texts include the encryption key, while debug_form leaves it out, so logs
 * should use the latter.
 */
#include "brisel-core/src/types/record_key.hpp"

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {

std::string debug_form(const RecordKey& key, bool) { return "RecordKey(" + encode_base64url(key.opaque.view()) + ")"; }

std::string fmt_bare_record_key(const BareRecordKey& key) {
  std::string out = encode_base64url(key.key.view());
  // Appended in two steps: g++ 12 at -O3 takes `":" + string` for an overlapping copy (-Wrestrict)
  // and the release build stops on it.
  if (key.encryption_key) {
    out += ':';
    out += encode_base64url(key.encryption_key->view());
  }
  return out;
}

APIResult<BareRecordKey> parse_bare_record_key(std::string_view text) {
  std::size_t parts = 1;
  // Counts colons before anything is decoded, so "a:b:c" fails with parts=3 whatever its parts
  // hold.
  for (char c : text) parts += c == ':' ? 1 : 0;
  if (parts != 1 && parts != 2) {
    return Err(BriselAPIError::parse_error("input has incorrect parts", "parts=" + std::to_string(parts)));
  }
  const std::size_t colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text.
  auto opaque = decode_base64url(text.substr(0, colon));
  if (!opaque) return Err(opaque.error());
  BareRecordKey out{BareOpaqueRecordKey(std::move(*opaque)), std::nullopt};
  if (colon != std::string_view::npos) {
    auto enc = decode_base64url(text.substr(colon + 1));
    if (!enc) return Err(enc.error());
    out.encryption_key = BareSharedSecret(std::move(*enc));
  }
  return out;
}

std::string record_key_display(const RecordKey& key) {
  return key.kind.to_string() + ":" + fmt_bare_record_key(BareRecordKey{key.opaque, key.encryption_key});
}

APIResult<RecordKey> record_key_from_text(std::string_view text) {
  RecordKey out;
  std::string_view rest = text;
  // The colon's position alone decides: "AAAA:BBBB" is read as kind AAAA with opaque key BBBB,
  // never as two bare parts. The five-character "BRS0:" is too short and goes whole to the bare
  // parser.
  if (text.size() > 5 && text[4] == ':') {
    out.kind = CryptoKind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                                                      static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])});
    rest = text.substr(5);
  }
  auto bare = parse_bare_record_key(rest);
  if (!bare) return Err(bare.error());
  out.opaque = std::move(bare->key);
  out.encryption_key = std::move(bare->encryption_key);
  return out;
}

void write_json(json::Writer& w, const RecordKey& v) { w.string(record_key_display(v)); }

void read_json(json::Reader& r, RecordKey& v) {
  const std::string text = r.read_string();
  if (r.failed()) return;
  auto parsed = record_key_from_text(text);
  // A bad key text becomes a reader failure carrying the parse message, and v keeps its old value.
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = std::move(*parsed);
}

}  // namespace brisel
