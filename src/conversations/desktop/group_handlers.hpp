#pragma once
// The desktop handlers through which the window's group pane, new chat dialog, contact list and
// privacy switches reach the conversations: what they share (the guards, the borrowed address
// book and store, the recipient selections), the window refreshes (chat list, group views), and
// the handlers themselves. Everything runs on the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/file_dialog.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "src/window/main_window_port.hpp"

namespace zantle::desktop {

inline constexpr std::string_view kGroupDraftsScope = "m7-windows-group-drafts";
inline constexpr std::string_view kGroupComposerScope = "windows-group-composer-v1";
inline constexpr std::size_t kMaxSelection = 7;
inline constexpr std::size_t kGroupPaneRows = 100;
// What a group row shows for a message deleted or expired on this device.
inline constexpr std::string_view kGroupMessageUnavailable = "Message unavailable";

namespace text {
inline constexpr std::string_view kWaitAccount = "Wait for the protected account update.";
inline constexpr std::string_view kWaitUpdate = "Wait for the protected update.";
inline constexpr std::string_view kStorageUnavailable = "Protected storage is unavailable.";
inline constexpr std::string_view kGroupUnavailable = "The group is unavailable.";
inline constexpr std::string_view kReopen = "Reopen this conversation for the current account before changing it.";
inline constexpr std::string_view kHeldHistory =
    "Group history is held because its authenticated context could not be validated. Existing data was kept.";
}  // namespace text

// The status of a contact row: "Identity not verified", "Securing conversation…" or
// "Brisel · encrypted"; the row is marked encrypted only in the last case.
std::string contact_status_text(bool verified, bool has_active_session);
// One chat row per saved contact, in address-book order.
std::vector<window::ChatEntry> build_contact_chat_rows(const AddressBook& book, secure_store::SecureStore* store);

// The picker of a private attachment: one file, no filters, no preset folder; nothing when the
// user cancels. The size limit in its title is the attachment code's to enforce.
inline constexpr std::string_view kAttachmentPickerTitle = "Attach a private file (up to 8 MiB)";
std::optional<std::filesystem::path> pick_private_attachment(platform::FileDialog& dialog);

// "<identity>:<device>:<group>".
std::string group_record_key(const AddressBook& book, std::string_view group_id);

// Where the handlers find the account and the store. Each handler borrows both for its body; a
// second exclusive borrow while one is held is a program fault (brisel::Panic), so a handler
// releases them before it invokes another callback.
struct DesktopCells {
  std::function<const AddressBook*()> book;          // never null while the window lives
  std::function<secure_store::SecureStore*()> store;  // null when the store could not be opened
  int shared_borrows = 0;
  bool exclusive_borrow = false;
};

class CellBorrow {
 public:
  CellBorrow(DesktopCells& cells, bool exclusive);
  ~CellBorrow();
  CellBorrow(const CellBorrow&) = delete;
  CellBorrow& operator=(const CellBorrow&) = delete;
  const AddressBook& book() const { return *book_; }
  secure_store::SecureStore* store() const { return store_; }
  void release();

 private:
  DesktopCells* cells_;
  bool exclusive_;
  bool held_ = true;
  const AddressBook* book_;
  secure_store::SecureStore* store_;
};

struct GroupSelections {
  std::set<std::int32_t> new_chat;
  std::set<std::int32_t> editor;
};

struct DesktopContext {
  std::shared_ptr<DesktopCells> cells;
  // The controller's flag while a protected account update runs.
  std::function<bool()> protected_update_running;
  std::shared_ptr<GroupSelections> selections = std::make_shared<GroupSelections>();
  // A fresh random operation ID (version-4 UUID text); empty: the system's random source.
  std::function<std::string()> new_operation_id;
  // The typing indicator's: the controller's flag once the backend runs, the monotonic clock, and
  // when each contact's last typing event was queued.
  std::function<bool()> backend_ready;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::shared_ptr<std::map<std::int32_t, std::chrono::steady_clock::time_point>> last_typing =
      std::make_shared<std::map<std::int32_t, std::chrono::steady_clock::time_point>>();
  // The composer's files and the received files: the attachment calls (none: the device's protected
  // attachment store) and the file dialog (none: no file can be chosen).
  std::shared_ptr<AttachmentServices> attachments;
  std::shared_ptr<platform::FileDialog> file_dialog;
};

// ---- refreshes ----
// The chats list: one row per saved contact in book order, then the window's group rows.
void refresh_chat_list(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store);
void refresh_group_views(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore& store);
// The group views with a store; without one (closed or locked) there are none to build, and the
// chats list is rebuilt from the contacts all the same.
void refresh_group_list(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store);
void refresh_new_chat_rows(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore& store,
                           const std::set<std::int32_t>& selection);
void refresh_group_member_rows(window::MainWindowPort& window, const AddressBook& book,
                               secure_store::SecureStore& store, const std::set<std::int32_t>& selection);
// The group pane's message rows: the newest 100 of the view, oldest first; a deleted or expired
// message reads "Message unavailable", an answer starts with its quote line, the line under the
// bubble is the send time.
std::vector<window::GroupMessageEntry> build_group_message_rows(const AddressBook& book,
                                                                const groups::GroupConversation& group);

// ---- handlers ----
groups::GroupResult<void> retain_group_composer_text(window::MainWindowPort& window, const AddressBook& book,
                                                     secure_store::SecureStore& store);
void retain_group_composer(window::MainWindowPort& window, DesktopContext& context);
void open_group_conversation(window::MainWindowPort& window, DesktopContext& context, const std::string& group_id);
void group_action(window::MainWindowPort& window, DesktopContext& context, const std::string& word,
                  const std::string& first, const std::string& second);
void start_new_chat(window::MainWindowPort& window, DesktopContext& context);
void toggle_recipient(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id);
void create_group(window::MainWindowPort& window, DesktopContext& context);
void message_action(window::MainWindowPort& window, DesktopContext& context, const std::string& word,
                    const std::string& target_message_id, std::int32_t contact_id, const std::string& text);
// At most one typing event per contact in 3 s; silent.
void send_typing_indicator(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id,
                           const std::string& text);
void set_privacy_indicators(window::MainWindowPort& window, DesktopContext& context, bool read_receipts,
                            bool typing_indicators);
void set_media_retention(window::MainWindowPort& window, DesktopContext& context, std::int32_t days);

// A change of local identity or device: the pane's unretained flag, context key and composer are
// cleared so the new account is not held by the old one's text (its saved record stays).
void reset_group_pane_for_account_change(window::MainWindowPort& window, DesktopContext& context);

// Installs the conversation handlers first (install_rich_handlers: files, message actions, typing
// indicator, privacy switches), then the group handlers (start_new_chat, create_group,
// retain_group_composer, open_group_conversation, toggle_recipient, group_action). The window
// must outlive the installed callbacks (it owns them).
void install_group_handlers(window::MainWindowPort& window, DesktopContext context);

}  // namespace zantle::desktop
