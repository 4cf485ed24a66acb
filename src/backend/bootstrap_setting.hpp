#pragma once
// ZANTLE_BOOTSTRAP: points the program's node at a test network's bootstrap in place of the built-in
// one. The setting is a comma-separated list; each item is a bootstrap host name (its TXT record is
// looked up), a dial-info URL ("udp://...", contacted directly), or a signing key "KIND:<base64url>"
// that the bootstrap records must be signed with. Given keys replace the built-in ones; without a
// key the built-in keys stay. A test network has no gateway to map ports on and no address changes
// to follow, so UPnP and address-change detection are turned off with it.
#include <string>
#include <string_view>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-tools/src/result.hpp"

namespace zantle {

inline constexpr const char* kBootstrapSettingName = "ZANTLE_BOOTSTRAP";

// Applies the setting's text to the node configuration; on a malformed text the configuration is
// left as it was and the error names the item.
brisel::Result<void, std::string> apply_bootstrap_setting(brisel::BriselConfig& config, std::string_view setting);

// The environment's ZANTLE_BOOTSTRAP, when set and not empty, applied to `config`.
brisel::Result<void, std::string> apply_bootstrap_environment(brisel::BriselConfig& config);

}  // namespace zantle
