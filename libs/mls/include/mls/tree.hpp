#pragma once
// Array-based binary tree math (leaves at even node indices, 2^k leaves) and the public ratchet tree.
#include <functional>
#include <optional>
#include <set>

#include "mls/messages.hpp"

namespace mls {

namespace treemath {
std::uint32_t level(std::uint32_t x);
std::uint32_t node_width(std::uint32_t n_leaves);
std::uint32_t root(std::uint32_t n_leaves);
std::uint32_t left(std::uint32_t x);   // x must be a parent
std::uint32_t right(std::uint32_t x);  // x must be a parent
std::optional<std::uint32_t> parent(std::uint32_t x, std::uint32_t n_leaves);
std::optional<std::uint32_t> sibling(std::uint32_t x, std::uint32_t n_leaves);
std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t n_leaves);
inline bool is_leaf(std::uint32_t x) { return x % 2 == 0; }
inline std::uint32_t leaf_to_node(std::uint32_t leaf) { return 2 * leaf; }
bool is_ancestor(std::uint32_t ancestor, std::uint32_t x);
}  // namespace treemath

class PublicTree {
 public:
  // Pads the extension form with blanks to a full tree; refuses shapes that cannot be a tree.
  static Result<PublicTree> from_extension(const RatchetTree& tree);
  static PublicTree one_member(LeafNode leaf);
  RatchetTree to_extension() const;

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const OptionalNode& node(std::uint32_t index) const { return nodes_.at(index); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent_node(std::uint32_t node_index) const;
  bool blank(std::uint32_t node_index) const { return !nodes_.at(node_index).has_value(); }

  Bytes tree_hash() const;
  std::vector<Bytes> node_hashes() const;
  std::vector<std::uint32_t> resolution(std::uint32_t node_index) const;
  bool parent_hashes_valid() const;
  // Leaf signatures, parent hashes, unmerged leaves, key uniqueness, suite and version support.
  Result<void> validate(BytesView group_id) const;
  std::optional<std::uint32_t> find_leaf(const std::function<bool(const LeafNode&)>& match) const;

  std::uint32_t add_leaf(LeafNode leaf);
  void update_leaf(std::uint32_t leaf_index, LeafNode leaf);
  void remove_leaf(std::uint32_t leaf_index);
  void set_parent(std::uint32_t node_index, ParentNode node) { nodes_.at(node_index) = Node(std::move(node)); }

 private:
  Bytes hash_of(std::uint32_t node_index, const std::set<std::uint32_t>& excluded_leaves) const;
  void hash_all(std::uint32_t node_index, std::vector<Bytes>& out) const;
  void truncate();
  std::vector<OptionalNode> nodes_;
};

}  // namespace mls
