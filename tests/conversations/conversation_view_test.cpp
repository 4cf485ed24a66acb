// What the conversation pane reads of the rich state: the projection's chunked storage, the view
// with its readiness and typing state, the group listing's events, the message view as JSON and
// the own share card of a linked device.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brisel-core/tests/freed_memory_scan.hpp"

#include "src/conversations/conversation_view.hpp"
#include "src/conversations/delivery_evidence.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/rich/rich_records.hpp"
#include "src/startup/message_rows.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

class ConversationView : public RichPair {
 protected:
  std::string scope_of(Instance& i) { return rich::rich_scope(i.book.identity_id, i.book.device_id); }
  void put_view_record(Instance& i, std::string id, std::string_view bytes) {
    secure_store::ExtensionUpdate u{scope_of(i), {}, {}};
    u.writes.push_back({std::move(id), brisel::SecretBytes(brisel::ByteView(
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))});
    ASSERT_TRUE(secure_store::commit_extension_updates(i.store, std::span(&u, 1)));
  }
  void drop_view_record(Instance& i, std::string id) {
    secure_store::ExtensionUpdate u{scope_of(i), {}, {std::move(id)}};
    ASSERT_TRUE(secure_store::commit_extension_updates(i.store, std::span(&u, 1)));
  }
  const rich::RichHistoryRow* row_of(const std::vector<rich::RichHistoryRow>& rows, std::string_view id) {
    for (const auto& r : rows) {
      if (r.message_id == id) return &r;
    }
    return nullptr;
  }
};

TEST_F(ConversationView, ViewFollowsTheStoredSessionAndSettings) {
  EXPECT_EQ(load_rich_conversation_view(a.book, a.contact(), a.store).error(),
            "Exchange updated contact codes to enable rich messages.");
  EXPECT_EQ(load_rich_history_events(a.book, a.contact(), a.store).error(), "The private rich session is unavailable.");
  EXPECT_FALSE(*rich_projection_exists(a.book, a.contact(), a.store));
  negotiate();
  const std::string text_id = "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"seen"}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  ASSERT_TRUE(save_privacy_settings(b.book, b.store, Privacy{true, true, std::nullopt}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02",
                                RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}}));
  EXPECT_EQ(pump_and_carry(b), 1u);

  // Without a privacy record on a, the peer never shows as typing.
  auto view = load_rich_conversation_view(a.book, a.contact(), a.store);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->session_ready);
  EXPECT_FALSE(view->peer_typing);
  ASSERT_NE(row_of(view->rows, text_id), nullptr);
  EXPECT_EQ(row_of(view->rows, text_id)->text, "seen");
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  EXPECT_TRUE(load_rich_conversation_view(a.book, a.contact(), a.store)->peer_typing);
  clock.advance(10);
  EXPECT_FALSE(load_rich_conversation_view(a.book, a.contact(), a.store)->peer_typing);
  auto listed = load_rich_history_events(b.book, b.contact(), b.store);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(row_of(*listed, text_id), nullptr);

  // A retention of zero seconds is an invalid policy, reported as such.
  put_view_record(a, "privacy", R"({"read_receipts":false,"typing_indicators":false,"retention_seconds":0})");
  EXPECT_EQ(load_rich_conversation_view(a.book, a.contact(), a.store).error(),
            "The local rich history policy is invalid.");
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{}));

  // A stored peer offer the session does not rest on holds the rows back.
  const std::string offer_id = "offer-peer-" + b.book.device_id;
  auto offer = rich::load_rich_offer(a.store, scope_of(a), offer_id);
  ASSERT_TRUE(offer && *offer);
  rich::RichOfferCard newer = **offer;
  newer.body.offer_nonce = identity_testing::b64_of(32, 44);
  put_view_record(a, offer_id, records::encode_record_compact(newer)->view());
  EXPECT_EQ(load_rich_conversation_view(a.book, a.contact(), a.store).error(),
            "The peer offered a new profile; confirmation is pending.");
  EXPECT_TRUE(load_rich_history_events(a.book, a.contact(), a.store)) << "the group listing skips the offer check";
  drop_view_record(a, offer_id);
  EXPECT_EQ(load_rich_conversation_view(a.book, a.contact(), a.store).error(), "The peer rich offer is unavailable.");

  // The projection exists while any part of it is stored, even when its context cannot resolve.
  const std::string conversation = a.contact().conversation_id;
  EXPECT_TRUE(*rich_projection_exists(a.book, a.contact(), a.store));
  drop_view_record(a, rich::projection_count_id(conversation));
  SavedContact unresolvable = copy_contact(a.contact());
  unresolvable.peer_roster.reset();
  EXPECT_TRUE(*rich_projection_exists(a.book, unresolvable, a.store)) << "a chunk without its count";
  drop_view_record(a, rich::projection_fragment_id(conversation, 0));
  EXPECT_FALSE(*rich_projection_exists(a.book, unresolvable, a.store));
  put_view_record(a, rich::projection_fragment_id(conversation, 3), "x");
  EXPECT_TRUE(*rich_projection_exists(a.book, unresolvable, a.store));
}

// The joined JSON text of the stored chunks is wiped before it is freed: after a load that grows it
// past one chunk, and on the early return of a chunk that is missing.
TEST_F(ConversationView, LoadedProjectionTextLeavesNoCopyInFreedMemory) {
  negotiate();
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d03",
                                RichEvent{RichEvent::Text{"hello"}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context) << context.error();
  auto session = rich::load_rich_session(a.store, scope_of(a), rich::session_record_id(context->conversation_id));
  ASSERT_TRUE(session && *session);
  auto projection = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(projection) << projection.error();
  // 96 legacy texts of 16000 bytes put the JSON text in two chunks, the marker in the first.
  const std::string marker = "ZZZ0-projection-marker-41c7";
  for (int n = 0; n < 96; ++n) {
    const std::string id = fmt::format("0e000000-0000-4000-8000-{:012}", n);
    std::string text = n == 0 ? marker : std::string();
    text.resize(16000, 'x');
    projection->legacy.emplace(id, rich::LegacySeed{id, true, 1797500000, std::move(text), 1797500000});
  }
  auto encoded = rich::encode_rich_projection(*projection);
  ASSERT_TRUE(encoded);
  const std::size_t at = encoded->view().find(marker);
  ASSERT_NE(at, std::string_view::npos);
  ASSERT_GT(at, 8u);
  ASSERT_LT(at + marker.size(), 1048576u);
  // The marker with the JSON text before it: only the joined text holds this, not a decoded value.
  const std::string pattern(encoded->view().substr(at - 8, 8 + marker.size()));
  secure_store::ExtensionUpdate update{scope_of(a), {}, {}};
  ASSERT_TRUE(stage_rich_projection(update.writes, update.removals, *context, *projection));
  ASSERT_EQ(update.writes.size(), 3u) << "two chunks and the count";
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&update, 1)));
  {
    // The patterns are made before the scan starts: their own temporaries are freed unwiped.
    std::vector<brisel::test::FreedMemoryScan::Pattern> patterns{brisel::test::FreedMemoryScan::text("joined JSON text", pattern)};
    brisel::test::FreedMemoryScan scan(std::move(patterns));
    auto loaded = load_rich_projection(a.book, a.store, *context, **session);
    const auto found = scan.found();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->legacy.size(), projection->legacy.size());
    EXPECT_TRUE(found.empty()) << found.front();
  }
  drop_view_record(a, rich::projection_fragment_id(context->conversation_id, 1));
  {
    // The patterns are made before the scan starts: their own temporaries are freed unwiped.
    std::vector<brisel::test::FreedMemoryScan::Pattern> patterns{brisel::test::FreedMemoryScan::text("joined JSON text", pattern)};
    brisel::test::FreedMemoryScan scan(std::move(patterns));
    auto loaded = load_rich_projection(a.book, a.store, *context, **session);
    const auto found = scan.found();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "A protected rich history fragment is missing; existing data was kept.");
    EXPECT_TRUE(found.empty()) << found.front();
  }
}

// The pane's rows and the events the group listing reads hold texts, their quotes and edits: the
// rows, the projection they are drawn from and every copy made on the way are wiped before they are
// freed, on each read and when the caller drops what it was handed.
TEST_F(ConversationView, TheRowsLeaveNoTextInFreedMemory) {
  negotiate();
  const std::string text_id = "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d21";
  const std::string text = "ZZZ0 a first text that no dropped copy of the pane may keep";
  const std::string edited = "ZZZ0 the first text once edited, wiped with every row as well";
  const std::string reply = "ZZZ0 an answer to it, whose row quotes the first text";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{text}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d22",
                                RichEvent{RichEvent::Reply{text_id, reply}}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d23",
                                RichEvent{RichEvent::Reaction{text_id, "ZZZ0 r1"}}));
  EXPECT_EQ(pump_and_carry(b), 2u);
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d24",
                                RichEvent{RichEvent::Edit{text_id, edited}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  {
    auto view = load_rich_conversation_view(a.book, a.contact(), a.store);
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ(view->rows.size(), 2u);
    EXPECT_EQ(view->rows[0].text, edited);
    EXPECT_EQ(view->rows[1].quote_preview, text);
  }
  // The patterns are made before the scan starts: their own temporaries are freed unwiped.
  using Scan = brisel::test::FreedMemoryScan;
  const std::vector<Scan::Pattern> patterns{Scan::text("text", text), Scan::text("edit", edited),
                                            Scan::text("reply", reply)};
  for (const bool pane : {true, false}) {
    SCOPED_TRACE(pane ? "the pane" : "the listed events");
    auto copy = patterns;
    Scan scan(std::move(copy));
    std::size_t rows = 0;
    if (pane) {
      auto view = load_rich_conversation_view(a.book, a.contact(), a.store);
      if (view) rows = view->rows.size();
    } else {
      auto listed = load_rich_history_events(a.book, a.contact(), a.store);
      if (listed) rows = listed->size();
    }
    const auto found = scan.found();
    EXPECT_EQ(rows, 2u);
    EXPECT_TRUE(found.empty()) << found.front();
  }
  {
    // Sending one more event and taking it in: the pump's and the receive road's projections.
    SCOPED_TRACE("the pump and the receive road");
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d25",
                                  RichEvent{RichEvent::Reaction{text_id, "ZZZ0 r2"}}));
    auto copy = patterns;
    Scan scan(std::move(copy));
    const auto carried = pump_and_carry(a);
    const auto found = scan.found();
    EXPECT_EQ(carried, 1u);
    EXPECT_TRUE(found.empty()) << found.front();
  }
  // The whole pane: a later text the contact sent, a short stored line and a short queued one (their
  // texts sit in the string objects themselves, which a move leaves behind) and the two reactions,
  // drawn into a window that goes within the scan with every row the road made.
  const std::string later = "ZZZ0 a later text from the contact, taken in and drawn in the pane";
  const std::string plain = "ZZZ0 plain 7";
  const std::string queued = "ZZZ0 queued 8";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d26",
                                RichEvent{RichEvent::Text{later}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context) << context.error();
  const std::string plain_id = "0e000000-0000-4000-8000-000000000007";
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  ASSERT_TRUE(secure_store::accept_conversation_event(
      a.store, context->conversation_id, plain_id,
      LocalMessage{plain_id, MessageDirection::Incoming, 1797500000, plain}, brisel::ByteView(mls_state), std::nullopt,
      std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(secure_store::queue_pending_message(
      a.store, PendingMessage{a.book.identity_id, a.book.device_id, a.contact().zantle_address, a.contact().id, "",
                              "0e000000-0000-4000-8000-000000000008", 1797500001, queued}));
  {
    SCOPED_TRACE("the pane's rows in the window");
    auto all = patterns;
    all.push_back(Scan::text("later", later));
    // Less their first byte, which is all a move clears of a text kept in the string object itself.
    all.push_back(Scan::text("plain", std::string_view(plain).substr(1)));
    all.push_back(Scan::text("queued", std::string_view(queued).substr(1)));
    all.push_back(Scan::text("reaction", "ZZ0 r1"));
    all.push_back(Scan::text("reaction", "ZZ0 r2"));
    const std::vector<std::string> starts = {edited, reply, later, plain, queued};
    Scan scan(std::move(all));
    std::vector<int> shown(starts.size(), 0);
    {
      window::RecordingWindow w;
      build_message_rows(w, a.book, &a.store, &a.contact());
      for (const auto& r : w.message_rows()) {
        for (std::size_t n = 0; n < starts.size(); ++n) shown[n] += r.text.starts_with(starts[n]);
      }
    }
    const auto found = scan.found();
    EXPECT_EQ(shown, std::vector<int>(starts.size(), 1)) << "each text in one row";
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  }
}

// Messages stored before rich messaging join the loaded projection as legacy seeds (not system rows,
// not IDs that are not canonical UUID texts), so rich events can name them; a stored projection
// adopts a newer transcript of the same devices only, and a new one only for this device.
TEST_F(ConversationView, LoadSeedsStoredMessagesAndGuardsItsContext) {
  negotiate();
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context) << context.error();
  auto session = rich::load_rich_session(a.store, scope_of(a), rich::session_record_id(context->conversation_id));
  ASSERT_TRUE(session && *session);
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  struct Stored {
    std::string id;
    MessageDirection direction;
    std::string text;
  };
  const Stored stored[] = {
      {"0f000000-0000-4000-8000-000000000001", MessageDirection::Outgoing, "plain before rich"},
      {"0f000000-0000-4000-8000-000000000002", MessageDirection::Incoming, "plain reply"},
      {"0F000000-0000-4000-8000-000000000003", MessageDirection::Incoming, "upper-case ID"},
      {"0f000000-0000-4000-8000-000000000004", MessageDirection::System, "a system line"},
      {"0f000000-0000-4000-8000-000000000005", MessageDirection::Incoming, ""},
      {"0f000000-0000-4000-8000-000000000006", MessageDirection::Incoming, std::string(kMaxRichTextBytes + 1, 'y')},
  };
  for (const auto& m : stored) {
    auto accepted = secure_store::accept_conversation_event(
        a.store, context->conversation_id, m.id, LocalMessage{m.id, m.direction, 1797500000, m.text},
        brisel::ByteView(mls_state), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(accepted) << accepted.error();
  }
  // An empty or over-long text cannot be a seed and is left out rather than holding the history.
  auto loaded = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->legacy.size(), 2u);
  EXPECT_EQ(loaded->legacy.at(stored[0].id), (rich::LegacySeed{stored[0].id, true, 1797500000, stored[0].text, 1797500000}));
  EXPECT_EQ(loaded->legacy.at(stored[1].id), (rich::LegacySeed{stored[1].id, false, 1797500000, stored[1].text, 1797500000}));
  // Stored with its seeds and loaded again: the same projection.
  secure_store::ExtensionUpdate update{scope_of(a), {}, {}};
  ASSERT_TRUE(stage_rich_projection(update.writes, update.removals, *context, *loaded));
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&update, 1)));
  auto again = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *loaded);
  // A reaction to the plain message now finds it.
  ASSERT_TRUE(rich::find_projection_message(*again, stored[0].id));
  // A held seed that no longer agrees with its stored message (direction, time or text) ends the
  // load, and the stored history stays as it was.
  const auto conflicting = [&](auto change) {
    rich::RichProjection p = *again;
    change(p.legacy.at(stored[1].id));
    secure_store::ExtensionUpdate u{scope_of(a), {}, {}};
    EXPECT_TRUE(stage_rich_projection(u.writes, u.removals, *context, p));
    EXPECT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&u, 1)));
    auto refused = load_rich_projection(a.book, a.store, *context, **session);
    ASSERT_FALSE(refused) << "a seed unlike its stored message was accepted";
    EXPECT_EQ(refused.error(), "The legacy message ID already belongs to another immutable message.");
  };
  conflicting([](rich::LegacySeed& s) { s.text = "ZZZ0 other text"; });
  conflicting([](rich::LegacySeed& s) { s.outgoing = !s.outgoing; });
  conflicting([](rich::LegacySeed& s) { s.created_at_unix += 1; });
  {
    secure_store::ExtensionUpdate u{scope_of(a), {}, {}};
    ASSERT_TRUE(stage_rich_projection(u.writes, u.removals, *context, *again));
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&u, 1)));
    ASSERT_TRUE(load_rich_projection(a.book, a.store, *context, **session));
  }

  // An older transcript of the same devices cannot take the stored history over.
  rich::Session older = rich::Session{(*session)->version, (*session)->negotiation, (*session)->next_sequence};
  rich::RichProjection newer = *again;
  newer.context.initiator.generation += 1;
  secure_store::ExtensionUpdate raise{scope_of(a), {}, {}};
  ASSERT_TRUE(stage_rich_projection(raise.writes, raise.removals, *context, newer));
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&raise, 1)));
  EXPECT_EQ(load_rich_projection(a.book, a.store, *context, older).error(),
            "A different or older device context cannot replace this private history.");

  // A conversation without a projection starts one only on a device of its transcript.
  attachments::TransferContext elsewhere = *context;
  elsewhere.conversation_id = "0f000000-0000-4000-8000-0000000000ff";
  elsewhere.local_device_id = "BRS0:ZZZ9";
  EXPECT_EQ(load_rich_projection(a.book, a.store, elsewhere, older).error(),
            "The rich projection does not belong to this device.");

  // The seeds a connection keeps follow the stored rows: a message stored after a load seeds the
  // next one, and a row changed behind the store's functions on the same connection is read (and
  // refused) again.
  secure_store::ExtensionUpdate restore{scope_of(a), {}, {}};
  ASSERT_TRUE(stage_rich_projection(restore.writes, restore.removals, *context, *again));
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&restore, 1)));
  const std::string later = "0f000000-0000-4000-8000-000000000007";
  ASSERT_TRUE(secure_store::accept_conversation_event(
      a.store, context->conversation_id, later, LocalMessage{later, MessageDirection::Incoming, 1797500001, "ZZZ0 later"},
      brisel::ByteView(mls_state), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto followed = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(followed) << followed.error();
  ASSERT_TRUE(followed->legacy.contains(later)) << "the kept seeds missed a message stored after them";
  EXPECT_EQ(followed->legacy.at(later).text, "ZZZ0 later");
  ASSERT_TRUE(a.store.db.exec("UPDATE messages SET ciphertext = zeroblob(length(ciphertext))"));
  EXPECT_FALSE(load_rich_projection(a.book, a.store, *context, **session))
      << "the kept seeds hid stored rows that no longer open";
}

// A conversation with more stored plain messages than the projection holds keeps taking rich
// texts both ways: the seeds leave room for new messages, and the message table keeps every one.
TEST_F(ConversationView, LongPlainHistoryKeepsTakingRichTexts) {
  negotiate();
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context) << context.error();
  const brisel::Bytes marker(context->conversation_id.begin(), context->conversation_id.end());
  const auto plain_id = [](std::uint32_t n) { return fmt::format("0e000000-0000-4000-8000-{:012x}", n); };
  for (std::uint32_t n = 0; n < 600; ++n) {
    const std::string id = plain_id(n);
    auto accepted = secure_store::accept_conversation_event(
        a.store, context->conversation_id, id,
        LocalMessage{id, n % 2 ? MessageDirection::Outgoing : MessageDirection::Incoming, 1797400000u + n,
                     fmt::format("ZZZ0 plain {}", n)},
        brisel::ByteView(marker), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(accepted) << accepted.error();
  }
  const std::string received = "0e100000-0000-4000-8000-000000000001", sent = "0e100000-0000-4000-8000-000000000002";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, received, RichEvent{RichEvent::Text{"ZZZ0 in"}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  const auto holds = [&](Instance& i, std::string_view id) {
    auto c = messaging_context_for_contact(i.book, i.contact());
    if (!c) return false;
    auto rows = secure_store::load_conversation_messages(i.store, c->conversation_id);
    return rows && std::any_of(rows->begin(), rows->end(), [&](const LocalMessage& m) { return m.message_id == id; });
  };
  ASSERT_TRUE(holds(a, received)) << "the received rich text was not taken";
  auto queued = queue_rich_intent(a.book, a.contact(), a.store, sent, RichEvent{RichEvent::Text{"ZZZ0 out"}});
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(pump_and_carry(a), 1u);

  // The newest 448 plain messages were seeded, the older ones left to the message table.
  auto session = rich::load_rich_session(a.store, scope_of(a), rich::session_record_id(context->conversation_id));
  ASSERT_TRUE(session && *session);
  auto projection = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_EQ(projection->legacy.size(), 448u);
  EXPECT_TRUE(projection->legacy.contains(plain_id(152)));
  EXPECT_FALSE(projection->legacy.contains(plain_id(151)));
  EXPECT_TRUE(projection->events.contains(received)) << "the received text is not in the projection";
  EXPECT_TRUE(projection->events.contains(sent)) << "the sent text is not in the projection";
  auto stored = secure_store::load_conversation_messages(a.store, context->conversation_id);
  ASSERT_TRUE(stored) << stored.error();
  std::set<std::string> ids;
  for (const auto& m : *stored) ids.insert(m.message_id);
  for (std::uint32_t n = 0; n < 600; ++n) ASSERT_TRUE(ids.contains(plain_id(n))) << "a stored message was lost";
  EXPECT_TRUE(ids.contains(received) && ids.contains(sent));
  auto peer_context = messaging_context_for_contact(b.book, b.contact());
  ASSERT_TRUE(peer_context) << peer_context.error();
  auto peer_stored = secure_store::load_conversation_messages(b.store, peer_context->conversation_id);
  ASSERT_TRUE(peer_stored) << peer_stored.error();
  EXPECT_TRUE(std::any_of(peer_stored->begin(), peer_stored->end(),
                          [&](const LocalMessage& m) { return m.message_id == sent && m.content == "ZZZ0 out"; }));
  auto view = load_rich_conversation_view(a.book, a.contact(), a.store);
  ASSERT_TRUE(view) << view.error();
  ASSERT_NE(row_of(view->rows, received), nullptr);
  EXPECT_EQ(row_of(view->rows, received)->text, "ZZZ0 in");
}

// A projection whose compact JSON is exactly `length` bytes (one legacy seed padded).
rich::RichProjection projection_of_length(const attachments::TransferContext& context, std::size_t length) {
  rich::RichProjection p;
  p.version = 1;
  p.local_device_id = context.local_device_id;
  p.context.conversation_id = context.conversation_id;
  rich::LegacySeed seed{"legacy-1", true, 1, "", 1};
  p.legacy.emplace(seed.id, seed);
  const std::size_t base = rich::encode_rich_projection(p)->size();
  EXPECT_LE(base, length);
  p.legacy.begin()->second.text.assign(length - base, 'x');
  EXPECT_EQ(rich::encode_rich_projection(p)->size(), length);
  return p;
}

TEST(ProjectionChunks, ChunksCountAndDeletionsFollowTheLength) {
  const attachments::TransferContext context{"BRS0:ZZZ0", "BRS0:ZZZ1", "BRS0:ZZZ2", "BRS0:ZZZ3",
                                             "6b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01"};
  constexpr std::size_t MiB = 1048576;
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunk_sizes;
  };
  const Case cases[] = {
      {MiB, {MiB}},
      {MiB + 1, {MiB, 1}},
      {3 * MiB - 5, {MiB, MiB, MiB - 5}},
      {4 * MiB, {MiB, MiB, MiB, MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<secure_store::ExtensionWrite> writes;
    std::vector<std::string> removals;
    ASSERT_TRUE(stage_rich_projection(writes, removals, context, projection_of_length(context, c.length)));
    ASSERT_EQ(writes.size(), c.chunk_sizes.size() + 1);
    std::string joined;
    for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      EXPECT_EQ(writes[i].id, rich::projection_fragment_id(context.conversation_id, i));
      EXPECT_EQ(writes[i].data.size(), c.chunk_sizes[i]);
      joined.append(reinterpret_cast<const char*>(writes[i].data.data()), writes[i].data.size());
    }
    EXPECT_EQ(joined, rich::encode_rich_projection(projection_of_length(context, c.length))->view());
    EXPECT_EQ(writes.back().id, rich::projection_count_id(context.conversation_id));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(writes.back().data.data()), writes.back().data.size()),
              std::to_string(c.chunk_sizes.size()));
    std::vector<std::string> gone;
    for (std::size_t i = c.chunk_sizes.size(); i < 4; ++i) {
      gone.push_back(rich::projection_fragment_id(context.conversation_id, i));
    }
    EXPECT_EQ(removals, gone) << "every unused chunk number up to 3, whatever was stored before";
  }
  std::vector<secure_store::ExtensionWrite> writes;
  std::vector<std::string> removals;
  EXPECT_EQ(stage_rich_projection(writes, removals, context, projection_of_length(context, 4 * MiB + 1)).error(),
            "Private rich history is full; existing messages were kept.");
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(removals.empty());
}

// Five texts written within one second show in the order they were written, on both sides,
// whatever order their random message IDs sort in.
TEST_F(ConversationView, TextsOfOneSecondShowInSendOrder) {
  negotiate();
  const std::vector<std::string> ids = {"f5000000-0000-4000-8000-000000000000", "e4000000-0000-4000-8000-000000000000",
                                        "00000000-0000-4000-8000-000000000001", "a2000000-0000-4000-8000-000000000000",
                                        "01000000-0000-4000-8000-000000000000"};
  for (std::size_t n = 0; n < ids.size(); ++n) {
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, ids[n],
                                  RichEvent{RichEvent::Text{fmt::format("ZZZ0 {:04}", n)}}));
  }
  EXPECT_EQ(pump_and_carry(a), ids.size());
  const std::vector<std::string> expected = {"ZZZ0 0000", "ZZZ0 0001", "ZZZ0 0002", "ZZZ0 0003", "ZZZ0 0004"};
  for (Instance* side : {&a, &b}) {
    SCOPED_TRACE(side == &a ? "sender" : "receiver");
    auto view = load_rich_conversation_view(side->book, side->contact(), side->store);
    ASSERT_TRUE(view) << view.error();
    std::vector<std::string> texts;
    for (const auto& r : view->rows) texts.push_back(r.text);
    EXPECT_EQ(texts, expected);
    // The pane's rows as the window receives them.
    window::RecordingWindow w;
    build_message_rows(w, side->book, &side->store, &side->contact());
    // The conversation's opening line comes first; the texts follow it.
    std::vector<std::string> shown;
    for (const auto& r : w.message_rows()) shown.push_back(r.text);
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(shown.end() - static_cast<std::ptrdiff_t>(expected.size()), shown.end()),
              expected);
  }
}

// The pane reads the stored messages for its own rows, and the rich history it draws next seeds
// from that same read: after a write the messages are read once, not twice, and the history holds
// what it would hold from a read of its own.
TEST_F(ConversationView, ThePanesRowsAndTheHistoryItDrawsShareOneReadOfTheStoredMessages) {
  negotiate();
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context) << context.error();
  auto session = rich::load_rich_session(a.store, scope_of(a), rich::session_record_id(context->conversation_id));
  ASSERT_TRUE(session && *session);
  const std::string id = "0e000000-0000-4000-8000-000000000001";
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  ASSERT_TRUE(secure_store::accept_conversation_event(
      a.store, context->conversation_id, id, LocalMessage{id, MessageDirection::Incoming, 1797500000, "plain ZZZ0"},
      brisel::ByteView(mls_state), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  const auto loads = seed_message_loads();
  window::RecordingWindow w;
  build_message_rows(w, a.book, &a.store, &a.contact());
  EXPECT_EQ(seed_message_loads(), loads) << "the history seeded from the rows' own read";
  const auto rows = w.message_rows();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const window::MessageEntry& r) { return r.id == id; }), 1);
  auto shared = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(seed_message_loads(), loads);
  ASSERT_TRUE(shared->legacy.contains(id));
  // Any write moves the store's stamp: the next load reads for itself, and finds the same seeds.
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, false, std::nullopt}));
  auto own = load_rich_projection(a.book, a.store, *context, **session);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(seed_message_loads(), loads + 1);
  EXPECT_EQ(*own, *shared);
}

TEST_F(ConversationView, MessageViewJson) {
  negotiate();
  const std::string text_id = "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d11";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"say \"hi\""}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d12",
                                RichEvent{RichEvent::Reaction{text_id, "+1"}}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d13",
                                RichEvent{RichEvent::Reply{text_id, "ok"}}));
  EXPECT_EQ(pump_and_carry(b), 2u);
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d14",
                                RichEvent{RichEvent::Reaction{text_id, "+1"}}));
  // One reaction per author: a's second one takes the place of its first.
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d15",
                                RichEvent{RichEvent::Reaction{text_id, "!"}}));
  EXPECT_EQ(pump_and_carry(a), 2u);

  auto view = load_rich_conversation_view(a.book, a.contact(), a.store);
  ASSERT_TRUE(view) << view.error();
  const auto* mine = row_of(view->rows, text_id);
  ASSERT_NE(mine, nullptr);
  auto state = message_delivery_state(a.book, a.contact(), a.store, *mine, "submitted", files);
  ASSERT_TRUE(state) << state.error();
  const std::string t = std::to_string(mine->created_at_unix);
  EXPECT_EQ(message_view_json(*state)->view(),
            R"({"id":")" + text_id + R"(","direction":"outgoing","created_at_unix":)" + t +
                R"(,"text":"say \"hi\"","status":"delivered","kind":"text","attachment":null,"edited":false,)"
                R"("deleted":false,"expired":false,"read":false,"reply_to":null,"reply_preview":null,)"
                R"("reactions":[{"value":"!","count":1,"mine":true},{"value":"+1","count":1,"mine":false}]})");
  const auto* reply = row_of(view->rows, "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d13");
  ASSERT_NE(reply, nullptr);
  auto incoming = message_delivery_state(a.book, a.contact(), a.store, *reply, "submitted", files);
  ASSERT_TRUE(incoming) << incoming.error();
  EXPECT_EQ(incoming->direction, "incoming");
  EXPECT_EQ(incoming->status, "stored");
  EXPECT_EQ(incoming->kind, "reply");
  EXPECT_EQ(incoming->reply_to, text_id);

  // A delivered attachment shows as submitted until its transfer completed; a deleted one shows
  // neither text nor attachment.
  rich::RichHistoryRow file = *mine;
  file.attachment = RichAttachment{"2b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01", "n.txt", "text/plain", 10, 1, 6144, "", ""};
  auto held = message_delivery_state(a.book, a.contact(), a.store, file, "submitted", files);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, "submitted");
  EXPECT_EQ(held->kind, "attachment");
  ASSERT_TRUE(held->attachment);
  EXPECT_EQ(held->attachment->total_chunks, 1u);
  EXPECT_FALSE(held->attachment->complete);
  file.deleted = true;
  auto deleted = message_delivery_state(a.book, a.contact(), a.store, file, "submitted", files);
  EXPECT_EQ(deleted->text, "");
  EXPECT_FALSE(deleted->attachment);
}

TEST_F(ConversationView, OwnShareCardOfALinkedDevice) {
  // Sharing the rich code saved this device's own card; a linked device starts without one.
  ASSERT_TRUE(load_own_share_card(a.book, a.store));
  drop_view_record(a, "own-card");
  EXPECT_EQ(load_own_share_card(a.book, a.store).error(),
            "Import an administrator's current own-device share code before sharing from this linked device.");
  ContactShareCard card = own_card(a);
  // The card's reader key must be this account's.
  EXPECT_EQ(import_own_share_card(a.book, a.store, card).error(),
            "The own contact code does not match this linked account's current roster and reader capability.");
  a.book.roster_record_key = brisel::SecretString(card.roster_record_key);
  EXPECT_EQ(import_own_share_card(a.book, a.store, own_card(b)).error(),
            "The own contact code does not match this linked account's current roster and reader capability.");
  ASSERT_TRUE(import_own_share_card(a.book, a.store, card));
  auto loaded = load_own_share_card(a.book, a.store);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, card);
  // The reader key is not compared on load; a changed roster needs a new card.
  a.book.roster_record_key = brisel::SecretString("other");
  EXPECT_TRUE(load_own_share_card(a.book, a.store));
  auto grown = add_device_to_roster(a.keys.identity_keypair.view(), *a.book.device_roster,
                                    identity_testing::new_device(a.keys).device_credential,
                                    secure_store::testing::key_of(40));
  ASSERT_TRUE(grown);
  const auto kept = a.book.device_roster;
  a.book.device_roster = *grown;
  EXPECT_EQ(load_own_share_card(a.book, a.store).error(),
            "The saved own-device share code needs a current administrator update.");
  a.book.device_roster = kept;
  put_view_record(a, "own-card", "{\"version\":");
  EXPECT_EQ(load_own_share_card(a.book, a.store).error(), "Protected rich state is malformed; it was preserved.");
  EXPECT_TRUE(*secure_store::read_extension_record(a.store, scope_of(a), "own-card")) << "kept in place";
}

}  // namespace
}  // namespace zantle::conversation_testing
