// Offers arbitrary first bytes of an accepted stream to the accept handlers' recognisers (the
// WebSocket listener's first, as on a shared port) and checks that a decision never flips once
// it was made: more bytes of the same stream never turn a Yes or a No into something else.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/network_manager/native/native_network_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const brisel::BriselComponentRegistry registry(brisel::BriselStartupOptions{});
  static const auto ws = brisel::new_ws_accept_handler(registry);
  static const auto tcp = brisel::new_tcp_accept_handler(registry);
  for (const auto* handler : {ws.get(), tcp.get()}) {
    std::optional<brisel::Recognition> decided;
    for (std::size_t n = 0; n <= size && n <= 64; ++n) {
      const auto r = handler->recognise(brisel::ByteView(data, n));
      if (decided && r != *decided) __builtin_trap();
      if (r != brisel::Recognition::NeedMore) decided = r;
    }
  }
  return 0;
}
