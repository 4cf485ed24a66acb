/*
 * Checks a peer's acknowledgement against the saved packet records, updates them, and reads those
 * records back as the status and JSON of the message list. An acknowledgement must match the saved
 * packet before that record changes; each of its writes is a commit of its own. Reading goes from
 * the receipt to the intent to the caller's default, and the message view adds attachment progress
 * and reaction counts. Both directions use the scope built from the book's identity and device, so
 * they work on the same records.
 */
#include "src/conversations/delivery_evidence.hpp"

#include <map>

#include "src/conversations/conversation_receiver.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/delivery.hpp"

namespace zantle {
namespace {

using brisel::Err;

// There is no default label, so a compiler that checks switches over enumerations can point out a
// view added later. Queued shares the last return with any value outside the list.
const char* delivery_view_text(rich::DeliveryView view) {
  switch (view) {
    case rich::DeliveryView::Submitted: return "submitted";
    case rich::DeliveryView::Delivered: return "delivered";
    case rich::DeliveryView::Expired: return "expired";
    case rich::DeliveryView::Canceled: return "canceled";
    case rich::DeliveryView::Queued: break;
  }
  return "queued";
}

// Puts one record write and any removals into a single update, which is how a chunk's packet
// record leaves together with the index entry that listed it. Empty bytes add no write, so such a
// call only removes.
brisel::Result<void, std::string> write_record(secure_store::SecureStore& store, const std::string& scope,
                                               std::string id, brisel::SecretBytes bytes,
                                               std::vector<std::string> removals = {}) {
  secure_store::ExtensionUpdate update{scope, {}, std::move(removals)};
  if (!bytes.empty()) update.writes.push_back(secure_store::ExtensionWrite{std::move(id), std::move(bytes)});
  return secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
}

}  // namespace

// Visits the receipt and the packet record of the acknowledged message, then takes the message out
// of the index's indicators. A record that is not saved is passed over and is no error. Each pass
// commits by itself, so a failure in the second leaves the first one's write in place.
brisel::Result<void, std::string> apply_rich_acknowledgement(const AddressBook& book, const SavedContact& contact,
                                                             secure_store::SecureStore& store,
                                                             const mailbox::DeliveryAck& ack,
                                                             AttachmentServices& attachments) {
  auto context = messaging_context_for_contact(book, contact);
  if (!context) return Err(context.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  const std::string message_id = uuid_text(ack.message_id);
  for (const std::string& id : {rich::receipt_record_id(message_id), rich::packet_record_id(message_id)}) {
    auto record = read_rich_record<rich::PacketRecord>(store, scope, id);
    if (!record) return Err(record.error());
    if (!*record) continue;
    rich::PacketRecord& r = **record;
    auto packet = rich::decode_packet_base64(r, "Saved delivery evidence is malformed.");
    if (!packet) return Err(packet.error());
    auto header = secure_store::read_message_packet_header(*packet);
    if (!header) return Err(header.error());
    // The record must belong to the pair's context, and the ID, conversation, sequence and digest
    // of the acknowledgement must all agree with the saved packet. One difference ends the call
    // before this record is touched.
    if (!(r.context == *context) || r.message_id != message_id || header->message_id != ack.message_id ||
        header->conversation_id != ack.conversation_id || header->sequence != ack.sequence ||
        mailbox::packet_digest(*packet) != ack.digest) {
      return Err(std::string(rich::text::kAckMismatch));
    }
    // Any status but kAckDelivered makes this false. For a chunk that skips the count below, yet
    // its record still goes.
    const bool stored = ack.status == mailbox::kAckDelivered;
    if (r.attachment_id && r.chunk_index) {
      // A chunk's evidence ends with its acknowledgement: the attachments count the stored chunk,
      // and the record leaves with its place in the packet index.
      if (stored) {
        auto now = unix_now_checked();
        if (!now) return Err(now.error());
        // Counted before the record leaves: if counting fails, the packet record and its index
        // entry are still there.
        if (auto c = attachments.acknowledge_attachment_chunk(store, *context, *r.attachment_id, *r.chunk_index,
                                                              message_id, *now);
            !c) {
          return Err(c.error());
        }
      }
      auto index = rich::load_rich_index(store, scope);
      if (!index) return Err(index.error());
      // A missing index becomes an empty one, so the erase finds nothing and the removal still has
      // an index to be committed with.
      rich::RichIndex next = index->value_or(rich::RichIndex{});
      next.packets.items.erase(message_id);
      auto json = records::encode_record_compact(next);
      if (!json) return Err(std::string(rich::kRichEncodeFailed));
      if (auto w = write_record(store, scope, "index", brisel::SecretBytes(json->bytes()), {id}); !w) return w;
      continue;
    }
    r.status = rich::acknowledged_status(r.status, stored);
    auto json = records::encode_record_compact(r);
    if (!json) return Err(std::string(rich::kRichEncodeFailed));
    if (auto w = write_record(store, scope, id, brisel::SecretBytes(json->bytes())); !w) return w;
  }
  // Loaded afresh, because a chunk's pass may have rewritten the index; writing back an older copy
  // would restore the packet entry it erased.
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

// A receipt settles the status; without one the intent does, and with neither the default comes
// back as given. A receipt whose packet cannot be decoded is an error and does not fall back to
// the intent.
brisel::Result<std::string, std::string> outgoing_message_status(const AddressBook& book,
                                                                 secure_store::SecureStore& store,
                                                                 std::string_view message_id,
                                                                 std::string_view default_status) {
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  auto receipt = read_rich_record<rich::PacketRecord>(store, scope, rich::receipt_record_id(message_id));
  if (!receipt) return Err(receipt.error());
  if (!*receipt) {
    auto intent = read_rich_record<rich::Intent>(store, scope, rich::intent_record_id(message_id));
    if (!intent) return Err(intent.error());
    if (!*intent) return std::string(default_status);
    // The intent holds the message's text: wiped once its status is read.
    const records::WipedOnExit wipe_intent(**intent);
    // No packet is read on this path, so expiry and clock are passed as zero beside the intent.
    return std::string(delivery_view_text(rich::delivery_view(nullptr, 0, 0, &**intent)));
  }
  auto packet = rich::decode_packet_base64(**receipt, "Protected delivery evidence is malformed.");
  if (!packet) return Err(packet.error());
  auto header = secure_store::read_message_packet_header(*packet);
  if (!header) return Err(header.error());
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  // The expiry comes from the packet's header and is handed over with the present time, so the
  // status is worked out at each call rather than stored.
  return std::string(delivery_view_text(rich::delivery_view(&**receipt, header->expires_at_unix, *now, nullptr)));
}

// A row is outgoing only when both its identity and its device are this book's. A message written
// on another device of the same identity therefore comes out as "incoming" with status "stored".
brisel::Result<MessageView, std::string> message_delivery_state(const AddressBook& book, const SavedContact& contact,
                                                                secure_store::SecureStore& store,
                                                                const rich::RichHistoryRow& row,
                                                                std::string_view default_status,
                                                                AttachmentServices& attachments) {
  MessageView view;
  const bool outgoing = row.author_identity_id == book.identity_id && row.author_device_id == book.device_id;
  view.id = row.message_id;
  view.direction = outgoing ? "outgoing" : "incoming";
  view.created_at_unix = row.created_at_unix;
  if (!outgoing) {
    view.status = "stored";
  } else {
    auto status = outgoing_message_status(book, store, row.message_id, default_status);
    if (!status) return Err(status.error());
    view.status = std::move(*status);
  }
  // A deleted or expired message still has its transfer looked up, since the status may depend on
  // it, but its text and attachment details stay out of the view.
  const bool gone = row.deleted || row.expired;
  if (row.attachment) {
    auto context = messaging_context_for_contact(book, contact);
    if (!context) return Err(context.error());
    // A transfer that cannot be loaded counts as none.
    const auto transfer = attachments.transfer_summary(store, *context, row.attachment->attachment_id, outgoing);
    // The message's own receipt says nothing of the file's chunks, so "delivered" is shown as
    // "submitted" until the transfer is completed. A missing transfer holds it back too.
    if (outgoing && view.status == "delivered" && !(transfer && transfer->completed)) view.status = "submitted";
    if (!gone) {
      // The view's complete flag is the transfer's verified state, not the completed state tested
      // above. Without a transfer it is false, with 0 chunks received out of the row's count.
      view.attachment = MessageViewAttachment{row.attachment->attachment_id,
                                              row.attachment->name,
                                              row.attachment->mime,
                                              row.attachment->size,
                                              transfer ? transfer->verified : false,
                                              transfer ? transfer->received_chunks : 0u,
                                              row.attachment->chunk_count};
    }
  }
  // The attachment wins: a file sent as a reply has kind "attachment", while reply_to is still set
  // below.
  view.kind = row.attachment ? "attachment" : row.reply_to ? "reply" : "text";
  // Not `gone ? std::string() : row.text`: that makes a const temporary copy, which is copied in
  // again and freed unwiped.
  if (!gone) view.text = row.text;
  view.edited = row.edited;
  view.deleted = row.deleted;
  view.expired = row.expired;
  view.read = row.read;
  view.reply_to = row.reply_to;
  view.reply_preview = row.quote_preview;
  // The ordered map merges equal texts and yields them ascending. Rows "b", "a", "a", the last
  // from this device, become "a" with count 2 and mine set, then "b" with count 1.
  std::map<std::string, MessageViewReaction> counted;
  for (const auto& r : row.reactions) {
    auto& entry = counted[r.reaction];
    entry.value = r.reaction;
    ++entry.count;
    if (r.identity_id == book.identity_id && r.device_id == book.device_id) entry.mine = true;
  }
  // Reserved: a growing list would free the moved-from short texts in the buffer it leaves.
  view.reactions.reserve(counted.size());
  for (auto& [value, entry] : counted) view.reactions.push_back(std::move(entry));
  // The map's keys are copies of the reaction texts too, and a moved-from short value keeps its text.
  while (!counted.empty()) {
    // A key is const while it sits in the map; extracting its node makes it writable, so it can be
    // wiped before the node is freed.
    auto node = counted.extract(counted.begin());
    records::wipe_text(node.key());
    records::wipe_text(node.mapped().value);
  }
  return view;
}

// Absent optional values are written as null instead of being left out, so a reader finds the same
// keys in each object.
brisel::Result<records::EncodedRecord, std::string> message_view_json(const MessageView& view) {
  records::RecordWriter w;
  w.begin_object();
  w.key("id");
  w.string(view.id);
  w.key("direction");
  w.string(view.direction);
  w.key("created_at_unix");
  w.uint(view.created_at_unix);
  w.key("text");
  w.string(view.text);
  w.key("status");
  w.string(view.status);
  w.key("kind");
  w.string(view.kind);
  w.key("attachment");
  if (!view.attachment) {
    w.null();
  } else {
    const auto& a = *view.attachment;
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("name");
    w.string(a.name);
    w.key("mime");
    w.string(a.mime);
    w.key("size");
    w.uint(a.size);
    w.key("complete");
    w.boolean(a.complete);
    w.key("received_chunks");
    w.uint(a.received_chunks);
    w.key("total_chunks");
    w.uint(a.total_chunks);
    w.end_object();
  }
  w.key("edited");
  w.boolean(view.edited);
  w.key("deleted");
  w.boolean(view.deleted);
  w.key("expired");
  w.boolean(view.expired);
  w.key("read");
  w.boolean(view.read);
  w.key("reply_to");
  if (view.reply_to) {
    w.string(*view.reply_to);
  } else {
    w.null();
  }
  w.key("reply_preview");
  if (view.reply_preview) {
    w.string(*view.reply_preview);
  } else {
    w.null();
  }
  w.key("reactions");
  w.begin_array();
  for (const auto& r : view.reactions) {
    w.begin_object();
    w.key("value");
    w.string(r.value);
    w.key("count");
    w.uint(r.count);
    w.key("mine");
    w.boolean(r.mine);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The writer remembers a failure, so this one check covers the calls above.
  if (w.failed()) return Err(std::string("Could not encode the message view."));
  return w.take();
}

}  // namespace zantle
