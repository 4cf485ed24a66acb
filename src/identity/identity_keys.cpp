/*
 * Makes identity and device keypairs, converts them to and from keypair text, and signs and
 * verifies with them. Creation runs downwards: a fresh identity keypair is encoded, its text is
 * parsed again to set up a device keypair and an X25519 pair, and the identity key then signs a
 * credential naming both. Signing first proves that the two key halves belong together.
 * Verification goes through one process-wide cache of verdicts guarded by a mutex. Malformed input
 * comes back as an error text, while a well-formed signature that does not match comes back as
 * false.
 */
#include "src/identity/identity_keys.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/brs0/ed25519ph.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "src/identity/device_credential.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"

namespace zantle {
namespace {

using Text = records::EncodedRecord::Text;

// sodium_init returns 0 on the first call, 1 when already initialised and -1 on failure, so both 0
// and 1 count as ready. The static runs it once, even with several threads, and keeps that answer
// for the life of the process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Unpadded base64url of bytes into a buffer that is wiped when it grows or goes.
void append_base64url(Text& out, brisel::ByteView bytes) {
  // The length sodium reports includes the terminating zero byte: 32 key bytes need 44 here, of
  // which 43 are text. The final resize cuts the terminator off again, so calls can be chained on
  // one buffer.
  const std::size_t max = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  const std::size_t at = out.size();
  out.resize(at + max);
  sodium_bin2base64(out.data() + at, max, bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(at + std::strlen(out.data() + at));
}

// Verdicts of BRS0 verifications already made. The delivery timers check the same signed rosters and
// credentials for every contact and every queued delivery, every second; an Ed25519 verification
// costs far more than hashing what it covered. A verdict is a pure function of key, signature and
// message, so one is kept under the digest of all three; the set is bounded and starts over when full.
class VerifiedSignatures {
 public:
  using Digest = std::array<std::uint8_t, crypto_generichash_BYTES>;

  static Digest digest(brisel::ByteView key, brisel::ByteView signature, brisel::ByteView message) {
    // Key and signature have fixed lengths (checked before), so the concatenation is unambiguous.
    crypto_generichash_state state;
    // A null key of length 0 selects unkeyed hashing, so equal inputs give equal digests
    // throughout the process.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    crypto_generichash_update(&state, key.data(), key.size());
    crypto_generichash_update(&state, signature.data(), signature.size());
    crypto_generichash_update(&state, message.data(), message.size());
    Digest out{};
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
  }

  // An empty result means the verdict is not known and the caller must verify; false means the
  // signature was checked and found wrong.
  std::optional<bool> find(const Digest& d) {
    std::lock_guard lock(mutex_);
    if (valid_.contains(d)) return true;
    if (invalid_.contains(d)) return false;
    return std::nullopt;
  }

  void keep(const Digest& d, bool verdict) {
    std::lock_guard lock(mutex_);
    // The limit counts both sets together and is tested before the insert. With 4000 valid and 96
    // invalid entries, the next verdict empties both and becomes the sole entry. Forgetting
    // verdicts costs repeated verification but changes no answer.
    if (valid_.size() + invalid_.size() >= kEntries) {
      valid_.clear();
      invalid_.clear();
    }
    (verdict ? valid_ : invalid_).insert(d);
  }

 private:
  static constexpr std::size_t kEntries = 4096;
  // Guards both sets. It is released between find and keep, so two threads may verify the same
  // signature at once; they reach the same verdict and the second insert changes nothing.
  std::mutex mutex_;
  std::set<Digest> valid_;
  std::set<Digest> invalid_;
};

// Built on first use and shared by the whole process; the language makes that first construction
// thread-safe.
VerifiedSignatures& verified_signatures() {
  static VerifiedSignatures cache;
  return cache;
}

std::string plain_base64url(brisel::ByteView bytes) {
  Text t;
  append_base64url(t, bytes);
  return std::string(t.data(), t.size());
}

SecretString secret_text(const Text& t) { return SecretString(std::string_view(t.data(), t.size())); }

// Takes the first 32 bytes without looking at the size, so callers must have checked the length
// before.
std::span<const std::uint8_t, 32> as32(brisel::ByteView b) { return std::span<const std::uint8_t, 32>(b.data(), 32); }

}  // namespace

// The zero byte keeps label and body apart as long as labels contain none: "ab" with "c" and "a"
// with "bc" would otherwise both give "abc".
brisel::Bytes labelled_message(std::string_view label, std::string_view body) {
  brisel::Bytes out;
  out.reserve(label.size() + 1 + body.size());
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<brisel::KeyPair> parse_keypair_text(std::string_view text) {
  brisel::json::Reader reader(text);
  std::string inner = reader.read_string();
  // Text after the JSON string marks the reader as failed, so a valid keypair followed by other
  // content is refused as a whole.
  reader.expect_end();
  std::optional<brisel::KeyPair> out;
  if (!reader.failed()) {
    if (auto pair = brisel::parse_key_pair(inner)) out = std::move(*pair);
  }
  // Wipes the capacity rather than the size, because the allocation can hold bytes beyond the
  // current end of the string. This runs on the failure path too.
  brisel::secure_wipe(inner.data(), inner.capacity());
  return out;
}

IdResult<std::string> identity_id_from_keypair(std::string_view keypair_text) {
  auto pair = parse_keypair_text(keypair_text);
  if (!pair) return brisel::Err(std::string("The saved Zantle identity key is invalid."));
  // The public key text serves as the identity ID, and the rest of this code signs and verifies
  // with BRS0 alone, so another kind is refused before it becomes an ID.
  if (pair->kind != brisel::CRYPTO_KIND_BRS0)
    return brisel::Err(std::string("This identity uses an unsupported Brisel cryptosystem."));
  return brisel::typed_key_display(brisel::keypair_public_key(*pair));
}

IdResult<SecretString> encode_keypair_text(const brisel::KeyPair& keypair, std::string_view label) {
  // The typed keypair text is kind, colon and base64url only, so the JSON string needs no escapes;
  // a kind with other bytes cannot be written as such a text.
  for (auto c : keypair.kind.to_string()) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return brisel::Err(fmt::format("Could not encode the {} key: the key kind is not printable", label));
  }
  Text t;
  // Reserves room for the whole text up front, so the secret is not copied from one allocation to
  // another. Two quotes, a four-letter kind with its colon, two 32-byte keys at 44 and the middle
  // colon make 96. The 44 includes the terminator that each append writes for a moment.
  t.reserve(2 + 5 + 2 * 44 + 1);
  t += '"';
  t += keypair.kind.to_string();
  t += ':';
  append_base64url(t, keypair.value.key.view());
  t += ':';
  append_base64url(t, keypair.value.secret.view());
  t += '"';
  SecretString out = secret_text(t);
  brisel::secure_wipe(t.data(), t.size());
  return out;
}

IdResult<brisel::Signature> sign_with_root_key(const brisel::KeyPair& keypair, brisel::ByteView message) {
  if (keypair.kind != brisel::CRYPTO_KIND_BRS0) return brisel::Err(std::string("The root key is not a BRS0 signing key."));
  if (keypair.value.key.size() != 32 || keypair.value.secret.size() != 32)
    return brisel::Err(std::string("The BRS0 root key has an invalid length."));
  // Ed25519 hashes the public key into the signature, so a public half from another keypair would
  // give signatures that do not verify and could expose the secret. The public key is therefore
  // derived again from the seed and compared. The length checks above must come first, since both
  // the spans and the comparison read 32 bytes.
  const auto derived = brisel::ed25519::public_key_from_seed(as32(keypair.value.secret.view()));
  if (!std::equal(derived.begin(), derived.end(), keypair.value.key.bytes.begin()))
    return brisel::Err(std::string("The BRS0 root keypair is invalid."));
  const auto sig = brisel::ed25519::sign_ph(as32(keypair.value.secret.view()), as32(keypair.value.key.view()),
                                            brisel::kBrs0SignContext, message);
  brisel::Signature out;
  out.kind = brisel::CRYPTO_KIND_BRS0;
  out.value.bytes.assign(sig.begin(), sig.end());
  return out;
}

IdResult<bool> verify_brs0_signature(const brisel::PublicKey& key, brisel::ByteView message,
                                     const brisel::Signature& signature) {
  // A foreign kind is an ordinary "not valid", whereas a wrong length is an error. The lengths
  // must be settled before hashing and before the fixed-size spans are formed.
  if (key.kind != brisel::CRYPTO_KIND_BRS0 || signature.kind != brisel::CRYPTO_KIND_BRS0) return false;
  if (key.value.size() != 32) return brisel::Err(std::string("The BRS0 public key has an invalid length."));
  if (signature.value.size() != 64) return brisel::Err(std::string("The BRS0 signature has an invalid length."));
  // Only keys that decompress are ever kept, so a kept verdict skips nothing the checks below refuse.
  const auto digest = VerifiedSignatures::digest(key.value.view(), signature.value.view(), message);
  if (auto kept = verified_signatures().find(digest)) return *kept;
  if (!brisel::ed25519::decompresses(as32(key.value.view())))
    return brisel::Err(std::string("The BRS0 public key is invalid."));
  const bool verdict =
      brisel::ed25519::verify_ph(std::span<const std::uint8_t, 64>(signature.value.bytes.data(), 64),
                                 as32(key.value.view()), brisel::kBrs0SignContext, message);
  // Keeps refusals as well as successes, so a bad signature that is presented repeatedly is also
  // verified just once while its entry lasts. The error returns above leave no entry.
  verified_signatures().keep(digest, verdict);
  return verdict;
}

IdResult<brisel::SecretBytes> decode_key32_base64url(std::string_view text, std::string_view message) {
  if (!sodium_ready()) return brisel::Err(fmt::format("{}.", message));
  // Rounds up so that a partial last group fits: 43 characters give 43 / 4 * 3 + 3 = 33 bytes,
  // enough for the 32 expected.
  brisel::SecretBytes buffer(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // When sodium is given an end pointer it stops at the first foreign character without reporting
  // failure, so the position has to be compared with the end of the text.
  const char* end = nullptr;
  const int rc = sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length, &end,
                                   sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // sodium checks the unused low bits and refuses "="; it must also have read the whole text.
  if (rc != 0 || end != text.data() + text.size() || length != 32) return brisel::Err(fmt::format("{}.", message));
  // Copies into a buffer of exactly 32 bytes, because the work buffer is larger and callers take
  // the whole view as the key.
  return brisel::SecretBytes(buffer.view().first(32));
}

bool is_key32_base64url(std::string_view text) { return decode_key32_base64url(text, "").has_value(); }

bool is_valid_encryption_key_text(std::string_view text) {
  auto key = decode_key32_base64url(text, "");
  if (!key) return false;
  // Stricter than is_key32_base64url: 43 letters "A" decode to 32 zero bytes, which passes there
  // and is refused here.
  return !std::all_of(key->view().begin(), key->view().end(), [](std::uint8_t b) { return b == 0; });
}

EncryptionKeyPairText generate_encryption_key_pair() {
  sodium_ready();
  brisel::SecretBytes secret(32);
  // Any 32 random bytes will do as an X25519 secret, since the scalar multiplication fixes the
  // required bits on its own copy.
  randombytes_buf(secret.data(), secret.size());
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  Text t;
  append_base64url(t, secret.view());
  EncryptionKeyPairText out{secret_text(t), plain_base64url(pub)};
  brisel::secure_wipe(t.data(), t.size());
  return out;
}

// Signs with the identity keypair it is given and does not compare the device's ID or encryption
// key with anything. Callers must have established that both belong to the device.
IdResult<DeviceCredential> issue_device_credential(std::string_view identity_keypair_text, std::string_view device_id,
                                                   std::string_view encryption_public_key) {
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  auto identity = parse_keypair_text(identity_keypair_text);
  if (!identity) return brisel::Err(std::string("The saved Zantle identity key is invalid."));
  DeviceCredential credential;
  credential.body.version = 2;
  credential.body.identity_id = brisel::typed_key_display(brisel::keypair_public_key(*identity));
  credential.body.device_id = std::string(device_id);
  // In this credential the device ID is the device's public key text, so both fields carry the
  // same value; device_keypair_matches_credential relies on that.
  credential.body.device_public_key = std::string(device_id);
  credential.body.encryption_public_key = std::string(encryption_public_key);
  credential.body.issued_at_unix = *now;
  // The signature covers the body as it stands here, so body fields must be set before this point.
  // The signature itself sits outside the body.
  auto message = device_credential_signing_bytes(credential.body);
  if (!message) return brisel::Err(message.error());
  auto signature = sign_with_root_key(*identity, *message);
  if (!signature) return brisel::Err(signature.error());
  credential.root_signature = brisel::typed_key_display(*signature);
  return credential;
}

IdResult<LocalDeviceKeys> create_device_keys(std::string_view identity_keypair_text) {
  auto identity = parse_keypair_text(identity_keypair_text);
  if (!identity) return brisel::Err(std::string("The saved Zantle identity key is invalid."));
  if (identity->kind != brisel::CRYPTO_KIND_BRS0)
    return brisel::Err(std::string("This identity uses an unsupported Brisel cryptosystem."));
  const brisel::KeyPair device = brisel::standalone_brs0().generate_keypair();
  const std::string identity_id = brisel::typed_key_display(brisel::keypair_public_key(*identity));
  const std::string device_id = brisel::typed_key_display(brisel::keypair_public_key(device));
  EncryptionKeyPairText encryption = generate_encryption_key_pair();

  // Passes the public halves only. Should this or the encoding below fail, the new device keys are
  // dropped and nothing is returned in part.
  auto credential = issue_device_credential(identity_keypair_text, device_id, encryption.public_key);
  if (!credential) return brisel::Err(credential.error());

  auto device_text = encode_keypair_text(device, "device");
  if (!device_text) return brisel::Err(device_text.error());
  return LocalDeviceKeys{SecretString(identity_keypair_text), std::move(*device_text), std::move(encryption.secret),
                         std::move(*credential), identity_id, device_id};
}

// The authorization is not read; requiring one means a caller must hold such an object to create a
// root key. The new identity gets its first device in the same call.
IdResult<LocalDeviceKeys> generate_identity_keys(const RootKeyAuthorization&) {
  const brisel::KeyPair identity = brisel::standalone_brs0().generate_keypair();
  auto text = encode_keypair_text(identity, "identity");
  if (!text) return brisel::Err(text.error());
  return create_device_keys(text->view());
}

IdResult<bool> device_keypair_matches_credential(std::string_view identity_id, std::string_view device_keypair_text,
                                                 const DeviceCredential& credential) {
  auto device = parse_keypair_text(device_keypair_text);
  if (!device) return brisel::Err(std::string("The saved Zantle device key is invalid."));
  if (device->kind != brisel::CRYPTO_KIND_BRS0)
    return brisel::Err(std::string("This device uses an unsupported Brisel cryptosystem."));
  const std::string device_id = brisel::typed_key_display(brisel::keypair_public_key(*device));
  // Both fields must equal the public key of the keypair at hand. A difference is a plain false,
  // and the credential's own check is then not reached.
  if (device_id != credential.body.device_id || device_id != credential.body.device_public_key) return false;
  return verify_device_credential(identity_id, credential);
}

}  // namespace zantle
