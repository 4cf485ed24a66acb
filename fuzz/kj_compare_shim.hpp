#pragma once
// clang 16 in C++23 mode finds no comparison of a C string with kj::StringPtr in the Cap'n Proto
// 0.9 headers (they leave it to rewritten candidates); the fuzz build adds it back.
#include <kj/string.h>

namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
