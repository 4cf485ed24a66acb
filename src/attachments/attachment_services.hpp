/*
 * Declares the adapter through which conversation code reaches stored attachments without calling
 * the store's functions itself. Every call names the store, and most name a transfer context with
 * an attachment id, so a transfer is always looked up within one pairing. Incoming files go from a
 * checked descriptor to received chunks; outgoing ones go from an accepted draft through send
 * windows to acknowledgements. Calls that return an ExtensionUpdate leave the commit to the
 * caller, who can write it together with related changes.
 */
#pragma once
// The conversations' attachment calls bound to the protected attachment store: received chunk
// packets are accepted into incoming transfers, acknowledgements advance outgoing ones, the pump
// expires transfers and takes send windows, and the message list reads progress.
#include "src/conversations/conversation_receiver.hpp"

namespace zantle::attachments {

// Has no fields: each result comes from the arguments, the store and, for received chunks, the
// system clock. One object can therefore serve several stores.
class StoredAttachmentServices final : public AttachmentServices {
 public:
  EventResult<void> receive_attachment_chunk(const AddressBook& book, const SavedContact& contact,
                                             secure_store::SecureStore& store, brisel::ByteView packet) override;
  // Answers true on a failed load as well, so use transfer_exists to ask whether a transfer is
  // present.
  bool attachment_held(secure_store::SecureStore& store, const TransferContext& context,
                       std::string_view attachment_id) override;
  bool outgoing_transfer_available(secure_store::SecureStore& store, const TransferContext& context,
                                   std::string_view attachment_id) override;
  EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore& store, const TransferContext& context,
                                                 std::string_view attachment_id, std::uint32_t chunk_index,
                                                 std::string_view message_id, std::uint64_t now_unix) override;
  EventResult<void> expire_attachment_transfers(secure_store::SecureStore& store, const TransferContext& context,
                                                std::uint64_t now_unix,
                                                std::optional<std::uint64_t> retention_seconds) override;
  bool transfer_exists(secure_store::SecureStore& store, const TransferContext& context,
                       std::string_view attachment_id) override;
  EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore& store,
                                                             const TransferContext& context) override;
  // Hands out the full descriptor with its file key, unlike list_pair_transfers, which gives no
  // key.
  EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore& store,
                                                         const TransferContext& context,
                                                         std::string_view attachment_id) override;
  // A window above the store's limit is an error; it is not cut down to the largest size allowed.
  EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore& store,
                                                                   const TransferContext& context,
                                                                   std::string_view attachment_id, std::size_t window,
                                                                   std::uint64_t now_unix) override;
  // An empty result covers an unknown transfer and a store error alike. The outgoing flag is
  // trusted as given and not compared with the stored direction, so a wrong flag selects the other
  // side's count.
  std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore& store,
                                                            const TransferContext& context,
                                                            std::string_view attachment_id, bool outgoing) override;
  EventResult<std::optional<secure_store::ExtensionUpdate>> check_incoming_attachment(
      secure_store::SecureStore& store, const TransferContext& context, const RichAttachment& descriptor,
      std::uint64_t now_unix) override;
  // Takes the contact's id instead of a context, as does accepted_upload_message_id, because
  // upload records are matched by contact.
  EventResult<std::optional<secure_store::ExtensionUpdate>> accept_attachment_draft(
      const AddressBook& book, secure_store::SecureStore& store, std::string_view attachment_id,
      std::int32_t contact_id, std::string_view message_id) override;
  EventResult<std::optional<std::string>> accepted_upload_message_id(const AddressBook& book,
                                                                      secure_store::SecureStore& store,
                                                                      std::string_view attachment_id,
                                                                      std::int32_t contact_id) override;
  // Covers all transfers of one context in a single update, which takes effect only when the
  // caller commits it.
  EventResult<std::optional<secure_store::ExtensionUpdate>> attachment_deletion_updates(
      secure_store::SecureStore& store, const TransferContext& context) override;
  EventResult<brisel::SecretBytes> read_verified_attachment(secure_store::SecureStore& store,
                                                            const TransferContext& context,
                                                            std::string_view attachment_id) override;
  EventResult<brisel::SecretString> run_attachment_operation(const AddressBook& book,
                                                             secure_store::SecureStore& store,
                                                             const nlohmann::json& request) override;
};

}  // namespace zantle::attachments
