/*
 * Builds, checks and stores the key packages through which a client can be added to groups.
 * Creation makes two HPKE key pairs, signs the leaf and then the whole package, and writes both
 * private keys to storage before it returns the encoded public part. Loading finds that record
 * again by the package's reference. Validation is separate: it takes a decoded package and a
 * policy holding the current time, and touches no storage.
 */
#include "mls/key_package.hpp"

#include <algorithm>

#include "record.hpp"

namespace mls {
namespace {

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
// Extensions every implementation supports without listing them.
bool default_extension(std::uint16_t type) { return type >= 1 && type <= 5; }

}  // namespace

// Tests only whether the leaf is consistent in itself and fits this version and suite; signatures
// and lifetime are left to validate_key_package, which calls this after checking them.
Result<void> validate_leaf_capabilities(const LeafNode& leaf) {
  const auto& caps = leaf.capabilities;
  if (!contains(caps.versions, kMls10)) return fail(Errc::invalid_leaf_node, "leaf does not support MLS 1.0");
  if (!contains(caps.cipher_suites, kSuite1)) return fail(Errc::invalid_leaf_node, "leaf does not support suite 1");
  if (!contains(caps.credentials, static_cast<std::uint16_t>(leaf.credential.type)))
    return fail(Errc::invalid_leaf_node, "leaf does not list its own credential type");
  // An extension of type 3 passes without being listed, because 1 to 5 are defaults, while one of
  // type 10 has to appear in caps.extensions.
  for (const auto& ext : leaf.extensions)
    if (!default_extension(ext.type) && !contains(caps.extensions, ext.type))
      return fail(Errc::invalid_leaf_node, "leaf extension missing from its capabilities");
  if (leaf.encryption_key.size() != 32 || leaf.signature_key.size() != 32)
    return fail(Errc::invalid_leaf_node, "leaf key length");
  return {};
}

Result<void> validate_key_package(const KeyPackage& kp, const KeyPackagePolicy& policy) {
  if (kp.version != kMls10) return fail(Errc::unsupported_version, "key package version");
  if (kp.cipher_suite != kSuite1) return fail(Errc::unsupported_cipher_suite, "key package cipher suite");
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.credential.type != CredentialType::basic)
    return fail(Errc::unsupported_credential, "only basic credentials are accepted");
  if (leaf.source != LeafNodeSource::key_package) return fail(Errc::invalid_leaf_node, "leaf source");
  // A key package leaf belongs to no group yet, so the group id and leaf index arguments are empty
  // and zero. create_key_package signs with the same values, and the two calls must stay alike.
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0), leaf.signature))
    return fail(Errc::bad_signature, "leaf node signature");
  if (!verify_with_label(leaf.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature))
    return fail(Errc::bad_signature, "key package signature");
  const Lifetime& lt = leaf.lifetime;
  // Both ends are inclusive. Passing this test also proves not_before <= not_after, so the
  // unsigned subtraction in the next check can't wrap.
  if (lt.not_before > policy.now_unix || policy.now_unix > lt.not_after)
    return fail(Errc::lifetime_invalid, "key package is not valid now");
  if (lt.not_after - lt.not_before > policy.max_lifetime_range)
    return fail(Errc::lifetime_invalid, "key package lifetime is too long");
  if (auto caps = validate_leaf_capabilities(leaf); !caps) return caps;
  if (kp.init_key.size() != 32) return fail(Errc::invalid_key_package, "init key length");
  if (kp.init_key == leaf.encryption_key) return fail(Errc::invalid_key_package, "init key equals encryption key");
  return {};
}

Result<Bytes> create_key_package(Storage& storage, const Signer& signer, const Credential& credential,
                                 const KeyPackageOptions& options) {
  if (credential.type != CredentialType::basic) return fail(Errc::unsupported_credential, "basic credentials only");
  // These tests keep the unsigned arithmetic for leaf.lifetime from wrapping: with now_unix 100
  // and backdate_seconds 3600, the start would otherwise become a huge number.
  if (options.now_unix < options.backdate_seconds ||
      options.now_unix > UINT64_MAX - options.lifetime_seconds)
    return fail(Errc::invalid_argument, "key package lifetime out of range");
  auto init = generate_hpke_key_pair();
  if (!init) return std::unexpected(init.error());
  auto leaf_keys = generate_hpke_key_pair();
  if (!leaf_keys) return std::unexpected(leaf_keys.error());

  KeyPackage kp;
  kp.init_key = init->public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = leaf_keys->public_key;
  leaf.signature_key = Bytes(signer.public_key().begin(), signer.public_key().end());
  leaf.credential = credential;
  leaf.capabilities.versions = {kMls10};
  leaf.capabilities.cipher_suites = {kSuite1};
  leaf.capabilities.credentials = {static_cast<std::uint16_t>(CredentialType::basic)};
  leaf.source = LeafNodeSource::key_package;
  leaf.lifetime = {options.now_unix - options.backdate_seconds, options.now_unix + options.lifetime_seconds};
  // The leaf must be complete here, since a field changed later would break its signature. The
  // package signature comes second because its signed content includes the signed leaf.
  leaf.signature = signer.sign_with_label("LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  kp.signature = signer.sign_with_label("KeyPackageTBS", key_package_tbs(kp));

  if (auto r = detail::import_key_package_secrets(storage, kp, init->private_key.view(), leaf_keys->private_key.view());
      !r)
    return std::unexpected(r.error());
  return encode(kp);
}

namespace detail {

Result<void> import_key_package_secrets(Storage& storage, const KeyPackage& kp, BytesView init_private,
                                        BytesView leaf_private) {
  const Bytes encoded = encode(kp);
  SecretBytes value = write_record({{"kp", encoded}, {"init_priv", init_private}, {"leaf_priv", leaf_private}});
  return storage.put(key_package_storage_key(key_package_ref(kp)), std::move(value));
}

// An unknown ref is not an error: it gives an empty optional, while errors are kept for storage
// failures and damaged records.
Result<std::optional<StoredKeyPackage>> load_key_package(const Storage& storage, BytesView ref) {
  auto value = storage.get(key_package_storage_key(ref));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<StoredKeyPackage>();
  auto rec = read_record((*value)->view(), {"kp", "init_priv", "leaf_priv"});
  if (!rec) return std::unexpected(rec.error());
  auto kp = decode_key_package((*rec)["kp"].view());
  // Recomputing the reference from the decoded package catches a record filed under the wrong key.
  // The order of the tests matters, as *kp may be read only once decoding has succeeded.
  if (!kp || (*rec)["init_priv"].size() != 32 || (*rec)["leaf_priv"].size() != 32 ||
      key_package_ref(*kp) != Bytes(ref.begin(), ref.end()))
    return fail(Errc::storage_corrupt, "stored key package entry");
  StoredKeyPackage out{std::move(*kp), std::move((*rec)["init_priv"]), std::move((*rec)["leaf_priv"])};
  return std::optional<StoredKeyPackage>(std::move(out));
}

}  // namespace detail
}  // namespace mls
