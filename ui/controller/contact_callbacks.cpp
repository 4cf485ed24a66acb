#include "ui/controller/contact_callbacks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "src/address_book/contact_card.hpp"
#include "src/address_book/contacts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/rich/offers.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

const SavedContact* find_contact(const AddressBook& book, std::int32_t id) {
  for (const auto& c : book.contacts) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Redraws the lists, opens `contact_id` (none: no contact) and shows the success text.
void finish(const ContactServices& services, const WindowRef& ref, const AddressBook& book,
            secure_store::SecureStore* store, std::optional<std::int32_t> contact_id, std::string text) {
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  if (services.refresh_contact_lists) services.refresh_contact_lists(*window, book, store);
  const SavedContact* contact = contact_id ? find_contact(book, *contact_id) : nullptr;
  if (services.open_contact) services.open_contact(*window, book, store, contact);
  window->set_status_text(std::move(text));
}

brisel::Result<void, std::string> save(const ContactServices& services, const AddressBook& book) {
  if (!services.save) return {};
  return services.save(book);
}

}  // namespace

void remove_contact(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                    std::int32_t contact_id) {
  if (refuse_during_protected_update(state.flags, ref)) return;
  auto store = state.secure_store.borrow_mut();
  auto book = state.address_book.borrow_mut();
  secure_store::SecureStore* store_ptr = store->has_value() ? &**store : nullptr;
  // The queued messages go first, committed: a removal that could not take them along is not made,
  // so no queue is ever left that no contact reaches (never sent, never shown, never deleted). A
  // later step that fails keeps the contact without them; they were to go with it.
  const auto clock = book->clock;
  const auto tombstones = book->deleted_contacts;
  if (const SavedContact* contact = find_contact(*book, contact_id)) {
    if (store_ptr) {
      auto deleted = secure_store::delete_pending_messages_for_contact(*store_ptr, book->identity_id, book->device_id,
                                                                       contact_id, contact->zantle_address);
      if (!deleted) return report_status(ref, std::move(deleted.error()));
    }
    const std::string sync_id = contact->sync_id;
    if (auto tomb = record_contact_tombstone(*book, sync_id); !tomb) {
      book->clock = clock;
      return report_status(ref, std::move(tomb.error()));
    }
  }
  std::vector<std::pair<std::size_t, SavedContact>> removed;
  for (std::size_t i = book->contacts.size(); i-- > 0;) {
    if (book->contacts[i].id != contact_id) continue;
    removed.emplace_back(i, std::move(book->contacts[i]));
    book->contacts.erase(book->contacts.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (auto saved = save(services, *book); !saved) {
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      auto& [index, contact] = *it;
      book->contacts.insert(book->contacts.begin() + static_cast<std::ptrdiff_t>(index), std::move(contact));
    }
    book->deleted_contacts = tombstones;
    book->clock = clock;
    return report_status(ref, std::move(saved.error()));
  }
  std::optional<std::int32_t> first;
  if (!book->contacts.empty()) first = book->contacts.front().id;
  finish(services, ref, *book, store_ptr, first, std::string(kContactRemoved));
}

void mark_identity_verified(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                            std::int32_t contact_id) {
  if (refuse_during_protected_update(state.flags, ref)) return;
  auto store = state.secure_store.borrow_mut();
  auto book = state.address_book.borrow_mut();
  // A verification that was not saved is not kept: the contact would read as verified though the
  // failure was shown, and the next unrelated save would write it out.
  const auto clock = book->clock;
  std::optional<SavedContact> before;
  if (const SavedContact* contact = find_contact(*book, contact_id)) before = copy_contact(*contact);
  auto number = mark_contact_verified(*book, contact_id);
  if (!number) return report_status(ref, std::move(number.error()));
  if (auto saved = save(services, *book); !saved) {
    for (auto& c : book->contacts) {
      if (before && c.id == contact_id) c = std::move(*before);
    }
    book->clock = clock;
    return report_status(ref, std::move(saved.error()));
  }
  finish(services, ref, *book, store->has_value() ? &**store : nullptr, contact_id,
         fmt::format("Identity marked verified. Safety number: {}", *number));
}

void save_contact(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                  std::int32_t contact_id, std::string_view name_in, std::string_view phone_in,
                  std::string_view email_in, std::string_view address_in) {
  if (refuse_during_protected_update(state.flags, ref)) return;
  const std::string name(trimmed(name_in)), phone(trimmed(phone_in)), email(trimmed(email_in)),
      address(trimmed(address_in));
  if (name.empty()) return report_status(ref, std::string(kNameRequired));
  auto store = state.secure_store.borrow_mut();
  auto book = state.address_book.borrow_mut();
  secure_store::SecureStore* store_ptr = store->has_value() ? &**store : nullptr;
  std::int32_t saved_id = contact_id;
  // A changed address drops the contact's queued messages first, committed, as a removal does: an
  // edit that could not take them along is not made, and the store's sentence is shown as it is
  // (the same deletion, the same words, on both roads). A failed save then puts the contacts back
  // as they are on disk.
  std::optional<std::vector<SavedContact>> before;
  const auto clock = book->clock;
  const auto undo = [&] {
    if (before) book->contacts = std::move(*before);
    book->clock = clock;
  };
  auto existing = std::find_if(book->contacts.begin(), book->contacts.end(),
                               [&](const SavedContact& c) { return contact_id >= 0 && c.id == contact_id; });
  if (existing != book->contacts.end()) {
    const bool address_changed = address != existing->zantle_address;
    if (address_changed && store_ptr) {
      auto deleted = secure_store::delete_pending_messages_for_contact(*store_ptr, book->identity_id, book->device_id,
                                                                       existing->id, existing->zantle_address);
      if (!deleted) return report_status(ref, std::move(deleted.error()));
      before.emplace();
      before->reserve(book->contacts.size());
      for (const auto& c : book->contacts) before->push_back(copy_contact(c));
    }
    auto stamp = next_version_stamp(*book);
    if (!stamp) {
      undo();
      return report_status(ref, std::string(kSyncVersionExhausted));
    }
    existing->name = name;
    existing->phone = phone;
    existing->email = email;
    existing->zantle_address = address;
    if (address_changed) {
      // Everything tied to the old identity goes.
      existing->peer_roster.reset();
      existing->peer_roster_locally_trusted = false;
      existing->locally_verified = false;
      existing->roster_record_key = brisel::SecretString();
      existing->verified_identity_id.clear();
      existing->verified_safety_number.clear();
      existing->conversation_id.clear();
    }
    existing->version = std::move(*stamp);
  } else {
    auto added = add_contact(*book, name, phone, email, address);
    if (!added) return report_status(ref, std::move(added.error()));
    saved_id = *added;
  }
  std::stable_sort(book->contacts.begin(), book->contacts.end(), [](const SavedContact& a, const SavedContact& b) {
    return lower_case_name(a.name) < lower_case_name(b.name);
  });
  if (auto saved = save(services, *book); !saved) {
    if (before) undo();
    return report_status(ref, std::move(saved.error()));
  }
  finish(services, ref, *book, store_ptr, saved_id, std::string(kContactSaved));
}

brisel::Result<RichContactCode, std::string> open_rich_contact_code(std::string_view text, std::uint64_t now_unix) {
  auto offer = rich::parse_rich_offer_text(text, now_unix);
  if (!offer) return brisel::Err(std::move(offer.error()));
  RichContactCode code;
  code.card_text = offer->body.contact_card;
  // The offer is filed for the contact whose address is the offer's identity, which the card just
  // imported is.
  code.accept_offer = [offer = std::move(*offer)](secure_store::SecureStore& store, AddressBook& book,
                                                  std::int32_t) -> brisel::Result<void, std::string> {
    auto imported = import_peer_rich_offer(book, store, offer);
    if (!imported) return brisel::Err(std::string(imported.error()));
    return {};
  };
  return code;
}

void import_contact_card(const ControllerState& state, const WindowRef& ref, const ContactServices& services,
                         platform::Clipboard& clipboard) {
  if (refuse_during_protected_update(state.flags, ref)) return;
  auto text = clipboard.read_text();
  if (!text) return report_status(ref, fmt::format("Clipboard unavailable: {}", text.error()));

  std::optional<RichContactCode> rich;
  std::string card_text;
  // Without a rich-code reader (the program always installs `open_rich_contact_code`), a rich
  // code goes to the card parser, which refuses it.
  if (services.parse_rich_code && text->size() >= kRichCodePrefix.size() &&
      std::string_view(*text).starts_with(kRichCodePrefix)) {
    auto now = services.unix_now ? services.unix_now() : unix_now_checked();
    if (!now) return report_status(ref, std::move(now.error()));
    auto parsed = services.parse_rich_code(*text, *now);
    if (!parsed) return report_status(ref, std::move(parsed.error()));
    card_text = std::move(parsed->card_text);
    rich = std::move(*parsed);
  } else {
    card_text = std::move(*text);
  }
  auto card = parse_contact_card_text(card_text);
  if (!card) return report_status(ref, std::move(card.error()));

  auto store = state.secure_store.borrow_mut();
  auto book = state.address_book.borrow_mut();
  secure_store::SecureStore* store_ptr = store->has_value() ? &**store : nullptr;
  if (card->identity_id == book->identity_id) {
    // The own card updates the account code; the book is not changed and an offer is dropped.
    if (!store_ptr) return report_status(ref, std::string(texts::kStorageUnavailable));
    if (!services.apply_own_contact_code) return;
    auto applied = services.apply_own_contact_code(*store_ptr, *book, *card);
    return report_status(ref, applied ? std::string(kOwnCodeUpdated) : std::move(applied.error()));
  }
  auto imported = add_contact_from_card(*book, *card);
  if (!imported) return report_status(ref, std::move(imported.error()));
  if (auto saved = save(services, *book); !saved) return report_status(ref, std::move(saved.error()));
  if (rich && rich->accept_offer) {
    if (!store_ptr) return report_status(ref, std::string(texts::kStorageUnavailable));
    if (auto accepted = rich->accept_offer(*store_ptr, *book, *imported); !accepted) {
      return report_status(ref, std::move(accepted.error()));
    }
  }
  finish(services, ref, *book, store_ptr, *imported, std::string(kCardImported));
}

}  // namespace zantle::ui
