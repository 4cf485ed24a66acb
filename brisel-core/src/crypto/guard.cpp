/*
 * Runs cryptosystem operations on the calling task or as CPU pool jobs and passes their results
 * back. Short operations run in place and then yield, signing and verifying use the pool, and the
 * ciphers choose by input size through guard_dispatch_for_size. A pool job captures the system
 * pointer, the keys and copies of its buffers, so it touches neither the guard nor the caller's
 * memory. Operations that write to a caller's buffer therefore work on a copy in the pool and
 * write the outcome back after the await.
 */
#include "brisel-core/src/crypto/guard.hpp"

#include <algorithm>

#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace asio = boost::asio;

namespace {

// Pool jobs own copies of what they read: a task that stops waiting leaves its job running with
// data of its own, and the late result is dropped.
Bytes own(ByteView v) { return Bytes(v.begin(), v.end()); }

// A copy of data that may be secret (a plaintext, a table row before or after its cipher): wiped
// before its storage goes back to the heap.
void wipe(Bytes& b) {
  // The test keeps a null data() of an empty vector away from secure_wipe. Only size() bytes are
  // wiped, not spare capacity, so wipe before shrinking a buffer.
  if (!b.empty()) secure_wipe(b.data(), b.size());
}

}  // namespace

// Both limits are exclusive: 1023 is Inline, 1024 and 8191 are InlineThenYield, 8192 is CpuPool.
// The cipher methods ask this only whether to use the pool and pass the same two constants to
// run_by_size for the rest.
GuardDispatch guard_dispatch_for_size(std::size_t size) {
  if (size < kGuardInlineLimit) return GuardDispatch::Inline;
  if (size < kGuardYieldLimit) return GuardDispatch::InlineThenYield;
  return GuardDispatch::CpuPool;
}

CryptoGuard::CryptoGuard(CryptoSystemPtr system) : system_(std::move(system)) {}

asio::awaitable<APIResult<SharedSecret>> CryptoGuard::cached_dh(const PublicKey& key, const SecretKey& secret) const {
  // The lambda captures by reference, which works because this coroutine's frame stays alive
  // across the co_await. The frame holds only references to key and secret, so the caller's
  // objects must last until the result is back.
  co_return co_await run_inline_then_yield([&] { return system_->cached_dh(key, secret); });
}

asio::awaitable<APIResult<SharedSecret>> CryptoGuard::derive_shared_secret(ByteView password, ByteView salt) const {
  co_return co_await run_inline_then_yield([&] { return system_->derive_shared_secret(password, salt); });
}

asio::awaitable<Nonce> CryptoGuard::random_nonce() const {
  co_return co_await run_inline_then_yield([&] { return system_->random_nonce(); });
}

asio::awaitable<SharedSecret> CryptoGuard::random_shared_secret() const {
  co_return co_await run_inline_then_yield([&] { return system_->random_shared_secret(); });
}

asio::awaitable<KeyPair> CryptoGuard::generate_keypair() const {
  co_return co_await run_inline_then_yield([&] { return system_->generate_keypair(); });
}

// Does not look at data.size(), unlike the ciphers below: a hash of any length runs on the calling
// task.
asio::awaitable<HashDigest> CryptoGuard::generate_hash(ByteView data) const {
  co_return co_await run_inline_then_yield([&] { return system_->generate_hash(data); });
}

asio::awaitable<APIResult<bool>> CryptoGuard::validate_keypair(const PublicKey& key, const SecretKey& secret) const {
  co_return co_await run_inline_then_yield([&] { return system_->validate_keypair(key, secret); });
}

// The pool forms are plain functions returning the awaitable: each job is built with its own
// copies here, outside any coroutine frame, and the caller awaits it at once.

asio::awaitable<APIResult<Signature>> CryptoGuard::sign(const PublicKey& key, const SecretKey& secret,
                                                        ByteView data) const {
  // The init capture copies the pointer instead of capturing this, so the job stays valid even if
  // the guard is destroyed while it runs.
  return run_on_cpu_pool([system = system_, key, secret, data = own(data)] { return system->sign(key, secret, data); });
}

namespace {

// Copies the whole buffer, not just the signed range, so that start, end and index mean the same
// in the copy as in the caller's buffer.
asio::awaitable<APIResult<Bytes>> sign_copy_on_pool(const CryptoSystemPtr& system, const PublicKey& key,
                                                    const SecretKey& secret, ByteView buffer, std::size_t start,
                                                    std::size_t end, std::size_t index) {
  return run_on_cpu_pool([system, key, secret, copy = own(buffer), start, end, index]() mutable -> APIResult<Bytes> {
    auto r = system->sign_in_place(key, secret, copy, start, end, index);
    if (!r) return Err(r.error());
    // A captured variable is not moved implicitly on return; without std::move the buffer would be
    // copied once more.
    return std::move(copy);
  });
}

asio::awaitable<APIResult<Bytes>> seal_copy_on_pool(const CryptoSystemPtr& system, ByteView buffer, const Nonce& nonce,
                                                    const SharedSecret& secret, ByteView associated_data) {
  return run_on_cpu_pool(
      [system, copy = own(buffer), nonce, secret, ad = own(associated_data)]() mutable -> APIResult<Bytes> {
        auto r = system->encrypt_in_place_aead(copy, nonce, secret, ad);
        if (!r) {
          // After a failure the copy may still hold plaintext. On success it has become ciphertext
          // and is moved out instead.
          wipe(copy);
          return Err(r.error());
        }
        return std::move(copy);
      });
}

// The output length is passed separately so that the cipher sees the same pair of sizes as in the
// inline path and judges a mismatch itself. The cipher has no direction, so input and output may
// each be the plaintext and both copies are treated as secret.
asio::awaitable<APIResult<Bytes>> stream_on_pool(const CryptoSystemPtr& system, ByteView input, std::size_t out_len,
                                                 const Nonce& nonce, const SharedSecret& secret) {
  return run_on_cpu_pool([system, in = own(input), out_len, nonce, secret]() mutable -> APIResult<Bytes> {
    Bytes result(out_len);
    auto r = system->crypt_b2b_no_auth(in, result, nonce, secret);
    // Wiped before the result is examined, so that success and failure are both covered.
    wipe(in);
    if (!r) {
      wipe(result);
      return Err(r.error());
    }
    return result;
  });
}

}  // namespace

// On error the caller's buffer is left unchanged. It must stay alive and unmodified during the
// await: bytes changed meanwhile would stay changed, yet the signature would cover the old ones.
asio::awaitable<APIResult<void>> CryptoGuard::sign_in_place(const PublicKey& key, const SecretKey& secret,
                                                            std::span<std::uint8_t> buffer, std::size_t start,
                                                            std::size_t end, std::size_t index) const {
  // The job signs its own copy; the signature is written back once the caller has it again.
  auto signed_copy = co_await sign_copy_on_pool(system_, key, secret, buffer, start, end, index);
  if (!signed_copy) co_return Err(signed_copy.error());
  // Only the 64 signature bytes are written back, so buffer must hold at least index + 64 bytes. A
  // 130-byte receipt signed with index 66 gets bytes 66 to 129.
  std::copy_n(signed_copy->begin() + static_cast<std::ptrdiff_t>(index), 64, buffer.begin() + static_cast<std::ptrdiff_t>(index));
  co_return APIResult<void>{};
}

asio::awaitable<APIResult<bool>> CryptoGuard::verify(const PublicKey& key, ByteView data,
                                                     const Signature& signature) const {
  // A signature that does not match is a false value, while an error means the check could not be
  // made; callers have to test both.
  return run_on_cpu_pool(
      [system = system_, key, data = own(data), signature] { return system->verify(key, data, signature); });
}

asio::awaitable<APIResult<Bytes>> CryptoGuard::decrypt_aead(ByteView ciphertext, const Nonce& nonce,
                                                            const SharedSecret& secret, ByteView associated_data) const {
  // This is a plain function that returns before the work is awaited, so the lambda captures by
  // value: references to the parameters would dangle. The nonce and secret are copied, but the
  // views still point to the caller's bytes and this must stay alive.
  if (guard_dispatch_for_size(ciphertext.size()) != GuardDispatch::CpuPool)
    return run_by_size(ciphertext.size(), kGuardInlineLimit, kGuardYieldLimit,
                       [=, this] { return system_->decrypt_aead(ciphertext, nonce, secret, associated_data); });
  return run_on_cpu_pool([system = system_, ct = own(ciphertext), nonce, secret, ad = own(associated_data)] {
    return system->decrypt_aead(ct, nonce, secret, ad);
  });
}

asio::awaitable<APIResult<Bytes>> CryptoGuard::encrypt_aead(ByteView plaintext, const Nonce& nonce,
                                                            const SharedSecret& secret, ByteView associated_data) const {
  // Only the plaintext length counts for the choice; a long associated_data does not move a short
  // plaintext to the pool.
  if (guard_dispatch_for_size(plaintext.size()) != GuardDispatch::CpuPool)
    return run_by_size(plaintext.size(), kGuardInlineLimit, kGuardYieldLimit,
                       [=, this] { return system_->encrypt_aead(plaintext, nonce, secret, associated_data); });
  return run_on_cpu_pool([system = system_, pt = own(plaintext), nonce, secret, ad = own(associated_data)]() mutable {
    auto sealed = system->encrypt_aead(pt, nonce, secret, ad);
    // The job's plaintext copy is wiped whether or not sealing succeeded; sealed is a separate
    // buffer.
    wipe(pt);
    return sealed;
  });
}

asio::awaitable<APIResult<void>> CryptoGuard::encrypt_in_place_aead(Bytes& buffer, const Nonce& nonce,
                                                                    const SharedSecret& secret,
                                                                    ByteView associated_data) const {
  if (guard_dispatch_for_size(buffer.size()) != GuardDispatch::CpuPool) {
    co_return co_await run_by_size(buffer.size(), kGuardInlineLimit, kGuardYieldLimit,
                                   [&] { return system_->encrypt_in_place_aead(buffer, nonce, secret, associated_data); });
  }
  auto sealed = co_await seal_copy_on_pool(system_, buffer, nonce, secret, associated_data);
  // Returning here leaves the caller's buffer with its plaintext, since only the copy was worked
  // on.
  if (!sealed) co_return Err(sealed.error());
  // The wipe has to come before the assignment, which releases the old storage with the plaintext
  // in it. The buffer then owns different storage, so earlier pointers or views into it are no
  // longer valid.
  wipe(buffer);
  buffer = std::move(*sealed);
  co_return APIResult<void>{};
}

asio::awaitable<APIResult<void>> CryptoGuard::crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output,
                                                                const Nonce& nonce, const SharedSecret& secret) const {
  if (guard_dispatch_for_size(input.size()) != GuardDispatch::CpuPool) {
    co_return co_await run_by_size(input.size(), kGuardInlineLimit, kGuardYieldLimit,
                                   [&] { return system_->crypt_b2b_no_auth(input, output, nonce, secret); });
  }
  auto out = co_await stream_on_pool(system_, input, output.size(), nonce, secret);
  if (!out) co_return Err(out.error());
  // out has exactly output.size() bytes, so the copy fills output completely. When the job fails,
  // output is not touched.
  std::copy(out->begin(), out->end(), output.begin());
  wipe(*out);
  co_return APIResult<void>{};
}

asio::awaitable<APIResult<Bytes>> CryptoGuard::crypt_no_auth_unaligned(ByteView input, const Nonce& nonce,
                                                                       const SharedSecret& secret) const {
  if (guard_dispatch_for_size(input.size()) != GuardDispatch::CpuPool)
    return run_by_size(input.size(), kGuardInlineLimit, kGuardYieldLimit,
                       [=, this] { return system_->crypt_no_auth_unaligned(input, nonce, secret); });
  // The input may be plaintext, as the same call serves both directions, so the job wipes its copy
  // after use.
  return run_on_cpu_pool([system = system_, in = own(input), nonce, secret]() mutable {
    auto out = system->crypt_no_auth_unaligned(in, nonce, secret);
    wipe(in);
    return out;
  });
}

}  // namespace brisel
