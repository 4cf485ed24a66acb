/*
 * Reads typed values from JSON tokens and writes them back as JSON text, as the primitives under
 * the record templates. A reading method peeks at the next token, then either consumes it and
 * returns its value or records an error on the shared Reader and returns a filler such as 0 or an
 * empty text, so callers must test failed() before using a result. Byte lists may come from the
 * ByteRuns side table instead, and a run must be marked claimed for the decoded document to be
 * accepted. The writer tracks open containers to place commas and indentation.
 */
#include "src/records/record_json.hpp"

#include <climits>

#include "brisel-tools/src/json/byte_digits.hpp"
#include "brisel-tools/src/utf8.hpp"

namespace zantle::records {

using brisel::json::Token;

// Messages set names in backticks, so a name holding one is not shown. Non-ASCII bytes fail the
// test whether char is signed or not: they are either negative, and so below 0x20, or above 0x7e.
// A key of 65 letters is described by its length alone.
std::string error_name(std::string_view found) {
  bool plain = found.size() <= 64;
  for (char c : found) {
    if (c < 0x20 || c > 0x7e || c == '`') plain = false;
  }
  if (plain) return std::string(found);
  return fmt::format("<{} bytes>", found.size());
}

namespace {
std::string name_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  return "expected " + brisel::json::expected_variants(names);
}
}  // namespace

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names) {
  return fmt::format("unknown field `{}`, {}", error_name(key), name_list(names));
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", error_name(name), brisel::json::expected_variants(names));
}

std::string RecordReader::describe(const Token& t) const {
  switch (t.kind) {
    case TokenKind::Null: return "unit value";
    case TokenKind::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenKind::Int: return fmt::format("integer `{}`", t.i);
    case TokenKind::UInt: return fmt::format("integer `{}`", t.u);
    case TokenKind::Float:
      return fmt::format("{} `{}`", t.big_integer ? "integer" : "floating point", r_.text_of(t));
    case TokenKind::String: return fmt::format("string ({} bytes)", t.text_len);
    case TokenKind::BeginArray: return "sequence";
    case TokenKind::BeginObject: return "map";
    default: return "value";
  }
}

void RecordReader::fail_invalid_type(std::string_view expected) {
  const Token& t = r_.next();
  // If fetching the token failed, the reader already holds the more exact syntax error, and no
  // type error is added.
  if (r_.failed()) return;
  // The value may be a container: consume the rest of it so positions stay where serde puts them
  // (at the value's first token).
  r_.fail(fmt::format("invalid type: {}, expected {}", describe(t), expected));
}

// Accepts integers from 0 to max. With max 255, both 256 and -1 give an invalid value error, while
// 1.5 or a string gives an invalid type error. Every refusal returns 0, which is also a valid
// result.
std::uint64_t RecordReader::read_uint(std::uint64_t max, std::string_view type_name) {
  const Token& t = r_.peek_token();
  switch (t.kind) {
    case TokenKind::UInt: {
      const std::uint64_t v = t.u;
      r_.next();
      if (v > max) {
        r_.fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
        return 0;
      }
      return v;
    }
    // Refused without a range test, which relies on the tokenizer giving non-negative integers as
    // UInt.
    case TokenKind::Int: {
      const std::int64_t v = t.i;
      r_.next();
      r_.fail(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
      return 0;
    }
    case TokenKind::Float:
      // Integers beyond 64 bits arrive as floating point with their literal kept.
      if (!t.big_integer) break;
      {
        const std::string literal(r_.text_of(t));
        r_.next();
        r_.fail(fmt::format("invalid value: integer `{}`, expected {}", literal, type_name));
      }
      return 0;
    // Consuming the Error token leaves the tokenizer's own fault as the message, instead of a type
    // mismatch. The other readers do the same.
    case TokenKind::Error: r_.next(); return 0;
    default: break;
  }
  fail_invalid_type(type_name);
  return 0;
}

std::int32_t RecordReader::read_i32() {
  const Token& t = r_.peek_token();
  switch (t.kind) {
    case TokenKind::UInt: {
      const std::uint64_t v = t.u;
      r_.next();
      // Tested before the narrowing cast: 2147483647 passes, 2147483648 is refused.
      if (v > static_cast<std::uint64_t>(INT32_MAX)) {
        r_.fail(fmt::format("invalid value: integer `{}`, expected i32", v));
        return 0;
      }
      return static_cast<std::int32_t>(v);
    }
    case TokenKind::Int: {
      const std::int64_t v = t.i;
      r_.next();
      // Only the lower bound needs a test, as Int stands for negative numbers here: -2147483648
      // passes, -2147483649 is refused.
      if (v < INT32_MIN) {
        r_.fail(fmt::format("invalid value: integer `{}`, expected i32", v));
        return 0;
      }
      return static_cast<std::int32_t>(v);
    }
    case TokenKind::Error: r_.next(); return 0;
    default: fail_invalid_type("i32"); return 0;
  }
}

bool RecordReader::read_bool() {
  const Token& t = r_.peek_token();
  if (t.kind == TokenKind::Bool) {
    const bool v = t.boolean;
    r_.next();
    return v;
  }
  if (t.kind == TokenKind::Error) {
    r_.next();
    return false;
  }
  fail_invalid_type("a boolean");
  return false;
}

std::string RecordReader::read_string() {
  const Token& t = r_.peek_token();
  if (t.kind == TokenKind::String) {
    r_.next();
    return std::string(r_.text_of(t));
  }
  if (t.kind == TokenKind::Error) {
    r_.next();
    return {};
  }
  fail_invalid_type("a string");
  return {};
}

bool RecordReader::open_sequence() {
  if (r_.peek() != TokenKind::BeginArray) {
    if (r_.peek() == TokenKind::Error) r_.next();
    else fail_invalid_type("a sequence");
    return false;
  }
  r_.next();
  return true;
}

// Finds a run by the end position of the list's opening token. On the plain pass over the original
// text runs_ is null, so every list is read token by token.
ByteRun* RecordReader::next_byte_run() const {
  if (runs_ == nullptr) return nullptr;
  const Token& t = r_.peek_token();
  if (t.kind != TokenKind::BeginArray) return nullptr;
  return runs_->find(t.end);
}

bool RecordReader::take_byte_run(ByteRun& run, std::span<std::uint8_t> out) {
  r_.next();  // [
  // The run's numbers were taken out of the text read: the list reads as empty.
  if (r_.array_has_next()) return false;
  // decode_record_json keeps a value only when every run is claimed. A run met by a reader of
  // another type, such as a list of texts, stays unclaimed and forces the second pass.
  run.claimed = true;
  runs_->decode(run, out);
  return true;
}

bool RecordReader::read_byte_run(Bytes& out) {
  ByteRun* run = next_byte_run();
  if (run == nullptr) return false;
  out.assign(run->count, 0);
  if (take_byte_run(*run, out)) return true;
  out.clear();
  return false;
}

bool RecordReader::read_byte_run_into(std::span<std::uint8_t> out) {
  ByteRun* run = next_byte_run();
  // The size is compared before anything is consumed, so a run of 31 bytes for a 32-byte target
  // leaves the reader where it was.
  if (run == nullptr || run->count != out.size()) return false;
  return take_byte_run(*run, out);
}

Bytes RecordReader::read_byte_list() {
  Bytes out;
  if (read_byte_run(out)) return out;
  if (!open_sequence()) return out;
  while (r_.array_has_next()) {
    out.push_back(static_cast<std::uint8_t>(read_uint(0xff, "u8")));
    if (r_.failed()) {
      // One bad element, such as 256, voids the whole list; the bytes gathered so far are wiped
      // and none are returned.
      brisel::secure_wipe(out.data(), out.size());
      return {};
    }
  }
  return out;
}

SecretString RecordReader::read_secret_string() {
  const Token& t = r_.peek_token();
  if (t.kind != TokenKind::String) {
    read_string();  // records the refusal
    return {};
  }
  r_.next();
  const std::string_view text = r_.text_of(t);
  // The copy has to come before the wipe, because text is a view into the reader's own buffer.
  SecretString out(text);
  // The reader keeps string values in a pool that it frees without wiping.
  brisel::secure_wipe(const_cast<char*>(text.data()), text.size());
  return out;
}

SecretBytes RecordReader::read_secret_byte_list() {
  const Token& t = r_.peek_token();
  if (t.kind != TokenKind::BeginArray) {
    read_byte_list();  // records the refusal
    return {};
  }
  if (ByteRun* run = next_byte_run()) {
    SecretBytes out(run->count);
    if (take_byte_run(*run, out.span())) {
      // Later reads of the run give zeros, as they do of the wiped numbers below.
      run->wiped = true;
      return out;
    }
    return {};  // unclaimed: the document is read again token by token
  }
  r_.next();
  SecretBytes out;
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes;  // wiped as it grows
  while (r_.array_has_next()) {
    const Token& element = r_.peek_token();
    bytes.push_back(static_cast<std::uint8_t>(read_uint(0xff, "u8")));
    // Must follow read_uint, which still needs the number. The reference stays usable after the
    // token is consumed, and only a UInt token can have supplied an accepted byte.
    if (element.kind == TokenKind::UInt) const_cast<Token&>(element).u = 0;  // the token held the byte
    if (r_.failed()) break;
  }
  // After a failure the result stays empty, and the bytes gathered so far are wiped when their
  // vector is freed.
  if (!r_.failed()) out = SecretBytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return out;
}

// Returns a position in names that read_value casts straight to the enumeration, so names must
// follow the enumerators' values from 0 up. A refusal also returns 0, the position of the first
// name; only failed() tells them apart.
std::size_t RecordReader::read_enum(std::span<const std::string_view> names) {
  auto find = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    r_.fail(unknown_variant_text(name, names));
    return 0;
  };
  const Token& t = r_.peek_token();
  switch (t.kind) {
    case TokenKind::String: {
      r_.next();
      return find(r_.text_of(t));
    }
    case TokenKind::BeginObject: {
      r_.next();
      std::string key;
      if (!r_.object_next_key(key)) {
        // object_next_key returns false both at the closing brace and on malformed text; only the
        // first case is an empty map.
        if (!r_.failed()) r_.fail("invalid length 0, expected map with a single key");
        return 0;
      }
      // The position is taken now because key is overwritten below, when the code looks for a
      // second member.
      const std::size_t idx = find(key);
      if (r_.failed()) return 0;
      // The variant carries no data: null, or on buffered values also an empty object.
      const Token& v = r_.peek_token();
      if (v.kind == TokenKind::Null) {
        r_.next();
      } else if (v.kind == TokenKind::BeginObject && r_.buffered()) {
        r_.next();
        std::string inner;
        if (r_.object_next_key(inner)) {
          r_.fail("invalid type: map, expected unit");
          return 0;
        }
      } else if (v.kind == TokenKind::Error) {
        r_.next();
        return 0;
      } else {
        fail_invalid_type("unit");
        return 0;
      }
      if (r_.object_next_key(key)) {
        r_.fail("invalid length 2, expected map with a single key");
        return 0;
      }
      return r_.failed() ? 0 : idx;
    }
    case TokenKind::Error: r_.next(); return 0;
    default: fail_invalid_type("string or map"); return 0;
  }
}

// Refusing signs and leading zeros leaves one spelling for each number, so 7 and 07 cannot both
// name the same entry. The order of the tests picks the message: -5 is negative, a lone minus or
// -x is not numeric, 007 has a leading zero, and 0 alone passes.
std::uint64_t read_u64_key(RecordReader& rr, std::string_view key) {
  if (key.empty()) {
    rr.fail("invalid type: empty map key, expected u64");
    return 0;
  }
  if (key.front() == '-') {
    bool digits = key.size() > 1;
    for (char c : key.substr(1)) digits = digits && c >= '0' && c <= '9';
    rr.fail(digits ? "invalid value: negative map key, expected u64" : "expected numeric map key");
    return 0;
  }
  if (key.size() > 1 && key.front() == '0') {
    rr.fail("invalid number: leading zero in map key");
    return 0;
  }
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') {
      rr.fail("expected numeric map key");
      return 0;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests whether v * 10 + d would overflow without computing it. For 18446744073709551616, v is
    // 1844674407370955161 at the last digit 6, and the bound is 1844674407370955160, so it is
    // refused; with a last digit of 5 the bound is one higher and the maximum passes.
    if (v > (UINT64_MAX - d) / 10) {
      rr.fail("invalid value: map key out of range, expected u64");
      return 0;
    }
    v = v * 10 + d;
  }
  return v;
}

// ---- writer ----------------------------------------------------------------------------------

void RecordWriter::newline_indent(std::size_t depth) {
  out_.text() += '\n';
  out_.text().append(depth * 2, ' ');
}

// Runs before each key and value to write the separator that is due. In {"a":1,"b":2} the comma is
// written for key b, while the values 1 and 2 find after_key_ set, clear it and write nothing.
void RecordWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // An empty stack means the outermost value, which takes neither comma nor line break.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.text() += ',';
  if (layout_ == Layout::Indented) newline_indent(has_items_.size());
  has_items_.back() = true;
}

void RecordWriter::begin_object() {
  before_value();
  out_.text() += '{';
  has_items_.push_back(false);
}

void RecordWriter::end_object() {
  const bool had = !has_items_.empty() && has_items_.back();
  // Popped before indenting, so the closing brace lines up with the line that opened the object.
  // An empty object gets no line break and stays {} in both layouts.
  if (!has_items_.empty()) has_items_.pop_back();
  if (layout_ == Layout::Indented && had) newline_indent(has_items_.size());
  out_.text() += '}';
}

void RecordWriter::begin_array() {
  before_value();
  out_.text() += '[';
  has_items_.push_back(false);
}

void RecordWriter::end_array() {
  const bool had = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (layout_ == Layout::Indented && had) newline_indent(has_items_.size());
  out_.text() += ']';
}

namespace {
// Minimal escaping: quote, backslash, the five short control escapes, other controls as \u00xx;
// everything else (solidus, DEL, non-ASCII) as its UTF-8 bytes.
void append_quoted(EncodedRecord::Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Texts run to megabytes: the characters between two escapes are copied as one run.
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that UTF-8 bytes of 0x80 and above do not look like control characters where
    // char is signed.
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain characters since the last escape, then starts the next run after this one.
    // For a"b this copies a, writes the escaped quote and leaves b to the append after the loop.
    out.append(data + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        // The two hex digits are the high and low half of the byte: 0x1f ends as 1f.
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(data + run, n - run);
  out += '"';
}
}  // namespace

void RecordWriter::key(std::string_view name) {
  // Checked before any output, so a bad name leaves no stray comma and after_key_ stays unset. The
  // text is then incomplete, but the encoders return the error instead of it.
  if (!brisel::is_valid_utf8(name)) {
    fail("a map key is not valid UTF-8");
    return;
  }
  // The separator belongs to the key; setting after_key_ below keeps the value from adding a
  // second one.
  before_value();
  append_quoted(out_.text(), name);
  out_.text() += layout_ == Layout::Indented ? ": " : ":";
  after_key_ = true;
}

void RecordWriter::string(std::string_view text) {
  if (!brisel::is_valid_utf8(text)) {
    fail("a text value is not valid UTF-8");
    return;
  }
  before_value();
  append_quoted(out_.text(), text);
}

void RecordWriter::uint(std::uint64_t v) {
  before_value();
  out_.text() += std::to_string(v);
}

void RecordWriter::int32(std::int32_t v) {
  before_value();
  out_.text() += std::to_string(v);
}

void RecordWriter::boolean(bool v) {
  before_value();
  out_.text() += v ? "true" : "false";
}

void RecordWriter::null() {
  before_value();
  out_.text() += "null";
}

void RecordWriter::byte_list(ByteView bytes) {
  // The general path puts each number on its own line in the indented layout, and gives [] for an
  // empty list in either layout.
  if (layout_ != Layout::Compact || bytes.empty()) {
    begin_array();
    for (auto b : bytes) uint(b);
    end_array();
    return;
  }
  before_value();
  auto& text = out_.text();
  // The text grows (and is wiped) once, the digits are written in place, and the unused tail,
  // zeros, is cut off: byte lists run to 64 MiB.
  const std::size_t start = text.size();
  // The extra 1 is enough for both brackets, since n numbers have only n - 1 commas between them.
  text.resize(start + bytes.size() * brisel::json::kMaxByteDigits + 1);
  // Taken after the resize, which may move the text to a new buffer.
  char* const first = text.data() + start;
  char* p = first;
  *p++ = '[';
  p = brisel::json::write_byte_digits(p, bytes);
  *p++ = ']';
  // Cuts to the length really written: the list 7,200 ends as [7,200], seven characters past
  // start.
  text.resize(start + static_cast<std::size_t>(p - first));
}

void write_byte_list(RecordWriter& w, ByteView bytes) { w.byte_list(bytes); }

}  // namespace zantle::records
