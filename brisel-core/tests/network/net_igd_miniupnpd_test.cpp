// The UPnP port-mapping manager against a real gateway daemon (miniupnpd) in two network
// namespaces made here: the node's side and a gateway namespace, joined by a veth pair, with no
// uplink. The manager's runtime thread enters the node's namespace, and its gateway requests run on
// threads that join the caller's namespace, so no SSDP datagram leaves the test's namespaces. The
// local-address choice aims at the gateway's LAN address (the node's side has no default route).
// Needs root (CI runs as root); skips elsewhere.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/igd_manager.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/tests/miniupnpd_gateway.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using IgdTickResult = Result<bool, std::string>;

using testing::NetnsHarness;
using igd_testing::MiniupnpdGateway;

class NativeIgdMiniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *why << " (runs in CI as root)";
    if (auto tool = MiniupnpdGateway::missing_tool()) GTEST_SKIP() << *tool << " is not installed";
    // Node 10.232.0.2 <-> gateway LAN 10.232.0.1.
    const auto made = gateway_.make();
    if (made.made == MiniupnpdGateway::Made::Unavailable) GTEST_SKIP() << made.detail;
    ASSERT_EQ(made.made, MiniupnpdGateway::Made::Ok) << made.detail;

    // The runtime's one thread moves into the node's namespace before anything else runs there.
    const bool entered = runtime_.block_on([](std::string ns) -> boost::asio::awaitable<bool> {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) co_return false;
      const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      co_return ok && !NetnsHarness::in_host_namespace();
    }(gateway_.client_namespace()));
    ASSERT_TRUE(entered) << "the runtime thread did not enter " << gateway_.client_namespace();

    // The daemon, bounded in time by `timeout`; stopped in TearDown.
    ASSERT_TRUE(gateway_.spawn());
    // Ready once its HTTP port answers from the node's side (bounded).
    for (int i = 0; i < 100; ++i) {
      if (gateway_.listing(2).first == 0) return;
      ::poll(nullptr, 0, 100);
    }
    FAIL() << "miniupnpd did not start: " << gateway_.log_text();
  }

  void TearDown() override {
    if (igd_) runtime_.block_on(igd_->stop());
    gateway_.remove();
  }

  std::string listing() { return gateway_.listing().second; }
  // Kills the daemon itself (not the `timeout` around it): the gateway goes silent at once.
  void kill_daemon() {
    const auto failed = gateway_.kill_daemon();
    ASSERT_FALSE(failed) << *failed;
  }

  Runtime runtime_{1};
  MiniupnpdGateway gateway_{"zn3", "10.232.0", "4b2b0be3-6956-47d0-a4ea-d01d63a7ae43"};
  std::shared_ptr<IGDManager> igd_;
};

TEST_F(NativeIgdMiniupnpd, MapsThePortRenewsItInPlaceAndASilentGatewayFailsTheFullRenewal) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(5'000'000);
  IgdRouteProbe probe;
  probe.ipv4 = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.232.0.1"), 80);
  igd_ = std::make_shared<IGDManager>("ZZZ0", IGDManagerOptions{system_igd_client(probe), [clock] { return clock->load(); }});
  runtime_.block_on([](std::shared_ptr<IGDManager> m) -> boost::asio::awaitable<void> {
    m->start();
    co_return;
  }(igd_));
  igd_->probe(AddressType::IPV4);
  const IpAddr local = boost::asio::ip::make_address("10.232.0.2");
  // The search waits at most 3 s per datagram; the knowledge lands when the query ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!igd_->gateway_external_addr(local) && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 20);
  ASSERT_EQ(igd_->gateway_external_addr(local), std::optional<IpAddr>(boost::asio::ip::make_address("11.0.0.1")));

  const auto mapped = runtime_.block_on(igd_->map_port(LowLevelProtocolType::UDP, AddressType::IPV4, 5150));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->address.to_string(), "11.0.0.1");
  const std::string entry = fmt::format("UDP {}->10.232.0.2:5150  'ZZZ0 map UDP for port 5150'", mapped->port);
  EXPECT_NE(listing().find(entry), std::string::npos) << listing();

  // The renewal 60 s on maps the same external port again.
  clock->fetch_add(60'000'000);
  EXPECT_EQ(runtime_.block_on(igd_->tick()), IgdTickResult(true));
  const PortMapKey key{LowLevelProtocolType::UDP, AddressType::IPV4, 5150};
  EXPECT_EQ(igd_->port_maps().at(key).mapped_port, mapped->port);
  EXPECT_EQ(igd_->port_maps().at(key).timestamp, clock->load());
  EXPECT_NE(listing().find(entry), std::string::npos);

  // The daemon dies; when the lease has lapsed the full renewal cannot map anything.
  kill_daemon();
  clock->fetch_add(120'000'000);
  LogCapture logs;
  EXPECT_EQ(runtime_.block_on(igd_->tick()), IgdTickResult(false));
  EXPECT_TRUE(igd_->port_maps().empty());
  bool logged = false;
  for (const auto& m : logs.messages("net")) logged = logged || m.rfind("failed to full-renew mapped port ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace brisel
