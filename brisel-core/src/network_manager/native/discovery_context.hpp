#pragma once
// How the node is reached from the public internet for one protocol and address type: peers are
// asked where they see the node (the survey), the UPnP manager for a mapping, and then checks ask
// peers to validate dial info, whose outcomes merge into one class (or a symmetric NAT). The
// context only reads and asks; the dial-info confirmation commits what it finds.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/native/igd_manager.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

struct DiscoveryContextConfig {
  std::uint16_t port = 0;
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  friend auto operator<=>(const DiscoveryContextConfig&, const DiscoveryContextConfig&) = default;
};
// "UDP:IPV4"
std::string discovery_config_text(const DiscoveryContextConfig& config);

// Either a detected dial-info detail or a symmetric NAT (none).
struct DetectedDialInfo {
  std::optional<DialInfoDetail> detected;
  bool symmetric_nat() const { return !detected.has_value(); }
  friend bool operator==(const DetectedDialInfo&, const DetectedDialInfo&) = default;
};
struct DetectionResult {
  DetectedDialInfo ddi;
  DiscoveryContextConfig config;
  AddressTypeSet external_address_types;
  friend bool operator==(const DetectionResult&, const DetectionResult&) = default;
};

// A peer the survey asks: its printable name and whatever handle the network side keeps for it.
struct DiscoveryPeer {
  std::string name;
  std::shared_ptr<const void> handle;
};

// What a status question came back with.
struct DiscoveryStatusAnswer {
  // The answer's printable form, and the socket address its sender info names (if any).
  std::string printable;
  std::optional<SocketAddress> sender_address;
};
struct DiscoveryStatusRPCError {
  std::string error;
};
struct DiscoveryStatusNoValue {
  std::string outcome;  // "Timeout", "NoConnection(...)" ...
};
using DiscoveryStatusOutcome = std::variant<DiscoveryStatusAnswer, DiscoveryStatusRPCError, DiscoveryStatusNoValue>;

// What discovery uses of the routing table and the RPC processor.
class DiscoveryNetworkAPI {
 public:
  virtual ~DiscoveryNetworkAPI() = default;
  // At most `limit` PublicInternet peers, fastest first, whose node info holds dial info of the
  // protocol and address type, names no relay, offers DIAL and has only Direct, Mapped or
  // FullConeNAT details.
  virtual std::vector<DiscoveryPeer> find_survey_peers(ProtocolType protocol, AddressType type, std::size_t limit) = 0;
  // A status question sent straight to the peer (limited to the protocol and address type).
  virtual boost::asio::awaitable<DiscoveryStatusOutcome> request_status(const DiscoveryPeer& peer, ProtocolType protocol,
                                                                        AddressType type) = 0;
  // Whether the peer (or, with redirect, a node it asks) reached the node at the dial info; an
  // error when the question could not be sent.
  virtual boost::asio::awaitable<Result<bool, std::string>> validate_dial_info(const DiscoveryPeer& peer,
                                                                               const DialInfo& dial_info,
                                                                               bool redirect) = 0;
};

struct ExternalInfo {
  DialInfo dial_info;
  DiscoveryPeer node;
  SocketAddress address;
};

inline constexpr std::size_t kDiscoveryMaxPeers = 20;
inline constexpr std::size_t kDiscoveryMaxInFlight = 20;
inline constexpr std::size_t kDiscoveryAnswersWanted = 5;

// A dial info of the socket address for the protocol (WS: "ws://{address}/{path}").
DialInfo make_discovery_dial_info(const SocketAddress& address, ProtocolType protocol, const std::string& ws_path);

// The run's counts of class possibilities still pending.
using DiscoveryPossibilities = std::map<DialInfoClass, std::uint32_t>;
// Whether a pending check could still give a better class than `class_`.
bool has_better_possibility(const DiscoveryPossibilities& counts, DialInfoClass class_);

struct DiscoveryContextParams {
  std::shared_ptr<DiscoveryNetworkAPI> network;
  std::shared_ptr<IGDManager> igd_manager;  // none: UPnP is off
  DiscoveryContextConfig config;
  // The IP addresses of the network state's interface addresses, every family (kept sorted and
  // without duplicates by the context).
  std::vector<Address> intf_addrs;
  std::string ws_path;
  std::uint32_t restricted_nat_retries = 0;
  StopToken stop_token;
};

class DiscoveryContext : public std::enable_shared_from_this<DiscoveryContext> {
 public:
  explicit DiscoveryContext(DiscoveryContextParams params);

  // The detection run (one per context).
  boost::asio::awaitable<std::optional<DetectionResult>> discover();
  // The survey: true when 5 peers answered (kept in external_info, sorted).
  boost::asio::awaitable<bool> discover_external_addresses();
  boost::asio::awaitable<std::optional<SocketAddress>> request_public_address(const DiscoveryPeer& peer);

  std::vector<ExternalInfo> external_info() const;
  const DiscoveryContextConfig& config() const { return params_.config; }

  struct Check;

 private:
  std::vector<Check> mapped_checks();
  std::vector<Check> direct_checks();
  std::vector<Check> nat_checks();
  bool equals_mapped(const DialInfo& d) const;
  boost::asio::awaitable<bool> validate(const DiscoveryPeer& peer, const DialInfo& dial_info, bool redirect);

  DiscoveryContextParams params_;
  mutable std::mutex mutex_;
  std::vector<ExternalInfo> external_info_;
  std::optional<DialInfo> mapped_dial_info_;
};

}  // namespace brisel
