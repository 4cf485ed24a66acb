// Arbitrary bytes into the socket probe's two body decoders and into the clear body of an envelope to
// no node. The first byte picks the path: bit 0 clear, the rest is a received datagram (each decoder
// on it, then the envelope header reader and the clear body); set, the rest is a body, written into
// an envelope to no node and read back. Bit 1 masks the envelope with a network key.
// A decoded nonce re-encodes to the very input; no input decodes as both bodies; only an envelope to
// no node has a clear body, and it is the bytes between header and signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/network_manager/types/socket_probe.hpp"

namespace fuzz_socket_probe_bodies {

namespace {

using namespace brisel;

struct Fixture {
  BriselComponentRegistry registry{BriselStartupOptions{}};
  std::shared_ptr<Crypto> crypto;
  KeyPair prober;
  NetworkKey network_key;
  Fixture() {
    registry.register_component<Crypto>();
    crypto = registry.lookup<Crypto>();
    prober = standalone_brs0().generate_keypair();
    network_key = SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32, 0x5a))};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void check_bodies(ByteView in) {
  const auto probe = decode_socket_probe_body(in);
  const auto reply = decode_socket_probe_reply_body(in);
  if (probe && reply) __builtin_trap();
  if (probe) {
    const Bytes again = encode_socket_probe_body(*probe);
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  }
  if (reply) {
    const Bytes again = encode_socket_probe_reply_body(*reply);
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  }
}

void read_received(const Fixture& f, ByteView in, const NetworkKey& key) {
  check_bodies(in);
  auto header = Envelope::read_unverified_header(*f.crypto, in, key);
  if (!header) return;
  auto body = Envelope::clear_body(*header, in);
  if (body.has_value() != is_socket_probe_recipient(header->bare_recipient_id)) __builtin_trap();
  if (!body) return;
  if (body->data() != in.data() + kEnv0HeaderSize || body->size() != in.size() - ENV0_MIN_ENVELOPE_SIZE) __builtin_trap();
  check_bodies(*body);
  (void)Envelope::verify_signature(*f.crypto, in, *header);
}

void write_and_read(const Fixture& f, ByteView body, const NetworkKey& key) {
  const NodeId sender{f.prober.kind, BareNodeId(f.prober.value.key.view())};
  auto envelope = Envelope::try_new(*f.crypto, CRYPTO_KIND_BRS0, 1'700'000'000'000'000, Nonce(Bytes(24, 0x11)), sender,
                                    NodeId{CRYPTO_KIND_BRS0, socket_probe_recipient()});
  if (!envelope) __builtin_trap();
  auto data = to_clear_data(*envelope, *f.crypto, body, keypair_secret_key(f.prober), key);
  const bool fits = body.size() + ENV0_MIN_ENVELOPE_SIZE <= ENV0_MAX_ENVELOPE_SIZE;
  if (data.has_value() != fits) __builtin_trap();
  if (!data) return;
  auto header = Envelope::read_unverified_header(*f.crypto, *data, key);
  if (!header || !(header->sender_id() == sender) || !is_socket_probe_recipient(header->bare_recipient_id)) __builtin_trap();
  if (!Envelope::verify_signature(*f.crypto, *data, *header)) __builtin_trap();
  auto clear = Envelope::clear_body(*header, *data);
  if (!clear || !std::equal(clear->begin(), clear->end(), body.begin(), body.end())) __builtin_trap();
  check_bodies(*clear);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const ByteView input(data + 1, size - 1);
  const NetworkKey key = (data[0] & 2) != 0 ? f.network_key : NetworkKey{};
  if ((data[0] & 1) == 0) {
    read_received(f, input, key);
  } else {
    write_and_read(f, input, key);
  }
  return 0;
}

}  // namespace fuzz_socket_probe_bodies
