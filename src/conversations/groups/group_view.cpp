#include "src/conversations/groups/group_view.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include "src/conversations/conversation_view.hpp"
#include "src/conversations/groups/group_journal.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/record_nonces.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle::groups {

using brisel::Err;

void GroupMessageRow::wipe_secrets() noexcept {
  records::wipe_text(text);
  records::wipe_member(quoted_text);
  for (auto& entry : entries) records::wipe_text(entry.reaction);
  records::wipe_member(attachment);
}

GroupMessageRow::~GroupMessageRow() { wipe_secrets(); }

GroupMessageRow& GroupMessageRow::operator=(const GroupMessageRow& other) {
  if (this != &other) *this = GroupMessageRow(other);
  return *this;
}

GroupMessageRow& GroupMessageRow::operator=(GroupMessageRow&& other) noexcept {
  if (this == &other) return *this;
  wipe_secrets();
  message_id = std::move(other.message_id);
  sender_identity_id = std::move(other.sender_identity_id);
  sender_device_id = std::move(other.sender_device_id);
  text = std::move(other.text);
  entries = std::move(other.entries);
  group_id = std::move(other.group_id);
  logical_message_id = std::move(other.logical_message_id);
  attachment = std::move(other.attachment);
  reply_to = std::move(other.reply_to);
  quoted_text = std::move(other.quoted_text);
  time = other.time;
  edited = other.edited;
  deleted = other.deleted;
  expired = other.expired;
  read = other.read;
  return *this;
}

namespace {

using ViewKey = std::pair<std::string, std::string>;

void reduce_to_expired(GroupMessageRow& row) {
  row.wipe_secrets();
  row.entries.clear();
  row.attachment.reset();
  row.quoted_text.reset();
  row.expired = true;
}

GroupMessageRow row_from_history(const rich::RichHistoryRow& h) {
  GroupMessageRow row;
  // One logical message has a copy ID per channel; the view names it by its logical ID.
  row.message_id = *h.logical_message_id;
  row.sender_identity_id = h.author_identity_id;
  row.sender_device_id = h.author_device_id;
  row.text = h.text;
  row.entries = h.reactions;
  row.group_id = h.group_id;
  row.logical_message_id = h.logical_message_id;
  row.attachment = h.attachment;
  row.reply_to = h.reply_to;
  // The quote is set anew from the group's own rows; a channel's preview is not compared.
  row.time = h.created_at_unix;
  row.edited = h.edited;
  row.deleted = h.deleted;
  row.expired = h.expired;
  row.read = h.read;
  return row;
}

std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  return std::string(text.substr(0, i));
}

// What orders a group row besides its time: when this device stored it, and the logical IDs of the
// group's rows it was written after (its author's previous one, the one it answers, those its author
// had read or reacted to before writing it).
struct RowOrder {
  std::uint64_t stored_at = 0;
  std::set<std::string> follows;
};

// What one pairwise channel gives the group view: whether it carries groups, and its group rows in
// history order. Worked out from the channel's session, peer offer and history records, the
// privacy settings and the two rosters; kept under the sealing nonces of those records (each write
// seals afresh, so a write anywhere among them misses) and the rosters' signatures. A list refresh
// then reads a few nonces a channel instead of opening, decoding and verifying its whole history.
// The rows hold message texts and attachment file keys, which each row wipes when it goes (the
// cache's own copies included, when the cache is emptied or a conversation is deleted).
struct ChannelRows {
  bool groups = false;
  std::vector<GroupMessageRow> rows;  // each wipes itself
  std::vector<RowOrder> order;        // one for each row
};

struct ChannelKey {
  std::string identity_id;
  std::string device_id;
  std::string conversation_id;
  std::string peer_device_id;
  std::string local_roster_signature;
  std::string peer_roster_signature;
  brisel::Bytes nonces;  // each record's nonce after its length, or a zero length when absent
  auto operator<=>(const ChannelKey&) const = default;
};

NonceKeyedCache<ChannelKey, ChannelRows, 512> channel_cache;

// The channel's key, or nothing when it cannot be kept (its context does not resolve: the lookups
// below then answer from the book alone, as they did before).
GroupResult<std::optional<ChannelKey>> channel_key(const AddressBook& book, const SavedContact& device,
                                                   RecordNonceReader& nonces, const brisel::Bytes& privacy_nonce) {
  auto context = messaging_context_for_contact(book, device);
  if (!context || !book.device_roster || !device.peer_roster) return std::optional<ChannelKey>{};
  ChannelKey key{book.identity_id, book.device_id, context->conversation_id, context->peer_device_id,
                 book.device_roster->root_signature, device.peer_roster->root_signature, privacy_nonce};
  std::vector<std::string> ids{rich::session_record_id(context->conversation_id),
                               "offer-peer-" + context->peer_device_id,
                               rich::projection_count_id(context->conversation_id)};
  for (std::size_t i = 0; i < rich::kMaxProjectionFragments; ++i) {
    ids.push_back(rich::projection_fragment_id(context->conversation_id, i));
  }
  if (auto r = nonces.append_each(key.nonces, ids); !r) return Err(r.error());
  return std::optional<ChannelKey>{std::move(key)};
}

GroupResult<ChannelRows> load_channel_rows(const AddressBook& book, const SavedContact& device,
                                           secure_store::SecureStore& store) {
  ChannelRows out;
  if (!contact_supports_capability(book, device, store, RichCapability::Groups)) return out;
  out.groups = true;
  auto history = load_rich_history_events(book, device, store);
  if (!history) return Err(history.error());
  // The channel's rows come in its order, so what a row follows is already known when it comes. A
  // row of the channel's own conversation passes on what it follows, so a group row written after
  // it still follows the group rows before it.
  using GroupRowKey = std::pair<std::string, std::string>;  // group, logical message
  std::map<std::string, std::set<GroupRowKey>, std::less<>> behind;
  for (const auto& h : *history) {
    std::set<GroupRowKey> follows;
    for (const auto& id : h.follows) {
      if (auto it = behind.find(id); it != behind.end()) follows.insert(it->second.begin(), it->second.end());
    }
    if (!h.group_id || !h.logical_message_id) {
      behind.emplace(h.message_id, std::move(follows));
      continue;
    }
    RowOrder order{h.stored_at_unix, {}};
    for (const auto& [group, logical] : follows) {
      if (group == *h.group_id && logical != *h.logical_message_id) order.follows.insert(logical);
    }
    behind.emplace(h.message_id, std::set<GroupRowKey>{GroupRowKey{*h.group_id, *h.logical_message_id}});
    out.rows.push_back(row_from_history(h));
    out.order.push_back(std::move(order));
  }
  return out;
}

// A channel's rows from the cache, or loaded and kept. A history under a retention period changes
// with the clock alone (its rows expire), so it is loaded every time.
GroupResult<ChannelRows> channel_rows(const AddressBook& book, const SavedContact& device,
                                      secure_store::SecureStore& store, RecordNonceReader& nonces,
                                      const brisel::Bytes& privacy_nonce, bool retention) {
  std::optional<ChannelKey> key;
  if (!retention) {
    auto k = channel_key(book, device, nonces, privacy_nonce);
    if (!k) return Err(k.error());
    key = std::move(*k);
  }
  if (key) {
    if (auto kept = channel_cache.find(*key)) return std::move(*kept);
  } else {
    channel_cache.count_load();
  }
  auto loaded = load_channel_rows(book, device, store);
  if (!loaded) return Err(loaded.error());
  if (key) channel_cache.keep(std::move(*key), *loaded);
  return std::move(*loaded);
}

// A group's rows in the order they were sent and received: times are whole seconds on each
// author's clock, so a row follows the rows it was written after (its author's earlier ones, the one
// it answers, those its author had read or reacted to), then goes by its shown time and by when
// this device stored it; only rows nothing orders fall back to their author and ID.
void order_group_rows(std::vector<GroupMessageRow>& list, const std::map<ViewKey, RowOrder>& orders) {
  const std::size_t n = list.size();
  std::vector<const RowOrder*> order(n, nullptr);
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    index.emplace(list[i].message_id, i);
    if (auto it = orders.find({*list[i].group_id, list[i].message_id}); it != orders.end()) order[i] = &it->second;
  }
  const auto stored_at = [&](std::size_t i) { return order[i] ? order[i]->stored_at : 0; };
  std::vector<std::size_t> base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = i;
  std::sort(base.begin(), base.end(), [&](std::size_t x, std::size_t y) {
    const auto& a = list[x];
    const auto& b = list[y];
    const std::uint64_t sx = stored_at(x);
    const std::uint64_t sy = stored_at(y);
    return std::tie(a.time, sx, a.sender_identity_id, a.sender_device_id, a.message_id) <
           std::tie(b.time, sy, b.sender_identity_id, b.sender_device_id, b.message_id);
  });
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t i = 0; i < n; ++i) {
    if (list[i].reply_to) {
      if (auto it = index.find(*list[i].reply_to); it != index.end()) edges.emplace_back(it->second, i);
    }
    if (!order[i]) continue;
    for (const auto& id : order[i]->follows) {
      if (auto it = index.find(id); it != index.end()) edges.emplace_back(it->second, i);
    }
  }
  std::vector<GroupMessageRow> out;
  out.reserve(n);
  for (std::size_t i : rich::order_after_constraints(base, edges)) out.push_back(std::move(list[i]));
  list = std::move(out);
}

}  // namespace

std::uint64_t group_channel_history_loads() { return channel_cache.loads(); }

void forget_group_channel(std::string_view conversation_id) {
  channel_cache.erase_if([&](const ChannelKey& key) { return key.conversation_id == conversation_id; });
}

std::size_t kept_group_channels(std::string_view conversation_id) {
  return channel_cache.count_if([&](const ChannelKey& key) { return key.conversation_id == conversation_id; });
}

GroupResult<std::vector<GroupConversation>> build_group_conversations(const AddressBook& book,
                                                                      secure_store::SecureStore& store) {
  if (book.identity_id.empty() || book.device_id.empty()) return std::vector<GroupConversation>{};
  auto groups = list_groups(store, book);
  if (!groups) return Err(groups.error());
  auto privacy = load_privacy_settings(book, store);
  if (!privacy) return Err(privacy.error());
  const std::string scope = rich::rich_scope(book.identity_id, book.device_id);
  RecordNonceReader nonces(store, scope);
  brisel::Bytes privacy_nonce;
  if (auto r = nonces.append(privacy_nonce, "privacy"); !r) return Err(r.error());
  std::map<ViewKey, GroupMessageRow> rows;
  std::map<ViewKey, RowOrder> orders;
  std::set<std::string> held;
  for (const auto& contact : book.contacts) {
    auto devices = contact_fanout_devices(book, contact);
    if (!devices) continue;
    for (const auto& device : *devices) {
      auto channel = channel_rows(book, device, store, nonces, privacy_nonce, privacy->retention_seconds.has_value());
      if (!channel) return Err(channel.error());
      for (std::size_t i = 0; i < channel->rows.size(); ++i) {
        auto& row = channel->rows[i];
        ViewKey key{*row.group_id, *row.logical_message_id};
        const RowOrder& order = channel->order[i];
        auto [known, first] = orders.emplace(key, order);
        if (!first) {
          known->second.stored_at = std::min(known->second.stored_at, order.stored_at);
          known->second.follows.insert(order.follows.begin(), order.follows.end());
        }
        auto [it, inserted] = rows.emplace(key, row);
        if (inserted) continue;
        if (it->second.expired || row.expired) {
          reduce_to_expired(it->second);
          reduce_to_expired(row);
        }
        if (!(it->second == row)) held.insert(key.first);
      }
    }
  }
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  auto index = load_journal_index(store, book);
  if (!index) return Err(index.error());
  // The journal keeps this device's group texts in the order they were written.
  std::map<std::string, std::string> last_written;  // group -> its latest logical message
  for (const auto& id : *index) {
    auto op = load_journal_operation(store, book, id);
    if (!op) return Err(op.error());
    if (!*op) return Err(std::string("A saved group operation is missing."));
    const auto* t = std::get_if<RichEvent::GroupText>(&(*op)->event.value);
    if (!t) continue;
    ViewKey key{t->group_id, t->logical_message_id};
    auto [order, first] = orders.emplace(key, RowOrder{t->sent_at_unix, {}});
    if (auto previous = last_written.find(t->group_id); previous != last_written.end() &&
                                                         previous->second != t->logical_message_id) {
      order->second.follows.insert(previous->second);
    }
    last_written[t->group_id] = t->logical_message_id;
    if (rows.contains(key)) continue;
    GroupMessageRow row;
    row.message_id = t->logical_message_id;
    row.sender_identity_id = book.identity_id;
    row.sender_device_id = book.device_id;
    row.group_id = t->group_id;
    row.logical_message_id = t->logical_message_id;
    row.reply_to = t->reply_to;
    row.time = t->sent_at_unix;
    const std::uint64_t age = *now > t->sent_at_unix ? *now - t->sent_at_unix : 0;
    row.expired = privacy->retention_seconds && age >= *privacy->retention_seconds;
    if (!row.expired) row.text = t->text;
    rows.emplace(std::move(key), std::move(row));
  }
  std::vector<GroupConversation> out;
  for (auto& summary : *groups) {
    GroupConversation conversation{std::move(summary), {}, std::nullopt};
    const std::string& gid = conversation.group.group_id;
    if (held.contains(gid)) {
      conversation.held = std::string(kConflictingCopies);
      out.push_back(std::move(conversation));
      continue;
    }
    std::vector<GroupMessageRow> list;
    for (auto it = rows.lower_bound({gid, std::string()}); it != rows.end() && it->first.first == gid; ++it) {
      list.push_back(it->second);
    }
    std::map<std::string, std::string> quotes;
    for (const auto& r : list) {
      if (!r.deleted && !r.expired) quotes.emplace(r.message_id, first_scalars(r.text, rich::kQuotePreviewCharacters));
    }
    for (auto& r : list) {
      r.quoted_text.reset();
      if (r.reply_to) {
        if (auto q = quotes.find(*r.reply_to); q != quotes.end()) r.quoted_text = q->second;
      }
    }
    for (auto& [id, quote] : quotes) records::wipe_text(quote);
    order_group_rows(list, orders);
    if (list.size() > kMaxGroupViewRows) {
      list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxGroupViewRows));
    }
    conversation.rows = std::move(list);
    out.push_back(std::move(conversation));
  }
  return out;
}

}  // namespace zantle::groups
