// Arbitrary bytes into the signed-operation reader; what decodes is written again and must read back equal.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "fuzz/rpc_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  auto signed_op = signed_operation_from_bytes(ByteView(data, size));
  if (!signed_op) return 0;
  auto bytes = signed_operation_to_bytes(*signed_op);
  if (!bytes) rpc_fuzz::fail();
  auto again = signed_operation_from_bytes(*bytes);
  if (!again || !(*again == *signed_op)) rpc_fuzz::fail();
  // The carried operation goes on to the operation reader, as on receipt.
  (void)decode_operation_from_bytes(signed_op->operation_data, rpc_fuzz::context());
  return 0;
}
