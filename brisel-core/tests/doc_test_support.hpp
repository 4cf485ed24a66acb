#pragma once
// Writing and reading one document value in tests of the JSON documents.
#include <string>
#include <string_view>

#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_values.hpp"

namespace brisel::doc_test {

template <class T>
std::string write(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

template <class T>
Result<T, json::JsonError> read(std::string_view text) {
  return json::read_document<T>(text, [](json::Reader& r) {
    T v{};
    read_json(r, v);
    return v;
  });
}

// The reader's message, or "<ok>" when the text reads.
template <class T>
std::string error_of(std::string_view text) {
  auto res = read<T>(text);
  return res ? std::string("<ok>") : res.error().message;
}

}  // namespace brisel::doc_test
