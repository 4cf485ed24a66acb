#pragma once
// The text that names a question in the debug log: its question line and, should the answer not
// come, its "RPC Lost" line. Most texts are never shown, and some (the destination in its
// alternate form) cost as much as the rest of a question's coding: such a text is composed when
// a line first shows it, once.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brisel {

class QuestionText {
 public:
  QuestionText(std::string text) : text_(std::move(text)) {}  // NOLINT: a composed text converts
  QuestionText(const char* text) : text_(text) {}             // NOLINT
  static QuestionText deferred(std::function<std::string()> compose) {
    QuestionText t{std::string()};
    t.compose_ = std::move(compose);
    return t;
  }

  const std::string& str() const {
    if (compose_) {
      text_ = compose_();
      compose_ = nullptr;
    }
    return text_;
  }

 private:
  mutable std::string text_;
  mutable std::function<std::string()> compose_;
};

}  // namespace brisel

template <>
struct fmt::formatter<brisel::QuestionText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const brisel::QuestionText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(t.str()), ctx);
  }
};
