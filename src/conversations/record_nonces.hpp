#pragma once
// Cache keys made of the sealing nonces of protected extension records. Every write seals with a
// fresh nonce, so a key holding the nonces of the records a result was worked out from misses
// after any write to any of them, from any connection: a cache under such a key never has to be
// told to forget.
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

class RecordNonceReader {
 public:
  RecordNonceReader(secure_store::SecureStore& store, std::string scope) : store_(store), scope_(std::move(scope)) {}

  // Appends the record's nonce after its two-byte length, or a zero length when it is absent.
  brisel::Result<void, std::string> append(brisel::Bytes& out, std::string_view id);

 private:
  brisel::Result<secure_store::ExtensionTags, std::string> tags_of(std::string_view id);

  secure_store::SecureStore& store_;
  std::string scope_;
  std::optional<brisel::Bytes> scope_tag_;
};

}  // namespace zantle
