#pragma once
// A broken invariant ("panic", "fatal", "unwrap") is logged at ERROR and thrown as Panic; the
// task or thread body that met it stops, and whoever joins it receives the Panic.
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisel {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Logs `message` at ERROR under `target` and throws Panic(message).
[[noreturn]] void panic(std::string_view target, const std::string& message);

}  // namespace brisel
