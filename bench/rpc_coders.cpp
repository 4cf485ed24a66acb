// The RPC coders against plain Cap'n Proto code building and reading the same messages: a FindNodeA
// answer carrying 20 signed peers and an AppCallQ question carrying 32 KiB. The ratios coder/raw
// are the figures to watch.
//  - Encode: the coder goes from the operation record to single-segment bytes; the raw side sets
//    the same fields from the same values and writes the builder's segments as they are.
//  - Decode: the coder reads the bytes back into an operation record, through a peer-info check
//    that decodes each node-info message and accepts it without verifying signatures (their cost
//    is the signature scheme's, not the coder's); the raw side copies every field the record holds
//    out of the same bytes, the nested node-info messages read field by field.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/testing/accepting_peer_info_check.hpp"

namespace bench_rpc_coders {
namespace {

using namespace brisel;
namespace rs = rpc_schema;

// Each peer's number ends up in one address octet through a cast to uint8_t, so above 255 the
// numbers would wrap and peers would repeat addresses and timestamps.
constexpr std::size_t kPeers = 20;
// Counts the payload alone. The encoded question is larger, and throughput is reckoned from that
// larger size.
constexpr std::size_t kAppCallBytes = 32768;

// Encodes the record into a Cap'n Proto message of its own. Any failure aborts, since the fixture
// would have nothing valid to measure.
Bytes node_info_message(const NodeInfo& info) {
  capnp::MallocMessageBuilder message;
  if (!encode_node_info(info, message.initRoot<rs::NodeInfo>())) std::abort();
  auto bytes = message_to_single_segment_bytes(message);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

// A peer as a find-node answer carries it: one BRS0 key, one UDP dial info, signed.
PeerInfoPtr signed_peer(const Brs0CryptoSystem& brs0, std::uint8_t n) {
  const KeyPair key = brs0.generate_keypair();
  NodeInfo info = node_info_new(
      1700000000000000 + n, {FourCC{"ENV0"}}, {CryptoInfo{CRYPTO_KIND_BRS0, key.value.key}},
      {FourCC{"ZZZ0"}, FourCC{"ZZZ1"}, FourCC{"ZZZ2"}}, ProtocolTypeSet::all(), AddressTypeSet::all(),
      {DialInfoDetail{DialInfoClass::Direct, DialInfo{DialInfoUDP{SocketAddress{Address::ipv4({10, 0, 0, n}), 5150}}}}},
      {});
  // Must come before the return, which moves info away. The same bytes are signed and then stored
  // in the peer, so the signature covers exactly what the answer carries.
  Bytes message = node_info_message(info);
  auto sig = brs0.sign(keypair_public_key(key), keypair_secret_key(key), message);
  if (!sig) std::abort();
  SignatureGroup signatures;
  typed_key_group_add(signatures, std::move(*sig));
  NodeIdGroup node_ids;
  // The node id is built straight from the public key's bytes, under the key's own kind.
  typed_key_group_add(node_ids, NodeId{key.kind, BareNodeId(key.value.key.bytes)});
  return std::make_shared<const PeerInfo>(
      PeerInfo{RoutingDomain::PublicInternet, std::move(node_ids), std::move(info), std::move(message), std::move(signatures)});
}

// Holds each message twice, as an operation record for the encoders and as coder-written bytes for
// the decoders, so both sides of every comparison start from the same input.
struct Fixture {
  std::vector<PeerInfoPtr> peers;
  RPCOperation find_node_a;
  RPCOperation app_call_q;
  Bytes find_node_a_bytes;
  Bytes app_call_q_bytes;
  // Must stay declared before context: members are initialised in declaration order, and context
  // is built from this object.
  testing::AcceptingPeerInfoCheck check;
  RPCReadContext context{check, RoutingDomain::PublicInternet};

  Fixture() {
    const Brs0CryptoSystem brs0;
    // The index is shifted by one, so the 20 peers are numbered 1 to 20 and no address ends in 0.
    for (std::size_t i = 0; i < kPeers; ++i) peers.push_back(signed_peer(brs0, static_cast<std::uint8_t>(i + 1)));
    // The peers also stay in the fixture, where raw_encode_find_node_a reads them directly instead
    // of unpacking the answer.
    auto answer = RPCOperationFindNodeA::create(peers);
    auto call = RPCOperationAppCallQ::create(Bytes(kAppCallBytes, 0x33));
    if (!answer || !call) std::abort();
    find_node_a = RPCOperation{0x0123456789abcdefULL, {}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{*answer}}}};
    // The operation id is taken from whatever this call puts in the record; raw_encode_app_call_q
    // copies it from there, so both encoders write the same one.
    app_call_q = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {*call}}, {});
    auto a = encode_operation_to_bytes(find_node_a);
    auto q = encode_operation_to_bytes(app_call_q);
    if (!a || !q) std::abort();
    find_node_a_bytes = std::move(*a);
    app_call_q_bytes = std::move(*q);
    // Both sides must read what the coder wrote.
    auto back = decode_operation_from_bytes(find_node_a_bytes, context);
    // Compares the whole record, so a field lost or changed on the way through the coder stops the
    // program before anything is timed.
    if (!back || !(*back == find_node_a)) std::abort();
  }
};

// The static is built once, on the first call. Each benchmark calls this before its timed loop,
// which keeps key generation, signing and the first encoding out of the figures.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// ---- plain Cap'n Proto ----

Bytes raw_flat(capnp::MessageBuilder& message) {
  // A builder that outgrows its first segment goes on in further ones. This call copies them all,
  // behind a segment table, into one array, and the return below copies that array again into
  // Bytes.
  auto flat = capnp::messageToFlatArray(message);
  auto b = flat.asBytes();
  return Bytes(b.begin(), b.end());
}

// The Data reader is only a view; setValue copies the bytes into the message, so value need not
// outlive the call.
void raw_set_key(rs::TypedKey::Builder b, std::uint32_t kind, ByteView value) {
  b.setKind(kind);
  b.setValue(capnp::Data::Reader(value.data(), value.size()));
}

Bytes raw_encode_find_node_a(const Fixture& f) {
  capnp::MallocMessageBuilder message;
  auto op = message.initRoot<rs::Operation>();
  op.setOpId(f.find_node_a.op_id);
  // A Cap'n Proto list gets its length when it is initialised and cannot grow afterwards, so the
  // peer count is passed here.
  auto list = op.initKind().initAnswer().initDetail().initFindNodeA().initPeers(static_cast<unsigned>(f.peers.size()));
  for (unsigned i = 0; i < f.peers.size(); ++i) {
    const PeerInfo& p = *f.peers[i];
    auto out = list[i];
    // The node info goes in as the bytes encoded when the fixture was built. Neither its fields
    // nor its signatures are worked out again, so this step costs one copy.
    out.setNodeInfoMessage(capnp::Data::Reader(p.node_info_message.data(), p.node_info_message.size()));
    auto sigs = out.initSignatures(static_cast<unsigned>(p.signatures.size()));
    unsigned j = 0;
    for (const auto& s : p.signatures) {
      raw_set_key(sigs[j++], four_cc_to_u32(s.kind), s.value.view());
    }
  }
  return raw_flat(message);
}

Bytes raw_encode_app_call_q(const Fixture& f) {
  // Binds a reference into the fixture, so the payload is not copied here. std::get throws if the
  // record ever holds another kind of operation.
  const auto& call = std::get<RPCOperationAppCallQ>(std::get<RPCQuestion>(f.app_call_q.kind.value).detail.value);
  capnp::MallocMessageBuilder message;
  auto op = message.initRoot<rs::Operation>();
  op.setOpId(f.app_call_q.op_id);
  auto q = op.initKind().initQuestion();
  q.initRespondTo().setSender();
  // First of three copies of the 32 KiB payload on this path: into the builder here, then into the
  // flat array and into Bytes in raw_flat.
  q.initDetail().initAppCallQ().setMessage(capnp::Data::Reader(call.message.data(), call.message.size()));
  return raw_flat(message);
}

// What the raw reader keeps of one peer: the same values the coder's record holds.
struct RawPeer {
  Bytes message;
  std::uint64_t timestamp = 0;
  std::vector<std::uint32_t> envelopes, capabilities, protocols, address_types;
  std::vector<std::pair<std::uint32_t, Bytes>> keys, signatures;
  // The number is a mix of class, protocol and port, not a key to look up; the bytes are the IPv4
  // address.
  std::vector<std::pair<std::uint32_t, Bytes>> dial_infos;
};

// FlatArrayMessageReader takes an array of words, so the bytes are copied into one. The division
// drops a trailing partial word (20 bytes would give 2 words, 16 bytes copied), which loses
// nothing from a serialized message, as that is a whole number of words. The caller must keep the
// result alive while a reader uses it.
kj::Array<capnp::word> aligned_words(ByteView bytes) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
  return words;
}

template <class List>
std::vector<std::uint32_t> raw_u32s(List list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (std::uint32_t v : list) out.push_back(v);
  return out;
}

// Works at two levels: the signatures come from the outer message, the other fields from the
// node-info message nested in it as bytes. Everything is copied into the result, because the inner
// words are freed on return.
RawPeer raw_read_peer(rs::PeerInfo::Reader in) {
  RawPeer p;
  auto data = in.getNodeInfoMessage();
  p.message.assign(data.begin(), data.end());
  // Both getValue() calls give views of the same message bytes, so begin from one and end from the
  // other still form one range.
  for (auto s : in.getSignatures()) p.signatures.emplace_back(s.getKind(), Bytes(s.getValue().begin(), s.getValue().end()));
  auto words = aligned_words(p.message);
  capnp::FlatArrayMessageReader inner(words);
  auto info = inner.getRoot<rs::NodeInfo>();
  p.timestamp = info.getTimestamp();
  p.envelopes = raw_u32s(info.getEnvelopeSupport());
  for (auto c : info.getCryptoInfoList()) {
    auto key = c.getPublicKey().getValue();
    p.keys.emplace_back(c.getKind(), Bytes(key.begin(), key.end()));
  }
  p.capabilities = raw_u32s(info.getCapabilities());
  p.protocols = raw_u32s(info.getOutboundProtocols());
  p.address_types = raw_u32s(info.getAddressTypes());
  for (auto d : info.getDialInfoDetailList()) {
    // as<>() is told the type and no protocol or address tag is looked at first. This holds for
    // the fixture's peers; another kind of dial info in signed_peer would need a branch here.
    auto sa = d.getDialInfo().getBody().as<rs::DialInfoUDP>().getSocketAddress();
    const std::uint32_t v4 = sa.getAddress().getValue().as<rs::AddressIPV4>().getAddr();
    // Splits the address from the highest byte down: 0x0A000001 becomes 10, 0, 0, 1.
    Bytes addr{static_cast<std::uint8_t>(v4 >> 24), static_cast<std::uint8_t>(v4 >> 16), static_cast<std::uint8_t>(v4 >> 8),
               static_cast<std::uint8_t>(v4)};
    // XOR folds three values into one number, so each of them has to be read though only the mix
    // is kept.
    p.dial_infos.emplace_back(d.getClass() ^ d.getDialInfo().getProtocol() ^ sa.getPort(), std::move(addr));
  }
  return p;
}

// Goes straight to the find-node answer without testing which kind of operation the message holds,
// so it suits only the fixture's bytes.
std::vector<RawPeer> raw_decode_find_node_a(ByteView bytes) {
  auto words = aligned_words(bytes);
  capnp::FlatArrayMessageReader message(words);
  auto op = message.getRoot<rs::Operation>();
  std::vector<RawPeer> out;
  // The id is not part of the returned peers; without this the compiler could drop the read, and
  // the raw side would do less work than the coder.
  benchmark::DoNotOptimize(op.getOpId());
  for (auto peer : op.getKind().getAnswer().getDetail().getFindNodeA().getPeers()) out.push_back(raw_read_peer(peer));
  return out;
}

Bytes raw_decode_app_call_q(ByteView bytes) {
  auto words = aligned_words(bytes);
  capnp::FlatArrayMessageReader message(words);
  auto op = message.getRoot<rs::Operation>();
  benchmark::DoNotOptimize(op.getOpId());
  auto data = op.getKind().getQuestion().getDetail().getAppCallQ().getMessage();
  // The reader's data points into words, which is freed on return, so the payload has to be copied
  // out.
  return Bytes(data.begin(), data.end());
}

// ---- benchmarks ----

// Runs `body` once per iteration and counts the message's bytes as processed.
template <class F>
void timed(benchmark::State& state, std::size_t message_bytes, F&& body) {
  // The body receives the state so that it can report a failed pass through SkipWithError.
  for (auto _ : state) body(state);
  // Coder and raw benchmarks of a message both pass the size of the coder's bytes, even if the raw
  // encoding differs in length, so their throughput ratio equals their time ratio.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_bytes));
}

void BM_FindNodeA20_EncodeCoder(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.find_node_a_bytes.size(), [&](benchmark::State&) {
    // The result is destroyed at the end of each pass, so the time includes freeing it as well as
    // building it; the same goes for the other benchmarks here.
    auto bytes = encode_operation_to_bytes(f.find_node_a);
    benchmark::DoNotOptimize(bytes);
  });
}
ZANTLE_BENCHMARK(BM_FindNodeA20_EncodeCoder);

void BM_FindNodeA20_EncodeRaw(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.find_node_a_bytes.size(), [&](benchmark::State&) {
    auto bytes = raw_encode_find_node_a(f);
    benchmark::DoNotOptimize(bytes);
  });
}
ZANTLE_BENCHMARK(BM_FindNodeA20_EncodeRaw);

void BM_FindNodeA20_DecodeCoder(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.find_node_a_bytes.size(), [&](benchmark::State& s) {
    // Runs the accepting check once more for the peers on every pass, so decoding the nested
    // node-info messages is part of the time.
    auto op = decode_operation_from_bytes(f.find_node_a_bytes, f.context);
    if (!op) s.SkipWithError("decode failed");
    benchmark::DoNotOptimize(op);
  });
}
ZANTLE_BENCHMARK(BM_FindNodeA20_DecodeCoder);

void BM_FindNodeA20_DecodeRaw(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.find_node_a_bytes.size(), [&](benchmark::State& s) {
    auto peers = raw_decode_find_node_a(f.find_node_a_bytes);
    // Looks only at the number of peers, which keeps the check cheap inside the timed loop; field
    // values are not compared.
    if (peers.size() != kPeers) s.SkipWithError("raw read lost peers");
    benchmark::DoNotOptimize(peers);
  });
}
ZANTLE_BENCHMARK(BM_FindNodeA20_DecodeRaw);

void BM_AppCallQ32KiB_EncodeCoder(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.app_call_q_bytes.size(), [&](benchmark::State&) {
    auto bytes = encode_operation_to_bytes(f.app_call_q);
    benchmark::DoNotOptimize(bytes);
  });
}
ZANTLE_BENCHMARK(BM_AppCallQ32KiB_EncodeCoder);

void BM_AppCallQ32KiB_EncodeRaw(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.app_call_q_bytes.size(), [&](benchmark::State&) {
    auto bytes = raw_encode_app_call_q(f);
    benchmark::DoNotOptimize(bytes);
  });
}
ZANTLE_BENCHMARK(BM_AppCallQ32KiB_EncodeRaw);

void BM_AppCallQ32KiB_DecodeCoder(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.app_call_q_bytes.size(), [&](benchmark::State& s) {
    auto op = decode_operation_from_bytes(f.app_call_q_bytes, f.context);
    if (!op) s.SkipWithError("decode failed");
    benchmark::DoNotOptimize(op);
  });
}
ZANTLE_BENCHMARK(BM_AppCallQ32KiB_DecodeCoder);

void BM_AppCallQ32KiB_DecodeRaw(benchmark::State& state) {
  const auto& f = fixture();
  timed(state, f.app_call_q_bytes.size(), [&](benchmark::State& s) {
    // Copies the payload twice, into aligned words and then into the returned Bytes, and both
    // copies are in the measured time.
    auto message = raw_decode_app_call_q(f.app_call_q_bytes);
    if (message.size() != kAppCallBytes) s.SkipWithError("raw read lost the message");
    benchmark::DoNotOptimize(message);
  });
}
ZANTLE_BENCHMARK(BM_AppCallQ32KiB_DecodeRaw);

}  // namespace
}  // namespace bench_rpc_coders
