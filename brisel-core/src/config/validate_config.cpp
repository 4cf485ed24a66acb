/*
 * Decides whether a configuration tree may start a node. make_startup_options calls
 * validate_config, which pairs the tree with the built-in tuning record and passes both to
 * validate_config_with_tuning; that walks its rules in order and returns at the first one refused.
 * The names in the tree go through is_valid_file_name, which decodes them as UTF-8 one character
 * at a time. A tree that passes is moved into shared, read-only form.
 */
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"

namespace brisel {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A-Z alone, whatever the locale; bytes of multi-byte characters are compared as they
    // are.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decodes one UTF-8 character at `i`; false on a malformed sequence.
bool next_char(std::string_view s, std::size_t& i, char32_t& out) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (c0 < 0x80) {
    out = c0;
    len = 1;
  } else if ((c0 & 0xE0) == 0xC0 && c0 >= 0xC2) {
    // C0 and C1 are not accepted as lead bytes, since they could only spell values below 0x80 in
    // two bytes. For C3 A9 the lead leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
    out = c0 & 0x1F;
    len = 2;
  } else if ((c0 & 0xF0) == 0xE0) {
    out = c0 & 0x0F;
    len = 3;
  } else if ((c0 & 0xF8) == 0xF0 && c0 <= 0xF4) {
    out = c0 & 0x07;
    len = 4;
  } else {
    return false;
  }
  // Must come before the loop, which reads up to s[i + len - 1]; a character cut off by the end of
  // the text is malformed.
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    out = (out << 6) | (c & 0x3F);
  }
  // Refuses overlong spellings, surrogates and values above 0x10FFFF. Without this, E0 80 AF would
  // decode to 0x2F, a slash spelled in three bytes.
  if ((len == 3 && (out < 0x800 || (out >= 0xD800 && out <= 0xDFFF))) || (len == 4 && (out < 0x10000 || out > 0x10FFFF))) {
    return false;
  }
  i += len;
  return true;
}

BriselAPIError refuse(std::string message) { return BriselAPIError::generic(std::move(message)); }

}  // namespace

bool is_valid_file_name(std::string_view text) {
  // The limit counts bytes, not characters: 128 two-byte characters make 256 and are refused.
  if (text.size() >= 256) return false;
  std::size_t i = 0;
  char32_t last = 0;
  bool only_dots = true;
  while (i < text.size()) {
    char32_t c;
    if (!next_char(text, i, c)) return false;
    switch (c) {
      case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        return false;
      default:
        break;
    }
    if (c < 0x20 || (c >= 0x80 && c <= 0x9F)) return false;
    if (c != U'.') only_dots = false;
    last = c;
  }
  // Also true for an empty text, so a caller that allows an empty name has to test for it first,
  // as the namespace rule does.
  if (only_dots) return false;
  // Windows drops trailing dots and spaces, so such a name would not keep its spelling there.
  if (last == U' ' || last == U'.') return false;
  // Windows reserves device names even with an extension, so the part before the first dot is
  // tested: "con.txt" gives "con" and is refused, "console" passes. Without a dot, find returns
  // npos and the stem is the whole text.
  const std::string_view stem = text.substr(0, text.find('.'));
  if (stem.size() == 3) {
    for (std::string_view reserved : {"con", "prn", "aux", "nul"}) {
      if (ascii_iequal(stem, reserved)) return false;
    }
  }
  // "COM1.log" is refused; "com10" has a five-character stem and passes.
  if (stem.size() == 4 && (ascii_iequal(stem.substr(0, 3), "com") || ascii_iequal(stem.substr(0, 3), "lpt")) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

Result<void, BriselAPIError> validate_config(const BriselConfig& config) {
  return validate_config_with_tuning(config, builtin_internal_config());
}

Result<void, BriselAPIError> validate_config_with_tuning(const BriselConfig& config,
                                                         const BriselConfigInternal& tuning) {
  if (config.program_name.empty()) return Err(refuse("Program name must not be empty in 'program_name'"));
  if (!is_valid_file_name(config.program_name)) return Err(refuse("'program_name' must not be an invalid filename"));
  if (!config.namespace_.empty() && !is_valid_file_name(config.namespace_)) {
    return Err(refuse("'namespace' must not be an invalid filename"));
  }
  constexpr std::uint32_t kMinConnections = 32;
  constexpr std::uint32_t kMaxConnections = 512;
  if (config.network.max_connections < kMinConnections || config.network.max_connections > kMaxConnections) {
    return Err(refuse(fmt::format("max connections must be in the range {}-{} in config key '{}'", kMinConnections,
                                  kMaxConnections, "network.max_connections")));
  }

  // Tuning rules read the built-in record, never the tree's own `internal` section.
  const auto& rpc = tuning.network.rpc;
  const auto& dht = tuning.network.dht;
  if (rpc.max_route_hop_count == 0) {
    return Err(refuse("max route hop count must be >= 1 in 'network.rpc.max_route_hop_count'"));
  }
  if (rpc.max_route_hop_count > 5) {
    return Err(refuse("max route hop count must be <= 5 in 'network.rpc.max_route_hop_count'"));
  }
  const auto default_hops = config.network.rpc.default_route_hop_count;
  if (default_hops == 0) {
    return Err(refuse("default route hop count must be >= 1 in 'network.rpc.default_route_hop_count'"));
  }
  // Ties the tree to the tuning record: with the built-in maximum of 4, a tree asking for 5 hops
  // is refused.
  if (default_hops > rpc.max_route_hop_count) {
    return Err(refuse(
        "default route hop count must be <= max route hop count in 'network.rpc.default_route_hop_count <= "
        "network.rpc.max_route_hop_count'"));
  }
  if (rpc.queue_size < 256) return Err(refuse("rpc queue size must be >= 256 in 'network.rpc.queue_size'"));
  if (rpc.timeout_ms < 1000) return Err(refuse("rpc timeout must be >= 1000 in 'network.rpc.timeout_ms'"));
  if (dht.consensus_width < dht.set_value_count) {
    return Err(refuse("consensus width must be >= set value count in 'network.dht.consensus_width'"));
  }
  // Integer division: for a set count of 5 the half is 2, so a get count of 3 passes and 2 is
  // refused.
  if (dht.get_value_count <= dht.set_value_count / 2) {
    return Err(refuse("get consensus count must be >= (set value count / 2) in 'network.dht.get_value_count'"));
  }
  if (dht.get_value_fanout == 0) return Err(refuse("get value fanout must be >= 1 in 'network.dht.get_value_fanout'"));
  if (dht.set_value_fanout == 0) return Err(refuse("set value fanout must be >= 1 in 'network.dht.set_value_fanout'"));
  // Widened to 64 bits because doubling a large timeout could wrap in 32 bits and let a short
  // value pass. The built-in 5000 gives 10000, which the get and set timeouts of 10000 just meet.
  const std::uint64_t twice_rpc_timeout = 2ULL * rpc.timeout_ms;
  if (dht.get_value_timeout_ms < twice_rpc_timeout) {
    return Err(refuse("get value timeout must be >= (2 * the rpc timeout) in 'network.dht.get_value_timeout_ms'"));
  }
  if (dht.set_value_timeout_ms < twice_rpc_timeout) {
    return Err(refuse("set value timeout must be >= (2 * the rpc timeout) in 'network.dht.set_value_timeout_ms'"));
  }
  if (dht.public_watch_limit == 0) {
    return Err(refuse("public watch limit must be >= 1 in 'network.dht.public_watch_limit'"));
  }
  if (dht.member_watch_limit == 0) {
    return Err(refuse("member watch limit must be >= 1 in 'network.dht.member_watch_limit'"));
  }
  if (dht.max_watch_expiration_ms < twice_rpc_timeout) {
    return Err(refuse("max watch expiration must be >= (2 * rpc timeout) 'network.dht.max_watch_expiration_ms'"));
  }
  if (dht.public_transaction_limit == 0) {
    return Err(refuse("public transaction limit must be >= 1 in 'network.dht.public_transaction_limit'"));
  }
  if (dht.member_transaction_limit == 0) {
    return Err(refuse("member transaction limit must be >= 1 in 'network.dht.member_transaction_limit'"));
  }
  return {};
}

Result<BriselStartupOptions, BriselAPIError> make_startup_options(BriselConfig config,
                                                                  UpdateCallback update_callback) {
  // Has to run before the moves below, which empty `config`.
  if (auto r = validate_config(config); !r) return Err(r.error());
  return BriselStartupOptions{std::move(update_callback), std::make_shared<const BriselConfig>(std::move(config))};
}

}  // namespace brisel
