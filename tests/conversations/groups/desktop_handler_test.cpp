// The group pane's handlers on the recording window, over the three-instance mesh: the guards, the
// composer records, the write-ahead group send, the new chat dialog and the group views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "brisel-tools/src/panic.hpp"
#include "src/rich/rich_records.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/groups/group_mesh.hpp"

namespace zantle::conversation_testing {
namespace {

using window::RecordingWindow;
using window::WindowProperty;

// Drives the desktop handlers by calling the callbacks on a RecordingWindow and reading back its
// properties and its record of writes. SetUp hands the handlers a context whose functions read the
// fixture's fields at the moment of each call, so flipping updating, store_open or backend, or
// moving clock_now, takes effect on the next callback without installing anything again. Instance
// a plays the local account, with b and c as its peers. Tests also read a.store directly, which
// stays usable while the handlers are told that there is no store.
class DesktopHandlers : public GroupMesh {
 protected:
  RecordingWindow w;
  bool updating = false;
  bool store_open = true;
  // Shared with the context, so a test that borrows these cells competes with the handlers for the
  // same ones.
  std::shared_ptr<desktop::DesktopCells> cells = std::make_shared<desktop::DesktopCells>();
  desktop::DesktopContext context;
  // Counts up within one test, which makes operation IDs unique and repeatable: the first is
  // 00000001-1111-4111-8111-111111111111.
  int next_id = 0;
  bool backend = true;
  // Moved by hand, so interval tests need no sleeping.
  std::chrono::steady_clock::time_point clock_now{};
  std::shared_ptr<platform::ScriptedFileDialog> dialog = std::make_shared<platform::ScriptedFileDialog>();

  void SetUp() override {
    // The mesh has to be set up first, since the checks and handlers work on its instance a.
    GroupMesh::SetUp();
    context.file_dialog = dialog;
    cells->book = [this] { return &a.book; };
    // A null pointer is how the handlers learn that the store slot is empty; a.store itself is not
    // closed.
    cells->store = [this] { return store_open ? &a.store : nullptr; };
    context.cells = cells;
    context.protected_update_running = [this] { return updating; };
    context.backend_ready = [this] { return backend; };
    context.monotonic_now = [this] { return clock_now; };
    context.new_operation_id = [this] {
      return fmt::format("{:08x}-1111-4111-8111-111111111111", ++next_id);
    };
    // Comes last, when all the context fields set here are in place.
    desktop::install_group_handlers(w, context);
  }
  // Opens the new chat dialog, ticks both peers, names and creates the group.
  std::string create_in_dialog(std::string title = "ZZZ0 pane") {
    w.start_new_chat();
    w.toggle_recipient(id_of(a, b));
    w.toggle_recipient(id_of(a, c));
    w.set_new_group_title(std::move(title));
    w.create_group();
    // Returns the group now shown in the pane, so callers check for an empty string to notice that
    // no group was created, and print the dialog's status to see why.
    return w.current_group_id();
  }
};

TEST_F(DesktopHandlers, GuardsAnswerWithTheirTexts) {
  updating = true;
  w.group_action("send", "x", "");
  EXPECT_EQ(w.group_status(), "Wait for the protected account update.");
  w.create_group();
  EXPECT_EQ(w.new_chat_status(), "Wait for the protected account update.");
  w.set_privacy_indicators(true, true);
  EXPECT_EQ(w.profile_status(), "Wait for the protected update.");
  w.set_media_retention(7);
  EXPECT_EQ(w.profile_status(), "Wait for the protected update.");
  // A silent guard has no text to compare, so silence is shown by the number of window writes
  // staying the same.
  const auto writes = w.writes().size();
  w.retain_group_composer();  // silent
  EXPECT_EQ(w.writes().size(), writes);
  // The update flag is cleared before the store is taken away, so the texts that follow can come
  // from the store guard alone.
  updating = false;
  store_open = false;
  w.group_action("send", "x", "");
  EXPECT_EQ(w.group_status(), "Protected storage is unavailable.");
  w.set_privacy_indicators(true, true);
  EXPECT_EQ(w.profile_status(), "Protected storage is unavailable.");
  w.create_group();
  EXPECT_EQ(w.new_chat_status(), "Protected storage is unavailable.");
  const auto before_open = w.writes().size();
  w.open_group_conversation("6f1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f");  // silent, no change
  EXPECT_EQ(w.writes().size(), before_open);
  // The dialog still opens with an empty selection.
  w.start_new_chat();
  EXPECT_TRUE(w.new_chat_dialog_open());
  // Without a store the dialog opens but offers no contacts.
  EXPECT_TRUE(w.new_chat_rows().empty());
}

TEST_F(DesktopHandlers, ASecondBorrowIsAProgramFault) {
  // Holds the borrow until the end of the test. The handler behind group_action needs the same
  // cells, finds them taken and panics.
  desktop::CellBorrow held(*cells, true);
  EXPECT_THROW(w.group_action("accept", "", ""), brisel::Panic);
  // Asking with false does not help either while the borrow made with true is held.
  EXPECT_THROW(desktop::CellBorrow(*cells, false), brisel::Panic);
}

TEST_F(DesktopHandlers, NewChatDialogSelectsAndCreates) {
  w.start_new_chat();
  // One row for each peer of a.
  ASSERT_EQ(w.new_chat_rows().size(), 2u);
  EXPECT_TRUE(w.new_chat_rows()[0].eligible);
  w.toggle_recipient(id_of(a, b));
  EXPECT_EQ(w.selected_recipient_count(), 1);
  // A group needs two ticked peers; with one, the dialog can still open a one-to-one chat, as the
  // end of this test shows.
  EXPECT_FALSE(w.can_create_group());
  w.toggle_recipient(id_of(a, c));
  EXPECT_TRUE(w.can_create_group());
  w.toggle_recipient(id_of(a, c));  // a second tick removes
  EXPECT_EQ(w.selected_recipient_count(), 1);
  // Ticks beyond seven are ignored.
  for (std::int32_t id = 10; id < 20; ++id) w.toggle_recipient(id);
  // b is still ticked, so 10 to 15 bring the count to seven and 16 to 19 are dropped.
  EXPECT_EQ(w.selected_recipient_count(), 7);
  w.create_group();
  // Seven is an allowed count, so the refusal comes from the ticked IDs that belong to no contact.
  // The dialog stays open for another try.
  EXPECT_EQ(w.new_chat_status(), "Choose one to seven current contacts.");
  EXPECT_TRUE(w.new_chat_dialog_open());
  // The helper opens the dialog again, which empties the selection. Were b still ticked from
  // above, the helper's tick would remove it.
  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty()) << w.new_chat_status();
  EXPECT_FALSE(w.new_chat_dialog_open());
  EXPECT_EQ(w.active_page(), 3);
  EXPECT_TRUE(w.group_composer_ready());
  EXPECT_EQ(w.group_context_key(), desktop::group_record_key(a.book, group));
  EXPECT_EQ(w.group_title(), "ZZZ0 pane");
  EXPECT_TRUE(w.group_is_admin());
  // The three members are a itself and the two peers.
  EXPECT_EQ(w.group_status(), "Brisel · 3 members · membership 1");
  const auto group_list = w.group_rows();
  ASSERT_EQ(group_list.size(), 1u);
  const auto& row = group_list[0];
  EXPECT_EQ(row.group_id, group);
  EXPECT_EQ(row.title, "ZZZ0 pane");
  EXPECT_EQ(row.member_count, "3");
  EXPECT_EQ(row.epoch, "1");
  EXPECT_TRUE(row.is_admin);
  EXPECT_FALSE(row.held);
  EXPECT_TRUE(row.joined);
  // Contacts come first and groups after them, which is why the group is looked up at index 2.
  ASSERT_EQ(w.chat_rows().size(), 3u);  // two contacts and the group
  EXPECT_EQ(w.chat_rows()[2].subtitle, "Brisel · group");
  EXPECT_EQ(w.chat_rows()[2].group_id, group);
  EXPECT_EQ(w.chat_rows()[2].contact_id, -1) << "a group row names no contact";
  EXPECT_EQ(w.chat_rows()[0].subtitle, "Brisel · encrypted");
  EXPECT_EQ(w.group_member_rows().size(), 2u);
  // One selected contact opens its one-to-one chat instead.
  std::int32_t opened = 0;
  // Takes the place of the real chat opening and just notes the contact ID it is given.
  w.on_open_chat([&](std::int32_t id) { opened = id; });
  w.start_new_chat();
  w.toggle_recipient(id_of(a, b));
  w.create_group();
  EXPECT_EQ(opened, id_of(a, b));
  EXPECT_EQ(w.active_page(), 0);
  // Moving to a one-to-one chat also lets go of the group that was shown before.
  EXPECT_TRUE(w.current_group_id().empty());
}

TEST_F(DesktopHandlers, GroupSendWritesAheadAndRetriesUnchanged) {
  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty());
  const std::string key = desktop::group_record_key(a.book, group);
  // A failing send (the quoted message does not exist) keeps the draft.
  w.group_action("send", "first try", "0d000000-0000-4000-8000-000000000001");
  EXPECT_EQ(w.group_status(), "The quoted message is unavailable in this group.");
  // The draft record is written before the send is tried, so it is there to retry from even though
  // the send failed.
  auto kept = secure_store::read_extension_record(a.store, desktop::kGroupDraftsScope, key);
  ASSERT_TRUE(kept && *kept);
  // An edited retry is refused; discarding empties the pane and the records.
  w.group_action("send", "edited", "");
  // The saved draft holds "first try" with its quoted message, and this attempt matches neither,
  // so it is refused instead of replacing the draft.
  EXPECT_EQ(w.group_status(), "Retry the original saved group message before editing it.");
  // Puts text in the pane so that the discard has something to empty.
  w.set_group_composer_text("first try");
  w.group_action("discard", "", "");
  EXPECT_TRUE(w.group_composer_text().empty());
  // The outer star opens the result of the read; the inner value is then empty because no record
  // is left under the key.
  EXPECT_FALSE(*secure_store::read_extension_record(a.store, desktop::kGroupDraftsScope, key));
  w.group_action("send", "hello pane", "");
  // After a successful send the status goes back to the group's own line, so no earlier error text
  // remains.
  EXPECT_EQ(w.group_status(), "Brisel · 3 members · membership 1") << w.group_status();
  // Success removes the draft that was written ahead; otherwise the next message would be taken
  // for an edited retry.
  EXPECT_FALSE(*secure_store::read_extension_record(a.store, desktop::kGroupDraftsScope, key));
  ASSERT_EQ(w.group_message_rows().size(), 1u);
  EXPECT_EQ(w.group_message_rows()[0].text, "hello pane");
  EXPECT_TRUE(w.group_message_rows()[0].outgoing);
  // Unsupported words, and a pane of another account context.
  w.group_action("SEND", "x", "");
  // Action words are matched with their case, so "SEND" is not "send".
  EXPECT_EQ(w.group_status(), "Choose a supported group action.");
  // The key still ends in the right group ID, but its account part differs from the current one,
  // and that alone must stop the send.
  w.set_group_context_key("other:account:" + group);
  w.group_action("send", "x", "");
  EXPECT_EQ(w.group_status(), "Reopen this conversation for the current account before changing it.");
}

TEST_F(DesktopHandlers, ComposerIsRetainedAndADraftWinsOverIt) {
  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty());
  const std::string key = desktop::group_record_key(a.book, group);
  // Exactly at the limit: 65536 bytes are kept, and one more, below, is refused.
  w.set_group_composer_text(std::string(65536, 'x'));
  w.retain_group_composer();
  EXPECT_FALSE(w.group_text_unretained());
  w.set_group_composer_text(std::string(65537, 'x'));
  w.retain_group_composer();
  EXPECT_TRUE(w.group_text_unretained());
  EXPECT_EQ(w.group_status(), "The unsent message is too long.");
  // While the text is unretained, opening another group is refused silently.
  w.open_group_conversation("7e000000-0000-4000-8000-000000000001");
  // The pane stays on the first group, so the text that could not be saved is not lost by moving
  // away.
  EXPECT_EQ(w.current_group_id(), group);
  w.set_group_composer_text("");
  // The long text is gone and a reply is set, so there is something valid to save and the
  // unretained flag can clear.
  w.set_group_reply_id("0e000000-0000-4000-8000-000000000001");
  w.retain_group_composer();
  EXPECT_FALSE(w.group_text_unretained());
  // A reply alone is kept with an empty body; clearing both deletes the record.
  ASSERT_TRUE(*secure_store::read_extension_record(a.store, desktop::kGroupComposerScope, key));
  w.set_group_reply_id("");
  w.retain_group_composer();
  EXPECT_FALSE(*secure_store::read_extension_record(a.store, desktop::kGroupComposerScope, key));
  // A saved draft shows over an unsent text when the group is opened again.
  w.set_group_composer_text("unsent");
  w.retain_group_composer();
  w.group_action("send", "pending", "0d000000-0000-4000-8000-000000000002");  // fails, draft kept
  w.open_group_conversation(group);
  // Two records now exist under the same key: "unsent" in the composer scope and "pending" in the
  // drafts scope. Opening the group shows the draft, because that message must be retried or
  // discarded before another is sent.
  EXPECT_EQ(w.group_composer_text(), "pending");
  EXPECT_EQ(w.group_reply_id(), "0d000000-0000-4000-8000-000000000002");
  // An unknown group.
  w.open_group_conversation("7e000000-0000-4000-8000-000000000001");
  // The same unknown ID was refused without a word above. Here the text is retained, so the
  // opening goes ahead and reports that there is no such group.
  EXPECT_EQ(w.group_status(), "The group is unavailable.");
  EXPECT_FALSE(w.group_composer_ready());
}

TEST_F(DesktopHandlers, AccountChangeWayOut) {
  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty());
  // Sets a key of another account by hand, which leaves the pane as it would be if the account
  // changed with text still in it.
  w.set_group_context_key("old-identity:old-device:" + group);
  w.set_group_composer_text("typed");
  w.retain_group_composer();
  EXPECT_TRUE(w.group_text_unretained());
  // The text is not saved under either account: the pane's key does not match the current one, so
  // the message stays in the window marked as unretained.
  EXPECT_EQ(w.group_status(), "The unsent message belongs to another account context.");
  w.open_group_conversation(group);
  // Opening the group again is not a way out while that text is pending; the pane must not become
  // ready under the current account's key.
  EXPECT_FALSE(w.group_composer_ready() && w.group_context_key() == desktop::group_record_key(a.book, group));
  // The reset drops the unretained state that blocks opening, after which the same call succeeds.
  desktop::reset_group_pane_for_account_change(w, context);
  EXPECT_FALSE(w.group_text_unretained());
  w.open_group_conversation(group);
  EXPECT_TRUE(w.group_composer_ready());
  EXPECT_EQ(w.group_context_key(), desktop::group_record_key(a.book, group));
}

TEST_F(DesktopHandlers, PrivacyAndRetention) {
  w.set_privacy_indicators(true, false);
  EXPECT_TRUE(w.read_receipts_enabled());
  EXPECT_FALSE(w.typing_indicators_enabled());
  auto privacy = load_privacy_settings(a.book, a.store);
  ASSERT_TRUE(privacy);
  EXPECT_TRUE(privacy->read_receipts);
  // The order matters: 14 is refused, 7 is accepted, and 0 comes last so that the checks after the
  // loop see retention switched off.
  for (const auto& [days, text] : std::vector<std::pair<int, std::string>>{
           {14, "Choose a supported retention interval."},
           {7, "Local retention updated. Remote and exported copies cannot be recalled."},
           {0, "Local retention updated. Remote and exported copies cannot be recalled."}}) {
    w.set_media_retention(days);
    EXPECT_EQ(w.profile_status(), text) << days;
  }
  EXPECT_EQ(w.retention_days(), 0);
  // Read back from the store, so this shows the saved setting and not just the window's property.
  // Zero days means that no retention time is set.
  EXPECT_FALSE(load_privacy_settings(a.book, a.store)->retention_seconds);
}

TEST_F(DesktopHandlers, MessageActions) {
  const std::int32_t to_b = id_of(a, b);
  // Queued directly and not through the window, to give the actions below a known message ID.
  auto sent = queue_rich_intent(a.book, a.contact(to_b), a.store, "0f000000-0000-4000-8000-000000000001",
                                RichEvent{RichEvent::Text{"ZZZ0 text"}});
  ASSERT_TRUE(sent) << sent.error();
  // Selection and composer are filled first, so that finding them empty afterwards shows that the
  // edit cleared them.
  w.set_selected_message_id("0f000000-0000-4000-8000-000000000001");
  w.set_composer_text("new text");
  w.message_action("edit", "0f000000-0000-4000-8000-000000000001", to_b, "new text");
  auto index = rich::load_rich_index(a.store, rich::rich_scope(a.book.identity_id, a.book.device_id));
  ASSERT_TRUE(index && *index);
  EXPECT_EQ((*index)->pending.size(), 2u);  // the text and its edit
  EXPECT_TRUE(w.selected_message_id().empty());
  EXPECT_TRUE(w.composer_text().empty());
  // "Read" fails on its capital letter, although "read" is a supported word. The contact IDs 0, -5
  // and 77 stand for zero, negative and unknown, and all three get the same answer.
  for (const auto& [word, contact, status] : std::vector<std::tuple<std::string, std::int32_t, std::string>>{
           {"heart", to_b, "Choose a supported message action."},
           {"Read", to_b, "Choose a supported message action."},
           {"delete", 0, "The contact is unavailable."},
           {"delete", -5, "The contact is unavailable."},
           {"delete", 77, "The contact is unavailable."},
           {"edit", to_b, "A blank edit cannot replace a message."}}) {
    // Cleared on each pass, or a text left by the previous row could satisfy the check.
    w.set_conversation_status("");
    w.message_action(word, "0f000000-0000-4000-8000-000000000001", contact, "");
    if (word == "edit") {
      EXPECT_FALSE(w.conversation_status().empty()) << word;  // the queue's own refusal, shown as it is
    } else {
      EXPECT_EQ(w.conversation_status(), status) << word << " " << contact;
    }
  }
  // The contact and the word are both valid here, so the running update is the one reason left to
  // refuse.
  updating = true;
  w.message_action("delete", "0f000000-0000-4000-8000-000000000001", to_b, "");
  EXPECT_EQ(w.conversation_status(), "Wait for the protected update.");
}

TEST_F(DesktopHandlers, TypingIsSentAtMostEveryThreeSeconds) {
  const std::int32_t to_b = id_of(a, b);
  // Counts the queued indicators in the store; an index that does not exist yet counts as zero,
  // which is the state before the first one is sent.
  auto indicators = [&] {
    auto index = rich::load_rich_index(a.store, rich::rich_scope(a.book.identity_id, a.book.device_id));
    return index && *index ? (*index)->indicators.size() : std::size_t{0};
  };
  w.send_typing_indicator(to_b, "t");
  EXPECT_EQ(indicators(), 0u);  // typing indicators are off
  // The first argument is for read receipts and the second for typing, so just the typing side is
  // switched on.
  w.set_privacy_indicators(false, true);
  w.send_typing_indicator(to_b, "t");
  EXPECT_EQ(indicators(), 1u);
  // 2900 ms after the first indicator is too early; the 100 ms added below make it exactly 3000
  // ms, and that is already enough.
  clock_now += std::chrono::milliseconds(2900);
  w.send_typing_indicator(to_b, "te");
  EXPECT_EQ(indicators(), 1u);
  clock_now += std::chrono::milliseconds(100);
  w.send_typing_indicator(to_b, "tex");
  EXPECT_EQ(indicators(), 2u);
  // Well past the interval, so the missing backend is what holds the indicator back.
  clock_now += std::chrono::seconds(10);
  backend = false;
  w.send_typing_indicator(to_b, "text");
  EXPECT_EQ(indicators(), 2u);
}

// Every desktop callback under its two guards: a protected update running, and the store slot empty.
// A guarded callback answers with its text in its own property, a silent one writes nothing, and a
// callback without a guard goes on (it writes, and no wait text).
TEST_F(DesktopHandlers, EveryCallbackUnderBothGuards) {
  const std::int32_t to_b = id_of(a, b);
  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty());
  w.set_privacy_indicators(false, true);  // typing is then held by the guards alone
  ASSERT_TRUE(w.typing_indicators_enabled());
  // The process ID in the name keeps test runs at the same time from sharing the file.
  const auto file = std::filesystem::temp_directory_path() / fmt::format("zzz0-guard-{}.txt", ::getpid());
  // The unnamed stream closes at the end of the statement, so the content is on disk before a
  // handler could read the file.
  std::ofstream(file) << "ZZZ0 file";
  const std::string attachment = "0e000000-0000-4000-8000-000000000001";
  auto indicators = [&] {
    auto index = rich::load_rich_index(a.store, rich::rich_scope(a.book.identity_id, a.book.device_id));
    return index && *index ? (*index)->indicators.size() : std::size_t{0};
  };

  // Text means the given answer, written once. Silent means no window write at all. Proceeds means
  // some write but no guard text. NoRows is for the dialog callbacks without a store: neither row
  // list is written and the status stays empty.
  enum class Kind { Text, Silent, Proceeds, NoRows };
  // The text matters for Kind::Text and is left empty for the other kinds.
  struct Expect {
    Kind kind;
    std::string text = {};
  };
  // One callback with its expected answers. The status and read members name the same property,
  // one for counting writes and the other for its value; pending applies while an update runs and
  // missing while the store slot is empty.
  struct Row {
    std::string callback;
    std::function<void()> invoke;
    WindowProperty status;
    std::function<std::string()> read;
    Expect pending;
    Expect missing;
  };
  const Expect silent{Kind::Silent};
  const Expect proceeds{Kind::Proceeds};
  const Expect no_rows{Kind::NoRows};
  const std::string account(desktop::text::kWaitAccount);
  const std::string update(desktop::text::kWaitUpdate);
  const std::string gone(desktop::text::kStorageUnavailable);
  auto conv = [&] { return w.conversation_status(); };
  auto profile = [&] { return w.profile_status(); };
  auto group_line = [&] { return w.group_status(); };
  auto new_chat = [&] { return w.new_chat_status(); };
  const std::vector<Row> table{
      {"group_action", [&] { w.group_action("send", "x", ""); }, WindowProperty::group_status, group_line,
       {Kind::Text, account}, {Kind::Text, gone}},
      {"open_group_conversation", [&] { w.open_group_conversation(group); }, WindowProperty::group_status, group_line,
       proceeds, silent},
      {"retain_group_composer",
       [&] {
         w.set_group_composer_text("ZZZ0 unsent");
         // Setting the composer text is itself a window write, so the record is cleared again to
         // leave just what the callback writes.
         w.clear_record();
         w.retain_group_composer();
       },
       WindowProperty::group_status, group_line, silent, silent},
      {"start_new_chat", [&] { w.start_new_chat(); }, WindowProperty::new_chat_status, new_chat, proceeds, no_rows},
      {"toggle_recipient", [&] { w.toggle_recipient(to_b); }, WindowProperty::new_chat_status, new_chat, proceeds,
       no_rows},
      {"create_group", [&] { w.create_group(); }, WindowProperty::new_chat_status, new_chat, {Kind::Text, account},
       {Kind::Text, gone}},
      {"attach_file",
       [&] {
         // Gives the picker a real file to return, so if the guard let the call through, a file
         // draft could be stored and the draft check below would notice.
         dialog->answer(file);
         w.attach_file(to_b);
       },
       WindowProperty::conversation_status, conv,
       {Kind::Text, "Wait for the protected account update to finish."}, {Kind::Text, gone}},
      {"remove_attachment", [&] { w.remove_attachment(to_b); }, WindowProperty::conversation_status, conv,
       {Kind::Text, update}, {Kind::Text, gone}},
      {"message_action", [&] { w.message_action("read", attachment, to_b, ""); }, WindowProperty::conversation_status,
       conv, {Kind::Text, update}, {Kind::Text, gone}},
      {"send_typing_indicator", [&] { w.send_typing_indicator(to_b, "t"); }, WindowProperty::conversation_status, conv,
       silent, silent},
      {"set_privacy_indicators", [&] { w.set_privacy_indicators(true, true); }, WindowProperty::profile_status,
       profile, {Kind::Text, update}, {Kind::Text, gone}},
      {"set_media_retention", [&] { w.set_media_retention(7); }, WindowProperty::profile_status, profile,
       {Kind::Text, update}, {Kind::Text, gone}},
      {"save_attachment", [&] { w.save_attachment(to_b, attachment); }, WindowProperty::conversation_status, conv,
       proceeds, {Kind::Text, gone}},
      {"preview_attachment", [&] { w.preview_attachment(to_b, attachment); }, WindowProperty::conversation_status,
       conv, proceeds, {Kind::Text, gone}},
  };
  // Adding or removing a row makes this fail until the count is changed with it, so a callback
  // cannot drop out of the table unnoticed.
  ASSERT_EQ(table.size(), 14u);
  // The attachment callback has its own longer wait text, so a callback that proceeds is checked
  // against all three.
  const std::set<std::string> waits{account, update, "Wait for the protected account update to finish."};

  // The first pass has an update running and the store present, the second the reverse. One guard
  // is active at a time, so an answer can be traced to it.
  for (const bool store_missing : {false, true}) {
    for (const auto& row : table) {
      SCOPED_TRACE(row.callback + (store_missing ? " / store missing" : " / update pending"));
      updating = !store_missing;
      store_open = !store_missing;
      // Closed before each row, so the later check that start_new_chat opened the dialog cannot
      // pass on an earlier row's state.
      w.set_new_chat_dialog_open(false);
      w.set_group_status("");
      w.set_new_chat_status("");
      w.set_conversation_status("");
      w.set_profile_status("");
      clock_now += std::chrono::seconds(10);  // the typing interval never holds an indicator back here
      // Taken before the call so that the checks afterwards compare with this row's own start.
      // They read a.store directly and so work in the missing-store pass too.
      const auto typing_before = indicators();
      const auto privacy_before = load_privacy_settings(a.book, a.store);
      ASSERT_TRUE(privacy_before);
      const auto selection_before = std::make_pair(context.selections->new_chat, context.selections->editor);
      // Comes after the resets above, which are writes themselves and would otherwise be counted
      // against the callback.
      w.clear_record();
      row.invoke();
      const auto& expect = store_missing ? row.missing : row.pending;
      switch (expect.kind) {
        case Kind::Text:
          EXPECT_EQ(row.read(), expect.text);
          // Exactly one write: a guard that answered twice, or went on and set the status again,
          // would fail.
          EXPECT_EQ(w.write_count(row.status), 1u);
          break;
        case Kind::Silent:
          EXPECT_TRUE(w.writes().empty());
          break;
        case Kind::Proceeds:
          EXPECT_FALSE(w.writes().empty());
          EXPECT_FALSE(waits.contains(row.read())) << row.read();
          EXPECT_NE(row.read(), gone);
          break;
        case Kind::NoRows:
          // The rows must not even be overwritten with an empty list, so the number of writes is
          // checked and not the content.
          EXPECT_EQ(w.write_count(WindowProperty::new_chat_rows), 0u);
          EXPECT_EQ(w.write_count(WindowProperty::group_member_rows), 0u);
          EXPECT_TRUE(row.read().empty());
          break;
      }
      // Nothing a guard stopped reached the store.
      store_open = true;
      EXPECT_EQ(indicators(), typing_before);
      const auto privacy_after = load_privacy_settings(a.book, a.store);
      ASSERT_TRUE(privacy_after);
      EXPECT_EQ(privacy_after->read_receipts, privacy_before->read_receipts);
      EXPECT_EQ(privacy_after->retention_seconds, privacy_before->retention_seconds);
      auto draft = desktop::load_file_draft(a.book, a.store, to_b);
      ASSERT_TRUE(draft);
      // Holds for all rows, and matters most for attach_file, which had a file ready to store.
      EXPECT_FALSE(*draft);
      if (row.callback == "start_new_chat") {
        EXPECT_TRUE(w.new_chat_dialog_open());
      }
      // The new chat and editor selections are compared as a pair, so a change in either one
      // passes.
      if (row.callback == "toggle_recipient" && store_missing) {
        // The selection still changes.
        EXPECT_NE(std::make_pair(context.selections->new_chat, context.selections->editor), selection_before);
      }
    }
  }
  std::filesystem::remove(file);
}

// One scripted answer serves the first pick. The second finds none and behaves like a cancelled
// dialog, yet both requests are recorded.
TEST(DesktopAttachmentPicker, OneFileNoFiltersAndCancelGivesNothing) {
  platform::ScriptedFileDialog dialog;
  dialog.answer(std::filesystem::path("/tmp/ZZZ0.txt"));
  EXPECT_EQ(desktop::pick_private_attachment(dialog), std::filesystem::path("/tmp/ZZZ0.txt"));
  EXPECT_FALSE(desktop::pick_private_attachment(dialog));  // cancelled
  ASSERT_EQ(dialog.requests().size(), 2u);
  const auto& r = dialog.requests()[0];
  EXPECT_EQ(r.kind, platform::FileDialogRequest::Kind::OpenOne);
  EXPECT_EQ(r.title, "Attach a private file (up to 8 MiB)");
  EXPECT_TRUE(r.filters.empty());
  EXPECT_FALSE(r.default_file_name);
}

// The group pane's rows from the group view: the same text and time forms as the one-to-one rows.
TEST(GroupMessageRows, UnavailableQuoteLineAndSendTime) {
  const char* tz = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  AddressBook book;
  book.identity_id = "ZZZ0-identity";
  book.device_id = "ZZZ0-device";
  // 160 characters, expected back in full behind the arrow in the reply case.
  const std::string quote = std::string(160, 'q');
  // Pairs an input row with the text, meta line and flags it should turn into.
  struct Case {
    const char* name;
    groups::GroupMessageRow row;
    std::string text;
    std::string meta;
    bool live;
    bool outgoing;
  };
  // Fills the fields that the cases share; reply, quote, deleted and expired keep their defaults
  // unless a case sets them.
  auto row = [&](std::string id, std::string identity, std::string device, std::string text, std::uint64_t time) {
    groups::GroupMessageRow r;
    r.message_id = std::move(id);
    r.sender_identity_id = std::move(identity);
    r.sender_device_id = std::move(device);
    r.text = std::move(text);
    r.time = time;
    return r;
  };
  std::vector<Case> cases;
  // 1700000000 is 22:13:20 UTC on that day and the seconds are not shown. The cases with a later
  // time add 60 seconds per step, so the shown minute moves on by one.
  cases.push_back({"own plain", row("gm-1", "ZZZ0-identity", "ZZZ0-device", "mine", 1700000000), "mine",
                   "2023-11-14 22:13", true, true});
  {
    auto r = row("gm-2", "ZZZ1-identity", "ZZZ1-device", "answer", 1700000060);
    r.reply_to = "gm-1";
    r.quoted_text = quote;
    cases.push_back({"reply", r, "\u21aa " + quote + "\nanswer", "2023-11-14 22:14", true, false});
  }
  {
    // An answer whose answered message is not held (or unavailable) has no quote line.
    auto r = row("gm-3", "ZZZ1-identity", "ZZZ1-device", "alone", 1700000120);
    // The reply ID alone gives no quote line; it takes a quoted text, which this row lacks.
    r.reply_to = "gm-404";
    cases.push_back({"reply without quote", r, "alone", "2023-11-14 22:15", true, false});
  }
  {
    auto r = row("gm-4", "ZZZ1-identity", "ZZZ1-device", "gone", 1700000180);
    r.deleted = true;
    // A quote is set on purpose: the unavailable text must replace both the message and its quote
    // line, while the time is still shown.
    r.quoted_text = quote;
    cases.push_back({"deleted", r, "Message unavailable", "2023-11-14 22:16", false, false});
  }
  {
    auto r = row("gm-5", "ZZZ0-identity", "ZZZ0-device", "", 1700000240);
    // An expired message of this device is no longer live but still counts as outgoing, so the two
    // flags do not depend on each other.
    r.expired = true;
    cases.push_back({"expired", r, "Message unavailable", "2023-11-14 22:17", false, true});
  }
  // The own identity on another device is not this device's message; a time of 0 stays a number.
  cases.push_back({"own identity, other device", row("gm-6", "ZZZ0-identity", "ZZZ9-device", "linked", 0), "linked",
                   "0", true, false});
  groups::GroupConversation group;
  for (const auto& c : cases) group.rows.push_back(c.row);
  // The rows come back in the order they went in, which lets the loop below compare by index.
  const auto rows = desktop::build_group_message_rows(book, group);
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i].id, cases[i].row.message_id);
    EXPECT_EQ(rows[i].text, cases[i].text);
    EXPECT_EQ(rows[i].meta, cases[i].meta);
    EXPECT_EQ(rows[i].live, cases[i].live);
    EXPECT_EQ(rows[i].outgoing, cases[i].outgoing);
    EXPECT_FALSE(rows[i].attachment_complete);
  }
  // More than the pane holds: the newest 100, oldest first.
  groups::GroupConversation many;
  // Of the rows 0 to 129 the first 30 fall away, which leaves gm-030 to gm-129.
  for (int i = 0; i < 130; ++i) {
    many.rows.push_back(row(fmt::format("gm-{:03}", i), "ZZZ1-identity", "ZZZ1-device", "t", 1700000000 + i));
  }
  const auto newest = desktop::build_group_message_rows(book, many);
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front().id, "gm-030");
  EXPECT_EQ(newest.back().id, "gm-129");
  // The time zone belongs to the whole process, so it is put back for later tests, or removed if
  // it was not set before.
  if (saved_tz) {
    ::setenv("TZ", saved_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(DesktopHandlers, StatusRows) {
  // An unverified identity decides the text even when the second argument is true.
  EXPECT_EQ(desktop::contact_status_text(false, true), "Identity not verified");
  EXPECT_EQ(desktop::contact_status_text(true, false), "Securing conversation…");
  EXPECT_EQ(desktop::contact_status_text(true, true), "Brisel · encrypted");
  a.contact_mut(id_of(a, c)).locally_verified = false;
  const auto rows = desktop::build_contact_chat_rows(a.book, &a.store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].ready);
  EXPECT_EQ(rows[1].subtitle, "Identity not verified");
  EXPECT_FALSE(rows[1].ready);
  // b is still verified, but without a store the conversation cannot be shown as ready, so its row
  // falls back to the securing text.
  EXPECT_EQ(desktop::build_contact_chat_rows(a.book, nullptr)[0].subtitle, "Securing conversation…");
}

// The chats list holds every saved contact whatever the groups do: without a store (no groups to
// build) and while the group views cannot be built, the contacts' rows follow the book.
TEST_F(DesktopHandlers, TheChatRowsFollowTheContactsWithoutAStoreAndWhileTheGroupViewsFail) {
  // Emptied first, so the rows found next must come from the refresh.
  w.set_chat_rows({});
  desktop::refresh_group_list(w, a.book, nullptr);
  ASSERT_EQ(w.chat_rows().size(), a.book.contacts.size());
  EXPECT_EQ(w.chat_rows()[0].subtitle, "Securing conversation…");

  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty());
  desktop::refresh_group_list(w, a.book, &a.store);
  ASSERT_EQ(w.chat_rows().size(), a.book.contacts.size() + 1);
  const std::int32_t changed = id_of(a, c);
  a.contact_mut(changed).locally_verified = false;
  // Overwrites the ciphertext in all rows of the table, so the records kept there can no longer be
  // read. The address book in memory is untouched, and the contact rows can still be built from
  // it.
  ASSERT_TRUE(a.store.db.exec("UPDATE m7_auxiliary SET ciphertext = x'00'"));
  desktop::refresh_group_list(w, a.book, &a.store);
  EXPECT_EQ(w.group_status(), desktop::text::kHeldHistory) << "the group views failed";
  ASSERT_EQ(w.chat_rows().size(), a.book.contacts.size() + 1) << "the group rows last shown stay";
  const auto rows = w.chat_rows();
  // Found by contact ID and not by position; the group row carries -1 and cannot match.
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const window::ChatEntry& e) { return e.contact_id == changed; });
  ASSERT_NE(row, rows.end());
  // The verification was withdrawn just before the failing refresh, so this text shows that the
  // contact's row was rebuilt and not simply kept.
  EXPECT_EQ(row->subtitle, "Identity not verified");
  EXPECT_FALSE(row->ready);
}

TEST_F(DesktopHandlers, HeldGroupStatusLine) {
  const std::string group = create_in_dialog();
  ASSERT_FALSE(group.empty());
  // The group stays listed after the local leave, and its member and membership numbers do not
  // change; just the held mark is added to the line.
  ASSERT_TRUE(groups::leave_group_locally(a.book, a.store, group));
  desktop::refresh_group_views(w, a.book, a.store);
  EXPECT_EQ(w.group_status(), "Brisel · 3 members · membership 1 · sending held");
  EXPECT_TRUE(w.group_frozen());
  // The group row is the last one, after the contacts.
  EXPECT_EQ(w.chat_rows().back().subtitle, "Membership needs review");
  // A current group that is not listed leaves the pane as it was.
  w.set_current_group_id("7e000000-0000-4000-8000-000000000001");
  desktop::refresh_group_views(w, a.book, a.store);
  // The refresh finds no listed group for the unknown ID and leaves the former line standing,
  // without clearing it or showing an error.
  EXPECT_EQ(w.group_status(), "Brisel · 3 members · membership 1 · sending held");
}

}  // namespace
}  // namespace zantle::conversation_testing
