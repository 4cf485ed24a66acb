// Checks a joiner makes of a whole ratchet tree, on trees built and signed here so that each case
// breaks exactly one rule: credential types every member supports, leaf extensions within their
// capabilities, unmerged leaves recorded on every node between them and their parent, and each
// parent claimed by exactly one node below it.
#include <functional>

#include "mls/key_package.hpp"
#include "mls/tree.hpp"
#include "vector_util.hpp"

// Cases name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mls::test {
namespace {

const Bytes kGroupId(8, 0x5a);
constexpr std::uint16_t kBasic = 1, kX509 = 2, kPrivateExtension = 0x0a0a;

struct LeafSpec {
  LeafNodeSource source = LeafNodeSource::key_package;
  std::uint16_t credential = kBasic;
  std::vector<std::uint16_t> supported_credentials = {kBasic};
  std::vector<Extension> extensions;
  std::vector<std::uint16_t> supported_extensions;
  Bytes parent_hash;
};

struct Builder {
  std::vector<Signer> signers;
  Builder() {
    for (std::uint8_t i = 0; i < 4; ++i) signers.push_back(*Signer::from_seed(Bytes(32, static_cast<std::uint8_t>(0x30 + i))));
  }
  LeafNode leaf(std::uint32_t index, const LeafSpec& spec) const {
    LeafNode l;
    l.encryption_key = Bytes(32, static_cast<std::uint8_t>(0x10 + index));
    l.signature_key = Bytes(signers[index].public_key().begin(), signers[index].public_key().end());
    l.credential.type = static_cast<CredentialType>(spec.credential);
    if (spec.credential == kBasic) l.credential.identity = Bytes{'m', static_cast<std::uint8_t>('0' + index)};
    else l.credential.certificates = {Bytes{0x30, 0x00}};
    l.capabilities.versions = {kMls10};
    l.capabilities.cipher_suites = {kSuite1};
    l.capabilities.credentials = spec.supported_credentials;
    l.capabilities.extensions = spec.supported_extensions;
    l.source = spec.source;
    if (spec.source == LeafNodeSource::key_package) l.lifetime = {0, UINT64_MAX};
    l.parent_hash = spec.parent_hash;
    l.extensions = spec.extensions;
    l.signature = signers[index].sign_with_label("LeafNodeTBS", leaf_node_tbs(l, kGroupId, index));
    return l;
  }
};

PublicTree make_tree(std::vector<OptionalNode> nodes) { return *PublicTree::from_extension(RatchetTree{std::move(nodes)}); }

Bytes parent_hash_for(const ParentNode& parent, BytesView original_sibling_hash) {
  Writer w;
  w.vec(parent.encryption_key);
  w.vec(parent.parent_hash);
  w.vec(original_sibling_hash);
  return sha256(w.bytes());
}

Bytes blank_leaf_hash(std::uint32_t leaf_index) {
  Writer w;
  w.u8(1);
  w.u32(leaf_index);
  w.u8(0);
  return sha256(w.bytes());
}

void expect_result(const Result<void>& r, bool valid, const std::string& name) {
  if (valid) {
    EXPECT_TRUE(r) << name << ": " << r.error().detail;
  } else {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, Errc::invalid_tree) << name;
  }
}

TEST(MlsTreeValidation, CredentialTypesAndLeafExtensionsAgainstCapabilities) {
  const Builder b;
  const Extension private_ext{kPrivateExtension, Bytes{1}};
  struct Case {
    const char* name;
    LeafSpec first, second;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"both basic", {}, {}, true},
      {"x509 member the other does not support", {}, {.credential = kX509, .supported_credentials = {kBasic, kX509}}, false},
      {"x509 member every member supports", {.supported_credentials = {kBasic, kX509}},
       {.credential = kX509, .supported_credentials = {kBasic, kX509}}, true},
      {"own credential type not listed", {}, {.supported_credentials = {kX509}}, false},
      {"extension outside the leaf's capabilities", {}, {.extensions = {private_ext}}, false},
      {"extension the leaf lists", {}, {.extensions = {private_ext}, .supported_extensions = {kPrivateExtension}}, true},
      {"extension listed by another member only", {.supported_extensions = {kPrivateExtension}},
       {.extensions = {private_ext}}, false},
  };
  for (const auto& c : cases) {
    const PublicTree tree = make_tree({Node(b.leaf(0, c.first)), std::nullopt, Node(b.leaf(1, c.second))});
    expect_result(tree.validate(kGroupId), c.valid, c.name);
  }
}

// Leaves 0-2 under parents 1 and 3 (node 5 blank): leaf 0 committed through node 1 up to the root,
// and leaf 1 may have joined after node 1, node 3 or both were set.
PublicTree committed_tree(const Builder& b, std::vector<std::uint32_t> unmerged_at_1,
                          std::vector<std::uint32_t> unmerged_at_3) {
  ParentNode root{Bytes(32, 0x63), {}, std::move(unmerged_at_3)};
  ParentNode mid{Bytes(32, 0x61), {}, std::move(unmerged_at_1)};
  const LeafNode leaf1 = b.leaf(1, {}), leaf2 = b.leaf(2, {});
  // Node 5 covers only leaf 2, so its hash depends on nothing set below.
  const Bytes node5_hash = make_tree({Node(b.leaf(0, {})), std::nullopt, Node(leaf1), std::nullopt, Node(leaf2)})
                               .node_hashes()[5];
  mid.parent_hash = parent_hash_for(root, node5_hash);
  const bool leaf1_unmerged_at_mid =
      std::find(mid.unmerged_leaves.begin(), mid.unmerged_leaves.end(), 1u) != mid.unmerged_leaves.end();
  const Bytes node2_hash = leaf1_unmerged_at_mid
                               ? blank_leaf_hash(1)
                               : make_tree({std::nullopt, std::nullopt, Node(leaf1)}).node_hashes()[2];
  const LeafNode leaf0 = b.leaf(0, {.source = LeafNodeSource::commit, .parent_hash = parent_hash_for(mid, node2_hash)});
  return make_tree({Node(leaf0), Node(mid), Node(leaf1), Node(root), Node(leaf2)});
}

TEST(MlsTreeValidation, UnmergedLeavesAreRecordedOnEveryNodeBetweenLeafAndParent) {
  const Builder b;
  // An unmerged leaf outside the tree is refused as the tree is read.
  RatchetTree outside = committed_tree(b, {}, {}).to_extension();
  std::get<ParentNode>(*outside.nodes[3]).unmerged_leaves = {4};
  auto refused = PublicTree::from_extension(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Errc::invalid_tree);

  struct Case {
    const char* name;
    std::vector<std::uint32_t> at_1, at_3;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"leaf 1 merged everywhere", {}, {}, true},
      {"leaf 1 joined after both parents", {1}, {1}, true},
      {"leaf 1 joined after node 1 only", {1}, {}, true},
      {"leaf 1 unmerged at the root but not at node 1 between", {}, {1}, false},
      {"unmerged leaf that is not below its parent", {2}, {}, false},
  };
  for (const auto& c : cases) {
    const PublicTree tree = committed_tree(b, c.at_1, c.at_3);
    EXPECT_TRUE(tree.parent_hashes_valid() || !c.valid) << c.name;
    expect_result(tree.validate(kGroupId), c.valid, c.name);
  }
}

// The root with blank node 1 below it: leaves 0 and 1 both sit in node 1's resolution, so both
// can carry the parent hash the root gives; only one of them may.
TEST(MlsTreeValidation, EachParentIsClaimedByExactlyOneNodeBelowIt) {
  const Builder b;
  const ParentNode root{Bytes(32, 0x63), {}, {}};
  const LeafNode leaf2 = b.leaf(2, {});
  const Bytes node5_hash =
      make_tree({Node(b.leaf(0, {})), std::nullopt, Node(b.leaf(1, {})), std::nullopt, Node(leaf2)}).node_hashes()[5];
  const Bytes claim = parent_hash_for(root, node5_hash);
  const LeafSpec claiming{.source = LeafNodeSource::commit, .parent_hash = claim};
  const LeafSpec unrelated{.source = LeafNodeSource::commit, .parent_hash = Bytes(32, 0x77)};
  struct Case {
    const char* name;
    LeafSpec first, second;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one claim", claiming, {}, true},
      {"no claim", unrelated, {}, false},
      {"two claims", claiming, claiming, false},
  };
  for (const auto& c : cases) {
    const PublicTree tree =
        make_tree({Node(b.leaf(0, c.first)), std::nullopt, Node(b.leaf(1, c.second)), Node(root), Node(leaf2)});
    EXPECT_EQ(tree.parent_hashes_valid(), c.valid) << c.name;
    expect_result(tree.validate(kGroupId), c.valid, c.name);
  }
}

}  // namespace
}  // namespace mls::test
