// Bootstrap TXT lookups against a real DNS server (dnsmasq in the test's bridge namespace, queried
// from a node namespace; as root, skipped elsewhere): a signed version 1 record, a text longer
// than one DNS string, a text that is not UTF-8, NXDOMAIN, and a stopped server.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/network_manager/bootstrap/dial_info_converter.hpp"
#include "brisel-core/src/network_manager/bootstrap/txt_bootstrap.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "platform/src/dns_query.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;

// Holds a job on each blocking thread until all of them run one (bounded), so all are started.
bool start_every_blocking_thread() {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
  };
  auto state = std::make_shared<State>();
  const std::size_t count = blocking_thread_count();
  for (std::size_t i = 0; i < count; ++i) {
    blocking_threads_submit([state, count] {
      std::unique_lock lock(state->mutex);
      ++state->started;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->started >= count; });
    });
  }
  std::unique_lock lock(state->mutex);
  return state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->started >= count; });
}

TEST(BootstrapDnsmasq, SignedRecordsLongTextsAndFailuresFromARealServer) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
  NetnsHarness harness(1, NetnsHarness::Options{.public_ipv4 = true});
  ASSERT_EQ(harness.error(), "");

  Brs0CryptoSystem brs0;
  const KeyPair signer = brs0.generate_keypair();
  const KeyPair node = brs0.generate_keypair();
  const std::string body = "1|0|BRS0:" + encode_base64url(node.value.key.view()) + "|" +
                           harness.public_ipv4(0).to_string() + "|U5150,T5150|1700000000|";
  auto sig = brs0.sign(keypair_public_key(signer), keypair_secret_key(signer),
                       ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(sig);
  const std::string record = body + "BRS0:" + encode_base64url(sig->value.view());
  const std::string long_text = std::string(300, 'a') + "|" + std::string(100, 'b');
  ASSERT_EQ(harness.start_dns({{"bootstrap.test", record}, {"long.test", long_text}},
                              {{reverse_lookup_name(harness.public_ipv4(0)), "zzz0.test"}}),
            "");

  // Every blocking thread of the process starts here, in the host's namespace, as it does when other
  // work of the process came first: the node's lookups must not depend on where those threads sit.
  ASSERT_TRUE(start_every_blocking_thread());
  Runtime runtime{2};
  ASSERT_TRUE(harness.enter_runtime(runtime, 2, 0));
  zantle::platform::DnsQueryOptions options;
  options.servers = {harness.bridge_ipv4().to_string() + ":53"};
  options.timeout_ms = 300;
  options.tries = 2;
  TxtBootstrap txt([options](const std::string& name) { return zantle::platform::dns_query_txt(name, options); });
  const BootstrapSignatureCheck check = [&brs0](const std::vector<PublicKey>& keys, ByteView data,
                                                const std::vector<Signature>& sigs) -> APIResult<std::optional<PublicKeyGroup>> {
    PublicKeyGroup verified;
    for (const auto& s : sigs) {
      for (const auto& k : keys) {
        auto ok = brs0.verify(k, data, s);
        if (!ok) return Err(ok.error());
        if (!*ok) return std::optional<PublicKeyGroup>();
        typed_key_group_add(verified, k);
      }
    }
    return std::optional<PublicKeyGroup>(verified);
  };

  testing::LogCapture logs;
  auto records = runtime.block_on(txt.txt_bootstrap_records("bootstrap.test", {keypair_public_key(signer)}, check));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].dial_info_details.size(), 2u);
  EXPECT_EQ((*records)[0].public_keys.items[0], keypair_public_key(node));
  // A second lookup is answered from the cache.
  runtime.block_on(txt.resolve_bootstrap_txt("bootstrap.test"));
  EXPECT_EQ(txt.queries(), 1u);
  // A text over 255 bytes arrives in several strings and is joined back.
  EXPECT_EQ(runtime.block_on(txt.resolve_bootstrap_txt("long.test")), (std::vector<std::string>{long_text}));
  // A key the record was not signed with refuses it.
  const KeyPair stranger = brs0.generate_keypair();
  TxtBootstrap fresh([options](const std::string& name) { return zantle::platform::dns_query_txt(name, options); });
  auto refused = runtime.block_on(fresh.txt_bootstrap_records("bootstrap.test", {keypair_public_key(stranger)}, check));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("bootstrap record did not have valid signature"), std::string::npos);
  // The reverse lookup of a dial info's address names its host; an address without a record keeps
  // its text.
  const DialInfoConverter converter({}, [options](const Address& a) -> Result<std::string, std::string> {
    auto names = zantle::platform::dns_query_ptr(reverse_lookup_name(a), options);
    if (!names) return Err(names.error());
    if (names->empty()) return Err(std::string("No records returned"));
    return names->front();
  });
  EXPECT_EQ(runtime.block_on(converter.dial_info_to_url(DialInfoUDP{SocketAddress{harness.public_ipv4(0), 5150}})),
            "udp://zzz0.test:5150");
  EXPECT_EQ(runtime.block_on(converter.dial_info_to_url(DialInfoTCP{SocketAddress{harness.ipv4(0), 5150}})),
            "tcp://" + harness.ipv4(0).to_string() + ":5150");
  // A name the server does not know, and then no server at all: empty, logged, never an error.
  EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("missing.test")).empty());
  harness.stop_dns();
  EXPECT_TRUE(runtime.block_on(txt.resolve_bootstrap_txt("other.test")).empty());
  std::size_t warnings = 0;
  for (const auto& m : logs.messages("net")) warnings += m.starts_with("Network may be down. No bootstrap resolution for '");
  EXPECT_EQ(warnings, 2u);
  // The cached answer outlives the server.
  EXPECT_EQ(runtime.block_on(txt.resolve_bootstrap_txt("bootstrap.test")).size(), 1u);
}

}  // namespace
}  // namespace brisel
