#pragma once
// Shared pieces of the RPC coder tests: keys, a signed peer, a signed value, receipts, the
// stand-in peer-info check and helpers that write one struct as a message root and read it back.
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"

namespace brisel::rpc_test {

namespace rs = rpc_schema;

inline const Brs0CryptoSystem& brs0() {
  static const Brs0CryptoSystem system;
  return system;
}

inline Bytes filled(std::size_t n, std::uint8_t v = 0x5a) { return Bytes(n, v); }

inline DialInfo udp_dial(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return DialInfo{DialInfoUDP{SocketAddress{Address::ipv4(ip), port}}};
}

inline NodeInfo sample_node_info(const KeyPair& key) {
  return node_info_new(1700000000000000, {FourCC{"ENV0"}}, {CryptoInfo{CRYPTO_KIND_BRS0, key.value.key}},
                       {FourCC{"ZZZ0"}, FourCC{"ZZZ1"}}, ProtocolTypeSet::all(), AddressTypeSet::all(),
                       {DialInfoDetail{DialInfoClass::Direct, udp_dial({10, 0, 0, 1}, 5150)}}, {});
}

// A peer signed by a fresh key pair.
inline PeerInfoPtr sample_peer() {
  const KeyPair key = brs0().generate_keypair();
  return std::make_shared<const PeerInfo>(testing::make_signed_peer_info(sample_node_info(key), key));
}

inline SignedValueData sample_value(std::uint32_t seq = 7, std::size_t data_len = 16) {
  const KeyPair writer = brs0().generate_keypair();
  auto v = EncryptedValueData::create(seq, filled(data_len), keypair_public_key(writer), filled(24, 1));
  return SignedValueData{*v, Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64, 3))}};
}

inline SignedValueDescriptor sample_descriptor() {
  return SignedValueDescriptor{PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 9))}, Bytes{'D', 'F', 'L', 'T', 1, 0},
                               Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64, 4))}};
}

inline OpaqueRecordKey sample_record_key() { return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(filled(32, 2))}; }

// A context over a stand-in check that takes node infos as valid in both domains.
struct CoderFixture : ::testing::Test {
  testing::StandInPeerInfoVerifier verifier;
  RPCReadContext context{verifier, RoutingDomain::PublicInternet};
};

// Writes a struct with `write(builder)` as the root of a message, returns the single-segment bytes.
template <class T, class F>
Bytes write_root(F&& write) {
  capnp::MallocMessageBuilder message;
  write(message.initRoot<T>());
  auto bytes = message_to_single_segment_bytes(message);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : Bytes{};
}

// Reads the bytes' root as T and hands it to `read`, turning a runtime failure into Protocol.
template <class T, class F>
auto read_root(const Bytes& bytes, F&& read) -> decltype(read(std::declval<typename T::Reader>())) {
  auto message = message_reader_from_bytes(bytes);
  if (!message) return Err(message.error());
  return capnp_guard([&] { return read((*message)->root<T>()); });
}

inline std::string kind_and_text(const RPCError& e) { return std::string(kind_name(e.kind())) + ":" + e.message(); }

template <class T>
std::string outcome(const RPCResult<T>& r) {
  return r ? std::string("ok") : kind_and_text(r.error());
}

}  // namespace brisel::rpc_test
