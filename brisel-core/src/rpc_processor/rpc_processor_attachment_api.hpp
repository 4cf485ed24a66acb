#pragma once
// What the attachment manager uses of the RPC processor. The RPC processor component implements it;
// the attachment manager finds it in the registry through this interface.
#include <boost/asio/awaitable.hpp>

namespace brisel {

class RPCProcessorAttachmentAPI {
 public:
  virtual ~RPCProcessorAttachmentAPI() = default;
  // Stops the RPC processor and its worker; the caller relies on no result.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

}  // namespace brisel
