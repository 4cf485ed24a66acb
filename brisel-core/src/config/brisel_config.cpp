#include "brisel-core/src/config/brisel_config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

// The bootstrap records' signing keys (32 bytes each, unpadded base64url), in their fixed order.
constexpr std::string_view kBootstrapKeyTexts[3] = {
    "IH8o8hQsJEHH52u5ue1bycRoPUoOy9KfPqGRMePPpMk",
    "T-MItYyEv3INmL_drolOFa1U2v7OuoveVGhPa5YNIGs",
    "eTGADCdLPXC0i09ufCU4wnXNniww0TciqGaLvCPMJMQ",
};

// One thirty-second of physical memory in MiB; 256 when it cannot be read.
std::uint32_t default_subkey_cache_memory_mb() {
  const auto total = total_physical_memory();
  if (!total) return 256;
  return static_cast<std::uint32_t>(*total >> 25);
}

// The per-user data directory of the program, if one can be determined.
std::optional<std::filesystem::path> platform_data_directory(std::string_view program_name) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / std::string(program_name);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / std::string(program_name);
  }
  return std::nullopt;
}

std::string joined(const std::filesystem::path& base, std::string_view name) {
  return (base / std::string(name)).string();
}

std::optional<SecretString> clone_optional(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

// ---- printable forms ----

std::string q(std::string_view s) { return fmt::format("{:?}", s); }
std::string b(bool v) { return v ? "true" : "false"; }

template <class T, class F>
std::string opt(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : "None";
}

template <class T, class F>
std::string list(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

std::string redacted(const SecretString&) { return "<redacted>"; }

std::string show(const BriselConfigInternalRPC& r) {
  auto u32 = [](std::uint32_t v) { return std::to_string(v); };
  return fmt::format(
      "BriselConfigInternalRPC {{ concurrency: {}, queue_size: {}, max_timestamp_behind_ms: {}, "
      "max_timestamp_ahead_ms: {}, timeout_ms: {}, max_route_hop_count: {} }}",
      r.concurrency, r.queue_size, opt(r.max_timestamp_behind_ms, u32), opt(r.max_timestamp_ahead_ms, u32),
      r.timeout_ms, static_cast<unsigned>(r.max_route_hop_count));
}

std::string show(const BriselConfigInternalDHT& d) {
  return fmt::format(
      "BriselConfigInternalDHT {{ max_find_node_count: {}, resolve_node_timeout_ms: {}, resolve_node_count: {}, "
      "resolve_node_fanout: {}, get_value_timeout_ms: {}, get_value_count: {}, get_value_fanout: {}, "
      "set_value_timeout_ms: {}, set_value_count: {}, set_value_fanout: {}, consensus_width: {}, "
      "min_peer_count: {}, min_peer_refresh_time_ms: {}, validate_dial_info_receipt_time_ms: {}, "
      "max_watch_expiration_ms: {}, public_watch_limit: {}, member_watch_limit: {}, public_transaction_limit: {}, "
      "member_transaction_limit: {} }}",
      d.max_find_node_count, d.resolve_node_timeout_ms, d.resolve_node_count, d.resolve_node_fanout,
      d.get_value_timeout_ms, d.get_value_count, d.get_value_fanout, d.set_value_timeout_ms, d.set_value_count,
      d.set_value_fanout, d.consensus_width, d.min_peer_count, d.min_peer_refresh_time_ms,
      d.validate_dial_info_receipt_time_ms, d.max_watch_expiration_ms, d.public_watch_limit, d.member_watch_limit,
      d.public_transaction_limit, d.member_transaction_limit);
}

std::string show(const BriselConfigInternalNetwork& n) {
  return fmt::format(
      "BriselConfigInternalNetwork {{ connection_initial_timeout_ms: {}, connection_inactivity_timeout_ms: {}, "
      "max_connections_per_ip4: {}, max_connections_per_ip6_prefix: {}, max_connections_per_ip6_prefix_size: {}, "
      "max_connection_frequency_per_min: {}, client_allowlist_timeout_ms: {}, "
      "reverse_connection_receipt_time_ms: {}, hole_punch_receipt_time_ms: {}, restricted_nat_retries: {}, "
      "rpc: {}, dht: {}, protocol: BriselConfigInternalProtocol {{ udp: BriselConfigInternalUDP {{ "
      "socket_pool_size: {} }} }} }}",
      n.connection_initial_timeout_ms, n.connection_inactivity_timeout_ms, n.max_connections_per_ip4,
      n.max_connections_per_ip6_prefix, n.max_connections_per_ip6_prefix_size, n.max_connection_frequency_per_min,
      n.client_allowlist_timeout_ms, n.reverse_connection_receipt_time_ms, n.hole_punch_receipt_time_ms,
      n.restricted_nat_retries, show(n.rpc), show(n.dht), n.protocol.udp.socket_pool_size);
}

std::string show(const BriselConfigNetwork& n) {
  const auto& rt = n.routing_table;
  const auto& p = n.protocol;
  auto os = [](const std::string& s) { return q(s); };
  auto pk = [](const PublicKey& k) { return debug_form(k); };
  auto sk = [](const SecretKey&) { return std::string("SecretKey"); };
  auto at = [](BriselConfigAddressType t) { return std::string(t == BriselConfigAddressType::Ipv4 ? "Ipv4" : "Ipv6"); };
  return fmt::format(
      "BriselConfigNetwork {{ max_connections: {}, network_key_password: {}, routing_table: "
      "BriselConfigRoutingTable {{ public_keys: PublicKeyGroup {{ items: {} }}, secret_keys: SecretKeyGroup {{ "
      "items: {} }}, bootstrap: {}, bootstrap_keys: {} }}, rpc: BriselConfigRPC {{ default_route_hop_count: {} }}, "
      "dht: BriselConfigDHT {{ local_subkey_cache_size: {}, local_max_subkey_cache_memory_mb: {}, "
      "remote_subkey_cache_size: {}, remote_max_records: {}, remote_max_subkey_cache_memory_mb: {}, "
      "remote_max_storage_space_mb: {}, max_concurrent_operations: {} }}, address_types: {}, upnp: {}, "
      "detect_address_changes: {}, tls: BriselConfigTLS {{ certificate_path: {}, private_key_path: {}, "
      "connection_initial_timeout_ms: {} }}, protocol: BriselConfigProtocol {{ udp: BriselConfigUDP {{ enabled: {}, "
      "listen_address: {}, public_address: {} }}, tcp: BriselConfigTCP {{ connect: {}, listen: {}, "
      "listen_address: {}, public_address: {} }}, ws: BriselConfigWS {{ connect: {}, listen: {}, listen_address: {}, "
      "path: {}, url: {} }} }}, privacy: BriselConfigPrivacy {{ require_inbound_relay: {} }} }}",
      n.max_connections, opt(n.network_key_password, redacted), list(rt.public_keys.items, pk),
      list(rt.secret_keys.items, sk),
      list(rt.bootstrap, os), list(rt.bootstrap_keys, pk), static_cast<unsigned>(n.rpc.default_route_hop_count),
      n.dht.local_subkey_cache_size, n.dht.local_max_subkey_cache_memory_mb, n.dht.remote_subkey_cache_size,
      n.dht.remote_max_records, n.dht.remote_max_subkey_cache_memory_mb, n.dht.remote_max_storage_space_mb,
      n.dht.max_concurrent_operations, list(n.address_types, at), b(n.upnp),
      opt(n.detect_address_changes, [](bool v) { return b(v); }), q(n.tls.certificate_path),
      q(n.tls.private_key_path), n.tls.connection_initial_timeout_ms, b(p.udp.enabled), q(p.udp.listen_address),
      opt(p.udp.public_address, os), b(p.tcp.connect), b(p.tcp.listen), q(p.tcp.listen_address),
      opt(p.tcp.public_address, os), b(p.ws.connect), b(p.ws.listen), q(p.ws.listen_address), q(p.ws.path),
      opt(p.ws.url, os), b(n.privacy.require_inbound_relay));
}

}  // namespace

// ---- copies of the sections that hold secrets ----

BriselConfigProtectedStore::BriselConfigProtectedStore(const BriselConfigProtectedStore& o)
    : allow_insecure_fallback(o.allow_insecure_fallback),
      always_use_insecure_storage(o.always_use_insecure_storage),
      directory(o.directory),
      delete_(o.delete_),
      device_encryption_key_password(o.device_encryption_key_password.clone()),
      new_device_encryption_key_password(clone_optional(o.new_device_encryption_key_password)) {}

BriselConfigProtectedStore& BriselConfigProtectedStore::operator=(const BriselConfigProtectedStore& o) {
  if (this != &o) *this = BriselConfigProtectedStore(o);
  return *this;
}

BriselConfigNetwork::BriselConfigNetwork(const BriselConfigNetwork& o)
    : max_connections(o.max_connections),
      network_key_password(clone_optional(o.network_key_password)),
      routing_table(o.routing_table),
      rpc(o.rpc),
      dht(o.dht),
      address_types(o.address_types),
      upnp(o.upnp),
      detect_address_changes(o.detect_address_changes),
      tls(o.tls),
      protocol(o.protocol),
      privacy(o.privacy) {}

BriselConfigNetwork& BriselConfigNetwork::operator=(const BriselConfigNetwork& o) {
  if (this != &o) *this = BriselConfigNetwork(o);
  return *this;
}

// ---- defaults ----

std::vector<PublicKey> builtin_bootstrap_keys() {
  std::vector<PublicKey> keys;
  for (auto text : kBootstrapKeyTexts) {
    PublicKey key;
    key.kind = CRYPTO_KIND_BRS0;
    key.value = BarePublicKey(unwrap_or_log(decode_base64url(text)));
    keys.push_back(std::move(key));
  }
  return keys;
}

BriselConfig new_default_config(std::string_view program_name, std::string_view /*organization*/,
                                std::string_view /*qualifier*/, std::optional<std::string> storage_directory,
                                std::optional<std::string> config_directory) {
  BriselConfig c;
  c.program_name = std::string(program_name);

  const auto platform_dir = platform_data_directory(program_name);
  const std::filesystem::path storage_base =
      storage_directory ? std::filesystem::path(*storage_directory)
                        : (platform_dir ? *platform_dir : std::filesystem::path("./"));
  c.protected_store.directory = joined(storage_base, "protected_store");
  c.table_store.directory = joined(storage_base, "table_store");
  c.block_store.directory = joined(storage_base, "block_store");

  if (config_directory) {
    const std::filesystem::path base(*config_directory);
    c.network.tls.certificate_path = joined(base, "ssl/certs/server.crt");
    c.network.tls.private_key_path = joined(base, "ssl/keys/server.key");
  } else {
    const std::filesystem::path ssl =
        platform_dir ? *platform_dir / "ssl" : std::filesystem::path("./ssl");
    c.network.tls.certificate_path = joined(ssl, "certs/server.crt");
    c.network.tls.private_key_path = joined(ssl, "keys/server.key");
  }

  c.network.routing_table.bootstrap = {std::string(kDefaultBootstrapHost)};
  c.network.routing_table.bootstrap_keys = builtin_bootstrap_keys();
  c.network.dht.local_max_subkey_cache_memory_mb = default_subkey_cache_memory_mb();
  c.network.dht.remote_max_subkey_cache_memory_mb = default_subkey_cache_memory_mb();
  return c;
}

const BriselConfigInternal& builtin_internal_config() {
  static const BriselConfigInternal record{};
  return record;
}

std::string debug_string(const BriselConfigInternal& internal) {
  return fmt::format("BriselConfigInternal {{ network: {} }}", show(internal.network));
}

std::string debug_string(const BriselConfig& c) {
  const auto& ps = c.protected_store;
  auto fourcc = [](const FourCC& f) { return f.to_string(); };
  return fmt::format(
      "BriselConfig {{ program_name: {}, namespace: {}, capabilities: BriselConfigCapabilities {{ disable: {} }}, "
      "protected_store: BriselConfigProtectedStore {{ allow_insecure_fallback: {}, always_use_insecure_storage: {}, "
      "directory: {}, delete: {}, device_encryption_key_password: {}, new_device_encryption_key_password: {} }}, "
      "table_store: BriselConfigTableStore {{ directory: {}, delete: {}, wipe_on_invalid_device_encryption_key: {}, "
      "max_value_size_mb: {} }}, block_store: BriselConfigBlockStore {{ directory: {}, delete: {} }}, network: {}, "
      "internal: {} }}",
      q(c.program_name), q(c.namespace_), list(c.capabilities.disable, fourcc), b(ps.allow_insecure_fallback),
      b(ps.always_use_insecure_storage), q(ps.directory), b(ps.delete_), redacted(ps.device_encryption_key_password),
      opt(ps.new_device_encryption_key_password, redacted), q(c.table_store.directory), b(c.table_store.delete_),
      b(c.table_store.wipe_on_invalid_device_encryption_key), c.table_store.max_value_size_mb,
      q(c.block_store.directory), b(c.block_store.delete_), show(c.network),
      opt(c.internal, [](const BriselConfigInternal& i) { return debug_string(i); }));
}

std::string debug_string(const BriselStartupOptions& options) {
  return fmt::format("BriselConfig {{ config: {}, .. }}",
                     options.config ? debug_string(*options.config) : std::string("None"));
}

}  // namespace brisel
