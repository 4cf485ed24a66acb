/*
 * Keeps the state of one group member and carries it through creating or joining a group, adding
 * members, and sending and receiving messages. Adding members builds the next epoch beside the
 * current one as a pending commit, which takes effect only when merged. Joining runs in two steps:
 * a Welcome is opened and checked into a staged state without writing to storage, and installing
 * it stores the group and uses up the key package. Ratchet changes are made on a copy, swapped in
 * and saved before a message is released, and swapped back if saving fails.
 */
#include "mls/group.hpp"

#include <sodium.h>

#include <algorithm>

#include "mls/framing.hpp"
#include "mls/key_schedule.hpp"
#include "mls/tree.hpp"
#include "group_state.hpp"
#include "record.hpp"

namespace mls {

namespace {

// decode_state rejects any other value, so a change to the field order or layout needs a new
// number.
constexpr std::uint8_t kRecordVersion = 1;

// Fields are written in exactly the order decode_state reads them, so the two must change
// together. A pending commit is not part of the record.
SecretBytes encode_state(const Group::State& s) {
  Writer w;
  w.u8(kRecordVersion);
  w.u32(s.config.out_of_order_tolerance);
  w.u32(s.config.maximum_forward_distance);
  w.u32(s.config.padding_block);
  w.u8(s.config.ratchet_tree_in_welcome ? 1 : 0);
  w.u64(s.config.leaf_lifetime_seconds);
  w.u64(s.config.leaf_backdate_seconds);
  put(w, s.context);
  w.vec(s.interim_transcript_hash);
  put(w, s.tree.to_extension());
  w.u32(s.own_leaf);
  // The keys sit in one length-prefixed block without a count; the reader continues until the
  // block is used up.
  w.nested([&](Writer& inner) {
    for (const auto& [node, key] : s.private_keys) {
      inner.u32(node);
      inner.vec(key.view());
    }
  });
  // Six epoch secrets in a fixed order. The reader checks only their length, so swapping two of
  // them would go unnoticed there.
  for (const SecretBytes* secret : {&s.sender_data_secret, &s.membership_key, &s.confirmation_key,
                                    &s.exporter_secret, &s.epoch_authenticator, &s.init_secret})
    w.vec(secret->view());
  s.secret_tree.put(w);
  return w.take_secret();
}

// Read errors collect in the Reader and are checked at a few points. Whatever the cause, the
// caller gets the same storage_corrupt error and no partial state.
Result<std::unique_ptr<Group::State>> decode_state(BytesView bytes) {
  auto corrupt = [] { return fail(Errc::storage_corrupt, "stored group state does not read back"); };
  Reader r(bytes);
  auto s = std::make_unique<Group::State>();
  if (r.u8() != kRecordVersion) return corrupt();
  s->config.out_of_order_tolerance = r.u32();
  s->config.maximum_forward_distance = r.u32();
  s->config.padding_block = r.u32();
  s->config.ratchet_tree_in_welcome = r.u8() != 0;
  s->config.leaf_lifetime_seconds = r.u64();
  s->config.leaf_backdate_seconds = r.u64();
  get(r, s->context);
  s->interim_transcript_hash = r.vec();
  RatchetTree rt;
  get(r, rt);
  s->own_leaf = r.u32();
  Reader keys = r.sub();
  while (keys.more()) {
    const auto node = keys.u32();
    SecretBytes key(keys.vec_view());
    // HPKE private keys are 32 bytes; one bad entry fails the whole record once the sub-reader is
    // merged back.
    if (key.size() != 32) keys.fail();
    s->private_keys.emplace(node, std::move(key));
  }
  // Carries a failure inside the key block over to the main reader, where the ok() check can see
  // it.
  r.merge(keys);
  for (SecretBytes* secret : {&s->sender_data_secret, &s->membership_key, &s->confirmation_key,
                              &s->exporter_secret, &s->epoch_authenticator, &s->init_secret}) {
    *secret = SecretBytes(r.vec_view());
    if (secret->size() != kHashLen) r.fail();
  }
  if (!r.ok()) return corrupt();
  auto st = SecretTree::get(r);
  // finished() also refuses bytes left over after the last field.
  if (!st || !r.finished()) return corrupt();
  s->secret_tree = std::move(*st);
  auto tree = PublicTree::from_extension(rt);
  if (!tree) return corrupt();
  s->tree = std::move(*tree);
  // Each part may parse and still not fit the others: our own leaf must be occupied, and the
  // secret tree must cover as many leaves as the public tree.
  if (!s->tree.leaf(s->own_leaf) || s->secret_tree.leaf_count() != s->tree.leaf_count() ||
      s->context.version != kMls10 || s->context.cipher_suite != kSuite1)
    return corrupt();
  return s;
}

// The record is stored under the group ID with a single field named "state", the name load() asks
// for.
Result<void> store_state(Storage& storage, const Group::State& s) {
  SecretBytes state = encode_state(s);
  return storage.put(group_storage_key(s.context.group_id), detail::write_record({{"state", state.view()}}));
}

// Blank leaves are skipped but indices are kept, so with leaf 1 blank the result may list leaves 0
// and 2. A position in the vector is therefore not a leaf index.
std::vector<Member> list_members(const PublicTree& tree) {
  std::vector<Member> out;
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* l = tree.leaf(i))
      out.push_back(Member{i, l->credential, l->signature_key, l->encryption_key});
  }
  return out;
}

// Other members verify against the key in our leaf, so signing with a different key would produce
// messages they reject.
Result<void> check_signer(const Group::State& s, const Signer& signer) {
  if (s.own_leaf_node().signature_key != Bytes(signer.public_key().begin(), signer.public_key().end()))
    return fail(Errc::invalid_argument, "signer does not own this member's leaf");
  return {};
}

LeafNode make_leaf(const Signer& signer, Credential credential, BytesView encryption_key, std::uint64_t not_before,
                   std::uint64_t not_after) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(encryption_key.begin(), encryption_key.end());
  leaf.signature_key = Bytes(signer.public_key().begin(), signer.public_key().end());
  leaf.credential = std::move(credential);
  leaf.capabilities.versions = {kMls10};
  leaf.capabilities.cipher_suites = {kSuite1};
  leaf.capabilities.credentials = {static_cast<std::uint16_t>(CredentialType::basic)};
  leaf.source = LeafNodeSource::key_package;
  leaf.lifetime = {not_before, not_after};
  // Signed last, because the signature covers the fields set above. The empty group ID and index 0
  // must match what check_added_key_package passes, as a key package leaf is not bound to a group.
  leaf.signature = signer.sign_with_label("LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  return leaf;
}

// Key-package checks that do not depend on the clock (the application checks lifetimes).
Result<void> check_added_key_package(const KeyPackage& kp) {
  if (kp.version != kMls10) return fail(Errc::unsupported_version, "key package version");
  if (kp.cipher_suite != kSuite1) return fail(Errc::unsupported_cipher_suite, "key package cipher suite");
  if (kp.leaf_node.credential.type != CredentialType::basic)
    return fail(Errc::unsupported_credential, "only basic credentials are accepted");
  if (kp.leaf_node.source != LeafNodeSource::key_package) return fail(Errc::invalid_leaf_node, "leaf source");
  // The leaf and the package around it carry separate signatures, both checked with the leaf's own
  // key. This shows that the holder of that key made them, not who the holder is.
  if (!verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, {}, 0),
                         kp.leaf_node.signature) ||
      !verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature))
    return fail(Errc::bad_signature, "key package signature");
  if (auto caps = validate_leaf_capabilities(kp.leaf_node); !caps) return caps;
  // The init key must be distinct from the leaf's encryption key: the first opens the Welcome, the
  // second stays in the tree.
  if (kp.init_key.size() != 32 || kp.init_key == kp.leaf_node.encryption_key)
    return fail(Errc::invalid_key_package, "init key");
  return {};
}

}  // namespace

Group::Group(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and destructor are defaulted here, where State is a complete type, as
// unique_ptr needs that to destroy it.
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

BytesView Group::group_id() const { return state_->context.group_id; }
std::uint64_t Group::epoch() const { return state_->context.epoch; }
std::uint32_t Group::own_leaf_index() const { return state_->own_leaf; }
std::vector<Member> Group::members() const { return list_members(state_->tree); }
// Counts occupied leaves by building the whole member list, so the cost grows with the size of the
// tree.
std::size_t Group::member_count() const { return members().size(); }
BytesView Group::epoch_authenticator() const { return state_->epoch_authenticator.view(); }

Result<SecretBytes> Group::export_secret(std::string_view label, BytesView context, std::size_t length) const {
  // The same bound as in hkdf_expand, reported before any derivation starts; with 32-byte hashes
  // it is 8160 bytes.
  if (length > 255 * kHashLen) return fail(Errc::invalid_argument, "exporter length");
  return mls_exporter(state_->exporter_secret.view(),
                      BytesView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), context, length);
}

// Writes the current epoch only. A pending commit lives in memory and is gone after a reload.
Result<void> Group::save(Storage& storage) const { return store_state(storage, *state_); }

// There are three outcomes: an error when storage or decoding fails, an empty optional when no
// such group is stored, and otherwise the group.
Result<std::optional<Group>> Group::load(const Storage& storage, BytesView group_id) {
  auto value = storage.get(group_storage_key(group_id));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<Group>();
  auto rec = detail::read_record((*value)->view(), {"state"});
  if (!rec) return std::unexpected(rec.error());
  auto state = decode_state((*rec)["state"].view());
  if (!state) return std::unexpected(state.error());
  // Catches a valid record that ended up under another group's key.
  if ((*state)->context.group_id != Bytes(group_id.begin(), group_id.end()))
    return fail(Errc::storage_corrupt, "stored group belongs to another group ID");
  return std::optional<Group>(Group(std::move(*state)));
}

Result<Group> Group::create(Storage& storage, BytesView group_id, const Signer& signer, Credential credential,
                            const GroupConfig& config, std::uint64_t now_unix) {
  if (group_id.empty()) return fail(Errc::invalid_argument, "empty group ID");
  if (credential.type != CredentialType::basic) return fail(Errc::unsupported_credential, "basic credentials only");
  // Both bounds are unsigned sums that could wrap: at time 100 with a backdate of 3600, the start
  // would become a huge number. Such values are refused before make_leaf sees them.
  if (now_unix < config.leaf_backdate_seconds || now_unix > UINT64_MAX - config.leaf_lifetime_seconds)
    return fail(Errc::invalid_argument, "leaf lifetime out of range");
  // Creation must not replace a group that is already stored, since that would lose its keys.
  auto existing = storage.get(group_storage_key(group_id));
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return fail(Errc::group_exists, "a group with this ID is stored already");

  auto s = std::make_unique<State>();
  s->config = config;
  auto leaf_keys = generate_hpke_key_pair();
  if (!leaf_keys) return std::unexpected(leaf_keys.error());
  s->tree = PublicTree::one_member(make_leaf(signer, std::move(credential), leaf_keys->public_key,
                                             now_unix - config.leaf_backdate_seconds,
                                             now_unix + config.leaf_lifetime_seconds));
  s->own_leaf = 0;
  // private_keys is keyed by tree node, not by leaf; the creator's leaf 0 is also node 0.
  s->private_keys.emplace(0, std::move(leaf_keys->private_key));
  s->context.group_id = Bytes(group_id.begin(), group_id.end());
  s->context.epoch = 0;
  s->context.tree_hash = s->tree.tree_hash();
  // With no earlier epoch to derive from, the first epoch secret is random.
  EpochSecrets secrets = epoch_secrets_from_epoch_secret(SecretBytes(random_bytes(kHashLen)));
  // Epoch 0 has an empty confirmed transcript; its confirmation tag over that empty hash seeds the
  // interim hash, which the first commit's confirmed transcript hash builds on.
  const Bytes confirmation_tag = mac(secrets.confirmation_key.view(), s->context.confirmed_transcript_hash);
  s->interim_transcript_hash = interim_transcript_hash(s->context.confirmed_transcript_hash, confirmation_tag);
  // The callers in this code assign the tree before this step; keep that order, because
  // decode_state later expects the secret tree and the public tree to have equal leaf counts.
  s->set_epoch_secrets(secrets);
  Group g(std::move(s));
  // The group is handed out only once it is stored, so a caller never holds a new group that a
  // restart would lose.
  if (auto r = g.save(storage); !r) return std::unexpected(r.error());
  return g;
}

// The new epoch is built in local copies and published in the last lines, so an error on the way
// leaves the group and any earlier pending commit unchanged. The commit only adds members and
// carries no path, so no tree keys are replaced.
Result<std::reference_wrapper<const PendingCommit>> Group::add_members(const Signer& signer,
                                                                        std::span<const KeyPackage> key_packages) {
  const State& cur = *state_;
  if (auto r = check_signer(cur, signer); !r) return std::unexpected(r.error());
  if (key_packages.empty()) return fail(Errc::invalid_argument, "no key packages to add");

  PublicTree tree = cur.tree;
  Commit commit;
  for (const auto& kp : key_packages) {
    if (auto r = check_added_key_package(kp); !r) return std::unexpected(r.error());
    // The tree grows inside the outer loop, so this compares a package with the existing members
    // and also with packages accepted earlier in the same call. Passing the same package twice
    // fails on its second turn.
    for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
      const LeafNode* l = tree.leaf(i);
      if (l && (l->signature_key == kp.leaf_node.signature_key || l->encryption_key == kp.leaf_node.encryption_key))
        return fail(Errc::invalid_key_package, "key package duplicates a member's key");
    }
    tree.add_leaf(kp.leaf_node);
    commit.proposals.emplace_back(Proposal(AddProposal{kp}));
  }

  FramedContent content;
  content.group_id = cur.context.group_id;
  content.epoch = cur.context.epoch;
  content.sender = Sender{SenderType::member, cur.own_leaf};
  content.body = commit;
  // Signed under the current epoch's context, because the receivers are still in that epoch when
  // the commit arrives.
  const Bytes signature = sign_framed_content(signer, WireFormat::public_message, content, cur.context);

  auto next = std::make_unique<State>();
  next->config = cur.config;
  // Starts from the old context and replaces only what the commit changes. The tree hash is taken
  // before the tree is moved away, and the transcript hash needs the signature, so both steps must
  // stay in this order.
  next->context = cur.context;
  next->context.epoch = cur.context.epoch + 1;
  next->context.tree_hash = tree.tree_hash();
  next->context.confirmed_transcript_hash =
      confirmed_transcript_hash(cur.interim_transcript_hash, WireFormat::public_message, content, signature);
  next->tree = std::move(tree);
  next->own_leaf = cur.own_leaf;
  // Without a path the existing private keys stay valid. They are cloned rather than moved because
  // the current state remains in use until the merge.
  for (const auto& [node, key] : cur.private_keys) next->private_keys.emplace(node, key.clone());

  // One block of zeros serves twice below: as the commit secret, since there is no path, and as
  // the pre-shared-key secret, since none are used. The joining side uses the same zeros.
  const Bytes zero(kHashLen, 0);
  SecretBytes joiner = joiner_secret(cur.init_secret.view(), zero, next->context);
  EpochSecrets secrets = derive_epoch_secrets(joiner.view(), zero, next->context);
  // The tag is keyed by the new epoch and goes into the commit and the GroupInfo; a joiner
  // recomputes it to confirm having reached the same secrets.
  const Bytes confirmation_tag = mac(secrets.confirmation_key.view(), next->context.confirmed_transcript_hash);
  next->interim_transcript_hash = interim_transcript_hash(next->context.confirmed_transcript_hash, confirmation_tag);
  // Taken out before the rest is handed to the state, because it is needed only to seal the
  // GroupInfo below.
  SecretBytes welcome_secret = std::move(secrets.welcome_secret);
  next->set_epoch_secrets(secrets);

  PublicMessage pm;
  pm.content = std::move(content);
  pm.auth = FramedContentAuthData{signature, confirmation_tag};
  // Computed after content and auth are in place, with the key and context of the current epoch.
  pm.membership_tag = membership_tag(cur.membership_key.view(), pm, cur.context);

  GroupInfo gi;
  gi.group_context = next->context;
  // When the tree is left out, joiners must receive it another way and pass it to
  // StagedWelcome::stage.
  if (cur.config.ratchet_tree_in_welcome)
    gi.extensions.push_back(Extension{kExtRatchetTree, encode(next->tree.to_extension())});
  gi.confirmation_tag = confirmation_tag;
  gi.signer = cur.own_leaf;
  // The signature comes after the context, extensions, tag and signer are filled in, because it is
  // meant to cover the finished GroupInfo.
  gi.signature = signer.sign_with_label("GroupInfoTBS", group_info_tbs(gi));

  KeyAndNonce wk = welcome_key_nonce(welcome_secret.view());
  Welcome welcome;
  // The GroupInfo is sealed once for all joiners; what differs per joiner is the small encrypted
  // secret that leads to its key.
  auto encrypted_group_info = aead_seal(wk.key.view(), wk.nonce.view(), {}, encode(gi));
  if (!encrypted_group_info) return std::unexpected(encrypted_group_info.error());
  welcome.encrypted_group_info = std::move(*encrypted_group_info);
  GroupSecrets gs;
  gs.joiner_secret = Bytes(joiner.view().begin(), joiner.view().end());
  SecretBytes gs_bytes(encode(gs));
  // gs holds the joiner secret in an ordinary buffer, so it is cleared as soon as the encoded copy
  // exists.
  sodium_memzero(gs.joiner_secret.data(), gs.joiner_secret.size());
  for (const auto& kp : key_packages) {
    // Using the encrypted GroupInfo as context ties each entry to this Welcome, so an entry moved
    // to another Welcome does not decrypt. The GroupInfo must therefore be sealed first.
    auto ct = encrypt_with_label(kp.init_key, "Welcome", welcome.encrypted_group_info, gs_bytes.view());
    if (!ct) return std::unexpected(ct.error());
    // The reference is how a joiner finds its own entry among the others.
    welcome.secrets.push_back(EncryptedGroupSecrets{key_package_ref(kp), std::move(*ct)});
  }

  // Replaces any earlier pending commit. The returned reference points into this object, so it
  // ends with the next successful add_members or with the merge.
  pending_ = std::make_unique<PendingCommit>();
  pending_->commit_message = encode(MlsMessage{kMls10, std::move(pm)});
  pending_->welcome = MlsMessage{kMls10, std::move(welcome)};
  pending_state_ = std::move(next);
  return std::cref(*pending_);
}

Result<void> Group::merge_pending_commit(Storage& storage) {
  if (!pending_state_) return fail(Errc::invalid_argument, "no pending commit");
  // Stored before memory changes: if the write fails, the group stays in its old epoch with the
  // commit still pending, and the merge can be tried again.
  if (auto r = store_state(storage, *pending_state_); !r) return r;
  // The move leaves pending_state_ null, so a second merge reports that there is no pending
  // commit.
  state_ = std::move(pending_state_);
  pending_.reset();
  return {};
}

Result<Bytes> Group::create_application_message(Storage& storage, const Signer& signer, BytesView plaintext,
                                                BytesView authenticated_data) {
  // Every length-prefixed vector that carries these (signed content, ciphertext) must stay within
  // what a length header can express; the allowance covers signature, tags and headers.
  constexpr std::size_t kFramingAllowance = 4096;
  const std::size_t budget = kMaxVarint - kFramingAllowance;
  // Adds what is not caller data but still takes room: the group context, which is signed with the
  // content, and up to one block of padding.
  const std::size_t fixed = encode(state_->context).size() + state_->config.padding_block;
  // Each size is tested alone first, so the sum in the last test cannot wrap around.
  if (plaintext.size() > budget || authenticated_data.size() > budget ||
      plaintext.size() + authenticated_data.size() + fixed > budget)
    return fail(Errc::invalid_argument, "application message too large");
  return send_private(storage, signer, Bytes(plaintext.begin(), plaintext.end()), authenticated_data, {});
}

// The caller has to supply a confirmation tag that suits the body; application messages pass an
// empty one.
Result<Bytes> Group::send_private(Storage& storage, const Signer& signer, std::variant<Bytes, Proposal, Commit> body,
                                  BytesView authenticated_data, BytesView confirmation_tag) {
  State& s = *state_;
  FramedContent content;
  // Bound to content before the body arrives, so the early returns below are covered as well.
  ApplicationDataWipe wipe_on_exit(content);
  content.body = std::move(body);
  if (auto r = check_signer(s, signer); !r) return std::unexpected(r.error());
  content.group_id = s.context.group_id;
  content.epoch = s.context.epoch;
  content.sender = Sender{SenderType::member, s.own_leaf};
  content.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  FramedContentAuthData auth{sign_framed_content(signer, WireFormat::private_message, content, s.context),
                             Bytes(confirmation_tag.begin(), confirmation_tag.end())};
  std::size_t padding = 0;
  if (s.config.padding_block > 0) {
    Writer encoded;
    put(encoded, content);
    const std::size_t len = encoded.bytes().size() + auth.signature.size() + 2;
    // Rounds len up to a multiple of the block: with a block of 128, a len of 300 gets 84 bytes
    // and reaches 384. The outer modulo turns a full block into 0 when len is already a multiple.
    padding = (s.config.padding_block - len % s.config.padding_block) % s.config.padding_block;
  }
  // protect() consumes a key from this copy, so a failure there leaves the group's own ratchet
  // where it was.
  SecretTree tree = s.secret_tree.clone();
  auto pm = protect(content, auth, tree, s.sender_data_secret.view(), padding);
  if (!pm) return std::unexpected(pm.error());
  // The advanced ratchet is stored before the ciphertext leaves, so a generation is never reused.
  std::swap(s.secret_tree, tree);
  // save() writes *state_, which is the object s refers to, so the swap has to come first. If
  // saving fails, the old tree is swapped back and the ciphertext is dropped unsent.
  if (auto r = save(storage); !r) {
    std::swap(s.secret_tree, tree);
    return std::unexpected(r.error());
  }
  return encode(MlsMessage{kMls10, std::move(*pm)});
}

namespace {
// A group here changes only through its creator's add-only commit; a peer's commit (update, remove,
// anything with a path) would move the group to an epoch this library does not build. Reporting it as
// processed would leave the group silently in the old epoch, so it is refused as what it is.
std::unexpected<Error> refuse_peer_commit() {
  return fail(Errc::unsupported_feature, "a peer's commit is not applied: this group does not change epoch");
}
}  // namespace

// Checks go from cheap to costly: group and epoch, then membership and signature, then the content
// type. A public message is only checked and described to the caller; a private one also moves the
// ratchet and saves it.
Result<ProcessedMessage> Group::process_message(Storage& storage, const MlsMessage& message) {
  State& s = *state_;
  ProcessedMessage out;
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pub->content;
    if (c.group_id != s.context.group_id) return fail(Errc::wrong_group, "message of another group");
    if (c.epoch != s.context.epoch) return fail(Errc::wrong_epoch, "message of another epoch");
    // Public messages are not encrypted, so application data in one is refused.
    if (c.content_type() == ContentType::application)
      return fail(Errc::not_allowed, "application data must be sent as a PrivateMessage");
    if (c.sender.type != SenderType::member) return fail(Errc::unsupported_feature, "non-member sender");
    const LeafNode* leaf = s.tree.leaf(c.sender.index);
    if (c.sender.index >= s.tree.leaf_count() || !leaf) return fail(Errc::unknown_sender, "sender is not a member");
    // Recomputed from the received message with this epoch's membership key, which shows that the
    // sender knows the group's secrets. The signature check after it shows which member sent it.
    const Bytes tag = membership_tag(s.membership_key.view(), *pub, s.context);
    // sodium_memcmp takes a single length, so the sizes must match first; it then compares in
    // constant time.
    if (tag.size() != pub->membership_tag.size() ||
        sodium_memcmp(tag.data(), pub->membership_tag.data(), tag.size()) != 0)
      return fail(Errc::bad_signature, "membership tag does not verify");
    if (!verify_framed_content(leaf->signature_key, WireFormat::public_message, c, s.context, pub->auth.signature))
      return fail(Errc::bad_signature, "sender signature does not verify");
    // Placed after both checks, so this error is reported only for a commit that a member really
    // sent.
    if (c.content_type() == ContentType::commit) return refuse_peer_commit();
    out.group_id = c.group_id;
    out.epoch = c.epoch;
    out.sender_leaf = c.sender.index;
    out.sender_credential = leaf->credential;
    out.sender_signature_key = leaf->signature_key;
    out.content_type = c.content_type();
    out.authenticated_data = c.authenticated_data;
    return out;
  }
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  if (!priv) return fail(Errc::wrong_wire_format, "not a group message");
  if (priv->group_id != s.context.group_id) return fail(Errc::wrong_group, "message of another group");
  if (priv->epoch != s.context.epoch) return fail(Errc::wrong_epoch, "message of another epoch");
  // unprotect() uses up a key even for a forged message. On a copy, a message that fails leaves
  // the real key available for the genuine one.
  SecretTree tree = s.secret_tree.clone();
  auto un = unprotect(*priv, tree, s.sender_data_secret.view(), s.limits());
  if (!un) return std::unexpected(un.error());
  ApplicationDataWipe wipe_on_exit(un->content);
  const std::uint32_t sender = un->content.sender.index;
  // The leaf index comes from inside the message, so the leaf may be blank and has to be checked
  // before its key is used.
  const LeafNode* leaf = s.tree.leaf(sender);
  if (!leaf) return fail(Errc::unknown_sender, "sender is not a member");
  if (sender == s.own_leaf) return fail(Errc::not_allowed, "message from our own leaf");
  if (!verify_framed_content(leaf->signature_key, WireFormat::private_message, un->content, s.context,
                             un->auth.signature))
    return fail(Errc::bad_signature, "sender signature does not verify");
  // Refused before the ratchet moves: nothing of the commit is kept.
  if (un->content.content_type() == ContentType::commit) return refuse_peer_commit();
  // The used key is dropped from stored state before the plaintext is returned. If saving fails,
  // the old tree comes back and the same message can be processed again.
  std::swap(s.secret_tree, tree);
  if (auto r = save(storage); !r) {
    std::swap(s.secret_tree, tree);
    return std::unexpected(r.error());
  }
  out.group_id = un->content.group_id;
  out.epoch = un->content.epoch;
  out.sender_leaf = sender;
  out.sender_credential = leaf->credential;
  out.sender_signature_key = leaf->signature_key;
  out.content_type = un->content.content_type();
  out.authenticated_data = un->content.authenticated_data;
  // Only application content is handed over; for a proposal the caller gets the sender and header
  // details.
  if (auto* app = std::get_if<Bytes>(&un->content.body)) out.application_data = SecretBytes(std::move(*app));
  return out;
}

// Removes the stored record only. A Group object still alive for this ID keeps its state, and its
// next save writes the record again.
Result<bool> Group::erase(Storage& storage, BytesView group_id) { return storage.erase(group_storage_key(group_id)); }

// ---------------------------------------------------------------------------------------------

StagedWelcome::StagedWelcome(StagedWelcome&&) noexcept = default;
StagedWelcome& StagedWelcome::operator=(StagedWelcome&&) noexcept = default;
StagedWelcome::~StagedWelcome() = default;

// This and the two accessors below read state_, which install() moves away, so they must not be
// called afterwards.
BytesView StagedWelcome::group_id() const { return state_->context.group_id; }
std::uint64_t StagedWelcome::epoch() const { return state_->context.epoch; }
std::vector<Member> StagedWelcome::members() const { return list_members(state_->tree); }

namespace {
// GroupSecrets read straight into wiping buffers (the generic decoder would leave plain copies).
struct OpenedGroupSecrets {
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  std::vector<PreSharedKeyID> psks;
};
Result<OpenedGroupSecrets> decode_group_secrets(BytesView bytes) {
  Reader r(bytes);
  OpenedGroupSecrets out;
  // Read as a view and copied straight into a secret buffer, so no ordinary buffer holds the
  // joiner secret in between.
  out.joiner_secret = SecretBytes(r.vec_view());
  if (r.optional_present()) out.path_secret = SecretBytes(r.vec_view());
  Reader list = r.sub();
  while (list.more()) {
    PreSharedKeyID psk;
    get(list, psk);
    out.psks.push_back(std::move(psk));
  }
  // Brings errors from the list back into r, so the finished() check covers the whole input.
  r.merge(list);
  if (!r.finished()) return fail(Errc::malformed, "group secrets");
  return out;
}

bool confirmation_tag_matches(BytesView confirmation_key, BytesView confirmed_transcript_hash, BytesView tag) {
  const Bytes expected = mac(confirmation_key, confirmed_transcript_hash);
  // Lengths are compared first because the constant-time comparison reads the same number of bytes
  // from both sides.
  return tag.size() == expected.size() && sodium_memcmp(expected.data(), tag.data(), tag.size()) == 0;
}

// Lowest common ancestor of two leaves' nodes.
std::uint32_t common_ancestor(std::uint32_t a, std::uint32_t b) {
  // Shifts both node indices right until they meet, then rebuilds the index of the node at that
  // height. Nodes 4 and 6 meet at 1 after two shifts, giving (1 << 2) + 2 - 1 = 5. The two leaves
  // must differ, which stage() checks before calling.
  std::uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  return (a << k) + (1u << (k > 0 ? k - 1 : 0)) - (k > 0 ? 1 : 0);
}
}  // namespace

namespace detail {

Result<OpenedWelcome> open_welcome(const Storage& storage, const Welcome& welcome) {
  if (welcome.cipher_suite != kSuite1) return fail(Errc::unsupported_cipher_suite, "Welcome cipher suite");
  std::optional<detail::StoredKeyPackage> ours;
  const EncryptedGroupSecrets* entry = nullptr;
  // Takes the first entry whose key package is in our storage. A storage error stops the search
  // rather than counting as no match. entry points into welcome, which must outlive its use.
  for (const auto& e : welcome.secrets) {
    auto kp = detail::load_key_package(storage, e.new_member);
    if (!kp) return std::unexpected(kp.error());
    if (*kp) {
      ours = std::move(**kp);
      entry = &e;
      break;
    }
  }
  if (!ours) return fail(Errc::no_matching_key_package, "the Welcome names none of our key packages");

  auto gs_bytes = decrypt_with_label(ours->init_private.view(), "Welcome", welcome.encrypted_group_info,
                                     entry->encrypted_group_secrets);
  if (!gs_bytes) return fail(Errc::decryption_failed, "group secrets do not decrypt");
  auto gs = decode_group_secrets(gs_bytes->view());
  if (!gs) return std::unexpected(gs.error());
  // The derivations below use zeros for the pre-shared-key secret, so a Welcome that names such
  // keys could not lead to the right epoch.
  if (!gs->psks.empty()) return fail(Errc::unsupported_feature, "pre-shared keys are not supported");
  if (gs->joiner_secret.size() != kHashLen) return fail(Errc::malformed, "joiner secret length");

  const Bytes zero(kHashLen, 0);
  // The joiner secret is the salt and the zero block the input. This must reach the same welcome
  // secret that the committer sealed the GroupInfo with.
  SecretBytes welcome_secret = derive_secret(hkdf_extract(gs->joiner_secret.view(), zero).view(), "welcome");
  KeyAndNonce wk = welcome_key_nonce(welcome_secret.view());
  auto gi_bytes = aead_open(wk.key.view(), wk.nonce.view(), {}, welcome.encrypted_group_info);
  if (!gi_bytes) return fail(Errc::decryption_failed, "GroupInfo does not decrypt");
  auto gi = decode<GroupInfo>(gi_bytes->view());
  if (!gi) return fail(Errc::malformed, "GroupInfo");
  // The GroupInfo has decrypted but its signature is still unchecked; that needs the signer's key
  // from the tree, so verify_group_info comes later.
  const GroupContext& gc = gi->group_context;
  if (gc.version != kMls10) return fail(Errc::unsupported_version, "group version");
  if (gc.cipher_suite != kSuite1) return fail(Errc::unsupported_cipher_suite, "group cipher suite");
  return OpenedWelcome{std::move(*ours), entry->new_member, std::move(gs->joiner_secret), std::move(gs->path_secret),
                       std::move(*gi)};
}

Result<void> verify_group_info(const GroupInfo& group_info, BytesView signer_key) {
  if (!verify_with_label(signer_key, "GroupInfoTBS", group_info_tbs(group_info), group_info.signature))
    return fail(Errc::bad_signature, "GroupInfo signature");
  return {};
}

Result<EpochSecrets> joined_epoch_secrets(BytesView joiner_secret, const GroupInfo& group_info) {
  const Bytes zero(kHashLen, 0);
  const GroupContext& gc = group_info.group_context;
  EpochSecrets secrets = derive_epoch_secrets(joiner_secret, zero, gc);
  // A matching tag shows that the joiner secret and the context lead to the epoch the committer
  // confirmed. Without this check, a mismatch would surface only when messages fail to decrypt.
  if (!confirmation_tag_matches(secrets.confirmation_key.view(), gc.confirmed_transcript_hash,
                                group_info.confirmation_tag))
    return fail(Errc::bad_confirmation_tag, "confirmation tag does not verify");
  return secrets;
}

}  // namespace detail

// Storage is only read here, so a staged Welcome can be dropped without trace and staged again.
// The group and the key package change in install().
Result<StagedWelcome> StagedWelcome::stage(const Storage& storage, const MlsMessage& message,
                                           const GroupConfig& config, const RatchetTree* supplied_tree) {
  const auto* welcome = std::get_if<Welcome>(&message.body);
  if (!welcome) return fail(Errc::wrong_wire_format, "not a Welcome");

  auto opened = detail::open_welcome(storage, *welcome);
  if (!opened) return std::unexpected(opened.error());
  const detail::StoredKeyPackage* ours = &opened->key_package;
  const GroupInfo* gi = &opened->group_info;
  const GroupContext& gc = gi->group_context;
  const SecretBytes& joiner = opened->joiner_secret;

  RatchetTree rt;
  // A tree given by the caller takes precedence over the one in the Welcome, and both go through
  // the same checks below.
  if (supplied_tree) {
    rt = *supplied_tree;
  } else {
    const Extension* ext = find_extension(gi->extensions, kExtRatchetTree);
    if (!ext) return fail(Errc::invalid_group_info, "the Welcome carries no ratchet tree");
    auto decoded = decode_ratchet_tree(ext->data);
    if (!decoded) return fail(Errc::invalid_tree, "ratchet tree does not decode");
    rt = std::move(*decoded);
  }
  auto tree = PublicTree::from_extension(rt);
  if (!tree) return std::unexpected(tree.error());
  // Ties the tree to the group context. The signer's key is then taken from this tree to verify
  // the GroupInfo that holds the hash, so the tree checks come first.
  if (tree->tree_hash() != gc.tree_hash) return fail(Errc::invalid_tree, "tree hash differs from the group context");
  if (auto r = tree->validate(gc.group_id); !r) return std::unexpected(r.error());

  // The signer index comes from the message, so its range is tested before the lookup.
  const LeafNode* signer_leaf = gi->signer < tree->leaf_count() ? tree->leaf(gi->signer) : nullptr;
  if (!signer_leaf) return fail(Errc::invalid_group_info, "GroupInfo signer is not a member");
  if (auto r = detail::verify_group_info(*gi, signer_leaf->signature_key); !r) return std::unexpected(r.error());

  // Our position is found by comparing the whole leaf with the one in our stored key package; the
  // Welcome does not state the index.
  auto own = tree->find_leaf([&](const LeafNode& l) { return l == ours->key_package.leaf_node; });
  if (!own) return fail(Errc::invalid_group_info, "our key package's leaf is not in the tree");

  auto s = std::make_unique<Group::State>();
  s->config = config;
  s->own_leaf = *own;
  s->private_keys.emplace(treemath::leaf_to_node(*own), ours->leaf_private.clone());
  // Present when the commit had a path. It yields the private keys for the nodes we share with the
  // committer, from the common ancestor up to the root.
  if (opened->path_secret) {
    if (*own == gi->signer) return fail(Errc::invalid_group_info, "path secret from ourselves");
    SecretBytes path_secret = std::move(*opened->path_secret);
    std::uint32_t node = common_ancestor(treemath::leaf_to_node(*own), treemath::leaf_to_node(gi->signer));
    // The committer's path set the common ancestor, so a path secret for a blank node fits nothing.
    if (!tree->parent_node(node)) return fail(Errc::invalid_group_info, "path secret for a blank node");
    for (std::optional<std::uint32_t> x = node; x; x = treemath::parent(*x, tree->leaf_count())) {
      const ParentNode* p = tree->parent_node(*x);
      // A blank node has no key, so it is passed over without advancing the path secret; advancing
      // here would put later nodes out of step.
      if (!p) continue;
      // Each secret is used twice: the label "node" gives this node's key pair, and "path" gives
      // the secret for the next node that is not blank.
      SecretBytes node_secret = derive_secret(path_secret.view(), "node");
      auto kp = derive_hpke_key_pair(node_secret.view());
      if (!kp) return std::unexpected(kp.error());
      // The derived public key must equal the one in the tree, so a wrong path secret is caught
      // here and not when a later decryption fails.
      if (kp->public_key != p->encryption_key) return fail(Errc::invalid_group_info, "path secret does not match the tree");
      s->private_keys.emplace(*x, std::move(kp->private_key));
      path_secret = derive_secret(path_secret.view(), "path");
    }
  }

  auto secrets = detail::joined_epoch_secrets(joiner.view(), *gi);
  if (!secrets) return std::unexpected(secrets.error());
  s->context = gc;
  // Uses the confirmation tag just verified, so the next commit's transcript starts from the same
  // value as for the other members.
  s->interim_transcript_hash = interim_transcript_hash(gc.confirmed_transcript_hash, gi->confirmation_tag);
  s->tree = std::move(*tree);
  s->set_epoch_secrets(*secrets);

  StagedWelcome out;
  out.state_ = std::move(s);
  out.key_package_ref_ = std::move(opened->key_package_ref);
  return out;
}

// Callable only on an rvalue, because success moves the state into the returned Group.
Result<Group> StagedWelcome::install(Storage& storage) && {
  // Checked here because stage() does not look for a stored group, and one may have been saved
  // since.
  auto existing = storage.get(group_storage_key(state_->context.group_id));
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return fail(Errc::group_exists, "a group with this ID is stored already");
  if (auto r = store_state(storage, *state_); !r) return std::unexpected(r.error());
  // The group is stored first, so if that write fails the key package is still there to open the
  // Welcome again. Erasing it afterwards keeps its private keys from being used for another join.
  if (auto r = storage.erase(key_package_storage_key(key_package_ref_)); !r) return std::unexpected(r.error());
  return Group(std::move(state_));
}

}  // namespace mls
