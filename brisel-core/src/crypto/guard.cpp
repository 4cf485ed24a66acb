#include "brisel-core/src/crypto/guard.hpp"

#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace asio = boost::asio;

namespace {

// The CPU pool that takes the guard's heavy work. Kept behind this one function so the guard
// follows the process-wide pool wherever it lives.
asio::thread_pool::executor_type cpu_pool_executor() {
  static asio::thread_pool pool(std::max(2u, get_concurrency()));
  return pool.get_executor();
}

// Runs `f` on the CPU pool while the calling task waits, then resumes the task on its own
// executor. A broken invariant inside `f` reaches the caller as its exception.
template <class F>
auto on_cpu_pool(F f) -> asio::awaitable<decltype(f())> {
  using T = decltype(f());
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(cpu_pool_executor(), asio::use_awaitable));
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result.emplace(f());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

// Runs `f` now, then gives way once to the other ready tasks.
template <class F>
auto inline_then_yield(F f) -> asio::awaitable<decltype(f())> {
  auto result = f();
  co_await sleep(0);
  co_return result;
}

template <class F>
auto by_size(std::size_t size, F f) -> asio::awaitable<decltype(f())> {
  switch (guard_dispatch_for_size(size)) {
    case GuardDispatch::Inline:
      co_return f();
    case GuardDispatch::InlineThenYield:
      co_return co_await inline_then_yield(std::move(f));
    case GuardDispatch::CpuPool:
      break;
  }
  co_return co_await on_cpu_pool(std::move(f));
}

}  // namespace

GuardDispatch guard_dispatch_for_size(std::size_t size) {
  if (size < GUARD_INLINE_LIMIT) return GuardDispatch::Inline;
  if (size < GUARD_YIELD_LIMIT) return GuardDispatch::InlineThenYield;
  return GuardDispatch::CpuPool;
}

CryptoGuard::CryptoGuard(CryptoSystemPtr system) : system_(std::move(system)) {}

asio::awaitable<APIResult<SharedSecret>> CryptoGuard::cached_dh(const PublicKey& key, const SecretKey& secret) const {
  co_return co_await inline_then_yield([&] { return system_->cached_dh(key, secret); });
}

asio::awaitable<APIResult<SharedSecret>> CryptoGuard::derive_shared_secret(ByteView password, ByteView salt) const {
  co_return co_await inline_then_yield([&] { return system_->derive_shared_secret(password, salt); });
}

asio::awaitable<Nonce> CryptoGuard::random_nonce() const {
  co_return co_await inline_then_yield([&] { return system_->random_nonce(); });
}

asio::awaitable<SharedSecret> CryptoGuard::random_shared_secret() const {
  co_return co_await inline_then_yield([&] { return system_->random_shared_secret(); });
}

asio::awaitable<KeyPair> CryptoGuard::generate_keypair() const {
  co_return co_await inline_then_yield([&] { return system_->generate_keypair(); });
}

asio::awaitable<HashDigest> CryptoGuard::generate_hash(ByteView data) const {
  co_return co_await inline_then_yield([&] { return system_->generate_hash(data); });
}

asio::awaitable<APIResult<bool>> CryptoGuard::validate_keypair(const PublicKey& key, const SecretKey& secret) const {
  co_return co_await inline_then_yield([&] { return system_->validate_keypair(key, secret); });
}

asio::awaitable<APIResult<Signature>> CryptoGuard::sign(const PublicKey& key, const SecretKey& secret,
                                                        ByteView data) const {
  co_return co_await on_cpu_pool([&] { return system_->sign(key, secret, data); });
}

asio::awaitable<APIResult<void>> CryptoGuard::sign_in_place(const PublicKey& key, const SecretKey& secret,
                                                            std::span<std::uint8_t> buffer, std::size_t start,
                                                            std::size_t end, std::size_t index) const {
  co_return co_await on_cpu_pool([&] { return system_->sign_in_place(key, secret, buffer, start, end, index); });
}

asio::awaitable<APIResult<bool>> CryptoGuard::verify(const PublicKey& key, ByteView data,
                                                     const Signature& signature) const {
  co_return co_await on_cpu_pool([&] { return system_->verify(key, data, signature); });
}

asio::awaitable<APIResult<Bytes>> CryptoGuard::decrypt_aead(ByteView ciphertext, const Nonce& nonce,
                                                            const SharedSecret& secret, ByteView associated_data) const {
  co_return co_await by_size(ciphertext.size(),
                             [&] { return system_->decrypt_aead(ciphertext, nonce, secret, associated_data); });
}

asio::awaitable<APIResult<Bytes>> CryptoGuard::encrypt_aead(ByteView plaintext, const Nonce& nonce,
                                                            const SharedSecret& secret, ByteView associated_data) const {
  co_return co_await by_size(plaintext.size(),
                             [&] { return system_->encrypt_aead(plaintext, nonce, secret, associated_data); });
}

asio::awaitable<APIResult<void>> CryptoGuard::encrypt_in_place_aead(Bytes& buffer, const Nonce& nonce,
                                                                    const SharedSecret& secret,
                                                                    ByteView associated_data) const {
  co_return co_await by_size(buffer.size(),
                             [&] { return system_->encrypt_in_place_aead(buffer, nonce, secret, associated_data); });
}

asio::awaitable<APIResult<void>> CryptoGuard::crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output,
                                                                const Nonce& nonce, const SharedSecret& secret) const {
  co_return co_await by_size(input.size(), [&] { return system_->crypt_b2b_no_auth(input, output, nonce, secret); });
}

asio::awaitable<APIResult<Bytes>> CryptoGuard::crypt_no_auth_unaligned(ByteView input, const Nonce& nonce,
                                                                       const SharedSecret& secret) const {
  co_return co_await by_size(input.size(), [&] { return system_->crypt_no_auth_unaligned(input, nonce, secret); });
}

}  // namespace brisel
