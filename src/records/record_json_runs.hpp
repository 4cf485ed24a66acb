#pragma once
// Byte runs: the byte lists of a document ([12,0,255,...]) found before it is tokenized, so that a
// list of millions of numbers is read straight into one byte buffer instead of becoming one token a
// number (a token takes 32 bytes, a number under 4 bytes of text).
//
// The scan copies the document without the numbers of its runs: each run reads "[]" in the copy,
// which is all the token reader sees, and the record reader takes the run's bytes from the original
// text when it reads a byte list there. Only a successful reading of the copy is kept: any refusal
// is given by reading the original text again, so its line and column are the original's.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zantle::records {

struct ByteRun {
  std::uint32_t text_end = 0;  // offset in the copy just after the run's "[" (where its list token ends)
  std::uint32_t open_end = 0;  // offset in the original just after the run's "["
  std::uint32_t close = 0;     // offset in the original of its "]"
  std::uint32_t count = 0;     // numbers in the run
  bool claimed = false;        // read as a byte list
  bool wiped = false;          // read as a secret: later reads give zeros, like wiped tokens
};

class ByteRuns {
 public:
  // Shorter lists stay tokens: their bookkeeping would cost more than it saves.
  static constexpr std::size_t kMinRun = 16;

  // Finds the runs of `text`, which must outlive this object, and copies it without them.
  explicit ByteRuns(std::string_view text);
  ByteRuns(const ByteRuns&) = delete;
  ByteRuns& operator=(const ByteRuns&) = delete;
  // The copy holds the rest of the document, secrets included: wiped.
  ~ByteRuns();

  bool empty() const { return runs_.empty(); }
  // What the token reader reads: the copy (the original text when there is no run).
  std::string_view text() const { return runs_.empty() ? source_ : std::string_view(emptied_); }
  // The run whose "[" ends at `text_end` in the copy, or nullptr.
  ByteRun* find(std::size_t text_end);
  // The run's numbers (zeros once wiped); `out` holds `run.count` bytes.
  void decode(const ByteRun& run, std::span<std::uint8_t> out) const;
  // Whether every run was read as a byte list. A run read any other way saw an empty list, so the
  // document must then be read again from its original text.
  bool all_claimed() const;

 private:
  std::string_view source_;
  std::string emptied_;  // allocated once at its final size, never grown
  std::vector<ByteRun> runs_;
};

}  // namespace zantle::records
