#include <fmt/format.h>

#include <utility>

#include "src/device_sync/snapshot_merge.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {

void apply_snapshot_refresh(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                            event::SnapshotsRefreshed result) {
  auto book = state.address_book.borrow_mut();
  if (result.identity_id != book->identity_id) return;
  const auto report = [&](std::string text) {
    if (auto window = window_on_ui_thread(ref)) window->set_roster_status(std::move(text));
  };
  auto merged = merge_device_snapshots(*book, result.sync_epoch, std::move(result.snapshots), services.save);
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
