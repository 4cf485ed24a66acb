#pragma once
// Helpers of the network manager tests: a peer identity that seals envelopes and receipts for a
// node under test, and small byte helpers.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <string_view>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/crypto/receipt/receipt.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/nm_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::nmtest {

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A node identity outside the node under test (its own keys; the node's Crypto does the work).
struct Peer {
  std::shared_ptr<Crypto> crypto;
  KeyPair keys;
  explicit Peer(const std::shared_ptr<Crypto>& c) : crypto(c), keys(c->get(CRYPTO_KIND_BRS0)->generate_keypair()) {}
  NodeId id() const { return NodeId{keys.kind, BareNodeId(keys.value.key.bytes)}; }
  SecretKey secret() const { return SecretKey{keys.kind, BareSecretKey(keys.value.secret.bytes)}; }

  // A sealed envelope from this peer.
  boost::asio::awaitable<Bytes> seal(NodeId recipient, ByteView body, Timestamp ts, NetworkKey key = std::nullopt) const {
    auto system = crypto->get(CRYPTO_KIND_BRS0);
    auto env = Envelope::try_new(*crypto, CRYPTO_KIND_BRS0, ts, system->random_nonce(), id(), recipient);
    auto out = co_await to_encrypted_data(*env, *crypto, body, secret(), key);
    co_return std::move(*out);
  }

  // An envelope whose body deciphers to exactly `plaintext` (no compression step of its own).
  Bytes seal_raw(const NodeId& recipient, ByteView plaintext, Timestamp ts) const {
    auto system = crypto->get(CRYPTO_KIND_BRS0);
    const std::size_t n = ENV0_MIN_ENVELOPE_SIZE + plaintext.size();
    Bytes out(n, 0);
    std::memcpy(out.data(), "ENV0", 4);
    std::memcpy(out.data() + 4, CRYPTO_KIND_BRS0.bytes.data(), 4);
    out[8] = static_cast<std::uint8_t>(n & 0xff);
    out[9] = static_cast<std::uint8_t>(n >> 8);
    for (int i = 0; i < 8; ++i) out[10 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
    const Nonce nonce = system->random_nonce();
    std::memcpy(out.data() + 18, nonce.bytes.data(), 24);
    std::memcpy(out.data() + 42, keys.value.key.bytes.data(), 32);
    std::memcpy(out.data() + 74, recipient.value.bytes.data(), 32);
    auto dh = system->cached_dh(PublicKey{recipient.kind, BarePublicKey(recipient.value.bytes)}, secret());
    auto cipher = system->crypt_no_auth_unaligned(plaintext, nonce, *dh);
    std::memcpy(out.data() + 106, cipher->data(), cipher->size());
    auto sig = system->sign(PublicKey{keys.kind, BarePublicKey(keys.value.key.bytes)}, secret(),
                            ByteView(out.data(), n - 64));
    std::memcpy(out.data() + n - 64, sig->value.bytes.data(), 64);
    return out;
  }

  boost::asio::awaitable<Bytes> receipt(const Nonce& nonce, ByteView extra) const {
    auto r = Receipt::try_new(*crypto, CRYPTO_KIND_BRS0, nonce, id(), extra);
    auto out = co_await to_signed_data(*r, *crypto, secret());
    co_return std::move(*out);
  }
};

// Waits on the test thread (never a runtime thread) until `done` holds or `limit` passes: every
// captured log line and every call into a double wakes it to check again.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return testing::test_notifier().wait_until(done, limit);
}

inline Address v6(std::uint8_t last) {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return Address::ipv6(o);
}
inline Address v4(std::uint8_t last) { return Address::ipv4({10, 0, 0, last}); }

}  // namespace brisel::nmtest
