/*
 * Derives an epoch's secrets, its transcript hashes and the message keys of its senders. A joiner
 * secret, made from the previous init secret and the commit secret, leads to the epoch secret, and
 * that to the named secrets. The encryption secret among them seeds SecretTree, which splits it
 * down to a leaf on first use and then runs two hash ratchets there. Tree and ratchets drop a
 * secret once its successors are derived, so fetching a key can change state and the order of
 * calls matters.
 */
#include "mls/key_schedule.hpp"

#include <algorithm>

#include "mls/tree.hpp"

namespace mls {

SecretBytes joiner_secret(BytesView previous_init_secret, BytesView commit_secret, const GroupContext& context) {
  SecretBytes prk = hkdf_extract(previous_init_secret, commit_secret);
  return expand_with_label(prk.view(), "joiner", encode(context), SecretSize::hash);
}

EpochSecrets epoch_secrets_from_epoch_secret(SecretBytes epoch) {
  EpochSecrets s;
  s.sender_data_secret = derive_secret(epoch.view(), "sender data");
  s.encryption_secret = derive_secret(epoch.view(), "encryption");
  s.exporter_secret = derive_secret(epoch.view(), "exporter");
  s.external_secret = derive_secret(epoch.view(), "external");
  s.confirmation_key = derive_secret(epoch.view(), "confirm");
  s.membership_key = derive_secret(epoch.view(), "membership");
  s.resumption_psk = derive_secret(epoch.view(), "resumption");
  s.epoch_authenticator = derive_secret(epoch.view(), "authentication");
  s.init_secret = derive_secret(epoch.view(), "init");
  // Moved last, because the derivations above all read from epoch.
  s.epoch_secret = std::move(epoch);
  return s;
}

EpochSecrets derive_epoch_secrets(BytesView joiner, BytesView psk_secret, const GroupContext& context) {
  SecretBytes intermediate = hkdf_extract(joiner, psk_secret);
  // The welcome secret comes from the intermediate value, before the context is mixed in, so a
  // joiner can derive it without knowing the GroupContext.
  SecretBytes welcome = derive_secret(intermediate.view(), "welcome");
  EpochSecrets s = epoch_secrets_from_epoch_secret(
      expand_with_label(intermediate.view(), "epoch", encode(context), SecretSize::hash));
  s.welcome_secret = std::move(welcome);
  return s;
}

KeyAndNonce welcome_key_nonce(BytesView welcome_secret) {
  return {expand_with_label(welcome_secret, "key", {}, SecretSize::key),
          expand_with_label(welcome_secret, "nonce", {}, SecretSize::nonce)};
}

Result<SecretBytes> mls_exporter(BytesView exporter_secret, BytesView label, BytesView context,
                                 std::size_t length) {
  std::string label_text(label.begin(), label.end());
  SecretBytes derived = derive_secret(exporter_secret, label_text);
  // Hashing the context gives the expansion a fixed-size input, whatever the length of the
  // caller's context.
  return expand_with_label(derived.view(), "exported", sha256(context), length);
}

Result<Bytes> external_public_key(BytesView external_secret) {
  auto kp = derive_hpke_key_pair(external_secret);
  if (!kp) return std::unexpected(kp.error());
  return std::move(kp->public_key);
}

// Chains onto the previous interim hash. The confirmation tag can't be part of this hash, because
// the tag is itself computed over it; interim_transcript_hash adds the tag for the next link.
Bytes confirmed_transcript_hash(BytesView interim_before, WireFormat wire_format, const FramedContent& content,
                                BytesView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(wire_format));
  put(w, content);
  w.vec(signature);
  return sha256(w.bytes());
}

Bytes interim_transcript_hash(BytesView confirmed, BytesView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.vec(confirmation_tag);
  return sha256(w.bytes());
}

KeyAndNonce sender_data_key_nonce(BytesView sender_data_secret, BytesView ciphertext) {
  // A ciphertext shorter than kHashLen is sampled whole, so subspan never runs past its end.
  const BytesView sample = ciphertext.subspan(0, std::min(ciphertext.size(), kHashLen));
  return {expand_with_label(sender_data_secret, "key", sample, SecretSize::key),
          expand_with_label(sender_data_secret, "nonce", sample, SecretSize::nonce)};
}

namespace {
// Reads the current generation without advancing. Call it before ratchet_step, which overwrites
// the secret it needs.
KeyAndNonce ratchet_key(const HashRatchet& r) {
  return {derive_tree_secret(r.secret.view(), "key", r.next_generation, SecretSize::key),
          derive_tree_secret(r.secret.view(), "nonce", r.next_generation, SecretSize::nonce)};
}
void ratchet_step(HashRatchet& r) {
  // The current generation number goes into the derivation, so the increment has to come after it.
  r.secret = derive_tree_secret(r.secret.view(), "secret", r.next_generation, SecretSize::hash);
  ++r.next_generation;
}
void put_ratchet(Writer& w, const HashRatchet& r) {
  w.u32(r.next_generation);
  w.vec(r.secret.view());
  w.nested([&](Writer& inner) {
    for (const auto& k : r.retained) {
      inner.u32(k.generation);
      inner.vec(k.key.view());
      inner.vec(k.nonce.view());
    }
  });
}
void get_ratchet(Reader& r, HashRatchet& out) {
  out.next_generation = r.u32();
  out.secret = SecretBytes(r.vec_view());
  Reader body = r.sub();
  while (body.more()) {
    SkippedKey k;
    k.generation = body.u32();
    k.key = SecretBytes(body.vec_view());
    k.nonce = SecretBytes(body.vec_view());
    out.retained.push_back(std::move(k));
  }
  r.merge(body);
  if (out.secret.size() != kHashLen) r.fail();
  for (const auto& k : out.retained)
    if (k.key.size() != kKeyLen || k.nonce.size() != kNonceLen) r.fail();
}
}  // namespace

SecretTree::SecretTree(BytesView encryption_secret, std::uint32_t leaf_count) : leaf_count_(leaf_count) {
  node_secrets_.emplace(treemath::root(leaf_count), SecretBytes(encryption_secret));
}

// An unused leaf is covered by one stored node on its path from the root; a used one has its
// ratchets in leaves_. With 4 leaves, a first request for leaf 2 (node 4) starts at root 3, stores
// left child 1, moves to 5, stores right child 6 and ends at 4. Nodes 1 and 6 still cover the
// other leaves, while the secrets of 3 and 5 are gone.
Result<HashRatchet*> SecretTree::ratchet(std::uint32_t leaf, ContentType type) {
  if (leaf >= leaf_count_) return fail(Errc::unknown_sender, "leaf index outside the tree");
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) {
    // Walk down from the one stored ancestor, keeping the sibling secrets met on the way.
    const std::uint32_t target = treemath::leaf_to_node(leaf);
    std::uint32_t x = treemath::root(leaf_count_);
    while (!node_secrets_.count(x)) {
      if (treemath::is_leaf(x)) return fail(Errc::secret_reused, "leaf secret no longer available");
      x = target < x ? treemath::left(x) : treemath::right(x);
    }
    SecretBytes secret = std::move(node_secrets_[x]);
    node_secrets_.erase(x);
    while (x != target) {
      SecretBytes l = expand_with_label(secret.view(), "tree", BytesView(reinterpret_cast<const std::uint8_t*>("left"), 4), SecretSize::hash);
      SecretBytes r = expand_with_label(secret.view(), "tree", BytesView(reinterpret_cast<const std::uint8_t*>("right"), 5), SecretSize::hash);
      const auto lx = treemath::left(x), rx = treemath::right(x);
      if (target < x) {
        node_secrets_.emplace(rx, std::move(r));
        secret = std::move(l);
        x = lx;
      } else {
        node_secrets_.emplace(lx, std::move(l));
        secret = std::move(r);
        x = rx;
      }
    }
    std::pair<HashRatchet, HashRatchet> ratchets;
    // Both ratchets are created together: the leaf secret isn't kept, so the second could not be
    // made later.
    ratchets.first.secret = expand_with_label(secret.view(), "handshake", {}, SecretSize::hash);
    ratchets.second.secret = expand_with_label(secret.view(), "application", {}, SecretSize::hash);
    it = leaves_.emplace(leaf, std::move(ratchets)).first;
  }
  // Content other than application data, such as a commit, shares the handshake ratchet.
  return type == ContentType::application ? &it->second.second : &it->second.first;
}

Result<std::pair<std::uint32_t, KeyAndNonce>> SecretTree::next_key(std::uint32_t leaf, ContentType type) {
  auto r = ratchet(leaf, type);
  if (!r) return std::unexpected(r.error());
  HashRatchet& h = **r;
  // Stops before the increment in ratchet_step could wrap to 0 and give new keys old generation
  // numbers.
  if (h.next_generation == UINT32_MAX) return fail(Errc::generation_too_far, "ratchet exhausted");
  const auto gen = h.next_generation;
  KeyAndNonce kn = ratchet_key(h);
  ratchet_step(h);
  return std::pair<std::uint32_t, KeyAndNonce>{gen, std::move(kn)};
}

// With next_generation 5, a tolerance of 2 and a request for 8, generations 5, 6 and 7 are
// retained, the key for 8 is returned and next_generation becomes 9. Pruning then drops 5 and 6
// (distances 4 and 3) and keeps 7 (distance 2).
Result<KeyAndNonce> SecretTree::key_for(std::uint32_t leaf, ContentType type, std::uint32_t generation,
                                        const RatchetLimits& limits) {
  auto r = ratchet(leaf, type);
  if (!r) return std::unexpected(r.error());
  HashRatchet& h = **r;
  if (generation < h.next_generation) {
    auto it = std::find_if(h.retained.begin(), h.retained.end(),
                           [&](const SkippedKey& k) { return k.generation == generation; });
    if (it != h.retained.end()) {
      KeyAndNonce kn{std::move(it->key), std::move(it->nonce)};
      // Erasing the entry makes a retained key good for one call; a repeated request ends in one
      // of the errors below.
      h.retained.erase(it);
      return kn;
    }
    // Every skipped generation inside the window is retained, so a miss there was already used.
    if (h.next_generation - generation <= limits.out_of_order_tolerance)
      return fail(Errc::secret_reused, "message key already used");
    return fail(Errc::generation_too_old, "generation is older than the retained window");
  }
  // Smaller generations have already returned, so this subtraction can't wrap. Testing before the
  // loop limits the hashing one request can cause and leaves the ratchet unmoved on refusal.
  if (generation - h.next_generation > limits.maximum_forward_distance)
    return fail(Errc::generation_too_far, "generation is too far ahead");
  while (h.next_generation < generation) {
    KeyAndNonce kn = ratchet_key(h);
    h.retained.push_back(SkippedKey{h.next_generation, std::move(kn.key), std::move(kn.nonce)});
    ratchet_step(h);
  }
  KeyAndNonce kn = ratchet_key(h);
  ratchet_step(h);
  // Keep only the most recent skipped keys.
  std::sort(h.retained.begin(), h.retained.end(),
            [](const SkippedKey& a, const SkippedKey& b) { return a.generation < b.generation; });
  // Measures the same distance as the secret_reused test above. Change both together, or a pruned
  // key would be reported as already used.
  std::erase_if(h.retained, [&](const SkippedKey& k) {
    return h.next_generation - k.generation > limits.out_of_order_tolerance;
  });
  return kn;
}

// Steps a private copy, so the stored ratchet doesn't advance, though a first request for a leaf
// still expands the tree. Retained keys aren't copied, so a skipped generation is reported as too
// old even if key_for could serve it.
Result<KeyAndNonce> SecretTree::peek(std::uint32_t leaf, ContentType type, std::uint32_t generation) {
  auto r = ratchet(leaf, type);
  if (!r) return std::unexpected(r.error());
  HashRatchet h;
  h.next_generation = (*r)->next_generation;
  h.secret = (*r)->secret.clone();
  if (generation < h.next_generation) return fail(Errc::generation_too_old, "generation already passed");
  while (h.next_generation < generation) ratchet_step(h);
  return ratchet_key(h);
}

// Copies by writing the record and reading it back. A new field must therefore be added to both
// put and get, or clones would lose it.
SecretTree SecretTree::clone() const {
  Writer w;
  put(w);
  Reader r(w.bytes());
  return *get(r);
}

void SecretTree::put(Writer& w) const {
  w.u32(leaf_count_);
  w.nested([&](Writer& inner) {
    for (const auto& [node, secret] : node_secrets_) {
      inner.u32(node);
      inner.vec(secret.view());
    }
  });
  w.nested([&](Writer& inner) {
    for (const auto& [leaf, pair] : leaves_) {
      inner.u32(leaf);
      put_ratchet(inner, pair.first);
      put_ratchet(inner, pair.second);
    }
  });
}

// Reads fields in the order put writes them, with the handshake ratchet ahead of the application
// one.
Result<SecretTree> SecretTree::get(Reader& r) {
  SecretTree t;
  t.leaf_count_ = r.u32();
  Reader nodes = r.sub();
  while (nodes.more()) {
    const auto node = nodes.u32();
    SecretBytes s(nodes.vec_view());
    // A bad entry only marks the reader as failed and the loop goes on; the final ok() check turns
    // that into storage_corrupt.
    if (s.size() != kHashLen || node >= treemath::node_width(t.leaf_count_)) nodes.fail();
    t.node_secrets_.emplace(node, std::move(s));
  }
  r.merge(nodes);
  Reader leaves = r.sub();
  while (leaves.more()) {
    const auto leaf = leaves.u32();
    std::pair<HashRatchet, HashRatchet> pair;
    get_ratchet(leaves, pair.first);
    get_ratchet(leaves, pair.second);
    if (leaf >= t.leaf_count_) leaves.fail();
    t.leaves_.emplace(leaf, std::move(pair));
  }
  r.merge(leaves);
  if (!r.ok() || t.leaf_count_ == 0) return fail(Errc::storage_corrupt, "secret tree record");
  return t;
}

}  // namespace mls
