#pragma once
// Runs an outbound RPC call's body as a task of its own and waits for its one result. The body
// goes on when the caller stops waiting (its result is then dropped), and it carries the caller's
// entry into the processor, so that a shutdown waits for it instead of ending under it.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/startup_lock.hpp"

namespace brisel {

namespace detail {
template <class T>
boost::asio::awaitable<void> rpc_spawned_body(boost::asio::awaitable<RPCResult<T>> body,
                                              typename OneShot<RPCResult<T>>::Sender result,
                                              StartupLockEnterGuard entered) {
  auto outcome = co_await std::move(body);
  // A caller that stopped waiting has dropped its end: the result goes with it.
  (void)result.send(std::move(outcome));
  // `entered` is released with the frame, after the body.
  (void)entered;
}
}  // namespace detail

// The body's result unchanged, or Ignore "receiving on a closed channel" when its task ended
// without one. The body holds its own references to what it uses (its captures).
template <class T>
boost::asio::awaitable<RPCResult<T>> rpc_spawn_and_await(StartupLockEnterGuard entered,
                                                         boost::asio::awaitable<RPCResult<T>> body) {
  auto [sender, receiver] = OneShot<RPCResult<T>>::make();
  spawn_detached(detail::rpc_spawned_body<T>(std::move(body), std::move(sender), std::move(entered)));
  auto received = co_await receiver.recv();
  if (!received) co_return Err(RPCError::ignore(std::move(received.error())));
  co_return std::move(*received);
}

}  // namespace brisel
