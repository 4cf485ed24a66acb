// A key store's marshalled public area, as the TSS2 key provider reads it for each key it opens:
// anything but one RSA-2048 decryption key is refused without crashing, and an accepted one gives
// a DER public key.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/src/tss2_key_provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto der = zantle::platform::tss2_public_key_der(std::span(data, size));
  if (der && der->empty()) __builtin_trap();
  return 0;
}
