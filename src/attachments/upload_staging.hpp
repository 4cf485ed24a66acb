#pragma once
// Uploads staged by the attachment broker, in the protected extension scope
// "m7-attachment-uploads-v1": one index per local identity and device, one record per upload and
// one record per captured piece. A finished upload hands its joined bytes to the chunk sealing and
// keeps only the attachment ID; the rich queue marks it accepted by the message that sends it. A
// sweep before most broker requests expires uploads and bounds the accepted ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/attachments/attachment_store.hpp"
#include "src/records/contacts.hpp"

namespace zantle::attachments {

inline constexpr std::size_t kMaxAcceptedUploads = 256;

StoreResult<std::string> upload_owner_tag(const AddressBook& book);
// The value of one record of the scope; "The private upload is unavailable; ..." when absent.
StoreResult<brisel::SecretBytes> read_upload_value(SecureStore& store, std::string_view tag);
StoreResult<UploadIndex> load_upload_index(const AddressBook& book, SecureStore& store);
StoreResult<UploadRecord> load_upload(const AddressBook& book, SecureStore& store, std::string_view token);
StoreResult<brisel::SecretBytes> encode_upload_index(const UploadIndex& index);
StoreResult<brisel::SecretBytes> encode_upload_record(const UploadRecord& record);
StoreResult<void> commit_upload_batch(SecureStore& store, std::vector<ExtensionWrite> upserts,
                                      std::vector<std::string> deletes);
StoreResult<void> sweep_uploads(const AddressBook& book, SecureStore& store, std::uint64_t now_unix);
// The update that marks the finished upload of this attachment and contact as accepted by the
// message, for the caller's own commit; nothing when no upload of this contact carries it.
StoreResult<std::optional<ExtensionUpdate>> mark_upload_accepted(const AddressBook& book, SecureStore& store,
                                                                 std::string_view attachment_id,
                                                                 std::int32_t contact_id, std::string_view message_id);
StoreResult<std::optional<std::string>> accepted_message_for_attachment(const AddressBook& book, SecureStore& store,
                                                                        std::string_view attachment_id,
                                                                        std::int32_t contact_id);
bool attachment_transfer_present(SecureStore& store, const TransferContext& context, std::string_view attachment_id);

// The recipient context of a contact number: verified, its messaging device, the derived conversation.
StoreResult<TransferContext> resolve_attachment_recipient(const AddressBook& book, std::int32_t contact_id);
// The upload's contact still resolves to the context it was begun for.
StoreResult<void> check_upload_binding(const AddressBook& book, const UploadRecord& upload);

}  // namespace zantle::attachments
