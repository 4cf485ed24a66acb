// Two instances start a one-to-one conversation from a published key package and exchange a
// message queued before the session existed, packets carried by hand between their stores.
#include <gtest/gtest.h>

#include <functional>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "mls/group.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/mailbox/limits.hpp"
#include "src/records/text_forms.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "mls/storage.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::conversation_testing {
namespace {

class TwoInstance : public ::testing::Test {
 protected:
  FakeClock clock;
  Instance a{3}, b{4};
  RefusingGroupEvents groups;
  UnavailableAttachmentServices files;

  void SetUp() override { befriend(a, b); }
  // The instance whose pair sorts first invites.
  Instance& inviter() { return local_device_invites(a.book.identity_id, a.book.device_id, b.book.identity_id,
                                                    b.book.device_id) ? a : b; }
  Instance& joiner() { return &inviter() == &a ? b : a; }

  PendingMessage queued(Instance& from, const std::string& id, const std::string& text) {
    const SavedContact& c = from.contact();
    return PendingMessage{from.book.identity_id, from.book.device_id, c.zantle_address, c.id, "", id,
                          static_cast<std::uint64_t>(clock.now()), text};
  }

  // The inviter starts the conversation and the joiner takes the Welcome in.
  ConversationInvitation establish() {
    Instance& from = inviter();
    Instance& to = joiner();
    auto packages = published_packages(to, from, 3);
    auto invitation = send_conversation_invitation(from.book, from.contact(), from.store, std::move(packages));
    EXPECT_TRUE(invitation) << invitation.error();
    ConversationEvents events(to.book, groups, files);
    auto ack = deliver(from, to, invitation->delivery.delivery.packet, events);
    EXPECT_TRUE(ack) << ack.error().error;
    return std::move(*invitation);
  }
};

TEST_F(TwoInstance, ExactlyOneDeviceInvitesAndTheOtherJoins) {
  // The device that sorts second waits for the Welcome instead of making a group of its own.
  Instance& second = joiner();
  Instance& first = inviter();
  auto packages = published_packages(first, second, 2);
  auto refused = send_conversation_invitation(second.book, second.contact(), second.store, std::move(packages));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAwaitingPeerInvitation);

  EXPECT_FALSE(contact_has_active_session(first.book, first.contact(), &first.store));
  auto invitation = establish();
  EXPECT_EQ(invitation.conversation_id, first.contact().conversation_id);
  EXPECT_EQ(invitation.key_package_slot, 0);
  EXPECT_TRUE(contact_has_active_session(first.book, first.contact(), &first.store));
  EXPECT_TRUE(contact_has_active_session(second.book, second.contact(), &second.store));
  auto shown = secure_store::load_local_messages(second.store, second.contact().conversation_id);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(shown->front().content, secure_store::kConversationEstablished);

  // A second invitation for the same pair is refused before any key package is looked at.
  auto again = send_conversation_invitation(first.book, first.contact(), first.store, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A secure conversation already exists for this device pair.");
}

// The session test restores the provider once for each saved row, however many conversations it
// is asked about, and a write of the row drops what was restored: a provider saved without the
// conversation's group answers false at once.
TEST_F(TwoInstance, TheSessionTestRestoresEachSavedProviderOnceAndDropsItWhenTheRowChanges) {
  Instance& first = inviter();
  establish();
  ASSERT_TRUE(contact_has_active_session(first.book, first.contact(), &first.store));
  const auto restored = secure_store::mls_group_ready_restores();
  EXPECT_TRUE(contact_has_active_session(first.book, first.contact(), &first.store));
  EXPECT_EQ(secure_store::mls_group_ready_restores(), restored) << "the same row is not restored again";

  auto provider = secure_store::load_mls_provider(first.store, first.book.identity_id, first.book.device_id,
                                                  first.book.device_keypair.view());
  ASSERT_TRUE(provider) << provider.error();
  ASSERT_TRUE(secure_store::save_mls_provider(first.store, *provider));
  EXPECT_TRUE(contact_has_active_session(first.book, first.contact(), &first.store));
  EXPECT_EQ(secure_store::mls_group_ready_restores(), restored + 1) << "a new row is restored once";

  auto group_id = conversation_group_id(first.contact().conversation_id);
  ASSERT_TRUE(group_id);
  auto erased = provider->storage->erase(mls::group_storage_key(mls::BytesView(group_id->data(), group_id->size())));
  ASSERT_TRUE(erased && *erased);
  ASSERT_TRUE(secure_store::save_mls_provider(first.store, *provider));
  EXPECT_FALSE(contact_has_active_session(first.book, first.contact(), &first.store))
      << "the provider restored before the write no longer answers";
}

// Within a scope each of the book's own contacts is tested once; a copy of one is tested each
// time it is asked (it may differ at the same address), an inner scope keeps the outer one's
// answers, and nothing is kept once the outer scope ends.
TEST_F(TwoInstance, AnActiveSessionScopeTestsEachSavedContactOnceAndKeepsNothingPastIt) {
  Instance& first = inviter();
  establish();
  const SavedContact& saved = first.contact();
  auto tests = active_session_tests();
  {
    const ActiveSessionScope outer;
    EXPECT_TRUE(contact_has_active_session(first.book, saved, &first.store));
    {
      const ActiveSessionScope inner;
      EXPECT_TRUE(contact_has_active_session(first.book, saved, &first.store));
    }
    EXPECT_TRUE(contact_has_active_session(first.book, saved, &first.store));
    EXPECT_EQ(active_session_tests(), tests + 1) << "one test for the saved contact";
    SavedContact copy = copy_contact(saved);
    copy.conversation_id.clear();
    EXPECT_FALSE(contact_has_active_session(first.book, copy, &first.store));
    EXPECT_FALSE(contact_has_active_session(first.book, copy, &first.store));
    EXPECT_EQ(active_session_tests(), tests + 3) << "a copy is tested each time";
    EXPECT_FALSE(contact_has_active_session(first.book, saved, nullptr)) << "another store is another answer";
  }
  tests = active_session_tests();
  ASSERT_TRUE(first.store.db.exec("DELETE FROM mls_state"));
  EXPECT_FALSE(contact_has_active_session(first.book, saved, &first.store)) << "no answer outlives its scope";
  EXPECT_EQ(active_session_tests(), tests + 1);
}

// The session test's kept answer follows the conversation's marker row: once the marker is gone
// (without any write of the provider) the pair has no session.
TEST_F(TwoInstance, TheSessionTestAnswersFalseOnceTheConversationsMarkerIsGone) {
  Instance& first = inviter();
  establish();
  ASSERT_TRUE(contact_has_active_session(first.book, first.contact(), &first.store));
  ASSERT_TRUE(contact_has_active_session(first.book, first.contact(), &first.store));
  ASSERT_TRUE(first.store.db.exec("DELETE FROM mls_state"));
  EXPECT_FALSE(contact_has_active_session(first.book, first.contact(), &first.store));
}

TEST_F(TwoInstance, AMessageQueuedBeforeTheSessionGoesOnceBothWays) {
  Instance& from = inviter();
  Instance& to = joiner();
  const auto early = queued(from, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01", "  hello before the session \n");
  ASSERT_TRUE(secure_store::queue_pending_message(from.store, early));
  auto waiting = send_pending_message(from.book, from.contact(), from.store, early);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "The contact identity or current MLS session is not verified.");

  establish();
  auto sent = send_pending_message(from.book, from.contact(), from.store, early);
  ASSERT_TRUE(sent) << sent.error();
  auto twice = send_pending_message(from.book, from.contact(), from.store, early);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "This message was already committed and will not be sent twice.");
  auto left = secure_store::load_pending_messages(from.store, from.book.identity_id, from.book.device_id,
                                                  from.contact().id, from.contact().zantle_address);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  ConversationEvents events(to.book, groups, files);
  auto ack = deliver(from, to, sent->delivery.delivery.packet, events);
  ASSERT_TRUE(ack) << ack.error().error;
  // The same packet again is acknowledged without a second row.
  ASSERT_TRUE(deliver(from, to, sent->delivery.delivery.packet, events));
  auto shown = secure_store::load_local_messages(to.store, to.contact().conversation_id);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 2u);
  auto got = shown_message(to, early.message_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "hello before the session");
  EXPECT_EQ(got->direction, MessageDirection::Incoming);
  // The sender shows the text as written.
  EXPECT_EQ(shown_message(from, early.message_id)->content, early.content);

  // And back the other way, after the joiner restarted.
  to.restart();
  const auto reply = queued(to, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02", "hello back");
  ASSERT_TRUE(secure_store::queue_pending_message(to.store, reply));
  auto back = send_pending_message(to.book, to.contact(), to.store, reply);
  ASSERT_TRUE(back) << back.error();
  ConversationEvents from_events(from.book, groups, files);
  ASSERT_TRUE(deliver(to, from, back->delivery.delivery.packet, from_events));
  ASSERT_TRUE(shown_message(from, reply.message_id));
  EXPECT_EQ(shown_message(from, reply.message_id)->content, "hello back");
}

// Texts received one after another take the provider the previous one stored back from the
// connection instead of restoring the row, and what was stored is what was kept: after a restart
// (nothing kept) the next text opens from the row.
TEST_F(TwoInstance, TextsReceivedInARowRestoreNoProviderAndLeaveTheRowCurrent) {
  Instance& from = inviter();
  Instance& to = joiner();
  establish();
  std::vector<Bytes> packets;
  for (int i = 0; i < 4; ++i) {
    const auto text = queued(from, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e0" + std::to_string(i), "text " + std::to_string(i));
    ASSERT_TRUE(secure_store::queue_pending_message(from.store, text));
    auto sent = send_pending_message(from.book, from.contact(), from.store, text);
    ASSERT_TRUE(sent) << sent.error();
    packets.push_back(sent->delivery.delivery.packet);
  }
  ConversationEvents events(to.book, groups, files);
  const auto restores = secure_store::mls_provider_restores();
  for (int i = 0; i < 3; ++i) {
    auto ack = deliver(from, to, packets[i], events);
    ASSERT_TRUE(ack) << ack.error().error;
  }
  EXPECT_EQ(secure_store::mls_provider_restores(), restores);
  to.restart();
  ConversationEvents after(to.book, groups, files);
  auto ack = deliver(from, to, packets[3], after);
  ASSERT_TRUE(ack) << ack.error().error;
  EXPECT_EQ(secure_store::mls_provider_restores(), restores + 1);
  for (int i = 0; i < 4; ++i) {
    auto got = shown_message(to, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e0" + std::to_string(i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content, "text " + std::to_string(i));
  }
}

TEST_F(TwoInstance, TamperedAndForeignPacketsAreRefusedAndNothingIsShown) {
  Instance& from = inviter();
  Instance& to = joiner();
  establish();
  const auto m = queued(from, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d03", "tamper me");
  ASSERT_TRUE(secure_store::queue_pending_message(from.store, m));
  auto sent = send_pending_message(from.book, from.contact(), from.store, m);
  ASSERT_TRUE(sent) << sent.error();
  ConversationEvents events(to.book, groups, files);
  brisel::Bytes flipped = sent->delivery.delivery.packet;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_FALSE(deliver(from, to, flipped, events));
  EXPECT_EQ(secure_store::load_local_messages(to.store, to.contact().conversation_id)->size(), 1u);

  // The untouched packet is still taken in.
  ASSERT_TRUE(deliver(from, to, sent->delivery.delivery.packet, events));
  EXPECT_EQ(shown_message(to, m.message_id)->content, "tamper me");
}

TEST_F(TwoInstance, NoSecretReachesALogLineOrAStatus) {
  brisel::testing::LogCapture logs;  // at TRACE while it lives
  establish();
  Instance& from = inviter();
  const auto m = queued(from, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d04", "secretless");
  ASSERT_TRUE(secure_store::queue_pending_message(from.store, m));
  ASSERT_TRUE(send_pending_message(from.book, from.contact(), from.store, m));
  // No offers were shared: the pump's pass fails for the contact and says so at WARN.
  EXPECT_EQ(pump_rich_sessions(from.book, from.store, groups, files), 1u);
  std::vector<std::string> texts;
  for (const auto& e : logs.events()) texts.push_back(e.message);
  EXPECT_TRUE(logs.contains(kConversationsLogTarget,
                            "the rich session of contact 1 was not advanced: Share an updated private contact code to "
                            "enable rich messages."));
  // Statuses of the refusals met on the way.
  texts.push_back(send_conversation_invitation(from.book, from.contact(), from.store, {}).error());
  texts.push_back(send_pending_message(from.book, from.contact(), from.store, m).error());
  auto target = messaging_target_for_contact(from.book, from.contact());
  ASSERT_TRUE(target);
  texts.push_back(debug_form(target->pair));
  const std::string packet_key = brisel::encode_base64url(outgoing_packet_key(target->pair)->view());
  std::vector<std::string> secrets;
  for (Instance* i : {&a, &b}) {
    secrets.emplace_back(i->book.device_encryption_key.view());
    secrets.emplace_back(i->book.device_keypair.view());
    secrets.emplace_back(i->keys.identity_keypair.view());
  }
  secrets.push_back(packet_key);
  // Key pair texts end in their secret half; compare the last characters of each secret.
  for (auto& secret : secrets) {
    while (!secret.empty() && secret.back() == '"') secret.pop_back();
    ASSERT_GT(secret.size(), 20u);
    secret = secret.substr(secret.size() - 20);
  }
  for (const auto& t : texts) {
    for (const auto& secret : secrets) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  }
}

TEST_F(TwoInstance, APlainTextTooLargeForTheMailboxStaysQueued) {
  establish();
  Instance& from = inviter();
  // The largest text whose sealed packet fits one mailbox value.
  auto target = messaging_target_for_contact(from.book, from.contact());
  ASSERT_TRUE(target);
  auto sealed_size = [&](std::size_t n) {
    auto provider = secure_store::load_mls_provider(from.store, from.book.identity_id, from.book.device_id,
                                                    from.book.device_keypair.view());
    auto ct = encrypt_application_message(*provider, from.contact().conversation_id, from.contact().zantle_address,
                                          target->peer_device.body.device_id, target->peer_device,
                                          "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d09", std::string(n, 'x'));
    EXPECT_TRUE(ct) << ct.error();
    return ct->size() + mailbox::kMessageOverheadBytes;
  };
  std::size_t lo = 1, hi = 16384;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (sealed_size(mid) <= mailbox::max_mailbox_value_bytes) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  RecordProperty("largest_plain_text_bytes", static_cast<int>(lo));
  const auto too_big = queued(from, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0a", std::string(lo + 1, 'y'));
  ASSERT_TRUE(secure_store::queue_pending_message(from.store, too_big));
  auto refused = send_pending_message(from.book, from.contact(), from.store, too_big);
  ASSERT_FALSE(refused);
  auto left = secure_store::load_pending_messages(from.store, from.book.identity_id, from.book.device_id,
                                                  from.contact().id, from.contact().zantle_address);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "the queued message stays";
  EXPECT_FALSE(shown_message(from, too_big.message_id));
  const auto fits = queued(from, "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0b", std::string(lo, 'z'));
  ASSERT_TRUE(secure_store::queue_pending_message(from.store, fits));
  auto sent = send_pending_message(from.book, from.contact(), from.store, fits);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_LE(sent->delivery.delivery.packet.size(), mailbox::max_mailbox_value_bytes);
}

TEST_F(TwoInstance, AlteredMlsBytesAndForgedSendersAreRefusedAndTheInboxRowKept) {
  establish();
  Instance& from = inviter();
  Instance& to = joiner();
  auto target = messaging_target_for_contact(from.book, from.contact());
  ASSERT_TRUE(target);
  auto key = outgoing_packet_key(target->pair);
  ASSERT_TRUE(key);
  // Seals `plaintext`, encrypted in the pair's group by the inviter, under message ID `id`.
  std::uint64_t sequence = 7;
  auto seal_plaintext = [&](const std::string& id, const std::string& plaintext, bool alter) {
    auto provider = secure_store::load_mls_provider(from.store, from.book.identity_id, from.book.device_id,
                                                    from.book.device_keypair.view());
    auto gid = conversation_group_id(from.contact().conversation_id);
    auto group = mls::Group::load(*provider->storage, mls::BytesView(gid->data(), gid->size()));
    auto ct = (*group)->create_application_message(
        *provider->storage, provider->signer,
        mls::BytesView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
    EXPECT_TRUE(ct);
    EXPECT_TRUE(secure_store::save_mls_provider(from.store, *provider));
    brisel::Bytes payload = *ct;
    if (alter) payload[payload.size() - 3] ^= 0x40;
    const mailbox::PacketMetadata meta{*parse_uuid(id), *gid, sequence++, static_cast<std::uint64_t>(clock.now()),
                                       packet_expiry(static_cast<std::uint64_t>(clock.now()))};
    return *mailbox::seal_message_packet(payload, meta, *key);
  };
  ConversationEvents events(to.book, groups, files);
  auto inbox_rows = [&] { return *secure_store::query_store_count(to.store.db, "SELECT COUNT(*) FROM delivery_inbox", {}); };
  const auto rows_before = inbox_rows();
  const std::string altered_id = "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0c";
  auto altered = deliver(from, to, seal_plaintext(altered_id, "{}", true), events);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message_id, altered_id);
  // Another device of the sender's identity named as the author.
  const std::string forged_id = "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0d";
  auto other_device = identity_testing::new_device(inviter().keys);
  auto plain = write_mls_application_envelope(
      MlsApplicationEnvelope{2, forged_id, from.book.identity_id, other_device.device_id, "forged"});
  auto forged = deliver(from, to, seal_plaintext(forged_id, std::string(plain->view()), false), events);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().error, "The decrypted Zantle message does not match the verified sender.");
  EXPECT_FALSE(shown_message(to, forged_id));
  EXPECT_FALSE(shown_message(to, altered_id));
  EXPECT_EQ(inbox_rows(), rows_before + 2) << "refused packets stay in the inbox, unacknowledged";
}

// On an established pair both sides have an active session; each doubt alone takes it away.
TEST_F(TwoInstance, TheSessionTestHoldsOnAnEstablishedPairAndFailsForEachDoubt) {
  EXPECT_FALSE(contact_has_active_session(a.book, a.contact(), &a.store)) << "no group yet";
  establish();
  EXPECT_TRUE(contact_has_active_session(a.book, a.contact(), &a.store));
  EXPECT_TRUE(contact_has_active_session(b.book, b.contact(), &b.store));
  struct Case {
    const char* name;
    std::function<void(AddressBook&, SavedContact&)> change;
    bool with_store = true;
  };
  const Case cases[] = {
      {"no store", [](AddressBook&, SavedContact&) {}, false},
      {"empty conversation ID", [](AddressBook&, SavedContact& c) { c.conversation_id.clear(); }},
      // Verification is read from the address book's own entry of the contact.
      {"unverified",
       [](AddressBook& book, SavedContact& c) {
         c.locally_verified = false;
         for (auto& saved : book.contacts) {
           if (saved.id == c.id) saved.locally_verified = false;
         }
       }},
      {"conversation of a revoked device",
       [](AddressBook&, SavedContact& c) { c.peer_roster->body.devices.front().revoked_at_revision = 1; }},
      {"this device revoked in its own roster",
       [](AddressBook& book, SavedContact&) { book.device_roster->body.devices.front().revoked_at_revision = 1; }},
      {"no MLS state row for the saved conversation",
       [](AddressBook&, SavedContact& c) { c.conversation_id = "7e000000-0000-4000-8000-000000000001"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressBook book = copy_address_book(a.book);
    SavedContact contact = copy_contact(a.contact());
    c.change(book, contact);
    EXPECT_FALSE(contact_has_active_session(book, contact, c.with_store ? &a.store : nullptr));
  }
}

// The pairwise MLS operations refuse a second group for a pair, a key package made for another
// device, texts outside 1 to 16,384 bytes and a peer credential the group does not hold, each with
// its own sentence and before touching the group.
TEST_F(TwoInstance, PairwiseGroupAndTextRefusals) {
  establish();
  Instance& from = inviter();
  Instance& to = joiner();
  auto target = messaging_target_for_contact(from.book, from.contact());
  ASSERT_TRUE(target) << target.error();
  auto provider = secure_store::load_mls_provider(from.store, from.book.identity_id, from.book.device_id,
                                                  from.book.device_keypair.view());
  ASSERT_TRUE(provider) << provider.error();
  const std::string conversation = from.contact().conversation_id;
  const std::string peer = from.contact().zantle_address;
  const std::string peer_device = target->peer_device.body.device_id;
  const DeviceCredential& credential = target->peer_device;

  auto fresh = published_packages(to, from, 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(create_pairwise_group(*provider, conversation, peer, peer_device, credential, fresh[0].bytes).error(),
            "An MLS conversation already exists for this contact pair.");
  // A package the peer made for another device (here a third instance) is refused by its binding,
  // before any group is looked for (the conversation ID names none).
  Instance third{9};
  auto foreign = published_packages(to, third, 1);
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(create_pairwise_group(*provider, "7e000000-0000-4000-8000-000000000002", peer, peer_device, credential,
                                  foreign[0].bytes)
                .error(),
            "The received key package is not bound to the expected Zantle device pair.");

  struct TextCase {
    std::size_t bytes;
    bool sent;
  };
  for (const TextCase& t : {TextCase{16384, true}, TextCase{16385, false}, TextCase{0, false}}) {
    SCOPED_TRACE(t.bytes);
    auto sealed = encrypt_application_message(*provider, conversation, peer, peer_device, credential,
                                              "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d21", std::string(t.bytes, 'x'));
    EXPECT_EQ(sealed.has_value(), t.sent);
    if (!t.sent) {
      EXPECT_EQ(sealed.error(), "The message is empty or exceeds the supported text limit.");
    }
  }
  // A peer credential that is not the group's other member.
  auto wrong = encrypt_application_message(*provider, conversation, peer, peer_device, *third.book.device_credential,
                                           "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d22", "hello");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "The MLS member is not authorized by the expected Zantle identity.");
}

TEST_F(TwoInstance, PacketKeysDependOnDirection) {
  auto ab = messaging_target_for_contact(a.book, a.contact());
  auto ba = messaging_target_for_contact(b.book, b.contact());
  ASSERT_TRUE(ab && ba);
  auto out_ab = outgoing_packet_key(ab->pair);
  auto out_ba = outgoing_packet_key(ba->pair);
  auto in_ba = incoming_packet_key(ba->pair);
  ASSERT_TRUE(out_ab && out_ba && in_ba);
  EXPECT_EQ(out_ab->view().size(), 32u);
  EXPECT_FALSE(std::equal(out_ab->view().begin(), out_ab->view().end(), out_ba->view().begin(), out_ba->view().end()));
  EXPECT_TRUE(std::equal(out_ab->view().begin(), out_ab->view().end(), in_ba->view().begin(), in_ba->view().end()));
}

}  // namespace
}  // namespace zantle::conversation_testing
