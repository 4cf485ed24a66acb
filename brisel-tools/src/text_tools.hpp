#pragma once
// Small text tools: a list of texts printed in rows, the resolver error's display form, and the
// decimal port parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"

namespace brisel {

// Texts joined by ","; with a non-zero row length and more texts than that, rows of
// `row_length` texts, each indented by `indent` spaces and ended by a line feed.
// `brackets` encloses the whole in "[" "]"; `line_breaks` puts the rows on lines of their own.
std::string format_text_list(const std::vector<std::string>& texts, std::size_t row_length, std::size_t indent,
                             bool brackets, bool line_breaks);

// A failed name resolution (DNS TXT lookup of the bootstrap code).
struct ResolverError {
  std::string text;
  // "Generic resolver error: " followed by the text.
  std::string to_string() const;
};

// A decimal u16 (a port, a status code) with an optional leading '+'. Errors: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in target type".
Result<std::uint16_t, std::string> parse_decimal_u16(std::string_view text);

}  // namespace brisel
