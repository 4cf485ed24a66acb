/*
 * Checks UTF-8 one sequence at a time: the public functions all rest on step_at, which keeps no
 * state between calls, and a scan ends at the first fault.
 */
#include "brisel-tools/src/utf8.hpp"

namespace brisel {

namespace {

struct Step {
  std::size_t width = 0;  // well-formed sequence length, 0 when ill-formed
  std::size_t bad = 0;    // bytes that make it ill-formed, 0 when cut short by the end of the text
};

// Needs i < text.size(), since p[i] is read unchecked.
Step step_at(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b = p[i];
  if (b < 0x80) return {1, 0};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    // Narrowing the second byte's range shuts out overlong forms (E0 80 80) and, below, surrogates
    // (ED A0 80 would be U+D800).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  if (i + 1 >= n) return {0, 0};
  if (p[i + 1] < lo || p[i + 1] > hi) return {0, 1};
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= n) return {0, 0};
    // The k bytes before the mismatch are the fault: E2 82 41 gives {0, 2}, leaving 41 out of it.
    if ((p[i + k] & 0xC0) != 0x80) return {0, k};
  }
  return {width, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) { return step_at(text, i).width; }

std::optional<Utf8Fault> utf8_first_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Step s = step_at(text, i);
    if (s.width == 0) return Utf8Fault{i, s.bad};
    i += s.width;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_first_fault(text).has_value(); }

}  // namespace brisel
