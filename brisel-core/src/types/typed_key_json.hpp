#pragma once
// JSON forms of typed keys, bare keys, key pairs, key groups and four-character codes: strings
// holding their text forms. A text that does not decode refuses the document with the API error's
// display text ("Generic: failed to decode", "Parse error: 'could not convert slice to array' ...").
// Secret keys and key pairs are written and read as secret strings: their texts live only in
// wiping buffers, on the writer's and the reader's side alike.
#include <string>
#include <string_view>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel {

// Four-character codes: the text of the four bytes; reading needs exactly four bytes of UTF-8.
Result<FourCC, BriselAPIError> fourcc_from_text(std::string_view text);
void write_json(json::Writer& w, const FourCC& v);
void read_json(json::Reader& r, FourCC& v);

template <class Tag>
void write_json(json::Writer& w, const CryptoTyped<BareKey<Tag>>& v) {
  if constexpr (is_secret_tag<Tag>) {
    w.secret_string(secret_typed_key_text(v.kind, v.value.view()).view());
  } else {
    w.string(typed_key_display(v));
  }
}

// The text of a key's string: in a wiping holder when the key is a secret.
template <class Tag>
auto read_key_text(json::Reader& r) {
  if constexpr (is_secret_tag<Tag>) {
    return r.read_secret_string();
  } else {
    return r.read_string();
  }
}
inline std::string_view key_text_view(const std::string& text) { return text; }
inline std::string_view key_text_view(const SecretString& text) { return text.view(); }

template <class Tag>
void read_json(json::Reader& r, CryptoTyped<BareKey<Tag>>& v) {
  const auto text = read_key_text<Tag>(r);
  if (r.failed()) return;
  auto parsed = typed_from_text<CryptoTyped<BareKey<Tag>>>(key_text_view(text));
  if (!parsed) {
    r.fail(parsed.error().to_string());
    return;
  }
  v = std::move(*parsed);
}

// Bare keys: unpadded base64url text alone.
template <class Tag>
void write_json(json::Writer& w, const BareKey<Tag>& v) {
  if constexpr (is_secret_tag<Tag>) {
    w.secret_string(secret_bare_key_text(v.view()).view());
  } else {
    w.string(bare_key_to_text(v.view()));
  }
}
template <class Tag>
void read_json(json::Reader& r, BareKey<Tag>& v) {
  const auto text = read_key_text<Tag>(r);
  if (r.failed()) return;
  auto parsed = bare_key_from_text(key_text_view(text));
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
