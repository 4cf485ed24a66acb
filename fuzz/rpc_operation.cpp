// Arbitrary bytes into the operation reader; what decodes is written again and must read back equal.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "fuzz/rpc_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  auto op = decode_operation_from_bytes(ByteView(data, size), rpc_fuzz::context());
  if (!op) return 0;
  auto bytes = encode_operation_to_bytes(*op);
  // A record read from the wire always fits the wire again.
  if (!bytes) rpc_fuzz::fail();
  auto again = decode_operation_from_bytes(*bytes, rpc_fuzz::context());
  if (!again || !(*again == *op)) rpc_fuzz::fail();
  return 0;
}
