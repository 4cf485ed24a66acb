// Feeds arbitrary datagrams from a few addresses into one fragment assembly buffer. The first
// byte of each record picks the sender, the next two the length of the datagram.
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "brisel-tools/src/assembly_buffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisel::Timestamp now = 1'000'000'000;
  brisel::AssemblyBuffer buffer([&now] { return now; });
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t who = data[pos];
    const std::size_t len = std::min<std::size_t>((std::size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    pos += 3;
    const brisel::AssemblyBuffer::Endpoint from(boost::asio::ip::address_v4(0x7F000001u + (who & 3)), 4000);
    now += (who >> 4) * 1'000'000;  // lets pending messages age past the limit
    auto r = buffer.insert_frame(brisel::ByteView(data + pos, len), from);
    if (r.is_value() && r->has_value() && (*r)->size() > brisel::kMaxFragmentedMessageLen) __builtin_trap();
    pos += len;
  }
  return 0;
}
