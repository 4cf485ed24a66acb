// The UPnP client against a real gateway daemon (miniupnpd) in two network namespaces made here:
// a client namespace and a gateway namespace joined by a veth pair, with no uplink. The client
// side runs on a thread that has entered the client namespace, so no SSDP datagram ever leaves
// the namespaces. Needs root (CI runs as root); skips elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/igd/igd.hpp"

extern char** environ;

namespace brisel {
namespace {

// Runs a command through /bin/sh and returns its exit status and output.
std::pair<int, std::string> sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have_tool(const char* name) { return sh(std::string("command -v ") + name).first == 0; }

// A UDP socket joined to the SSDP group on the client's address; -1 when that fails.
int ssdp_listener() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(1900);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group{};
  ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  ::inet_pton(AF_INET, "10.231.0.2", &group.imr_interface);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits, bounded, for an SSDP "alive" announcement on `fd`.
bool wait_for_announcement(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    std::array<char, 2048> packet{};
    const ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
    if (n > 0 && std::string(packet.data(), static_cast<std::size_t>(n)).find("ssdp:alive") != std::string::npos) {
      return true;
    }
  }
}

class IgdMiniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces (runs in CI as root)";
    for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc"}) {
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string id = std::to_string(::getpid());
    gw_ = "zh2gw" + id;
    cl_ = "zh2cl" + id;
    dir_ = ::testing::TempDir() + "igd_" + id;
    sh("mkdir -p " + dir_);
    if (auto [rc, out] = sh("ip netns add " + gw_); rc != 0) {
      GTEST_SKIP() << "cannot create network namespaces here: " << out;
    }
    made_ = true;
    const std::string v0 = "zc" + id, v1 = "zg" + id, e0 = "ze" + id, e1 = "zf" + id;
    // Client 10.231.0.2 <-> gateway LAN 10.231.0.1. The gateway's external side is a veth
    // pair inside the gateway namespace alone: the daemon refuses reserved or private external
    // addresses, so it carries 11.0.0.1, which exists only there and is never sent to.
    const std::vector<std::string> steps = {
        "ip netns add " + cl_,
        // Made inside the namespaces: the host's own interface list never changes.
        "ip -n " + cl_ + " link add " + v0 + " type veth peer name " + v1 + " netns " + gw_,
        "ip -n " + cl_ + " addr add 10.231.0.2/24 dev " + v0,
        "ip -n " + cl_ + " link set " + v0 + " up",
        "ip -n " + cl_ + " link set lo up",
        "ip -n " + cl_ + " route add 224.0.0.0/4 dev " + v0,
        "ip -n " + gw_ + " addr add 10.231.0.1/24 dev " + v1,
        "ip -n " + gw_ + " link set " + v1 + " up",
        "ip -n " + gw_ + " link set lo up",
        "ip -n " + gw_ + " link add " + e0 + " type veth peer name " + e1,
        "ip -n " + gw_ + " addr add 11.0.0.1/24 dev " + e0,
        "ip -n " + gw_ + " link set " + e0 + " up",
        "ip -n " + gw_ + " link set " + e1 + " up",
    };
    for (const auto& step : steps) {
      auto [rc, out] = sh(step);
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
              "uuid=4b2b0be3-6956-47d0-a4ea-d01d63a7ae42\nlease_file="
           << dir_ << "/leases\n"
           << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
              "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
              "allow 1024-65535 10.231.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    }
    auto [nrc, nout] = sh("ip netns exec " + gw_ + " nft -f " + dir_ + "/rules.nft");
    ASSERT_EQ(nrc, 0) << nout;

    // The daemon announces itself by multicast once its HTTP and SSDP sockets are open; the
    // client namespace listens for that first announcement, which is when a search can succeed.
    int announcements = -1;
    in_client_namespace([&] { announcements = ssdp_listener(); });
    ASSERT_GE(announcements, 0) << "cannot listen for SSDP announcements";
    // The daemon, bounded in time by `timeout`; stopped by its pid in TearDown.
    const std::string log = dir_ + "/miniupnpd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string conf = dir_ + "/miniupnpd.conf", pidfile = dir_ + "/miniupnpd.pid";
    std::vector<std::string> args = {"ip", "netns", "exec", gw_, "timeout", "120", "miniupnpd", "-f", conf,
                                     "-d", "-P", pidfile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&daemon_, "ip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const bool started = wait_for_announcement(announcements, std::chrono::seconds(10));
    ::close(announcements);
    if (started) return;
    FAIL() << "miniupnpd did not start: " << sh("cat " + log).second;
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
    if (made_) {
      sh("ip netns del " + cl_);
      sh("ip netns del " + gw_);
      sh("rm -rf " + dir_);
    }
  }

  // Runs `f` on a thread that has entered the client namespace (setns acts on the calling thread).
  template <class F>
  void in_client_namespace(F f) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + cl_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

  std::string gw_, cl_, dir_;
  bool made_ = false;
  pid_t daemon_ = -1;
};

TEST_F(IgdMiniupnpd, DiscoversGatewayAndMapsPorts) {
  in_client_namespace([&] {
    auto options = IgdSearchOptions::ipv4(3000);
    options.bind_address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.231.0.2"), 0);
    auto gateway = search_igd_gateway(options);
    ASSERT_TRUE(gateway.has_value()) << gateway.error().text;
    EXPECT_EQ(gateway->address, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.231.0.1"), 5000));
    EXPECT_EQ(gateway->description_path, "/rootDesc.xml");
    ASSERT_TRUE(gateway->control_schema.contains("AddPortMapping"));
    ASSERT_TRUE(gateway->control_schema.contains("DeletePortMapping"));

    auto external = get_external_ip_address(*gateway);
    ASSERT_TRUE(external.has_value()) << external.error().text;
    EXPECT_EQ(*external, boost::asio::ip::make_address("11.0.0.1"));

    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("10.231.0.2"), 40000);
    // Values are escaped in the SOAP body: a description cannot smuggle in other arguments.
    const std::string hostile = "x</NewPortMappingDescription><NewInternalClient>10.231.0.9</NewInternalClient>";
    auto added = add_port_mapping(*gateway, IgdProtocol::UDP, 40001, local, 3600, hostile);
    ASSERT_TRUE(added.has_value()) << added.error().text;
    auto any = add_any_port_mapping(*gateway, IgdProtocol::TCP, local, 3600, "brisel any");
    ASSERT_TRUE(any.has_value()) << any.error().text;
    EXPECT_GE(*any, 1024);

    // The daemon's own client confirms both mappings. (This daemon keeps the description's
    // entity references as received.)
    auto [rc, listing] = sh("timeout 20 upnpc -u http://10.231.0.1:5000/rootDesc.xml -l");
    EXPECT_EQ(rc, 0) << listing;
    EXPECT_NE(listing.find("UDP 40001->10.231.0.2:40000 'x&lt;/NewPortMappingDescription&gt;"), std::string::npos)
        << listing;
    EXPECT_EQ(listing.find("10.231.0.9:"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TCP " + std::to_string(*any) + "->10.231.0.2:40000 'brisel any'"), std::string::npos)
        << listing;

    // A mapping of the same external port to another client is refused by the gateway.
    const boost::asio::ip::tcp::endpoint other(boost::asio::ip::make_address("10.231.0.3"), 40000);
    auto conflict = add_port_mapping(*gateway, IgdProtocol::UDP, 40001, other, 3600, "other");
    ASSERT_FALSE(conflict.has_value());
    EXPECT_TRUE(conflict.error().upnp_code.has_value()) << conflict.error().text;
    EXPECT_EQ(conflict.error().text.rfind("upnp error ", 0), 0u) << conflict.error().text;

    auto deleted = delete_port_mapping(*gateway, IgdProtocol::UDP, 40001);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text;
    auto deleted_any = delete_port_mapping(*gateway, IgdProtocol::TCP, *any);
    ASSERT_TRUE(deleted_any.has_value()) << deleted_any.error().text;

    auto [rc2, after] = sh("timeout 20 upnpc -u http://10.231.0.1:5000/rootDesc.xml -l");
    EXPECT_EQ(rc2, 0) << after;
    EXPECT_EQ(after.find("40001->"), std::string::npos) << after;
  });
}

TEST_F(IgdMiniupnpd, SearchWithoutGatewayTimesOut) {
  // The gateway answers only on its LAN side; a search bound to loopback finds nothing.
  in_client_namespace([&] {
    auto options = IgdSearchOptions::ipv4(300);
    options.bind_address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    options.target = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1900);
    auto gateway = search_igd_gateway(options);
    ASSERT_FALSE(gateway.has_value());
    EXPECT_EQ(gateway.error().text.rfind("no gateway found: ", 0), 0u) << gateway.error().text;
  });
}

}  // namespace
}  // namespace brisel
