// Operations run side by side with each result handled as its operation completes: the handling of
// one result happens while slower operations are still running, answering false (or an operation
// that throws) cancels the ones still running, and the call returns only once they have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "brisel-tools/src/run_each.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using testing::Gate;

// Sets its flag when the operation holding it has ended, however it ended.
struct EndProbe {
  explicit EndProbe(std::shared_ptr<std::atomic<bool>> e) : ended(std::move(e)) {}
  EndProbe(const EndProbe&) = delete;
  EndProbe& operator=(const EndProbe&) = delete;
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndProbe() {
    if (ended) ended->store(true);
  }
};

Task<int> after_gate(StopToken gate, int value, std::shared_ptr<EndProbe> probe) {
  (void)probe;
  co_await gate.wait();
  co_return value;
}

Task<int> at_once(int value) { co_return value; }

Task<int> throws_at_once() {
  throw std::runtime_error("ZZZ0 failed");
  co_return 0;
}

TEST(RunEachAsItArrives, EachResultIsHandledWhileTheSlowerOnesStillRun) {
  Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    Gate a, b;
    auto a_end = std::make_shared<std::atomic<bool>>(false);
    auto b_end = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task<int>> ops;
    ops.push_back(after_gate(a.token(), 1, std::make_shared<EndProbe>(a_end)));
    ops.push_back(after_gate(b.token(), 2, std::make_shared<EndProbe>(b_end)));
    ops.push_back(at_once(3));
    std::vector<int> order;
    // Bounded: a run that held results back until every operation ended would never end here
    // (each gate opens only once the result before it was handled).
    auto run = run_each_as_it_arrives(std::move(ops), [&](int v) {
      order.push_back(v);
      // The next result can only come once this one was handled.
      if (v == 3) {
        EXPECT_FALSE(a_end->load());
        a.open();
      }
      if (v == 1) {
        EXPECT_FALSE(b_end->load());
        b.open();
      }
      return true;
    });
    auto finished = co_await timeout(10'000, std::move(run));
    EXPECT_TRUE(finished.has_value());
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    // Whatever happened, nothing is left waiting on the gates.
    a.open();
    b.open();
  }());
}

TEST(RunEachAsItArrives, AStopOrAFailureCancelsWhatStillRunsBeforeReturning) {
  Runtime runtime(2);
  for (const bool by_failure : {false, true}) {
    SCOPED_TRACE(by_failure ? "an operation throws" : "the handler answers false");
    runtime.block_on([](bool fail) -> Task<void> {
      Gate never;
      auto a_end = std::make_shared<std::atomic<bool>>(false);
      auto b_end = std::make_shared<std::atomic<bool>>(false);
      std::vector<Task<int>> ops;
      ops.push_back(after_gate(never.token(), 1, std::make_shared<EndProbe>(a_end)));
      ops.push_back(after_gate(never.token(), 2, std::make_shared<EndProbe>(b_end)));
      ops.push_back(fail ? throws_at_once() : at_once(3));
      std::vector<int> handled;
      bool thrown = false;
      bool finished = false;
      try {
        auto run = run_each_as_it_arrives(std::move(ops), [&](int v) {
          handled.push_back(v);
          return false;
        });
        // Bounded: a run that waited for the gated operations would never end here.
        finished = (co_await timeout(10'000, std::move(run))).has_value();
      } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "ZZZ0 failed";
        finished = true;
      }
      EXPECT_TRUE(finished);
      never.open();
      EXPECT_EQ(thrown, fail);
      EXPECT_EQ(handled, fail ? std::vector<int>{} : std::vector<int>{3});
      // The gated operations were cancelled and had ended before the call returned.
      EXPECT_TRUE(a_end->load());
      EXPECT_TRUE(b_end->load());
    }(by_failure));
  }
}

}  // namespace
}  // namespace brisel
