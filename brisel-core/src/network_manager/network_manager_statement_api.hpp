#pragma once
// What the RPC processor's network statement handlers (return receipts, dial-info validation,
// signals) use of the network manager. The network manager implements it; the handlers find it in
// the registry through this interface.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// A signal's request: punch a hole toward the asker (with the dial info it names, if any) or
// connect back to it; either way its receipt goes back to it.
// Asked once the work of a statement has chosen where to go and would now open a stream
// connection to an address the asker named: false ends the work there, refused. The side that
// admitted the statement hands its scarce place over for one the connects have of their own, so
// that a connection attempt an address drops holds up no one's decision.
using NamedConnectGate = std::function<bool(const DialInfo& target)>;

struct NetworkSignal {
  enum class Kind : std::uint8_t { HolePunch = 0, ReverseConnect = 1 };
  Kind kind = Kind::ReverseConnect;
  Bytes receipt;
  PeerInfoPtr peer_info;
  std::optional<DialInfo> opt_dial_info;
  // Asked before a connect-back opens a stream connection (none: always allowed).
  NamedConnectGate before_connect{};
};

// Who has this node send a receipt out of band: the statement's sender, the flow the statement came
// on, and whether the sender validates dial info itself (one passing on another node's redirect).
// The receipt goes only as a receipt of its own, with nothing added: to the address the asker's own
// flow comes from, within what that asker may have sent there; or, asked by a validator, within
// the budget of the target's address and prefix that Signals spend too.
struct OutOfBandReceiptAsker {
  NodeId id;
  Flow flow;
  bool validator = false;
  // Asked before the receipt opens a stream connection (none: always allowed).
  NamedConnectGate before_connect{};
};

class NetworkManagerStatementAPI {
 public:
  virtual ~NetworkManagerStatementAPI() = default;
  // A receipt carried by a ReturnReceipt statement, by how the statement arrived (a direct one with
  // the flow its envelope came in on). Never an error: "network is not started", a decoding refusal
  // or the receipt manager's outcome.
  virtual boost::asio::awaitable<NetworkResult<void>> accept_in_band_receipt(Bytes receipt, NetNodeRefPtr sender,
                                                                             Flow flow) = 0;
  virtual boost::asio::awaitable<NetworkResult<void>> accept_safety_routed_receipt(Bytes receipt) = 0;
  virtual boost::asio::awaitable<NetworkResult<void>> accept_private_routed_receipt(Bytes receipt,
                                                                                    RouteId private_route) = 0;
  // Sends the receipt bytes unchanged to the dial info over a fresh socket or connection, when
  // `asker` may have it sent there (see OutOfBandReceiptAsker); a refusal otherwise. Value also
  // when the send did not get through (logged); an error only from the platform network.
  virtual boost::asio::awaitable<Result<NetworkResult<void>, std::string>> send_out_of_band_receipt(
      DialInfo dial_info, Bytes rcpt_data, OutOfBandReceiptAsker asker) = 0;
  // Acts on a signal that arrived directly on `flow`.
  virtual boost::asio::awaitable<Result<NetworkResult<void>, std::string>> handle_signal(NetworkSignal signal,
                                                                                         Flow flow) = 0;
};

// Whether `remote` (address, port and protocol) is the far end of a flow to one of this node's
// relays, as the routing table in the registry knows them; false while there is no routing table.
bool is_own_relay_flow(const BriselComponentRegistry& registry, const PeerAddress& remote);

}  // namespace brisel
