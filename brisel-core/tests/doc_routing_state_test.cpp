// Network estimator, public-internet persisted state and route store contents.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"
#include "brisel-core/src/routing_table/types/network_estimator.hpp"

namespace brisel {
namespace {

// Pins the stored JSON of three pieces of routing state: the network size estimator, the
// public-internet low water mark and the route store. The tests write a value, compare it with an
// exact text or parts of it, read it back, and then alter the text to see which deviations are
// accepted and what the refusals say. Reading the estimator accepts a history shorter than the
// full size, and repair_network_estimator then pads it. A map keyed by a pair of kinds can be held
// in memory but has no JSON form, so writing it fails.
TEST(DocNetworkEstimator, FormsAndBounds) {
  const auto fresh = empty_network_estimator();
  std::string golden = "{\"histogram\":[";
  for (int i = 0; i < 24; ++i) golden += std::string(i ? "," : "") + R"({"bucket_counts":{},"pairwise_intersection_counts":{}})";
  golden += "],\"cur_slot\":null}";
  ASSERT_EQ(*write_network_estimator(fresh), golden);
  EXPECT_EQ(*read_network_estimator(golden), fresh);
  // An empty history and a missing cur_slot are both accepted. Reading adds nothing; padding is
  // left to the repair step.
  auto empty = read_network_estimator(R"({"histogram":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->histogram.empty());
  EXPECT_FALSE(empty->cur_slot.has_value());

  // Places one slot into a document that is otherwise valid, so the outcome depends on that slot.
  auto slot_doc = [](std::string_view slot) {
    auto res = read_network_estimator("{\"histogram\":[" + std::string(slot) + "],\"cur_slot\":5}");
    return res ? std::string("<ok>") : res.error().message;
  };
  // 65535 is the largest u16, and the list may hold fewer than 256 counts.
  EXPECT_EQ(slot_doc(R"({"bucket_counts":{"BRS0":[1,65535]},"pairwise_intersection_counts":{}})"), "<ok>");
  // Kind codes used as map keys must be exactly four bytes long.
  EXPECT_EQ(slot_doc(R"({"bucket_counts":{"BRS":[1]},"pairwise_intersection_counts":{}})"),
            "Parse error: 'could not convert slice to array' with value 'BRS'");
  EXPECT_EQ(slot_doc(R"({"bucket_counts":{"BRS0":[65536]},"pairwise_intersection_counts":{}})"),
            "invalid value: integer `65536`, expected u16");
  // The map's key is a pair of kinds, while a JSON object key is a string, so the entry is refused
  // at its key.
  EXPECT_EQ(slot_doc(R"({"bucket_counts":{},"pairwise_intersection_counts":{"x":1}})"),
            "invalid type: string \"x\", expected a tuple of size 2");
  EXPECT_EQ(slot_doc(R"({"pairwise_intersection_counts":{}})"), "missing field `bucket_counts`");
  EXPECT_EQ(read_network_estimator(R"({"histogram":[],"cur_slot":-1})").error().message,
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_network_estimator(R"({"histogram":[],"cur_slot":1.5})").error().message,
            "invalid type: floating point `1.5`, expected usize");
  // Stored documents cannot make the estimator larger than the node ever makes it.
  std::string many = "{\"histogram\":[";
  // Each slot is given by position here, as two empty maps, which keeps the 25 entries short.
  for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + "[{},{}]";
  many += "]}";
  EXPECT_EQ(read_network_estimator(many).error().message, "invalid length 25, expected at most 24 elements");
  std::string counts = "[";
  for (int i = 0; i < 257; ++i) counts += std::string(i ? "," : "") + "0";
  counts += "]";
  EXPECT_EQ(slot_doc("{\"bucket_counts\":{\"BRS0\":" + counts + "},\"pairwise_intersection_counts\":{}}"),
            "invalid length 257, expected at most 256 elements");
  // A short stored history is padded before use.
  auto short_one = read_network_estimator(R"({"histogram":[{"bucket_counts":{"BRS0":[3]},"pairwise_intersection_counts":{}}]})");
  ASSERT_TRUE(short_one);
  repair_network_estimator(*short_one);
  EXPECT_EQ(short_one->histogram.size(), 24u);
  EXPECT_EQ(short_one->histogram[0].bucket_counts.at(CRYPTO_KIND_BRS0).size(), 256u);
  EXPECT_EQ(short_one->histogram[0].bucket_counts.at(CRYPTO_KIND_BRS0)[0], 3u);

  NetworkEstimator pairs = fresh;
  // One pair is enough to make writing fail. The empty maps of a fresh estimator never reach the
  // key, so that one can be written.
  pairs.histogram[3].pairwise_intersection_counts[{FourCC("AAAA"), FourCC("BRS0")}] = 1;
  EXPECT_EQ(write_network_estimator(pairs).error(), "key must be a string");
}

TEST(DocPublicInternetState, Forms) {
  PublicInternetPersistedState s;
  s.low_water_mark.per_crypto_kind[CRYPTO_KIND_BRS0] = CapabilityCounts{1, 2, 3};
  const std::string golden =
      R"({"low_water_mark":{"per_crypto_kind":{"BRS0":{"any_capabilities":1,"connectivity_capabilities":2,"distance_metric_capabilities":3}}}})";
  EXPECT_EQ(write_public_internet_persisted_state(s), golden);
  EXPECT_EQ(*read_public_internet_persisted_state(golden), s);
  EXPECT_TRUE(read_public_internet_persisted_state(R"({"low_water_mark":{"per_crypto_kind":{}}})"));
  // A struct may be given as an array by position, so the empty array fails on its length and not
  // on its type.
  EXPECT_EQ(read_public_internet_persisted_state("[]").error().message,
            "invalid length 0, expected struct PublicInternetPersistedState with 1 element");
  EXPECT_EQ(read_public_internet_persisted_state(R"({"low_water_mark":[]})").error().message,
            "invalid length 0, expected struct LowWaterMark with 1 element");
  EXPECT_EQ(read_public_internet_persisted_state(R"({"low_water_mark":5})").error().message,
            "invalid type: integer `5`, expected struct LowWaterMark");
  // A map has no positional form, unlike the structs around it, so here even an empty array is the
  // wrong type.
  EXPECT_EQ(read_public_internet_persisted_state(R"({"low_water_mark":{"per_crypto_kind":[]}})").error().message,
            "invalid type: sequence, expected a map");
}

TEST(DocRouteSpecStore, FormsAndRules) {
  EXPECT_EQ(write_route_spec_store_content({}).view(), R"({"id_by_key":{},"details":{}})");
  EXPECT_EQ(read_route_spec_store_content("{}").error().message, "missing field `id_by_key`");
  RouteSpecStoreContentData c;
  const PublicKey k1{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{2})};
  const PublicKey k0{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{1})};
  const RouteId id{CRYPTO_KIND_BRS0, BareRouteId(Bytes{9})};
  RouteSetSpecDetail d;
  // k1 is inserted before k0, yet the expected text below lists k0 ("AQ") first: the order comes
  // from the sorted keys and not from insertion.
  d.route_set[k1] = RouteSpecDetail{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes{7})}, {k0}};
  d.route_set[k0] = RouteSpecDetail{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes{8})}, {}};
  d.directions = DirectionSet::all();
  d.orderings = OrderingSet::from_bits(2);
  d.stability = Stability::Reliable;
  d.stats->stats.created_ts = 5;
  AnswerStats a;
  a.questions = 3;
  // The same ordering twice: the member is a list of pairs and not a map, so both entries must
  // survive the round trip.
  d.stats->stats.answer_by_ordering = {{Ordering::Ordered, a}, {Ordering::Ordered, a}};
  c.id_by_key[k0] = id;
  // Both public keys of the route set lead to the same route id, under which the detail is stored
  // once.
  c.id_by_key[k1] = id;
  // The detail is moved into the map, so it has to be complete before this point.
  c.details.emplace(id, std::move(d));
  const std::string text(write_route_spec_store_content(c).view());
  EXPECT_NE(text.find(R"("route_set":{"BRS0:AQ":{"secret_key":"BRS0:CA","hops":[]},"BRS0:Ag":{"secret_key":"BRS0:Bw","hops":["BRS0:AQ"]}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("directions":3,"stability":"Reliable","orderings":2,"automatic":false)"), std::string::npos);
  auto back = read_route_spec_store_content(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(write_route_spec_store_content(*back).view(), text);
  EXPECT_EQ(back->details.at(id).stats->stats.answer_by_ordering.size(), 2u);

  // Replaces the first occurrence in the written text. The fragment must be present, or replace
  // throws out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    auto res = read_route_spec_store_content(t);
    return res ? std::string("<ok>") : res.error().message;
  };
  // The full direction set is 3, but extra bits that fit a u8 are accepted: 7 passes and 256 does
  // not.
  EXPECT_EQ(with("\"directions\":3", "\"directions\":7"), "<ok>");
  EXPECT_EQ(with("\"directions\":3", "\"directions\":256"), "invalid value: integer `256`, expected u8");
  // A variant without data may also be written as an object holding null.
  EXPECT_EQ(with("\"stability\":\"Reliable\"", "\"stability\":{\"LowLatency\":null}"), "<ok>");
  EXPECT_EQ(with("[\"Ordered\",{", "[\"Ordered\"],[\"Ordered\",{"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(with("\"details\":{\"BRS0:CQ\"", "\"details\":{\"CQ\""), "<ok>");
  // "Cg" names a route id that has no detail. Reading does not check the two maps against each
  // other.
  EXPECT_EQ(with("\"id_by_key\":{\"BRS0:AQ\":\"BRS0:CQ\"", "\"id_by_key\":{\"BRS0:AQ\":\"BRS0:Cg\""), "<ok>");
  std::string no_answers = text;
  const auto at = no_answers.find(",\"answer_by_ordering\"");
  // Cuts from the comma before the member up to and including the "]]" that closes the list and
  // its last pair, which leaves valid JSON without the member.
  no_answers.erase(at, no_answers.find("]]", at) + 2 - at);
  auto stats_default = read_route_spec_store_content(no_answers);
  ASSERT_TRUE(stats_default) << stats_default.error().to_string() << no_answers;
  EXPECT_TRUE(stats_default->details.at(id).stats->stats.answer_by_ordering.empty());
}

}  // namespace
}  // namespace brisel

#include "brisel-core/src/serialize_helpers/serialize_json.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

TEST(DocNetworkEstimator, SerializeHelperStopsOnAValueWithoutJsonForm) {
  NetworkEstimator pairs = empty_network_estimator();
  // This map cannot be written as JSON. The helper has no error result to return, so it panics
  // instead.
  pairs.histogram[0].pairwise_intersection_counts[{FourCC("AAAA"), FourCC("BRS0")}] = 1;
  try {
    (void)serialize_json(pairs);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    // Just the start is compared, because the text of the value follows after "val=".
    EXPECT_TRUE(std::string(p.what()).starts_with("failed to serialize json value: key must be a string\nval="));
  }
}

}  // namespace
}  // namespace brisel
