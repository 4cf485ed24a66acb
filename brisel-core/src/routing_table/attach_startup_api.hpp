#pragma once
// What the attach sequence asks of the components it starts: the network manager and the RPC
// processor implement these, and the routing table finds them in the registry through them. Kept
// apart from the routing table's own header so that those components depend on this file alone.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class NetworkManagerStartupAPI {
 public:
  virtual ~NetworkManagerStartupAPI() = default;
  // Starts the network side; BindRetry when the platform network asked to be started again later.
  virtual boost::asio::awaitable<Result<StartupDisposition, ComponentError>> startup() = 0;
};

class RPCProcessorStartupAPI {
 public:
  virtual ~RPCProcessorStartupAPI() = default;
  virtual ComponentResult startup() = 0;
};

}  // namespace brisel
