#pragma once
// Where the PublicInternet bootstrap task finds its first peers: the configured entries that are
// dial-info URLs name bootstrap servers asked directly, every other entry is a name whose DNS TXT
// records carry bootstrap records. The native network implements it; the bootstrap task finds it
// in the registry (or is given one).
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/contact_method.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class BootstrapSources {
 public:
  virtual ~BootstrapSources() = default;
  // The dial infos of an entry that is a dial-info URL; an error for anything else (the entry is
  // then taken as a TXT name).
  virtual boost::asio::awaitable<Result<std::vector<DialInfo>, std::string>> url_to_dial_info_list(std::string entry) = 0;
  // The peer infos a bootstrap server answers with.
  virtual boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> direct_bootstrap(DialInfo dial_info) = 0;
  // The peer infos a bootstrap name's TXT records name.
  virtual boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> txt_bootstrap(std::string name) = 0;
  // How this node would reach a registered peer now (the network manager's choice of contact
  // method under the reference's filter): a bootstrap goes only to a peer reached directly.
  virtual Result<NodeContactMethodResult, std::string> contact_method(const FilteredNodeRef& peer) = 0;
};

}  // namespace brisel
