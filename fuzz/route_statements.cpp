// libFuzzer target: a Route statement from a peer, end to end. The RPC processor decodes the body,
// the peer infos a route names go through the routing table's own check (not a stand-in), the
// layers sealed for this node open with its real key, and the next hop is looked up, registered and
// sent to; a journal stands in for the network. The first byte:
//  bits 0-1, what the rest is:
//   0: the whole message body as a peer sends it (a signed operation around any operation);
//   1: the plaintext of a safety-route hop (a RouteHop then tag 0, a PrivateRoute then tag 1),
//      sealed for this node under the sender's safety-route key;
//   2: the plaintext of a private-route hop (a RouteHop), sealed for this node under the private
//      route's key and carried behind the sender's safety route;
//   3: a hop built here (see `built_hop`): one byte of choices, then a NodeInfo message for a hop
//      named by its peer info, which is signed with a registered node's real key;
//  bits 2-3: the routed operation's sequencing; bit 4: this node offers no relaying.
// Whatever this node passes on is a Route statement with the sender's safety-route key, the
// routed operation's nonce, data and sequencing unchanged, and at most three signatures.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "fuzz/fuzz_temp_folder.hpp"
#include "fuzz/route_fuzz_support.hpp"
#include "rpc.capnp.h"

namespace fuzz_route_statements {
namespace {

using namespace brisel;

// The routing table whose peer-info check the processor uses, and the node under test.
struct Fixture {
  route_fuzz::RouteStoreNode table{"route-statement-fuzz"};
  RoutingTablePeerInfoVerifier check{*table.table};
  std::unique_ptr<testing::RpcWiredNode> node;
  KeyPair sender = Brs0CryptoSystem().generate_keypair();
  KeyPair private_route = Brs0CryptoSystem().generate_keypair();
  NodeId peer = testing::rpc_test_node_id(0x42);
  std::map<NodeId, std::shared_ptr<testing::FakeRPCNodeRef>> known;
  bool relays = true;

  Fixture() {
    RPCProcessorOptions o;
    o.tuning = BriselConfigInternalRPC{.concurrency = 1};
    node = std::make_unique<testing::RpcWiredNode>(nullptr, std::move(o), 1);
    node->script->peer_info_check = &check;
    node->publish_peer_info_with({FourCC{"ROUT"}});
    // The sender and the routing table's hop nodes are known to this node.
    node->services->node(peer);
    for (const auto& key : table.hop_keys) node->services->node(route_fuzz::node_id_of(key));
    std::lock_guard lock(node->script->mutex);
    known = node->script->nodes;
  }

  // Each input starts from the same tables and an empty journal.
  void reset(bool relay) {
    if (relay != relays) {
      node->publish_peer_info_with(relay ? std::vector<Capability>{FourCC{"ROUT"}} : std::vector<Capability>{});
      relays = relay;
    }
    std::lock_guard lock(node->script->mutex);
    node->script->nodes = known;
    node->script->sent.clear();
    node->script->registered.clear();
    node->script->punishments.clear();
    node->script->inbound_reports.clear();
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    fuzz_support::remove_at_exit(made->table.dir);
    return made;
  }();
  return *f;
}

// Sealed for this node under the shared secret of `from` and this node's key.
RouteHopData seal(const KeyPair& from, ByteView plain) {
  auto& f = fixture();
  auto shared = f.node->node.registry->lookup<Crypto>()->brs0()->cached_dh(f.node->public_key(),
                                                                           keypair_secret_key(from));
  if (!shared) route_fuzz::fail();
  RouteHopData out;
  out.nonce = Brs0CryptoSystem().random_nonce();
  out.blob.resize(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.blob.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                             out.nonce.bytes.data(), shared->value.bytes.data());
  out.blob.resize(len);
  return out;
}

template <class Schema, class Value, class Encode>
Bytes message_bytes(const Value& value, Encode encode) {
  capnp::MallocMessageBuilder message;
  if (!encode(value, message.initRoot<Schema>())) route_fuzz::fail();
  auto bytes = message_to_single_segment_bytes(message);
  if (!bytes) route_fuzz::fail();
  return std::move(*bytes);
}

Bytes with_tag(Bytes bytes, std::uint8_t tag) {
  bytes.push_back(tag);
  return bytes;
}

// A hop node as the choice (two bits) says: a registered hop's id, this node's id, an unknown id,
// or a peer info from the NodeInfo bytes (a registered hop's when they do not decode), listing and
// signed with a registered hop's key.
RouteNode hop_node(std::uint8_t choice, ByteView node_info) {
  auto& f = fixture();
  const KeyPair& key = f.table.hop_keys[1];
  switch (choice & 3) {
    case 0: return route_fuzz::node_id_of(f.table.hop_keys[0]);
    case 1: return f.node->id();
    case 2: return testing::rpc_test_node_id(0x99);
    default: break;
  }
  auto message = message_reader_from_bytes(node_info);
  std::optional<NodeInfo> info;
  if (message) {
    auto decoded = capnp_guard([&] { return decode_node_info((*message)->root<rpc_schema::NodeInfo>()); });
    if (decoded) info = std::move(*decoded);
  }
  if (!info) return route_fuzz::signed_peer(key, 11);
  const CryptoInfo ours{key.kind, BarePublicKey(keypair_public_key(key).value.view())};
  if (info->crypto_info_list.empty()) info->crypto_info_list.push_back(ours);
  else info->crypto_info_list.front() = ours;
  return std::make_shared<const PeerInfo>(testing::make_signed_peer_info(*info, key));
}

// The next hop as the choice (two bits) says: none, a layer this node cannot open, a private-route
// layer sealed for this node naming a registered hop, or two such layers, the outer naming this node.
std::optional<RouteHopData> next_hop(std::uint8_t choice) {
  auto& f = fixture();
  const RouteHop last{route_fuzz::node_id_of(f.table.hop_keys[0]), std::nullopt};
  switch (choice & 3) {
    case 0: return std::nullopt;
    case 1: return RouteHopData{Brs0CryptoSystem().random_nonce(), Bytes(48, 0x33)};
    case 2: return seal(f.private_route, message_bytes<rpc_schema::RouteHop>(last, encode_route_hop));
    default: {
      const RouteHop outer{f.node->id(),
                           seal(f.private_route, message_bytes<rpc_schema::RouteHop>(last, encode_route_hop))};
      return seal(f.private_route, message_bytes<rpc_schema::RouteHop>(outer, encode_route_hop));
    }
  }
}

// The safety route of a built hop: the choices are the node (bits 0-1), the next hop (bits 2-3)
// and where the hop goes (bits 4-5): a safety-route layer (tag 0), a safety-route layer holding a
// private route whose first hop it is (tag 1), a sealed private-route layer, or a private route's
// first hop in the clear.
SafetyRoute built_hop(ByteView rest) {
  auto& f = fixture();
  const std::uint8_t choices = rest.empty() ? 0 : rest[0];
  const ByteView node_info = rest.empty() ? rest : rest.subspan(1);
  const RouteHop hop{hop_node(choices, node_info), next_hop(choices >> 2)};
  const PublicKey sr = keypair_public_key(f.sender);
  const PublicKey pr = keypair_public_key(f.private_route);
  const Bytes hop_bytes = message_bytes<rpc_schema::RouteHop>(hop, encode_route_hop);
  switch ((choices >> 4) & 3) {
    case 0: return SafetyRoute{sr, seal(f.sender, with_tag(hop_bytes, 0))};
    case 1: {
      const PrivateRoute route{pr, hop};
      return SafetyRoute{sr, seal(f.sender, with_tag(message_bytes<rpc_schema::PrivateRoute>(route, encode_private_route), 1))};
    }
    case 2: return SafetyRoute{sr, PrivateRoute{pr, seal(f.private_route, hop_bytes)}};
    default: return SafetyRoute{sr, PrivateRoute{pr, hop}};
  }
}

// The message body a peer sends: the unsigned operation around the Route statement.
Bytes route_body(SafetyRoute route, const RoutedOperation& operation) {
  RPCOperationRoute statement{std::make_shared<const SafetyRoute>(std::move(route)), operation};
  auto op = rpc_operation_new_statement(RPCStatement{RPCStatementDetail{std::move(statement)}}, SenderPeerInfo{});
  auto bytes = encode_operation_to_bytes(op);
  if (!bytes) route_fuzz::fail();
  auto body = signed_operation_to_bytes(SignedOperation{std::move(*bytes), std::nullopt});
  if (!body) route_fuzz::fail();
  return std::move(*body);
}

// The Route statement a body holds, if it is one.
std::optional<RPCOperationRoute> sent_route(ByteView body) {
  auto signed_op = signed_operation_from_bytes(body);
  if (!signed_op) return std::nullopt;
  auto op = decode_operation_from_bytes(signed_op->operation_data, rpc_fuzz::context());
  if (!op) return std::nullopt;
  const auto* statement = std::get_if<RPCStatement>(&op->kind.value);
  if (!statement) return std::nullopt;
  const auto* route = std::get_if<RPCOperationRoute>(&statement->detail.value);
  if (!route || !route->safety_route) return std::nullopt;
  return *route;
}

// What this node passed on keeps the sender's safety-route key and the routed operation.
void check_forwarded(const Bytes& sent, const std::optional<RoutedOperation>& original, const PublicKey& sr_key) {
  const auto route = sent_route(sent);
  if (!route) route_fuzz::fail();
  if (route->operation.signatures.size() > MAX_ROUTED_OPERATION_SIGNATURES) route_fuzz::fail();
  if (route->safety_route->public_key != sr_key) route_fuzz::fail();
  if (original) {
    if (route->operation.nonce != original->nonce || route->operation.data != original->data ||
        route->operation.sequencing != original->sequencing)
      route_fuzz::fail();
  }
}

}  // namespace
}  // namespace fuzz_route_statements

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  using namespace fuzz_route_statements;
  if (size == 0) return 0;
  auto& f = fixture();
  const std::uint8_t mode = data[0] & 3;
  const std::uint8_t seq = (data[0] >> 2) & 3;
  f.reset((data[0] & 0x10) == 0);
  const ByteView rest(data + 1, size - 1);

  RoutedOperation operation;
  operation.sequencing = seq == 1 ? Sequencing::PreferOrdered : seq == 2 ? Sequencing::EnsureOrdered
                                                                        : Sequencing::PreferUnordered;
  operation.nonce = Brs0CryptoSystem().random_nonce();
  operation.data = Bytes(40, 0x5a);
  const PublicKey sr = keypair_public_key(f.sender);

  Bytes body;
  std::optional<RoutedOperation> original = operation;
  std::optional<PublicKey> sr_key = sr;
  switch (mode) {
    case 0:
      body.assign(rest.begin(), rest.end());
      original.reset();
      sr_key.reset();
      if (auto route = sent_route(body)) {
        original = route->operation;
        sr_key = route->safety_route->public_key;
      }
      break;
    case 1: body = route_body(SafetyRoute{sr, seal(f.sender, rest)}, operation); break;
    case 2:
      body = route_body(SafetyRoute{sr, PrivateRoute{keypair_public_key(f.private_route), seal(f.private_route, rest)}},
                        operation);
      break;
    default: body = route_body(built_hop(rest), operation); break;
  }

  RPCMessageHeaderDetailDirect direct{testing::rpc_test_envelope(0x42, 0x01), f.node->services->node(f.peer), Flow{},
                                      RoutingDomain::PublicInternet};
  direct.envelope.bare_recipient_id = f.node->id().value;
  MessageHeader header;
  header.detail = direct;
  header.body_len = body.size();
  (void)f.node->node.run(
      f.node->node.rpc->process_rpc_message(RPCMessageEncoded{std::move(header), RPCMessageData{std::move(body)}}));

  std::vector<std::pair<NodeId, Bytes>> sent;
  {
    std::lock_guard lock(f.node->script->mutex);
    sent = f.node->script->sent;
  }
  // Another operation (a question answered, say) is not this target's business.
  if (!sr_key) return 0;
  for (const auto& [to, bytes] : sent) check_forwarded(bytes, original, *sr_key);
  return 0;
}
