#pragma once
// The group journal of this device (operations and their index, with the load checks) and the
// group composer's two records (unsent text, and a send that has begun). Pure records and checks;
// each refusal is one sentence for the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/records/record_json_extra.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::groups {

using Check = brisel::Result<void, std::string>;
using records::TextSet;

inline constexpr std::size_t kMaxOperations = 4096;
inline constexpr std::size_t kMaxOperationBytes = 65536;
inline constexpr std::size_t kMaxAudience = 14;
inline constexpr std::size_t kMaxComposerBytes = 65536;

struct Recipient {
  std::string identity_id;
  std::string device_id;
  friend bool operator==(const Recipient&, const Recipient&) = default;
};

struct GroupOperation {
  std::uint8_t version = 0;
  std::string owner_identity_id;
  std::string owner_device_id;
  std::string operation_id;
  std::string group_id;
  std::string request_hash;
  std::uint64_t created_at_unix = 0;
  // A group text this device wrote: every copy wipes it when it goes or is overwritten (the
  // journal's operations are kept, copied out and read on every refresh and tick).
  records::Wiped<RichEvent> event;
  std::vector<Recipient> audience;
  TextSet queued;
  friend bool operator==(const GroupOperation&, const GroupOperation&) = default;
};

struct GroupOperationIndex {
  std::vector<std::string> operations;
  friend bool operator==(const GroupOperationIndex&, const GroupOperationIndex&) = default;
};

struct Composer {
  std::string body;
  std::optional<std::string> reply;
  friend bool operator==(const Composer&, const Composer&) = default;
};

struct Draft {
  std::string id;
  std::string body;
  std::uint64_t epoch = 0;
  std::string hash;
  std::optional<std::string> reply;
  friend bool operator==(const Draft&, const Draft&) = default;
};

std::string fanout_scope(std::string_view identity_id, std::string_view device_id);
std::string operation_record_id(std::string_view operation_id);
// "<identity>:<device>:<group>", the record ID of both composer records.
std::string composer_record_id(std::string_view identity_id, std::string_view device_id, std::string_view group_id);

// ---- journal ----
// "The group operation identifier is invalid." / "... must be canonical."
Check check_group_operation_id(std::string_view text);
// The name of the copy of an operation for one recipient device: SHA-256 over the copy label, one
// zero byte and the compact JSON of [group, operation, sender device, recipient device], shaped as
// a version-5 UUID.
brisel::Result<std::string, std::string> group_copy_id(std::string_view group_id, std::string_view operation_id,
                                                       std::string_view sender_device_id,
                                                       std::string_view recipient_device_id);
// The index as loaded: at most 4,096 canonical IDs, none twice.
Check check_group_operation_index(const GroupOperationIndex& index);
// Room for one more operation that is not yet recorded.
Check check_record_operation(const GroupOperationIndex& index, std::string_view operation_id);
// A loaded operation for the asked ID and this device. A group_membership event's signature is not
// checked here: device signatures belong to the identity layer, and the journal loader verifies it
// once this check has passed (a failure there gets this check's text for another event).
Check check_group_operation(const GroupOperation& op, std::string_view asked_id, std::string_view identity_id,
                            std::string_view device_id, const CredentialVerifier& verify);
// The compact form within 65,536 bytes.
brisel::Result<records::EncodedRecord, std::string> encode_group_operation(const GroupOperation& op);
brisel::Result<records::EncodedRecord, std::string> encode_group_operation_index(const GroupOperationIndex& index);

// ---- composer ----
Check check_composer_account(std::string_view pane_account_key, std::string_view identity_id,
                             std::string_view device_id, std::string_view group_id);
Check check_composer_text(std::string_view text);
// Empty text without a reply deletes the record; otherwise the composer to save.
std::optional<Composer> composer_to_save(std::string_view text, std::string_view reply);
// A saved draft must be sent again unchanged.
Check check_draft_matches(const Draft& draft, std::string_view text, const std::optional<std::string>& reply);
// SHA-256, unpadded base64url, of the compact ["text", group, body, epoch, hash, reply|null].
brisel::Result<std::string, std::string> group_text_request_hash(std::string_view group_id, const Draft& draft);
// The send's identifiers (group, draft ID, reply) must be canonical.
Check check_draft_ids(std::string_view group_id, const Draft& draft);
// With an operation already saved under the draft's ID, its request hash must be this draft's.
Check check_saved_request_hash(const GroupOperation& saved, std::string_view request_hash);
// Without one, the group must still be at the draft's membership.
Check check_draft_membership(const Draft& draft, std::uint64_t current_epoch, std::string_view current_hash);

namespace text {
inline constexpr std::string_view kOperationMalformed = "The encrypted group operation is malformed; it was preserved.";
inline constexpr std::string_view kComposerUnreadable = "The existing unsent text could not be opened. It was kept.";
inline constexpr std::string_view kDraftOpenUnreadable =
    "The pending group send could not be opened. Existing data was kept.";
inline constexpr std::string_view kComposerOpenUnreadable =
    "The unsent group text could not be opened. Existing data was kept.";
inline constexpr std::string_view kDraftUnreadable = "The saved group send is malformed.";
inline constexpr std::string_view kComposerEncode = "Could not retain unsent text.";
inline constexpr std::string_view kDraftEncode = "Could not save the group draft.";
}  // namespace text

}  // namespace zantle::groups

namespace zantle::records {

ZANTLE_NAMED_RECORD(groups::Recipient, "Recipient", field("identity_id", &T::identity_id),
                    field("device_id", &T::device_id))
ZANTLE_NAMED_RECORD(groups::GroupOperation, "Operation", field("version", &T::version),
                    field("owner_identity_id", &T::owner_identity_id), field("owner_device_id", &T::owner_device_id),
                    field("operation_id", &T::operation_id), field("group_id", &T::group_id),
                    field("request_hash", &T::request_hash), field("created_at_unix", &T::created_at_unix),
                    field("event", &T::event), field("audience", &T::audience), field("queued", &T::queued))
ZANTLE_NAMED_RECORD(groups::GroupOperationIndex, "Index", field("operations", &T::operations))
ZANTLE_NAMED_RECORD(groups::Composer, "Composer", field("body", &T::body),
                    field("reply", &T::reply, Presence::Optional))
ZANTLE_NAMED_RECORD(groups::Draft, "Draft", field("id", &T::id), field("body", &T::body), field("epoch", &T::epoch),
                    field("hash", &T::hash), field("reply", &T::reply, Presence::Optional))

}  // namespace zantle::records
