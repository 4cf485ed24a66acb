#pragma once
// The crypto guard: the asynchronous face of a cryptosystem. For each operation that async code
// calls it decides where the work runs: right away on the calling task, right away followed by
// one yield to the other ready tasks, or on the CPU pool while the task waits. It adds no errors of
// its own; each call returns the operation's result unchanged.
//
// Arguments are borrowed: await each call at once (the usual `co_await guard.op(...)`), so that
// the caller's data outlives the call.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/crypto_system.hpp"

namespace brisel {

// Where a size-dependent operation runs: below 1024 bytes inline, below 8192 inline followed by a
// yield, from 8192 on on the CPU pool.
enum class GuardDispatch { Inline, InlineThenYield, CpuPool };
inline constexpr std::size_t kGuardInlineLimit = 1024;
inline constexpr std::size_t kGuardYieldLimit = 8192;
GuardDispatch guard_dispatch_for_size(std::size_t size);

class CryptoGuard {
 public:
  explicit CryptoGuard(CryptoSystemPtr system);
  const CryptoSystemPtr& system() const { return system_; }

  // Inline, then yield.
  boost::asio::awaitable<APIResult<SharedSecret>> cached_dh(const PublicKey& key, const SecretKey& secret) const;
  boost::asio::awaitable<APIResult<SharedSecret>> derive_shared_secret(ByteView password, ByteView salt) const;
  boost::asio::awaitable<Nonce> random_nonce() const;
  boost::asio::awaitable<SharedSecret> random_shared_secret() const;
  boost::asio::awaitable<KeyPair> generate_keypair() const;
  boost::asio::awaitable<HashDigest> generate_hash(ByteView data) const;
  boost::asio::awaitable<APIResult<bool>> validate_keypair(const PublicKey& key, const SecretKey& secret) const;

  // On the CPU pool, whatever the size.
  boost::asio::awaitable<APIResult<Signature>> sign(const PublicKey& key, const SecretKey& secret, ByteView data) const;
  boost::asio::awaitable<APIResult<void>> sign_in_place(const PublicKey& key, const SecretKey& secret,
                                                        std::span<std::uint8_t> buffer, std::size_t start,
                                                        std::size_t end, std::size_t index) const;
  boost::asio::awaitable<APIResult<bool>> verify(const PublicKey& key, ByteView data, const Signature& signature) const;

  // By size of the data.
  boost::asio::awaitable<APIResult<Bytes>> decrypt_aead(ByteView ciphertext, const Nonce& nonce,
                                                        const SharedSecret& secret, ByteView associated_data = {}) const;
  boost::asio::awaitable<APIResult<Bytes>> encrypt_aead(ByteView plaintext, const Nonce& nonce,
                                                        const SharedSecret& secret, ByteView associated_data = {}) const;
  boost::asio::awaitable<APIResult<void>> encrypt_in_place_aead(Bytes& buffer, const Nonce& nonce,
                                                                const SharedSecret& secret,
                                                                ByteView associated_data = {}) const;
  boost::asio::awaitable<APIResult<void>> crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output,
                                                            const Nonce& nonce, const SharedSecret& secret) const;
  boost::asio::awaitable<APIResult<Bytes>> crypt_no_auth_unaligned(ByteView input, const Nonce& nonce,
                                                                   const SharedSecret& secret) const;

 private:
  CryptoSystemPtr system_;
};

}  // namespace brisel
