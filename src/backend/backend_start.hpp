#pragma once
// The backend's start: where the node keeps its data (the local folder's "Brisel-node"), under
// which profile namespace, and the objects the UI thread shares with the backend worker.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_queue.hpp"

namespace zantle {

using ConfigResult = brisel::Result<brisel::BriselConfig, std::string>;

// What the worker receives: the configuration result and the shared objects.
struct BackendWorkerContext {
  ConfigResult config;
  std::shared_ptr<BackendQueue> queue;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  std::shared_ptr<std::mutex> schedule_lock;
  std::shared_ptr<MailboxSchedule> schedule;
  std::shared_ptr<std::atomic<bool>> cleanup_incomplete;
};
// The backend worker's body (the start-up subsystem's); it closes the queue when it ends.
using BackendWorkerEntry = std::function<void(BackendWorkerContext)>;

struct BackendHandle {
  std::shared_ptr<std::atomic<bool>> cleanup_incomplete;
  std::shared_ptr<std::mutex> schedule_lock;
  std::shared_ptr<MailboxSchedule> schedule;
  std::shared_ptr<BackendQueue> queue;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  std::shared_ptr<std::atomic<bool>> worker_panicked;
  std::thread worker;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };  // the monotonic clock
};

inline constexpr const char* kNodeFolderName = "Brisel-node";

// "zantle_profile_" and the hexadecimal SHA-256 of "ZANTLE-NODE-PROFILE-V1", 0, and the folder text.
std::string node_profile_namespace(std::string_view node_data_folder);
// The node's configuration for a local folder (none: the folder could not be determined).
ConfigResult node_configuration(const std::optional<std::filesystem::path>& local_folder);
// Prepares the configuration from the user's local folder and starts the worker.
BackendHandle start_backend(BackendWorkerEntry worker);
// The same over a given local folder.
BackendHandle start_backend_in(const std::optional<std::filesystem::path>& local_folder, BackendWorkerEntry worker);

}  // namespace zantle
