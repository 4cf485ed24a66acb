/*
 * Drives the window's group conversations, new-chat dialog, message actions and privacy choices
 * from the account's address book and secure store. A handler typically borrows both through a
 * `CellBorrow`, checks its input, writes to the store, and then rebuilds the window's rows from
 * what is stored. Group text lives in two records under one key: a composer record for text not
 * yet sent, and a draft written just before a send so that a retry repeats the same operation.
 * Opening a group sets the context key that later retain and action calls compare with the
 * account, so a successful open has to come before them.
 */
#include "src/conversations/desktop/group_handlers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brisel-tools/src/panic.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/conversations/groups/group_actions.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/delivery.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/startup/message_rows.hpp"

namespace zantle::desktop {

using brisel::Err;

namespace {

constexpr std::string_view kDesktopLogTarget = "desktop_handlers";

// Encodes the value and commits it as a single write in a single update. `encode_error` is
// reported for a failed encoding alone; a store failure passes through with the store's own
// sentence.
template <class T>
groups::GroupResult<void> save_desktop_record(secure_store::SecureStore& store, std::string_view scope,
                                              const std::string& id, const T& value, std::string_view encode_error) {
  auto encoded = records::encode_record_compact(value);
  if (!encoded) return Err(std::string(encode_error));
  std::vector<secure_store::ExtensionWrite> writes;
  writes.push_back({id, brisel::SecretBytes(encoded->bytes())});
  const secure_store::ExtensionUpdate update{std::string(scope), std::move(writes), {}};
  auto r = secure_store::commit_extension_updates(store, std::span(&update, 1));
  if (!r) return Err(r.error());
  return {};
}

// Keeps three outcomes apart: an error, an empty optional when no record exists, and the decoded
// value. Callers rely on the difference, because a missing record may be created while an
// unreadable one must stop them before they write over it.
template <class T>
groups::GroupResult<std::optional<T>> read_desktop_record(secure_store::SecureStore& store, std::string_view scope,
                                                          const std::string& id, std::string_view malformed) {
  auto bytes = secure_store::read_extension_record(store, scope, id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return std::optional<T>{};
  auto value = records::decode_record_json<T>((*bytes)->view());
  if (!value) return Err(std::string(malformed));
  return std::optional<T>{std::move(*value)};
}

// The result points into `book.contacts`, so it is usable only while the borrowed book stays
// unchanged. An id that matches no contact gives null, which callers have to test.
const SavedContact* saved_contact(const AddressBook& book, std::int32_t id) {
  if (id < 1) return nullptr;  // ids from the window below 1 never name a saved contact
  for (const auto& c : book.contacts) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Asks for the capability of each contact again on every call, so the answer follows the current
// book and store. An id whose contact has left the book can never be in the result.
std::set<std::int32_t> eligible_contacts(const AddressBook& book, secure_store::SecureStore& store) {
  std::set<std::int32_t> out;
  for (const auto& c : book.contacts) {
    if (contact_supports_capability(book, c, store, RichCapability::Groups)) out.insert(c.id);
  }
  return out;
}

// When the window's current contact id names no saved contact, the row builder receives a null
// contact. The store may be null as well and is passed on as it is.
void refresh_open_conversation(window::MainWindowPort& window, const AddressBook& book,
                               secure_store::SecureStore* store) {
  build_message_rows(window, book, store, saved_contact(book, window.current_contact_id()), file_draft_row_sources());
}

// A generator supplied in the context takes precedence; without one the ID is a random UUID. Each
// call draws a new ID, so an operation that must be retried under the same ID has to save it
// first.
std::string fresh_operation_id(const DesktopContext& context) {
  return context.new_operation_id ? context.new_operation_id() : random_uuid_text();
}

}  // namespace

// ---- rows ----

std::string contact_status_text(bool verified, bool has_active_session) {
  // Verification is tested first, so an unverified contact with an active session still reads as
  // not verified.
  if (!verified) return "Identity not verified";
  if (!has_active_session) return "Securing conversation…";
  return "Brisel · encrypted";
}

// Contact rows carry an empty group id and the contact's own id. The closing flag needs both
// verification and an active session, the same two conditions that give the encrypted status text.
std::vector<window::ChatEntry> build_contact_chat_rows(const AddressBook& book, secure_store::SecureStore* store) {
  std::vector<window::ChatEntry> rows;
  for (const auto& c : book.contacts) {
    const bool verified = contact_is_verified(book.identity_id, c);
    const bool active = contact_has_active_session(book, c, store);
    rows.push_back(window::ChatEntry{c.name, contact_status_text(verified, active), "", c.id, verified && active});
  }
  return rows;
}

std::optional<std::filesystem::path> pick_private_attachment(platform::FileDialog& dialog) {
  platform::FileDialogRequest request;
  request.kind = platform::FileDialogRequest::Kind::OpenOne;
  request.title = std::string(kAttachmentPickerTitle);
  return dialog.show(request);
}

// Binds a record to the identity, the device and the group together. The same key serves the draft
// scope, the composer scope and the window's context key, which lets `group_action` detect a pane
// that was opened under another account or group by comparing two strings.
std::string group_record_key(const AddressBook& book, std::string_view group_id) {
  return groups::composer_record_id(book.identity_id, book.device_id, group_id);
}

// ---- borrows ----

CellBorrow::CellBorrow(DesktopCells& cells, bool exclusive) : cells_(&cells), exclusive_(exclusive) {
  // Shared borrows may overlap, but an exclusive one tolerates no other. With one shared borrow
  // live, another shared request raises the count to 2, while an exclusive request panics. A
  // handler must therefore let its borrow end before it triggers a callback that borrows for
  // itself.
  if (cells.exclusive_borrow || (exclusive && cells.shared_borrows > 0)) {
    brisel::panic(kDesktopLogTarget, "The account and store were borrowed twice by the window's handlers.");
  }
  if (exclusive) {
    cells.exclusive_borrow = true;
  } else {
    ++cells.shared_borrows;
  }
  // The store callback may be unset or return null, for which the borrow still succeeds. Handlers
  // have to test `store()` before dereferencing it.
  book_ = cells.book();
  store_ = cells.store ? cells.store() : nullptr;
}

CellBorrow::~CellBorrow() { release(); }

// `held_` lets this run twice without harm: after an explicit release the destructor finds nothing
// held, so a shared count is lowered once per borrow and another holder's exclusive mark is not
// cleared.
void CellBorrow::release() {
  if (!held_) return;
  held_ = false;
  if (exclusive_) {
    cells_->exclusive_borrow = false;
  } else {
    --cells_->shared_borrows;
  }
}

// ---- refreshes ----

void refresh_chat_list(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store) {
  auto rows = build_contact_chat_rows(book, store);
  // The groups come from the rows the window already shows, not from the store. A caller with
  // newer groups must set the window's group rows before calling this.
  for (const auto& g : window.group_rows()) {
    const auto status = groups::group_row_status(g.joined, g.held);
    // A group row has -1 in place of a contact id. `saved_contact` refuses ids below 1, so such a
    // row cannot be mistaken for a contact.
    rows.push_back(window::ChatEntry{g.title, status.text, g.group_id, -1, status.active});
  }
  window.set_chat_rows(std::move(rows));
}

std::vector<window::GroupMessageEntry> build_group_message_rows(const AddressBook& book,
                                                                const groups::GroupConversation& group) {
  std::vector<window::GroupMessageEntry> out;
  // The newest rows of the group (its list runs oldest first), in that order: the pane lists a
  // group as it lists a one-to-one conversation, the latest message last, and a long history
  // keeps its recent messages in view rather than its first ones.
  const auto& rows = group.rows;
  // The comparison comes before the subtraction because the sizes are unsigned and a short history
  // would wrap to a huge index. With three rows more than the limit, `first` is 3 and the three
  // oldest are skipped; at or below the limit it is 0.
  const std::size_t first = rows.size() > kGroupPaneRows ? rows.size() - kGroupPaneRows : 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Both identity and device must match, so a message sent by the same identity from another
    // device is shown as incoming.
    const bool outgoing = r.sender_identity_id == book.identity_id && r.sender_device_id == book.device_id;
    const bool live = !r.deleted && !r.expired;
    // The bubble holds the message (with the answered text quoted above it); the line under it
    // holds the send time, written as the one-to-one rows write theirs. Grown piece by piece, not
    // formatted: a formatting buffer that outgrows itself frees the texts unwiped.
    std::string text;
    // Tested before the quote, so a deleted or expired message shows neither its own text nor the
    // text it answered. The row itself stays, which keeps the message's place in the history.
    if (!live) {
      text = kGroupMessageUnavailable;
    } else if (r.quoted_text) {
      // An answer "Yes" to "Lunch?" becomes "↪ Lunch?", a line break and "Yes".
      records::grow_wiped(text, "\u21aa ");
      records::grow_wiped(text, *r.quoted_text);
      records::grow_wiped(text, "\n");
      records::grow_wiped(text, r.text);
    } else {
      text = r.text;
    }
    out.push_back(window::GroupMessageEntry{r.attachment ? r.attachment->attachment_id : std::string(),
                                            r.message_id, std::move(text), message_time_text(r.time), live, false,
                                            outgoing});
  }
  return out;
}

// Without a store the group rows and the open group's pane stay as they are, and only the chat
// list is rebuilt.
void refresh_group_list(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store) {
  if (store) return refresh_group_views(window, book, *store);
  refresh_chat_list(window, book, nullptr);
}

// Builds the group list and the open group's pane from one read of the store, so both show the
// same membership state. It sets the group status itself, so a caller with its own message must
// write it after this call.
void refresh_group_views(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore& store) {
  auto conversations = groups::build_group_conversations(book, store);
  // When the histories cannot be built, the open pane loses its messages and shows the reason, but
  // the group rows are not replaced by an empty list.
  if (!conversations) {
    window.set_group_status(std::string(text::kHeldHistory));
    window.set_group_message_rows({});
    // The contacts' rows do not depend on the groups: they follow the book beside the group rows
    // last shown.
    refresh_chat_list(window, book, &store);
    return;
  }
  // One row per group in the window's own record: id, title, member count and epoch as decimal
  // texts, whether this device administers it, held (frozen or in review) and joined.
  std::vector<window::GroupRow> rows;
  for (const auto& g : *conversations) {
    const auto& s = g.group;
    rows.push_back(window::GroupRow{s.group_id, s.title, std::to_string(s.members.size()), std::to_string(s.epoch),
                                    s.admin_identity_id == book.identity_id && s.admin_device_id == book.device_id,
                                    s.frozen.has_value() || g.held.has_value(), s.joined});
  }
  // Has to precede the chat list refresh, which reads these rows back from the window; the other
  // way round, the chat list would show the previous groups.
  window.set_group_rows(std::move(rows));
  refresh_chat_list(window, book, &store);
  const std::string current = window.current_group_id();
  const auto found = std::find_if(conversations->begin(), conversations->end(),
                                  [&](const groups::GroupConversation& g) { return g.group.group_id == current; });
  // No match, for instance when no group is open and the id is empty, leaves the pane's title,
  // flags, status and messages untouched.
  if (found == conversations->end()) return;
  const auto& s = found->group;
  window.set_group_title(s.title);
  window.set_group_joined(s.joined);
  window.set_group_frozen(s.frozen.has_value());
  window.set_group_is_admin(s.admin_identity_id == book.identity_id && s.admin_device_id == book.device_id);
  if (found->held) {
    // Only this group is held; its rows stay out until the conflict is resolved.
    window.set_group_status(*found->held);
    window.set_group_message_rows({});
    return;
  }
  // A frozen group, unlike a held one, still lists its messages and only gains a suffix. Four
  // members at epoch 7 while frozen read "Brisel · 4 members · membership 7 · sending held".
  window.set_group_status(fmt::format("Brisel · {} members · membership {}{}", s.members.size(), s.epoch,
                                      s.frozen ? " · sending held" : ""));
  window.set_group_message_rows(build_group_message_rows(book, *found));
}

// Lists all contacts, marking which are eligible and which are selected, so one without group
// support stays visible and can still be picked for a one-to-one chat.
void refresh_new_chat_rows(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore& store,
                           const std::set<std::int32_t>& selection) {
  const auto eligible = eligible_contacts(book, store);
  std::vector<window::RecipientEntry> rows;
  for (const auto& c : book.contacts) {
    rows.push_back(window::RecipientEntry{c.name, c.id, eligible.contains(c.id), selection.contains(c.id)});
  }
  window.set_new_chat_rows(std::move(rows));
  window.set_selected_recipient_count(static_cast<std::int32_t>(selection.size()));
  // True for an empty selection too, which is why the conditions below also test the size. A
  // selected id that has left the book counts as not eligible.
  const bool all_eligible =
      std::all_of(selection.begin(), selection.end(), [&](std::int32_t id) { return eligible.contains(id); });
  // A group needs at least two recipients, since `create_group` turns a single one into a
  // one-to-one chat. For the same reason the status below stays empty when just one contact
  // without group support is selected.
  window.set_can_create_group(selection.size() >= 2 && all_eligible);
  window.set_new_chat_status(selection.size() >= 2 && !all_eligible ? "Each recipient must support private groups."
                                                                    : "");
}

// Contacts that do not support groups are left out here, whereas the new-chat rows list them with
// a false eligibility flag.
void refresh_group_member_rows(window::MainWindowPort& window, const AddressBook& book,
                               secure_store::SecureStore& store, const std::set<std::int32_t>& selection) {
  const auto eligible = eligible_contacts(book, store);
  std::vector<window::GroupMemberEntry> rows;
  for (const auto& c : book.contacts) {
    if (eligible.contains(c.id)) rows.push_back(window::GroupMemberEntry{c.name, c.id, selection.contains(c.id)});
  }
  window.set_group_member_rows(std::move(rows));
}

// ---- composer ----

groups::GroupResult<void> retain_group_composer_text(window::MainWindowPort& window, const AddressBook& book,
                                                     secure_store::SecureStore& store) {
  const std::string group_id = window.current_group_id();
  // With no group open there is nothing to keep, and that counts as success so that callers can go
  // on.
  if (group_id.empty()) return {};
  // Compares the key set when the group was opened with the current account and group, so text
  // typed under one account is not stored under another's record.
  if (auto c = groups::check_composer_account(window.group_context_key(), book.identity_id, book.device_id, group_id);
      !c) {
    return c;
  }
  const std::string key = group_record_key(book, group_id);
  // The stored value is not used further; the read proves that an existing record can be decoded.
  // An unreadable one ends the call here and is neither overwritten nor deleted.
  auto existing = read_desktop_record<groups::Composer>(store, kGroupComposerScope, key,
                                                        groups::text::kComposerUnreadable);
  if (!existing) return Err(existing.error());
  const std::string body = window.group_composer_text();
  if (auto c = groups::check_composer_text(body); !c) return c;
  // An empty result means there is nothing to keep. The record is then deleted, as otherwise text
  // the user has since cleared would return at the next open.
  auto to_save = groups::composer_to_save(body, window.group_reply_id());
  if (!to_save) return groups::delete_extension_record(store, kGroupComposerScope, key);
  return save_desktop_record(store, kGroupComposerScope, key, *to_save, groups::text::kComposerEncode);
}

// A failure sets the unretained mark, which makes `open_group_conversation` try the save again
// before it replaces the text. During a protected update or without a store it returns early and
// leaves the mark as it was.
void retain_group_composer(window::MainWindowPort& window, DesktopContext& context) {
  if (context.protected_update_running && context.protected_update_running()) return;
  CellBorrow borrow(*context.cells, true);
  if (!borrow.store()) return;
  if (auto r = retain_group_composer_text(window, borrow.book(), *borrow.store()); !r) {
    window.set_group_text_unretained(true);
    window.set_group_status(r.error());
    return;
  }
  window.set_group_text_unretained(false);
}

void open_group_conversation(window::MainWindowPort& window, DesktopContext& context, const std::string& group_id) {
  CellBorrow borrow(*context.cells, true);
  if (!borrow.store()) return;
  const AddressBook& book = borrow.book();
  secure_store::SecureStore& store = *borrow.store();
  // Text that could not be saved earlier gets another try before the composer is cleared below. If
  // that fails too, the open is abandoned and the current group stays in place with its text.
  if (window.group_text_unretained() && !retain_group_composer_text(window, book, store)) return;
  window.set_group_details_open(false);
  window.set_current_group_id(group_id);
  window.set_group_composer_text("");
  window.set_group_reply_id("");
  // The composer counts as not ready until everything below has loaded. A failed open therefore
  // leaves it empty and not ready, with no leftover text from the previous group.
  window.set_group_composer_ready(false);
  auto& editor = context.selections->editor;
  editor.clear();
  std::optional<std::string> message;
  // Each early return leaves just this lambda, so the member rows and group views after it are
  // refreshed on failure as well.
  [&] {
    auto listed = groups::list_groups(store, book);
    if (!listed) {
      message = listed.error();
      return;
    }
    const auto found = std::find_if(listed->begin(), listed->end(),
                                    [&](const groups::GroupSummary& s) { return s.group_id == group_id; });
    if (found == listed->end()) {
      message = std::string(text::kGroupUnavailable);
      return;
    }
    // Seeds the editor's selection with the saved contacts already in the group, so a membership
    // edit starts from the present members. Contacts are matched by address against the member's
    // identity; the device plays no part.
    for (const auto& c : book.contacts) {
      for (const auto& [identity, device] : found->members) {
        if (c.zantle_address == identity) editor.insert(c.id);
      }
    }
    const std::string key = group_record_key(book, group_id);
    auto draft = read_desktop_record<groups::Draft>(store, kGroupDraftsScope, key, groups::text::kDraftOpenUnreadable);
    if (!draft) {
      message = draft.error();
      return;
    }
    // A draft means a send was begun and not finished, so it takes precedence over the composer
    // record. Its text and reply are restored as saved because a retry is checked against them.
    if (*draft) {
      window.set_group_composer_text((*draft)->body);
      window.set_group_reply_id((*draft)->reply.value_or(""));
    } else {
      auto composer = read_desktop_record<groups::Composer>(store, kGroupComposerScope, key,
                                                            groups::text::kComposerOpenUnreadable);
      if (!composer) {
        message = composer.error();
        return;
      }
      if (*composer) {
        window.set_group_composer_text((*composer)->body);
        window.set_group_reply_id((*composer)->reply.value_or(""));
      }
    }
    // Set only once the records have been read. After a failed open of another group the key still
    // belongs to the earlier one, and `group_action` answers that the group must be reopened.
    window.set_group_context_key(key);
    window.set_group_composer_ready(true);
    window.set_group_text_unretained(false);
  }();
  refresh_group_member_rows(window, book, store, editor);
  refresh_group_views(window, book, store);
  // Written last because `refresh_group_views` sets the group status itself and would replace the
  // message.
  if (message) window.set_group_status(*message);
}

// ---- group actions ----

namespace {

// Sends in an order that survives interruption: find the group, take or create the draft, save it,
// queue the text, and only then delete the draft and the composer record. A failure at any step
// returns before the window's text is cleared, so the user still sees what was typed.
groups::GroupResult<void> send_group_text(window::MainWindowPort& window, DesktopContext& context,
                                          const AddressBook& book, secure_store::SecureStore& store,
                                          const std::string& group_id, const std::string& body,
                                          const std::string& reply) {
  auto listed = groups::list_groups(store, book);
  if (!listed) return Err(listed.error());
  const auto found = std::find_if(listed->begin(), listed->end(),
                                  [&](const groups::GroupSummary& s) { return s.group_id == group_id; });
  if (found == listed->end()) return Err(std::string(text::kGroupUnavailable));
  const std::string key = group_record_key(book, group_id);
  auto saved = read_desktop_record<groups::Draft>(store, kGroupDraftsScope, key, groups::text::kDraftUnreadable);
  if (!saved) return Err(saved.error());
  const std::optional<std::string> reply_to = reply.empty() ? std::nullopt : std::optional<std::string>(reply);
  // A leftover draft keeps its ID, epoch and membership hash even if the group has changed since.
  // If it was saved at epoch 5 and the group is now at 6, the retry is still queued with 5. Only a
  // first attempt takes the group's current values.
  groups::Draft draft = *saved ? std::move(**saved)
                               : groups::Draft{fresh_operation_id(context), body, found->epoch,
                                               found->membership_digest, reply_to};
  // When this check refuses the text or reply against an earlier draft, nothing is saved or
  // queued, so one operation ID does not come to stand for two different messages.
  if (auto c = groups::check_draft_matches(draft, body, reply_to); !c) return c;
  // Written ahead, so a send that fails half-way is retried with the same ID, epoch and hash.
  if (auto s = save_desktop_record(store, kGroupDraftsScope, key, draft, groups::text::kDraftEncode); !s) return s;
  auto queued =
      groups::queue_group_text(book, store, group_id, draft.id, draft.body, draft.epoch, draft.hash, draft.reply);
  if (!queued) return Err(queued.error());
  // Deleted only after queueing has succeeded; removed earlier, a failed send would lose its ID
  // and a retry would go out as a new message. If the deletion itself fails, the draft remains and
  // the next attempt reuses that ID.
  if (auto d = groups::delete_extension_record(store, kGroupDraftsScope, key); !d) return d;
  if (auto d = groups::delete_extension_record(store, kGroupComposerScope, key); !d) return d;
  window.set_group_composer_text("");
  window.set_group_reply_id("");
  return {};
}

}  // namespace

// `word` selects the action and decides what the two texts mean: "create" takes the title in
// `first`, "send" takes the body and the replied-to ID, and "leave", "accept" and "discard" use
// neither. The result is reported through the window alone, as a status on failure or refreshed
// views on success.
void group_action(window::MainWindowPort& window, DesktopContext& context, const std::string& word,
                  const std::string& first, const std::string& second) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_group_status(std::string(text::kWaitAccount));
    return;
  }
  CellBorrow borrow(*context.cells, true);
  if (!borrow.store()) {
    window.set_group_status(std::string(text::kStorageUnavailable));
    return;
  }
  const AddressBook& book = borrow.book();
  secure_store::SecureStore& store = *borrow.store();
  const std::string group_id = window.current_group_id();
  // Refuses to act when the pane was opened under a different account or group. "create" is exempt
  // because it does not act on an existing group.
  if (word != "create" && window.group_context_key() != group_record_key(book, group_id)) {
    window.set_group_status(std::string(text::kReopen));
    return;
  }
  // "create" can come from the new-chat dialog or from the group editor, and the open dialog
  // decides whose selection counts. All other actions use the editor's.
  const auto& selection =
      word == "create" && window.new_chat_dialog_open() ? context.selections->new_chat : context.selections->editor;
  const std::vector<std::int32_t> members(selection.begin(), selection.end());
  groups::GroupResult<void> outcome;
  if (word == "leave") {
    outcome = groups::leave_group_locally(book, store, group_id);
  } else if (word == "accept") {
    outcome = groups::accept_group_invitation(book, store, group_id);
  } else if (word == "create") {
    auto created = groups::queue_group_creation(book, store, fresh_operation_id(context), first, members);
    // `create_group` recognises success by this change of the current group id, so it must not
    // happen when creation fails.
    if (created) window.set_current_group_id(*created);
    outcome = created ? groups::GroupResult<void>{} : Err(created.error());
  } else if (word == "update") {
    auto updated =
        groups::queue_group_membership_update(book, store, fresh_operation_id(context), group_id, first, members);
    outcome = updated ? groups::GroupResult<void>{} : Err(updated.error());
  } else if (word == "discard") {
    // Both records must be gone before the window's text is cleared. If the draft cannot be
    // deleted, the composer record is left alone too.
    const std::string key = group_record_key(book, group_id);
    outcome = groups::delete_extension_record(store, kGroupDraftsScope, key);
    if (outcome) outcome = groups::delete_extension_record(store, kGroupComposerScope, key);
    if (outcome) {
      window.set_group_composer_text("");
      window.set_group_reply_id("");
    }
  } else if (word == "send") {
    outcome = send_group_text(window, context, book, store, group_id, first, second);
  } else {
    outcome = Err(std::string("Choose a supported group action."));
  }
  // Returns before the refresh, since `refresh_group_views` would write its own status over the
  // error.
  if (!outcome) {
    window.set_group_status(outcome.error());
    return;
  }
  refresh_group_member_rows(window, book, store, context.selections->editor);
  refresh_group_views(window, book, store);
}

// ---- new chat ----

void start_new_chat(window::MainWindowPort& window, DesktopContext& context) {
  context.selections->new_chat.clear();
  window.set_new_group_title("");
  window.set_new_chat_status("");
  {
    // The block ends the shared borrow before the dialog is opened. Without a store the dialog
    // still opens, showing the rows that were set last.
    CellBorrow borrow(*context.cells, false);
    if (borrow.store()) refresh_new_chat_rows(window, borrow.book(), *borrow.store(), context.selections->new_chat);
  }
  window.set_new_chat_dialog_open(true);
}

void toggle_recipient(window::MainWindowPort& window, DesktopContext& context, std::int32_t contact_id) {
  // One handler serves both lists, and the open dialog decides which selection changes and which
  // rows are rebuilt.
  const bool dialog = window.new_chat_dialog_open();
  auto& selection = dialog ? context.selections->new_chat : context.selections->editor;
  // Removal is tested first, so a picked contact can be dropped even at the limit. Adding a new
  // one at the limit changes nothing and gives no message.
  if (selection.contains(contact_id)) {
    selection.erase(contact_id);
  } else if (selection.size() < kMaxSelection) {
    selection.insert(contact_id);
  }
  // The selection has already changed by now, so the choice is kept even when a missing store
  // prevents the rows from being rebuilt.
  CellBorrow borrow(*context.cells, false);
  if (!borrow.store()) return;
  if (dialog) {
    refresh_new_chat_rows(window, borrow.book(), *borrow.store(), selection);
  } else {
    refresh_group_member_rows(window, borrow.book(), *borrow.store(), selection);
  }
}

// One selected contact opens a one-to-one chat, while two or more create a group through the
// window's own `group_action` callback. The selection is checked under a shared borrow that ends
// before either path starts, because that callback takes an exclusive borrow and would panic
// otherwise.
void create_group(window::MainWindowPort& window, DesktopContext& context) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_new_chat_status(std::string(text::kWaitAccount));
    return;
  }
  const auto& selection = context.selections->new_chat;
  bool all_eligible = true;
  {
    CellBorrow borrow(*context.cells, false);
    if (!borrow.store()) {
      window.set_new_chat_status(std::string(text::kStorageUnavailable));
      return;
    }
    // The book may have changed since the contacts were picked, so each id is looked up again.
    const bool all_saved = std::all_of(selection.begin(), selection.end(), [&](std::int32_t id) {
      return saved_contact(borrow.book(), id) != nullptr;
    });
    if (selection.empty() || selection.size() > kMaxSelection || !all_saved) {
      window.set_new_chat_status("Choose one to seven current contacts.");
      return;
    }
    // Group support matters from two recipients on. For a single contact `all_eligible` keeps its
    // initial true and the one-to-one path is not blocked.
    if (selection.size() >= 2) {
      const auto eligible = eligible_contacts(borrow.book(), *borrow.store());
      all_eligible = std::all_of(selection.begin(), selection.end(),
                                 [&](std::int32_t id) { return eligible.contains(id); });
    }
  }  // both borrows released before any other callback runs
  if (selection.size() == 1) {
    window.set_current_group_id("");
    window.set_active_page(0);
    window.open_chat(*selection.begin());
    window.set_new_chat_dialog_open(false);
    return;
  }
  if (!all_eligible) {
    window.set_new_chat_status("Each recipient must support private groups before you create a group.");
    return;
  }
  // The callback returns nothing, so the current group id is compared before and after. If it is
  // "g1" both times, no group was created, and the reason that `group_action` left in the group
  // status is copied into the dialog.
  const std::string before = window.current_group_id();
  window.group_action("create", window.new_group_title(), "");
  if (window.current_group_id() == before) {
    window.set_new_chat_status(window.group_status());
    return;
  }
  // The composer may still show text from the group that was open before, so it is emptied before
  // the new group opens.
  window.set_group_composer_text("");
  window.set_group_reply_id("");
  window.open_group_conversation(window.current_group_id());
  window.set_active_page(3);
  window.set_new_chat_dialog_open(false);
}

// ---- message actions ----

void message_action(window::MainWindowPort& window, DesktopContext& context, const std::string& word,
                    const std::string& target_message_id, std::int32_t contact_id, const std::string& text) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_conversation_status(std::string(text::kWaitUpdate));
    return;
  }
  CellBorrow borrow(*context.cells, true);
  // Points into the borrowed book and is used until the handler returns, which the exclusive
  // borrow covers.
  const SavedContact* contact = saved_contact(borrow.book(), contact_id);
  if (!contact) {
    window.set_conversation_status("The contact is unavailable.");
    return;
  }
  if (!borrow.store()) {
    window.set_conversation_status(std::string(text::kStorageUnavailable));
    return;
  }
  // Stays empty for an unknown word, which is refused below before anything is queued. The words
  // differ, so at most one of the lines fills it; "read" and "delete" ignore `text`.
  std::optional<RichEvent> event;
  if (word == "read") event = RichEvent{RichEvent::Read{target_message_id}};
  if (word == "reply") event = RichEvent{RichEvent::Reply{target_message_id, text}};
  if (word == "edit") event = RichEvent{RichEvent::Edit{target_message_id, text}};
  if (word == "delete") event = RichEvent{RichEvent::Delete{target_message_id}};
  if (word == "reaction") event = RichEvent{RichEvent::Reaction{target_message_id, text, false}};
  if (!event) {
    window.set_conversation_status("Choose a supported message action.");
    return;
  }
  auto queued = queue_rich_intent(borrow.book(), *contact, *borrow.store(), fresh_operation_id(context),
                                  std::move(*event));
  if (!queued) {
    window.set_conversation_status(queued.error());
    return;
  }
  // The selection and composer are cleared only after the event is queued, so a failed reply or
  // edit can be tried again with its text intact. Deleting, reading or reacting leaves a
  // half-written message alone.
  window.set_selected_message_id("");
  if (word == "reply" || word == "edit") window.set_composer_text("");
  refresh_open_conversation(window, borrow.book(), borrow.store());
}

// Works silently: a failed check or a failed queueing ends the call with no status. The throttle
// comes before the borrow and the privacy read, so a fast typist mostly costs a map lookup.
void send_typing_indicator(window::MainWindowPort&, DesktopContext& context, std::int32_t contact_id,
                           const std::string& text) {
  if (context.protected_update_running && context.protected_update_running()) return;
  if (!context.backend_ready || !context.backend_ready()) return;
  const auto now = context.monotonic_now ? context.monotonic_now() : std::chrono::steady_clock::now();
  // Limits each contact separately. After an event at 10.0 s, a call at 12.9 s is dropped and one
  // at 13.0 s goes on. The monotonic clock keeps this unaffected by changes to the system time.
  if (auto last = context.last_typing->find(contact_id);
      last != context.last_typing->end() && now - last->second < std::chrono::seconds(3)) {
    return;
  }
  CellBorrow borrow(*context.cells, true);
  const SavedContact* contact = saved_contact(borrow.book(), contact_id);
  if (!contact || !borrow.store()) return;
  auto privacy = load_privacy_settings(borrow.book(), *borrow.store());
  // Settings that cannot be read count the same as the indicator being off, so nothing is sent
  // without a readable choice.
  if (!privacy || !privacy->typing_indicators) return;
  auto unix_now = unix_now_checked();
  if (!unix_now) return;
  // The flag is false when the text is empty. The time sent is ten beyond the present, so 1000
  // becomes 1010.
  RichEvent event{RichEvent::Typing{!text.empty(), *unix_now + 10}};
  // A failed queueing returns before the time is recorded, so the next keystroke may try at once
  // and need not wait three seconds.
  if (!queue_rich_intent(borrow.book(), *contact, *borrow.store(), fresh_operation_id(context), std::move(event))) {
    return;
  }
  (*context.last_typing)[contact_id] = now;
}

// ---- privacy ----

void set_privacy_indicators(window::MainWindowPort& window, DesktopContext& context, bool read_receipts,
                            bool typing_indicators) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_profile_status(std::string(text::kWaitUpdate));
    return;
  }
  CellBorrow borrow(*context.cells, true);
  if (!borrow.store()) {
    window.set_profile_status(std::string(text::kStorageUnavailable));
    return;
  }
  // The whole record is loaded and two fields replaced, so the stored retention period survives
  // the save. An unreadable record stops the change and is not replaced with defaults.
  auto privacy = load_privacy_settings(borrow.book(), *borrow.store());
  if (!privacy) {
    window.set_profile_status(privacy.error());
    return;
  }
  privacy->read_receipts = read_receipts;
  privacy->typing_indicators = typing_indicators;
  if (auto s = save_privacy_settings(borrow.book(), *borrow.store(), *privacy); !s) {
    window.set_profile_status(s.error());
    return;
  }
  // The window's switches change only after the save, so a failed save does not show a choice that
  // was not stored.
  window.set_read_receipts_enabled(read_receipts);
  window.set_typing_indicators_enabled(typing_indicators);
  refresh_open_conversation(window, borrow.book(), borrow.store());
}

void set_media_retention(window::MainWindowPort& window, DesktopContext& context, std::int32_t days) {
  if (context.protected_update_running && context.protected_update_running()) {
    window.set_profile_status(std::string(text::kWaitUpdate));
    return;
  }
  // Converted before the borrow, so a refused number of days leaves the store untouched. The
  // window is later given the days, while the record holds the converted value.
  auto retention = retention_from_days(days);
  if (!retention) {
    window.set_profile_status(std::move(retention.error()));
    return;
  }
  CellBorrow borrow(*context.cells, true);
  if (!borrow.store()) {
    window.set_profile_status(std::string(text::kStorageUnavailable));
    return;
  }
  auto privacy = load_privacy_settings(borrow.book(), *borrow.store());
  if (!privacy) {
    window.set_profile_status(privacy.error());
    return;
  }
  // Replaces the period in the loaded record, which keeps the read-receipt and typing choices as
  // they were.
  privacy->retention_seconds = *retention;
  if (auto s = save_privacy_settings(borrow.book(), *borrow.store(), *privacy); !s) {
    window.set_profile_status(s.error());
    return;
  }
  window.set_retention_days(days);
  window.set_profile_status("Local retention updated. Remote and exported copies cannot be recalled.");
}

void reset_group_pane_for_account_change(window::MainWindowPort& window, DesktopContext& context) {
  // The mark is dropped together with the text. Left set, the next open would first try to retain
  // text belonging to the former account.
  window.set_group_text_unretained(false);
  // An empty key matches no group, so `group_action` asks for a reopen until a group has been
  // opened under the new account. Stored drafts and composer records are not touched here.
  window.set_group_context_key("");
  window.set_group_composer_text("");
  window.set_group_reply_id("");
  window.set_group_composer_ready(false);
  context.selections->editor.clear();
}

void install_group_handlers(window::MainWindowPort& window, DesktopContext context) {
  // Takes its own copy of the context, so it must run before the move below empties it.
  install_rich_handlers(window, context);
  auto shared = std::make_shared<DesktopContext>(std::move(context));
  // The callbacks share one context, which lives as long as any of them, but they hold the window
  // by plain pointer. The window must therefore outlive the callbacks installed on it.
  window::MainWindowPort* w = &window;
  window.on_start_new_chat([w, shared] { start_new_chat(*w, *shared); });
  window.on_create_group([w, shared] { create_group(*w, *shared); });
  window.on_retain_group_composer([w, shared] { retain_group_composer(*w, *shared); });
  window.on_open_group_conversation([w, shared](std::string id) { open_group_conversation(*w, *shared, id); });
  window.on_toggle_recipient([w, shared](std::int32_t id) { toggle_recipient(*w, *shared, id); });
  window.on_group_action([w, shared](std::string word, std::string first, std::string second) {
    group_action(*w, *shared, word, first, second);
  });
}

}  // namespace zantle::desktop
