#pragma once
// Runs an outbound RPC call's body as a task of its own and waits for its one result. The body
// goes on when the caller stops waiting (its result is then dropped), so a late answer is still
// matched and counted; it carries the caller's entry into the processor, so that a shutdown waits
// for it instead of ending under it, and it ends when `stop` fires (the processor's shutdown), so
// that a shutdown does not wait out the answers nobody reads any more.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-tools/src/resume_here.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

namespace detail {
template <class T>
boost::asio::awaitable<void> rpc_spawned_body(boost::asio::awaitable<RPCResult<T>> body,
                                              typename OneShot<RPCResult<T>>::Sender result,
                                              StartupLockEnterGuard entered, StopToken stop) {
  auto outcome = co_await std::move(body);
  // Stopped: the sender goes unused, and a caller still waiting sees the channel closed, whatever
  // the body made of its aborted wait. A caller that stopped waiting has dropped its end: the
  // result goes with it.
  if (stop.stop_requested()) co_return;
  {
    // This task ends next: the caller resumes on its thread instead of waking another one.
    const ResumeHere here;
    (void)result.send(std::move(outcome));
  }
  // `entered` is released with the frame, after the body.
  (void)entered;
}
}  // namespace detail

// The body's result unchanged, or Ignore "receiving on a closed channel" when its task ended
// without one. The body holds its own references to what it uses (its captures); `entered` keeps
// the processor itself.
template <class T>
boost::asio::awaitable<RPCResult<T>> rpc_spawn_and_await(StartupLockEnterGuard entered,
                                                         boost::asio::awaitable<RPCResult<T>> body,
                                                         StopToken stop = StopToken{}) {
  auto [sender, receiver] = OneShot<RPCResult<T>>::make();
  // On the caller's strand when that is a plain one (a fanout's run): a lane's call then runs as it
  // would inline, and its answer reaches the lane without waiting for another strand's turn.
  const auto caller = co_await boost::asio::this_coro::executor;
  spawn_detached_until_stopped(
      caller, stop, detail::rpc_spawned_body<T>(std::move(body), std::move(sender), std::move(entered), stop));
  auto received = co_await receiver.recv();
  if (!received) co_return Err(RPCError::ignore(std::move(received.error())));
  co_return std::move(*received);
}

}  // namespace brisel
