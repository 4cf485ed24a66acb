#pragma once
// The contact actions: remove, mark verified, save from the editor, import a card (or a rich
// contact code) from the clipboard. Each changes the book, saves it at once, redraws the contact
// lists, opens the contact concerned and answers in the status line.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "platform/src/clipboard.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"
#include "src/window/main_window_port.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

// A rich contact code opened at the current time: its card text and the offer it carries.
struct RichContactCode {
  std::string card_text;
  // Stores the offer for the imported contact.
  std::function<brisel::Result<void, std::string>(secure_store::SecureStore&, AddressBook&, std::int32_t contact_id)>
      accept_offer;
};

// What the contact actions use of the window fill and the messaging code.
struct ContactServices {
  std::function<brisel::Result<void, std::string>(const AddressBook&)> save;
  std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*)> refresh_contact_lists;
  std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*, const SavedContact*)>
      open_contact;
  // Empty: rich contact codes go to the card parser, which refuses them. The program installs
  // `open_rich_contact_code`.
  std::function<brisel::Result<RichContactCode, std::string>(std::string_view text, std::uint64_t now_unix)>
      parse_rich_code;
  // This identity's own card: the current signed account code kept in the store.
  std::function<brisel::Result<void, std::string>(secure_store::SecureStore&, const AddressBook&,
                                                  const ContactShareCard&)>
      apply_own_contact_code;
  std::function<brisel::Result<std::uint64_t, std::string>()> unix_now;
};

inline constexpr std::string_view kContactRemoved = "Contact removed from this PC.";
inline constexpr std::string_view kNameRequired = "A contact name is required.";
inline constexpr std::string_view kSyncVersionExhausted = "The local sync version counter is exhausted.";
inline constexpr std::string_view kContactSaved = "Contact saved on this PC.";
inline constexpr std::string_view kOwnCodeUpdated = "This installation's current signed account code was updated.";
inline constexpr std::string_view kCardImported =
    "Signed contact card imported. Compare its safety number out of band before trusting it.";
inline constexpr std::string_view kRichCodePrefix = "ZANTLE-RICH-1:";

// A "ZANTLE-RICH-1:" code read and its offer verified at `now_unix`: the card it carries and the
// filing of its offer for the contact the card becomes.
brisel::Result<RichContactCode, std::string> open_rich_contact_code(std::string_view text, std::uint64_t now_unix);

void remove_contact(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                    std::int32_t contact_id);
void mark_identity_verified(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                            std::int32_t contact_id);
void save_contact(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                  std::int32_t contact_id, std::string_view name, std::string_view phone, std::string_view email,
                  std::string_view address);
void import_contact_card(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                         platform::Clipboard& clipboard);

}  // namespace zantle::ui
