#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "brisel-tools/src/network_interfaces/adapters.hpp"

namespace brisel {
namespace {

std::string run(const char* command) {
  std::string out;
  FILE* p = ::popen(command, "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

unsigned prefix_of(const IfAddress& a) {
  const std::string text = a.to_string();
  return static_cast<unsigned>(std::stoul(text.substr(text.rfind('/') + 1)));
}

using Row = std::tuple<std::string, std::string, unsigned, bool>;

// Reads both listings once; other processes may add or remove interfaces in between.
void compare_once(std::set<Row>& expected, std::set<Row>& actual) {
  const std::string json = run("ip -j addr 2>/dev/null");
  if (json.empty()) GTEST_SKIP() << "the ip tool is not available";
  const auto reported = nlohmann::json::parse(json);

  auto adapters = read_adapter_addresses();
  ASSERT_TRUE(adapters.has_value()) << adapters.error().to_string();
  const auto interfaces = host_interfaces_of(*adapters);

  for (const auto& link : reported) {
    const std::string name = link.at("ifname");
    if (!interfaces.contains(name)) {
      expected.emplace(name, "(missing)", 0, false);
      continue;
    }
    const auto& flags = link.at("flags");
    const bool loopback = std::find(flags.begin(), flags.end(), "LOOPBACK") != flags.end();
    EXPECT_EQ(interfaces.at(name).loopback, loopback) << name;
    EXPECT_EQ(interfaces.at(name).point_to_point, std::find(flags.begin(), flags.end(), "POINTOPOINT") != flags.end());
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      const std::string family = a.at("family");
      if (family != "inet" && family != "inet6") continue;
      const bool limited = a.value("valid_life_time", 4294967295ULL) != 4294967295ULL;
      expected.emplace(name, a.at("local").get<std::string>(), a.at("prefixlen").get<unsigned>(), limited);
    }
  }
  for (const auto& [name, intf] : interfaces) {
    for (const auto& e : intf.addresses) {
      auto ip = e.if_addr.ip();
      if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        ip = v6;
      }
      actual.emplace(name, ip.to_string(), prefix_of(e.if_addr), e.valid_until.has_value());
      EXPECT_EQ(if_address_network(e.if_addr).ip(), if_address_network(if_address_network(e.if_addr)).ip());
    }
  }
}

// The listing agrees with what `ip -j addr` reports: names, loopback flags, addresses, prefixes
// and whether a lifetime is limited.
TEST(NetifAdapters, ListingMatchesIpAddr) {
  std::set<Row> expected, actual;
  for (int attempt = 0; attempt < 3; ++attempt) {
    expected.clear();
    actual.clear();
    compare_once(expected, actual);
    if (IsSkipped() || HasFatalFailure() || actual == expected) break;
  }
  EXPECT_EQ(actual, expected);
}

// Address attributes and gateways, read inside a network namespace made here (root only).
TEST(NetifAdapters, AttributesAndGatewaysInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace (runs in CI as root)";
  const std::string id = std::to_string(::getpid());
  const std::string ns = "zh2if" + id, a = "zia" + id, b = "zib" + id;
  if (std::system(("ip netns add " + ns + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "cannot create namespaces";
  const std::string setup = "ip -n " + ns + " link add " + a + " type veth peer name " + b + " && ip -n " + ns +
                            " link set " + a + " up && ip -n " + ns + " link set " + b + " up && ip -n " + ns +
                            " addr add 10.77.0.2/24 dev " + a + " && ip -n " + ns + " route add default via 10.77.0.1 && ip -n " +
                            ns + " addr add 2001:db8:77::2/64 dev " + a + " nodad valid_lft 100 preferred_lft 0";
  const int rc = std::system(setup.c_str());
  std::optional<IoResult<std::vector<AdapterAddresses>>> adapters;
  const auto now_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (rc == 0) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      adapters = read_adapter_addresses();
    });
    t.join();
  }
  std::system(("ip netns del " + ns).c_str());
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(adapters.has_value() && adapters->has_value());
  const auto interfaces = host_interfaces_of(**adapters);
  ASSERT_TRUE(interfaces.contains("lo"));
  EXPECT_TRUE(interfaces.at("lo").loopback);
  const AdapterAddresses* veth = nullptr;
  for (const auto& ad : **adapters) {
    if (ad.name == a) veth = &ad;
  }
  ASSERT_NE(veth, nullptr);
  EXPECT_TRUE(veth->running);
  EXPECT_FALSE(veth->loopback);
  EXPECT_EQ(veth->gateways, std::vector<IpAddr>{boost::asio::ip::make_address("10.77.0.1")});
  bool saw_v4 = false, saw_v6 = false;
  for (const auto& e : veth->unicast) {
    if (e.if_addr.ip() == boost::asio::ip::make_address("10.77.0.2")) {
      saw_v4 = true;
      EXPECT_EQ(e.if_addr.to_string(), "10.77.0.2/24");
      EXPECT_EQ(std::get<Ifv4Addr>(e.if_addr.value).broadcast, boost::asio::ip::make_address_v4("10.77.0.255"));
      EXPECT_EQ(e.attributes, (AddressAttributes{false, false, true}));  // configured, permanent
      EXPECT_FALSE(e.valid_until.has_value());
    } else if (e.if_addr.to_string() == "2001:db8:77::2/64") {
      saw_v6 = true;
      EXPECT_EQ(e.attributes, (AddressAttributes{false, true, false}));  // limited lifetime, deprecated
      ASSERT_TRUE(e.valid_until.has_value());
      EXPECT_GE(*e.valid_until, now_s + 95);
      EXPECT_LE(*e.valid_until, now_s + 105);
    }
  }
  EXPECT_TRUE(saw_v4);
  EXPECT_TRUE(saw_v6);
}

// The change watch over a namespace made here (root only): each change of a link, an address or a
// route is reported once, and a change the listing does not show (a neighbour entry) is not.
TEST(NetifAdapters, TheChangeWatchReportsEachLinkAddressAndRouteChangeOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace (runs in CI as root)";
  const std::string id = std::to_string(::getpid());
  const std::string ns = "zh2iw" + id, a = "zwa" + id, b = "zwb" + id;
  if (std::system(("ip netns add " + ns + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "cannot create namespaces";
  struct Removal {
    std::string ns;
    ~Removal() { std::system(("ip netns del " + ns).c_str()); }
  } removal{ns};
  const std::string ip = "ip -n " + ns + " ";
  // No IPv6 link-local addresses: their duplicate detection would end with a notice of its own.
  ASSERT_EQ(std::system((ip + "link add " + a + " type veth peer name " + b + " && " + ip + "link set " + a +
                         " addrgenmode none && " + ip + "link set " + b + " addrgenmode none && " + ip + "link set " + a +
                         " up && " + ip + "link set " + b + " up")
                            .c_str()),
            0);
  // The carrier comes up a moment later, with a notice: the watch starts once both links show it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run((ip + "-o link show up 2>/dev/null | grep -c 'LOWER_UP'").c_str()) != "2\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the links did not come up";
    std::this_thread::yield();
  }
  std::optional<AdapterChangeWatch> watch;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    watch.emplace();
  });
  t.join();
  ASSERT_TRUE(watch.has_value());
  ASSERT_TRUE(watch->watching());
  EXPECT_TRUE(watch->may_have_changed()) << "nothing is known before the first listing";
  EXPECT_FALSE(watch->may_have_changed());

  struct Step {
    std::string command;
    bool reported;
    bool then_quiet = true;  // false: the kernel follows with notices of its own (the peer's carrier)
    std::string settled = {};  // a listing that shows the kernel's own follow-up work done, if any
  };
  // An IPv6 address's own notice (and its local route's) comes from kernel work that runs after the
  // command returns, only its prefix route's before: that step waits for the local route, and the
  // next step, a change under the same lock, runs only once that work is done. The neighbour step
  // comes after both, so no late notice can be taken for its own.
  const std::vector<Step> steps = {
      {"addr add 10.78.0.2/24 dev " + a, true},
      {"route add default via 10.78.0.1", true},
      {"addr add 2001:db8:78::2/64 dev " + a + " nodad", true, false, "-6 route show table local | grep -c 'local 2001:db8:78::2 '"},
      {"addr change 2001:db8:78::2/64 dev " + a + " preferred_lft 0", true},
      {"neigh add 10.78.0.9 lladdr 02:00:00:00:00:09 dev " + a, false},
      {"route del default", true},
      {"addr del 10.78.0.2/24 dev " + a, true},
      {"link set " + b + " down", true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // Otherwise the kernel queues its notice before the command returns.
    ASSERT_EQ(std::system((ip + step.command).c_str()), 0);
    if (!step.settled.empty()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (run((ip + step.settled + " 2>/dev/null").c_str()) != "1\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the kernel's work did not finish";
        std::this_thread::yield();
      }
    }
    EXPECT_EQ(watch->may_have_changed(), step.reported);
    if (step.then_quiet) {
      EXPECT_FALSE(watch->may_have_changed()) << "a change is reported once";
    }
  }
}

}  // namespace
}  // namespace brisel
