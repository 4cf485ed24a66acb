/*
 * Turns three user requests into root operations and shows at once whether `start` accepted them.
 * Each holds a shared borrow of the address book while `start` receives the live book and a copy
 * of it, and gives the borrow back before the window is touched. Success here means only that the
 * operation is waiting for verification, so the texts promise no result.
 */
#include "ui/controller/identity_callbacks.hpp"

#include "src/address_book/contact_card.hpp"
#include "src/conversations/conversation_view.hpp"

#include <string>
#include <utility>

#include "src/root_operations/root_commit.hpp"

namespace zantle::ui {

void unlock_identity(const ControllerState& state, const UiCell<LockedIdentity>& locked, const WindowRef& ref,
                     const StartRootOperation& start) {
  const LockedIdentity fingerprint = locked.get();
  if (!fingerprint) return;
  // The window is required before anything starts, whereas replacing the identity goes ahead
  // without one.
  auto window = window_on_ui_thread(ref);
  if (!window || !start) return;
  brisel::Result<void, std::string> started;
  {
    auto book = state.address_book.borrow();
    started = start(*book, copy_address_book(*book), root_op::UnlockSavedIdentity{*fingerprint}, ResultSurface::Status);
  }
  if (started) {
    window->set_identity_busy(true);
    window->set_identity_status_is_error(false);
    window->set_identity_status(std::string(kWaitingForVerification));
  } else {
    window->set_identity_status_is_error(true);
    window->set_identity_status(std::move(started.error()));
  }
}

void replace_identity(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start) {
  if (!start) return;
  brisel::Result<void, std::string> started;
  {
    auto book = state.address_book.borrow();
    started = start(*book, copy_address_book(*book), root_op::ReplaceIdentity{}, ResultSurface::Identity);
  }
  // Moving the text out does not turn the failure into a success, so `started` can still be tested
  // below.
  std::string text = started ? std::string(kWaitingToReplace) : std::move(started.error());
  // Asked from the profile page's identity card, which shows its own line, not the main one.
  if (auto window = window_on_ui_thread(ref)) {
    window->set_identity_status_is_error(!started);
    window->set_identity_status(text);
  }
  report_status(ref, std::move(text));
}

void copy_rich_contact_code(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start) {
  if (!start) return;
  brisel::Result<void, std::string> started;
  {
    auto book = state.address_book.borrow();
    std::optional<std::string> card_text;
    {
      // The store's mutable borrow ends with this block, before `start` runs.
      auto cell = state.secure_store.borrow_mut();
      if (cell->has_value()) {
        // A card that cannot be loaded or encoded is not reported; `card_text` stays empty and
        // signing a new card is chosen below.
        if (auto card = load_own_share_card(*book, **cell)) {
          if (auto text = encode_contact_card_text(*card)) card_text = std::move(*text);
        }
      }
    }
    RootOperation operation = card_text ? RootOperation(root_op::InstallAccountCode{std::move(*card_text)})
                                        : RootOperation(root_op::SignContactCard{true});
    started = start(*book, copy_address_book(*book), std::move(operation), ResultSurface::ContactCard);
  }
  if (auto window = window_on_ui_thread(ref)) {
    window->set_profile_status(started ? std::string(kWaitingForRichCode) : std::move(started.error()));
  }
}

}  // namespace zantle::ui
