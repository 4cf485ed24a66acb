// Every persisted or exchanged record names the shape it expected when a value of another JSON type
// stands where the record belongs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"
#include "brisel-tools/src/json/json_record.hpp"

namespace brisel {
namespace {

// The message of reading `text` with `read_json` into a T, or "<ok>".
template <class T>
std::string read_message(std::string_view text) {
  // The value read is dropped and 0 returned, since only the message matters. The result type is
  // then the same for every T, and T is needed only as a local that read_json can fill.
  auto res = json::read_document<int>(text, [](json::Reader& r) {
    T v{};
    read_json(r, v);
    return 0;
  });
  return res ? std::string("<ok>") : res.error().message;
}

// Serves the readers that take a whole document and return a Result of their own, where
// read_message would have no read_json call to make.
template <class T, class E>
std::string message_of(const Result<T, E>& res) {
  return res ? std::string("<ok>") : res.error().message;
}

// A well-formed key for the fixtures whose record under test sits behind a key. A key that failed
// to read would put its own error in place of the shape message.
const std::string kExpectedShapeKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A bucket entry whose PublicInternet node status is `status`.
std::string bucket_entry_with_status(std::string_view status) {
  // The status is inserted as raw JSON, so a string has to arrive with its quotes, as in "\"x\"".
  // The fields ahead of it must stay readable, because reading stops at the first error and would
  // not get as far as node_status.
  return R"({"node_ids":["BRS0:)" + kExpectedShapeKey +
         R"("],"time_added":"1","envelope_support":[],"updated_since_last_network_change":false,)"
         R"("public_internet":{"peer_info":null,"last_seen_our_node_info_ts":"0","node_status":)" +
         std::string(status) + "}}";
}

TEST(ExpectedShape, EveryRecordNamesItsShape) {
  struct Case {
    const char* shape;  // the record's expected-shape text
    // The types and readers differ from case to case, so each case hides its own behind a call
    // that returns just the message.
    std::function<std::string()> read;
    const char* found;  // what the reader found in its place
  };
  // Records with a read_json of their own are read directly. Others are reached through an
  // enclosing document: NodeStatus through a bucket entry, LowWaterMark through the persisted
  // state, SerializedBucketEntryData through the entries list. There the outer text has to be
  // valid up to the wrong value, so that the inner record is the one that complains.
  const Case cases[] = {
      {"struct RemoteRecordDetail", [] { return read_message<RemoteRecordDetail>("5"); }, "integer `5`"},
      {"struct OutboundWatchManager", [] { return message_of(read_outbound_watch_manager("\"x\"")); },
       "string \"x\""},
      {"struct NodeStatus", [] { return message_of(read_bucket_entry(bucket_entry_with_status("\"x\""))); },
       "string \"x\""},
      {"struct AnswerStats", [] { return read_message<AnswerStats>("\"x\""); }, "string \"x\""},
      {"struct RPCStats", [] { return read_message<RPCStats>("5"); }, "integer `5`"},
      {"struct SignedValueData", [] { return read_message<std::shared_ptr<const SignedValueData>>("5"); },
       "integer `5`"},
      {"struct BootV1Response", [] { return message_of(read_boot_v1_reply("\"x\"")); }, "string \"x\""},
      {"struct variant CryptoInfo::BRS0", [] { return read_message<CryptoInfo>(R"({"BRS0":5})"); }, "integer `5`"},
      {"struct SerializedBucketData", [] { return message_of(read_serialized_bucket_data("5")); }, "integer `5`"},
      {"struct SerializedBucketEntryData",
       [] { return message_of(read_serialized_bucket_data(R"({"entries":["x"]})")); }, "string \"x\""},
      {"struct TransactionMembership", [] { return read_message<TransactionMembership>("5"); }, "integer `5`"},
      {"struct LocalRecordDetail", [] { return read_message<LocalRecordDetail>("\"x\""); }, "string \"x\""},
      {"struct PerNodeRecordDetail", [] { return read_message<PerNodeRecordDetail>("5"); }, "integer `5`"},
      {"struct LowWaterMark",
       [] { return message_of(read_public_internet_persisted_state(R"({"low_water_mark":"x"})")); },
       "string \"x\""},
      {"struct CapabilityCounts", [] { return read_message<CapabilityCounts>("5"); }, "integer `5`"},
      {"struct OutboundWatchPerNodeState",
       [] {
         // The 5 takes the place of the state in a key and state pair. The key object before it is
         // complete, so the refusal comes from the state and not from the key.
         return message_of(read_outbound_watch_manager(R"({"per_node_states":[[{"record_key":")" + kExpectedShapeKey +
                                                       R"(","node_id":")" + kExpectedShapeKey + R"("},5]]})"));
       },
       "integer `5`"},
      {"struct SignedValueDescriptor", [] { return read_message<SignedValueDescriptor>("\"x\""); }, "string \"x\""},
      {"struct DialInfoDetail", [] { return read_message<DialInfoDetail>("5"); }, "integer `5`"},
      {"struct PeerStats", [] { return read_message<PeerStats>("5"); }, "integer `5`"},
      {"struct LatencyStats", [] { return read_message<LatencyStats>("5"); }, "integer `5`"},
      {"struct TransferStats", [] { return read_message<TransferStats>("5"); }, "integer `5`"},
      {"struct TransferStatsDownUp", [] { return read_message<TransferStatsDownUp>("5"); }, "integer `5`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    // The found text includes the value as well as its type, so reading 5 as PeerStats must give
    // "invalid type: integer `5`, expected struct PeerStats".
    EXPECT_EQ(c.read(), fmt::format("invalid type: {}, expected {}", c.found, c.shape));
  }
}

TEST(ExpectedShape, DialInfoRecordsNameTheirShapeInLengthRefusals) {
  // The protocol records are read from the content held under the tag, which is always an object or
  // an array; their names show when the array is too short.
  struct Case {
    const char* input;
    const char* message;
  };
  // The tag is the first array element and the length counts what follows it. ["TCP"] therefore
  // has length 0, and the WS case has length 1, because its object is a single element even though
  // it names both address and port.
  const Case cases[] = {
      {R"(["TCP"])", "invalid length 0, expected struct DialInfoTCP with 1 element"},
      {R"(["WS",{"address":{"IPV4":"1.2.3.4"},"port":80}])", "invalid length 1, expected struct DialInfoWS with 2 elements"},
      {R"(["UDP"])", "invalid length 0, expected struct DialInfoUDP with 1 element"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure report, since the loop gives every case the same source line.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_message<DialInfo>(c.input), c.message);
  }
}

}  // namespace
}  // namespace brisel
