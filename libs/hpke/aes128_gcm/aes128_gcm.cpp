/*
 * Seals and opens AES-128-GCM messages with OpenSSL. Both entry points run one template, which
 * sets up the cipher, feeds the associated data, then the body, and last writes the tag or checks
 * it. Sealed output is the body followed by its 16-byte tag.
 */
#include "aes128_gcm.hpp"

#include <cstring>
#include <limits>
#include <memory>

#include <openssl/evp.h>

namespace hpke::detail {
namespace {

template <class Out>
Result<Out> aes_gcm(bool seal, ByteView key, ByteView nonce, ByteView aad, ByteView in) {
  // The tag must be there before N_T is subtracted, or the unsigned body size would wrap.
  if (!seal && in.size() < N_T) return std::unexpected(Error::OpenFailure);
  const std::size_t body = seal ? in.size() : in.size() - N_T;
  if (body > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(Error::InvalidLength);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(Error::CryptoFailure);
  Out out(seal ? body + N_T : body);
  int len = 0;
  auto fail = [&]() -> Result<Out> {
    secure_wipe(out.data(), out.size());
    return std::unexpected(seal ? Error::CryptoFailure : Error::OpenFailure);
  };
  // The order matters: the nonce length is set after the cipher is chosen and before the nonce is
  // loaded.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1)
    return fail();
  // A null output pointer marks the input as associated data, which must come before the body.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail();
  if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(body)) != 1)
    return fail();
  if (seal) {
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(N_T), out.data() + body) != 1)
      return fail();
  } else {
    std::uint8_t tag[N_T];
    std::memcpy(tag, in.data() + body, N_T);
    std::uint8_t scratch[16];
    // Final compares the tag set here with the computed one, so the plaintext already in out is
    // returned only once this passes; on failure it is wiped.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(N_T), tag) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), scratch, &len) != 1)
      return fail();
  }
  return out;
}

}  // namespace

Result<Bytes> aes128_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return aes_gcm<Bytes>(true, key, nonce, aad, plaintext);
}

Result<SecretBytes> aes128_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  return aes_gcm<SecretBytes>(false, key, nonce, aad, ciphertext);
}

}  // namespace hpke::detail
