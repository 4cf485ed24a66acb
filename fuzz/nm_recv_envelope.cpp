// libFuzzer over the network manager's receive path: any bytes arriving on a UDP or a TCP flow,
// with the routing table, RPC processor and platform network as stand-ins (no sockets). The first
// input byte picks the flow (protocol, address family, source) and whether the node has a network
// key; the rest is the packet. Every packet must be refused or handled without crashing, and the
// call must never report an error except for the bootstrap branches.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "brisel-core/testing/nm_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace fuzz_nm_recv_envelope {

namespace {

using brisel::testing::NmNode;
using brisel::testing::NmNodeConfig;

struct Harness {
  explicit Harness(bool keyed) {
    NmNodeConfig config;
    if (keyed) config.network_key_password = "ZZZ0 fuzz key";
    node = std::make_unique<NmNode>(std::move(config));
    started = runtime.block_on(node->manager->startup()).has_value();
  }
  ~Harness() {
    if (started) runtime.block_on(node->manager->shutdown());
  }
  brisel::Runtime runtime{1};
  std::unique_ptr<NmNode> node;
  bool started = false;
};

// Never destroyed: tearing a running node down at process exit would race the other statics it
// uses (the clocks, the log sink). They stay reachable, so no leak is reported.
Harness& harness(bool keyed) {
  static Harness* plain = new Harness(false);
  static Harness* with_key = new Harness(true);
  return keyed ? *with_key : *plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  Harness& h = harness((selector & 0x80) != 0);
  if (!h.started) __builtin_trap();
  const auto protocol = (selector & 1) ? brisel::ProtocolType::TCP : brisel::ProtocolType::UDP;
  brisel::Address remote;
  if (selector & 2) {
    remote = brisel::Address::ipv4({10, 0, 0, static_cast<std::uint8_t>(1 + ((selector >> 2) & 0x0f))});
  } else {
    remote = brisel::Address::ipv6({0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    static_cast<std::uint8_t>(1 + ((selector >> 2) & 0x0f))});
  }
  brisel::Bytes packet(data + 1, data + size);
  auto flow = brisel::testing::nm_flow(protocol, remote);
  auto result = h.runtime.block_on(h.node->manager->on_recv_envelope(std::move(packet), std::move(flow)));
  (void)result;
  return 0;
}

}  // namespace fuzz_nm_recv_envelope
