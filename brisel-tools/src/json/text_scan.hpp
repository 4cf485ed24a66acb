#pragma once
// Scans over JSON text sixteen characters at a time, for the readers' long string bodies (names,
// base64 texts): where the run of plain characters ends, and where the next quote or backslash is.
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisel::json {

// A character a string body holds as itself: printable ASCII other than '"' and '\\'.
constexpr bool plain_string_char(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The first offset at or after `i` whose character is not plain (the text's size when none is).
inline std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Unsigned order mapped to signed order (x ^ 0x80), so the range test is two signed compares.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i above = _mm_set1_epi8(static_cast<char>(0x7E ^ 0x80));
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i t = _mm_xor_si128(c, flip);
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(t, below), _mm_cmpgt_epi8(t, above)),
                                     _mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)));
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && plain_string_char(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The first offset at or after `i` holding '"' or '\\' (the text's size when none does).
inline std::size_t next_quote_or_backslash(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && text[i] != '"' && text[i] != '\\') ++i;
  return i;
}

}  // namespace brisel::json
