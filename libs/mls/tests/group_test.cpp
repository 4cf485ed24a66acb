// Two devices over real storage: key package, group creation, Welcome, application messages in
// both directions, with every step's storage saved and restored into a fresh map.
#include <set>

#include <nlohmann/json.hpp>

#include "mls/framing.hpp"
#include "mls/group.hpp"
#include "mls/mls.hpp"
#include "group_test_access.hpp"
#include "vector_util.hpp"


namespace mls::test {
namespace {

// Creation time for key packages and groups, in seconds; fixed so lifetime checks give the same
// result on each run.
constexpr std::uint64_t kGroupNow = 1'800'000'000;

// Counts nesting levels: a scalar is 0, an empty object or array is 1, and {"a":[1]} is 2, one for
// the array and one for the object around it.
std::size_t json_depth(const nlohmann::json& j) {
  std::size_t d = 0;
  if (j.is_structured())
    for (const auto& c : j) d = std::max(d, json_depth(c));
  return j.is_structured() ? d + 1 : 0;
}

// Saves every entry, checks the value rules the application relies on, restores into a new map.
std::unique_ptr<MemoryStorage> save_and_restore(const MemoryStorage& storage) {
  auto entries = storage.entries();
  EXPECT_TRUE(entries);
  auto fresh = std::make_unique<MemoryStorage>();
  // The entries must stay intact for the comparison below, so each value is cloned into the new
  // map instead of moved.
  for (auto& [key, value] : *entries) {
    EXPECT_FALSE(key.empty());
    const std::string text(value.view().begin(), value.view().end());
    EXPECT_TRUE(nlohmann::json::accept(text)) << text.substr(0, 40);
    EXPECT_LE(json_depth(nlohmann::json::parse(text)), 128u);
    // insert_new refuses duplicate and empty entries, so a bad key in the saved set fails here
    // rather than being overwritten.
    EXPECT_TRUE(fresh->insert_new(key, value.clone()));
  }
  auto again = fresh->entries();
  EXPECT_EQ(again->size(), entries->size());
  // Compares by position, which also requires both maps to list their entries in the same order.
  for (std::size_t i = 0; i < again->size(); ++i) {
    EXPECT_EQ((*again)[i].first, (*entries)[i].first);
    EXPECT_TRUE((*again)[i].second == (*entries)[i].second);
  }
  return fresh;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One simulated client: a signing key and its storage. It keeps no Group between calls; send and
// receive load the group from storage and then rebuild the map, so any state that was not written
// out is lost and breaks the next message.
struct Device {
  Signer signer;
  std::unique_ptr<MemoryStorage> storage = std::make_unique<MemoryStorage>();
  // Filling the 32-byte seed with one number gives each device its own key, identical in every
  // run.
  explicit Device(std::uint8_t seed) : signer(*Signer::from_seed(Bytes(32, seed))) {}
  // Destroys the old map, so a reference to *storage must not be kept across send, receive or
  // cycle.
  void cycle() { storage = save_and_restore(*storage); }
  // There are two layers to unwrap: the outer result reports storage errors, the inner optional is
  // empty when no group has this id. A test calling this expects the group to exist.
  Group group(BytesView gid) {
    auto g = Group::load(*storage, gid);
    EXPECT_TRUE(g && *g);
    return std::move(**g);
  }
  Bytes send(BytesView gid, std::string_view text) {
    Group g = group(gid);
    auto m = g.create_application_message(*storage, signer, text_bytes(text));
    EXPECT_TRUE(m);
    // The restore happens before the message is handed over, so the next send continues from the
    // saved generation and not from memory.
    cycle();
    return *m;
  }
  // The group is loaded before the bytes are decoded, so it must exist even for malformed input. A
  // decoding error returns before the restore, while a refusal from process_message still goes
  // through it, which tests that the state left by a refusal can be saved and loaded.
  Result<ProcessedMessage> receive(BytesView gid, BytesView wire) {
    Group g = group(gid);
    auto msg = decode_mls_message(wire);
    if (!msg) return std::unexpected(msg.error());
    auto r = g.process_message(*storage, *msg);
    cycle();
    return r;
  }
};

// Starting point for most tests here: Alice at leaf 0 and Bob at leaf 1 of the same group in epoch
// 1, each restored from saved storage. Assertions in SetUp stop a test early when the join itself
// fails.
struct TwoDevices : ::testing::Test {
  Device alice{1}, bob{2};
  const Bytes gid = Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  // Kept after the join so a later test can feed the Welcome in as if it were a group message.
  Bytes welcome_bytes;

  void SetUp() override {
    // 1. Bob makes a key package whose credential names Alice.
    auto bare = create_key_package(*bob.storage, bob.signer, Credential{CredentialType::basic, text_bytes("for alice"), {}},
                                   {kGroupNow});
    ASSERT_TRUE(bare);
    bob.cycle();
    // 2. Alice validates it and creates the group with Bob in it.
    auto kp = decode_key_package(*bare);
    ASSERT_TRUE(kp);
    ASSERT_TRUE(validate_key_package(*kp, {kGroupNow + 10}));
    // A missing group is a successful load with an empty optional, not an error; the single
    // dereference gives that optional.
    ASSERT_FALSE(*Group::load(*alice.storage, gid));
    auto group = Group::create(*alice.storage, gid, alice.signer,
                               Credential{CredentialType::basic, text_bytes("for bob"), {}}, GroupConfig{}, kGroupNow);
    ASSERT_TRUE(group);
    // add_members takes a span, so the one decoded package is passed as a span of length one
    // pointing into kp.
    auto pending = group->add_members(alice.signer, std::span(&*kp, 1));
    ASSERT_TRUE(pending);
    // pending holds only a reference, so the Welcome is encoded before the merge and nothing later
    // depends on the pending commit.
    welcome_bytes = encode(pending->get().welcome);
    // The new group starts at epoch 0; merging the commit that adds Bob moves it to epoch 1 and
    // makes him a member. Until then the add is only pending.
    ASSERT_TRUE(group->merge_pending_commit(*alice.storage));
    EXPECT_EQ(group->member_count(), 2u);
    EXPECT_EQ(group->epoch(), 1u);
    EXPECT_LE(welcome_bytes.size(), 32663u);
    alice.cycle();
    // 3. Bob stages the Welcome, checks it, installs it.
    auto msg = decode_mls_message(welcome_bytes);
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->wire_format(), WireFormat::welcome);
    // Staging opens the Welcome and exposes the group's id, epoch and members without writing, so
    // the application can inspect them before it decides to join.
    auto staged = StagedWelcome::stage(*bob.storage, *msg, GroupConfig{});
    ASSERT_TRUE(staged) << staged.error().detail;
    EXPECT_EQ(Bytes(staged->group_id().begin(), staged->group_id().end()), gid);
    EXPECT_EQ(staged->epoch(), 1u);
    const auto members = staged->members();
    ASSERT_EQ(members.size(), 2u);
    // The labels look swapped but are right: each credential names the peer it was made for, so
    // Alice's leaf reads "for bob" and Bob's "for alice". Which leaf belongs to whom is shown by
    // the signature keys.
    EXPECT_EQ(members[0].credential.identity, text_bytes("for bob"));
    EXPECT_EQ(members[0].signature_key, Bytes(alice.signer.public_key().begin(), alice.signer.public_key().end()));
    EXPECT_EQ(members[1].credential.identity, text_bytes("for alice"));
    EXPECT_EQ(members[1].signature_key, Bytes(bob.signer.public_key().begin(), bob.signer.public_key().end()));
    EXPECT_EQ(bob.storage->size(), 1u);  // only the key package so far
    // install is called on an rvalue, so the staged Welcome is given up and must not be used
    // again.
    auto joined = std::move(*staged).install(*bob.storage);
    ASSERT_TRUE(joined);
    EXPECT_EQ(bob.storage->size(), 1u);  // the key package entry gave way to the group
    auto bob_entries = bob.storage->entries();
    // The first 11 bytes are the prefix "mls1/group/", 5 characters for "mls1/" and 6 for
    // "group/". This shows that the one remaining entry is the group and not the key package.
    EXPECT_EQ(Bytes((*bob_entries)[0].first.begin(), (*bob_entries)[0].first.begin() + 11), text_bytes("mls1/group/"));
    bob.cycle();
  }
};

// Ten messages in order, with both storages rebuilt after each one, so the sending and receiving
// ratchets must both advance through saved state.
TEST_F(TwoDevices, MessagesFlowBothWaysAndStateSurvivesEveryRestore) {
  for (int i = 0; i < 10; ++i) {
    const std::string text = "hello " + std::to_string(i);
    auto r = bob.receive(gid, alice.send(gid, text));
    ASSERT_TRUE(r) << i << " " << errc_name(r.error().code);
    EXPECT_EQ(r->content_type, ContentType::application);
    EXPECT_EQ(Bytes(r->application_data.view().begin(), r->application_data.view().end()), text_bytes(text));
    // The sender is reported by leaf index and credential, both taken from the group's own tree;
    // Alice created the group and sits at leaf 0.
    EXPECT_EQ(r->sender_leaf, 0u);
    EXPECT_EQ(r->sender_credential.identity, text_bytes("for bob"));
    EXPECT_EQ(r->group_id, gid);
  }
  Group a = alice.group(gid), b = bob.group(gid);
  // Equal authenticators and equal exported secrets show that both sides hold the same epoch
  // secrets. The exporter calls must agree in label, context and length for their outputs to
  // match.
  EXPECT_EQ(to_hex(a.epoch_authenticator()), to_hex(b.epoch_authenticator()));
  EXPECT_EQ(to_hex(a.export_secret("test", text_bytes("ctx"), 32)->view()),
            to_hex(b.export_secret("test", text_bytes("ctx"), 32)->view()));
  EXPECT_EQ(b.own_leaf_index(), 1u);

  // Bob sends from his own leaf's ratchet, so his first reply is independent of the ten messages
  // he has received.
  auto reply = alice.receive(gid, bob.send(gid, "reply"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Bytes(reply->application_data.view().begin(), reply->application_data.view().end()), text_bytes("reply"));
  EXPECT_EQ(reply->sender_leaf, 1u);
  EXPECT_EQ(reply->sender_signature_key, Bytes(bob.signer.public_key().begin(), bob.signer.public_key().end()));
}

TEST_F(TwoDevices, OutOfOrderWithinToleranceAndRefusalsOutside) {
  std::vector<Bytes> m;
  // Alice has not sent before, so these nine messages use generations 0 to 8.
  for (int i = 0; i < 9; ++i) m.push_back(alice.send(gid, "m" + std::to_string(i)));
  // Reading 0 to 3 in order leaves Bob expecting generation 4. Jumping to 8 then makes him keep
  // the keys for 4 to 7, which the shuffled loop uses up.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bob.receive(gid, m[i]));
  // Message 8 before 4-7: a gap of four, all still readable afterwards.
  ASSERT_TRUE(bob.receive(gid, m[8]));
  for (int i : {6, 4, 7, 5}) {
    auto r = bob.receive(gid, m[i]);
    ASSERT_TRUE(r) << i << " " << errc_name(r.error().code);
    EXPECT_EQ(Bytes(r->application_data.view().begin(), r->application_data.view().end()),
              text_bytes("m" + std::to_string(i)));
  }
  // A message key is dropped once used, whether it came from the kept set, as for 5, or was the
  // newest, as for 8. Replays therefore get their own code, distinct from messages that are too
  // old.
  EXPECT_EQ(bob.receive(gid, m[5]).error().code, Errc::secret_reused);
  EXPECT_EQ(bob.receive(gid, m[8]).error().code, Errc::secret_reused);

  // Seven more; the newest first leaves the oldest two outside the window of five.
  std::vector<Bytes> n;
  // These are generations 9 to 15. After 15 is read, the window of five covers 11 to 15, so n[0]
  // and n[1] at 9 and 10 are gone while n[2] to n[5] can still be read.
  for (int i = 0; i < 7; ++i) n.push_back(alice.send(gid, "n" + std::to_string(i)));
  ASSERT_TRUE(bob.receive(gid, n[6]));
  EXPECT_EQ(bob.receive(gid, n[0]).error().code, Errc::generation_too_old);
  EXPECT_EQ(bob.receive(gid, n[1]).error().code, Errc::generation_too_old);
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(bob.receive(gid, n[i])) << i;

  // A jump of 1,001 generations is refused; the next message in reach still works.
  Group a = alice.group(gid);
  // Bob expects generation 16. The fillers take 16 to 1,016, which puts the next message at 1,017,
  // a distance of 1,001 and one more than allowed.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(a.create_application_message(*alice.storage, alice.signer, text_bytes("x")));
  auto far = a.create_application_message(*alice.storage, alice.signer, text_bytes("far"));
  ASSERT_TRUE(far);
  EXPECT_EQ(bob.receive(gid, *far).error().code, Errc::generation_too_far);
  // send was bypassed in this part, so Alice's storage is put through the save and restore check
  // here.
  alice.cycle();
}

// Counterpart to the refused jump: the fillers use generations 0 to 999 and Bob, who has read
// nothing, expects 0. The edge message at 1,000 is exactly the largest distance, so the limit must
// be compared with "greater than".
TEST_F(TwoDevices, MaximumForwardDistanceIsInclusive) {
  Group a = alice.group(gid);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(a.create_application_message(*alice.storage, alice.signer, text_bytes("x")));
  auto edge = a.create_application_message(*alice.storage, alice.signer, text_bytes("edge"));
  ASSERT_TRUE(edge);
  alice.cycle();
  auto r = bob.receive(gid, *edge);
  ASSERT_TRUE(r) << errc_name(r.error().code);
}

TEST_F(TwoDevices, TamperedAndForeignMessagesAreRefusedWithoutMovingState) {
  const Bytes good = alice.send(gid, "intact");
  // Decodes a new copy of the intact message on each call, so changes do not add up. Encoding
  // again writes correct length headers, which means a refusal comes from the changed field and
  // not from broken framing.
  auto tamper = [&](const std::function<void(PrivateMessage&)>& change) {
    auto msg = decode_mls_message(good);
    change(std::get<PrivateMessage>(msg->body));
    return encode(*msg);
  };
  EXPECT_EQ(bob.receive(gid, tamper([](PrivateMessage& p) { p.ciphertext.back() ^= 1; })).error().code,
            Errc::decryption_failed);
  // The sender data names the leaf and generation and has to be opened first. When it fails, no
  // message key has been picked yet.
  EXPECT_EQ(bob.receive(gid, tamper([](PrivateMessage& p) { p.encrypted_sender_data[0] ^= 1; })).error().code,
            Errc::decryption_failed);
  // Authenticated data travels in the clear but is bound into the encryption, so one extra byte
  // makes decryption fail.
  EXPECT_EQ(bob.receive(gid, tamper([](PrivateMessage& p) { p.authenticated_data.push_back(1); })).error().code,
            Errc::decryption_failed);
  // Group id and epoch are compared before decryption. Both are also bound into the encryption, so
  // checking them later would report decryption_failed and hide the actual reason.
  EXPECT_EQ(bob.receive(gid, tamper([](PrivateMessage& p) { p.group_id[0] ^= 1; })).error().code, Errc::wrong_group);
  EXPECT_EQ(bob.receive(gid, tamper([](PrivateMessage& p) { p.epoch = 0; })).error().code, Errc::wrong_epoch);
  // None of the refusals consumed the key: the real message still reads.
  auto r = bob.receive(gid, good);
  ASSERT_TRUE(r) << errc_name(r.error().code);

  // Our own message reflected back is never accepted.
  EXPECT_FALSE(alice.receive(gid, alice.send(gid, "echo")));
  // A Welcome is not a group message.
  EXPECT_EQ(bob.receive(gid, welcome_bytes).error().code, Errc::wrong_wire_format);
  // Version 1 and wire format 2 are valid, but 0xff starts the next length with the bits 11, which
  // no length header may use. The decoder stops there, while the Welcome above decodes well and is
  // refused only when processed.
  EXPECT_EQ(bob.receive(gid, Bytes{0, 1, 0, 2, 0xff}).error().code, Errc::malformed);
}

TEST_F(TwoDevices, PublicMessagesAreAuthenticatedButApplicationDataIsRefused) {
  PublicMessage pm;
  pm.content.group_id = gid;
  pm.content.epoch = 1;
  // Claims to come from leaf 0, a real member, so the sender check passes and the message is
  // judged on its content.
  pm.content.sender = Sender{SenderType::member, 0};
  pm.content.body = text_bytes("in the clear");
  // The zeros have the right lengths but authenticate nothing. Getting not_allowed instead of
  // bad_signature shows that application data in a PublicMessage is turned away before either
  // value is checked.
  pm.auth.signature = Bytes(64, 0);
  pm.membership_tag = Bytes(32, 0);
  EXPECT_EQ(bob.receive(gid, encode(MlsMessage{kMls10, pm})).error().code, Errc::not_allowed);
  // A proposal with a made-up membership tag fails authentication.
  pm.content.body = Proposal(RemoveProposal{1});
  EXPECT_EQ(bob.receive(gid, encode(MlsMessage{kMls10, pm})).error().code, Errc::bad_signature);
  // The group has two members, so leaf 5 is empty. The sender has to be resolved first, because
  // without a leaf there is no key to verify with.
  pm.content.sender.index = 5;
  EXPECT_EQ(bob.receive(gid, encode(MlsMessage{kMls10, pm})).error().code, Errc::unknown_sender);
}

TEST_F(TwoDevices, ProposalsAreReportedAndPeerCommitsRefusedNotSilentlyDropped) {
  Group a = alice.group(gid);
  // The library's public calls do not send a lone proposal, so the test goes through the group's
  // internal private-message path.
  auto proposal = GroupTestAccess::send_handshake(a, *alice.storage, alice.signer, Proposal(RemoveProposal{1}));
  ASSERT_TRUE(proposal);
  // A commit of each shape a peer could send: empty, removing us, replacing its own leaf.
  std::vector<Bytes> commits;
  // Leaf 1 is Bob, the receiver, and leaf 0 is Alice, the sender of these commits.
  for (auto body : {Commit{}, Commit{{Proposal(RemoveProposal{1})}, std::nullopt},
                    Commit{{Proposal(RemoveProposal{0})}, std::nullopt}}) {
    auto c = GroupTestAccess::send_handshake(a, *alice.storage, alice.signer, body);
    ASSERT_TRUE(c);
    commits.push_back(*c);
  }
  alice.cycle();
  auto p = bob.receive(gid, *proposal);
  ASSERT_TRUE(p) << errc_name(p.error().code);
  EXPECT_EQ(p->content_type, ContentType::proposal);
  // A proposal is reported by its content type only; application_data stays empty, so callers must
  // look at the type before they use the data.
  EXPECT_EQ(p->application_data.size(), 0u);
  // The commits decrypt and then get an explicit error. Reporting success would leave the
  // application believing it had followed the group into a new epoch.
  for (const Bytes& commit : commits) {
    auto c = bob.receive(gid, commit);
    ASSERT_FALSE(c) << "a peer's commit was reported as processed";
    EXPECT_EQ(c.error().code, Errc::unsupported_feature);
  }
  // The same holds for a commit in a PublicMessage with a valid membership tag and signature.
  {
    const auto& st = GroupTestAccess::state(a);
    PublicMessage pm;
    pm.content.group_id = gid;
    pm.content.epoch = a.epoch();
    pm.content.sender = Sender{SenderType::member, a.own_leaf_index()};
    pm.content.body = Commit{};
    // A filler value: only the signature and the membership tag have to be genuine for Bob to get
    // as far as refusing the commit itself.
    pm.auth.confirmation_tag = Bytes(32, 7);
    pm.auth.signature = sign_framed_content(alice.signer, WireFormat::public_message, pm.content, st.context);
    // Computed last because the tag also covers the signature and confirmation tag; setting either
    // of them afterwards would invalidate it.
    pm.membership_tag = membership_tag(st.membership_key.view(), pm, st.context);
    auto c = bob.receive(gid, encode(MlsMessage{kMls10, pm}));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, Errc::unsupported_feature);
  }
  // Nothing was applied: same epoch, same members, and application traffic carries on.
  Group b = bob.group(gid);
  // The removal of Bob was among the refused commits, so an unchanged epoch and two members show
  // that it had no effect.
  EXPECT_EQ(b.epoch(), 1u);
  EXPECT_EQ(b.member_count(), 2u);
  EXPECT_TRUE(bob.receive(gid, alice.send(gid, "still here")));
  // The handshake and application ratchets are separate: the proposal's handshake key was used once.
  EXPECT_EQ(bob.receive(gid, *proposal).error().code, Errc::secret_reused);
}

TEST_F(TwoDevices, PaddingIsAppliedAndStripped) {
  Device carol{3}, dave{4};
  GroupConfig padded;
  // Plaintext is padded up to a multiple of this many bytes, which hides the exact message length
  // from anyone who sees the ciphertext.
  padded.padding_block = 256;
  auto bare = create_key_package(*dave.storage, dave.signer, Credential{CredentialType::basic, text_bytes("d"), {}}, {kGroupNow});
  auto kp = decode_key_package(*bare);
  const Bytes gid2(16, 0x55);
  auto g = Group::create(*carol.storage, gid2, carol.signer, Credential{CredentialType::basic, text_bytes("c"), {}},
                         padded, kGroupNow);
  auto pending = g->add_members(carol.signer, std::span(&*kp, 1));
  ASSERT_TRUE(pending);
  auto welcome = pending->get().welcome;
  ASSERT_TRUE(g->merge_pending_commit(*carol.storage));
  auto staged = StagedWelcome::stage(*dave.storage, welcome, padded);
  ASSERT_TRUE(std::move(*staged).install(*dave.storage));
  std::set<std::size_t> sizes;
  // Even 100 bytes of text plus a 64-byte signature and a few length bytes stay below 256, so the
  // three lengths must give ciphertexts of equal size.
  for (std::size_t n : {1u, 10u, 100u}) {
    const Bytes wire = carol.send(gid2, std::string(n, 'p'));
    sizes.insert(std::get<PrivateMessage>(decode_mls_message(wire)->body).ciphertext.size());
    auto r = dave.receive(gid2, wire);
    ASSERT_TRUE(r);
    // The receiver gets back exactly n bytes, so padding does not leak into the application data.
    EXPECT_EQ(r->application_data.size(), n);
  }
  EXPECT_EQ(sizes.size(), 1u);  // all three fill the same 256-byte block
}

TEST_F(TwoDevices, LargestRichEnvelopeFitsThePacketBudget) {
  // 7,168 bytes of text under a limit of 8,007 leaves 839 bytes for headers, signature, encryption
  // overhead and any padding.
  const std::string big(7168, 'r');
  const Bytes wire = alice.send(gid, big);
  EXPECT_LE(wire.size(), 8007u);
  auto r = bob.receive(gid, wire);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->application_data.size(), 7168u);
}

TEST_F(TwoDevices, WelcomeForAnotherDevicesPackageIsRefused) {
  Device carol{3};
  auto bare = create_key_package(*carol.storage, carol.signer, Credential{CredentialType::basic, text_bytes("carol"), {}},
                                 {kGroupNow});
  auto kp = decode_key_package(*bare);
  const Bytes gid2(16, 0x42);
  auto group = Group::create(*alice.storage, gid2, alice.signer, Credential{CredentialType::basic, text_bytes("a"), {}},
                             GroupConfig{}, kGroupNow);
  ASSERT_TRUE(group);
  auto pending = group->add_members(alice.signer, std::span(&*kp, 1));
  ASSERT_TRUE(pending);
  auto staged = StagedWelcome::stage(*bob.storage, pending->get().welcome, GroupConfig{});
  // The Welcome is addressed to Carol's package by reference. Bob's storage has no private keys
  // under that reference, so the lookup fails before anything is decrypted.
  EXPECT_EQ(staged.error().code, Errc::no_matching_key_package);
  // Carol can join; installing twice is refused.
  auto carol_staged = StagedWelcome::stage(*carol.storage, pending->get().welcome, GroupConfig{});
  ASSERT_TRUE(carol_staged);
  // Staged a second time before the first install, because install deletes the package keys that
  // staging needs. Only in this order can the second install run into the existing group.
  auto again = StagedWelcome::stage(*carol.storage, pending->get().welcome, GroupConfig{});
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::move(*carol_staged).install(*carol.storage));
  EXPECT_EQ(std::move(*again).install(*carol.storage).error().code, Errc::group_exists);
  // Once installed, the package's keys are gone, so the same Welcome no longer matches.
  EXPECT_EQ(StagedWelcome::stage(*carol.storage, pending->get().welcome, GroupConfig{}).error().code,
            Errc::no_matching_key_package);
}

TEST_F(TwoDevices, CreateRefusesAnExistingGroupAndAForeignSigner) {
  // An existing group under the same id is not overwritten, since that would destroy its ratchets
  // and secrets.
  EXPECT_EQ(Group::create(*alice.storage, gid, alice.signer, Credential{CredentialType::basic, {}, {}}, GroupConfig{},
                          kGroupNow)
                .error()
                .code,
            Errc::group_exists);
  Group a = alice.group(gid);
  // Bob's key does not match the signature key in Alice's leaf. Other members would reject such a
  // message, so it is refused before one is made.
  EXPECT_EQ(a.create_application_message(*alice.storage, bob.signer, text_bytes("x")).error().code,
            Errc::invalid_argument);
}

TEST_F(TwoDevices, EraseAndCorruptStorage) {
  // The returned value tells whether an entry was removed. Erasing a missing group is a success
  // with false, not an error.
  EXPECT_EQ(*Group::erase(*alice.storage, gid), true);
  EXPECT_EQ(*Group::erase(*alice.storage, gid), false);
  EXPECT_FALSE(*Group::load(*alice.storage, gid));

  auto entries = bob.storage->entries();
  const Bytes key = (*entries)[0].first;
  const std::string good((*entries)[0].second.view().begin(), (*entries)[0].second.view().end());
  // The stored value is a JSON object with a version "v" and the group state as a string; the
  // damaged copies below are built from this genuine state.
  const std::string state = nlohmann::json::parse(good)["state"];
  // In the case with v 2 the state is intact, so the version alone must cause the refusal. Another
  // case cuts eight characters off the genuine state, so a partly readable state must not load
  // either.
  for (const std::string& bad :
       {std::string("not json"), std::string("{\"v\":1}"), std::string("{\"v\":2,\"state\":\"") + state + "\"}",
        std::string("{\"v\":1,\"state\":\"") + state.substr(0, state.size() - 8) + "\"}",
        std::string("{\"v\":1,\"state\":\"***\"}"), std::string("{\"v\":1,\"state\":\"\",\"x\":\"\"}")}) {
    MemoryStorage s;
    // Storage accepts these values because insert_new does not look inside them; the refusal has
    // to come from Group::load.
    ASSERT_TRUE(s.insert_new(key, SecretBytes(text_bytes(bad))));
    auto loaded = Group::load(s, gid);
    // Damage must surface as an error. An empty optional would tell the caller that the group does
    // not exist.
    ASSERT_FALSE(loaded) << bad.substr(0, 30);
    EXPECT_EQ(loaded.error().code, Errc::storage_corrupt) << bad.substr(0, 30);
  }
}

// After one failed write the map no longer answers at all. Even key 1, which was stored correctly,
// cannot be read, so a caller cannot carry on with state that may lag behind what it has already
// used.
TEST(MemoryStorage, PoisonedAfterAFailedWrite) {
  MemoryStorage s;
  ASSERT_TRUE(s.put(Bytes{1}, SecretBytes(text_bytes("{}"))));
  s.fail_next_write_for_testing();
  EXPECT_EQ(s.put(Bytes{2}, SecretBytes(text_bytes("{}"))).error().code, Errc::storage_unavailable);
  EXPECT_TRUE(s.poisoned());
  EXPECT_EQ(s.get(Bytes{1}).error().code, Errc::storage_unavailable);
  EXPECT_EQ(s.erase(Bytes{1}).error().code, Errc::storage_unavailable);
  EXPECT_EQ(s.entries().error().code, Errc::storage_unavailable);
  EXPECT_EQ(s.insert_new(Bytes{3}, SecretBytes(text_bytes("{}"))).error().code, Errc::storage_unavailable);
  // The load passes the storage error on and does not turn it into a missing or corrupt group.
  EXPECT_EQ(Group::load(s, Bytes{1}).error().code, Errc::storage_unavailable);
}

TEST(MemoryStorage, RestoreRefusesDuplicatesAndEmptyEntries) {
  MemoryStorage s;
  ASSERT_TRUE(s.insert_new(Bytes{1}, SecretBytes(text_bytes("{}"))));
  // The value is the same as the stored one and is still refused: a duplicate key in a saved set
  // means the set is damaged.
  EXPECT_EQ(s.insert_new(Bytes{1}, SecretBytes(text_bytes("{}"))).error().code, Errc::storage_corrupt);
  EXPECT_EQ(s.insert_new(Bytes{}, SecretBytes(text_bytes("{}"))).error().code, Errc::storage_corrupt);
  EXPECT_EQ(s.insert_new(Bytes{2}, SecretBytes()).error().code, Errc::storage_corrupt);
}

// State is saved before the message is returned, and a failed save withholds the message.
// Otherwise a restart from the older state could encrypt a different message under a key that was
// already used.
TEST_F(TwoDevices, FailedWriteIsReportedAndNothingIsReturned) {
  Group a = alice.group(gid);
  alice.storage->fail_next_write_for_testing();
  EXPECT_EQ(a.create_application_message(*alice.storage, alice.signer, text_bytes("x")).error().code,
            Errc::storage_unavailable);
}

}  // namespace
}  // namespace mls::test
