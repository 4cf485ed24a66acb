// The UPnP port-mapping manager over a scripted gateway and an injected monotonic clock: the probe
// worker, mapping on request and from the map, the family check, the renewal schedule (60, 90 and
// 105 s after the last success, a full renewal after three failures or a lapsed lease), reset, and
// the errors of a due mapping without its gateway.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/igd_manager.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using IgdTickResult = Result<bool, std::string>;

using boost::asio::ip::make_address;

// A gateway that answers from a script and keeps a journal of its requests.
class ScriptedIgd final : public IgdClient {
 public:
  // Guards the journal and the script fields. Tests change the script while the manager's worker
  // may be making requests.
  std::mutex mutex;
  std::condition_variable changed;
  // One entry for each request, in the order they arrived, until take() empties it.
  std::vector<std::string> journal;
  // An empty value plays a host without a routable address.
  std::optional<IpAddr> local_ip = make_address("10.0.0.5");
  bool search_fails = false;
  // Tests can set this to an IPv6 address to provoke the family check.
  IpAddr external = make_address("11.0.0.1");
  // There are two failure switches because the manager uses two requests: add_any_port for a first
  // mapping or a full renewal, and add_port to renew in place.
  bool add_any_fails = false;
  bool add_fails = false;
  // Advances on each successful add_any_port, so the port tells a new mapping (40001) from a
  // renewed one (still 40000).
  std::uint16_t next_port = 40000;
  // Set by both kinds of add request, even when the script then refuses.
  std::uint32_t last_lease = 0;
  std::string last_description;

  std::optional<IpAddr> find_local_ip(AddressType type) override {
    // note() locks the same mutex, which is not recursive, so it has to run before the lock below.
    // The same order holds in the other requests.
    note(fmt::format("local {}", address_type_name(type)));
    std::lock_guard lock(mutex);
    return local_ip;
  }
  Result<IgdGateway, IgdError> search_gateway(const IpAddr& from, AddressType, std::uint64_t timeout_ms) override {
    note(fmt::format("search from {} within {}", from.to_string(), timeout_ms));
    std::lock_guard lock(mutex);
    // The request is already in the journal at this point, so a failed search still counts for
    // wait_for().
    if (search_fails) return std::unexpected(IgdError::plain("no gateway found: timed out"));
    IgdGateway g;
    g.address = boost::asio::ip::tcp::endpoint(make_address("10.0.0.1"), 5000);
    return g;
  }
  Result<IpAddr, IgdError> get_external_ip(const IgdGateway&) override {
    // Requested during the probe. Mapping a port later does not ask again, which the journals in
    // the tests confirm.
    note("external");
    std::lock_guard lock(mutex);
    return external;
  }
  Result<std::uint16_t, IgdError> add_any_port(const IgdGateway&, IgdProtocol protocol,
                                               const boost::asio::ip::tcp::endpoint& local, std::uint32_t lease_s,
                                               std::string_view description) override {
    note(fmt::format("add_any {} {}:{}", igd_protocol_name(protocol), local.address().to_string(), local.port()));
    std::lock_guard lock(mutex);
    last_lease = lease_s;
    last_description = std::string(description);
    // A refusal leaves next_port as it was, so no port number is used up.
    if (add_any_fails) return std::unexpected(IgdError{"upnp error 718: ConflictInMappingEntry", 718});
    return next_port++;
  }
  Result<void, IgdError> add_port(const IgdGateway&, IgdProtocol protocol, std::uint16_t external_port,
                                  const boost::asio::ip::tcp::endpoint&, std::uint32_t lease_s,
                                  std::string_view) override {
    note(fmt::format("add {} {}", igd_protocol_name(protocol), external_port));
    std::lock_guard lock(mutex);
    last_lease = lease_s;
    if (add_fails) return std::unexpected(IgdError{"upnp error 501: ActionFailed", 501});
    return {};
  }
  // Succeeds whatever the port, since the tests look at the journal to see what was removed.
  Result<void, IgdError> remove_port(const IgdGateway&, IgdProtocol protocol, std::uint16_t external_port) override {
    note(fmt::format("remove {} {}", igd_protocol_name(protocol), external_port));
    return {};
  }

  // Hands over the journal and leaves it empty, so an expectation covers just the requests made
  // since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(journal, {});
  }
  // Waits (bounded) until the journal holds `count` entries.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so entries that are already there count. The result
    // is false if five seconds pass first.
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return journal.size() >= count; });
  }

 private:
  // Records the request before the answer is given. A test that sees the entry therefore cannot
  // assume that the manager has stored the answer yet.
  void note(std::string entry) {
    {
      std::lock_guard lock(mutex);
      journal.push_back(std::move(entry));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex straight away.
    changed.notify_all();
  }
};

// The manager with its scripted surroundings. Members are destroyed in reverse order, so the
// runtime, declared first, outlives the manager and the gateway.
struct IgdFixture {
  Runtime runtime{2};
  std::shared_ptr<ScriptedIgd> gateway = std::make_shared<ScriptedIgd>();
  // Microseconds, starting at 1000 s. It moves just when a test moves it, which makes exact
  // timestamps comparable.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  // Declared after the gateway and the clock because its initializer uses both. The lambda copies
  // the shared pointer, so the clock lives as long as the manager can read it.
  std::shared_ptr<IGDManager> igd =
      std::make_shared<IGDManager>("ZZZ0", IGDManagerOptions{gateway, [c = clock] { return c->load(); }});

  // Stops the worker while the runtime can still run the coroutine; the members are destroyed
  // after this body.
  ~IgdFixture() { runtime.block_on(igd->stop()); }
  // The worker is a task of the runtime: started from inside it, as the native network does.
  void start() {
    // The manager is passed as a parameter, which the coroutine frame owns, rather than as a
    // capture, which would live in the temporary lambda.
    runtime.block_on([](std::shared_ptr<IGDManager> m) -> boost::asio::awaitable<void> {
      m->start();
      co_return;
    }(igd));
  }
  void advance_s(std::uint64_t seconds) { clock->fetch_add(seconds * 1'000'000); }
  // Starts the worker, probes IPv4 and waits until the probe's knowledge is in the maps.
  void probed() {
    // May be reached with the worker already running, as in the first test, so start() has to
    // tolerate a second call.
    start();
    gateway->take();
    igd->probe(AddressType::IPV4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The knowledge lands just after the last request the script sees.
    while (!igd->gateway_external_addr(make_address("10.0.0.5")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // A fatal assertion needs a function that returns void, which is why probed() reports nothing
    // to its caller.
    ASSERT_TRUE(igd->gateway_external_addr(make_address("10.0.0.5")).has_value());
    // Drops the probe's own requests, so that a test starts with an empty journal.
    gateway->take();
  }
  std::optional<SocketAddress> map(std::uint16_t port = 5150, LowLevelProtocolType p = LowLevelProtocolType::UDP) {
    return runtime.block_on(igd->map_port(p, AddressType::IPV4, port));
  }
  Result<bool, std::string> tick() { return runtime.block_on(igd->tick()); }
};

TEST(IgdManager, ProbeBeforeStartMakesOnlyTheLockAndAProbeAfterStartLearnsTheGateway) {
  IgdFixture f;
  f.igd->probe(AddressType::IPV4);
  // The outer optional is empty: no entry exists for this address type, because no worker was
  // there to run the probe.
  EXPECT_FALSE(f.igd->local_ip_addr(AddressType::IPV4).has_value());
  EXPECT_FALSE(f.map().has_value());
  EXPECT_TRUE(f.gateway->take().empty());

  f.start();
  f.igd->probe(AddressType::IPV4);
  // A successful probe makes three requests: the local address, the search and the external
  // address.
  ASSERT_TRUE(f.gateway->wait_for(3));
  f.probed();
  // The outer optional says that a probe left an entry, the inner one holds the address it found.
  EXPECT_EQ(f.igd->local_ip_addr(AddressType::IPV4), std::optional<std::optional<IpAddr>>(make_address("10.0.0.5")));
  EXPECT_TRUE(f.igd->has_gateway(make_address("10.0.0.5")));

  // No routable local address: the entry says so, and gateways stay as they were.
  {
    std::lock_guard lock(f.gateway->mutex);
    f.gateway->local_ip.reset();
  }
  LogCapture logs;
  f.igd->probe(AddressType::IPV4);
  // Without a local address the probe ends after its first request, so one entry is all there is
  // to wait for.
  ASSERT_TRUE(f.gateway->wait_for(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!logs.contains("net", "no routable local ip for address_type=IPV4") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(logs.contains("net", "no routable local ip for address_type=IPV4"));
  // An entry is present but its inner address is empty, unlike the missing entry before the first
  // probe.
  EXPECT_EQ(f.igd->local_ip_addr(AddressType::IPV4), std::optional<std::optional<IpAddr>>(std::optional<IpAddr>{}));
  EXPECT_TRUE(f.igd->has_gateway(make_address("10.0.0.5")));
  // The gateway is still known, but without a local address there is nothing to map to.
  EXPECT_FALSE(f.map().has_value());
}

TEST(IgdManager, MapsOnceWithTheLeaseAndDescriptionThenAnswersFromTheMap) {
  IgdFixture f;
  f.probed();
  const auto mapped = f.map();
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(socket_address_to_string(*mapped), "11.0.0.1:40000");
  // A single request is enough, because the external address was learned by the probe.
  EXPECT_EQ(f.gateway->take(), std::vector<std::string>{"add_any UDP 10.0.0.5:5150"});
  EXPECT_EQ(f.gateway->last_lease, 120u);
  EXPECT_EQ(f.gateway->last_description, "ZZZ0 map UDP for port 5150");

  // The second call gives the same answer from the map, and the empty journal below shows that the
  // gateway was not asked.
  EXPECT_EQ(f.map(), mapped);
  EXPECT_TRUE(f.gateway->take().empty());
  // Another protocol on the same port is a mapping of its own.
  const auto tcp = f.map(5150, LowLevelProtocolType::TCP);
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->port, 40001);
  EXPECT_EQ(f.gateway->last_description, "ZZZ0 map TCP for port 5150");
  const auto maps = f.igd->port_maps();
  ASSERT_EQ(maps.size(), 2u);
  // The first key is the UDP one, although the map now also holds a TCP mapping for the same port.
  EXPECT_EQ(port_map_key_debug(maps.begin()->first), "PortMapKey { protocol_type: UDP, address_type: IPV4, local_port: 5150 }");
  // The timestamp is the fixture's starting clock, and the lifetime of 60000000 microseconds is 60
  // s, half of the 120 s lease.
  EXPECT_EQ(port_map_value_debug(maps.begin()->second),
            "PortMapValue { ext_ip: 11.0.0.1, mapped_port: 40000, timestamp: 1000000000, renewal_lifetime: 60000000, "
            "renewal_attempts: 0 }");
}

TEST(IgdManager, RefusalsGiveNoMapping) {
  struct Case {
    const char* name;
    const char* external;
    bool add_any_fails;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"gateway reports IPv6", "3fff::1", false, "mismatched ip address type from igd, wanted v4, got v6"},
      {"gateway refuses", "11.0.0.1", true, "upnp failed to map external port: upnp error 718: ConflictInMappingEntry"},
  };
  for (const auto& c : cases) {
    IgdFixture f;
    {
      // Set before the probe, since that is when the manager learns the external address.
      std::lock_guard lock(f.gateway->mutex);
      f.gateway->external = make_address(c.external);
      f.gateway->add_any_fails = c.add_any_fails;
    }
    // The probe succeeds in both rows, even with an IPv6 external address. The refusal comes
    // later, from map_port.
    f.probed();
    LogCapture logs;
    EXPECT_FALSE(f.map().has_value()) << c.name;
    EXPECT_TRUE(logs.contains("net", c.log)) << c.name;
    // A refused mapping must not leave an entry behind, or the next map_port call would answer
    // from it.
    EXPECT_TRUE(f.igd->port_maps().empty()) << c.name;
  }
}

TEST(IgdManager, RenewalFallsDueAt60Then90Then105AndThreeFailuresRenewInFull) {
  IgdFixture f;
  f.probed();
  ASSERT_TRUE(f.map());
  f.gateway->take();
  const PortMapKey key{LowLevelProtocolType::UDP, AddressType::IPV4, 5150};

  // Nothing is due: no request at all.
  EXPECT_EQ(f.tick(), IgdTickResult(true));
  f.advance_s(59);
  EXPECT_EQ(f.tick(), IgdTickResult(true));
  EXPECT_TRUE(f.gateway->take().empty());
  // Due at 60 s: renewed on the same port, the schedule starts again.
  f.advance_s(1);
  EXPECT_EQ(f.tick(), IgdTickResult(true));
  // Renewal in place uses "add" with the port already held, not "add_any", so the external address
  // seen by others does not change.
  EXPECT_EQ(f.gateway->take(), std::vector<std::string>{"add UDP 40000"});
  EXPECT_EQ(f.gateway->last_lease, 120u);
  const std::uint64_t success = f.clock->load();
  // A success moves the timestamp, and the later due times count from there.
  EXPECT_EQ(f.igd->port_maps().at(key).timestamp, success);

  {
    std::lock_guard lock(f.gateway->mutex);
    // Just the renewal in place fails. add_any_port keeps working, so the full renewal further
    // down can succeed.
    f.gateway->add_fails = true;
  }
  LogCapture logs;
  struct Step {
    std::uint64_t at_s;  // since the last success
    bool due;
    std::uint64_t lifetime_s;
    std::uint32_t attempts;
  };
  // Each failure moves the due time halfway towards the end of the 120 s lease: 60, then 90, then
  // 105. The next half step, 112.5, reads as 112 after the integer division. The steps at 59, 89
  // and 104 show that nothing happens a second early.
  for (const Step& step : {Step{59, false, 60, 0}, Step{60, true, 90, 1}, Step{89, false, 90, 1}, Step{90, true, 105, 2},
                           Step{104, false, 105, 2}, Step{105, true, 112, 3}}) {
    // Set from the last success rather than advanced, so the steps do not add up.
    f.clock->store(success + step.at_s * 1'000'000);
    // A failed renewal in place still gives true, because the mapping stays in the map and is
    // tried again.
    EXPECT_EQ(f.tick(), IgdTickResult(true)) << step.at_s;
    EXPECT_EQ(f.gateway->take().size(), step.due ? 1u : 0u) << step.at_s;
    const PortMapValue v = f.igd->port_maps().at(key);
    EXPECT_EQ(v.renewal_lifetime / 1'000'000, step.lifetime_s) << step.at_s;
    EXPECT_EQ(v.renewal_attempts, step.attempts) << step.at_s;
    // A failure leaves the timestamp alone. Moving it would hide how old the lease really is.
    EXPECT_EQ(v.timestamp, success) << step.at_s;
  }
  // The message shows the value from before the failure was recorded, hence a lifetime of 60 s and
  // no attempts.
  EXPECT_TRUE(logs.contains(
      "net",
      "failed to renew mapped port PortMapValue { ext_ip: 11.0.0.1, mapped_port: 40000, timestamp: " +
          std::to_string(success) +
          ", renewal_lifetime: 60000000, renewal_attempts: 0 } -> PortMapKey { protocol_type: UDP, address_type: IPV4, "
          "local_port: 5150 }: upnp error 501: ActionFailed"));

  // Three failures in a row: the next tick deletes the old mapping and asks for any port.
  f.advance_s(1);
  // The clock stands at 106 s, before the next due time and within the lease, so the three
  // failures alone cause this full renewal.
  EXPECT_EQ(f.tick(), IgdTickResult(true));
  // The old mapping is removed before a new one is requested.
  EXPECT_EQ(f.gateway->take(), (std::vector<std::string>{"remove UDP 40000", "add_any UDP 10.0.0.5:5150"}));
  PortMapValue v = f.igd->port_maps().at(key);
  // A new external port, with the attempts, the lifetime and the timestamp starting over.
  EXPECT_EQ(v.mapped_port, 40001);
  EXPECT_EQ(v.renewal_attempts, 0u);
  EXPECT_EQ(v.renewal_lifetime, kUpnpRenewalLifetimeUs);
  EXPECT_EQ(v.timestamp, f.clock->load());

  // A lease that lapsed (120 s without a success) is renewed in full too; when that fails the
  // mapping is gone and the tick says so.
  {
    std::lock_guard lock(f.gateway->mutex);
    f.gateway->add_any_fails = true;
  }
  f.advance_s(120);
  logs.clear();
  // False tells the caller that a mapping was lost. The attempts were back at zero, so here the
  // lapsed lease is the cause.
  EXPECT_EQ(f.tick(), IgdTickResult(false));
  // The removal comes before the refused request, so there is no old mapping to fall back on.
  EXPECT_EQ(f.gateway->take(), (std::vector<std::string>{"remove UDP 40001", "add_any UDP 10.0.0.5:5150"}));
  EXPECT_TRUE(f.igd->port_maps().empty());
  EXPECT_EQ(logs.messages("net").size(), 1u);
  EXPECT_EQ(logs.messages("net").front().rfind("failed to full-renew mapped port PortMapValue { ext_ip: 11.0.0.1, "
                                               "mapped_port: 40001",
                                               0),
            0u);
}

TEST(IgdManager, ResetForgetsEverythingAndADueMappingWithoutItsGatewayIsAnError) {
  {
    IgdFixture f;
    f.probed();
    ASSERT_TRUE(f.map());
    f.igd->reset();
    EXPECT_TRUE(f.igd->port_maps().empty());
    // The entry itself is gone, as it was before the first probe.
    EXPECT_FALSE(f.igd->local_ip_addr(AddressType::IPV4).has_value());
    f.gateway->take();
    EXPECT_FALSE(f.map().has_value());
    f.advance_s(200);
    // Even 200 s later, past the lease, there is nothing left to renew, so the tick succeeds
    // without a request.
    EXPECT_EQ(f.tick(), IgdTickResult(true));
    EXPECT_TRUE(f.gateway->take().empty());
  }
  // A later probe found no gateway from the same local address: the due mapping cannot be renewed.
  struct Case {
    std::uint64_t after_s;
    const char* error;
  };
  // The two times take different paths: at 60 s the renewal in place is due, at 120 s the lease
  // has lapsed and the full renewal runs. The error texts tell them apart.
  for (const Case& c : {Case{60, "gateway missing for address type"}, Case{120, "gateway missing for interface"}}) {
    IgdFixture f;
    f.probed();
    ASSERT_TRUE(f.map());
    {
      std::lock_guard lock(f.gateway->mutex);
      f.gateway->search_fails = true;
    }
    f.gateway->take();
    f.igd->probe(AddressType::IPV4);
    // Two entries, the local address and the failed search; the external address is not requested
    // without a gateway.
    ASSERT_TRUE(f.gateway->wait_for(2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The journal entry appears before the manager drops the gateway, so the test waits for the
    // map itself to change.
    while (f.igd->has_gateway(make_address("10.0.0.5")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_FALSE(f.igd->has_gateway(make_address("10.0.0.5")));
    f.gateway->take();
    f.advance_s(c.after_s);
    EXPECT_EQ(f.tick(), IgdTickResult(Err(std::string(c.error))));
    EXPECT_TRUE(f.gateway->take().empty());
    // Unlike a refused full renewal, a missing gateway leaves the mapping in place.
    EXPECT_EQ(f.igd->port_maps().size(), 1u);
  }
}

TEST(IgdManager, StopEndsTheWorkerAndStartMakesANewOne) {
  IgdFixture f;
  f.start();
  EXPECT_TRUE(f.igd->worker_running());
  f.runtime.block_on(f.igd->stop());
  EXPECT_FALSE(f.igd->worker_running());
  LogCapture logs;
  f.igd->probe(AddressType::IPV4);
  // With the worker stopped, the probe reaches no gateway, just as before the first start.
  EXPECT_TRUE(f.gateway->take().empty());
  // Starts the manager again and waits for a full probe, which shows that the new worker really
  // handles requests.
  f.probed();
  EXPECT_TRUE(f.igd->worker_running());
}

}  // namespace
}  // namespace brisel
