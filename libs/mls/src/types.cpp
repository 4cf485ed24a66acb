/*
 * Compares and erases secret buffers through libsodium, and turns error codes into short fixed
 * text. The comparison and the erase both treat an empty buffer as a case of its own, so libsodium
 * is not handed the data pointer of an empty container.
 */
#include "mls/types.hpp"

#include <sodium.h>

namespace mls {

// Sizes are compared first, so a length mismatch returns at once; only the contents of
// equal-length buffers are compared in constant time.
bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return a.size() == b.size() && (a.size() == 0 || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}
void SecretBytes::wipe() {
  // A plain memset before release could be optimised away, sodium_memzero is not. The buffer keeps
  // its size and holds zeros afterwards.
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

const char* errc_name(Errc code) {
  // There is no default label, so a compiler can warn when a new code has no case here. A value
  // outside the listed codes drops out of the switch to the final return.
  switch (code) {
    case Errc::malformed: return "malformed";
    case Errc::wrong_wire_format: return "wrong_wire_format";
    case Errc::unsupported_version: return "unsupported_version";
    case Errc::unsupported_cipher_suite: return "unsupported_cipher_suite";
    case Errc::unsupported_credential: return "unsupported_credential";
    case Errc::unsupported_feature: return "unsupported_feature";
    case Errc::bad_signature: return "bad_signature";
    case Errc::lifetime_invalid: return "lifetime_invalid";
    case Errc::invalid_leaf_node: return "invalid_leaf_node";
    case Errc::invalid_key_package: return "invalid_key_package";
    case Errc::invalid_tree: return "invalid_tree";
    case Errc::invalid_group_info: return "invalid_group_info";
    case Errc::bad_confirmation_tag: return "bad_confirmation_tag";
    case Errc::no_matching_key_package: return "no_matching_key_package";
    case Errc::decryption_failed: return "decryption_failed";
    case Errc::wrong_group: return "wrong_group";
    case Errc::wrong_epoch: return "wrong_epoch";
    case Errc::unknown_sender: return "unknown_sender";
    case Errc::not_allowed: return "not_allowed";
    case Errc::generation_too_old: return "generation_too_old";
    case Errc::generation_too_far: return "generation_too_far";
    case Errc::secret_reused: return "secret_reused";
    case Errc::group_exists: return "group_exists";
    case Errc::storage_unavailable: return "storage_unavailable";
    case Errc::storage_corrupt: return "storage_corrupt";
    case Errc::crypto_failure: return "crypto_failure";
    case Errc::invalid_argument: return "invalid_argument";
  }
  return "unknown";
}

}  // namespace mls
