#pragma once
// Helpers of the conversation-record tests: an independent JSON oracle (the system Python's json
// module) and SHA-256 through Python's hashlib.
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/records/record_test_support.hpp"

namespace zantle::records::testing {

// Runs /usr/bin/python3 with `script`, feeding `input` on stdin; returns its stdout.
inline std::string run_python(const std::string& script, std::string_view input) {
  char path[] = "/tmp/records_ii_oracle_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<no temp file>";
  FILE* f = fdopen(fd, "wb");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  return out;
}

// Python's compact re-encoding of a JSON text (member order kept, big integers exact).
inline std::string python_compact(std::string_view json) {
  return run_python(
      "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), separators=(\",\",\":\"), "
      "ensure_ascii=False))",
      json);
}

// Python's SHA-256 hex of the bytes.
inline std::string python_sha256_hex(std::string_view bytes) {
  return run_python("import hashlib,sys; sys.stdout.write(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())",
                    bytes);
}

// A record written compact equals Python's compact form of the same text.
template <class T>
void expect_python_compact(const T& v) {
  const std::string mine = compact(v);
  EXPECT_EQ(python_compact(mine), mine);
}

}  // namespace zantle::records::testing
