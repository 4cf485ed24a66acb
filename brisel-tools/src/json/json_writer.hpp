#pragma once
// Compact JSON writer: no white space, members in the order the caller writes them, strings
// escaped as nlohmann-json's dump() does (invalid UTF-8 replaced by U+FFFD). Writing a value that
// has no JSON form records a sticky error instead (the caller decides; see serialize_json).
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"

namespace brisel::json {

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void begin_object() { sep(); out_ += '{'; need_comma_ = false; }
  void end_object() { out_ += '}'; need_comma_ = true; }
  void begin_array() { sep(); out_ += '['; need_comma_ = false; }
  void end_array() { out_ += ']'; need_comma_ = true; }
  // A member name; the value follows.
  void key(std::string_view name);
  void string(std::string_view text);
  void uint(std::uint64_t v);
  void boolean(bool v) { sep(); out_ += v ? "true" : "false"; need_comma_ = true; }
  void null() { sep(); out_ += "null"; need_comma_ = true; }
  // 64-bit counts of the framework's own types: a string of decimal digits.
  void u64_text(std::uint64_t v);
  // One decimal number per byte.
  void byte_array(ByteView bytes);
  // A value that was already written as compact JSON.
  void raw(std::string_view json) { sep(); out_ += json; need_comma_ = true; }

  void fail(std::string message) { if (error_.empty()) error_ = std::move(message); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    if (need_comma_) out_ += ',';
  }
  std::string out_;
  std::string error_;
  bool need_comma_ = false;
};

// The JSON string form of `text` (quotes included).
std::string quote_json(std::string_view text);

}  // namespace brisel::json
