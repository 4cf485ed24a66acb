// Own-device history: consents, route state, the journal and imported history.
#include <gtest/gtest.h>

#include "src/records/history.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle::history {
namespace {

using namespace records::testing;
using records::decode_record_json;

// The number n sets both the message id and the 4 + n inside the envelope. Two entries with the
// same n and different text therefore share an identity but not their content, which the conflict
// checks below need.
HistoryEntry entry(std::uint64_t n, std::string text = "hi") {
  return HistoryEntry{"BRS0:PEER", "BRS0:PDEV", HistoryDirection::Incoming, 10,
                      RichEnvelopeV3{3, fmt::format("m{}", n), "BRS0:PEER", "BRS0:PDEV", 1, 4 + n, 9,
                                     RichEvent{RichEvent::Text{std::move(text)}}}};
}

TEST(HistoryRecords, RouteStateShapesAndU64Maps) {
  const std::string full =
      R"({"next_outgoing":4,"received":9,"last_request_at":3,"last_requested_floor":2,"pending_after":null,)"
      R"("pending_limit":32,"received_hashes":{"7":"a","18446744073709551615":"b"}})";
  EXPECT_EQ(rewrite<RouteState>(full), full);
  EXPECT_EQ(python_compact(full), full);
  EXPECT_EQ(rewrite<RouteState>(R"({"pending_limit":1,"received":0,"next_outgoing":0,"last_request_at":0})"),
            R"({"next_outgoing":0,"received":0,"last_request_at":0,"last_requested_floor":0,"pending_after":null,)"
            R"("pending_limit":1,"received_hashes":{}})");
  // The hash map is ordered by number, so 9 comes before 10; as text, 10 would come first.
  EXPECT_EQ(rewrite<RouteState>(R"({"received_hashes":{"10":"x","9":"y"},"next_outgoing":0,"received":0,"last_request_at":0,"pending_limit":1})"),
            R"({"next_outgoing":0,"received":0,"last_request_at":0,"last_requested_floor":0,"pending_after":null,)"
            R"("pending_limit":1,"received_hashes":{"9":"y","10":"x"}})");
  // The head ends just after the opening quote of a key, and each row supplies the key and the
  // closing brackets.
  const std::string head = R"({"next_outgoing":0,"received":0,"last_request_at":0,"pending_limit":1,"received_hashes":{")";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // A key must be the plain decimal form of an unsigned 64-bit number. Signs, spaces, exponents
  // and leading zeros are refused, which keeps 7 and 007 from being two spellings of one sequence.
  const Case names[] = {{"7", head + R"(7":"h"}})", true},        {"0", head + R"(0":"h"}})", true},
                        {"007", head + R"(007":"h"}})", false},   {"-1", head + R"(-1":"h"}})", false},
                        {"1.0", head + R"(1.0":"h"}})", false},   {"space 7", head + R"( 7":"h"}})", false},
                        {"7 space", head + R"(7 ":"h"}})", false}, {"1e3", head + R"(1e3":"h"}})", false},
                        {"2^64-1", head + R"(18446744073709551615":"h"}})", true},
                        {"2^64", head + R"(18446744073709551616":"h"}})", false}, {"empty", head + R"(":"h"}})", false}};
  for (const auto& c : names) EXPECT_EQ(refusal<RouteState>(c.text).empty(), c.reads) << c.name;
  // The length in an array error is the position of the first missing element that has no default,
  // not the number given. With three elements, position 3 takes its default and position 4 is
  // reported. A default applies only to an absent field, so an explicit null floor fails.
  expect_reads<RouteState>({
      {"missing pending_limit", R"({"next_outgoing":0,"received":0,"last_request_at":0})", "missing field `pending_limit`"},
      {"null floor", R"({"next_outgoing":0,"received":0,"last_request_at":0,"last_requested_floor":null,"pending_limit":1})",
       "invalid type: unit value, expected u64"},
      {"array of six", "[0,0,0,0,null,1]", ""},
      {"array of three", "[0,0,0]", "invalid length 4, expected struct RouteState with 7 elements"},
      {"array of five", "[0,0,0,0,null]", "invalid length 5, expected struct RouteState with 7 elements"},
      {"limit 65536", "[0,0,0,0,null,65536]", "invalid value: integer `65536`, expected u16"},
      {"hashes as array", "[0,0,0,0,null,1,[]]", "invalid type: sequence, expected a map"},
  });
}

TEST(HistoryRecords, RouteWindowAndSequences) {
  RouteState s;
  s.received = 300;
  // The window holds 256 sequences ending at the highest received: 300 - 256 is 44, which is just
  // outside, and 45 is the lowest accepted.
  EXPECT_EQ(check_route_receive(s, 44, "h").error(), "The own-device history control is outside its bounded receive window.");
  EXPECT_TRUE(check_route_receive(s, 45, "h"));
  s.received = 10;
  // With 10 received the window would reach below zero, yet sequence 0 is still refused.
  EXPECT_FALSE(check_route_receive(s, 0, "h"));
  EXPECT_TRUE(check_route_receive(s, 1, "h"));
  record_route_receive(s, 12, "d12");
  // Repeating a sequence with the same digest is accepted, so a resent control does no harm; a
  // different digest under that number is a conflict.
  EXPECT_TRUE(check_route_receive(s, 12, "d12"));
  EXPECT_EQ(check_route_receive(s, 12, "other").error(),
            "The own-device control sequence has conflicting authenticated content.");
  record_route_receive(s, 300, "d300");
  EXPECT_EQ(s.received, 300u);
  EXPECT_EQ(s.received_hashes.count(12), 0u) << "left the window";
  // A late arrival inside the window is remembered without moving the highest received number
  // back.
  record_route_receive(s, 100, "d100");
  EXPECT_EQ(s.received, 300u);
  EXPECT_EQ(s.received_hashes.count(100), 1u);

  RouteState out;
  EXPECT_EQ(*take_route_sequence(out), 4u);
  EXPECT_EQ(*take_route_sequence(out), 5u);
  // The call returns one more than the stored number. The value UINT64_MAX - 1 is the last one
  // handed out, and the next call reports exhaustion without using UINT64_MAX.
  out.next_outgoing = UINT64_MAX - 2;
  EXPECT_EQ(*take_route_sequence(out), UINT64_MAX - 1);
  EXPECT_EQ(take_route_sequence(out).error(), "The history route sequence is exhausted.");

  EXPECT_TRUE(check_request_limit(32));
  EXPECT_EQ(check_request_limit(33).error(), "The history request limit is unsupported.");
  EXPECT_FALSE(check_request_limit(0));
  // A repeat for the same floor waits 30 seconds: at 129 only 29 have passed since 100, at 130 it
  // is due. A changed floor makes it due at once, whatever the clock says.
  RouteState req;
  EXPECT_TRUE(history_request_due(req, 0, 100));
  req.last_request_at = 100;
  EXPECT_FALSE(history_request_due(req, 0, 129));
  EXPECT_TRUE(history_request_due(req, 0, 130));
  EXPECT_TRUE(history_request_due(req, 1, 101));
  EXPECT_FALSE(history_request_due(req, 0, 99)) << "a request stamped in the future counts as just made";
  EXPECT_TRUE(history_request_due(req, 1, 99));
}

TEST(HistoryRecords, ConsentCountsOnlyWhenItMatches) {
  DeviceCredential cred{{2, "BRS0:ID", "BRS0:D2", "BRS0:D2", "", 1}, "SIG"};
  Consent c{1, "BRS0:ID", "BRS0:D1", cred, true};
  const std::string text = compact(c);
  EXPECT_EQ(python_compact(text), text);
  EXPECT_EQ(rewrite<Consent>(text), text);
  EXPECT_EQ(refusal<Consent>("[1]"), "invalid length 1, expected struct Consent with 5 elements");
  EXPECT_TRUE(private_history_consent_enabled(&c, "BRS0:ID", "BRS0:D1", cred));
  EXPECT_FALSE(private_history_consent_enabled(nullptr, "BRS0:ID", "BRS0:D1", cred));
  auto v2 = c;
  v2.version = 2;
  EXPECT_FALSE(private_history_consent_enabled(&v2, "BRS0:ID", "BRS0:D1", cred));
  // The whole credential is compared, signature included, so consent given for one credential does
  // not carry over to a reissued one for the same device.
  auto other_sig = cred;
  other_sig.root_signature = "SIG2";
  EXPECT_FALSE(private_history_consent_enabled(&c, "BRS0:ID", "BRS0:D1", other_sig));
  auto off = c;
  off.enabled = false;
  EXPECT_FALSE(private_history_consent_enabled(&off, "BRS0:ID", "BRS0:D1", cred));
}

TEST(HistoryRecords, JournalAppendDedupeAndBounds) {
  EXPECT_EQ(rewrite<Journal>(R"({"next":10,"bytes":2,"records":{"10":{"bytes":1,"digest":"d","key":"k"},"9":{"bytes":1,"digest":"e","key":"j"}},"dedupe":{"k":10,"j":9}})"),
            R"({"next":10,"bytes":2,"records":{"9":{"bytes":1,"digest":"e","key":"j"},"10":{"bytes":1,"digest":"d","key":"k"}},"dedupe":{"j":9,"k":10}})");
  EXPECT_EQ(refusal<EntryIndex>("[1,\"d\"]"), "invalid length 2, expected struct EntryIndex with 3 elements");

  Journal j;
  const auto e = entry(1);
  const std::string enc = compact(e);
  auto first = append_journal_entry(j, journal_key(e), records::ByteView(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, std::optional<std::uint64_t>(1));
  EXPECT_EQ(j.bytes, enc.size());
  EXPECT_EQ(j.records.at(1).digest, python_sha256_hex(enc).size() == 64 ? sha256_base64url(records::ByteView(
                                                                                reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size()))
                                                                          : "");
  const Journal held = j;
  // The same key with the same bytes succeeds without a sequence and changes nothing, so a caller
  // can tell a repeat from a new record by the missing number.
  auto again = append_journal_entry(j, journal_key(e), records::ByteView(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size()));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->sequence);
  EXPECT_EQ(j, held);
  const std::string other = compact(entry(1, "changed"));
  // The same key with other bytes is an error, and the journal must be left as it was.
  EXPECT_EQ(append_journal_entry(j, journal_key(e), records::ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())).error(),
            "A local history event ID already has different authenticated content.");
  EXPECT_EQ(j, held);

  for (std::uint64_t n = 2; n <= 512; ++n) {
    const std::string t = compact(entry(n));
    ASSERT_TRUE(append_journal_entry(j, journal_key(entry(n)), records::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())));
  }
  EXPECT_EQ(j.records.size(), 512u);
  const std::string t513 = compact(entry(513));
  auto r513 = append_journal_entry(j, journal_key(entry(513)), records::ByteView(reinterpret_cast<const std::uint8_t*>(t513.data()), t513.size()));
  ASSERT_TRUE(r513);
  // The journal keeps 512 records, so the 513th pushes out sequence 1. The dropped numbers are
  // returned to the caller, and the record's dedupe key goes with it.
  EXPECT_EQ(r513->dropped, std::vector<std::uint64_t>{1});
  EXPECT_EQ(j.records.size(), 512u);
  EXPECT_EQ(j.records.begin()->first, 2u);
  EXPECT_EQ(j.dedupe.count(journal_key(e)), 0u);
  EXPECT_TRUE(check_journal_bound(j));

  EntryIndex idx{enc.size(), sha256_base64url(records::ByteView(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size())), "k"};
  EXPECT_TRUE(check_journal_record(idx, records::ByteView(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size())));
  EXPECT_EQ(check_journal_record(idx, records::ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())).error(),
            "The protected history record differs from its journal index.");
  Journal exhausted;
  exhausted.next = UINT64_MAX - 1;
  // The sequence is checked even though one number seems to remain: a next of UINT64_MAX - 1
  // already counts as used up.
  EXPECT_EQ(append_journal_entry(exhausted, "k", records::ByteView()).error(),
            "The private-history journal sequence is exhausted.");
  EXPECT_TRUE(is_history_kind(entry(1).envelope));
  auto typing = entry(1).envelope;
  typing.event = RichEvent{RichEvent::Typing{true, 5}};
  EXPECT_FALSE(is_history_kind(typing));
}

// The parameters run start, then available, while the struct takes available first. Entries are
// numbered from start, so batch(5, 1, 1) carries sequence 5 and says that 1 is the oldest still
// offered.
DeviceHistoryBatch batch(std::uint64_t start, std::uint64_t available, std::size_t n) {
  DeviceHistoryBatch b{1, "BRS0:ME", "BRS0:SRC", available, start, {}};
  for (std::size_t i = 0; i < n; ++i) b.entries.push_back(entry(start + i));
  return b;
}

TEST(HistoryRecords, ImportedShapesAndApply) {
  expect_reads<Imported>({
      {"without received_at_unix", R"({"floor":0,"truncated_before":0,"events":{},"digests":{},"frozen":false})", ""},
      {"null received_at_unix", R"({"floor":0,"truncated_before":0,"events":{},"digests":{},"frozen":false,"received_at_unix":null})",
       "invalid type: unit value, expected a map"},
      {"array of five", R"([0,0,{},{},false])", ""},
      {"array of four", R"([0,0,{},{}])", "invalid length 4, expected struct Imported with 6 elements"},
  });
  auto parts0 = decode_record_json<ImportedIndex>(R"({"floor":0,"truncated_before":0,"parts":0})");
  ASSERT_TRUE(parts0);
  // Zero parts is readable JSON but not a valid index, so the range is checked after decoding; 12
  // passes and 13 does not.
  EXPECT_EQ(check_imported_index(*parts0).error(), "The synchronized-history fragment index is invalid.");
  EXPECT_TRUE(check_imported_index({0, 0, 12}));
  EXPECT_FALSE(check_imported_index({0, 0, 13}));

  Imported im;
  EXPECT_TRUE(apply_history_batch(im, batch(1, 1, 3), "BRS0:ME", "BRS0:SRC", 77));
  EXPECT_EQ(im.floor, 3u);
  EXPECT_EQ(im.received_at_unix.at(2), 77u);
  const std::string text = compact(im);
  EXPECT_EQ(python_compact(text), text);
  EXPECT_EQ(rewrite<Imported>(text), text);
  // The same batch again: equal digests are skipped.
  const Imported before = im;
  // The later time 99 is ignored: sequences already held keep the 77 from their first arrival.
  EXPECT_TRUE(apply_history_batch(im, batch(1, 1, 3), "BRS0:ME", "BRS0:SRC", 99));
  EXPECT_EQ(im, before);
  auto conflict = batch(2, 1, 1);
  conflict.entries[0] = entry(2, "other");
  EXPECT_EQ(apply_history_batch(im, conflict, "BRS0:ME", "BRS0:SRC", 1).error(),
            "A repeated own-device history sequence contains conflicting content.");
  EXPECT_EQ(im, before);
  // The floor is 3 and the source still offers everything from 1, so a batch starting at 5 would
  // lose 4. In the next call the source offers nothing before 5; the gap is then accepted and
  // recorded as truncated_before 4.
  EXPECT_EQ(apply_history_batch(im, batch(5, 1, 1), "BRS0:ME", "BRS0:SRC", 1).error(),
            "The history batch skips unavailable intermediate events. Request the missing range first.");
  EXPECT_TRUE(apply_history_batch(im, batch(5, 5, 1), "BRS0:ME", "BRS0:SRC", 1));
  EXPECT_EQ(im.truncated_before, 4u);
  EXPECT_EQ(im.floor, 5u);
  EXPECT_EQ(apply_history_batch(im, batch(1, 1, 1), "BRS0:OTHER", "BRS0:SRC", 1).error(),
            "The history batch differs from its authenticated own-device route.");
  Imported old = before;
  // With its digest gone, sequence 1 lies below the floor and can no longer be compared, so it is
  // refused, not assumed to be a harmless repeat.
  old.digests.erase(1);
  old.events.erase(1);
  EXPECT_EQ(apply_history_batch(old, batch(1, 1, 1), "BRS0:ME", "BRS0:SRC", 1).error(),
            "An old history sequence is outside the retained duplicate window.");
  Imported frozen;
  frozen.frozen = true;
  EXPECT_EQ(apply_history_batch(frozen, batch(1, 1, 1), "BRS0:ME", "BRS0:SRC", 1).error(),
            "The own-device history source is frozen after a conflict.");
  Imported top;
  top.floor = UINT64_MAX;
  EXPECT_EQ(apply_history_batch(top, batch(1, 1, 1), "BRS0:ME", "BRS0:SRC", 1).error(),
            "The history receive floor is exhausted.");

  // More than 512 events: the lowest go, and truncated_before follows.
  Imported many;
  // The loop makes 17 batches of 32, or 544 events. The lowest 32 are dropped, so the first one
  // kept is 33 and truncated_before is 32.
  for (std::uint64_t s = 1; s <= 513; s += 32) {
    ASSERT_TRUE(apply_history_batch(many, batch(s, 1, 32), "BRS0:ME", "BRS0:SRC", 1));
  }
  EXPECT_EQ(many.events.size(), 512u);
  EXPECT_EQ(many.truncated_before, many.events.begin()->first - 1);
  EXPECT_EQ(many.digests.size(), 512u);

  EXPECT_TRUE(check_imported_against_index(im, {im.floor, im.truncated_before, 1}));
  EXPECT_EQ(check_imported_against_index(im, {im.floor + 1, im.truncated_before, 1}).error(),
            "The synchronized-history floor differs from its protected index.");
}

TEST(HistoryRecords, ImportedFragmentsAndBound) {
  // A fragment holds 786432 characters and the last may be shorter. The largest text, 8388608, is
  // about 10.7 fragments and so takes 11, within the 12 that the index allows.
  EXPECT_EQ(split_imported_fragments(std::string(786433, 'x')).size(), 2u);
  EXPECT_EQ(split_imported_fragments(std::string(786432, 'x')).size(), 1u);
  EXPECT_EQ(split_imported_fragments(std::string(8388608, 'x')).size(), 11u);
  EXPECT_EQ(*read_imported_parts("12"), 12u);
  // 13 is a readable number outside the range, while -1 cannot be read as a count at all, hence
  // the different errors.
  EXPECT_EQ(read_imported_parts("13").error(), "The stored private-history fragment count is invalid.");
  EXPECT_EQ(read_imported_parts("-1").error(), "Protected private-history state is malformed; it was preserved.");

  // Entries of about 16 KiB: 512 of them pass 8 MiB, so the oldest are dropped until it fits.
  Imported big;
  // The bodies alone take 520 times 16384, or 8519680 bytes. Even 512 of them would fill the
  // 8388608 exactly and leave nothing for the JSON around them, so the size limit is what decides
  // here, not the event count.
  for (std::uint64_t s = 1; s <= 520; ++s) {
    big.events.emplace(s, entry(s, std::string(16384, 'a')));
    big.digests.emplace(s, "d");
  }
  // The call trims the value it is given: events go from the low end and truncated_before is moved
  // up to match, so the caller's copy agrees with the encoded text.
  auto enc = encode_imported_bounded(big);
  ASSERT_TRUE(enc);
  EXPECT_LE(enc->size(), 8388608u);
  EXPECT_LT(big.events.size(), 520u);
  EXPECT_EQ(big.truncated_before, big.events.begin()->first - 1);
  EXPECT_EQ(history_scope("I", "D"), "m7-device-history:I:D");
  EXPECT_EQ(route_record_id("c"), "route-c");
}

}  // namespace
}  // namespace zantle::history
