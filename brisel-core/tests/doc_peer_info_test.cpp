// Dial info, typed keys, safety selections, node info and peer info documents, and the
// direct-bootstrap replies.
#include <gtest/gtest.h>

#include <string>

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/tests/doc_test_support.hpp"

namespace brisel {
namespace {

using doc_test::error_of;
using doc_test::read;
using doc_test::write;

const std::string kKey43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
const std::string kSig86(86, 'A');

TEST(DocDialInfo, WrittenFormsRoundTrip) {
  const std::string golden[] = {
      R"({"kind":"UDP","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":5150}})",
      R"({"kind":"TCP","socket_address":{"address":{"IPV6":"::1"},"port":0}})",
      R"({"kind":"WS","socket_address":{"address":{"IPV4":"192.0.2.7"},"port":80},"request":"192.0.2.7:80/ws"})",
      R"({"kind":"UDP","socket_address":{"address":{"IPV6":"2001:db8::1"},"port":65535}})",
      R"({"kind":"UDP","socket_address":{"address":{"IPV6":"::ffff:10.0.0.1"},"port":1}})",
      R"({"kind":"UDP","socket_address":{"address":{"IPV6":"1:0:0:1::"},"port":1}})",
  };
  for (const auto& g : golden) {
    auto d = read<DialInfo>(g);
    ASSERT_TRUE(d) << g << " " << d.error().to_string();
    EXPECT_EQ(write(*d), g);
  }
  // Non-canonical IPv6 text is written back in its RFC 5952 form.
  auto long_form = read<DialInfo>(R"({"kind":"UDP","socket_address":{"address":{"IPV6":"2001:DB8:0:0:0:0:0:1"},"port":1}})");
  ASSERT_TRUE(long_form);
  EXPECT_EQ(dial_info_socket_address(*long_form).address.to_string(), "2001:db8::1");
  // Members in any order, the tag last; the array form; a UDP "request" is dropped.
  auto any_order = read<DialInfo>(R"({"socket_address":{"port":5150,"address":{"IPV4":"192.0.2.7"}},"kind":"UDP"})");
  ASSERT_TRUE(any_order);
  EXPECT_EQ(write(*any_order), golden[0]);
  auto array = read<DialInfo>(R"(["TCP",{"address":{"IPV6":"::1"},"port":0}])");
  ASSERT_TRUE(array);
  EXPECT_EQ(write(*array), golden[1]);
  auto with_request = read<DialInfo>(R"({"kind":"UDP","request":"x","socket_address":[{"IPV4":"1.2.3.4"},9]})");
  ASSERT_TRUE(with_request);
  EXPECT_EQ(dial_info_protocol_type(*with_request), ProtocolType::UDP);
}

TEST(DocDialInfo, Refusals) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {R"("UDP")", "invalid type: string \"UDP\", expected internally tagged enum DialInfo"},
      {R"({"socket_address":{"address":{"IPV4":"1.2.3.4"},"port":1}})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"udp"})", "unknown variant `udp`, expected one of `UDP`, `TCP`, `WS`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"UDP","kind":"UDP"})", "duplicate field `kind`"},
      {R"(["TCP",{"address":{"IPV4":"1.2.3.4"},"port":1},3])", "invalid length 2, expected 1 element in sequence"},
      {R"(["WS",{"address":{"IPV4":"1.2.3.4"},"port":1}])", "invalid length 1, expected struct DialInfoWS with 2 elements"},
      {R"({"kind":"WS","socket_address":{"address":{"IPV4":"1.2.3.4"},"port":1}})", "missing field `request`"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"300.1.2.3"},"port":1}})", "invalid IPv4 address syntax"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV6":"1::2::3"},"port":1}})", "invalid IPv6 address syntax"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":1},"port":1}})", "invalid type: integer `1`, expected IPv4 address"},
      {R"({"kind":"UDP","socket_address":{"address":"IPV4","port":1}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"kind":"UDP","socket_address":{"address":{},"port":1}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV5":"x"},"port":1}})", "unknown variant `IPV5`, expected `IPV6` or `IPV4`"},
      // Longer found names are named by their length, as every refusal names a found string.
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4-but-seventeen":"x"},"port":1}})", "unknown variant (18 bytes), expected `IPV6` or `IPV4`"},
      {R"({"kind":"UDP","socket_address":{"address":"IPV4-but-seventeen","port":1}})", "unknown variant (18 bytes), expected `IPV6` or `IPV4`"},
      {R"({"kind":"UDP-but-seventeen!"})", "unknown variant (18 bytes), expected one of `UDP`, `TCP`, `WS`"},
      {R"({"kind":"UDP","socket_address":{"address":[],"port":1}})", "invalid type: sequence, expected string or map"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"1.2.3.4"},"port":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"UDP","socket_address":{"address":{"IPV4":"1.2.3.4"},"port":-1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"UDP","socket_address":5})", "invalid type: integer `5`, expected struct SocketAddress"},
      {R"({"kind":"UDP","socket_address":[{"IPV4":"1.2.3.4"},1,2]})", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<DialInfo>(c.input), c.message) << c.input;
  // Faults in buffered content are reported where the dial info ended.
  auto late = read<DialInfo>("{\"socket_address\":{\"address\":{\"IPV4\":\"1\"},\"port\":1},\n\"kind\":\"UDP\"}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "invalid IPv4 address syntax at line 2 column 13");
}

TEST(DocDialInfo, DetailClassForms) {
  auto d = read<DialInfoDetail>(
      R"({"class":{"Blocked":null},"dial_info":{"kind":"TCP","socket_address":{"address":{"IPV4":"1.2.3.4"},"port":7}}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->class_, DialInfoClass::Blocked);
  EXPECT_EQ(write(*d), R"({"class":"Blocked","dial_info":{"kind":"TCP","socket_address":{"address":{"IPV4":"1.2.3.4"},"port":7}}})");
  EXPECT_EQ(error_of<DialInfoDetail>("[]"), "invalid length 0, expected struct DialInfoDetail with 2 elements");
  EXPECT_EQ(error_of<DialInfoDetail>("1"), "invalid type: integer `1`, expected struct DialInfoDetail");
}

TEST(DocTypedKeys, TextFormsInDocuments) {
  auto k = read<NodeId>("\"BRS0:" + kKey43 + "\"");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->value.bytes.size(), 32u);
  EXPECT_EQ(write(*k), "\"BRS0:" + kKey43 + "\"");
  auto bare = read<NodeId>("\"" + kKey43 + "\"");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, *k);
  auto other = read<NodeId>("\"ABCD:" + kKey43 + "\"");
  ASSERT_TRUE(other);
  EXPECT_TRUE(*k < *other);
  EXPECT_EQ(error_of<NodeId>(R"("BRS0:")"), "Generic: failed to get decode length");
  EXPECT_EQ(error_of<NodeId>(R"("ab=c")"), "Generic: failed to decode");
  EXPECT_EQ(error_of<NodeId>(R"("ab+c")"), "Generic: failed to decode");
  EXPECT_EQ(error_of<NodeId>("\"" + kKey43.substr(0, 42) + "B\""), "Generic: failed to decode");
  // A key of no bytes would write as "BRS0:", which reads as nothing: its empty text is refused too.
  EXPECT_EQ(error_of<NodeId>(R"("")"), "Generic: failed to decode");
  EXPECT_EQ(error_of<FourCC>(R"("EN0")"), "Parse error: 'could not convert slice to array' with value 'EN0'");
  // A group keeps the later key of a kind in its place, then sorts.
  auto g = read<NodeIdGroup>("[\"ABCD:AA\",\"BRS0:AQ\",\"BRS0:Ag\"]");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->items.size(), 2u);
  EXPECT_EQ(write(*g), R"(["BRS0:Ag","ABCD:AA"])");
}

TEST(DocSafety, SelectionForms) {
  SafetySpec spec;
  spec.hop_count = 2;
  spec.sequencing = Sequencing::EnsureOrdered;
  EXPECT_EQ(write(SafetySelection{spec}),
            R"({"Safe":{"preferred_route":null,"hop_count":2,"stability":"Reliable","sequencing":"EnsureOrdered"}})");
  EXPECT_EQ(write(SafetySelection{Sequencing::PreferOrdered}), R"({"Unsafe":"PreferOrdered"})");
  for (const char* text : {R"({"Safe":{}})", R"({"Safe":[]})"}) {
    auto s = read<SafetySelection>(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, SafetySelection{SafetySpec{}});
  }
  auto three = read<SafetySelection>(R"({"Safe":{"hop_count":3}})");
  ASSERT_TRUE(three);
  EXPECT_EQ(std::get<SafetySpec>(*three).hop_count, 3u);
  auto route = read<SafetySelection>("{\"Safe\":[\"" + kKey43 + "\"]}");
  ASSERT_TRUE(route);
  EXPECT_EQ(std::get<SafetySpec>(*route).preferred_route->kind, CRYPTO_KIND_BRS0);
  auto unsafe = read<SafetySelection>(R"({"Unsafe":{"EnsureOrdered":null}})");
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(std::get<Sequencing>(*unsafe), Sequencing::EnsureOrdered);

  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {R"({"Safe":{"stability":"LowLatency","stability":"Reliable"}})", "duplicate field `stability`"},
      {R"({"Safe":"x"})", "invalid type: string \"x\", expected struct SafetySpec"},
      {R"({"Safe":[null,2,"Reliable","PreferOrdered",1]})", "trailing characters"},
      {R"({"Safe":{"hop_count":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"("Safe")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Careful":1})", "unknown variant `Careful`, expected `Unsafe` or `Safe`"},
      {R"({"Unsafe":"Sometimes"})", "unknown variant `Sometimes`, expected one of `PreferUnordered`, `PreferOrdered`, `EnsureOrdered`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<SafetySelection>(c.input), c.message) << c.input;

  SafetySpec a, b;
  a.preferred_route = RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes{1})};
  b.preferred_route = RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes{2})};
  EXPECT_NE(a, b);
  EXPECT_NE(a, SafetySpec{});
  EXPECT_NE(SafetySelection{Sequencing::PreferOrdered}, SafetySelection{SafetySpec{}});
}

constexpr const char* kEmptyNodeInfo =
    R"({"timestamp":"0","envelope_support":[],"crypto_info_list":[],"capabilities":[],"outbound_protocols":0,"address_types":0,"dial_info_detail_list":[],"relay_info_list":[]})";

TEST(DocNodeInfo, EmptyAndArrayForms) {
  auto n = read<NodeInfo>(kEmptyNodeInfo);
  ASSERT_TRUE(n);
  EXPECT_EQ(write(*n), kEmptyNodeInfo);
  auto arr = read<NodeInfo>(R"(["0",[],[],[],0,0,[],[]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *n);
  EXPECT_EQ(error_of<NodeInfo>(R"(["0",[],[],[],0,0,[]])"), "invalid length 7, expected struct NodeInfo with 8 elements");
  EXPECT_EQ(error_of<NodeInfo>(R"(["0",[],[],[],0,0,[],[],1])"), "trailing characters");
  EXPECT_EQ(error_of<NodeInfo>(R"(["0",[],[],[],0,0,[],[],])"), "trailing comma");
}

std::string node_info_with(std::string_view member, std::string_view value) {
  std::string s = kEmptyNodeInfo;
  const std::string key = "\"" + std::string(member) + "\":";
  const auto at = s.find(key) + key.size();
  const auto end = s.find_first_of(",}", s[at] == '[' ? s.find(']', at) : at);
  return s.substr(0, at) + std::string(value) + s.substr(end);
}

TEST(DocNodeInfo, MemberRules) {
  auto full = read<NodeInfo>(node_info_with("outbound_protocols", "255"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->outbound_protocols, ProtocolTypeSet::all());
  auto none = read<NodeInfo>(node_info_with("address_types", "4"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->address_types.empty());
  auto env = read<NodeInfo>(node_info_with("envelope_support", R"(["ENV0"])"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envelope_support[0], FourCC("ENV0"));
  auto plus = read<NodeInfo>(node_info_with("timestamp", R"("+5")"));
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->timestamp, 5u);

  struct Case {
    std::string member, value, message;
  };
  const Case cases[] = {
      {"address_types", "256", "invalid value: integer `256`, expected u8"},
      {"address_types", "-1", "invalid value: integer `-1`, expected u8"},
      {"address_types", "1.0", "invalid type: floating point `1.0`, expected u8"},
      {"timestamp", "5", "invalid type: integer `5`, expected a string"},
      {"timestamp", R"("")", "cannot parse integer from empty string"},
      {"timestamp", R"("-5")", "invalid digit found in string"},
      {"timestamp", R"("18446744073709551616")", "number too large to fit in target type"},
      {"envelope_support", R"(["EN0"])", "Parse error: 'could not convert slice to array' with value 'EN0'"},
      {"envelope_support", R"(["ENV00"])", "Parse error: 'could not convert slice to array' with value 'ENV00'"},
      {"capabilities", "{}", "invalid type: map, expected a sequence"},
      {"crypto_info_list", R"(["BRS0"])", "invalid type: unit variant, expected struct variant"},
      {"crypto_info_list", R"([{"BRS1":{}}])", "unknown variant `BRS1`, expected `BRS0`"},
      {"crypto_info_list", R"([{"BRS0":[]}])", "invalid length 0, expected struct variant CryptoInfo::BRS0 with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<NodeInfo>(node_info_with(c.member, c.value)), c.message) << c.member << c.value;

  std::string extra = kEmptyNodeInfo;
  extra.insert(1, R"("network_class":{"x":[1]},)");
  EXPECT_TRUE(read<NodeInfo>(extra));
  std::string dup = kEmptyNodeInfo;
  dup.insert(1, R"("capabilities":[],)");
  EXPECT_EQ(error_of<NodeInfo>(dup), "duplicate field `capabilities`");
  EXPECT_EQ(error_of<NodeInfo>(R"({"envelope_support":[]})"), "missing field `timestamp`");
}

TEST(DocNodeInfo, RelayInfoAndCapabilityCounts) {
  const std::string relay = "{\"timestamp\":\"1\",\"node_ids\":[\"BRS0:AQ\",\"ABCD:Aw\",\"BRS0:Ag\"],\"outbound_protocols\":7,"
                            "\"address_types\":3,\"dial_info_detail_list\":[],\"relay_kind\":\"Outbound\"}";
  auto r = read<RelayInfo>(relay);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->node_ids.items.size(), 2u);
  EXPECT_EQ(typed_key_display(r->node_ids.items[0]), "BRS0:Ag");
  EXPECT_EQ(write(*r),
            "{\"timestamp\":\"1\",\"node_ids\":[\"BRS0:Ag\",\"ABCD:Aw\"],\"outbound_protocols\":7,\"address_types\":3,"
            "\"dial_info_detail_list\":[],\"relay_kind\":\"Outbound\"}");
  std::string bad_kind = relay;
  bad_kind.replace(bad_kind.find("Outbound"), 8, "Sideways");
  EXPECT_EQ(error_of<RelayInfo>(bad_kind), "unknown variant `Sideways`, expected `Inbound` or `Outbound`");
  EXPECT_EQ(error_of<RelayInfo>("[\"1\"]"), "invalid length 1, expected struct RelayInfo with 6 elements");

  const std::string counts = R"({"any_capabilities":1,"connectivity_capabilities":2,"distance_metric_capabilities":3})";
  auto c = read<CapabilityCounts>(counts);
  ASSERT_TRUE(c);
  EXPECT_EQ(write(*c), counts);
  EXPECT_EQ(error_of<CapabilityCounts>(
                R"({"any_capabilities":-1,"connectivity_capabilities":2,"distance_metric_capabilities":3})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of<CapabilityCounts>("[1,2]"), "invalid length 2, expected struct CapabilityCounts with 3 elements");
}

std::string sample_peer_info() {
  return "{\"routing_domain\":\"PublicInternet\",\"node_ids\":[\"BRS0:" + kKey43 +
         "\"],\"node_info\":{\"timestamp\":\"1700000000000000\",\"envelope_support\":[\"ENV0\"],"
         "\"crypto_info_list\":[{\"BRS0\":{\"public_key\":\"" +
         kKey43 +
         "\"}}],\"capabilities\":[\"ROUT\",\"TUNL\"],\"outbound_protocols\":7,\"address_types\":2,"
         "\"dial_info_detail_list\":[{\"class\":\"Direct\",\"dial_info\":{\"kind\":\"UDP\",\"socket_address\":"
         "{\"address\":{\"IPV4\":\"192.0.2.7\"},\"port\":5150}}},{\"class\":\"Mapped\",\"dial_info\":{\"kind\":\"WS\","
         "\"socket_address\":{\"address\":{\"IPV6\":\"2001:db8::7\"},\"port\":5150},\"request\":\"example.com:5150/ws\"}}],"
         "\"relay_info_list\":[]},\"node_info_message\":[0,1,2,255],\"signatures\":[\"BRS0:" +
         kSig86 + "\"]}";
}

TEST(DocPeerInfo, GoldenRoundTripAndRules) {
  const std::string golden = sample_peer_info();
  auto p = read<PeerInfo>(golden);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(write(*p), golden);
  EXPECT_EQ(p->node_info_message, (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(p->signatures.items[0].value.bytes.size(), 64u);

  std::string as_string = golden;
  as_string.replace(as_string.find("[0,1,2,255]"), 11, "\"ab\"");
  auto s = read<PeerInfo>(as_string);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->node_info_message, (Bytes{'a', 'b'}));

  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = golden;
    t.replace(t.find(from), from.size(), to);
    return error_of<PeerInfo>(t);
  };
  EXPECT_EQ(with("[0,1,2,255]", "[256]"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(with("[0,1,2,255]", "{}"), "invalid type: map, expected byte array");
  EXPECT_EQ(with("[0,1,2,255]", "[]"), "<ok>");
  EXPECT_EQ(with("\"PublicInternet\"", "\"publicInternet\""),
            "unknown variant `publicInternet`, expected `LocalNetwork` or `PublicInternet`");
  EXPECT_EQ(with("\"signatures\":[", "\"extra\":1,\"signatures\":["), "<ok>");
  EXPECT_EQ(error_of<PeerInfo>(R"({"routing_domain":"LocalNetwork","node_ids":[],"node_info":["0",[],[],[],0,0,[],[]]})"),
            "missing field `node_info_message`");
  EXPECT_EQ(error_of<PeerInfo>("[\"LocalNetwork\",[]]"), "invalid length 2, expected struct PeerInfo with 5 elements");
  EXPECT_EQ(error_of<PeerInfo>("\"x\""), "invalid type: string \"x\", expected struct PeerInfo");
}

TEST(DocBootstrapReply, VersionZeroAndOne) {
  EXPECT_EQ(write_boot_v0_reply({}), "[]");
  EXPECT_EQ(write_boot_v1_reply({}), R"({"records":[],"peers":[]})");
  auto empty = read_boot_v0_reply(" \n[] \r\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto v1 = read_boot_v1_reply("[[],[]]");
  ASSERT_TRUE(v1);
  EXPECT_EQ(read_boot_v1_reply("[[]]").error().message, "invalid length 1, expected struct BootV1Response with 2 elements");
  EXPECT_EQ(read_boot_v1_reply("{}").error().message, "missing field `records`");
  EXPECT_EQ(read_boot_v1_reply(R"({"records":[]})").error().message, "missing field `peers`");
  EXPECT_EQ(read_boot_v1_reply(R"({"peers":[]})").error().message, "missing field `records`");
  EXPECT_EQ(read_boot_v1_reply(R"({"records":[1],"peers":[]})").error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_boot_v0_reply("[] []").error().message, "trailing characters");
  EXPECT_EQ(read_boot_v0_reply("[]x").error().message, "trailing characters");
  EXPECT_EQ(read_boot_v0_reply("{}").error().message, "invalid type: map, expected a sequence");

  const std::string peer = sample_peer_info();
  BootV1Response reply;
  reply.records = {"v1|rec\"1"};
  reply.peers.push_back(std::make_shared<PeerInfo>(*read<PeerInfo>(peer)));
  const std::string text = serialize_json(reply);
  EXPECT_EQ(text, "{\"records\":[\"v1|rec\\\"1\"],\"peers\":[" + peer + "]}");
  auto back = read_boot_v1_reply(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->records, reply.records);
  EXPECT_EQ(*back->peers[0], *reply.peers[0]);
  EXPECT_EQ(serialize_json(reply.peers), "[" + peer + "]");
  auto v0 = read_boot_v0_reply("[" + peer + "," + peer + "]");
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->size(), 2u);
}

}  // namespace
}  // namespace brisel
