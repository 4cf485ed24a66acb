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
  std::vector<AckToPublish> acks;
  for (const auto& item : request.items) acks.push_back(AckToPublish{item.ack, item.slot});
  // Each acknowledgement's own outcome, filled when the job ran to its end.
  auto each = std::make_shared<std::vector<TextResult<void>>>();
  auto job = [](JobContext c, DevicePairContext pair, std::vector<AckToPublish> a,
                std::shared_ptr<std::vector<TextResult<void>>> out) -> boost::asio::awaitable<TextResult<void>> {
    auto published = co_await publish_mailbox_acks(std::move(c), std::move(pair), std::move(a));
    if (!published) co_return TextResult<void>(brisel::Err(std::move(published.error())));
    *out = std::move(*published);
    co_return TextResult<void>{};
  };
  auto outcome = co_await run_with_record_cleanup<TextResult<void>>(
      [&](std::shared_ptr<RecordCleanupJobs> jobs) -> boost::asio::awaitable<TextResult<void>> {
        JobContext scoped = context;
        scoped.cleanup = std::move(jobs);
        co_return co_await runner(kAckPublicationLabel, kAckPublicationTimeout,
                                  job(std::move(scoped), request.pair.clone(), std::move(acks), each));
      });
  if (!outcome) co_return true;
  if (events) {
    for (std::size_t i = 0; i < request.items.size(); ++i) {
      // A job that ended as a whole (time-out, shutdown, a failure before the record was open) is
      // every acknowledgement's outcome.
      const TextResult<void>& own = !*outcome || i >= each->size() ? *outcome : (*each)[i];
      try {
        events(request.items[i].request_token, own);
      } catch (...) {
        // The UI side is gone; nothing to report to.
      }
    }
  }
  co_return false;
}

}  // namespace zantle::mailbox
