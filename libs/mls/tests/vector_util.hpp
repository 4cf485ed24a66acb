/*
 * Helpers shared by the tests: they load JSON vector files from the test data directory and
 * convert between hex text and bytes. A missing file throws, so a test cannot pass by looping over
 * nothing.
 */
#pragma once
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mls/types.hpp"

namespace mls::test {

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(ZANTLE_TESTDATA_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing vector file " + name);
  return nlohmann::json::parse(in);
}

inline Bytes hex(const std::string& text) {
  Bytes out;
  // Comparing i + 1 with the size avoids subtracting from an unsigned zero, so empty text gives
  // empty bytes.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}
inline Bytes hex(const nlohmann::json& j) { return hex(j.get<std::string>()); }

inline std::string to_hex(BytesView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    // High nibble first, in lower case: 0xaf becomes "af", which can be compared directly with
    // lower-case vector text.
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Vector key packages come wrapped in MLSMessage; the bare form starts 4 bytes later.
inline Bytes strip_mls_message_header(const Bytes& wrapped) { return Bytes(wrapped.begin() + 4, wrapped.end()); }

}  // namespace mls::test
