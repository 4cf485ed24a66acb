/*
 * Keeps named RSA keys as sealed files and wraps and unwraps small secrets with them. Creating a
 * key generates it, encodes it as DER, seals that with the data protector and writes it under a
 * file name derived from the key's name; opening runs the same steps backwards. Both return a
 * SoftwareKey that owns the decoded key in memory, so it goes on working after delete_key has
 * removed the file. The environment setting decides whether this provider or the TSS2 one is used.
 */
#include "platform/src/tpm_key_provider.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "platform/src/data_protection.hpp"
#include "platform/src/known_folders.hpp"
#include "platform/src/private_files.hpp"
#include "platform/src/tpm_key_provider_detail.hpp"
#include "platform/src/tss2_key_provider.hpp"

namespace zantle::platform {
namespace {

using tpm_detail::tpm_error;

// Bounds the sealed file when a key is opened; a larger one fails with NTE_FAIL.
constexpr std::size_t kMaxKeyFile = 8192;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// OAEP with SHA-256 for both the label hash and MGF1.
bool set_oaep(EVP_PKEY_CTX* ctx) {
  // The order matters: OpenSSL accepts the OAEP digest settings only once OAEP padding is chosen,
  // and the context must already be initialised for encryption or decryption. The tests are "> 0"
  // because these calls can also fail with negative values.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

class SoftwareKey final : public TpmKey {
 public:
  explicit SoftwareKey(Pkey key) : key_(std::move(key)) {}

  brisel::Result<brisel::Bytes, TpmError> wrap(std::span<const std::uint8_t> data) const override {
    return tpm_detail::oaep_sha256_wrap(key_.get(), data);
  }

  // The OAEP flag is required and other bits, such as the silent flag, have no effect here. A
  // failed decryption gives NTE_BAD_DATA whatever the cause.
  brisel::Result<brisel::SecretBytes, TpmError> unwrap(std::span<const std::uint8_t> wrapped,
                                                       std::uint32_t flags) const override {
    if ((flags & NCRYPT_PAD_OAEP_FLAG) == 0) return brisel::Err(tpm_error(NTE_INVALID_PARAMETER));
    Ctx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !set_oaep(ctx.get())) return brisel::Err(tpm_error(NTE_FAIL));
    // OpenSSL wants room for the full modulus, 256 bytes for a 2048-bit key, although the
    // plaintext is shorter. The call sets length to the real size, and the result is cut to it.
    brisel::SecretBytes buffer(512);
    std::size_t length = buffer.size();
    if (EVP_PKEY_decrypt(ctx.get(), buffer.data(), &length, wrapped.data(), wrapped.size()) <= 0)
      return brisel::Err(tpm_error(NTE_BAD_DATA));
    return brisel::SecretBytes(buffer.view().first(length));
  }

  brisel::Result<brisel::Bytes, TpmError> public_key_der() const override {
    return tpm_detail::public_key_der(key_.get());
  }

 private:
  Pkey key_;
};

class SoftwareProvider final : public TpmKeyProvider {
 public:
  explicit SoftwareProvider(const std::filesystem::path& local)
      : folder_(local / TPM_KEY_FOLDER_NAME), protector_(local) {}

  // A missing file becomes NTE_BAD_KEYSET, while other read failures give NTE_FAIL, so a caller
  // can tell an absent key from an unreadable one. Errors of the protector keep their own code and
  // text. The flags are ignored.
  brisel::Result<std::unique_ptr<TpmKey>, TpmError> open_key(std::string_view name, std::uint32_t) override {
    auto file = read_file(path_of(name), kMaxKeyFile);
    if (!file) return brisel::Err(tpm_error(file.error().error_number == ENOENT ? NTE_BAD_KEYSET : NTE_FAIL));
    auto der = protector_.unprotect(*file);
    if (!der) return brisel::Err(TpmError{der.error().code, der.error().text});
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = der->data();
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    if (!key) return brisel::Err(tpm_error(NTE_BAD_DATA));
    return std::unique_ptr<TpmKey>(std::make_unique<SoftwareKey>(std::move(key)));
  }

  brisel::Result<std::unique_ptr<TpmKey>, TpmError> create_key(std::string_view name) override {
    if (auto made = create_private_folder(folder_); !made) return brisel::Err(tpm_error(NTE_FAIL));
    // The bit count is read as a variadic size_t, so the cast is needed; a plain int would have
    // the wrong type.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!key) return brisel::Err(tpm_error(NTE_FAIL));
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key.get(), &der);
    if (length <= 0) return brisel::Err(tpm_error(NTE_FAIL));
    brisel::SecretBytes plain(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    // OpenSSL allocated this buffer because der was null, so it must be freed here. It holds the
    // private key unencrypted and is therefore wiped first.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    auto sealed = protector_.protect(plain.view());
    if (!sealed) return brisel::Err(TpmError{sealed.error().code, sealed.error().text});
    // A taken name is detected here, after the key has been generated, and not by an earlier
    // check: of two callers creating the same name, one gets NTE_EXISTS and the stored key is not
    // overwritten.
    auto created = create_file_exclusive(path_of(name), *sealed, 0600);
    if (!created) return brisel::Err(tpm_error(NTE_FAIL));
    if (!*created) return brisel::Err(tpm_error(NTE_EXISTS));
    return std::unique_ptr<TpmKey>(std::make_unique<SoftwareKey>(std::move(key)));
  }

  brisel::Result<void, TpmError> delete_key(std::string_view name) override {
    auto removed = remove_file(path_of(name));
    if (!removed) return brisel::Err(tpm_error(removed.error().error_number == ENOENT ? NTE_BAD_KEYSET : NTE_FAIL));
    return {};
  }

  bool hardware_backed() const override { return false; }

 private:
  // Names map to files by hash, so no name can reach outside the folder.
  std::filesystem::path path_of(std::string_view name) const {
    // The file name is 64 hex digits plus ".key", whatever the length or characters of the name.
    // Changing this mapping would make existing keys impossible to find.
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    std::string file;
    for (auto b : digest) file += fmt::format("{:02x}", b);
    return folder_ / (file + ".key");
  }

  std::filesystem::path folder_;
  UserKeyDataProtector protector_;
};

}  // namespace

namespace tpm_detail {

TpmError tpm_error(std::uint32_t code) {
  std::string_view text;
  switch (code) {
    case NTE_BAD_DATA: text = "Bad Data."; break;
    case NTE_EXISTS: text = "Object already exists."; break;
    case NTE_BAD_KEYSET: text = "Keyset does not exist"; break;
    case NTE_PROV_DLL_NOT_FOUND: text = "Provider DLL could not be found."; break;
    case NTE_INVALID_PARAMETER: text = "The parameter is incorrect."; break;
    default: text = "An internal error occurred."; break;
  }
  // The code is printed as eight lowercase hex digits, so NTE_EXISTS ends in "(0x8009000f)". A
  // code without its own text, such as NTE_FAIL, gets the default text but keeps its number.
  return TpmError{code, fmt::format("{} (0x{:08x})", text, code)};
}

TpmError tpm_error(std::uint32_t code, std::string_view detail) {
  auto e = tpm_error(code);
  e.text += fmt::format("; {}", detail);
  return e;
}

// The first encrypt call has no output buffer and just reports the size needed; the second
// encrypts and sets the final length. With a 2048-bit key the data may be at most 256 - 2 * 32 - 2
// = 190 bytes, and longer data gives NTE_BAD_DATA. OAEP is randomised, so wrapping the same data
// twice gives different bytes.
brisel::Result<brisel::Bytes, TpmError> oaep_sha256_wrap(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !set_oaep(ctx.get())) return brisel::Err(tpm_error(NTE_FAIL));
  std::size_t length = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) <= 0)
    return brisel::Err(tpm_error(NTE_BAD_DATA));
  brisel::Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) <= 0)
    return brisel::Err(tpm_error(NTE_BAD_DATA));
  out.resize(length);
  return out;
}

brisel::Result<brisel::Bytes, TpmError> public_key_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the output, which is freed below once it has been copied.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return brisel::Err(tpm_error(NTE_FAIL));
  brisel::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace tpm_detail

std::unique_ptr<TpmKeyProvider> make_software_tpm_provider(const std::filesystem::path& local_folder) {
  return std::make_unique<SoftwareProvider>(local_folder);
}

brisel::Result<std::unique_ptr<TpmKeyProvider>, TpmError> open_platform_tpm_provider() {
  const char* setting = std::getenv("ZANTLE_TPM_PROVIDER");
  // An unset variable and an empty one both mean the software provider.
  const std::string_view chosen = setting && *setting ? setting : "software";
  if (chosen == "tss2") return make_tss2_tpm_provider();
  if (chosen != "software") return brisel::Err(tpm_error(NTE_PROV_DLL_NOT_FOUND));
  // libsodium must be initialised before the provider hashes key names; repeated calls are
  // harmless and return 1.
  if (sodium_init() < 0) return brisel::Err(tpm_error(NTE_FAIL));
  auto local = local_folder();
  if (!local) return brisel::Err(tpm_error(NTE_PROV_DLL_NOT_FOUND));
  return make_software_tpm_provider(*local);
}

}  // namespace zantle::platform
