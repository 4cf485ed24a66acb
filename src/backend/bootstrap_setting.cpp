/*
 * Parses a comma-separated bootstrap text into the node configuration. Each item is checked and
 * sorted into one of two local lists, hosts and URLs or signing keys, and the configuration is
 * written only after the last item has passed, so no error path can leave it half changed. The
 * environment entry point hands its text to the same parser and treats an unset or empty variable
 * as success without a change.
 */
#include "src/backend/bootstrap_setting.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"

namespace zantle {
namespace {

// Bounds on what the setting may hold; a host name is at most 253 bytes, a URL a little more.
constexpr std::size_t kBootstrapSettingMaxItems = 16;
constexpr std::size_t kBootstrapSettingMaxItemBytes = 512;
constexpr std::size_t kBootstrapKeyBytes = 32;

bool bootstrap_item_is_key(std::string_view item) {
  // "KIND:..." where the kind is four characters and the rest is no URL.
  return item.size() > 5 && item[4] == ':' && item.find("://") == std::string_view::npos;
}

// Refuses control bytes, the space, DEL and everything beyond ASCII. Items are not trimmed, so "a,
// b" fails at item 2 because of its leading space.
bool bootstrap_item_has_bad_byte(std::string_view item) {
  for (unsigned char c : item) {
    if (c <= 0x20 || c >= 0x7f) return true;
  }
  return false;
}

}  // namespace

brisel::Result<void, std::string> apply_bootstrap_setting(brisel::BriselConfig& config, std::string_view setting) {
  std::vector<std::string> entries;
  std::vector<brisel::PublicKey> keys;
  std::size_t items = 0;
  std::size_t start = 0;
  // With `<=`, a trailing comma still yields a last, empty item: for "a," the start becomes 2,
  // equal to the size, and item 2 is refused as empty. An empty text is refused the same way as
  // item 1.
  while (start <= setting.size()) {
    const std::size_t comma = setting.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? setting.size() : comma;
    const std::string_view item = setting.substr(start, end - start);
    ++items;
    if (items > kBootstrapSettingMaxItems) {
      return brisel::Err(fmt::format("{} has more than {} items.", kBootstrapSettingName, kBootstrapSettingMaxItems));
    }
    if (item.empty()) return brisel::Err(fmt::format("{} has an empty item (item {}).", kBootstrapSettingName, items));
    if (item.size() > kBootstrapSettingMaxItemBytes || bootstrap_item_has_bad_byte(item)) {
      return brisel::Err(fmt::format("{} item {} is not a host name, dial-info URL or key.", kBootstrapSettingName, items));
    }
    if (bootstrap_item_is_key(item)) {
      auto key = brisel::typed_from_text<brisel::PublicKey>(item);
      if (!key || key->value.bytes.size() != kBootstrapKeyBytes) {
        return brisel::Err(fmt::format("{} item {} is not a {}-byte signing key.", kBootstrapSettingName, items,
                                       kBootstrapKeyBytes));
      }
      keys.push_back(std::move(*key));
    } else {
      entries.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Keys alone are not enough: they say who must sign, not whom to contact.
  if (entries.empty()) return brisel::Err(fmt::format("{} names no bootstrap host or URL.", kBootstrapSettingName));
  config.network.routing_table.bootstrap = std::move(entries);
  if (!keys.empty()) config.network.routing_table.bootstrap_keys = std::move(keys);
  config.network.upnp = false;
  config.network.detect_address_changes = false;
  return {};
}

brisel::Result<void, std::string> apply_bootstrap_environment(brisel::BriselConfig& config) {
  const char* setting = std::getenv(kBootstrapSettingName);
  if (setting == nullptr || *setting == '\0') return {};
  return apply_bootstrap_setting(config, setting);
}

}  // namespace zantle
