// Arbitrary bytes as a PeerInfo message root (and as a bare NodeInfo root): what decodes is written
// again and must read back equal.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "fuzz/rpc_fuzz_support.hpp"

// One message is read twice, first as a PeerInfo with a full round trip, then as a NodeInfo, which
// only has to encode again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  namespace rs = rpc_schema;
  auto message = message_reader_from_bytes(ByteView(data, size));
  if (!message) return 0;
  auto peer = capnp_guard([&] { return decode_peer_info(rpc_fuzz::context(), (*message)->root<rs::PeerInfo>()); });
  if (peer) {
    capnp::MallocMessageBuilder out;
    if (!encode_peer_info(**peer, out.initRoot<rs::PeerInfo>())) rpc_fuzz::fail();
    auto bytes = message_to_single_segment_bytes(out);
    if (!bytes) rpc_fuzz::fail();
    auto reread = message_reader_from_bytes(*bytes);
    if (!reread) rpc_fuzz::fail();
    auto again = capnp_guard([&] { return decode_peer_info(rpc_fuzz::context(), (*reread)->root<rs::PeerInfo>()); });
    // The first star opens the result and the second reaches the peer info itself, so contents are
    // compared rather than handles.
    if (!again || !(**again == **peer)) rpc_fuzz::fail();
  }
  // This runs whether or not the PeerInfo reading succeeded, and needs no read context.
  auto info = capnp_guard([&] { return decode_node_info((*message)->root<rs::NodeInfo>()); });
  if (info) {
    capnp::MallocMessageBuilder out;
    if (!encode_node_info(*info, out.initRoot<rs::NodeInfo>())) rpc_fuzz::fail();
  }
  return 0;
}
