#pragma once
// What the attachment manager and the API use of the network manager. The network manager
// component implements it; callers find it in the registry through this interface.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/events/brisel_update.hpp"

namespace brisel {

class NetworkManagerAttachmentAPI {
 public:
  virtual ~NetworkManagerAttachmentAPI() = default;
  // True when the running platform network must be restarted; false when none runs.
  virtual bool network_needs_restart() const = 0;
  // Stops the network manager's tasks and network components; the caller relies on no result.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Sends the current network state to the application's update callback (network kind).
  virtual void send_network_update() = 0;
  // The current network state, as sent with the network kind of update.
  virtual BriselStateNetwork network_state() const = 0;
};

}  // namespace brisel
