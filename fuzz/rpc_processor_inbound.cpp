// Arbitrary bytes through the RPC processor's inbound decoding and dispatch, on a processor among
// test doubles: the first byte picks how the message arrived (direct, over a safety route, over a
// private route); the rest is the body. Nothing may crash; every outcome is a result.
#include <cstddef>
#include <cstdint>

#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace fuzz_rpc_processor_inbound {

namespace {

using namespace brisel;

testing::RpcWiredNode& node() {
  static testing::RpcWiredNode* n = [] {
    RPCProcessorOptions o;
    o.tuning = BriselConfigInternalRPC{.concurrency = 1};
    auto* made = new testing::RpcWiredNode(nullptr, std::move(o), 1);
    // The DHT on offer, so the DHT questions reach their handlers (no storage: "Not initialized").
    made->publish_peer_info_with({FourCC{"ROUT"}, FourCC{"APPM"}, FourCC{"DHTV"}});
    return made;
  }();
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& n = node();
  const NodeId peer = testing::rpc_test_node_id(0x42);
  RPCMessageHeaderDetailDirect direct{testing::rpc_test_envelope(0x42, 0x01), n.services->node(peer), Flow{},
                                      RoutingDomain::PublicInternet};
  direct.envelope.bare_recipient_id = n.id().value;
  MessageHeader header;
  switch (data[0] % 3) {
    case 0: header.detail = direct; break;
    case 1:
      header.detail = RPCMessageHeaderDetailSafetyRouted{direct, n.public_key(), Sequencing::PreferOrdered, 1};
      break;
    default:
      header.detail = RPCMessageHeaderDetailPrivateRouted{direct, n.public_key(), n.public_key(), SafetySpec{}, 1};
      break;
  }
  Bytes body(data + 1, data + size);
  header.body_len = body.size();
  (void)n.node.run(n.node.rpc->process_rpc_message(RPCMessageEncoded{std::move(header), RPCMessageData{std::move(body)}}));
  return 0;
}

}  // namespace fuzz_rpc_processor_inbound
