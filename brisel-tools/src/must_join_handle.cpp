#include "brisel-tools/src/must_join_handle.hpp"

#include "brisel-tools/src/panic.hpp"

namespace brisel::detail {

void fail_concurrent_join() {
  panic("brisel_tools::must_join_handle",
        "MustJoinHandle joined by a second task while a join is under way: a handle is awaited by one task at a "
        "time");
}

}  // namespace brisel::detail
