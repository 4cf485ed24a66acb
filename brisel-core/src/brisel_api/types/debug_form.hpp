#pragma once
// Printable (diagnostic) forms: "Name { a: 1, b: \"x\" }", or the alternate multi-line form with
// each field on its own line indented by four blanks. For logs only; never parsed back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name, bool alternate = false) : name_(name), alternate_(alternate) {}
  DebugStruct& field(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
    return *this;
  }
  std::string finish() const;

 private:
  std::string name_;
  bool alternate_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A text in double quotes with quotes, backslashes and non-printable characters escaped.
std::string debug_quoted(std::string_view text);
// "None" or "Some(<value>)".
std::string debug_option(const std::optional<std::string>& value);
// "[a, b]" (alternate: one element per line).
std::string debug_list(const std::vector<std::string>& items, bool alternate = false);
// "{k: v, ...}" (alternate: one entry per line).
std::string debug_map(const std::vector<std::pair<std::string, std::string>>& entries, bool alternate = false);

}  // namespace brisel
