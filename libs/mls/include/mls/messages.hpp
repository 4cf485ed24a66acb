/*
 * These are plain value types for messages, each paired with a put and a get overload that handle
 * one field group and call one another for nested structures. The encode and decode templates
 * drive those overloads through a Writer or a Reader. The get overloads return nothing, so a
 * failed read is recorded in the Reader and decode judges it once at the end. Several variants
 * derive their wire code from the position of the active alternative, which makes the order of
 * alternatives part of the format.
 */
#pragma once
// The RFC 9420 wire structures and their exact encodings. Decoders accept exactly one value with
// no bytes left over and refuse unknown enum values; they never read past the input.
#include <optional>
#include <variant>

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "mls/types.hpp"

namespace mls {

// The type stays a raw number and the data opaque, so an extension whose type has no constant here
// can still be held and compared.
struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// The type decides which of the two payload fields has meaning, but equality compares both, so a
// leftover value in the unused field makes two credentials differ.
struct Credential {
  CredentialType type = CredentialType::basic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509 (decoded only, never accepted)
  bool operator==(const Credential&) const = default;
};

// The lists hold raw numbers instead of enums, so they can carry codes that no enum here names.
// Equality depends on the order of entries as well as on their values.
struct Capabilities {
  std::vector<std::uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  bool operator==(const Capabilities&) const = default;
};

// Both ends are Unix seconds. With the default options and now = 10,000,000, not_before is
// 9,996,400 and not_after is 17,257,600, a range of 7,261,200, which equals the default policy's
// limit.
struct Lifetime {
  std::uint64_t not_before = 0, not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// The source selects the variable part: a lifetime for key_package, a parent hash for commit, and
// neither for update. Set the source together with its field.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  Lifetime lifetime;  // source key_package
  Bytes parent_hash;  // source commit
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

// Two signatures are involved: the one inside leaf_node covers the leaf, and the outer one covers
// the package. The init key and the leaf's encryption key must differ, which validate_key_package
// checks.
struct KeyPackage {
  std::uint16_t version = kMls10;
  std::uint16_t cipher_suite = kSuite1;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

// The unmerged leaves are leaf indices, not node indices. They name members below this node that
// do not hold its private key, so encrypting to the node must also address them separately.
struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};
using Node = std::variant<LeafNode, ParentNode>;
using OptionalNode = std::optional<Node>;

// There is one ciphertext for each node in the resolution of the matching copath child, in
// resolution order, so a receiver finds its own by position.
struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

// The psk_type chooses between psk_id and the usage, group and epoch fields; psk_nonce belongs to
// both kinds.
struct PreSharedKeyID {
  std::uint8_t psk_type = 1;  // 1 external, 2 resumption
  Bytes psk_id;               // external
  std::uint8_t usage = 1;     // resumption
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyID&) const = default;
};

// Each proposal has its own struct, even around a single field, so the Proposal variant can tell
// the kinds apart by type.
struct AddProposal { KeyPackage key_package; bool operator==(const AddProposal&) const = default; };
struct UpdateProposal { LeafNode leaf_node; bool operator==(const UpdateProposal&) const = default; };
struct RemoveProposal { std::uint32_t removed = 0; bool operator==(const RemoveProposal&) const = default; };
struct PreSharedKeyProposal { PreSharedKeyID psk; bool operator==(const PreSharedKeyProposal&) const = default; };
struct ReInitProposal {
  Bytes group_id;
  std::uint16_t version = kMls10;
  std::uint16_t cipher_suite = kSuite1;
  std::vector<Extension> extensions;
  bool operator==(const ReInitProposal&) const = default;
};
struct ExternalInitProposal { Bytes kem_output; bool operator==(const ExternalInitProposal&) const = default; };
struct GroupContextExtensionsProposal {
  std::vector<Extension> extensions;
  bool operator==(const GroupContextExtensionsProposal&) const = default;
};
// Alternative index + 1 is the ProposalType.
using Proposal = std::variant<AddProposal, UpdateProposal, RemoveProposal, PreSharedKeyProposal, ReInitProposal,
                              ExternalInitProposal, GroupContextExtensionsProposal>;

// The wrapper keeps a reference distinct from a proposal carried by value, so ProposalOrRef shows
// which one a commit holds.
struct ProposalRef { Bytes ref; bool operator==(const ProposalRef&) const = default; };
using ProposalOrRef = std::variant<Proposal, ProposalRef>;

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

// The index is a leaf index for a member and a position among the external senders for an external
// one; the new_member types carry no index on the wire.
struct Sender {
  SenderType type = SenderType::member;
  std::uint32_t index = 0;  // leaf_index or sender_index
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // Bytes = application data; alternative index + 1 is the ContentType.
  std::variant<Bytes, Proposal, Commit> body;
  // A Commit sits at index 2 and so gives 3, ContentType::commit. Reordering the alternatives or
  // renumbering the enum alone would mislabel content.
  ContentType content_type() const { return static_cast<ContentType>(body.index() + 1); }
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

// The group, epoch and content type stay readable so that a receiver can pick the epoch's secrets
// before decrypting. The sender data has to be opened first, with a key that sender_data_key_nonce
// derives from the ciphertext, because it tells whose ratchet to use.
struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

// This is an input to joiner_secret and derive_epoch_secrets, so members reach the same keys only
// when they agree on each field, including the order of extensions.
struct GroupContext {
  std::uint16_t version = kMls10;
  std::uint16_t cipher_suite = kSuite1;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  bool operator==(const GroupContext&) const = default;
};

// These extensions are separate from those inside group_context; the ratchet tree travels here.
// The signer is the leaf index whose signature key verifies the signature.
struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

// A joiner looks for the entry whose new_member matches its own KeyPackageRef and decrypts it into
// GroupSecrets. The joiner secret then leads to the welcome secret, whose key and nonce open
// encrypted_group_info.
struct Welcome {
  std::uint16_t cipher_suite = kSuite1;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

// An absent path_secret differs from an empty one: it means the commit gave this joiner no path
// secret.
struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyID> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct MlsMessage {
  std::uint16_t version = kMls10;
  // Alternative index + 1 is the WireFormat.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  // A GroupInfo is at index 3 and so gives 4, WireFormat::group_info; the variant order must
  // follow the enum.
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  bool operator==(const MlsMessage&) const = default;
};

// Largest ratchet tree accepted (16,384 leaves). A blank node costs one byte on the wire but a
// full node object in memory, so the count is bounded while decoding.
inline constexpr std::size_t kMaxTreeNodes = (1u << 15) - 1;

// Ratchet tree in its extension form: node array, blank nodes as nullopt, trailing blanks cut.
struct RatchetTree {
  // Leaf i is stored at index 2i, so leaf 3 is at 6. A full tree of n leaves has 2n - 1 nodes,
  // hence 32,767 for 16,384 leaves. With trailing blanks cut, the size alone does not give the
  // full width; PublicTree::from_extension pads it back.
  std::vector<OptionalNode> nodes;
  bool operator==(const RatchetTree&) const = default;
};

// Field writers and readers (building blocks for the structures that embed them).
void put(Writer&, const Extension&);
void put(Writer&, const Credential&);
void put(Writer&, const Capabilities&);
void put(Writer&, const LeafNode&);
void put(Writer&, const KeyPackage&);
void put(Writer&, const ParentNode&);
void put(Writer&, const OptionalNode&);
void put(Writer&, const HpkeCiphertext&);
void put(Writer&, const UpdatePath&);
void put(Writer&, const PreSharedKeyID&);
void put(Writer&, const Proposal&);
void put(Writer&, const Commit&);
void put(Writer&, const Sender&);
void put(Writer&, const FramedContent&);
// The content type is passed in because the auth data does not itself encode whether a
// confirmation tag follows; get needs the same argument to stay in step.
void put(Writer&, const FramedContentAuthData&, ContentType);
void put(Writer&, const PublicMessage&);
void put(Writer&, const PrivateMessage&);
void put(Writer&, const GroupContext&);
void put(Writer&, const GroupInfo&);
void put(Writer&, const Welcome&);
void put(Writer&, const GroupSecrets&);
void put(Writer&, const MlsMessage&);
void put(Writer&, const RatchetTree&);

void get(Reader&, Extension&);
void get(Reader&, Credential&);
void get(Reader&, Capabilities&);
void get(Reader&, LeafNode&);
void get(Reader&, KeyPackage&);
void get(Reader&, ParentNode&);
void get(Reader&, OptionalNode&);
void get(Reader&, HpkeCiphertext&);
void get(Reader&, UpdatePath&);
void get(Reader&, PreSharedKeyID&);
void get(Reader&, Proposal&);
void get(Reader&, Commit&);
void get(Reader&, Sender&);
void get(Reader&, FramedContent&);
void get(Reader&, FramedContentAuthData&, ContentType);
void get(Reader&, PublicMessage&);
void get(Reader&, PrivateMessage&);
void get(Reader&, GroupContext&);
void get(Reader&, GroupInfo&);
void get(Reader&, Welcome&);
void get(Reader&, GroupSecrets&);
void get(Reader&, MlsMessage&);
void get(Reader&, RatchetTree&);

template <class T>
Bytes encode(const T& value) {
  Writer w;
  // The unqualified call is resolved by argument type, so a new structure needs only a put
  // overload in this namespace to work with encode.
  put(w, value);
  return w.take();
}

// Exactly one value, nothing left over; otherwise Errc::malformed.
template <class T>
Result<T> decode(BytesView bytes) {
  Reader r(bytes);
  T value{};
  get(r, value);
  // This is the one place where a failed get surfaces. A partly filled value is dropped here, and
  // so is a complete value followed by even one extra byte.
  if (!r.finished()) return fail(Errc::malformed, "structure does not decode exactly");
  return value;
}

// MLSMessage with version mls10 (other versions: unsupported_version).
Result<MlsMessage> decode_mls_message(BytesView bytes);
Result<RatchetTree> decode_ratchet_tree(BytesView bytes);
// The bare KeyPackage form in which packages travel (bytes 0-1 version, 2-3 cipher suite).
Result<KeyPackage> decode_key_package(BytesView bare);

// Signed parts.
Bytes leaf_node_tbs(const LeafNode&, BytesView group_id, std::uint32_t leaf_index);
Bytes key_package_tbs(const KeyPackage&);
Bytes group_info_tbs(const GroupInfo&);
Bytes key_package_ref(const KeyPackage&);
const Extension* find_extension(const std::vector<Extension>&, std::uint16_t type);

}  // namespace mls
