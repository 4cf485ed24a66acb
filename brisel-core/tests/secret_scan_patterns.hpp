#pragma once
// The secrets the freed-memory tests plant, and the patterns a scan looks for.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/tests/freed_memory_scan.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel::test {

// 32 bytes that differ per seed; `step` keeps the suites' secrets apart.
inline Bytes secret_bytes(std::uint8_t seed, std::uint8_t step) {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + step * i);
  return b;
}

// The secret's bytes and the first 20 characters of its text (unique enough, and still found in a
// text cut short).
inline std::vector<FreedMemoryScan::Pattern> patterns_of(const Bytes& secret) {
  std::string text = encode_base64url(secret);
  std::vector<FreedMemoryScan::Pattern> out = {{"secret bytes", secret},
                                               FreedMemoryScan::text("secret text", std::string_view(text).substr(0, 20))};
  secure_wipe(text.data(), text.size());
  return out;
}

}  // namespace brisel::test
