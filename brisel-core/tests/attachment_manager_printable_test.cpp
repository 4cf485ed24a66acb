// The attachment manager's printable form shows its inner state behind its mutex, and prints
// "<locked>" instead of waiting while another thread holds that mutex.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/attachment_manager/attachment_manager.hpp"
#include "brisel-core/src/core_context.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;

TEST(AttachmentManagerPrintable, InnerStateIsAMutexThatIsOnlyTried) {
  std::atomic<bool> hold{false};
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  AttachmentManagerOptions options;
  options.start_tick_interval = false;
  // The clock is read with the manager's mutex held: armed, it keeps the mutex held until released.
  options.clock = [&]() -> Timestamp {
    if (hold.exchange(false)) {
      inside.set_value();
      released.wait_for(10s);
    }
    return 5'000'000;
  };
  BriselComponentRegistry registry{BriselStartupOptions{}};
  registry.register_with<AttachmentManager>(std::move(options));
  auto manager = registry.lookup<AttachmentManager>();

  const std::string free_form = manager->debug_string();
  EXPECT_EQ(free_form.rfind("AttachmentManager { inner: Mutex { data: AttachmentManagerInner { attachment_state: "
                            "Detached, last_brisel_state_attachment: BriselStateAttachment { state: Detached, ",
                            0),
            0u)
      << free_form;
  EXPECT_NE(free_form.find(" } }, startup_context: AttachmentManagerStartupContext { "), std::string::npos)
      << free_form;

  hold = true;
  std::thread query([&] { (void)manager->get_brisel_state_attachment(); });
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  std::promise<std::string> printed;
  auto printed_form = printed.get_future();
  std::thread printer([&] { printed.set_value(manager->debug_string()); });
  // Bounded: a printer that waited for the mutex would only finish once the query lets go.
  const auto status = printed_form.wait_for(10s);
  release.set_value();
  query.join();
  printer.join();
  ASSERT_EQ(status, std::future_status::ready);
  const std::string locked_form = printed_form.get();
  EXPECT_EQ(locked_form.rfind("AttachmentManager { inner: Mutex { data: <locked> }, startup_context: ", 0), 0u)
      << locked_form;

  manager.reset();
  registry.release_components();
}

}  // namespace
}  // namespace brisel
