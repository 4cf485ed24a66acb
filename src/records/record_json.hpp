#pragma once
// The one reading and writing layer of the messenger's records. A record declares its fields once,
// in a `RecordFields<T>` table (name, member, presence, omission rule); that table drives the reader
// (object or array form, repeated/missing/unknown keys), both writers (compact and indented) and
// the printable form, so reader and writer cannot drift apart.
//
// Reading runs over the shared JSON token reader (brisel::json::Reader). Byte lists of a whole
// document are taken out before it is tokenized (record_json_runs.hpp) and read straight into one
// buffer each. Errors name what was expected but never echo a found text value: a found string is
// shown as "string (N bytes)", because reader errors reach the window ("Could not read the address
// book: ...").
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brisel-tools/src/json/json_reader.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/records/record_json_runs.hpp"

namespace zantle::records {

using brisel::Bytes;
using brisel::ByteView;
using brisel::Err;
using brisel::Result;
using brisel::SecretBytes;
using brisel::SecretString;
using brisel::json::JsonError;
using brisel::json::Reader;
using brisel::json::ReaderLimits;
using brisel::json::TokenKind;

// ---- buffers that may hold secrets -----------------------------------------------------------

// Allocator that wipes every block before giving it back, so a growing text that held a secret
// (a payload, a key text) leaves no copy behind when it reallocates or is dropped.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    brisel::secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// The writers' output: the text of one record, wiped when released. Short texts live in the
// string object itself (small-string buffer); `wipe()` clears those too.
class EncodedRecord {
 public:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  EncodedRecord() = default;
  EncodedRecord(EncodedRecord&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  EncodedRecord& operator=(EncodedRecord&& o) noexcept {
    if (this != &o) {
      wipe();
      text_ = std::move(o.text_);
      o.wipe();
    }
    return *this;
  }
  EncodedRecord(const EncodedRecord&) = delete;
  EncodedRecord& operator=(const EncodedRecord&) = delete;
  ~EncodedRecord() { wipe(); }

  std::string_view view() const { return {text_.data(), text_.size()}; }
  std::size_t size() const { return text_.size(); }
  ByteView bytes() const { return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()}; }
  // A plain copy for texts that hold nothing secret (signed bodies, published rosters).
  std::string str() const { return std::string(view()); }
  Bytes to_bytes() const { return Bytes(bytes().begin(), bytes().end()); }
  Text& text() { return text_; }
  void wipe() {
    if (!text_.empty()) brisel::secure_wipe(text_.data(), text_.size());
    text_.clear();
  }

 private:
  Text text_;
};

// ---- field tables ----------------------------------------------------------------------------

// Required: present in both forms. Optional: may be missing from an object (absent), but holds a
// place in the array form. Defaulted: may be missing from an object or off the end of the array.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
// When the writers leave a field out; otherwise it is always written (absent optionals as null).
// Always: read but never written (members of an older layout).
enum class Omit : std::uint8_t { Never, WhenAbsent, WhenZero, WhenEmpty, Always };
// What an object key that names no field does.
enum class UnknownKeys : std::uint8_t { Refuse, Skip };

template <class T, class M>
struct FieldDef {
  using Owner = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  Presence presence = Presence::Required;
  Omit omit = Omit::Never;
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view name, M T::*member, Presence presence = Presence::Required,
                               Omit omit = Omit::Never) {
  return FieldDef<T, M>{name, member, presence, omit};
}

// Each record specialises this with: `name` (its declared type name), `unknown` and `fields`.
template <class T>
struct RecordFields;

template <class T>
concept IsRecord = requires {
  { RecordFields<T>::name } -> std::convertible_to<std::string_view>;
  RecordFields<T>::fields;
};

// Enumerations with only name-like variants specialise this with `names` (wire names in order).
template <class E>
struct EnumNames;

template <class E>
concept IsNamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// Maps keyed by a 64-bit number: written with numeric keys in ascending order.
template <class V>
using U64Map = std::map<std::uint64_t, V>;

// ---- reading ---------------------------------------------------------------------------------

// The reader's view of one record read: tokens, plus the byte runs of the document when it was
// scanned for them.
class RecordReader {
 public:
  explicit RecordReader(Reader& r, ByteRuns* runs = nullptr) : r_(r), runs_(runs) {}
  Reader& raw() { return r_; }
  bool failed() const { return r_.failed(); }
  void fail(std::string message) { r_.fail(std::move(message)); }

  // "invalid type: <found>, expected <expected>" for the next value (consumed).
  void fail_invalid_type(std::string_view expected);
  // Steps into a JSON array; otherwise records why the value is not one and returns false.
  bool open_sequence();
  // Found-value text without echoing strings.
  std::string describe(const brisel::json::Token& t) const;

  std::uint64_t read_uint(std::uint64_t max, std::string_view type_name);
  std::int32_t read_i32();
  bool read_bool();
  std::string read_string();
  Bytes read_byte_list();
  // The same for secret values: the reader's own copy of the value (its token text or numbers) is
  // overwritten once taken, so no copy outlives the document in the reader's buffers.
  SecretString read_secret_string();
  SecretBytes read_secret_byte_list();
  // When the next value is a byte run: consumes it and gives its bytes. False, with nothing
  // consumed, for any other value: read it token by token then.
  bool read_byte_run(Bytes& out);
  // The same for a run of exactly `out.size()` bytes, decoded into `out`.
  bool read_byte_run_into(std::span<std::uint8_t> out);
  bool take_null() { return r_.take_null(); }
  // A unit enumeration: "name" or {"name":null} ({"name":{}} too on buffered values).
  std::size_t read_enum(std::span<const std::string_view> names);

 private:
  // The byte run at the next value, or nullptr.
  ByteRun* next_byte_run() const;
  // Consumes the run's list, which reads as empty, and decodes its bytes into `out` (run.count of
  // them). Were the list not empty, the run would stay unclaimed, and the document be read again.
  bool take_byte_run(ByteRun& run, std::span<std::uint8_t> out);

  Reader& r_;
  ByteRuns* runs_ = nullptr;
};

// A key or variant name for an error message: shown when it is short printable ASCII, otherwise
// described by its length.
std::string error_name(std::string_view found);
// "unknown field `k`, expected one of `a`, `b`" (serde-style list).
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class Tuple, class F, std::size_t... Is>
bool visit_at(const Tuple& t, std::size_t i, F&& f, std::index_sequence<Is...>) {
  return ((i == Is ? (f(std::get<Is>(t)), true) : false) || ...);
}
template <class Tuple, class F>
bool visit_at(const Tuple& t, std::size_t i, F&& f) {
  return visit_at(t, i, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
constexpr auto field_names() {
  constexpr auto& fs = RecordFields<T>::fields;
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fs);
}

}  // namespace detail

// Forward declarations, so every overload sees every other whatever the nesting order.
template <class T>
void read_value(RecordReader& rr, std::optional<T>& v);
template <class T>
void read_value(RecordReader& rr, std::vector<T>& v);
template <class V>
void read_value(RecordReader& rr, std::map<std::string, V>& v);
template <class V>
void read_value(RecordReader& rr, U64Map<V>& v);
template <class E>
  requires IsNamedEnum<E>
void read_value(RecordReader& rr, E& v);
template <class T>
  requires IsRecord<T>
void read_value(RecordReader& rr, T& v);
// Defined with the wipers below; a value that fails to decode is wiped before it goes.
template <class M>
void wipe_member(M& v);

inline void read_value(RecordReader& rr, std::string& v) { v = rr.read_string(); }
inline void read_value(RecordReader& rr, SecretString& v) { v = rr.read_secret_string(); }
inline void read_value(RecordReader& rr, bool& v) { v = rr.read_bool(); }
inline void read_value(RecordReader& rr, std::uint8_t& v) { v = static_cast<std::uint8_t>(rr.read_uint(0xff, "u8")); }
inline void read_value(RecordReader& rr, std::uint16_t& v) { v = static_cast<std::uint16_t>(rr.read_uint(0xffff, "u16")); }
inline void read_value(RecordReader& rr, std::uint32_t& v) {
  v = static_cast<std::uint32_t>(rr.read_uint(0xffffffffu, "u32"));
}
inline void read_value(RecordReader& rr, std::uint64_t& v) { v = rr.read_uint(UINT64_MAX, "u64"); }
inline void read_value(RecordReader& rr, std::int32_t& v) { v = rr.read_i32(); }
inline void read_value(RecordReader& rr, Bytes& v) { v = rr.read_byte_list(); }
inline void read_value(RecordReader& rr, SecretBytes& v) { v = rr.read_secret_byte_list(); }

template <class T>
void read_record(RecordReader& rr, T& out, std::string_view skip_key);

template <class T>
void read_value(RecordReader& rr, std::optional<T>& v) {
  if (rr.take_null()) {
    v.reset();
    return;
  }
  T inner{};
  read_value(rr, inner);
  if (!rr.failed()) v = std::move(inner);
}

namespace detail {
// Whether every number a byte run holds (0 to 255) is a value of T.
template <class T>
constexpr bool holds_every_byte() {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return std::numeric_limits<T>::max() >= 255;
  else return false;
}
}  // namespace detail

template <class T>
void read_value(RecordReader& rr, std::vector<T>& v) {
  v.clear();
  if constexpr (detail::holds_every_byte<T>()) {
    // A list of small numbers is a byte run: every number (0 to 255) fits T.
    if (Bytes run; rr.read_byte_run(run)) {
      v.assign(run.begin(), run.end());
      return;
    }
  }
  if (!rr.open_sequence()) return;
  Reader& r = rr.raw();
  while (r.array_has_next()) {
    T e{};
    read_value(rr, e);
    if (rr.failed()) {
      wipe_member(e);
      return;
    }
    v.push_back(std::move(e));
  }
}

// Parses a map key that must be the decimal text of a 64-bit number (no sign, no leading zero, no
// blank); records the fault on `rr`.
std::uint64_t read_u64_key(RecordReader& rr, std::string_view key);

namespace detail {
// A JSON object read as a map: `to_key` turns each member name into the map's key (and may record
// a fault); a later repeat of a key replaces the earlier value.
template <class M, class ToKey>
void read_map(RecordReader& rr, M& v, ToKey&& to_key) {
  v.clear();
  Reader& r = rr.raw();
  if (r.peek() != TokenKind::BeginObject) {
    if (r.peek() == TokenKind::Error) r.next();
    else rr.fail_invalid_type("a map");
    return;
  }
  r.next();
  std::string name;
  while (r.object_next_key(name)) {
    auto key = to_key(name);
    if (rr.failed()) return;
    typename M::mapped_type e{};
    read_value(rr, e);
    if (rr.failed()) {
      wipe_member(e);
      return;
    }
    // A repeated key: the value it replaces is wiped, not freed with its texts.
    if (auto held = v.find(key); held != v.end()) wipe_member(held->second);
    v.insert_or_assign(std::move(key), std::move(e));
  }
}
}  // namespace detail

template <class V>
void read_value(RecordReader& rr, std::map<std::string, V>& v) {
  detail::read_map(rr, v, [](const std::string& name) { return name; });
}

template <class V>
void read_value(RecordReader& rr, U64Map<V>& v) {
  detail::read_map(rr, v, [&](const std::string& name) { return read_u64_key(rr, name); });
}

template <class E>
  requires IsNamedEnum<E>
void read_value(RecordReader& rr, E& v) {
  v = static_cast<E>(rr.read_enum(EnumNames<E>::names));
}

template <class T>
  requires IsRecord<T>
void read_value(RecordReader& rr, T& v) {
  read_record(rr, v, std::string_view{});
}

// "struct Name", or "struct variant Name" for the kinds of a tagged union.
template <class T>
std::string record_type_desc() {
  if constexpr (requires { RecordFields<T>::is_variant; }) return fmt::format("struct variant {}", RecordFields<T>::name);
  else return fmt::format("struct {}", RecordFields<T>::name);
}

// The key matcher of a record: the field's position in declaration order, nullopt when the key
// is to be skipped with its value (records that skip unknown keys), or the unknown-field error.
template <class T>
Result<std::optional<std::size_t>, std::string> match_record_field(std::string_view key) {
  static constexpr auto names = detail::field_names<T>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return std::optional<std::size_t>(i);
  }
  if constexpr (RecordFields<T>::unknown == UnknownKeys::Skip) return std::optional<std::size_t>();
  else return Err(unknown_field_text(key, names));
}

// The array form of a record after its "[": the field values in declaration order.
template <class T>
void read_record_elements(RecordReader& rr, T& out) {
  using F = RecordFields<T>;
  constexpr auto& fields = F::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string type_desc = record_type_desc<T>();
  Reader& r = rr.raw();
  auto read_field = [&](std::size_t i) {
    detail::visit_at(fields, i, [&](const auto& f) { read_value(rr, out.*(f.member)); });
  };
  bool ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ended && !r.array_has_next()) ended = true;
    if (rr.failed()) return;
    if (ended) {
      bool defaulted = false;
      detail::visit_at(fields, i, [&](const auto& f) { defaulted = f.presence == Presence::Defaulted; });
      if (defaulted) continue;
      rr.fail(fmt::format("invalid length {}, expected {}", i, brisel::json::struct_len_text(type_desc, n)));
      return;
    }
    read_field(i);
    if (rr.failed()) return;
  }
  if (!ended && r.array_has_next()) {
    if (r.buffered()) {
      std::size_t total = n;
      while (r.array_has_next()) {
        r.skip_value();
        ++total;
      }
      if (rr.failed()) return;
      rr.fail(fmt::format("invalid length {}, expected {} element{} in sequence", total, n, n == 1 ? "" : "s"));
      return;
    }
    r.next();
    rr.fail("trailing characters");
  }
}

// Reads one record in object or array form. `skip_key`, when given, names one object member that
// the caller has already taken (an event's `kind`); it is passed over.
template <class T>
void read_record(RecordReader& rr, T& out, std::string_view skip_key) {
  using F = RecordFields<T>;
  constexpr auto& fields = F::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static_assert(n <= 64, "a record has at most 64 fields");
  static constexpr auto names = detail::field_names<T>();
  const std::string type_desc = record_type_desc<T>();
  Reader& r = rr.raw();
  const TokenKind k = r.peek();
  auto read_field = [&](std::size_t i) {
    detail::visit_at(fields, i, [&](const auto& f) { read_value(rr, out.*(f.member)); });
  };
  if (k == TokenKind::BeginObject) {
    r.next();
    std::uint64_t seen = 0;
    std::string key;
    while (r.object_next_key(key)) {
      if (!skip_key.empty() && key == skip_key) {
        r.skip_value();
        if (rr.failed()) return;
        continue;
      }
      auto matched = match_record_field<T>(key);
      if (!matched) {
        rr.fail(std::move(matched.error()));
        return;
      }
      if (!*matched) {
        r.skip_value();
        if (rr.failed()) return;
        continue;
      }
      const std::size_t idx = **matched;
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) {
        rr.fail(fmt::format("duplicate field `{}`", names[idx]));
        return;
      }
      seen |= bit;
      read_field(idx);
      if (rr.failed()) return;
    }
    if (rr.failed()) return;
    bool missing = false;
    for (std::size_t i = 0; i < n && !missing; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      detail::visit_at(fields, i, [&](const auto& f) {
        if (f.presence == Presence::Required) {
          rr.fail(fmt::format("missing field `{}`", f.name));
          missing = true;
        }
      });
    }
    return;
  }
  if (k == TokenKind::BeginArray) {
    r.next();
    read_record_elements(rr, out);
    return;
  }
  if (k == TokenKind::Error) {
    r.next();
    return;
  }
  rr.fail_invalid_type(type_desc);
}

struct DecodeLimits {
  // Inputs longer than this are refused before they are parsed.
  std::size_t max_input = 8u * 1024u * 1024u;
};

namespace detail {
template <class T>
Result<T, JsonError> decode_tokens(std::string_view text, const ReaderLimits& limits, ByteRuns* runs) {
  Reader r(text, limits);
  RecordReader rr(r, runs);
  T value{};
  read_value(rr, value);
  if (!r.failed()) r.expect_end();
  if (r.failed()) {
    wipe_member(value);
    return Err(r.error());
  }
  return value;
}
}  // namespace detail

// Reads one whole document of type T: the value, then nothing but JSON white space.
template <class T>
Result<T, JsonError> decode_record_json(std::string_view bytes, DecodeLimits limits = {}) {
  ReaderLimits rl;
  rl.max_input = limits.max_input;
  if (bytes.size() <= limits.max_input) {
    ByteRuns runs(bytes);
    if (!runs.empty()) {
      auto value = detail::decode_tokens<T>(runs.text(), rl, &runs);
      if (value && runs.all_claimed()) return value;
      if (value) wipe_member(*value);
    }
  }
  // No run, a run that was read as something else than a byte list, or a refusal: the original
  // text token by token, which gives the same value or the same refusal text in every case.
  return detail::decode_tokens<T>(bytes, rl, nullptr);
}
template <class T>
Result<T, JsonError> decode_record_json(ByteView bytes, DecodeLimits limits = {}) {
  return decode_record_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

// ---- writing ---------------------------------------------------------------------------------

enum class Layout : std::uint8_t { Compact, Indented };

class RecordWriter {
 public:
  explicit RecordWriter(Layout layout = Layout::Compact) : layout_(layout) { out_.text().reserve(128); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  // Refuses text that is not well-formed UTF-8: signed bytes never change silently.
  void string(std::string_view text);
  void uint(std::uint64_t v);
  // A list of byte values as numbers; the compact layout writes it in one pass.
  void byte_list(ByteView bytes);
  void int32(std::int32_t v);
  void boolean(bool v);
  void null();

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  Layout layout() const { return layout_; }

  EncodedRecord take() { return std::move(out_); }
  std::string_view view() const { return out_.view(); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  Layout layout_;
  EncodedRecord out_;
  std::string error_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

inline void write_value(RecordWriter& w, const std::string& v) { w.string(v); }
inline void write_value(RecordWriter& w, const SecretString& v) { w.string(v.view()); }
inline void write_value(RecordWriter& w, bool v) { w.boolean(v); }
inline void write_value(RecordWriter& w, std::uint8_t v) { w.uint(v); }
inline void write_value(RecordWriter& w, std::uint16_t v) { w.uint(v); }
inline void write_value(RecordWriter& w, std::uint32_t v) { w.uint(v); }
inline void write_value(RecordWriter& w, std::uint64_t v) { w.uint(v); }
inline void write_value(RecordWriter& w, std::int32_t v) { w.int32(v); }
void write_byte_list(RecordWriter& w, ByteView bytes);
inline void write_value(RecordWriter& w, const Bytes& v) { write_byte_list(w, v); }
inline void write_value(RecordWriter& w, const SecretBytes& v) { write_byte_list(w, v.view()); }

template <class T>
void write_record(RecordWriter& w, const T& v);
template <class T>
void write_value(RecordWriter& w, const std::optional<T>& v);
template <class T>
void write_value(RecordWriter& w, const std::vector<T>& v);
template <class V>
void write_value(RecordWriter& w, const std::map<std::string, V>& v);
template <class V>
void write_value(RecordWriter& w, const U64Map<V>& v);
template <class E>
  requires IsNamedEnum<E>
void write_value(RecordWriter& w, E v);
template <class T>
  requires IsRecord<T>
void write_value(RecordWriter& w, const T& v);

template <class T>
void write_value(RecordWriter& w, const std::optional<T>& v) {
  if (v) write_value(w, *v);
  else w.null();
}
template <class T>
void write_value(RecordWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_value(w, e);
  w.end_array();
}
template <class V>
void write_value(RecordWriter& w, const std::map<std::string, V>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write_value(w, e);
  }
  w.end_object();
}
template <class V>
void write_value(RecordWriter& w, const U64Map<V>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(std::to_string(k));
    write_value(w, e);
  }
  w.end_object();
}
template <class E>
  requires IsNamedEnum<E>
void write_value(RecordWriter& w, E v) {
  const auto i = static_cast<std::size_t>(v);
  if (i >= std::size(EnumNames<E>::names)) {
    w.fail("an enumeration value has no name");
    return;
  }
  w.string(EnumNames<E>::names[i]);
}
template <class T>
  requires IsRecord<T>
void write_value(RecordWriter& w, const T& v) {
  write_record(w, v);
}

namespace detail {
template <class M>
bool omitted(const M& v, Omit omit) {
  switch (omit) {
    case Omit::Never: return false;
    case Omit::Always: return true;
    case Omit::WhenAbsent:
      if constexpr (IsOptional<M>::value) return !v.has_value();
      else return false;
    case Omit::WhenZero:
      if constexpr (std::is_integral_v<M>) return v == 0;
      else return false;
    case Omit::WhenEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      else return false;
  }
  return false;
}
}  // namespace detail

// The members of a record, without its braces (an event writes its `kind` first). `leave_out`
// names one member not to write (a card's signed fields are the card without its signature).
template <class T>
void write_fields(RecordWriter& w, const T& v, std::string_view leave_out = {}) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (w.failed() || f.name == leave_out || detail::omitted(v.*(f.member), f.omit)) return;
              w.key(f.name);
              write_value(w, v.*(f.member));
            }(),
            ...);
      },
      RecordFields<T>::fields);
}

template <class T>
void write_record(RecordWriter& w, const T& v) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}

// The compact form (signed, hashed, stored, sent) and the indented form (the address-book file).
template <class T>
Result<EncodedRecord, std::string> encode_record_compact(const T& v) {
  RecordWriter w(Layout::Compact);
  write_value(w, v);
  if (w.failed()) return Err(w.error());
  return w.take();
}
template <class T>
Result<EncodedRecord, std::string> encode_record_indented(const T& v) {
  RecordWriter w(Layout::Indented);
  write_value(w, v);
  if (w.failed()) return Err(w.error());
  return w.take();
}

// ---- wiping decoded texts -----------------------------------------------------------------

// Overwrites a text with zero bytes in its whole buffer, the room past its end included, and
// empties it; its buffer (heap or small-string) then goes without a copy of what it held.
inline void wipe_text(std::string& s) {
  s.resize(s.capacity());  // within the capacity: no reallocation
  brisel::secure_wipe(s.data(), s.size());
  s.clear();
}

// Appends to a text that holds decrypted words; a buffer it outgrows is wiped before it is freed.
inline void grow_wiped(std::string& text, std::string_view more) {
  if (text.size() + more.size() > text.capacity()) {
    std::string bigger;
    bigger.reserve(text.size() + more.size() > 2 * text.capacity() ? text.size() + more.size() : 2 * text.capacity());
    bigger.append(text);
    wipe_text(text);
    text = std::move(bigger);
  }
  text.append(more);
}

namespace detail {
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

// Wipes every plain text and byte list a decoded value holds, through the field tables; texts in
// wiping holders wipe themselves, and map keys (identifiers and numbers) are left. A type outside
// the tables takes part with a `wipe_texts()` member.
template <class M>
void wipe_member(M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    wipe_text(v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    brisel::secure_wipe(v.data(), v.size());
    v.clear();
  } else if constexpr (detail::IsOptional<M>::value) {
    if (v) wipe_member(*v);
  } else if constexpr (detail::IsVector<M>::value) {
    if constexpr (!std::is_arithmetic_v<typename M::value_type>) {
      for (auto& e : v) wipe_member(e);
    }
  } else if constexpr (detail::IsStdMap<M>::value) {
    for (auto& entry : v) wipe_member(entry.second);
  } else if constexpr (IsRecord<M>) {
    std::apply([&](const auto&... f) { (wipe_member(v.*(f.member)), ...); }, RecordFields<M>::fields);
  } else if constexpr (requires { v.wipe_texts(); }) {
    v.wipe_texts();
  }
}

// Wipes a decoded value's texts when the scope ends, on every return.
template <class T>
class WipedOnExit {
 public:
  explicit WipedOnExit(T& v) : v_(v) {}
  ~WipedOnExit() { wipe_member(v_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  T& v_;
};

// ---- printable form --------------------------------------------------------------------------

// Fields whose printable form must never show their value.
template <class M>
inline constexpr bool is_secret_member_v = std::is_same_v<M, SecretString> || std::is_same_v<M, SecretBytes> ||
                                           std::is_same_v<M, std::optional<SecretString>>;

template <class T>
  requires IsRecord<T>
std::string debug_record(const T& v, bool alternate = false);

template <class M>
std::string debug_member(const M& v, bool alternate) {
  if constexpr (is_secret_member_v<M>) {
    (void)v;
    (void)alternate;
    return "<redacted>";
  } else if constexpr (std::is_same_v<M, Bytes>) {
    (void)alternate;
    return fmt::format("[{} bytes]", v.size());
  } else if constexpr (IsNamedEnum<M>) {
    (void)alternate;
    const auto i = static_cast<std::size_t>(v);
    return i < std::size(EnumNames<M>::names) ? std::string(EnumNames<M>::names[i]) : std::to_string(i);
  } else if constexpr (IsRecord<M>) {
    return debug_record(v, alternate);
  } else if constexpr (requires { v.debug_string(alternate); }) {
    return v.debug_string(alternate);
  } else if constexpr (detail::IsOptional<M>::value) {
    if (!v) return "None";
    return "Some(" + debug_member(*v, alternate) + ")";
  } else if constexpr (detail::IsVector<M>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += debug_member(v[i], alternate);
    }
    return out + "]";
  } else {
    return brisel::debug_value(v, alternate);
  }
}

template <class T>
  requires IsRecord<T>
std::string debug_record(const T& v, bool alternate) {
  brisel::DebugStruct s(RecordFields<T>::name, alternate);
  std::apply([&](const auto&... f) { (s.field(f.name, debug_member(v.*(f.member), alternate)), ...); },
             RecordFields<T>::fields);
  return s.finish();
}

// Deep copy of a record through its field table (records holding secrets are move-only).
template <class M>
M copy_member(const M& v) {
  if constexpr (std::is_same_v<M, SecretString> || std::is_same_v<M, SecretBytes>) {
    return v.clone();
  } else if constexpr (detail::IsOptional<M>::value) {
    if (!v) return M{};
    return M{copy_member(*v)};
  } else if constexpr (detail::IsVector<M>::value) {
    M out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(copy_member(e));
    return out;
  } else if constexpr (IsRecord<M> && !std::is_copy_constructible_v<M>) {
    M out{};
    std::apply([&](const auto&... f) { ((out.*(f.member) = copy_member(v.*(f.member))), ...); },
               RecordFields<M>::fields);
    return out;
  } else {
    return v;
  }
}

}  // namespace zantle::records
