// The root-operation commit: saved only after the UI's confirmation, then handed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/root_operations/root_commit.hpp"

namespace zantle {
namespace {

// ---- root-operation commit ----

class RootCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("identity-commit-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    context.book_path = dir / kAddressBookFileName;
    context.protector = &protector;
    book.device_id = "BRS0:ZZZ0";
    (void)add_contact(book, "Ann", "", "", "BRS0:ZZZ1");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  platform::UserKeyDataProtector protector{std::filesystem::temp_directory_path() /
                                           ("identity-commit-key-" + std::to_string(::getpid()))};
  RootOperationContext context;
  AddressBook book;
};

TEST_F(RootCommitTest, ConfirmedCommitSavesThenHandsOver) {
  std::optional<RootOperationCommit> received;
  context.operation = 9;
  context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
  context.send_to_ui = [&](RootOperationCommit c) {
    received = std::move(c);
    return true;
  };
  ASSERT_TRUE(commit_root_operation(context, book).has_value());
  EXPECT_TRUE(context.committed.load());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->operation, 9u);
  EXPECT_EQ(received->book.contacts[0], book.contacts[0]);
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
  EXPECT_FALSE(std::filesystem::exists(*context.book_path));
  // A save that fails after confirmation sends nothing.
  context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
  book.storage_locked = true;
  EXPECT_EQ(commit_root_operation(context, book).error(), "Local storage could not be unlocked. Zantle will not overwrite it.");
  EXPECT_FALSE(sent);
  EXPECT_TRUE(ui_edit_allowed(*context.gate).has_value());
  // A UI that has gone away after the save: still a success.
  book.storage_locked = false;
  context.send_to_ui = [](RootOperationCommit) { return false; };
  EXPECT_TRUE(commit_root_operation(context, book).has_value());
}

}  // namespace
}  // namespace zantle
