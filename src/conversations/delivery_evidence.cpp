#include "src/conversations/delivery_evidence.hpp"

#include "brisel-core/src/types/base64url.hpp"
#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/delivery.hpp"

namespace zantle {
namespace {

using brisel::Err;

template <class T>
brisel::Result<std::optional<T>, std::string> read_evidence(secure_store::SecureStore& store, std::string_view scope,
                                                            std::string_view id) {
  auto bytes = secure_store::read_extension_record(store, scope, id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<T>{};
  auto decoded = records::decode_record_json<T>((*bytes)->view());
  if (!decoded) return Err(std::string(rich::kRichMalformed));
  return std::optional<T>{std::move(*decoded)};
}

// Strict unpadded base64url of the saved packet.
std::optional<brisel::Bytes> evidence_packet(const rich::PacketRecord& record) {
  if (record.packet_base64.find('=') != std::string::npos) return std::nullopt;
  auto bytes = brisel::decode_base64url(record.packet_base64);
  if (!bytes || brisel::encode_base64url(*bytes) != record.packet_base64) return std::nullopt;
  return std::move(*bytes);
}

brisel::Result<void, std::string> write_record(secure_store::SecureStore& store, const std::string& scope,
                                               std::string id, brisel::SecretBytes bytes,
                                               std::vector<std::string> removals = {}) {
  secure_store::ExtensionUpdate update{scope, {}, std::move(removals)};
  if (!bytes.empty()) update.writes.push_back(secure_store::ExtensionWrite{std::move(id), std::move(bytes)});
  return secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
}

}  // namespace

brisel::Result<void, std::string> apply_rich_acknowledgement(const AddressBook& book, const SavedContact& contact,
                                                             secure_store::SecureStore& store,
                                                             const mailbox::DeliveryAck& ack) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const std::string message_id = uuid_text(ack.message_id);
  for (const std::string& id : {rich::receipt_record_id(message_id), rich::packet_record_id(message_id)}) {
    auto record = read_evidence<rich::PacketRecord>(store, scope, id);
    if (!record) return Err(record.error());
    if (!*record) continue;
    rich::PacketRecord& r = **record;
    auto packet = evidence_packet(r);
    if (!packet) return Err(std::string("Saved delivery evidence is malformed."));
    auto header = secure_store::read_message_packet_header(*packet);
    if (!header) return Err(header.error());
    if (!(r.context == *context) || r.message_id != message_id || header->message_id != ack.message_id ||
        header->conversation_id != ack.conversation_id || header->sequence != ack.sequence ||
        mailbox::packet_digest(*packet) != ack.digest) {
      return Err(std::string(rich::text::kAckMismatch));
    }
    if (r.attachment_id && r.chunk_index) {
      // Chunk evidence belongs to the attachments, which take it over when they bind their services.
      return Err(std::string(UnavailableAttachmentServices::kUnavailable));
    }
    r.status = rich::acknowledged_status(r.status, ack.status == mailbox::kAckDelivered);
    auto json = records::encode_record_compact(r);
    if (!json) return Err(std::string(rich::kRichEncodeFailed));
    if (auto w = write_record(store, scope, id, brisel::SecretBytes(json->bytes())); !w) return w;
  }
  auto index = rich::load_rich_index(store, scope);
  if (!index) return Err(index.error());
  if (*index && (*index)->indicators.contains(message_id)) {
    (*index)->indicators.items.erase(message_id);
    auto json = records::encode_record_compact(**index);
    if (!json) return Err(std::string(rich::kRichEncodeFailed));
    if (auto w = write_record(store, scope, "index", brisel::SecretBytes(json->bytes())); !w) return w;
  }
  return {};
}

brisel::Result<std::string, std::string> outgoing_message_status(const AddressBook& book,
                                                                 secure_store::SecureStore& store,
                                                                 std::string_view message_id,
                                                                 std::string_view default_status) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto receipt = read_evidence<rich::PacketRecord>(store, scope, rich::receipt_record_id(message_id));
  if (!receipt) return Err(receipt.error());
  if (!*receipt) {
    auto intent = read_evidence<rich::Intent>(store, scope, rich::intent_record_id(message_id));
    if (!intent) return Err(intent.error());
    if (!*intent) return std::string(default_status);
    return std::string((*intent)->canceled ? "canceled" : "queued");
  }
  auto packet = evidence_packet(**receipt);
  if (!packet) return Err(std::string("Protected delivery evidence is malformed."));
  auto header = secure_store::read_message_packet_header(*packet);
  if (!header) return Err(header.error());
  const std::string& status = (*receipt)->status;
  if (status == "canceled" || status == "expired") return status;
  if (status == "stored") return std::string("delivered");
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  if (header->expires_at_unix < *now) return std::string("expired");
  return std::string(status == "submitted" ? "submitted" : "queued");
}

}  // namespace zantle
