// The UPnP client against a real gateway daemon (miniupnpd) in two network namespaces made here:
// a client namespace and a gateway namespace joined by a veth pair, with no uplink. The client
// side runs on a thread that has entered the client namespace, so no SSDP datagram ever leaves
// the namespaces. Needs root (CI runs as root); skips elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/igd/igd.hpp"
#include "brisel-tools/tests/miniupnpd_gateway.hpp"

namespace brisel {
namespace {

using igd_testing::MiniupnpdGateway;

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
    if (auto tool = MiniupnpdGateway::missing_tool()) GTEST_SKIP() << *tool << " is not installed";
    const auto made = gateway_.make();
    if (made.made == MiniupnpdGateway::Made::Unavailable) GTEST_SKIP() << made.detail;
    ASSERT_EQ(made.made, MiniupnpdGateway::Made::Ok) << made.detail;

    // The daemon announces itself by multicast once its HTTP and SSDP sockets are open; the
    // client namespace listens for that first announcement, which is when a search can succeed.
    int announcements = -1;
    in_client_namespace([&] { announcements = ssdp_listener(); });
    ASSERT_GE(announcements, 0) << "cannot listen for SSDP announcements";
    // The daemon, bounded in time by `timeout`; stopped in TearDown.
    ASSERT_TRUE(gateway_.spawn());
    const bool started = wait_for_announcement(announcements, std::chrono::seconds(10));
    ::close(announcements);
    if (started) return;
    FAIL() << "miniupnpd did not start: " << gateway_.log_text();
  }

  void TearDown() override { gateway_.remove(); }

  // Runs `f` on a thread that has entered the client namespace (setns acts on the calling thread).
  template <class F>
  void in_client_namespace(F f) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + gateway_.client_namespace()).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

  MiniupnpdGateway gateway_{"zh2", "10.231.0", "4b2b0be3-6956-47d0-a4ea-d01d63a7ae42"};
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

    // The daemon's own client confirms both mappings, to this client alone.
    auto [rc, listing] = igd_testing::gateway_sh("timeout 20 upnpc -u http://10.231.0.1:5000/rootDesc.xml -l");
    EXPECT_EQ(rc, 0) << listing;
    EXPECT_NE(listing.find("UDP 40001->10.231.0.2:40000 "), std::string::npos) << listing;
    EXPECT_EQ(listing.find("10.231.0.9:"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TCP " + std::to_string(*any) + "->10.231.0.2:40000 "), std::string::npos) << listing;
    // What the daemon read of each request, logged before it answered: the whole description as
    // one value (entity references kept as received). Its listing is no witness of the
    // descriptions: on a busy machine it now and then lists a mapping it logged with its
    // description as having none.
    const std::string daemon_log = gateway_.log_text();
    EXPECT_NE(daemon_log.find("AddPortMapping: ext port 40001 to 10.231.0.2:40000 protocol UDP for: "
                              "x&lt;/NewPortMappingDescription&gt;&lt;NewInternalClient&gt;10.231.0.9&lt;/"
                              "NewInternalClient&gt; leaseduration=3600"),
              std::string::npos)
        << daemon_log;
    EXPECT_NE(daemon_log.find("redirecting port " + std::to_string(*any) + " to 10.231.0.2:40000 protocol TCP for: brisel any\n"),
              std::string::npos)
        << daemon_log;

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

    auto [rc2, after] = igd_testing::gateway_sh("timeout 20 upnpc -u http://10.231.0.1:5000/rootDesc.xml -l");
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
