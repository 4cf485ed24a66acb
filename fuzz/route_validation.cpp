// A routed operation read from arbitrary bytes arriving at the end of this node's own private route
// (two hops): its hop signatures are checked against the route and the sender, chosen by the
// input's first byte among the hops, a stranger and the node itself. Nothing stops the node, and an
// operation only passes when its one signature is the far hop's over its data and it came from the
// near hop.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/statement.hpp"
#include "fuzz/route_fuzz_support.hpp"
#include "rpc.capnp.h"

namespace fuzz_route_validation {

using namespace brisel;

route_fuzz::RouteStoreNode& node() {
  static route_fuzz::RouteStoreNode n("brisel-fuzz-route-validation");
  return n;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The hop keys are made at each start, so no stored input can carry a valid signature: one
  // operation signed here by the far hop must pass from the near hop, and fail from the far one.
  auto& n = node();
  const Bytes payload(48, 0x5a);
  auto signature = n.brs0->sign(keypair_public_key(n.hop_keys[1]), keypair_secret_key(n.hop_keys[1]), payload);
  if (!signature) route_fuzz::fail();
  auto check = [&](std::size_t from) {
    return route_fuzz::run(n.store().verify_private_route_hops(keypair_public_key(n.set_key), {*signature}, payload,
                                                               route_fuzz::node_id_of(n.hop_keys[from]),
                                                               Sequencing::PreferUnordered));
  };
  if (!check(0) || check(1)) route_fuzz::fail();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& n = node();
  auto message = message_reader_from_bytes(ByteView(data + 1, size - 1));
  if (!message) return 0;
  auto operation = capnp_guard(
      [&] { return RoutedOperation::decode(rpc_fuzz::context(), (*message)->root<rpc_schema::RoutedOperation>()); });
  if (!operation) return 0;
  // Hop 0 is next to this node and hands the operation over; hop 1 signs. Hop 2 is in no route.
  const std::size_t pick = data[0] % 4;
  const NodeId sender = pick < 3 ? route_fuzz::node_id_of(n.hop_keys[pick]) : *n.table->node_ids().begin();
  PublicKey key = keypair_public_key(n.set_key);
  auto verified = route_fuzz::run(n.store().verify_private_route_hops(std::move(key), operation->signatures,
                                                                      operation->data, sender, operation->sequencing));
  if (!verified) return 0;
  if (pick != 0 || operation->signatures.size() != 1) route_fuzz::fail();
  auto valid = n.brs0->verify(keypair_public_key(n.hop_keys[1]), operation->data, operation->signatures.front());
  if (!valid || !*valid) route_fuzz::fail();
  if (verified->safety_spec.preferred_route != n.set_id) route_fuzz::fail();
  return 0;
}

}  // namespace fuzz_route_validation
