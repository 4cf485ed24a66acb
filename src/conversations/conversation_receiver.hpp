#pragma once
// What the conversation layer does with the content of a received one-to-one packet, once the
// store has made the packet durable and the MLS message is processed: rich events are accepted
// into the pair's rich state, group events go to the private groups through `GroupEvents`,
// attachment chunks to the attachments through `AttachmentServices`, and the own-device route's
// history controls to the device history.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/records/attachments.hpp"
#include "src/records/contacts.hpp"
#include "src/records/rich_checks.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/packet_receive.hpp"

namespace zantle {

template <class T>
using EventResult = brisel::Result<T, std::string>;

// The private groups' side of a one-to-one channel: whether a queued group event may be copied
// out to this contact, and taking in one received group event. Taking one in stores nothing: it
// returns the group records the event changes, which the caller commits with the event itself, so
// an event the pair's session refuses leaves the groups as they were. Until the groups are built
// every group event is refused and its packet stays unacknowledged in the inbox.
class GroupEvents {
 public:
  virtual ~GroupEvents() = default;
  virtual EventResult<void> authorize_copy_out(const AddressBook& book, const SavedContact& contact,
                                               secure_store::SecureStore& store, const RichEnvelopeV3& envelope) = 0;
  virtual EventResult<std::vector<secure_store::ExtensionUpdate>> accept_copy_in(
      const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
      const RichEnvelopeV3& envelope) = 0;
};

class RefusingGroupEvents final : public GroupEvents {
 public:
  static constexpr std::string_view kRefused = "Private groups are not available on this device yet.";
  EventResult<void> authorize_copy_out(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                       const RichEnvelopeV3&) override {
    return brisel::Err(std::string(kRefused));
  }
  EventResult<std::vector<secure_store::ExtensionUpdate>> accept_copy_in(const AddressBook&, const SavedContact&,
                                                                         secure_store::SecureStore&,
                                                                         const RichEnvelopeV3&) override {
    return brisel::Err(std::string(kRefused));
  }
};

// What the message list shows of one attachment's transfer.
struct AttachmentTransferSummary {
  bool verified = false;
  // Outgoing: chunks the peer stored; incoming: chunks received.
  std::uint32_t received_chunks = 0;
  bool completed = false;
};

// One transfer of a device pair, as the pump walks them.
struct PairTransfer {
  std::string attachment_id;
  bool outgoing = false;
  bool completed = false;
};

// The next chunk of an outgoing attachment: the intent ID its packet goes under and its frame.
struct AttachmentChunk {
  std::string intent_id;
  std::uint32_t index = 0;
  brisel::Bytes frame;
};

// The attachments' calls the conversations make: a received chunk packet is handed over whole; the
// send checks ask whether an attachment's packets are held and whether its outgoing transfer is
// there; the message list reads a transfer's progress. "unavailable" until the attachments bind
// them: every attachment is held, no transfer exists.
class AttachmentServices {
 public:
  virtual ~AttachmentServices() = default;
  virtual EventResult<void> receive_attachment_chunk(const AddressBook& book, const SavedContact& contact,
                                                     secure_store::SecureStore& store, brisel::ByteView packet) = 0;
  // True when the stored descriptor cannot be loaded for the pair or is not of the network layout.
  virtual bool attachment_held(secure_store::SecureStore& store, const attachments::TransferContext& context,
                               std::string_view attachment_id) = 0;
  virtual bool outgoing_transfer_available(secure_store::SecureStore& store,
                                           const attachments::TransferContext& context,
                                           std::string_view attachment_id) = 0;
  // The peer stored chunk `chunk_index` of the attachment, as acknowledged for `message_id`.
  virtual EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore& store,
                                                         const attachments::TransferContext& context,
                                                         std::string_view attachment_id, std::uint32_t chunk_index,
                                                         std::string_view message_id, std::uint64_t now_unix) = 0;
  // Drops the pair's incomplete transfers older than a week and completed ones past the retention.
  virtual EventResult<void> expire_attachment_transfers(secure_store::SecureStore& store,
                                                        const attachments::TransferContext& context,
                                                        std::uint64_t now_unix,
                                                        std::optional<std::uint64_t> retention_seconds) = 0;
  virtual bool transfer_exists(secure_store::SecureStore& store, const attachments::TransferContext& context,
                               std::string_view attachment_id) = 0;
  virtual EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore& store,
                                                                     const attachments::TransferContext& context) = 0;
  virtual EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore& store,
                                                                 const attachments::TransferContext& context,
                                                                 std::string_view attachment_id) = 0;
  // At most `window` chunks not yet sent.
  virtual EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore& store,
                                                                           const attachments::TransferContext& context,
                                                                           std::string_view attachment_id,
                                                                           std::size_t window,
                                                                           std::uint64_t now_unix) = 0;
  // None when the transfer cannot be loaded.
  virtual std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore& store,
                                                                    const attachments::TransferContext& context,
                                                                    std::string_view attachment_id,
                                                                    bool outgoing) = 0;

  // The calls below refuse as unavailable unless a binding overrides them.
  static constexpr std::string_view kUnavailable = "Private attachments are unavailable on this device.";
  // A received attachment event's descriptor: the registration of its incoming transfer, for the
  // event's own commit; nothing when the same descriptor is already registered.
  virtual EventResult<std::optional<secure_store::ExtensionUpdate>> check_incoming_attachment(
      secure_store::SecureStore& store, const attachments::TransferContext& context, const RichAttachment& descriptor,
      std::uint64_t now_unix);
  // The staged upload of this attachment and contact marked accepted by the message, for the
  // caller's commit; nothing when no upload of the contact carries it.
  virtual EventResult<std::optional<secure_store::ExtensionUpdate>> accept_attachment_draft(
      const AddressBook& book, secure_store::SecureStore& store, std::string_view attachment_id,
      std::int32_t contact_id, std::string_view message_id);
  // The message a staged upload was accepted as, while that message's intent is stored.
  virtual EventResult<std::optional<std::string>> accepted_upload_message_id(const AddressBook& book,
                                                                              secure_store::SecureStore& store,
                                                                              std::string_view attachment_id,
                                                                              std::int32_t contact_id);
  // The removal of every transfer of the pair, for the caller's commit; nothing to remove when
  // attachments are unavailable.
  virtual EventResult<std::optional<secure_store::ExtensionUpdate>> attachment_deletion_updates(
      secure_store::SecureStore& store, const attachments::TransferContext& context);
  // The whole verified plaintext.
  virtual EventResult<brisel::SecretBytes> read_verified_attachment(secure_store::SecureStore& store,
                                                                    const attachments::TransferContext& context,
                                                                    std::string_view attachment_id);
  // One request to the in-process broker at the system clock's time: its compact JSON answer.
  virtual EventResult<brisel::SecretString> run_attachment_operation(const AddressBook& book,
                                                                     secure_store::SecureStore& store,
                                                                     const nlohmann::json& request);
};

class UnavailableAttachmentServices final : public AttachmentServices {
 public:
  EventResult<void> receive_attachment_chunk(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                             brisel::ByteView) override {
    return brisel::Err(std::string(kUnavailable));
  }
  bool attachment_held(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return true;
  }
  bool outgoing_transfer_available(secure_store::SecureStore&, const attachments::TransferContext&,
                                   std::string_view) override {
    return false;
  }
  EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore&, const attachments::TransferContext&,
                                                 std::string_view, std::uint32_t, std::string_view,
                                                 std::uint64_t) override {
    return brisel::Err(std::string(kUnavailable));
  }
  EventResult<void> expire_attachment_transfers(secure_store::SecureStore&, const attachments::TransferContext&,
                                                std::uint64_t, std::optional<std::uint64_t>) override {
    return {};
  }
  bool transfer_exists(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return false;
  }
  EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore&,
                                                             const attachments::TransferContext&) override {
    return std::vector<PairTransfer>{};
  }
  EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore&,
                                                         const attachments::TransferContext&,
                                                         std::string_view) override {
    return brisel::Err(std::string(kUnavailable));
  }
  EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore&,
                                                                   const attachments::TransferContext&,
                                                                   std::string_view, std::size_t,
                                                                   std::uint64_t) override {
    return brisel::Err(std::string(kUnavailable));
  }
  std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore&,
                                                            const attachments::TransferContext&, std::string_view,
                                                            bool) override {
    return std::nullopt;
  }
};

// The credential check rich records use, over the identity layer's root-signature check.
CredentialVerifier identity_credential_verifier();

// Is this group event kind (group_membership, group_text)?
bool is_group_event(const RichEnvelopeV3& envelope);

// The receiver the store's packet path calls. It reads the address book it was made with; a
// contact that is neither a saved contact with the route's identity and device nor the own-device
// route is refused.
class ConversationEvents final : public secure_store::ConversationReceiver {
 public:
  ConversationEvents(const AddressBook& book, GroupEvents& groups, AttachmentServices& attachments)
      : book_(book), groups_(groups), attachments_(attachments) {}

  bool is_own_device_target(const secure_store::ConversationRoute& route) override;
  secure_store::StoreResult<void> receive_attachment_chunk(const secure_store::LocalIdentityState& local,
                                                           const secure_store::ConversationRoute& route,
                                                           secure_store::SecureStore& store,
                                                           brisel::ByteView payload) override;
  secure_store::StoreResult<void> accept_rich_event(const secure_store::LocalIdentityState& local,
                                                    const secure_store::ConversationRoute& route,
                                                    secure_store::SecureStore& store, const RichEnvelopeV3& envelope,
                                                    const brisel::SecretBytes& provider_state) override;
  secure_store::StoreResult<void> receive_own_device_history_control(
      const secure_store::LocalIdentityState& local, const secure_store::ConversationRoute& route,
      secure_store::SecureStore& store, const RichEnvelopeV3& envelope,
      const brisel::SecretBytes& provider_state) override;

 private:
  // The saved contact (or own-device route) that the route names.
  EventResult<SavedContact> contact_of(const secure_store::ConversationRoute& route) const;

  const AddressBook& book_;
  GroupEvents& groups_;
  AttachmentServices& attachments_;
};

}  // namespace zantle
