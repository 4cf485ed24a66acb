/*
 * Keeps an identity's root signing key in the OS credential vault, encrypted under a fresh data
 * key that a TPM key wraps. Storing proves that the keypair belongs to the identity, checks an
 * entry already there, seals, then reads the entry again before writing. Unlocking reverses the
 * sealing and moves older forms (bare keypair text, version 1 envelope) to version 2 on the way.
 * TPM and vault are reached through the RootKeyPlatform passed in. Background cleanups share one
 * thread list under one mutex, and their threads must be joined before the process ends.
 */
#include "src/root_key/root_key_store.hpp"
#include "src/records/text_error.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "platform/src/known_folders.hpp"

namespace zantle {
namespace {

constexpr std::string_view kRootKeyStoreTarget = "zantle::root_key";
// The length is explicit because the prefix ends in a NUL that a plain C-string constructor would
// drop: 19 visible characters plus the NUL make 20 bytes.
constexpr std::string_view kBlobPrefix{"ZANTLE-ROOT-UTF8-V1\0", 20};
// A format string counts only together with its version number: opening and the migration check
// take v2 with version 2 and v1 with version 1, and refuse a mixed pair.
constexpr std::string_view kFormatV2 = "zantle-tpm-root-v2";
constexpr std::string_view kFormatV1 = "zantle-tpm-root-v1";
// Includes the 16-byte authentication tag, so the largest plaintext that can be opened is 16384 -
// 16 = 16368 bytes.
constexpr std::size_t kMaxEnvelopeCiphertext = 16384;


// Decodes each sequence to its code point, since the byte patterns alone would let overlong forms
// and surrogates through. For example E2 82 AC starts with cp = 0x2, becomes 0x82 and then 0x20AC,
// which is above the 0x800 minimum for three bytes. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n counts the continuation bytes still to come, not the whole sequence; cp starts with the
      // payload bits of the lead byte.
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed is s[i + n], so a sequence cut off by the end of the text is refused
    // before the loop below reads it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest code point. C0 80 decodes to 0, which is below 0x80 and so an
    // overlong form. Surrogates and values above 0x10FFFF are not characters in UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// UTF-16LE code units to UTF-8 (wiped buffers); none on an unpaired surrogate.
std::optional<SecretString> utf16le_to_utf8(brisel::ByteView bytes) {
  // The byte count must be even: the loop reads bytes[i + 1] without a test, and
  // read_root_key_credential refuses odd sizes before it calls this.
  records::EncodedRecord::Text out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t cp = bytes[i] | (bytes[i + 1] << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate in the last two bytes has no partner; i + 3 is the high byte of the unit
      // that would have to follow.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra step of two below, with the loop's own, passes all four bytes.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    brisel::append_utf8(out, cp);
  }
  SecretString s(std::string_view(out.data(), out.size()));
  brisel::secure_wipe(out.data(), out.size());
  return s;
}

// Does no checking itself, so callers validate the identity first. A ':' becomes '_': prefix
// "identity-root-" with "A:b" gives "identity-root-A_b". Changing this mapping would make keys and
// entries already stored under the old names impossible to find.
std::string key_name(std::string_view prefix, std::string_view identity_id) {
  std::string name(prefix);
  for (char c : identity_id) name += c == ':' ? '_' : c;
  return name;
}

// Gate for the functions that build key and credential names: only text that parses as a public
// key of the supported kind gets into a name.
KeyResult<void> check_identity_id(std::string_view identity_id) {
  auto key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
  if (!key) return text_error("The Zantle identity public key is malformed.");
  if (key->kind != brisel::CRYPTO_KIND_BRS0) return text_error("This identity uses an unsupported Brisel cryptosystem.");
  return {};
}

// Used both when the vault cannot be opened and when the read fails. The code is padded to eight
// hex digits, so 5 prints as 0x00000005.
std::string read_error(const platform::VaultError& e) {
  return fmt::format("Could not read the Windows root-key credential (HRESULT 0x{:08x}).", e.hresult());
}

// A function-local static, so it is built on first use, even if that happens while another file's
// statics are still being set up.
std::mutex& cleanup_lock() {
  static std::mutex m;
  return m;
}

// A cleanup scheduled after the shutdown drain (a result dropped while the program's last objects
// go) is still joined at exit: a joinable thread destroyed with the list would end the program
// through std::terminate and could leave the unused root key behind.
struct CleanupThreads {
  std::vector<std::thread> threads;
  CleanupThreads() = default;
  CleanupThreads(const CleanupThreads&) = delete;
  CleanupThreads& operator=(const CleanupThreads&) = delete;
  ~CleanupThreads() {
    // A cleanup may be added while earlier ones are being joined, so this repeats until a pass
    // finds the list empty. The joins run outside the lock, so a thread that schedules a cleanup
    // meanwhile is not held up behind them.
    for (;;) {
      std::vector<std::thread> taken;
      {
        std::lock_guard lock(cleanup_lock());
        taken.swap(threads);
      }
      if (taken.empty()) return;
      for (auto& t : taken) {
        if (t.joinable()) t.join();
      }
    }
  }
};

// Callers hold cleanup_lock() while they touch the returned vector. The call inside only fetches
// the mutex and does not lock it, so it cannot deadlock with a caller that already holds it.
std::vector<std::thread>& cleanup_threads() {
  // The lock is made first so that it outlives the list's final drain.
  (void)cleanup_lock();
  static CleanupThreads list;
  return list.threads;
}

}  // namespace

// The real TPM and vault. The functions below take the platform as a parameter, so a different
// pair of openers can stand in for these.
const RootKeyPlatform& system_root_key_platform() {
  static const RootKeyPlatform platform{[] { return platform::open_platform_tpm_provider(); },
                                        [] { return platform::CredentialVault::open(); }};
  return platform;
}

// ---- TPM wrapping key ----

KeyResult<std::unique_ptr<platform::TpmKeyProvider>> open_tpm_provider(const RootKeyPlatform& p) {
  // A missing provider is an error and nothing is tried in its place, whereas a provider whose
  // keys are not hardware-backed is accepted with a warning in the log.
  auto provider = p.open_provider();
  if (!provider)
    return brisel::Err(fmt::format(
        "The Windows TPM Platform Crypto Provider is unavailable; root-key storage has no software fallback: {}",
        provider.error().text));
  if (!(*provider)->hardware_backed())
    BRISEL_LOG(brisel::LogLevel::Warn, kRootKeyStoreTarget, "the root-key wrapping keys are software keys, not hardware-backed");
  return std::move(*provider);
}

// The current and the legacy name differ in their prefix, so both keys can exist at once. An
// upgrade depends on this: the old envelope must still open until the new one is stored.
KeyResult<std::string> tpm_wrapping_key_name(std::string_view identity_id) {
  if (auto ok = check_identity_id(identity_id); !ok) return brisel::Err(ok.error());
  return key_name("ZantleRootWrap-v2-", identity_id);
}

KeyResult<std::string> legacy_tpm_wrapping_key_name(std::string_view identity_id) {
  if (auto ok = check_identity_id(identity_id); !ok) return brisel::Err(ok.error());
  return key_name("ZantleRootWrap-", identity_id);
}

// Opens the identity's current wrapping key or makes it. The flag in the result is true only if
// this call created the key; seal_root_key and store_protected_root_key rely on it to decide
// whether a later failure may delete the key.
KeyResult<EnsuredWrappingKey> ensure_tpm_wrapping_key(platform::TpmKeyProvider& provider, std::string_view identity_id) {
  auto name = tpm_wrapping_key_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto opened = provider.open_key(*name, 0);
  if (opened) return EnsuredWrappingKey{std::move(*opened), false};
  // Only "no such key" leads on to creation. After another error the key may well exist, so the
  // error is reported instead.
  if (opened.error().code != platform::NTE_BAD_KEYSET)
    return brisel::Err(fmt::format("Could not inspect this identity's TPM wrapping key: {}", opened.error().text));
  auto created = provider.create_key(*name);
  if (created) return EnsuredWrappingKey{std::move(*created), true};
  // Tested before NTE_EXISTS because this case deletes by name, which is right only for a key that
  // this call left behind.
  if (created.error().key_left) {
    // A key made but not finished would be found by every later try, which could neither use it
    // nor make a new one: it goes at once.
    auto removed = provider.delete_key(*name);
    if (!removed && removed.error().code != platform::NTE_BAD_KEYSET)
      return brisel::Err(fmt::format("Could not apply or finalize the protected TPM wrapping key: {}; cleanup also failed: {}",
                                     created.error().text, removed.error().text));
    return brisel::Err(
        fmt::format("Could not apply or finalize the protected TPM wrapping key: {}", created.error().text));
  }
  if (created.error().code == platform::NTE_EXISTS) {
    // Another caller created it between our open and create: use theirs.
    auto again = provider.open_key(*name, 0);
    // Reported as not created, so that a failure later in this caller does not delete a key the
    // other caller may already have sealed with.
    if (again) return EnsuredWrappingKey{std::move(*again), false};
    return brisel::Err(fmt::format("Could not inspect this identity's TPM wrapping key: {}", again.error().text));
  }
  return brisel::Err(fmt::format("Could not create a non-exportable RSA wrapping key in the Windows TPM provider: {}",
                                 created.error().text));
}

KeyResult<brisel::Bytes> tpm_wrap_data_key(const platform::TpmKey& key, const brisel::SecretBytes& data_key) {
  auto wrapped = key.wrap(data_key.view());
  if (!wrapped) return brisel::Err(fmt::format("The TPM could not wrap the root-key encryption key: {}", wrapped.error().text));
  // The same 512-byte limit applies to wrapped_dek in open_root_key_envelope, so a wrapped key
  // accepted here also passes the shape check there.
  if (wrapped->empty() || wrapped->size() > 512) return text_error("The TPM returned an invalid wrapped-key length.");
  return std::move(*wrapped);
}

// Never creates a key: without the one that wrapped the data key, an envelope cannot be opened,
// and a new key would not help. The provider object is gone once this returns, so the key must
// stay usable without it.
KeyResult<std::unique_ptr<platform::TpmKey>> open_tpm_wrapping_key(std::string_view identity_id, const RootKeyPlatform& p) {
  auto provider = open_tpm_provider(p);
  if (!provider) return brisel::Err(provider.error());
  auto name = tpm_wrapping_key_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto key = (*provider)->open_key(*name, 0);
  if (!key) return brisel::Err(fmt::format("Could not open this identity's TPM wrapping key: {}", key.error().text));
  return std::move(*key);
}

KeyResult<std::unique_ptr<platform::TpmKey>> open_legacy_tpm_wrapping_key(std::string_view identity_id,
                                                                          const RootKeyPlatform& p) {
  auto provider = open_tpm_provider(p);
  if (!provider) return brisel::Err(provider.error());
  auto name = legacy_tpm_wrapping_key_name(identity_id);
  if (!name) return brisel::Err(name.error());
  // The legacy key is opened with the silent flag, which in Windows CNG forbids the provider to
  // show any UI. The current key is opened with flags 0 and has no such restriction.
  auto key = (*provider)->open_key(*name, platform::NCRYPT_SILENT_FLAG);
  if (!key) return brisel::Err(fmt::format("Could not open the legacy TPM wrapping key: {}", key.error().text));
  return std::move(*key);
}

KeyResult<brisel::SecretBytes> tpm_unwrap_data_key(const platform::TpmKey& key, brisel::ByteView wrapped,
                                                   std::uint32_t flags) {
  auto plain = key.unwrap(wrapped, flags);
  if (!plain) return brisel::Err(fmt::format("The TPM could not unwrap the root-key encryption key: {}", plain.error().text));
  // Only a coarse bound of 1 to 64 bytes; open_root_key_envelope goes on to require exactly 32.
  if (plain->empty() || plain->size() > 64) return text_error("The TPM returned an invalid decrypted-key length.");
  return std::move(*plain);
}

namespace {
KeyResult<void> delete_named_tpm_key(platform::TpmKeyProvider& provider, std::string_view name) {
  auto removed = provider.delete_key(name);
  // A key that does not exist counts as deleted, so removal can be repeated. Each unlock of a
  // version 2 entry asks for the legacy key's deletion, which most often finds nothing once it is
  // gone.
  if (removed || removed.error().code == platform::NTE_BAD_KEYSET) return {};
  return brisel::Err(fmt::format("Could not delete the TPM wrapping key: {}", removed.error().text));
}
}  // namespace

KeyResult<void> delete_tpm_wrapping_key(std::string_view identity_id, WrappingKeyKind which, const RootKeyPlatform& p) {
  auto provider = open_tpm_provider(p);
  if (!provider) return brisel::Err(provider.error());
  auto name = which == WrappingKeyKind::Legacy ? legacy_tpm_wrapping_key_name(identity_id)
                                               : tpm_wrapping_key_name(identity_id);
  if (!name) return brisel::Err(name.error());
  // The provider deletes a key by its name without opening it: opening one of its keys reads and
  // unseals the key, and a key that no longer opens must still be removable. So no open fails
  // here ("Could not open the identity's TPM wrapping key for removal: {}" has no case); a key
  // that is not there is nothing to delete.
  return delete_named_tpm_key(**provider, *name);
}

KeyResult<void> delete_tpm_key(platform::TpmKeyProvider& provider, std::unique_ptr<platform::TpmKey> key,
                               std::string_view name) {
  // Closes the caller's key before the deletion by name, so that this handle is not still open on
  // the key being removed.
  key.reset();
  return delete_named_tpm_key(provider, name);
}

// ---- envelope and vault entry ----

KeyResult<brisel::Bytes> root_key_envelope_aad(std::string_view identity_id, std::uint8_t version) {
  // Builds the data that is authenticated but not stored: label, a zero byte, the version byte,
  // then the identity text. The label has 22 characters, so the identity starts at offset 24.
  // Sealing and opening must produce the same bytes; an envelope whose identity or version was
  // changed therefore fails to decrypt.
  if (version != 1 && version != 2) return text_error("The protected root-key envelope version is unsupported.");
  const std::string_view label = version == 1 ? "ZANTLE-TPM-ROOT-KEY-V1" : "ZANTLE-TPM-ROOT-KEY-V2";
  brisel::Bytes aad(label.begin(), label.end());
  aad.push_back(0);
  aad.push_back(version);
  aad.insert(aad.end(), identity_id.begin(), identity_id.end());
  return aad;
}

// Encrypts the keypair text with a random 32-byte data key and keeps only the TPM-wrapped form of
// that key in the envelope. It writes nothing to the vault. The returned flag tells the caller
// that the wrapping key is new and has to be removed if the envelope is not stored.
KeyResult<SealedRootKey> seal_root_key(std::string_view identity_id, std::string_view keypair_text,
                                       const RootKeyPlatform& p) {
  auto provider = open_tpm_provider(p);
  if (!provider) return brisel::Err(provider.error());
  auto ensured = ensure_tpm_wrapping_key(**provider, identity_id);
  if (!ensured) return brisel::Err(ensured.error());
  // The fallible steps run in a lambda so that each early return reaches the one place below that
  // removes a newly created wrapping key.
  const auto sealed = [&]() -> KeyResult<RootKeyEnvelope> {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return text_error("Could not encrypt the root signing key.");
    brisel::SecretBytes data_key(32);
    randombytes_buf(data_key.data(), data_key.size());
    brisel::Bytes nonce(24);
    randombytes_buf(nonce.data(), nonce.size());
    auto aad = root_key_envelope_aad(identity_id, 2);
    if (!aad) return brisel::Err(aad.error());
    // The tag is appended to the ciphertext: 100 bytes of text give 100 + 16 = 116. The size is
    // exact, so the length written by the call needs no trimming.
    brisel::Bytes ciphertext(keypair_text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &length,
                                                   reinterpret_cast<const std::uint8_t*>(keypair_text.data()),
                                                   keypair_text.size(), aad->data(), aad->size(), nullptr, nonce.data(),
                                                   data_key.data()) != 0)
      return text_error("Could not encrypt the root signing key.");
    auto wrapped = tpm_wrap_data_key(*ensured->key, data_key);
    if (!wrapped) return brisel::Err(wrapped.error());
    return RootKeyEnvelope{std::string(kFormatV2), 2, std::string(identity_id), std::move(nonce), std::move(*wrapped),
                           std::move(ciphertext)};
  }();
  if (sealed) return SealedRootKey{std::move(*sealed), ensured->created};
  if (ensured->created) {
    // The name can be dereferenced unchecked because ensure_tpm_wrapping_key has already built it
    // from the same identity.
    auto removed = delete_tpm_key(**provider, std::move(ensured->key), *tpm_wrapping_key_name(identity_id));
    if (!removed)
      return brisel::Err(
          fmt::format("{}; the newly created TPM key could not be removed: {}", sealed.error(), removed.error()));
  }
  return brisel::Err(sealed.error());
}

KeyResult<SecretString> open_root_key_envelope(std::string_view identity_id, const RootKeyEnvelope& e,
                                               const RootKeyPlatform& p) {
  // Checked before the TPM is used, so a damaged or foreign envelope costs no key operation. The
  // 24-byte nonce is what XChaCha20 reads, and the minimum of 16 ciphertext bytes keeps the size -
  // 16 below from wrapping around.
  const bool shaped = ((e.format == kFormatV2 && e.version == 2) || (e.format == kFormatV1 && e.version == 1)) &&
                      e.identity_id == identity_id && e.nonce.size() == 24 && !e.wrapped_dek.empty() &&
                      e.wrapped_dek.size() <= 512 && e.ciphertext.size() >= 16 &&
                      e.ciphertext.size() <= kMaxEnvelopeCiphertext;
  if (!shaped) return text_error("The protected root-key envelope is malformed or belongs to another identity.");
  // The version selects the wrapping key, the unwrap flags and the authenticated data; all three
  // must match those used at sealing.
  auto key = e.version == 1 ? open_legacy_tpm_wrapping_key(identity_id, p) : open_tpm_wrapping_key(identity_id, p);
  if (!key) return brisel::Err(key.error());
  auto data_key = tpm_unwrap_data_key(**key, e.wrapped_dek,
                                      e.version == 1 ? platform::NCRYPT_PAD_OAEP_FLAG | platform::NCRYPT_SILENT_FLAG
                                                     : platform::NCRYPT_PAD_OAEP_FLAG);
  if (!data_key) return brisel::Err(data_key.error());
  // The cipher reads exactly 32 key bytes through a bare pointer, so a shorter key must not get
  // that far.
  if (data_key->size() != 32) return text_error("The TPM returned an invalid root-key wrapping key.");
  auto aad = root_key_envelope_aad(identity_id, e.version);
  if (!aad) return brisel::Err(aad.error());
  brisel::SecretBytes plain(e.ciphertext.size() - 16);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, e.ciphertext.data(),
                                                 e.ciphertext.size(), aad->data(), aad->size(), e.nonce.data(),
                                                 data_key->data()) != 0)
    return text_error("The TPM-protected root key could not be authenticated.");
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (!valid_utf8(text)) return text_error("The protected root key is not valid UTF-8.");
  // Decryption shows that the envelope is intact, not that its content is this identity's key. The
  // identity is therefore derived from the keypair itself and compared.
  auto id = identity_id_from_keypair(text);
  if (!id) return brisel::Err(id.error());
  if (*id != identity_id) return text_error("The TPM-protected root key does not match the Zantle ID.");
  return SecretString(text);
}

KeyResult<std::string> root_key_credential_name(std::string_view identity_id) {
  if (auto ok = check_identity_id(identity_id); !ok) return brisel::Err(ok.error());
  return key_name("identity-root-", identity_id);
}

std::string vault_target_name(std::string_view credential_name) {
  return fmt::format("Zantle\t{}\tZantle", credential_name);
}

// Returning none is not an error: callers then treat the entry as bare keypair text. Format,
// version and identity are not judged here.
std::optional<RootKeyEnvelope> read_root_key_envelope(std::string_view entry_text) {
  auto envelope = records::decode_record_json<RootKeyEnvelope>(entry_text);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// Has three outcomes: an error, an empty optional when there is no entry, or the entry's text. The
// text may be envelope JSON or a bare keypair, and the caller tells them apart.
KeyResult<std::optional<SecretString>> read_root_key_credential(std::string_view credential_name,
                                                                const RootKeyPlatform& p) {
  auto vault = p.open_vault();
  if (!vault) return brisel::Err(read_error(vault.error()));
  auto credential = vault->read(vault_target_name(credential_name));
  if (!credential) {
    if (credential.error().not_found()) return std::optional<SecretString>();
    return brisel::Err(read_error(credential.error()));
  }
  const auto& blob = credential->blob;
  if (blob.empty() || blob.size() > kMaxRootKeyBlob) return text_error("The Windows root-key credential has an invalid size.");
  // The prefix marks UTF-8 text; without it the blob is read as UTF-16LE. ASCII text in UTF-16LE
  // has 0 as its second byte, so it cannot be mistaken for the prefix.
  if (blob.size() >= kBlobPrefix.size() && std::memcmp(blob.data(), kBlobPrefix.data(), kBlobPrefix.size()) == 0) {
    const std::string_view text(reinterpret_cast<const char*>(blob.data()) + kBlobPrefix.size(),
                                blob.size() - kBlobPrefix.size());
    if (!valid_utf8(text)) return text_error("The Windows root-key credential is not valid UTF-8.");
    return std::optional<SecretString>(SecretString(text));
  }
  if (blob.size() % 2 != 0) return text_error("The legacy Windows root-key credential has an invalid size.");
  auto text = utf16le_to_utf8(blob.view());
  if (!text) return text_error("The Windows root-key credential is not valid UTF-16.");
  return std::optional<SecretString>(std::move(*text));
}

KeyResult<void> write_root_key_credential(std::string_view credential_name, std::string_view entry_text,
                                          const RootKeyPlatform& p) {
  // The limit covers the prefix too, leaving kMaxRootKeyBlob - 20 bytes for the text. Reading
  // applies the same limit, so an entry that passes here is not refused for its size later.
  if (kBlobPrefix.size() + entry_text.size() > kMaxRootKeyBlob)
    return brisel::Err(
        fmt::format("The protected root-key credential exceeds Windows' {}-byte credential limit.", kMaxRootKeyBlob));
  brisel::SecretBytes blob(kBlobPrefix.size() + entry_text.size());
  std::memcpy(blob.data(), kBlobPrefix.data(), kBlobPrefix.size());
  std::memcpy(blob.data() + kBlobPrefix.size(), entry_text.data(), entry_text.size());
  auto vault = p.open_vault();
  if (!vault) return brisel::Err(fmt::format("Windows could not save the root-key credential: {}", vault.error().message()));
  platform::Credential credential;
  credential.target_name = vault_target_name(credential_name);
  credential.blob = std::move(blob);
  // On Windows this persistence keeps the entry across logons on the same machine but does not
  // roam it, which suits an envelope whose wrapping key is looked up locally.
  credential.persist = platform::CredentialPersist::LocalMachine;
  auto written = vault->write(credential);
  if (!written) return brisel::Err(fmt::format("Windows could not save the root-key credential: {}", written.error().message()));
  return {};
}

KeyResult<void> remove_root_key_credential(std::string_view credential_name, const RootKeyPlatform& p) {
  auto vault = p.open_vault();
  if (!vault) return brisel::Err(fmt::format("Windows could not remove the root-key credential: {}", vault.error().message()));
  auto removed = vault->remove(vault_target_name(credential_name));
  // An entry that is already gone counts as removed, so a deletion can be repeated.
  if (!removed && !removed.error().not_found())
    return brisel::Err(fmt::format("Windows could not remove the root-key credential: {}", removed.error().message()));
  return {};
}

// ---- lifecycle ----

KeyResult<void> store_protected_root_key(const RootKeyAuthorization&, std::string_view identity_id,
                                         std::string_view keypair_text, const RootKeyPlatform& p) {
  // The keypair must produce the identity it is stored under; otherwise the new envelope would be
  // refused each time it was opened.
  auto own_id = identity_id_from_keypair(keypair_text);
  if (!own_id || *own_id != identity_id) return text_error("The root signing key does not match the Zantle ID.");
  auto name = root_key_credential_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto entry = read_root_key_credential(*name, p);
  if (!entry) return brisel::Err(entry.error());
  // An existing entry is replaced only if it holds this very keypair. A version 2 envelope that
  // does ends the call with nothing written; a version 1 envelope or bare text goes on to be
  // sealed again. An envelope that cannot be opened stops the call and stays as it is.
  if (*entry) {
    const std::string_view text = (*entry)->view();
    if (auto envelope = read_root_key_envelope(text)) {
      auto opened = open_root_key_envelope(identity_id, *envelope, p);
      if (!opened) return brisel::Err(opened.error());
      if (opened->view() != keypair_text) return text_error("A different root key is already stored for this Zantle ID.");
      if (envelope->format == kFormatV2 && envelope->version == 2) return {};
    } else {
      auto stored_id = identity_id_from_keypair(text);
      if (!stored_id) return brisel::Err(stored_id.error());
      if (*stored_id != identity_id || text != keypair_text)
        return text_error("A different or invalid root key is already stored for this Zantle ID.");
    }
  }
  auto sealed = seal_root_key(identity_id, keypair_text, p);
  if (!sealed) return brisel::Err(sealed.error());
  // Adds the cleanup result to an error. The wrapping key is deleted only if this call created it,
  // because a reused key may be the one that opens the envelope now in the vault.
  const auto undo_created = [&](std::string error) -> std::string {
    if (!sealed->created_wrapping_key) return error;
    auto removed = delete_tpm_wrapping_key(identity_id, WrappingKeyKind::Current, p);
    if (!removed) return fmt::format("{}; the newly created TPM key could not be removed: {}", error, removed.error());
    return error;
  };
  auto json = encode_root_key_envelope(sealed->envelope);
  if (!json) return brisel::Err(undo_created(fmt::format("Could not encode the protected root key: {}", json.error())));

  // Write only if the entry is still what we decided on.
  const auto write_result = [&]() -> KeyResult<void> {
    // Sealing takes time, so the entry is read afresh. It may be overwritten if it is absent or
    // still yields the same keypair, as bare text or from an envelope; another key, or an envelope
    // that does not open, is left in place and reported.
    auto current = read_root_key_credential(*name, p);
    if (!current) return brisel::Err(current.error());
    if (!*current) return write_root_key_credential(*name, json->view(), p);
    const std::string_view text = (*current)->view();
    if (text == json->view()) return {};
    if (text == keypair_text) return write_root_key_credential(*name, json->view(), p);
    if (auto envelope = read_root_key_envelope(text)) {
      auto opened = open_root_key_envelope(identity_id, *envelope, p);
      if (opened && opened->view() == keypair_text) return write_root_key_credential(*name, json->view(), p);
    }
    return text_error("A different root key appeared while storage was being upgraded.");
  }();
  if (!write_result)
    return brisel::Err(undo_created(fmt::format("Could not store the TPM-protected root key: {}", write_result.error())));
  // The new entry is stored; a legacy key that cannot be removed now is removed by the next unlock.
  if (auto removed = delete_tpm_wrapping_key(identity_id, WrappingKeyKind::Legacy, p); !removed)
    BRISEL_LOG(brisel::LogLevel::Warn, kRootKeyStoreTarget, "the legacy root-key wrapping key was kept: {}", removed.error());
  return {};
}

// Returns the keypair text and leaves the entry in version 2 form. An older entry has to be stored
// again successfully before the key is handed out, so a failed upgrade fails the unlock as well.
KeyResult<SecretString> unlock_root_key(const RootKeyAuthorization& authorization, std::string_view identity_id,
                                        const RootKeyPlatform& p) {
  auto name = root_key_credential_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto entry = read_root_key_credential(*name, p);
  if (!entry) return brisel::Err(entry.error());
  if (!*entry) return text_error("No protected root signing key is stored for this Zantle ID.");
  if (auto envelope = read_root_key_envelope((*entry)->view())) {
    auto opened = open_root_key_envelope(identity_id, *envelope, p);
    if (!opened) return brisel::Err(opened.error());
    if (envelope->version == 1) {
      // The store opens the old envelope itself, once at its start and once just before writing,
      // so this path unwraps with the legacy key three times. That key must therefore survive
      // until the new entry is written.
      auto stored = store_protected_root_key(authorization, identity_id, opened->view(), p);
      if (!stored) return brisel::Err(fmt::format("Could not upgrade root-key user protection: {}", stored.error()));
      return std::move(*opened);
    }
    // Catches a legacy key that an earlier upgrade could not delete. A key that is absent passes,
    // but a real deletion error fails the unlock.
    auto removed = delete_tpm_wrapping_key(identity_id, WrappingKeyKind::Legacy, p);
    if (!removed) return brisel::Err(removed.error());
    return std::move(*opened);
  }
  auto stored_id = identity_id_from_keypair((*entry)->view());
  // A bare entry has no authenticated data, so deriving the identity from its keypair is the only
  // check that it belongs here.
  if (!stored_id || *stored_id != identity_id) return text_error("The OS credential vault returned a key for a different Zantle ID.");
  auto stored = store_protected_root_key(authorization, identity_id, (*entry)->view(), p);
  if (!stored) return brisel::Err(stored.error());
  return std::move(**entry);
}

KeyResult<LocalDeviceKeys> create_device_keys_from_vault(const RootKeyAuthorization& authorization,
                                                         std::string_view identity_id, const RootKeyPlatform& p) {
  auto root = unlock_root_key(authorization, identity_id, p);
  if (!root) return brisel::Err(root.error());
  auto keys = create_device_keys(root->view());
  if (!keys) return brisel::Err(keys.error());
  // The root key is needed only to create the device keys; it is blanked so that the result does
  // not carry it further.
  keys->identity_keypair = SecretString();
  return std::move(*keys);
}

// Reports presence only. The entry is not parsed and the TPM is not used, so true does not promise
// that the key can be unlocked.
KeyResult<bool> root_key_is_stored(std::string_view identity_id, const RootKeyPlatform& p) {
  auto name = root_key_credential_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto entry = read_root_key_credential(*name, p);
  if (!entry) return brisel::Err(entry.error());
  return entry->has_value();
}

// Decides from the entry's form alone, without the TPM: no entry or a matching version 2 envelope
// gives false, a matching version 1 envelope or bare keypair gives true. Another identity or a
// mixed pair, such as the v2 format with version 1, is an error.
KeyResult<bool> root_key_needs_migration(std::string_view identity_id, const RootKeyPlatform& p) {
  auto name = root_key_credential_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto entry = read_root_key_credential(*name, p);
  if (!entry) return brisel::Err(entry.error());
  if (!*entry) return false;
  if (auto e = read_root_key_envelope((*entry)->view())) {
    if (e->format == kFormatV2 && e->version == 2 && e->identity_id == identity_id) return false;
    if (e->format == kFormatV1 && e->version == 1 && e->identity_id == identity_id) return true;
    return text_error("The stored root-key envelope has an unsupported format.");
  }
  auto stored_id = identity_id_from_keypair((*entry)->view());
  if (!stored_id || *stored_id != identity_id) return text_error("The OS credential vault returned a key for a different Zantle ID.");
  return true;
}

KeyResult<void> delete_root_key_credential(const RootKeyAuthorization&, std::string_view identity_id,
                                           const RootKeyPlatform& p) {
  auto name = root_key_credential_name(identity_id);
  if (!name) return brisel::Err(name.error());
  auto entry = read_root_key_credential(*name, p);
  if (!entry) return brisel::Err(entry.error());
  // Has to be found out before the removal, since the entry is what shows whether TPM keys are
  // involved. For a bare or absent entry it stays false, and the TPM provider is not opened at
  // all.
  bool sealed = false;
  if (*entry) {
    auto e = read_root_key_envelope((*entry)->view());
    sealed = e && (e->format == kFormatV2 || e->format == kFormatV1);
  }
  // The entry goes first: a wrapping key left behind is reused by the next store, while an
  // entry whose key is gone could never be opened and would block every later store.
  if (auto removed = remove_root_key_credential(*name, p); !removed) return brisel::Err(removed.error());
  if (!sealed) return {};
  if (auto removed = delete_tpm_wrapping_key(identity_id, WrappingKeyKind::Current, p); !removed)
    return brisel::Err(removed.error());
  return delete_tpm_wrapping_key(identity_id, WrappingKeyKind::Legacy, p);
}

// Success means that the cleanup was started, not that the key is gone. The thread may outlive
// this call, so it owns the request and its own copy of the platform instead of references.
KeyResult<void> schedule_root_key_cleanup(RootKeyCleanupRequest request, const RootKeyPlatform& p) {
  try {
    std::thread thread([request = std::move(request), p]() {
      ::pthread_setname_np(::pthread_self(), "zantle-root-cle");  // 15 characters at most on Linux
      auto removed = delete_root_key_credential(request.authorization, request.identity_id, p);
      // No caller is waiting for the result by now, so a failure can only be printed.
      if (!removed) std::fprintf(stderr, "Unused root-key cleanup failed: %s\n", removed.error().c_str());
    });
    std::lock_guard lock(cleanup_lock());
    // The list must take over the running thread: destroying a joinable std::thread ends the
    // program.
    cleanup_threads().push_back(std::move(thread));
  } catch (const std::system_error& e) {
    return brisel::Err(fmt::format("Could not schedule root-key cleanup: {}", e.what()));
  }
  return {};
}

// Blocks until the list is found empty, including cleanups added while it waits. Each batch is
// swapped out under the lock and joined after the lock is released, so two drains never join the
// same thread.
void drain_root_key_cleanups() {
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(cleanup_lock());
      taken.swap(cleanup_threads());
    }
    if (taken.empty()) return;
    for (auto& t : taken) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace zantle
