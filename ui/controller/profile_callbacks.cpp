/*
 * Carries out the profile page's actions: saving the profile, signing a contact card, exporting
 * and importing a recovery file, and switching history sharing. Saving and turning sharing off
 * write directly, through services.save and the secure store. The others check their
 * preconditions, then pass the stored address book, a separate copy and an operation to
 * services.start; answer_of turns its immediate result into the status text. The two file choosers
 * only fill in the path field that export and import later receive as text.
 */
#include "ui/controller/profile_callbacks.hpp"

#include <optional>
#include <span>
#include <utility>

#include "src/address_book/contacts.hpp"
#include "src/device_history/private_history.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/secure_store/file_dialogs.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/contact_callbacks.hpp"

namespace zantle::ui {

namespace {

void report_recovery(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_recovery_status(std::move(text));
}

void report_card(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_profile_status(std::move(text));
}

// The passphrase fields are emptied whatever the outcome, before the answer is shown.
void clear_passphrases(const WindowRef& ref) {
  if (auto window = window_on_ui_thread(ref)) {
    window->set_recovery_passphrase(brisel::SecretString());
    window->set_recovery_passphrase_confirmation(brisel::SecretString());
  }
}

// Stamps a new profile into `book`; false when the sync clock is exhausted.
bool stamp_profile(AddressBook& book, std::string_view name, std::string_view phone, std::string_view email) {
  // The stamp is taken before any field is written, so when there is none the name, phone, email
  // and version in the book keep their old values.
  auto stamp = next_version_stamp(book);
  if (!stamp) return false;
  book.profile.name = std::string(name);
  book.profile.phone = std::string(phone);
  book.profile.email = std::string(email);
  book.profile.version = std::move(*stamp);
  return true;
}

// Nothing when no root-operation runner is installed (the operation cannot start).
std::optional<brisel::Result<void, std::string>> start(const ProfileServices& services, const AddressBook& stored,
                                                       AddressBook copy, RootOperation operation,
                                                       ResultSurface surface) {
  if (!services.start) return std::nullopt;
  return services.start(stored, std::move(copy), std::move(operation), surface);
}

// Gives the line to show right after a start: the waiting text when the operation was accepted,
// the error when it was refused, and an empty string when there is no runner. Callers take the
// empty string to mean that the status line is left as it is.
std::string answer_of(std::optional<brisel::Result<void, std::string>> started, std::string_view waiting) {
  if (!started) return {};
  return *started ? std::string(waiting) : std::move(started->error());
}

// The path as text: each byte sequence that is not UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the sequence length: 0x41 gives 1, 0xC3 gives 2 (0xC3 >> 5 is
    // 6), 0xE2 gives 3 and 0xF0 gives 4. A continuation byte such as 0x82 matches none and gives
    // 0.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The bounds test keeps the span inside the path when the last sequence is cut short. The lead
    // byte only suggests a length; text_from_utf8 decides whether the piece is accepted.
    if (length != 0 && i + length <= bytes.size()) {
      auto piece = texts::text_from_utf8(std::span<const unsigned char>(
          reinterpret_cast<const unsigned char*>(bytes.data() + i), length));
      if (piece) {
        out += *piece;
        i += length;
        continue;
      }
    }
    // Only one byte is skipped, so decoding can pick up again at the very next one. A path ending
    // in 0xE2 0x82 gets two replacement characters: the first byte wants 3 bytes where 2 remain,
    // and the second cannot lead a sequence.
    out += "\xef\xbf\xbd";
    ++i;
  }
  return out;
}

}  // namespace

void save_profile(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                  std::string_view name, std::string_view phone, std::string_view email) {
  // The profile page shows only its own line: a failure goes there too, in place of an earlier
  // "Profile saved." that would otherwise still stand beside the unsaved fields.
  const auto refuse = [&](std::string text) {
    // The card line takes a copy and comes first, because the next call moves the text away.
    report_card(ref, text);
    report_status(ref, std::move(text));
  };
  // Tested before the book is borrowed and stamped, so a save refused for a pending protected
  // update uses up no version stamp and changes no field.
  if (state.flags.protected_update_pending.get()) return refuse(std::string(texts::kProtectedUpdateBeingSaved));
  auto book = state.address_book.borrow_mut();
  if (!stamp_profile(*book, name, phone, email)) return refuse(std::string(kSyncVersionExhausted));
  if (services.save) {
    if (auto saved = services.save(*book); !saved) return refuse(std::move(saved.error()));
  }
  report_status(ref, std::string(kProfileSaved));
  report_card(ref, std::string(kProfileSavedCopyCard));
}

void copy_contact_card(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                       std::string_view name, std::string_view phone, std::string_view email) {
  auto book = state.address_book.borrow();
  // The typed fields are stamped into a copy, so a card can be signed from values that were not
  // saved while the book in memory keeps its profile. The runner receives both books: the stored
  // one as it stands and the copy with the new profile.
  AddressBook copy = copy_address_book(*book);
  if (!stamp_profile(copy, name, phone, email)) return report_card(ref, std::string(kSyncVersionExhausted));
  auto answer = answer_of(start(services, *book, std::move(copy), root_op::SignContactCard{}, ResultSurface::ContactCard),
                          kSigningCard);
  if (!answer.empty()) report_card(ref, std::move(answer));
}

void export_recovery_file(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                          std::string_view path, brisel::SecretString passphrase, brisel::SecretString confirmation) {
  auto book = state.address_book.borrow();
  // The branches below set the answer instead of returning, so a refused export also reaches
  // clear_passphrases. The passphrases are compared first; a mismatch is reported even when the
  // identity may be shared.
  std::string answer;
  if (passphrase.view() != confirmation.view()) {
    answer = std::string(kPassphrasesDiffer);
  } else if (book->identity_may_be_shared) {
    answer = std::string(kRotateExposedIdentity);
  } else {
    answer = answer_of(start(services, *book, copy_address_book(*book),
                             root_op::ExportRecoveryFile{std::string(path), std::move(passphrase)},
                             ResultSurface::RecoveryExport),
                       kEncryptingRecovery);
  }
  clear_passphrases(ref);
  if (!answer.empty()) report_recovery(ref, std::move(answer));
}

void import_recovery_file(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                          std::string_view path, brisel::SecretString passphrase) {
  std::string answer;
  // The connection is required before the file is read at all, and a second import is refused
  // while one is pending. If no recovery_import_pending callback is installed, no import counts as
  // pending.
  if (!state.flags.network_connected.get()) {
    answer = std::string(kConnectBeforeImport);
  } else if (services.recovery_import_pending && services.recovery_import_pending()) {
    answer = std::string(kImportAlreadyWaiting);
  } else {
    // The book is borrowed only inside this branch, so the borrow has ended by the time the
    // passphrase fields and the status are updated.
    auto book = state.address_book.borrow();
    answer = answer_of(start(services, *book, copy_address_book(*book),
                             root_op::ReadRecoveryFile{std::string(path), std::move(passphrase)},
                             ResultSurface::RecoveryImport),
                       kReadingRecovery);
  }
  clear_passphrases(ref);
  if (!answer.empty()) report_recovery(ref, std::move(answer));
}

void set_history_sharing(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                         std::string_view device_id, bool enabled) {
  auto roster = [&ref](std::string text) {
    if (auto window = window_on_ui_thread(ref)) window->set_roster_status(std::move(text));
  };
  // The two directions take different routes. Turning sharing on needs a root operation, so this
  // branch only starts it and shows the waiting text or the error; the switch is not updated here.
  // Turning it off is done in full below, without a root operation.
  if (enabled) {
    auto book = state.address_book.borrow();
    auto answer = answer_of(start(services, *book, copy_address_book(*book),
                                  root_op::ApproveHistorySharing{std::string(device_id)}, ResultSurface::ContactCard),
                            kSharingHistory);
    if (!answer.empty()) roster(std::move(answer));
    return;
  }
  if (state.flags.protected_update_pending.get()) return roster(std::string(kWaitForAccountUpdate));
  auto store = state.secure_store.borrow_mut();
  // The cell holds an optional store, so it must be tested before the double dereference below:
  // one step for the borrow guard, one for the optional.
  if (!store->has_value()) return roster(std::string(texts::kStorageUnavailable));
  auto book = state.address_book.borrow();
  // Consent is withdrawn in the store before the window shows it as off. On an error the function
  // returns with the displayed setting untouched, so the page does not claim a change that was not
  // stored.
  auto set = device_history::set_private_history_consent(**store, *book, device_id, false);
  if (!set) return roster(std::move(set.error()));
  if (auto window = window_on_ui_thread(ref)) show_history_sharing(*window, device_id, false);
  roster(std::string(kSharingDisabled));
}

void choose_recovery_export_path(const WindowRef& ref, const ProfileServices& services) {
  if (!services.file_dialog) return;
  auto chosen = secure_store::recovery_save_dialog(*services.file_dialog);
  // When the dialog yields no path, the field and the status line keep what they had.
  if (!chosen) return;
  if (auto window = window_on_ui_thread(ref)) {
    window->set_recovery_file_path(path_text(*chosen));
    window->set_recovery_status(std::string(kNewFilenameEachExport));
  }
}

void browse_recovery_file(const WindowRef& ref, const ProfileServices& services) {
  if (!services.file_dialog) return;
  auto chosen = secure_store::recovery_open_dialog(*services.file_dialog);
  if (!chosen) return;
  // Unlike the export chooser, this sets the path alone and leaves the recovery status as it was.
  if (auto window = window_on_ui_thread(ref)) window->set_recovery_file_path(path_text(*chosen));
}

}  // namespace zantle::ui
