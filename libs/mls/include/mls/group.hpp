#pragma once
// Groups: creation with an add-only commit and its Welcome, application messages, processing of
// received messages (handshake messages are authenticated and reported, never applied).
#include <functional>
#include <memory>

#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/storage.hpp"

namespace mls {

struct GroupConfig {
  std::uint32_t out_of_order_tolerance = 5;
  std::uint32_t maximum_forward_distance = 1000;
  std::uint32_t padding_block = 0;  // 0: no padding
  bool ratchet_tree_in_welcome = true;
  // Lifetime of the creator's own leaf, as for key packages.
  std::uint64_t leaf_lifetime_seconds = kDefaultKeyPackageLifetime;
  std::uint64_t leaf_backdate_seconds = kDefaultKeyPackageBackdate;
};

struct Member {
  std::uint32_t leaf_index = 0;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

struct ProcessedMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint32_t sender_leaf = 0;
  Credential sender_credential;
  Bytes sender_signature_key;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  SecretBytes application_data;  // empty unless content_type is application
};

struct PendingCommit {
  Bytes commit_message;  // MLSMessage(PublicMessage); never needs to be sent in a two-member group
  MlsMessage welcome;
};

class StagedWelcome;

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // none when absent; storage_corrupt when the stored value does not read back.
  static Result<std::optional<Group>> load(const Storage& storage, BytesView group_id);
  static Result<Group> create(Storage& storage, BytesView group_id, const Signer& signer, Credential credential,
                              const GroupConfig& config, std::uint64_t now_unix);
  // Add proposals by value, no UpdatePath; nothing is stored until merge_pending_commit.
  Result<std::reference_wrapper<const PendingCommit>> add_members(const Signer& signer,
                                                                   std::span<const KeyPackage> key_packages);
  Result<void> merge_pending_commit(Storage& storage);
  // MLSMessage(PrivateMessage) bytes; the ratchet state is stored before the bytes are returned.
  Result<Bytes> create_application_message(Storage& storage, const Signer& signer, BytesView plaintext,
                                           BytesView authenticated_data = {});
  // PublicMessage or PrivateMessage of this group. State changes are stored only on success.
  Result<ProcessedMessage> process_message(Storage& storage, const MlsMessage& message);
  static Result<bool> erase(Storage& storage, BytesView group_id);

  BytesView group_id() const;
  std::uint64_t epoch() const;
  std::uint32_t own_leaf_index() const;
  std::vector<Member> members() const;  // leaf order, non-blank leaves
  std::size_t member_count() const;
  Result<SecretBytes> export_secret(std::string_view label, BytesView context, std::size_t length) const;
  BytesView epoch_authenticator() const;

  struct State;

 private:
  friend class StagedWelcome;
  friend struct GroupTestAccess;  // tests only: handshake messages the library never sends itself
  explicit Group(std::unique_ptr<State> state);
  Result<Bytes> send_private(Storage& storage, const Signer& signer, std::variant<Bytes, Proposal, Commit> body,
                             BytesView authenticated_data, BytesView confirmation_tag);
  Result<void> save(Storage& storage) const;
  std::unique_ptr<State> state_;
  std::unique_ptr<PendingCommit> pending_;
  std::unique_ptr<State> pending_state_;
};

class StagedWelcome {
 public:
  StagedWelcome(StagedWelcome&&) noexcept;
  StagedWelcome& operator=(StagedWelcome&&) noexcept;
  ~StagedWelcome();

  // Finds our key package by its reference in storage, refuses PSKs, checks the tree, the
  // GroupInfo signature and the confirmation tag. Stores nothing.
  static Result<StagedWelcome> stage(const Storage& storage, const MlsMessage& welcome, const GroupConfig& config,
                                     const RatchetTree* supplied_tree = nullptr);
  BytesView group_id() const;
  std::uint64_t epoch() const;
  std::vector<Member> members() const;
  // Writes the group and erases the key-package entry that the Welcome used.
  Result<Group> install(Storage& storage) &&;

 private:
  StagedWelcome() = default;
  std::unique_ptr<Group::State> state_;
  Bytes key_package_ref_;
};

namespace detail {
// The first steps of a join, also run on their own by the interop vectors whose Welcomes carry no
// ratchet tree: finds our key package, opens the group secrets (refusing PSKs) and the GroupInfo.
struct OpenedWelcome {
  StoredKeyPackage key_package;
  Bytes key_package_ref;
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  GroupInfo group_info;
};
Result<OpenedWelcome> open_welcome(const Storage& storage, const Welcome& welcome);
Result<void> verify_group_info(const GroupInfo& group_info, BytesView signer_key);
// The joined epoch's secrets, once the GroupInfo's confirmation tag verifies (compared in constant time).
Result<EpochSecrets> joined_epoch_secrets(BytesView joiner_secret, const GroupInfo& group_info);
}  // namespace detail

}  // namespace mls
