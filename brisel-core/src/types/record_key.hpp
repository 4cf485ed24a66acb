#pragma once
// A DHT record key: crypto kind, opaque key and optional encryption key. Text form:
// "KIND:opaque" or "KIND:opaque:encryption" (kind optional when reading, default BRS0).
#include <optional>
#include <string>
#include <string_view>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

namespace json {
class Reader;
class Writer;
}  // namespace json

// The kind-less pair of a record key: the opaque key bytes and the optional encryption key.
struct BareRecordKey {
  BareOpaqueRecordKey key;
  std::optional<BareSharedSecret> encryption_key;
  friend bool operator==(const BareRecordKey&, const BareRecordKey&) = default;
};

// The bare pair's two fields sit inline beside the kind, since every caller reads them one by one;
// the pair is formed only for its text form.
struct RecordKey {
  CryptoKind kind = CRYPTO_KIND_BRS0;
  BareOpaqueRecordKey opaque;
  std::optional<BareSharedSecret> encryption_key;

  OpaqueRecordKey opaque_record_key() const { return OpaqueRecordKey{kind, opaque}; }
  friend bool operator==(const RecordKey&, const RecordKey&) = default;
  friend std::strong_ordering operator<=>(const RecordKey& a, const RecordKey& b) {
    if (auto c = a.opaque_record_key() <=> b.opaque_record_key(); c != 0) return c;
    if (a.encryption_key.has_value() != b.encryption_key.has_value()) {
      return a.encryption_key.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (!a.encryption_key) return std::strong_ordering::equal;
    return *a.encryption_key <=> *b.encryption_key;
  }
};

// The opaque key in unpadded base64url, then ":" and the encryption key when there is one.
std::string fmt_bare_record_key(const BareRecordKey& key);
// One part is the opaque key, two are opaque key and encryption key; any other count fails with
// ParseError "input has incorrect parts", value "parts=N"; a part that does not decode fails with
// the base64url Generic errors. No key length is checked.
APIResult<BareRecordKey> parse_bare_record_key(std::string_view text);

// The kind, ":", then the bare form.
std::string record_key_display(const RecordKey& key);
// Printable form "RecordKey(<opaque key>)", one line: the encryption key is never shown.
std::string debug_form(const RecordKey& key, bool alternate = false);
// A text longer than 5 bytes whose fifth byte is ':' takes its kind from the first four; any other
// text is the bare form whole, kind BRS0.
APIResult<RecordKey> record_key_from_text(std::string_view text);

void write_json(json::Writer& w, const RecordKey& v);
void read_json(json::Reader& r, RecordKey& v);

}  // namespace brisel
