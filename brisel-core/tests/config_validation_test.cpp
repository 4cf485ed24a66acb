// Configuration defaults, validation and printable forms.
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

// Baseline tree that the tests in this file start from. Both folders are given, so the paths do
// not depend on the environment: "/data/node" becomes the prefix of the three store directories
// ("/data/node/table_store") and "/cfg/node" the prefix of the TLS files
// ("/cfg/node/ssl/certs/server.crt"). It returns by value, so a test may break its tree freely.
BriselConfig valid_config() {
  return new_default_config("zantle", "Zantle", "org", std::string("/data/node"), std::string("/cfg/node"));
}

// Every refusal, in rule order: what breaks the tree or the tuning record, and the message.
struct ValidationCase {
  // Label that appears in the failure text; the rules do not see it.
  const char* what;
  // Applied to a tree and a tuning record that are valid beforehand, so the change is the sole
  // reason for a refusal. Rules on user settings are broken through the first argument, rules on
  // tuning through the second.
  std::function<void(BriselConfig&, BriselConfigInternal&)> change;
  const char* message;  // nullptr: accepted
};

// The table is built on the first call and shared afterwards. Where a limit has two sides the
// cases sit right next to it: 31 and 513 connections are refused, 32 and 512 accepted. The 9999
// timeouts are one below 2 * 5000, the built-in rpc timeout doubled. With max hops 0 the default
// of 1 hop is also above the maximum, so the expected message shows that the maximum's own range
// is checked before the two are compared.
const std::vector<ValidationCase>& validation_cases() {
  static const std::vector<ValidationCase> cases = {
      {"empty program name", [](auto& c, auto&) { c.program_name = ""; },
       "Program name must not be empty in 'program_name'"},
      {"program name CON", [](auto& c, auto&) { c.program_name = "CON"; },
       "'program_name' must not be an invalid filename"},
      {"namespace with slash", [](auto& c, auto&) { c.namespace_ = "a/b"; },
       "'namespace' must not be an invalid filename"},
      {"empty namespace", [](auto& c, auto&) { c.namespace_ = ""; }, nullptr},
      {"31 connections", [](auto& c, auto&) { c.network.max_connections = 31; },
       "max connections must be in the range 32-512 in config key 'network.max_connections'"},
      {"513 connections", [](auto& c, auto&) { c.network.max_connections = 513; },
       "max connections must be in the range 32-512 in config key 'network.max_connections'"},
      {"32 connections", [](auto& c, auto&) { c.network.max_connections = 32; }, nullptr},
      {"512 connections", [](auto& c, auto&) { c.network.max_connections = 512; }, nullptr},
      {"max hops 0", [](auto&, auto& t) { t.network.rpc.max_route_hop_count = 0; },
       "max route hop count must be >= 1 in 'network.rpc.max_route_hop_count'"},
      {"max hops 6", [](auto&, auto& t) { t.network.rpc.max_route_hop_count = 6; },
       "max route hop count must be <= 5 in 'network.rpc.max_route_hop_count'"},
      {"max hops 5", [](auto&, auto& t) { t.network.rpc.max_route_hop_count = 5; }, nullptr},
      {"default hops 0", [](auto& c, auto&) { c.network.rpc.default_route_hop_count = 0; },
       "default route hop count must be >= 1 in 'network.rpc.default_route_hop_count'"},
      {"default hops 5 over built-in 4", [](auto& c, auto&) { c.network.rpc.default_route_hop_count = 5; },
       "default route hop count must be <= max route hop count in 'network.rpc.default_route_hop_count <= "
       "network.rpc.max_route_hop_count'"},
      {"default hops 4", [](auto& c, auto&) { c.network.rpc.default_route_hop_count = 4; }, nullptr},
      {"queue 255", [](auto&, auto& t) { t.network.rpc.queue_size = 255; },
       "rpc queue size must be >= 256 in 'network.rpc.queue_size'"},
      {"queue 256", [](auto&, auto& t) { t.network.rpc.queue_size = 256; }, nullptr},
      {"rpc timeout 999", [](auto&, auto& t) { t.network.rpc.timeout_ms = 999; },
       "rpc timeout must be >= 1000 in 'network.rpc.timeout_ms'"},
      {"consensus below set count", [](auto&, auto& t) { t.network.dht.consensus_width = 4; },
       "consensus width must be >= set value count in 'network.dht.consensus_width'"},
      {"get count equal to half set count", [](auto&, auto& t) { t.network.dht.get_value_count = 2; },
       "get consensus count must be >= (set value count / 2) in 'network.dht.get_value_count'"},
      {"get fanout 0", [](auto&, auto& t) { t.network.dht.get_value_fanout = 0; },
       "get value fanout must be >= 1 in 'network.dht.get_value_fanout'"},
      {"set fanout 0", [](auto&, auto& t) { t.network.dht.set_value_fanout = 0; },
       "set value fanout must be >= 1 in 'network.dht.set_value_fanout'"},
      {"get timeout below twice rpc", [](auto&, auto& t) { t.network.dht.get_value_timeout_ms = 9999; },
       "get value timeout must be >= (2 * the rpc timeout) in 'network.dht.get_value_timeout_ms'"},
      {"set timeout below twice rpc", [](auto&, auto& t) { t.network.dht.set_value_timeout_ms = 9999; },
       "set value timeout must be >= (2 * the rpc timeout) in 'network.dht.set_value_timeout_ms'"},
      {"public watch limit 0", [](auto&, auto& t) { t.network.dht.public_watch_limit = 0; },
       "public watch limit must be >= 1 in 'network.dht.public_watch_limit'"},
      {"member watch limit 0", [](auto&, auto& t) { t.network.dht.member_watch_limit = 0; },
       "member watch limit must be >= 1 in 'network.dht.member_watch_limit'"},
      {"watch expiration below twice rpc", [](auto&, auto& t) { t.network.dht.max_watch_expiration_ms = 9999; },
       "max watch expiration must be >= (2 * rpc timeout) 'network.dht.max_watch_expiration_ms'"},
      {"public transaction limit 0", [](auto&, auto& t) { t.network.dht.public_transaction_limit = 0; },
       "public transaction limit must be >= 1 in 'network.dht.public_transaction_limit'"},
      {"member transaction limit 0", [](auto&, auto& t) { t.network.dht.member_transaction_limit = 0; },
       "member transaction limit must be >= 1 in 'network.dht.member_transaction_limit'"},
      // The first failing rule wins.
      {"empty name and bad connections",
       [](auto& c, auto&) {
         // The name and the connection count are both broken here, and the name's message is the
         // one expected, so the name rule must stay ahead of the connection rule.
         c.program_name = "";
         c.network.max_connections = 1;
       },
       "Program name must not be empty in 'program_name'"},
      {"bad connections and bad tuning",
       [](auto& c, auto& t) {
         // One fault in the tree and one in the tuning record: the tree's message is expected, so
         // this tree rule has to run before the transaction limit rule on the tuning.
         c.network.max_connections = 1;
         t.network.dht.member_transaction_limit = 0;
       },
       "max connections must be in the range 32-512 in config key 'network.max_connections'"},
  };
  // The reference points at the static table, so it stays valid after the call returns.
  return cases;
}

TEST(ConfigValidation, EachRuleRefusesWithTheMessageThatNamesItsKey) {
  for (const auto& c : validation_cases()) {
    // A fresh tree for each case, so that one case's change cannot reach the next.
    BriselConfig config = valid_config();
    // This has to be a copy: the accessor returns a reference to one record shared by the whole
    // process, and the case is about to edit it.
    BriselConfigInternal tuning = builtin_internal_config();
    c.change(config, tuning);
    auto result = validate_config_with_tuning(config, tuning);
    // A null message marks the accepted side of a limit, such as 32 connections.
    if (c.message == nullptr) {
      // The streamed text is evaluated when the expectation fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
    } else {
      // Must be an ASSERT, because the next line reads error(), which an accepted result does not
      // hold. A wrongly accepted case therefore ends the test and the cases after it are not run.
      ASSERT_FALSE(result) << c.what;
      // Compares the whole error, so the generic kind counts as well as the exact text.
      EXPECT_EQ(result.error(), BriselAPIError::generic(c.message)) << c.what;
    }
  }
}

// The same two zeros are refused in the table above when passed as the tuning record. Placed in
// the tree's internal section they are ignored by validate_config, which accepts the tree.
TEST(ConfigValidation, TuningRulesReadTheBuiltInRecordNotTheTreesInternalSection) {
  BriselConfig config = valid_config();
  BriselConfigInternal broken;
  broken.network.rpc.max_route_hop_count = 0;
  broken.network.dht.get_value_fanout = 0;
  config.internal = broken;
  EXPECT_TRUE(validate_config(config));
  // The explicit form accepts the same valid tree together with the built-in record, so the
  // default tuning passes its own rules.
  EXPECT_TRUE(validate_config_with_tuning(valid_config(), builtin_internal_config()));
}

TEST(ConfigValidation, FileNameRule) {
  struct Case {
    // An owning string, since the two length cases are built at run time.
    std::string name;
    bool valid;
  };
  // Device names are refused in any mix of cases and also with an extension (CON, con.txt,
  // Aux.log), but only as the whole part before the dot: console and com10 pass, and lpt without a
  // digit passes too. A trailing dot or space, the reserved punctuation, control characters and
  // malformed UTF-8 are refused. Length is accepted at 255 and refused at 256.
  const std::vector<Case> cases = {
      {"CON", false}, {"con.txt", false}, {"Aux.log", false}, {"LPT1", false}, {"com0.x", false},
      {"nul", false}, {"PrN", false},     {"com10", true},    {"console", true}, {".con", true},
      {"a.b.c", true}, {"name.", false},  {"name ", false},   {"...", false},    {".", false},
      {"a:b", false}, {"a|b", false},     {"a\"b", false},    {"a*b", false},    {"a?b", false},
      {"a<b", false}, {"a>b", false},     {"a\\b", false},    {"a/b", false},    {"tab\there", false},
      {"c1\xC2\x85", false},  // U+0085 is a C1 control
      {"caf\xC3\xA9", true},  // é is fine
      {"bad\xFF", false},     // not UTF-8
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false}, {"lpt", true}, {"comx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_file_name(c.name), c.valid) << c.name;
}

// Building the options runs validation: a valid tree comes back behind the config pointer, and a
// refused one yields an error in place of options.
TEST(ConfigValidation, StartupOptionsShareTheAcceptedTree) {
  auto options = make_startup_options(valid_config(), UpdateCallback{});
  ASSERT_TRUE(options);
  // The pointer is checked before the next line dereferences it.
  ASSERT_TRUE(options->config);
  EXPECT_EQ(options->config->program_name, "zantle");

  BriselConfig bad = valid_config();
  // An empty name breaks the first rule of the table, which is enough to have the tree refused.
  bad.program_name.clear();
  auto refused = make_startup_options(std::move(bad), UpdateCallback{});
  ASSERT_FALSE(refused);
  // The kind is enough here, as the exact messages are compared by the table test.
  EXPECT_EQ(refused.error().kind(), BriselAPIError::Kind::Generic);
}

TEST(ConfigDefaults, DefaultTreeHoldsTheDocumentedValues) {
  const BriselConfig c = valid_config();
  EXPECT_EQ(c.program_name, "zantle");
  EXPECT_EQ(c.namespace_, "");
  EXPECT_TRUE(c.capabilities.disable.empty());
  EXPECT_FALSE(c.protected_store.allow_insecure_fallback);
  EXPECT_FALSE(c.protected_store.always_use_insecure_storage);
  EXPECT_EQ(c.protected_store.directory, "/data/node/protected_store");
  EXPECT_TRUE(c.protected_store.device_encryption_key_password.empty());
  // Unlike the password above, which is a plain value and starts out empty, this one is optional
  // and starts out absent. The printed forms keep the two apart as well.
  EXPECT_FALSE(c.protected_store.new_device_encryption_key_password);
  EXPECT_EQ(c.table_store.directory, "/data/node/table_store");
  EXPECT_TRUE(c.table_store.wipe_on_invalid_device_encryption_key);
  EXPECT_EQ(c.table_store.max_value_size_mb, 64u);
  EXPECT_EQ(c.block_store.directory, "/data/node/block_store");
  // The default sits exactly on the lower limit of the accepted range 32-512, so lowering it by
  // one would make the default tree invalid.
  EXPECT_EQ(c.network.max_connections, 32u);
  EXPECT_FALSE(c.network.network_key_password);
  EXPECT_TRUE(c.network.routing_table.public_keys.empty());
  EXPECT_TRUE(c.network.routing_table.secret_keys.empty());
  EXPECT_EQ(c.network.routing_table.bootstrap, (std::vector<std::string>{std::string(kDefaultBootstrapHost)}));
  // The count is asserted before the loop, because a loop over an empty list would pass without
  // checking anything.
  ASSERT_EQ(c.network.routing_table.bootstrap_keys.size(), 3u);
  for (const auto& key : c.network.routing_table.bootstrap_keys) {
    EXPECT_EQ(key.kind, CRYPTO_KIND_BRS0);
    EXPECT_EQ(key.value.size(), 32u);
  }
  EXPECT_EQ(c.network.rpc.default_route_hop_count, 1u);
  EXPECT_EQ(c.network.dht.local_subkey_cache_size, 1024u);
  EXPECT_EQ(c.network.dht.remote_subkey_cache_size, 128u);
  EXPECT_EQ(c.network.dht.remote_max_records, 128u);
  EXPECT_EQ(c.network.dht.remote_max_storage_space_mb, 256u);
  EXPECT_EQ(c.network.dht.max_concurrent_operations, 16u);
  // Both caches get the same memory share, so checking the value of one below covers the other.
  EXPECT_EQ(c.network.dht.local_max_subkey_cache_memory_mb, c.network.dht.remote_max_subkey_cache_memory_mb);
  // One thirty-second of the installed memory, in MiB; 256 when the host does not tell.
  const auto memory = total_physical_memory();
  // Shifting bytes right by 25 divides by 2^20 for MiB and by 32 for the share. For example 16 GiB
  // is 2^34 bytes, and 2^34 >> 25 is 2^9, or 512 MiB.
  EXPECT_EQ(c.network.dht.local_max_subkey_cache_memory_mb, memory ? static_cast<std::uint32_t>(*memory >> 25) : 256u);
  EXPECT_TRUE(c.network.address_types.empty());
  EXPECT_TRUE(c.network.upnp);
  // Compared with a filled optional, so an unset value fails just as false would.
  EXPECT_EQ(c.network.detect_address_changes, std::optional<bool>(true));
  EXPECT_EQ(c.network.tls.certificate_path, "/cfg/node/ssl/certs/server.crt");
  EXPECT_EQ(c.network.tls.private_key_path, "/cfg/node/ssl/keys/server.key");
  EXPECT_EQ(c.network.tls.connection_initial_timeout_ms, 2000u);
  EXPECT_TRUE(c.network.protocol.udp.enabled);
  EXPECT_TRUE(c.network.protocol.tcp.connect && c.network.protocol.tcp.listen);
  EXPECT_TRUE(c.network.protocol.ws.connect && c.network.protocol.ws.listen);
  EXPECT_EQ(c.network.protocol.ws.path, "ws");
  EXPECT_FALSE(c.network.protocol.ws.url);
  EXPECT_FALSE(c.network.privacy.require_inbound_relay);
  EXPECT_FALSE(c.internal);
  // The defaults have to pass validation unchanged, since the other tests rely on this tree as
  // their valid starting point.
  EXPECT_TRUE(validate_config(c));
}

// Sets or clears environment variables for one test and restores them after.
class EnvOverride {
 public:
  // Saves the present value before changing it; a null value removes the variable. Calling it
  // twice for one name is fine, as each call adds its own saved entry.
  void set(const char* name, const char* value) {
    // The pointer from getenv may be invalidated by the setenv or unsetenv below, so the text is
    // copied into saved_ first.
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores in reverse order so that the oldest value is written last. If a variable is "a" and
  // is set to "b" and then "c", the saved entries are "a", "b"; undoing them backwards writes "b"
  // and then "a".
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable did not exist and must be removed again, which differs
  // from restoring an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConfigDefaults, WithoutFoldersThePlatformDirectoryOrTheCurrentOneIsUsed) {
  {
    // Lives in its own block, so the environment is restored before the second half saves and
    // changes it again.
    EnvOverride env;
    env.set("XDG_DATA_HOME", nullptr);
    // Both variables have to be gone: with neither a data folder nor a home folder to go by, the
    // paths start at the current directory.
    env.set("HOME", nullptr);
    const BriselConfig c = new_default_config("zantle", "Zantle", "org");
    EXPECT_EQ(c.protected_store.directory, "./protected_store");
    EXPECT_EQ(c.table_store.directory, "./table_store");
    EXPECT_EQ(c.block_store.directory, "./block_store");
    EXPECT_EQ(c.network.tls.certificate_path, "./ssl/certs/server.crt");
    EXPECT_EQ(c.network.tls.private_key_path, "./ssl/keys/server.key");
  }
  {
    EnvOverride env;
    // With a platform data folder the program name is added as a subfolder: "/xdg" and "zantle"
    // give "/xdg/zantle".
    env.set("XDG_DATA_HOME", "/xdg");
    const BriselConfig c = new_default_config("zantle", "Zantle", "org");
    EXPECT_EQ(c.table_store.directory, "/xdg/zantle/table_store");
    // Without an explicit config folder the TLS files land below the same platform folder as the
    // stores.
    EXPECT_EQ(c.network.tls.certificate_path, "/xdg/zantle/ssl/certs/server.crt");
  }
}

TEST(ConfigDefaults, BuiltInTuningRecordIsFilledOnceForEveryThread) {
  const BriselConfigInternal& first = builtin_internal_config();
  // Sized up front with one slot per thread, so the threads write to different elements and the
  // vector is not resized while they run.
  std::vector<const BriselConfigInternal*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, because the loop goes on changing i while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &builtin_internal_config(); });
  }
  // Joining first makes the writes to the slots visible to the checks below.
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &first);
  EXPECT_EQ(first.network.rpc.timeout_ms, 5000u);
  // The validator asks for at least twice the rpc timeout, and 2 * 5000 = 10000 meets that
  // exactly. Raising the built-in rpc timeout alone would make this record fail its own rules.
  EXPECT_EQ(first.network.dht.get_value_timeout_ms, 2 * first.network.rpc.timeout_ms);
  EXPECT_EQ(first.network.dht.set_value_timeout_ms, 2 * first.network.rpc.timeout_ms);
  EXPECT_EQ(first.network.rpc.max_timestamp_behind_ms, std::optional<std::uint32_t>(10000));
  EXPECT_EQ(first.network.max_connections_per_ip6_prefix_size, 56u);
  EXPECT_EQ(first.network.dht.member_transaction_limit, 1u);
  EXPECT_EQ(first.network.protocol.udp.socket_pool_size, 0u);
}

TEST(ConfigPrintable, PasswordsNeverAppearInThePrintedForms) {
  BriselConfig c = valid_config();
  // The three passwords share the prefix "hunter2", so one search finds a leak of any of them.
  c.protected_store.device_encryption_key_password = SecretString("hunter2-device");
  c.protected_store.new_device_encryption_key_password = SecretString("hunter2-new");
  c.network.network_key_password = SecretString("hunter2-network");
  SecretKey secret;
  secret.value = BareSecretKey(Bytes(32, 0x5a));
  typed_key_group_add(c.network.routing_table.secret_keys, secret);

  const std::string printed = debug_string(c);
  // The startup options print the tree too, so that route is searched for secrets as well.
  const std::string options = debug_string(BriselStartupOptions{UpdateCallback{}, std::make_shared<BriselConfig>(c)});
  for (const std::string& text : {printed, options}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // Searches for the key in its text encoding, the form in which a leaked key would be readable.
    EXPECT_EQ(text.find(bare_key_to_text(secret.value.view())), std::string::npos) << text;
  }
  // These checks guard against passing by leaving the fields out. This text can match the plain
  // password field only, because the optional one puts "Some(" before the placeholder.
  EXPECT_NE(printed.find("device_encryption_key_password: <redacted>"), std::string::npos);
  EXPECT_NE(printed.find("new_device_encryption_key_password: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(printed.find("network_key_password: Some(<redacted>)"), std::string::npos);
  // The group still shows how many keys it holds, with the type name in place of each key.
  EXPECT_NE(printed.find("secret_keys: SecretKeyGroup { items: [SecretKey] }"), std::string::npos);

  // A copy of the tree carries the secrets along.
  BriselConfig copy = c;
  // Hiding applies to printing alone: the copy keeps the real password, which a node started from
  // a copied tree depends on.
  EXPECT_EQ(copy.protected_store.device_encryption_key_password.view(), "hunter2-device");
  EXPECT_EQ(copy, c);
}

TEST(ConfigPrintable, TreeFormNamesEveryFieldInOrder) {
  BriselConfig c = valid_config();
  // Cut down to one key so that the expected list is a single debug_form without separators.
  c.network.routing_table.bootstrap_keys.resize(1);
  const std::string printed = debug_string(c);
  // The member namespace_ is printed as "namespace", without the underscore. The test pins the
  // exact text, so adding, renaming or moving a field near the start shows up here.
  EXPECT_TRUE(printed.starts_with("BriselConfig { program_name: \"zantle\", namespace: \"\", capabilities: "
                                  "BriselConfigCapabilities { disable: [] }, protected_store: "
                                  "BriselConfigProtectedStore { allow_insecure_fallback: false, "
                                  "always_use_insecure_storage: false, directory: \"/data/node/protected_store\", "
                                  "delete: false,"))
      << printed;
  // The expected text is built with the key's own printer, so this checks that the key is embedded
  // unchanged and not how a key looks.
  EXPECT_NE(printed.find("bootstrap_keys: [" + debug_form(c.network.routing_table.bootstrap_keys[0]) + "]"),
            std::string::npos);
  EXPECT_NE(printed.find("udp: BriselConfigUDP { enabled: true, listen_address: \"\", public_address: None }"),
            std::string::npos);
  EXPECT_NE(printed.find("detect_address_changes: Some(true)"), std::string::npos);
  EXPECT_TRUE(printed.ends_with("privacy: BriselConfigPrivacy { require_inbound_relay: false } }, internal: None }"))
      << printed;

  const std::string options = debug_string(BriselStartupOptions{UpdateCallback{}, std::make_shared<BriselConfig>(c)});
  // The options print under the label "BriselConfig" with the tree nested inside; the update
  // callback is not shown, and ".." takes its place.
  EXPECT_EQ(options, "BriselConfig { config: " + printed + ", .. }");
}

}  // namespace
}  // namespace brisel
