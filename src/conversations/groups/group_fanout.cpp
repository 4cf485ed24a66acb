/*
 * Moves group events between devices through the one-to-one rich channel. Outgoing, the pump walks
 * the journal, re-checks each pending recipient against the present group state, queues one intent
 * per device and marks it in the operation record. Incoming, a copy's envelope is matched to the
 * peer the channel authenticated, and its state changes are staged in a batch and handed back as
 * updates to commit. Both directions rest on the directory of group-capable devices, because a
 * group counts as authorized only while its other devices are all in it.
 */
#include "src/conversations/groups/group_fanout.hpp"

#include <algorithm>
#include <optional>

#include "src/conversations/incoming_rich.hpp"
#include "brisel-tools/src/log.hpp"
#include "src/conversations/rich_pump.hpp"

namespace zantle::groups {

using brisel::Err;

namespace {

constexpr std::string_view kNotAudience = "This device was not in the explicitly approved membership-update audience.";
constexpr std::string_view kNotAdminSnapshot = "This membership copy is not the current local administrator snapshot.";

// Writes only the operation's record, with its grown set of queued copies; the index is left
// alone, so the operation must already be listed there. Losing this write costs a repeated offer
// and no more.
GroupResult<void> save_fanout_operation(secure_store::SecureStore& store, const AddressBook& book,
                                        const GroupOperation& op) {
  auto encoded = encode_group_operation(op);
  if (!encoded) return Err(encoded.error());
  std::vector<secure_store::ExtensionWrite> writes;
  writes.push_back({operation_record_id(op.operation_id), brisel::SecretBytes(encoded->bytes())});
  const secure_store::ExtensionUpdate update{fanout_scope(book.identity_id, book.device_id), std::move(writes), {}};
  auto r = secure_store::commit_extension_updates(store, std::span(&update, 1));
  if (!r) return Err(r.error());
  return {};
}

}  // namespace

// Builds the set of (identity, device) pairs from the contacts. A contact without a usable
// messaging context or without the group capability is left out without an error, and later
// participant checks then refuse any group holding that device.
GroupDirectory group_capable_contact_devices(const AddressBook& book, secure_store::SecureStore& store) {
  GroupDirectory out;
  for (const auto& c : book.contacts) {
    auto context = messaging_context_for_contact(book, c);
    if (!context) continue;
    if (!contact_supports_capability(book, c, store, RichCapability::Groups)) continue;
    out.emplace(context->peer_identity_id, context->peer_device_id);
  }
  return out;
}

GroupResult<void> authorize_group_copy(const AddressBook& book, const SavedContact& target,
                                       secure_store::SecureStore& store, const RichEvent& event) {
  return authorize_group_copy(book, target, store, event, group_capable_contact_devices(book, store));
}

// Decides whether one device may get this event now, going by the stored state and not by what
// held when the event was journalled. The group check it calls can write: if a participant has
// lost authorization, the group is frozen in the store before the error comes back.
GroupResult<void> authorize_group_copy(const AddressBook& book, const SavedContact& target,
                                       secure_store::SecureStore& store, const RichEvent& event,
                                       const GroupDirectory& directory) {
  auto pair = messaging_context_for_contact(book, target);
  if (!pair) return Err(pair.error());
  if (const auto* m = std::get_if<RichEvent::GroupMembership>(&event.value)) {
    const auto& body = m->membership.body;
    // Only the device that signed as administrator sends snapshots, so a member cannot pass on one
    // it received.
    if (body.admin_identity_id != book.identity_id || body.admin_device_id != book.device_id) {
      return Err(std::string(kNotAdminSnapshot));
    }
    auto current = current_group_membership(store, book, body.group_id);
    if (!current) return Err(current.error());
    // The whole snapshot is compared, not just its epoch. If epoch 4 was applied while the
    // operation for epoch 3 still had copies to queue, those copies are refused here and the pump
    // passes over them.
    if (!(*current == m->membership)) return Err(std::string(kNotAdminSnapshot));
    auto digest = group_membership_digest(m->membership);
    if (!digest) return Err(digest.error());
    if (auto a = authorize_group_event(store, book, body.group_id, body.epoch, *digest, book.identity_id,
                                       book.device_id, directory);
        !a) {
      return a;
    }
    // The pointer leads from group and epoch to the one operation that recorded this snapshot,
    // whose audience is the approved list of receivers.
    auto pointer = secure_store::read_membership_operation(store, fanout_scope(book.identity_id, book.device_id),
                                                           membership_operation_record_id(body.group_id, body.epoch));
    if (!pointer) return Err(pointer.error());
    if (!*pointer) return Err(std::string(kNotAudience));
    auto op = load_journal_operation(store, book, **pointer);
    if (!op) return Err(op.error());
    if (!*op) return Err(std::string("A saved group membership operation is missing."));
    const Recipient target_pair{pair->peer_identity_id, pair->peer_device_id};
    // Both must hold: the journalled event equals the one being sent, and the target is in its
    // audience. Being a contact with group capability is not enough.
    if (!((*op)->event == event) ||
        std::find((*op)->audience.begin(), (*op)->audience.end(), target_pair) == (*op)->audience.end()) {
      return Err(std::string(kNotAudience));
    }
    return {};
  }
  if (const auto* t = std::get_if<RichEvent::GroupText>(&event.value)) {
    // A text has no audience lookup here; the target must be another member device of the current
    // epoch.
    return check_group_copy_target(store, book, t->group_id, t->epoch, t->membership_hash, pair->peer_identity_id,
                                   pair->peer_device_id, directory);
  }
  return Err(std::string("This is not a group fan-out event."));
}

namespace {

// The groups seam for the intents one fan-out run queues. The run writes intents, their sessions'
// sequence counters and projections, never a negotiation, so the directory of group-capable
// devices stays as it was when first worked out and serves every copy of the run.
class FanoutRunEvents final : public GroupEvents {
 public:
  FanoutRunEvents(const AddressBook& book, secure_store::SecureStore& store) : book_(book), store_(store) {}
  // Worked out on first use, so a run that finds nothing left to queue never scans the contacts.
  const GroupDirectory& directory() {
    if (!directory_) directory_ = group_capable_contact_devices(book_, store_);
    return *directory_;
  }
  EventResult<void> authorize_copy_out(const AddressBook& book, const SavedContact& contact,
                                       secure_store::SecureStore& store, const RichEnvelopeV3& envelope) override {
    // Called back while an intent is being queued; it repeats the pump's own check but with the
    // run's directory instead of a new scan for each copy.
    return authorize_group_copy(book, contact, store, envelope.event, directory());
  }
  EventResult<std::vector<secure_store::ExtensionUpdate>> accept_copy_in(const AddressBook& book,
                                                                         const SavedContact& contact,
                                                                         secure_store::SecureStore& store,
                                                                         const RichEnvelopeV3& envelope) override {
    return PrivateGroupEvents().accept_copy_in(book, contact, store, envelope);
  }

 private:
  const AddressBook& book_;
  secure_store::SecureStore& store_;
  std::optional<GroupDirectory> directory_;
};

}  // namespace

// Goes through the operations in index order and queues what is still unmarked. Faults in the
// journal itself end the run with an error, while a recipient that cannot be served now is skipped
// and stays unmarked for a later run.
GroupResult<std::size_t> pump_group_fanout(const AddressBook& book, secure_store::SecureStore& store) {
  auto index = load_journal_index(store, book);
  if (!index) return Err(index.error());
  FanoutRunEvents groups(book, store);
  std::size_t queued = 0;
  for (const auto& id : *index) {
    auto loaded = load_journal_operation(store, book, id);
    if (!loaded) return Err(loaded.error());
    if (!*loaded) return Err(std::string("A saved group fan-out operation is missing; no replacement was created."));
    GroupOperation op = std::move(**loaded);
    // The operation is saved once, after the copies this run queued of it (and before any way out
    // of the run): a copy whose intent was queued but whose marker was lost is offered again with
    // the same ID and content, which the intent queue takes as already queued.
    bool marked = false;
    // Clearing the flag first means a second call writes nothing unless another copy was queued in
    // between.
    const auto save_marked = [&]() -> GroupResult<void> {
      if (!marked) return {};
      marked = false;
      return save_fanout_operation(store, book, op);
    };
    for (const auto& recipient : op.audience) {
      // The ID is built from the group, the operation and both devices, so each later run works
      // out the same one for the same recipient.
      auto copy = group_copy_id(op.group_id, op.operation_id, book.device_id, recipient.device_id);
      if (!copy) {
        if (auto s = save_marked(); !s) return Err(s.error());
        return Err(copy.error());
      }
      if (op.queued.items.contains(*copy)) continue;
      // The limit covers the whole run, not one operation. With 20 copies pending, the first run
      // queues 16 and returns, and the next finds those marked and queues the other 4.
      if (queued >= kMaxCopiesPerFanout) {
        if (auto s = save_marked(); !s) return Err(s.error());
        return queued;
      }
      auto contact = resolve_group_recipient(book, recipient);
      if (!contact) continue;
      // A refusal is not recorded, so the copy is tried again on each run until it passes.
      if (!authorize_group_copy(book, *contact, store, op.event, groups.directory())) continue;
      if (!queue_rich_intent(book, *contact, store, *copy, op.event, &groups)) continue;
      // Marked only after the intent was queued; the other way round, a failed queueing would lose
      // the copy for good.
      op.queued.items.insert(*copy);
      marked = true;
      ++queued;
    }
    if (auto s = save_marked(); !s) return Err(s.error());
  }
  return queued;
}

void run_group_fanout(const AddressBook& book, secure_store::SecureStore& store) {
  if (auto r = pump_group_fanout(book, store); !r) {
    BRISEL_WARN(kConversationsLogTarget, "the group fan-out stopped: {}", r.error());
  }
}

// Sender identity and device must come from the authenticated channel, not from the event, since
// the checks here compare the event's claims with them.
GroupResult<void> accept_authenticated_group_event(const AddressBook& book, ExtensionUpdateBatch& batch,
                                                   std::string_view sender_identity_id,
                                                   std::string_view sender_device_id, const RichEvent& event) {
  const GroupDirectory directory = group_capable_contact_devices(book, batch.store());
  if (const auto* m = std::get_if<RichEvent::GroupMembership>(&event.value)) {
    if (m->membership.body.admin_identity_id != sender_identity_id ||
        m->membership.body.admin_device_id != sender_device_id) {
      return Err(std::string("A group membership snapshot must arrive from its authenticated administrator device."));
    }
    // A conflict is an outcome and not an error, so the freeze it staged still reaches the
    // caller's commit.
    auto outcome = receive_group_membership(batch, book, m->membership, directory);
    if (!outcome) return Err(outcome.error());
    return {};
  }
  if (const auto* t = std::get_if<RichEvent::GroupText>(&event.value)) {
    return authorize_group_event(batch, book, t->group_id, t->epoch, t->membership_hash, sender_identity_id,
                                 sender_device_id, directory);
  }
  return Err(std::string("This is not an authenticated group event."));
}

EventResult<void> PrivateGroupEvents::authorize_copy_out(const AddressBook& book, const SavedContact& contact,
                                                         secure_store::SecureStore& store,
                                                         const RichEnvelopeV3& envelope) {
  return authorize_group_copy(book, contact, store, envelope.event);
}

// Nothing is committed here on success: the caller gets the updates grouped by scope and can write
// them together with its own. On an error the batch is dropped with all it staged.
EventResult<std::vector<secure_store::ExtensionUpdate>> PrivateGroupEvents::accept_copy_in(
    const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
    const RichEnvelopeV3& envelope) {
  auto pair = messaging_context_for_contact(book, contact);
  if (!pair) return Err(pair.error());
  // The channel authenticated its peer device; the envelope must name that device.
  if (envelope.identity_id != pair->peer_identity_id || envelope.device_id != pair->peer_device_id) {
    return Err(std::string("The rich event does not match its authenticated delivery sender."));
  }
  ExtensionUpdateBatch batch(store);
  if (auto r = accept_authenticated_group_event(book, batch, pair->peer_identity_id, pair->peer_device_id,
                                                envelope.event);
      !r) {
    return Err(r.error());
  }
  return group_updates_by_scope(batch);
}

}  // namespace zantle::groups
