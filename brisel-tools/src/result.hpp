#pragma once
// Failures are values: every fallible operation returns Result<T, E>.
#include <expected>

namespace brisel {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Err = std::unexpected<E>;

}  // namespace brisel
