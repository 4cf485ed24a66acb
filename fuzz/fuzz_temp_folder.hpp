#pragma once
// A fuzz fixture lives as long as the process (never destroyed, so no exit order can bite): the
// folder it works in goes at exit, or every run would leave one behind.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace fuzz_support {

inline void remove_at_exit(std::filesystem::path folder) {
  static std::mutex mutex;
  static std::vector<std::filesystem::path>* folders = nullptr;
  std::lock_guard lock(mutex);
  if (!folders) {
    folders = new std::vector<std::filesystem::path>();
    std::atexit([] {
      for (const auto& f : *folders) {
        std::error_code ec;
        std::filesystem::remove_all(f, ec);
      }
    });
  }
  folders->push_back(std::move(folder));
}

}  // namespace fuzz_support
