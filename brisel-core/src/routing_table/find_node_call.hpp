#pragma once
// The FindNode question as node discovery asks it: straight to a node (no safety route, with the
// reference's sequencing), for the nodes it knows closest to a coordinate with the given
// capabilities. The RPC processor implements it; discovery finds it in the registry by interface.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

struct FilteredNodeRef;

class FindNodeCallAPI {
 public:
  virtual ~FindNodeCallAPI() = default;
  virtual boost::asio::awaitable<Result<NetworkResult<std::vector<PeerInfoPtr>>, RPCError>> rpc_call_find_node(
      const FilteredNodeRef& destination, const HashCoordinate& hash_coordinate, const std::vector<Capability>& capabilities) = 0;
};

}  // namespace brisel
