#pragma once
// Helpers of the secure-store tests: hex texts, a scratch folder, commands run for their output.
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brisel-core/testing/scratch_folder.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::secure_store::testing {

inline std::string hex(brisel::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline brisel::Bytes bytes_of(std::string_view text) { return brisel::Bytes(text.begin(), text.end()); }

inline brisel::SecretBytes key_of(std::uint8_t fill) {
  brisel::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// Runs a shell command; its standard output in *out, its exit status returned.
inline int run_command(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = ::pclose(p);
  return status;
}

inline std::string oracle(const std::string& name) {
  return "/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) + "/tests/secure_store/oracles/" + name;
}

// A fresh folder under the system's temporary folder, removed with its content at the end.
struct ScratchFolder : ::brisel::testing::ScratchFolder {
  ScratchFolder() : ::brisel::testing::ScratchFolder("zantle-ss-") {}
};

}  // namespace zantle::secure_store::testing

#include <sodium.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/sqlite/sqlite.hpp"

namespace zantle::secure_store::testing {

// A device key text and its 32-byte seed.
struct TestDevice {
  brisel::SecretBytes seed;
  std::string device_id;
};

inline TestDevice test_device(std::uint8_t fill) {
  TestDevice d;
  d.seed = brisel::SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) d.seed.data()[i] = static_cast<std::uint8_t>(fill * 7 + i);
  std::uint8_t pk[32];
  std::uint8_t sk[64];
  if (sodium_init() < 0) return d;
  crypto_sign_seed_keypair(pk, sk, d.seed.data());
  d.device_id = brisel::typed_key_to_text(brisel::CRYPTO_KIND_BRS0, brisel::ByteView(pk, 32));
  return d;
}

// Every row of every table, in key order, as one text: equal before and after means unchanged.
inline std::string table_contents(brisel::sqlite::Database& db) {
  std::string out;
  auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (*tables->step()) {
    const std::string name = tables->column_text(0);
    out += "[" + name + "]";
    auto rows = db.prepare("SELECT * FROM " + name + " ORDER BY 1, 2");
    if (!rows) continue;
    while (*rows->step()) {
      for (int i = 0; i < rows->column_count(); ++i) {
        auto b = rows->column_blob(i);
        out += hex(b) + "|";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace zantle::secure_store::testing
