/*
 * Converts the MLS structures to and from their wire bytes through paired put and get overloads.
 * Each put appends fields to a Writer in a fixed order, and the matching get reads them back in
 * that same order, so the two must change together. Variable-length lists go through put_list and
 * get_list, which call the overload for the element type. Malformed input is recorded on the
 * Reader rather than returned, so a decoded value means something only while the reader is still
 * ok. The tbs functions build the bytes that get signed and share their code with the wire
 * encoders.
 */
#include "mls/messages.hpp"

namespace mls {
namespace {

// The integer overloads must stand above put_list and get_list. Built-in types have no associated
// namespace, so the templates find only the overloads declared before them.
void put(Writer& w, std::uint16_t v) { w.u16(v); }
void put(Writer& w, std::uint32_t v) { w.u32(v); }
void put(Writer& w, const Bytes& v) { w.vec(v); }
void get(Reader& r, std::uint16_t& v) { v = r.u16(); }
void get(Reader& r, std::uint32_t& v) { v = r.u32(); }
void get(Reader& r, Bytes& v) { v = r.vec(); }
// Declared ahead of the templates because argument-dependent lookup ignores the members of an
// unnamed namespace. Without these lines put_list and get_list could not find the definitions
// further down.
void put(Writer& w, const EncryptedGroupSecrets& v);
void get(Reader& r, EncryptedGroupSecrets& v);
void put(Writer& w, const UpdatePathNode& v);
void get(Reader& r, UpdatePathNode& v);
void put(Writer& w, const ProposalOrRef& v);
void get(Reader& r, ProposalOrRef& v);

template <class T>
void put_list(Writer& w, const std::vector<T>& list) {
  // No element count is written. The list is delimited by its extent in bytes, and get_list takes
  // items until its sub-reader runs out.
  w.nested([&](Writer& inner) {
    for (const auto& item : list) put(inner, item);
  });
}
template <class T>
void get_list(Reader& r, std::vector<T>& list) {
  list.clear();
  Reader body = r.sub();
  while (body.more()) {
    T item{};
    get(body, item);
    // The item that failed is dropped, but those read before it stay in the list, so a caller has
    // to look at the reader's state before using the result.
    if (!body.ok()) break;
    list.push_back(std::move(item));
  }
  r.merge(body);
}

void put(Writer& w, const UpdatePathNode& v) {
  w.vec(v.encryption_key);
  put_list(w, v.encrypted_path_secret);
}
void get(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.vec();
  get_list(r, v.encrypted_path_secret);
}
void put(Writer& w, const EncryptedGroupSecrets& v) {
  w.vec(v.new_member);
  put(w, v.encrypted_group_secrets);
}
void get(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.vec();
  get(r, v.encrypted_group_secrets);
}
// The leading byte tells an inline proposal (1) from a reference to one sent earlier (2).
void put(Writer& w, const ProposalOrRef& v) {
  if (const auto* p = std::get_if<Proposal>(&v)) {
    w.u8(1);
    put(w, *p);
  } else {
    w.u8(2);
    w.vec(std::get<ProposalRef>(v).ref);
  }
}
void get(Reader& r, ProposalOrRef& v) {
  switch (r.u8()) {
    case 1: {
      Proposal p;
      get(r, p);
      v = std::move(p);
      break;
    }
    case 2: v = ProposalRef{r.vec()}; break;
    // An unknown tag leaves v as it was; only the reader's state shows the failure.
    default: r.fail();
  }
}

}  // namespace

void put(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.vec(v.data);
}
void get(Reader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.vec();
}

// Any type other than basic is written as a certificate list, while get accepts just types 1 and
// 2. A new credential type needs a branch in both.
void put(Writer& w, const Credential& v) {
  w.u16(static_cast<std::uint16_t>(v.type));
  if (v.type == CredentialType::basic) {
    w.vec(v.identity);
  } else {
    put_list(w, v.certificates);
  }
}
void get(Reader& r, Credential& v) {
  const auto type = r.u16();
  if (type == 1) {
    v.type = CredentialType::basic;
    v.identity = r.vec();
  } else if (type == 2) {
    v.type = CredentialType::x509;
    get_list(r, v.certificates);
  } else {
    r.fail();
  }
}

void put(Writer& w, const Capabilities& v) {
  put_list(w, v.versions);
  put_list(w, v.cipher_suites);
  put_list(w, v.extensions);
  put_list(w, v.proposals);
  put_list(w, v.credentials);
}
void get(Reader& r, Capabilities& v) {
  get_list(r, v.versions);
  get_list(r, v.cipher_suites);
  get_list(r, v.extensions);
  get_list(r, v.proposals);
  get_list(r, v.credentials);
}

namespace {
// Writes everything in a leaf except its signature. The wire encoding and leaf_node_tbs both build
// on it, so the signed bytes cannot drift from the sent ones.
void put_leaf_core(Writer& w, const LeafNode& v) {
  w.vec(v.encryption_key);
  w.vec(v.signature_key);
  put(w, v.credential);
  put(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.source));
  // The source selects what follows it: a lifetime for key_package, a parent hash for commit, and
  // nothing for update.
  if (v.source == LeafNodeSource::key_package) {
    w.u64(v.lifetime.not_before);
    w.u64(v.lifetime.not_after);
  } else if (v.source == LeafNodeSource::commit) {
    w.vec(v.parent_hash);
  }
  put_list(w, v.extensions);
}
}  // namespace

void put(Writer& w, const LeafNode& v) {
  put_leaf_core(w, v);
  w.vec(v.signature);
}
// Mirrors put_leaf_core field by field and then takes the signature. After an unknown source the
// remaining reads still run, and the recorded failure is what rejects the leaf.
void get(Reader& r, LeafNode& v) {
  v.encryption_key = r.vec();
  v.signature_key = r.vec();
  get(r, v.credential);
  get(r, v.capabilities);
  const auto source = r.u8();
  if (source == 1) {
    v.source = LeafNodeSource::key_package;
    v.lifetime.not_before = r.u64();
    v.lifetime.not_after = r.u64();
  } else if (source == 2) {
    v.source = LeafNodeSource::update;
  } else if (source == 3) {
    v.source = LeafNodeSource::commit;
    v.parent_hash = r.vec();
  } else {
    r.fail();
  }
  get_list(r, v.extensions);
  v.signature = r.vec();
}

Bytes leaf_node_tbs(const LeafNode& v, BytesView group_id, std::uint32_t leaf_index) {
  Writer w;
  put_leaf_core(w, v);
  // A key package leaf is signed before it belongs to a group, so group_id and leaf_index are
  // ignored for it. Other leaves are bound to both: the same leaf at index 3 instead of 2 gives
  // different bytes, and its signature no longer verifies.
  if (v.source != LeafNodeSource::key_package) {
    w.vec(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

Bytes key_package_tbs(const KeyPackage& v) {
  Writer w;
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.vec(v.init_key);
  // This is the full leaf encoding with the leaf's own signature, so the leaf has to be signed
  // before the key package is.
  put(w, v.leaf_node);
  put_list(w, v.extensions);
  return w.take();
}

void put(Writer& w, const KeyPackage& v) {
  // Uses raw, not vec: get expects the version first, and a length prefix here would shift every
  // field.
  w.raw(key_package_tbs(v));
  w.vec(v.signature);
}
void get(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.vec();
  get(r, v.leaf_node);
  get_list(r, v.extensions);
  v.signature = r.vec();
}

void put(Writer& w, const ParentNode& v) {
  w.vec(v.encryption_key);
  w.vec(v.parent_hash);
  // These are leaf indices, not node indices; the tree code converts them with leaf_to_node.
  put_list(w, v.unmerged_leaves);
}
void get(Reader& r, ParentNode& v) {
  v.encryption_key = r.vec();
  v.parent_hash = r.vec();
  get_list(r, v.unmerged_leaves);
}

// A presence byte comes first, then a node type byte. A blank node is the single byte 0, a leaf
// starts with 1, 1 and a parent with 1, 2.
void put(Writer& w, const OptionalNode& v) {
  if (!v) {
    w.u8(0);
    return;
  }
  w.u8(1);
  if (const auto* leaf = std::get_if<LeafNode>(&*v)) {
    w.u8(1);
    put(w, *leaf);
  } else {
    w.u8(2);
    put(w, std::get<ParentNode>(*v));
  }
}
void get(Reader& r, OptionalNode& v) {
  // Clearing first makes an absent node come out blank even when v held something before.
  v.reset();
  if (!r.optional_present()) return;
  const auto type = r.u8();
  if (type == 1) {
    LeafNode leaf;
    get(r, leaf);
    v = Node(std::move(leaf));
  } else if (type == 2) {
    ParentNode parent;
    get(r, parent);
    v = Node(std::move(parent));
  } else {
    r.fail();
  }
}

void put(Writer& w, const RatchetTree& v) { put_list(w, v.nodes); }
void get(Reader& r, RatchetTree& v) {
  v.nodes.clear();
  Reader body = r.sub();
  while (body.more()) {
    // Does the work of get_list with a cap on top. A blank node takes one byte on the wire but a
    // whole OptionalNode in memory, so the count is checked before each node is read. Exactly
    // kMaxTreeNodes nodes are accepted, and one more fails.
    if (v.nodes.size() == kMaxTreeNodes) {
      body.fail();
      break;
    }
    OptionalNode node;
    get(body, node);
    if (!body.ok()) break;
    v.nodes.push_back(std::move(node));
  }
  r.merge(body);
}

void put(Writer& w, const HpkeCiphertext& v) {
  w.vec(v.kem_output);
  w.vec(v.ciphertext);
}
void get(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.vec();
  v.ciphertext = r.vec();
}

void put(Writer& w, const UpdatePath& v) {
  put(w, v.leaf_node);
  put_list(w, v.nodes);
}
void get(Reader& r, UpdatePath& v) {
  get(r, v.leaf_node);
  get_list(r, v.nodes);
}

// Type 1 carries only an id; the other form carries usage, group id and epoch. The nonce ends
// both. Reading accepts types 1 and 2, and a usage from 1 to 3.
void put(Writer& w, const PreSharedKeyID& v) {
  w.u8(v.psk_type);
  if (v.psk_type == 1) {
    w.vec(v.psk_id);
  } else {
    w.u8(v.usage);
    w.vec(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.vec(v.psk_nonce);
}
void get(Reader& r, PreSharedKeyID& v) {
  v.psk_type = r.u8();
  if (v.psk_type == 1) {
    v.psk_id = r.vec();
  } else if (v.psk_type == 2) {
    v.usage = r.u8();
    if (v.usage < 1 || v.usage > 3) r.fail();
    v.psk_group_id = r.vec();
    v.psk_epoch = r.u64();
  } else {
    r.fail();
  }
  v.psk_nonce = r.vec();
}

void put(Writer& w, const Proposal& v) {
  // The wire tag is the variant index plus one, so the order of the alternatives is part of the
  // format. RemoveProposal has index 2 and is written as 3, which is case 3 in get. Inserting an
  // alternative in the middle would renumber those after it.
  w.u16(static_cast<std::uint16_t>(v.index() + 1));
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AddProposal>) put(w, p.key_package);
        else if constexpr (std::is_same_v<T, UpdateProposal>) put(w, p.leaf_node);
        else if constexpr (std::is_same_v<T, RemoveProposal>) w.u32(p.removed);
        else if constexpr (std::is_same_v<T, PreSharedKeyProposal>) put(w, p.psk);
        else if constexpr (std::is_same_v<T, ReInitProposal>) {
          w.vec(p.group_id);
          w.u16(p.version);
          w.u16(p.cipher_suite);
          put_list(w, p.extensions);
        } else if constexpr (std::is_same_v<T, ExternalInitProposal>) w.vec(p.kem_output);
        else put_list(w, p.extensions);
      },
      v);
}
// The case numbers must follow the variant order that put relies on. The last branch in put has no
// type test, so a new alternative needs its own branch there and a case here.
void get(Reader& r, Proposal& v) {
  switch (r.u16()) {
    case 1: { AddProposal p; get(r, p.key_package); v = std::move(p); break; }
    case 2: { UpdateProposal p; get(r, p.leaf_node); v = std::move(p); break; }
    case 3: v = RemoveProposal{r.u32()}; break;
    case 4: { PreSharedKeyProposal p; get(r, p.psk); v = std::move(p); break; }
    case 5: {
      ReInitProposal p;
      p.group_id = r.vec();
      p.version = r.u16();
      p.cipher_suite = r.u16();
      get_list(r, p.extensions);
      v = std::move(p);
      break;
    }
    case 6: v = ExternalInitProposal{r.vec()}; break;
    case 7: { GroupContextExtensionsProposal p; get_list(r, p.extensions); v = std::move(p); break; }
    default: r.fail();
  }
}

void put(Writer& w, const Commit& v) {
  put_list(w, v.proposals);
  if (v.path) {
    w.u8(1);
    put(w, *v.path);
  } else {
    w.u8(0);
  }
}
void get(Reader& r, Commit& v) {
  get_list(r, v.proposals);
  if (r.optional_present()) {
    UpdatePath p;
    get(r, p);
    v.path = std::move(p);
  } else {
    // Resetting keeps a reused Commit from holding on to the path of an earlier decode.
    v.path.reset();
  }
}

void put(Writer& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  // Only these two sender types carry an index. Reading sets it to 0 for the others, so no stale
  // index remains.
  if (v.type == SenderType::member || v.type == SenderType::external) w.u32(v.index);
}
void get(Reader& r, Sender& v) {
  const auto t = r.u8();
  // The range is checked before the cast, and the early return leaves v untouched when the type is
  // unknown.
  if (t < 1 || t > 4) {
    r.fail();
    return;
  }
  v.type = static_cast<SenderType>(t);
  v.index = (t == 1 || t == 2) ? r.u32() : 0;
}

void put(Writer& w, const FramedContent& v) {
  w.vec(v.group_id);
  w.u64(v.epoch);
  put(w, v.sender);
  w.vec(v.authenticated_data);
  // The type byte is derived from the body's active alternative, so the two cannot disagree. Get
  // maps 1 to application bytes, 2 to a proposal and 3 to a commit.
  w.u8(static_cast<std::uint8_t>(v.content_type()));
  if (const auto* app = std::get_if<Bytes>(&v.body)) w.vec(*app);
  else if (const auto* prop = std::get_if<Proposal>(&v.body)) put(w, *prop);
  else put(w, std::get<Commit>(v.body));
}
void get(Reader& r, FramedContent& v) {
  v.group_id = r.vec();
  v.epoch = r.u64();
  get(r, v.sender);
  v.authenticated_data = r.vec();
  switch (r.u8()) {
    case 1: v.body = r.vec(); break;
    case 2: { Proposal p; get(r, p); v.body = std::move(p); break; }
    case 3: { Commit c; get(r, c); v.body = std::move(c); break; }
    default: r.fail();
  }
}

// The content type is not part of these bytes. The caller passes it in, because only a commit has
// a confirmation tag and the layout cannot be parsed without knowing that.
void put(Writer& w, const FramedContentAuthData& v, ContentType type) {
  w.vec(v.signature);
  if (type == ContentType::commit) w.vec(v.confirmation_tag);
}
void get(Reader& r, FramedContentAuthData& v, ContentType type) {
  v.signature = r.vec();
  if (type == ContentType::commit) v.confirmation_tag = r.vec();
}

void put(Writer& w, const PublicMessage& v) {
  put(w, v.content);
  put(w, v.auth, v.content.content_type());
  if (v.content.sender.type == SenderType::member) w.vec(v.membership_tag);
}
void get(Reader& r, PublicMessage& v) {
  get(r, v.content);
  // The content type decides how the auth data is laid out. After a failed read the body may not
  // match the input, so parsing stops here.
  if (!r.ok()) return;
  get(r, v.auth, v.content.content_type());
  // Only messages from members carry a membership tag, so the sender must have been decoded by
  // now.
  if (v.content.sender.type == SenderType::member) v.membership_tag = r.vec();
}

void put(Writer& w, const PrivateMessage& v) {
  w.vec(v.group_id);
  w.u64(v.epoch);
  w.u8(static_cast<std::uint8_t>(v.content_type));
  w.vec(v.authenticated_data);
  w.vec(v.encrypted_sender_data);
  w.vec(v.ciphertext);
}
void get(Reader& r, PrivateMessage& v) {
  v.group_id = r.vec();
  v.epoch = r.u64();
  const auto t = r.u8();
  if (t < 1 || t > 3) r.fail();
  v.content_type = static_cast<ContentType>(t);
  v.authenticated_data = r.vec();
  v.encrypted_sender_data = r.vec();
  v.ciphertext = r.vec();
}

// group_info_tbs embeds these bytes, so a change of order here also changes what a GroupInfo
// signature covers.
void put(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.vec(v.group_id);
  w.u64(v.epoch);
  w.vec(v.tree_hash);
  w.vec(v.confirmed_transcript_hash);
  put_list(w, v.extensions);
}
void get(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.vec();
  v.epoch = r.u64();
  v.tree_hash = r.vec();
  v.confirmed_transcript_hash = r.vec();
  get_list(r, v.extensions);
}

// Covers all fields but the signature, including the signer's leaf index. As with key packages,
// put appends the signature to these same bytes.
Bytes group_info_tbs(const GroupInfo& v) {
  Writer w;
  put(w, v.group_context);
  put_list(w, v.extensions);
  w.vec(v.confirmation_tag);
  w.u32(v.signer);
  return w.take();
}
void put(Writer& w, const GroupInfo& v) {
  w.raw(group_info_tbs(v));
  w.vec(v.signature);
}
void get(Reader& r, GroupInfo& v) {
  get(r, v.group_context);
  get_list(r, v.extensions);
  v.confirmation_tag = r.vec();
  v.signer = r.u32();
  v.signature = r.vec();
}

void put(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  put_list(w, v.secrets);
  w.vec(v.encrypted_group_info);
}
void get(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  get_list(r, v.secrets);
  v.encrypted_group_info = r.vec();
}

void put(Writer& w, const GroupSecrets& v) {
  w.vec(v.joiner_secret);
  if (v.path_secret) {
    w.u8(1);
    w.vec(*v.path_secret);
  } else {
    w.u8(0);
  }
  put_list(w, v.psks);
}
void get(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.vec();
  if (r.optional_present()) v.path_secret = r.vec();
  else v.path_secret.reset();
  get_list(r, v.psks);
}

void put(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(static_cast<std::uint16_t>(v.wire_format()));
  // The body follows the wire format directly with no length around it, so get has to pick the
  // type from the wire format alone.
  std::visit([&](const auto& body) { put(w, body); }, v.body);
}
void get(Reader& r, MlsMessage& v) {
  // The version is stored without being checked; decode_mls_message tests it before decoding
  // starts.
  v.version = r.u16();
  switch (r.u16()) {
    case 1: { PublicMessage m; get(r, m); v.body = std::move(m); break; }
    case 2: { PrivateMessage m; get(r, m); v.body = std::move(m); break; }
    case 3: { Welcome m; get(r, m); v.body = std::move(m); break; }
    case 4: { GroupInfo m; get(r, m); v.body = std::move(m); break; }
    case 5: { KeyPackage m; get(r, m); v.body = std::move(m); break; }
    default: r.fail();
  }
}

Result<MlsMessage> decode_mls_message(BytesView bytes) {
  // Looks at the big-endian version before parsing, so that input starting 0, 2 reports
  // unsupported_version and not a decoding error. Input shorter than two bytes skips the test and
  // goes to the decoder.
  if (bytes.size() >= 2 && (bytes[0] != 0 || bytes[1] != 1))
    return fail(Errc::unsupported_version, "MLS protocol version is not 1.0");
  return decode<MlsMessage>(bytes);
}

Result<RatchetTree> decode_ratchet_tree(BytesView bytes) { return decode<RatchetTree>(bytes); }

// Expects a KeyPackage on its own, without the version and wire format that MlsMessage puts in
// front.
Result<KeyPackage> decode_key_package(BytesView bare) { return decode<KeyPackage>(bare); }

// Hashes the complete encoding and not the tbs form, so signing the same contents again can give a
// different reference.
Bytes key_package_ref(const KeyPackage& kp) { return ref_hash("MLS 1.0 KeyPackage Reference", encode(kp)); }

// Returns the first match, or null when there is none. The pointer refers into the list and dies
// with it or when its storage moves.
const Extension* find_extension(const std::vector<Extension>& list, std::uint16_t type) {
  for (const auto& e : list)
    if (e.type == type) return &e;
  return nullptr;
}

}  // namespace mls
