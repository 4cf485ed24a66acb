#pragma once
// Helpers of the network tests: an independent Python peer run as a child process (every run ends
// by itself), and bounded waits for state that changes on the runtime's threads.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel::nettest {

// The payload the Python peer sends and checks: byte i is (7i + 3) mod 251.
inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
  return b;
}

// "/usr/bin/python3 <script> <args>" (a script of this folder, net_peer.py by default); reads its
// standard output line by line.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& args, std::string_view script = "net_peer.py") {
    const std::string command =
        fmt::format("/usr/bin/python3 {}/brisel-core/tests/network/{} {}", ZANTLE_SOURCE_DIR, script, args);
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~PythonPeer() { finish(); }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // One line without its newline; empty at the end of the output.
  std::string line() {
    if (!pipe_) return {};
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, pipe_)) return {};
    std::string s(buffer);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Every remaining line; waits for the peer to end.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    for (std::string l = line(); !l.empty(); l = line()) out.push_back(l);
    finish();
    return out;
  }
  int finish() {
    if (!pipe_) return status_;
    status_ = ::pclose(pipe_);
    pipe_ = nullptr;
    return status_;
  }

 private:
  FILE* pipe_ = nullptr;
  int status_ = -1;
};

// Waits (from the test thread, never a runtime thread) until `done` holds or `limit` passes. The
// check runs again each time a log line is captured or a test double is called; state that changes
// with no such event after it is seen at the notifier's re-check bound.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return brisel::testing::test_notifier().wait_until(done, limit);
}

}  // namespace brisel::nettest
