// The transaction messages as another implementation of the schema writes them: `capnp encode`
// turns schema text into TransactBegin and TransactCommand questions and answers (the value inside
// a command written by the tool too, as its own ValueData message); the coders read every field
// back, write the operation again, and `capnp decode` reads the same text out of both. Messages a
// peer must not send are refused with their texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brisel-core/tests/rpc_coders/coder_test_support.hpp"

namespace brisel::rpc_test {
namespace {

namespace fs = std::filesystem;

const std::string kTxSchema = "brisel-core/src/schema/rpc.capnp";
const std::string kTxValueSchema = "brisel-core/src/schema/value_data.capnp";

// Runs `capnp <args>` in the source folder with `input` on stdin; the exit code and the output.
std::pair<int, std::string> tx_capnp(const std::string& args, const std::string& input) {
  const fs::path dir = fs::temp_directory_path() / ("transact_capnp_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in", out = dir / "out";
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = std::string("cd '") + ZANTLE_SOURCE_DIR + "' && capnp " + args + " < '" + in.string() +
                          "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream result(out, std::ios::binary);
  std::ostringstream text;
  text << result.rdbuf();
  fs::remove_all(dir);
  return {rc, text.str()};
}

Bytes tx_encode(const std::string& schema, const std::string& type, const std::string& text) {
  auto [rc, out] = tx_capnp("encode -I. " + schema + " " + type, text);
  EXPECT_EQ(rc, 0) << out;
  return Bytes(out.begin(), out.end());
}

std::string tx_decode(const Bytes& bytes) {
  auto [rc, out] = tx_capnp("decode -I. " + kTxSchema + " Operation", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(rc, 0) << out;
  return out;
}

std::string tx_hex(ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string tx_key(std::uint8_t fill, std::size_t len = 32) {
  return "(kind = 1112691504, value = 0x\"" + tx_hex(filled(len, fill)) + "\")";
}

std::string tx_question(const std::string& detail) {
  return "(opId = 31, kind = (question = (respondTo = (sender = void), detail = (" + detail + "))))";
}
std::string tx_answer(const std::string& detail) { return "(opId = 32, kind = (answer = (detail = (" + detail + "))))"; }

class TransactCapnpTool : public CoderFixture {
 protected:
  void SetUp() override {
    if (std::system("capnp --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "capnp tool not installed";
  }

  // Reads the tool's bytes with the coders, writes the operation again and checks that the tool
  // reads the same text out of both; the decoded operation.
  RPCResult<RPCOperation> read_back(const std::string& text) {
    const Bytes tool = tx_encode(kTxSchema, "Operation", text);
    auto op = decode_operation_from_bytes(tool, context);
    if (!op) return op;
    auto ours = encode_operation_to_bytes(*op);
    EXPECT_TRUE(ours.has_value()) << (ours ? "" : ours.error().message());
    if (ours) {
      EXPECT_EQ(tx_decode(*ours), tx_decode(tool)) << text;
    }
    return op;
  }

  // A value written by the tool: seq 3, 5 bytes of data, the writer's key, a 24-byte nonce.
  Bytes tool_value() {
    return tx_encode(kTxValueSchema, "ValueData",
                     "(seq = 3, data = \"hello\", writer = (kind = 1112691504, key = 0x\"" + tx_hex(filled(32, 0x11)) +
                         "\"), nonce = (nonce = 0x\"" + tx_hex(filled(24, 0x22)) + "\"))");
  }
  std::string signed_value_text(const Bytes& value) {
    return "(valueData = 0x\"" + tx_hex(value) + "\", signature = " + tx_key(0x33, 64) + ")";
  }
  std::string descriptor_text() {
    // "DFLT", two owner subkeys.
    return "(owner = " + tx_key(0x44) + ", schemaData = 0x\"44464c540200\", signature = " + tx_key(0x55, 64) + ")";
  }
};

template <class T, class Detail>
const T& tx_detail(const RPCOperation& op) {
  if constexpr (std::is_same_v<Detail, RPCQuestion>) {
    return std::get<T>(std::get<RPCQuestion>(op.kind.value).detail.value);
  } else {
    return std::get<T>(std::get<RPCAnswer>(op.kind.value).detail.value);
  }
}

TEST_F(TransactCapnpTool, ToolWrittenBeginQuestionAndAnswerReadBack) {
  auto q = read_back(tx_question("transactBeginQ = (key = " + tx_key(0x66) + ", descriptor = " + descriptor_text() +
                                 ", wantDescriptor = false)"));
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->op_id, 31u);
  const auto& begin = tx_detail<RPCOperationTransactBeginQ, RPCQuestion>(*q);
  EXPECT_EQ(begin.key, (OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(filled(32, 0x66))}));
  ASSERT_TRUE(begin.descriptor.has_value());
  EXPECT_EQ(begin.descriptor->owner, (PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 0x44))}));
  EXPECT_EQ(begin.descriptor->schema_data, (Bytes{'D', 'F', 'L', 'T', 2, 0}));
  EXPECT_EQ(begin.descriptor->signature.value, BareSignature(filled(64, 0x55)));
  EXPECT_FALSE(begin.want_descriptor);

  // Accepted: id, duration, one sequence number per subkey (4294967295: none), no closer peers.
  auto a = read_back(tx_answer("transactBeginA = (accepted = true, needDescriptor = false, transactionId = 9007199254740993, "
                               "duration = 60000000, seqs = [7, 4294967295, 0], peers = [])"));
  ASSERT_TRUE(a) << a.error();
  const auto& began = tx_detail<RPCOperationTransactBeginA, RPCAnswer>(*a);
  EXPECT_TRUE(began.accepted);
  EXPECT_FALSE(began.need_descriptor);
  EXPECT_FALSE(began.descriptor.has_value());
  EXPECT_EQ(began.transaction_id, std::optional<std::uint64_t>(9007199254740993ull));
  EXPECT_EQ(began.duration, 60'000'000u);
  EXPECT_EQ(began.seqs, (ValueSeqNumList{7, std::nullopt, 0}));
  EXPECT_TRUE(began.peers.empty());

  // Wanted the descriptor: accepted without an id, asking for it.
  auto want = read_back(tx_answer("transactBeginA = (accepted = true, needDescriptor = true, seqs = [], peers = [])"));
  ASSERT_TRUE(want) << want.error();
  EXPECT_TRUE((tx_detail<RPCOperationTransactBeginA, RPCAnswer>(*want).need_descriptor));
  EXPECT_FALSE((tx_detail<RPCOperationTransactBeginA, RPCAnswer>(*want).transaction_id.has_value()));
}

TEST_F(TransactCapnpTool, ToolWrittenCommandsReadBackWithTheirValue) {
  const Bytes value = tool_value();
  auto set = read_back(tx_question("transactCommandQ = (key = " + tx_key(0x66) +
                                   ", transactionId = 77, command = set, seqs = [4294967295, 2], subkey = 1, value = " +
                                   signed_value_text(value) + ")"));
  ASSERT_TRUE(set) << set.error();
  const auto& q = tx_detail<RPCOperationTransactCommandQ, RPCQuestion>(*set);
  EXPECT_EQ(q.transaction_id, 77u);
  EXPECT_EQ(q.command, DHTTransactCommand::Set);
  EXPECT_EQ(q.seqs, std::optional<ValueSeqNumList>(ValueSeqNumList{std::nullopt, 2}));
  EXPECT_EQ(q.subkey, std::optional<ValueSubkey>(1));
  ASSERT_NE(q.value, nullptr);
  EXPECT_EQ(q.value->value_data.message_bytes(), value);
  EXPECT_EQ(q.value->value_data.seq(), 3u);
  EXPECT_EQ(q.value->value_data.data(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(q.value->value_data.writer(), (PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(filled(32, 0x11))}));
  EXPECT_EQ(q.value->value_data.nonce(), std::optional<Bytes>(filled(24, 0x22)));
  EXPECT_EQ(q.value->signature.value, BareSignature(filled(64, 0x33)));
  // Readable, but no command may carry seqs: the processor's check refuses it.
  ASSERT_FALSE(q.validate().has_value());
  EXPECT_EQ(q.validate().error().message(), "seqs must not be specified for this command");

  // The commands by their schema names; a subkey of 4294967295 is none.
  const std::vector<std::pair<std::string, DHTTransactCommand>> commands = {{"end", DHTTransactCommand::End},
                                                                            {"commit", DHTTransactCommand::Commit},
                                                                            {"rollback", DHTTransactCommand::Rollback},
                                                                            {"get", DHTTransactCommand::Get}};
  for (const auto& [name, command] : commands) {
    auto op = read_back(tx_question("transactCommandQ = (key = " + tx_key(0x66) + ", transactionId = 5, command = " +
                                    name + ", subkey = 4294967295)"));
    ASSERT_TRUE(op) << name << ": " << op.error();
    const auto& c = tx_detail<RPCOperationTransactCommandQ, RPCQuestion>(*op);
    EXPECT_EQ(c.command, command) << name;
    EXPECT_FALSE(c.subkey.has_value()) << name;
    EXPECT_FALSE(c.seqs.has_value()) << name;
    EXPECT_EQ(c.value, nullptr) << name;
    EXPECT_TRUE(c.validate().has_value()) << name;
  }

  // A get's answer with the value it read.
  auto got = read_back(tx_answer("transactCommandA = (transactionValid = true, duration = 1500000, subkey = 1, value = " +
                                 signed_value_text(value) + ")"));
  ASSERT_TRUE(got) << got.error();
  const auto& a = tx_detail<RPCOperationTransactCommandA, RPCAnswer>(*got);
  EXPECT_TRUE(a.transaction_valid);
  EXPECT_EQ(a.duration, 1'500'000u);
  EXPECT_EQ(a.subkey, std::optional<ValueSubkey>(1));
  ASSERT_NE(a.value, nullptr);
  EXPECT_EQ(a.value->value_data.message_bytes(), value);
  auto invalid = read_back(tx_answer("transactCommandA = (transactionValid = false, subkey = 4294967295)"));
  ASSERT_TRUE(invalid) << invalid.error();
  EXPECT_FALSE((tx_detail<RPCOperationTransactCommandA, RPCAnswer>(*invalid).transaction_valid));
}

// What a peer must not send, each refused by the coders with its text.
TEST_F(TransactCapnpTool, ToolWrittenFaultsAreRefused) {
  const std::string key = tx_key(0x66);
  std::string seqs;
  for (int i = 0; i < 1025; ++i) seqs += (i ? ", " : "") + std::to_string(i);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tx_question("transactCommandQ = (key = " + key + ", transactionId = 0, command = end, subkey = 4294967295)"),
       "transaction id must not be zero"},
      {tx_question("transactCommandQ = (key = " + key + ", transactionId = 3, command = set, subkey = 0)"),
       "set requires value"},
      {tx_question("transactCommandQ = (key = " + key + ", transactionId = 3, command = get, seqs = [" + seqs +
                   "], subkey = 0)"),
       "seqs_reader length > MAX_TRANSACT_COMMAND_Q_SEQS_LEN"},
      {tx_question("transactCommandQ = (key = " + key + ", transactionId = 3, command = set, subkey = 0, value = " +
                   "(valueData = 0x\"00\", signature = " + tx_key(0x33, 64) + "))"),
       ""},
      {tx_answer("transactBeginA = (accepted = false, transactionId = 4, seqs = [])"), "not accepted but fields provided"},
      {tx_answer("transactBeginA = (accepted = true, needDescriptor = true, descriptor = " + descriptor_text() +
                 ", seqs = [])"),
       "need_descriptor but already provided"},
      {tx_answer("transactBeginA = (accepted = true, transactionId = 4)"), "missing seqs"},
      {tx_answer("transactCommandA = (transactionValid = false, subkey = 2)"), "not valid but fields provided"},
  };
  for (const auto& [text, error] : cases) {
    auto op = decode_operation_from_bytes(tx_encode(kTxSchema, "Operation", text), context);
    ASSERT_FALSE(op.has_value()) << text;
    // An unreadable value has its own reader's text.
    if (!error.empty()) {
      EXPECT_EQ(op.error().message(), error) << text;
    }
  }
}

}  // namespace
}  // namespace brisel::rpc_test
