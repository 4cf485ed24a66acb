// Arbitrary bytes as a SignedValueData message root: the value is rebuilt through its constructor,
// and what decodes is written again and must read back equal. Also read as a descriptor.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"
#include "fuzz/rpc_fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  namespace rs = rpc_schema;
  auto message = message_reader_from_bytes(ByteView(data, size));
  if (!message) return 0;
  auto value = capnp_guard([&] { return decode_signed_value_data((*message)->root<rs::SignedValueData>()); });
  if (value) {
    capnp::MallocMessageBuilder out;
    write_signed_value_data(*value, out.initRoot<rs::SignedValueData>());
    auto bytes = message_to_single_segment_bytes(out);
    if (!bytes) rpc_fuzz::fail();
    auto reread = message_reader_from_bytes(*bytes);
    if (!reread) rpc_fuzz::fail();
    auto again = capnp_guard([&] { return decode_signed_value_data((*reread)->root<rs::SignedValueData>()); });
    if (!again || !(*again == *value)) rpc_fuzz::fail();
  }
  (void)capnp_guard([&] { return decode_signed_value_descriptor((*message)->root<rs::SignedValueDescriptor>()); });
  return 0;
}
