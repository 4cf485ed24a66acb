// Another node's private route read from arbitrary bytes, registered in the route store's cache of
// remote routes and compiled behind this node's safety route (a safe request that selects the own
// set, one that names it, and an unsafe one): nothing stops the node, a route registered twice keeps
// its id, and a compiled route carries a safety route starting at a hop.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "fuzz/route_fuzz_support.hpp"
#include "rpc.capnp.h"

namespace fuzz_route_register_compile {

using namespace brisel;

route_fuzz::RouteStoreNode& node() {
  static route_fuzz::RouteStoreNode n("brisel-fuzz-route-compile");
  return n;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& n = node();
  auto message = message_reader_from_bytes(ByteView(data, size));
  if (!message) return 0;
  auto decoded = capnp_guard(
      [&] { return decode_private_route(rpc_fuzz::context(), (*message)->root<rpc_schema::PrivateRoute>()); });
  if (!decoded) return 0;
  auto route = std::make_shared<const PrivateRoute>(std::move(*decoded));
  auto& store = n.store();
  auto id = store.register_remote_private_route(route);
  if (id) {
    auto again = store.register_remote_private_route(route);
    if (!again || *again != *id) route_fuzz::fail();
  }
  const SafetySelection selections[] = {
      SafetySpec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered},
      SafetySpec{n.set_id, 2, Stability::Reliable, Sequencing::EnsureOrdered},
      Sequencing::PreferOrdered,
  };
  for (const auto& selection : selections) {
    auto compiled = route_fuzz::run(store.compile_safety_route(selection, route, std::nullopt));
    if (compiled && (!*compiled || !(*compiled)->safety_route)) route_fuzz::fail();
  }
  if (id) store.remove_remote_route_from_cache(*id);
  return 0;
}

}  // namespace fuzz_route_register_compile
