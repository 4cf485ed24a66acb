// Interop vectors: ratchet trees, tree operations, TreeKEM path secrets, message protection.
#include <functional>

#include "mls/framing.hpp"
#include "mls/key_package.hpp"
#include "mls/tree.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

// Goes through the same decode and from_extension steps that the library uses for a carried tree.
// The checks are EXPECT, since gtest's ASSERT macros do not compile in a function that returns a
// value.
PublicTree tree_from_hex(const nlohmann::json& j) {
  auto rt = decode_ratchet_tree(hex(j));
  EXPECT_TRUE(rt);
  auto t = PublicTree::from_extension(*rt);
  EXPECT_TRUE(t);
  return *t;
}

TEST(MlsVectorsTreeFraming, TreeValidation) {
  for (const auto& v : load_vectors("tree-validation.json")) {
    PublicTree tree = tree_from_hex(v["tree"]);
    const auto hashes = tree.node_hashes();
    // The sizes have to match first, because the loop below indexes both lists with the same i.
    ASSERT_EQ(hashes.size(), v["tree_hashes"].size());
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], hex(v["tree_hashes"][i])) << i;
    for (std::uint32_t i = 0; i < v["resolutions"].size(); ++i)
      EXPECT_EQ(tree.resolution(i), v["resolutions"][i].get<std::vector<std::uint32_t>>()) << i;
    // Checked apart from validate(), so that a parent hash failure shows up under its own name.
    EXPECT_TRUE(tree.parent_hashes_valid());
    auto valid = tree.validate(hex(v["group_id"]));
    EXPECT_TRUE(valid) << (valid ? "" : valid.error().detail);
    // The extension form survives a round trip.
    EXPECT_EQ(encode(tree.to_extension()), hex(v["tree"]));
  }
}

TEST(MlsVectorsTreeFraming, TreeValidationCatchesTampering) {
  const auto v = load_vectors("tree-validation.json").back();
  const Bytes group_id = hex(v["group_id"]);
  auto rt = decode_ratchet_tree(hex(v["tree"]));
  ASSERT_TRUE(rt);
  // A wrong group ID breaks the signatures of leaves made in that group, or the tree stays valid
  // only if every leaf came from a key package; a flipped parent hash must always be caught.
  for (auto& node : rt->nodes) {
    if (node && std::holds_alternative<ParentNode>(*node)) {
      // Adding a byte works for every starting value: an empty hash becomes one byte long and a
      // full one becomes a byte too long, so neither can match the expected hash. One changed node
      // is enough, hence the break.
      std::get<ParentNode>(*node).parent_hash.push_back(1);
      break;
    }
  }
  // The shape of the tree is untouched, so building it must still succeed; validate() has to find
  // the damage.
  auto tampered = PublicTree::from_extension(*rt);
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->validate(group_id).error().code, Errc::invalid_tree);
}

TEST(MlsVectorsTreeFraming, OversizedAndMisshapenTreesAreRefused) {
  // Blank nodes are one byte each; a tree of them past the cap must not be decoded into memory.
  auto blank_tree = [](std::size_t blanks) {
    // Each zero byte is the presence flag of an absent node. The outer vec() adds the length
    // prefix that the decoder expects around the node list.
    Writer body;
    for (std::size_t i = 0; i < blanks; ++i) body.u8(0);
    Writer w;
    w.vec(body.bytes());
    return w.take();
  };
  // The cap itself is still allowed and one node more is refused, which pins the limit from both
  // sides.
  EXPECT_TRUE(decode_ratchet_tree(blank_tree(kMaxTreeNodes)));
  EXPECT_EQ(decode_ratchet_tree(blank_tree(kMaxTreeNodes + 1)).error().code, Errc::malformed);
  // Decodable but impossible as trees: empty, trailing blank, even length, parent in a leaf slot.
  const auto v = load_vectors("tree-validation.json")[0];
  auto rt = *decode_ratchet_tree(hex(v["tree"]));
  // Even positions in the node array are leaves and odd ones are parents, so a ParentNode at
  // position 0 cannot be right. A well-formed array has an odd length, 2n - 1 for n leaves, which
  // is why removing one node breaks it.
  for (const auto& change : std::vector<std::function<void(RatchetTree&)>>{
           [](RatchetTree& t) { t.nodes.clear(); },
           [](RatchetTree& t) { t.nodes.push_back(std::nullopt); },
           [](RatchetTree& t) { t.nodes.pop_back(); },
           [](RatchetTree& t) { t.nodes[0] = Node(ParentNode{}); }}) {
    // Every change starts from a new copy, so that one defect never hides or adds to another.
    RatchetTree t = rt;
    change(t);
    auto tree = PublicTree::from_extension(t);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().code, Errc::invalid_tree);
  }
}

TEST(MlsVectorsTreeFraming, TreeOperations) {
  for (const auto& v : load_vectors("tree-operations.json")) {
    PublicTree tree = tree_from_hex(v["tree_before"]);
    // Confirms the starting point, so a mismatch further down can be blamed on the operation.
    EXPECT_EQ(tree.tree_hash(), hex(v["tree_hash_before"]));
    auto proposal = decode<Proposal>(hex(v["proposal"]));
    ASSERT_TRUE(proposal);
    // Needed for updates alone: an UpdateProposal does not say which leaf it replaces, while a
    // RemoveProposal carries its own index and an added leaf is placed by the tree.
    const auto sender = v["proposal_sender"].get<std::uint32_t>();
    if (auto* add = std::get_if<AddProposal>(&*proposal)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (auto* upd = std::get_if<UpdateProposal>(&*proposal)) {
      tree.update_leaf(sender, upd->leaf_node);
    } else if (auto* rem = std::get_if<RemoveProposal>(&*proposal)) {
      tree.remove_leaf(rem->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    // The encoding shows which nodes were blanked, filled or cut off; the hash below then confirms
    // the value that members would agree on.
    EXPECT_EQ(encode(tree.to_extension()), hex(v["tree_after"]));
    EXPECT_EQ(tree.tree_hash(), hex(v["tree_hash_after"]));
  }
}

TEST(MlsVectorsTreeFraming, TreeKemPathSecretsMatchTheTree) {
  for (const auto& v : load_vectors("treekem.json")) {
    PublicTree tree = tree_from_hex(v["ratchet_tree"]);
    auto valid = tree.validate(hex(v["group_id"]));
    EXPECT_TRUE(valid) << (valid ? "" : valid.error().detail);
    for (const auto& lp : v["leaves_private"]) {
      const auto index = lp["index"].get<std::uint32_t>();
      ASSERT_NE(tree.leaf(index), nullptr);
      // The private key from the vector must belong to the leaf at that index, otherwise the path
      // secrets below would be tested for the wrong member.
      EXPECT_EQ(*hpke_public_key(hex(lp["encryption_priv"])), tree.leaf(index)->encryption_key);
      for (const auto& ps : lp["path_secrets"]) {
        const auto node = ps["node"].get<std::uint32_t>();
        // A path secret is not a key itself. It is first turned into a node secret with the label
        // "node", and the HPKE key pair is derived from that; the public half must equal the one
        // stored in the tree.
        SecretBytes node_secret = derive_secret(hex(ps["path_secret"]), "node");
        auto kp = derive_hpke_key_pair(node_secret.view());
        ASSERT_TRUE(kp);
        ASSERT_NE(tree.parent_node(node), nullptr) << node;
        EXPECT_EQ(kp->public_key, tree.parent_node(node)->encryption_key) << node;
      }
    }
  }
}

// Holds the group context and keys of one vector. It is a plain struct built inside the loop, not
// a gtest fixture, because its values differ from vector to vector.
struct ProtectionFixture {
  GroupContext context;
  Bytes sender_data_secret, encryption_secret, membership_key, signature_pub;
  explicit ProtectionFixture(const nlohmann::json& v) {
    context.group_id = hex(v["group_id"]);
    context.epoch = v["epoch"].get<std::uint64_t>();
    context.tree_hash = hex(v["tree_hash"]);
    context.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
    sender_data_secret = hex(v["sender_data_secret"]);
    encryption_secret = hex(v["encryption_secret"]);
    membership_key = hex(v["membership_key"]);
    signature_pub = hex(v["signature_pub"]);
  }
  // Returns a new tree for two leaves on each call. Taking a key advances a secret tree, so a
  // sender and a receiver that shared one would get in each other's way.
  SecretTree tree() const { return SecretTree(encryption_secret, 2); }
};

TEST(MlsVectorsTreeFraming, MessageProtection) {
  for (const auto& v : load_vectors("message-protection.json")) {
    ProtectionFixture fx(v);
    auto signer = Signer::from_seed(hex(v["signature_priv"]));
    ASSERT_TRUE(signer);

    for (const char* field : {"proposal_pub", "commit_pub"}) {
      auto msg = decode_mls_message(hex(v[field]));
      ASSERT_TRUE(msg) << field;
      const auto& pub = std::get<PublicMessage>(msg->body);
      // The tag is recomputed from the decoded message and the context, then compared with the one
      // that was carried.
      EXPECT_EQ(membership_tag(fx.membership_key, pub, fx.context), pub.membership_tag) << field;
      EXPECT_TRUE(verify_framed_content(fx.signature_pub, WireFormat::public_message, pub.content, fx.context,
                                        pub.auth.signature))
          << field;
    }
    // Encoding the parsed proposal again must give the vector's bytes exactly, so nothing was lost
    // or reordered while decoding.
    EXPECT_EQ(encode(std::get<Proposal>(std::get<PublicMessage>(decode_mls_message(hex(v["proposal_pub"]))->body)
                                            .content.body)),
              hex(v["proposal"]));
    EXPECT_EQ(encode(std::get<Commit>(std::get<PublicMessage>(decode_mls_message(hex(v["commit_pub"]))->body)
                                          .content.body)),
              hex(v["commit"]));

    for (const char* field : {"proposal_priv", "commit_priv", "application_priv"}) {
      auto msg = decode_mls_message(hex(v[field]));
      ASSERT_TRUE(msg) << field;
      SecretTree tree = fx.tree();
      auto un = unprotect(std::get<PrivateMessage>(msg->body), tree, fx.sender_data_secret, {});
      ASSERT_TRUE(un) << field << " " << un.error().detail;
      // The wire format is part of what is signed, so a signature made for a private message would
      // not verify as a public one.
      EXPECT_TRUE(verify_framed_content(fx.signature_pub, WireFormat::private_message, un->content, fx.context,
                                        un->auth.signature))
          << field;
      // Application data is already raw bytes and is compared as it is; proposals and commits are
      // encoded again first.
      Bytes body;
      if (const auto* app = std::get_if<Bytes>(&un->content.body)) body = *app;
      else if (const auto* p = std::get_if<Proposal>(&un->content.body)) body = encode(*p);
      else body = encode(std::get<Commit>(un->content.body));
      // The part before the underscore names the plaintext entry: "commit_priv" is cut at position
      // 6 and gives "commit".
      const std::string expected = std::string(field).substr(0, std::string(field).find('_'));
      EXPECT_EQ(body, hex(v[expected])) << field;

      // Protect the same content again and read it back with a fresh tree.
      SecretTree sender_tree = fx.tree();
      auto again = protect(un->content, un->auth, sender_tree, fx.sender_data_secret, 0);
      ASSERT_TRUE(again);
      SecretTree receiver_tree = fx.tree();
      auto back = unprotect(*again, receiver_tree, fx.sender_data_secret, {});
      ASSERT_TRUE(back);
      EXPECT_EQ(back->content, un->content);
      EXPECT_EQ(back->auth, un->auth);
    }

    // Our own signature and membership tag verify, and padding is stripped.
    FramedContent content;
    content.group_id = fx.context.group_id;
    content.epoch = fx.context.epoch;
    content.sender = Sender{SenderType::member, 1};
    content.body = hex(v["application"]);
    // Signed for the private wire format because protect() below sends it that way. The second
    // member stays empty, as an application message carries no confirmation tag.
    FramedContentAuthData auth{sign_framed_content(*signer, WireFormat::private_message, content, fx.context), {}};
    SecretTree a = fx.tree(), b = fx.tree();
    // Asks for 100 bytes of padding. The comparison at the end is with the exact application data,
    // so any padding left over would fail it.
    auto padded = protect(content, auth, a, fx.sender_data_secret, 100);
    ASSERT_TRUE(padded);
    auto back = unprotect(*padded, b, fx.sender_data_secret, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Bytes>(back->content.body), hex(v["application"]));
  }
}

}  // namespace
}  // namespace mls::test
