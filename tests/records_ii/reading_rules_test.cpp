// The reading rules shared by every conversation record, as one table over a few records that
// between them carry each kind: strict and lenient, optional and defaulted fields in both forms,
// repeated keys, sets of text, maps keyed by 64-bit numbers, and what may follow a document.
#include <gtest/gtest.h>

#include "src/records/delivery.hpp"
#include "src/records/history.hpp"
#include "src/records/rich_state.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Each row: the record, an input, and the refusal ("" when it reads). The reader under test is
// picked by name so one table covers several records.
struct Row {
  const char* record;
  const char* name;
  std::string text;
  std::string message;
};

std::string read_as(std::string_view record, const std::string& text) {
  if (record == "Privacy") return refusal<Privacy>(text);
  if (record == "LocalMessage") return refusal<LocalMessage>(text);
  if (record == "RouteState") return refusal<history::RouteState>(text);
  if (record == "Index") return refusal<rich::RichIndex>(text);
  if (record == "OfferReplayFloor") return refusal<rich::OfferReplayFloor>(text);
  ADD_FAILURE() << "no reader " << record;
  return "?";
}

const std::string kRoute = R"("next_outgoing":0,"received":0,"last_request_at":0,"pending_limit":1)";

TEST(RecordReadingRules, Table) {
  const std::vector<Row> rows = {
      // Object members in any order; array form in declaration order.
      {"Privacy", "reordered", R"({"retention_seconds":604800,"typing_indicators":true,"read_receipts":false})", ""},
      {"Privacy", "array", "[false,true,604800]", ""},
      // Strict: any extra member fails, even null; lenient: skipped with any nested value.
      {"Privacy", "extra null", R"({"read_receipts":true,"typing_indicators":true,"x":null})",
       "unknown field `x`, expected one of `read_receipts`, `typing_indicators`, `retention_seconds`"},
      {"LocalMessage", "extra nested", R"({"message_id":"m","z":{"a":[{"b":[]}]},"direction":"system","created_at_unix":1,"content":""})", ""},
      // Repeated keys fail in both, even with equal values.
      {"Privacy", "repeat equal", R"({"read_receipts":true,"read_receipts":true,"typing_indicators":true})",
       "duplicate field `read_receipts`"},
      {"LocalMessage", "repeat in lenient", R"({"message_id":"m","message_id":"m","direction":"system","created_at_unix":1,"content":""})",
       "duplicate field `message_id`"},
      // Optional: null and absence read the same in an object; in an array the element must be there.
      {"Privacy", "optional null", R"({"read_receipts":true,"typing_indicators":true,"retention_seconds":null})", ""},
      {"Privacy", "optional absent", R"({"read_receipts":true,"typing_indicators":true})", ""},
      {"Privacy", "array without optional", "[true,true]", "invalid length 2, expected struct Privacy with 3 elements"},
      {"Privacy", "array with null", "[true,true,null]", ""},
      {"Privacy", "array too long", "[true,true,null,1]", "trailing characters"},
      // Defaulted: absent takes the default, null fails; an array may stop only where every
      // remaining field is defaulted.
      {"Index", "defaulted absent", R"({"pending":[],"packets":[]})", ""},
      {"Index", "defaulted null", R"({"pending":[],"packets":[],"indicators":null})", "invalid type: unit value, expected a sequence"},
      {"Index", "array stops at default", R"([[],[]])", ""},
      {"Index", "array stops before required", R"([[]])", "invalid length 1, expected struct Index with 3 elements"},
      {"RouteState", "array of six", "[0,0,0,0,null,1]", ""},
      {"RouteState", "array stops at floor", "[0,0,0]", "invalid length 4, expected struct RouteState with 7 elements"},
      // Integers: range, sign, fraction, exponent, quotes, null.
      {"OfferReplayFloor", "u64 max", R"({"generation":18446744073709551615,"offer_hash":""})", ""},
      {"OfferReplayFloor", "u64 max + 1", R"({"generation":18446744073709551616,"offer_hash":""})", "*"},
      {"OfferReplayFloor", "negative", R"({"generation":-1,"offer_hash":""})", "invalid value: integer `-1`, expected u64"},
      {"OfferReplayFloor", "fraction", R"({"generation":1.0,"offer_hash":""})", "invalid type: floating point `1.0`, expected u64"},
      {"OfferReplayFloor", "exponent", R"({"generation":1e3,"offer_hash":""})", "invalid type: floating point `1000.0`, expected u64"},
      {"OfferReplayFloor", "quoted", R"({"generation":"1","offer_hash":""})", "invalid type: string (1 bytes), expected u64"},
      {"OfferReplayFloor", "null", R"({"generation":null,"offer_hash":""})", "invalid type: unit value, expected u64"},
      {"RouteState", "u16 max", "{" + kRoute.substr(0, kRoute.size() - 1) + "65535}", ""},
      // Sets of text: strings only, an object fails.
      {"Index", "set of numbers", R"({"pending":[1],"packets":[]})", "invalid type: integer `1`, expected a string"},
      {"Index", "set as object", R"({"pending":{},"packets":[]})", "invalid type: map, expected a sequence"},
      // Maps keyed by 64-bit numbers: plain decimal names only.
      {"RouteState", "key 7", "{" + kRoute + R"(,"received_hashes":{"7":"h"}})", ""},
      {"RouteState", "key 0", "{" + kRoute + R"(,"received_hashes":{"0":"h"}})", ""},
      {"RouteState", "key 007", "{" + kRoute + R"(,"received_hashes":{"007":"h"}})", "*"},
      {"RouteState", "key -1", "{" + kRoute + R"(,"received_hashes":{"-1":"h"}})", "*"},
      {"RouteState", "key 1.0", "{" + kRoute + R"(,"received_hashes":{"1.0":"h"}})", "*"},
      {"RouteState", "key space 7", "{" + kRoute + R"(,"received_hashes":{" 7":"h"}})", "*"},
      {"RouteState", "key 2^64-1", "{" + kRoute + R"(,"received_hashes":{"18446744073709551615":"h"}})", ""},
      {"RouteState", "key 2^64", "{" + kRoute + R"(,"received_hashes":{"18446744073709551616":"h"}})", "*"},
      // After the value: white space only.
      {"Privacy", "trailing white space", "[true,true,null] \t\r\n", ""},
      {"Privacy", "trailing character", "[true,true,null] x", "*"},
      {"Privacy", "trailing comma", "[true,true,null],", "*"},
      {"Privacy", "two documents", "[true,true,null][true,true,null]", "*"},
  };
  for (const auto& r : rows) {
    const std::string got = read_as(r.record, r.text);
    if (r.message == "*") {
      EXPECT_NE(got, "") << r.record << " / " << r.name << " should fail";
    } else {
      EXPECT_EQ(got, r.message) << r.record << " / " << r.name;
    }
  }
}

TEST(RecordReadingRules, SetsAndMapsWriteInOrder) {
  EXPECT_EQ(rewrite<rich::RichIndex>(R"({"pending":["b","a","b"],"packets":["\u00e9","z"],"indicators":["B","a"]})"),
            R"({"pending":["a","b"],"packets":["z","é"],"indicators":["B","a"]})");
  EXPECT_EQ(rewrite<history::RouteState>("{" + kRoute + R"(,"received_hashes":{"10":"a","9":"b","10":"c"}})"),
            R"({"next_outgoing":0,"received":0,"last_request_at":0,"last_requested_floor":0,"pending_after":null,)"
            R"("pending_limit":1,"received_hashes":{"9":"b","10":"c"}})");
}

}  // namespace
}  // namespace zantle
