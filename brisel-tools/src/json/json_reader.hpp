#pragma once
// The shared JSON reading layer. nlohmann-json's SAX parser turns the text into a flat list of
// tokens (each with the byte offset where it ends); typed readers then pull those tokens and check
// shapes themselves, so repeated keys, 64-bit integers and positions survive. A syntax fault is kept
// as a final error token: a typed reader that meets a shape fault earlier reports that one first,
// as a streaming reader would.
//
// String contents never pass through the parser's own buffers (which grow and are freed without
// being wiped): the parser reads a copy of the text whose string contents are masked, and the
// reader decodes each string from the text itself into its own pool, which is wiped when it grows
// and when the reader goes. `read_secret_string` moves a value out of the pool into a wiping holder
// and wipes the pool's copy.
//
// Errors are sticky: the first fault is kept, every later read returns a default value and does
// nothing, and callers check `failed()` where it matters (loops, before building results).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel::json {

// A refusal: the message and where reading stopped (line and column counted from 1).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // message + " at line L column C"
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

enum class TokenKind : std::uint8_t {
  Null, Bool, Int, UInt, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray, End, Error
};

struct Token {
  TokenKind kind = TokenKind::End;
  bool boolean = false;
  // A Float that is written as an integer too large for 64 bits; its text is the literal.
  bool big_integer = false;
  std::uint32_t end = 0;  // bytes consumed when the token was complete
  union {
    std::int64_t i = 0;  // Int (negative numbers)
    std::uint64_t u;     // UInt
    double f;            // Float
  };
  std::uint32_t text_begin = 0, text_len = 0;  // String, Key, Float (display text), Error (message)
};

struct ReaderLimits {
  // Budget of nesting levels; opening an array or object with one level left is refused.
  std::size_t depth_budget = 128;
  // Inputs longer than this are refused before parsing (tokens take about 24 bytes each).
  std::size_t max_input = 8u * 1024u * 1024u;
};

class Reader {
 public:
  explicit Reader(std::string_view text, ReaderLimits limits = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }

  // Records a fault at the end of the last consumed token (first fault wins).
  void fail(std::string message);
  void fail_at(std::size_t offset, std::string message);

  // Kind of the next token (End once failed).
  TokenKind peek() const;
  const Token& peek_token() const;
  // Consumes one token. Meeting the stored syntax error records it and returns an End token.
  const Token& next();
  std::string_view text_of(const Token& t) const;
  // What serde-style messages call the found value: "unit value", "integer `5`", "map", ...; a
  // string by its text up to 16 bytes (`string "UDP"`), a longer one by its length
  // (`string (43 bytes)`), since long strings are where keys and other secrets sit.
  std::string describe(const Token& t) const;
  // Refuses the next value with "invalid type: <found>, expected <expected>" (consumes it).
  void fail_invalid_type(std::string_view expected);

  // Consumes one whole value of any kind.
  void skip_value();
  // After the top-level value: only white space may follow.
  void expect_end();

  // Scalars. Each consumes one value and on a wrong shape records the serde-style message.
  std::uint64_t read_uint(std::uint64_t max, std::string_view type_name);
  std::uint8_t read_u8() { return static_cast<std::uint8_t>(read_uint(0xff, "u8")); }
  std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_uint(0xffff, "u16")); }
  std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_uint(0xffffffffu, "u32")); }
  std::uint64_t read_u64() { return read_uint(UINT64_MAX, "u64"); }
  std::uint64_t read_usize() { return read_uint(UINT64_MAX, "usize"); }
  bool read_bool();
  std::string read_string(std::string_view expected = "a string");
  // A string value that is a secret: handed over in a wiping holder, the reader's copy wiped (a
  // later look at the same token sees zeros). Refusals name the found value as `read_string` does;
  // a string is never refused here, so its text reaches no error value.
  SecretString read_secret_string(std::string_view expected = "a string");
  // Timestamps, durations and byte counts: a string of decimal digits with an optional "+".
  std::uint64_t read_u64_text();
  // A set of enumeration values: a u8 masked with the known bits.
  std::uint8_t read_bitset(std::uint8_t mask) { return static_cast<std::uint8_t>(read_u8() & mask); }
  // Either an array of u8 or a string whose UTF-8 bytes are taken ("byte array" otherwise).
  Bytes read_byte_array();
  // True (and consumed) when the next value is null.
  bool take_null();

  // Fixed-size building blocks; the templates in json_read.hpp build on these.
  bool begin_array_or_fail(std::string_view expected);   // "invalid type" when not an array
  bool begin_object_or_fail(std::string_view expected);  // "invalid type" when not an object
  // Inside an array: true when another element follows (false at "]", which is consumed).
  bool array_has_next();
  // Inside an object: the next key, or false at "}" (consumed).
  bool object_next_key(std::string& key);

  std::size_t position() const { return last_end_; }

  // Re-reading buffered content: remember a place, come back to it. While `buffered` is on, every
  // fault is reported at the fixed position (where the enclosing value ended), and records read
  // from arrays refuse extra elements with "invalid length N, expected M elements in sequence".
  struct Mark {
    std::size_t cursor = 0;
    std::size_t last_end = 0;
  };
  Mark mark() const { return Mark{cursor_, last_end_}; }
  void seek(const Mark& m) {
    cursor_ = m.cursor;
    last_end_ = m.last_end;
  }
  void set_buffered(bool on, std::size_t fixed_position = 0) {
    buffered_ = on;
    fixed_position_ = fixed_position;
  }
  bool buffered() const { return buffered_; }

  // Runs `read` on the next value; when it fails on the value's shape, the fault is dropped, the
  // whole value is skipped and false is returned (an untagged form that did not match). A syntax
  // fault inside the value is still reported as such.
  template <class F>
  bool try_value(F&& read) {
    const Mark m = mark();
    read();
    if (!failed_) return true;
    failed_ = false;
    error_ = JsonError{};
    seek(m);
    skip_value();
    return false;
  }
  std::string_view source() const { return text_; }

 private:
  std::string_view text_;
  std::vector<Token> tokens_;
  WipedString pool_;
  std::size_t cursor_ = 0;
  std::size_t last_end_ = 0;
  bool failed_ = false;
  bool buffered_ = false;
  std::size_t fixed_position_ = 0;
  JsonError error_;
  Token end_token_{};

  friend class SaxCollector;
};

// "invalid length N, expected struct X with M elements" helper text.
std::string struct_len_text(std::string_view type_desc, std::size_t members);
// Names for "unknown variant": "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_variants(std::span<const std::string_view> names);
// "unknown variant `found`, expected ...": the found name in back-quotes up to 16 bytes, by its
// length beyond, as every other refusal names a found string (a member name can be a key's text).
std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names);
// Parses the decimal text of a 64-bit count; nullopt-like via message.
Result<std::uint64_t, std::string> parse_u64_text(std::string_view text);

}  // namespace brisel::json
