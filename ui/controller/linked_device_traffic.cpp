#include "ui/controller/linked_device_traffic.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "src/backend/job_requests.hpp"
#include "src/conversations/conversation_sending.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {

namespace {

TextResult<std::uint64_t> linked_traffic_now(const MessagingServices& services) {
  if (services.unix_now) return services.unix_now();
  return unix_now_checked();
}

std::optional<std::uint64_t> linked_roster_revision(const AddressBook& book) {
  if (!book.device_roster) return std::nullopt;
  return book.device_roster->body.revision;
}

// The linked device's conversation as this device sees it, with its messaging target.
TextResult<std::pair<SavedContact, MessagingTarget>> linked_route(const AddressBook& book, const std::string& device) {
  auto record = own_device_route_contact(book, device);
  if (!record) return brisel::Err(std::move(record.error()));
  auto target = messaging_target_for_contact(book, *record);
  if (!target) return brisel::Err(std::move(target.error()));
  return std::pair{std::move(*record), std::move(*target)};
}

// Polled items in slot order, each recorded and applied, its acknowledgement queued under a request of
// its own; the first failure stops and is the answer (the items left wait in the mailbox).
std::optional<std::string> apply_linked_poll(const MessagingServices& services, LinkedTraffic& t,
                                             event::MailboxPolled& polled, const std::string& device) {
  auto route = linked_route(t.book, device);
  if (!route) return std::move(route.error());
  auto& [record, target] = *route;
  auto now = linked_traffic_now(services);
  if (!now) return std::move(now.error());
  auto& items = *polled.items;
  std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.slot < y.slot; });
  for (const auto& item : items) {
    auto processed = process_mailbox_item(t.book, record, t.store, item, target, services, *now);
    if (!processed) return std::move(processed.error());
    if (!*processed) continue;
    const mailbox::DeliveryAck ack = **processed;
    auto id = t.tracker.register_request(messaging_target_for_contact(t.book, record), LinkedOperation::AckPublication,
                                         item.slot, uuid_text(ack.message_id), t.request_counter,
                                         linked_roster_revision(t.book), t.now);
    if (!id) return std::move(id.error());
    // A refused push only undoes the registration: the item is acknowledged after a later poll.
    if (!queue_mailbox_ack(t.backend, command::PublishMailboxAck{target.pair.clone(), ack, item.slot, *id})) {
      t.tracker.remove(*id);
    }
  }
  return std::nullopt;
}

// The fetched packages start the conversation with the linked device; its invitation waits in the
// outbox for the pump's send step, and the used package is claimed.
std::optional<std::string> apply_linked_key_packages(LinkedTraffic& t, event::PeerKeyPackagesFetched& fetched,
                                                     const std::string& device) {
  auto record = own_device_route_contact(t.book, device);
  if (!record) return std::move(record.error());
  std::vector<PeerKeyPackage> packages;
  for (auto& p : *fetched.packages) packages.push_back(PeerKeyPackage{std::move(p.key_package), p.digest, p.slot});
  auto invitation = send_conversation_invitation(t.book, *record, t.store, std::move(packages));
  if (!invitation) return std::move(invitation.error());
  auto id = t.tracker.register_request(messaging_target_for_contact(t.book, *record), LinkedOperation::ClaimPublication,
                                       invitation->key_package_slot, "", t.request_counter,
                                       linked_roster_revision(t.book), t.now);
  if (!id) return std::move(id.error());
  if (!queue_key_package_claim(t.backend, command::ClaimPeerKeyPackage{invitation->pair.clone(),
                                                                       invitation->key_package_slot,
                                                                       invitation->key_package, *id})) {
    t.tracker.remove(*id);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> apply_linked_device_traffic(const MessagingServices& services, LinkedTraffic& t,
                                                       BackendEvent& e, const LinkedRequest& request) {
  const std::string& device = request.target.pair.peer_credential.body.device_id;
  if (std::holds_alternative<event::MailboxWriteFinished>(e)) {
    auto now = linked_traffic_now(services);
    if (!now) return std::move(now.error());
    auto recorded = secure_store::record_delivery_attempt(t.store, device, request.slot, request.label,
                                                          static_cast<std::int64_t>(*now));
    if (!recorded && !delivery_slot_released(t.store, device, request.slot, request.label,
                                             static_cast<std::int64_t>(*now))) {
      return std::move(recorded.error());
    }
    return std::nullopt;
  }
  if (auto* polled = std::get_if<event::MailboxPolled>(&e); polled && polled->items) {
    return apply_linked_poll(services, t, *polled, device);
  }
  if (auto* acks = std::get_if<event::MailboxAcksCollected>(&e); acks && acks->acks) {
    for (const auto& ack : *acks->acks) {
      if (auto applied = secure_store::acknowledge_outgoing_delivery(t.store, device, ack.slot, ack.ack); !applied) {
        return std::move(applied.error());
      }
    }
    return std::nullopt;
  }
  if (auto* published = std::get_if<event::KeyPackagesPublished>(&e)) {
    // The provider must still open before the publication's own error counts. Nothing is retired:
    // the package waits for the other device's claim, and the pump publishes it again each minute.
    auto provider = secure_store::load_mls_provider(t.store, t.book.identity_id, t.book.device_id,
                                                    t.book.device_keypair.view());
    if (!provider) return std::move(provider.error());
    if (!published->slots) return std::move(published->slots.error());
    return std::nullopt;
  }
  if (auto* fetched = std::get_if<event::PeerKeyPackagesFetched>(&e); fetched && fetched->packages) {
    return apply_linked_key_packages(t, *fetched, device);
  }
  return std::nullopt;
}

}  // namespace zantle::ui
