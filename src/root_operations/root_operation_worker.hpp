#pragma once
// Root operations run one at a time on a short-lived thread of their own, over a copy of the
// address book the UI thread hands over: root-key work and the user's verification block for as
// long as they take, and the UI thread never waits for them. The worker saves the book only after
// the UI thread has confirmed, at that moment, that nothing the operation was based on changed
// (the commit handshake); closing the window cancels an operation that has not got that far.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "platform/src/data_protection.hpp"
#include "src/records/contacts.hpp"
#include "src/records/recovery.hpp"

namespace zantle {

struct RootOperationHeader {
  std::uint64_t operation_id = 0;
  std::array<std::uint8_t, 32> context_digest{};
  std::uint64_t pairing_generation = 0;
  std::uint64_t network_generation = 0;
  std::uint8_t reply_kind = 0;  // 0 to 9: which result handler and context checks the UI applies
};

// What one operation produced.
namespace root_result {
struct Done {
  std::string message;
};
struct InvitationReady {
  std::vector<std::string> frames;
};
struct RecoveryExported {};
struct ContactCardSigned {
  std::string card_text;
  bool rich_code = false;
};
struct HistorySharingApproved {
  std::string device_id;
};
struct RecoveryRead {
  std::shared_ptr<RecoveryPayload> recovered;
};
// The saved roster goes out for publication: the job writes the identity's roster record with the
// root key pair, so the pair (its JSON text) travels with the result and is wiped when dropped.
struct RosterChanged {
  SignedDeviceRoster roster;
  std::string message;
  std::vector<std::string> grant_frames;  // pairing approvals only
  brisel::SecretString root_keypair;
};
struct Failure {
  std::string message;
};
}  // namespace root_result
using RootOperationResult =
    std::variant<root_result::Done, root_result::InvitationReady, root_result::RecoveryExported,
                 root_result::ContactCardSigned, root_result::HistorySharingApproved, root_result::RecoveryRead,
                 root_result::RosterChanged, root_result::Failure>;

// Failed: nothing was saved. Completed: `saved` is the book written during the operation, present
// exactly when it was; a Failure result beside a saved book means a later step failed.
struct RootOperationOutcome {
  struct Failed {
    std::string message;
  };
  struct Completed {
    std::optional<AddressBook> saved;
    RootOperationResult result;
  };
  std::variant<Failed, Completed> value;
};

namespace root_message {
struct CommitRequest {
  RootOperationHeader header;
  // The UI's answer: true when the operation may persist.
  std::shared_ptr<std::promise<bool>> reply;
};
struct Persisted {
  RootOperationHeader header;
  AddressBook book;
};
struct Finished {
  RootOperationHeader header;
  RootOperationOutcome outcome;
};
}  // namespace root_message
using RootOperationMessage = std::variant<root_message::CommitRequest, root_message::Persisted, root_message::Finished>;

namespace detail {
struct RootChannelState {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<RootOperationMessage> queue;
  bool receiver_gone = false;
};
}  // namespace detail

// Many senders (one per worker), one receiver: the UI thread's 150 ms timer.
class RootOperationSender {
 public:
  explicit RootOperationSender(std::shared_ptr<detail::RootChannelState> state) : state_(std::move(state)) {}
  // False when the receiver is gone; the message is then dropped.
  bool send(RootOperationMessage message) const;

 private:
  std::shared_ptr<detail::RootChannelState> state_;
};

class RootOperationReceiver {
 public:
  explicit RootOperationReceiver(std::shared_ptr<detail::RootChannelState> state) : state_(std::move(state)) {}
  RootOperationReceiver(RootOperationReceiver&&) noexcept = default;
  RootOperationReceiver& operator=(RootOperationReceiver&&) = delete;
  ~RootOperationReceiver();
  std::optional<RootOperationMessage> try_receive();

 private:
  std::shared_ptr<detail::RootChannelState> state_;
};

// What the worker owns for its life besides the book and the operation.
class RootWorkerState {
 public:
  RootWorkerState(RootOperationSender sender, RootOperationHeader header, std::shared_ptr<std::atomic<bool>> cancel,
                  std::optional<std::filesystem::path> book_path, const platform::DataProtector* protector)
      : sender_(std::move(sender)),
        header_(header),
        cancel_(std::move(cancel)),
        book_path_(std::move(book_path)),
        protector_(protector) {}

  // Succeeds when the operation may persist now; asks the UI once per operation.
  brisel::Result<void, std::string> await_root_commit();
  // The handshake, the save of `book`, then a Persisted copy to the UI.
  brisel::Result<void, std::string> commit_and_save_address_book(const AddressBook& book);

  const RootOperationHeader& header() const { return header_; }
  bool persisted() const { return persisted_.has_value(); }
  // The book written by commit_and_save_address_book, taken for the outcome.
  std::optional<AddressBook> take_persisted();
  bool cancelled() const { return cancel_->load(); }
  const std::optional<std::filesystem::path>& book_path() const { return book_path_; }
  const platform::DataProtector* protector() const { return protector_; }
  void send_finished(RootOperationOutcome outcome);
  // A save made through another commit path (the pairing and recovery commits): kept for the
  // outcome and sent to the UI as Persisted.
  void record_persisted(const AddressBook& book);

 private:
  RootOperationSender sender_;
  RootOperationHeader header_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<std::filesystem::path> book_path_;
  const platform::DataProtector* protector_;
  bool commit_approved_ = false;
  std::optional<AddressBook> persisted_;
};

struct RootOperationContext;
// The commit path of the pairing and recovery operations, bound to this worker: the handshake is
// await_root_commit, a save is reported as Persisted.
void bind_root_operation_context(RootOperationContext& context, RootWorkerState& state);

// The operation as the executor runs it on the worker thread.
using RootOperationBody = std::function<RootOperationOutcome(AddressBook& copy, RootWorkerState& state)>;

inline constexpr const char* kRootCommitRefused =
    "The local state, pairing request, or network changed during Windows verification. No candidate data was saved; "
    "retry the action.";

// Lives on the UI thread; only the cancel flag is shared with a running worker.
class RootOperationController {
 public:
  RootOperationController(std::optional<std::filesystem::path> book_path, const platform::DataProtector* protector);
  ~RootOperationController();
  RootOperationController(const RootOperationController&) = delete;
  RootOperationController& operator=(const RootOperationController&) = delete;

  brisel::Result<void, std::string> start_root_operation(const std::array<std::uint8_t, 32>& context_digest,
                                                         std::uint64_t pairing_generation,
                                                         std::uint64_t network_generation, std::uint8_t reply_kind,
                                                         AddressBook copy, RootOperationBody operation);
  // The window closed: cancel and wait for the worker (a panic of it is discarded).
  void stop_root_operation_worker();

  RootOperationReceiver& results() { return receiver_; }
  RootOperationSender sender() const { return sender_; }
  bool pending() const { return pending_; }
  bool protected_update_pending() const { return protected_update_pending_; }
  std::optional<std::uint64_t> current_operation() const { return current_operation_; }
  // The UI thread's answer to a CommitRequest; true also sets protected_update_pending.
  void answer_commit(const root_message::CommitRequest& request, bool still_applies);
  // The UI has handled the operation's Finished message.
  void finish_current();
  // Tests: the counter as if that many operations had started.
  void set_counter_for_testing(std::uint64_t value) { counter_ = value; }
  // For tests: whether the last worker thread has ended.
  bool worker_ended() const { return !worker_ || worker_->ended->load(); }
  // For tests: waits until a result is waiting or the last worker has ended (true), or `limit` passes.
  bool wait_for_change(std::chrono::milliseconds limit);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::shared_ptr<detail::RootChannelState> channel_;
  RootOperationSender sender_;
  RootOperationReceiver receiver_;
  bool pending_ = false;
  bool protected_update_pending_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t counter_ = 0;
  std::optional<std::uint64_t> current_operation_;
  std::optional<Worker> worker_;
  std::optional<std::filesystem::path> book_path_;
  const platform::DataProtector* protector_;
};

}  // namespace zantle
