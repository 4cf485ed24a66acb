// libFuzzer target: what a contact can make of a pairwise MLS group. Once per program a real group
// is made (a creator, and a joiner whose key package it used); then the first byte picks:
//  0: the rest is a Welcome message as any sender may build it, staged against the joiner's key package;
//  1: the Welcome of a contact that holds the joiner's key package: the rest is a joiner secret
//     (32 bytes), a flag byte and a GroupInfo. The joiner's key package is new in each run, so with
//     flag bit 3 the target puts its leaf where the tree has a leaf of the joiner's signature key and
//     sets the context's tree hash; with bit 1 it sets the confirmation tag the joiner secret implies
//     and with bit 0 signs the GroupInfo with the creator's key, so the tree, context and install
//     checks are reached; then it is encrypted to the joiner's key package;
//  2: the rest is any group message the joined member processes;
//  3: a member's private message with sender data of its choosing (leaf, generation, reuse guard:
//     the rest) over a real ciphertext, so that generation skips and unknown leaves are reached;
//  4: an order of the creator's first eight application messages (one byte each) as they arrive.
// A Welcome that installs must give a group in its stated epoch; a processed message must be an
// application message of the creator that decrypts to what was sent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <mls/framing.hpp>
#include <mls/group.hpp>
#include <mls/mls.hpp>
#include <mls/tree.hpp>

#include "libs/mls/src/group_state.hpp"
#include "libs/mls/tests/group_test_access.hpp"

namespace fuzz_mls_group_messages {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
const mls::Bytes kGroupId(16, 0x5a);

mls::Bytes bytes_of(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }

std::unique_ptr<mls::MemoryStorage> copy_of(const mls::MemoryStorage& storage) {
  auto out = std::make_unique<mls::MemoryStorage>();
  auto entries = storage.entries();
  if (!entries) std::abort();
  for (auto& [key, value] : *entries) {
    if (!out->insert_new(key, value.clone())) std::abort();
  }
  return out;
}

struct World {
  mls::Signer creator = *mls::Signer::from_seed(mls::Bytes(32, 1));
  mls::Signer joiner = *mls::Signer::from_seed(mls::Bytes(32, 2));
  mls::MemoryStorage creator_storage;
  mls::MemoryStorage joiner_before;  // holds the key package only
  std::unique_ptr<mls::MemoryStorage> joiner_after;  // joined
  mls::KeyPackage key_package;
  std::vector<mls::Bytes> sent;  // the creator's application messages, in order
};

World* g_world = nullptr;

World* build() {
  auto* w = new World;
  auto bare = mls::create_key_package(w->joiner_before, w->joiner,
                                      mls::Credential{mls::CredentialType::basic, bytes_of("ZZZ0 joiner"), {}}, {kNow});
  if (!bare) std::abort();
  w->key_package = *mls::decode_key_package(*bare);
  auto group = mls::Group::create(w->creator_storage, kGroupId, w->creator,
                                  mls::Credential{mls::CredentialType::basic, bytes_of("ZZZ0 creator"), {}},
                                  mls::GroupConfig{}, kNow);
  if (!group) std::abort();
  auto pending = group->add_members(w->creator, std::span(&w->key_package, 1));
  if (!pending) std::abort();
  const mls::MlsMessage welcome = pending->get().welcome;
  if (!group->merge_pending_commit(w->creator_storage)) std::abort();
  for (int i = 0; i < 8; ++i) {
    auto m = group->create_application_message(w->creator_storage, w->creator, bytes_of("ZZZ0 " + std::to_string(i)));
    if (!m) std::abort();
    w->sent.push_back(*m);
  }
  auto joiner = copy_of(w->joiner_before);
  auto staged = mls::StagedWelcome::stage(*joiner, welcome, mls::GroupConfig{});
  if (!staged || !std::move(*staged).install(*joiner)) std::abort();
  w->joiner_after = std::move(joiner);
  return w;
}

void check_processed(const mls::Result<mls::ProcessedMessage>& r) {
  if (!r) return;
  if (r->content_type != mls::ContentType::application && r->content_type != mls::ContentType::proposal) std::abort();
  if (r->sender_leaf != 0) std::abort();
}

void stage(const mls::MemoryStorage& base, const mls::MlsMessage& welcome) {
  auto storage = copy_of(base);
  auto staged = mls::StagedWelcome::stage(*storage, welcome, mls::GroupConfig{});
  if (!staged) return;
  const std::uint64_t epoch = staged->epoch();
  (void)staged->members();
  auto group = std::move(*staged).install(*storage);
  if (!group) return;
  if (group->epoch() != epoch) std::abort();
  // The installed group works: it can send, and what it stored loads again.
  (void)group->create_application_message(*storage, g_world->joiner, bytes_of("ZZZ0"));
  auto loaded = mls::Group::load(*storage, group->group_id());
  if (!loaded || !*loaded) std::abort();
}

// The Welcome a contact holding the joiner's key package can build around any GroupInfo.
void contact_welcome(mls::BytesView rest) {
  if (rest.size() < 33) return;
  const mls::BytesView joiner_secret = rest.first(32);
  const std::uint8_t flags = rest[32];
  auto info = mls::decode<mls::GroupInfo>(rest.subspan(33));
  if (!info) return;
  if (flags & 8) {
    for (auto& ext : info->extensions) {
      if (ext.type != mls::kExtRatchetTree) continue;
      auto tree = mls::decode_ratchet_tree(ext.data);
      if (!tree) return;
      const auto& ours = g_world->key_package.leaf_node;
      for (auto& node : tree->nodes) {
        if (!node) continue;
        auto* leaf = std::get_if<mls::LeafNode>(&*node);
        if (leaf && leaf->signature_key == ours.signature_key) *leaf = ours;
      }
      ext.data = mls::encode(*tree);
      auto pub = mls::PublicTree::from_extension(*tree);
      if (!pub) return;
      info->group_context.tree_hash = pub->tree_hash();
    }
  }
  const mls::Bytes zero(mls::kHashLen, 0);
  mls::EpochSecrets secrets = mls::derive_epoch_secrets(joiner_secret, zero, info->group_context);
  if (flags & 2) info->confirmation_tag = mls::mac(secrets.confirmation_key.view(), info->group_context.confirmed_transcript_hash);
  if (flags & 1) info->signature = g_world->creator.sign_with_label("GroupInfoTBS", mls::group_info_tbs(*info));
  mls::KeyAndNonce wk = mls::welcome_key_nonce(secrets.welcome_secret.view());
  mls::Welcome welcome;
  auto sealed = mls::aead_seal(wk.key.view(), wk.nonce.view(), {}, mls::encode(*info));
  if (!sealed) return;
  welcome.encrypted_group_info = std::move(*sealed);
  mls::GroupSecrets gs;
  gs.joiner_secret = mls::Bytes(joiner_secret.begin(), joiner_secret.end());
  if (flags & 4) gs.path_secret = mls::Bytes(32, flags);
  auto ct = mls::encrypt_with_label(g_world->key_package.init_key, "Welcome", welcome.encrypted_group_info,
                                    mls::encode(gs));
  if (!ct) return;
  welcome.secrets.push_back(mls::EncryptedGroupSecrets{mls::key_package_ref(g_world->key_package), std::move(*ct)});
  stage(g_world->joiner_before, mls::MlsMessage{mls::kMls10, std::move(welcome)});
}

void receive(const mls::MlsMessage& message) {
  auto storage = copy_of(*g_world->joiner_after);
  auto group = mls::Group::load(*storage, kGroupId);
  if (!group || !*group) std::abort();
  check_processed((*group)->process_message(*storage, message));
}

// Sender data of the member's choosing, sealed with the key every member of the epoch can derive.
void chosen_sender_data(mls::BytesView rest) {
  auto base = mls::decode_mls_message(g_world->sent[rest.empty() ? 0 : rest[0] % 8]);
  if (!base) std::abort();
  auto& pm = std::get<mls::PrivateMessage>(base->body);
  auto storage = copy_of(g_world->creator_storage);
  auto creator = mls::Group::load(*storage, kGroupId);
  if (!creator || !*creator) std::abort();
  const auto& state = mls::GroupTestAccess::state(**creator);
  mls::Writer aad;
  aad.vec(pm.group_id);
  aad.u64(pm.epoch);
  aad.u8(static_cast<std::uint8_t>(pm.content_type));
  mls::KeyAndNonce sdk = mls::sender_data_key_nonce(state.sender_data_secret.view(), pm.ciphertext);
  auto sealed = mls::aead_seal(sdk.key.view(), sdk.nonce.view(), aad.take(), rest.empty() ? rest : rest.subspan(1));
  if (!sealed) return;
  pm.encrypted_sender_data = std::move(*sealed);
  receive(*base);
}

void arrival_order(mls::BytesView rest) {
  auto storage = copy_of(*g_world->joiner_after);
  auto group = mls::Group::load(*storage, kGroupId);
  if (!group || !*group) std::abort();
  bool seen[8] = {};
  for (std::size_t i = 0; i < rest.size() && i < 16; ++i) {
    const std::size_t n = rest[i] % 8;
    auto message = mls::decode_mls_message(g_world->sent[n]);
    auto r = (*group)->process_message(*storage, *message);
    // Every message reads once, in any order within the tolerance, and never twice.
    if (seen[n] && r) std::abort();  // a replay read twice
    if (!seen[n] && !r && r.error().code != mls::Errc::generation_too_old) std::abort();
    if (r) {
      seen[n] = true;
      const std::string expected = "ZZZ0 " + std::to_string(n);
      if (r->application_data.size() != expected.size() ||
          !std::equal(expected.begin(), expected.end(), r->application_data.data()))
        std::abort();
    }
  }
}

}  // namespace
}  // namespace fuzz_mls_group_messages

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_mls_group_messages::g_world = fuzz_mls_group_messages::build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_mls_group_messages;
  if (size == 0 || size > 65536) return 0;
  if (g_world == nullptr) g_world = build();
  const mls::BytesView rest(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto m = mls::decode_mls_message(rest);
      if (m) stage(g_world->joiner_before, *m);
      break;
    }
    case 1: contact_welcome(rest); break;
    case 2: {
      auto m = mls::decode_mls_message(rest);
      if (m) receive(*m);
      break;
    }
    case 3: chosen_sender_data(rest); break;
    default: arrival_order(rest); break;
  }
  return 0;
}
