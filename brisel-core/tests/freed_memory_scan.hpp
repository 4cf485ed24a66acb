#pragma once
// Secrets must not outlive their use in freed memory. This test executable routes the C++ heap
// through a scanner: while a FreedMemoryScan is alive, every buffer handed back to `operator
// delete` is searched for the scan's patterns (strings, vectors and maps all free through it;
// libsodium and OpenSSL wipe their own state). One scan at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::test {

class FreedMemoryScan {
 public:
  struct Pattern {
    std::string name;
    std::vector<std::uint8_t> value;
  };
  explicit FreedMemoryScan(std::vector<Pattern> patterns);
  ~FreedMemoryScan();
  FreedMemoryScan(const FreedMemoryScan&) = delete;
  FreedMemoryScan& operator=(const FreedMemoryScan&) = delete;

  // Stops scanning and names the patterns seen in freed memory, in the order given.
  std::vector<std::string> found();

  static Pattern text(std::string name, std::string_view value) {
    return {std::move(name), std::vector<std::uint8_t>(value.begin(), value.end())};
  }

 private:
  std::vector<Pattern> patterns_;
};

}  // namespace brisel::test
