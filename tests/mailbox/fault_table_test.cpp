// Every mailbox and key-package job through the faults a DHT can show it: values from the wrong
// writer, values that do not open, newer values answering a write, a record that is not found,
// failed reads and failed closes. Each row runs on a fresh pair of nodes that already exchanged
// one packet, its acknowledgement, three key packages and one claim; after each row no record is
// open and a failed close was retried by exactly one background close.
#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/key_package_jobs.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using brisel::BriselAPIError;
using brisel::testing::DhtFault;
using brisel::testing::InMemoryStorageManager;
using Op = DhtFault::Operation;
using testing::TwoNodes;

// The id is the digest of the bytes, so the same number gives the same package every time. A later
// step can name package(1) again without having kept it.
StoredKeyPackage package(std::uint8_t n) {
  Bytes bytes(200, n);
  return StoredKeyPackage{brisel::encode_base64url(sha256(bytes)), bytes};
}

// The message id repeats the low byte of the sequence, so packets 1 and 2 differ in id while
// sharing a conversation. Sequences 1 and 257 would get the same id. The packet expires an hour
// after it was made.
PacketMetadata fault_metadata(std::uint64_t sequence, std::uint64_t now) {
  PacketMetadata m;
  m.message_id.fill(static_cast<std::uint8_t>(sequence));
  m.conversation_id.fill(0x33);
  m.sequence = sequence;
  m.created_at_unix = now;
  m.expires_at_unix = now + 3600;
  return m;
}

// Two nodes after one exchange: A sent a packet into slot 0 and B acknowledged it; A published
// packages 0-2 for B and B claimed slot 1.
class Exchanged : public TwoNodes {
 public:
  // The order matters: the records come first because sealing needs their packet key, the
  // acknowledgement needs a sent packet, and the claim needs published packages. B's jobs take the
  // pair as seen from B.
  Exchanged() {
    owner_records.emplace(run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value());
    first_packet = seal(1);
    require(run(send_mailbox_packet(*a_context, pair_of(a, b), first_packet, 0, now)));
    // Rebuilds the metadata that seal(1) used, so the acknowledgement names the same message and
    // conversation as the packet.
    const auto m = fault_metadata(1, now);
    // The digest is taken from the kept packet, the very bytes that were sent, rather than from a
    // second sealing.
    delivered = DeliveryAck{m.message_id, m.conversation_id, 1, packet_digest(first_packet), kAckDelivered};
    require(run(publish_mailbox_ack(*b_context, pair_of(b, a), delivered, 0)));
    require(run(publish_key_packages(*a_context, pair_of(a, b), {package(0), package(1), package(2)})));
    require(run(claim_peer_key_package(*b_context, pair_of(b, a), 1, package(1).bytes)));
    // Only the public half is kept, since the faults need a writer's name and no signature.
    stranger = brisel::keypair_public_key((*a_api->crypto())->brs0()->generate_keypair());
  }

  // The sequence alone tells packets apart: 1 is the packet of the exchange and 2 the one the send
  // jobs bring.
  Bytes seal(std::uint64_t sequence) {
    return seal_message_packet(Bytes(40, 0x5C), fault_metadata(sequence, now), owner_records->packet_key).value();
  }
  brisel::PublicKey key_of(const testing::TestDevice& d) const { return brisel::keypair_public_key(d.keypair); }
  // Reaches the storage manager behind a node's API, whose counts of open records and close calls
  // the tests compare.
  InMemoryStorageManager& storage(const brisel::BriselAPI& api) const {
    return *(*api.core_context()).lookup<InMemoryStorageManager>();
  }
  // Waits until no background close of the pair's records is running on either node: a close
  // holds its record's lock to its end.
  void settle() {
    for (auto* context : {&*a_context, &*b_context}) {
      for (const auto* key : {&owner_records->mailbox_key, &owner_records->key_package_key}) {
        // Taking the lock waits for a close that still holds it. It is given back at the end of
        // each turn of the loop, so nothing stays locked for the next job.
        auto lock = run(lock_record(*context, *key));
      }
    }
  }

  std::optional<PairwiseRecords> owner_records;
  Bytes first_packet;
  // Kept so that the Ack job can send a variation of it.
  DeliveryAck delivered;
  brisel::PublicKey stranger;

 private:
  // Throws because the fatal test macros cannot be used in a constructor; the framework reports
  // the exception as a failure of the running test. It is a template since the jobs return
  // different value types with a text as error.
  template <class R>
  static void require(const R& r) {
    if (!r) throw std::runtime_error(r.error());
  }
};

// The two send jobs differ in their slot: 0 holds the acknowledged packet, so its old
// acknowledgement is read first, and 1 is still empty.
enum class Job { Send0, Send1, Poll, Ack, Collect, Publish, Fetch, Claim, Lookup };
// What the DHT answers in place of the real result. The first two are values that reads return,
// NewerValue answers writes, and the others are errors.
enum class Value { WrongWriter, Undecodable, Error, NewerValue, KeyNotFound, CloseError };

// One job, the single fault it meets and the text it must end with. The subkey is empty for open
// and close, which concern the whole record.
struct Row {
  Job job;
  Op operation;
  std::optional<std::uint32_t> subkey;
  Value value;
  // Empty: the job succeeds. Ending in "…": a prefix.
  std::string expected;
};

// The text a job ends with, or "" on success.
std::string run_job(Exchanged& n, Job job) {
  // Generic because each job has its own result type; only the error text is compared, so the
  // values of successful jobs are dropped.
  auto text_of = [](const auto& r) { return r ? std::string() : std::string(r.error()); };
  switch (job) {
    case Job::Send0:
      // Packet 2 takes the place of the acknowledged packet 1 in slot 0.
      return text_of(n.run(send_mailbox_packet(*n.a_context, pair_of(n.a, n.b), n.seal(2), 0, n.now)));
    case Job::Send1:
      return text_of(n.run(send_mailbox_packet(*n.a_context, pair_of(n.a, n.b), n.seal(2), 1, n.now)));
    case Job::Poll:
      return text_of(n.run(poll_mailbox(*n.b_context, pair_of(n.b, n.a), n.now)));
    case Job::Ack: {
      // Another acknowledgement than the one stored, so that the job writes.
      DeliveryAck other = n.delivered;
      // The changed copy still goes to slot 0, where the original is stored, so the job has to
      // read, compare and then write.
      other.sequence = 2;
      return text_of(n.run(publish_mailbox_ack(*n.b_context, pair_of(n.b, n.a), other, 0)));
    }
    case Job::Collect:
      // Only slot 0 is collected, the one slot with a packet and an acknowledgement.
      return text_of(n.run(collect_mailbox_acks(*n.a_context, pair_of(n.a, n.b), {0})));
    case Job::Publish:
      // Slots 0 to 2 are taken by the exchange, so this package goes into slot 3, the subkey that
      // the row with a newer value names.
      return text_of(n.run(publish_key_packages(*n.a_context, pair_of(n.a, n.b), {package(9)})));
    case Job::Fetch:
      return text_of(n.run(fetch_peer_key_packages(*n.b_context, pair_of(n.b, n.a))));
    case Job::Claim:
      // Slot 2 is published but not yet claimed; the exchange already claimed slot 1.
      return text_of(n.run(claim_peer_key_package(*n.b_context, pair_of(n.b, n.a), 2, package(2).bytes)));
    case Job::Lookup:
      return text_of(n.run(refresh_key_package_claims(*n.a_context, pair_of(n.a, n.b))));
  }
  // Reached only for a value outside the enumeration; no row expects this text, so it would show
  // up as a failure.
  return "unknown job";
}

// Tells whose storage has to show the close. The remaining jobs, Poll, Ack, Fetch and Claim, run
// on B.
bool acts_as_a(Job job) {
  return job == Job::Send0 || job == Job::Send1 || job == Job::Collect || job == Job::Publish || job == Job::Lookup;
}

// The rightful writer of a subkey: the owner's subkeys are A's, the member's B's.
bool owner_subkey(Job job, std::uint32_t subkey) {
  // The same number means different things in the two records: subkey 33 is a packet slot of A in
  // the mailbox, but B's claim 1 in the key-package record.
  const bool mailbox = job == Job::Send0 || job == Job::Send1 || job == Job::Poll || job == Job::Ack || job == Job::Collect;
  return mailbox ? subkey < kMailboxOwnerSubkeys : subkey < kKeyPackageOwnerSubkeys;
}

DhtFault fault_of(Exchanged& n, const Row& row) {
  DhtFault f;
  f.operation = row.operation;
  f.subkey = row.subkey;
  // Rows without a subkey carry only errors, which name no writer, so the fallback to 0 has no
  // effect on them.
  const brisel::PublicKey rightful = owner_subkey(row.job, row.subkey.value_or(0)) ? n.key_of(n.a) : n.key_of(n.b);
  switch (row.value) {
    // Differs from the rightful value in its writer, so the job must stop at the writer check.
    case Value::WrongWriter: f.action = brisel::ValueData{0, Bytes(79, 1), n.stranger}; break;
    // Comes from the rightful writer and passes that check; three bytes are too short for any of
    // the formats, so opening the value fails.
    case Value::Undecodable: f.action = brisel::ValueData{0, Bytes{1, 2, 3}, rightful}; break;
    case Value::NewerValue: f.action = brisel::ValueData{7, Bytes{4, 5}, rightful}; break;
    case Value::Error: f.action = BriselAPIError::generic("ZZZ0 scripted"); break;
    // Always quotes the mailbox record, even for key-package jobs. No row compares the key itself:
    // where the error reaches the text, the expected text ends in an ellipsis.
    case Value::KeyNotFound: f.action = BriselAPIError::key_not_found(n.owner_records->mailbox_key.opaque_record_key()); break;
    // Another text than the scripted error, so that a message shows which of the two it reports.
    case Value::CloseError: f.action = BriselAPIError::generic("ZZZ0 close"); break;
  }
  return f;
}

// An error as it appears inside a job's text, with its kind in front. Both constants must stand
// above the table, because objects in one source file are initialized in the order of their
// definition.
const std::string kClose = "Generic: ZZZ0 close";
const std::string kScripted = "Generic: ZZZ0 scripted";

// In the mailbox, subkeys 0 to 63 are packet slots, 64 is the index and 65 the acknowledgement of
// slot 0. In the key-package record, claims follow the packages: 33 is claim 1 and 34 claim 2.
// When an open does not find the record, Send1 and Publish try to create it and fail because it
// exists, Ack and Claim report the error, and the other jobs end without one. Publish also
// succeeds past a claim that does not open.
const Row kRows[] = {
    // Send into a fresh slot (1) and into the acknowledged slot 0.
    {Job::Send1, Op::Get, 1, Value::WrongWriter, "The mailbox slot value was not written by the authorized sender device."},
    {Job::Send1, Op::Get, 1, Value::Undecodable,
     "The occupied mailbox slot contains an invalid or conflicting packet; it was preserved."},
    {Job::Send1, Op::Get, 1, Value::Error, "Could not inspect the outgoing mailbox slot: " + kScripted},
    {Job::Send1, Op::Set, 1, Value::NewerValue, "Brisel reported a newer mailbox value; refresh the slot before retrying."},
    {Job::Send1, Op::Set, 1, Value::Error, "Could not queue the Brisel mailbox packet: " + kScripted},
    {Job::Send1, Op::Get, 64, Value::WrongWriter,
     "The mailbox active-slot index was not written by the authorized sender device."},
    {Job::Send1, Op::Get, 64, Value::Undecodable, "The encrypted mailbox index has an invalid format or size."},
    {Job::Send1, Op::Set, 64, Value::NewerValue, "Brisel reported a newer mailbox index; refresh it before retrying."},
    {Job::Send1, Op::Open, {}, Value::KeyNotFound, "Could not create the pairwise Brisel mailbox: Internal: record already exists"},
    {Job::Send1, Op::Open, {}, Value::Error, "Could not open the pairwise Brisel mailbox: " + kScripted},
    {Job::Send1, Op::Close, {}, Value::CloseError,
     "The mailbox write was queued, but its DHT record did not close cleanly: " + kClose},
    {Job::Send0, Op::Get, 65, Value::WrongWriter,
     "The previous packet acknowledgement was not written by the authorized recipient device."},
    {Job::Send0, Op::Get, 65, Value::Undecodable, "The previous packet acknowledgement failed authentication."},
    {Job::Send0, Op::Get, 65, Value::Error, "Could not inspect the previous packet acknowledgement: " + kScripted},
    // Poll of B.
    {Job::Poll, Op::Get, 64, Value::Error, "Could not refresh the mailbox active-slot index: " + kScripted},
    {Job::Poll, Op::Get, 64, Value::WrongWriter,
     "The mailbox active-slot index was not written by the authorized sender device."},
    {Job::Poll, Op::Get, 64, Value::Undecodable, "The encrypted mailbox index has an invalid format or size."},
    {Job::Poll, Op::Get, 0, Value::WrongWriter, "Mailbox slot 0 was written by an unauthorized device."},
    {Job::Poll, Op::Get, 0, Value::Undecodable,
     "Mailbox slot 0 contains an invalid packet: The Brisel message packet has an invalid format or size."},
    {Job::Poll, Op::Get, 0, Value::Error, "Could not refresh Brisel mailbox slot 0: " + kScripted},
    {Job::Poll, Op::Open, {}, Value::KeyNotFound, ""},
    {Job::Poll, Op::Open, {}, Value::Error, "Could not open the Brisel mailbox: " + kScripted},
    {Job::Poll, Op::Close, {}, Value::CloseError, "Could not close the Brisel mailbox: " + kClose},
    // A second acknowledgement of B for slot 0.
    {Job::Ack, Op::Get, 65, Value::WrongWriter,
     "The mailbox acknowledgement was not written by the authorized recipient device."},
    {Job::Ack, Op::Get, 65, Value::Undecodable, "The existing mailbox acknowledgement is malformed."},
    {Job::Ack, Op::Get, 65, Value::Error, "Could not inspect the mailbox acknowledgement slot: " + kScripted},
    {Job::Ack, Op::Set, 65, Value::NewerValue, "Brisel reported a newer mailbox acknowledgement; refresh before retrying."},
    {Job::Ack, Op::Set, 65, Value::Error, "Could not queue the mailbox acknowledgement: " + kScripted},
    {Job::Ack, Op::Open, {}, Value::KeyNotFound, "Could not open the sender's Brisel mailbox: Key not found: …"},
    {Job::Ack, Op::Close, {}, Value::CloseError,
     "The acknowledgement was queued, but the DHT record did not close cleanly: " + kClose},
    // Collection of A over slot 0.
    {Job::Collect, Op::Get, 65, Value::WrongWriter, "Mailbox acknowledgement 0 was written by an unauthorized device."},
    {Job::Collect, Op::Get, 65, Value::Undecodable,
     "Mailbox acknowledgement 0 failed authentication: The Brisel acknowledgement has an invalid format or size."},
    {Job::Collect, Op::Get, 65, Value::Error, "Could not refresh mailbox acknowledgement 0: " + kScripted},
    {Job::Collect, Op::Get, 0, Value::WrongWriter, "Mailbox packet 0 was written by an unauthorized device."},
    {Job::Collect, Op::Get, 0, Value::Undecodable,
     "Acknowledged mailbox packet 0 failed authentication: The Brisel message packet has an invalid format or size."},
    {Job::Collect, Op::Get, 64, Value::WrongWriter,
     "The mailbox active-slot index was not written by the authorized sender device."},
    {Job::Collect, Op::Get, 64, Value::Error, "Could not refresh the mailbox active-slot index after ACK: " + kScripted},
    {Job::Collect, Op::Set, 64, Value::NewerValue, "Brisel reported a newer mailbox index while clearing an ACKed slot."},
    {Job::Collect, Op::Set, 64, Value::Error, "Could not clear ACKed slots from the mailbox index: " + kScripted},
    {Job::Collect, Op::Open, {}, Value::KeyNotFound, ""},
    {Job::Collect, Op::Close, {}, Value::CloseError, "Could not close the outgoing mailbox: " + kClose},
    // Publication of a fourth package by A.
    {Job::Publish, Op::Get, 0, Value::WrongWriter, "Key-package slot 0 was written by an unauthorized device."},
    {Job::Publish, Op::Get, 0, Value::Undecodable,
     "Key-package slot 0 failed authentication: The encrypted MLS key package has an invalid format or size."},
    {Job::Publish, Op::Get, 0, Value::Error, "Could not inspect published key package 0: " + kScripted},
    {Job::Publish, Op::Get, 33, Value::WrongWriter, "Key-package claim 1 was written by an unauthorized device."},
    {Job::Publish, Op::Get, 33, Value::Undecodable, ""},
    {Job::Publish, Op::Get, 33, Value::Error, "Could not inspect key-package claim 1: " + kScripted},
    {Job::Publish, Op::Set, 3, Value::NewerValue,
     "Brisel reported a newer key-package slot value; refresh before publishing."},
    {Job::Publish, Op::Open, {}, Value::KeyNotFound,
     "Could not create the peer-scoped key-package record: Internal: record already exists"},
    {Job::Publish, Op::Open, {}, Value::Error, "Could not open the peer-scoped key-package record: " + kScripted},
    {Job::Publish, Op::Close, {}, Value::CloseError,
     "Key packages were queued, but their DHT record did not close cleanly: " + kClose},
    // Lookup of B.
    {Job::Fetch, Op::Get, 0, Value::WrongWriter, "Key-package slot 0 was written by an unauthorized device."},
    {Job::Fetch, Op::Get, 1, Value::Undecodable,
     "Key-package slot 1 failed authentication: The encrypted MLS key package has an invalid format or size."},
    {Job::Fetch, Op::Get, 2, Value::Error, "Could not refresh the MLS key-package slot 2: " + kScripted},
    {Job::Fetch, Op::Open, {}, Value::KeyNotFound, ""},
    {Job::Fetch, Op::Close, {}, Value::CloseError, "Could not close the peer key-package record: " + kClose},
    // Claim of slot 2 by B.
    {Job::Claim, Op::Get, 2, Value::WrongWriter, "The claimed key package was not written by the authorized peer device."},
    {Job::Claim, Op::Get, 2, Value::Undecodable, "The claimed key package failed authentication."},
    {Job::Claim, Op::Get, 2, Value::Error, "Could not refresh the claimed key package: " + kScripted},
    {Job::Claim, Op::Get, 34, Value::WrongWriter, "The key-package claim was written by an unauthorized device."},
    {Job::Claim, Op::Get, 34, Value::Undecodable, "The existing key-package claim failed authentication."},
    {Job::Claim, Op::Get, 34, Value::Error, "Could not inspect the key-package claim slot: " + kScripted},
    {Job::Claim, Op::Set, 34, Value::NewerValue, "Brisel reported a newer key-package claim; refresh before retrying."},
    {Job::Claim, Op::Set, 34, Value::Error, "Could not publish the one-time key-package claim: " + kScripted},
    {Job::Claim, Op::Open, {}, Value::KeyNotFound, "Could not open the peer key-package record: Key not found: …"},
    {Job::Claim, Op::Close, {}, Value::CloseError,
     "The key-package claim was queued, but its DHT record did not close cleanly: " + kClose},
    // Claim lookup of A.
    {Job::Lookup, Op::Get, 33, Value::WrongWriter, "Key-package claim 1 was written by an unauthorized device."},
    {Job::Lookup, Op::Get, 33, Value::Undecodable,
     "Key-package claim 1 failed authentication: The key-package claim has an invalid format or size."},
    {Job::Lookup, Op::Get, 33, Value::Error, "Could not refresh key-package claim 1: " + kScripted},
    {Job::Lookup, Op::Get, 1, Value::WrongWriter, "Key-package slot 1 was written by an unauthorized device."},
    {Job::Lookup, Op::Get, 1, Value::Error, "Could not refresh key-package slot 1: " + kScripted},
    {Job::Lookup, Op::Open, {}, Value::KeyNotFound, ""},
    {Job::Lookup, Op::Close, {}, Value::CloseError, "Could not close the key-package record: " + kClose},
};

bool matches(const std::string& text, const std::string& expected) {
  const std::string_view ellipsis = "…";
  // The ellipsis takes several bytes in UTF-8, so its size is subtracted rather than 1. "Key not
  // found: …" accepts whatever key follows the colon and the space. An empty expectation does not
  // end in an ellipsis and therefore matches success alone.
  if (expected.ends_with(ellipsis)) return text.starts_with(expected.substr(0, expected.size() - ellipsis.size()));
  return text == expected;
}

TEST(MailboxFaultTable, EveryJobThroughEveryFault) {
  int index = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(::testing::Message() << "row " << index++ << ": expected \"" << row.expected << "\"");
    // A new exchange for every row, since jobs fill slots and change the index, and a later row
    // would meet that state.
    Exchanged n;
    auto& acting = n.storage(acts_as_a(row.job) ? *n.a_api : *n.b_api);
    // The jobs of the exchange have closed records too, so only the difference counts.
    const std::size_t closes_before = acting.close_calls();
    // Scripted after the exchange, which would otherwise use up the fault. Both nodes share one
    // table, so A's handle also serves the jobs of B.
    n.a_node.dht->script(fault_of(n, row));
    const std::string text = run_job(n, row.job);
    EXPECT_TRUE(matches(text, row.expected)) << text;
    // Without this, a row that expects success would pass even if its job never performed the
    // faulty operation.
    EXPECT_EQ(n.a_node.dht->pending_faults(), 0u) << "the scripted fault never fired";
    // Must come before the counts: the retry of a failed close runs in the background and may not
    // have finished when the job returns.
    n.settle();
    EXPECT_EQ(n.storage(*n.a_api).open_record_count(), 0u);
    EXPECT_EQ(n.storage(*n.b_api).open_record_count(), 0u);
    const std::size_t closes = acting.close_calls() - closes_before;
    if (row.value == Value::CloseError) {
      // The failed call and its retry are both counted.
      EXPECT_EQ(closes, 2u) << "the failed close is retried once in the background";
    } else if (row.value == Value::KeyNotFound || (row.operation == Op::Open && row.value == Value::Error)) {
      // This includes the send and publish rows where creating the record fails after the open.
      EXPECT_EQ(closes, 0u) << "nothing was opened";
    } else {
      // Holds for jobs that stop halfway as well: whatever the fault on a read or write, the
      // record is closed once.
      EXPECT_EQ(closes, 1u);
    }
  }
}

TEST(MailboxFaultTable, AFailedWorkAndAFailedCloseNameBoth) {
  Exchanged n;
  // Both faults wait at the same time: the read fails the work first, and the close then fails on
  // the way out.
  n.a_node.dht->script(DhtFault{Op::Get, 1, brisel::ValueData{0, Bytes(79, 1), n.stranger}, 1});
  n.a_node.dht->script(DhtFault{Op::Close, {}, BriselAPIError::generic("ZZZ0 close"), 1});
  EXPECT_EQ(run_job(n, Job::Send1),
            "The mailbox slot value was not written by the authorized sender device.; closing the mailbox also "
            "failed: Generic: ZZZ0 close");
  // The same for a job of B on the other record. The first job stopped at its read and wrote
  // nothing, so the exchange is still as it was.
  n.a_node.dht->script(DhtFault{Op::Get, 0, brisel::ValueData{0, Bytes(79, 1), n.stranger}, 1});
  n.a_node.dht->script(DhtFault{Op::Close, {}, BriselAPIError::generic("ZZZ0 close"), 1});
  EXPECT_EQ(run_job(n, Job::Fetch),
            "Key-package slot 0 was written by an unauthorized device.; closing the key-package record also failed: "
            "Generic: ZZZ0 close");
  // Both failed closes must have been retried before the open records are counted.
  n.settle();
  EXPECT_EQ(n.storage(*n.a_api).open_record_count(), 0u);
  EXPECT_EQ(n.storage(*n.b_api).open_record_count(), 0u);
}

// A framework error that quotes the record's full key text (which ends in the encryption key)
// reaches no job text and no progress text.
TEST(MailboxFaultTable, ScriptedErrorsWithTheFullKeyTextAreEmbeddedWithoutIt) {
  Exchanged n;
  const auto& records = *n.owner_records;
  // The part that must not leak, written as it would appear at the end of the full key text.
  const std::string key_text = brisel::encode_base64url(records.locator_key.view());
  // The error carries the complete key text, so a job that passed it on unchanged would fail the
  // searches below.
  const auto quoting = BriselAPIError::invalid_argument("record not open", "record_key",
                                                        brisel::record_key_display(records.mailbox_key));
  std::vector<std::string> events;
  // Collects the progress texts of A, on whose node the send job runs.
  n.a_context->progress = [&](std::string_view t) { events.emplace_back(t); };
  for (auto op : {Op::Get, Op::Set, Op::Close}) {
    n.a_node.dht->script(DhtFault{op, {}, quoting, 1});
    const std::string text = run_job(n, Job::Send1);
    // The message itself has to survive, so leaving the error out altogether would not pass.
    EXPECT_NE(text.find("record not open"), std::string::npos) << text;
    EXPECT_EQ(text.find(key_text), std::string::npos) << text;
    // Lets the retry of a failed close end before the next job starts.
    n.settle();
  }
  // Sent through the poll job, the same error shows the path through B's reading of the index.
  n.a_node.dht->script(DhtFault{Op::Get, 64, quoting, 1});
  const std::string polled = run_job(n, Job::Poll);
  // The marker shows that the key was replaced within the text.
  EXPECT_NE(polled.find("<redacted>"), std::string::npos) << polled;
  EXPECT_EQ(polled.find(key_text), std::string::npos) << polled;
  // With no progress text at all, the loop below would pass without having checked anything.
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.find(key_text), std::string::npos) << e;
}

}  // namespace
}  // namespace zantle::mailbox
