// Asking a bootstrap server by dial info, over a scripted one-shot exchange: the request of each
// version, a silent server, version 0 and version 1 replies and their refusals, and how version 1
// records meet the reply's peers.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

using testing::LogCapture;

// Drives direct_bootstrap and boot_v1_records_to_peer_infos without a socket. Each case puts a
// canned reply into a BdServer, bd_hooks turns it into the hooks the function under test calls,
// and the requests sent are read back from that same shared BdServer. The fill byte of a peer or
// record is its key, and for a peer its timestamp too, so expected lists can be written as plain
// numbers. A timestamp of at most 255 therefore belongs to a peer of the reply, one from 1000 up
// to a peer built from a record.
PeerInfoPtr bd_peer(std::uint8_t fill) {
  PeerInfo p;
  p.routing_domain = RoutingDomain::PublicInternet;
  p.node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, fill))});
  p.node_info.timestamp = fill;
  return std::make_shared<const PeerInfo>(std::move(p));
}

// Only the public key is set, because the hooks and lambdas of these tests look at nothing in a
// record but the first byte of its first key.
BootstrapRecord bd_record(std::uint8_t fill) {
  PublicKeyGroup keys;
  keys.items.push_back(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, fill))});
  return BootstrapRecord::make(std::move(keys), {}, {}, std::nullopt, {});
}

// One instance serves one case. The test and the send_recv hook share it, so the requests stay
// readable once the hooks are gone.
struct BdServer {
  std::vector<Bytes> requests;
  std::optional<std::string> reply;  // none: no answer in time
};

DirectBootstrapHooks bd_hooks(std::shared_ptr<BdServer> server, bool v1) {
  DirectBootstrapHooks h;
  h.v1 = v1;
  // The captures of a coroutine lambda live in the closure and not in the coroutine frame, so this
  // hook has to stay alive until its awaitable has finished.
  h.send_recv = [server](DialInfo, Bytes request,
                         std::uint32_t) -> boost::asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>> {
    // Recorded before the check for silence, so the timeout case also has its one request to
    // compare.
    server->requests.push_back(request);
    if (!server->reply) co_return NetworkResult<Bytes>::timeout();
    co_return NetworkResult<Bytes>::value(Bytes(server->reply->begin(), server->reply->end()));
  };
  h.process_records = [](std::vector<std::string> texts)
      -> boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> {
    std::vector<BootstrapRecord> out;
    // The length of a text becomes the key byte of its record: "aa" gives key 2 and "aaa" key 3. A
    // text "bad" drops the records gathered before it, as the whole call fails.
    for (const auto& t : texts) {
      if (t == "bad") co_return Err(std::string("invalid signature"));
      out.push_back(bd_record(static_cast<std::uint8_t>(t.size())));
    }
    co_return out;
  };
  h.records_to_peers = [](std::vector<BootstrapRecord> records, const std::vector<PeerInfoPtr>& peers) {
    return boot_v1_records_to_peer_infos(
        std::move(records), peers, [](const PublicKeyGroup& k) { return k.items.front().value.bytes[0] == 9; },
        [](const BootstrapRecord& r) {
          PeerInfo p;
          p.routing_domain = RoutingDomain::PublicInternet;
          // The offset marks a peer built from a record: key 2 gives 1002, which the single byte
          // of bd_peer cannot reach.
          p.node_info.timestamp = 1000 + r.public_keys.items.front().value.bytes[0];
          return std::make_shared<const PeerInfo>(std::move(p));
        });
  };
  return h;
}

const DialInfo kBdServer = DialInfoUDP{SocketAddress{*Address::parse_ipv4("10.0.0.1"), 5150}};

TEST(BootstrapDirect, RequestsRepliesAndRefusals) {
  Runtime runtime{1};
  struct Case {
    const char* name;
    bool v1;
    std::optional<std::string> reply;
    std::string outcome;  // "error: ..." or the peers' timestamps
  };
  // Built with write_boot_v0_reply instead of by hand, so the two-peer row also checks that what
  // is written there can be read by direct_bootstrap.
  const std::string two = write_boot_v0_reply({bd_peer(1), bd_peer(2)});
  const std::vector<Case> cases = {
      {"v0 silent", false, std::nullopt, ""},
      {"v0 empty", false, "[]", ""},
      {"v0 two peers in order", false, two, "1 2 "},
      {"v0 object", false, "{}", "error: failed to deserialize peerinfo"},
      {"v0 not json", false, "BOOT", "error: failed to deserialize peerinfo"},
      {"v0 not utf-8", false, std::string("[\xff]"), "error: bad utf8 in boot peerinfo"},
      {"v1 not utf-8", true, std::string("\xc3"), "error: bad utf8 in bootstrap v1 records"},
      {"v1 without peers", true, R"({"records":[]})", "error: failed to deserialize bootstrap v1 response"},
      {"v1 one bad record fails all", true, R"({"records":["aa","bad"],"peers":[]})", "error: invalid signature"},
      {"v1 records built without peers", true, R"({"records":["aa","aaa"],"peers":[]})", "1002 1003 "},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<BdServer>();
    server->reply = c.reply;
    // A new capture for each row, so a timeout line found below belongs to this row's exchange.
    LogCapture logs;
    auto got = runtime.block_on(direct_bootstrap(kBdServer, bd_hooks(server, c.v1)));
    std::string outcome;
    if (!got) {
      outcome = "error: " + got.error();
      // Only the text up to the second ": " is compared, because details may follow it. The search
      // starts at 7, the length of "error: ", whose own ": " would otherwise be found at 5;
      // "error: X: detail" is cut to "error: X".
      outcome = outcome.substr(0, outcome.find(": ", 7) == std::string::npos ? outcome.size() : outcome.find(": ", 7));
    } else {
      for (const auto& p : *got) outcome += std::to_string(p->node_info.timestamp) + " ";
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Over UDP the request is padded with zeros, so that the server may answer it in full.
    ASSERT_EQ(server->requests.size(), 1u) << c.name;
    // Version 0 spells its tag with the letter O twice, version 1 with the digits 0 and 1.
    Bytes expected = c.v1 ? (Bytes{'B', '0', '1', 'T'}) : (Bytes{'B', 'O', 'O', 'T'});
    expected.resize(kBootUdpRequestLen, 0);
    EXPECT_EQ(server->requests[0], expected) << c.name;
    // Silence is no error: it gives an empty list, just as the reply "[]" does, so only this log
    // line tells the two apart. Its data.len is the padded length.
    if (!c.reply) {
      EXPECT_TRUE(logs.contains("net", "Timeout at network_manager/bootstrap/direct_bootstrap.cpp in direct_bootstrap_v0: "
                                       "dial_info=udp|10.0.0.1:5150, data.len=16384"));
    }
  }
}

TEST(BootstrapDirect, OnlyDatagramRequestsArePadded) {
  Runtime runtime{1};
  struct Case {
    const char* name;
    DialInfo server;
    bool v1;
    std::size_t length;
  };
  const SocketAddress at{*Address::parse_ipv4("10.0.0.1"), 5150};
  const std::vector<Case> cases = {
      {"udp v0", DialInfoUDP{at}, false, kBootUdpRequestLen},
      {"udp v1", DialInfoUDP{at}, true, kBootUdpRequestLen},
      {"tcp v0", DialInfoTCP{at}, false, 4},
      {"tcp v1", DialInfoTCP{at}, true, 4},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<BdServer>();
    // An empty but valid reply: a bare array for version 0, an object with both lists for version
    // 1, which is refused when peers is absent.
    server->reply = c.v1 ? std::string(R"({"records":[],"peers":[]})") : std::string("[]");
    auto got = runtime.block_on(direct_bootstrap(c.server, bd_hooks(server, c.v1)));
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(server->requests.size(), 1u) << c.name;
    EXPECT_EQ(server->requests[0].size(), c.length) << c.name;
    EXPECT_EQ(std::string(server->requests[0].begin(), server->requests[0].begin() + 4), c.v1 ? "B01T" : "BOOT") << c.name;
  }
}

TEST(BootstrapDirect, VersionOneRecordsMeetTheReplysPeers) {
  // Record keys 3 (a peer with that id answers for it), 4 (no peer: built from the record) and 9
  // (this node: left out even with a matching peer).
  const std::vector<PeerInfoPtr> peers = {bd_peer(5), bd_peer(3), bd_peer(9)};
  LogCapture logs;
  std::vector<BootstrapRecord> records = {bd_record(3), bd_record(4), bd_record(9)};
  auto out = boot_v1_records_to_peer_infos(
      std::move(records), peers, [](const PublicKeyGroup& k) { return k.items.front().value.bytes[0] == 9; },
      [](const BootstrapRecord& r) -> PeerInfoPtr {
        PeerInfo p;
        p.node_info.timestamp = 1000 + r.public_keys.items.front().value.bytes[0];
        return std::make_shared<const PeerInfo>(std::move(p));
      });
  // Three records give two peers, in the order of the records. Peer 5 matches no record and is not
  // passed on.
  ASSERT_EQ(out.size(), 2u);
  // Pointers are compared: the reply's own peer object is handed on, and the builder, which would
  // have set 1003, is not used for key 3.
  EXPECT_EQ(out[0], peers[1]);
  EXPECT_EQ(out[1]->node_info.timestamp, 1004u);
  EXPECT_TRUE(logs.contains("net", "Ignoring own node in bootstrap list"));
}

}  // namespace
}  // namespace brisel
