/*
 * Turns a local folder into the node's configuration and starts the backend worker on a thread of
 * its own. The flags, lock, schedule and queue are created first and then shared between the
 * returned handle and the context moved into the thread, so both sides act on the same objects. A
 * refused folder does not stop the start: the error travels inside the context and the worker body
 * receives it.
 */
#include "src/backend/backend_start.hpp"

#include <fmt/format.h>

#include "platform/src/known_folders.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {

// The result is 79 characters long: 15 for the prefix and two hexadecimal digits for each of the
// 32 digest bytes.
std::string node_profile_namespace(std::string_view node_data_folder) {
  brisel::Bytes input;
  constexpr std::string_view label = "ZANTLE-NODE-PROFILE-V1";
  input.insert(input.end(), label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), node_data_folder.begin(), node_data_folder.end());
  std::string out = "zantle_profile_";
  for (auto b : sha256(input)) out += fmt::format("{:02x}", b);
  return out;
}

ConfigResult node_configuration(const std::optional<std::filesystem::path>& local_folder) {
  if (!local_folder) return brisel::Err(std::string("The current user's node-data folder is unavailable."));
  if (!local_folder->is_absolute()) return brisel::Err(std::string("The node-data folder must be an absolute path."));
  const auto data = *local_folder / kNodeFolderName;
  const auto config = data / "config";
  brisel::BriselConfig tree = brisel::new_default_config("zantle", "zantle", "org", data.string(), config.string());
  // The namespace comes from the same text as the data path, so another data folder gives another
  // namespace.
  tree.namespace_ = node_profile_namespace(data.string());
  return tree;
}

BackendHandle start_backend_in(const std::optional<std::filesystem::path>& local_folder, BackendWorkerEntry worker) {
  BackendHandle handle;
  handle.cleanup_incomplete = std::make_shared<std::atomic<bool>>(false);
  handle.schedule_lock = std::make_shared<std::mutex>();
  handle.schedule = std::make_shared<MailboxSchedule>();
  handle.queue = std::make_shared<BackendQueue>();
  handle.shutdown_requested = std::make_shared<std::atomic<bool>>(false);
  handle.worker_panicked = std::make_shared<std::atomic<bool>>(false);
  BackendWorkerContext context{node_configuration(local_folder), handle.queue,    handle.shutdown_requested,
                               handle.schedule_lock,              handle.schedule, handle.cleanup_incomplete};
  // A thread that cannot be created throws: start-up cannot go on without its worker.
  handle.worker = std::thread([worker = std::move(worker), context = std::move(context),
                               panicked = handle.worker_panicked]() mutable {
    // Copied before the context is moved away, because the close below has to run whether the
    // worker returns or throws.
    auto queue = context.queue;
    try {
      worker(std::move(context));
    } catch (...) {
      panicked->store(true);
    }
    queue->close();
  });
  return handle;
}

BackendHandle start_backend(BackendWorkerEntry worker) {
  auto local = platform::local_folder();
  return start_backend_in(local ? std::optional(*local) : std::nullopt, std::move(worker));
}

}  // namespace zantle
