// The attachment records as the real sqlite3 tool sees them: a staging adds its rows in one
// commit, and a commit made to fail at each point (a trigger the tool installs) leaves the
// database's dump byte-identical, while a finish that failed after its seal completes on repeat.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "src/attachments/attachment_broker.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/conversation_support.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle::attachments {
namespace {

using nlohmann::json;
using secure_store::testing::uuid_n;
using testing::file_bytes;
using testing::outcome;
using zantle::records::testing::run_command;

// A fixed start time lets the steps below name exact later moments, such as 86400 seconds for the
// sweep and 604800 for the prune.
constexpr std::uint64_t kFilesT0 = 1700000000;

// Works on instance a's database from two sides: through the store's own calls, and through the
// sqlite3 tool, which counts rows, dumps the table and installs triggers that make writes fail.
class AttachmentStoreFiles : public ::testing::Test {
 protected:
  conversation_testing::Instance a{3}, b{4};

  void SetUp() override { conversation_testing::befriend(a, b); }

  std::string db() { return (a.dir / "secure-state.db").string(); }
  // The SQL sits inside double quotes on a shell command line, so it must not contain double
  // quotes, dollar signs or backticks; single quotes are fine. The returned text keeps the tool's
  // final newline.
  std::string tool(const std::string& sql) {
    std::string out;
    EXPECT_EQ(run_command("sqlite3 '" + db() + "' \"" + sql + "\"", &out), 0) << out;
    return out;
  }
  std::int64_t rows() { return std::stoll(tool("SELECT COUNT(*) FROM m7_auxiliary;")); }
  std::string dump() { return tool(".dump m7_auxiliary"); }
  // RAISE(ABORT) undoes only the statement that hit it. Writes made earlier in the same
  // transaction go away only if the store rolls back, which is what the dump comparison tests.
  void fail_writes() {
    tool("CREATE TRIGGER zzz0_no_insert BEFORE INSERT ON m7_auxiliary BEGIN SELECT RAISE(ABORT, 'ZZZ0'); END; "
         "CREATE TRIGGER zzz0_no_delete BEFORE DELETE ON m7_auxiliary BEGIN SELECT RAISE(ABORT, 'ZZZ0'); END;");
  }
  // Lets `n` more row writes through, then fails every later one.
  void fail_after(int n) {
    // The trigger counts down before each insert and aborts once the count is below zero. With n =
    // 3, three inserts leave 2, 1 and 0; the fourth reaches -1 and aborts, which also undoes its
    // own decrement, so the next insert fails as well. The countdown belongs to the writer's
    // transaction, so a rollback gives back what that transaction had used.
    tool("CREATE TABLE zzz0_budget(n INTEGER); INSERT INTO zzz0_budget VALUES(" + std::to_string(n) +
         "); CREATE TRIGGER zzz0_budgeted BEFORE INSERT ON m7_auxiliary BEGIN UPDATE zzz0_budget SET n = n - 1; "
         "SELECT RAISE(ABORT, 'ZZZ0') WHERE (SELECT n FROM zzz0_budget) < 0; END;");
  }
  // IF EXISTS on each drop lets this one call clean up after either kind of failure.
  void allow_writes() {
    tool("DROP TRIGGER IF EXISTS zzz0_no_insert; DROP TRIGGER IF EXISTS zzz0_no_delete; "
         "DROP TRIGGER IF EXISTS zzz0_budgeted; DROP TABLE IF EXISTS zzz0_budget;");
  }
  // An answered request comes back as the parsed JSON answer and anything else as its message, a
  // JSON string. Tests tell the two apart with is_object and is_string.
  json broker(const json& request, std::uint64_t now = kFilesT0) {
    auto r = handle_attachment_broker_request(a.book, a.store, request, now);
    if (r.kind != BrokerOutcome::Kind::Answered) return r.message;
    return json::parse(r.answer.view());
  }
  // Contact 1 is the same contact the broker requests name, so direct calls and broker calls work
  // on one conversation.
  TransferContext context() { return *resolve_attachment_recipient(a.book, 1); }
};

TEST_F(AttachmentStoreFiles, StagingEightMiBAddsItsRecordsInOneCommit) {
  // Registering an incoming transfer first means the catalog row already exists when the rows are
  // counted. Without it, staging would add that row too and the expected total would be one short.
  ASSERT_TRUE(register_incoming_transfer(a.store, testing::receiver_context(), testing::descriptor_for(file_bytes(5)),
                                         kFilesT0));
  const auto before = rows();
  auto d = seal_attachment_chunks(a.store, context(), uuid_n(1), "big.bin", "application/octet-stream",
                                  file_bytes(8388608), kFilesT0);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(rows(), before + 1366 + 1);  // 1,366 chunks and the transfer; the catalog is rewritten
  EXPECT_EQ(tool("PRAGMA quick_check;"), "ok\n");
}

TEST_F(AttachmentStoreFiles, AFailedCommitAtAnyPointChangesNothing) {
  // 7000 bytes make two network chunks, 6144 and 856, so one can be accepted during setup and the
  // other left for the accept step.
  const auto file = file_bytes(7000);
  const std::string token = uuid_n(1);
  ASSERT_TRUE(broker({{"op", "attachment_begin"}, {"contact_id", 1}, {"transfer_id", token}, {"name", "a.bin"},
                      {"mime", "application/octet-stream"}})
                  .is_object());
  // Upload pieces are counted separately from network chunks: each one carries the whole 7000
  // bytes. Piece 0 goes in now and piece 1 is kept for the upload step.
  auto piece = [&](std::uint64_t i) {
    return json{{"op", "attachment_upload"}, {"token", token}, {"index", i},
                {"data_b64", brisel::encode_base64url(file)}};
  };
  ASSERT_TRUE(broker(piece(0)).is_object());
  const auto incoming = testing::descriptor_for(file);
  const auto frames = testing::seal_frames(incoming, file);
  ASSERT_TRUE(register_incoming_transfer(a.store, testing::receiver_context(), incoming, kFilesT0));
  ASSERT_TRUE(accept_attachment_chunk(a.store, testing::receiver_context(), frames[0], kFilesT0));
  auto staged = seal_attachment_chunks(a.store, context(), uuid_n(2), "s.bin", "application/octet-stream", file,
                                       kFilesT0);
  ASSERT_TRUE(staged);
  // The acknowledgement step needs the intent of this very chunk, so it is derived from the same
  // context key, attachment id and index.
  const std::string intent = derive_chunk_intent(*attachment_context_key(context()), staged->attachment_id, 0);

  struct Step {
    std::string name;
    std::function<std::string()> run;
  };
  // Each step must leave the store as it found it, so all of them start from the state set up
  // above. Cancel, for example, can use the same token after finish only because finish changed
  // nothing.
  const std::vector<Step> steps = {
      {"begin", [&] {
         return broker({{"op", "attachment_begin"}, {"contact_id", 1}, {"transfer_id", uuid_n(3)}, {"name", "b.bin"},
                        {"mime", "text/plain"}})
             .dump();
       }},
      {"upload", [&] { return broker(piece(1)).dump(); }},
      {"finish", [&] { return broker({{"op", "attachment_finish"}, {"token", token}}).dump(); }},
      {"cancel", [&] { return broker({{"op", "attachment_cancel"}, {"token", token}}).dump(); }},
      {"sweep", [&] { return outcome(sweep_uploads(a.book, a.store, kFilesT0 + 86400)); }},
      {"seal", [&] {
         return outcome(seal_attachment_chunks(a.store, context(), uuid_n(4), "c.bin", "text/plain", file, kFilesT0));
       }},
      {"register", [&] {
         // The new id makes this a second incoming transfer, distinct from the one registered
         // during setup.
         return outcome(register_incoming_transfer(a.store, testing::receiver_context(),
                                                   testing::descriptor_for(file, 6144, uuid_n(70)), kFilesT0));
       }},
      {"accept", [&] { return outcome(accept_attachment_chunk(a.store, testing::receiver_context(), frames[1], kFilesT0)); }},
      {"acknowledge", [&] {
         return outcome(record_chunk_acknowledgement(a.store, context(), staged->attachment_id, 0, intent, kFilesT0));
       }},
      {"prune", [&] { return outcome(prune_transfers(a.store, context(), kFilesT0 + 604800, std::nullopt)); }},
  };
  for (const Step& s : steps) {
    // The dump is taken before the triggers go in and again after they are dropped, since a
    // table's dump can include its triggers.
    const std::string before = dump();
    fail_writes();
    const std::string result = s.run();
    allow_writes();
    // A step that succeeded through outcome would give an empty string and fail this check, so a
    // step that never tried to write cannot pass unnoticed.
    EXPECT_NE(result.find("Could not"), std::string::npos) << s.name << ": " << result;
    EXPECT_EQ(dump(), before) << s.name;
  }
}

TEST_F(AttachmentStoreFiles, AFinishThatFailsAfterItsSealCompletesOnRepeat) {
  const auto file = file_bytes(100);
  const std::string token = uuid_n(1);
  ASSERT_TRUE(broker({{"op", "attachment_begin"}, {"contact_id", 1}, {"transfer_id", token}, {"name", "a.bin"},
                      {"mime", "application/octet-stream"}})
                  .is_object());
  ASSERT_TRUE(broker({{"op", "attachment_upload"}, {"token", token}, {"index", 0},
                      {"data_b64", brisel::encode_base64url(file)}})
                  .is_object());
  fail_after(3);  // the seal's catalog, transfer and chunk pass; the upload's own batch fails
  const json failed = broker({{"op", "attachment_finish"}, {"token", token}});
  allow_writes();
  ASSERT_TRUE(failed.is_string()) << failed.dump();
  EXPECT_NE(failed.get<std::string>().find("Could not"), std::string::npos);
  // The failure falls between two commits: the sealed transfer is in the catalog, but the upload
  // does not yet name its attachment.
  ASSERT_EQ(load_attachment_catalog(a.store)->transfers.size(), 1u);
  EXPECT_FALSE(load_upload(a.book, a.store, token)->attachment_id);
  const json done = broker({{"op", "attachment_finish"}, {"token", token}});
  ASSERT_TRUE(done.is_object()) << done.dump();
  // The repeat has to return the transfer that was already sealed. A second seal would show up as
  // a different id or as two catalog entries.
  EXPECT_EQ(done["attachment"]["id"], load_attachment_catalog(a.store)->transfers.front().attachment_id);
  EXPECT_EQ(load_attachment_catalog(a.store)->transfers.size(), 1u);
}

}  // namespace
}  // namespace zantle::attachments
