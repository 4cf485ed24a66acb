// A join that parks until its task ends: the commonest use of a handle, where the wait node is
// shared by the joiner and the task's state.
#include <gtest/gtest.h>

#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {
namespace {

Task<int> five_later() {
  co_await sleep(1);
  co_return 5;
}

TEST(MustJoinHandleWait, JoinParkedUntilTheTaskEndsDeliversItsOutput) {
  for (std::size_t threads : {1u, 4u}) {
    Runtime rt{threads};
    for (int i = 0; i < 50; ++i) {
      const int v = rt.block_on([]() -> Task<int> {
        auto h = spawn(five_later());
        const int out = co_await h.join();  // the task still sleeps: the join parks
        co_return out;
      }());
      ASSERT_EQ(v, 5) << threads << " threads, round " << i;
    }
  }
}

}  // namespace
}  // namespace brisel
