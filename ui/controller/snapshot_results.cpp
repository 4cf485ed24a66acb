#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "src/device_sync/snapshot_merge.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/secure_store/store.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {
namespace {

// A contact deleted on another device leaves the book in the merge, and one whose address was
// changed there files its queue under the new address. The queue filed under the old id and
// address is then reached by no contact: it goes, as when the contact is removed or readdressed
// here (it would otherwise stay unseen and unsent, and keep its room in the peer's queue). As
// there, the queues go first, all in one committed transaction, and a merge that could not take
// them along is not saved: its refusal is shown and the next refresh merges it again. A save that
// fails after them keeps those contacts without their queues; they were to go.
SnapshotBookSaver saver_dropping_unreached_queues(const ControllerState& state, const MessagingServices& services,
                                                  std::vector<secure_store::PendingQueueOwner> before) {
  return [&state, &services, before = std::move(before)](const AddressBook& merged) -> TextResult<void> {
    std::vector<secure_store::PendingQueueOwner> unreached;
    for (const auto& owner : before) {
      const bool reached = std::any_of(merged.contacts.begin(), merged.contacts.end(), [&](const SavedContact& c) {
        return c.id == owner.contact_id && c.zantle_address == owner.peer_identity_id;
      });
      if (!reached && owner.contact_id >= 0 && !owner.peer_identity_id.empty()) unreached.push_back(owner);
    }
    auto cell = state.secure_store.borrow_mut();
    if (unreached.empty() || !cell->has_value()) return services.save(merged);
    auto& store = **cell;
    constexpr std::string_view kContext = "Could not delete the queued messages of merged contacts";
    if (auto begun = secure_store::begin_store_transaction(store.db); !begun) {
      return brisel::Err(secure_store::describe_store_error(kContext, begun.error()));
    }
    for (const auto& owner : unreached) {
      if (auto deleted = secure_store::delete_pending_messages_for_contact(
              store, merged.identity_id, merged.device_id, owner.contact_id, owner.peer_identity_id);
          !deleted) {
        secure_store::rollback_store_if_open(store.db);
        return brisel::Err(std::move(deleted.error()));
      }
    }
    if (auto committed = secure_store::commit_store_transaction(store.db); !committed) {
      secure_store::rollback_store_if_open(store.db);
      return brisel::Err(secure_store::describe_store_error(kContext, committed.error()));
    }
    return services.save(merged);
  };
}

}  // namespace

void apply_snapshot_refresh(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                            event::SnapshotsRefreshed result) {
  auto book = state.address_book.borrow_mut();
  if (result.identity_id != book->identity_id) return;
  const auto report = [&](std::string text) {
    if (auto window = window_on_ui_thread(ref)) window->set_roster_status(std::move(text));
  };
  std::vector<secure_store::PendingQueueOwner> owners;
  owners.reserve(book->contacts.size());
  for (const auto& c : book->contacts) owners.push_back(secure_store::PendingQueueOwner{c.id, c.zantle_address});
  const SnapshotBookSaver save =
      services.save ? saver_dropping_unreached_queues(state, services, std::move(owners)) : SnapshotBookSaver();
  auto merged = merge_device_snapshots(*book, result.sync_epoch, std::move(result.snapshots), save);
  if (!merged) return report(std::move(merged.error()));
  std::optional<std::string> publication_error;
  if (*merged > 0) {
    auto backend = state.backend.borrow_mut();
    if (!backend->has_value()) {
      publication_error = std::string(texts::kNodeNotRunning);
    } else if (auto queued = publish_own_device_snapshot(*book, snapshot_job_queue(**backend), false, services.save);
               !queued) {
      publication_error = std::move(queued.error());
    }
  }
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  auto cell = state.secure_store.borrow_mut();
  secure_store::SecureStore* store = cell->has_value() ? &**cell : nullptr;
  if (services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
  const SavedContact* open = find_contact_by_id(*book, window->current_contact_id());
  if (!open && !book->contacts.empty()) open = &book->contacts.front();
  if (services.open_contact) services.open_contact(*window, *book, store, open);
  if (*merged == 0) return window->set_roster_status(std::string(kSnapshotsNoneNewer));
  window->set_roster_status(
      publication_error
          ? fmt::format("Merged and saved {} authenticated snapshot(s), but could not publish the merged state: {}",
                        *merged, *publication_error)
          : fmt::format("Merged and saved {} authenticated snapshot(s), then published the merged state for other "
                        "devices.",
                        *merged));
}

}  // namespace zantle::ui
