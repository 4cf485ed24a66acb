// Reads raw TCP frames from an arbitrary byte stream as a connection would, and checks that every
// frame respects the size limit and that the frames re-encode to the bytes they were read from.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/network_manager/native/raw_tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const brisel::ByteView stream(data, size);
  auto parsed = brisel::parse_raw_tcp_stream(stream);
  std::size_t pos = 0;
  for (const auto& frame : parsed.frames) {
    if (frame.size() > brisel::kMaxNodeMessageLen) __builtin_trap();
    const brisel::Bytes again = brisel::encode_raw_tcp_frame(frame);
    if (pos + again.size() > size) __builtin_trap();
    for (std::size_t i = 0; i < again.size(); ++i) {
      if (again[i] != data[pos + i]) __builtin_trap();
    }
    pos += again.size();
  }
  if (parsed.end.is_value() && pos != size) __builtin_trap();
  return 0;
}
