/*
 * Implements the BRS0 cryptosystem on libsodium, Argon2 and BLAKE3: password hashing, key
 * agreement, HPKE blobs, signatures, digests, and XChaCha20 encryption with or without a tag. One
 * Ed25519 key pair can serve both signing and key agreement; the latter maps the public key to its
 * Montgomery form and hashes the secret to a scalar. Kind and length checks come before the key
 * bytes are viewed as fixed-size arrays, since those views do not check anything themselves. The
 * constructor initialises libsodium and stores the lookup through which cached_dh reaches the
 * Crypto component. Bad input is returned as an error, while a failed comparison or signature is a
 * plain false.
 */
#include "brisel-core/src/crypto/brs0/brs0.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <argon2.h>
#include <sodium.h>

#include <blake3/blake3.hpp>
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/ed25519ph.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/hpke_blob.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

// These costs feed both hash_password and derive_shared_secret. An encoded password hash carries
// its own costs, so older strings still verify after a change here; a derived secret carries none,
// so the same password and salt would then give a different secret.
constexpr std::uint32_t kArgonIterations = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonParallelism = 1;
constexpr std::size_t kArgonOutput = 32;
// Salt bounds in bytes, both inclusive: 8 and 48 pass, 7 and 49 are refused.
constexpr std::size_t kMinSalt = 8;
constexpr std::size_t kMaxSalt = 48;
// XChaCha20-Poly1305's largest message: 2^38 - 64 bytes.
constexpr std::uint64_t kAeadLimit = (std::uint64_t{1} << 38) - 64;

// The static makes the initialisation run once, even when several threads arrive together.
// sodium_init returns 1 when the library was already initialised, so the test is for a negative
// result rather than for a non-zero one.
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) panic("crypto", "sodium_init failed");
}

BriselAPIError length_error(std::string_view what, std::size_t actual, std::size_t required) {
  return BriselAPIError::generic(fmt::format("invalid {} length: {} != {}", what, actual, required));
}

BriselAPIError could_not_convert() { return BriselAPIError::internal("could not convert slice to array"); }

BriselAPIError nonce_length_error(const Nonce& nonce) { return length_error("nonce", nonce.size(), kBrs0NonceLength); }

// The span covers 32 bytes whatever the length of `v`, so the length must be checked before this
// is called; a shorter view would be read past its end. The same holds for as64 and 64 bytes.
std::span<const std::uint8_t, 32> as32(ByteView v) { return std::span<const std::uint8_t, 32>(v.data(), 32); }
std::span<const std::uint8_t, 64> as64(ByteView v) { return std::span<const std::uint8_t, 64>(v.data(), 64); }

// Text of a point that does not decompress.
constexpr std::string_view kPointError = "point decompression failed";

// X25519 scalar of any number of secret bytes: the first half of SHA-512 (clamped by X25519).
std::array<std::uint8_t, 32> x25519_scalar(ByteView secret) {
  // Ed25519 derives its own secret scalar from the seed in this same way. That is why the result
  // fits the public key once ed25519::to_montgomery has converted it.
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), secret.data(), secret.size());
  std::array<std::uint8_t, 32> out;
  std::copy(h.begin(), h.begin() + 32, out.begin());
  // The full hash holds the scalar as well as the second half, so it is wiped once the first 32
  // bytes are copied. sodium_memzero is used because a plain memset of a dying local may be
  // optimised away.
  sodium_memzero(h.data(), h.size());
  return out;
}

SharedSecret shared_secret_of(const blake3::Hash& hash) {
  return SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(ByteView(hash))};
}

// Pointer libsodium may read or write for a buffer of any length (empty vectors have none).
std::uint8_t* data_or_dummy(std::span<std::uint8_t> s) {
  static std::uint8_t dummy = 0;
  return s.empty() ? &dummy : s.data();
}
const std::uint8_t* data_or_dummy(ByteView s) {
  static const std::uint8_t dummy = 0;
  return s.empty() ? &dummy : s.data();
}

}  // namespace

// Hands out the remaining bytes in order and shrinks the view from the front. With 40000 bytes and
// a 16384-byte buffer, the calls return 16384, 16384, 7232 and then 0, which readers of this
// interface take as the end. An empty buffer also gives 0.
Result<std::size_t, std::string> ByteViewReader::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), data_.size());
  std::copy_n(data_.begin(), n, buffer.begin());
  data_ = data_.subspan(n);
  return n;
}

// The lookup is stored rather than called, so the Crypto component need not exist yet when this
// object is built; it is looked up again on each use.
Brs0CryptoSystem::Brs0CryptoSystem(std::function<std::shared_ptr<Crypto>()> crypto_lookup)
    : crypto_lookup_(std::move(crypto_lookup)) {
  ensure_sodium();
}

const Brs0CryptoSystem& standalone_brs0() {
  // Built on first use and shared for the life of the process, with no lookup passed. It suits
  // checks such as check_public_key, which need no Crypto component.
  static const Brs0CryptoSystem system;
  return system;
}

std::shared_ptr<Crypto> Brs0CryptoSystem::crypto() const {
  // An unset lookup and a lookup that finds nothing both end up as null, then as an empty
  // optional, so unwrap_or_log deals with a single failure case.
  std::shared_ptr<Crypto> found = crypto_lookup_ ? crypto_lookup_() : nullptr;
  return unwrap_or_log(found ? std::optional<std::shared_ptr<Crypto>>(std::move(found)) : std::nullopt);
}

// Both keys are checked here, so one of the wrong kind or length never reaches the Crypto
// component's cached_dh. compute_dh is the direct calculation.
APIResult<SharedSecret> Brs0CryptoSystem::cached_dh(const PublicKey& key, const SecretKey& secret) const {
  if (auto r = check_public_key(key); !r) return Err(r.error());
  if (auto r = check_secret_key(secret); !r) return Err(r.error());
  return crypto()->cached_dh(key, secret);
}

// ---- randomness and passwords ----

Bytes Brs0CryptoSystem::random_bytes(std::size_t length) const {
  Bytes out(length);
  brisel::random_bytes(out);
  return out;
}

APIResult<std::string> Brs0CryptoSystem::hash_password(ByteView password, ByteView salt) const {
  if (salt.size() < kMinSalt || salt.size() > kMaxSalt) return Err(BriselAPIError::generic("invalid salt length"));
  // argon2_encodedlen counts the terminating NUL, so the buffer has room for the whole C string
  // that argon2id_hash_encoded writes.
  const std::size_t encoded_len = argon2_encodedlen(kArgonIterations, kArgonMemoryKib, kArgonParallelism,
                                                    static_cast<std::uint32_t>(salt.size()), kArgonOutput, Argon2_id);
  std::string encoded(encoded_len, '\0');
  const int rc = argon2id_hash_encoded(kArgonIterations, kArgonMemoryKib, kArgonParallelism, data_or_dummy(password),
                                       password.size(), salt.data(), salt.size(), kArgonOutput, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) return Err(BriselAPIError::generic(argon2_error_message(rc)));
  // Cuts the string at the NUL. Left in, the NUL would become part of the returned text, and
  // verify_password refuses any string that contains one.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// Has three outcomes: true for a match, false for a wrong password, and an error when the hash
// string is malformed or the check could not be run. Callers must not read an error as a wrong
// password.
APIResult<bool> Brs0CryptoSystem::verify_password(ByteView password, std::string_view password_hash) const {
  argon2_type type;
  // The closing `$` is part of each prefix, so `$argon2id$` cannot be taken for `$argon2i$` and
  // the order of the tests does not matter. All three variants are accepted, though hash_password
  // writes only argon2id.
  if (password_hash.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (password_hash.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (password_hash.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return Err(BriselAPIError::parse_error(argon2_error_message(ARGON2_DECODING_FAIL), std::string(password_hash)));
  }
  const std::string encoded(password_hash);
  // argon2_verify sees a C string and would stop at the first NUL, ignoring whatever follows it,
  // so such a string is refused outright.
  if (encoded.find('\0') != std::string::npos)
    return Err(BriselAPIError::parse_error(argon2_error_message(ARGON2_DECODING_FAIL), encoded));
  const int rc = argon2_verify(encoded.c_str(), data_or_dummy(password), password.size(), type);
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  // Running out of memory or threads says nothing about the string, so it is kept apart from the
  // parse errors below.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
    return Err(BriselAPIError::generic(argon2_error_message(rc)));
  return Err(BriselAPIError::parse_error(argon2_error_message(rc), encoded));
}

// The same password and salt give the same secret, so the caller must keep the salt to derive it
// again. Unlike hash_password, the result is the raw 32 bytes with no salt or costs in it.
APIResult<SharedSecret> Brs0CryptoSystem::derive_shared_secret(ByteView password, ByteView salt) const {
  if (salt.size() < kMinSalt || salt.size() > kMaxSalt) return Err(BriselAPIError::generic("invalid salt length"));
  // The bytes are allocated at full size first because Argon2 writes straight into them.
  SharedSecret out{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(kArgonOutput))};
  const int rc = argon2id_hash_raw(kArgonIterations, kArgonMemoryKib, kArgonParallelism, data_or_dummy(password),
                                   password.size(), salt.data(), salt.size(), out.value.bytes.data(), kArgonOutput);
  if (rc != ARGON2_OK) return Err(BriselAPIError::generic(argon2_error_message(rc)));
  return out;
}

Nonce Brs0CryptoSystem::random_nonce() const { return Nonce(random_bytes(kBrs0NonceLength)); }

SharedSecret Brs0CryptoSystem::random_shared_secret() const {
  return SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(random_bytes(kBrs0SharedSecretLength))};
}

// ---- key agreement ----

APIResult<SharedSecret> Brs0CryptoSystem::compute_dh(const PublicKey& key, const SecretKey& secret) const {
  if (key.value.size() != 32) return Err(could_not_convert());
  // Key agreement works on the Montgomery form of the curve, while `key` is an Edwards point, so
  // it is converted first. Bytes that are no valid point give no result and end in an error.
  const auto u = ed25519::to_montgomery(as32(key.value.view()));
  if (!u) return Err(BriselAPIError::internal(std::string(kPointError)));
  auto scalar = x25519_scalar(secret.value.view());
  std::array<std::uint8_t, 32> dh;
  // The return code is kept and the scalar wiped before the code is looked at, so the failure path
  // leaves no copy of the scalar behind either.
  const int rc = crypto_scalarmult_curve25519(dh.data(), scalar.data(), u->data());
  sodium_memzero(scalar.data(), scalar.size());
  // libsodium refuses the all-zero result (a small-order public key).
  if (rc != 0 || sodium_is_zero(dh.data(), dh.size())) {
    sodium_memzero(dh.data(), dh.size());
    return Err(BriselAPIError::generic("dh was not contributory"));
  }
  blake3::Hasher hasher;
  // The raw X25519 output is not returned: it is hashed after a fixed prefix, which keeps this use
  // of BLAKE3 apart from others. Both peers must use the same prefix to arrive at the same secret.
  hasher.update(kBrs0DhPrefix).update(ByteView(dh));
  sodium_memzero(dh.data(), dh.size());
  auto hash = hasher.finalize();
  auto out = shared_secret_of(hash);
  sodium_memzero(hash.data(), hash.size());
  return out;
}

// Hashes the agreed secret, then `domain`, then a fixed suffix. Two peers who swap public keys get
// the same result for the same domain, and a different domain gives an unrelated secret from the
// same pair of keys. It calls compute_dh directly, not cached_dh.
APIResult<SharedSecret> Brs0CryptoSystem::generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                                 ByteView domain) const {
  auto dh = compute_dh(key, secret);
  if (!dh) return Err(dh.error());
  blake3::Hasher hasher;
  hasher.update(dh->value.view()).update(domain).update(kBrs0SharedSecretSuffix);
  auto hash = hasher.finalize();
  auto out = shared_secret_of(hash);
  sodium_memzero(hash.data(), hash.size());
  return out;
}

// ---- HPKE ----

APIResult<Bytes> Brs0CryptoSystem::hpke_seal_blob(const PublicKey& recipient, ByteView associated_data,
                                                  ByteView plaintext) const {
  // The info depends only on the kind, and hpke_open_blob builds it the same way. HPKE mixes it
  // into the key schedule, so a blob sealed under different info does not open.
  const Bytes info = hpke_blob_info(kind());
  auto sealed = hpke_seal(recipient.value.view(), info, associated_data, plaintext);
  if (!sealed) return Err(sealed.error());
  return write_sealed_blob(kind(), sealed->first, sealed->second);
}

// Reverses hpke_seal_blob: the blob is split first, with encapsulation_key_length telling where
// its first part ends, and a blob that cannot be split is refused before any decryption.
// `associated_data` must be the same bytes that were given when sealing.
APIResult<Bytes> Brs0CryptoSystem::hpke_open_blob(const SecretKey& secret, ByteView associated_data,
                                                  ByteView sealed) const {
  auto parts = read_sealed_blob(kind(), encapsulation_key_length(), sealed);
  if (!parts) return Err(parts.error());
  const Bytes info = hpke_blob_info(kind());
  return hpke_open(secret.value.view(), info, parts->first, parts->second, associated_data);
}

// ---- keys ----

KeyPair Brs0CryptoSystem::generate_keypair() const {
  // For signing keys the random seed is itself the secret key. The public key is computed from it
  // before the seed is moved into the pair.
  BareSecretKey seed(random_bytes(kBrs0SecretKeyLength));
  const auto pk = ed25519::public_key_from_seed(as32(seed.view()));
  return make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(ByteView(pk)), std::move(seed));
}

KeyPair Brs0CryptoSystem::generate_hpke_keypair() const {
  // Here the random bytes are only input to the derivation; the pair holds the derived secret, not
  // these bytes.
  BareSecretKey ikm(random_bytes(32));
  auto pair = hpke_derive_keypair(ikm.view());
  return make_keypair(CRYPTO_KIND_BRS0, std::move(pair.value.key), std::move(pair.value.secret));
}

// Lets a sender seal to someone whose signing key is all they know. The owner opens the blob with
// the secret from decapsulation_key_from_signing_secret; the two conversions match because both
// rest on the scalar that Ed25519 takes from the seed.
APIResult<PublicKey> Brs0CryptoSystem::encapsulation_key_from_signing_key(const PublicKey& key) const {
  if (key.value.size() != 32)
    return Err(BriselAPIError::invalid_argument("encapsulation_key_from_signing_key", "key",
                                                "could not convert slice to array"));
  const auto u = ed25519::to_montgomery(as32(key.value.view()));
  if (!u) return Err(BriselAPIError::invalid_argument("encapsulation_key_from_signing_key", "key", std::string(kPointError)));
  return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(ByteView(*u))};
}

APIResult<SecretKey> Brs0CryptoSystem::decapsulation_key_from_signing_secret(const SecretKey& secret) const {
  // The error text is the length that was found, so a 31-byte secret is reported as "31".
  if (secret.value.size() != 32)
    return Err(BriselAPIError::invalid_argument("decapsulation_key_from_signing_secret", "secret",
                                                std::to_string(secret.value.size())));
  auto scalar = x25519_scalar(secret.value.view());
  SecretKey out{CRYPTO_KIND_BRS0, BareSecretKey(ByteView(scalar))};
  sodium_memzero(scalar.data(), scalar.size());
  return out;
}

// ---- hashing ----

HashDigest Brs0CryptoSystem::generate_hash(ByteView data) const {
  const auto hash = blake3::hash(data);
  return HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(ByteView(hash))};
}

// Gives the same digest as generate_hash over the whole input, because BLAKE3 does not depend on
// how the data is split. Memory use stays at one buffer whatever the length of the input.
APIResult<HashDigest> Brs0CryptoSystem::generate_hash_reader(ByteReader& reader) const {
  blake3::Hasher hasher;
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return Err(BriselAPIError::generic(n.error()));
    // Zero means the end of the input, so a reader must not return it merely because no data is
    // ready yet.
    if (*n == 0) break;
    // The cap keeps the view inside `buffer` even if a reader reports more bytes than it was given
    // room for.
    hasher.update(ByteView(buffer.data(), std::min(*n, buffer.size())));
  }
  const auto hash = hasher.finalize();
  return HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(ByteView(hash))};
}

// ---- checks ----

APIResult<void> Brs0CryptoSystem::check_shared_secret(const SharedSecret& secret) const {
  // The kind is tested before the length, here and in the checks below, so a value from another
  // cryptosystem is reported as such and not as one of the wrong size.
  if (secret.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("incorrect shared secret kind"));
  if (secret.value.size() != kBrs0SharedSecretLength)
    return Err(length_error("shared secret", secret.value.size(), kBrs0SharedSecretLength));
  return {};
}

// A nonce carries no kind, which leaves only its length to check.
APIResult<void> Brs0CryptoSystem::check_nonce(const Nonce& nonce) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  return {};
}

APIResult<void> Brs0CryptoSystem::check_hash_digest(const HashDigest& digest) const {
  if (digest.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("incorrect hash digest kind"));
  if (digest.value.size() != kBrs0HashDigestLength)
    return Err(length_error("hash digest", digest.value.size(), kBrs0HashDigestLength));
  return {};
}

APIResult<void> Brs0CryptoSystem::check_public_key(const PublicKey& key) const {
  if (key.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("incorrect public key kind"));
  if (key.value.size() != kBrs0PublicKeyLength)
    return Err(length_error("public key", key.value.size(), kBrs0PublicKeyLength));
  return {};
}

APIResult<void> Brs0CryptoSystem::check_secret_key(const SecretKey& secret) const {
  // Only the kind and the length are read; no copy of the secret bytes is made.
  if (secret.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("incorrect secret key kind"));
  if (secret.value.size() != kBrs0SecretKeyLength)
    return Err(length_error("secret key", secret.value.size(), kBrs0SecretKeyLength));
  return {};
}

APIResult<void> Brs0CryptoSystem::check_signature(const Signature& signature) const {
  if (signature.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("incorrect signature kind"));
  if (signature.value.size() != kBrs0SignatureLength)
    return Err(length_error("signature", signature.value.size(), kBrs0SignatureLength));
  return {};
}

// Looks at the kind and the two lengths only. Whether the public key belongs to the secret is a
// question for validate_keypair.
APIResult<void> Brs0CryptoSystem::check_keypair(const KeyPair& pair) const {
  if (pair.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("incorrect keypair kind"));
  if (pair.value.key.size() != kBrs0PublicKeyLength)
    return Err(length_error("public key", pair.value.key.size(), kBrs0PublicKeyLength));
  if (pair.value.secret.size() != kBrs0SecretKeyLength)
    return Err(length_error("secret key", pair.value.secret.size(), kBrs0SecretKeyLength));
  return {};
}

// ---- validation ----

APIResult<bool> Brs0CryptoSystem::validate_keypair(const PublicKey& key, const SecretKey& secret) const {
  if (auto r = check_public_key(key); !r) return Err(r.error());
  if (auto r = check_secret_key(secret); !r) return Err(r.error());
  // The pair is tried out on a fixed message of 512 zero bytes. Keys of the wrong kind or length
  // have already been returned as errors; from here on a failure to sign or to verify means the
  // halves do not fit, and gives false.
  const Bytes trial(512, 0);
  auto sig = sign(key, secret, trial);
  if (!sig) return false;
  auto ok = verify(key, trial, *sig);
  return ok && *ok;
}

// A well-formed digest that does not match is false; only a digest of the wrong kind or length is
// an error.
APIResult<bool> Brs0CryptoSystem::validate_hash(ByteView data, const HashDigest& digest) const {
  if (auto r = check_hash_digest(digest); !r) return Err(r.error());
  return generate_hash(data).value == digest.value;
}

APIResult<bool> Brs0CryptoSystem::validate_hash_reader(ByteReader& reader, const HashDigest& digest) const {
  // Checked before the reader is touched, so a malformed digest does not consume any input.
  if (auto r = check_hash_digest(digest); !r) return Err(r.error());
  auto hash = generate_hash_reader(reader);
  if (!hash) return Err(hash.error());
  return hash->value == digest.value;
}

// ---- signatures ----

APIResult<Signature> Brs0CryptoSystem::sign_range(const PublicKey& key, const SecretKey& secret, ByteView data) const {
  // Checks nothing itself: the caller must have checked both lengths and that the keys belong
  // together, as sign and sign_in_place do. The context must be the one the verify methods pass,
  // or the signature will not verify.
  const auto sig = ed25519::sign_ph(as32(secret.value.view()), as32(key.value.view()), kBrs0SignContext, data);
  return Signature{CRYPTO_KIND_BRS0, BareSignature(ByteView(sig))};
}

namespace {
// The keypair step of signing: the public key must be the one of the secret (a signature under
// another key's hash would give the secret away). A pair that matched once is not derived again.
APIResult<void> check_pair_belongs(const PublicKey& key, const SecretKey& secret) {
  if (!ed25519::pair_matches(as32(secret.value.view()), as32(key.value.view())))
    return Err(BriselAPIError::parse_error("Keypair is invalid", "public key does not belong to the secret key"));
  return {};
}
}  // namespace

APIResult<Signature> Brs0CryptoSystem::sign(const PublicKey& key, const SecretKey& secret, ByteView data) const {
  if (auto r = check_public_key(key); !r) return Err(r.error());
  if (auto r = check_secret_key(secret); !r) return Err(r.error());
  // Must follow the two checks above, because it views both keys as 32 bytes.
  if (auto r = check_pair_belongs(key, secret); !r) return Err(r.error());
  return sign_range(key, secret, data);
}

// Signs the bytes from `start` up to but not including `end` and writes the signature into the
// same buffer at `index`. The write comes last, so any error leaves the buffer unchanged.
APIResult<void> Brs0CryptoSystem::sign_in_place(const PublicKey& key, const SecretKey& secret,
                                                std::span<std::uint8_t> buffer, std::size_t start, std::size_t end,
                                                std::size_t index) const {
  if (auto r = check_public_key(key); !r) return Err(r.error());
  if (auto r = check_secret_key(secret); !r) return Err(r.error());
  if (auto r = check_pair_belongs(key, secret); !r) return Err(r.error());
  // Testing `end < start` as well keeps `end - start` from wrapping round to a huge length.
  if (end > buffer.size() || end < start)
    return Err(BriselAPIError::invalid_argument("range is out of bounds", "range", fmt::format("{}..{}", start, end)));
  auto sig = sign_range(key, secret, ByteView(buffer.data() + start, end - start));
  if (!sig) return Err(sig.error());
  // The first test guards the addition in the second. With a 64-byte signature and the largest
  // possible index, the sum would wrap to 63 and seem to fit. In a 100-byte buffer, index 36 is
  // the last one accepted.
  if (index > std::numeric_limits<std::size_t>::max() - kBrs0SignatureLength ||
      index + kBrs0SignatureLength > buffer.size())
    return Err(BriselAPIError::parse_error("signature index is out of bounds", std::to_string(index)));
  std::copy(sig->value.bytes.begin(), sig->value.bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

namespace {
// A key that does not decompress is an error; any other failure is a signature that does not verify.
APIResult<bool> verdict_result(ed25519::Verdict verdict, const PublicKey& key) {
  if (verdict == ed25519::Verdict::NotAPoint)
    return Err(BriselAPIError::parse_error("Public key is invalid", typed_key_display(key)));
  return verdict == ed25519::Verdict::Valid;
}

// What every signature check of a key and a signature refuses before it looks at the data.
APIResult<void> check_verify_inputs(const Brs0CryptoSystem& system, const PublicKey& key, const Signature& signature) {
  if (auto r = system.check_public_key(key); !r) return Err(r.error());
  if (auto r = system.check_signature(signature); !r) return Err(r.error());
  // as32 and as64 rely on exactly these literal sizes, so they are tested here on their own,
  // whatever the length constants say.
  if (key.value.size() != 32) return Err(could_not_convert());
  if (signature.value.size() != 64) return Err(could_not_convert());
  return {};
}
}  // namespace

// True and false are verdicts on the signature. An error means that the inputs were malformed or
// the key is not a point on the curve, so no verdict was reached.
APIResult<bool> Brs0CryptoSystem::verify(const PublicKey& key, ByteView data, const Signature& signature) const {
  if (auto r = check_verify_inputs(*this, key, signature); !r) return Err(r.error());
  return verdict_result(
      ed25519::verify_ph_checked(as64(signature.value.view()), as32(key.value.view()), kBrs0SignContext, data), key);
}

// Same checks, signing context and mapping of the verdict as verify; only the ed25519 routine
// called differs.
APIResult<bool> Brs0CryptoSystem::verify_published(const PublicKey& key, ByteView data,
                                                   const Signature& signature) const {
  if (auto r = check_verify_inputs(*this, key, signature); !r) return Err(r.error());
  return verdict_result(ed25519::verify_published_ph_checked(as64(signature.value.view()), as32(key.value.view()),
                                                             kBrs0SignContext, data),
                        key);
}

// Counterpart of sign_in_place: the same `start`, `end` and `index` find the signed bytes and
// their signature again. Both are read where they lie in the buffer, without a copy.
APIResult<bool> Brs0CryptoSystem::verify_in_place(const PublicKey& key, ByteView buffer, std::size_t start,
                                                  std::size_t end, std::size_t index) const {
  if (auto r = check_public_key(key); !r) return Err(r.error());
  if (key.value.size() != 32) return Err(could_not_convert());
  // Tested before the offsets, so when both the key and the range are bad, it is the key that gets
  // reported.
  if (!ed25519::decompresses(as32(key.value.view())))
    return Err(BriselAPIError::parse_error("Public key is invalid", typed_key_display(key)));
  if (end > buffer.size() || end < start) return Err(BriselAPIError::internal("range is out of bounds"));
  // Once this has passed, the fixed 64-byte view at `index` below stays within the buffer.
  if (index > std::numeric_limits<std::size_t>::max() - kBrs0SignatureLength ||
      index + kBrs0SignatureLength > buffer.size())
    return Err(BriselAPIError::internal("signature index is out of bounds"));
  return verdict_result(ed25519::verify_ph_checked(as64(buffer.subspan(index, 64)), as32(key.value.view()),
                                                   kBrs0SignContext, buffer.subspan(start, end - start)),
                        key);
}

// ---- symmetric encryption ----

APIResult<void> Brs0CryptoSystem::decrypt_in_place_aead(Bytes& buffer, const Nonce& nonce, const SharedSecret& secret,
                                                        ByteView associated_data) const {
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  if (nonce.size() != kBrs0NonceLength) return Err(could_not_convert());
  // The buffer must at least hold the tag, and testing that first keeps the subtraction from
  // wrapping. A buffer with nothing but a tag is valid and decrypts to empty data.
  if (buffer.size() < kBrs0AeadOverhead || buffer.size() - kBrs0AeadOverhead >= kAeadLimit)
    return Err(BriselAPIError::generic("aead::Error"));
  // The tag sits behind the data: with the 16-byte Poly1305 tag, a 20-byte buffer holds 4 bytes of
  // data and its tag starts at offset 4.
  const std::size_t n = buffer.size() - kBrs0AeadOverhead;
  // Check the tag first (no output), so a failure leaves the buffer untouched.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, data_or_dummy(ByteView(buffer.data(), n)), n,
                                                          buffer.data() + n, data_or_dummy(associated_data),
                                                          associated_data.size(), nonce.bytes.data(),
                                                          secret.value.bytes.data()) != 0)
    return Err(BriselAPIError::generic("aead::Error"));
  // The data is encrypted from keystream block 1 on.
  if (n != 0)
    crypto_stream_xchacha20_xor_ic(buffer.data(), buffer.data(), n, nonce.bytes.data(), 1, secret.value.bytes.data());
  // Drops the tag, which leaves exactly the plaintext.
  buffer.resize(n);
  return {};
}

APIResult<Bytes> Brs0CryptoSystem::decrypt_aead(ByteView ciphertext, const Nonce& nonce, const SharedSecret& secret,
                                                ByteView associated_data) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  // Decryption works on this copy, so the caller's ciphertext is not changed, whether or not the
  // tag matches.
  Bytes out(ciphertext.begin(), ciphertext.end());
  if (auto r = decrypt_in_place_aead(out, nonce, secret, associated_data); !r)
    return Err(BriselAPIError::generic(r.error().to_string()));
  return out;
}

// Encrypts the buffer over itself and lengthens it by the tag, the layout decrypt_in_place_aead
// expects. A nonce must not be used twice with the same secret: with this cipher, a repeat exposes
// how the two messages differ.
APIResult<void> Brs0CryptoSystem::encrypt_in_place_aead(Bytes& buffer, const Nonce& nonce, const SharedSecret& secret,
                                                        ByteView associated_data) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  if (buffer.size() >= kAeadLimit) return Err(BriselAPIError::generic("aead::Error"));
  // The tag gets its own array because the buffer has no room for it yet. It is appended only
  // after the call, since growing the vector may move the data that the call is working on.
  std::array<std::uint8_t, kBrs0AeadOverhead> tag;
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data_or_dummy(std::span<std::uint8_t>(buffer)), tag.data(), &tag_len,
                                                      data_or_dummy(ByteView(buffer)), buffer.size(),
                                                      data_or_dummy(associated_data), associated_data.size(), nullptr,
                                                      nonce.bytes.data(), secret.value.bytes.data());
  buffer.insert(buffer.end(), tag.begin(), tag.end());
  return {};
}

APIResult<Bytes> Brs0CryptoSystem::encrypt_aead(ByteView plaintext, const Nonce& nonce, const SharedSecret& secret,
                                                ByteView associated_data) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  Bytes out;
  // Room for the tag is reserved up front, so appending it does not need a second allocation.
  out.reserve(plaintext.size() + kBrs0AeadOverhead);
  out.assign(plaintext.begin(), plaintext.end());
  if (auto r = encrypt_in_place_aead(out, nonce, secret, associated_data); !r)
    return Err(BriselAPIError::generic(r.error().to_string()));
  return out;
}

// XORs the buffer with the keystream, so the same call both encrypts and decrypts and the length
// stays the same. There is no tag, so changed bytes or a wrong secret go unnoticed and simply give
// other output. The keystream starts at block 0, not 1, so the result also differs from the AEAD
// ciphertext under the same nonce and secret.
APIResult<void> Brs0CryptoSystem::crypt_in_place_no_auth(std::span<std::uint8_t> buffer, const Nonce& nonce,
                                                         const SharedSecret& secret) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  if (!buffer.empty())
    crypto_stream_xchacha20_xor(buffer.data(), buffer.data(), buffer.size(), nonce.bytes.data(), secret.value.bytes.data());
  return {};
}

APIResult<void> Brs0CryptoSystem::crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output, const Nonce& nonce,
                                                    const SharedSecret& secret) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  // Unequal lengths are a mistake in the calling code, not bad input, hence a panic instead of an
  // error. The cipher call below takes one length for both buffers.
  if (input.size() != output.size())
    panic("crypto", fmt::format("crypt_b2b_no_auth: output length {} != input length {}", output.size(), input.size()));
  if (!input.empty())
    crypto_stream_xchacha20_xor(output.data(), input.data(), input.size(), nonce.bytes.data(), secret.value.bytes.data());
  return {};
}

APIResult<Bytes> Brs0CryptoSystem::crypt_no_auth_aligned_8(ByteView input, const Nonce& nonce,
                                                           const SharedSecret& secret) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  // The new bytes have no defined content until crypt_b2b_no_auth overwrites them all. The sizes
  // are equal by construction, so its length panic cannot be reached from here.
  Bytes out = uninit_bytes_aligned8(input.size());
  if (auto r = crypt_b2b_no_auth(input, out, nonce, secret); !r) return Err(r.error());
  return out;
}

// Same steps and same output bytes as crypt_no_auth_aligned_8; only the allocation helper differs,
// for callers who do not need the alignment.
APIResult<Bytes> Brs0CryptoSystem::crypt_no_auth_unaligned(ByteView input, const Nonce& nonce,
                                                           const SharedSecret& secret) const {
  if (nonce.size() != kBrs0NonceLength) return Err(nonce_length_error(nonce));
  if (auto r = check_shared_secret(secret); !r) return Err(r.error());
  Bytes out = uninit_bytes(input.size());
  if (auto r = crypt_b2b_no_auth(input, out, nonce, secret); !r) return Err(r.error());
  return out;
}

// ---- kind checks for other components ----

APIResult<void> ensure_crypto_kind_supported(const CryptoKind& kind) {
  if (kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("invalid crypto kind"));
  return {};
}

APIResult<void> validate_typed_public_key(const PublicKey& key) {
  if (key.kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::generic("unsupported crypto kind"));
  // Uses the shared standalone system, so a key can be checked without a Crypto component, unlike
  // the two functions below.
  return standalone_brs0().check_public_key(key);
}

// The pair's own kind selects the system that checks it, and a kind that `crypto` does not know is
// an error. Passing means the lengths are right, not that the two keys belong together.
APIResult<void> validate_typed_keypair(const Crypto& crypto, const KeyPair& pair) {
  auto system = crypto.get(pair.kind);
  if (!system) return Err(BriselAPIError::generic("unsupported crypto kind"));
  return system->check_keypair(pair);
}

APIResult<void> validate_typed_shared_secret(const Crypto& crypto, const SharedSecret& secret) {
  // Found through the secret's kind, so the length rule applied is that of the system the secret
  // claims to belong to.
  auto system = crypto.get(secret.kind);
  if (!system) return Err(BriselAPIError::generic("unsupported crypto kind"));
  return system->check_shared_secret(secret);
}

}  // namespace brisel
