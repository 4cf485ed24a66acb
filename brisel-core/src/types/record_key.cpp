#include "brisel-core/src/types/record_key.hpp"

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {

std::string debug_form(const RecordKey& key, bool) { return "RecordKey(" + encode_base64url(key.opaque.view()) + ")"; }

std::string record_key_display(const RecordKey& key) {
  std::string out = key.kind.to_string() + ":" + encode_base64url(key.opaque.view());
  if (key.encryption_key) out += ":" + encode_base64url(key.encryption_key->view());
  return out;
}

APIResult<RecordKey> record_key_from_text(std::string_view text) {
  RecordKey out;
  std::string_view rest = text;
  if (text.size() > 5 && text[4] == ':') {
    out.kind = CryptoKind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                                                      static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])});
    rest = text.substr(5);
  }
  std::size_t parts = 1;
  for (char c : rest) parts += c == ':' ? 1 : 0;
  if (parts != 1 && parts != 2) {
    return Err(BriselAPIError::parse_error("input has incorrect parts", "parts=" + std::to_string(parts)));
  }
  const std::size_t colon = rest.find(':');
  auto opaque = decode_base64url(rest.substr(0, colon));
  if (!opaque) return Err(opaque.error());
  out.opaque = BareOpaqueRecordKey(std::move(*opaque));
  if (colon != std::string_view::npos) {
    auto enc = decode_base64url(rest.substr(colon + 1));
    if (!enc) return Err(enc.error());
    out.encryption_key = BareSharedSecret(std::move(*enc));
  }
  return out;
}

void write_json(json::Writer& w, const RecordKey& v) { w.string(record_key_display(v)); }

void read_json(json::Reader& r, RecordKey& v) {
  const std::string text = r.read_string();
  if (r.failed()) return;
  auto parsed = record_key_from_text(text);
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = std::move(*parsed);
}

}  // namespace brisel
