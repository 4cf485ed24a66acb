/*
 * Loads the vector file once and turns its JSON fields into bytes, numbers and an hpke::Suite for
 * the tests.
 */
#pragma once
// Reading the RFC 9180 test vectors shared by the HPKE tests.
#include <hpke/hpke.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>

namespace hpke_testing {

// Every two digits make one byte: "0b1f" gives 0x0b, 0x1f, and an empty string gives no bytes.
inline hpke::Bytes unhex(const std::string& s) {
  hpke::Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Accepts 5 and "5" alike, reading text as decimal.
inline std::uint64_t num(const nlohmann::json& j) {
  return j.is_string() ? std::stoull(j.get<std::string>()) : j.get<std::uint64_t>();
}

// Parsed on the first call; the static keeps returned references valid between tests.
inline const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(ZANTLE_TESTDATA_DIR) + "/rfc9180-x25519-base.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

inline hpke::Suite suite_of(const nlohmann::json& tv) {
  return {static_cast<hpke::KemId>(num(tv.at("kem_id"))), static_cast<hpke::KdfId>(num(tv.at("kdf_id"))),
          static_cast<hpke::AeadId>(num(tv.at("aead_id")))};
}

}  // namespace hpke_testing
