#include "src/records/group_ops.hpp"

#include <set>

#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle::groups {

using brisel::Err;
using records::encode_record_compact;

namespace {
constexpr std::string_view kCopyLabel = "ZANTLE-GROUP-COPY-V1";
}  // namespace

std::string fanout_scope(std::string_view identity_id, std::string_view device_id) {
  return fmt::format("m7-group-fanout:{}:{}", identity_id, device_id);
}
std::string operation_record_id(std::string_view operation_id) { return fmt::format("operation-{}", operation_id); }
std::string composer_record_id(std::string_view identity_id, std::string_view device_id, std::string_view group_id) {
  return fmt::format("{}:{}:{}", identity_id, device_id, group_id);
}

Check check_group_operation_id(std::string_view text) {
  const auto u = parse_uuid(text);
  if (!u) return text_error("The group operation identifier is invalid.");
  if (uuid_is_nil(*u) || uuid_text(*u) != text) return text_error("The group operation identifier must be canonical.");
  return {};
}

brisel::Result<std::string, std::string> group_copy_id(std::string_view group_id, std::string_view operation_id,
                                                       std::string_view sender_device_id,
                                                       std::string_view recipient_device_id) {
  if (auto ok = check_group_operation_id(group_id); !ok) return Err(ok.error());
  if (auto ok = check_group_operation_id(operation_id); !ok) return Err(ok.error());
  records::RecordWriter w;
  w.begin_array();
  for (std::string_view s : {group_id, operation_id, sender_device_id, recipient_device_id}) w.string(s);
  w.end_array();
  if (w.failed()) return Err(std::string("Could not bind the group copy."));
  const auto json = w.take();
  brisel::Bytes data(kCopyLabel.begin(), kCopyLabel.end());
  data.push_back(0);
  data.insert(data.end(), json.bytes().begin(), json.bytes().end());
  const auto digest = sha256(data);
  Uuid u{};
  std::copy_n(digest.begin(), 16, u.begin());
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return uuid_text(u);
}

Check check_group_operation_index(const GroupOperationIndex& index) {
  if (index.operations.size() > kMaxOperations) return text_error("The protected group operation limit is exceeded.");
  std::set<std::string_view> seen;
  for (const auto& id : index.operations) {
    if (auto ok = check_group_operation_id(id); !ok) return ok;
    if (!seen.insert(id).second) return text_error("The group operation index contains duplicates.");
  }
  return {};
}

Check check_record_operation(const GroupOperationIndex& index, std::string_view operation_id) {
  if (index.operations.size() >= kMaxOperations) {
    return text_error("The protected group journal is full; existing operations were kept.");
  }
  for (const auto& id : index.operations) {
    if (id == operation_id) return text_error("This group operation was already recorded.");
  }
  return {};
}

Check check_group_operation(const GroupOperation& op, std::string_view asked_id, std::string_view identity_id,
                            std::string_view device_id, const CredentialVerifier& verify) {
  if (auto ok = check_group_operation_id(asked_id); !ok) return ok;
  if (op.version != 1 || op.operation_id != asked_id || op.owner_identity_id != identity_id ||
      op.owner_device_id != device_id || op.audience.empty() || op.audience.size() > kMaxAudience ||
      op.request_hash.size() != 43) {
    return text_error("The protected group operation does not match this device or its limits.");
  }
  if (auto ok = check_group_operation_id(op.group_id); !ok) return ok;
  std::set<std::string> copies;
  const Recipient* previous = nullptr;
  for (const auto& r : op.audience) {
    const bool ascending =
        !previous || std::tie(previous->identity_id, previous->device_id) < std::tie(r.identity_id, r.device_id);
    if (!ascending || (r.identity_id == identity_id && r.device_id == device_id)) {
      return text_error("The group audience is duplicated or contains this device.");
    }
    previous = &r;
    auto copy = group_copy_id(op.group_id, op.operation_id, device_id, r.device_id);
    if (!copy) return Err(copy.error());
    copies.insert(std::move(*copy));
  }
  for (const auto& q : op.queued.items) {
    if (!copies.count(q)) return text_error("The group operation contains an unapproved queued recipient.");
  }
  RichEnvelopeV3 envelope{3, op.operation_id, std::string(identity_id), std::string(device_id), 1, 4,
                          op.created_at_unix, op.event};
  auto enc = encode_rich_envelope(envelope, verify);
  // The envelope's event is a copy of the operation's, text included.
  envelope.event.wipe_texts();
  if (!enc) return Err(enc.error());
  constexpr std::string_view kOther = "The group journal contains another event type or conversation.";
  if (const auto* m = std::get_if<RichEvent::GroupMembership>(&op.event.value)) {
    // The envelope check above has validated the membership; its administrator's signature is
    // a device signature, which the journal loader verifies after this check.
    if (m->membership.body.group_id != op.group_id) return text_error(kOther);
    return {};
  }
  if (const auto* t = std::get_if<RichEvent::GroupText>(&op.event.value)) {
    if (t->group_id != op.group_id || t->logical_message_id != op.operation_id) return text_error(kOther);
    return {};
  }
  return text_error(kOther);
}

brisel::Result<records::EncodedRecord, std::string> encode_group_operation(const GroupOperation& op) {
  auto enc = encode_record_compact(op);
  if (!enc) return Err(std::string("Could not encode the protected group operation."));
  // The encoded record wipes itself when it goes out of scope here.
  if (enc->size() > kMaxOperationBytes) return Err(std::string("The protected group operation exceeds its bound."));
  return enc;
}

brisel::Result<records::EncodedRecord, std::string> encode_group_operation_index(const GroupOperationIndex& index) {
  auto enc = encode_record_compact(index);
  if (!enc) return Err(std::string("Could not encode the group operation index."));
  return enc;
}

Check check_composer_account(std::string_view pane_account_key, std::string_view identity_id,
                             std::string_view device_id, std::string_view group_id) {
  if (pane_account_key != composer_record_id(identity_id, device_id, group_id)) {
    return text_error("The unsent message belongs to another account context.");
  }
  return {};
}

Check check_composer_text(std::string_view text) {
  if (text.size() > kMaxComposerBytes) return text_error("The unsent message is too long.");
  return {};
}

std::optional<Composer> composer_to_save(std::string_view text, std::string_view reply) {
  if (text.empty() && reply.empty()) return std::nullopt;
  Composer c{std::string(text), std::nullopt};
  if (!reply.empty()) c.reply = std::string(reply);
  return c;
}

Check check_draft_matches(const Draft& draft, std::string_view text, const std::optional<std::string>& reply) {
  if (draft.body != text || draft.reply != reply) {
    return text_error("Retry the original saved group message before editing it.");
  }
  return {};
}

brisel::Result<std::string, std::string> group_text_request_hash(std::string_view group_id, const Draft& d) {
  records::RecordWriter w;
  w.begin_array();
  w.string("text");
  w.string(group_id);
  w.string(d.body);
  w.uint(d.epoch);
  w.string(d.hash);
  if (d.reply) w.string(*d.reply);
  else w.null();
  w.end_array();
  if (w.failed()) return Err(w.error());
  return sha256_base64url(w.take().bytes());
}

Check check_draft_ids(std::string_view group_id, const Draft& draft) {
  if (auto ok = check_group_operation_id(group_id); !ok) return ok;
  if (auto ok = check_group_operation_id(draft.id); !ok) return ok;
  if (draft.reply) {
    if (auto ok = check_group_operation_id(*draft.reply); !ok) return ok;
  }
  return {};
}

Check check_saved_request_hash(const GroupOperation& saved, std::string_view request_hash) {
  if (saved.request_hash != request_hash) {
    return text_error("This immutable group action belongs to different content, membership or consent.");
  }
  return {};
}

Check check_draft_membership(const Draft& draft, std::uint64_t current_epoch, std::string_view current_hash) {
  if (draft.epoch != current_epoch || draft.hash != current_hash) {
    return text_error("Group membership changed; review the current audience before sending.");
  }
  return {};
}

}  // namespace zantle::groups
