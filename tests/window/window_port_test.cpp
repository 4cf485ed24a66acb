// The window port generated from main_window.table, through the tests' RecordingWindow.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/tests/freed_memory_scan.hpp"
#include "brisel-tools/src/panic.hpp"
#include "src/window/recording_window.hpp"
#include "src/window/window_image.hpp"

namespace zantle::window {
namespace {

TEST(WindowPortTable, FreshWindowHoldsTheInitialValues) {
  RecordingWindow w;
  EXPECT_EQ(w.active_page(), 0);
  EXPECT_EQ(w.network_status(), "disconnected");
  EXPECT_EQ(w.conversation_status(), "Select a contact to start a conversation.");
  EXPECT_EQ(w.pairing_status(),
            "Create a short-lived invitation on the existing device, then exchange the signed QR payloads.");
  EXPECT_EQ(w.recovery_status(), "Use a long, unique passphrase and store it separately from the recovery file.");
  EXPECT_EQ(w.roster_status(), "No signed device roster is available.");
  EXPECT_EQ(w.profile_status(), "Create a Zantle identity to add it to your contact card.");
  EXPECT_EQ(w.camera_names(), std::vector<std::string>{"Refresh camera list"});
  // Contact ids use -1 for no contact, so the editing and removal dialogs also start without a
  // target.
  EXPECT_EQ(w.current_contact_id(), -1);
  EXPECT_EQ(w.editing_contact_id(), -1);
  EXPECT_EQ(w.pending_remove_contact_id(), -1);
  EXPECT_EQ(w.selected_camera_index(), 0);
  EXPECT_FALSE(w.preview_open());
  EXPECT_TRUE(w.preview_image().empty());
  EXPECT_TRUE(w.message_rows().empty());
  EXPECT_TRUE(w.recovery_passphrase().empty());
  // Initial values are set without being recorded, so a test that counts writes starts from zero.
  EXPECT_TRUE(w.writes().empty());
}

TEST(WindowPortTable, NamesRoundTripAndCountsMatchTheInterface) {
  // The counts are fixed here on purpose: a property or callback added to the table or taken from
  // it must be matched by a change in this test.
  EXPECT_EQ(kWindowPropertyCount, 94u);
  EXPECT_EQ(kWindowCallbackCount, 52u);
  for (std::size_t i = 0; i < kWindowPropertyCount; ++i) {
    auto p = static_cast<WindowProperty>(i);
    auto name = window_property_name(p);
    ASSERT_FALSE(name.empty());
    // Mapping each name back to its own property also proves that no two properties share a name.
    EXPECT_EQ(window_property_from_name(name), p) << name;
  }
  EXPECT_EQ(window_property_from_name("status_message"), std::nullopt);  // an alias, not a property
  EXPECT_EQ(window_callback_name(WindowCallback::import_recovery_file), "import_recovery_file");
  // Callbacks are numbered from 0 to 51, so 52 is the first value past the end and gets an empty
  // name.
  EXPECT_EQ(window_callback_name(static_cast<WindowCallback>(52)), "");
}

// The recording window keeps two counts: each set call is a write, but a change is recorded when
// the new value differs from the held one. Setting "hello" twice gives two writes and one change.
TEST(WindowPortProperties, EqualWritesAreSilent) {
  RecordingWindow w;
  w.set_composer_text("hello");
  w.set_composer_text("hello");
  w.set_active_page(0);  // the initial value
  MessageEntry row{"", "m1", "hi", "now", true, false, true};
  w.set_message_rows({row});
  w.set_message_rows({row});
  // The two images are built separately from the same text, so the second write is silent because
  // images compare by content.
  w.set_pairing_qr_image(WindowImage::svg("<svg/>"));
  w.set_pairing_qr_image(WindowImage::svg("<svg/>"));
  EXPECT_EQ(w.write_count(WindowProperty::composer_text), 2u);
  EXPECT_EQ(w.change_count(WindowProperty::composer_text), 1u);
  EXPECT_EQ(w.change_count(WindowProperty::active_page), 0u);
  EXPECT_EQ(w.change_count(WindowProperty::message_rows), 1u);
  EXPECT_EQ(w.change_count(WindowProperty::pairing_qr_image), 1u);
  // One differing field makes the whole list differ, so this write counts as the second change of
  // the rows.
  row.text = "edited";
  w.set_message_rows({row});
  EXPECT_EQ(w.change_count(WindowProperty::message_rows), 2u);
  EXPECT_EQ(w.message_rows().at(0).text, "edited");
  // Changes are listed in the order they happened. The repeated writes and the page set to its
  // initial value leave no entry.
  EXPECT_EQ(w.changes(), (std::vector<WindowProperty>{WindowProperty::composer_text, WindowProperty::message_rows,
                                                      WindowProperty::pairing_qr_image,
                                                      WindowProperty::message_rows}));
  w.clear_record();
  EXPECT_TRUE(w.writes().empty());
}

TEST(WindowPortProperties, SecretsAreHeldApartAndPrintRedacted) {
  RecordingWindow w;
  w.set_recovery_passphrase(brisel::SecretString(std::string_view("correct horse battery")));
  EXPECT_EQ(w.recovery_passphrase().view(), "correct horse battery");
  EXPECT_EQ(describe_property(w, WindowProperty::recovery_passphrase), "<redacted>");
  // An empty secret prints as an empty string and not as redacted, so a description tells whether
  // a secret is set without showing it.
  EXPECT_EQ(describe_property(w, WindowProperty::recovery_passphrase_confirmation), "\"\"");
  EXPECT_EQ(describe_property(w, WindowProperty::network_status), "\"disconnected\"");
  EXPECT_EQ(describe_property(w, WindowProperty::camera_names), "[\"Refresh camera list\"]");
}

// A row's wiped field (a message row's text) leaves no copy in freed memory: rows grown, sorted,
// copied, overwritten and replaced in the window, as each refresh of the pane does.
TEST(WindowPortProperties, AWipedFieldLeavesNoCopyInFreedMemory) {
  using Scan = brisel::test::FreedMemoryScan;
  // The two long texts need buffers on the heap, while the short one can sit inside the string
  // object itself, so both ways of leaving a copy behind are covered.
  const std::string longer = "ZZZ0 a row text long enough to live in its own buffer";
  const std::string other = "ZZZ0 another row text that takes the first one's place";
  const std::string shorter = "ZZZ0 short 9";
  // The patterns are made before the scan starts: their own temporaries are freed unwiped. A moved
  // short text keeps all but its first byte.
  std::vector<Scan::Pattern> patterns{Scan::text("longer", longer), Scan::text("other", other),
                                      Scan::text("shorter", std::string_view(shorter).substr(1))};
  // Kept outside the block and checked after the scan, so no assertion about the rows has to run
  // while they are alive.
  std::size_t shown = 0;
  Scan scan(std::move(patterns));
  {
    RecordingWindow w;
    std::vector<MessageEntry> rows;
    // Added without a reserve and out of order, so the vector moves its rows as it grows and the
    // sort moves them again.
    rows.push_back(MessageEntry{"", "m3", longer, "", true, false, false});
    rows.push_back(MessageEntry{"", "m1", shorter, "", true, false, true});
    rows.push_back(MessageEntry{"", "m2", other, "", true, false, false});
    std::sort(rows.begin(), rows.end(), [](const MessageEntry& a, const MessageEntry& b) { return a.id < b.id; });
    // Passes a copy, so the window and the local vector each hold the texts and both have to wipe
    // them.
    w.set_message_rows(rows);
    shown = w.message_rows().size();
    // Overwritten by a longer copy (its buffer too small, so replaced) and by a move: the buffer
    // each held goes too.
    MessageEntry held{"", "m4", longer, "", true, false, false};
    const MessageEntry longest{"", "m5", other, "", true, false, false};
    held = longest;
    // After the sort the rows are m1, m2, m3, so index 1 is m2, as the next check confirms.
    held = std::move(rows[1]);
    EXPECT_EQ(held.id, "m2");
    w.set_message_rows(std::move(rows));
    // Replacing the rows with an empty list frees those just moved in, while the window is still
    // alive.
    w.set_message_rows({});
  }
  // The window, the rows and the held entries are destroyed by now, so a text found here was left
  // behind by one of them.
  const auto found = scan.found();
  EXPECT_EQ(shown, 3u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(WindowPortCallbacks, WithoutHandlerNothingHappens) {
  RecordingWindow w;
  w.open_chat(3);
  w.message_action("delete", "m1", 3, "");
  w.export_recovery_file("/tmp/x", brisel::SecretString(std::string_view("p")), brisel::SecretString());
  EXPECT_FALSE(w.callback_running());
  EXPECT_TRUE(w.writes().empty());
  EXPECT_TRUE(w.close_requested());  // no handler: the window may close
}

TEST(WindowPortCallbacks, HandlersGetTheirArgumentsAndALaterInstallReplaces) {
  RecordingWindow w;
  std::vector<std::string> seen;
  w.on_message_action([&](std::string action, std::string id, std::int32_t contact, std::string text) {
    seen.push_back(action + "|" + id + "|" + std::to_string(contact) + "|" + text);
  });
  w.message_action("reaction", "m7", 2, "\u2665");
  // Installing again replaces the first handler and does not add to it: the next action is seen
  // once, by the second.
  w.on_message_action([&](std::string action, std::string, std::int32_t, std::string) {
    seen.push_back("second " + action);
  });
  w.message_action("read", "m8", 2, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"reaction|m7|2|\u2665", "second read"}));

  bool closing = false;
  w.on_close_requested([&] {
    closing = true;
    // The handler's answer becomes the result of close_requested, so false keeps the window open.
    return false;
  });
  EXPECT_FALSE(w.close_requested());
  EXPECT_TRUE(closing);
}

TEST(WindowPortCallbacks, AHandlerMayInvokeOtherCallbacksButNeverInstall) {
  RecordingWindow w;
  std::vector<std::string> order;
  w.on_open_chat([&](std::int32_t id) { order.push_back("open_chat " + std::to_string(id)); });
  w.on_create_group([&] {
    EXPECT_TRUE(w.callback_running());
    // The inner callback runs to its end before this handler goes on, which is why "open_chat 4"
    // is recorded ahead of "create_group". Setting a property from within a handler is allowed
    // too.
    w.open_chat(4);
    w.set_new_chat_dialog_open(false);
    order.push_back("create_group");
  });
  w.create_group();
  EXPECT_EQ(order, (std::vector<std::string>{"open_chat 4", "create_group"}));
  EXPECT_FALSE(w.callback_running());

  // Installing is refused while a handler runs, even for a different callback and even when it
  // would clear one.
  w.on_sync_devices([&] { w.on_open_chat(nullptr); });
  EXPECT_THROW(w.sync_devices(), brisel::Panic);
  // The panic left the handler; the window is usable and installs again.
  EXPECT_FALSE(w.callback_running());
  // The handler that panics is still installed, so it has to be cleared before sync_devices can be
  // called again.
  w.on_sync_devices(nullptr);
  w.sync_devices();
}

TEST(WindowImageTest, RasterSizesAreChecked) {
  // The data must be exactly width times height times channels: 2*2*3, 1*3*4 and 3*4*1 all come to
  // 12 bytes, and 11 is one short.
  EXPECT_TRUE(WindowImage::rgb8(2, 2, std::vector<std::uint8_t>(12)).has_value());
  EXPECT_TRUE(WindowImage::rgba8(1, 3, std::vector<std::uint8_t>(12)).has_value());
  EXPECT_TRUE(WindowImage::gray8(3, 4, std::vector<std::uint8_t>(12)).has_value());
  EXPECT_FALSE(WindowImage::rgb8(2, 2, std::vector<std::uint8_t>(11)).has_value());
  // No bytes would match a width of 0, so the refusal comes from the zero side and not from the
  // length.
  EXPECT_FALSE(WindowImage::rgba8(0, 3, {}).has_value());
  // The data has the right length for this size, which leaves the side limit as the reason for the
  // refusal.
  EXPECT_FALSE(WindowImage::rgb8(WindowImage::kMaxSide + 1, 1,
                                 std::vector<std::uint8_t>((WindowImage::kMaxSide + 1) * 3))
                   .has_value());
  auto image = WindowImage::rgb8(2, 1, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->describe(), "rgb8(2x1)");
  EXPECT_EQ(person_icon(), person_icon());
  EXPECT_NE(person_icon(), WindowImage());
  // Searching backwards from position 0 can match at the start alone, so this tests for the
  // prefix.
  EXPECT_EQ(person_icon().describe().rfind("svg(", 0), 0u);
}

// The generator refuses a table it cannot read instead of writing a partial window.
TEST(WindowTableGenerator, RefusesMalformedTables) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zantle_window_table_test";
  std::filesystem::create_directories(dir);
  // Each table has one fault: an unsupported type, a repeated name, an unknown row type, an
  // unsupported argument type, an image with an initial value, a secret integer and an unknown
  // keyword.
  const std::vector<std::string> bad = {
      "property a float 1\n",
      "property a int 0\nproperty a int 0\n",
      "property rows list<NoSuchRow>\n",
      "callback go x:double\n",
      "property p image \"x\"\n",
      "property s int 0 secret\n",
      "widget x\n",
  };
  for (const auto& text : bad) {
    // The temporary stream is closed at the end of the statement, so the table is complete on disk
    // before the generator reads it.
    std::ofstream(dir / "bad.table") << text;
    std::string command = "/usr/bin/python3 " ZANTLE_SOURCE_DIR "/src/window/generate_window.py port " +
                          (dir / "bad.table").string() + " " + (dir / "out").string() + " 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0) << text;
  }
  // Checked after all the tables have run: a refusal must come before the output path is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zantle::window
