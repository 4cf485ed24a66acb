#include "src/startup/message_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

#include "src/address_book/row_texts.hpp"
#include "src/attachments/attachment_services.hpp"
#include "src/conversations/conversation_view.hpp"
#include "src/conversations/delivery_evidence.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/device_history/synchronized_rows.hpp"
#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle {

using window::MessageEntry;

namespace {

constexpr std::size_t kMaxRowsConversationId = 512;

std::string rich_row_body(const MessageView& view) {
  std::string body;
  if (view.deleted) {
    body = "Message deleted";
  } else if (view.expired) {
    body = "Message expired on this device";
  } else if (view.attachment) {
    // Grown piece by piece, not formatted: a formatting buffer that outgrows itself frees the
    // caption unwiped.
    records::grow_wiped(body, view.text);
    records::grow_wiped(body, "\n");
    records::grow_wiped(body, view.attachment->name);
    records::grow_wiped(body, fmt::format(" \u00b7 {} bytes", view.attachment->size));
  } else {
    body = view.text;
  }
  if (view.edited) records::grow_wiped(body, " \u00b7 edited");
  // The reaction line and every buffer the body outgrows hold decrypted text: wiped before they go.
  std::string reactions;
  for (const auto& r : view.reactions) {
    if (!reactions.empty()) reactions += ' ';
    auto one = fmt::format("{} {}", r.value, r.count);
    records::grow_wiped(reactions, one);
    records::wipe_text(one);
  }
  if (!reactions.empty()) {
    records::grow_wiped(body, "\n");
    records::grow_wiped(body, reactions);
  }
  records::wipe_text(reactions);
  return body;
}

// A synced entry's number field: 0 unless it is a whole non-negative number.
std::uint64_t synced_unix(const nlohmann::json& entry) {
  auto it = entry.find("created_at_unix");
  if (it == entry.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::string synced_text(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where a line stands within its second: a stored line carries its time in whole seconds and a
// random message ID, nothing that tells the order of two lines of one second. A conversation's
// own notices (its invitation, its establishment) open it, and a line this device sent within the
// second it received one follows it, as the pane showed them when the answer was typed.
int within_second_rank(MessageDirection direction) {
  switch (direction) {
    case MessageDirection::System: return 0;
    case MessageDirection::Incoming: return 1;
    case MessageDirection::Outgoing: return 2;
  }
  return 3;
}

// The store hands its messages back in the order of their keyed lookup tags, which says nothing
// about when they were written: the pane shows them oldest first. The lines of the device pairs
// this conversation replaced were archived under it and belong to the same list.
void add_stored_rows(secure_store::SecureStore& store, const SavedContact& contact, std::vector<MessageEntry>& rows,
                     std::vector<std::uint64_t>& times) {
  const auto& id = contact.conversation_id;
  if (id.empty() || id.size() > kMaxRowsConversationId) return;
  auto stamp = secure_store::store_change_stamp(store);
  auto stored = secure_store::load_conversation_messages(store, id);
  if (!stored) return;
  // The rich history drawn next seeds from these same messages: it need not read them again.
  if (stamp) keep_seed_candidates(store, id, *stamp, *stored);
  std::sort(stored->begin(), stored->end(), [](const LocalMessage& a, const LocalMessage& b) {
    return std::tuple(a.created_at_unix, within_second_rank(a.direction), std::string_view(a.message_id)) <
           std::tuple(b.created_at_unix, within_second_rank(b.direction), std::string_view(b.message_id));
  });
  for (auto& m : *stored) {
    times.push_back(m.created_at_unix);
    rows.push_back(MessageEntry{"", std::move(m.message_id), std::move(m.content), message_time_text(m.created_at_unix),
                                false, false, m.direction == MessageDirection::Outgoing});
  }
}

void add_pending_rows(secure_store::SecureStore& store, const AddressBook& book, const SavedContact& contact,
                      std::vector<MessageEntry>& rows) {
  auto pending =
      secure_store::load_pending_messages(store, book.identity_id, book.device_id, contact.id, contact.zantle_address);
  if (!pending) return;
  std::vector<MessageRow> queued;
  queued.reserve(pending->size());
  queued_message_rows(*pending, contact, queued);
  for (auto& r : queued) {
    rows.push_back(MessageEntry{std::move(r.first), std::move(r.second), std::move(r.third), std::move(r.status),
                                r.first_flag, r.second_flag, r.third_flag});
  }
}

// False when the private history must be held: a projection is stored (or cannot be told) but
// its view cannot be shown.
bool history_may_show(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store) {
  auto exists = rich_projection_exists(book, contact, store);
  return exists && !*exists;
}

// False when the private history is held: everything listed so far is then dropped.
bool add_rich_rows(window::MainWindowPort& window, const AddressBook& book, const SavedContact& contact,
                   secure_store::SecureStore& store, AttachmentServices& attachments, std::vector<MessageEntry>& rows,
                   std::vector<std::uint64_t>& times) {
  auto view = load_rich_conversation_view(book, contact, store);
  if (!view) {
    if (!history_may_show(book, contact, store)) {
      window.set_conversation_status(std::string(kHistoryHeld));
      return false;
    }
    return true;
  }
  window.set_rich_ready(view->session_ready);
  window.set_peer_is_typing(view->peer_typing);
  for (const auto& entry : view->rows) {
    auto state = message_delivery_state(book, contact, store, entry, "submitted", attachments);
    if (!state) continue;
    MessageView& m = *state;
    times.push_back(m.created_at_unix);
    rows.push_back(MessageEntry{
        m.attachment ? m.attachment->id : std::string(), entry.message_id, rich_row_body(m),
        fmt::format("{} \u00b7 {}{}", message_time_text(m.created_at_unix), m.status.empty() ? "stored" : m.status,
                    m.read ? " \u00b7 read" : ""),
        !m.deleted && !m.expired, m.attachment && m.attachment->complete,
        entry.author_identity_id == book.identity_id && entry.author_device_id == book.device_id});
  }
  return true;
}

void add_synced_rows(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore& store,
                     const std::set<std::string>& listed, std::vector<MessageEntry>& rows,
                     std::vector<std::uint64_t>& times) {
  auto synced = device_history::synchronized_history_rows(book, store, contact.id, load_privacy_settings);
  if (!synced) return;
  // The rows hold decrypted history: wiped once their texts are in the list.
  struct WipeRows {
    std::vector<nlohmann::json>& rows;
    ~WipeRows() { device_history::wipe_rows(rows); }
  } wipe_synced{*synced};
  for (const auto& entry : *synced) {
    if (!entry.is_object()) continue;
    std::string id = synced_text(entry, "id");
    if (listed.contains(id) ||
        std::any_of(rows.begin(), rows.end(), [&](const MessageEntry& r) { return r.id == id; })) {
      continue;
    }
    times.push_back(synced_unix(entry));
    rows.push_back(MessageEntry{"", std::move(id), synced_text(entry, "text"),
                                fmt::format("{} \u00b7 synced from linked device", message_time_text(synced_unix(entry))),
                                false, false,
                                synced_text(entry, "direction") == "outgoing"});
  }
}

// A row's text is a decrypted message: a row that is dropped rather than handed to the window is
// wiped first.
void wipe_rows(std::vector<MessageEntry>& rows) {
  for (auto& r : rows) records::wipe_text(r.text);
  rows.clear();
}

// A rich text is also kept as a stored message line under the same message ID: where the rich
// history shows the message (with its delivery state), its stored line is not shown again.
void drop_stored_rows_shown_as_rich(std::vector<MessageEntry>& stored, std::vector<std::uint64_t>& times,
                                    const std::vector<MessageEntry>& rich) {
  std::set<std::string> rich_ids;
  for (const auto& r : rich) rich_ids.insert(r.id);
  if (rich_ids.empty()) return;
  std::size_t kept = 0;
  for (std::size_t n = 0; n < stored.size(); ++n) {
    if (rich_ids.contains(stored[n].id)) {
      records::wipe_text(stored[n].text);
      continue;
    }
    if (kept != n) {
      stored[kept] = std::move(stored[n]);
      times[kept] = times[n];
    }
    ++kept;
  }
  stored.resize(kept);
  times.resize(kept);
}

// The rows in the order they were sent and received: the stored lines, the rich history and the
// lines synced from linked devices each come in their own order, and are merged by time (within one
// second a stored line, then a rich row, then a synced one). Messages still waiting in the queue
// were not sent yet: they follow, in queue order.
struct TimedRows {
  std::vector<MessageEntry> rows;
  std::vector<std::uint64_t> times;
};

std::vector<MessageEntry> merge_in_send_order(std::vector<TimedRows> sources, std::vector<MessageEntry> waiting) {
  std::vector<MessageEntry> out;
  std::vector<std::size_t> next(sources.size(), 0);
  for (;;) {
    std::optional<std::size_t> pick;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (next[s] >= sources[s].rows.size()) continue;
      if (!pick || sources[s].times[next[s]] < sources[*pick].times[next[*pick]]) pick = s;
    }
    if (!pick) break;
    out.push_back(std::move(sources[*pick].rows[next[*pick]++]));
  }
  std::move(waiting.begin(), waiting.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::string message_time_text(std::uint64_t unix_seconds) {
  if (unix_seconds == 0 || unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
    return std::to_string(unix_seconds);
  }
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::to_string(unix_seconds);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return n == 0 ? std::to_string(unix_seconds) : std::string(text, n);
}

void build_message_rows(window::MainWindowPort& window, const AddressBook& book, secure_store::SecureStore* store,
                        const SavedContact* contact, const MessageRowSources& sources) {
  TimedRows stored, rich, synced;
  std::vector<MessageEntry> waiting;
  if (contact && store) {
    add_stored_rows(*store, *contact, stored.rows, stored.times);
    add_pending_rows(*store, book, *contact, waiting);
  }
  window.set_rich_ready(false);
  window.set_peer_is_typing(false);
  window.set_staged_file_label("");
  if (contact && store) {
    if (auto privacy = load_privacy_settings(book, *store)) {
      window.set_read_receipts_enabled(privacy->read_receipts);
      window.set_typing_indicators_enabled(privacy->typing_indicators);
    }
    if (sources.load_file_draft) {
      auto draft = sources.load_file_draft(book, *store, contact->id);
      window.set_staged_file_label(draft ? std::move(*draft) : std::string());
    }
    attachments::StoredAttachmentServices stored_attachments;
    AttachmentServices& attachments = sources.attachments ? *sources.attachments : stored_attachments;
    if (add_rich_rows(window, book, *contact, *store, attachments, rich.rows, rich.times)) {
      drop_stored_rows_shown_as_rich(stored.rows, stored.times, rich.rows);
    } else {
      // A held history empties the list: the stored and queued rows go too.
      wipe_rows(stored.rows);
      stored = {};
      wipe_rows(waiting);
    }
    std::set<std::string> listed;
    for (const auto* part : {&stored.rows, &rich.rows, &waiting}) {
      for (const auto& r : *part) listed.insert(r.id);
    }
    add_synced_rows(book, *contact, *store, listed, synced.rows, synced.times);
  }
  std::vector<TimedRows> sent;
  sent.push_back(std::move(stored));
  sent.push_back(std::move(rich));
  sent.push_back(std::move(synced));
  window.set_message_rows(merge_in_send_order(std::move(sent), std::move(waiting)));
}

}  // namespace zantle
