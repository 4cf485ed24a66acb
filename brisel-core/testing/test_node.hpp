#pragma once
// Starting a node for tests: the real crypto and attachment manager, scripted stand-ins for the
// stores, the routing table, the network manager and the RPC processor, and a storage manager over
// a shared in-memory DHT. The attachment manager runs on a test clock and is ticked by the test.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/attachment_manager/attachment_manager.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/testing/in_memory_dht.hpp"
#include "brisel-core/testing/scripted_components.hpp"

namespace brisel::testing {

// A monotonic clock the test moves by hand.
struct TestClock {
  std::atomic<Timestamp> now{1'700'000'000'000'000};
  void advance(TimestampDuration us) { now += us; }
  std::function<Timestamp()> source() {
    return [this] { return now.load(); };
  }
};

// Everything the application's update callback received.
struct UpdateLog {
  mutable std::mutex mutex;
  std::vector<BriselUpdate> updates;
  std::vector<BriselUpdate> all() const;
  // The states of the attachment updates, in order.
  std::vector<AttachmentState> attachment_states() const;
  std::size_t count_of_kind(std::size_t kind) const;
};

struct TestNode {
  std::shared_ptr<NodeScript> script = std::make_shared<NodeScript>();
  std::shared_ptr<InMemoryDHT> dht = std::make_shared<InMemoryDHT>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<UpdateLog> updates = std::make_shared<UpdateLog>();
  // Start the real 1 s tick interval too (it then also drives pre_terminate's wait).
  bool start_tick_interval = false;

  // Options for the attachment manager: the test clock, no interval, and a pre_terminate wait that
  // moves the clock by a second and runs a maintainer step (as the interval would).
  AttachmentManagerOptions attachment_options() const;
  UpdateCallback update_callback() const;
  // The eight components in their registration order.
  std::function<void(BriselComponentRegistry&)> components() const;
};

BriselConfig test_node_config(std::string program_name, std::string namespace_ = "");

}  // namespace brisel::testing
