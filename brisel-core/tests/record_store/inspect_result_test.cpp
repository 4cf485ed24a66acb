// The checked inspect result, its stored-only view, and bounding a request to a schema.
#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/record_store/inspect_result.hpp"
#include "brisel-core/tests/record_store/record_store_test_support.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

// Both ends of each pair are inserted, so {0, 4} stands for five subkeys and {3, 3} for one. The
// expected lengths in the cases below rely on that.
ValueSubkeyRangeSet set_of(std::initializer_list<std::pair<ValueSubkey, ValueSubkey>> ranges) {
  ValueSubkeyRangeSet s;
  for (auto [a, b] : ranges) s.insert_range(a, b);
  return s;
}

TEST(RecordStoreInspect, ConstructorChecks) {
  // seqs is the length of the sequence number list, which has to match the number of reported
  // subkeys, not requested ones. In the last error case the length fits (two and two), but subkey
  // 2 lies in the gap between {0, 1} and {5, 5}, so it is still refused.
  struct Case { ValueSubkeyRangeSet requested, reported; std::size_t seqs; const char* error; };
  const Case cases[] = {
      {set_of({{0, 4}}), set_of({{1, 1}, {3, 3}}), 2, nullptr},
      {set_of({{0, 4}}), set_of({{1, 1}, {3, 3}}), 3, "list length mismatch"},
      {set_of({{0, 1}}), set_of({{0, 2}}), 3, "invalid subkeys returned"},
      {set_of({{0, 1}, {5, 5}}), set_of({{0, 0}, {2, 2}}), 2, "invalid subkeys returned"},
      {{}, {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto r = InspectResult::create("inspect_record", "node-rs", c.requested, c.reported,
                                   std::vector<std::optional<ValueSeqNum>>(c.seqs, 1), std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(logs.count_level(LogLevel::Error), 0u);
    } else {
      EXPECT_EQ(r.error(), BriselAPIError::internal(c.error));
      // A refusal is both returned and logged once at error level, with the operation name as
      // prefix.
      EXPECT_EQ(logs.count("inspect_record: ", LogLevel::Error), 1u);
    }
  }
}

TEST(RecordStoreInspect, KeepStoredAndBoundToSchema) {
  auto r = InspectResult::create("inspect_record", "k", set_of({{0, 3}}), set_of({{0, 3}}),
                                 {5, std::nullopt, 7, std::nullopt}, std::nullopt);
  // Sequence numbers pair with subkeys by position: 0 has 5, 1 has none, 2 has 7, 3 has none.
  // Dropping the empty ones must shrink both lists together, leaving {0, 2} with 5 and 7.
  auto kept = r->keep_stored_subkeys();
  EXPECT_EQ(kept.subkeys(), set_of({{0, 0}, {2, 2}}));
  EXPECT_EQ(kept.seqs(), (std::vector<std::optional<ValueSeqNum>>{5, 7}));

  // Ten subkeys means 0 to 9, so the upper end 20 is cut to 9.
  EXPECT_EQ(bound_subkeys_to_schema(rs_test::descriptor(10), set_of({{5, 20}}))->second, set_of({{5, 9}}));
  EXPECT_EQ(bound_subkeys_to_schema(rs_test::descriptor(1024), set_of({{0, 1000}, {1010, 1100}}))->second,
            set_of({{0, 1000}, {1010, 1023}}));
  // The descriptor is copied before its schema bytes are replaced, so the shared one stays as
  // built.
  auto bad = std::make_shared<SignedValueDescriptor>(*rs_test::descriptor(1));
  bad->schema_data = Bytes{1};
  EXPECT_EQ(bound_subkeys_to_schema(bad, set_of({{0, 1}})).error().kind(), BriselAPIError::Kind::NoConnection);
}

}  // namespace
}  // namespace brisel
