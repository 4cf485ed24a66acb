/*
 * Provides RSA wrapping keys held by a TPM, on top of FAPI. The factory initializes one FAPI
 * context, checks that the parent storage key exists and hands the context to a provider, which
 * shares it with the keys it opens. Opening a key reads its public area from the key store and
 * turns it into an OpenSSL key; wrapping then runs in software on that public half, while
 * unwrapping goes back through FAPI by path. Calls on the shared context are serialized by the
 * session's mutex, and FAPI return codes are mapped to NTE_* codes.
 */
#include "platform/src/tss2_key_provider.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sodium.h>
#include <tss2/tss2_fapi.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "brisel-tools/src/secret.hpp"
#include "platform/src/tpm_key_provider_detail.hpp"

namespace zantle::platform {
namespace {

using tpm_detail::tpm_error;

constexpr std::size_t kMaxNameLength = 128;
constexpr std::size_t kMaxWrapped = 512;
constexpr std::uint16_t kKeyBits = 2048;
constexpr std::uint32_t kDefaultExponent = 65537;

TpmError fapi_error(std::uint32_t code, TSS2_RC rc) {
  return tpm_error(code, fmt::format("TSS2 0x{:08x}: {}", rc, Tss2_RC_Decode(rc)));
}

// A key or a path that the key store does not hold.
bool is_missing(TSS2_RC rc) {
  return rc == TSS2_FAPI_RC_KEY_NOT_FOUND || rc == TSS2_FAPI_RC_PATH_NOT_FOUND || rc == TSS2_FAPI_RC_BAD_PATH;
}

// The layer bits of a TSS2 code tell which component raised it. unwrap() uses this to separate an
// answer of the TPM itself from failures in the software stack above it.
bool is_tpm_response(TSS2_RC rc) { return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER; }

// Must pass before key_path(), which puts the name into a path unescaped. Both ends of the length
// range are inclusive: 1 and 128 characters pass, 0 and 129 fail. "a/b" is refused at the slash
// and ".." at its first dot.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string key_path(std::string_view name) { return fmt::format("{}/{}", TSS2_KEY_PARENT_PATH, name); }

// One FAPI context per provider; keys opened from it share it. FAPI contexts are not safe for
// concurrent calls, so every call holds the lock.
struct FapiSession {
  std::mutex lock;
  FAPI_CONTEXT* context = nullptr;
  FapiSession() = default;
  FapiSession(const FapiSession&) = delete;
  FapiSession& operator=(const FapiSession&) = delete;
  // Runs when the last provider or key sharing the session is gone, so no call can still be using
  // the context and no lock is needed.
  ~FapiSession() {
    if (context) Fapi_Finalize(&context);
  }
};

// Owns the buffers that Fapi_GetTpmBlobs allocates for its caller. Copying is deleted because two
// owners would free the same buffers twice.
struct FapiBlobs {
  std::uint8_t* public_blob = nullptr;
  std::size_t public_size = 0;
  std::uint8_t* private_blob = nullptr;
  std::size_t private_size = 0;
  char* policy = nullptr;
  FapiBlobs() = default;
  FapiBlobs(const FapiBlobs&) = delete;
  FapiBlobs& operator=(const FapiBlobs&) = delete;
  ~FapiBlobs() {
    Fapi_Free(public_blob);
    Fapi_Free(private_blob);
    Fapi_Free(policy);
  }
};

struct Tss2PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Tss2Pkey = std::unique_ptr<EVP_PKEY, Tss2PkeyFree>;

// The RSA public key of a marshalled TPM2B_PUBLIC; none unless it is a decrypt-only,
// unrestricted RSA-2048 key, the only kind this provider makes.
Tss2Pkey rsa_public_key(const std::uint8_t* blob, std::size_t size) {
  TPM2B_PUBLIC pub{};
  std::size_t offset = 0;
  // Unmarshalling advances offset past what it consumed, so comparing it with size refuses a blob
  // with bytes left over after the structure.
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(blob, size, &offset, &pub) != TSS2_RC_SUCCESS || offset != size) return nullptr;
  const TPMT_PUBLIC& area = pub.publicArea;
  // The modulus length is checked apart from keyBits: keyBits is a declared parameter, while
  // unique.rsa.size is the length really present, and 2048 bits must mean 256 bytes.
  if (area.type != TPM2_ALG_RSA || area.parameters.rsaDetail.keyBits != kKeyBits ||
      (area.objectAttributes & TPMA_OBJECT_DECRYPT) == 0 || (area.objectAttributes & TPMA_OBJECT_RESTRICTED) != 0 ||
      (area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) != 0 || area.unique.rsa.size != kKeyBits / 8)
    return nullptr;
  // A TPM public area stores 0 for the default exponent, which OpenSSL would take literally; 0
  // becomes 65537 here, and a nonzero value is used as it is.
  const std::uint32_t exponent =
      area.parameters.rsaDetail.exponent == 0 ? kDefaultExponent : area.parameters.rsaDetail.exponent;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(area.unique.rsa.buffer, area.unique.rsa.size, nullptr),
                                                &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), &BN_free);
  if (!n || !e || BN_set_word(e.get(), exponent) != 1) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // The builder keeps references to n and e until OSSL_PARAM_BLD_to_param runs, so both must
  // outlive that call.
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Tss2Pkey(key);
}

// Holds a path rather than a loaded TPM handle, so unwrap() finds out at each call whether the key
// still exists. wrap() and public_key_der() use just the public half taken at opening and need
// neither the lock nor the TPM.
class Tss2Key final : public TpmKey {
 public:
  Tss2Key(std::shared_ptr<FapiSession> session, std::string path, Tss2Pkey public_key)
      : session_(std::move(session)), path_(std::move(path)), public_key_(std::move(public_key)) {}

  // The public half wraps, as the TPM would, without handing the data key to the TPM.
  brisel::Result<brisel::Bytes, TpmError> wrap(std::span<const std::uint8_t> data) const override {
    return tpm_detail::oaep_sha256_wrap(public_key_.get(), data);
  }

  brisel::Result<brisel::SecretBytes, TpmError> unwrap(std::span<const std::uint8_t> wrapped,
                                                       std::uint32_t flags) const override {
    if ((flags & NCRYPT_PAD_OAEP_FLAG) == 0) return brisel::Err(tpm_error(NTE_INVALID_PARAMETER));
    if (wrapped.empty() || wrapped.size() > kMaxWrapped) return brisel::Err(tpm_error(NTE_BAD_DATA));
    std::uint8_t* plain = nullptr;
    std::size_t plain_size = 0;
    TSS2_RC rc;
    {
      // One lock spans the lookup and the decryption, so delete_key() on another thread of this
      // session cannot remove the key between them.
      std::lock_guard guard(session_->lock);
      // FAPI's decryption crashes on a path its key store no longer holds (a key deleted since it
      // was opened), so the key is looked up first; only another process deleting it between the
      // two calls is left.
      FapiBlobs blobs;
      rc = Fapi_GetTpmBlobs(session_->context, path_.c_str(), &blobs.public_blob, &blobs.public_size,
                            &blobs.private_blob, &blobs.private_size, &blobs.policy);
      if (rc == TSS2_RC_SUCCESS)
        rc = Fapi_Decrypt(session_->context, path_.c_str(), wrapped.data(), wrapped.size(), &plain, &plain_size);
    }
    if (rc != TSS2_RC_SUCCESS) {
      // A buffer left by a failed call may hold plaintext, so it is wiped before it is freed.
      if (plain) {
        sodium_memzero(plain, plain_size);
        Fapi_Free(plain);
      }
      // A missing key is tested first. Of the rest, a code raised by the TPM is reported as bad
      // data and anything else as a general failure.
      const std::uint32_t code = is_missing(rc) ? NTE_BAD_KEYSET : is_tpm_response(rc) ? NTE_BAD_DATA : NTE_FAIL;
      return brisel::Err(fapi_error(code, rc));
    }
    // The result has to be built before the FAPI buffer is wiped and freed. A null buffer gives an
    // empty secret whatever plain_size says.
    brisel::SecretBytes out(std::span<const std::uint8_t>(plain, plain ? plain_size : 0));
    if (plain) {
      sodium_memzero(plain, plain_size);
      Fapi_Free(plain);
    }
    return out;
  }

  brisel::Result<brisel::Bytes, TpmError> public_key_der() const override {
    return tpm_detail::public_key_der(public_key_.get());
  }

 private:
  // Shared with the provider, so the context outlives the provider while a key is still held.
  std::shared_ptr<FapiSession> session_;
  std::string path_;
  Tss2Pkey public_key_;
};

class Tss2Provider final : public TpmKeyProvider {
 public:
  explicit Tss2Provider(std::shared_ptr<FapiSession> session) : session_(std::move(session)) {}

  brisel::Result<std::unique_ptr<TpmKey>, TpmError> open_key(std::string_view name, std::uint32_t) override {
    if (!valid_name(name)) return brisel::Err(tpm_error(NTE_INVALID_PARAMETER));
    std::string path = key_path(name);
    FapiBlobs blobs;
    TSS2_RC rc;
    {
      std::lock_guard guard(session_->lock);
      rc = Fapi_GetTpmBlobs(session_->context, path.c_str(), &blobs.public_blob, &blobs.public_size,
                            &blobs.private_blob, &blobs.private_size, &blobs.policy);
    }
    if (rc != TSS2_RC_SUCCESS) return brisel::Err(fapi_error(is_missing(rc) ? NTE_BAD_KEYSET : NTE_FAIL, rc));
    // A key of another kind may sit under this name; refusing it here means no Tss2Key is built
    // without an RSA public half.
    Tss2Pkey key = rsa_public_key(blobs.public_blob, blobs.public_size);
    if (!key) return brisel::Err(tpm_error(NTE_BAD_DATA, "the stored key is not a decrypt-only RSA-2048 key"));
    return std::unique_ptr<TpmKey>(std::make_unique<Tss2Key>(session_, std::move(path), std::move(key)));
  }

  brisel::Result<std::unique_ptr<TpmKey>, TpmError> create_key(std::string_view name) override {
    if (!valid_name(name)) return brisel::Err(tpm_error(NTE_INVALID_PARAMETER));
    const std::string path = key_path(name);
    TSS2_RC rc;
    {
      // This lock must be released before open_key() below takes it again: std::mutex is not
      // recursive, so holding it across that call would deadlock.
      std::lock_guard guard(session_->lock);
      rc = Fapi_CreateKey(session_->context, path.c_str(), TSS2_KEY_TYPE, "", "");
    }
    if (rc == TSS2_FAPI_RC_PATH_ALREADY_EXISTS) return brisel::Err(fapi_error(NTE_EXISTS, rc));
    if (rc != TSS2_RC_SUCCESS) return brisel::Err(fapi_error(NTE_FAIL, rc));
    // The key now exists under its name: a read-back that fails leaves it there for the caller.
    auto opened = open_key(name, 0);
    if (!opened) opened.error().key_left = true;
    return opened;
  }

  // Keys already opened under this name keep their path: their next unwrap() fails the lookup and
  // reports NTE_BAD_KEYSET, unless a new key was created there, while their wrap() does not notice
  // the deletion.
  brisel::Result<void, TpmError> delete_key(std::string_view name) override {
    if (!valid_name(name)) return brisel::Err(tpm_error(NTE_INVALID_PARAMETER));
    const std::string path = key_path(name);
    TSS2_RC rc;
    {
      std::lock_guard guard(session_->lock);
      rc = Fapi_Delete(session_->context, path.c_str());
    }
    if (rc != TSS2_RC_SUCCESS) return brisel::Err(fapi_error(is_missing(rc) ? NTE_BAD_KEYSET : NTE_FAIL, rc));
    return {};
  }

  bool hardware_backed() const override { return true; }

 private:
  std::shared_ptr<FapiSession> session_;
};

}  // namespace

brisel::Result<brisel::Bytes, TpmError> tss2_public_key_der(std::span<const std::uint8_t> tpm2b_public) {
  Tss2Pkey key = rsa_public_key(tpm2b_public.data(), tpm2b_public.size());
  if (!key) return brisel::Err(tpm_error(NTE_BAD_DATA));
  return tpm_detail::public_key_der(key.get());
}

brisel::Result<std::unique_ptr<TpmKeyProvider>, TpmError> make_tss2_tpm_provider() {
  if (sodium_init() < 0) return brisel::Err(tpm_error(NTE_FAIL));
  auto session = std::make_shared<FapiSession>();
  if (const TSS2_RC rc = Fapi_Initialize(&session->context, nullptr); rc != TSS2_RC_SUCCESS)
    return brisel::Err(fapi_error(NTE_PROV_DLL_NOT_FOUND, rc));
  // The blobs are read just to prove that the parent key exists and are dropped on return. No lock
  // is taken because the session has not been shared yet.
  FapiBlobs blobs;
  if (const TSS2_RC rc = Fapi_GetTpmBlobs(session->context, TSS2_KEY_PARENT_PATH, &blobs.public_blob,
                                          &blobs.public_size, &blobs.private_blob, &blobs.private_size,
                                          &blobs.policy);
      rc != TSS2_RC_SUCCESS)
    return brisel::Err(tpm_error(NTE_PROV_DLL_NOT_FOUND,
                                 fmt::format("the TPM key store has no provisioned storage key {} (TSS2 0x{:08x}: {})",
                                             TSS2_KEY_PARENT_PATH, rc, Tss2_RC_Decode(rc))));
  return std::unique_ptr<TpmKeyProvider>(std::make_unique<Tss2Provider>(std::move(session)));
}

}  // namespace zantle::platform
