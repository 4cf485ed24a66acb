/*
 * Scans a JSON text once for long lists of plain byte values and builds a second text in which
 * each of them is reduced to "[]". The constructor does the whole scan: it records every run by
 * its offsets in the original, then builds the copy and notes where the run's bracket landed
 * there. A reader of the copy passes that offset to find, and decode parses the numbers out of the
 * original text. The claimed and wiped flags are only read here.
 */
#include "src/records/record_json_runs.hpp"

#include <algorithm>
#include <cstdint>

#include "brisel-tools/src/json/text_scan.hpp"
#include "brisel-tools/src/secret.hpp"

namespace zantle::records {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view text, std::size_t p) {
  while (p < text.size() && is_json_space(text[p])) ++p;
  return p;
}

// Past the string whose opening quote is just before `p` (the text's end when it is not closed).
std::size_t skip_string(std::string_view text, std::size_t p) {
  while ((p = brisel::json::next_quote_or_backslash(text, p)) < text.size()) {
    if (text[p] == '"') return p + 1;
    // Steps over the backslash and the character after it, so an escaped quote does not end the
    // string.
    p += 2;
  }
  return text.size();
}

// After a "[" at `p - 1`: a list of numbers 0..255 in plain form (no sign, leading zero, fraction
// or exponent), each followed by white space, "," or "]". On a match, `close` is the "]" offset.
// Anything else (an empty list, a syntax fault) is left to the token reader.
bool match_run(std::string_view text, std::size_t p, std::size_t& close, std::size_t& count) {
  const std::size_t n = text.size();
  count = 0;
  p = skip_space(text, p);
  while (true) {
    if (p >= n || !is_digit(text[p])) return false;
    unsigned value = 0;
    std::size_t digits = 0;
    if (text[p] == '0') {
      ++p;
      digits = 1;
    } else {
      // Stops at the fourth digit, so a long number cannot overflow value: 1234567 stops at 1234
      // and is refused below.
      while (p < n && is_digit(text[p]) && digits < 4) {
        value = value * 10 + static_cast<unsigned>(text[p] - '0');
        ++p;
        ++digits;
      }
    }
    if (value > 255 || digits > 3) return false;
    // A digit here follows a lone 0 or a cut number, so 07 is refused, as are 1.5 and 2e1.
    if (p < n && (is_digit(text[p]) || text[p] == '.' || text[p] == 'e' || text[p] == 'E')) return false;
    ++count;
    p = skip_space(text, p);
    if (p >= n) return false;
    if (text[p] == ']') {
      close = p;
      return true;
    }
    if (text[p] != ',') return false;
    p = skip_space(text, p + 1);
  }
}

}  // namespace

ByteRuns::ByteRuns(std::string_view text) : source_(text) {
  // Offsets are 32-bit, as the tokens' are.
  if (text.size() >= UINT32_MAX) return;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i + 1);
      continue;
    }
    if (c == '[') {
      std::size_t close = 0;
      std::size_t count = 0;
      if (match_run(text, i + 1, close, count) && count >= kMinRun) {
        runs_.push_back(ByteRun{0, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(close),
                                static_cast<std::uint32_t>(count)});
        i = close + 1;
        continue;
      }
    }
    // A list that does not match is entered, not skipped, so a run nested inside it can still be
    // found.
    ++i;
  }
  if (runs_.empty()) return;
  std::size_t removed = 0;
  for (const ByteRun& run : runs_) removed += run.close - run.open_end;
  // A string that grew would free earlier buffers holding document text, which the destructor
  // could not wipe.
  emptied_.reserve(text.size() - removed);
  std::size_t from = 0;
  for (ByteRun& run : runs_) {
    emptied_.append(text.substr(from, run.open_end - from));
    // In {"a":[1,2,...]} the first run has open_end 6 and text_end 6; for later runs text_end is
    // smaller by the text already removed.
    run.text_end = static_cast<std::uint32_t>(emptied_.size());
    from = run.close;
  }
  emptied_.append(text.substr(from));
}

ByteRuns::~ByteRuns() {
  if (!emptied_.empty()) brisel::secure_wipe(emptied_.data(), emptied_.size());
}

// Binary search works because the constructor fills runs_ from left to right, so text_end rises
// strictly. The pointer stays good for the object's life, as runs_ does not change after
// construction.
ByteRun* ByteRuns::find(std::size_t text_end) {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), text_end,
                             [](const ByteRun& run, std::size_t at) { return run.text_end < at; });
  return it != runs_.end() && it->text_end == text_end ? &*it : nullptr;
}

void ByteRuns::decode(const ByteRun& run, std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (run.wiped) return;
  std::size_t n = 0;
  unsigned value = 0;
  bool in_number = false;
  for (std::size_t i = run.open_end; i < run.close && n < out.size(); ++i) {
    const char c = source_[i];
    if (is_digit(c)) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      in_number = true;
    } else if (in_number) {
      out[n++] = static_cast<std::uint8_t>(value);
      value = 0;
      in_number = false;
    }
  }
  // The last number ends at the "]", which the loop does not reach, unless white space came before
  // it.
  if (in_number && n < out.size()) out[n] = static_cast<std::uint8_t>(value);
}

bool ByteRuns::all_claimed() const {
  return std::all_of(runs_.begin(), runs_.end(), [](const ByteRun& run) { return run.claimed; });
}

}  // namespace zantle::records
