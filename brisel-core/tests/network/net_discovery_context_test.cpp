// The discovery context over a scripted network: the survey (how many answers, their order, no
// peers), each row of the class detection (direct or blocked, carrier-grade NAT, disagreeing
// answers, full cone and the restricted NATs, a forwarded port), the merge rules, and a stop.
#include <chrono>
#include <map>
#include <thread>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/discovery_context.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using testing::LogCapture;

// Turns an address literal and a port into a socket address. IPv4 is tried first; a text such as
// "3fff::1" fails that parse and is then read as IPv6.
SocketAddress dc_sa(const char* ip, std::uint16_t port) {
  auto a = Address::parse_ipv4(ip);
  if (!a) a = Address::parse_ipv6(ip);
  return SocketAddress{*a, port};
}

// Peers "p0".."pN" and what each of them says.
class DcNetwork final : public DiscoveryNetworkAPI {
 public:
  // Guards the script and the journals: the coroutines below run on the runtime's threads, while
  // asked() can be called from another thread in the middle of a run.
  std::mutex mutex;
  // How many peers exist, whether or not they answer. Zero makes find_survey_peers return an empty
  // list.
  std::size_t peer_count = 20;
  // Where a peer sees the node; a peer not listed does not answer.
  std::map<std::string, SocketAddress> seen;
  // "peer dial-info redirect" that validate; others do not.
  std::set<std::string> validates;
  // Validations that wait until `release` fires (or the run drops them).
  std::set<std::string> held;
  StopSource release;
  std::vector<std::string> status_asked;
  std::vector<std::string> validations_asked;
  std::vector<std::string> survey_asked;

  // Returns p0, p1 and so on in order, up to the smaller of the limit and peer_count. The node
  // pointer stays null, so a peer is known here by its name alone. The request is journaled with
  // its limit, which lets a test check how many peers were wanted.
  std::vector<DiscoveryPeer> find_survey_peers(ProtocolType protocol, AddressType type, std::size_t limit) override {
    std::lock_guard lock(mutex);
    survey_asked.push_back(fmt::format("{}:{} {}", protocol_type_name(protocol), address_type_name(type), limit));
    std::vector<DiscoveryPeer> out;
    for (std::size_t i = 0; i < std::min(limit, peer_count); ++i) out.push_back(DiscoveryPeer{fmt::format("p{}", i), nullptr});
    return out;
  }
  // Answers without suspending, so the lock is not held across a wait. An unlisted peer gets its
  // "Timeout" at once, and no real time passes for it.
  boost::asio::awaitable<DiscoveryStatusOutcome> request_status(const DiscoveryPeer& peer, ProtocolType,
                                                                AddressType) override {
    std::lock_guard lock(mutex);
    status_asked.push_back(peer.name);
    auto it = seen.find(peer.name);
    if (it == seen.end()) co_return DiscoveryStatusNoValue{"Timeout"};
    co_return DiscoveryStatusAnswer{"StatusA", it->second};
  }
  boost::asio::awaitable<Result<bool, std::string>> validate_dial_info(const DiscoveryPeer& peer, const DialInfo& d,
                                                                       bool redirect) override {
    const std::string key = fmt::format("{} {} {}", peer.name, dial_info_to_string(d), redirect);
    StopToken wait;
    bool hold = false;
    bool ok = false;
    {
      std::lock_guard lock(mutex);
      // Journaled before any waiting, so a held check already counts in asked(). The stop test
      // relies on this to know that both checks have begun.
      validations_asked.push_back(key);
      hold = held.contains(key);
      ok = validates.contains(key);
      wait = release.token();
    }
    // The wait happens after the lock is released. Waiting with it held would block asked() and
    // the other check. The answer was read before the wait, so changing `validates` later does not
    // alter it.
    if (hold) co_await wait.wait();
    co_return ok;
  }
  // Returns a sorted copy, because the checks can run side by side and arrive in either order.
  // Expected lists therefore have to be written in sorted order too.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    auto v = validations_asked;
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Hands back the context along with the result, so that a test can still read external_info()
// after the run.
struct DcRun {
  std::optional<DetectionResult> result;
  std::shared_ptr<DiscoveryContext> context;
};

// Runs a whole discovery to its end and blocks the calling thread meanwhile. By default it asks
// about UDP over IPv4 with local port 5150 and a default-made stop token.
DcRun dc_discover(Runtime& runtime, const std::shared_ptr<DcNetwork>& network, std::vector<const char*> intf,
                  DiscoveryContextConfig config = {5150, ProtocolType::UDP, AddressType::IPV4}, StopToken stop = {}) {
  DiscoveryContextParams p;
  p.network = network;
  p.config = config;
  // Port 0 is a filler, since just the address part is kept.
  for (const char* a : intf) p.intf_addrs.push_back(dc_sa(a, 0).address);
  p.ws_path = "ws";
  p.stop_token = std::move(stop);
  auto ctx = std::make_shared<DiscoveryContext>(std::move(p));
  auto result = runtime.block_on(ctx->discover());
  return DcRun{std::move(result), ctx};
}

std::string dc_text(const std::optional<DetectionResult>& r) {
  if (!r) return "none";
  std::string types;
  for (AddressType t : {AddressType::IPV6, AddressType::IPV4}) {
    if (r->external_address_types.contains(t)) types += std::string(address_type_name(t)) + " ";
  }
  if (r->ddi.symmetric_nat()) return "SymmetricNAT " + types;
  return fmt::format("{} {} {}", dial_info_class_name(r->ddi.detected->class_),
                     dial_info_to_string(r->ddi.detected->dial_info), types);
}

TEST(Discovery, SurveyNeedsFiveAnswersAndSortsThem) {
  Runtime runtime{2};
  {
    // Exactly five of twenty answer: success, five entries, local port first among equal addresses.
    auto net = std::make_shared<DcNetwork>();
    // The index is multiplied by three below, so the answers come from p0, p3, p6, p9 and p12,
    // with silent peers in between that the survey has to get past.
    const std::vector<std::pair<const char*, std::uint16_t>> seen = {
        {"11.0.0.9", 7000}, {"11.0.0.9", 5150}, {"11.0.0.9", 6000}, {"3fff::1", 5150}, {"11.0.0.2", 9000}};
    for (std::size_t i = 0; i < seen.size(); ++i) net->seen[fmt::format("p{}", i * 3)] = dc_sa(seen[i].first, seen[i].second);
    DiscoveryContextParams p;
    p.network = net;
    p.config = {5150, ProtocolType::UDP, AddressType::IPV4};
    auto ctx = std::make_shared<DiscoveryContext>(std::move(p));
    LogCapture logs;
    // Calls the survey directly instead of going through discover(), so the test sees its return
    // value and the list it leaves.
    ASSERT_TRUE(runtime.block_on(ctx->discover_external_addresses()));
    std::vector<std::string> order;
    for (const auto& e : ctx->external_info()) order.push_back(socket_address_to_string(e.address) + " " + e.node.name);
    EXPECT_EQ(order, (std::vector<std::string>{"11.0.0.2:9000 p12", "11.0.0.9:5150 p3", "11.0.0.9:6000 p6",
                                               "11.0.0.9:7000 p0", "[3fff::1]:5150 p9"}));
    // A single entry shows that one request for 20 peers was enough.
    EXPECT_EQ(net->survey_asked, std::vector<std::string>{"UDP:IPV4 20"});
    EXPECT_TRUE(logs.contains("net",
                              "External Addresses (UDP:IPV4):\n    11.0.0.2:9000 <- p12\n    11.0.0.9:5150 <- p3\n    "
                              "11.0.0.9:6000 <- p6\n    11.0.0.9:7000 <- p0\n    [3fff::1]:5150 <- p9"));
    EXPECT_TRUE(logs.contains("network_result", "request_public_address p1: Timeout"));
    EXPECT_TRUE(logs.contains("network_result", "request_public_address p0: Value(StatusA)"));
  }
  {
    // Four answers: no result, and the previous list stays (empty).
    auto net = std::make_shared<DcNetwork>();
    for (int i = 0; i < 4; ++i) net->seen[fmt::format("p{}", i)] = dc_sa("11.0.0.9", 5150);
    LogCapture logs;
    auto run = dc_discover(runtime, net, {"10.0.0.5"});
    EXPECT_FALSE(run.result.has_value());
    EXPECT_TRUE(run.context->external_info().empty());
    EXPECT_TRUE(logs.contains("net", "not enough peers (4<5) responded with an external address for type UDP:IPV4"));
    // All 20 peers were asked before the survey gave up, so the four answers did not end it early.
    EXPECT_EQ(net->status_asked.size(), 20u);
    // Without enough answers the run stops before the class detection, and no validation is
    // requested.
    EXPECT_TRUE(net->asked().empty());
  }
  {
    // Every peer answers: only five are kept.
    auto net = std::make_shared<DcNetwork>();
    // Ports 6000 to 6019 make the twenty answers distinct, so a list of five cannot come from
    // equal answers being merged.
    for (int i = 0; i < 20; ++i) net->seen[fmt::format("p{}", i)] = dc_sa("11.0.0.9", static_cast<std::uint16_t>(6000 + i));
    DiscoveryContextParams p;
    p.network = net;
    p.config = {5150, ProtocolType::UDP, AddressType::IPV4};
    auto ctx = std::make_shared<DiscoveryContext>(std::move(p));
    ASSERT_TRUE(runtime.block_on(ctx->discover_external_addresses()));
    // Just the size is checked; which five answers are kept is left open.
    EXPECT_EQ(ctx->external_info().size(), 5u);
  }
  {
    // No peer passes the filters: no question at all.
    auto net = std::make_shared<DcNetwork>();
    net->peer_count = 0;
    LogCapture logs;
    // Uses TCP over IPv6 so that the log line has to name the type that was asked for.
    auto run = dc_discover(runtime, net, {"10.0.0.5"}, {5150, ProtocolType::TCP, AddressType::IPV6});
    EXPECT_FALSE(run.result.has_value());
    EXPECT_TRUE(logs.contains("net", "no external address detection peers of type TCP:IPV6"));
    EXPECT_TRUE(net->status_asked.empty());
  }
}

TEST(Discovery, ClassDetectionRows) {
  // One row of the detection table. An empty `asked` means the requests are not compared for that
  // row, not that none are expected; symmetric rows get their own check below.
  struct Case {
    const char* name;
    std::vector<const char*> intf;
    std::vector<std::pair<const char*, std::uint16_t>> seen;  // by p0..p4
    std::vector<std::string> validates;
    std::string result;
    std::vector<std::string> asked;  // sorted
    std::vector<std::string> held = {};
  };
  // The two checks behind a NAT: p0 with redirect and p1 without. If the first validates the
  // result is full cone, if just the second does it is address restricted, and if neither does it
  // is port restricted.
  const std::string full = "p0 udp|11.0.0.9:5150 true", restricted = "p1 udp|11.0.0.9:5150 false";
  // Five equal answers, exactly the minimum the survey accepts, with the external port equal to
  // the local one.
  const std::vector<std::pair<const char*, std::uint16_t>> agreeing(5, {"11.0.0.9", 5150});
  const std::vector<Case> cases = {
      {"an own address seen: direct",
       {"11.0.0.9"},
       agreeing,
       {"p0 udp|11.0.0.9:5150 true", "p1 udp|11.0.0.9:5150 true", "p2 udp|11.0.0.9:5150 true",
        "p3 udp|11.0.0.9:5150 true", "p4 udp|11.0.0.9:5150 true"},
       "Direct udp|11.0.0.9:5150 IPV4 ",
       {}},
      {"an own address seen, nothing validates: blocked", {"11.0.0.9"}, agreeing, {}, "Blocked udp|11.0.0.9:5150 IPV4 ", {}},
      {"carrier-grade NAT address", {"10.0.0.5", "100.64.1.2"}, agreeing, {full}, "SymmetricNAT IPV4 ", {}},
      {"DS-Lite address", {"192.0.0.2"}, agreeing, {full}, "SymmetricNAT IPV4 ", {}},
      {"100.128.0.1 is no carrier-grade NAT", {"100.128.0.1"}, agreeing, {full}, "FullConeNAT udp|11.0.0.9:5150 IPV4 ",
       {full, restricted}},
      {"five ports of one address",
       {"10.0.0.5"},
       {{"11.0.0.9", 6001}, {"11.0.0.9", 6002}, {"11.0.0.9", 6003}, {"11.0.0.9", 6004}, {"11.0.0.9", 6005}},
       {},
       "SymmetricNAT IPV4 ",
       {}},
      {"two addresses",
       {"10.0.0.5"},
       {{"11.0.0.9", 5150}, {"11.0.0.9", 5150}, {"11.0.0.9", 5150}, {"11.0.0.8", 5150}, {"11.0.0.8", 5150}},
       {},
       "SymmetricNAT IPV4 ",
       {}},
      {"full cone", {"10.0.0.5"}, agreeing, {full, restricted}, "FullConeNAT udp|11.0.0.9:5150 IPV4 ", {full, restricted}},
      {"address restricted", {"10.0.0.5"}, agreeing, {restricted}, "AddressRestrictedNAT udp|11.0.0.9:5150 IPV4 ",
       {full, restricted}},
      {"port restricted", {"10.0.0.5"}, agreeing, {}, "PortRestrictedNAT udp|11.0.0.9:5150 IPV4 ", {full, restricted}},
      {"one translated port, forwarded to the local port",
       {"10.0.0.5"},
       std::vector<std::pair<const char*, std::uint16_t>>(5, {"11.0.0.9", 6000}),
       {"p0 udp|11.0.0.9:5150 true"},
       "Direct udp|11.0.0.9:5150 IPV4 ",
       {"p0 udp|11.0.0.9:5150 true", "p0 udp|11.0.0.9:6000 true", "p1 udp|11.0.0.9:6000 false"},
       // Held, so that the forwarded port's result is the one kept.
       {"p1 udp|11.0.0.9:6000 false"}},
  };
  Runtime runtime{2};
  for (const Case& c : cases) {
    // A fresh network for each row keeps the journals of one row out of the next.
    auto net = std::make_shared<DcNetwork>();
    for (std::size_t i = 0; i < c.seen.size(); ++i) net->seen[fmt::format("p{}", i)] = dc_sa(c.seen[i].first, c.seen[i].second);
    for (const auto& v : c.validates) net->validates.insert(v);
    for (const auto& h : c.held) net->held.insert(h);
    LogCapture logs;
    auto run = dc_discover(runtime, net, c.intf);
    EXPECT_EQ(dc_text(run.result), c.result) << c.name;
    if (!c.asked.empty()) {
      EXPECT_EQ(net->asked(), c.asked) << c.name;
    }
    // A symmetric NAT is concluded from the interface addresses or the survey alone, so no
    // validation may have been requested. The rfind at position 0 is a prefix test.
    if (c.result.rfind("SymmetricNAT", 0) == 0) {
      EXPECT_TRUE(net->asked().empty()) << c.name;
    }
    if (std::string(c.name).rfind("carrier", 0) == 0) {
      EXPECT_TRUE(logs.contains("net",
                                "Local interface address indicates carrier-grade NAT or DS-Lite; classifying as "
                                "SymmetricNAT for UDP:IPV4"));
    }
  }
}

TEST(Discovery, BetterPossibilitiesAndTheRunsEnd) {
  using C = DialInfoClass;
  struct Case {
    DiscoveryPossibilities counts;
    C class_;
    bool better;
  };
  // A class counts as better if it has a nonzero count and ranks ahead of the given one. Mapped
  // with count 1 beats Direct, but with count 0 it is ignored. An equal class is not better, and
  // AddressRestrictedNAT does not beat PortRestrictedNAT.
  const std::vector<Case> cases = {
      {{}, C::PortRestrictedNAT, false},
      {{{C::Mapped, 1}}, C::Mapped, false},
      {{{C::Mapped, 1}}, C::Direct, true},
      {{{C::Mapped, 0}, {C::Direct, 1}}, C::Direct, false},
      {{{C::Blocked, 1}}, C::FullConeNAT, true},
      {{{C::FullConeNAT, 1}}, C::FullConeNAT, false},
      {{{C::FullConeNAT, 1}}, C::AddressRestrictedNAT, true},
      {{{C::AddressRestrictedNAT, 1}, {C::PortRestrictedNAT, 1}}, C::PortRestrictedNAT, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_better_possibility(c.counts, c.class_), c.better) << dial_info_class_name(c.class_);

  Runtime runtime{2};
  {
    // A full-cone result ends the run without waiting for the restricted check still running.
    auto net = std::make_shared<DcNetwork>();
    for (int i = 0; i < 5; ++i) net->seen[fmt::format("p{}", i)] = dc_sa("11.0.0.9", 5150);
    net->validates.insert("p0 udp|11.0.0.9:5150 true");
    // Nothing releases this check, so a run that waited for it would not return from block_on.
    net->held.insert("p1 udp|11.0.0.9:5150 false");
    auto run = dc_discover(runtime, net, {"10.0.0.5"});
    EXPECT_EQ(dc_text(run.result), "FullConeNAT udp|11.0.0.9:5150 IPV4 ");
  }
  {
    // A stop while a check runs: nothing, even with a result kept.
    auto net = std::make_shared<DcNetwork>();
    for (int i = 0; i < 5; ++i) net->seen[fmt::format("p{}", i)] = dc_sa("11.0.0.9", 5150);
    net->held.insert("p0 udp|11.0.0.9:5150 true");
    // With both checks held, neither can produce an answer, and the stop is what ends the run.
    net->held.insert("p1 udp|11.0.0.9:5150 false");
    StopSource stop;
    DiscoveryContextParams p;
    p.network = net;
    p.config = {5150, ProtocolType::UDP, AddressType::IPV4};
    p.intf_addrs = {dc_sa("10.0.0.5", 0).address};
    // The token has to be taken before the stopper thread replaces the source, or the context
    // would watch the wrong one.
    p.stop_token = stop.token();
    auto ctx = std::make_shared<DiscoveryContext>(std::move(p));
    // A second thread is needed because block_on occupies this one until discover() returns.
    std::thread stopper([&] {
      // Fires once both checks wait on the network (bounded).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (net->asked().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      // Assigning a fresh source drops the old one, and that is the stop signal the context's
      // token receives.
      stop = StopSource();
    });
    auto result = runtime.block_on(ctx->discover());
    // Joined before anything can leave the block, since the thread uses `stop` and `net` by
    // reference.
    stopper.join();
    EXPECT_FALSE(result.has_value());
  }
}

}  // namespace
}  // namespace brisel
