#include "src/mailbox/cleanup_scope.hpp"

#include "src/mailbox/ack_jobs.hpp"

namespace zantle::mailbox {

boost::asio::awaitable<bool> drain_record_cleanup(RecordCleanupJobs& jobs) {
  auto handles = jobs.take();
  bool complete = true;
  for (auto& handle : handles) {
    try {
      auto closed = co_await handle.join();
      if (!closed) complete = false;
    } catch (...) {
      // A close task that panicked or was cancelled ended without a result.
      complete = false;
    }
  }
  co_return complete;
}

boost::asio::awaitable<bool> run_ack_publication_task(AckPublicationRequest request, JobContext context,
                                                      OperationRunner runner, AckPublicationSink events) {
  auto outcome = co_await run_with_record_cleanup<TextResult<void>>(
      [&](std::shared_ptr<RecordCleanupJobs> jobs) -> boost::asio::awaitable<TextResult<void>> {
        JobContext scoped = context;
        scoped.cleanup = std::move(jobs);
        co_return co_await runner(kAckPublicationLabel, kAckPublicationTimeout,
                                  publish_mailbox_ack(std::move(scoped), request.pair.clone(), request.ack, request.slot));
      });
  if (!outcome) co_return true;
  if (events) {
    try {
      events(request.request_token, *outcome);
    } catch (...) {
      // The UI side is gone; nothing to report to.
    }
  }
  co_return false;
}

}  // namespace zantle::mailbox
