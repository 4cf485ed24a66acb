/*
 * Keeps what each variable held before its first change, and the destructor puts that back, so the
 * guard must outlive the code that reads the environment.
 */
#pragma once
// Sets environment variables for one test and restores them afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace zantle::platform::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    // A second set of one name must not save the value the first put there.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied at once, since setenv may invalidate getenv's pointer.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zantle::platform::testing
