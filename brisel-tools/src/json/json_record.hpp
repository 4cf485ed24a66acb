#pragma once
// Shape helpers over json::Reader: records in object or array form, enumerations without and with
// data, maps, sequences, pairs and whole documents.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brisel-tools/src/json/json_reader.hpp"

namespace brisel::json {

// How a member behaves when it is left out: Required members must be present in both forms;
// Optional members may be left out of an object (no value) but are needed in the array form;
// Defaulted members may be left out of an object or off the array (they keep their default).
enum class FieldMode : std::uint8_t { Required, Optional, Defaulted };

struct Field {
  std::string_view name;
  FieldMode mode = FieldMode::Required;
};

// Reads a record: an object (members by name, other names skipped, repeats refused) or an array
// of the member values in order. `read_field(i)` reads member i's value; members that are not
// read keep whatever the caller put there (their default). `type_desc` is "struct Name".
template <class F>
void read_record(Reader& r, std::string_view type_desc, std::span<const Field> fields, F&& read_field) {
  const TokenKind k = r.peek();
  if (k == TokenKind::BeginObject) {
    r.next();
    std::uint64_t seen = 0;
    std::string key;
    while (r.object_next_key(key)) {
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      }
      if (idx == fields.size()) {
        r.skip_value();
        if (r.failed()) return;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) {
        r.fail(fmt::format("duplicate field `{}`", key));
        return;
      }
      seen |= bit;
      read_field(idx);
      if (r.failed()) return;
    }
    if (r.failed()) return;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].mode == FieldMode::Required) {
        r.fail(fmt::format("missing field `{}`", fields[i].name));
        return;
      }
    }
    return;
  }
  if (k == TokenKind::BeginArray) {
    r.next();
    bool ended = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!ended && !r.array_has_next()) ended = true;
      if (r.failed()) return;
      if (ended) {
        if (fields[i].mode == FieldMode::Defaulted) continue;
        r.fail(fmt::format("invalid length {}, expected {}", i, struct_len_text(type_desc, fields.size())));
        return;
      }
      read_field(i);
      if (r.failed()) return;
    }
    if (!ended && r.array_has_next()) {
      if (r.buffered()) {
        std::size_t total = fields.size();
        while (r.array_has_next()) {
          r.skip_value();
          ++total;
        }
        r.fail(fmt::format("invalid length {}, expected {} element{} in sequence", total, fields.size(),
                           fields.size() == 1 ? "" : "s"));
        return;
      }
      r.next();
      r.fail("trailing characters");
    }
    return;
  }
  if (k == TokenKind::Error) {
    r.next();
    return;
  }
  r.fail_invalid_type(type_desc);
}

// An enumeration without data: the name as a string, or {"Name":null}. Returns the index.
std::size_t read_unit_enum(Reader& r, std::span<const std::string_view> names);

// Externally tagged enumeration with data. A variant's content shape decides the refusal of a
// bare name: "invalid type: unit variant, expected newtype variant" / "struct variant".
enum class VariantShape : std::uint8_t { Unit, Newtype, Struct };

struct VariantOpen {
  std::size_t index = 0;
  bool has_content = false;  // true: read the content, then call read_variant_end
};
VariantOpen read_variant_begin(Reader& r, std::span<const std::string_view> names,
                               std::span<const VariantShape> shapes);
void read_variant_end(Reader& r);

// A JSON array, each element read by `on_element()`. `max` bounds the element count.
template <class F>
void read_seq(Reader& r, F&& on_element, std::size_t max = SIZE_MAX, std::string_view expected = "a sequence") {
  if (!r.begin_array_or_fail(expected)) return;
  std::size_t n = 0;
  while (r.array_has_next()) {
    if (n++ >= max) {
      r.next();
      r.fail(fmt::format("invalid length {}, expected at most {} elements", n, max));
      return;
    }
    on_element();
    if (r.failed()) return;
  }
}

// A JSON object read as a map; `on_entry(key)` reads the value of each member.
template <class F>
void read_map(Reader& r, F&& on_entry, std::size_t max = SIZE_MAX) {
  if (!r.begin_object_or_fail("a map")) return;
  std::string key;
  std::size_t n = 0;
  while (r.object_next_key(key)) {
    if (n++ >= max) {
      r.fail(fmt::format("invalid length {}, expected at most {} entries", n, max));
      return;
    }
    on_entry(key);
    if (r.failed()) return;
  }
}

// A two-element array [first, second].
template <class F0, class F1>
void read_tuple2(Reader& r, F0&& first, F1&& second) {
  if (!r.begin_array_or_fail("a tuple of size 2")) return;
  if (!r.array_has_next()) {
    r.fail("invalid length 0, expected a tuple of size 2");
    return;
  }
  first();
  if (r.failed()) return;
  if (!r.array_has_next()) {
    r.fail("invalid length 1, expected a tuple of size 2");
    return;
  }
  second();
  if (r.failed()) return;
  if (r.array_has_next()) {
    r.next();
    r.fail("trailing characters");
  }
}

// Reads one whole document with `read(reader) -> T`; only white space may follow unless
// `allow_trailing` (then what follows the value is not examined).
template <class T, class F>
Result<T, JsonError> read_document(std::string_view text, F&& read, bool allow_trailing = false,
                                   ReaderLimits limits = {}) {
  Reader r(text, limits);
  T value = read(r);
  if (!r.failed() && !allow_trailing) r.expect_end();
  if (r.failed()) return Err(r.error());
  return value;
}

}  // namespace brisel::json
