/*
 * Checks how rich records are staged, committed and read back, and what happens when stored bytes
 * cannot be parsed. Staging only appends encoded writes to a vector; they reach the store when one
 * update is committed under a scope built from identity and device. Loads return two layers, an
 * error outside and an optional inside, so a missing record and a malformed one stay distinct. A
 * malformed record is reported and left in place.
 */
#include "src/rich/rich_records.hpp"

#include <gtest/gtest.h>

#include "tests/secure_store/fixture.hpp"

namespace zantle::rich {
namespace {

using secure_store::ExtensionUpdate;
using secure_store::testing::StoreFixture;

// Owns a fresh store for each test, with one scope shared by the helpers below.
struct RichFixture {
  StoreFixture f;
  std::string scope = protected_rich_scope("BRS0:ZZZ0identity", "BRS0:ZZZ0device");
  void commit(std::vector<ExtensionWrite> writes) {
    ExtensionUpdate u{scope, std::move(writes), {}};
    // A failed ASSERT here leaves this helper but not the calling test, which then goes on to its
    // own checks.
    ASSERT_TRUE(secure_store::commit_extension_updates(f.store, std::span<const ExtensionUpdate>(&u, 1)));
  }
  // Stores bytes as given, without the stage functions, which is how a test gets a malformed
  // record into the store.
  void put_raw(std::string id, std::string_view bytes) {
    std::vector<ExtensionWrite> w;
    w.push_back(ExtensionWrite{std::move(id), brisel::SecretBytes(secure_store::text_bytes(bytes))});
    commit(std::move(w));
  }
};

TEST(RichRecords, StagedValuesCommitAndReadBack) {
  RichFixture r;
  // The scope text is part of where records are kept: with another spelling, records stored
  // earlier would no longer be found.
  EXPECT_EQ(r.scope, "m7-rich:BRS0:ZZZ0identity:BRS0:ZZZ0device");
  EXPECT_FALSE(load_local_offer_generation(r.f.store, r.scope)->has_value());
  EXPECT_FALSE(load_rich_offer(r.f.store, r.scope, "offer-local-current")->has_value());

  RichOfferCard card;
  card.body.version = 1;
  card.body.profile = "ZZZ0";
  card.body.capabilities.insert(RichCapability::Read);
  card.device_signature = "sig";
  std::vector<ExtensionWrite> writes;
  ASSERT_TRUE(stage_rich_offer(writes, "offer-local-current", card));
  // The counter's full range must survive storage, up to 2^64 - 1.
  ASSERT_TRUE(stage_rich_counter(writes, "offer-local-generation", 18446744073709551615ull));
  ASSERT_TRUE(stage_offer_floor(writes, "floor-peer-d", OfferReplayFloor{3, "h"}));
  ASSERT_TRUE(stage_rich_text_value(writes, "attachment-intent-a1", "say \"hi\" \\ there"));
  ASSERT_EQ(writes.size(), 4u);
  // Writes keep the order of staging, so index 2 is the floor and index 3 the text, which is
  // stored as a quoted JSON string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(writes[2].data.data()), writes[2].data.size()),
            R"({"generation":3,"offer_hash":"h"})");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(writes[3].data.data()), writes[3].data.size()),
            R"("say \"hi\" \\ there")");
  // Nothing is stored before the update is committed.
  EXPECT_FALSE(load_offer_floor(r.f.store, r.scope, "floor-peer-d")->has_value());
  r.commit(std::move(writes));

  EXPECT_EQ(**load_rich_offer(r.f.store, r.scope, "offer-local-current"), card);
  EXPECT_EQ(**load_local_offer_generation(r.f.store, r.scope), 18446744073709551615ull);
  EXPECT_EQ(**load_offer_floor(r.f.store, r.scope, "floor-peer-d"), (OfferReplayFloor{3, "h"}));
  // This load takes the bare "a1" and finds the record staged as "attachment-intent-a1", so the
  // prefix is added inside.
  EXPECT_EQ(**load_attachment_intent(r.f.store, r.scope, "a1"), "say \"hi\" \\ there");
  // Another device's scope holds nothing of this one.
  EXPECT_FALSE(load_local_offer_generation(r.f.store, protected_rich_scope("BRS0:ZZZ0identity", "x"))->has_value());
}

TEST(RichRecords, MalformedRecordsAreReportedAndKept) {
  RichFixture r;
  struct Case {
    const char* bytes;
    bool reads;
    std::uint64_t value;
  };
  // Whitespace after the number is accepted, but not before it. The last row is 2^64, one more
  // than fits, and it is an error, not a wrapped 0.
  const Case cases[] = {
      {"7\n", true, 7}, {"7 \t\r\n", true, 7}, {"7a", false, 0}, {"-7", false, 0},
      {"", false, 0},   {" 7", false, 0},      {"18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    r.put_raw("offer-local-generation", c.bytes);
    auto got = load_local_offer_generation(r.f.store, r.scope);
    if (c.reads) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_EQ(**got, c.value) << c.bytes;
    } else {
      // An error is expected here, not an empty optional: the record exists but has no readable
      // value.
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error(), kRichMalformed) << c.bytes;
      // Still stored, unchanged.
      auto raw = secure_store::read_extension_record(r.f.store, r.scope, "offer-local-generation");
      ASSERT_TRUE(raw && raw->has_value());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size()), c.bytes);
    }
  }
  // A generation written as a quoted string is not converted to a number.
  r.put_raw("floor-peer-d", R"({"generation":"3","offer_hash":"h"})");
  EXPECT_EQ(load_offer_floor(r.f.store, r.scope, "floor-peer-d").error(), kRichMalformed);
  // A text value without its JSON quotes is malformed too.
  r.put_raw("attachment-intent-a1", "plain");
  EXPECT_EQ(load_attachment_intent(r.f.store, r.scope, "a1").error(), kRichMalformed);
  r.put_raw("index", "[]");
  EXPECT_EQ(load_rich_index(r.f.store, r.scope).error(), kRichMalformed);
}

}  // namespace
}  // namespace zantle::rich
