#include <gtest/gtest.h>

#include <cstdio>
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

// The listing agrees with what `ip -j addr` reports: names, loopback flags, addresses, prefixes
// and whether a lifetime is limited.
TEST(NetifAdapters, ListingMatchesIpAddr) {
  const std::string json = run("ip -j addr 2>/dev/null");
  if (json.empty()) GTEST_SKIP() << "the ip tool is not available";
  const auto reported = nlohmann::json::parse(json);

  auto adapters = read_adapter_addresses();
  ASSERT_TRUE(adapters.has_value()) << adapters.error().to_string();
  const auto interfaces = host_interfaces_of(*adapters);

  using Row = std::tuple<std::string, std::string, unsigned, bool>;
  std::set<Row> expected, actual;
  for (const auto& link : reported) {
    const std::string name = link.at("ifname");
    ASSERT_TRUE(interfaces.contains(name)) << name;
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
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace brisel
