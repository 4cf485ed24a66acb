#pragma once
// Driving many small operations inside one run: at most `limit` unfinished at a time, started in
// order as earlier ones finish. A stop token ends the run early; the operations still unfinished
// are then dropped where they stand (their frames unwind as cancelled).
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// Runs the operations, in list order, at most `limit` (at least 1) at once. Returns when all have
// finished, or once `stop` has fired; an operation that ends on the same signal is let finish first.
boost::asio::awaitable<void> run_future_queue(std::vector<boost::asio::awaitable<void>> futures, std::size_t limit,
                                              StopToken stop);

// The next operation of a stream, or nothing once the stream has ended.
using FutureStream = std::function<boost::asio::awaitable<std::optional<boost::asio::awaitable<void>>>()>;

// The same over a stream: the stream is asked for its next operation only while fewer than `limit`
// are unfinished, never again once it has ended. Returns when the stream has ended and every
// operation has finished, or once `stop` has fired.
boost::asio::awaitable<void> run_future_stream_queue(FutureStream next, std::size_t limit, StopToken stop);

}  // namespace brisel
