// The private groups wired into the installed controller as the program does it: the group pane's
// handlers over the controller's live book and store, the group rows drawn with the contact lists,
// and the group events and fan-out pump in the messaging services.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/groups/group_fanout.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/startup/window_refresh.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/groups/group_mesh.hpp"
#include "ui/controller/controller.hpp"

namespace zantle::ui {
namespace {

// Instance `a` of the three-instance mesh moved into a controller, with the groups wired in.
class ControllerGroupWiring : public conversation_testing::GroupMesh {
 protected:
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  std::unique_ptr<Controller> controller;
  desktop::DesktopContext group_context;
  std::int32_t to_b = 0;
  std::int32_t to_c = 0;

  void SetUp() override {
    GroupMesh::SetUp();
    if (HasFatalFailure()) return;
    to_b = id_of(a, b);
    to_c = id_of(a, c);
    ConversationViews views;
    views.refresh_group_list = desktop::refresh_group_list;
    ControllerOptions options;
    options.backend.finished = [](const BackendHandle&) { return false; };
    options.contacts.save = [](const AddressBook&) { return brisel::Result<void, std::string>{}; };
    options.contacts.refresh_contact_lists = [views](window::MainWindowPort& w, const AddressBook& book,
                                                     secure_store::SecureStore* s) {
      refresh_contacts_view(w, book, s, views);
    };
    options.messaging.groups = std::make_shared<groups::PrivateGroupEvents>();
    options.messaging.pump_group_operations = groups::run_group_fanout;
    auto [sender, receiver] = backend_event_channel();
    controller = std::make_unique<Controller>(copy_address_book(a.book), std::move(a.store), BackendHandle{},
                                              std::move(receiver), std::make_shared<platform::MemoryClipboard>(),
                                              std::move(options));
    controller->install(window);

    const ControllerState& live = controller->state();
    group_context.cells = std::make_shared<desktop::DesktopCells>();
    group_context.cells->book = [book = live.address_book]() -> const AddressBook* { return &*book.borrow(); };
    group_context.cells->store = [cell = live.secure_store]() -> secure_store::SecureStore* {
      auto opened = cell.borrow_mut();
      return opened->has_value() ? &**opened : nullptr;
    };
    group_context.protected_update_running = [flags = live.flags] { return flags.protected_update_pending.get(); };
    group_context.backend_ready = [backend = live.backend] { return backend.borrow()->has_value(); };
    group_context.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    desktop::install_group_handlers(*window, group_context);
  }

  std::string create_from_window() {
    window->start_new_chat();
    window->toggle_recipient(to_b);
    window->toggle_recipient(to_c);
    window->set_new_group_title("ZZZ0 wired");
    window->create_group();
    return window->current_group_id();
  }
};

TEST_F(ControllerGroupWiring, CreateGroupFromTheWindowReachesTheGroupsOverTheLiveStore) {
  // The dialog lists the controller's contacts.
  window->start_new_chat();
  EXPECT_EQ(window->new_chat_rows().size(), 2u);
  const std::string group = create_from_window();
  ASSERT_FALSE(group.empty()) << window->new_chat_status();
  ASSERT_EQ(window->group_rows().size(), 1u);
  EXPECT_EQ(window->group_rows()[0].group_id, group);
  EXPECT_EQ(window->group_rows()[0].title, "ZZZ0 wired");
  {
    auto book = controller->state().address_book.borrow();
    EXPECT_EQ(window->group_context_key(), desktop::group_record_key(*book, group));
  }

  // The controller's own contact-list refresh draws the group rows again.
  window->set_group_rows({});
  window->save_contact(-1, "Dee", "", "", "");
  EXPECT_EQ(window->status_text(), kContactSaved);
  ASSERT_EQ(window->group_rows().size(), 1u);
  EXPECT_EQ(window->group_rows()[0].group_id, group);

  // The controller's callbacks were not replaced by the group handlers, nor the reverse.
  window->copy_identity_id();
  window->open_group_conversation(group);
  EXPECT_EQ(window->current_group_id(), group);
}

TEST_F(ControllerGroupWiring, HandlersFollowTheControllersStoreAndUpdateFlag) {
  controller->state().flags.protected_update_pending.set(true);
  window->create_group();
  EXPECT_EQ(window->new_chat_status(), desktop::text::kWaitAccount);
  controller->state().flags.protected_update_pending.set(false);

  // A closed store reaches the handlers as none.
  std::optional<secure_store::SecureStore> held;
  std::swap(held, *controller->state().secure_store.borrow_mut());
  window->start_new_chat();
  window->create_group();
  EXPECT_EQ(window->new_chat_status(), desktop::text::kStorageUnavailable);
  std::swap(held, *controller->state().secure_store.borrow_mut());
  EXPECT_FALSE(create_from_window().empty()) << window->new_chat_status();
}

}  // namespace
}  // namespace zantle::ui
