/*
 * Pairs each C++ value with one JSON value through write_json and read_json overloads. Scalars
 * take a single Writer or Reader call, while containers recurse by calling the same names
 * unqualified on their elements, so a map of vectors of optionals needs no code of its own. The
 * templates are declared ahead of their bodies so that each can see the others, and both map kinds
 * share one pair of helpers. Readers replace the target's old content rather than adding to it.
 */
#pragma once
// JSON forms of plain values (texts, booleans, unsigned integers, lists, maps keyed by text,
// optionals). Document types give their own `write_json` / `read_json` overloads beside their
// types (found by argument-dependent lookup); these cover what they are built from.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/json/json_record.hpp"
#include "brisel-tools/src/json/json_writer.hpp"

namespace brisel::json {

inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void read_json(Reader& r, std::string& v) { v = r.read_string(); }
// Callers must pass the exact type: a bare char pointer would convert to bool and land here
// instead of in the std::string overload.
inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void read_json(Reader& r, bool& v) { v = r.read_bool(); }
// Widened to 64 bits by the call, so a byte comes out as a number (65 gives 65), not as a
// character.
inline void write_json(Writer& w, std::uint8_t v) { w.uint(v); }
inline void read_json(Reader& r, std::uint8_t& v) { v = r.read_u8(); }
inline void write_json(Writer& w, std::uint16_t v) { w.uint(v); }
inline void read_json(Reader& r, std::uint16_t& v) { v = r.read_u16(); }
inline void write_json(Writer& w, std::uint32_t v) { w.uint(v); }
inline void read_json(Reader& r, std::uint32_t& v) { v = r.read_u32(); }
// Written as a bare number, unlike Writer::u64_text, which puts the digits in quotes.
inline void write_json(Writer& w, std::uint64_t v) { w.uint(v); }
inline void read_json(Reader& r, std::uint64_t& v) { v = r.read_u64(); }

template <class T>
void write_json(Writer& w, const std::optional<T>& v);
template <class T>
void read_json(Reader& r, std::optional<T>& v);
template <class T>
void write_json(Writer& w, const std::vector<T>& v);
template <class T>
void read_json(Reader& r, std::vector<T>& v);
template <class V>
void write_json(Writer& w, const std::map<std::string, V>& v);
template <class V>
void read_json(Reader& r, std::map<std::string, V>& v);
template <class V>
void write_json(Writer& w, const std::unordered_map<std::string, V>& v);
template <class V>
void read_json(Reader& r, std::unordered_map<std::string, V>& v);

template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  // A nested optional loses a level: an outer value holding an empty inner one is written as null,
  // which reads back as an empty outer.
  if (v) write_json(w, *v);
  else w.null();
}
template <class T>
void read_json(Reader& r, std::optional<T>& v) {
  if (r.take_null()) {
    v.reset();
    return;
  }
  // Read into a local first, so if read_json throws, v keeps its old value. T must be
  // default-constructible.
  T value{};
  read_json(r, value);
  v = std::move(value);
}

template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}
template <class T>
void read_json(Reader& r, std::vector<T>& v) {
  // Cleared before reading, so an exception midway leaves the elements read so far.
  v.clear();
  read_seq(r, [&] {
    T e{};
    read_json(r, e);
    v.push_back(std::move(e));
  });
}

namespace detail {
// Maps keyed by text, ordered or not: a JSON object, one member per entry.
template <class M>
void write_text_keyed_map(Writer& w, const M& v) {
  // A std::map gives its members in key order, so equal maps give equal text; an unordered_map
  // gives them in its own iteration order, which can differ between equal maps.
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write_json(w, e);
  }
  w.end_object();
}
template <class M>
void read_text_keyed_map(Reader& r, M& v) {
  v.clear();
  read_map(r, [&](const std::string& key) {
    typename M::mapped_type e{};
    read_json(r, e);
    // When read_map hands over the same key twice, the later value wins: "a" as 1 and then 2 ends
    // as 2.
    v.insert_or_assign(key, std::move(e));
  });
}
}  // namespace detail

template <class V>
void write_json(Writer& w, const std::map<std::string, V>& v) {
  detail::write_text_keyed_map(w, v);
}
template <class V>
void read_json(Reader& r, std::map<std::string, V>& v) {
  detail::read_text_keyed_map(r, v);
}
template <class V>
void write_json(Writer& w, const std::unordered_map<std::string, V>& v) {
  detail::write_text_keyed_map(w, v);
}
template <class V>
void read_json(Reader& r, std::unordered_map<std::string, V>& v) {
  detail::read_text_keyed_map(r, v);
}

}  // namespace brisel::json
