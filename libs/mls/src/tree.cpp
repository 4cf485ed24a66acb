/*
 * Holds the public side of the MLS ratchet tree as a flat array, with leaves at even positions and
 * parents at odd ones. The treemath functions find relatives by bit operations on the index.
 * PublicTree builds on them to import and export trees, hash them, validate them and apply member
 * changes. Its leaf count stays a power of two: import pads to one, adding doubles it and
 * truncation cuts back to one. Importing checks shape only, so validate must run before the
 * signatures and hashes of a received tree can be relied on.
 */
#include "mls/tree.hpp"

#include <algorithm>

#include "mls/key_package.hpp"

namespace mls {

namespace treemath {
// The height of a node is its number of trailing one bits: 4 (100) is a leaf at level 0, 5 (101)
// is at level 1 and 3 (011) at level 2.
std::uint32_t level(std::uint32_t x) {
  std::uint32_t k = 0;
  while ((x >> k) & 1u) ++k;
  return k;
}
// n leaves need n - 1 parents between them, so 4 leaves give 7 nodes.
std::uint32_t node_width(std::uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }
std::uint32_t root(std::uint32_t n) {
  const std::uint32_t w = node_width(n);
  std::uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;  // floor(log2(w))
  // For 4 leaves the width is 7, k is 2 and the root is 3; for 5 leaves the width is 9, k is 3 and
  // the root is 7.
  return (1u << k) - 1;
}
// Needs a parent node, since at level 0 the shift count would wrap. For node 3 at level 2, left
// gives 3 ^ 2 = 1 and right gives 3 ^ 6 = 5.
std::uint32_t left(std::uint32_t x) {
  const auto k = level(x);
  return x ^ (1u << (k - 1));
}
std::uint32_t right(std::uint32_t x) {
  const auto k = level(x);
  return x ^ (3u << (k - 1));
}
namespace {
// The parent in an unbounded tree. Bit k + 1 tells whether x is a right child: for 5, k is 1 and
// that bit is set, so (5 | 2) ^ 4 = 3; for 1 it is clear and 1 | 2 = 3.
std::uint32_t parent_step(std::uint32_t x) {
  const auto k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1u;
  return (x | (1u << k)) ^ (b << (k + 1));
}
}  // namespace
std::optional<std::uint32_t> parent(std::uint32_t x, std::uint32_t n) {
  const auto r = root(n);
  if (x == r || x >= node_width(n)) return std::nullopt;
  // With a leaf count that is no power of two the first step may land outside the array, so the
  // climb goes on until it is back inside. With 3 leaves the width is 5, and node 4 steps to 5 and
  // then to 3.
  auto p = parent_step(x);
  while (p >= node_width(n)) p = parent_step(p);
  return p;
}
std::optional<std::uint32_t> sibling(std::uint32_t x, std::uint32_t n) {
  auto p = parent(x, n);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}
// Runs from the parent of x up to and including the root, without x itself. For node 0 among 4
// leaves it is 1, 3; for the root it is empty.
std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t n) {
  std::vector<std::uint32_t> out;
  for (auto p = parent(x, n); p; p = parent(*p, n)) out.push_back(*p);
  return out;
}
bool is_ancestor(std::uint32_t a, std::uint32_t x) {
  const auto k = level(a);
  // An ancestor sits strictly higher, so a node does not count as its own ancestor.
  if (level(x) >= k) return false;
  // The subtree of `a` spans [a - (2^k - 1), a + (2^k - 1)].
  const std::uint32_t span = (1u << k) - 1;
  return x + span >= a && x <= a + span;
}
}  // namespace treemath

using namespace treemath;

Result<PublicTree> PublicTree::from_extension(const RatchetTree& tree) {
  const auto& nodes = tree.nodes;
  // A valid array alternates leaf and parent and ends on a leaf, so its length is odd. Trailing
  // blanks are never sent, so the last node must be present.
  if (nodes.empty() || nodes.size() % 2 == 0 || !nodes.back())
    return fail(Errc::invalid_tree, "ratchet tree has an impossible shape");
  if (nodes.size() > kMaxTreeNodes) return fail(Errc::invalid_tree, "ratchet tree too large");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const bool leaf_type = std::holds_alternative<LeafNode>(*nodes[i]);
    if (leaf_type != (i % 2 == 0)) return fail(Errc::invalid_tree, "node type does not match its position");
  }
  PublicTree t;
  t.nodes_ = nodes;
  // Restores the trailing blanks left out by the sender: 5 nodes are 3 leaves, which round up to 4
  // leaves and 7 nodes.
  std::uint32_t leaves = 1;
  while (leaves < t.leaf_count()) leaves *= 2;
  t.nodes_.resize(node_width(leaves));
  // Resolutions list unmerged leaves as nodes; one outside the tree would index past it.
  for (std::uint32_t p = 1; p < t.nodes_.size(); p += 2)
    if (const ParentNode* pn = t.parent_node(p))
      for (auto u : pn->unmerged_leaves)
        if (u >= t.leaf_count()) return fail(Errc::invalid_tree, "unmerged leaf outside the tree");
  return t;
}

PublicTree PublicTree::one_member(LeafNode leaf) {
  PublicTree t;
  t.nodes_.emplace_back(Node(std::move(leaf)));
  return t;
}

// Drops trailing blanks, the form from_extension requires; that function pads them back.
RatchetTree PublicTree::to_extension() const {
  RatchetTree out{nodes_};
  while (!out.nodes.empty() && !out.nodes.back()) out.nodes.pop_back();
  return out;
}

// Takes a leaf index, whereas parent_node takes a node index. Null means blank or out of range.
// The pointer refers into nodes_, so adding or removing leaves can invalidate it.
const LeafNode* PublicTree::leaf(std::uint32_t leaf_index) const {
  const auto idx = leaf_to_node(leaf_index);
  if (idx >= nodes_.size() || !nodes_[idx]) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[idx]);
}
const ParentNode* PublicTree::parent_node(std::uint32_t node_index) const {
  if (node_index >= nodes_.size() || !nodes_[node_index]) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[node_index]);
}

// Computes the subtree hash as if the leaves in excluded, given by leaf index, had never been
// added: they hash as blank and vanish from the unmerged lists. Parent hash checking needs this
// earlier view of a subtree.
Bytes PublicTree::hash_of(std::uint32_t x, const std::set<std::uint32_t>& excluded) const {
  Writer w;
  if (is_leaf(x)) {
    w.u8(1);
    w.u32(x / 2);
    const LeafNode* l = excluded.count(x / 2) ? nullptr : leaf(x / 2);
    if (l) {
      w.u8(1);
      put(w, *l);
    } else {
      w.u8(0);
    }
    return sha256(w.bytes());
  }
  const Bytes lh = hash_of(left(x), excluded);
  const Bytes rh = hash_of(right(x), excluded);
  w.u8(2);
  if (const ParentNode* p = parent_node(x)) {
    w.u8(1);
    ParentNode copy = *p;
    std::erase_if(copy.unmerged_leaves, [&](std::uint32_t l) { return excluded.count(l) > 0; });
    put(w, copy);
  } else {
    w.u8(0);
  }
  w.vec(lh);
  w.vec(rh);
  return sha256(w.bytes());
}

// Fills out for the whole subtree, visiting each node once. The byte layout equals that of hash_of
// with nothing excluded, so change the two together. The caller must size out to cover every node
// index.
void PublicTree::hash_all(std::uint32_t x, std::vector<Bytes>& out) const {
  Writer w;
  if (is_leaf(x)) {
    w.u8(1);
    w.u32(x / 2);
    if (const LeafNode* l = leaf(x / 2)) {
      w.u8(1);
      put(w, *l);
    } else {
      w.u8(0);
    }
  } else {
    hash_all(left(x), out);
    hash_all(right(x), out);
    w.u8(2);
    if (const ParentNode* p = parent_node(x)) {
      w.u8(1);
      put(w, *p);
    } else {
      w.u8(0);
    }
    // Both children were hashed by the recursive calls above, so their entries are ready.
    w.vec(out[left(x)]);
    w.vec(out[right(x)]);
  }
  out[x] = sha256(w.bytes());
}

std::vector<Bytes> PublicTree::node_hashes() const {
  std::vector<Bytes> out(nodes_.size());
  hash_all(root(leaf_count()), out);
  return out;
}

// Nothing is cached: each call hashes the entire tree again.
Bytes PublicTree::tree_hash() const { return node_hashes()[root(leaf_count())]; }

// Lists the node indices that together cover the subtree at x. A filled node stands for itself
// plus its unmerged leaves, a blank leaf gives nothing, and a blank parent gives its left
// resolution followed by its right. x must be within nodes_.
std::vector<std::uint32_t> PublicTree::resolution(std::uint32_t x) const {
  if (nodes_[x]) {
    std::vector<std::uint32_t> out{x};
    if (const ParentNode* p = parent_node(x))
      for (auto l : p->unmerged_leaves) out.push_back(leaf_to_node(l));
    return out;
  }
  if (is_leaf(x)) return {};
  auto out = resolution(left(x));
  auto r = resolution(right(x));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

namespace {
// Null means the node can make no claim: it is blank, or a leaf whose source is not commit and so
// has no parent hash.
const Bytes* node_parent_hash(const OptionalNode& n) {
  if (!n) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&*n)) {
    return l->source == LeafNodeSource::commit ? &l->parent_hash : nullptr;
  }
  return &std::get<ParentNode>(*n).parent_hash;
}
}  // namespace

// Top down: every non-blank parent is claimed by exactly one node below it, taken from its
// children's resolutions without the parent's unmerged leaves, whose parent hash is the one the
// parent gives with the other child as original sibling.
bool PublicTree::parent_hashes_valid() const {
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    const std::set<std::uint32_t> unmerged(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end());
    int claims = 0;
    for (int side = 0; side < 2; ++side) {
      const std::uint32_t child = side == 0 ? left(p) : right(p);
      const std::uint32_t sib = side == 0 ? right(p) : left(p);
      Writer w;
      w.vec(pn->encryption_key);
      w.vec(pn->parent_hash);
      // The sibling is hashed without the leaves unmerged at this parent, which gives its state
      // from when the parent was set.
      w.vec(hash_of(sib, unmerged));
      const Bytes ph = sha256(w.bytes());
      for (auto d : resolution(child)) {
        // These leaves came after the parent was set, so they cannot be the node that vouches for
        // it.
        if (is_leaf(d) && unmerged.count(d / 2)) continue;
        const Bytes* dph = node_parent_hash(nodes_[d]);
        if (dph && *dph == ph) ++claims;
      }
    }
    // Zero claims means that nothing below vouches for this parent's key, and more than one is
    // refused too.
    if (claims != 1) return false;
  }
  return true;
}

Result<void> PublicTree::validate(BytesView group_id) const {
  const auto n = leaf_count();
  std::set<Bytes, BytesLess> enc_keys, sig_keys;
  std::set<std::uint16_t> credential_types;
  bool any_leaf = false;
  // Collected in a separate pass because each member must support the types of all the others,
  // including leaves at higher indices.
  for (std::uint32_t i = 0; i < n; ++i)
    if (const LeafNode* l = leaf(i)) credential_types.insert(static_cast<std::uint16_t>(l->credential.type));
  for (std::uint32_t i = 0; i < n; ++i) {
    const LeafNode* l = leaf(i);
    if (!l) continue;
    any_leaf = true;
    // The index is part of the signed bytes for leaves that do not come from a key package, so
    // this also catches a leaf moved to another position.
    if (!verify_with_label(l->signature_key, "LeafNodeTBS", leaf_node_tbs(*l, group_id, i), l->signature))
      return fail(Errc::invalid_tree, "leaf signature does not verify");
    if (l->encryption_key.size() != 32) return fail(Errc::invalid_tree, "leaf encryption key length");
    if (!enc_keys.insert(l->encryption_key).second) return fail(Errc::invalid_tree, "duplicate encryption key");
    if (!sig_keys.insert(l->signature_key).second) return fail(Errc::invalid_tree, "duplicate signature key");
    // Suite, version, key sizes, its own credential type, and its extensions against its capabilities.
    if (auto r = validate_leaf_capabilities(*l); !r) return fail(Errc::invalid_tree, r.error().detail);
    const auto& supported = l->capabilities.credentials;
    for (auto type : credential_types)
      if (std::find(supported.begin(), supported.end(), type) == supported.end())
        return fail(Errc::invalid_tree, "a member's credential type is not supported by every member");
  }
  if (!any_leaf) return fail(Errc::invalid_tree, "tree has no members");
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    // Shares the set filled by the leaves, so an encryption key must be unique across leaves and
    // parents alike.
    if (!enc_keys.insert(pn->encryption_key).second) return fail(Errc::invalid_tree, "duplicate encryption key");
    for (auto u : pn->unmerged_leaves) {
      // The range test comes first, and a blank leaf or one outside this parent's subtree is
      // refused as well.
      if (u >= n || !leaf(u) || !is_ancestor(p, leaf_to_node(u)))
        return fail(Errc::invalid_tree, "unmerged leaf is not a member below its parent");
      // The leaf joined after every non-blank node between it and this parent was set.
      for (auto x = treemath::parent(leaf_to_node(u), n); x && *x != p; x = treemath::parent(*x, n)) {
        const ParentNode* between = parent_node(*x);
        if (between && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), u) ==
                           between->unmerged_leaves.end())
          return fail(Errc::invalid_tree, "unmerged leaf missing from a node between it and its parent");
      }
    }
  }
  // Runs last because it resolves unmerged leaves by index, and the loop above has shown those to
  // be real members.
  if (!parent_hashes_valid()) return fail(Errc::invalid_tree, "parent hash does not verify");
  return {};
}

// Returns the lowest matching leaf index and skips blanks.
std::optional<std::uint32_t> PublicTree::find_leaf(const std::function<bool(const LeafNode&)>& match) const {
  for (std::uint32_t i = 0; i < leaf_count(); ++i)
    if (const LeafNode* l = leaf(i); l && match(*l)) return i;
  return std::nullopt;
}

std::uint32_t PublicTree::add_leaf(LeafNode leaf_node) {
  std::uint32_t index = 0;
  while (index < leaf_count() && leaf(index)) ++index;
  // Without a blank leaf the tree doubles: 4 leaves become 8 and 7 nodes become 15. Existing nodes
  // keep their indices, and the old root becomes the left child of a new blank root.
  if (index == leaf_count()) {
    const auto leaves = leaf_count() * 2;
    nodes_.resize(node_width(leaves));
  }
  nodes_[leaf_to_node(index)] = Node(std::move(leaf_node));
  for (auto p : direct_path(leaf_to_node(index), leaf_count())) {
    // The new member does not hold the private keys of the filled nodes above it. Listing it as
    // unmerged makes resolution include its leaf, so that it is encrypted to separately.
    if (nodes_[p]) std::get<ParentNode>(*nodes_[p]).unmerged_leaves.push_back(index);
  }
  return index;
}

void PublicTree::update_leaf(std::uint32_t leaf_index, LeafNode leaf_node) {
  nodes_.at(leaf_to_node(leaf_index)) = Node(std::move(leaf_node));
  // The path keys were set for the old leaf, so the nodes up to the root are blanked. An index
  // outside the tree throws from at() before anything changes.
  for (auto p : direct_path(leaf_to_node(leaf_index), leaf_count())) nodes_[p].reset();
}

void PublicTree::remove_leaf(std::uint32_t leaf_index) {
  nodes_.at(leaf_to_node(leaf_index)).reset();
  for (auto p : direct_path(leaf_to_node(leaf_index), leaf_count())) nodes_[p].reset();
  // Comes after the path is cleared, because shrinking changes the leaf count that direct_path
  // depends on.
  truncate();
}

void PublicTree::truncate() {
  std::uint32_t last = 0;
  bool any = false;
  for (std::uint32_t i = 0; i < leaf_count(); ++i)
    if (leaf(i)) last = i, any = true;
  // A tree without members keeps its size.
  if (!any) return;
  // Finds the smallest power of two above the last filled index: last = 2 or 3 gives 4 leaves,
  // last = 4 gives 8, and last = 0 gives 1.
  std::uint32_t leaves = 1;
  while (leaves <= last) leaves *= 2;
  nodes_.resize(node_width(leaves));
}

}  // namespace mls
