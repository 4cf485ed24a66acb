#pragma once
// Printable (diagnostic) forms: "Name { a: 1, b: \"x\" }", or the alternate multi-line form with
// each field on its own line indented by four blanks and followed by a comma, the closing brace on
// a line of its own. For logs only; never parsed back.
//
// A type gets its form from an overload `std::string debug_form(const T&, bool alternate)` in its
// own namespace (found by argument-dependent lookup). `debug_value` prints any value: those
// overloads first (then a `debug_string` member or free function), then the built-in forms of
// numbers, booleans, texts, optionals, pointers, variants, tuples, sequences and maps. BRISEL_DEBUG_RECORD declares a record's form in one line.
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "brisel-tools/src/bytes.hpp"

namespace brisel {

template <class T>
std::string debug_value(const T& value, bool alternate = false);

// A record with named fields (also an enumeration variant with named fields).
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name, bool alternate = false) : name_(name), alternate_(alternate) {}
  // A field whose printable form the caller already wrote.
  DebugStruct& field(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
    return *this;
  }
  // A field printed in its own printable form, with this record's alternate flag.
  template <class T>
  DebugStruct& field_debug(std::string_view name, const T& value) {
    return field(name, debug_value(value, alternate_));
  }
  std::string finish() const;
  // The same with the mark that further fields are left out: "Name { a: 1, .. }".
  std::string finish_non_exhaustive() const;

 private:
  std::string name_;
  bool alternate_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A record with unnamed fields, or an enumeration variant with data: "Name(a, b)".
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name, bool alternate = false) : name_(name), alternate_(alternate) {}
  DebugTuple& field(std::string_view value) {
    fields_.emplace_back(value);
    return *this;
  }
  template <class T>
  DebugTuple& field_debug(const T& value) {
    return field(debug_value(value, alternate_));
  }
  std::string finish() const;

 private:
  std::string name_;
  bool alternate_;
  std::vector<std::string> fields_;
};

// A text in double quotes with quotes, backslashes and non-printable characters escaped.
std::string debug_quoted(std::string_view text);
// "None" or "Some(<value>)".
std::string debug_option(const std::optional<std::string>& value);
// "[a, b]" (alternate: one element per line).
std::string debug_list(const std::vector<std::string>& items, bool alternate = false);
// "{k: v, ...}" (alternate: one entry per line).
std::string debug_map(const std::vector<std::pair<std::string, std::string>>& entries, bool alternate = false);
// A byte-string literal: b"..." with printable ASCII as itself (quote and backslash escaped),
// \0 \t \n \r, and every other byte as \xNN in lower-case hexadecimal.
std::string debug_byte_string(ByteView bytes);
// Bytes for diagnostics: all printable ASCII (32 to 126) as that text, anything else in
// lower-case hexadecimal. With `cut`, only the first `limit` bytes are shown, and "..." follows
// them when there are more.
std::string hex_string_truncated(ByteView bytes, bool cut, std::size_t limit);
// Every line of `text` indented by `width` blanks.
std::string indent_lines(std::string_view text, std::size_t width = 4);

// What a field held behind a mutex prints when someone else holds the mutex.
inline constexpr std::string_view kDebugLocked = "<locked>";

// "Mutex { data: <form> }" for data behind `mutex`, or "Mutex { data: <locked> }" while another
// holder has it: the mutex is tried once, never waited for. `print` writes the data's form and
// runs only while the mutex is held. The calling thread must not hold the mutex itself.
template <class Lockable, class Print>
std::string debug_mutex_with(Lockable& mutex, Print&& print, bool alternate = false) {
  std::unique_lock lock(mutex, std::try_to_lock);
  DebugStruct out("Mutex", alternate);
  if (!lock.owns_lock()) return out.field("data", kDebugLocked).finish();
  return out.field("data", print()).finish();
}
template <class Lockable, class T>
std::string debug_mutex(Lockable& mutex, const T& data, bool alternate = false) {
  return debug_mutex_with(mutex, [&] { return debug_value(data, alternate); }, alternate);
}

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_smart_pointer = false;
template <class T>
inline constexpr bool is_smart_pointer<std::shared_ptr<T>> = true;
template <class T, class D>
inline constexpr bool is_smart_pointer<std::unique_ptr<T, D>> = true;
template <class T>
inline constexpr bool is_variant = false;
template <class... Ts>
inline constexpr bool is_variant<std::variant<Ts...>> = true;
template <class T>
inline constexpr bool is_tuple_like = false;
template <class A, class B>
inline constexpr bool is_tuple_like<std::pair<A, B>> = true;
template <class... Ts>
inline constexpr bool is_tuple_like<std::tuple<Ts...>> = true;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept RangeLike = requires(const T& r) {
  r.begin();
  r.end();
};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// The hook a type provides (found through its namespace).
template <class T>
concept HasDebugFormAlt = requires(const T& v, bool alt) {
  { debug_form(v, alt) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugForm = requires(const T& v) {
  { debug_form(v) } -> std::convertible_to<std::string>;
};
// Older forms: a member or free `debug_string`.
template <class T>
concept HasDebugStringMemberAlt = requires(const T& v, bool alt) {
  { v.debug_string(alt) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugStringMember = requires(const T& v) {
  { v.debug_string() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugString = requires(const T& v) {
  { debug_string(v) } -> std::convertible_to<std::string>;
};

// Whether the type brings its own printable form through one of the hooks above.
template <class T>
concept HasOwnPrintableForm = HasDebugFormAlt<T> || HasDebugForm<T> || HasDebugStringMemberAlt<T> ||
                              HasDebugStringMember<T> || HasDebugString<T>;

template <class T>
inline constexpr bool always_false = false;

}  // namespace detail

template <class T>
std::string debug_value(const T& value, bool alternate) {
  if constexpr (detail::HasDebugFormAlt<T>) {
    return debug_form(value, alternate);
  } else if constexpr (detail::HasDebugForm<T>) {
    return debug_form(value);
  } else if constexpr (detail::HasDebugStringMemberAlt<T>) {
    return value.debug_string(alternate);
  } else if constexpr (detail::HasDebugStringMember<T>) {
    return value.debug_string();
  } else if constexpr (detail::HasDebugString<T>) {
    return debug_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", +value);  // + so that 8-bit numbers print as numbers
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return "()";
  } else if constexpr (detail::TextLike<T>) {
    return debug_quoted(std::string_view(value));
  } else if constexpr (detail::is_optional<T>) {
    return value ? "Some(" + debug_value(*value, alternate) + ")" : std::string("None");
  } else if constexpr (detail::is_smart_pointer<T>) {
    // A shared value prints as the value itself; an empty pointer as an absent value.
    return value ? debug_value(*value, alternate) : std::string("None");
  } else if constexpr (detail::is_variant<T>) {
    return std::visit([&](const auto& v) { return debug_value(v, alternate); }, value);
  } else if constexpr (detail::is_tuple_like<T>) {
    DebugTuple out("", alternate);
    std::apply([&](const auto&... vs) { (out.field_debug(vs), ...); }, value);
    return out.finish();
  } else if constexpr (detail::MapLike<T>) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, v] : value) entries.emplace_back(debug_value(k, alternate), debug_value(v, alternate));
    return debug_map(entries, alternate);
  } else if constexpr (detail::RangeLike<T>) {
    std::vector<std::string> items;
    for (const auto& v : value) items.push_back(debug_value(v, alternate));
    return debug_list(items, alternate);
  } else {
    static_assert(detail::always_false<T>, "no printable form for this type: declare debug_form");
  }
}

// Writes the printable form through fmt: fmt::format("{}", as_debug(x)) or "{:#}" for the
// alternate form; the logging macros take it as an argument as well.
template <class T>
struct DebugView {
  const T& value;
};
template <class T>
DebugView<T> as_debug(const T& value) {
  return DebugView<T>{value};
}

}  // namespace brisel

template <class T>
struct fmt::formatter<brisel::DebugView<T>> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a printable form");
    return it;
  }
  template <class Context>
  auto format(const brisel::DebugView<T>& view, Context& ctx) const {
    const std::string text = brisel::debug_value(view.value, alternate);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

// One-line declaration of a record's printable form: its type name and the listed fields, in
// order, each in its own printable form. Use at namespace scope in the type's namespace:
//   BRISEL_DEBUG_RECORD(CapabilityCounts, any_capabilities, connectivity_capabilities)
#define BRISEL_DEBUG_RECORD(Type, ...)                                                   \
  inline std::string debug_form([[maybe_unused]] const Type& debug_self_, bool alternate = false) { \
    return ::brisel::DebugStruct(#Type, alternate)                                     \
        BRISEL_DEBUG_FOR_EACH_(BRISEL_DEBUG_FIELD_, __VA_ARGS__).finish();             \
  }

#define BRISEL_DEBUG_FIELD_(name) .field_debug(#name, debug_self_.name)

// Applies `macro` to each argument (up to about 60).
#define BRISEL_DEBUG_PARENS_ ()
#define BRISEL_DEBUG_EXPAND_(...) BRISEL_DEBUG_EXPAND4_(BRISEL_DEBUG_EXPAND4_(BRISEL_DEBUG_EXPAND4_(BRISEL_DEBUG_EXPAND4_(__VA_ARGS__))))
#define BRISEL_DEBUG_EXPAND4_(...) BRISEL_DEBUG_EXPAND3_(BRISEL_DEBUG_EXPAND3_(BRISEL_DEBUG_EXPAND3_(BRISEL_DEBUG_EXPAND3_(__VA_ARGS__))))
#define BRISEL_DEBUG_EXPAND3_(...) BRISEL_DEBUG_EXPAND2_(BRISEL_DEBUG_EXPAND2_(BRISEL_DEBUG_EXPAND2_(BRISEL_DEBUG_EXPAND2_(__VA_ARGS__))))
#define BRISEL_DEBUG_EXPAND2_(...) __VA_ARGS__
#define BRISEL_DEBUG_FOR_EACH_(macro, ...) __VA_OPT__(BRISEL_DEBUG_EXPAND_(BRISEL_DEBUG_FOR_EACH_HELPER_(macro, __VA_ARGS__)))
#define BRISEL_DEBUG_FOR_EACH_HELPER_(macro, a1, ...) \
  macro(a1) __VA_OPT__(BRISEL_DEBUG_FOR_EACH_AGAIN_ BRISEL_DEBUG_PARENS_(macro, __VA_ARGS__))
#define BRISEL_DEBUG_FOR_EACH_AGAIN_() BRISEL_DEBUG_FOR_EACH_HELPER_
