// The private groups' canonical forms against an independent Python re-derivation
// (tests/conversations/groups/oracle.py, standard library only): the membership body and its digest,
// the creation request hash, the copy IDs, the owner tag and the group text request hashes of a real
// group created on the three-instance mesh; and the stored shapes of the group index and record.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "src/conversations/groups/group_actions.hpp"
#include "src/conversations/groups/group_journal.hpp"
#include "src/conversations/groups/group_state.hpp"
#include "src/records/group_ops.hpp"
#include "tests/conversations/groups/group_mesh.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle::conversation_testing {
namespace {

using nlohmann::json;

// Copies by explicit length, so the bytes need no terminator and a zero byte would not cut the
// text short.
std::string text_of(const records::EncodedRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.bytes().data()), r.bytes().size());
}

class GroupOracle : public GroupMesh {};

// Creates the group on `a`, collects each value from the production code, then gives the script
// the same inputs and compares its answers one by one.
TEST_F(GroupOracle, CanonicalFormsAndHashesMatchAnIndependentDerivation) {
  const std::string group_id = "5d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
  const std::vector<std::int32_t> picked{id_of(a, b), id_of(a, c)};
  // A title with quotes, a slash, a backslash and non-ASCII text exercises the escaping.
  const std::string title = "ZZZ0 \"team\" \\ caf\xc3\xa9/";
  // The group id also serves as the id of the creation operation, which is why the journal lookup
  // and the copy IDs below use it again.
  auto created = groups::queue_group_creation(a.book, a.store, group_id, title, picked);
  ASSERT_TRUE(created) << created.error();
  auto membership = groups::current_group_membership(a.store, a.book, group_id);
  ASSERT_TRUE(membership) << membership.error();
  auto signed_json = encode_signed_group_membership(*membership);
  ASSERT_TRUE(signed_json);
  auto body = encode_group_membership_body(membership->body);
  ASSERT_TRUE(body);
  auto digest = groups::group_membership_digest(*membership);
  ASSERT_TRUE(digest) << digest.error();
  auto operation = groups::load_journal_operation(a.store, a.book, group_id);
  ASSERT_TRUE(operation && *operation);
  auto owner = groups::group_owner_tag(a.book);
  ASSERT_TRUE(owner);
  const std::string text_id = "6e3d2c1b-0a9f-4b8c-9d7e-6f5a4b3c2d1e";
  const std::string reply_id = "7f4e3d2c-1b0a-4c9d-8e8f-7a6b5c4d3e2f";
  // The two drafts differ only in the reply id, so the pair covers both the absent and the present
  // form of that field. The text ends in a three-byte UTF-8 character, so a hash over anything but
  // the same encoding would differ.
  auto plain = groups::group_text_request_hash(group_id, groups::Draft{text_id, "hi \xe2\x82\xac", membership->body.epoch,
                                                                       *digest, std::nullopt});
  auto replying = groups::group_text_request_hash(group_id, groups::Draft{text_id, "hi \xe2\x82\xac",
                                                                          membership->body.epoch, *digest, reply_id});
  ASSERT_TRUE(plain && replying);

  // Key order kept as stored: the oracle copies the credentials, which belong to another record.
  const nlohmann::ordered_json input{{"membership", nlohmann::ordered_json::parse(text_of(*signed_json))},
                   {"identity_id", a.book.identity_id},
                   {"device_id", a.book.device_id},
                   {"operation_id", group_id},
                   {"text", "hi \xe2\x82\xac"},
                   {"reply", reply_id}};
  ScratchFolder dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(dir / "input.json") << input.dump();
  std::string out;
  // Paths are single-quoted so that spaces survive the shell. The output is parsed only after exit
  // status 0, and is printed otherwise.
  ASSERT_EQ(records::testing::run_command("/usr/bin/python3 '" + std::string(ZANTLE_SOURCE_DIR) +
                                              "/tests/conversations/groups/oracle.py' < '" +
                                              (dir / "input.json").string() + "'",
                                          &out),
            0)
      << out;
  const json oracle = json::parse(out);
  // Compared as text rather than as parsed JSON, so a difference in key order, spacing or escaping
  // fails the test.
  EXPECT_EQ(oracle["body"].get<std::string>(), text_of(*body));
  EXPECT_EQ(oracle["digest"].get<std::string>(), *digest);
  // This hash is the one stored in the journal when the group was created, not one recomputed for
  // the test.
  EXPECT_EQ(oracle["request_hash"].get<std::string>(), (*operation)->request_hash);
  EXPECT_EQ(oracle["owner_tag"].get<std::string>(), *owner);
  EXPECT_EQ(oracle["text_hash"].get<std::string>(), *plain);
  EXPECT_EQ(oracle["text_hash_reply"].get<std::string>(), *replying);
  std::vector<std::string> copies;
  for (const auto& m : membership->body.members) {
    // The creating device gets no copy of its own, which leaves two of the three members.
    if (m.device_id == a.book.device_id) continue;
    auto copy = groups::group_copy_id(group_id, group_id, a.book.device_id, m.device_id);
    ASSERT_TRUE(copy) << copy.error();
    copies.push_back(*copy);
  }
  ASSERT_EQ(copies.size(), 2u);
  // Vector equality depends on order, so the script must list the copies in the membership's
  // member order.
  EXPECT_EQ(oracle["copy_ids"].get<std::vector<std::string>>(), copies);
}

// Needs no mesh: the encoders are run on hand-built values and checked against literal text.
TEST(GroupStateEncoding, IndexAndRecordShapes) {
  auto empty = encode_group_index(GroupIndex{1, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(*empty), R"({"version":1,"groups":[]})");
  auto two = encode_group_index(GroupIndex{1, {"g1", "g2"}});
  EXPECT_EQ(text_of(*two), R"({"version":1,"groups":["g1","g2"]})");

  // The epochs are given as 10 then 2 and expected as "2" then "10": numeric order, where sorting
  // the keys as text would put "10" first.
  GroupRecord record{1, "ZZZ0-I", "ZZZ0-D", {}, true, std::nullopt, {{10, "h10"}, {2, "h2"}}};
  // Each reason is paired with its exact JSON text; no reason is a bare null, the others are
  // quoted strings. A new reason is covered only once it has a row here.
  const std::vector<std::pair<std::optional<GroupFreezeReason>, std::string>> reasons = {
      {std::nullopt, "null"},
      {GroupFreezeReason::Equivocation, R"("equivocation")"},
      {GroupFreezeReason::Authorization, R"("authorization")"},
      {GroupFreezeReason::Removed, R"("removed")"},
      {GroupFreezeReason::LeftLocally, R"("left_locally")"}};
  for (const auto& [reason, written] : reasons) {
    record.frozen = reason;
    auto encoded = encode_group_record(record);
    ASSERT_TRUE(encoded) << written;
    const std::string t = text_of(*encoded);
    // The searched text runs unbroken from joined to the closing braces, so it fixes the order of
    // these fields as well as their values.
    EXPECT_NE(t.find(R"(,"joined":true,"frozen":)" + written + R"(,"seen_epochs":{"2":"h2","10":"h10"}})"),
              std::string::npos)
        << t;
    // Together with the search above this pins everything around the membership, whose own
    // contents are left unchecked here.
    EXPECT_TRUE(t.starts_with(R"({"version":1,"local_identity_id":"ZZZ0-I","local_device_id":"ZZZ0-D","membership":)"))
        << t;
    // No value in this record contains whitespace, so a single space or line break would mean the
    // output is not compact.
    EXPECT_EQ(t.find_first_of(" \n\r\t"), std::string::npos) << t;
    // Reading the text back catches a reason that is written correctly but decoded as another one.
    auto back = records::decode_record_json<GroupRecord>(t);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
  }
}

}  // namespace
}  // namespace zantle::conversation_testing
