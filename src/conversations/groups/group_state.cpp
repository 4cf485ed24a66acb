/*
 * Holds each group's signed membership on this device and decides how it may change.
 * Administrators create and update snapshots, received snapshots pass through one state machine
 * that stores, applies, refuses or freezes, and sends and received texts are authorized against
 * the result. A group must be joined and not frozen to carry texts. Reads and writes go through a
 * source that is either the store itself or a batch, so the same rules serve a direct commit and a
 * larger transaction. Each group has a state record and an entry in one index per local device,
 * and the two are first written together.
 */
#include "src/conversations/groups/group_state.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "src/address_book/safety_number.hpp"
#include "src/conversations/record_nonces.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/device_signatures.hpp"
#include "src/records/record_json.hpp"
#include "src/records/record_json_extra.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::groups {

using brisel::Err;
using brisel::SecretBytes;
using secure_store::kGroupsScope;

namespace {

// Built on first use and then shared; C++ guarantees that a function-local static is initialised
// once even with several threads calling.
const CredentialVerifier& state_verifier() {
  static const CredentialVerifier verify = identity_credential_verifier();
  return verify;
}

secure_store::LocalContext local_of(const AddressBook& book) { return {book.identity_id, book.device_id}; }

// Orders by identity and then by device, so the member list that gets signed does not depend on
// the order in which contacts were picked.
bool member_before(const GroupMember& a, const GroupMember& b) {
  return std::tie(a.identity_id, a.device_id) < std::tie(b.identity_id, b.device_id);
}

bool is_this_device(const AddressBook& book, std::string_view identity_id, std::string_view device_id) {
  return identity_id == book.identity_id && device_id == book.device_id;
}

GroupResult<SecretBytes> encoded_secret(const GroupResult<records::EncodedRecord>& encoded) {
  if (!encoded) return Err(encoded.error());
  return SecretBytes(encoded->bytes());
}

// Used when a group first appears. Both records are encoded before the one write, so neither an
// encoding fault nor a failed commit leaves an index entry without its state.
GroupResult<void> write_index_and_state(GroupSource source, const AddressBook& book, const GroupIndex& index,
                                        const GroupRecord& record) {
  auto index_id = group_index_record_id(book);
  if (!index_id) return Err(index_id.error());
  auto state_id = group_state_record_id(book, record.membership.body.group_id);
  if (!state_id) return Err(state_id.error());
  auto index_bytes = encoded_secret(encode_group_index(index));
  if (!index_bytes) return Err(index_bytes.error());
  auto state_bytes = encoded_secret(encode_group_record(record));
  if (!state_bytes) return Err(state_bytes.error());
  std::vector<secure_store::ExtensionWrite> writes;
  writes.push_back({*index_id, std::move(*index_bytes)});
  writes.push_back({*state_id, std::move(*state_bytes)});
  return source.write(kGroupsScope, std::move(writes));
}

// Returns the index with the group added but writes nothing. The caller must know the group is not
// there yet, because a duplicate entry would make load_group_index refuse the whole index
// afterwards.
GroupResult<GroupIndex> index_with(GroupSource source, const AddressBook& book, std::string_view group_id) {
  auto index = load_group_index(source, book);
  if (!index) return Err(index.error());
  // Checked before adding, so the last free place can still be taken and the stored index never
  // passes the limit that loading enforces.
  if (index->groups.size() >= kMaxLocalGroups) return Err(std::string(text::kLimitReached));
  index->groups.emplace_back(group_id);
  return std::move(*index);
}

}  // namespace

// ---- batch ----

GroupResult<std::optional<SecretBytes>> ExtensionUpdateBatch::read(std::string_view scope, std::string_view id) const {
  // Staged values hide stored ones, so later steps of a transaction see what earlier steps
  // changed.
  if (auto it = staged_.find({std::string(scope), std::string(id)}); it != staged_.end()) {
    // A staged deletion reads as absent; falling through to the store would bring the old record
    // back.
    if (!it->second) return std::optional<SecretBytes>{};
    // Cloned because the batch still needs its own bytes for the commit.
    return std::optional<SecretBytes>{it->second->clone()};
  }
  auto stored = secure_store::read_extension_record(*store_, scope, id);
  if (!stored) return Err(stored.error());
  return std::move(*stored);
}

void ExtensionUpdateBatch::stage_upsert(std::string_view scope, std::string_view id, SecretBytes bytes) {
  // Assignment destroys the earlier value, and a destroyed SecretBytes wipes itself.
  staged_[{std::string(scope), std::string(id)}] = std::move(bytes);
}

void ExtensionUpdateBatch::stage_delete(std::string_view scope, std::string_view id) {
  // The entry stays in the map with no value, which is what tells a deletion from a record that
  // was never touched.
  staged_[{std::string(scope), std::string(id)}] = std::nullopt;
}

// Turns the staged entries into one update per scope. This needs entries of one scope to follow
// each other: (A,1), (A,2), (B,1) become two updates, with A holding two changes.
std::vector<secure_store::ExtensionUpdate> group_updates_by_scope(ExtensionUpdateBatch& batch) {
  std::vector<secure_store::ExtensionUpdate> out;
  for (auto& [key, value] : batch.staged_) {
    if (out.empty() || out.back().scope != key.first) out.push_back(secure_store::ExtensionUpdate{key.first, {}, {}});
    if (value) {
      out.back().writes.push_back({key.second, std::move(*value)});
    } else {
      out.back().removals.push_back(key.second);
    }
  }
  // The values were moved out above, so the batch is emptied and can be filled again without stale
  // entries.
  batch.staged_.clear();
  return out;
}

GroupResult<void> commit_group_updates(secure_store::SecureStore& store,
                                       std::vector<secure_store::ExtensionUpdate>& updates) {
  // A batch that staged nothing is a success and does not touch the store.
  if (updates.empty()) return {};
  auto r = secure_store::commit_extension_updates(store, updates);
  if (!r) return Err(r.error());
  return {};
}

GroupResult<std::optional<SecretBytes>> GroupSource::read(std::string_view scope, std::string_view id) const {
  if (batch_) return batch_->read(scope, id);
  auto stored = secure_store::read_extension_record(*store_, scope, id);
  if (!stored) return Err(stored.error());
  return std::move(*stored);
}

// The effect depends on the source: with a batch the writes are only staged and are lost if the
// caller drops it, while without one they are committed before this returns. State code must
// therefore finish its checks before it calls this.
GroupResult<void> GroupSource::write(std::string_view scope, std::vector<secure_store::ExtensionWrite> writes) const {
  if (batch_) {
    for (auto& w : writes) batch_->stage_upsert(scope, w.id, std::move(w.data));
    return {};
  }
  const secure_store::ExtensionUpdate update{std::string(scope), std::move(writes), {}};
  auto r = secure_store::commit_extension_updates(*store_, std::span(&update, 1));
  if (!r) return Err(r.error());
  return {};
}

// ---- membership ----

GroupMember member_from_credential(const DeviceCredential& credential) {
  return GroupMember{credential.body.identity_id, credential.body.device_id, credential};
}

// Verifies as well as hashes, so a membership whose signature does not hold gives an error and no
// digest.
GroupResult<std::string> group_membership_digest(const SignedGroupMembership& m) {
  return membership_digest(m, state_verifier());
}

// Checks a snapshot against what this device knows now: the signature, one device per account, a
// verified contact and an accepted roster for each member, and group capability. The answer can
// change over time for the same snapshot, so it is asked again at each use and not stored.
GroupResult<void> check_group_participants(const SignedGroupMembership& m, const AddressBook& book,
                                           const GroupDirectory& capable) {
  if (auto v = secure_store::verify_group_membership(m, state_verifier()); !v) return Err(v.error());
  std::set<std::string_view> identities;
  for (const auto& member : m.body.members) {
    // The set is keyed by identity alone, so two different devices of one account are refused just
    // like a repeated entry.
    if (!identities.insert(member.identity_id).second) {
      return Err(std::string("Groups currently support one device per account."));
    }
    const SignedDeviceRoster* roster = nullptr;
    // This account is not looked up among the contacts; its roster comes from the address book
    // itself.
    if (member.identity_id == book.identity_id) {
      if (!book.device_roster) return Err(std::string("The local signed device roster is unavailable."));
      roster = &*book.device_roster;
    } else {
      const SavedContact* found = nullptr;
      for (const auto& c : book.contacts) {
        if (c.zantle_address == member.identity_id && contact_is_verified(book.identity_id, c)) {
          found = &c;
          break;
        }
      }
      if (!found) return Err(std::string("Every group participant must be an explicitly verified contact."));
      if (!found->peer_roster) return Err(std::string("A group participant has no accepted signed roster."));
      roster = &*found->peer_roster;
    }
    constexpr std::string_view kRevoked = "A group participant is revoked or absent from the accepted roster.";
    if (auto r = require_messaging_roster(member.identity_id, *roster); !r) return Err(r.error());
    auto valid = verify_signed_device_roster(member.identity_id, *roster);
    if (!valid) return Err(valid.error());
    // Two failures are told apart: an error means the roster could not be checked, false means it
    // was checked and did not hold.
    if (!*valid) return Err(std::string(kRevoked));
    // The credential must be equal as a whole. A device that kept its ID but was given a new
    // credential does not match a membership signed with the old one.
    const bool listed = std::any_of(roster->body.devices.begin(), roster->body.devices.end(), [&](const auto& e) {
      return !e.revoked_at_revision && e.credential == member.credential;
    });
    if (!listed) return Err(std::string(kRevoked));
    // The directory is built from contacts and so need not list this device. Its roster entry was
    // still checked above.
    if (is_this_device(book, member.identity_id, member.device_id)) continue;
    if (!capable.contains({member.identity_id, member.device_id})) {
      return Err(std::string("Every group device needs confirmed group capability in its current pair context."));
    }
  }
  return {};
}

// Produces a snapshot signed by this device as administrator. It passes the same checks a receiver
// applies before it is returned, so a bad selection fails here and not on the other devices.
GroupResult<SignedGroupMembership> sign_group_membership(const AddressBook& book, std::string_view group_id,
                                                         std::uint64_t epoch, std::string_view title,
                                                         std::vector<GroupMember> members,
                                                         const GroupDirectory& capable) {
  if (!book.device_credential) return Err(std::string("This device has no group signing credential."));
  // The administrator has to be a member, so the local device is added when the caller left it out
  // and is not doubled when it is there.
  if (!secure_store::membership_has_device(members, book.identity_id, book.device_id)) {
    members.push_back(member_from_credential(*book.device_credential));
  }
  // Must come before encoding, since the signature covers the members in this order.
  std::stable_sort(members.begin(), members.end(), member_before);
  SignedGroupMembership m;
  m.body = GroupMembershipBody{1,       std::string(group_id), epoch,     std::string(title), book.identity_id,
                               book.device_id, *book.device_credential, std::move(members)};
  auto body = encode_group_membership_body(m.body);
  if (!body) return Err(body.error());
  // The signature covers the encoded body under its own label, so any change to title, epoch or
  // members afterwards makes it invalid.
  auto signature = sign_as_authorized_device(book.identity_id, book.device_keypair.view(), *book.device_credential,
                                             body->bytes(), kGroupMembershipSignatureLabel);
  if (!signature) return Err(signature.error());
  m.signature = std::move(*signature);
  if (auto v = secure_store::verify_group_membership(m, state_verifier()); !v) return Err(v.error());
  if (auto c = check_group_participants(m, book, capable); !c) return Err(c.error());
  return m;
}

// ---- records ----

GroupResult<std::string> group_owner_tag(const AddressBook& book) {
  // Record names are derived from this pair, so an empty half is refused before it can name a
  // record.
  if (book.identity_id.empty() || book.device_id.empty()) {
    return Err(std::string("A group requires a local identity and device."));
  }
  auto tag = records::owner_digest_hex(book.identity_id, book.device_id);
  if (!tag) return Err(std::string("The group owner is invalid."));
  return std::move(*tag);
}

GroupResult<std::string> group_index_record_id(const AddressBook& book) {
  auto tag = group_owner_tag(book);
  if (!tag) return Err(tag.error());
  return "index-" + *tag;
}

// The name is "state-", the owner tag, "-" and the group ID. The ID is validated first because it
// becomes part of a record name, and the tag keeps two local accounts in the same group apart.
GroupResult<std::string> group_state_record_id(const AddressBook& book, std::string_view group_id) {
  if (auto c = validate_group_id(group_id); !c) return Err(c.error());
  auto tag = group_owner_tag(book);
  if (!tag) return Err(tag.error());
  return "state-" + *tag + "-" + std::string(group_id);
}

// No stored index means no groups yet and is not an error. A stored one is checked in full on each
// load, so callers can rely on the count limit and on unique, valid IDs.
GroupResult<GroupIndex> load_group_index(GroupSource source, const AddressBook& book) {
  auto id = group_index_record_id(book);
  if (!id) return Err(id.error());
  auto bytes = source.read(kGroupsScope, *id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return GroupIndex{1, {}};
  auto index = records::decode_record_json<GroupIndex>((*bytes)->view());
  if (!index) return Err(std::string("The encrypted group index is invalid."));
  if (index->version != 1 || index->groups.size() > kMaxLocalGroups) {
    return Err(std::string("The group index exceeds supported limits."));
  }
  std::set<std::string_view> seen;
  for (const auto& g : index->groups) {
    if (auto c = validate_group_id(g); !c) return Err(c.error());
    if (!seen.insert(g).second) return Err(std::string("The group index contains duplicate identifiers."));
  }
  return std::move(*index);
}

GroupResult<std::optional<GroupRecord>> load_group_state(GroupSource source, const AddressBook& book,
                                                         std::string_view group_id) {
  // The owner and the group id are checked here for the group code's own texts.
  if (auto id = group_state_record_id(book, group_id); !id) return Err(id.error());
  // The loader reads through the source, so a state staged earlier in the same batch is what gets
  // verified and returned.
  return secure_store::load_group_record(
      [&source](std::string_view scope, std::string_view id) { return source.read(scope, id); }, local_of(book),
      group_id, state_verifier());
}

// For callers that cannot go on without a state: absence, which load_group_state reports as an
// empty optional, becomes an error here.
GroupResult<GroupRecord> require_group_state(GroupSource source, const AddressBook& book, std::string_view group_id) {
  auto state = load_group_state(source, book, group_id);
  if (!state) return Err(state.error());
  if (!*state) return Err(std::string(text::kNoState));
  return std::move(**state);
}

// Writes the state record alone. The group must already be in the index, or list_groups will not
// find it.
GroupResult<void> save_group_state(GroupSource source, const AddressBook& book, const GroupRecord& record) {
  auto id = group_state_record_id(book, record.membership.body.group_id);
  if (!id) return Err(id.error());
  auto bytes = encoded_secret(encode_group_record(record));
  if (!bytes) return Err(bytes.error());
  std::vector<secure_store::ExtensionWrite> writes;
  writes.push_back({*id, std::move(*bytes)});
  return source.write(kGroupsScope, std::move(writes));
}

// ---- state machine ----

GroupResult<SignedGroupMembership> create_group_state(ExtensionUpdateBatch& batch, const AddressBook& book,
                                                      std::string_view group_id, std::string_view title,
                                                      std::vector<GroupMember> members, const GroupDirectory& capable) {
  // A new group starts at epoch 1, and later updates count up from there. Signing also runs the
  // participant checks, so they come before any lookup of an existing state.
  auto signed_m = sign_group_membership(book, group_id, 1, title, std::move(members), capable);
  if (!signed_m) return Err(signed_m.error());
  auto digest = group_membership_digest(*signed_m);
  if (!digest) return Err(digest.error());
  auto existing = load_group_state(batch, book, group_id);
  if (!existing) return Err(existing.error());
  if (*existing) {
    auto held = group_membership_digest((*existing)->membership);
    if (!held) return Err(held.error());
    // A repeat of the same creation succeeds and stages nothing. The same ID with other content,
    // or a matching group that is not joined, is refused rather than overwritten.
    if (*held == *digest && (*existing)->joined) return (*existing)->membership;
    return Err(std::string("This group identifier already belongs to another group state."));
  }
  auto index = index_with(batch, book, group_id);
  if (!index) return Err(index.error());
  // The creator counts as joined at once, unlike a receiver, whose record starts unjoined until
  // the invitation is accepted.
  GroupRecord record{1, book.identity_id, book.device_id, *signed_m, true, std::nullopt, {}};
  // Remembering the digest of epoch 1 lets a different snapshot for that epoch be recognised as a
  // conflict later.
  record.seen_epochs[1] = *digest;
  if (auto w = write_index_and_state(batch, book, *index, record); !w) return Err(w.error());
  return std::move(*signed_m);
}

namespace {
// Groups of this administrator held here and not joined. A group the user joined and then left is
// the user's doing and does not count; one the administrator froze or removed this device from does,
// so that removing us does not free the place for the next invitation. A record that does not read
// is left out (its own load reports it).
GroupResult<std::size_t> waiting_invitations_from(GroupSource source, const AddressBook& book,
                                                  std::string_view admin_identity_id) {
  auto index = load_group_index(source, book);
  if (!index) return Err(index.error());
  std::size_t waiting = 0;
  for (const auto& id : index->groups) {
    auto held = load_group_state(source, book, id);
    // Skipping an unreadable record keeps one damaged group from blocking every new invitation.
    if (!held || !*held) continue;
    const GroupRecord& r = **held;
    if (r.joined || r.frozen == GroupFreezeReason::LeftLocally) continue;
    if (r.membership.body.admin_identity_id == admin_identity_id) ++waiting;
  }
  return waiting;
}
}  // namespace

// The one way a snapshot enters the state. Suppose epoch 5 is held. Epoch 6 is applied; epoch 5
// with the same digest is Unchanged; epoch 4 is stale, unless its digest differs from the one
// remembered for epoch 4, which freezes the group. An unknown group is stored as an invitation.
// The caller must have matched the sender to the administrator, since that is not checked here.
GroupResult<GroupMembershipOutcome> receive_group_membership(GroupSource source, const AddressBook& book,
                                                             const SignedGroupMembership& snapshot,
                                                             const GroupDirectory& capable) {
  if (auto c = check_group_participants(snapshot, book, capable); !c) return Err(c.error());
  auto digest = group_membership_digest(snapshot);
  if (!digest) return Err(digest.error());
  const auto& body = snapshot.body;
  // Not an error yet: for a known group, a snapshot without this device is how a removal arrives.
  const bool listed = secure_store::membership_has_device(body.members, book.identity_id, book.device_id);
  auto existing = load_group_state(source, book, body.group_id);
  if (!existing) return Err(existing.error());
  if (!*existing) {
    if (!listed) return Err(std::string("This group invitation does not include this device."));
    auto waiting = waiting_invitations_from(source, book, body.admin_identity_id);
    if (!waiting) return Err(waiting.error());
    // Counted per administrator, so one inviter cannot fill the group index by itself. It applies
    // only to unknown groups; updates to held ones are not limited.
    if (*waiting >= kMaxWaitingInvitationsPerAdministrator) return Err(std::string(text::kInviterLimitReached));
    auto index = index_with(source, book, body.group_id);
    if (!index) return Err(index.error());
    GroupRecord record{1, book.identity_id, book.device_id, snapshot, false, std::nullopt, {}};
    // The first snapshot may have any epoch, as a device can be added to a group long after its
    // creation.
    record.seen_epochs[body.epoch] = *digest;
    if (auto w = write_index_and_state(source, book, *index, record); !w) return Err(w.error());
    return GroupMembershipOutcome::InvitationStored;
  }
  GroupRecord record = std::move(**existing);
  const auto& current = record.membership.body;
  // The administrator is fixed by the first snapshot stored. Even a new credential for the same
  // device is refused, so a change of administrator cannot arrive as an ordinary update.
  if (body.admin_identity_id != current.admin_identity_id || body.admin_device_id != current.admin_device_id ||
      !(body.admin_credential == current.admin_credential)) {
    return Err(std::string("The group administrator cannot be silently replaced."));
  }
  // Freezes the group but keeps the membership it had, so neither of the two versions wins. It
  // reports an outcome and not an error, because an error would make the caller drop the batch and
  // the freeze with it.
  const auto hold_conflict = [&]() -> GroupResult<GroupMembershipOutcome> {
    record.frozen = GroupFreezeReason::Equivocation;
    if (auto s = save_group_state(source, book, record); !s) return Err(s.error());
    return GroupMembershipOutcome::ConflictHeld;
  };
  // Comes before the stale test on purpose: two different snapshots for one past epoch show a
  // contradiction, and the stale error would hide it.
  if (auto seen = record.seen_epochs.find(body.epoch); seen != record.seen_epochs.end() && seen->second != *digest) {
    return hold_conflict();
  }
  if (body.epoch < current.epoch) return Err(std::string("The group membership epoch is stale."));
  // The remembered digests were compared above; this compares with the held membership itself and
  // so also covers an epoch that has no remembered digest.
  if (body.epoch == current.epoch) {
    auto held = group_membership_digest(record.membership);
    if (!held) return Err(held.error());
    if (*held != *digest) return hold_conflict();
    return GroupMembershipOutcome::Unchanged;
  }
  // A newer epoch does not lift a conflict. The tests above still run for such a group, so a
  // repeat of the held snapshot is Unchanged and not an error.
  if (record.frozen == GroupFreezeReason::Equivocation) return Err(std::string(text::kHeldForReview));
  // From here on "current" shows the new body, since it refers into this record; every comparison
  // with the old epoch or administrator has to come before this line.
  record.membership = snapshot;
  if (listed) {
    // A newer snapshot that passed the participant checks answers the reason for this freeze, so
    // the group resumes with its joined flag as it was.
    if (record.frozen == GroupFreezeReason::Authorization) {
      record.frozen.reset();
    } else if (record.frozen == GroupFreezeReason::Removed) {
      record.frozen.reset();
      record.joined = false;
    }
  } else {
    // The record is kept, not deleted, so the group still shows as removed and its remembered
    // epochs still count.
    record.joined = false;
    record.frozen = GroupFreezeReason::Removed;
  }
  // Stored for every applied epoch and then trimmed from the front to the limit. A digest that was
  // dropped can no longer reveal a conflict; a snapshot for that epoch is then only stale.
  record.seen_epochs[body.epoch] = *digest;
  while (record.seen_epochs.size() > secure_store::kMaxSeenEpochs) record.seen_epochs.erase(record.seen_epochs.begin());
  if (auto s = save_group_state(source, book, record); !s) return Err(s.error());
  return GroupMembershipOutcome::NewerEpochApplied;
}

// Accepts the invitation in its stored form and commits at once. The participants are checked
// again because contacts and rosters may have changed since it arrived.
GroupResult<void> join_group_state(secure_store::SecureStore& store, const AddressBook& book,
                                   std::string_view group_id, const GroupDirectory& capable) {
  auto record = require_group_state(store, book, group_id);
  if (!record) return Err(record.error());
  // A participant that no longer passes authorization is one more state the invitation cannot be
  // accepted in; the user is told that, as for a frozen group.
  const bool authorized = static_cast<bool>(check_group_participants(record->membership, book, capable));
  if (!authorized ||
      !secure_store::membership_has_device(record->membership.body.members, book.identity_id, book.device_id) ||
      record->frozen == GroupFreezeReason::Equivocation || record->frozen == GroupFreezeReason::Removed) {
    return Err(std::string("This group invitation cannot be accepted in its current state."));
  }
  record->joined = true;
  // Conflict and removal were refused above, so this clears what is left: an authorization hold,
  // now passed again, or an earlier local leave, which lets the user come back.
  record->frozen.reset();
  return save_group_state(store, book, *record);
}

// Signs the next epoch and feeds it through receive_group_membership, so the administrator's own
// state changes by the same rules as everyone else's. The result is only staged; the caller
// commits it with the journalled operation.
GroupResult<SignedGroupMembership> update_group_membership(ExtensionUpdateBatch& batch, const AddressBook& book,
                                                           std::string_view group_id, std::string_view title,
                                                           std::vector<GroupMember> members,
                                                           const GroupDirectory& capable) {
  auto record = require_group_state(batch, book, group_id);
  if (!record) return Err(record.error());
  const auto& body = record->membership.body;
  // An authorization freeze is not refused here: the administrator can drop the member that caused
  // it, and applying the new epoch lifts the freeze.
  if (!record->joined || record->frozen == GroupFreezeReason::Equivocation ||
      !is_this_device(book, body.admin_identity_id, body.admin_device_id)) {
    return Err(std::string("Only the accepted active group administrator may change membership."));
  }
  // Adding 1 to the largest value would wrap to 0, which every holder of the group would take as
  // stale.
  if (body.epoch == UINT64_MAX) return Err(std::string("The group epoch is exhausted."));
  auto next = sign_group_membership(book, group_id, body.epoch + 1, title, std::move(members), capable);
  if (!next) return Err(next.error());
  if (auto r = receive_group_membership(batch, book, *next, capable); !r) return Err(r.error());
  return std::move(*next);
}

// Decides whether a sender may act in the group at exactly this epoch and digest. It serves both
// directions: for sends the sender is this device, for received texts it is the authenticated
// peer. It is not a pure check, as a lost authorization is written to the state.
GroupResult<void> authorize_group_event(GroupSource source, const AddressBook& book, std::string_view group_id,
                                        std::uint64_t epoch, std::string_view digest,
                                        std::string_view sender_identity_id, std::string_view sender_device_id,
                                        const GroupDirectory& capable) {
  auto record = require_group_state(source, book, group_id);
  if (!record) return Err(record.error());
  // A frozen group stops here for any reason, so a group already held is not saved again by the
  // step below.
  if (!record->joined || record->frozen) return Err(std::string(text::kNotAccepted));
  auto current = group_membership_digest(record->membership);
  if (!current) return Err(current.error());
  const auto& members = record->membership.body.members;
  // An event from an older or newer epoch is refused, not queued for later. These tests come
  // before the participant check, so an event with the wrong epoch or from an outsider cannot
  // bring about a freeze.
  if (epoch != record->membership.body.epoch || digest != *current ||
      !secure_store::membership_has_device(members, sender_identity_id, sender_device_id) ||
      !secure_store::membership_has_device(members, book.identity_id, book.device_id)) {
    return Err(std::string(text::kEventMismatch));
  }
  if (check_group_participants(record->membership, book, capable)) return {};
  // The event itself was in order but the group no longer is, for example because a member's
  // device was revoked. The freeze stops further texts until a newer membership or a renewed
  // acceptance clears it.
  record->frozen = GroupFreezeReason::Authorization;
  if (auto s = save_group_state(source, book, *record); !s) return Err(s.error());
  // A batch is dropped by its caller on the error below (a refused send, a refused received
  // event), so the hold goes to the store as well: the group must show as held for review.
  if (source.staged()) {
    // Saved a second time, past the batch: the first save is visible to later steps of this
    // transaction, this one survives if the transaction is dropped.
    if (auto s = save_group_state(source.store(), book, *record); !s) return Err(s.error());
  }
  return Err(std::string(text::kAuthorizationLost));
}

// Adds the receiver's side to the sender check: the target must be a member and must not be this
// device, so a copy prepared for someone since removed is not sent.
GroupResult<void> check_group_copy_target(GroupSource source, const AddressBook& book, std::string_view group_id,
                                          std::uint64_t epoch, std::string_view digest,
                                          std::string_view target_identity_id, std::string_view target_device_id,
                                          const GroupDirectory& capable) {
  if (auto a = authorize_group_event(source, book, group_id, epoch, digest, book.identity_id, book.device_id, capable);
      !a) {
    return a;
  }
  // Loaded again because the authorization above returns only success or failure, not the record
  // it read.
  auto record = require_group_state(source, book, group_id);
  if (!record) return Err(record.error());
  if (!secure_store::membership_has_device(record->membership.body.members, target_identity_id, target_device_id) ||
      is_this_device(book, target_identity_id, target_device_id)) {
    return Err(std::string("The prepared group copy targets a device outside its current membership."));
  }
  return {};
}

// Gives the members a text goes to, without this device. It authorizes with the group's own epoch
// and digest, so a mismatch can only mean that this device is no longer a member.
GroupResult<std::vector<GroupMember>> group_send_recipients(GroupSource source, const AddressBook& book,
                                                            std::string_view group_id, const GroupDirectory& capable) {
  auto record = require_group_state(source, book, group_id);
  if (!record) return Err(record.error());
  auto digest = group_membership_digest(record->membership);
  if (!digest) return Err(digest.error());
  if (auto a = authorize_group_event(source, book, group_id, record->membership.body.epoch, *digest, book.identity_id,
                                     book.device_id, capable);
      !a) {
    return Err(a.error());
  }
  std::vector<GroupMember> out;
  for (const auto& m : record->membership.body.members) {
    if (!is_this_device(book, m.identity_id, m.device_id)) out.push_back(m);
  }
  return out;
}

// Returns the held membership whether or not the group is joined or frozen; callers that mean to
// send must authorize separately.
GroupResult<SignedGroupMembership> current_group_membership(GroupSource source, const AddressBook& book,
                                                            std::string_view group_id) {
  auto record = require_group_state(source, book, group_id);
  if (!record) return Err(record.error());
  return std::move(record->membership);
}

// Recomputes the digest, and with it verifies the signature, on every call. That cost is what the
// cache in list_groups avoids.
GroupResult<GroupSummary> group_summary(secure_store::SecureStore& store, const AddressBook& book,
                                        std::string_view group_id) {
  auto record = require_group_state(store, book, group_id);
  if (!record) return Err(record.error());
  auto digest = group_membership_digest(record->membership);
  if (!digest) return Err(digest.error());
  const auto& body = record->membership.body;
  GroupSummary s{body.group_id, *digest, body.title, body.admin_identity_id, body.admin_device_id, {},
                 body.epoch,    record->joined, record->frozen};
  for (const auto& m : body.members) s.members.emplace_back(m.identity_id, m.device_id);
  return s;
}

namespace {

// Each group's summary under the sealing nonce of its state record: the lists and the group pane
// ask for every group on each refresh, and a write of the state (the only way the summary
// changes) seals it afresh and misses.
struct SummaryKey {
  std::string identity_id;
  std::string device_id;
  std::string group_id;
  // The nonce makes old entries unreachable after a write, so no code has to clear the cache when
  // a state changes.
  brisel::Bytes nonce;
  auto operator<=>(const SummaryKey&) const = default;
};

NonceKeyedCache<SummaryKey, GroupSummary, 512> summaries;

}  // namespace

std::uint64_t group_summary_opens() { return summaries.loads(); }

// Lists the groups in index order, taking each summary from the cache while its state record is
// unchanged.
GroupResult<std::vector<GroupSummary>> list_groups(secure_store::SecureStore& store, const AddressBook& book) {
  auto index = load_group_index(store, book);
  if (!index) return Err(index.error());
  std::vector<GroupSummary> out;
  // One reader serves all groups of this call, since their state records share a scope.
  RecordNonceReader nonces(store, std::string(kGroupsScope));
  for (const auto& id : index->groups) {
    auto record_id = group_state_record_id(book, id);
    if (!record_id) return Err(record_id.error());
    SummaryKey key{book.identity_id, book.device_id, id, {}};
    // Read before the summary is built, so a write in between leaves the newer summary under a
    // nonce that is not looked up again.
    if (auto r = nonces.append(key.nonce, *record_id); !r) return Err(r.error());
    if (auto kept = summaries.find(key)) {
      out.push_back(std::move(*kept));
      continue;
    }
    auto s = group_summary(store, book, id);
    // One unreadable group fails the whole list, unlike the invitation count, which skips it; an
    // indexed group with no state record fails it too.
    if (!s) return Err(s.error());
    summaries.keep(std::move(key), *s);
    out.push_back(std::move(*s));
  }
  return out;
}

// Builds a version 3 envelope and returns it only if it validates, so callers never hold a
// malformed one.
GroupResult<RichEnvelopeV3> build_rich_envelope(std::string_view message_id, std::string_view identity_id,
                                                std::string_view device_id, std::uint64_t generation,
                                                std::uint64_t sequence, std::uint64_t created_at_unix,
                                                RichEvent event) {
  RichEnvelopeV3 envelope{3,
                          std::string(message_id),
                          std::string(identity_id),
                          std::string(device_id),
                          generation,
                          sequence,
                          created_at_unix,
                          std::move(event)};
  if (auto c = validate_rich_envelope(envelope, state_verifier()); !c) return Err(c.error());
  return envelope;
}

// Commits straight to the store and not through a batch, so it cannot be undone together with
// other staged changes.
GroupResult<void> delete_extension_record(secure_store::SecureStore& store, std::string_view scope,
                                          std::string_view record_id) {
  const secure_store::ExtensionUpdate update{std::string(scope), {}, {std::string(record_id)}};
  auto r = secure_store::commit_extension_updates(store, std::span(&update, 1));
  if (!r) return Err(r.error());
  return {};
}

// A hold outranks membership: a joined group under a hold shows the hold text, and only a joined
// group without one gets true.
GroupRowStatus group_row_status(bool joined, bool held_for_review) {
  if (held_for_review) return {"Membership needs review", false};
  if (joined) return {"Brisel · group", true};
  return {"Group invitation", false};
}

}  // namespace zantle::groups
