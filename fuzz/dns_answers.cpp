// The DNS answers the bootstrap reads, as a resolver hands them over: the first byte picks the
// reader (even: TXT records, odd: PTR names), the rest is the answer message. Every answer either
// reads or is refused with a text; a read TXT answer holds no empty record.
#include <cstddef>
#include <cstdint>

#include "platform/src/dns_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char* answer = data + 1;
  const std::size_t length = size - 1;
  if ((data[0] & 1) == 0) {
    auto txt = zantle::platform::parse_txt_answer(answer, length);
    if (txt) {
      for (const auto& record : *txt) {
        if (record.empty()) __builtin_trap();
      }
    } else if (txt.error().empty()) {
      __builtin_trap();
    }
  } else {
    auto ptr = zantle::platform::parse_ptr_answer(answer, length);
    if (!ptr && ptr.error().empty()) __builtin_trap();
  }
  return 0;
}
