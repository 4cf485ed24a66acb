#pragma once
// The calls test components record, in order, from any thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brisel::testing {

struct CallJournal {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

}  // namespace brisel::testing
