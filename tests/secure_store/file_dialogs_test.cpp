/*
 * Checks the dialog helpers against a scripted dialog that hands back queued answers and records
 * every request, so no real window opens. Each test queues its answers before calling a helper,
 * since the calls use them up in order, then reads the recorded requests for title, filters and
 * suggested name. The attachment test also runs the name cleaner on its own over a table of
 * hostile names.
 */
#include "src/secure_store/file_dialogs.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zantle::secure_store {
namespace {

using platform::FileDialogRequest;
using platform::ScriptedFileDialog;

TEST(SecureStoreFileDialogs, RecoveryDialogsAskWithTheirTitleAndFilter) {
  ScriptedFileDialog dialog;
  dialog.answer(std::filesystem::path("/tmp/a.zantle-recovery"));
  dialog.answer(std::nullopt);
  dialog.answer(std::filesystem::path("/tmp/b.zantle-recovery"));
  EXPECT_EQ(recovery_save_dialog(dialog), std::filesystem::path("/tmp/a.zantle-recovery"));
  EXPECT_EQ(recovery_save_dialog(dialog), std::nullopt);
  EXPECT_EQ(recovery_open_dialog(dialog), std::filesystem::path("/tmp/b.zantle-recovery"));

  const auto& asked = dialog.requests();
  // This must stop the test on failure, because the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(asked.size(), 3u);
  // The fixed 4 and the [89ab] class are the version and variant marks of a random UUID.
  // regex_match has to consume the whole name, so a path in front would fail.
  const std::regex name("zantle-recovery-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.zantle-recovery");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(asked[i].kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(asked[i].title, "Save encrypted Zantle recovery file");
    ASSERT_TRUE(asked[i].default_file_name);
    EXPECT_TRUE(std::regex_match(*asked[i].default_file_name, name)) << *asked[i].default_file_name;
    ASSERT_EQ(asked[i].filters.size(), 1u);
    EXPECT_EQ(asked[i].filters[0], (platform::FileDialogFilter{"Zantle encrypted recovery", {"zantle-recovery"}}));
  }
  // Each save draws a fresh identifier, so a second export is not offered the first one's name.
  EXPECT_NE(asked[0].default_file_name, asked[1].default_file_name);
  EXPECT_EQ(asked[2].kind, FileDialogRequest::Kind::OpenOne);
  EXPECT_EQ(asked[2].title, "Open encrypted Zantle recovery file");
  EXPECT_FALSE(asked[2].default_file_name);
  EXPECT_EQ(asked[2].filters, asked[0].filters);
}

TEST(SecureStoreFileDialogs, PeerChosenAttachmentNamesAreMadeSafe) {
  struct Case {
    std::string given;
    std::string suggested;
  };
  // Device names match in any letter case and only up to the first dot: Com1.tar.gz gains an
  // underscore, console.txt does not. UTF-8 bytes above 0x7f must survive.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      // What is left is one plain name in the chosen folder (a leading dot only hides it).
      {"../../.config/autostart/x.desktop", ".configautostartx.desktop"},
      {"..\\..\\Windows\\win.ini", "Windowswin.ini"},
      {"C:\\evil.exe", "Cevil.exe"},
      {"a\nb\tc\x7f.txt", "abc.txt"},
      {"name. . .", "name"},
      {"  spaced  ", "spaced"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"console.txt", "console.txt"},
      {"....", "attachment"},
      {"", "attachment"},
      {"a<b>c:d|e?f*g\"h.txt", "abcdefgh.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_attachment_file_name(c.given), c.suggested) << c.given;

  ScriptedFileDialog dialog;
  dialog.answer(std::filesystem::path("/tmp/out.bin"));
  EXPECT_EQ(attachment_save_dialog(dialog, "../x.bin"), std::filesystem::path("/tmp/out.bin"));
  ASSERT_EQ(dialog.requests().size(), 1u);
  EXPECT_EQ(dialog.requests()[0].title, "Save verified private attachment");
  // The raw name goes in and the cleaned one comes out, so the helper does the cleaning itself.
  EXPECT_EQ(dialog.requests()[0].default_file_name, "x.bin");
  EXPECT_TRUE(dialog.requests()[0].filters.empty());
}

}  // namespace
}  // namespace zantle::secure_store
