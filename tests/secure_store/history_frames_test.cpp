// Own-device history on this device's side: answers to a linked device's history request from the
// journal, and the history control frames received on an own-device route.
#include "src/device_history/history_frames.hpp"

#include <gtest/gtest.h>

#include "src/records/record_json.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/records/signing_support.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::device_history {
namespace {

using namespace identity_testing;
using secure_store::testing::uuid_n;

const CredentialVerifier kVerify = records::testing::real_credential_verifier();

class HistoryFrames : public ::testing::Test {
 protected:
  FakeClock clock;
  secure_store::testing::StoreFixture f;
  LocalDeviceKeys a = new_identity();
  LocalDeviceKeys a2 = new_device(a);
  LocalDeviceKeys peer = new_identity();
  AddressBook book;
  std::string scope;

  void SetUp() override {
    book.identity_id = a.identity_id;
    book.device_id = a.device_id;
    book.device_keypair = a.device_keypair.clone();
    book.device_credential = a.device_credential;
    auto roster = sign_device_roster(a.identity_keypair.view(), body_of(a, {entry_of(a), entry_of(a2)}));
    ASSERT_TRUE(roster) << roster.error();
    book.device_roster = *roster;
    scope = *private_history_scope(book);
    auto consent = set_private_history_consent(f.store, book, a2.device_id, true);
    ASSERT_TRUE(consent) << consent.error();
  }
  HistoryEntry entry(unsigned n, std::size_t text_bytes = 8) const {
    HistoryEntry e;
    e.peer_identity_id = peer.identity_id;
    e.peer_device_id = peer.device_id;
    e.direction = HistoryDirection::Incoming;
    e.observed_at_unix = 1'700'000'000 + n;
    e.envelope = RichEnvelopeV3{3, uuid_n(n), peer.identity_id, peer.device_id, 1, 4 + n, 1'700'000'000 + n,
                                RichEvent{RichEvent::Text{std::string(text_bytes, 'm')}}};
    return e;
  }
  // Journals the entries at the given sequences, as the journal writer would.
  void journal(const std::vector<std::pair<std::uint64_t, HistoryEntry>>& entries) {
    history::Journal j;
    secure_store::ExtensionUpdate u{scope, {}, {}};
    for (const auto& [seq, e] : entries) {
      auto json = records::encode_record_compact(e);
      j.records[seq] = history::EntryIndex{json->size(), history_record_digest(json->bytes()), history::journal_key(e)};
      j.next = seq + 1;
      u.writes.push_back({history::event_record_id(seq), brisel::SecretBytes(json->bytes())});
    }
    u.writes.push_back({"journal", brisel::SecretBytes(encode_history_journal(j)->bytes())});
    ASSERT_TRUE(secure_store::commit_extension_updates(f.store, std::span(&u, 1)));
  }
  HistoryResult<std::optional<DeviceHistoryBatch>> answer(std::uint64_t after, std::uint16_t limit) {
    return build_history_answer(f.store, book, a2.device_id, after, limit, kVerify);
  }
  RichEnvelopeV3 control(std::uint64_t sequence, RichEvent::Value event, std::uint64_t generation = 1) {
    return RichEnvelopeV3{3, uuid_n(static_cast<unsigned>(sequence) + 1000), a.identity_id, a2.device_id,
                          generation, sequence, static_cast<std::uint64_t>(kNow), RichEvent{std::move(event)}};
  }
  HistoryResult<void> receive(const RichEnvelopeV3& e) {
    const brisel::SecretBytes provider(secure_store::text_bytes("{\"provider\":1}"));
    return receive_own_device_history_control(f.store, book, a2.device_credential, uuid_n(500), e, provider, kVerify);
  }
  history::RouteState route() {
    return load_route_state(f.store, scope, history::route_record_id(uuid_n(500)))->value_or(history::RouteState{});
  }
};

TEST_F(HistoryFrames, AnswersFromTheJournal) {
  EXPECT_FALSE(answer(0, 32)->has_value());
  EXPECT_EQ(answer(0, 0).error(), "The history request limit is unsupported.");
  EXPECT_EQ(answer(0, 33).error(), "The history request limit is unsupported.");
  journal({{1, entry(1)}, {2, entry(2)}, {3, entry(3)}});
  auto one = answer(0, 1);
  ASSERT_TRUE(one && one->has_value()) << (one ? "" : one.error());
  EXPECT_EQ((*one)->start_sequence, 1u);
  EXPECT_EQ((*one)->available_from, 1u);
  EXPECT_EQ((*one)->entries.size(), 1u);
  auto rest = answer(1, 32);
  EXPECT_EQ((*rest)->start_sequence, 2u);
  EXPECT_EQ((*rest)->entries.size(), 2u);
  EXPECT_FALSE(answer(3, 32)->has_value());

  ASSERT_TRUE(set_private_history_consent(f.store, book, a2.device_id, false));
  EXPECT_EQ(answer(0, 1).error(), "Private-history sharing with this device is disabled.");
}

TEST_F(HistoryFrames, EntriesNoBatchCanCarryArePassedOver) {
  // An oversized head moves the floor past it; the same entry after others ends the batch.
  journal({{1, entry(1, 7000)}, {2, entry(2)}, {3, entry(3, 7000)}, {4, entry(4)}});
  auto first = answer(0, 32);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error());
  EXPECT_EQ((*first)->available_from, 2u);
  EXPECT_EQ((*first)->start_sequence, 2u);
  EXPECT_EQ((*first)->entries.size(), 1u);
  auto next = answer(2, 32);
  EXPECT_EQ((*next)->available_from, 4u);
  EXPECT_EQ((*next)->start_sequence, 4u);

  // A journal holding sequence 0 names 1 as its floor, the smallest a batch may name, and is
  // answered from there rather than with nothing for ever.
  journal({{0, entry(0)}, {1, entry(1)}});
  auto after_zero = answer(0, 32);
  ASSERT_TRUE(after_zero && after_zero->has_value()) << (after_zero ? "" : after_zero.error());
  EXPECT_EQ((*after_zero)->start_sequence, 1u);
  auto from_start = build_history_answer(f.store, book, a2.device_id, ~std::uint64_t{0}, 32, kVerify);
  EXPECT_FALSE(from_start->has_value());

  // An entry that fits alone but leaves no room after its sequence fails the batch check: no
  // answer, not an error.
  constexpr std::uint64_t kLast = ~std::uint64_t{0};
  journal({{1, entry(1)}, {kLast, entry(2)}});
  auto at_the_end = answer(1, 32);
  ASSERT_TRUE(at_the_end) << at_the_end.error();
  EXPECT_FALSE(at_the_end->has_value());
}

// The one entry that passes its own check but no batch alone is the one at the last sequence
// (no room after it). The journal writer never makes it: the highest sequence it hands out is one
// below, and a batch holding that one alone is answered, so an own device's requests never stop
// at an entry the writer made. Sequence 0 is never made either, nor reached by any request.
TEST_F(HistoryFrames, TheWriterMakesNoEntryThatFailsABatchAlone) {
  constexpr std::uint64_t kLast = ~std::uint64_t{0};
  history::Journal j;
  j.next = kLast - 2;
  const auto e = entry(1);
  auto json = records::encode_record_compact(e);
  auto appended = history::append_journal_entry(j, history::journal_key(e), json->bytes());
  ASSERT_TRUE(appended) << appended.error();
  ASSERT_EQ(appended->sequence, kLast - 1);
  const auto e2 = entry(2);
  auto refused = history::append_journal_entry(j, history::journal_key(e2), records::encode_record_compact(e2)->bytes());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The private-history journal sequence is exhausted.");
  EXPECT_EQ(j.records.rbegin()->first, kLast - 1);

  journal({{kLast - 1, e}});
  auto top = answer(kLast - 2, 32);
  ASSERT_TRUE(top && top->has_value()) << (top ? "" : top.error());
  EXPECT_EQ((*top)->start_sequence, kLast - 1);
  EXPECT_EQ((*top)->entries.size(), 1u);

  history::Journal fresh;
  auto first = history::append_journal_entry(fresh, history::journal_key(e), json->bytes());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->sequence, 1u);
}

TEST_F(HistoryFrames, JournalProblemsAreErrors) {
  journal({{1, entry(1)}, {2, entry(2)}});
  secure_store::ExtensionUpdate u{scope, {}, {}};
  u.writes.push_back({history::event_record_id(2),
                      brisel::SecretBytes(records::encode_record_compact(entry(9))->bytes())});
  ASSERT_TRUE(secure_store::commit_extension_updates(f.store, std::span(&u, 1)));
  EXPECT_EQ(answer(1, 32).error(), "The protected history record differs from its journal index.");
  secure_store::ExtensionUpdate gone{scope, {}, {history::event_record_id(2)}};
  ASSERT_TRUE(secure_store::commit_extension_updates(f.store, std::span(&gone, 1)));
  EXPECT_EQ(answer(1, 32).error(), "An encrypted history record is unavailable; existing data was kept.");

  std::vector<std::pair<std::uint64_t, HistoryEntry>> many;
  for (unsigned i = 1; i <= 513; ++i) many.emplace_back(i, entry(i));
  journal(many);
  EXPECT_EQ(answer(0, 1).error(), "The protected history journal exceeds its bound.");
}

TEST_F(HistoryFrames, ControlFramesAreBoundedAndDeduplicated) {
  auto request = control(4, RichEvent::HistoryRequest{7, 10});
  ASSERT_TRUE(receive(request));
  EXPECT_EQ(route().received, 4u);
  EXPECT_EQ(route().pending_after, 7u);
  EXPECT_EQ(route().pending_limit, 10u);
  EXPECT_TRUE(*secure_store::is_event_processed(f.store, uuid_n(500), request.message_id));
  // The same frame again: accepted as already processed, nothing written.
  const auto before = secure_store::testing::table_contents(f.store.db);
  ASSERT_TRUE(receive(request));
  EXPECT_EQ(secure_store::testing::table_contents(f.store.db), before);
  // Other content under a remembered sequence.
  EXPECT_EQ(receive(control(4, RichEvent::HistoryRequest{8, 10})).error(),
            "The own-device control sequence has conflicting authenticated content.");

  // The window: with 300 received, 44 is refused and 45 accepted.
  ASSERT_TRUE(receive(control(300, RichEvent::HistoryRequest{1, 1})));
  EXPECT_EQ(receive(control(44, RichEvent::HistoryRequest{1, 1})).error(),
            "The own-device history control is outside its bounded receive window.");
  ASSERT_TRUE(receive(control(45, RichEvent::HistoryRequest{1, 1})));
  EXPECT_EQ(route().received, 300u);
  EXPECT_FALSE(route().received_hashes.contains(4));

  EXPECT_EQ(receive(control(301, RichEvent::Typing{true, static_cast<std::uint64_t>(kNow) + 10})).error(),
            "Only explicitly scoped history controls may use this own-device channel.");
  EXPECT_EQ(receive(control(302, RichEvent::HistoryRequest{1, 1}, 2)).error(),
            "The history frame is not from this authenticated own-device profile.");
  auto other = control(303, RichEvent::HistoryRequest{1, 1});
  other.device_id = a.device_id;
  EXPECT_EQ(receive(other).error(), "The history frame is not from this authenticated own-device profile.");
}

}  // namespace
}  // namespace zantle::device_history
