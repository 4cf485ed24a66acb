// Arbitrary bytes as a RouteHop message root, and as the private and safety routes that carry hops:
// what decodes is written again and must read back equal.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "fuzz/rpc_fuzz_support.hpp"

namespace fuzz_rpc_decode_route_hop {

namespace {

// Schema is named by the caller and the other types are deduced, so one body serves each root
// type. Any step that fails aborts, since a value that came out of a decoder is expected to be
// encodable.
template <class Schema, class Value, class Decode, class Encode>
void round_trip(const Value& value, Decode decode, Encode encode) {
  using namespace brisel;
  capnp::MallocMessageBuilder out;
  if (!encode(value, out.initRoot<Schema>())) rpc_fuzz::fail();
  auto bytes = message_to_single_segment_bytes(out);
  if (!bytes) rpc_fuzz::fail();
  auto reread = message_reader_from_bytes(*bytes);
  if (!reread) rpc_fuzz::fail();
  // The reread message borrows nothing from the first one: it is built from the flattened bytes,
  // so the comparison covers what really went through the wire form.
  auto again = capnp_guard([&] { return decode(rpc_fuzz::context(), (*reread)->template root<Schema>()); });
  if (!again || !(*again == value)) rpc_fuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  namespace rs = rpc_schema;
  auto message = message_reader_from_bytes(ByteView(data, size));
  if (!message) return 0;
  // The same bytes are tried as three root types in turn. A Cap'n Proto message does not say what
  // its root is, so a refusal by one decoder says nothing about the next.
  auto hop = capnp_guard([&] { return decode_route_hop(rpc_fuzz::context(), (*message)->root<rs::RouteHop>()); });
  if (hop) round_trip<rs::RouteHop>(*hop, decode_route_hop, encode_route_hop);
  auto route = capnp_guard([&] { return decode_private_route(rpc_fuzz::context(), (*message)->root<rs::PrivateRoute>()); });
  if (route) round_trip<rs::PrivateRoute>(*route, decode_private_route, encode_private_route);
  auto safety = capnp_guard([&] { return decode_safety_route(rpc_fuzz::context(), (*message)->root<rs::SafetyRoute>()); });
  if (safety) round_trip<rs::SafetyRoute>(*safety, decode_safety_route, encode_safety_route);
  return 0;
}

}  // namespace fuzz_rpc_decode_route_hop
