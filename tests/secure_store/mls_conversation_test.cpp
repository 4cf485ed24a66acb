/*
 * Runs one-to-one MLS conversations between two parties with separate stores, first on the
 * conversation functions and then through the packet receive path. Alice creates the group and
 * produces a Welcome, Bob joins with it, and her later messages are processed against his
 * provider. A provider is an in-memory object loaded from a store, so its changes reach a later
 * load only after save_mls_provider. The packet tests load Bob's state from his store, which is
 * why they save his provider before the Welcome arrives. A recording receiver stands in for the
 * conversation layer and shows which payloads were handed on.
 */
#include "src/secure_store/mls_conversation.hpp"

#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "mls/messages.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/packet_receive.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/secure_store/delivery_support.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/records/signing_support.hpp"
#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using testing::StoreFixture;

// One fixed time goes into both the key package and the group, so the tests do not depend on the
// clock.
constexpr std::uint64_t kConversationNow = 1700000000;
const CredentialVerifier kConversationVerify = records::testing::real_credential_verifier();

// One device of an identity with its own store and provider.
struct Party {
  LocalDeviceKeys keys = identity_testing::new_identity();
  struct Identity {
    std::string value;
    const std::string& id() const { return value; }
  } identity{keys.identity_id};
  std::string device_id = keys.device_id;
  std::string key_text = std::string(keys.device_keypair.view());
  DeviceCredential credential = keys.device_credential;
  StoreFixture f;

  // Loads from the store again on every call. A test that reloads after a save therefore proves
  // that the saved state is enough to continue, while a reload without a save drops what the
  // earlier object had learned.
  MlsProvider provider() {
    auto p = load_mls_provider(f.store, identity.id(), device_id, key_text);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
  // The credential's content is the claim naming the identity, its device and the one peer device
  // it is meant for. Version 2 is the accepted form; the parameter exists so that a test can write
  // an older one.
  mls::Credential mls_credential(const std::string& identity_id, const std::string& device,
                                 const std::string& peer, std::uint8_t version = 2) {
    auto claim = write_mls_identity_claim(MlsIdentityClaim{version, identity_id, device, peer});
    return mls::Credential{mls::CredentialType::basic, claim->to_bytes(), {}};
  }
};

class MlsConversation : public ::testing::Test {
 protected:
  Party alice, bob;
  // The number must agree with .conversation = 100 in the packets built further down, or they
  // would be refused as belonging to another conversation.
  std::string conversation = testing::uuid_n(100);
  // The group ID is computed from the conversation ID, so both sides arrive at the same one
  // without exchanging it.
  mls::Bytes group_id() {
    const auto id = *conversation_group_id(conversation);
    return mls::Bytes(id.begin(), id.end());
  }
  // Alice creates the group with Bob's key package and hands back the Welcome's bytes.
  mls::Bytes welcome_for_bob(MlsProvider& a, MlsProvider& b, mls::Credential bob_cred,
                             std::optional<mls::Credential> alice_cred = std::nullopt) {
    // The private half of the key package stays in Bob's storage. Joining works only with this
    // same provider object or with one loaded after it was saved.
    auto kp = mls::create_key_package(*b.storage, b.signer, bob_cred, {kConversationNow});
    EXPECT_TRUE(kp);
    auto package = *mls::decode_key_package(*kp);
    auto group = mls::Group::create(
        *a.storage, group_id(), a.signer,
        alice_cred ? *alice_cred : alice.mls_credential(alice.identity.id(), alice.device_id, bob.device_id), {}, kConversationNow);
    EXPECT_TRUE(group);
    // The span covers exactly one package, which gives a group of two members.
    auto pending = group->add_members(a.signer, std::span(&package, 1));
    EXPECT_TRUE(pending);
    // pending->get() yields a reference, so the Welcome is turned into bytes of its own before the
    // merge uses up the pending commit.
    mls::Bytes bytes = mls::encode(pending->get().welcome);
    // Alice's group moves to the epoch with Bob in it only through this merge. Her messages have
    // to come from that epoch, since it is the one the Welcome lets him join.
    EXPECT_TRUE(group->merge_pending_commit(*a.storage));
    return bytes;
  }
  // Bob's side of the join: Alice is the expected peer, and Bob's own credential is passed as the
  // local one.
  StoreResult<void> join(MlsProvider& b, const mls::Bytes& welcome) {
    return join_mls_conversation(b, conversation, alice.identity.id(), alice.device_id, alice.credential,
                                 bob.credential, welcome);
  }
  // Loads the group from the provider's storage each time, and encrypting moves the sending state
  // in that storage forward. Consecutive messages must therefore use the same provider, or one
  // saved after the previous send; an older state would repeat a message key.
  mls::Bytes send(MlsProvider& a, std::string_view payload) {
    auto group = mls::Group::load(*a.storage, group_id());
    auto bytes = (*group)->create_application_message(
        *a.storage, a.signer, mls::BytesView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    EXPECT_TRUE(bytes);
    return *bytes;
  }
};

TEST_F(MlsConversation, JoinSendProcessWithTheProviderSavedBetweenSteps) {
  auto a = alice.provider();
  auto b = bob.provider();
  const auto welcome = welcome_for_bob(a, b, bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id));
  ASSERT_TRUE(save_mls_provider(alice.f.store, a));
  ASSERT_TRUE(save_mls_provider(bob.f.store, b));  // the key package's secrets
  // From here Bob has only what was saved, so the join below proves that the key package's secrets
  // survived the round trip through the store.
  b = bob.provider();
  EXPECT_FALSE(*has_mls_conversation(b, conversation));
  auto joined = join(b, welcome);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(*has_mls_conversation(b, conversation));
  // Without this save the next reload would not know the conversation and could not process
  // Alice's message.
  ASSERT_TRUE(save_mls_provider(bob.f.store, b));

  a = alice.provider();
  auto plain = write_mls_application_envelope(
      MlsApplicationEnvelope{2, testing::uuid_n(1), alice.identity.id(), alice.device_id, "hello bob"});
  const auto message = send(a, plain->view());
  // Saved after sending, so that the reload further down continues with the next message key
  // instead of the one Bob has already used.
  ASSERT_TRUE(save_mls_provider(alice.f.store, a));

  b = bob.provider();
  auto got = process_mls_message(b, conversation, alice.identity.id(), alice.device_id, alice.credential, message,
                                 kConversationVerify);
  ASSERT_TRUE(got) << got.error();
  // The result is a variant. This check must come first, because std::get throws on another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<PlainMessage>(*got));
  EXPECT_EQ(std::get<PlainMessage>(*got).text, "hello bob");
  // A processed message cannot be processed a second time: its key is used up.
  EXPECT_FALSE(process_mls_message(b, conversation, alice.identity.id(), alice.device_id, alice.credential, message,
                                   kConversationVerify));

  // Rich payloads and the payload rules.
  a = alice.provider();
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  const std::string kSender = "The decrypted Zantle message does not match the verified sender.";
  // The text limit is inclusive: 16,384 bytes pass and 16,385 are refused, with the same error as
  // a wrong sender. The last three cases fail earlier, on the format, because no numeric version
  // can be read from them.
  const Case cases[] = {
      {"plain text of 16,384 bytes",
       write_mls_application_envelope({2, testing::uuid_n(2), alice.identity.id(), alice.device_id,
                                       std::string(16384, 't')})->str(),
       ""},
      {"plain text of 16,385 bytes",
       write_mls_application_envelope({2, testing::uuid_n(3), alice.identity.id(), alice.device_id,
                                       std::string(16385, 't')})->str(),
       kSender},
      {"plain from another device",
       write_mls_application_envelope({2, testing::uuid_n(4), alice.identity.id(), bob.device_id, "x"})->str(), kSender},
      {"version 3 that reads as a plain envelope",
       write_mls_application_envelope({3, testing::uuid_n(5), alice.identity.id(), alice.device_id, "x"})->str(),
       kSender},
      {"JSON without a version", R"({"text":"x"})", "The decrypted Zantle message has an invalid format."},
      {"version as a string", R"({"version":"3"})", "The decrypted Zantle message has an invalid format."},
      {"not JSON", "hello", "The decrypted Zantle message has an invalid format."},
  };
  for (const auto& c : cases) {
    // Every case is encrypted as a new message, so a refusal comes from the payload and not from a
    // used key. The sequence also shows that one refused message does not block the next.
    const auto m = send(a, c.payload);
    auto r = process_mls_message(b, conversation, alice.identity.id(), alice.device_id, alice.credential, m, kConversationVerify);
    // Success is mapped to an empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
  }
}

TEST_F(MlsConversation, WelcomesOutsideTheVerifiedPairAreRefused) {
  struct Case {
    const char* name;
    std::function<mls::Credential(Party&)> bob_claim;
    std::string error;
  };
  // Supplies a real device ID that belongs to neither Alice nor Bob.
  Party carol;
  // Both claims are well formed and differ from a valid one in a single field: the first names
  // Carol's device as the peer instead of Alice's, the second has version 1 instead of 2.
  const Case cases[] = {
      {"another device of the peer", [&](Party&) { return bob.mls_credential(bob.identity.id(), bob.device_id, carol.device_id); },
       "The MLS member is not authorized by the expected Zantle identity."},
      {"claim version 1", [&](Party&) { return bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id, 1); },
       "The MLS member is not authorized by the expected Zantle identity."},
  };
  for (const auto& c : cases) {
    // Nothing is saved in this loop, so each round starts from providers without the previous
    // round's group and can create the same group ID again.
    auto a = alice.provider();
    auto b = bob.provider();
    const auto welcome = welcome_for_bob(a, b, c.bob_claim(bob));
    auto r = join(b, welcome);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused Welcome must leave no conversation behind, not even in the provider in memory.
    EXPECT_FALSE(*has_mls_conversation(b, conversation)) << c.name;
  }
  // The Welcome names a device of the peer other than the one this conversation is with.
  {
    auto a = alice.provider();
    auto b = bob.provider();
    // Bob's claim is valid here. Alice's names her own identity but Carol's device, so the refusal
    // rests on the sender's side of the pair.
    const auto welcome = welcome_for_bob(a, b, bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id),
                                         alice.mls_credential(alice.identity.id(), carol.device_id, bob.device_id));
    EXPECT_EQ(join(b, welcome).error(), "The Welcome contains a device outside the verified one-to-one pair.");
  }
  auto b = bob.provider();
  // The size is checked before decoding and the limit is inclusive: 0 and 262145 bytes fail on
  // size, while 262144 zero bytes get past it and fail as malformed.
  EXPECT_EQ(join(b, {}).error(), "The MLS Welcome is empty or exceeds the supported limit.");
  EXPECT_EQ(join(b, mls::Bytes(262145, 0)).error(), "The MLS Welcome is empty or exceeds the supported limit.");
  EXPECT_EQ(join(b, mls::Bytes(262144, 0)).error(), "The incoming MLS Welcome is malformed.");
  // Alice's credential is passed as the local one although the provider is Bob's. The single byte
  // is no valid Welcome either, so this error also shows that the local credential is checked
  // before the bytes are decoded.
  EXPECT_EQ(join_mls_conversation(b, conversation, alice.identity.id(), alice.device_id, alice.credential,
                                  alice.credential, mls::Bytes{1})
                .error(),
            "The local MLS credential is not root-authorized.");
}

TEST_F(MlsConversation, OnlyTheVerifiedPeerIsAcceptedAsSender) {
  auto a = alice.provider();
  auto b = bob.provider();
  // Both providers stay in memory for the whole test, so no save is needed between the steps.
  ASSERT_TRUE(join(b, welcome_for_bob(a, b, bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id))));
  auto plain = write_mls_application_envelope(
      MlsApplicationEnvelope{2, testing::uuid_n(1), alice.identity.id(), alice.device_id, "hi"});
  const auto message = send(a, plain->view());
  Party mallory;
  // Processing with another expected peer: the group's peer is not the one named.
  EXPECT_EQ(process_mls_message(b, conversation, mallory.identity.id(), mallory.device_id, mallory.credential, message,
                                kConversationVerify)
                .error(),
            "The expected root-authorized peer is not a member of this MLS group.");
  // The message is genuine, but no group exists under this ID; the lookup uses the conversation
  // the caller names.
  EXPECT_EQ(process_mls_message(b, testing::uuid_n(101), alice.identity.id(), alice.device_id, alice.credential,
                                message, kConversationVerify)
                .error(),
            "No secure MLS conversation exists for this contact.");
  EXPECT_EQ(process_mls_message(b, conversation, alice.identity.id(), alice.device_id, alice.credential, {}, kConversationVerify)
                .error(),
            "The incoming MLS message is empty or too large.");

  // The result tells whether there was something to delete: true the first time, and false, not an
  // error, the second.
  EXPECT_TRUE(*delete_mls_conversation(b, conversation));
  EXPECT_FALSE(*delete_mls_conversation(b, conversation));
  EXPECT_FALSE(*has_mls_conversation(b, conversation));
}

TEST(MlsConversationState, MarkerRows) {
  StoreFixture f;
  const std::string conv = testing::uuid_n(100);
  // A missing row is a success without a value, which keeps "no conversation yet" apart from a
  // read that failed.
  EXPECT_FALSE(read_mls_conversation_state(f.store, conv)->has_value());
  EXPECT_EQ(read_mls_conversation_state(f.store, "").error(), "The conversation identifier is empty or invalid.");
  auto tag = conversation_tag(f.store.key, conv);
  // The row always goes under this conversation's tag, but the record is sealed to bound_tag.
  // Passing a different tag makes a row whose position and seal disagree.
  auto put = [&](const std::string& json, const Bytes& bound_tag) {
    auto sealed = seal_secure_state_record(f.store.key, {kind::kMlsState, bound_tag, std::nullopt}, text_bytes(json));
    ASSERT_TRUE(execute_store_statement(f.store.db, "INSERT OR REPLACE INTO mls_state VALUES (?1, ?2, ?3)",
                                        {ByteView(*tag), ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  };
  // The state is written as a list of byte values, so [97,98] comes back as two bytes.
  put(R"({"version":1,"conversation_id":")" + conv + R"(","state":[97,98]})", *tag);
  auto state = read_mls_conversation_state(f.store, conv);
  ASSERT_TRUE(state && state->has_value()) << (state ? "" : state.error());
  EXPECT_EQ((*state)->size(), 2u);
  // Properly sealed for this row, yet the ID inside names another conversation: the content is
  // checked as well as the seal.
  put(R"({"version":1,"conversation_id":"other","state":[97]})", *tag);
  EXPECT_EQ(read_mls_conversation_state(f.store, conv).error(),
            "The saved MLS state has an unsupported version, identity, or size.");
  // The content is right, but it was sealed for the tag of "x". A record moved between rows fails
  // authentication before its content matters.
  put(R"({"version":1,"conversation_id":")" + conv + R"(","state":[97]})", *conversation_tag(f.store.key, "x"));
  EXPECT_EQ(read_mls_conversation_state(f.store, conv).error(), "A secure-state record failed authentication.");
}


// The conversation layer as a recording fake.
struct RecordingReceiver : ConversationReceiver {
  // Set by a test to turn the route into one between devices of the same identity.
  bool own_device = false;
  std::vector<std::string> calls;
  bool is_own_device_target(const ConversationRoute&) override { return own_device; }
  StoreResult<void> receive_attachment_chunk(const LocalIdentityState&, const ConversationRoute&, SecureStore&,
                                             ByteView payload) override {
    calls.push_back("chunk " + std::to_string(payload.size()));
    return {};
  }
  StoreResult<void> accept_rich_event(const LocalIdentityState&, const ConversationRoute&, SecureStore&,
                                      const RichEnvelopeV3& e, const SecretBytes& provider) override {
    // The suffix appears only when provider bytes were handed over, which makes an empty provider
    // visible in the log.
    calls.push_back("rich " + std::string(e.event.kind_name()) + (provider.size() > 0 ? " with provider" : ""));
    return {};
  }
  StoreResult<void> receive_own_device_history_control(const LocalIdentityState&, const ConversationRoute&,
                                                       SecureStore&, const RichEnvelopeV3& e,
                                                       const SecretBytes&) override {
    calls.push_back("history " + std::string(e.event.kind_name()));
    return {};
  }
};

// Adds Bob's view of the receive path: his local identity, a route to Alice's device and a clock
// that the tests can move.
class PacketReceiving : public MlsConversation {
 protected:
  RecordingReceiver receiver;
  LocalIdentityState local;
  ConversationRoute target;
  std::int64_t now = 1500;

  void SetUp() override {
    local = LocalIdentityState{bob.identity.id(), bob.device_id, brisel::SecretString(bob.key_text), bob.credential, std::nullopt};
    // Matches the conversation and peer that the inherited helpers use, so a packet is accepted
    // unless a test changes one side.
    target = ConversationRoute{conversation, alice.identity.id(), alice.device_id};
  }
  // The number sets both the message ID and the sequence. A text inside must carry uuid_n of the
  // same number, or the receive path refuses it as not matching its header. The expired flag goes
  // only into the opened form; the sealed packet is built the same way.
  ReceivedPacket packet(unsigned message, mls::Bytes payload, bool expired = false) {
    ReceivedPacket p;
    p.sealed = testing::make_packet({.message = message, .conversation = 100, .sequence = message});
    p.opened = testing::opened_of(p.sealed, expired, Bytes(payload.begin(), payload.end()));
    return p;
  }
  bool ready(std::string_view id) {
    return conversation_mls_group_ready(bob.f.store, id, local.identity_id, local.device_id,
                                        local.device_keypair_text.view());
  }
  // Reads now at the time of the call, so a test moves the clock by assigning it first. Bob's MLS
  // state comes from his store, not from a provider object held by the test.
  brisel::Result<MailboxAcknowledgement, PacketFailure> receive(const ReceivedPacket& p) {
    return receive_conversation_packet(local, target, bob.f.store, p, alice.credential, receiver, kConversationVerify, now);
  }
};

TEST_F(PacketReceiving, WelcomeThenMessagesThenRepeats) {
  // Bob's key package secrets are in his saved provider before Alice uses the package.
  auto b = bob.provider();
  EXPECT_FALSE(ready(conversation));
  auto a = alice.provider();
  const auto welcome = welcome_for_bob(a, b, bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id));
  ASSERT_TRUE(save_mls_provider(bob.f.store, b));

  const auto first = packet(1, welcome);
  auto ack = receive(first);
  ASSERT_TRUE(ack) << ack.error().error;
  EXPECT_EQ(ack->status, mailbox::kAckDelivered);
  // The acknowledgement carries the digest of the sealed packet, which ties it to exactly that
  // packet.
  EXPECT_EQ(ack->digest, mailbox::packet_digest(first.sealed));
  EXPECT_TRUE(ready(conversation));
  EXPECT_FALSE(ready(testing::uuid_n(101)));
  auto shown = load_local_messages(bob.f.store, conversation);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].content, "Secure Brisel conversation established");
  EXPECT_EQ((*shown)[0].direction, MessageDirection::System);
  // A packet that was handled completely leaves no inbox row; compare the refused one below.
  EXPECT_EQ(bob.f.count("delivery_inbox"), 0);

  // The same packet again: acknowledged, nothing decrypted or stored.
  const auto before = testing::table_contents(bob.f.store.db);
  auto again = receive(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, mailbox::kAckDelivered);
  // Comparing the contents of the tables also catches a rewrite that a row count would miss.
  EXPECT_EQ(testing::table_contents(bob.f.store.db), before);

  auto text = write_mls_application_envelope({2, testing::uuid_n(2), alice.identity.id(), alice.device_id, "hi bob"});
  ASSERT_TRUE(receive(packet(2, send(a, text->view()))));
  shown = load_conversation_messages(bob.f.store, conversation);
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ((*shown)[1].content, "hi bob");

  // A message whose inner ID differs from its packet: refused, the row kept, the ID named.
  auto mismatched = receive(packet(3, send(a, text->view())));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message_id, testing::uuid_n(3));
  EXPECT_EQ(mismatched.error().error, "The encrypted message ID does not match its authenticated delivery header.");
  EXPECT_EQ(bob.f.count("delivery_inbox"), 1);

  // Rich events: a history control only on an own-device route; plain text never there.
  const RichEnvelopeV3 request{3, testing::uuid_n(4), alice.identity.id(), alice.device_id, 1, 4, 1000,
                               RichEvent{RichEvent::HistoryRequest{0, 10}}};
  auto request_json = records::encode_record_compact(request);
  auto refused = receive(packet(4, send(a, request_json->view())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, "Own-device history controls cannot be received from an ordinary contact.");
  receiver.own_device = true;
  auto plain_on_own = write_mls_application_envelope({2, testing::uuid_n(5), alice.identity.id(), alice.device_id, "x"});
  EXPECT_EQ(receive(packet(5, send(a, plain_on_own->view()))).error().error,
            "Ordinary text is outside the explicitly scoped own-device history profile.");
  // A new envelope with ID 6 is needed, because the inner ID has to match the packet that carries
  // it.
  const RichEnvelopeV3 request6{3, testing::uuid_n(6), alice.identity.id(), alice.device_id, 1, 4, 1000,
                                RichEvent{RichEvent::HistoryRequest{0, 10}}};
  auto ok = receive(packet(6, send(a, records::encode_record_compact(request6)->view())));
  ASSERT_TRUE(ok) << ok.error().error;
  // One entry in total: the refused packets 4 and 5 never reached the receiver.
  ASSERT_EQ(receiver.calls.size(), 1u);
  EXPECT_EQ(receiver.calls[0], "history history_request");

  // Attachment chunks go to the attachment code without MLS.
  Bytes chunk = {'B', 'A', 'T', 'T', 1, 2, 3};
  ASSERT_TRUE(receive(packet(7, mls::Bytes(chunk.begin(), chunk.end()))));
  EXPECT_EQ(receiver.calls.back(), "chunk 7");
}

// A contact that sends many small file pieces and texts: each processed mark keeps its packet's
// expiry (the MLS roads' marks get theirs from the receive road), and once the packets are long
// expired their marks go, so the ledger holds what the unexpired packets hold and no more. A
// packet sent again after its mark went is past its expiry: taken in as expired, never processed.
TEST_F(PacketReceiving, AContactsFloodKeepsOnlyTheMarksOfUnexpiredPackets) {
  auto b = bob.provider();
  auto a = alice.provider();
  const auto welcome = welcome_for_bob(a, b, bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id));
  ASSERT_TRUE(save_mls_provider(bob.f.store, b));
  ASSERT_TRUE(receive(packet(1, welcome)));
  const Bytes chunk = {'B', 'A', 'T', 'T', 1, 2, 3};
  // Like packet, but with its own lifetime: created at 1000, a packet expires at 2000, and the
  // fixture's clock of 1500 lies between the two.
  const auto sent = [&](unsigned message, mls::Bytes payload, std::uint64_t created) {
    ReceivedPacket p;
    p.sealed = testing::make_packet(
        {.message = message, .conversation = 100, .sequence = message, .created = created, .expires = created + 1000});
    p.opened = testing::opened_of(p.sealed, false, Bytes(payload.begin(), payload.end()));
    return p;
  };
  constexpr unsigned kWave = 120;
  // Numbers 2 to 121. The multiples of ten, 10 to 120, are 12 encrypted texts; the other 108 are
  // chunks, so both routes leave marks.
  for (unsigned i = 2; i < 2 + kWave; ++i) {
    if (i % 10 == 0) {
      auto text = write_mls_application_envelope({2, testing::uuid_n(i), alice.identity.id(), alice.device_id, "zzz0"});
      auto r = receive(sent(i, send(a, text->view()), 1000));
      ASSERT_TRUE(r) << i << ": " << r.error().error;
    } else {
      auto r = receive(sent(i, mls::Bytes(chunk.begin(), chunk.end()), 1000));
      ASSERT_TRUE(r) << i << ": " << r.error().error;
    }
  }
  // 120 marks from the wave and one from the Welcome, 121 in all.
  EXPECT_EQ(bob.f.count("processed_events"), 1 + kWave);
  // A mark without an expiry could not be recognized as outdated, so neither route may leave one.
  EXPECT_EQ(*query_store_count(bob.f.store.db, "SELECT COUNT(*) FROM processed_events WHERE expires_at IS NULL", {}), 0);

  // A day past the first wave's expiry, a second wave of the same size: the first wave's marks
  // are gone, the table holds the second's alone.
  now = 2000 + kProcessedMarkGraceSeconds + 1;
  const auto calls = receiver.calls.size();
  // Numbers from 1000 on do not overlap the first wave, so none of these is taken for a repeat.
  // They are created at the new time and are therefore unexpired.
  for (unsigned i = 1000; i < 1000 + kWave; ++i) {
    auto r = receive(sent(i, mls::Bytes(chunk.begin(), chunk.end()), static_cast<std::uint64_t>(now)));
    ASSERT_TRUE(r) << i << ": " << r.error().error;
  }
  // Exactly 120: the Welcome's mark has gone along with the first wave's.
  EXPECT_EQ(bob.f.count("processed_events"), kWave);
  EXPECT_EQ(receiver.calls.size(), calls + kWave);

  // An old chunk again: expired, acknowledged as such, not handed to the attachment code.
  ReceivedPacket old;
  // Number 3 was a chunk in the first wave and has the same times here. Its mark no longer exists,
  // so only the expiry keeps it from being handed to the receiver a second time.
  old.sealed = testing::make_packet({.message = 3, .conversation = 100, .sequence = 3, .created = 1000, .expires = 2000});
  old.opened = testing::opened_of(old.sealed, true);
  auto replay = receive(old);
  ASSERT_TRUE(replay) << replay.error().error;
  EXPECT_EQ(replay->status, mailbox::kAckExpired);
  EXPECT_EQ(receiver.calls.size(), calls + kWave);
}

// The readiness answer follows the marker row and the device: it is kept only while both rows are
// unchanged, so a marker rewritten to name another conversation or deleted answers false at once,
// and the provider answers only for the device it belongs to.
TEST_F(PacketReceiving, GroupReadinessFollowsTheMarkerRowAndTheDevice) {
  auto b = bob.provider();
  auto a = alice.provider();
  const auto welcome = welcome_for_bob(a, b, bob.mls_credential(bob.identity.id(), bob.device_id, alice.device_id));
  ASSERT_TRUE(save_mls_provider(bob.f.store, b));
  ASSERT_TRUE(receive(packet(1, welcome)));
  ASSERT_TRUE(ready(conversation));
  EXPECT_FALSE(conversation_mls_group_ready(bob.f.store, conversation, alice.identity.id(), alice.device_id,
                                            alice.key_text))
      << "the saved provider belongs to another device";

  auto tag = conversation_tag(bob.f.store.key, conversation);
  ASSERT_TRUE(tag);
  // Rewrites the marker with a state that spells the given name as byte values, "ab" becoming
  // [97,98]. The tag and conversation_id stay correct, so the record still opens and only the name
  // in the state differs.
  auto put_marker = [&](std::string_view names) {
    std::string json = R"({"version":1,"conversation_id":")" + conversation + R"(","state":[)";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Plain char may be signed; the cast keeps a byte above 127 from becoming a negative number.
      json += (i ? "," : "") + std::to_string(static_cast<unsigned char>(names[i]));
    }
    json += "]}";
    auto sealed = seal_secure_state_record(bob.f.store.key, {kind::kMlsState, *tag, std::nullopt}, text_bytes(json));
    ASSERT_TRUE(execute_store_statement(bob.f.store.db, "INSERT OR REPLACE INTO mls_state VALUES (?1, ?2, ?3)",
                                        {ByteView(*tag), ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  };
  put_marker(testing::uuid_n(101));
  EXPECT_FALSE(ready(conversation)) << "a marker naming another conversation";
  // Restoring the right name must bring the answer back to true, so an earlier false is not held
  // on to either.
  put_marker(conversation);
  EXPECT_TRUE(ready(conversation));
  // Only the marker is removed and Bob's saved provider is left alone, so a stored group without
  // its marker does not count as ready.
  ASSERT_TRUE(execute_store_statement(bob.f.store.db, "DELETE FROM mls_state", {}));
  EXPECT_FALSE(ready(conversation)) << "a deleted marker";
}

TEST_F(PacketReceiving, ExpiredAndMisroutedPackets) {
  now = 5000;
  // The single byte is no valid MLS message. The packet is acknowledged all the same, because an
  // expired packet's payload is not processed.
  auto ack = receive(packet(1, {1}, true));
  ASSERT_TRUE(ack) << ack.error().error;
  EXPECT_EQ(ack->status, mailbox::kAckExpired);
  EXPECT_TRUE(receiver.calls.empty());
  EXPECT_EQ(bob.f.count("mls_provider_state"), 0);  // nothing was decrypted, no provider loaded

  // The route now names conversation 101 while packet still builds for 100. The failure carries
  // the packet's message ID, so the caller can tell which packet was refused.
  target.conversation_id = testing::uuid_n(101);
  auto other = receive(packet(2, {1}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().error, "The authenticated Brisel packet belongs to another conversation.");
  EXPECT_EQ(other.error().message_id, testing::uuid_n(2));
}

}  // namespace
}  // namespace zantle::secure_store
