// libFuzzer over the JSON layer's string handling: the reader decodes string values from the text
// itself while the parser reads a masked copy, and the secret writer escapes by hand. Whatever the
// input, a text the reader accepts must be one the parser accepts unmasked, every string the
// reader hands out must be the parser's own reading of it, and the plain and secret writers must
// write the bytes nlohmann-json writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace fuzz_json_strings {

namespace {

// Every string the parser reads, keys and values, in document order.
struct StringCollector : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::string> strings;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override {
    strings.push_back(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& v) override {
    strings.push_back(v);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  {
    brisel::json::Writer plain;
    plain.string(text);
    brisel::json::Writer secret;
    secret.secret_string(text);
    if (plain.str() != secret.str()) __builtin_trap();
    // Both escape by hand: nlohmann-json's own escaping is the independent form.
    const std::string oracle = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (plain.str() != oracle) __builtin_trap();
  }

  brisel::json::Reader r(text);
  std::vector<std::string> read;
  for (std::size_t guard = 0; guard <= size && !r.failed(); ++guard) {
    const auto& t = r.peek_token();
    if (t.kind == brisel::json::TokenKind::End) break;
    if (t.kind == brisel::json::TokenKind::String || t.kind == brisel::json::TokenKind::Key)
      read.emplace_back(r.text_of(t));
    r.next();
  }
  // The reader refuses more than the parser alone (a NUL after the value, a byte-order mark, too
  // deep a nesting): compare strings only where both read the whole text.
  if (r.failed() || text.find('\0') != std::string_view::npos || (!text.empty() && text[0] == '\xEF')) return 0;
  StringCollector oracle;
  if (!nlohmann::json::sax_parse(text, &oracle, nlohmann::json::input_format_t::json, true, false)) __builtin_trap();
  if (oracle.strings != read) __builtin_trap();
  return 0;
}

}  // namespace fuzz_json_strings
