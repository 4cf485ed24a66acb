#pragma once
// Failures are values: every fallible operation returns Result<T, E>.
#include <expected>

namespace brisel {

template <class T, class E>
using Result = std::expected<T, E>;

// The error side of a Result: `return Err(error);`. A class (not an alias) so that its
// argument is deduced by every compiler we build with.
template <class E>
struct Err : std::unexpected<E> {
  using std::unexpected<E>::unexpected;
};
template <class E>
Err(E) -> Err<E>;

}  // namespace brisel
