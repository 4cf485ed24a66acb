// The UPnP port-mapping manager against a real gateway daemon (miniupnpd) in two network
// namespaces made here: the node's side and a gateway namespace, joined by a veth pair, with no
// uplink. The manager's runtime thread enters the node's namespace, and its gateway requests run on
// threads that join the caller's namespace, so no SSDP datagram leaves the test's namespaces. The
// local-address choice aims at the gateway's LAN address (the node's side has no default route).
// Needs root (CI runs as root); skips elsewhere.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/igd_manager.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-tools/src/runtime.hpp"

extern char** environ;

namespace brisel {
namespace {

using testing::LogCapture;
using IgdTickResult = Result<bool, std::string>;

using testing::NetnsHarness;

class NativeIgdMiniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *why << " (runs in CI as root)";
    for (const char* tool : {"nft", "miniupnpd", "upnpc", "timeout"}) {
      if (NetnsHarness::sh(std::string("command -v ") + tool).first != 0) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string id = std::to_string(::getpid());
    gw_ = "zn3gw" + id;
    cl_ = "zn3cl" + id;
    dir_ = ::testing::TempDir() + "nigd_" + id;
    NetnsHarness::sh("mkdir -p " + dir_);
    if (auto [rc, out] = NetnsHarness::sh("ip netns add " + gw_); rc != 0) {
      GTEST_SKIP() << "cannot create network namespaces here: " << out;
    }
    made_gw_ = true;
    const std::string v0 = "zm" + id, v1 = "zn" + id, e0 = "zo" + id, e1 = "zp" + id;
    // Node 10.232.0.2 <-> gateway LAN 10.232.0.1. The external side is a veth pair inside the gateway
    // namespace alone, with 11.0.0.1 (the daemon refuses private external addresses).
    const std::vector<std::string> steps = {
        "ip netns add " + cl_,
        "ip -n " + cl_ + " link add " + v0 + " type veth peer name " + v1 + " netns " + gw_,
        "ip -n " + cl_ + " addr add 10.232.0.2/24 dev " + v0,
        "ip -n " + cl_ + " link set " + v0 + " up",
        "ip -n " + cl_ + " link set lo up",
        "ip -n " + cl_ + " route add 224.0.0.0/4 dev " + v0,
        "ip -n " + gw_ + " addr add 10.232.0.1/24 dev " + v1,
        "ip -n " + gw_ + " link set " + v1 + " up",
        "ip -n " + gw_ + " link set lo up",
        "ip -n " + gw_ + " link add " + e0 + " type veth peer name " + e1,
        "ip -n " + gw_ + " addr add 11.0.0.1/24 dev " + e0,
        "ip -n " + gw_ + " link set " + e0 + " up",
        "ip -n " + gw_ + " link set " + e1 + " up",
    };
    made_cl_ = true;
    for (const auto& step : steps) {
      auto [rc, out] = NetnsHarness::sh(step);
      ASSERT_EQ(rc, 0) << step << ": " << out;
    }
    {
      std::ofstream nft(dir_ + "/rules.nft");
      nft << "table inet filter {\n"
             "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
             "  chain miniupnpd { }\n"
             "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
             "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
             "  chain prerouting_miniupnpd { }\n"
             "  chain postrouting_miniupnpd { }\n"
             "}\n";
      std::ofstream conf(dir_ + "/miniupnpd.conf");
      conf << "ext_ifname=" << e0 << "\nlistening_ip=" << v1
           << "\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
              "uuid=4b2b0be3-6956-47d0-a4ea-d01d63a7ae43\nlease_file="
           << dir_ << "/leases\n"
           << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
              "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
              "allow 1024-65535 10.232.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    }
    auto [nrc, nout] = NetnsHarness::sh("ip netns exec " + gw_ + " nft -f " + dir_ + "/rules.nft");
    ASSERT_EQ(nrc, 0) << nout;

    // The runtime's one thread moves into the node's namespace before anything else runs there.
    const bool entered = runtime_.block_on([](std::string ns) -> boost::asio::awaitable<bool> {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) co_return false;
      const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      co_return ok && !NetnsHarness::in_host_namespace();
    }(cl_));
    ASSERT_TRUE(entered) << "the runtime thread did not enter " << cl_;

    // The daemon, bounded in time by `timeout`; stopped in TearDown.
    const std::string log = dir_ + "/miniupnpd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string conf = dir_ + "/miniupnpd.conf";
    pidfile_ = dir_ + "/miniupnpd.pid";
    std::vector<std::string> args = {"ip", "netns", "exec", gw_, "timeout", "120", "miniupnpd", "-f", conf,
                                     "-d", "-P", pidfile_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&daemon_, "ip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once its HTTP port answers from the node's side (bounded).
    for (int i = 0; i < 100; ++i) {
      if (NetnsHarness::sh("ip netns exec " + cl_ + " timeout 2 upnpc -u http://10.232.0.1:5000/rootDesc.xml -l")
              .first == 0) {
        return;
      }
      ::poll(nullptr, 0, 100);
    }
    FAIL() << "miniupnpd did not start: " << NetnsHarness::sh("cat " + log).second;
  }

  void TearDown() override {
    if (igd_) runtime_.block_on(igd_->stop());
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
    if (made_cl_) NetnsHarness::sh("ip netns del " + cl_);
    if (made_gw_) NetnsHarness::sh("ip netns del " + gw_);
    NetnsHarness::sh("rm -rf " + dir_);
  }

  std::string listing() {
    return NetnsHarness::sh("ip netns exec " + cl_ + " timeout 20 upnpc -u http://10.232.0.1:5000/rootDesc.xml -l")
        .second;
  }
  // Kills the daemon itself (not the `timeout` around it): the gateway goes silent at once.
  void kill_daemon() {
    const auto [rc, pid] = NetnsHarness::sh("cat " + pidfile_);
    ASSERT_EQ(rc, 0) << pid;
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
    daemon_ = -1;
  }

  Runtime runtime_{1};
  std::string gw_, cl_, dir_, pidfile_;
  bool made_gw_ = false, made_cl_ = false;
  pid_t daemon_ = -1;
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
