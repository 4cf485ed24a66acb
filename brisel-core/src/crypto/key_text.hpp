#pragma once
// Text and diagnostic forms of bare and typed keys.
#include <string>
#include <string_view>
#include <utility>

#include "brisel-core/src/brisel_api/api_error.hpp"
#include "brisel-core/src/crypto/typed_keys.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Text forms shared by every bare and typed key.
std::string bare_key_to_text(ByteView bytes);
Result<Bytes, BriselAPIError> bare_key_from_text(std::string_view text);
std::string typed_key_to_text(const CryptoKind& kind, ByteView bytes);
// "KIND:base64" when longer than 5 bytes with ':' fifth, otherwise the whole text is the key, kind BRS0.
Result<std::pair<CryptoKind, Bytes>, BriselAPIError> typed_key_from_text(std::string_view text);

template <class Bare>
std::string to_text(const CryptoTyped<Bare>& key) {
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

// Diagnostic form for logs: "PublicKey(<base64>)"; the kind is not shown.
template <class Tag>
std::string diagnostic_form(const CryptoTyped<BareKey<Tag>>& key) {
  return std::string(Tag::name) + "(" + bare_key_to_text(key.value.view()) + ")";
}

}  // namespace brisel
