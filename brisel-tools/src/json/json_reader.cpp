/*
 * Parses a whole JSON document up front into a flat list of tokens, which typed read functions
 * then walk with a cursor. The Reader constructor masks the contents of strings and runs
 * nlohmann's SAX parser over that copy; SaxCollector turns its events into tokens with offsets in
 * the source and decodes strings from the source into a shared pool. A syntax fault becomes an
 * Error token that takes effect only when reading reaches it. The first failure sticks: later
 * reads see the end and return empty values, so callers must check for failure before using a
 * result.
 */
#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_record.hpp"

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/json/text_scan.hpp"
#include "brisel-tools/src/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brisel::json {
namespace {

// Where the parser's copy of the text drops characters: the copy's index of the character that
// stands for a run of string characters, and how many characters of the run were dropped before it.
struct Collapse {
  std::size_t at = 0;
  std::size_t removed = 0;
};

// Iterator over the parser's copy of the input that records how far into the input itself the
// parser has read (the copy drops characters, see mask_strings), so every SAX event knows where its
// token ended.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Position in the masked copy; base is the start of that copy, and their difference is the
  // masked index.
  const char* p = nullptr;
  const char* base = nullptr;
  // Points at SaxCollector::consumed. The parser copies its iterators, and the copies report
  // through this one counter.
  std::size_t* consumed = nullptr;
  const Collapse* next = nullptr;
  const Collapse* stop = nullptr;
  // Characters dropped so far, which turns a masked index into a source offset.
  std::size_t shift = 0;

  reference operator*() const {
    *consumed = static_cast<std::size_t>(p - base) + shift + 1;
    return *p;
  }
  CountingIterator& operator++() {
    ++p;
    // The shift is added on arriving at the 'x', so that 'x' counts as the last character of its
    // run. For "abcde" in quotes, the 'x' at masked index 1 has shift 4 and reports 1 + 4 + 1 = 6,
    // the offset just past the 'e'; the closing quote then reports 7.
    while (next != stop && static_cast<std::size_t>(p - base) >= next->at) {
      shift += next->removed;
      ++next;
    }
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position is compared, so the end iterator needs no list of collapses.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p == b.p; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Deliberately loose: it finds where a number stops and does not check that the number is well
// formed.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string float_text(double f) {
  // Whole values keep one decimal so that a message shows them as floating point: 5 becomes "5.0",
  // while 0.25 stays "0.25".
  if (std::isfinite(f) && std::floor(f) == f && std::fabs(f) < 1e17) return fmt::format("{:.1f}", f);
  return fmt::format("{}", f);
}

std::string quote(std::string_view s) { return debug_quoted(s); }

// A refusal names a found string by its text only when the string is short. Keys and other
// secrets are long (a 32-byte key's text is 43 characters), and a refusal must not carry one into
// an error value or a log line, nor into a message that a tried form drops unwiped: longer strings
// are named by their length.
constexpr std::size_t kEchoedStringMax = 16;

bool echoed(std::string_view s) { return s.size() <= kEchoedStringMax; }

std::string found_variant(std::string_view name) {
  // The size is given in bytes. A name of 16 bytes is still shown and one of 17 is not.
  return echoed(name) ? fmt::format("`{}`", name) : fmt::format("({} bytes)", name.size());
}

// "-"? digits: a number without fraction or exponent.
bool is_integer_literal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a string literal sits in the text: its opening quote and the offset just past its
// closing quote.
struct Literal {
  // Offsets here and in the tokens are 32 bits wide, so the input limit has to keep documents
  // below 4 GiB.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

using MaskedText = std::vector<char, WipingAllocator<char>>;

// A copy of `text` for the parser in which every run of printable ASCII characters inside a string
// literal other than the quote and the backslash reads as one 'x', and escapes stand as they are
// (the four hex digits of "\\u" included): the parser meets the same structure and the same faults
// (which never lie inside such a run), yet its buffers never see the strings' characters, and long
// strings cost it one character. `collapses` says where runs were shortened, so that positions
// count in the text itself; a run keeps its last character, so a string cut off by the end of the
// input ends at the same place. Fills in the literals that are closed, in order.
MaskedText mask_strings(std::string_view text, std::vector<Literal>& literals, std::vector<Collapse>& collapses) {
  MaskedText masked;
  // The copy cannot be longer than the text, so this one reservation suffices and the buffer does
  // not move while it is filled.
  masked.reserve(text.size());
  const std::size_t n = text.size();
  // Control characters, DEL and bytes above ASCII are copied unchanged, so that the parser itself
  // can refuse control characters and ill-formed UTF-8.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
  std::size_t i = 0;
  while (i < n) {
    if (text[i] != '"') {
      masked.push_back(text[i++]);
      continue;
    }
    const std::size_t begin = i;
    masked.push_back(text[i++]);
    while (i < n) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        masked.push_back(text[i++]);
        literals.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i)});
        break;
      }
      if (c == '\\') {
        const std::size_t step = std::min<std::size_t>((i + 1 < n && text[i + 1] == 'u') ? 6 : 2, n - i);
        masked.insert(masked.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                      text.begin() + static_cast<std::ptrdiff_t>(i + step));
        i += step;
        continue;
      }
      if (!plain(c)) {
        masked.push_back(text[i++]);
        continue;
      }
      const std::size_t end = plain_run_end(text, i + 1);
      // A run of one character drops nothing and needs no entry. For "abcde" in quotes the entry
      // is {1, 4}: the 'x' lands at masked index 1 and four characters are gone.
      if (end - i > 1) collapses.push_back({masked.size(), end - i - 1});
      masked.push_back('x');
      i = end;
    }
  }
  return masked;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of four hex digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
  // Four characters must remain, and each must be a hex digit: "00e9" gives 233. Signs and spaces
  // are refused, unlike in the standard number parsers.
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes the body of a string literal the parser accepted (escapes resolved, surrogate pairs
// joined) onto `out`. Defensive on malformed escapes all the same: it stops there.
void decode_string_body(std::string_view body, WipedString& out) {
  std::size_t i = 0;
  const std::size_t n = body.size();
  while (i < n) {
    // Copies everything up to the next backslash in one piece; without a further backslash, stop
    // becomes the end of the body.
    const std::size_t stop = std::min(body.find('\\', i), n);
    out.append(body.substr(i, stop - i));
    i = stop;
    // Ends both at the end of the body and at a lone backslash in last place, so the escape
    // character below can be read.
    if (i + 1 >= n) return;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = hex4(body, i);
        if (cp < 0) return;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 6 > n || body[i] != '\\' || body[i + 1] != 'u') return;
          const long low = hex4(body, i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return;
          // Each surrogate carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, static_cast<unsigned long>(cp));
        break;
      }
      default: return;
    }
  }
}

}  // namespace

// Receives the parser's events and appends one token for each to the Reader under construction.
// Returning false stops the parser. Besides the tokens it tracks the last accepted position and
// what may follow it, so that a fault can be worded from the source text instead of the parser's
// masked view.
class SaxCollector {
 public:
  using json = nlohmann::json;

  // The list of literals is still empty at this point. The Reader fills it before parsing starts,
  // so only the pointer is kept.
  SaxCollector(Reader& r, std::string_view text, std::size_t budget, const std::vector<Literal>* literals)
      : r_(r), text_(text), budget_(budget), literals_(literals) {}

  // Source offset just past the last character the parser has read; CountingIterator writes it
  // through a pointer.
  std::size_t consumed = 0;

  bool null() { return push_scalar(TokenKind::Null); }
  bool boolean(bool v) {
    Token& t = push(TokenKind::Bool, consumed);
    t.boolean = v;
    done_value();
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    Token& t = push(TokenKind::Int, number_end());
    t.i = v;
    // Non-negative values all become UInt, so an Int token is negative and read_uint has one kind
    // to accept.
    if (v >= 0) {  // "-0" comes here as 0
      t.kind = TokenKind::UInt;
      t.u = static_cast<std::uint64_t>(v);
    }
    done_value();
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Token& t = push(TokenKind::UInt, number_end());
    t.u = v;
    done_value();
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    Token& t = push(TokenKind::Float, number_end());
    t.f = v;
    // The parser hands integers beyond 64 bits over as floating point; they keep their literal so
    // that integer readers refuse them as out-of-range integers.
    t.big_integer = is_integer_literal(s);
    // A too large integer keeps its digits as written, for example 18446744073709551616, so that a
    // refusal can quote it exactly.
    set_text(t, t.big_integer ? std::string(s) : float_text(v));
    done_value();
    return true;
  }
  bool string(json::string_t& v) {
    Token& t = push(TokenKind::String, consumed);
    set_literal(t, v);
    done_value();
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open('o', TokenKind::BeginObject); }
  bool key(json::string_t& v) {
    Token& t = push(TokenKind::Key, consumed);
    set_literal(t, v);
    after_ = After::Key;
    return true;
  }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open('a', TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // classify must run first, because it sets error_pos_ and looks at last_end_, which add_error
    // overwrites. The position the parser passes counts in the masked copy and is not used.
    const std::string message = classify(ex);
    add_error(error_pos_, message);
    return false;
  }

  void add_error(std::size_t at, const std::string& message) {
    Token& t = push(TokenKind::Error, at);
    set_text(t, message);
    errored_ = true;
  }
  bool errored() const { return errored_; }
  void finish() {
    // An error token is already the last one, so a list ends in either Error or End.
    if (errored_) return;
    // The parser takes a NUL byte for the end of input, so "123" followed by NUL would pass as a
    // whole document: anything but whitespace after the value is trailing.
    const std::size_t p = skip_ws(last_end_);
    if (p < text_.size()) {
      add_error(p + 1, "trailing characters");
      return;
    }
    push(TokenKind::End, text_.size());
  }

 private:
  // What the last accepted event was, and so what the grammar allows next. Value also stands for a
  // closed array or object.
  enum class After { Start, OpenArray, OpenObject, Key, Value };

  Token& push(TokenKind kind, std::size_t end) {
    r_.tokens_.emplace_back();
    // The returned reference is good only until the next push, which may move the tokens.
    Token& t = r_.tokens_.back();
    t.kind = kind;
    t.end = static_cast<std::uint32_t>(end);
    last_end_ = end;
    return t;
  }
  void set_text(Token& t, std::string_view s) {
    // Text is stored as an offset and a length, because the pool may move when it grows.
    t.text_begin = static_cast<std::uint32_t>(r_.pool_.size());
    t.text_len = static_cast<std::uint32_t>(s.size());
    r_.pool_.append(s);
  }
  // The text of the string literal that ends where the parser stands, decoded from the source;
  // the parser's own (masked) copy is wiped.
  void set_literal(Token& t, json::string_t& masked) {
    // Steps over literals that ended before the parser's position. Literals and events come in the
    // same order, so the index only moves forward.
    while (literals_ != nullptr && next_literal_ < literals_->size() && (*literals_)[next_literal_].end < consumed)
      ++next_literal_;
    t.text_begin = static_cast<std::uint32_t>(r_.pool_.size());
    // The parser has just read the closing quote, so the matching literal is the one that ends
    // exactly here.
    if (literals_ != nullptr && next_literal_ < literals_->size() && (*literals_)[next_literal_].end == consumed) {
      const Literal& lit = (*literals_)[next_literal_++];
      // Leaves out both quotes: one at the start, and two in the length.
      decode_string_body(text_.substr(lit.begin + 1, lit.end - lit.begin - 2), r_.pool_);
    } else {
      r_.pool_.append(masked);
    }
    t.text_len = static_cast<std::uint32_t>(r_.pool_.size() - t.text_begin);
    secure_wipe(masked.data(), masked.size());
  }
  bool push_scalar(TokenKind kind) {
    push(kind, consumed);
    done_value();
    return true;
  }
  void done_value() { after_ = After::Value; }
  // The lexer reads one character past a number unless the input ended there.
  std::size_t number_end() const {
    // In "12," the parser has read three characters and the third is no number character, so the
    // end is 2. In "12" at the end of input nothing was read ahead, and the end is 2 as well.
    if (consumed > 0 && consumed <= text_.size() && !is_number_char(text_[consumed - 1])) return consumed - 1;
    return consumed;
  }
  bool open(char kind, TokenKind token) {
    // A budget of N allows N - 1 open containers: with 3, the third nested opening is refused. The
    // error token then takes the place of the opening token.
    if (stack_.size() + 1 >= budget_) {
      add_error(consumed, "recursion limit exceeded");
      return false;
    }
    stack_.push_back(kind);
    push(token, consumed);
    after_ = kind == 'a' ? After::OpenArray : After::OpenObject;
    return true;
  }
  bool close(TokenKind token) {
    if (!stack_.empty()) stack_.pop_back();
    push(token, consumed);
    done_value();
    return true;
  }

  std::size_t skip_ws(std::size_t p) const {
    while (p < text_.size() && is_ws(text_[p])) ++p;
    return p;
  }

  std::string string_error(const nlohmann::detail::exception& ex) const {
    // The cases are told apart by the wording of nlohmann's messages, so an update of that library
    // that rewords them also changes what is reported here. Specific faults are tested before the
    // end of input.
    const std::string what = ex.what();
    if (what.find("control character") != std::string::npos)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (what.find("must be followed by U+DC00") != std::string::npos) return "unexpected end of hex escape";
    if (what.find("must follow U+D800") != std::string::npos) return "lone leading surrogate in hex escape";
    if (what.find("ill-formed UTF-8") != std::string::npos) return "invalid unicode code point";
    if (consumed >= text_.size()) return "EOF while parsing a string";
    if (what.find("missing closing quote") != std::string::npos) return "EOF while parsing a string";
    return "invalid escape";
  }

  std::string value_error(std::size_t p, const nlohmann::detail::exception& ex) {
    // Judges the fault by the first character of the refused value at p. The position set by
    // classify stays in force unless peek_at or eof replaces it.
    const std::size_t n = text_.size();
    if (p >= n) return eof("EOF while parsing a value");
    const char c = text_[p];
    if (c == '"') return string_error(ex);
    if (c == '-' || (c >= '0' && c <= '9')) {
      // 406 is nlohmann's id for a number that overflows, such as 1e999.
      if (ex.id == 406) return "number out of range";
      // Finds where the number stops. "1e" at the end of the input was cut short, while "-x" is
      // simply invalid.
      std::size_t q = p;
      while (q < n && is_number_char(text_[q])) ++q;
      if (q >= n) return eof("EOF while parsing a value");
      return "invalid number";
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      const std::string_view rest = text_.substr(p);
      // "tru" at the end of the input is a truncated word and "trx" is a wrong one.
      if (rest.size() < word.size() && word.starts_with(rest)) return eof("EOF while parsing a value");
      return "expected ident";
    }
    return peek_at(p, "expected value");
  }

  // Faults found by looking at one character: reported at that character.
  std::string peek_at(std::size_t p, std::string message) {
    // Positions are offsets just past a character, so adding one makes the column point at the
    // character itself.
    error_pos_ = p + 1;
    return message;
  }
  std::string eof(std::string message) {
    error_pos_ = text_.size();
    return message;
  }

  std::string classify(const nlohmann::detail::exception& ex) {
    const std::size_t n = text_.size();
    // The fault lies after the last accepted token, so the first character there that is not
    // whitespace usually decides the message.
    const std::size_t p = skip_ws(last_end_);
    error_pos_ = consumed;
    switch (after_) {
      case After::Start:
        return value_error(p, ex);
      case After::OpenArray:
        if (p >= n) return eof("EOF while parsing a list");
        return value_error(p, ex);
      case After::OpenObject:
        if (p >= n) return eof("EOF while parsing an object");
        if (text_[p] == '"') return string_error(ex);
        return peek_at(p, "key must be a string");
      case After::Key: {
        if (p >= n) return eof("EOF while parsing an object");
        // In {"a" 1} the 1 at offset 5 stands where the colon belongs, and the error is placed at
        // 6.
        if (text_[p] != ':') return peek_at(p, "expected `:`");
        return value_error(skip_ws(p + 1), ex);
      }
      case After::Value: {
        // With no container open the document's value is complete, so the fault can only be extra
        // text.
        if (stack_.empty()) return peek_at(p, "trailing characters");
        const bool in_array = stack_.back() == 'a';
        if (p >= n) return eof(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
        if (text_[p] != ',') return peek_at(p, in_array ? "expected `,` or `]`" : "expected `,` or `}`");
        // Looks behind the comma. In [1,] the comma is at offset 2 and the bracket at 3, which
        // gives "trailing comma" at position 4.
        const std::size_t q = skip_ws(p + 1);
        if (q >= n) return eof("EOF while parsing a value");
        if (in_array) {
          if (text_[q] == ']') return peek_at(q, "trailing comma");
          return value_error(q, ex);
        }
        if (text_[q] == '}') return peek_at(q, "trailing comma");
        if (text_[q] == '"') return string_error(ex);
        return peek_at(q, "key must be a string");
      }
    }
    return "expected value";
  }

  Reader& r_;
  std::string_view text_;
  std::size_t budget_;
  const std::vector<Literal>* literals_ = nullptr;
  std::size_t next_literal_ = 0;
  // One character for each open container, 'a' for an array and 'o' for an object. It tells which
  // closing bracket a message should name.
  std::vector<char> stack_;
  After after_ = After::Start;
  // Source offset just past the last token pushed, from which classify and finish start looking.
  std::size_t last_end_ = 0;
  bool errored_ = false;
  std::size_t error_pos_ = 0;
};

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

Reader::Reader(std::string_view text, ReaderLimits limits) : text_(text) {
  end_token_.kind = TokenKind::End;
  std::vector<Literal> literals;
  // Created before the checks below so that their refusals become error tokens like a syntax
  // fault. Tokens ahead of a fault stay readable, and the constructor itself does not mark the
  // reader as failed.
  SaxCollector sax(*this, text, limits.depth_budget, &literals);
  if (text.size() > limits.max_input) {
    sax.add_error(0, fmt::format("input too large: {} bytes, at most {}", text.size(), limits.max_input));
    return;
  }
  // The parser would skip a byte-order mark silently; a document never starts with one.
  if (text.size() >= 1 && static_cast<unsigned char>(text[0]) == 0xEF) {
    sax.add_error(1, "expected value");
    return;
  }
  std::vector<Collapse> collapses;
  const MaskedText masked = mask_strings(text, literals, collapses);
  std::size_t string_bytes = 0;
  // The two quotes are not part of the decoded text.
  for (const Literal& lit : literals) string_bytes += lit.end - lit.begin - 2;
  // Decoded strings are never longer than their literals: the pool does not grow for them.
  pool_.reserve(string_bytes + 64);
  // Only an estimate of one token per four characters; a denser document makes the list grow.
  tokens_.reserve(text.size() / 4 + 4);
  const Collapse* const runs = collapses.data();
  CountingIterator first{masked.data(), masked.data(), &sax.consumed, runs, runs + collapses.size()};
  CountingIterator last{masked.data() + masked.size(), masked.data(), &sax.consumed};
  // The last two arguments make the parser check for text after the value and refuse comments.
  nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
  sax.finish();
  if (tokens_.empty()) sax.add_error(text.size(), "EOF while parsing a value");
}

// Short pools live in the reader itself, where the allocator's wipe does not reach.
Reader::~Reader() { secure_wipe(pool_.data(), pool_.size()); }

// The failure is placed at the end of the last token taken, so code that refuses a token must call
// next() on it before failing. A buffered reader uses its fixed position instead.
void Reader::fail(std::string message) { fail_at(buffered_ ? fixed_position_ : last_end_, std::move(message)); }

void Reader::fail_at(std::size_t offset, std::string message) {
  // The first failure wins. Follow-up calls are harmless, so callers may report a general failure
  // without checking whether a more exact one is already there.
  if (failed_) return;
  failed_ = true;
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = JsonError{std::move(message), line, offset - line_start};
}

const Token& Reader::peek_token() const {
  // After a failure the reader looks as if it had ended, which makes loops over arrays and objects
  // stop.
  if (failed_ || cursor_ >= tokens_.size()) return end_token_;
  return tokens_[cursor_];
}

TokenKind Reader::peek() const { return peek_token().kind; }

// Reaching an Error token turns the stored syntax fault into the reader's failure. The End token
// is returned without moving on, so it can be read repeatedly. The read functions keep using a
// peeked token after this call, so tokens_ must not change while reading.
const Token& Reader::next() {
  if (failed_ || cursor_ >= tokens_.size()) return end_token_;
  const Token& t = tokens_[cursor_];
  if (t.kind == TokenKind::Error) {
    fail_at(t.end, std::string(text_of(t)));
    return end_token_;
  }
  if (t.kind == TokenKind::End) return t;
  ++cursor_;
  last_end_ = t.end;
  return t;
}

std::string_view Reader::text_of(const Token& t) const {
  return std::string_view(pool_).substr(t.text_begin, t.text_len);
}

std::string Reader::describe(const Token& t) const {
  switch (t.kind) {
    case TokenKind::Null: return "unit value";
    case TokenKind::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenKind::Int: return fmt::format("integer `{}`", t.i);
    case TokenKind::UInt: return fmt::format("integer `{}`", t.u);
    case TokenKind::Float:
      return fmt::format("{} `{}`", t.big_integer ? "integer" : "floating point", text_of(t));
    case TokenKind::String: {
      const std::string_view text = text_of(t);
      return echoed(text) ? "string " + quote(text) : fmt::format("string ({} bytes)", text.size());
    }
    case TokenKind::BeginArray: return "sequence";
    case TokenKind::BeginObject: return "map";
    default: return "value";
  }
}

void Reader::fail_invalid_type(std::string_view expected) {
  // Takes the token first so that the failure points at its end. If it was an Error token, next()
  // has already recorded the syntax fault, and that one is kept.
  const Token& t = next();
  if (failed_) return;
  fail(fmt::format("invalid type: {}, expected {}", describe(t), expected));
}

void Reader::skip_value() {
  // Counts open containers instead of recursing. [1,[2]] goes through depths 1, 1, 2, 2, 1, 0 and
  // stops after the outer bracket; a scalar stops at once.
  std::size_t depth = 0;
  do {
    const Token& t = next();
    if (failed_) return;
    switch (t.kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject: ++depth; break;
      case TokenKind::EndArray:
      case TokenKind::EndObject:
        if (depth > 0) --depth;
        break;
      case TokenKind::Key: continue;
      case TokenKind::End: return;
      default: break;
    }
  } while (depth > 0);
}

void Reader::expect_end() {
  // Callers need this after the last value: a fault behind it, as in [1] x, sits in an error token
  // that nothing else would reach.
  const Token& t = next();
  if (failed_) return;
  if (t.kind != TokenKind::End) fail("trailing characters");
}

// Returns 0 on failure, which is also a valid value, so only the failed state tells the two apart.
std::uint64_t Reader::read_uint(std::uint64_t max, std::string_view type_name) {
  const Token& t = peek_token();
  switch (t.kind) {
    case TokenKind::UInt:
      next();
      if (t.u > max) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", t.u, type_name));
        return 0;
      }
      return t.u;
    case TokenKind::Int:
      // An Int token is negative, so it is out of range for every unsigned type and max need not
      // be compared.
      next();
      fail(fmt::format("invalid value: integer `{}`, expected {}", t.i, type_name));
      return 0;
    case TokenKind::Float:
      // A real floating-point number is a wrong type, whereas an integer beyond 64 bits is the
      // right type out of range.
      if (!t.big_integer) break;
      next();
      fail(fmt::format("invalid value: integer `{}`, expected {}", text_of(t), type_name));
      return 0;
    case TokenKind::Error:
      next();
      return 0;
    default:
      break;
  }
  fail_invalid_type(type_name);
  return 0;
}

bool Reader::read_bool() {
  const Token& t = peek_token();
  if (t.kind == TokenKind::Bool) {
    next();
    return t.boolean;
  }
  fail_invalid_type("a boolean");
  return false;
}

std::string Reader::read_string(std::string_view expected) {
  const Token& t = peek_token();
  if (t.kind == TokenKind::String) {
    next();
    return std::string(text_of(t));
  }
  fail_invalid_type(expected);
  return {};
}

SecretString Reader::read_secret_string(std::string_view expected) {
  const Token& t = peek_token();
  if (t.kind != TokenKind::String) {
    if (t.kind == TokenKind::Error) next();
    else fail_invalid_type(expected);
    return {};
  }
  next();
  // The characters are overwritten in the pool once they are copied, so the token's text can be
  // read only once.
  char* text = pool_.data() + t.text_begin;
  SecretString out(std::string_view(text, t.text_len));
  secure_wipe(text, t.text_len);
  return out;
}

Result<std::uint64_t, std::string> parse_u64_text(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // One leading plus is accepted; a minus, spaces and an empty text are refused.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return Err(std::string("invalid digit found in string"));
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap around. With v at 1844674407370955161, a further
    // 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return Err(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t Reader::read_u64_text() {
  const Token& t = peek_token();
  // Only a string holding digits is accepted here; a plain JSON number is a type error.
  if (t.kind != TokenKind::String) {
    fail_invalid_type("a string");
    return 0;
  }
  next();
  auto v = parse_u64_text(text_of(t));
  if (!v) {
    fail(v.error());
    return 0;
  }
  return *v;
}

Bytes Reader::read_byte_array() {
  const Token& t = peek_token();
  Bytes out;
  // A string stands for its own decoded bytes, without any hex or base64 step.
  if (t.kind == TokenKind::String) {
    next();
    const auto s = text_of(t);
    out.assign(s.begin(), s.end());
    return out;
  }
  if (t.kind != TokenKind::BeginArray) {
    fail_invalid_type("byte array");
    return out;
  }
  next();
  // A syntax fault also ends this loop, with the bytes read so far in the result, so the caller
  // must check for failure.
  while (array_has_next()) {
    out.push_back(read_u8());
    if (failed_) return {};
  }
  return out;
}

bool Reader::take_null() {
  // Another kind of token is left in place, so the caller can go on and read it as a value.
  if (peek() == TokenKind::Null) {
    next();
    return true;
  }
  return false;
}

bool Reader::begin_array_or_fail(std::string_view expected) {
  const TokenKind k = peek();
  if (k == TokenKind::BeginArray) {
    next();
    return true;
  }
  if (k == TokenKind::Error) next();
  else fail_invalid_type(expected);
  return false;
}

bool Reader::begin_object_or_fail(std::string_view expected) {
  const TokenKind k = peek();
  if (k == TokenKind::BeginObject) {
    next();
    return true;
  }
  if (k == TokenKind::Error) next();
  else fail_invalid_type(expected);
  return false;
}

bool Reader::array_has_next() {
  // Only looks at the next element, so the caller must read it completely before asking again, or
  // the loop would not advance. The closing bracket is taken here, and an Error token becomes the
  // reader's failure.
  if (failed_) return false;
  const TokenKind k = peek();
  if (k == TokenKind::EndArray) {
    next();
    return false;
  }
  if (k == TokenKind::Error || k == TokenKind::End) {
    next();
    return false;
  }
  return true;
}

bool Reader::object_next_key(std::string& key) {
  if (failed_) return false;
  // Takes the token whatever it is. A key gives true; the closing brace is used up and gives
  // false. The previous value must have been read or skipped completely before this call.
  const Token& t = next();
  if (failed_) return false;
  if (t.kind == TokenKind::Key) {
    key.assign(text_of(t));
    return true;
  }
  return false;
}

std::string struct_len_text(std::string_view type_desc, std::size_t members) {
  return fmt::format("{} with {} element{}", type_desc, members, members == 1 ? "" : "s");
}

std::string expected_variants(std::span<const std::string_view> names) {
  // Two names read "`a` or `b`", and three or more read "one of `a`, `b`, `c`".
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_text(std::string_view found, std::span<const std::string_view> names) {
  // The found name goes through found_variant, so a long string ends up in the message only as its
  // length.
  return fmt::format("unknown variant {}, expected {}", found_variant(found), expected_variants(names));
}

}  // namespace brisel::json

// ---- enumerations --------------------------------------------------------------------------

namespace brisel::json {
namespace {

std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // The size of the list means not found. Otherwise the index follows the caller's order of names,
  // so reordering that list changes the meaning of the results.
  return names.size();
}

}  // namespace

// Accepts a bare name or an object with that name and null. With names A and B, both "B" and
// {"B":null} give 1. A failure gives 0, which is also the index of the first name, so the caller
// must check for failure.
std::size_t read_unit_enum(Reader& r, std::span<const std::string_view> names) {
  const Token& t = r.peek_token();
  switch (t.kind) {
    case TokenKind::String: {
      r.next();
      const auto name = r.text_of(t);
      const std::size_t idx = find_name(names, name);
      if (idx == names.size()) {
        r.fail(unknown_variant_text(name, names));
        return 0;
      }
      return idx;
    }
    case TokenKind::BeginObject: {
      r.next();
      std::string key;
      if (!r.object_next_key(key)) {
        // Meant for an empty object; after a syntax fault this call changes nothing, because the
        // reader has already failed.
        r.fail("expected value");
        return 0;
      }
      const std::size_t idx = find_name(names, key);
      if (idx == names.size()) {
        r.fail(unknown_variant_text(key, names));
        return 0;
      }
      if (!r.take_null()) {
        r.fail_invalid_type("unit");
        return 0;
      }
      // Also takes the closing brace. A second key means more than one variant was given.
      if (r.object_next_key(key)) {
        r.fail("expected value");
        return 0;
      }
      // The call above may have met a syntax fault instead of the brace.
      return r.failed() ? 0 : idx;
    }
    case TokenKind::Error:
      r.next();
      return 0;
    default:
      r.next();
      r.fail("expected value");
      return 0;
  }
}

VariantOpen read_variant_begin(Reader& r, std::span<const std::string_view> names,
                               std::span<const VariantShape> shapes) {
  const Token& t = r.peek_token();
  // has_content stays false for a bare name. When it is true the object is still open, and the
  // caller must read the content and then call read_variant_end.
  VariantOpen out;
  // A bare name carries no content, so it can stand only for a Unit variant. shapes is indexed
  // like names and must be just as long.
  auto refuse_bare = [&](std::size_t idx) {
    if (shapes[idx] == VariantShape::Unit) return false;
    r.fail(fmt::format("invalid type: unit variant, expected {}",
                       shapes[idx] == VariantShape::Struct ? "struct variant" : "newtype variant"));
    return true;
  };
  switch (t.kind) {
    case TokenKind::String: {
      r.next();
      const auto name = r.text_of(t);
      const std::size_t idx = find_name(names, name);
      if (idx == names.size()) {
        r.fail(unknown_variant_text(name, names));
        return out;
      }
      refuse_bare(idx);
      out.index = idx;
      return out;
    }
    case TokenKind::BeginObject: {
      r.next();
      std::string key;
      if (!r.object_next_key(key)) {
        r.fail("expected value");
        return out;
      }
      const std::size_t idx = find_name(names, key);
      if (idx == names.size()) {
        r.fail(unknown_variant_text(key, names));
        return out;
      }
      out.index = idx;
      out.has_content = true;
      // The null of a Unit variant is taken here already, yet has_content stays true because the
      // closing brace is still to come.
      if (shapes[idx] == VariantShape::Unit && !r.take_null()) {
        r.fail_invalid_type("unit");
      }
      return out;
    }
    case TokenKind::Error:
      r.next();
      return out;
    default:
      r.next();
      r.fail("expected value");
      return out;
  }
}

void read_variant_end(Reader& r) {
  std::string key;
  // Takes the closing brace of the object that read_variant_begin opened; a second key is refused.
  if (r.object_next_key(key)) r.fail("expected value");
}

}  // namespace brisel::json
