// Secrets must not outlive their use in freed memory. This executable routes the C++ heap through
// a scanner that looks for known secret values in every buffer handed back while a scan is armed.
#include <sodium.h>

#include "libs/hpke/tests/freed_memory_scan.hpp"
#include "libs/mls/src/record.hpp"
#include "group_test_access.hpp"
#include "mls/mls.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

using freed_memory_scan::FreedMemoryScan;
using freed_memory_scan::Pattern;
using Names = std::vector<std::string>;

constexpr std::uint64_t kWipeNow = 1'800'000'000;

Bytes wipe_copy(BytesView v) { return Bytes(v.begin(), v.end()); }

TEST(MlsWipe, WriterWipesWhatItFreesWhenItGrowsAndWhenItIsDropped) {
  const std::vector<Pattern> secret = {{"secret", random_bytes(32)}};
  {
    FreedMemoryScan scan(secret);
    {
      Writer w;
      w.vec(secret[0].value);
      w.nested([&](Writer& inner) {
        inner.vec(secret[0].value);
        for (std::uint32_t i = 0; i < 2000; ++i) inner.u32(i);  // the inner writer grows many times
      });
      for (std::uint32_t i = 0; i < 2000; ++i) w.u64(i);
      EXPECT_TRUE(w.ok());
      Writer kept;
      kept.vec(secret[0].value);
      SecretBytes handed_over = kept.take_secret();
      EXPECT_EQ(handed_over.size(), 33u);
    }
    EXPECT_EQ(scan.found(), Names{});
  }
  {
    // The scanner does see what a plain growing buffer leaves behind.
    FreedMemoryScan scan(secret);
    {
      Bytes plain(secret[0].value);
      for (int i = 0; i < 2000; ++i) plain.push_back(0);
    }
    EXPECT_EQ(scan.found(), Names{"secret"});
  }
}

TEST(MlsWipe, SecretTreeCloneLeavesNoChainSecretOrRetainedKeyBehind) {
  const Bytes root = random_bytes(kHashLen);
  SecretTree fresh(root, 4), used(root, 4), twin(root, 4);
  std::vector<Pattern> secrets = {{"encryption secret", root}};
  for (std::uint32_t g = 0; g < 3; ++g) {
    auto kn = twin.peek(1, ContentType::application, g);
    ASSERT_TRUE(kn);
    secrets.push_back({"key " + std::to_string(g), wipe_copy(kn->key.view())});
    secrets.push_back({"nonce " + std::to_string(g), wipe_copy(kn->nonce.view())});
  }
  // Generation 3 first: generations 0-2 stay retained in the tree.
  ASSERT_TRUE(used.key_for(1, ContentType::application, 3, {}));
  {
    FreedMemoryScan scan(secrets);
    {
      SecretTree a = fresh.clone();
      SecretTree b = used.clone();
      Writer stored;  // the same serialisation the group record carries
      b.put(stored);
    }
    EXPECT_EQ(scan.found(), Names{});
  }
  // The clone still hands out the retained keys.
  SecretTree c = used.clone();
  auto k0 = c.key_for(1, ContentType::application, 0, {});
  ASSERT_TRUE(k0);
  EXPECT_EQ(wipe_copy(k0->key.view()), secrets[1].value);
}

Bytes wipe_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every step of a conversation that stores, reloads and clones group state, under the scanner:
// the group's epoch secrets, its leaf key and the stored record's text never reach freed memory.
TEST(MlsWipe, SendingReceivingAndLoadingLeaveNoGroupSecretBehind) {
  const Signer alice = *Signer::from_seed(Bytes(32, 1)), bob = *Signer::from_seed(Bytes(32, 2));
  MemoryStorage alice_storage, bob_storage;
  const Bytes gid(16, 0x42);
  auto kp = decode_key_package(*create_key_package(bob_storage, bob, {CredentialType::basic, wipe_text("b"), {}}, {kWipeNow}));
  ASSERT_TRUE(kp);
  auto group = Group::create(alice_storage, gid, alice, {CredentialType::basic, wipe_text("a"), {}}, {}, kWipeNow);
  ASSERT_TRUE(group);
  auto pending = group->add_members(alice, std::span(&*kp, 1));
  ASSERT_TRUE(pending);
  const MlsMessage welcome = pending->get().welcome;
  ASSERT_TRUE(group->merge_pending_commit(alice_storage));
  auto staged = StagedWelcome::stage(bob_storage, welcome, {});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(std::move(*staged).install(bob_storage));

  const Group::State& st = GroupTestAccess::state(*group);
  std::vector<Pattern> secrets = {
      {"sender data secret", wipe_copy(st.sender_data_secret.view())}, {"membership key", wipe_copy(st.membership_key.view())},
      {"confirmation key", wipe_copy(st.confirmation_key.view())},     {"exporter secret", wipe_copy(st.exporter_secret.view())},
      {"epoch authenticator", wipe_copy(st.epoch_authenticator.view())}, {"init secret", wipe_copy(st.init_secret.view())},
      {"leaf private key", wipe_copy(st.private_keys.at(0).view())},
  };
  // Windows of the stored record's text, wherever a parser's growing token buffer would hold them.
  auto stored = alice_storage.get(group_storage_key(gid));
  ASSERT_TRUE(stored && *stored);
  const BytesView text = (*stored)->view();
  for (std::size_t at = 16; at + 24 <= text.size() && secrets.size() < 32; at += text.size() / 24)
    secrets.push_back({"stored text at " + std::to_string(at), wipe_copy(text.subspan(at, 24))});
  {
    FreedMemoryScan scan(secrets);
    {
      auto a = Group::load(alice_storage, gid);
      ASSERT_TRUE(a && *a);
      auto wire = (*a)->create_application_message(alice_storage, alice, wipe_text("hello"));
      ASSERT_TRUE(wire);
      auto b = Group::load(bob_storage, gid);
      ASSERT_TRUE(b && *b);
      auto msg = decode_mls_message(*wire);
      ASSERT_TRUE(msg);
      auto processed = (*b)->process_message(bob_storage, *msg);
      ASSERT_TRUE(processed);
      EXPECT_EQ(wipe_copy(processed->application_data.view()), wipe_text("hello"));
      auto exported = (*a)->export_secret("label", {}, 32);
      ASSERT_TRUE(exported);
    }
    EXPECT_EQ(scan.found(), Names{});
  }
}

// The application data itself: the sender's copy, the signed content and the receiver's
// decryption, on success and when the receiver refuses the message after decrypting it.
TEST(MlsWipe, ApplicationDataIsWipedOnBothSidesAndOnRefusal) {
  const Signer alice = *Signer::from_seed(Bytes(32, 1)), bob = *Signer::from_seed(Bytes(32, 2));
  MemoryStorage alice_storage, bob_storage;
  const Bytes gid(16, 0x43);
  auto kp = decode_key_package(*create_key_package(bob_storage, bob, {CredentialType::basic, wipe_text("b"), {}}, {kWipeNow}));
  auto group = Group::create(alice_storage, gid, alice, {CredentialType::basic, wipe_text("a"), {}}, {}, kWipeNow);
  ASSERT_TRUE(kp && group);
  auto pending = group->add_members(alice, std::span(&*kp, 1));
  ASSERT_TRUE(pending);
  const MlsMessage welcome = pending->get().welcome;
  ASSERT_TRUE(group->merge_pending_commit(alice_storage));
  auto joined = std::move(*StagedWelcome::stage(bob_storage, welcome, {})).install(bob_storage);
  ASSERT_TRUE(joined);

  const std::vector<Pattern> plaintext = {{"plaintext", wipe_text("a plaintext nobody may find in freed memory")}};
  FreedMemoryScan scan(plaintext);
  {
    auto wire = group->create_application_message(alice_storage, alice, plaintext[0].value);
    ASSERT_TRUE(wire);
    auto msg = decode_mls_message(*wire);
    ASSERT_TRUE(msg);
    {
      // Decrypts, then fails the signature check against a leaf whose key was swapped.
      auto b = Group::load(bob_storage, gid);
      ASSERT_TRUE(b && *b);
      auto& tree = const_cast<PublicTree&>(GroupTestAccess::state(**b).tree);
      LeafNode sender = *tree.leaf(0);
      sender.signature_key = wipe_copy(bob.public_key_view());
      tree.update_leaf(0, sender);
      auto refused = (*b)->process_message(bob_storage, *msg);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, Errc::bad_signature);
    }
    auto processed = joined->process_message(bob_storage, *msg);
    ASSERT_TRUE(processed);
    EXPECT_EQ(processed->application_data.size(), plaintext[0].value.size());
  }
  EXPECT_EQ(scan.found(), Names{});
}

}  // namespace
}  // namespace mls::test
