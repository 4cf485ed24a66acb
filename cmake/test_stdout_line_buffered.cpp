// Linked into every test program. ctest reads a test's stdout through a pipe, where it is fully
// buffered: a failed assertion would print only at exit, after every log line the nodes' shutdown
// writes to stderr, and a shortened CI log would lose it. Line-buffered, each line lands in order.
#include <cstdio>

namespace {
[[maybe_unused]] const int line_buffered = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}  // namespace
