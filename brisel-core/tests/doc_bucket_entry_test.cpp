// Routing-table bucket documents and the statistics inside them.
#include <gtest/gtest.h>

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/tests/doc_test_support.hpp"

namespace brisel {
namespace {

using doc_test::error_of;
using doc_test::read;
using doc_test::write;

// The text that default statistics are written as. Transfer totals are decimal strings, while
// message counters are plain numbers; the readers insist on that difference. It is matched byte
// for byte, so field order matters.
constexpr const char* kDefaultStats =
    R"("peer_stats":{"latency":null,"transfer":{"down":{"total":"0","maximum":"0","average":"0","minimum":"0"},"up":{"total":"0","maximum":"0","average":"0","minimum":"0"}}},"rpc_stats":{"messages_sent":0,"messages_rcvd":0,"recent_lost_questions":0,"last_question_ts":null,"last_seen_ts":null,"first_steady_answer_ts":null,"first_steady_lost_question_ts":null,"failed_to_send":0,"unreachable":0})";

// Left without its closing brace, so a test can add either a brace or the statistics first. The
// two networks differ on purpose: one has an empty `node_status` object and the other has null.
const std::string kEntryHead =
    R"({"node_ids":["BRS0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"],"time_added":"1700000000000001","envelope_support":["ENV0"],"updated_since_last_network_change":false,"public_internet":{"peer_info":null,"last_seen_our_node_info_ts":"12","node_status":{}},"local_network":{"peer_info":null,"last_seen_our_node_info_ts":"0","node_status":null})";

TEST(DocPeerStats, Forms) {
  auto empty = read<PeerStats>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PeerStats{});
  // An empty array and one that stops after the first element both read as defaults, the same as
  // an empty object.
  EXPECT_EQ(*read<PeerStats>("[]"), PeerStats{});
  EXPECT_EQ(*read<PeerStats>("[null]"), PeerStats{});
  auto lat = read<LatencyStats>(R"({"fastest":"1","average":"2","slowest":"3"})");
  ASSERT_TRUE(lat);
  // The four percentile fields were not in the input. They are read as 0 and written out in full.
  EXPECT_EQ(write(*lat), R"({"fastest":"1","average":"2","slowest":"3","tm90":"0","tm75":"0","p90":"0","p75":"0"})");
  EXPECT_TRUE(read<LatencyStats>(R"(["1","2","3"])"));
  // The four timestamps are left out and come back as null; the five counters are given.
  auto rpc = read<RPCStats>(
      R"({"messages_sent":1,"messages_rcvd":2,"recent_lost_questions":3,"failed_to_send":4,"unreachable":5})");
  ASSERT_TRUE(rpc);
  EXPECT_EQ(write(*rpc),
            R"({"messages_sent":1,"messages_rcvd":2,"recent_lost_questions":3,"last_question_ts":null,"last_seen_ts":null,"first_steady_answer_ts":null,"first_steady_lost_question_ts":null,"failed_to_send":4,"unreachable":5})");
  AnswerStats a;
  a.span = 60000000;
  a.questions = 4;
  // Set to values other than the defaults, so a field lost in writing or reading would make the
  // comparison fail.
  a.steady_lost_questions_minimum = 9;
  auto back = read<AnswerStats>(write(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);

  struct Case {
    std::string what, input, message;
  };
  // An array must reach the last field that can't be left out: three elements were enough for
  // latency above, two are not. For the RPC statistics five are too few, although an object may
  // omit the timestamps. 4294967296 is one above the largest u32.
  const Case cases[] = {
      {"latency", R"(["1","2"])", "invalid length 2, expected struct LatencyStats with 7 elements"},
      {"rpc", "[1,2,3,null,null]", "invalid length 5, expected struct RPCStats with 9 elements"},
      {"transfer", R"({"total":5,"maximum":"0","average":"0","minimum":"0"})", "invalid type: integer `5`, expected a string"},
      {"answer", R"({"span":"1","questions":"5"})", "invalid type: string \"5\", expected u32"},
      {"answer", R"({"span":"1","questions":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"peer", R"({"latency":{}})", "missing field `fastest`"},
      {"peer", R"([null,[["0","0","0","0"],["0","0","0","0"]],1])", "trailing characters"},
      {"peer", "1", "invalid type: integer `1`, expected struct PeerStats"},
  };
  // The last branch takes any name not listed before it, so a new kind of case needs its own
  // branch here or it is read as `PeerStats`.
  for (const auto& c : cases) {
    std::string got;
    if (c.what == "latency") got = error_of<LatencyStats>(c.input);
    else if (c.what == "rpc") got = error_of<RPCStats>(c.input);
    else if (c.what == "transfer") got = error_of<TransferStats>(c.input);
    else if (c.what == "answer") got = error_of<AnswerStats>(c.input);
    else got = error_of<PeerStats>(c.input);
    EXPECT_EQ(got, c.message) << c.input;
  }
  EXPECT_EQ(*read<PeerStats>(R"({"latency":null})"), PeerStats{});
}

TEST(DocBucketEntry, GoldenRoundTrip) {
  const std::string golden = kEntryHead + "," + kDefaultStats + "}";
  auto e = read_bucket_entry(golden);
  ASSERT_TRUE(e) << e.error().to_string();
  // An empty object counts as a status that is present, and null as none. The difference has to
  // survive, or the text written below would not match.
  EXPECT_TRUE(e->public_internet.node_status.has_value());
  EXPECT_FALSE(e->local_network.node_status.has_value());
  EXPECT_EQ(e->public_internet.last_seen_our_node_info_ts, 12u);
  EXPECT_EQ(write_bucket_entry(*e), golden);
  // Without the defaulted statistics: the same entry.
  auto no_stats = read_bucket_entry(kEntryHead + "}");
  ASSERT_TRUE(no_stats);
  // Statistics missing from the input are written as defaults, so reading and writing adds them to
  // the text.
  EXPECT_EQ(write_bucket_entry(*no_stats), golden);
  // What follows the entry object is not examined.
  EXPECT_TRUE(read_bucket_entry(golden + "garbage"));
  // The serialize helper writes the same bytes.
  const Bytes bytes = serialize_json_bytes(*e);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), golden);
}

TEST(DocBucketEntry, Refusals) {
  // Turns success into "<ok>", so accepted and refused inputs can be compared in the same way.
  auto msg = [](std::string_view text) {
    auto res = read_bucket_entry(text);
    return res ? std::string("<ok>") : res.error().message;
  };
  // Replaces the first match, so `node_status` edits hit the public network, which comes first.
  // `from` must occur in the text: otherwise `find` returns npos and `replace` throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = kEntryHead + "}";
    t.replace(t.find(from), from.size(), to);
    return msg(t);
  };
  // An id of an unknown kind does not fail the parse. It is passed over, and the entry is refused
  // because no usable id is left, just as with the empty list below.
  EXPECT_EQ(replaced("\"BRS0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"", "\"ABCD:AA\""),
            "bucket entry has no valid node id");
  EXPECT_EQ(replaced("[\"BRS0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"]", "[]"), "bucket entry has no valid node id");
  EXPECT_EQ(msg("[[],\"0\"]"), "invalid type: sequence, expected a BucketEntryInner map");
  EXPECT_EQ(replaced("\"1700000000000001\"", "1700000000000001"), "invalid type: integer `1700000000000001`, expected a string");
  EXPECT_EQ(replaced("[\"ENV0\"]", "[\"ENV\"]"), "Parse error: 'could not convert slice to array' with value 'ENV'");
  // An array with content is refused, while the members of an object are passed over whatever they
  // hold.
  EXPECT_EQ(replaced("\"node_status\":{}", "\"node_status\":[1]"), "trailing characters");
  EXPECT_EQ(replaced("\"node_status\":{}", "\"node_status\":{\"a\":[1,2]}"), "<ok>");
  EXPECT_EQ(replaced("\"node_status\":{}", "\"node_status\":5"), "invalid type: integer `5`, expected struct NodeStatus");
  // Unknown fields are skipped, but a known field given twice is an error.
  EXPECT_EQ(replaced("\"time_added\"", "\"x\":1,\"time_added\""), "<ok>");
  EXPECT_EQ(replaced("\"envelope_support\"", "\"time_added\":\"1\",\"envelope_support\""), "duplicate field `time_added`");
  // The empty id list is not what gets reported: missing fields are noticed before the ids are
  // judged.
  EXPECT_EQ(msg("{\"node_ids\":[]}"), "missing field `time_added`");
  // Unlike an unknown kind, a key that can't be decoded stops the reader at once, before the
  // missing fields come up.
  EXPECT_EQ(msg("{\"node_ids\":[\"BRS0:\"]}"), "Generic: failed to get decode length");

  auto domain = [](std::string_view text) { return error_of<SerializedBucketData>(text); };
  (void)domain;
  // Swaps the whole public network object for the given text and leaves the rest of the entry
  // valid.
  auto pi = [](std::string_view body) {
    std::string t = kEntryHead + "}";
    const std::string from = R"("public_internet":{"peer_info":null,"last_seen_our_node_info_ts":"12","node_status":{}})";
    t.replace(t.find(from), from.size(), "\"public_internet\":" + std::string(body));
    auto res = read_bucket_entry(t);
    return res ? std::string("<ok>") : res.error().message;
  };
  // `peer_info` and `node_status` may be absent from an object, but the timestamp may not. In
  // array form the position of `node_status` must be filled, so two elements are too few.
  EXPECT_EQ(pi(R"({"last_seen_our_node_info_ts":"12"})"), "<ok>");
  EXPECT_EQ(pi(R"({"peer_info":null,"node_status":null})"), "missing field `last_seen_our_node_info_ts`");
  EXPECT_EQ(pi(R"([null,"1"])"), "invalid length 2, expected struct BucketEntryPublicInternet with 3 elements");
  EXPECT_EQ(pi(R"(true)"), "invalid type: boolean `true`, expected struct BucketEntryPublicInternet");
}

TEST(DocBucketData, FormsAndBounds) {
  SerializedBucketData empty;
  EXPECT_EQ(write_serialized_bucket_data(empty), R"({"entries":[]})");
  EXPECT_EQ(*read_serialized_bucket_data(R"({"entries":[]})"), empty);
  // The second key is empty, which is accepted and has to come back as an empty key.
  const std::string two = R"({"entries":[{"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","value":0},{"key":"","value":7}]})";
  auto b = read_serialized_bucket_data(two);
  ASSERT_TRUE(b);
  EXPECT_EQ(write_serialized_bucket_data(*b), two);
  EXPECT_TRUE(b->entries[1].key.bytes.empty());
  // `n` is an optional bound on the entry positions. Without it any u32 is accepted as a value.
  auto msg = [](std::string_view text, std::optional<std::size_t> n = std::nullopt) {
    auto res = read_serialized_bucket_data(text, n);
    return res ? std::string("<ok>") : res.error().message;
  };
  // The two bad keys fail at different steps: one character is an impossible length, while "A="
  // passes the length step and fails in decoding.
  EXPECT_EQ(msg(R"({"entries":[{"key":"A","value":0}]})"), "Generic: failed to get decode length");
  EXPECT_EQ(msg(R"({"entries":[{"key":"A=","value":0}]})"), "Generic: failed to decode");
  EXPECT_EQ(msg(R"({"entries":[{"key":"","value":4294967296}]})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(msg(R"({"entries":[{"value":1}]})"), "missing field `key`");
  EXPECT_EQ(msg(R"([])"), "invalid length 0, expected struct SerializedBucketData with 1 element");
  EXPECT_EQ(msg(R"({"entries":[["",1,2]]})"), "trailing characters");
  // Text after the document is refused here, unlike after a single bucket entry.
  EXPECT_EQ(msg(R"({"entries":[]} x)"), "trailing characters");
  // The bound is exclusive: the largest value in the text is 7, so 8 accepts it and 7 does not.
  EXPECT_EQ(msg(two, 8), "<ok>");
  EXPECT_EQ(msg(two, 7), "invalid value: integer `7`, expected an entry position below 7");
}

}  // namespace
}  // namespace brisel
