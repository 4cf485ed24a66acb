#pragma once
// Compact JSON writer: no white space, members in the order the caller writes them, strings
// escaped as nlohmann-json's dump() does (invalid UTF-8 replaced by U+FFFD). Writing a value that
// has no JSON form records a sticky error instead (the caller decides; see serialize_json).
//
// Secret fields (key pairs, secret keys) go through `secret_string`: from then on the writer wipes
// every buffer it drops as its text grows, and wipes its text when it goes unless the text was
// taken. `take_secret` hands the text over in a wiping holder.
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel::json {

class Writer {
 public:
  Writer() { out_.reserve(128); }
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object() { sep(); put('{'); need_comma_ = false; }
  void end_object() { put('}'); need_comma_ = true; }
  void begin_array() { sep(); put('['); need_comma_ = false; }
  void end_array() { put(']'); need_comma_ = true; }
  // A member name; the value follows.
  void key(std::string_view name);
  void string(std::string_view text);
  // The same JSON text as `string`, escaped straight into the output with no temporary copy;
  // marks the output as holding a secret.
  void secret_string(std::string_view text);
  void uint(std::uint64_t v);
  void boolean(bool v) { sep(); put(v ? "true" : "false"); need_comma_ = true; }
  void null() { sep(); put("null"); need_comma_ = true; }
  // 64-bit counts of the framework's own types: a string of decimal digits.
  void u64_text(std::uint64_t v);
  // One decimal number per byte.
  void byte_array(ByteView bytes);
  // A value that was already written as compact JSON.
  void raw(std::string_view json) { sep(); put(json); need_comma_ = true; }

  void fail(std::string message) { if (error_.empty()) error_ = std::move(message); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // True once a secret field was written.
  bool holds_secret() const { return holds_secret_; }
  const std::string& str() const { return out_; }
  // The text; when it holds a secret, wiping it is the taker's duty (see `take_secret`).
  std::string take();
  // The text in a holder that wipes it; the writer's own buffer is wiped.
  SecretString take_secret();

 private:
  void sep() {
    if (need_comma_) put(',');
  }
  void put(char c) {
    reserve_for(1);
    out_ += c;
  }
  void put(std::string_view s) {
    reserve_for(s.size());
    out_.append(s);
  }
  // Once the text holds a secret, growth moves it into a larger buffer and wipes the old one
  // instead of letting the string reallocate.
  void reserve_for(std::size_t extra);

  std::string out_;
  std::string error_;
  bool need_comma_ = false;
  bool holds_secret_ = false;
};

// The JSON string form of `text` (quotes included).
std::string quote_json(std::string_view text);

}  // namespace brisel::json
