#pragma once
// Readers of the group journal, the group state and attachment chunks kept as protected extension
// records. Every reader refuses a record of another local identity or device, or one that breaks a
// bound, and leaves it stored.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/records/group.hpp"
#include "src/records/attachment_frames.hpp"
#include "src/records/group_ops.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle::secure_store {

inline constexpr std::string_view kGroupsScope = "m7-groups-v1";
inline constexpr std::string_view kAttachmentsScope = "m7-attachments-v1";
inline constexpr std::size_t kMaxSeenEpochs = 64;
inline constexpr std::size_t kMaxPointerBytes = 65536;

struct LocalContext {
  std::string identity_id;
  std::string device_id;
};

StoreResult<std::vector<std::string>> load_group_operation_index(SecureStore& store, const LocalContext& local);
StoreResult<std::optional<groups::GroupOperation>> load_group_operation(SecureStore& store, const LocalContext& local,
                                                                        std::string_view operation_id,
                                                                        const CredentialVerifier& verify);
StoreResult<std::optional<std::string>> read_membership_operation(SecureStore& store, std::string_view scope,
                                                                  std::string_view record_id);

// The group code's staged updates: one value per (scope, record); a later value replaces (and
// wipes) an earlier one.
using StagedUpdates = std::map<std::pair<std::string, std::string>, SecretBytes>;
StoreResult<void> stage_membership_operation(StagedUpdates& staged, std::string_view scope,
                                             std::string_view record_id, std::string_view operation_id);

StoreResult<std::optional<GroupRecord>> load_group_record(SecureStore& store, const LocalContext& local,
                                                          std::string_view group_id, const CredentialVerifier& verify);
// The same through another reader of protected extension records: the group code reads through
// its batch, which answers with the values it has staged.
using ExtensionRecordReader =
    std::function<StoreResult<std::optional<SecretBytes>>(std::string_view scope, std::string_view record_id)>;
StoreResult<std::optional<GroupRecord>> load_group_record(const ExtensionRecordReader& read, const LocalContext& local,
                                                          std::string_view group_id, const CredentialVerifier& verify);
// The checks of a loaded state record: decodable, signed, this device's, of this group, within
// its epoch floor. The store-level reader above runs them on the bytes it read.
StoreResult<GroupRecord> check_group_record(const SecretBytes& bytes, const LocalContext& local,
                                            std::string_view group_id, const CredentialVerifier& verify);
StoreResult<void> verify_group_membership(const SignedGroupMembership& membership, const CredentialVerifier& verify);
bool membership_has_device(const std::vector<GroupMember>& members, std::string_view identity_id,
                           std::string_view device_id);

// ---- attachment chunks ----
// Frames are read with the attachments' own header reader.
using AttachmentChunk = attachments::ParsedChunkFrame;

struct ChunkCursor {
  SecureStore* store = nullptr;
  std::string context_key;
  std::string attachment_id;
  std::uint32_t next = 0;
  std::uint32_t end = 0;
  std::optional<std::string> error;  // the first failure; the caller fails the whole read
};
// The next chunk, or nothing at the end or after a failure (kept in the cursor).
std::optional<AttachmentChunk> next_attachment_chunk(ChunkCursor& cursor);

}  // namespace zantle::secure_store
