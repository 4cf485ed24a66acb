/*
 * Builds the JSON rows of one contact's conversation from history imported from other own devices.
 * The caches of the consenting sources are merged first, with each event kept once; each text,
 * attachment or reply then becomes a row, into which the edits, deletions and reactions aimed at
 * it are folded. The sources must agree: a frozen cache or two different envelopes for one event
 * fail the whole view. The merged events are wiped on return, while the rows handed back still
 * hold message texts, which wipe_rows can clear.
 */
#include "src/device_history/synchronized_rows.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "src/address_book/safety_number.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle::device_history {
namespace {


// Names an event by conversation, author and message id. The journal sequence is left out, so
// copies of one event from several sources, or held twice by one source, share a key.
std::string event_key(const HistoryEntry& e) {
  const auto& n = e.envelope;
  return fmt::format("{}:{}:{}:{}:{}", e.peer_identity_id, e.peer_device_id, n.identity_id, n.device_id, n.message_id);
}

// The source is the first one that supplied the event; others holding the same event are not
// recorded.
struct Collected {
  std::string source;
  HistoryEntry entry;
  void wipe_texts() { records::wipe_member(entry); }
};

// A conversation is with one device of the peer, so changes and replies do not cross between two
// devices of the same contact.
bool same_conversation(const HistoryEntry& a, const HistoryEntry& b) {
  return a.peer_identity_id == b.peer_identity_id && a.peer_device_id == b.peer_device_id;
}

bool same_author(const RichEnvelopeV3& a, const RichEnvelopeV3& b) {
  return a.identity_id == b.identity_id && a.device_id == b.device_id;
}

// Generation counts first and sequence only breaks a tie: generation 2, sequence 1 is later than
// generation 1, sequence 9. With both equal, neither is later.
bool later(const RichEnvelopeV3& a, const RichEnvelopeV3& b) {
  return std::tie(a.generation, a.sequence) > std::tie(b.generation, b.sequence);
}

// These kinds stand as messages of their own. Edits, deletions and reactions only alter such a row
// and never appear alone.
bool makes_row(const RichEvent& e) {
  return std::holds_alternative<RichEvent::Text>(e.value) || std::holds_alternative<RichEvent::Attachment>(e.value) ||
         std::holds_alternative<RichEvent::Reply>(e.value);
}

// The target of an edit, deletion or reaction.
const std::string* change_target(const RichEvent& e) {
  if (auto* edit = std::get_if<RichEvent::Edit>(&e.value)) return &edit->target_message_id;
  if (auto* del = std::get_if<RichEvent::Delete>(&e.value)) return &del->target_message_id;
  if (auto* r = std::get_if<RichEvent::Reaction>(&e.value)) return &r->target_message_id;
  return nullptr;
}

const std::string kDeletedText = "Message deleted";

// The attachment object of a row: built member by member, so that no initializer list leaves
// copies of the file's name behind.
nlohmann::json attachment_object(const RichAttachment& a) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = a.attachment_id;
  o["name"] = a.name;
  o["mime"] = a.mime;
  o["size"] = a.size;
  o["available"] = false;
  o["complete"] = false;
  o["source"] = "synchronized_reference";
  return o;
}

}  // namespace

// Goes down through arrays and objects to each string value. Object keys are not visited; in the
// rows built here they are fixed names.
void wipe_row_texts(nlohmann::json& row) {
  if (row.is_string()) {
    records::wipe_text(row.get_ref<std::string&>());
  } else if (row.is_structured()) {
    for (auto& value : row) wipe_row_texts(value);
  }
}

void wipe_rows(std::vector<nlohmann::json>& rows) {
  // Has to come before clear(), which would release the strings with their text still in memory.
  for (auto& row : rows) wipe_row_texts(row);
  rows.clear();
}

// The record id carries a digest of the address, not the address itself, and so has the same
// length for every contact.
std::string history_visibility_id(std::string_view zantle_address) {
  return "visibility-" +
         sha256_base64url(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(zantle_address.data()), zantle_address.size()));
}

HistoryResult<std::vector<nlohmann::json>> synchronized_history_rows(const AddressBook& book, SecureStore& store,
                                                                     std::int32_t contact_id,
                                                                     const PrivacyLoader& load_privacy) {
  using Rows = std::vector<nlohmann::json>;
  // An unknown, unverified or hidden contact gives an empty list, while state that cannot be read
  // or does not agree gives an error.
  if (book.contacts.empty()) return Rows{};
  auto contact = std::find_if(book.contacts.begin(), book.contacts.end(), [&](const SavedContact& c) {
    return c.id == contact_id && contact_is_verified(book.identity_id, c);
  });
  if (contact == book.contacts.end()) return Rows{};
  const std::string& address = contact->zantle_address;
  auto scope = private_history_scope(book);
  if (!scope) return brisel::Err(scope.error());
  auto visibility = secure_store::read_extension_record(store, *scope, history_visibility_id(address));
  if (!visibility) return brisel::Err(visibility.error());
  // No record means shown. The parser is told not to throw, so bad JSON arrives as a discarded
  // value; that, or a value that is not a boolean, is an error and is not read as shown.
  if (*visibility) {
    const std::string_view text(reinterpret_cast<const char*>((*visibility)->data()), (*visibility)->size());
    auto shown = nlohmann::json::parse(text, nullptr, false);
    if (shown.is_discarded() || !shown.is_boolean()) return text_error(kStateMalformed);
    if (!shown.get<bool>()) return Rows{};
  }
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  auto privacy = load_privacy(book, store);
  if (!privacy) return brisel::Err(privacy.error());
  auto sources = cached_history_sources(store, book);
  if (!sources) return brisel::Err(sources.error());

  // The earliest receipt time of each event across the sources, used for retention only.
  std::map<std::string, std::uint64_t> received;
  // Every decrypted event, in the caches loaded and in the collected copies, is wiped on every
  // return: the caches hold up to 512 events a source, most of which never become a row.
  std::map<std::string, Collected> collected;
  const records::WipedOnExit wipe_collected(collected);
  for (const auto& source : *sources) {
    auto imported = load_imported_history(store, *scope, source);
    if (!imported) return brisel::Err(imported.error());
    const records::WipedOnExit wipe_imported(*imported);
    if (imported->frozen) return text_error("Conflicting own-device history is held.");
    // Several held events of one key: the time of the highest sequence stands for all of them.
    std::map<std::string, std::uint64_t> times;
    // Needs its own pass: if sequences 4 and 9 share a key, both must use the time of 9, which is
    // known only at the end. An event without a recorded time gets 0.
    for (const auto& [sequence, entry] : imported->events) {
      auto at = imported->received_at_unix.find(sequence);
      times[event_key(entry)] = at == imported->received_at_unix.end() ? 0 : at->second;
    }
    for (auto& [sequence, entry] : imported->events) {
      if (entry.peer_identity_id != address) continue;
      const std::string key = event_key(entry);
      const std::uint64_t t = times[key];
      auto [slot, inserted] = received.try_emplace(key, t);
      // If one source received the event at 100 and another at 80, 80 is kept, so a later import
      // does not extend retention. An unknown time, 0, wins as well.
      if (!inserted) slot->second = std::min(slot->second, t);
      if (auto held = collected.find(key); held != collected.end()) {
        // The whole envelope is compared, so differing content under one key stops the view and no
        // source silently wins.
        if (!(held->second.entry.envelope == entry.envelope))
          return text_error("Synchronized sources disagree about an original history event. The imported view is held.");
        continue;
      }
      // The key was computed before this move, which takes the texts out of the cached entry.
      collected.emplace(key, Collected{source, std::move(entry)});
    }
  }

  Rows rows;
  for (const auto& [key, item] : collected) {
    const HistoryEntry& e = item.entry;
    const RichEnvelopeV3& n = e.envelope;
    // Age runs from receipt, not from the message's creation. With a retention of 3600 and receipt
    // at 1000, the row is there at 4599 and gone at 4600. A clock behind the receipt time gives
    // age 0 instead of wrapping round, and an unknown time drops the row. Only rows are filtered
    // here: an expired edit or deletion still applies to its message.
    if (privacy->retention_seconds) {
      auto r = received.find(key);
      const std::uint64_t at = r == received.end() ? 0 : r->second;
      const std::uint64_t age = *now > at ? *now - at : 0;
      if (at == 0 || age >= *privacy->retention_seconds) continue;
    }
    if (!makes_row(n.event)) continue;
    // The texts are read where they are held: no working copy of them is made.
    const std::string* text = nullptr;
    nlohmann::json attachment = nullptr;
    nlohmann::json reply_to = nullptr;
    if (auto* t = std::get_if<RichEvent::Text>(&n.event.value)) {
      text = &t->text;
    } else if (auto* a = std::get_if<RichEvent::Attachment>(&n.event.value)) {
      text = &a->caption;
      attachment = attachment_object(a->attachment);
    } else if (auto* r = std::get_if<RichEvent::Reply>(&n.event.value)) {
      text = &r->text;
      // The link is set only if the target is a held message of the same conversation. Otherwise
      // reply_to stays null and the reply still gets its row.
      const bool target_exists = std::any_of(collected.begin(), collected.end(), [&](const auto& other) {
        const auto& o = other.second.entry;
        return same_conversation(o, e) && o.envelope.message_id == r->target_message_id && makes_row(o.envelope.event);
      });
      if (target_exists) reply_to = r->target_message_id;
    }

    // Edits and deletions by the same author, later than the message, in (generation, sequence,
    // message ID) order.
    std::vector<const RichEnvelopeV3*> changes;
    std::vector<const Collected*> reactions;
    for (const auto& [other_key, other] : collected) {
      const auto& o = other.entry;
      const RichEvent& ev = o.envelope.event;
      const std::string* target = change_target(ev);
      if (!target || *target != n.message_id || !same_conversation(o, e)) continue;
      // Reactions count from any author in the conversation. Edits and deletions count only from
      // the message's own author, so the other side cannot change its text.
      if (std::holds_alternative<RichEvent::Reaction>(ev.value)) {
        reactions.push_back(&other);
      } else if (same_author(o.envelope, n) && later(o.envelope, n)) {
        changes.push_back(&o.envelope);
      }
    }
    // The map yields events in key order, not in time order, so without sorting the last edit
    // would not reliably win. The message id settles ties.
    std::sort(changes.begin(), changes.end(), [](const RichEnvelopeV3* a, const RichEnvelopeV3* b) {
      return std::tie(a->generation, a->sequence, a->message_id) < std::tie(b->generation, b->sequence, b->message_id);
    });
    bool deleted = false;
    const std::string* edited_text = nullptr;
    // The last edit in order wins. A deletion is final: an edit sorted after it still sets
    // edited_text, but the row is built from the deleted flag first.
    for (const auto* c : changes) {
      if (std::holds_alternative<RichEvent::Delete>(c->event.value)) deleted = true;
      if (auto* edit = std::get_if<RichEvent::Edit>(&c->event.value)) edited_text = &edit->text;
    }

    nlohmann::json reaction_list = nlohmann::json::array();
    if (!deleted) {
      // One reaction per author: the first met, replaced only by a strictly later one.
      std::map<std::pair<std::string_view, std::string_view>, const RichEnvelopeV3*> kept;
      for (const auto* r : reactions) {
        const auto& env = r->entry.envelope;
        auto [slot, inserted] = kept.try_emplace({env.identity_id, env.device_id}, &env);
        if (!inserted && later(env, *slot->second)) slot->second = &env;
      }
      // The keys are views into the collected events, which stay unchanged while the rows are
      // built.
      std::map<std::string_view, std::pair<std::uint64_t, bool>> counts;  // value -> (count, mine)
      for (const auto& [author, env] : kept) {
        const auto& reaction = std::get<RichEvent::Reaction>(env->event.value);
        // Removals are dropped only after the latest reaction per author is chosen. With a
        // reaction at sequence 3 and its removal at 5, the removal is kept and nothing is counted;
        // dropped earlier, the reaction at 3 would come back.
        if (reaction.remove) continue;
        auto& c = counts[reaction.reaction];
        ++c.first;
        // Only the identity is compared, so a reaction from any own device counts as mine. Authors
        // are told apart by device, so two own devices with the same reaction give a count of 2.
        c.second = c.second || author.first == book.identity_id;
      }
      for (const auto& [value, c] : counts) {
        nlohmann::json reaction = nlohmann::json::object();
        reaction["value"] = value;
        reaction["count"] = c.first;
        reaction["mine"] = c.second;
        reaction_list.push_back(std::move(reaction));
      }
    }

    nlohmann::json row;
    row["id"] = n.message_id;
    row["direction"] = e.direction == HistoryDirection::Outgoing ? "outgoing" : "incoming";
    row["created_at_unix"] = n.created_at_unix;
    // Deleted beats edited, and edited beats the original. The original text pointer is set here,
    // because makes_row let through only the three kinds handled above.
    row["text"] = deleted ? kDeletedText : edited_text ? *edited_text : *text;
    row["status"] = "synchronized";
    row["edited"] = edited_text != nullptr && !deleted;
    row["deleted"] = deleted;
    if (deleted) {
      // Assigning null alone would release the file name without overwriting it.
      wipe_row_texts(attachment);
      attachment = nullptr;
    }
    row["attachment"] = std::move(attachment);
    row["reply_to"] = std::move(reply_to);
    row["reactions"] = std::move(reaction_list);
    row["transport"] = "brisel";
    row["synchronized"] = true;
    row["source_device_id"] = item.source;
    row["author_identity_id"] = n.identity_id;
    row["author_device_id"] = n.device_id;
    row["authentication"] = "trusted_linked_device_attestation";
    rows.push_back(std::move(row));
  }
  // Oldest first, with the message id deciding between equal times.
  std::sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    const auto ta = a["created_at_unix"].get<std::uint64_t>(), tb = b["created_at_unix"].get<std::uint64_t>();
    if (ta != tb) return ta < tb;
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  // The cut is made at the front, so the newest rows remain: with 3 rows too many, the 3 oldest
  // go. They are wiped first, since erase does not overwrite their texts.
  if (rows.size() > kMaxSynchronizedRows) {
    const auto dropped = rows.end() - kMaxSynchronizedRows;
    for (auto it = rows.begin(); it != dropped; ++it) wipe_row_texts(*it);
    rows.erase(rows.begin(), dropped);
  }
  return rows;
}

}  // namespace zantle::device_history
