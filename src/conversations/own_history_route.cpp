/*
 * Exchanges history controls with another device of the same identity and lists the delivery slots
 * an acknowledgement may cover. Advancing a route first answers a request saved in its state, then
 * asks for more history when that is due. Both go through one sender, which seals the control and
 * commits the packet, the MLS state and the route state together. Route state is loaded from the
 * store on each advance, and consent for the linked device is required throughout. The window
 * functions only read: they filter queued deliveries by pair and by eligibility.
 */
#include "src/conversations/own_history_route.hpp"

#include "src/conversations/conversation_sending.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/device_history/history_frames.hpp"
#include "src/device_history/imported_history.hpp"
#include "src/device_history/private_history.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/mailbox/packets.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/mls_provider.hpp"

namespace zantle {
namespace {

using brisel::Err;

brisel::Bytes route_marker(std::string_view conversation_id) {
  return brisel::Bytes(conversation_id.begin(), conversation_id.end());
}

}  // namespace

// Each failed lookup counts as a no, so the caller cannot tell missing consent from a read error.
// The size test comes first because it needs no store access.
bool own_route_delivery_in_ack_window(const AddressBook& book, const SavedContact& route,
                                      secure_store::SecureStore& store, const StoredOutgoingDelivery& delivery) {
  if (delivery.packet.size() > rich::kMaxPacketBytes) return false;
  auto linked = own_history_route_device(book, route);
  if (!linked) return false;
  auto consent = device_history::private_history_consent_enabled(store, book, linked->body.device_id);
  if (!consent || !*consent) return false;
  return delivery.conversation_id == route.conversation_id && delivery.peer_device_id == linked->body.device_id;
}

EventResult<std::vector<std::uint16_t>> own_route_acknowledgement_window(
    const AddressBook& book, const SavedContact& route, secure_store::SecureStore& store, std::string_view peer,
    std::span<const secure_store::RetryReadyDelivery> listed) {
  std::vector<std::uint16_t> window;
  if (route.conversation_id.empty()) return window;
  // What own_route_delivery_in_ack_window asks of every delivery but its packet: the same for the
  // whole route, so looked up once.
  auto linked = own_history_route_device(book, route);
  // A route that is not valid or has no consent yields an empty window, not an error.
  if (!linked) return window;
  auto consent = device_history::private_history_consent_enabled(store, book, linked->body.device_id);
  if (!consent || !*consent) return window;
  for (const auto& queued : listed) {
    const StoredOutgoingDelivery& d = queued.delivery;
    if (d.peer_device_id != peer || d.conversation_id != route.conversation_id) continue;
    // The caller's peer and the device the route resolves to must both match, so a peer id that
    // differs from the route's device selects no slots.
    if (d.packet.size() > rich::kMaxPacketBytes || d.peer_device_id != linked->body.device_id) continue;
    window.push_back(queued.slot);
  }
  // Unbounded here: each caller refuses an oversized window with its own text.
  return window;
}

EventResult<std::vector<std::uint16_t>> acknowledgement_window(const AddressBook& book, const SavedContact& contact,
                                                               secure_store::SecureStore& store,
                                                               std::uint64_t now_unix,
                                                               AttachmentServices& attachments, GroupEvents& groups) {
  // Answered before the target is looked up, so a contact without a conversation gets an empty
  // window where the target checks could return an error.
  if (contact.conversation_id.empty()) return std::vector<std::uint16_t>{};
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  const secure_store::DevicePair pair{target->peer_device.body.device_id, contact.conversation_id};
  auto listed = secure_store::retry_ready_deliveries(store, static_cast<std::int64_t>(now_unix), false, pair);
  if (!listed) return Err(listed.error());
  DeliveryEligibility eligibility(book, contact, store, attachments, groups);
  return acknowledgement_window(book, contact, store, *target, listed->deliveries, eligibility);
}

// For callers that already hold the target and a listing. The listing may cover other pairs, as
// deliveries are filtered here by device and conversation.
EventResult<std::vector<std::uint16_t>> acknowledgement_window(const AddressBook& book, const SavedContact& contact,
                                                               secure_store::SecureStore& store,
                                                               const MessagingTarget& target,
                                                               std::span<const secure_store::RetryReadyDelivery> listed,
                                                               DeliveryEligibility& eligibility) {
  std::vector<std::uint16_t> window;
  if (contact.conversation_id.empty()) return window;
  const std::string& peer = target.peer_device.body.device_id;
  if (is_own_device_route(book, contact)) {
    auto own = own_route_acknowledgement_window(book, contact, store, peer, listed);
    if (!own) return own;
    window = std::move(*own);
  } else {
    for (const auto& queued : listed) {
      if (queued.delivery.peer_device_id != peer || queued.delivery.conversation_id != contact.conversation_id) continue;
      auto eligible = eligibility.delivery_still_eligible(queued.delivery);
      // An eligibility error refuses the whole window; leaving out just that slot would hide the
      // failure.
      if (!eligible) return Err(eligible.error());
      if (*eligible) window.push_back(queued.slot);
    }
  }
  // The bound holds for both branches. Exactly kMaxAckWindowSlots passes, and one more is an
  // error, not a shortened window.
  if (window.size() > kMaxAckWindowSlots) {
    return Err(std::string("The private acknowledgement window exceeds its mailbox bound."));
  }
  return window;
}

// The id follows from its inputs alone, so the same devices and sequence give the same id on every
// attempt. Swapping the two devices gives another id, which keeps the two directions apart. The
// zero bytes separate the fields: without them "ab" and "c" would hash like "a" and "bc".
std::string own_history_message_id(std::string_view local_device_id, std::string_view linked_device_id,
                                   std::uint64_t sequence) {
  brisel::Bytes input(kOwnHistoryIntentLabel.begin(), kOwnHistoryIntentLabel.end());
  input.push_back(0);
  input.insert(input.end(), local_device_id.begin(), local_device_id.end());
  input.push_back(0);
  input.insert(input.end(), linked_device_id.begin(), linked_device_id.end());
  input.push_back(0);
  const std::string digits = std::to_string(sequence);
  input.insert(input.end(), digits.begin(), digits.end());
  const auto digest = sha256(input);
  Uuid id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  // Sets the version 4 and variant bits so the hash prefix has the form of an ordinary UUID. A
  // byte 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next line.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return uuid_text(id);
}

// `state` is both input and result and changes only after the commit succeeds. On an error it
// still holds the old sequence, so the caller can try again from it. The event is moved into the
// envelope and must be built anew for a retry.
EventResult<void> send_history_control(const AddressBook& book, const SavedContact& route,
                                       secure_store::SecureStore& store, history::RouteState& state,
                                       RichEvent event, std::uint64_t created_at) {
  auto target = messaging_target_for_contact(book, route);
  if (!target) return Err(target.error());
  const DeviceCredential& linked = target->peer_device;
  if (auto c = device_history::require_private_history_consent(store, book, linked); !c) return Err(c.error());
  // The sequence is taken from a copy, so the early returns below need no undoing.
  history::RouteState next = state;
  auto sequence = history::take_route_sequence(next);
  if (!sequence) return Err(sequence.error());
  const std::string message_id = own_history_message_id(book.device_id, linked.body.device_id, *sequence);
  const RichEnvelopeV3 envelope{3, message_id, book.identity_id, book.device_id, 1, *sequence, created_at,
                                std::move(event)};
  const CredentialVerifier verify = identity_credential_verifier();
  // Validated before the MLS provider is loaded, so an envelope that fails does not reach
  // encryption.
  if (auto c = validate_rich_envelope(envelope, verify); !c) return Err(c.error());
  auto provider = secure_store::load_mls_provider(store, book.identity_id, book.device_id, book.device_keypair.view());
  if (!provider) return Err(provider.error());
  // Encryption moves the provider's state on in memory only. The stored state stays as it was
  // until the commit below, so a failure in between leaves the store unchanged.
  auto ciphertext = fan_out_rich_event(*provider, route.conversation_id, book.identity_id, linked.body.device_id,
                                       linked, envelope, verify);
  if (!ciphertext) return Err(ciphertext.error());
  auto conversation_uuid = parse_uuid(route.conversation_id);
  if (!conversation_uuid) return Err(std::string("The own history route has an invalid conversation ID."));
  auto key = outgoing_packet_key(target->pair);
  if (!key) return Err(key.error());
  // The message id is unwrapped without a test because own_history_message_id has just formatted
  // it as a UUID; the conversation id comes from the route and was tested above.
  const mailbox::PacketMetadata metadata{*parse_uuid(message_id), *conversation_uuid, *sequence, created_at,
                                         packet_expiry(created_at)};
  auto sealed = mailbox::seal_message_packet(*ciphertext, metadata, *key);
  if (!sealed) return Err(sealed.error());
  // Measured on the sealed packet, as encryption and sealing add to the size of the event. At this
  // point neither the sequence nor the MLS state has been stored.
  if (sealed->size() > rich::kMaxPacketBytes) {
    return Err(std::string(
        "The protected history control exceeds the network record budget; the original history was kept."));
  }
  // Encodes `next`, not `state`, so the stored record already counts the sequence this packet
  // uses.
  auto route_json = device_history::encode_route_state(next);
  if (!route_json) return Err(route_json.error());
  auto scope = device_history::private_history_scope(book);
  if (!scope) return Err(scope.error());
  auto provider_state = secure_store::encode_mls_provider_state(*provider);
  if (!provider_state) return Err(provider_state.error());
  std::optional<secure_store::ExtensionBatch> batch(std::in_place);
  // Charged to the media budget: history is bulk, not a message the user typed.
  batch->media = true;
  secure_store::ExtensionUpdate update{*scope, {}, {}};
  update.writes.push_back(
      secure_store::ExtensionWrite{history::route_record_id(route.conversation_id), brisel::SecretBytes(route_json->bytes())});
  batch->updates.push_back(std::move(update));
  const secure_store::OutgoingDeliveryRequest outgoing{linked.body.device_id, std::move(*sealed),
                                                       static_cast<std::int64_t>(created_at)};
  // The packet, the MLS state and the route record go into one commit. A packet queued without the
  // new MLS state could lead to message keys being used again, and one without the route record
  // would let the next control take the same sequence and message id.
  auto committed = secure_store::accept_conversation_event(store, route.conversation_id, message_id, std::nullopt,
                                                           route_marker(route.conversation_id),
                                                           brisel::ByteView(provider_state->view()), outgoing, std::nullopt,
                                                           batch);
  if (!committed) return Err(committed.error());
  state = std::move(next);
  return {};
}

// One call sends at most one answer and one request, in that order and with the same time. Later
// work is left to the next call.
EventResult<void> advance_own_history_route(const AddressBook& book, const SavedContact& route,
                                            secure_store::SecureStore& store) {
  auto linked = own_history_route_device(book, route);
  if (!linked) return Err(linked.error());
  if (auto c = device_history::require_private_history_consent(store, book, *linked); !c) return Err(c.error());
  // Without an active session the call succeeds and changes nothing, so a saved request waits for
  // a later call.
  if (!contact_has_active_session(book, route, &store)) return {};
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  auto scope = device_history::private_history_scope(book);
  if (!scope) return Err(scope.error());
  const std::string route_id = history::route_record_id(route.conversation_id);
  auto loaded = device_history::load_route_state(store, *scope, route_id);
  if (!loaded) return Err(loaded.error());
  // A route with no record yet starts from the default state.
  history::RouteState state = loaded->value_or(history::RouteState{});
  const std::string& linked_id = linked->body.device_id;
  if (state.pending_after) {
    auto relay = device_history::build_history_answer(store, book, linked_id, *state.pending_after, state.pending_limit,
                                                      identity_credential_verifier());
    if (!relay) return Err(relay.error());
    // Cleared before sending so that the state committed with the answer no longer holds the
    // request. If the send fails, the stored record still has it and the next call answers it
    // again.
    state.pending_after.reset();
    // With no answer to send there is no packet commit to carry the cleared request, so the route
    // record is written alone. Otherwise the same request would be worked through on each call.
    if (!*relay) {
      auto json = device_history::encode_route_state(state);
      if (!json) return Err(json.error());
      secure_store::ExtensionUpdate update{*scope, {}, {}};
      update.writes.push_back(secure_store::ExtensionWrite{route_id, brisel::SecretBytes(json->bytes())});
      if (auto r = secure_store::commit_extension_updates(store, std::span<const secure_store::ExtensionUpdate>(&update, 1));
          !r) {
        return Err(r.error());
      }
    } else if (auto r = send_history_control(book, route, store, state,
                                             RichEvent{RichEvent::HistoryRelay{std::move(**relay)}}, *now);
               !r) {
      return r;
    }
  }
  auto floor = device_history::imported_history_floor(store, book, linked_id);
  if (!floor) return Err(floor.error());
  // Judged on the state the answer above left behind, so a request sent after an answer goes on
  // from the updated sequence.
  if (!history::history_request_due(state, *floor, *now)) return {};
  // The time and floor are set on a copy and stored only in the commit that queues the request. A
  // failed send is therefore not recorded as a request.
  history::RouteState asking = state;
  asking.last_request_at = *now;
  asking.last_requested_floor = *floor;
  return send_history_control(book, route, store, asking,
                              RichEvent{RichEvent::HistoryRequest{*floor, kHistoryRequestLimit}}, *now);
}

}  // namespace zantle
