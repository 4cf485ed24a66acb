#pragma once
// Helpers shared by the record tests: write a record, read a text back, and get a refusal's message.
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/records/record_json.hpp"

namespace zantle::records::testing {

template <class T>
std::string compact(const T& v) {
  auto e = encode_record_compact(v);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? e->str() : std::string();
}

template <class T>
std::string indented(const T& v) {
  auto e = encode_record_indented(v);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? e->str() : std::string();
}

// The refusal's message without its position, or "" when the text reads.
template <class T>
std::string refusal(std::string_view text) {
  auto r = decode_record_json<T>(text);
  if (r) return "";
  return r.error().message;
}

// Reads `text` and writes it back compact; "" when it does not read.
template <class T>
std::string rewrite(std::string_view text) {
  auto r = decode_record_json<T>(text);
  if (!r) {
    ADD_FAILURE() << "does not read: " << r.error().to_string() << "\n" << text;
    return "";
  }
  return compact(*r);
}

// Runs a shell command; its standard output goes to `out` when given. Returns the exit status.
inline int run_command(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  return ::pclose(p);
}

// A table row: an input and the message it is refused with ("" when it reads).
struct ReadCase {
  const char* name;
  std::string text;
  std::string message;
};

template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(refusal<T>(c.text), c.message) << c.name << ": " << c.text;
}

}  // namespace zantle::records::testing
