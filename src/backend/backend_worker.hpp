#pragma once
// The backend worker: one thread that owns the task runtime and the local node. It starts the node
// (a notice after 60 s, then it waits without limit), attaches it, reports its state and serves
// the command queue until told to stop; then it stops the node and tells the UI. A failed first
// attach stops the node and closes the queue without serving it.
//
// `start_backend` makes the shared objects and the thread; `shutdown_backend` is the bounded stop
// taken when the handle is released; the application's orderly stop is `join_backend_worker`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_events.hpp"
#include "src/backend/backend_job.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/mailbox/cleanup_scope.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle {

template <class T>
using BackendOp = boost::asio::awaitable<brisel::Result<T, std::string>>;

// The job routines by command kind. The defaults are the messenger's own; tests script them.
struct BackendOperations {
  // The roster record key text the record now has.
  std::function<BackendOp<std::string>(mailbox::JobContext, const command::PublishRoster&)> publish_roster;
  // The roster's compact JSON.
  std::function<BackendOp<std::string>(mailbox::JobContext, std::string identity_id, std::string roster_record_key,
                                       bool require_fresh)>
      lookup_roster;
  std::function<BackendOp<void>(mailbox::JobContext, const command::PublishSnapshot&)> publish_snapshot;
  std::function<BackendOp<std::vector<FetchedDeviceSnapshot>>(mailbox::JobContext, const command::RefreshSnapshots&)>
      refresh_snapshots;
  std::function<BackendOp<void>(mailbox::JobContext, const command::SendMailboxPacket&, std::uint64_t now_unix)> send;
  // Several sends of the same device pair as one job: each one's outcome, in order. Left empty
  // beside a scripted `send`, it runs them through that one after another.
  std::function<BackendOp<std::vector<mailbox::TextResult<void>>>(mailbox::JobContext, const std::vector<command::SendMailboxPacket>&,
                                                         std::uint64_t now_unix)>
      send_several;
  std::function<BackendOp<std::vector<mailbox::ReceivedMailboxPacket>>(mailbox::JobContext, const command::PollMailbox&,
                                                                       std::uint64_t now_unix)>
      poll;
  std::function<BackendOp<std::vector<mailbox::CollectedAck>>(mailbox::JobContext, const command::CollectMailboxAcks&)>
      collect_acks;
  std::function<BackendOp<std::vector<mailbox::KeyPackageClaim>>(mailbox::JobContext,
                                                                 const command::PublishKeyPackages&)>
      publish_key_packages;
  std::function<BackendOp<std::vector<mailbox::OpenedKeyPackage>>(mailbox::JobContext,
                                                                  const command::FetchPeerKeyPackages&)>
      fetch_key_packages;
  std::function<BackendOp<void>(mailbox::JobContext, const command::ClaimPeerKeyPackage&)> claim_key_package;
  std::function<BackendOp<std::vector<mailbox::KeyPackageClaim>>(mailbox::JobContext,
                                                                 const command::RefreshKeyPackageClaims&)>
      refresh_claims;
  // The background acknowledgement publication: true when its record clean-up was incomplete.
  std::function<boost::asio::awaitable<bool>(mailbox::AckPublicationRequest, mailbox::JobContext,
                                             mailbox::OperationRunner, mailbox::AckPublicationSink)>
      ack_publication;
};

BackendOperations default_backend_operations();

using NodeStarter =
    std::function<boost::asio::awaitable<brisel::APIResult<brisel::BriselAPI>>(brisel::UpdateCallback, brisel::BriselConfig)>;

struct BackendWorkerOptions {
  // Empty: the node's own start-up.
  NodeStarter start_node;
  // Empty members take the defaults.
  BackendOperations operations;
  std::chrono::milliseconds startup_notice_after{60000};
  // Empty: the runtime's timer.
  JobDeadline deadline;
  // 0: one a processor.
  std::size_t runtime_threads = 0;
};

using ConfigResult = brisel::Result<brisel::BriselConfig, std::string>;

// What the worker thread is given.
struct BackendWorkerContext {
  BackendEventSender events;
  ConfigResult config;
  std::shared_ptr<BackendQueue> queue;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  std::shared_ptr<MailboxCadenceMap> schedule;
  std::shared_ptr<std::atomic<bool>> cleanup_failed;
  BackendWorkerOptions options;
};

// What a worker thread left behind when it ended.
struct WorkerEnd {
  std::mutex mutex;
  // Notified once `finished` is set, for whoever waits for the thread's end.
  std::condition_variable ended;
  bool finished = false;
  bool panicked = false;
  std::string panic_text;
};

class BackendHandle {
 public:
  BackendHandle() = default;
  BackendHandle(BackendHandle&&) noexcept = default;
  BackendHandle& operator=(BackendHandle&& other) noexcept;
  BackendHandle(const BackendHandle&) = delete;
  BackendHandle& operator=(const BackendHandle&) = delete;
  // Runs shutdown_backend.
  ~BackendHandle();

  std::shared_ptr<std::atomic<bool>> cleanup_failed;
  std::shared_ptr<MailboxCadenceMap> schedule;
  std::shared_ptr<BackendQueue> queue;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  std::shared_ptr<WorkerEnd> end;
  std::optional<std::thread> worker;
  // The monotonic clock of the mailbox cadence.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // How long shutdown_backend waits for the worker (10 s plus one queue wait).
  std::chrono::milliseconds shutdown_wait{10250};
};

inline constexpr const char* kNodeFolderName = "Brisel-node";

// "zantle_profile_" and the hexadecimal SHA-256 of "ZANTLE-NODE-PROFILE-V1", 0, and the folder text.
std::string node_profile_namespace(std::string_view node_data_folder);
// The node's configuration for a local folder (none: the folder could not be determined); the
// node's data and configuration folders are created.
ConfigResult node_configuration(const std::optional<std::filesystem::path>& local_folder);

// Prepares the configuration from the user's local folder and starts the worker.
BackendHandle start_backend(BackendEventSender events, BackendWorkerOptions options = {});
BackendHandle start_backend_in(const std::optional<std::filesystem::path>& local_folder, BackendEventSender events,
                               BackendWorkerOptions options = {});

// The worker thread's body.
void backend_thread_main(BackendWorkerContext context);
void run_backend_worker(BackendWorkerContext context);

// The node's attachment as the UI sees it: the byte of NodeState and the status text.
void report_attachment(const BackendEventSender& events, const brisel::BriselStateAttachment& state,
                       std::atomic<bool>& was_ready, const std::atomic<bool>& shutdown_requested);

// Sets the flag, queues Shutdown, waits up to `shutdown_wait` for the worker (joined: its panic is
// dropped; else detached), then releases the queue.
void shutdown_backend(BackendHandle& handle);
// After the flag is set and Shutdown queued: joins the worker. The clean-up text, else the
// stopped-unexpectedly text (with the panic's own text in `panic_text` when asked).
brisel::Result<void, std::string> join_backend_worker(BackendHandle& handle, std::string* panic_text = nullptr);
// Sets the flag and queues Shutdown.
void request_backend_shutdown(BackendHandle& handle);

}  // namespace zantle
