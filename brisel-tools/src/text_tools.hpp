#pragma once
// Small text tools: a list of texts printed in rows, and the resolver error's display form.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace brisel
