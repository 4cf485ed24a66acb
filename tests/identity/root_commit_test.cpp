// The root-operation commit: saved only after the UI's confirmation, then handed over.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "brisel-core/testing/scratch_folder.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/root_operations/root_commit.hpp"

namespace zantle {
namespace {

// ---- root-operation commit ----

class RootCommitTest : public ::testing::Test {
 protected:
  // The context holds a raw pointer to the fixture's protector, so both have to live as long as
  // the commit under test.
  void SetUp() override {
    context.book_path = dir / kAddressBookFileName;
    context.protector = &protector;
    book.device_id = "BRS0:ZZZ0";
    (void)add_contact(book, "Ann", "", "", "BRS0:ZZZ1");
  }
  // Declaration order matters here: dir refers to the path inside scratch and protector is built
  // from dir, so scratch has to come first.
  brisel::testing::ScratchFolder scratch{"identity-commit-"};
  const std::filesystem::path& dir = scratch.path();
  platform::UserKeyDataProtector protector{dir / "user-key"};
  RootOperationContext context;
  AddressBook book;
};

TEST_F(RootCommitTest, ConfirmedCommitSavesThenHandsOver) {
  std::optional<RootOperationCommit> received;
  context.operation = 9;
  context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
  // Returning true reports that the UI took the commit; the copy is kept so it can be compared
  // after the call.
  context.send_to_ui = [&](RootOperationCommit c) {
    received = std::move(c);
    return true;
  };
  ASSERT_TRUE(commit_root_operation(context, book).has_value());
  EXPECT_TRUE(context.committed.load());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->operation, 9u);
  EXPECT_EQ(received->book.contacts[0], book.contacts[0]);
  // Reads the file back with the same protector, which proves the contact reached the disk and not
  // just the hand-over.
  EXPECT_EQ(load_address_book(context.book_path, &protector).book.contacts.size(), 1u);
  // Until the UI adopts the copy, its own edits are refused.
  EXPECT_FALSE(ui_edit_allowed(*context.gate).has_value());
  root_commit_adopted(*context.gate);
  EXPECT_TRUE(ui_edit_allowed(*context.gate).has_value());
}

TEST_F(RootCommitTest, RefusalsSaveNothing) {
  const std::string closed = "The window closed; this root operation was canceled before persistence.";
  context.confirm_persistence = [&] { return brisel::Result<void, std::string>(brisel::Err(closed)); };
  bool sent = false;
  context.send_to_ui = [&](RootOperationCommit) { return sent = true; };
  EXPECT_EQ(commit_root_operation(context, book).error(), closed);
  // Confirmation is asked before the save, so a refusal there leaves no file at all.
  EXPECT_FALSE(std::filesystem::exists(*context.book_path));
  // A save that fails after confirmation sends nothing.
  context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
  // A locked book makes the save itself fail, after the confirmation has already succeeded.
  book.storage_locked = true;
  EXPECT_EQ(commit_root_operation(context, book).error(), "Local storage could not be unlocked. Zantle will not overwrite it.");
  EXPECT_FALSE(sent);
  // The gate must be open again after a failed commit: no copy was sent, so no adoption would ever
  // reopen it.
  EXPECT_TRUE(ui_edit_allowed(*context.gate).has_value());
  // A UI that has gone away after the save: still a success.
  book.storage_locked = false;
  // False means the hand-over found no receiver. The book is already on disk by then, so the
  // result stays a success.
  context.send_to_ui = [](RootOperationCommit) { return false; };
  EXPECT_TRUE(commit_root_operation(context, book).has_value());
}

}  // namespace
}  // namespace zantle
