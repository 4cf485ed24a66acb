#pragma once
// Values that hold decrypted texts (a message, its quote, a reaction, a file's key and name) and
// wipe them in every copy: when the copy goes, before an assignment replaces what it holds, and in
// the value it is moved from (a moved short string keeps its bytes in the object it left). A record
// declares such a field with one of these types and needs no special members of its own, so a field
// added later cannot be forgotten by a hand-written move.
//
// The holder is the value itself (it derives from it): a `WipedText` is read, compared, passed and
// converted as the std::string it is. What it cannot guard is a change made through the base's own
// members (append, reserve, clear): those keep the usual std::string behaviour until the holder goes.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brisel-tools/src/secret.hpp"

namespace zantle::records {

// Overwrites a text with zero bytes in its whole buffer, the room past its end included, and
// empties it; its buffer (heap or small-string) then goes without a copy of what it held.
inline void wipe_text(std::string& s) noexcept {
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

// Defined in record_json.hpp: wipes a value's texts through its field table.
template <class M>
void wipe_member(M& v);

template <class T>
class Wiped : public T {
 public:
  using T::T;
  Wiped() = default;
  Wiped(const T& v) : T(v) {}
  Wiped(T&& v) noexcept(std::is_nothrow_move_constructible_v<T>) : T(std::move(v)) { wipe_value(v); }
  Wiped(const Wiped&) = default;
  Wiped(Wiped&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : T(std::move(o.base())) { o.wipe_texts(); }
  ~Wiped() { wipe_texts(); }

  Wiped& operator=(const Wiped& o) { return *this = Wiped(o); }
  Wiped& operator=(Wiped&& o) noexcept {
    if (this != &o) take(o.base());
    return *this;
  }
  Wiped& operator=(const T& v) { return *this = Wiped(v); }
  Wiped& operator=(T&& v) noexcept {
    if (&v != &base()) take(v);
    return *this;
  }
  // Any other value the base takes (a string view, a literal): built apart first, since it may
  // point into the text this one holds.
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Wiped> && !std::same_as<std::remove_cvref_t<U>, T> &&
             std::is_constructible_v<T, U &&>)
  Wiped& operator=(U&& v) {
    return *this = Wiped(T(std::forward<U>(v)));
  }

  // Overwrites what it holds (the value keeps its shape where it has one: a record keeps its numbers).
  void wipe_texts() noexcept { wipe_value(base()); }

 private:
  T& base() noexcept { return *this; }
  static void wipe_value(T& v) noexcept {
    if constexpr (std::is_same_v<T, std::string>) wipe_text(v);
    else wipe_member(v);
  }
  // The held value is wiped before it is replaced, and the source after it was taken.
  void take(T& from) noexcept {
    wipe_texts();
    base() = std::move(from);
    wipe_value(from);
  }
};

// A decrypted text in a record field.
using WipedText = Wiped<std::string>;

}  // namespace zantle::records
