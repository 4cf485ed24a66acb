/*
 * Runs one root operation at a time on its own thread and passes its messages to the UI thread
 * through a locked queue. The operation works on a copy of the book, asks for approval through
 * await_root_commit before saving, and reports a save as Persisted; the thread then sends
 * Finished. The UI side has to answer each CommitRequest with answer_commit and call
 * finish_current after Finished, or no further operation can start.
 */
#include "src/root_operations/root_operation_worker.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "src/address_book/address_book_file.hpp"
#include "src/root_operations/root_commit.hpp"

namespace zantle {
namespace {

constexpr auto kCommitPoll = std::chrono::milliseconds(100);

brisel::Err<std::string> root_worker_fail(std::string_view text) { return brisel::Err(std::string(text)); }

}  // namespace

bool RootOperationSender::send(RootOperationMessage message) const {
  {
    // The flag is read under the lock that guards its setting, so a message is either refused or
    // queued in time for the receiver's destructor to drop it.
    std::lock_guard guard(state_->lock);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->arrived.notify_all();
  return true;
}

RootOperationReceiver::~RootOperationReceiver() {
  if (!state_) return;
  std::deque<RootOperationMessage> dropped;
  {
    std::lock_guard guard(state_->lock);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  // Dropped outside the lock: a CommitRequest's reply closes as it goes, which its worker reads as a refusal.
}

std::optional<RootOperationMessage> RootOperationReceiver::try_receive() {
  std::lock_guard guard(state_->lock);
  if (state_->queue.empty()) return std::nullopt;
  RootOperationMessage m = std::move(state_->queue.front());
  state_->queue.pop_front();
  return m;
}

// Blocks the worker thread until the UI answers. An approval is remembered, so a second save in
// the same operation does not ask again, though a cancellation in between still refuses it.
brisel::Result<void, std::string> RootWorkerState::await_root_commit() {
  if (cancel_->load()) return root_worker_fail("The window closed; this root operation was canceled before persistence.");
  if (commit_approved_) return {};
  auto reply = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = reply->get_future();
  // The promise is moved, not shared: once the message is dropped unanswered, the promise breaks
  // and the wait below ends.
  if (!sender_.send(root_message::CommitRequest{header_, std::move(reply)}))
    return root_worker_fail("The window closed before the root operation could commit.");
  for (;;) {
    // Waits in 100 ms slices because the UI thread may be joining this worker and unable to
    // answer; the cancel flag is then seen within about one slice.
    if (answer.wait_for(kCommitPoll) == std::future_status::ready) {
      bool approved = false;
      try {
        approved = answer.get();
      } catch (const std::future_error&) {
        approved = false;  // the reply channel closed without an answer
      }
      if (!approved) return root_worker_fail(kRootCommitRefused);
      commit_approved_ = true;
      return {};
    }
    if (cancel_->load()) return root_worker_fail(kRootCommitRefused);
  }
}

brisel::Result<void, std::string> RootWorkerState::commit_and_save_address_book(const AddressBook& book) {
  if (auto approved = await_root_commit(); !approved) return approved;
  if (auto saved = save_address_book(book, book_path_, protector_); !saved) return saved;
  record_persisted(book);
  return {};
}

void RootWorkerState::record_persisted(const AddressBook& book) {
  persisted_ = copy_address_book(book);
  sender_.send(root_message::Persisted{header_, copy_address_book(book)});  // a UI gone away is no failure here
}

void bind_root_operation_context(RootOperationContext& context, RootWorkerState& state) {
  context.operation = state.header().operation_id;
  context.book_path = state.book_path();
  context.protector = state.protector();
  // Both callbacks hold `state` by reference, so it must outlive their use. send_to_ui returns
  // true even when the UI has gone, which leaves the gate of commit_root_operation raised until
  // root_commit_adopted.
  context.confirm_persistence = [&state] { return state.await_root_commit(); };
  context.send_to_ui = [&state](RootOperationCommit commit) {
    state.record_persisted(commit.book);
    return true;
  };
}

std::optional<AddressBook> RootWorkerState::take_persisted() {
  std::optional<AddressBook> out = std::move(persisted_);
  // A moved-from optional still counts as filled, so without the reset persisted() would stay
  // true.
  persisted_.reset();
  return out;
}

void RootWorkerState::send_finished(RootOperationOutcome outcome) {
  sender_.send(root_message::Finished{header_, std::move(outcome)});
}

RootOperationController::RootOperationController(std::optional<std::filesystem::path> book_path,
                                                 const platform::DataProtector* protector)
    : channel_(std::make_shared<detail::RootChannelState>()),
      sender_(channel_),
      receiver_(channel_),
      book_path_(std::move(book_path)),
      protector_(protector) {}

RootOperationController::~RootOperationController() { stop_root_operation_worker(); }

brisel::Result<void, std::string> RootOperationController::start_root_operation(
    const std::array<std::uint8_t, 32>& context_digest, std::uint64_t pairing_generation,
    std::uint64_t network_generation, std::uint8_t reply_kind, AddressBook copy, RootOperationBody operation) {
  if (pending_)
    return root_worker_fail("Another Windows verification or root operation is still pending. Finish it before retrying.");
  // Finished is sent before `ended` is set, so a start right after finish_current can still be
  // turned away here for a moment.
  if (worker_ && !worker_->ended->load())
    return root_worker_fail("The previous root-operation worker is still finishing. Retry the action shortly.");
  pending_ = true;
  // Another increment would wrap to 0 and begin reusing the ids by which answer_commit tells
  // operations apart.
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
    pending_ = false;
    return root_worker_fail("The root-operation counter is exhausted.");
  }
  const std::uint64_t id = ++counter_;
  current_operation_ = id;
  if (worker_) {
    if (worker_->thread.joinable()) worker_->thread.join();
    worker_.reset();
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  RootOperationHeader header{id, context_digest, pairing_generation, network_generation, reply_kind};
  auto state = std::make_shared<RootWorkerState>(sender_, header, cancel_, book_path_, protector_);
  auto book = std::make_shared<AddressBook>(std::move(copy));
  auto body = std::make_shared<RootOperationBody>(std::move(operation));
  try {
    std::thread thread([state, book, body, ended, channel = channel_]() mutable {
      ::pthread_setname_np(::pthread_self(), "zantle-root-ope");  // the kernel keeps 15 characters
      RootOperationOutcome outcome;
      try {
        outcome = (*body)(*book, *state);
      } catch (...) {
        // An exception leaving the thread function would terminate the process; as a Failed
        // outcome it still reaches the UI through Finished.
        outcome.value = RootOperationOutcome::Failed{"The root-operation worker stopped unexpectedly. Retry the action."};
      }
      // The copy and the operation (their secret texts wipe themselves) go on this thread.
      book.reset();
      body.reset();
      state->send_finished(std::move(outcome));
      state.reset();
      {
        // Under the channel's lock, so a waiter cannot miss the end between its check and its wait.
        std::lock_guard guard(channel->lock);
        ended->store(true);
      }
      channel->arrived.notify_all();
    });
    worker_ = Worker{std::move(thread), std::move(ended)};
  } catch (const std::system_error& e) {
    // Without a thread no Finished message will come, so the pending state is undone here. The id
    // stays used: if 5 failed to start, the next is 6.
    pending_ = false;
    current_operation_.reset();
    return brisel::Err(fmt::format("Could not start the root-operation worker: {}", e.what()));
  }
  return {};
}

// Without a worker worker_ended() is true, so the wait returns at once.
bool RootOperationController::wait_for_change(std::chrono::milliseconds limit) {
  std::unique_lock guard(channel_->lock);
  return channel_->arrived.wait_for(guard, limit, [&] { return !channel_->queue.empty() || worker_ended(); });
}

void RootOperationController::stop_root_operation_worker() {
  // The flag is not lowered again, so an operation started later would be refused at its commit.
  cancel_->store(true);
  if (!worker_) return;
  if (worker_->thread.joinable()) worker_->thread.join();
  worker_.reset();
}

void RootOperationController::answer_commit(const root_message::CommitRequest& request, bool still_applies) {
  // A request from operation 4 is refused while 5 is current, whatever `still_applies` says.
  const bool approve = still_applies && current_operation_ == request.header.operation_id;
  // Set before the answer goes out, because the worker may begin saving as soon as it has it.
  if (approve) protected_update_pending_ = true;
  try {
    request.reply->set_value(approve);
  } catch (const std::future_error&) {
    // Answered before: the first answer holds.
  }
}

// Until this runs, pending_ blocks a new start even if the worker has already ended.
void RootOperationController::finish_current() {
  current_operation_.reset();
  protected_update_pending_ = false;
  pending_ = false;
}

}  // namespace zantle
