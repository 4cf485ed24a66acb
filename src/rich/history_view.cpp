/*
 * Turns a projection of stored events into the list of rows a conversation shows, and answers two
 * smaller questions about it: who wrote a message and whether the peer is typing. Each public
 * entry that takes a projection validates it before reading it. For the list, every message is
 * built first from its own event and then from the events that act on it, in order; the finished
 * rows are sorted under ordering constraints, and only then cut to the row limit. Decrypted texts
 * are wiped as they are replaced or dropped on the way.
 */
#include "src/rich/history_view.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "brisel-tools/src/utf8.hpp"
#include "src/records/record_json.hpp"

namespace zantle::rich {

namespace {

using brisel::Err;

// Compares with the initiator alone: if that is not the local device, the initiator is taken as
// the peer. The reference points into the projection.
const TranscriptPeer& peer_member(const RichProjection& p) {
  return p.context.initiator.device_id == p.local_device_id ? p.context.responder : p.context.initiator;
}

// A reply also names a target but is left out, because it makes a row of its own and does not act
// on the other one. The returned view points into the event, which must outlive it.
std::optional<std::string_view> target_of(const RichEvent& event) {
  if (const auto* r = std::get_if<RichEvent::Read>(&event.value)) return r->target_message_id;
  if (const auto* r = std::get_if<RichEvent::Reaction>(&event.value)) return r->target_message_id;
  if (const auto* r = std::get_if<RichEvent::Edit>(&event.value)) return r->target_message_id;
  if (const auto* r = std::get_if<RichEvent::Delete>(&event.value)) return r->target_message_id;
  return std::nullopt;
}

// The events that may act on a message, in (generation, sequence, message ID) order.
std::vector<const RichEnvelopeV3*> related_events(const RichProjection& p, const ProjectionMessage& m) {
  std::vector<const RichEnvelopeV3*> out;
  for (const auto& [id, stored] : p.events) {
    const auto target = target_of(stored.envelope.event);
    // Naming the message is not enough: may_change_message also has to allow this event to act on
    // it. The pointers stay valid only while p.events is unchanged.
    if (target && *target == m.message_id && may_change_message(stored.envelope, m)) out.push_back(&stored.envelope);
  }
  // The caller applies the events in this order, so it decides which edit or reaction is the last.
  // Generation outranks sequence: (1, 9) comes before (2, 1).
  std::sort(out.begin(), out.end(), [](const RichEnvelopeV3* a, const RichEnvelopeV3* b) {
    return std::tie(a->generation, a->sequence, a->message_id) < std::tie(b->generation, b->sequence, b->message_id);
  });
  return out;
}

bool is_expired(const RichHistoryPolicy& policy, std::uint64_t received_at, std::uint64_t now) {
  if (!policy.retention_seconds) return false;
  // A receive time ahead of the clock counts as age 0; the unsigned subtraction would otherwise
  // wrap to a huge age and expire the row. With a retention of 60 and receipt at 100, the row is
  // kept at 159 and expired at 160.
  const std::uint64_t age = now > received_at ? now - received_at : 0;
  return age >= *policy.retention_seconds;
}

// Counts code points, not bytes, so the cut never splits a well-formed character: two characters
// of "né!" are three bytes. A malformed byte counts as one character, which keeps the loop moving.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    const std::size_t len = brisel::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}


// The author's own place of a row in its sequence of events; legacy seeds have none.
struct RowAuthorPlace {
  std::pair<std::string, std::string> author;
  // Generation first, then sequence, so pair comparison gives the author's own order.
  std::pair<std::uint64_t, std::uint64_t> place;
};

// Rows in the order they were sent and received. Times are whole seconds on each side's own clock,
// so they cannot order a text and its answer written within one second (or a second apart on
// clocks that differ): a row follows its author's earlier rows, the row it answers, and every row
// its author had read, reacted to, edited or deleted before writing it. Within those bounds rows go
// by their shown time, then by when this device stored them; only rows nothing orders fall back to
// their author and ID. Each row keeps the IDs of the rows it must follow, for the group view.
void order_as_sent_and_received(const RichProjection& p, std::vector<RichHistoryRow>& rows) {
  // Everything below refers to rows by position, so the rows must stay where they are until the
  // final move; the sorting is done on lists of positions.
  const std::size_t n = rows.size();
  std::vector<std::optional<RowAuthorPlace>> places(n);
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < n; ++i) {
    auto& row = rows[i];
    index.emplace(row.message_id, i);
    if (auto m = find_projection_message(p, row.message_id)) row.stored_at_unix = m->received_at_unix;
    // Legacy rows get no place and join no author chain. They can still be constrained as the
    // target of a reply, a read or another event.
    if (!p.legacy.contains(row.message_id)) {
      places[i] = RowAuthorPlace{{row.author_identity_id, row.author_device_id}, {row.generation, row.sequence}};
    }
  }
  std::vector<std::size_t> base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = i;
  // This is the order wanted when no constraint applies. The later keys only break ties in shown
  // time and storage time.
  std::sort(base.begin(), base.end(), [&](std::size_t x, std::size_t y) {
    const auto& a = rows[x];
    const auto& b = rows[y];
    return std::tie(a.created_at_unix, a.stored_at_unix, a.author_identity_id, a.author_device_id, a.generation,
                    a.sequence, a.message_id) < std::tie(b.created_at_unix, b.stored_at_unix, b.author_identity_id,
                                                         b.author_device_id, b.generation, b.sequence, b.message_id);
  });

  // Each author's rows in its own order.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> chains;
  for (std::size_t i = 0; i < n; ++i) {
    if (places[i]) chains[places[i]->author].push_back(i);
  }
  for (auto& [author, chain] : chains) {
    std::sort(chain.begin(), chain.end(), [&](std::size_t x, std::size_t y) { return places[x]->place < places[y]->place; });
  }
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  // Records the constraint for the sort and the ID for the row's follows list. A row naming itself
  // is skipped. The same pair can arrive twice, as when an author answers its own previous row;
  // the sort counts each copy in and out, so the result is unaffected.
  const auto before = [&](std::size_t first, std::size_t then) {
    if (first == then) return;
    edges.emplace_back(first, then);
    rows[then].follows.push_back(rows[first].message_id);
  };
  for (const auto& [author, chain] : chains) {
    // Linking neighbours is enough, as the order carries along the chain.
    for (std::size_t k = 1; k < chain.size(); ++k) before(chain[k - 1], chain[k]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!rows[i].reply_to) continue;
    // A target without a row here adds no constraint, and the reply falls back to its other
    // bounds.
    if (auto it = index.find(*rows[i].reply_to); it != index.end()) before(it->second, i);
  }
  // What an author had seen: the first row it wrote after an event that acts on another's row.
  for (const auto& [id, stored] : p.events) {
    const auto& e = stored.envelope;
    const auto target = target_of(e.event);
    if (!target) continue;
    const auto seen = index.find(*target);
    const auto chain = chains.find(std::make_pair(e.identity_id, e.device_id));
    if (seen == index.end() || chain == chains.end()) continue;
    const std::pair<std::uint64_t, std::uint64_t> at{e.generation, e.sequence};
    // Needs the chain sorted by place, as done above. With rows at (1,2), (1,5) and (1,9) and a
    // read at (1,4), the row at (1,5) must follow the row that was read; (1,9) then follows
    // through the chain. If the author wrote nothing later, there is no edge.
    const auto later = std::upper_bound(chain->second.begin(), chain->second.end(), at,
                                        [&](const auto& place, std::size_t row) { return place < places[row]->place; });
    if (later != chain->second.end()) before(seen->second, *later);
  }

  std::vector<RichHistoryRow> out;
  out.reserve(n);
  // Each position comes back exactly once, so no row is moved from twice. The room reserved above
  // keeps the list from reallocating as the rows arrive.
  for (std::size_t i : order_after_constraints(base, edges)) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}
}  // namespace

// A topological sort that, among the entries free to go, takes the one earliest in base. With base
// {0, 1, 2} and the edge (2, 0), entry 0 waits, so 1 and 2 go first and the result is {1, 2, 0}.
// base must hold each of 0 to n-1 once.
std::vector<std::size_t> order_after_constraints(const std::vector<std::size_t>& base,
                                                 const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  const std::size_t n = base.size();
  std::vector<std::size_t> rank(n);
  // The inverse of base: rank[i] is the position of i in the preferred order, which lets the ready
  // set yield the earliest entry first.
  for (std::size_t r = 0; r < n; ++r) rank[base[r]] = r;
  std::vector<std::vector<std::size_t>> next(n);
  std::vector<std::size_t> waiting(n, 0);
  for (const auto& [first, then] : edges) {
    // Edges outside the range would index past the vectors, and a self-edge would make an entry
    // wait for itself.
    if (first == then || first >= n || then >= n) continue;
    next[first].push_back(then);
    ++waiting[then];
  }
  std::set<std::size_t> ready;  // by rank
  for (std::size_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.insert(rank[i]);
  }
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> out;
  out.reserve(n);
  std::size_t scan = 0;  // the earliest rank that may not be placed yet
  while (out.size() < n) {
    std::size_t i;
    if (!ready.empty()) {
      i = base[*ready.begin()];
      ready.erase(ready.begin());
    } else {
      while (placed[base[scan]]) ++scan;
      // Nothing is ready, so the remaining entries are held by a cycle, such as two rows that each
      // must follow the other. The earliest one in base is placed anyway, breaking the cycle, so
      // the loop ends with every entry present.
      i = base[scan];
    }
    if (placed[i]) continue;
    placed[i] = true;
    out.push_back(i);
    for (std::size_t j : next[i]) {
      // An entry already forced out of a cycle is passed over, so it cannot become ready and be
      // placed again.
      if (!placed[j] && --waiting[j] == 0) ready.insert(rank[j]);
    }
  }
  return out;
}

brisel::Result<std::vector<RichHistoryRow>, std::string> build_rich_history_rows(const RichProjection& p,
                                                                                 const RichHistoryPolicy& policy,
                                                                                 std::uint64_t now,
                                                                                 const CredentialVerifier& verify) {
  if (auto c = validate_rich_projection(p, verify); !c) return Err(c.error());
  // A retention of zero is refused because every row would already count as expired at age 0; no
  // retention at all means rows never expire.
  if (policy.row_limit < 1 || policy.row_limit > kMaxHistoryRowLimit ||
      (policy.retention_seconds && *policy.retention_seconds == 0)) {
    return Err(std::string("The local rich history policy is invalid."));
  }
  // Collected in a set, so an ID found among both legacy seeds and events yields one row.
  std::set<std::string> ids;
  for (const auto& [id, seed] : p.legacy) ids.insert(id);
  for (const auto& [id, event] : p.events) ids.insert(id);
  const TranscriptPeer& peer = peer_member(p);
  std::vector<RichHistoryRow> rows;
  for (const auto& id : ids) {
    auto m = find_projection_message(p, id);
    // IDs that do not resolve to a message get no row of their own.
    if (!m) continue;
    RichHistoryRow row;
    row.message_id = m->message_id;
    row.author_identity_id = m->author.identity_id;
    row.author_device_id = m->author.device_id;
    row.text = m->text;
    row.created_at_unix = m->display_at_unix;
    row.generation = m->generation;
    row.sequence = m->sequence;
    if (!p.legacy.contains(id)) {
      // An ID that is not a legacy seed came from p.events, so at() finds it.
      const auto& event = p.events.at(id).envelope.event;
      if (const auto* a = std::get_if<RichEvent::Attachment>(&event.value)) row.attachment = a->attachment;
      if (const auto* r = std::get_if<RichEvent::Reply>(&event.value)) row.reply_to = r->target_message_id;
      if (const auto* g = std::get_if<RichEvent::GroupText>(&event.value)) {
        row.group_id = g->group_id;
        row.logical_message_id = g->logical_message_id;
      }
    }
    // A group message's own reply target takes precedence over one set above.
    if (m->group && m->group->reply_to) row.reply_to = m->group->reply_to;
    // Each author's current reaction; wiped with the texts it replaces when the row is done.
    struct Reactions {
      std::map<std::pair<std::string, std::string>, std::string> by_author;
      ~Reactions() {
        for (auto& [author, reaction] : by_author) records::wipe_text(reaction);
      }
    } held;
    auto& reactions = held.by_author;
    for (const RichEnvelopeV3* e : related_events(p, *m)) {
      const auto author = std::make_pair(e->identity_id, e->device_id);
      // Nothing clears this flag, so an edit ordered after the delete does not bring the message
      // back.
      if (std::holds_alternative<RichEvent::Delete>(e->event.value)) row.deleted = true;
      if (const auto* edit = std::get_if<RichEvent::Edit>(&e->event.value)) {
        row.edited = true;
        // The old text is wiped before the assignment, which could otherwise free its buffer or
        // leave its tail behind.
        records::wipe_text(row.text);
        row.text = edit->text;
      }
      if (const auto* r = std::get_if<RichEvent::Reaction>(&e->event.value)) {
        // One reaction is kept for each author, and a new one replaces it. A removal counts only
        // if it names the current reaction: after "a", then "b", then removing "a", "b" stays.
        if (!r->remove) {
          auto& kept = reactions[author];
          records::wipe_text(kept);
          kept = r->reaction;
        } else if (auto it = reactions.find(author); it != reactions.end() && it->second == r->reaction) {
          records::wipe_text(it->second);
          reactions.erase(it);
        }
      }
      if (std::holds_alternative<RichEvent::Read>(e->event.value) && e->device_id == peer.device_id) row.read = true;
    }
    // The mark survives only on messages this device wrote and only while the policy has read
    // receipts on.
    row.read = row.read && policy.read_receipts && m->author.device_id == p.local_device_id;
    row.expired = is_expired(policy, m->received_at_unix, now);
    // Reserved: a growing list would free the moved-from short reaction texts in the buffer it leaves.
    row.reactions.reserve(reactions.size());
    for (auto& [author, reaction] : reactions) row.reactions.push_back({author.first, author.second, reaction});
    if (row.reply_to) {
      auto target = find_projection_message(p, *row.reply_to);
      bool shown = target.has_value();
      if (shown) {
        // The row's own events were gathered for m, not for the quoted message, so a delete of the
        // target has to be looked for separately, under the same may_change_message rule.
        for (const auto& [eid, stored] : p.events) {
          const auto t = target_of(stored.envelope.event);
          if (std::holds_alternative<RichEvent::Delete>(stored.envelope.event.value) && t && *t == target->message_id &&
              may_change_message(stored.envelope, *target)) {
            shown = false;
          }
        }
        const auto scope_of = [](const ProjectionMessage& x) {
          return x.group ? std::optional<std::string>(x.group->group_id) : std::nullopt;
        };
        // No preview is made across scopes, for example for a direct message answering a group
        // message, nor for an expired target. reply_to stays set either way.
        if (scope_of(*target) != scope_of(*m) || is_expired(policy, target->received_at_unix, now)) shown = false;
      }
      if (shown) row.quote_preview = first_characters(target->text, kQuotePreviewCharacters);
    }
    // Done last, so it also clears edited text, reactions and the quote gathered above. The row
    // itself stays with its IDs, times and flags, and still takes part in the ordering.
    if (row.deleted || row.expired) {
      // Each of these wipes what it held as it goes.
      records::wipe_text(row.text);
      row.attachment.reset();
      row.reactions.clear();
      row.quote_preview.reset();
    }
    rows.push_back(std::move(row));
  }
  order_as_sent_and_received(p, rows);
  // Cut only after sorting, so the rows dropped are the earliest in the final order: five rows
  // with a limit of three lose the first two. A kept row's follows list may therefore name a row
  // that is gone.
  if (rows.size() > policy.row_limit) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(policy.row_limit));
  return rows;
}

brisel::Result<std::optional<std::pair<std::string, std::string>>, std::string> projection_message_author(
    const RichProjection& p, std::string_view message_id, const CredentialVerifier& verify) {
  using Author = std::optional<std::pair<std::string, std::string>>;
  if (auto c = validate_rich_projection(p, verify); !c) return Err(c.error());
  auto m = find_projection_message(p, message_id);
  // An unknown message is an empty success, distinct from the error for an invalid projection.
  if (!m) return Author{};
  return Author{std::pair{m->author.identity_id, m->author.device_id}};
}

brisel::Result<std::optional<TypingIndicator>, std::string> active_peer_typing(const RichProjection& p,
                                                                               bool show_typing, std::uint64_t now,
                                                                               const CredentialVerifier& verify) {
  // Checked before the setting, so an invalid projection is an error even when typing is not
  // shown.
  if (auto c = validate_rich_projection(p, verify); !c) return Err(c.error());
  if (!show_typing) return std::optional<TypingIndicator>{};
  const TranscriptPeer& peer = peer_member(p);
  const RichEnvelopeV3* latest = nullptr;
  for (const auto& [id, stored] : p.events) {
    const auto& e = stored.envelope;
    // Must match the peer's device, identity and current generation, so a typing event from an
    // earlier generation is ignored.
    if (!std::holds_alternative<RichEvent::Typing>(e.event.value) || e.device_id != peer.device_id ||
        e.identity_id != peer.identity_id || e.generation != peer.generation) {
      continue;
    }
    // Keeps the latest event whether it says active or not; choosing only among active ones would
    // let an old start show through after a newer stop.
    if (!latest || std::tie(e.generation, e.sequence, e.message_id) >
                       std::tie(latest->generation, latest->sequence, latest->message_id)) {
      latest = &e;
    }
  }
  if (!latest) return std::optional<TypingIndicator>{};
  const auto& typing = std::get<RichEvent::Typing>(latest->event.value);
  // The expiry second itself no longer counts: with expiry at 100, the indicator shows at 99 and
  // is gone at 100.
  if (!typing.active || now >= typing.expires_at_unix) return std::optional<TypingIndicator>{};
  return std::optional<TypingIndicator>{TypingIndicator{latest->identity_id, latest->device_id, typing.expires_at_unix}};
}

}  // namespace zantle::rich
