#pragma once
// The last step of a root operation: once the UI thread confirms that the state the operation
// started from is still current, save the working address book and hand the UI a copy of it.
// The handshake itself belongs to the start-up subsystem's root-operation controller, which is not
// built yet: it is passed in as a callback.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brisel-tools/src/result.hpp"
#include "platform/src/data_protection.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

struct RootOperationCommit {
  std::uint64_t operation = 0;
  AddressBook book;
};

// Shared by the root-operation worker and the UI thread: set from the confirmation until the UI
// has adopted the committed book. While set, the UI refuses edits of its own, which the adoption
// would otherwise overwrite.
struct RootCommitGate {
  std::atomic<bool> pending{false};
};

struct RootOperationContext {
  std::uint64_t operation = 0;
  std::atomic<bool> persistence_confirmed{false};
  std::atomic<bool> committed{false};
  std::shared_ptr<RootCommitGate> gate = std::make_shared<RootCommitGate>();
  // The UI thread's confirmation to persist; its errors are the operation's.
  std::function<brisel::Result<void, std::string>()> confirm_persistence;
  // The commit message to the UI thread; false when the UI has gone away.
  std::function<bool(RootOperationCommit)> send_to_ui;
  // Where the book is saved (tests give a folder and a protector).
  std::optional<std::filesystem::path> book_path;
  const platform::DataProtector* protector = nullptr;
};

brisel::Result<void, std::string> commit_root_operation(RootOperationContext& context, const AddressBook& working);
// The UI side: success when the user may edit the book now, else the status text to show.
brisel::Result<void, std::string> ui_edit_allowed(const RootCommitGate& gate);
// The UI has adopted the committed book.
void root_commit_adopted(RootCommitGate& gate);

AddressBook copy_address_book(const AddressBook& book);

}  // namespace zantle
