// Interop vectors: Welcome decryption, and joining from the passive-client Welcomes.
#include "mls/group.hpp"
#include "mls/key_schedule.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

// Vector key packages come wrapped in MLSMessage.
Result<KeyPackage> vector_key_package(const nlohmann::json& v) {
  return decode_key_package(strip_mls_message_header(hex(v["key_package"])));
}

// The Welcome vector through the library's own join steps. It carries no ratchet tree and no leaf
// private key, so the join runs up to the GroupInfo signature and the confirmation tag.
TEST(MlsGroupVectors, Welcome) {
  for (const auto& v : load_vectors("welcome.json")) {
    auto kp = vector_key_package(v);
    ASSERT_TRUE(kp);
    MemoryStorage storage;
    ASSERT_TRUE(detail::import_key_package_secrets(storage, *kp, hex(v["init_priv"]), Bytes(32, 1)));
    auto msg = decode_mls_message(hex(v["welcome"]));
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->wire_format(), WireFormat::welcome);
    auto opened = detail::open_welcome(storage, std::get<Welcome>(msg->body));
    ASSERT_TRUE(opened) << opened.error().detail;
    EXPECT_EQ(opened->key_package_ref, key_package_ref(*kp));
    EXPECT_FALSE(opened->path_secret);
    EXPECT_TRUE(detail::verify_group_info(opened->group_info, hex(v["signer_pub"])));
    EXPECT_TRUE(detail::joined_epoch_secrets(opened->joiner_secret.view(), opened->group_info));

    // Each step refuses what does not belong to it.
    EXPECT_EQ(detail::verify_group_info(opened->group_info, kp->leaf_node.signature_key).error().code,
              Errc::bad_signature);
    GroupInfo other_tag = opened->group_info;
    other_tag.confirmation_tag.back() ^= 1;
    EXPECT_EQ(detail::joined_epoch_secrets(opened->joiner_secret.view(), other_tag).error().code,
              Errc::bad_confirmation_tag);
    MemoryStorage empty;
    EXPECT_EQ(detail::open_welcome(empty, std::get<Welcome>(msg->body)).error().code, Errc::no_matching_key_package);

    // The whole join stops where the vector ends, before anything is stored.
    ASSERT_EQ(find_extension(opened->group_info.extensions, kExtRatchetTree), nullptr);
    auto staged = StagedWelcome::stage(storage, *msg, GroupConfig{});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().code, Errc::invalid_group_info);
    EXPECT_EQ(storage.size(), 1u);
  }
}

// Imports the vector's key package with its private keys and stages its Welcome, with the supplied
// tree when the vector gives one. A vector that does not read comes back as an error too.
Result<StagedWelcome> stage_vector_welcome(const nlohmann::json& v, MemoryStorage& storage) {
  auto kp = vector_key_package(v);
  if (!kp) return std::unexpected(kp.error());
  if (auto r = detail::import_key_package_secrets(storage, *kp, hex(v["init_priv"]), hex(v["encryption_priv"])); !r)
    return std::unexpected(r.error());
  auto msg = decode_mls_message(hex(v["welcome"]));
  if (!msg) return std::unexpected(msg.error());
  std::optional<RatchetTree> supplied;
  if (!v["ratchet_tree"].is_null()) {
    auto tree = decode_ratchet_tree(hex(v["ratchet_tree"]));
    if (!tree) return std::unexpected(tree.error());
    supplied = std::move(*tree);
  }
  return StagedWelcome::stage(storage, *msg, GroupConfig{}, supplied ? &*supplied : nullptr);
}

TEST(MlsGroupVectors, PassiveClientWelcome) {
  const auto vectors = load_vectors("passive-client-welcome.json");
  int joined = 0, refused = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    MemoryStorage storage;
    auto staged = stage_vector_welcome(v, storage);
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
    auto staged = stage_vector_welcome(v, storage);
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
