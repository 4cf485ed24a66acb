#pragma once
// JSON forms of typed keys, bare keys, key pairs, key groups and four-character codes: strings
// holding their text forms. A text that does not decode refuses the document with the API error's
// display text ("Generic: failed to decode", "Parse error: 'could not convert slice to array' ...").
#include <string>
#include <string_view>

#include "brisel-core/src/brisel_api/types/key_text.hpp"
#include "brisel-core/src/brisel_api/types/typed_keys.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {

// Four-character codes: the text of the four bytes; reading needs exactly four bytes of UTF-8.
Result<FourCC, BriselAPIError> fourcc_from_text(std::string_view text);
void write_json(json::Writer& w, const FourCC& v);
void read_json(json::Reader& r, FourCC& v);

template <class Bare>
void write_json(json::Writer& w, const CryptoTyped<Bare>& v) {
  w.string(typed_key_display(v));
}

template <class Tag>
void read_json(json::Reader& r, CryptoTyped<BareKey<Tag>>& v) {
  const std::string text = r.read_string();
  if (r.failed()) return;
  auto parsed = typed_from_text<CryptoTyped<BareKey<Tag>>>(text);
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = std::move(*parsed);
}

// Bare keys: unpadded base64url text alone.
template <class Tag>
void write_json(json::Writer& w, const BareKey<Tag>& v) {
  w.string(bare_key_to_text(v.view()));
}
template <class Tag>
void read_json(json::Reader& r, BareKey<Tag>& v) {
  const std::string text = r.read_string();
  if (r.failed()) return;
  auto parsed = bare_key_from_text(text);
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = BareKey<Tag>(std::move(*parsed));
}

// Key pairs: "KIND:public:secret" (kind optional on reading). The text carries the secret key.
void write_json(json::Writer& w, const KeyPair& v);
void read_json(json::Reader& r, KeyPair& v);
// A whole document holding one key pair string; only white space may follow.
Result<KeyPair, json::JsonError> read_keypair_json(std::string_view text);

// Key groups: an array of typed-key texts; a repeated kind replaces the earlier key in place,
// then the group is sorted in typed-key order.
template <class Typed>
void write_json(json::Writer& w, const CryptoTypedGroup<Typed>& g) {
  w.begin_array();
  for (const auto& k : g.items) write_json(w, k);
  w.end_array();
}
template <class Typed>
void read_json(json::Reader& r, CryptoTypedGroup<Typed>& g) {
  g = CryptoTypedGroup<Typed>{};
  json::read_seq(r, [&] {
    Typed k;
    read_json(r, k);
    if (!r.failed()) typed_key_group_add(g, std::move(k));
  });
}

}  // namespace brisel
