#pragma once
// Well-formedness of UTF-8 text (no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string_view>

namespace brisel {

// Length of the well-formed sequence that starts at text[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Where the first ill-formed sequence starts. `length` counts the bytes that make it ill-formed;
// 0 means the text ends in the middle of an otherwise valid sequence.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> utf8_first_fault(std::string_view text);

}  // namespace brisel
