// DHT schema bytes and limits, key-group helpers, identifier texts and the WebSocket header limits.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_groups.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/text_forms.hpp"
#include "brisel-core/src/network_manager/native/ws_handshake_limits.hpp"

namespace brisel {
namespace {

// Exercises small value types at their limits: schema validation and its byte form, keys grouped
// by crypto kind, the text forms of identifiers and record keys, WebSocket header limits, and
// queries on node and peer addresses. Most cases sit in pairs, one on the limit and one just past
// it, and refusals are compared by their exact text. Small helpers build members, entries and
// addresses in which one part varies, so a failing case points at one rule. One test also runs two
// threads against a shared counter.
DHTSchemaSMPLMember member(std::uint8_t fill, std::uint16_t count, std::size_t len = 32) {
  return DHTSchemaSMPLMember{BareMemberId(Bytes(len, fill)), count};
}

// Validation returns an optional error, and an empty one means the schema is valid.
std::string schema_error(const DHTSchema& s) {
  auto e = validate_dht_schema(s);
  return e ? e->to_string() : "<ok>";
}

TEST(DhtSchema, Limits) {
  EXPECT_EQ(schema_error(DHTSchemaDFLT{1024}), "<ok>");
  EXPECT_EQ(schema_error(DHTSchemaDFLT{1025}), "Invalid argument: 'too many subkeys' for 'o_cnt' with value '1025'");
  EXPECT_EQ(schema_error(DHTSchemaDFLT{0}), "Invalid argument: 'must have at least one subkey' for 'o_cnt' with value '0'");
  // The subkey total is the owner's count plus the members' counts, so zero and zero leaves no
  // subkey.
  EXPECT_EQ(schema_error(DHTSchemaSMPL{0, {member(1, 0)}}),
            "Invalid argument: 'must have at least one subkey' for 'subkey_count' with value '0'");
  DHTSchemaSMPL same;
  for (int i = 0; i < 256; ++i) same.members.push_back(member(7, 1));
  // Writers are counted by distinct key, so 256 entries with one key make one writer. The owner
  // has no subkeys here and is not counted.
  EXPECT_EQ(dht_schema_writer_count(same), 1u);
  EXPECT_EQ(schema_error(same), "<ok>");
  DHTSchemaSMPL many;
  // The members have no subkeys of their own and the owner has one, so the number of members is
  // the limit that is exceeded. The fill byte wraps to 0 at 256, which does no harm because
  // entries are counted and not distinct keys.
  for (int i = 0; i < 257; ++i) many.members.push_back(member(static_cast<std::uint8_t>(i), 0));
  many.o_cnt = 1;
  EXPECT_EQ(schema_error(many), "Invalid argument: 'too many members' for 'member_count' with value '257'");
  // There are still 257 members, yet the digest size is reported, so key sizes are checked before
  // the member count.
  many.members[200] = member(1, 1, 31);
  EXPECT_EQ(schema_error(many), "Invalid argument: 'member hash digest is wrong size' for 'm_key.len()' with value '31'");
  DHTSchemaSMPL writers;
  writers.o_cnt = 1;
  for (int i = 0; i < 256; ++i) {
    Bytes k(32, 0);
    // Varying the first byte gives 256 distinct keys, a permitted number of members. The owner,
    // who has one subkey, is the 257th writer.
    k[0] = static_cast<std::uint8_t>(i);
    writers.members.push_back(DHTSchemaSMPLMember{BareMemberId(k), 1});
  }
  EXPECT_EQ(schema_error(writers), "Invalid argument: 'too many writers' for 'writer_count' with value '257'");
  // 1000 for the owner plus 25 for the member is one more than the 1024 allowed.
  EXPECT_EQ(schema_error(DHTSchemaSMPL{1000, {member(1, 25)}}),
            "Invalid argument: 'too many subkeys' for 'subkey_count' with value '1025'");
}

TEST(DhtSchema, Bytes) {
  auto err = [](Bytes b) {
    auto r = decode_dht_schema(b);
    return r ? std::string("<ok>") : r.error().to_string();
  };
  // A DFLT schema is exactly six bytes, the code and a 16-bit count, so one extra byte is refused.
  EXPECT_EQ(err({'D', 'F', 'L', 'T', 1, 0, 0}), "Generic: invalid size");
  EXPECT_EQ(err({'D', 'F', 'L'}), "Generic: invalid size");
  EXPECT_EQ(err({'X', 'X', 'X', 'X', 1, 0}), "Generic: unknown fourcc");
  Bytes smpl{'S', 'M', 'P', 'L', 1, 0};
  // A member takes 34 bytes, a 32-byte key and a 16-bit count. 33 bytes after the header leave it
  // one short.
  smpl.resize(6 + 33, 1);
  EXPECT_EQ(err(smpl), "Generic: invalid member length");
  EXPECT_EQ(err({'S', 'M', 'P', 'L', 1}), "Generic: invalid size");
  // Decoding applies the limits as well as the layout, so a well-formed schema with zero subkeys
  // is still refused.
  EXPECT_EQ(err({'D', 'F', 'L', 'T', 0, 0}), "Invalid argument: 'must have at least one subkey' for 'o_cnt' with value '0'");

  const DHTSchema s = DHTSchemaSMPL{2, {member(5, 3), member(6, 0)}};
  const Bytes bytes = encode_dht_schema(s);
  // Six header bytes plus two members of 34 bytes each.
  ASSERT_EQ(bytes.size(), 6u + 68u);
  EXPECT_EQ(bytes[4], 2);
  // The first member's count begins after the header and its key, at 6 + 32, with the low byte
  // first.
  EXPECT_EQ(bytes[38], 3);
  auto back = decode_dht_schema(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(encode_dht_schema(*back), bytes);
  EXPECT_EQ(dht_schema_subkey_count(s), 5u);
  // This member has no subkeys and is still a member. A key one byte shorter does not match it.
  EXPECT_TRUE(schema_has_member(s, Bytes(32, 6)));
  EXPECT_FALSE(schema_has_member(s, Bytes(31, 6)));
  EXPECT_FALSE(schema_has_member(DHTSchemaDFLT{1}, Bytes(32, 6)));
  EXPECT_EQ(encode_dht_schema(DHTSchemaDFLT{0x0102}), (Bytes{'D', 'F', 'L', 'T', 2, 1}));
}

TEST(KeyGroups, EntryListBestAndCounters) {
  struct Entry {
    NodeId id;
  };
  // The list helper gets keys through this function, so it does not depend on the entry type.
  auto key_of = [](const Entry& e) { return e.id; };
  // Reads exactly four characters of the kind, so a shorter literal must not be passed.
  auto make = [](const char* kind, std::uint8_t b) {
    return std::make_shared<Entry>(Entry{NodeId{CryptoKind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(kind[0]),
                                                                                        static_cast<std::uint8_t>(kind[1]),
                                                                                        static_cast<std::uint8_t>(kind[2]),
                                                                                        static_cast<std::uint8_t>(kind[3])}),
                                                 BareNodeId(Bytes{b})}});
  };
  std::vector<std::shared_ptr<Entry>> list{make("ABCD", 0), make("BRS0", 9), make("BRS0", 3)};
  // The BRS0 entry with key byte 3 wins over the one with 9. The ABCD entry comes first and has
  // the lowest byte but is passed over, and a list holding nothing else gives null.
  EXPECT_EQ(typed_entry_list_best(list, key_of), list[2]);
  EXPECT_EQ(typed_entry_list_best(std::vector<std::shared_ptr<Entry>>{make("ABCD", 0)}, key_of), nullptr);
  EXPECT_EQ(typed_entry_list_best(std::vector<std::shared_ptr<Entry>>{}, key_of), nullptr);

  // Atomics cannot be copied or moved, so the entries are created in place through the index
  // operator.
  std::map<NodeId, std::atomic<std::uint64_t>> counters;
  const NodeId a{CRYPTO_KIND_BRS0, BareNodeId(Bytes{1})};
  const NodeId b{CRYPTO_KIND_BRS0, BareNodeId(Bytes{2})};
  counters[a] = 3;
  counters[b] = 2000;
  // Taking 5 from 3 stops at zero; a plain unsigned subtraction would wrap to a huge count.
  typed_key_counter_decrease(counters, a, 5);
  EXPECT_EQ(counters[a].load(), 0u);
  typed_key_counter_decrease(counters, a, 1);
  EXPECT_EQ(counters[a].load(), 0u);
  // A key that is not in the map is ignored and not inserted, which the size check confirms. This
  // also keeps the map's structure unchanged when threads call the function.
  typed_key_counter_decrease(counters, NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes{3})}, 1);
  EXPECT_EQ(counters.size(), 2u);
  // Both threads work on one existing counter. 2000 less two times 500 is exactly 1000 if no
  // decrement is lost, which needs the read, the clamp and the write to act as one atomic step.
  std::thread t1([&] { for (int i = 0; i < 500; ++i) typed_key_counter_decrease(counters, b, 1); });
  std::thread t2([&] { for (int i = 0; i < 500; ++i) typed_key_counter_decrease(counters, b, 1); });
  t1.join();
  t2.join();
  EXPECT_EQ(counters[b].load(), 1000u);

  NodeIdGroup g;
  typed_key_group_add(g, NodeId{CryptoKind("ABCD"), BareNodeId(Bytes{1})});
  EXPECT_FALSE(typed_key_group_contains_kind(g, CRYPTO_KIND_BRS0));
  typed_key_group_add(g, a);
  // BRS0 moves ahead of ABCD although it was added later and sorts after it as text, so the first
  // item is the preferred kind.
  EXPECT_EQ(g.items.front(), a);
  EXPECT_TRUE(typed_key_group_contains_kind(g, CRYPTO_KIND_BRS0));
}

TEST(TextForms, IdentifiersAndRecordKeys) {
  EXPECT_EQ(to_string(OutboundTransactionHandle{0}), "txid-0");
  EXPECT_EQ(to_string(OutboundTransactionHandle{UINT64_MAX}), "txid-18446744073709551615");
  EXPECT_EQ(to_string(LocalNodeTransactionId{42}), "lnxid-42");
  // The byte 0xFF cannot occur in UTF-8, so it prints as the replacement character U+FFFD, three
  // bytes long.
  EXPECT_EQ(FourCC(std::array<std::uint8_t, 4>{0xFF, 'R', 'S', '0'}).to_string(), "\xEF\xBF\xBDRS0");
  // One U+FFFD for each ill-formed sequence, however many of its bytes were taken.
  const struct {
    std::array<std::uint8_t, 4> bytes;
    std::string text;
  } codes[] = {
      {{0xE2, 0x82, 'A', 'B'}, "\xEF\xBF\xBD" "AB"},           // a three-byte sequence cut after two
      {{0xF0, 0x9F, 0x98, 'A'}, "\xEF\xBF\xBD" "A"},           // a four-byte sequence cut after three
      {{'A', 'B', 0xE2, 0x82}, "AB\xEF\xBF\xBD"},              // cut by the end of the code
      {{0xE2, 0x82, 0xAC, 'A'}, "\xE2\x82\xAC" "A"},           // well-formed: kept
      {{0xFF, 0xFE, 'A', 'B'}, "\xEF\xBF\xBD\xEF\xBF\xBD" "AB"},  // two bytes no sequence starts with
      {{0xE0, 0x80, 'A', 'B'}, "\xEF\xBF\xBD\xEF\xBF\xBD" "AB"},  // an overlong lead takes no continuation
      {{0x80, 0x80, 'A', 'B'}, "\xEF\xBF\xBD\xEF\xBF\xBD" "AB"},  // stray continuation bytes, one each
  };
  for (const auto& c : codes) EXPECT_EQ(FourCC(c.bytes).to_string(), c.text) << c.text;
  // Without a kind prefix the kind is taken as BRS0, and the display form then spells it out.
  auto rk = record_key_from_text("AQ:Ag");
  ASSERT_TRUE(rk);
  EXPECT_EQ(record_key_display(*rk), "BRS0:AQ:Ag");
  EXPECT_EQ(record_key_from_text("BRS0:AQ:Ag:Aw").error().to_string(),
            "Parse error: 'input has incorrect parts' with value 'parts=3'");
  // An unfamiliar kind is kept as given and not replaced by the default.
  EXPECT_EQ(record_key_display(*record_key_from_text("ABCD:AQ")), "ABCD:AQ");
}

TEST(TextForms, BareRecordKeyPartsAndDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> error;  // the error's text, none when it parses
    std::size_t key_size;
    // Absent and empty differ: "AQ" has no encryption key, while "AQ:" has one of zero bytes.
    std::optional<std::size_t> encryption_size;
  };
  // The empty text is a valid key of zero bytes. Parts are counted before decoding, so "::" fails
  // on its count, while a single character fails because six bits cannot make a byte.
  const std::vector<Case> cases = {
      {"", std::nullopt, 0, std::nullopt},
      {"AQ", std::nullopt, 1, std::nullopt},
      {"AQ:Ag", std::nullopt, 1, 1},
      {"AQ:", std::nullopt, 1, 0},
      {"AQ:Ag:Aw", "Parse error: 'input has incorrect parts' with value 'parts=3'", 0, std::nullopt},
      {"::", "Parse error: 'input has incorrect parts' with value 'parts=3'", 0, std::nullopt},
      {"AQA", std::nullopt, 2, std::nullopt},
      {"A", "Generic: failed to get decode length", 0, std::nullopt},
      {"AQ:A", "Generic: failed to get decode length", 0, std::nullopt},
      {"A*", "Generic: failed to decode", 0, std::nullopt},
      {"AR", "Generic: failed to decode", 0, std::nullopt},  // leftover bits not zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_bare_record_key(c.text);
    // Rows that expect an error do not use their sizes, so the loop moves on after comparing the
    // text.
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().to_string(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->key.size(), c.key_size);
    ASSERT_EQ(parsed->encryption_key.has_value(), c.encryption_size.has_value());
    if (c.encryption_size) {
      EXPECT_EQ(parsed->encryption_key->size(), *c.encryption_size);
    }
    // Formatting has to keep the trailing colon of "AQ:", or the reparsed key would lose its empty
    // encryption key and no longer be equal.
    auto again = parse_bare_record_key(fmt_bare_record_key(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
  // Five bytes ending in ':' are no kind prefix: the whole text is the bare form, kind BRS0.
  auto five = record_key_from_text("AQID:");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->kind, CRYPTO_KIND_BRS0);
  // Four base64url characters give three bytes, and the colon after them introduces an empty
  // encryption key.
  EXPECT_EQ(five->opaque.size(), 3u);
  ASSERT_TRUE(five->encryption_key);
  EXPECT_EQ(five->encryption_key->size(), 0u);
}

TEST(WsHandshakeLimits, LinesAndBytes) {
  using H = std::pair<std::string_view, std::string_view>;
  // The header pairs are views, so the strings behind them are named here and outlive the calls.
  const std::string name512(512, 'n');
  const std::string v500(500, 'v');
  std::vector<H> h(24, H{"x-a", "b"});
  EXPECT_TRUE(ws_handshake_headers_acceptable(h));
  // The 25th header adds a single byte to 96, so the number of headers is what is refused.
  h.push_back(H{"x", ""});
  EXPECT_FALSE(ws_handshake_headers_acceptable(h));
  EXPECT_TRUE(ws_handshake_headers_acceptable(std::vector<H>{H{name512, ""}}));
  // Name and value count together: 12 + 500 is 512 and passes, while 13 + 500 is 513 and does not.
  EXPECT_TRUE(ws_handshake_headers_acceptable(std::vector<H>{H{std::string_view(name512).substr(0, 12), v500}}));
  EXPECT_FALSE(ws_handshake_headers_acceptable(std::vector<H>{H{std::string_view(name512).substr(0, 13), v500}}));
  EXPECT_EQ(kWsRefusedStatus, 404u);
}

}  // namespace
}  // namespace brisel

#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {
namespace {

DialInfoDetail detail(DialInfo d, DialInfoClass c = DialInfoClass::Direct) { return DialInfoDetail{c, std::move(d)}; }

// Builds an address under 2001:db8. mid is the last byte of the first 64 bits and last is the end
// of the host part, so each can be varied without touching the other.
SocketAddress v6(std::uint8_t last, std::uint8_t mid = 0) {
  std::array<std::uint8_t, 16> o{0x20, 0x01, 0x0d, 0xb8};
  o[7] = mid;
  o[15] = last;
  return SocketAddress{Address::ipv6(o), 1};
}

TEST(NodeInfoQueries, EqualityAndDialInfo) {
  NodeInfo a;
  a.timestamp = 1;
  a.capabilities = {FourCC("ROUT")};
  a.dial_info_detail_list = {detail(DialInfoUDP{v6(1)})};
  NodeInfo b = a;
  // The timestamp is left out of the comparison, so republishing the same information counts as
  // equal. Relays are likewise equal when just their kind differs.
  b.timestamp = 2;
  EXPECT_TRUE(node_info_eq(a, b));
  RelayInfo r1, r2;
  r1.relay_kind = RelayKind::Inbound;
  r2.relay_kind = RelayKind::Outbound;
  EXPECT_TRUE(relay_info_eq(r1, r2));

  // The mask selects by sequencing: the UDP entry satisfies bit 1 and not bit 2, which needs an
  // ordered protocol such as TCP.
  EXPECT_FALSE(node_info_has_dial_info(a, 2));
  EXPECT_TRUE(node_info_has_dial_info(a, 1));
  NodeInfo relayed;
  RelayInfo tcp_relay;
  tcp_relay.dial_info_detail_list = {detail(DialInfoTCP{v6(2)})};
  relayed.relay_info_list = {tcp_relay};
  // The node has no entries of its own. Those of its relay are counted for it.
  EXPECT_TRUE(node_info_has_dial_info(relayed, 2));
  EXPECT_EQ(node_info_sequencing_mask(relayed, ProtocolTypeSet::all(), AddressTypeSet::all()), 2);
  // The address filter does not admit the node's single IPv6 entry, so no sequencing bit remains.
  EXPECT_EQ(node_info_sequencing_mask(a, ProtocolTypeSet::all(), AddressTypeSet::from_bits(2)), 0);

  NodeInfo none;
  // An empty requirement is met even by a node without capabilities.
  EXPECT_TRUE(node_info_has_capabilities(none, {}));
  EXPECT_FALSE(node_info_has_capabilities(none, {FourCC("ROUT")}));
  EXPECT_TRUE(node_info_has_capabilities(a, {FourCC("ROUT")}));
}

TEST(NodeInfoQueries, AddressBlocks) {
  NodeInfo a, b;
  a.dial_info_detail_list = {detail(DialInfoUDP{v6(1, 0)})};
  b.dial_info_detail_list = {detail(DialInfoUDP{v6(9, 0)})};
  EXPECT_TRUE(node_infos_share_address_block(a, b, 64));
  // A change in byte 7 falls inside the 64-bit prefix and separates the blocks, whereas the
  // earlier difference in byte 15 did not.
  b.dial_info_detail_list = {detail(DialInfoUDP{v6(9, 1)})};
  EXPECT_FALSE(node_infos_share_address_block(a, b, 64));
  NodeInfo c, d;
  c.dial_info_detail_list = {detail(DialInfoUDP{SocketAddress{Address::ipv4({10, 0, 0, 1}), 1}})};
  d.dial_info_detail_list = {detail(DialInfoUDP{SocketAddress{Address::ipv4({10, 0, 0, 2}), 1}})};
  // The prefix length of 64 is meant for IPv6. These neighbouring IPv4 addresses do not count as
  // one block.
  EXPECT_FALSE(node_infos_share_address_block(c, d, 64));
  RelayInfo r;
  r.dial_info_detail_list = c.dial_info_detail_list;
  // The relay now carries the exact address of the first node, and relay addresses take part in
  // the comparison.
  d.relay_info_list = {r};
  EXPECT_TRUE(node_infos_share_address_block(c, d, 64));
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(PeerAddressForms, MappedAddressesBecomeIpv4) {
  const auto mapped = Address::parse_ipv6("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  // The IPv4 address inside the mapped form is unwrapped, so the same peer does not appear under
  // two address types.
  const PeerAddress p = make_peer_address(SocketAddress{*mapped, 5150}, ProtocolType::UDP);
  EXPECT_EQ(p.socket_address.address.type, AddressType::IPV4);
  EXPECT_EQ(peer_address_to_string(p), "UDP:10.0.0.1:5150");
  // The loopback address also starts with zeros but lacks the ffff marker, so it stays IPv6. Its
  // text has brackets to keep the port apart from the colons.
  const PeerAddress loop = make_peer_address(SocketAddress{*Address::parse_ipv6("::1"), 1}, ProtocolType::TCP);
  EXPECT_EQ(loop.socket_address.address.type, AddressType::IPV6);
  EXPECT_EQ(peer_address_to_string(loop), "TCP:[::1]:1");
}

}  // namespace
}  // namespace brisel
