/*
 * Joins texts into one string and parses decimal numbers, reporting bad input as an error value;
 * no state outlives a call.
 */
#include "brisel-tools/src/text_tools.hpp"

namespace brisel {

std::string format_text_list(const std::vector<std::string>& texts, std::size_t row_length, std::size_t indent,
                             bool brackets, bool line_breaks) {
  const bool wrap = row_length != 0 && texts.size() > row_length;
  std::string out;
  if (brackets) out += '[';
  if (wrap && line_breaks) out += '\n';
  std::size_t in_row = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (wrap && in_row == 0) out.append(indent, ' ');
    out += texts[i];
    if (i + 1 != texts.size()) out += ',';
    // Only wrapped output counts texts: five with a row length of 2 get a feed after the second
    // and fourth, none here after the fifth.
    if (wrap && ++in_row == row_length) {
      out += '\n';
      in_row = 0;
    }
  }
  if (wrap && line_breaks) out += '\n';
  if (brackets) out += ']';
  return out;
}

std::string ResolverError::to_string() const { return "Generic resolver error: " + text; }

Result<std::uint16_t, std::string> parse_decimal_u16(std::string_view text) {
  if (text.empty()) return Err<std::string>("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" must fail here, as the loop below would accept zero digits as 0.
    if (digits.empty()) return Err<std::string>("invalid digit found in string");
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err<std::string>("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the product never exceeds 655359 and cannot overflow 32 bits,
    // however long the input.
    if (value > 0xFFFF) return Err<std::string>("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace brisel
