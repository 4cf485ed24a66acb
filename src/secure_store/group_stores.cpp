/*
 * Loads the group journal, group state and attachment chunks from extension records and refuses
 * what does not decode or fails its checks. The journal's index and operations share one scope
 * built from the local identity and device: the index gives operation IDs, and each ID leads to
 * its own record. Group state can come from the store or from a caller's reader, and both ways end
 * in the same checks. An absent index, operation, pointer or state is an empty answer, while an
 * absent chunk is a failure. Staging writes to the caller's map, not to the store.
 */
#include "src/secure_store/group_stores.hpp"

#include <set>
#include <tuple>

#include "src/identity/device_signatures.hpp"
#include "src/records/attachments.hpp"
#include "src/records/record_json.hpp"
#include "src/records/record_json_extra.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

constexpr std::string_view kOperationMalformed = "The encrypted group operation is malformed; it was preserved.";

std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// An absent index gives an empty list, so a caller sees no difference between a journal never
// written and one with no operations. A damaged index is an error instead and never passes for an
// empty one.
StoreResult<std::vector<std::string>> load_group_operation_index(SecureStore& store, const LocalContext& local) {
  auto bytes = read_extension_record(store, groups::fanout_scope(local.identity_id, local.device_id), "index");
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::vector<std::string>{};
  auto index = records::decode_record_json<groups::GroupOperationIndex>(text_of(**bytes));
  if (!index) return Err(std::string(kOperationMalformed));
  if (auto c = groups::check_group_operation_index(*index); !c) return Err(c.error());
  return std::move(index->operations);
}

StoreResult<std::optional<groups::GroupOperation>> load_group_operation(SecureStore& store, const LocalContext& local,
                                                                        std::string_view operation_id,
                                                                        const CredentialVerifier& verify) {
  // The ID is checked before it becomes part of a record name.
  if (auto c = groups::check_group_operation_id(operation_id); !c) return Err(c.error());
  auto bytes = read_extension_record(store, groups::fanout_scope(local.identity_id, local.device_id),
                                     groups::operation_record_id(operation_id));
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<groups::GroupOperation>{};
  auto op = records::decode_record_json<groups::GroupOperation>(text_of(**bytes));
  if (!op) return Err(std::string(kOperationMalformed));
  // The check receives the requested ID and the local owner as well as the decoded entry, so the
  // entry is judged against what was asked for and not only against itself.
  if (auto c = groups::check_group_operation(*op, operation_id, local.identity_id, local.device_id, verify); !c) {
    return Err(c.error());
  }
  // The membership a journal entry carries must also be signed by its administrator. One that is
  // not is no membership event this device recorded, and is refused as the other foreign events
  // are; the signature's own text would point at a group where the journal entry is the fault.
  if (const auto* m = std::get_if<RichEvent::GroupMembership>(&op->event.value)) {
    if (!verify_group_membership(m->membership, verify)) {
      return Err(std::string("The group journal contains another event type or conversation."));
    }
  }
  return std::optional<groups::GroupOperation>{std::move(*op)};
}

// The record is a single JSON string holding an operation ID. The ID is returned as decoded;
// load_group_operation checks its form when it is used to load the operation.
StoreResult<std::optional<std::string>> read_membership_operation(SecureStore& store, std::string_view scope,
                                                                  std::string_view record_id) {
  auto bytes = read_extension_record(store, scope, record_id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<std::string>{};
  auto id = records::decode_record_json<std::string>(text_of(**bytes));
  if (!id) return Err(std::string(kOperationMalformed));
  return std::optional<std::string>{std::move(*id)};
}

// Writes the form read_membership_operation reads back. Every failure returns before the map is
// touched, so an earlier staged value for the same record then stays in place.
StoreResult<void> stage_membership_operation(StagedUpdates& staged, std::string_view scope,
                                             std::string_view record_id, std::string_view operation_id) {
  records::RecordWriter w(records::Layout::Compact);
  w.string(operation_id);
  if (w.failed()) return Err(std::string("Could not encode the protected group operation."));
  auto json = w.take();
  // The bound applies to the encoded JSON, quotes included: a plain ID of 65534 characters encodes
  // to 65536 bytes and passes, one character more is refused.
  if (json.size() > kMaxPointerBytes) return Err(std::string("The protected group operation exceeds its bound."));
  // Assigning over an earlier value destroys it, and a destroyed SecretBytes wipes itself.
  staged[{std::string(scope), std::string(record_id)}] = SecretBytes(json.bytes());
  return {};
}

// The signing key is taken from the membership itself, so validation with the caller's verifier
// has to come first: a good signature alone would only show that the holder of that key signed.
// The body is encoded again here, and the signature must match those bytes under the membership
// label.
StoreResult<void> verify_group_membership(const SignedGroupMembership& membership, const CredentialVerifier& verify) {
  if (auto c = validate_group_membership(membership, verify); !c) return Err(c.error());
  auto body = encode_group_membership_body(membership.body);
  if (!body) return Err(body.error());
  auto ok = verify_device_signature(membership.body.admin_credential.body.device_public_key, body->bytes(),
                                    membership.signature, kGroupMembershipSignatureLabel);
  // An error means the signature could not be checked; a false value means it was checked and does
  // not match.
  if (!ok) return Err(ok.error());
  if (!*ok) return Err(std::string("The group membership signature is invalid."));
  return {};
}

StoreResult<std::optional<GroupRecord>> load_group_record(SecureStore& store, const LocalContext& local,
                                                          std::string_view group_id, const CredentialVerifier& verify) {
  // The lambda holds the store by reference, which is enough because the reader is called only
  // before this call returns.
  return load_group_record(
      [&store](std::string_view scope, std::string_view id) { return read_extension_record(store, scope, id); }, local,
      group_id, verify);
}

StoreResult<std::optional<GroupRecord>> load_group_record(const ExtensionRecordReader& read, const LocalContext& local,
                                                          std::string_view group_id, const CredentialVerifier& verify) {
  if (auto c = validate_group_id(group_id); !c) return Err(c.error());
  auto digest = records::owner_digest_hex(local.identity_id, local.device_id);
  if (!digest) return Err(std::string("The group owner is invalid."));
  // The name carries a digest of the local identity and device next to the group ID, so the states
  // of two local devices for one group are separate records.
  auto bytes = read(kGroupsScope, "state-" + *digest + "-" + std::string(group_id));
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<GroupRecord>{};
  auto record = check_group_record(**bytes, local, group_id, verify);
  if (!record) return Err(record.error());
  return std::optional<GroupRecord>{std::move(*record)};
}

// The signature is verified before the membership's digest is computed, and only then are owner,
// group and epoch compared. A record that was stored by this device therefore still has to prove
// itself on each load.
StoreResult<GroupRecord> check_group_record(const SecretBytes& bytes, const LocalContext& local,
                                            std::string_view group_id, const CredentialVerifier& verify) {
  auto record = records::decode_record_json<GroupRecord>(text_of(bytes));
  if (!record) return Err(std::string("The encrypted group state is invalid."));
  if (auto v = verify_group_membership(record->membership, verify); !v) return Err(v.error());
  auto hash = membership_digest(record->membership, verify);
  if (!hash) return Err(hash.error());
  // The epoch of the stored membership must itself be among the seen epochs, with the digest of
  // this very membership. A membership at epoch 7 needs an entry for 7 equal to its hash; a
  // missing entry or another digest refuses the record.
  const auto seen = record->seen_epochs.find(record->membership.body.epoch);
  // The test against the end iterator must stay ahead of the one that reads seen->second. A map of
  // 64 epochs passes, 65 is refused.
  if (record->version != 1 || record->local_identity_id != local.identity_id ||
      record->local_device_id != local.device_id || record->membership.body.group_id != group_id ||
      record->seen_epochs.size() > kMaxSeenEpochs || seen == record->seen_epochs.end() || seen->second != *hash) {
    return Err(std::string("The group state does not match its local owner or epoch floor."));
  }
  return std::move(*record);
}

// Both IDs must match on the same member; an identity from one entry and a device from another do
// not count.
bool membership_has_device(const std::vector<GroupMember>& members, std::string_view identity_id,
                           std::string_view device_id) {
  for (const auto& m : members) {
    if (m.identity_id == identity_id && m.device_id == device_id) return true;
  }
  return false;
}

// The range is half open: next 0 and end 3 give chunks 0, 1 and 2. Both the end and a failure
// return nothing, so the caller must look at the cursor's error to tell them apart. The store
// pointer must be set before a call that has chunks left.
std::optional<AttachmentChunk> next_attachment_chunk(ChunkCursor& cursor) {
  if (cursor.error || cursor.next >= cursor.end) return std::nullopt;
  auto bytes = read_extension_record(
      *cursor.store, kAttachmentsScope,
      attachments::chunk_record_id(cursor.context_key, cursor.attachment_id, cursor.next));
  if (!bytes) {
    cursor.error = bytes.error();
    return std::nullopt;
  }
  if (!*bytes) {
    cursor.error = "The attachment descriptor or chunk is unavailable; existing data was kept.";
    return std::nullopt;
  }
  auto chunk = attachments::parse_attachment_chunk_header((*bytes)->view());
  if (!chunk) {
    cursor.error = chunk.error();
    return std::nullopt;
  }
  // The cursor moves only after a chunk has parsed, so after a failure it still points at the
  // chunk that failed, and the kept error stops later calls.
  ++cursor.next;
  return std::move(*chunk);
}

}  // namespace zantle::secure_store
