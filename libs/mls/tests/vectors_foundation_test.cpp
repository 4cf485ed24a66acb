// Interop vectors: codec, tree math, crypto basics, secret tree, key schedule, transcript hashes, messages.
#include "mls/framing.hpp"
#include "mls/key_schedule.hpp"
#include "mls/tree.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

TEST(MlsVectorsFoundation, Deserialization) {
  for (const auto& v : load_vectors("deserialization.json")) {
    const auto length = v["length"].get<std::uint32_t>();
    const Bytes header = hex(v["vlbytes_header"]);
    // Both directions are checked: the length must encode to exactly the vector's header, and
    // reading that header must give the length back with no bytes left over.
    EXPECT_EQ(encode_varint(length), header) << length;
    Reader r(header);
    auto decoded = r.varint();
    ASSERT_TRUE(decoded && r.finished());
    EXPECT_EQ(*decoded, length);
  }
}

TEST(MlsVectorsFoundation, VarintRefusesBadPrefixAndNonMinimal) {
  // In order: prefix 11, which has no meaning; 1 spelled in two bytes; 63 spelled in four bytes
  // though one is enough; a two-byte form cut after its first byte; and no input at all.
  for (const Bytes& bad : {Bytes{0xc0}, Bytes{0x40, 0x01}, Bytes{0x80, 0x00, 0x00, 0x3f}, Bytes{0x40}, Bytes{}}) {
    Reader r(bad);
    EXPECT_FALSE(r.varint().has_value()) << to_hex(bad);
  }
}

TEST(MlsVectorsFoundation, TreeMath) {
  for (const auto& v : load_vectors("tree-math.json")) {
    const auto n = v["n_leaves"].get<std::uint32_t>();
    EXPECT_EQ(treemath::node_width(n), v["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(treemath::root(n), v["root"].get<std::uint32_t>());
    // Nodes are numbered in array order, leaves at even indices and parents at odd ones, so n
    // leaves give 2n - 1 nodes: 4 leaves take nodes 0 to 6, with the root at 3.
    for (std::uint32_t x = 0; x < treemath::node_width(n); ++x) {
      // Turns a JSON null into an empty optional, the form parent and sibling return for the root,
      // which has neither.
      auto opt = [](const nlohmann::json& j) {
        return j.is_null() ? std::optional<std::uint32_t>() : std::optional<std::uint32_t>(j.get<std::uint32_t>());
      };
      if (!treemath::is_leaf(x)) {
        EXPECT_EQ(treemath::left(x), v["left"][x].get<std::uint32_t>());
        EXPECT_EQ(treemath::right(x), v["right"][x].get<std::uint32_t>());
      } else {
        // A leaf has no children, so left and right are not called for it; this only confirms that
        // the vector agrees on which nodes are leaves.
        EXPECT_TRUE(v["left"][x].is_null());
      }
      EXPECT_EQ(treemath::parent(x, n), opt(v["parent"][x])) << n << " " << x;
      EXPECT_EQ(treemath::sibling(x, n), opt(v["sibling"][x])) << n << " " << x;
    }
  }
}

TEST(MlsVectorsFoundation, CryptoBasics) {
  for (const auto& v : load_vectors("crypto-basics.json")) {
    // The calls below take no cipher suite argument, so an entry for another suite would compare
    // against values they cannot produce. The assertion ends the test there.
    ASSERT_EQ(v["cipher_suite"], 1);
    const auto& rh = v["ref_hash"];
    EXPECT_EQ(ref_hash(rh["label"].get<std::string>(), hex(rh["value"])), hex(rh["out"]));

    const auto& ewl = v["expand_with_label"];
    EXPECT_EQ(to_hex(expand_with_label(hex(ewl["secret"]), ewl["label"].get<std::string>(), hex(ewl["context"]),
                                       ewl["length"].get<std::size_t>())
                         ->view()),
              ewl["out"].get<std::string>());

    const auto& ds = v["derive_secret"];
    EXPECT_EQ(to_hex(derive_secret(hex(ds["secret"]), ds["label"].get<std::string>()).view()),
              ds["out"].get<std::string>());

    const auto& dts = v["derive_tree_secret"];
    EXPECT_EQ(to_hex(derive_tree_secret(hex(dts["secret"]), dts["label"].get<std::string>(),
                                        dts["generation"].get<std::uint32_t>(), dts["length"].get<std::size_t>())
                         ->view()),
              dts["out"].get<std::string>());

    const auto& swl = v["sign_with_label"];
    auto signer = Signer::from_seed(hex(swl["priv"]));
    ASSERT_TRUE(signer);
    // The key pair is rebuilt from the vector's seed, so a wrong derivation shows here before it
    // can confuse the signature checks.
    EXPECT_EQ(Bytes(signer->public_key().begin(), signer->public_key().end()), hex(swl["pub"]));
    const auto label = swl["label"].get<std::string>();
    const Bytes content = hex(swl["content"]);
    EXPECT_TRUE(verify_with_label(hex(swl["pub"]), label, content, hex(swl["signature"])));
    // Ed25519 is deterministic, so our own signature must be the vector's.
    EXPECT_EQ(signer->sign_with_label(label, content), hex(swl["signature"]));
    Bytes flipped = hex(swl["signature"]);
    // One changed bit is enough to make the signature invalid, which shows that verification does
    // not simply accept everything.
    flipped[5] ^= 1;
    EXPECT_FALSE(verify_with_label(hex(swl["pub"]), label, content, flipped));

    const auto& e = v["encrypt_with_label"];
    const auto elabel = e["label"].get<std::string>();
    HpkeCiphertext ct{hex(e["kem_output"]), hex(e["ciphertext"])};
    // The vector's ciphertext is opened first, which tests decryption independently of this
    // library's own encryption.
    auto pt = decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(to_hex(pt->view()), e["plaintext"].get<std::string>());
    // HPKE encryption uses a fresh ephemeral key each time, so the output cannot be compared with
    // the vector's ciphertext. It is decrypted again instead and the plaintext compared.
    auto ct2 = encrypt_with_label(hex(e["pub"]), elabel, hex(e["context"]), hex(e["plaintext"]));
    ASSERT_TRUE(ct2);
    auto pt2 = decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), *ct2);
    ASSERT_TRUE(pt2);
    EXPECT_EQ(to_hex(pt2->view()), e["plaintext"].get<std::string>());
    // The key and ciphertext are the ones that just worked; only the context differs. It is bound
    // into the encryption, so opening must fail.
    EXPECT_FALSE(decrypt_with_label(hex(e["priv"]), elabel, Bytes{1, 2}, *ct2));
    auto pub = hpke_public_key(hex(e["priv"]));
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, hex(e["pub"]));
  }
}

TEST(MlsVectorsFoundation, SecretTree) {
  for (const auto& v : load_vectors("secret-tree.json")) {
    const auto& sd = v["sender_data"];
    // The sender data key and nonce depend on the message ciphertext as well as the epoch's
    // secret, so both are passed in.
    KeyAndNonce sdk = sender_data_key_nonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    EXPECT_EQ(to_hex(sdk.key.view()), sd["key"].get<std::string>());
    EXPECT_EQ(to_hex(sdk.nonce.view()), sd["nonce"].get<std::string>());

    const auto n = static_cast<std::uint32_t>(v["leaves"].size());
    SecretTree tree(hex(v["encryption_secret"]), n);
    for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : v["leaves"][leaf]) {
        const auto gen = g["generation"].get<std::uint32_t>();
        // Each leaf has two ratchets, and the content type chooses between them: proposal selects
        // the handshake one, application the other. The same generation number must give different
        // vector keys for each.
        auto hs = tree.peek(leaf, ContentType::proposal, gen);
        auto app = tree.peek(leaf, ContentType::application, gen);
        ASSERT_TRUE(hs && app);
        EXPECT_EQ(to_hex(hs->key.view()), g["handshake_key"].get<std::string>());
        EXPECT_EQ(to_hex(hs->nonce.view()), g["handshake_nonce"].get<std::string>());
        EXPECT_EQ(to_hex(app->key.view()), g["application_key"].get<std::string>());
        EXPECT_EQ(to_hex(app->nonce.view()), g["application_nonce"].get<std::string>());
      }
    }
    // The consuming path must hand out the same keys.
    SecretTree consuming(hex(v["encryption_secret"]), n);
    // One leaf and one ratchet are enough to compare the two paths. The generations are requested
    // in the order the vector lists them, from a fresh tree that peek has not touched.
    const auto& last = v["leaves"][n - 1];
    for (const auto& g : last) {
      auto k = consuming.key_for(n - 1, ContentType::application, g["generation"].get<std::uint32_t>(),
                                 RatchetLimits{5, 1000});
      ASSERT_TRUE(k);
      EXPECT_EQ(to_hex(k->key.view()), g["application_key"].get<std::string>());
    }
  }
}

TEST(MlsVectorsFoundation, KeySchedule) {
  for (const auto& v : load_vectors("key-schedule.json")) {
    const Bytes group_id = hex(v["group_id"]);
    // The vector gives an init secret only for the first epoch. Each later epoch starts from the
    // one derived at the end of the previous pass, so an early error carries into all that follow.
    SecretBytes init(hex(v["initial_init_secret"]));
    std::uint64_t epoch = 0;
    for (const auto& e : v["epochs"]) {
      GroupContext gc;
      gc.group_id = group_id;
      // The post-increment gives the first entry epoch 0, the second epoch 1 and so on; the number
      // is part of the encoded context.
      gc.epoch = epoch++;
      gc.tree_hash = hex(e["tree_hash"]);
      gc.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      // Checked before any secret, because this context enters both derivations below: if its
      // encoding is wrong, the later mismatches are only consequences.
      EXPECT_EQ(encode(gc), hex(e["group_context"]));
      // Two steps in fixed order: the previous init secret and the commit secret give the joiner
      // secret, which with the PSK secret gives the secrets of the epoch.
      SecretBytes joiner = joiner_secret(init.view(), hex(e["commit_secret"]), gc);
      EXPECT_EQ(to_hex(joiner.view()), e["joiner_secret"].get<std::string>());
      EpochSecrets s = derive_epoch_secrets(joiner.view(), hex(e["psk_secret"]), gc);
      EXPECT_EQ(to_hex(s.welcome_secret.view()), e["welcome_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s.sender_data_secret.view()), e["sender_data_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s.encryption_secret.view()), e["encryption_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s.exporter_secret.view()), e["exporter_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s.epoch_authenticator.view()), e["epoch_authenticator"].get<std::string>());
      EXPECT_EQ(to_hex(s.external_secret.view()), e["external_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s.confirmation_key.view()), e["confirmation_key"].get<std::string>());
      EXPECT_EQ(to_hex(s.membership_key.view()), e["membership_key"].get<std::string>());
      EXPECT_EQ(to_hex(s.resumption_psk.view()), e["resumption_psk"].get<std::string>());
      EXPECT_EQ(to_hex(s.init_secret.view()), e["init_secret"].get<std::string>());
      EXPECT_EQ(external_public_key(s.external_secret.view()), hex(e["external_pub"]));
      const auto& x = e["exporter"];
      // The vector's exporter label is its hex text itself, not the bytes it spells.
      const std::string label_text = x["label"].get<std::string>();
      const Bytes label(label_text.begin(), label_text.end());
      EXPECT_EQ(to_hex(mls_exporter(s.exporter_secret.view(), label, hex(x["context"]),
                                    x["length"].get<std::size_t>())
                           ->view()),
                x["secret"].get<std::string>());
      // The move must stay last, after init_secret has been compared above, since s no longer owns
      // the value afterwards.
      init = std::move(s.init_secret);
    }
  }
}

// Follows one commit through the transcript chain: the old interim hash and the signed commit give
// the confirmed hash, a MAC over that gives the confirmation tag, and hash and tag together give
// the new interim hash.
TEST(MlsVectorsFoundation, TranscriptHashes) {
  for (const auto& v : load_vectors("transcript-hashes.json")) {
    // AuthenticatedContent = wire_format, FramedContent, FramedContentAuthData.
    const Bytes ac = hex(v["authenticated_content"]);
    Reader r(ac);
    const auto wf = static_cast<WireFormat>(r.u16());
    FramedContent content;
    get(r, content);
    // The auth data does not say which fields it holds: a confirmation tag is present only for a
    // commit, so the content must be read first to supply its type.
    FramedContentAuthData auth;
    get(r, auth, content.content_type());
    ASSERT_TRUE(r.finished());
    ASSERT_EQ(content.content_type(), ContentType::commit);
    // Only the signature is passed from the auth data. The confirmation tag cannot be part of this
    // hash, because it is itself a MAC over the result.
    const Bytes confirmed =
        confirmed_transcript_hash(hex(v["interim_transcript_hash_before"]), wf, content, auth.signature);
    EXPECT_EQ(confirmed, hex(v["confirmed_transcript_hash_after"]));
    EXPECT_EQ(mac(hex(v["confirmation_key"]), confirmed), auth.confirmation_tag);
    EXPECT_EQ(interim_transcript_hash(confirmed, auth.confirmation_tag), hex(v["interim_transcript_hash_after"]));
  }
}

// Encoding must reproduce the input byte for byte, not merely an equal value. The assertion on
// decoding leaves only this helper, so the caller still goes on to its next field.
template <class T>
void expect_round_trip(const nlohmann::json& v, const char* field) {
  const Bytes bytes = hex(v[field]);
  auto decoded = decode<T>(bytes);
  ASSERT_TRUE(decoded) << field;
  EXPECT_EQ(encode(*decoded), bytes) << field;
  // One extra zero byte must make decoding fail, which shows that decode demands the whole input
  // and does not ignore a tail.
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode<T>(longer)) << field;
}

TEST(MlsVectorsFoundation, MessagesRoundTrip) {
  const auto vectors = load_vectors("messages.json");
  // Pins the number of entries, since a shortened or empty file would otherwise pass the loop with
  // less checked or nothing at all.
  ASSERT_EQ(vectors.size(), 300u);
  for (const auto& v : vectors) {
    expect_round_trip<MlsMessage>(v, "mls_welcome");
    expect_round_trip<MlsMessage>(v, "mls_group_info");
    expect_round_trip<MlsMessage>(v, "mls_key_package");
    expect_round_trip<RatchetTree>(v, "ratchet_tree");
    expect_round_trip<GroupSecrets>(v, "group_secrets");
    // The proposal fields hold the bare body without the type in front, so an add is read as a key
    // package and an update as a leaf node.
    expect_round_trip<KeyPackage>(v, "add_proposal");
    expect_round_trip<LeafNode>(v, "update_proposal");
    expect_round_trip<PreSharedKeyID>(v, "pre_shared_key_proposal");
    expect_round_trip<Commit>(v, "commit");
    expect_round_trip<MlsMessage>(v, "public_message_application");
    expect_round_trip<MlsMessage>(v, "public_message_proposal");
    expect_round_trip<MlsMessage>(v, "public_message_commit");
    expect_round_trip<MlsMessage>(v, "private_message");
    // Bodies of the proposals without a struct of their own.
    const Bytes remove_bytes = hex(v["remove_proposal"]);
    Reader remove(remove_bytes);
    // The body of a remove is a single four-byte leaf index. Its value is dropped; the check is
    // that nothing follows it.
    remove.u32();
    EXPECT_TRUE(remove.finished());
    for (const auto& [field, type] : {std::pair{"re_init_proposal", 5}, std::pair{"external_init_proposal", 6},
                                      std::pair{"group_context_extensions_proposal", 7}}) {
      // The vector holds only the body, while Proposal starts with its two-byte type. Writing the
      // type first completes it: for re_init the input is 00 05 followed by the body.
      Writer w;
      w.u16(static_cast<std::uint16_t>(type));
      w.raw(hex(v[field]));
      auto p = decode<Proposal>(w.bytes());
      ASSERT_TRUE(p) << field;
      EXPECT_EQ(encode(*p), w.bytes());
    }
    // The round trips would not notice a wrong message kind, so two kinds are checked by name.
    EXPECT_EQ(decode_mls_message(hex(v["mls_welcome"]))->wire_format(), WireFormat::welcome);
    EXPECT_EQ(decode_mls_message(hex(v["private_message"]))->wire_format(), WireFormat::private_message);
  }
}

TEST(MlsVectorsFoundation, TruncatedMessagesAreRefusedAtEveryLength) {
  const auto vectors = load_vectors("messages.json");
  for (const char* field : {"mls_welcome", "mls_key_package", "public_message_commit", "private_message"}) {
    const Bytes full = hex(vectors[0][field]);
    // Runs from no bytes up to one short of the full message; the complete message is left out
    // because it must decode. Each prefix has to be refused as an error, wherever the cut falls,
    // including inside a length field.
    for (std::size_t n = 0; n < full.size(); ++n) {
      EXPECT_FALSE(decode_mls_message(BytesView(full).first(n))) << field << " " << n;
    }
  }
}

}  // namespace
}  // namespace mls::test
