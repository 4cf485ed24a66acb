// Storage-manager metadata documents: offline writes, rehydration requests, descriptor cache keys
// and the outbound watch manager.
#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"
#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"

namespace brisel {
namespace {

// Goes into the fixtures both bare and behind "BRS0:". The reader takes either form and the writer
// adds the prefix, so a fixture meant to be written back unchanged has to carry it.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The written text is compared byte for byte, so the fixtures follow the writer's exact form: its
// field order, no spaces and prefixed keys.
TEST(DocStorageMetadata, ContainersRoundTrip) {
  const std::string osw = "{\"BRS0:" + kKey +
                          "\":{\"safety_selection\":{\"Unsafe\":\"PreferOrdered\"},\"subkeys\":[[0,3]],"
                          "\"subkeys_in_flight\":[]}}";
  auto w = read_offline_subkey_writes(osw);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(write_offline_subkey_writes(*w), osw);
  // Two things differ from the first text: the key has no prefix and subkeys_in_flight is absent.
  // Both are filled in on writing, so the result equals osw and not this input.
  auto no_flight = read_offline_subkey_writes("{\"" + kKey + "\":{\"safety_selection\":{\"Unsafe\":\"PreferOrdered\"},\"subkeys\":[[0,3]]}}");
  ASSERT_TRUE(no_flight);
  EXPECT_EQ(write_offline_subkey_writes(*no_flight), osw);
  EXPECT_EQ(write_offline_subkey_writes({}), "{}");
  // Unlike subkeys_in_flight, safety_selection has no default. The key "AQ" is itself readable, so
  // the missing field is what gets reported.
  EXPECT_EQ(read_offline_subkey_writes("{\"AQ\":{\"subkeys\":[]}}").error().message, "missing field `safety_selection`");

  // The count is 2^64 - 1, the largest 64-bit value. It would come back changed if it passed
  // through a double.
  const std::string rr = "{\"BRS0:" + kKey + "\":{\"subkeys\":[[1,1]],\"consensus_count\":18446744073709551615}}";
  auto r = read_rehydration_requests(rr);
  ASSERT_TRUE(r);
  EXPECT_EQ(write_rehydration_requests(*r), rr);
  EXPECT_EQ(read_rehydration_requests("[]").error().message, "invalid type: sequence, expected a map");
  // One base64 symbol carries six bits, less than a byte, so the key text fails on its length.
  // That error comes before any complaint about the fields absent from {}.
  EXPECT_EQ(read_rehydration_requests("{\"A\":{}}").error().message, "Generic: failed to get decode length");

  const std::string dc = "[{\"opaque_record_key\":\"BRS0:" + kKey + "\",\"node_id\":\"BRS0:AQ\"}]";
  auto d = read_descriptor_cache_keys(dc);
  ASSERT_TRUE(d);
  EXPECT_EQ(write_descriptor_cache_keys(*d), dc);
  EXPECT_EQ(write_descriptor_cache_keys({}), "[]");
  EXPECT_EQ(read_descriptor_cache_keys("{}").error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(read_descriptor_cache_keys("").error().message, "EOF while parsing a value");
  EXPECT_EQ(read_descriptor_cache_keys("[{\"node_id\":\"AQ\"}]").error().message, "missing field `opaque_record_key`");
  // A record may also stand as an array of its fields in order, so a short array is refused by its
  // length and not as a wrong type.
  EXPECT_EQ(read_descriptor_cache_keys("[[\"AQ\"]]").error().message,
            "invalid length 1, expected struct DescriptorCacheKey with 2 elements");
}

TEST(DocStorageMetadata, KeyTextsThatWouldNotWriteBackAreRefused) {
  // What a reader takes must write back to a text it takes again: an empty key text (it would
  // write as "BRS0:") and a last symbol with data in its unused bits (it would write canonical).
  const std::string cases[] = {"", "BRS0cIZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZHh4", "BRS0:AR", "AB"};
  for (const auto& node_id : cases) {
    SCOPED_TRACE(node_id);
    const std::string doc = "[{\"opaque_record_key\":\"BRS0:" + kKey + "\",\"node_id\":\"" + node_id + "\"}]";
    auto d = read_descriptor_cache_keys(doc);
    // The streamed text is evaluated only when the assertion fails, which is when d holds a value
    // to write.
    ASSERT_FALSE(d) << write_descriptor_cache_keys(*d);
    EXPECT_EQ(d.error().message, "Generic: failed to decode");
    // The same texts are tried in the other field, where only the refusal is checked and not its
    // message.
    const std::string swapped = "[{\"opaque_record_key\":\"" + node_id + "\",\"node_id\":\"BRS0:AQ\"}]";
    EXPECT_FALSE(read_descriptor_cache_keys(swapped));
  }
  // The canonical forms of the same lengths read and write back unchanged.
  const std::string good = "[{\"opaque_record_key\":\"BRS0:" + kKey + "\",\"node_id\":\"BRS0:AQ\"}]";
  auto d = read_descriptor_cache_keys(good);
  ASSERT_TRUE(d);
  EXPECT_EQ(write_descriptor_cache_keys(*d), good);
}

// Builds one per-node state in the writer's field order, with watch_id and count at the 64-bit and
// 32-bit maximum. Both arguments are spliced in as raw JSON, so a string value must bring its own
// quotes.
std::string state_json(std::string_view watcher = "null", std::string_view route = "null") {
  return "{\"watch_id\":18446744073709551615,\"safety_selection\":{\"Safe\":{\"preferred_route\":null,\"hop_count\":2,"
         "\"stability\":\"Reliable\",\"sequencing\":\"PreferOrdered\"}},\"opt_watcher\":" +
         std::string(watcher) + ",\"expiration\":\"1700000000000000\",\"count\":4294967295,\"opt_value_changed_route\":" +
         std::string(route) + "}";
}

TEST(DocOutboundWatchManager, GoldenRoundTrip) {
  EXPECT_EQ(write_outbound_watch_manager({}), R"({"per_node_states":[]})");
  // An entry is a two-element array of key object and state object, because a JSON object could
  // not take a record as its key.
  const std::string entry = "[{\"record_key\":\"BRS0:" + kKey + ":AQ\",\"node_id\":\"BRS0:" + kKey + "\"}," +
                            state_json("\"BRS0:AQ:Ag\"", "\"BRS0:Aw\"") + "]";
  const std::string golden = "{\"per_node_states\":[" + entry + "]}";
  auto m = read_outbound_watch_manager(golden);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(write_outbound_watch_manager(*m), golden);
  const auto& [key, state] = *m->per_node_states.begin();
  // The ":AQ" after the record key is what fills encryption_key.
  EXPECT_TRUE(key.record_key.encryption_key.has_value());
  // In "BRS0:AQ:Ag" the secret is the last part, and "Ag" reads as the single byte 2.
  EXPECT_EQ(state.opt_watcher->value.secret.bytes, (Bytes{2}));
  // Two entries with equal keys: the later state wins.
  const std::string later = "[{\"record_key\":\"" + kKey + ":AQ\",\"node_id\":\"" + kKey + "\"}," + state_json() + "]";
  // The second entry writes its keys without the prefix and still collides with the first, so keys
  // compare by their parsed value. Its null watcher shows which state was kept.
  auto two = read_outbound_watch_manager("{\"per_node_states\":[" + entry + "," + later + "]}");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->per_node_states.size(), 1u);
  EXPECT_FALSE(two->per_node_states.begin()->second.opt_watcher.has_value());
}

TEST(DocOutboundWatchManager, Refusals) {
  auto msg = [](const std::string& text) {
    auto res = read_outbound_watch_manager(text);
    return res ? std::string("<ok>") : res.error().message;
  };
  const std::string key = "{\"record_key\":\"AQ\",\"node_id\":\"AQ\"}";
  // The manager also reads as an array of its one field: [] lacks that field, while [[]] supplies
  // an empty list for it.
  EXPECT_EQ(msg("[]"), "invalid length 0, expected struct OutboundWatchManager with 1 element");
  EXPECT_EQ(msg("[[]]"), "<ok>");
  EXPECT_EQ(msg("{}"), "missing field `per_node_states`");
  EXPECT_EQ(msg(R"({"per_node_states":[],"x":1})"), "<ok>");
  EXPECT_EQ(msg("{\"per_node_states\":[[" + key + "]]}"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(msg("{\"per_node_states\":[{}]}"), "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(msg("{\"per_node_states\":[[" + key + ",[1,{\"Unsafe\":\"PreferOrdered\"},null,\"5\"]]]}"),
            "invalid length 4, expected struct OutboundWatchPerNodeState with 6 elements");
  // Puts a state behind a valid key, so the message comes from the state alone.
  auto with_state = [&](std::string_view state) { return msg("{\"per_node_states\":[[" + key + "," + std::string(state) + "]]}"); };
  // The two opt_ fields may be left out, and the expiration string may start with a plus sign.
  EXPECT_EQ(with_state(R"({"watch_id":1,"safety_selection":{"Unsafe":"PreferOrdered"},"expiration":"+5","count":1})"), "<ok>");
  EXPECT_EQ(with_state(R"({"watch_id":1,"safety_selection":{"Unsafe":"PreferOrdered"},"expiration":5,"count":1})"),
            "invalid type: integer `5`, expected a string");
  // The expiration is unsigned, so the minus sign itself counts as the invalid digit.
  EXPECT_EQ(with_state(R"({"watch_id":1,"safety_selection":{"Unsafe":"PreferOrdered"},"expiration":"-5","count":1})"),
            "invalid digit found in string");
  EXPECT_EQ(with_state(R"({"watch_id":1,"safety_selection":{"Unsafe":"PreferOrdered"},"expiration":"","count":1})"),
            "cannot parse integer from empty string");
  EXPECT_EQ(with_state(R"({"watch_id":1,"safety_selection":{"Unsafe":"PreferOrdered"},"opt_watcher":"AQ:Ag:Aw","expiration":"1","count":1})"),
            "Parse error: 'input has incorrect parts' with value 'parts=3'");
  EXPECT_EQ(with_state(R"({"watch_id":1,"safety_selection":{"Unsafe":"PreferOrdered"},"expiration":"1"})"),
            "missing field `count`");
  // The kind prefix is not counted, so this gives parts=3 just as "AQ:Ag:Aw" does above. The key
  // is read first, so the empty state is never reported.
  EXPECT_EQ(msg(R"({"per_node_states":[[{"record_key":"BRS0:AQ:Ag:Aw","node_id":"AQ"},{}]]})"),
            "Parse error: 'input has incorrect parts' with value 'parts=3'");
  EXPECT_EQ(msg(R"({"per_node_states":[[{"record_key":1,"node_id":"AQ"},{}]]})"), "invalid type: integer `1`, expected a string");
}

TEST(DocOutboundWatchManager, ParametersEquality) {
  OutboundWatchParameters a;
  a.subkeys.insert_range(0, 3);
  a.opt_watcher = make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes{1}), BareSecretKey(Bytes{2}));
  OutboundWatchParameters b = a;
  EXPECT_EQ(a, b);
  // Only the secret half changes here, so equality must look beyond the public key.
  b.opt_watcher->value.secret = BareSecretKey(Bytes{3});
  EXPECT_NE(a, b);
  // Restores the watcher first, leaving the safety selection as the sole difference. The check
  // relies on a default-built OutboundWatchParameters not already holding SafetySpec{}.
  b = a;
  b.safety_selection = SafetySpec{};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brisel
