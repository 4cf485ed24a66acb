// Interop vectors: Welcome decryption, and joining from the passive-client Welcomes.
#include "mls/group.hpp"
#include "mls/key_schedule.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

KeyPackage vector_key_package(const nlohmann::json& v) {
  auto kp = decode_key_package(strip_mls_message_header(hex(v["key_package"])));
  EXPECT_TRUE(kp);
  return *kp;
}

TEST(MlsGroupVectors, Welcome) {
  for (const auto& v : load_vectors("welcome.json")) {
    const KeyPackage kp = vector_key_package(v);
    auto msg = decode_mls_message(hex(v["welcome"]));
    ASSERT_TRUE(msg);
    const auto& welcome = std::get<Welcome>(msg->body);
    const Bytes ref = key_package_ref(kp);
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                              [&](const EncryptedGroupSecrets& e) { return e.new_member == ref; });
    ASSERT_NE(entry, welcome.secrets.end());
    auto gs_bytes = decrypt_with_label(hex(v["init_priv"]), "Welcome", welcome.encrypted_group_info,
                                       entry->encrypted_group_secrets);
    ASSERT_TRUE(gs_bytes);
    auto gs = decode<GroupSecrets>(gs_bytes->view());
    ASSERT_TRUE(gs);
    const Bytes zero(kHashLen, 0);
    SecretBytes welcome_secret = derive_secret(hkdf_extract(gs->joiner_secret, zero).view(), "welcome");
    KeyAndNonce wk = welcome_key_nonce(welcome_secret.view());
    auto gi_bytes = aead_open(wk.key.view(), wk.nonce.view(), {}, welcome.encrypted_group_info);
    ASSERT_TRUE(gi_bytes);
    auto gi = decode<GroupInfo>(gi_bytes->view());
    ASSERT_TRUE(gi);
    EXPECT_TRUE(verify_with_label(hex(v["signer_pub"]), "GroupInfoTBS", group_info_tbs(*gi), gi->signature));
    EpochSecrets secrets = derive_epoch_secrets(gs->joiner_secret, zero, gi->group_context);
    EXPECT_EQ(mac(secrets.confirmation_key.view(), gi->group_context.confirmed_transcript_hash),
              gi->confirmation_tag);
  }
}

TEST(MlsGroupVectors, PassiveClientWelcome) {
  const auto vectors = load_vectors("passive-client-welcome.json");
  int joined = 0, refused = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    MemoryStorage storage;
    const KeyPackage kp = vector_key_package(v);
    ASSERT_TRUE(detail::import_key_package_secrets(storage, kp, hex(v["init_priv"]), hex(v["encryption_priv"])));
    auto msg = decode_mls_message(hex(v["welcome"]));
    ASSERT_TRUE(msg);
    std::optional<RatchetTree> supplied;
    if (!v["ratchet_tree"].is_null()) supplied = *decode_ratchet_tree(hex(v["ratchet_tree"]));
    auto staged = StagedWelcome::stage(storage, *msg, GroupConfig{}, supplied ? &*supplied : nullptr);
    if (!v["external_psks"].empty()) {
      ASSERT_FALSE(staged) << i;
      EXPECT_EQ(staged.error().code, Errc::unsupported_feature) << i;
      ++refused;
      continue;
    }
    ASSERT_TRUE(staged) << i << " " << errc_name(staged.error().code) << " " << staged.error().detail;
    auto group = std::move(*staged).install(storage);
    ASSERT_TRUE(group) << i;
    EXPECT_EQ(to_hex(group->epoch_authenticator()), v["initial_epoch_authenticator"].get<std::string>()) << i;
    // The stored state reads back to the same group, and the used key package is gone.
    auto loaded = Group::load(storage, group->group_id());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(to_hex((*loaded)->epoch_authenticator()), v["initial_epoch_authenticator"].get<std::string>());
    EXPECT_EQ(storage.size(), 1u);
    ++joined;
  }
  EXPECT_EQ(joined, 4);
  EXPECT_EQ(refused, 4);
}

// Only the join step of these: the commit-handling Welcomes all use an external PSK and must be
// refused cleanly (the key package stays); the random-traffic Welcome has none and must join.
TEST(MlsGroupVectors, PassiveClientJoinStepOfTheCommitAndRandomVectors) {
  auto vectors = load_vectors("passive-client-handling-commit.json");
  int joined = 0, refused = 0;
  vectors.push_back(load_vectors("passive-client-random.json")[0]);
  for (const auto& v : vectors) {
    MemoryStorage storage;
    const KeyPackage kp = vector_key_package(v);
    ASSERT_TRUE(detail::import_key_package_secrets(storage, kp, hex(v["init_priv"]), hex(v["encryption_priv"])));
    auto msg = decode_mls_message(hex(v["welcome"]));
    ASSERT_TRUE(msg);
    std::optional<RatchetTree> supplied;
    if (!v["ratchet_tree"].is_null()) supplied = *decode_ratchet_tree(hex(v["ratchet_tree"]));
    auto staged = StagedWelcome::stage(storage, *msg, GroupConfig{}, supplied ? &*supplied : nullptr);
    if (v["external_psks"].empty()) {
      ASSERT_TRUE(staged);
      ++joined;
      auto group = std::move(*staged).install(storage);
      ASSERT_TRUE(group);
      EXPECT_EQ(to_hex(group->epoch_authenticator()), v["initial_epoch_authenticator"].get<std::string>());
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().code, Errc::unsupported_feature);
      EXPECT_EQ(storage.size(), 1u);
      ++refused;
    }
  }
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(refused, 13);
}

}  // namespace
}  // namespace mls::test
