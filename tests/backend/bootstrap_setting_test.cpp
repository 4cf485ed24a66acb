// ZANTLE_BOOTSTRAP: the node configuration of the program takes a test network's bootstrap hosts,
// URLs and signing keys; malformed settings are refused with the item named and change nothing.
#include "src/backend/bootstrap_setting.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "src/backend/backend_worker.hpp"

namespace zantle {
namespace {

// Checks how a comma-separated setting becomes bootstrap hosts and signing keys, first by calling
// apply_bootstrap_setting on a default configuration, then through node_configuration, which takes
// the same text from the environment. Each test generates a fresh key with this helper and puts
// its display text in the setting, so an accepted key can be compared as text with the one the
// configuration holds. The environment test changes process-wide state, so it saves the variable
// first and puts it back at the end.
std::string bootstrap_setting_key_text() {
  const auto pair = brisel::standalone_brs0().generate_keypair();
  return brisel::typed_key_display(brisel::keypair_public_key(pair));
}

TEST(BootstrapSetting, HostsUrlsAndKeysReplaceTheBuiltInBootstrap) {
  brisel::BriselConfig config = brisel::new_default_config("zantle", "zantle", "org", "/tmp/zz", "/tmp/zz");
  const std::string key = bootstrap_setting_key_text();
  ASSERT_TRUE(apply_bootstrap_setting(config, "bootstrap.test,udp://[3fff::1]:5150," + key));
  // Commas alone split the setting: the colons inside the bracketed IPv6 URL stay, the hosts keep
  // their order, and the key goes to bootstrap_keys instead.
  EXPECT_EQ(config.network.routing_table.bootstrap, (std::vector<std::string>{"bootstrap.test", "udp://[3fff::1]:5150"}));
  ASSERT_EQ(config.network.routing_table.bootstrap_keys.size(), 1u);
  EXPECT_EQ(brisel::typed_key_display(config.network.routing_table.bootstrap_keys[0]), key);
  EXPECT_FALSE(config.network.upnp);
  EXPECT_EQ(config.network.detect_address_changes, std::optional<bool>(false));
  EXPECT_TRUE(brisel::validate_config(config)) << "the result must still start a node";

  // A host alone keeps the built-in signing keys.
  brisel::BriselConfig host_only = brisel::new_default_config("zantle", "zantle", "org", "/tmp/zz", "/tmp/zz");
  ASSERT_TRUE(apply_bootstrap_setting(host_only, "other.test"));
  EXPECT_EQ(host_only.network.routing_table.bootstrap, (std::vector<std::string>{"other.test"}));
  EXPECT_EQ(host_only.network.routing_table.bootstrap_keys, brisel::builtin_bootstrap_keys());
}

TEST(BootstrapSetting, MalformedSettingsAreRefusedAndChangeNothing) {
  const std::string key = bootstrap_setting_key_text();
  // Items count from 1 and empty ones count too: an empty setting is one empty item, and a
  // trailing comma makes an empty item 2. The last row has 17 letters, one over the limit.
  const struct {
    std::string setting;
    std::string error;
  } cases[] = {
      {"", "has an empty item (item 1)"},
      {"bootstrap.test,", "has an empty item (item 2)"},
      {",bootstrap.test", "has an empty item (item 1)"},
      {"boot strap.test", "item 1 is not a host name"},
      {"bootstrap.test\n", "item 1 is not a host name"},
      {std::string(600, 'a'), "item 1 is not a host name"},
      {key, "names no bootstrap host or URL"},
      {"bootstrap.test,BRS0:AAAA", "item 2 is not a 32-byte signing key"},
      {"bootstrap.test,BRS0:!!!!notbase64", "item 2 is not a 32-byte signing key"},
      {"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", "has more than 16 items"},
  };
  for (const auto& c : cases) {
    brisel::BriselConfig config = brisel::new_default_config("zantle", "zantle", "org", "/tmp/zz", "/tmp/zz");
    // Copied before the call so that a partial change shows up as well, such as a good first host
    // stored before the bad second item is reached.
    const brisel::BriselConfig before = config;
    auto applied = apply_bootstrap_setting(config, c.setting);
    ASSERT_FALSE(applied) << c.setting;
    EXPECT_NE(applied.error().find(c.error), std::string::npos) << c.setting << ": " << applied.error();
    // With position 0, rfind can match only at the very start, so the error must begin with the
    // setting's name.
    EXPECT_EQ(applied.error().rfind("ZANTLE_BOOTSTRAP", 0), 0u) << applied.error();
    EXPECT_TRUE(config == before) << c.setting;
  }
}

// The program reads the setting where it makes its node's configuration; a bad one stops start-up
// with its reason.
TEST(BootstrapSetting, TheProgramsNodeConfigurationReadsTheEnvironment) {
  const auto home = std::filesystem::temp_directory_path() / ("zantle-bootset-" + std::to_string(::getpid()));
  const char* previous = std::getenv(kBootstrapSettingName);
  // Copied because the pointer from getenv may not survive the setenv and unsetenv calls below;
  // nullopt keeps an unset variable apart from one set to empty text.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;

  ::unsetenv(kBootstrapSettingName);
  auto builtin = node_configuration(home);
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->network.routing_table.bootstrap, (std::vector<std::string>{std::string(brisel::kDefaultBootstrapHost)}));
  EXPECT_TRUE(builtin->network.upnp);

  const std::string key = bootstrap_setting_key_text();
  ::setenv(kBootstrapSettingName, ("bootstrap.test," + key).c_str(), 1);
  auto configured = node_configuration(home);
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->network.routing_table.bootstrap, (std::vector<std::string>{"bootstrap.test"}));
  // An empty key list makes at(0) throw, where [0] would read out of bounds.
  EXPECT_EQ(brisel::typed_key_display(configured->network.routing_table.bootstrap_keys.at(0)), key);
  EXPECT_FALSE(configured->network.upnp);

  ::setenv(kBootstrapSettingName, "bootstrap.test,BRS0:AAAA", 1);
  auto refused = node_configuration(home);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("ZANTLE_BOOTSTRAP item 2"), std::string::npos) << refused.error();

  if (saved) ::setenv(kBootstrapSettingName, saved->c_str(), 1);
  else ::unsetenv(kBootstrapSettingName);
  // With an error_code, remove_all reports a failure there instead of throwing, so cleanup cannot
  // fail the test.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace zantle
