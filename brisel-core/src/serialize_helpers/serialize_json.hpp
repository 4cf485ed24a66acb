#pragma once
// Turning framework values into compact JSON and back, for the places that have no reader of
// their own: the direct-bootstrap replies, the routing table's bucket documents and the table
// store's map of table names.
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/json/json_values.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {

namespace detail {

// The printable form that a failed write reports ("<no printable form>" for types without one).
template <class T>
std::string json_value_printable(const T& value) {
  if constexpr (HasOwnPrintableForm<T>) {
    return debug_value(value);
  } else {
    return "<no printable form>";
  }
}

template <class T>
void json_write_or_panic(json::Writer& w, const T& value, std::string_view what) {
  using json::write_json;
  write_json(w, value);
  if (w.failed()) {
    panic("brisel_api", std::string(what) + w.error() + "\nval=" + json_value_printable(value));
  }
}

// Stands in for the input in an error value: a document may hold key text, so only its size is told.
std::string input_size_text(std::size_t size);

}  // namespace detail

// A readable, stable name of T for error values.
template <class T>
std::string json_type_name() {
  return boost::core::demangle(typeid(T).name());
}

// Compact JSON text of `value`. A value without a JSON form is a broken invariant.
// The text is handed over as the writer made it; when `value` carries a secret, wiping it is the
// caller's duty.
template <class T>
std::string serialize_json(const T& value) {
  json::Writer w;
  detail::json_write_or_panic(w, value, "failed to serialize json value: ");
  return w.take();
}

template <class T>
Bytes serialize_json_bytes(const T& value) {
  json::Writer w;
  detail::json_write_or_panic(w, value, "failed to serialize json value to bytes: ");
  // Copied out of the writer, which wipes its own text when it held a secret.
  const std::string& text = w.str();
  return Bytes(text.begin(), text.end());
}

// Reads one JSON value of type T (only white space may follow). Failures are ParseError whose
// message is the reader's text (what was expected, at which line and column) and whose value names
// the input's size and the wanted type, never the input itself.
template <class T>
APIResult<T> deserialize_json_bytes(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  json::Reader r(text);
  T value{};
  using json::read_json;
  read_json(r, value);
  if (!r.failed()) r.expect_end();
  if (r.failed()) {
    return Err(BriselAPIError::parse_error(
        r.error().to_string(),
        "deserialize_json_bytes:\n---\n" + detail::input_size_text(bytes.size()) + "\n---\n to type " + json_type_name<T>()));
  }
  return value;
}

// Same from text.
template <class T>
APIResult<T> deserialize_json(std::string_view text) {
  json::Reader r(text);
  T value{};
  using json::read_json;
  read_json(r, value);
  if (!r.failed()) r.expect_end();
  if (r.failed()) {
    return Err(BriselAPIError::parse_error(
        r.error().to_string(), "deserialize_json:\n---\n" + detail::input_size_text(text.size()) + "\n---\n to type " + json_type_name<T>()));
  }
  return value;
}

}  // namespace brisel
