// Joining from a Welcome that was altered after Alice made it: each broken part has its own code,
// and nothing is stored.
#include <functional>

#include "mls/group.hpp"
#include "mls/key_schedule.hpp"
#include "mls/tree.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

// One fixed time for both the key package and the group, so the results do not depend on the
// clock.
constexpr std::uint64_t kWelcomeNow = 1'800'000'000;

// Gives each test a Welcome from Alice to Bob, along with the storage that holds Bob's private
// keys. gtest builds a new fixture per test, so alterations do not carry over.
struct WelcomeFixture : ::testing::Test {
  Signer alice = *Signer::from_seed(Bytes(32, 1));
  Signer bob = *Signer::from_seed(Bytes(32, 2));
  MemoryStorage alice_storage, bob_storage;
  KeyPackage kp;
  Welcome welcome;

  void SetUp() override {
    // create_key_package leaves the private part in bob_storage, where both rebuild() and stage()
    // find it again; kp is the public part that Alice gets.
    kp = *decode_key_package(
        *create_key_package(bob_storage, bob, Credential{CredentialType::basic, Bytes{'b'}, {}}, {kWelcomeNow}));
    auto g = Group::create(alice_storage, Bytes(16, 9), alice, Credential{CredentialType::basic, Bytes{'a'}, {}},
                           GroupConfig{}, kWelcomeNow);
    ASSERT_TRUE(g);
    // The commit stays pending and is never merged, since these tests need nothing from it but the
    // Welcome.
    auto pending = g->add_members(alice, std::span(&kp, 1));
    ASSERT_TRUE(pending);
    welcome = std::get<Welcome>(pending->get().welcome.body);
  }

  // Opens the Welcome as Bob would, lets `change` alter the parts, and seals it again.
  Welcome rebuild(const std::function<void(GroupSecrets&, GroupInfo&)>& change) {
    auto stored = detail::load_key_package(bob_storage, key_package_ref(kp));
    // Bob is the one member added, so the first entry is his.
    const auto& entry = welcome.secrets.at(0);
    // The encrypted GroupInfo is the context of this decryption, which ties the group secrets to
    // that exact ciphertext.
    auto gs = decode<GroupSecrets>(
        decrypt_with_label((*stored)->init_private.view(), "Welcome", welcome.encrypted_group_info,
                           entry.encrypted_group_secrets)
            ->view());
    const Bytes zero(kHashLen, 0);
    KeyAndNonce wk = welcome_key_nonce(derive_secret(hkdf_extract(gs->joiner_secret, zero).view(), "welcome").view());
    auto gi = decode<GroupInfo>(aead_open(wk.key.view(), wk.nonce.view(), {}, welcome.encrypted_group_info)->view());
    change(*gs, *gi);
    // Derived again after the change, because the joiner secret may be different now. Bob will
    // derive the same new key, so the GroupInfo still opens and the test reaches the later check
    // it is aimed at.
    KeyAndNonce nk = welcome_key_nonce(derive_secret(hkdf_extract(gs->joiner_secret, zero).view(), "welcome").view());
    Welcome out;
    // The GroupInfo must be sealed first: its ciphertext is the context for encrypting the group
    // secrets in the next step.
    out.encrypted_group_info = *aead_seal(nk.key.view(), nk.nonce.view(), {}, encode(*gi));
    out.secrets.push_back(EncryptedGroupSecrets{
        entry.new_member, *encrypt_with_label(kp.init_key, "Welcome", out.encrypted_group_info, encode(*gs))});
    return out;
  }
  // Call this after the last edit to a GroupInfo. Otherwise the signature check would fail first
  // and hide the check under test.
  void resign(GroupInfo& gi) { gi.signature = alice.sign_with_label("GroupInfoTBS", group_info_tbs(gi)); }
  // Changes one leaf of the carried tree, has its owner sign it again, and keeps the GroupInfo
  // consistent with the new tree (its hash and signature).
  void change_leaf(GroupInfo& gi, std::uint32_t index, const std::function<void(LeafNode&)>& change) {
    Extension* ext = nullptr;
    for (auto& e : gi.extensions)
      if (e.type == kExtRatchetTree) ext = &e;
    ASSERT_NE(ext, nullptr);
    auto rt = decode_ratchet_tree(ext->data);
    ASSERT_TRUE(rt);
    // Leaves sit at even node positions, so leaf 1 is node 2.
    auto& leaf = std::get<LeafNode>(*rt->nodes.at(2 * index));
    change(leaf);
    // The empty group ID and index 0 are what the signed form of a key package leaf calls for;
    // they would matter for leaves made by an update or a commit.
    leaf.signature = (index == 0 ? alice : bob).sign_with_label("LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
    ext->data = encode(*rt);
    // The order counts: the leaf is signed, then the tree is hashed, and the GroupInfo that holds
    // the hash is signed last.
    gi.group_context.tree_hash = PublicTree::from_extension(*rt)->tree_hash();
    resign(gi);
  }
};

// The control case. If a rebuild without changes were refused, the failures below would prove
// nothing about the alterations.
TEST_F(WelcomeFixture, UnchangedRebuildStillJoins) {
  auto staged = StagedWelcome::stage(bob_storage, MlsMessage{kMls10, rebuild([](GroupSecrets&, GroupInfo&) {})},
                                     GroupConfig{});
  ASSERT_TRUE(staged) << staged.error().detail;
}

TEST_F(WelcomeFixture, EachAlterationHasItsOwnCode) {
  struct Case {
    const char* name;
    std::function<void(GroupSecrets&, GroupInfo&)> change;
    Errc expected;
  };
  // Changes to the GroupInfo are signed again, except in the first case, where the bad signature
  // is the point. Changes to the GroupSecrets need no new signature, as the GroupInfo does not
  // contain them.
  const std::vector<Case> cases = {
      {"signature flipped", [](GroupSecrets&, GroupInfo& gi) { gi.signature[0] ^= 1; }, Errc::bad_signature},
      {"confirmation tag", [&](GroupSecrets&, GroupInfo& gi) { gi.confirmation_tag[0] ^= 1; resign(gi); },
       Errc::bad_confirmation_tag},
      {"tree hash", [&](GroupSecrets&, GroupInfo& gi) { gi.group_context.tree_hash[0] ^= 1; resign(gi); },
       Errc::invalid_tree},
      {"no ratchet tree", [&](GroupSecrets&, GroupInfo& gi) { gi.extensions.clear(); resign(gi); },
       Errc::invalid_group_info},
      {"signer outside the tree", [&](GroupSecrets&, GroupInfo& gi) { gi.signer = 7; resign(gi); },
       Errc::invalid_group_info},
      {"pre-shared key", [](GroupSecrets& gs, GroupInfo&) { gs.psks.push_back(PreSharedKeyID{}); },
       Errc::unsupported_feature},
      {"path secret that fits no node", [](GroupSecrets& gs, GroupInfo&) { gs.path_secret = Bytes(32, 1); },
       Errc::invalid_group_info},
      {"other joiner secret", [](GroupSecrets& gs, GroupInfo&) { gs.joiner_secret[0] ^= 1; },
       Errc::bad_confirmation_tag},
      {"wrong suite", [&](GroupSecrets&, GroupInfo& gi) { gi.group_context.cipher_suite = 2; resign(gi); },
       Errc::unsupported_cipher_suite},
      {"member credential another member does not support",
       [&](GroupSecrets&, GroupInfo& gi) {
         // The leaf lists both credential types in its own capabilities, so it is consistent by
         // itself and the refusal has to come from comparing it with the other member.
         change_leaf(gi, 1, [](LeafNode& l) {
           l.credential = Credential{CredentialType::x509, {}, {Bytes{0x30, 0x00}}};
           l.capabilities.credentials = {1, 2};
         });
       },
       Errc::invalid_tree},
      {"leaf extension outside its capabilities",
       [&](GroupSecrets&, GroupInfo& gi) {
         change_leaf(gi, 0, [](LeafNode& l) { l.extensions.push_back(Extension{0x0a0a, Bytes{1}}); });
       },
       Errc::invalid_tree},
  };
  for (const auto& c : cases) {
    auto staged = StagedWelcome::stage(bob_storage, MlsMessage{kMls10, rebuild(c.change)}, GroupConfig{});
    EXPECT_FALSE(staged) << c.name;
    // A result that succeeded has no error to read, so the loop moves on and the other cases still
    // run.
    if (staged) continue;

    EXPECT_EQ(staged.error().code, c.expected) << c.name << ": " << staged.error().detail;
  }
  // The one entry is Bob's key package: the refused attempts neither added anything nor used it
  // up, which is also why all cases can share this storage.
  EXPECT_EQ(bob_storage.size(), 1u);
}

TEST_F(WelcomeFixture, GarbledEnvelopesAreRefused) {
  Welcome w = welcome;
  // This byte matters twice, since the ciphertext is also the context for the group secrets. Both
  // ways of failing give the same code.
  w.encrypted_group_info.back() ^= 1;
  EXPECT_EQ(StagedWelcome::stage(bob_storage, MlsMessage{kMls10, w}, GroupConfig{}).error().code,
            Errc::decryption_failed);
  w = welcome;
  w.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 1;
  EXPECT_EQ(StagedWelcome::stage(bob_storage, MlsMessage{kMls10, w}, GroupConfig{}).error().code,
            Errc::decryption_failed);
  w = welcome;
  w.cipher_suite = 3;
  EXPECT_EQ(StagedWelcome::stage(bob_storage, MlsMessage{kMls10, w}, GroupConfig{}).error().code,
            Errc::unsupported_cipher_suite);
  // A well-formed message of another kind: it holds a key package where a Welcome is expected.
  EXPECT_EQ(StagedWelcome::stage(bob_storage, MlsMessage{kMls10, kp}, GroupConfig{}).error().code,
            Errc::wrong_wire_format);
}

}  // namespace
}  // namespace mls::test
