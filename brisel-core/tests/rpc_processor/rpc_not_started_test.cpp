// An RPC operation that meets the processor not started, or no processor at all, fails at once with
// TryAgain "not started up: Not started", whichever road it came by.
#include <gtest/gtest.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/node/network_statements_bridge.hpp"
#include "brisel-core/src/node/value_changed_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"

namespace brisel {
namespace {

// Checks that work needing the RPC processor is refused with one and the same error while the
// processor is not running. The first test builds a node and never starts its RPC, then tries the
// processor's own guard, the statements bridge and the value-changed statement. The second gives
// the bridge a registry that holds no processor.
const RPCError kNotStarted = RPCError::try_again("not started up: Not started");

RPCOperationValidateDialInfo validate_statement() {
  return RPCOperationValidateDialInfo{DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}}, Bytes(200, 1),
                                      false};
}

TEST(RpcNotStarted, EveryEntryRefusesWithTheGuardsText) {
  testing::RpcTestNode node({}, 2, [](BriselComponentRegistry& r) { r.register_component<NetworkStatementsBridge>(); });
  EXPECT_EQ(node.rpc->enter().error(), kNotStarted);
  EXPECT_EQ(rpc_not_started_up().to_string(), "[RPCError: TryAgain(not started up: Not started)]");

  auto bridge = node.registry->lookup<NetworkStatementsBridge>();
  // The null target shows that the refusal comes first: the expected error is the guard's, not one
  // about the missing node.
  auto validate = node.run(bridge->send_validate_dial_info(nullptr, validate_statement()));
  ASSERT_FALSE(validate.has_value());
  EXPECT_EQ(validate.error(), kNotStarted);

  auto changed = node.run(send_value_changed_statement(*node.rpc, Destination::direct(nullptr), OpaqueRecordKey{},
                                                       ValueSubkeyRangeSet{}, 1, 1, std::nullopt));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), kNotStarted);
}

TEST(RpcNotStarted, BridgeWithoutAProcessorRefusesTheSame) {
  // This node only lends its runtime to run the coroutine; the bridge under test lives in the
  // separate registry below.
  testing::RpcTestNode node({}, 2);
  auto config = std::make_shared<BriselConfig>(new_default_config("rpc-absent", "", "", "/nonexistent/rpc-absent"));
  BriselComponentRegistry registry(BriselStartupOptions{UpdateCallback{}, config});
  registry.register_component<NetworkStatementsBridge>();
  auto validate = node.run(registry.lookup<NetworkStatementsBridge>()->send_validate_dial_info(nullptr, validate_statement()));
  ASSERT_FALSE(validate.has_value());
  EXPECT_EQ(validate.error(), kNotStarted);
  // That registry is not the node's, so the test releases its components itself.
  registry.release_components();
}

}  // namespace
}  // namespace brisel
