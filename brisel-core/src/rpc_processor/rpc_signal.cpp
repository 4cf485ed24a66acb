// Signal and ReturnReceipt: the two statements that let a node get a connection it cannot open by
// itself. Both are sent and not waited for; what they start belongs to the network manager.
#include <fmt/format.h>

#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel {

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::rpc_call_signal(Destination destination,
                                                                                     SignalInfo signal_info) {
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  if (std::holds_alternative<DestinationPrivateRoute>(destination.value)) {
    co_return Err(RPCError::internal("Never send signal requests over private routes"));
  }
  RPCStatement s{RPCStatementDetail{RPCOperationSignal{std::move(signal_info)}}};
  co_return co_await statement(std::move(destination), std::move(s));
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::rpc_call_return_receipt(Destination destination,
                                                                                             Bytes receipt) {
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  auto body = RPCOperationReturnReceipt::create(std::move(receipt));
  if (!body) co_return Err(std::move(body.error()));
  RPCStatement s{RPCStatementDetail{std::move(*body)}};
  co_return co_await statement(std::move(destination), std::move(s));
}

}  // namespace brisel
