// The conversation pane's message list over two instances' real stores: stored and rich rows in
// the order they were sent and received, then the queued ones, with their texts and flags, the pane's switches and rich flags, a private
// history that must be held emptying the list, and the window refresh building it by default.
#include "src/startup/message_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <tuple>

#include "src/conversations/conversation_view.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/rich/rich_records.hpp"
#include "src/startup/window_refresh.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

using window::MessageEntry;
using window::RecordingWindow;

class MessageRows : public RichPair {
 protected:
  RecordingWindow window;

  PendingMessage pending_of(Instance& i, std::string id, std::string text, std::string conversation_id) {
    PendingMessage m;
    m.local_identity_id = i.book.identity_id;
    m.local_device_id = i.book.device_id;
    m.peer_identity_id = i.contact().zantle_address;
    m.contact_id = i.contact().id;
    m.conversation_id = std::move(conversation_id);
    m.message_id = std::move(id);
    m.created_at_unix = static_cast<std::uint64_t>(clock.now());
    m.content = std::move(text);
    return m;
  }
  void queue(Instance& i, std::string id, std::string text, std::string conversation_id) {
    ASSERT_TRUE(secure_store::queue_pending_message(i.store, pending_of(i, id, text, conversation_id)));
  }
  void rich(Instance& i, std::string id, RichEvent event) {
    auto r = queue_rich_intent(i.book, i.contact(), i.store, std::move(id), std::move(event));
    ASSERT_TRUE(r) << r.error();
  }
  std::size_t b_view_rows() {
    auto v = load_rich_conversation_view(b.book, b.contact(), b.store);
    EXPECT_TRUE(v) << v.error();
    return v ? v->rows.size() : 0;
  }
  std::vector<MessageEntry> rows_of(Instance& i) {
    build_message_rows(window, i.book, &i.store, &i.contact());
    return window.message_rows();
  }
  static const MessageEntry* find(const std::vector<MessageEntry>& rows, std::string_view id) {
    for (const auto& r : rows) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  static std::ptrdiff_t index_of(const std::vector<MessageEntry>& rows, std::string_view id, std::size_t from = 0) {
    for (std::size_t n = from; n < rows.size(); ++n) {
      if (rows[n].id == id) return static_cast<std::ptrdiff_t>(n);
    }
    return -1;
  }
};

constexpr const char* kPlainId = "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01";
constexpr const char* kWaitId = "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02";
constexpr const char* kOldPairId = "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d03";
constexpr const char* kRichId = "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d04";
constexpr const char* kPeerRichId = "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d05";

TEST_F(MessageRows, StoredQueuedAndRichRowsInOrderWithTheirTexts) {
  negotiate();
  // A plain message a sent (carried with the next pump), then two left queued on a: one for the
  // current pair, one for a pair the contact has since left.
  const auto plain = pending_of(a, kPlainId, "plain hello", a.contact().conversation_id);
  ASSERT_TRUE(secure_store::queue_pending_message(a.store, plain));
  auto sent = send_pending_message(a.book, a.contact(), a.store, plain);
  ASSERT_TRUE(sent) << sent.error();
  queue(a, kWaitId, "still waiting", a.contact().conversation_id);
  queue(a, kOldPairId, "for the old pair", "ZZZ0-older-conversation");

  rich(a, kRichId, RichEvent{RichEvent::Text{"rich one"}});
  EXPECT_EQ(pump_and_carry(a), 2u);
  rich(b, kPeerRichId, RichEvent{RichEvent::Text{"from b"}});
  rich(b, "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d06", RichEvent{RichEvent::Reaction{kRichId, "+1"}});
  EXPECT_EQ(pump_and_carry(b), 2u);
  rich(a, "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d07", RichEvent{RichEvent::Edit{kRichId, "rich one, fixed"}});
  EXPECT_EQ(pump_and_carry(a), 1u);
  rich(b, "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d08", RichEvent{RichEvent::Delete{kPeerRichId}});
  EXPECT_EQ(pump_and_carry(b), 1u);
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, false, std::nullopt}));

  const auto rows = rows_of(a);
  const auto stored = secure_store::load_local_messages(a.store, a.contact().conversation_id);
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->empty());
  auto view = load_rich_conversation_view(a.book, a.contact(), a.store);
  ASSERT_TRUE(view) << view.error();
  // Stored rows oldest first with their local time, less those the rich history shows, and the rich
  // history merged with them by time (all of them later here); the queue, not sent yet, last.
  std::vector<LocalMessage> plain_lines;
  for (const auto& m : *stored) {
    const bool rich_too = std::any_of(view->rows.begin(), view->rows.end(),
                                      [&](const rich::RichHistoryRow& r) { return r.message_id == m.message_id; });
    if (!rich_too) plain_lines.push_back(m);
  }
  ASSERT_FALSE(plain_lines.empty());
  // Within one second a conversation's notices come first, then received lines, then sent ones.
  const auto rank = [](MessageDirection d) {
    return d == MessageDirection::System ? 0 : d == MessageDirection::Incoming ? 1 : 2;
  };
  std::sort(plain_lines.begin(), plain_lines.end(), [&](const LocalMessage& x, const LocalMessage& y) {
    return std::tuple(x.created_at_unix, rank(x.direction), x.message_id) <
           std::tuple(y.created_at_unix, rank(y.direction), y.message_id);
  });
  for (std::size_t n = 0; n < plain_lines.size(); ++n) {
    const auto& m = plain_lines[n];
    EXPECT_EQ(rows[n], (MessageEntry{"", m.message_id, m.content, message_time_text(m.created_at_unix), false, false,
                                     m.direction == MessageDirection::Outgoing}));
  }
  const auto* mine = find(rows, kPlainId);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->text, "plain hello");
  EXPECT_TRUE(mine->outgoing);
  const auto q = static_cast<std::ptrdiff_t>(plain_lines.size());
  ASSERT_EQ(rows.size(), plain_lines.size() + view->rows.size() + 2);
  for (std::size_t n = 0; n < view->rows.size(); ++n) EXPECT_EQ(rows[static_cast<std::size_t>(q) + n].id, view->rows[n].message_id);
  const auto w = static_cast<std::ptrdiff_t>(rows.size()) - 2;
  EXPECT_EQ(index_of(rows, kWaitId), w);
  EXPECT_EQ(rows[w], (MessageEntry{"", kWaitId, "still waiting", "Waiting to encrypt and send", false, false, true}));
  EXPECT_EQ(rows[w + 1], (MessageEntry{"", kOldPairId, "for the old pair",
                                       "Device changed \u00b7 review before resending", false, false, true}));

  // A rich text is also a stored message line: it is shown once, as its rich row.
  const auto rich_at = static_cast<std::size_t>(index_of(rows, kRichId));
  ASSERT_GE(rich_at, static_cast<std::size_t>(q));
  ASSERT_LT(rich_at - static_cast<std::size_t>(q), view->rows.size());
  EXPECT_EQ(index_of(rows, kRichId, rich_at + 1), -1);
  const auto* edited = &rows[rich_at];
  const std::string t = message_time_text(view->rows[rich_at - static_cast<std::size_t>(q)].created_at_unix);
  EXPECT_EQ(*edited, (MessageEntry{"", kRichId, "rich one, fixed \u00b7 edited\n+1 1", t + " \u00b7 delivered",
                                   true, false, true}));
  const auto peer_at = static_cast<std::size_t>(index_of(rows, kPeerRichId, static_cast<std::size_t>(q)));
  ASSERT_GE(peer_at, static_cast<std::size_t>(q));
  ASSERT_LT(peer_at, static_cast<std::size_t>(w));
  EXPECT_EQ(rows[peer_at].text, "Message deleted");
  EXPECT_FALSE(rows[peer_at].live);
  EXPECT_FALSE(rows[peer_at].outgoing);
  EXPECT_NE(rows[peer_at].meta.find(" \u00b7 stored"), std::string::npos) << rows[peer_at].meta;

  EXPECT_TRUE(window.rich_ready());
  EXPECT_TRUE(window.read_receipts_enabled());
  EXPECT_FALSE(window.typing_indicators_enabled());
  EXPECT_EQ(window.staged_file_label(), "");

  // The other side sees the same rich message as not its own.
  const auto b_rows = rows_of(b);
  const auto b_at = index_of(b_rows, kRichId, b_rows.size() - b_view_rows());
  ASSERT_GE(b_at, 0);
  const auto* theirs = &b_rows[static_cast<std::size_t>(b_at)];
  EXPECT_FALSE(theirs->outgoing);
  EXPECT_EQ(theirs->meta, t + " \u00b7 stored");
}

// Sets TZ for the life of a test (the row times are local times) and puts the old one back.
class ScopedRowsTimeZone {
 public:
  explicit ScopedRowsTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedRowsTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedRowsTimeZone(const ScopedRowsTimeZone&) = delete;
  ScopedRowsTimeZone& operator=(const ScopedRowsTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(MessageRowTimes, LocalDateAndTimeOrTheNumberWhenItDoesNotConvert) {
  const ScopedRowsTimeZone utc("UTC0");
  EXPECT_EQ(message_time_text(1797591860), "2026-12-18 11:04");
  EXPECT_EQ(message_time_text(31536000), "1971-01-01 00:00");
  {
    const ScopedRowsTimeZone east("ZZZ-2");
    EXPECT_EQ(message_time_text(1797591860), "2026-12-18 13:04");
  }
  EXPECT_EQ(message_time_text(0), "0");
  EXPECT_EQ(message_time_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST_F(MessageRows, StoredMessagesReadOldestFirstWhateverOrderTheStoreGives) {
  // Stored lines written in another order than their times (the store returns them by keyed tag,
  // unrelated to either). Lines of one second carry nothing of their order: a notice opens the
  // second, then a line received before one sent (whatever their random IDs say).
  const ScopedRowsTimeZone utc("UTC0");
  // The side that took the invitation in holds its "established" line (which side that is depends
  // on the two random identities).
  Instance& j = joiner();
  const std::string conversation = j.contact().conversation_id;
  struct Line {
    const char* id;
    std::uint64_t at;
    const char* text;
    MessageDirection direction;
  };
  const std::vector<Line> lines = {
      {"6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d15", 1797500300, "fifth", MessageDirection::Incoming},
      {"6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d11", 1797500000, "first", MessageDirection::Outgoing},
      {"6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d14", 1797500200, "fourth", MessageDirection::Outgoing},
      {"6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d13", 1797500100, "second", MessageDirection::Incoming},
      {"6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d12", 1797500100, "third", MessageDirection::Outgoing},
      {"6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d16", 1797500200, "notice", MessageDirection::System},
  };
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  for (const auto& l : lines) {
    auto accepted = secure_store::accept_conversation_event(
        j.store, conversation, l.id, LocalMessage{l.id, l.direction, l.at, l.text}, brisel::ByteView(mls_state),
        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(accepted) << accepted.error();
  }
  // After them comes the line the conversation's invitation stored, written later by the test clock.
  const auto rows = rows_of(j);
  ASSERT_EQ(rows.size(), lines.size() + 1);
  const std::vector<std::string> texts = {"first", "second", "third", "notice", "fourth", "fifth",
                                          "Secure Brisel conversation established"};
  for (std::size_t n = 0; n < rows.size(); ++n) EXPECT_EQ(rows[n].text, texts[n]) << "row " << n;
  EXPECT_EQ(rows[0], (MessageEntry{"", "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d11", "first", "2026-12-17 09:33", false, false,
                                   true}));
  EXPECT_EQ(rows[5].meta, "2026-12-17 09:38");
  EXPECT_FALSE(rows[5].outgoing);
}

TEST_F(MessageRows, LinesOfARetiredPairStayUnderTheConversationThatReplacedIt) {
  // A contact whose device pair changed: the old conversation's lines were archived under the new
  // one and must still show there, in time order with the new lines; one never archived does not.
  const ScopedRowsTimeZone utc("UTC0");
  Instance& j = joiner();
  const std::string current = j.contact().conversation_id;
  const std::string retired = "ZZZ0-retired-conversation";
  const std::string unrelated = "ZZZ0-unrelated-conversation";
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  const auto store_line = [&](const std::string& conversation, const char* id, std::uint64_t at, const char* text) {
    auto accepted = secure_store::accept_conversation_event(
        j.store, conversation, id, LocalMessage{id, MessageDirection::Incoming, at, text}, brisel::ByteView(mls_state),
        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(accepted) << accepted.error();
  };
  store_line(retired, "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d21", 1797500000, "from the old pair");
  store_line(current, "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d22", 1797500100, "from the new pair");
  store_line(unrelated, "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d23", 1797500050, "never linked");
  auto archived = secure_store::archive_conversation_history(j.store, retired, current, std::nullopt);
  ASSERT_TRUE(archived) << archived.error();

  const auto rows = rows_of(j);
  std::vector<std::string> texts;
  for (const auto& r : rows) texts.push_back(r.text);
  const std::vector<std::string> expected = {"from the old pair", "from the new pair",
                                             "Secure Brisel conversation established"};
  EXPECT_EQ(texts, expected);
}

TEST_F(MessageRows, WithoutContactOrStoreTheListIsEmptyAndFlagsReset) {
  negotiate();
  queue(a, kWaitId, "queued", a.contact().conversation_id);
  EXPECT_NE(find(rows_of(a), kWaitId), nullptr);
  EXPECT_TRUE(window.rich_ready());
  window.set_staged_file_label("stale label");
  window.set_read_receipts_enabled(true);
  build_message_rows(window, a.book, &a.store, nullptr);
  EXPECT_TRUE(window.message_rows().empty());
  EXPECT_FALSE(window.rich_ready());
  EXPECT_EQ(window.staged_file_label(), "");
  EXPECT_TRUE(window.read_receipts_enabled()) << "the switches are only set from a loaded setting";
  build_message_rows(window, a.book, nullptr, &a.contact());
  EXPECT_TRUE(window.message_rows().empty());

  // A bound file-draft loader fills the label; its failure leaves it empty.
  MessageRowSources sources;
  std::int32_t asked = -1;
  sources.load_file_draft = [&](const AddressBook&, secure_store::SecureStore&, std::int32_t id) -> EventResult<std::string> {
    asked = id;
    return std::string("report.pdf");
  };
  build_message_rows(window, a.book, &a.store, &a.contact(), sources);
  EXPECT_EQ(asked, a.contact().id);
  EXPECT_EQ(window.staged_file_label(), "report.pdf");
  sources.load_file_draft = [](const AddressBook&, secure_store::SecureStore&, std::int32_t) -> EventResult<std::string> {
    return brisel::Err(std::string("The saved private file draft is malformed; it was kept."));
  };
  build_message_rows(window, a.book, &a.store, &a.contact(), sources);
  EXPECT_EQ(window.staged_file_label(), "");
  EXPECT_EQ(window.conversation_status(), "Select a contact to start a conversation.");
}

// One list in the order the rows were sent and received: a stored line newer than a rich text
// comes after it, and a message still waiting in the queue (never sent) comes last, even one queued
// before the rich text was written.
TEST_F(MessageRows, StoredAndRichRowsGoByTheirTimesAndTheQueueComesLast) {
  negotiate();
  queue(a, kWaitId, "queued first", a.contact().conversation_id);
  rich(a, kRichId, RichEvent{RichEvent::Text{"rich one"}});
  EXPECT_EQ(pump_and_carry(a), 1u);
  constexpr const char* kLateId = "6c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d20";
  const auto late = static_cast<std::uint64_t>(clock.now()) + 3600;
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  auto accepted = secure_store::accept_conversation_event(
      a.store, a.contact().conversation_id, kLateId, LocalMessage{kLateId, MessageDirection::Incoming, late, "later"},
      brisel::ByteView(mls_state), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error();
  const auto rows = rows_of(a);
  ASSERT_GE(rows.size(), 4u);
  const auto rich_at = index_of(rows, kRichId);
  const auto late_at = index_of(rows, kLateId);
  ASSERT_GE(rich_at, 1);
  EXPECT_EQ(late_at, rich_at + 1);
  EXPECT_EQ(index_of(rows, kWaitId), static_cast<std::ptrdiff_t>(rows.size()) - 1);
}

TEST_F(MessageRows, HeldHistoryDropsStoredAndQueuedRows) {
  negotiate();
  rich(a, kRichId, RichEvent{RichEvent::Text{"rich one"}});
  EXPECT_EQ(pump_and_carry(a), 1u);
  queue(a, kWaitId, "queued", a.contact().conversation_id);
  // The line the invitation stored, the queued message and the rich text (its stored line left to
  // the rich row).
  ASSERT_EQ(rows_of(a).size(), 3u);

  // A newer peer offer the session does not rest on: the view is withheld while the projection is
  // stored, so nothing of the conversation is shown.
  const std::string scope = rich::rich_scope(a.book.identity_id, a.book.device_id);
  const std::string offer_id = "offer-peer-" + b.book.device_id;
  auto offer = rich::load_rich_offer(a.store, scope, offer_id);
  ASSERT_TRUE(offer && *offer);
  rich::RichOfferCard newer = **offer;
  newer.body.offer_nonce = identity_testing::b64_of(32, 44);
  auto bytes = records::encode_record_compact(newer);
  ASSERT_TRUE(bytes);
  secure_store::ExtensionUpdate u{scope, {}, {}};
  const std::string_view text = bytes->view();
  u.writes.push_back({offer_id, brisel::SecretBytes(brisel::ByteView(
                                    reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))});
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&u, 1)));

  EXPECT_TRUE(rows_of(a).empty());
  EXPECT_EQ(window.conversation_status(), std::string(kHistoryHeld));
  EXPECT_FALSE(window.rich_ready());
}

// A device paired to either identity moves its roster on: the history both devices already hold
// stays on their panes (the session no longer ready) while the pair's two devices stay active in
// the same sync epoch; a roster that revoked one of them, or another roster under the revision
// negotiated, holds the history.
TEST_F(MessageRows, ARosterThatGainedADeviceKeepsTheHistoryOnBothSides) {
  negotiate();
  rich(a, kRichId, RichEvent{RichEvent::Text{"before the pairing"}});
  EXPECT_EQ(pump_and_carry(a), 1u);
  rich(b, kPeerRichId, RichEvent{RichEvent::Text{"the answer"}});
  EXPECT_EQ(pump_and_carry(b), 1u);
  const auto before_a = rows_of(a);
  const auto before_b = rows_of(b);
  ASSERT_NE(find(before_a, kRichId), nullptr);
  ASSERT_NE(find(before_b, kPeerRichId), nullptr);

  const brisel::SecretBytes sync = secure_store::testing::key_of(40);
  const auto second = identity_testing::new_device(a.keys);
  auto paired = add_device_to_roster(a.keys.identity_keypair.view(), *a.book.device_roster, second.device_credential, sync);
  ASSERT_TRUE(paired) << paired.error();
  auto revoked = revoke_roster_device(a.keys.identity_keypair.view(), *paired, a.book.device_id, sync);
  ASSERT_TRUE(revoked) << revoked.error();
  auto without_second = revoke_roster_device(a.keys.identity_keypair.view(), *paired, second.device_id, sync);
  ASSERT_TRUE(without_second) << without_second.error();
  // The same revision and epoch as the negotiated roster, signed again over another sync key.
  auto fork = create_initial_sync_roster(a.keys.identity_keypair.view(), a.keys.device_credential,
                                         secure_store::testing::key_of(41));
  ASSERT_TRUE(fork) << fork.error();
  ASSERT_EQ(fork->body.revision, a.book.device_roster->body.revision);

  struct Case {
    const char* name;
    const SignedDeviceRoster& roster;
    bool shown;
  };
  const Case cases[] = {
      {"a device paired", *paired, true},
      {"the conversation's device revoked", *revoked, false},
      {"the other device revoked: a new sync epoch", *without_second, false},
      {"another roster under the negotiated revision", *fork, false},
  };
  const SignedDeviceRoster original = *a.book.device_roster;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first device's own roster, and the contact's copy of it.
    a.book.device_roster = c.roster;
    b.contact_mut().peer_roster = c.roster;
    for (Instance* i : {&a, &b}) {
      window.set_conversation_status("");
      const auto rows = rows_of(*i);
      if (c.shown) {
        EXPECT_EQ(rows, i == &a ? before_a : before_b);
        EXPECT_EQ(window.conversation_status(), "");
        EXPECT_FALSE(window.rich_ready()) << "the session rests on the old rosters";
      } else {
        EXPECT_TRUE(rows.empty());
        EXPECT_EQ(window.conversation_status(), std::string(kHistoryHeld));
      }
    }
  }
  a.book.device_roster = original;
  b.contact_mut().peer_roster = original;
  EXPECT_EQ(rows_of(a), before_a);
  EXPECT_TRUE(window.rich_ready());
}

TEST_F(MessageRows, NoRichSessionKeepsQueuedRowsWithoutConversationId) {
  // Before any rich code is shared there is no projection: the queue shows, no hold. The contact
  // lost its conversation ID since the message was queued.
  Instance c{5}, d{6};
  befriend(c, d);
  ASSERT_TRUE(secure_store::queue_pending_message(c.store, pending_of(c, kWaitId, "no pair yet",
                                                                      c.contact().conversation_id)));
  c.contact_mut().conversation_id.clear();
  build_message_rows(window, c.book, &c.store, &c.contact());
  EXPECT_EQ(window.message_rows(),
            (std::vector<MessageEntry>{
                {"", kWaitId, "no pair yet", "Device changed \u00b7 review before resending", false, false, true}}));
  EXPECT_EQ(window.conversation_status(), "Select a contact to start a conversation.");
}

TEST_F(MessageRows, WindowRefreshBuildsTheListByDefault) {
  queue(a, kWaitId, "queued", a.contact().conversation_id);
  ContactPaneState pane;
  show_selected_contact(window, pane, a.book, &a.contact(), &a.store);
  EXPECT_NE(find(window.message_rows(), kWaitId), nullptr);
}

}  // namespace
}  // namespace zantle::conversation_testing
