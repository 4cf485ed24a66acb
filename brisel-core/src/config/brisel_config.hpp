#pragma once
// The node's configuration tree, its defaults, and the built-in tuning record that every
// component reads its tuning values from (never from the tree's own `internal` section).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {

struct BriselUpdate;
// The application's update callback: every update of a node reaches the application here.
using UpdateCallback = std::function<void(BriselUpdate)>;

struct BriselConfigCapabilities {
  std::vector<FourCC> disable;
  friend bool operator==(const BriselConfigCapabilities&, const BriselConfigCapabilities&) = default;
};

// Passwords are secrets: held wiped-on-release and never printed. Copying the section copies
// them explicitly.
struct BriselConfigProtectedStore {
  bool allow_insecure_fallback = false;
  bool always_use_insecure_storage = false;
  std::string directory;
  bool delete_ = false;  // the key "delete"
  SecretString device_encryption_key_password;
  std::optional<SecretString> new_device_encryption_key_password;

  BriselConfigProtectedStore() = default;
  BriselConfigProtectedStore(const BriselConfigProtectedStore& other);
  BriselConfigProtectedStore& operator=(const BriselConfigProtectedStore& other);
  BriselConfigProtectedStore(BriselConfigProtectedStore&&) noexcept = default;
  BriselConfigProtectedStore& operator=(BriselConfigProtectedStore&&) noexcept = default;
  friend bool operator==(const BriselConfigProtectedStore&, const BriselConfigProtectedStore&) = default;
};

struct BriselConfigTableStore {
  std::string directory;
  bool delete_ = false;  // the key "delete"
  bool wipe_on_invalid_device_encryption_key = true;
  std::uint32_t max_value_size_mb = 64;
  friend bool operator==(const BriselConfigTableStore&, const BriselConfigTableStore&) = default;
};

struct BriselConfigBlockStore {
  std::string directory;
  bool delete_ = false;  // the key "delete"
  friend bool operator==(const BriselConfigBlockStore&, const BriselConfigBlockStore&) = default;
};

struct BriselConfigRoutingTable {
  PublicKeyGroup public_keys;
  SecretKeyGroup secret_keys;
  std::vector<std::string> bootstrap;
  std::vector<PublicKey> bootstrap_keys;
  // DNS servers asked for the bootstrap names' TXT records, each "address" or "address:port"
  // ("[v6]:port"); empty: the host's resolver configuration.
  std::vector<std::string> bootstrap_resolvers;
  friend bool operator==(const BriselConfigRoutingTable&, const BriselConfigRoutingTable&) = default;
};

struct BriselConfigRPC {
  std::uint8_t default_route_hop_count = 1;
  friend bool operator==(const BriselConfigRPC&, const BriselConfigRPC&) = default;
};

struct BriselConfigDHT {
  std::uint32_t local_subkey_cache_size = 1024;
  std::uint32_t local_max_subkey_cache_memory_mb = 256;
  std::uint32_t remote_subkey_cache_size = 128;
  std::uint32_t remote_max_records = 128;
  std::uint32_t remote_max_subkey_cache_memory_mb = 256;
  std::uint32_t remote_max_storage_space_mb = 256;
  std::uint32_t max_concurrent_operations = 16;
  friend bool operator==(const BriselConfigDHT&, const BriselConfigDHT&) = default;
};

struct BriselConfigTLS {
  std::string certificate_path;
  std::string private_key_path;
  std::uint32_t connection_initial_timeout_ms = 2000;
  friend bool operator==(const BriselConfigTLS&, const BriselConfigTLS&) = default;
};

struct BriselConfigUDP {
  bool enabled = true;
  std::string listen_address;
  std::optional<std::string> public_address;
  friend bool operator==(const BriselConfigUDP&, const BriselConfigUDP&) = default;
};

struct BriselConfigTCP {
  bool connect = true;
  bool listen = true;
  std::string listen_address;
  std::optional<std::string> public_address;
  friend bool operator==(const BriselConfigTCP&, const BriselConfigTCP&) = default;
};

struct BriselConfigWS {
  bool connect = true;
  bool listen = true;
  std::string listen_address;
  std::string path = "ws";
  std::optional<std::string> url;
  friend bool operator==(const BriselConfigWS&, const BriselConfigWS&) = default;
};

struct BriselConfigProtocol {
  BriselConfigUDP udp;
  BriselConfigTCP tcp;
  BriselConfigWS ws;
  friend bool operator==(const BriselConfigProtocol&, const BriselConfigProtocol&) = default;
};

struct BriselConfigPrivacy {
  bool require_inbound_relay = false;
  friend bool operator==(const BriselConfigPrivacy&, const BriselConfigPrivacy&) = default;
};

// The address families a node may use ("Ipv4", "Ipv6").
enum class BriselConfigAddressType : std::uint8_t { Ipv4, Ipv6 };

struct BriselConfigNetwork {
  std::uint32_t max_connections = 32;
  std::optional<SecretString> network_key_password;
  BriselConfigRoutingTable routing_table;
  BriselConfigRPC rpc;
  BriselConfigDHT dht;
  std::vector<BriselConfigAddressType> address_types;
  bool upnp = true;
  std::optional<bool> detect_address_changes = true;
  BriselConfigTLS tls;
  BriselConfigProtocol protocol;
  BriselConfigPrivacy privacy;

  BriselConfigNetwork() = default;
  BriselConfigNetwork(const BriselConfigNetwork& other);
  BriselConfigNetwork& operator=(const BriselConfigNetwork& other);
  BriselConfigNetwork(BriselConfigNetwork&&) noexcept = default;
  BriselConfigNetwork& operator=(BriselConfigNetwork&&) noexcept = default;
  friend bool operator==(const BriselConfigNetwork&, const BriselConfigNetwork&) = default;
};

// Tuning values. Defaults are the built-in values.
struct BriselConfigInternalRPC {
  std::uint32_t concurrency = 0;
  std::uint32_t queue_size = 1024;
  std::optional<std::uint32_t> max_timestamp_behind_ms = 10000;
  std::optional<std::uint32_t> max_timestamp_ahead_ms = 10000;
  std::uint32_t timeout_ms = 5000;
  std::uint8_t max_route_hop_count = 4;
  friend bool operator==(const BriselConfigInternalRPC&, const BriselConfigInternalRPC&) = default;
};

struct BriselConfigInternalDHT {
  std::uint32_t max_find_node_count = 20;
  std::uint32_t resolve_node_timeout_ms = 10000;
  std::uint32_t resolve_node_count = 1;
  std::uint32_t resolve_node_fanout = 5;
  std::uint32_t get_value_timeout_ms = 10000;
  std::uint32_t get_value_count = 3;
  std::uint32_t get_value_fanout = 5;
  std::uint32_t set_value_timeout_ms = 10000;
  std::uint32_t set_value_count = 5;
  std::uint32_t set_value_fanout = 6;
  std::uint32_t consensus_width = 10;
  std::uint32_t min_peer_count = 20;
  std::uint32_t min_peer_refresh_time_ms = 60000;
  std::uint32_t validate_dial_info_receipt_time_ms = 1000;
  std::uint32_t max_watch_expiration_ms = 600000;
  std::uint32_t public_watch_limit = 32;
  std::uint32_t member_watch_limit = 8;
  std::uint32_t public_transaction_limit = 4;
  std::uint32_t member_transaction_limit = 1;
  friend bool operator==(const BriselConfigInternalDHT&, const BriselConfigInternalDHT&) = default;
};

struct BriselConfigInternalUDP {
  std::uint32_t socket_pool_size = 0;
  friend bool operator==(const BriselConfigInternalUDP&, const BriselConfigInternalUDP&) = default;
};

struct BriselConfigInternalProtocol {
  BriselConfigInternalUDP udp;
  friend bool operator==(const BriselConfigInternalProtocol&, const BriselConfigInternalProtocol&) = default;
};

struct BriselConfigInternalNetwork {
  std::uint32_t connection_initial_timeout_ms = 2000;
  std::uint32_t connection_inactivity_timeout_ms = 60000;
  // A quarter of the smallest connection table: one address (or IPv6 /56) cannot hold the whole
  // table and push every other peer out.
  std::uint32_t max_connections_per_ip4 = 8;
  std::uint32_t max_connections_per_ip6_prefix = 8;
  std::uint32_t max_connections_per_ip6_prefix_size = 56;
  std::uint32_t max_connection_frequency_per_min = 128;
  std::uint32_t client_allowlist_timeout_ms = 300000;
  std::uint32_t reverse_connection_receipt_time_ms = 5000;
  std::uint32_t hole_punch_receipt_time_ms = 5000;
  std::uint32_t restricted_nat_retries = 0;
  BriselConfigInternalRPC rpc;
  BriselConfigInternalDHT dht;
  BriselConfigInternalProtocol protocol;
  friend bool operator==(const BriselConfigInternalNetwork&, const BriselConfigInternalNetwork&) = default;
};

struct BriselConfigInternal {
  BriselConfigInternalNetwork network;
  friend bool operator==(const BriselConfigInternal&, const BriselConfigInternal&) = default;
};

struct BriselConfig {
  std::string program_name;
  std::string namespace_;  // the key "namespace"
  BriselConfigCapabilities capabilities;
  BriselConfigProtectedStore protected_store;
  BriselConfigTableStore table_store;
  BriselConfigBlockStore block_store;
  BriselConfigNetwork network;
  std::optional<BriselConfigInternal> internal;
  friend bool operator==(const BriselConfig&, const BriselConfig&) = default;
};

// What start-up keeps of the configuration: the update callback and the validated tree.
struct BriselStartupOptions {
  UpdateCallback update_callback;
  std::shared_ptr<const BriselConfig> config;
};

// The default tree. Without a storage directory the stores go under the per-user data
// directory of the program; without a config directory the certificates go under its "ssl".
BriselConfig new_default_config(std::string_view program_name, std::string_view organization,
                                std::string_view qualifier,
                                std::optional<std::string> storage_directory = std::nullopt,
                                std::optional<std::string> config_directory = std::nullopt);

// The process-wide built-in tuning record; filled on first use, never changed.
const BriselConfigInternal& builtin_internal_config();

// The three built-in bootstrap keys (BRS0), in their fixed order.
std::vector<PublicKey> builtin_bootstrap_keys();
// The default TXT-bootstrap host name.
inline constexpr std::string_view kDefaultBootstrapHost = "bootstrap.brisel.invalid";

// Printable forms: the type name, then each field as name and value in declaration order;
// passwords show as "<redacted>".
std::string debug_string(const BriselConfig& config);
std::string debug_string(const BriselConfigInternal& internal);
std::string debug_string(const BriselStartupOptions& options);

// Validation: the first refused rule as Generic with a message naming the key.
Result<void, BriselAPIError> validate_config(const BriselConfig& config);
// The same rules against a given tuning record (the built-in one in production).
Result<void, BriselAPIError> validate_config_with_tuning(const BriselConfig& config,
                                                         const BriselConfigInternal& tuning);
// Validates and bundles; the tree becomes shared and read-only.
Result<BriselStartupOptions, BriselAPIError> make_startup_options(BriselConfig config,
                                                                  UpdateCallback update_callback);
// Whether a non-empty text can serve as a file name on every platform.
bool is_valid_file_name(std::string_view text);

}  // namespace brisel
