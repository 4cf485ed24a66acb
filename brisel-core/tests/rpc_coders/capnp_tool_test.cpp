// The capnp tool as an independent peer: the schema's compiled layout against a checked-in copy,
// fixtures written as text by `capnp encode` read by the coders, and the coders' output read by
// `capnp decode`.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

namespace fs = std::filesystem;

// Checks the coders against the external capnp command in both directions. In one, a text value
// goes through the tool's encoder and the resulting bytes through a coder, whose result or error
// is compared. In the other, a coder's bytes go through the tool's decoder and the printed text is
// searched. Both directions share one helper that runs the command from the source folder and
// passes data through temporary files, and the fixture skips the tests where the command cannot be
// run.
const std::string kSource = ZANTLE_SOURCE_DIR;
// Relative to the source folder, because the helper changes there before running the tool; the -I.
// option resolves schema imports from the same place.
const std::string kSchema = "brisel-core/src/schema/rpc.capnp";
const std::string kFixtures = "brisel-core/tests/rpc_coders/rpc_fixtures.capnp";

// A file that cannot be opened reads as an empty string, so a missing golden copy shows up as a
// layout mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `capnp <args>` in the source folder with `input` on stdin; the exit code and stdout.
std::pair<int, std::string> capnp_tool(const std::string& args, const std::string& input) {
  // The process id keeps test processes running side by side apart. Calls within one process reuse
  // the folder name, so they must not overlap.
  const fs::path dir = fs::temp_directory_path() / ("rpc_coders_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in", out = dir / "out";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(in, std::ios::binary) << input;
  // Standard error goes to the same file, so callers can print the tool's complaint when it fails.
  // The price is that a warning on a successful run also ends up in the returned output.
  const std::string cmd = "cd '" + kSource + "' && capnp " + args + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  // Callers compare this with zero and nothing else; on POSIX a nonzero value is a wait status,
  // not the plain exit code.
  const int rc = std::system(cmd.c_str());
  // Must be read before the folder is removed on the next step.
  std::string output = read_file(out);
  fs::remove_all(dir);
  return {rc, output};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the returned bytes are the tool's output, so later checks in the test may fail as well.
Bytes encode_text(const std::string& schema, const std::string& type, const std::string& text) {
  auto [rc, out] = capnp_tool("encode -I. " + schema + " " + type, text);
  EXPECT_EQ(rc, 0) << out;
  return Bytes(out.begin(), out.end());
}

std::string decode_text(const std::string& type, const Bytes& bytes) {
  auto [rc, out] = capnp_tool("decode -I. " + kSchema + " " + type, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// The text of a typed key with 32 equal bytes. The kind 1112691504 is 0x42525330, the characters
// BRS0 read as a big-endian number.
std::string key_text(std::uint8_t fill) {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", fill);
  return "(kind = 1112691504, value = 0x\"" + hex + "\")";
}

class CapnpTool : public CoderFixture {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the tool reports
    // skips, not failures.
    if (std::system("capnp --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "capnp tool not installed";
  }
};

TEST_F(CapnpTool, CompiledLayoutMatchesTheCheckedInCopy) {
  auto [rc, out] = capnp_tool("compile -ocapnp " + kSchema, "");
  ASSERT_EQ(rc, 0) << out;
  // The comparison is of exact text, so a change in field offsets and a change in how the tool
  // prints them both fail it.
  EXPECT_EQ(out, read_file(kSource + "/brisel-core/tests/rpc_coders/rpc_layout.golden"))
      << "the schema's layout changed: every peer reads these bytes";
}

TEST_F(CapnpTool, KindCodesTravelAsReversedCharacters) {
  const Bytes bytes = encode_text(kSchema, "TypedKey", key_text(7));
  const std::string raw(bytes.begin(), bytes.end());
  // The code is a 32-bit integer and the wire is little-endian, so the lowest byte, the character
  // 0, comes first.
  EXPECT_NE(raw.find("0SRB"), std::string::npos);
  auto key = read_root<rs::TypedKey>(bytes, [](auto r) { return decode_typed_key<PublicKey>(r); });
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, CRYPTO_KIND_BRS0);
  EXPECT_EQ(key->value.bytes, filled(32, 7));
}

TEST_F(CapnpTool, MappedIPv6DialInfoReadsAsIPv4) {
  // ::ffff:10.1.2.3 port 5150, UDP ("pUDP" = 1884636240, "ipV6" = 1768969782).
  const Bytes bytes = encode_text(kFixtures, "DialInfoV6",
                                  "(protocol = 1884636240, body = (socketAddress = (port = 5150, address = (type = "
                                  "1768969782, value = (addr0 = 0, addr1 = 0, addr2 = 65535, addr3 = 167838211)))))");
  // The bytes were written as the fixture type DialInfoV6 but are read as the real DialInfo, so
  // the two layouts have to agree.
  auto d = read_root<rs::DialInfo>(bytes, [](auto r) { return decode_dial_info(r); });
  ASSERT_TRUE(d) << d.error();
  // The 65535 in addr2 marks a mapped address, and 167838211 is 0x0A010203, which gives 10.1.2.3.
  EXPECT_EQ(*d, udp_dial({10, 1, 2, 3}, 5150));
}

TEST_F(CapnpTool, WebSocketPortMismatchIsRefused) {
  // "p_WS" = 1885296467, "ipV4" = 1768969780; 1.2.3.4 = 16909060.
  const std::string body = "(protocol = 1885296467, body = (socketAddress = (port = 5150, address = (type = 1768969780, "
                           "value = (addr = 16909060))), request = \"ws://1.2.3.4:80/ws\"))";
  auto d = read_root<rs::DialInfo>(encode_text(kFixtures, "DialInfoWS", body), [](auto r) { return decode_dial_info(r); });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid WS dial info: Parse error: 'socket address port doesn't match url port' with value 'ws://1.2.3.4:80/ws'");
  std::string good = body;
  // Giving the URL the socket's port 5150 is the sole change, which shows that the mismatch caused
  // the refusal.
  good.replace(good.find(":80/"), 4, ":5150/");
  auto ok = read_root<rs::DialInfo>(encode_text(kFixtures, "DialInfoWS", good), [](auto r) { return decode_dial_info(r); });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::get<DialInfoWS>(*ok).request, "1.2.3.4:5150/ws");
}

TEST_F(CapnpTool, CapabilitiesWrittenAsStructsReadAsNone) {
  const Bytes bytes = encode_text(kFixtures, "FindNodeQStructCaps",
                                  "(nodeId = " + key_text(1) + ", capabilities = [(a = 1, b = 2), (a = 3, b = 4)])");
  auto q = read_root<rs::OperationFindNodeQ>(bytes, [&](auto r) { return RPCOperationFindNodeQ::decode(context, r); });
  ASSERT_TRUE(q) << q.error();
  // A list whose elements are structs instead of codes is treated as no capabilities; the question
  // itself still decodes.
  EXPECT_TRUE(q->capabilities.empty());
}

TEST_F(CapnpTool, SixteenEnvelopeCodesKeepENV0) {
  std::string codes;
  // Fifteen codes other than ENV0 come first and ENV0 is sixteenth, so the reader has to go
  // through the full list to find the one it keeps.
  for (int i = 0; i < 15; ++i) codes += std::to_string(0x454E5640 + i) + ", ";
  codes += std::to_string(0x454E5630);  // "ENV0"
  const std::string text = "(timestamp = 5, envelopeSupport = [" + codes +
                           "], cryptoInfoList = [(kind = 1112691504, publicKey = (value = 0x\"01\"))], capabilities = [], "
                           "outboundProtocols = [], addressTypes = [], dialInfoDetailList = [], relayInfoList = [])";
  auto info = read_root<rs::NodeInfo>(encode_text(kSchema, "NodeInfo", text), [](auto r) { return decode_node_info(r); });
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->envelope_support, std::vector<EnvelopeVersion>{FourCC{"ENV0"}});
  auto seventeen = text;
  // The search text is 19 characters long, so this puts one more code in front and makes
  // seventeen. The length is refused even though filtering would have left a single code.
  seventeen.replace(seventeen.find("envelopeSupport = ["), 19, "envelopeSupport = [1, ");
  EXPECT_EQ(outcome(read_root<rs::NodeInfo>(encode_text(kSchema, "NodeInfo", seventeen), [](auto r) { return decode_node_info(r); })),
            "Ignore:es_reader length > MAX_ENVELOPE_VERSIONS");
}

TEST_F(CapnpTool, ToolWrittenOperationsHoldTheLimits) {
  std::string ranges;
  // Ranges 0-0, 2-2, 4-4 and so on are ordered and have gaps, so they break no range rule and the
  // count of 513 is what gets refused.
  for (int i = 0; i < 513; ++i) ranges += (i ? ", " : "") + fmt::format("(start = {}, end = {})", 2 * i, 2 * i);
  const std::string text = "(opId = 9, kind = (question = (respondTo = (sender = void), detail = (watchValueQ = (key = " +
                           key_text(2) + ", subkeys = [" + ranges + "], count = 1)))))";
  EXPECT_EQ(outcome(decode_operation_from_bytes(encode_text(kSchema, "Operation", text), context)),
            "Ignore:sk_reader length > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN");
  const std::string ok = "(opId = 9, kind = (question = (respondTo = (sender = void), detail = (watchValueQ = (key = " +
                         key_text(2) + ", subkeys = [(start = 0, end = 3)], count = 1, watchId = 4)))))";
  auto op = decode_operation_from_bytes(encode_text(kSchema, "Operation", ok), context);
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(op->op_id, 9u);
  const auto& w = std::get<RPCOperationWatchValueQ>(std::get<RPCQuestion>(op->kind.value).detail.value);
  // A nonzero watch id arrives as a filled optional.
  EXPECT_EQ(w.watch_id, std::optional<std::uint64_t>(4));
}

TEST_F(CapnpTool, OurOutputDecodesWithTheTool) {
  const KeyPair key = brs0().generate_keypair();
  NodeInfo info = sample_node_info(key);
  const PeerInfo peer = testing::make_signed_peer_info(info, key);
  auto op = RPCOperation{77, SenderPeerInfo{std::make_shared<const PeerInfo>(peer), 88},
                         RPCOperationKind{RPCQuestion{RespondTo{RespondToSender{}},
                                                      {*RPCOperationAppCallQ::create(Bytes{'h', 'i'})}}}};
  const Bytes bytes = *encode_operation_to_bytes(op);
  const std::string text = decode_text("Operation", bytes);
  EXPECT_NE(text.find("opId = 77"), std::string::npos) << text;
  EXPECT_NE(text.find("targetNodeInfoTs = 88"), std::string::npos) << text;
  EXPECT_NE(text.find("appCallQ = (message = \"hi\")"), std::string::npos) << text;
  EXPECT_NE(text.find("respondTo = (sender = void)"), std::string::npos) << text;

  // The nested node-info message is a message of its own.
  const std::string node_text = decode_text("NodeInfo", peer.node_info_message);
  EXPECT_NE(node_text.find("timestamp = 1700000000000000"), std::string::npos) << node_text;
  // 1162761776 is 0x454E5630, ENV0; the capability numbers below are ZZZ0 and ZZZ1 in the same
  // form.
  EXPECT_NE(node_text.find("envelopeSupport = [1162761776]"), std::string::npos) << node_text;
  EXPECT_NE(node_text.find("capabilities = [1515870768, 1515870769]"), std::string::npos) << node_text;

  // And so is the operation inside a signed operation.
  const SignedOperation signed_op{bytes, std::pair{keypair_public_key(key), Signature{CRYPTO_KIND_BRS0, BareSignature(filled(64))}}};
  // The signature is 64 filler bytes: this part is about carrying the fields, not about verifying
  // them.
  const Bytes signed_bytes = *signed_operation_to_bytes(signed_op);
  const std::string signed_text = decode_text("SignedOperation", signed_bytes);
  EXPECT_NE(signed_text.find("kind = 1112691504"), std::string::npos) << signed_text;
  // Unwrapping gives back the inner bytes, so the tool prints the same text as for the bare
  // operation.
  EXPECT_EQ(decode_text("Operation", signed_operation_from_bytes(signed_bytes)->operation_data), text);
}

}  // namespace
}  // namespace brisel::rpc_test
