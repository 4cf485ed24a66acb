// Arbitrary bytes into the envelope reader (its header read alone too) and the body decoder. The first byte picks the path:
// even: the bytes are a received envelope; odd: the bytes are a body's compressed form, sealed into a
// valid envelope first, so the decryption and decompression steps see them.
#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"

namespace fuzz_envelope_decode {

namespace {

using namespace brisel;

struct Fixture {
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::shared_ptr<Crypto> crypto;
  KeyPair sender;
  KeyPair recipient;
  SharedSecret body_key;
  Fixture() {
    registry.register_component<Crypto>();
    crypto = registry.lookup<Crypto>();
    const auto& brs0 = standalone_brs0();
    sender = brs0.generate_keypair();
    recipient = brs0.generate_keypair();
    body_key = brs0.compute_dh(keypair_public_key(recipient), keypair_secret_key(sender)).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

Bytes seal_raw(const Fixture& f, ByteView compressed) {
  const auto& brs0 = standalone_brs0();
  const Nonce nonce(Bytes(24, 0x11));
  const std::size_t n = compressed.size() + ENV0_MIN_ENVELOPE_SIZE;
  Bytes out(n, 0);
  std::copy_n(kEnvelopeMagicEnv0.bytes.begin(), 4, out.begin());
  std::copy_n(CRYPTO_KIND_BRS0.bytes.begin(), 4, out.begin() + 4);
  out[8] = static_cast<std::uint8_t>(n);
  out[9] = static_cast<std::uint8_t>(n >> 8);
  std::copy(nonce.bytes.begin(), nonce.bytes.end(), out.begin() + 18);
  std::copy(f.sender.value.key.bytes.begin(), f.sender.value.key.bytes.end(), out.begin() + 42);
  std::copy(f.recipient.value.key.bytes.begin(), f.recipient.value.key.bytes.end(), out.begin() + 74);
  (void)brs0.crypt_b2b_no_auth(compressed, std::span(out.data() + 106, compressed.size()), nonce, f.body_key);
  (void)brs0.sign_in_place(keypair_public_key(f.sender), keypair_secret_key(f.sender), out, 0, n - 64, n - 64);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const ByteView input(data + 1, size - 1);
  Bytes envelope_bytes;
  if ((data[0] & 1) == 0) {
    envelope_bytes.assign(input.begin(), input.end());
  } else {
    if (input.size() + ENV0_MIN_ENVELOPE_SIZE > ENV0_MAX_ENVELOPE_SIZE) return 0;
    envelope_bytes = seal_raw(f, input);
  }
  // The header read that judges an envelope before its signature agrees with the whole reader.
  auto header = Envelope::read_unverified_header(*f.crypto, envelope_bytes, std::nullopt);
  if (!header && header.error().message().size() > 256) __builtin_trap();
  auto env = run(Envelope::from_signed_data(*f.crypto, envelope_bytes, std::nullopt));
  if (env && (!header || !(*header == *env))) __builtin_trap();
  if (!env) return 0;
  auto body = run(Envelope::decrypt_body(*env, *f.crypto, envelope_bytes, keypair_secret_key(f.recipient), std::nullopt));
  if (body && body->size() > ENV0_MAX_ENVELOPE_SIZE) __builtin_trap();
  // Failures carry a bounded text, never the whole input.
  if (!body && body.error().message().size() > 256) __builtin_trap();
  return 0;
}

}  // namespace fuzz_envelope_decode
