#pragma once
// Text and diagnostic forms of bare and typed keys.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Text forms shared by every bare and typed key.
std::string bare_key_to_text(ByteView bytes);
Result<Bytes, BriselAPIError> bare_key_from_text(std::string_view text);
std::string typed_key_to_text(const CryptoKind& kind, ByteView bytes);
// "KIND:base64" when longer than 5 bytes with ':' fifth, otherwise the whole text is the key, kind BRS0.
Result<std::pair<CryptoKind, Bytes>, BriselAPIError> typed_key_from_text(std::string_view text);

template <class Bare>
std::string typed_key_display(const CryptoTyped<Bare>& key) {
  return typed_key_to_text(key.kind, key.value.view());
}

template <class Typed>
Result<Typed, BriselAPIError> typed_from_text(std::string_view text) {
  auto parsed = typed_key_from_text(text);
  if (!parsed) return Err(parsed.error());
  Typed out;
  out.kind = parsed->first;
  out.value.bytes = std::move(parsed->second);
  return out;
}

// Printable forms for logs: "PublicKey(<base64>)"; the kind is not shown. Secret kinds print their
// type name alone. One line whatever the alternate flag.
template <class Tag>
std::string debug_form(const CryptoTyped<BareKey<Tag>>& key, bool = false) {
  if constexpr (is_secret_tag<Tag>) {
    return std::string(Tag::name);
  } else {
    return std::string(Tag::name) + "(" + bare_key_to_text(key.value.view()) + ")";
  }
}
// A key pair shows its public key only: "KeyPair(<base64>)".
std::string debug_form(const KeyPair& pair, bool alternate = false);

// A bare key: "BarePublicKey(<base64>)"; a secret bare key its type name alone; a nonce
// "Nonce(<base64>)".
template <class Tag>
std::string debug_form(const BareKey<Tag>& key, bool = false) {
  const std::string name = std::is_same_v<Tag, NonceTag> ? std::string(Tag::name) : "Bare" + std::string(Tag::name);
  if constexpr (is_secret_tag<Tag>) {
    return name;
  } else {
    return name + "(" + bare_key_to_text(key.view()) + ")";
  }
}

// Splits text at ':' into exactly two parts and decodes each from unpadded base64url (for a key
// pair: public key, then secret key). Other part counts fail with ParseError "input has incorrect
// parts" / "parts=N"; a part that does not decode fails with the decoder's error.
Result<std::pair<Bytes, Bytes>, BriselAPIError> decode_two_part_key(std::string_view text);

// Key pair text: "KIND:" (when not parsed whole as BRS0) + public key + ":" + secret key.
// Holds the secret key: the text is wiped when it goes.
SecretString fmt_bare_keypair(const BareKeyPair& pair);
Result<BareKeyPair, BriselAPIError> parse_bare_keypair(std::string_view text);
// Holds the secret key too: a wiping text, as the bare key pair text is.
SecretString key_pair_display(const KeyPair& pair);
// A text longer than 5 bytes whose fifth byte is ':' names the kind; otherwise the whole text is
// the two-part key text, kind BRS0.
Result<KeyPair, BriselAPIError> parse_key_pair(std::string_view text);

}  // namespace brisel
