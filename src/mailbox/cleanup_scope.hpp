#pragma once
// A clean-up scope: runs one job, collects every background record close its guards start
// (also while the job is being dropped), and waits for all of them. When any close failed the
// scope withholds the job's output: the caller must then stop rather than leave a record open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/mailbox/packets.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle::mailbox {

// Awaits every registered close in registration order, each to its end; false when any failed or
// ended without a result.
boost::asio::awaitable<bool> drain_record_cleanup(RecordCleanupJobs& jobs);

// The job's output, or nothing when the record clean-up was incomplete.
template <class T>
boost::asio::awaitable<std::optional<T>> run_with_record_cleanup(
    std::function<boost::asio::awaitable<T>(std::shared_ptr<RecordCleanupJobs>)> job) {
  auto jobs = std::make_shared<RecordCleanupJobs>();
  std::optional<T> output;
  {
    // The job's frame ends inside this block, so guards released while it unwinds register too.
    auto running = job(jobs);
    output.emplace(co_await std::move(running));
  }
  if (!co_await drain_record_cleanup(*jobs)) co_return std::nullopt;
  co_return output;
}

struct AckPublicationItem {
  DeliveryAck ack;
  std::uint16_t slot = 0;
  std::uint64_t request_token = 0;
};
// The acknowledgements of one background publication, all into the mailbox of the same pair.
struct AckPublicationRequest {
  DevicePairContext pair;
  std::vector<AckPublicationItem> items;
};

inline constexpr std::string_view kAckPublicationLabel = "Mailbox acknowledgement publication";
inline constexpr std::chrono::seconds kAckPublicationTimeout{120};

// The backend worker's per-operation wrapper: runs the job under a label and a time-out and ends
// with its outcome, its time-out text or its cancellation text.
using OperationRunner = std::function<boost::asio::awaitable<TextResult<void>>(
    std::string_view label, std::chrono::seconds limit, boost::asio::awaitable<TextResult<void>> job)>;
// Delivers the publication's outcome with the request token to the UI thread; may fail silently.
using AckPublicationSink = std::function<void(std::uint64_t request_token, const TextResult<void>& outcome)>;

// Runs one job "Mailbox acknowledgement publication" for all the request's acknowledgements and
// hands each its outcome, in order. True when the record clean-up was incomplete (no event is sent
// then).
boost::asio::awaitable<bool> run_ack_publication_task(AckPublicationRequest request, JobContext context,
                                                      OperationRunner runner, AckPublicationSink events);

}  // namespace zantle::mailbox
