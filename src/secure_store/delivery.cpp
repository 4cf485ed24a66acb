/*
 * Keeps two sealed message queues in SQLite: an outbox holding each peer's packets in numbered
 * slots, and an inbox holding one record per arrived event. A packet enters the outbox by
 * admission, is listed for sending, gets a new retry time after an attempt, and leaves by
 * acknowledgement, expiry or being set aside as damaged. An arrival is checked against its packet
 * header, then against the inbox and the processed-event marks, before it is stored. Rows are
 * found by tags derived from the store key, and the decoded identifiers are compared with the row
 * or the caller's values before a row is changed. Admission runs inside its caller's transaction;
 * the operations that change several rows otherwise open their own and undo it on error.
 */
#include "src/secure_store/delivery.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "src/mailbox/limits.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Only the upper end is guarded, so `b` must not be negative: `kI64Max - b` would itself overflow.
// With a five below the maximum and b = 10, a is greater than kI64Max - 10 and the result is
// kI64Max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kI64Max - b ? kI64Max : a + b; }

// Most significant byte first: the bytes 01 02 give 1 * 256 + 2 = 258. The caller has to know that
// `bytes` bytes are there, and more than 8 would push the first ones out of the result.
std::uint64_t read_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The identifiers of a decoded delivery are as private as its payload.
void wipe_delivery(StoredOutgoingDelivery& d) {
  // The list holds pointers because an initializer list of strings would hold copies, and the wipe
  // would then miss the record's own characters.
  for (auto* s : {&d.peer_device_id, &d.message_id, &d.conversation_id}) brisel::secure_wipe(s->data(), s->size());
}
// The payload is optional because a delivery taken in as expired is stored without one.
void wipe_incoming(StoredIncomingDeliveryRecord& r) {
  for (auto* s : {&r.peer_device_id, &r.message_id, &r.conversation_id}) brisel::secure_wipe(s->data(), s->size());
  if (r.payload) brisel::secure_wipe(r.payload->data(), r.payload->size());
}
// Wipes on every way out of a scope, early error returns included. It holds a reference, so it
// must be declared after the record and die before it. A return value copied from the record is
// built before this destructor runs and so keeps its contents.
struct DeliveryWipe {
  StoredOutgoingDelivery& d;
  ~DeliveryWipe() { wipe_delivery(d); }
};
// The same guard for inbox records, payload included; the record it refers to must outlive it.
struct IncomingWipe {
  StoredIncomingDeliveryRecord& r;
  ~IncomingWipe() { wipe_incoming(r); }
};

// Opens an outbox row and decodes its delivery; `unreadable` names a payload that does not decode.
StoreResult<StoredOutgoingDelivery> open_outbox_payload(const SecretBytes& key, ByteView conversation_tag,
                                                        ByteView event_tag, ByteView nonce, ByteView ciphertext,
                                                        std::string_view unreadable) {
  // The row opens only with the kind and tags it was sealed under in admit_outgoing_delivery, so a
  // caller passes either the tags read from the row or the ones it derived itself, and both must
  // name the same event.
  auto plain = open_secure_state_record(key, {kind::kDeliveryOutbox, conversation_tag, event_tag}, nonce, ciphertext);
  if (!plain) return Err(plain.error());
  auto record = records::decode_record_json<StoredOutgoingDelivery>(plain->view());
  // The decoder's own error is replaced by the caller's sentence, which tells the operation that
  // met the unreadable row and may later be stored as the reason for setting it aside.
  if (!record) return Err(std::string(unreadable));
  return std::move(*record);
}

// The three tags an outbox or inbox row is looked up by, so that the identifiers themselves appear
// only inside the sealed record.
struct PeerTags {
  Bytes peer;
  Bytes conversation;
  Bytes event;
};

// The peer tag depends on the device ID alone, so all conversations with one device share its
// slots, quotas and rate limits. The event tag takes the conversation as well as the message ID,
// which is why both have to be given even to find a single message.
StoreResult<PeerTags> delivery_tags(const SecretBytes& key, std::string_view peer_device_id,
                                    std::string_view conversation_id, std::string_view message_id) {
  auto peer = derive_secure_state_lookup_tag(key, purpose::kDeliveryPeer, peer_device_id);
  if (!peer) return Err(peer.error());
  auto conv = conversation_tag(key, conversation_id);
  if (!conv) return Err(conv.error());
  auto event = event_tag(key, conversation_id, message_id);
  if (!event) return Err(event.error());
  return PeerTags{std::move(*peer), std::move(*conv), std::move(*event)};
}

// The sizes are compared first because this form of std::equal reads as many bytes from `b` as `a`
// has, and would run past the end of a shorter `b`.
bool same_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Where the work is wrapped in a lambda, a failed commit turns the lambda's result into an error
// and so reaches the same rollback as any failed step.
StoreResult<void> delivery_commit_or(sqlite::Database& db, std::string_view context) {
  if (auto r = commit_store_transaction(db); !r) return Err(describe_store_error(context, r.error()));
  return {};
}

// ---- finding a row again whatever its columns hold ----

OutboxRowKey read_row_key(const sqlite::Statement& stmt, int first) {
  // The two quoted columns must stand side by side in the query, peer tag first. SQLite's quote()
  // gives text for a value of any storage class and keeps the classes apart: the integer 3 becomes
  // 3, the text 3 becomes '3' with its quotes. A row can therefore be named even when its tag is
  // no blob or its slot no integer.
  return OutboxRowKey{stmt.column_text(first), stmt.column_text(first + 1)};
}

// Prepares `sql`, whose ?1 and ?2 are a row's quoted peer tag and slot, binding `more` from ?3 on.
StoreResult<sqlite::Statement> prepare_keyed(sqlite::Database& db, std::string_view sql, const OutboxRowKey& key,
                                             std::initializer_list<SqlParam> more, std::string_view context) {
  // The two nulls only hold the places of ?1 and ?2, so that the first entry of `more` lands on
  // ?3. The key's texts are bound over them below; without that, the comparison with NULL would
  // match no row.
  std::vector<SqlParam> params{nullptr, nullptr};
  params.insert(params.end(), more.begin(), more.end());
  auto stmt = prepare_store_query(db, sql, params, context, context);
  if (!stmt) return Err(stmt.error());
  if (auto r = stmt->bind_text(1, key.peer_tag); !r) return Err(describe_store_error(context, r.error()));
  if (auto r = stmt->bind_text(2, key.slot); !r) return Err(describe_store_error(context, r.error()));
  return stmt;
}

// The tags and slot (columns 1 to 3 of every outbox query here) of a row that failed to read,
// each where it still has its own storage class, so that its message can still be named.
void read_remaining_columns(const sqlite::Statement& stmt, Bytes& conversation_tag, Bytes& event_tag,
                            std::int64_t& slot) {
  // Each column falls back by itself, to an empty tag or to slot -1, which admission never
  // assigns. One damaged column thus does not hide the others, as it would in read_store_columns,
  // which reports a single failure for the whole row.
  conversation_tag = read_blob_column(stmt, 1).value_or(Bytes{});
  event_tag = read_blob_column(stmt, 2).value_or(Bytes{});
  slot = read_integer_column(stmt, 3).value_or(-1);
}

// The retry listing's columns (peer_tag, conversation_tag, event_tag, slot, attempts,
// next_attempt_at, nonce, ciphertext, expires_at), then the row's key in quoted form.
constexpr int kListedKeyColumn = 9;
constexpr std::string_view kQueuedIndex = "A queued delivery index is invalid";

// Every check a sender relies on, on one row of the listing's columns: the one reader of the retry
// listing and of the recheck before a row is set aside, so that the two cannot disagree.
StoreResult<QueuedOutgoingDelivery> check_listed_outbox_row(const SecretBytes& key, const sqlite::Statement& stmt) {
  // The order follows from what each check needs: the tags and nonce must be read before the
  // payload can be opened, and the payload must be decoded before its identifiers can be compared
  // with the tags and its fields with the packet inside it.
  Bytes peer, conv, event, nonce, ciphertext;
  // `expires` is read only to prove that the column is an integer; its value is not used further
  // here.
  std::int64_t slot = 0, attempts = 0, next = 0, expires = 0;
  // An expiry of another storage class passes the listing's "expires_at >= now" (SQLite orders
  // text and blobs above every number) and is never swept: it is damage like the other columns.
  if (auto c = read_store_columns(stmt, kQueuedIndex, peer, conv, event, slot, attempts, next, nonce, ciphertext,
                                  expires);
      !c) {
    return Err(c.error());
  }
  auto stored = open_outbox_payload(key, conv, event, nonce, ciphertext, delivery_text::kRetryScanUnreadable);
  if (!stored) return Err(stored.error());
  // Declared straight after the payload is opened, so that the failing binding check and the
  // successful return both leave a wiped record behind. The result holds its own copy.
  DeliveryWipe wipe{*stored};
  if (auto c = check_outbox_row_bindings(key, *stored, peer, conv, event); !c) return Err(c.error());
  return queued_delivery_from_record(*stored, slot, attempts, next);
}

}  // namespace

// ---- packet header ----

StoreResult<MessagePacketHeader> read_message_packet_header(ByteView packet) {
  static constexpr std::string_view kFormat = "The Brisel message packet has an invalid format or size.";
  // The size test has to come first: the fixed offsets below reach up to byte 88 (the length field
  // at 85, four bytes long) and are read without another bounds check, so kMinMessagePacketBytes
  // must not drop below 89.
  if (packet.size() < kMinMessagePacketBytes || packet.size() > mailbox::kMaxMessagePacketBytes ||
      !std::equal(packet.begin(), packet.begin() + 4, "BMSG") || packet[4] != 1) {
    return Err(std::string(kFormat));
  }
  // After the four magic bytes and the version byte come the message ID at 5 and the conversation
  // ID at 21, 16 bytes each, then the sequence at 37, the creation time at 45 and the expiry at
  // 53, 8 bytes each. The bytes from 61 to 84 are not looked at here.
  MessagePacketHeader h;
  std::copy_n(packet.begin() + 5, 16, h.message_id.begin());
  std::copy_n(packet.begin() + 21, 16, h.conversation_id.begin());
  h.sequence = read_be(packet.data() + 37, 8);
  h.created_at_unix = read_be(packet.data() + 45, 8);
  h.expires_at_unix = read_be(packet.data() + 53, 8);
  // The length has four bytes but is kept in 64 bits, so the sum with kMinMessagePacketBytes below
  // cannot wrap round. A declared length of 100 demands a packet of exactly 100 bytes more than
  // the minimum; trailing or missing bytes are refused.
  const std::uint64_t n = read_be(packet.data() + 85, 4);
  if (auto r = mailbox::check_packet_metadata(h.sequence, h.created_at_unix, h.expires_at_unix,
                                              static_cast<std::size_t>(n));
      !r) {
    return Err(r.error());
  }
  if (packet.size() != n + kMinMessagePacketBytes) {
    return Err(std::string("The Brisel message packet length does not match its header."));
  }
  // Taken over the whole packet, header included. An arriving repeat is checked by this value, and
  // an acknowledgement is compared with the same digest of the stored packet.
  h.digest = mailbox::packet_digest(packet);
  return h;
}

namespace {

// A packet header whose times the store can keep: its rows hold them as signed 64-bit seconds.
StoreResult<MessagePacketHeader> read_storable_packet_header(ByteView packet) {
  auto header = read_message_packet_header(packet);
  if (!header) return Err(header.error());
  // Past this point the times are cast to signed values. One above the signed maximum would turn
  // negative, and such an expiry would look long past to every time comparison in the queries.
  if (header->created_at_unix > static_cast<std::uint64_t>(kI64Max)) {
    return Err(std::string("The message creation time is outside the supported range."));
  }
  if (header->expires_at_unix > static_cast<std::uint64_t>(kI64Max)) {
    return Err(std::string("The message expiry is outside the supported range."));
  }
  return header;
}

}  // namespace

// Zero and negative times are refused, so 1 is the smallest time that passes. The functions here
// that take the current time run this check before they touch the database.
StoreResult<void> check_store_time(std::string_view label, std::int64_t value) {
  if (value < 1) return Err(fmt::format("The {} is outside the supported range.", label));
  return {};
}

// ---- outbox rows ----

StoreResult<QueuedOutgoingDelivery> queued_delivery_from_record(const StoredOutgoingDelivery& record,
                                                                std::int64_t slot, std::int64_t attempts,
                                                                std::int64_t next_attempt_at) {
  // The packet kept inside the record is parsed again and compared with the record's own fields,
  // so a record cannot be returned whose identifiers, sequence or times differ from the packet
  // that would be sent. Admission passes its new record through here too, and a failure there is a
  // failed admission although the row has already been inserted.
  if (auto c = check_outgoing_version(record); !c) return Err(c.error());
  // Comes before the narrowing casts at the end, which would cut off a larger value without
  // notice: a slot of 256 would become 0 in 8 bits.
  if (auto c = check_outbox_queue_columns({slot, attempts, next_attempt_at}); !c) return Err(c.error());
  auto header = read_message_packet_header(record.packet);
  if (!header) return Err(header.error());
  if (auto c = check_outgoing_matches_packet(record, {header->message_id, header->conversation_id, header->sequence,
                                                      header->created_at_unix, header->expires_at_unix});
      !c) {
    return Err(c.error());
  }
  return QueuedOutgoingDelivery{record, next_attempt_at, static_cast<std::uint32_t>(attempts),
                                static_cast<std::uint8_t>(slot)};
}

// Derives the tags anew from the identifiers inside the sealed record and compares them with the
// row's columns. The peer tag is the one that matters most: it is not part of what
// open_outbox_payload is given, so a row filed under another peer is noticed only here.
StoreResult<void> check_outbox_row_bindings(const SecretBytes& store_key, const StoredOutgoingDelivery& record,
                                            ByteView peer_tag, ByteView conversation_tag, ByteView event_tag) {
  auto tags = delivery_tags(store_key, record.peer_device_id, record.conversation_id, record.message_id);
  if (!tags) return Err(tags.error());
  if (record.version != 1 || !same_bytes(tags->peer, peer_tag) || !same_bytes(tags->conversation, conversation_tag) ||
      !same_bytes(tags->event, event_tag)) {
    return Err(std::string(delivery_text::kOutgoingBinding));
  }
  return {};
}

// The wait before the next try: 30 seconds doubled per attempt, then shifted by up to 20 percent
// either way. The shift comes from a hash of message ID and attempt, so the same attempt always
// gets the same delay while different messages spread out. For attempt 3 the base is 30 * 4 = 120;
// a first digest byte of 41 gives factor 80 and 96 seconds, a byte of 40 gives factor 120 and 144,
// unless the cap is lower.
std::int64_t delivery_retry_delay(std::string_view message_id, std::uint64_t attempts) {
  // The length 32 is given explicitly to take in the closing zero byte, which a view made from the
  // literal alone would stop at. It separates the label from the message ID in the hash; changing
  // either changes all delays.
  static constexpr std::string_view kLabel{"ZANTLE-DELIVERY-RETRY-JITTER-V1\0", 32};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(message_id.data()), message_id.size());
  std::array<unsigned char, 8> n{};
  // Written out most significant byte first, so that the hash does not depend on the machine's
  // byte order.
  for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(attempts >> (56 - 8 * i));
  crypto_hash_sha256_update(&st, n.data(), n.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  // Attempt 0 is treated like attempt 1, since 0 - 1 would wrap to a huge unsigned number. The
  // limit of 7 keeps the shift small: from attempt 8 on the base stays at 30 * 128 = 3840 seconds,
  // before the cap.
  const std::uint64_t doublings = std::min<std::uint64_t>(std::max<std::uint64_t>(attempts, 1) - 1, 7);
  const std::int64_t base = std::min<std::int64_t>(std::int64_t{30} << doublings, kMaxRetryDelaySeconds);
  // The remainder runs from 0 to 40, so the factor is a percentage from 80 to 120.
  const std::int64_t factor = 80 + digest[0] % 41;
  // Capped a second time because a factor above 100 can lift a base that already stands at the cap
  // beyond it.
  return std::min<std::int64_t>(base * factor / 100, kMaxRetryDelaySeconds);
}

StoreResult<std::int64_t> read_outbox_slot(const sqlite::Statement& stmt) {
  std::int64_t slot = -1;
  if (auto c = read_store_columns(stmt, "A delivery slot record is invalid", slot); !c) return Err(c.error());
  return slot;
}

// Reads columns 0 to 6, so the order here must match the SELECT in expire_outgoing_deliveries,
// where the quoted key follows from column 7.
StoreResult<void> read_expired_outbox_row(const sqlite::Statement& stmt, ExpiredOutboxRow& row) {
  return read_store_columns(stmt, "An expired outgoing delivery index is invalid", row.peer_tag, row.conversation_tag,
                            row.event_tag, row.slot, row.nonce, row.ciphertext, row.expires_at);
}

// ---- admission ----

StoreResult<QueuedOutgoingDelivery> admit_outgoing_delivery(SecureStore& store, std::string_view peer_device_id,
                                                            ByteView packet, std::int64_t now, bool media) {
  // No transaction is opened here, although the trims, the media charge, the insert and the rate
  // entry are separate statements. The caller must hold one and roll it back on an error, as
  // enqueue_media_delivery does; otherwise an insert that fails after the media charge would leave
  // the budget spent for a packet that was never queued.
  if (auto c = check_identifier_text("peer device", peer_device_id); !c) return Err(c.error());
  if (auto c = check_store_time("current time", now); !c) return Err(c.error());
  auto header = read_storable_packet_header(packet);
  if (!header) return Err(header.error());
  const auto created = static_cast<std::int64_t>(header->created_at_unix);
  const auto expires = static_cast<std::int64_t>(header->expires_at_unix);
  // A packet is still admitted in the very second it expires. Its creation time may run ahead of
  // this clock by kMaxClockLeadSeconds, which allows for clocks that disagree a little.
  if (now > expires || created > saturating_add(now, kMaxClockLeadSeconds)) {
    return Err(std::string("The outgoing packet is expired or has a future timestamp."));
  }
  // A mailbox slot holds at most this much; a larger packet would fail on every retry.
  if (packet.size() > mailbox::max_mailbox_value_bytes) {
    return Err(fmt::format(
        "The message is too large for a Brisel mailbox slot ({} bytes, at most {}). Shorten it or attach a document.",
        packet.size(), mailbox::max_mailbox_value_bytes));
  }
  // Both IDs come from the packet itself, not from the caller, so the record and its tags agree
  // with what the peer will read in the header.
  const std::string message_id = uuid_text(header->message_id);
  const std::string conversation_id = uuid_text(header->conversation_id);
  auto tags = delivery_tags(store.key, peer_device_id, conversation_id, message_id);
  if (!tags) return Err(tags.error());

  // The same event again: the row as it stands, nothing charged.
  {
    static constexpr std::string_view kCheck = "Could not check the delivery outbox";
    auto stmt = prepare_store_query(
        store.db,
        "SELECT slot, nonce, ciphertext, attempts, next_attempt_at FROM delivery_outbox WHERE peer_tag = ?1 AND "
        "event_tag = ?2",
        {ByteView(tags->peer), ByteView(tags->event)}, kCheck, kCheck);
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(describe_store_error(kCheck, row.error()));
    if (*row) {
      std::int64_t slot = 0, attempts = 0, next = 0;
      Bytes nonce, ciphertext;
      if (auto c = read_store_columns(*stmt, kCheck, slot, nonce, ciphertext, attempts, next); !c) return Err(c.error());
      // Opened with the conversation tag derived from the new packet, as the query does not read
      // the row's own.
      auto stored = open_outbox_payload(store.key, tags->conversation, tags->event, nonce, ciphertext,
                                        delivery_text::kReinsertUnreadable);
      if (!stored) return Err(stored.error());
      DeliveryWipe wipe{*stored};
      // The sequence and both times are left at zero here, the real ones being inside the packet
      // bytes. A comparison of those fields would first need them filled in from the header.
      const StoredOutgoingDelivery incoming{1, std::string(peer_device_id), message_id, conversation_id, 0, 0, 0,
                                            Bytes(packet.begin(), packet.end())};
      if (auto c = check_outgoing_reinsertion(*stored, incoming); !c) return Err(c.error());
      // Returns the stored schedule: a message already tried three times comes back with three
      // attempts and its planned time, not as new. Since this return lies ahead of the quota
      // checks, queueing the same message again also works while the queue is full.
      return queued_delivery_from_record(*stored, slot, attempts, next);
    }
  }

  // Expiry is not considered, so expired rows count against the peer until a sweep or an
  // acknowledgement removes them.
  auto usage = query_store_count_pair(
      store.db, "SELECT COUNT(*), COALESCE(SUM(length(ciphertext)), 0) FROM delivery_outbox WHERE peer_tag = ?1",
      {ByteView(tags->peer)});
  if (!usage) return Err(describe_store_error("Could not check the bounded delivery outbox", usage.error()));
  // Both tests keep the addition on the limit's side, so no sum of stored sizes can overflow. The
  // sealed size of the new row is not known yet, so four times the packet size is set aside for
  // it: a packet of 1000 bytes needs 4000 bytes still free.
  if (usage->first > kOutboxSlotsPerPeer - 1 ||
      usage->second > kMaxOutboxBytesPerPeer - 4 * static_cast<std::int64_t>(packet.size())) {
    return Err(std::string("The peer's durable delivery queue is full; no message was dropped."));
  }

  // The delete takes entries at or before the window's start and the count takes those after it,
  // so a send exactly kRateWindowSeconds old no longer counts. The delete has no peer condition
  // and trims the ledger for all peers at once.
  const std::int64_t window_start = now - kRateWindowSeconds;
  if (auto r = execute_store_statement(store.db, "DELETE FROM delivery_send_rate WHERE sent_at <= ?1", {window_start});
      !r) {
    return Err(describe_store_error("Could not trim the delivery rate ledger", r.error()));
  }
  auto recent = query_store_count(store.db,
                                  "SELECT COUNT(*) FROM delivery_send_rate WHERE peer_tag = ?1 AND sent_at > ?2",
                                  {ByteView(tags->peer), window_start});
  if (!recent) return Err(describe_store_error("Could not check the delivery rate limit", recent.error()));
  // Ordinary messages are limited by their number of sends. Media packets skip that limit and are
  // held to their own ledger of charges and bytes, so a long transfer does not use up the
  // allowance for messages.
  if (!media) {
    if (*recent > kMaxSendsPerWindow - 1) return Err(std::string("The per-peer delivery rate limit was reached."));
  } else {
    // Created on first use, inside the caller's transaction; SQLite undoes a table creation on
    // rollback like any other change.
    if (auto r = store.db.exec(
            "CREATE TABLE IF NOT EXISTS m7_media_rate(peer_tag BLOB NOT NULL,event_tag BLOB NOT NULL,sent_at INTEGER "
            "NOT NULL,bytes INTEGER NOT NULL,PRIMARY KEY(peer_tag,event_tag))");
        !r) {
      return Err(describe_store_error("Could not open the bounded media rate ledger", r.error()));
    }
    if (auto r = execute_store_statement(store.db, "DELETE FROM m7_media_rate WHERE sent_at<=?1", {window_start}); !r) {
      return Err(describe_store_error("Could not trim the media rate ledger", r.error()));
    }
    // A packet is charged once per window. If its outbox row has gone and it is queued again while
    // the charge still stands, it costs nothing more; without this test the insert below would
    // also break the primary key of peer and event.
    auto charged = query_store_count(store.db, "SELECT EXISTS(SELECT 1 FROM m7_media_rate WHERE peer_tag=?1 AND event_tag=?2)",
                                     {ByteView(tags->peer), ByteView(tags->event)});
    if (!charged) return Err(describe_store_error("Could not check media retry charging", charged.error()));
    if (*charged == 0) {
      // No time condition is needed, because the trim above has left only charges within the
      // window.
      auto spent = query_store_count_pair(store.db, "SELECT COUNT(*),COALESCE(SUM(bytes),0) FROM m7_media_rate WHERE peer_tag=?1",
                                          {ByteView(tags->peer)});
      if (!spent) return Err(describe_store_error("Could not check media rate limits", spent.error()));
      // The first test refuses the charge that would go one over the permitted number, the second
      // the packet whose bytes would go over the total. A total that exactly reaches
      // kMaxMediaBytesPerWindow is still accepted.
      if (spent->first > kMaxMediaChargesPerWindow - 1 ||
          saturating_add(spent->second, static_cast<std::int64_t>(packet.size())) > kMaxMediaBytesPerWindow) {
        return Err(std::string("The peer media budget is full; the transfer remains saved for a later retry."));
      }
      if (auto r = execute_store_statement(
              store.db, "INSERT INTO m7_media_rate(peer_tag,event_tag,sent_at,bytes) VALUES(?1,?2,?3,?4)",
              {ByteView(tags->peer), ByteView(tags->event), now, static_cast<std::int64_t>(packet.size())});
          !r) {
        return Err(describe_store_error("Could not charge the media budget", r.error()));
      }
    }
  }

  std::array<bool, kOutboxSlotsPerPeer> used{};
  {
    auto stmt = prepare_store_query(store.db, "SELECT slot FROM delivery_outbox WHERE peer_tag = ?1",
                                    {ByteView(tags->peer)}, "Could not inspect delivery slot allocation",
                                    "Could not inspect delivery slot allocation");
    if (!stmt) return Err(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err(describe_store_error("Could not read delivery slot allocation", row.error()));
      if (!*row) break;
      auto slot = read_outbox_slot(*stmt);
      if (!slot) return Err(slot.error());
      // A stored slot outside the range marks nothing; used as an index it would write outside the
      // array.
      if (*slot >= 0 && *slot < kOutboxSlotsPerPeer) used[static_cast<std::size_t>(*slot)] = true;
    }
  }
  // The lowest free slot is taken: with 0, 1 and 3 in use, the new packet gets 2. Slots are
  // therefore reused soon after release, which is why the later operations compare the message and
  // not only the slot number.
  const auto free_slot = std::find(used.begin(), used.end(), false);
  // The count check above leaves at most kOutboxSlotsPerPeer - 1 rows, and each marks at most one
  // slot, so one is free. This test keeps the end position from becoming a slot number should the
  // two limits ever be set apart.
  if (free_slot == used.end()) return Err(std::string("No free Brisel mailbox slot is available."));
  const auto slot = static_cast<std::int64_t>(free_slot - used.begin());

  StoredOutgoingDelivery record{1,
                                std::string(peer_device_id),
                                message_id,
                                conversation_id,
                                header->sequence,
                                header->created_at_unix,
                                header->expires_at_unix,
                                Bytes(packet.begin(), packet.end())};
  auto json = records::encode_record_compact(record);
  if (!json) return Err("Could not encode the durable outgoing packet: " + json.error());
  auto sealed = seal_secure_state_record(store.key, {kind::kDeliveryOutbox, tags->conversation, ByteView(tags->event)},
                                         json->bytes());
  // The encoded record is plain text with the packet and its identifiers, so it is wiped before
  // the sealing result is looked at, which covers failure as well as success.
  json->wipe();
  if (!sealed) return Err(sealed.error());
  // Starts with no attempts and is due at `now`, so the next listing of due deliveries already
  // includes it. Slot, expiry and schedule stay outside the sealed record because the queries
  // select and sort by them.
  if (auto r = execute_store_statement(
          store.db,
          "INSERT INTO delivery_outbox (peer_tag, conversation_tag, event_tag, slot, expires_at, attempts, "
          "next_attempt_at, nonce, ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)",
          {ByteView(tags->peer), ByteView(tags->conversation), ByteView(tags->event), slot, expires, now,
           ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
      !r) {
    return Err(describe_store_error("Could not persist the outgoing delivery", r.error()));
  }
  // Entered only after the row is stored, so a refused message uses up no allowance. The entry
  // carries no event tag: a message queued anew after its row has gone counts as another send,
  // unlike a media packet.
  if (!media) {
    if (auto r = execute_store_statement(store.db, "INSERT INTO delivery_send_rate(peer_tag,sent_at) VALUES(?1,?2)",
                                         {ByteView(tags->peer), now});
        !r) {
      return Err(describe_store_error("Could not update the delivery rate limit", r.error()));
    }
  }
  return queued_delivery_from_record(record, slot, 0, now);
}

// Gives the admission a transaction of its own. A caller already inside one must use
// admit_outgoing_delivery instead, because SQLite does not nest BEGIN.
StoreResult<QueuedOutgoingDelivery> enqueue_media_delivery(SecureStore& store, std::string_view peer_device_id,
                                                           ByteView packet, std::int64_t now) {
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin a media enqueue", r.error()));
  }
  auto queued = admit_outgoing_delivery(store, peer_device_id, packet, now, true);
  if (!queued) {
    rollback_store_if_open(store.db);
    return queued;
  }
  if (auto r = delivery_commit_or(store.db, "Could not commit a media enqueue"); !r) return Err(r.error());
  return queued;
}

// ---- retries ----

StoreResult<RetryReadyList> retry_ready_deliveries(SecureStore& store, std::int64_t now, bool due_only,
                                                   const std::optional<DevicePair>& pair) {
  if (auto c = check_store_time("current time", now); !c) return Err(c.error());
  // The parameters below only view these buffers, so they have to live as long as the statement is
  // being prepared and bound, not just inside the block that fills them.
  Bytes peer_filter, conversation_filter;
  if (pair) {
    if (auto c = check_identifier_text("peer device", pair->peer_device_id); !c) return Err(c.error());
    if (auto c = check_identifier_text("conversation", pair->conversation_id); !c) return Err(c.error());
    auto peer = derive_secure_state_lookup_tag(store.key, purpose::kDeliveryPeer, pair->peer_device_id);
    if (!peer) return Err(peer.error());
    auto conv = conversation_tag(store.key, pair->conversation_id);
    if (!conv) return Err(conv.error());
    peer_filter = std::move(*peer);
    conversation_filter = std::move(*conv);
  }
  // Without a pair the two filters are NULL, which the query reads as no restriction. With
  // `due_only` off, ?2 is 0 and rows whose retry time lies ahead are listed too.
  const SqlParam params[] = {now, std::int64_t{due_only ? 1 : 0},
                             pair ? SqlParam(ByteView(peer_filter)) : SqlParam(nullptr),
                             pair ? SqlParam(ByteView(conversation_filter)) : SqlParam(nullptr)};
  // A row is listed up to and including its expiry second, while the sweep removes rows whose
  // expiry lies before `now`, so an integer expiry falls under exactly one of the two at a given
  // time. Ordering by peer and slot gives a stable sequence for sending.
  auto stmt = prepare_store_query(
      store.db,
      "SELECT peer_tag, conversation_tag, event_tag, slot, attempts, next_attempt_at, nonce, ciphertext, expires_at, "
      "quote(peer_tag), quote(slot) FROM delivery_outbox WHERE (?2 = 0 OR next_attempt_at <= ?1) AND expires_at >= ?1 "
      "AND (?3 IS NULL OR peer_tag = ?3) AND (?4 IS NULL OR conversation_tag = ?4) ORDER BY peer_tag, slot",
      params, "Could not read retry-ready deliveries", "Could not query retry-ready deliveries");
  if (!stmt) return Err(stmt.error());
  RetryReadyList out;
  for (;;) {
    auto row = stmt->step();
    // A failing step means the database itself could not go on, which ends the listing with an
    // error; a row that merely fails its checks is reported in `skipped` instead.
    if (!row) return Err(describe_store_error(kQueuedIndex, row.error()));
    if (!*row) break;
    // A row that fails any check stays where it is; the others are still sent.
    auto item = check_listed_outbox_row(store.key, *stmt);
    if (item) {
      out.deliveries.push_back(std::move(*item));
    } else {
      // The quoted key lets set_aside_damaged_delivery find this very row again. The slot and peer
      // tag are there for the caller's report and may be -1 and empty when their columns do not
      // read.
      out.skipped.push_back(SkippedRow{read_integer_column(*stmt, 3).value_or(-1), std::move(item.error()),
                                       read_blob_column(*stmt, 0).value_or(Bytes{}),
                                       read_row_key(*stmt, kListedKeyColumn)});
    }
  }
  return out;
}

// Counts one attempt on the delivery in the slot and returns the time of the next. It must be
// called with the message that was actually sent, as the slot may meanwhile hold another.
StoreResult<std::int64_t> record_delivery_attempt(SecureStore& store, std::string_view peer_device_id,
                                                  std::uint16_t slot, std::string_view message_id, std::int64_t now) {
  if (auto c = check_identifier_text("peer device", peer_device_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("message", message_id); !c) return Err(c.error());
  if (auto c = check_store_time("current time", now); !c) return Err(c.error());
  auto peer = derive_secure_state_lookup_tag(store.key, purpose::kDeliveryPeer, peer_device_id);
  if (!peer) return Err(peer.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin recording a delivery attempt", r.error()));
  }
  // The work runs in a lambda so that each error return, wherever it happens, arrives at the
  // single rollback below. The inner blocks end their SELECT statements before the update and the
  // commit. The other transactional functions here follow the same plan.
  auto result = [&]() -> StoreResult<std::int64_t> {
    static constexpr std::string_view kFind = "Could not find the outgoing delivery slot";
    static constexpr std::string_view kRead = "Could not read the outgoing delivery";
    Bytes conv, event, nonce;
    std::int64_t attempts = 0;
    {
      auto stmt = prepare_store_query(
          store.db, "SELECT conversation_tag, event_tag, nonce, attempts FROM delivery_outbox WHERE peer_tag = ?1 AND slot = ?2",
          {ByteView(*peer), std::int64_t{slot}}, kFind, kFind);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kFind, row.error()));
      if (!*row) return Err(std::string("The outgoing delivery slot is no longer reserved."));
      if (auto c = read_store_columns(*stmt, kFind, conv, event, nonce, attempts); !c) return Err(c.error());
    }
    Bytes ciphertext;
    {
      // A second query on the same row; both run in one transaction, so they see the same
      // delivery.
      auto stmt = prepare_store_query(store.db, "SELECT ciphertext FROM delivery_outbox WHERE peer_tag = ?1 AND slot = ?2",
                                      {ByteView(*peer), std::int64_t{slot}}, kRead, kRead);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kRead, row.error()));
      if (!*row) return Err(std::string("The outgoing delivery slot is no longer reserved."));
      if (auto c = read_store_columns(*stmt, kRead, ciphertext); !c) return Err(c.error());
    }
    auto stored = open_outbox_payload(store.key, conv, event, nonce, ciphertext, delivery_text::kAttemptUnreadable);
    if (!stored) return Err(stored.error());
    DeliveryWipe wipe{*stored};
    // Between sending and this call the slot may have been released and given to a new message.
    // Counting the attempt there would delay a packet that was never tried, so a mismatch changes
    // nothing and is reported.
    if (stored->peer_device_id != peer_device_id || stored->message_id != message_id) {
      return Err(std::string(delivery_text::kSlotMismatch));
    }
    // The counter stops at kMaxRecordedAttempts instead of growing on; the delay has long stopped
    // doubling, and the message keeps being retried until it is acknowledged or expires.
    const std::int64_t new_attempts = attempts >= kMaxRecordedAttempts ? kMaxRecordedAttempts : attempts + 1;
    // For a first attempt recorded at time 1000, the delay is 30 seconds at 80 to 120 percent, so
    // the next try falls between 1024 and 1036 unless the cap is lower.
    const std::int64_t next =
        saturating_add(now, delivery_retry_delay(message_id, static_cast<std::uint64_t>(new_attempts)));
    if (auto r = execute_store_statement(
            store.db, "UPDATE delivery_outbox SET attempts = ?1, next_attempt_at = ?2 WHERE peer_tag = ?3 AND slot = ?4",
            {new_attempts, next, ByteView(*peer), std::int64_t{slot}});
        !r) {
      return Err(describe_store_error("Could not schedule the next delivery retry", r.error()));
    }
    if (auto r = delivery_commit_or(store.db, "Could not commit the delivery retry schedule"); !r) return Err(r.error());
    return next;
  }();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

// ---- damaged rows ----

namespace {

// Moves one outbox row, column for column, into delivery_outbox_damaged, inside the caller's
// transaction. The reason is the check's own sentence, which names no secret.
StoreResult<void> move_outbox_row_aside(SecureStore& store, const OutboxRowKey& key, std::int64_t now,
                                        std::string_view reason) {
  static constexpr std::string_view kMove = "Could not set a damaged outgoing delivery aside";
  // SQLite copies the row by itself, so columns that do not read here are carried over all the
  // same. `now` becomes ?3, and the second null keeps the place of ?4 for the reason, bound as
  // text below.
  auto stmt = prepare_keyed(
      store.db,
      "INSERT INTO delivery_outbox_damaged (peer_tag, conversation_tag, event_tag, slot, expires_at, attempts, "
      "next_attempt_at, nonce, ciphertext, set_aside_at, reason) SELECT peer_tag, conversation_tag, event_tag, slot, "
      "expires_at, attempts, next_attempt_at, nonce, ciphertext, ?3, ?4 FROM delivery_outbox WHERE quote(peer_tag) = "
      "?1 AND quote(slot) = ?2",
      key, {now, nullptr}, kMove);
  if (!stmt) return Err(stmt.error());
  if (auto r = stmt->bind_text(4, reason); !r) return Err(describe_store_error(kMove, r.error()));
  if (auto r = stmt->run(); !r) return Err(describe_store_error(kMove, r.error()));
  // Removing the original in the same transaction as the copy means that a rollback restores the
  // queue as it was, and a commit leaves the row in the damaged table alone with its slot free
  // again.
  auto remove = prepare_keyed(store.db, "DELETE FROM delivery_outbox WHERE quote(peer_tag) = ?1 AND quote(slot) = ?2",
                              key, {}, kMove);
  if (!remove) return Err(remove.error());
  if (auto r = remove->run(); !r) return Err(describe_store_error(kMove, r.error()));
  return {};
}

// The displayed message of the set-aside row's event, when the store holds one that opens.
void name_set_aside_message(SecureStore& store, SetAsideDelivery& row) {
  // Naming the message is an extra: any failure simply returns and leaves the ID and time unset,
  // so that a damaged message record cannot stop a damaged delivery from being set aside.
  auto stmt = prepare_store_query(store.db,
                                  "SELECT nonce, ciphertext FROM messages WHERE conversation_tag = ?1 AND event_tag = ?2",
                                  {ByteView(row.conversation_tag), ByteView(row.event_tag)}, "", "");
  if (!stmt) return;
  auto found = stmt->step();
  if (!found || !*found) return;
  Bytes nonce, ciphertext;
  if (!read_store_columns(*stmt, "", nonce, ciphertext)) return;
  auto plain = open_secure_state_record(store.key, {kind::kMessage, row.conversation_tag, ByteView(row.event_tag)},
                                        nonce, ciphertext);
  if (!plain) return;
  auto record = records::decode_record_json<StoredMessage>(plain->view());
  if (!record) return;
  const records::WipedOnExit wipe(*record);
  row.message_id = record->event_id;
  row.created_at_unix = record->message.created_at_unix;
}

// Moves a damaged row aside and names the message it carried, inside the caller's transaction.
StoreResult<SetAsideDelivery> set_row_aside(SecureStore& store, const OutboxRowKey& key, Bytes conversation_tag,
                                            Bytes event_tag, std::int64_t slot, std::int64_t now, std::string reason) {
  // Has to run before the reason is moved into the result, because the damaged table stores the
  // same sentence.
  if (auto m = move_outbox_row_aside(store, key, now, reason); !m) return Err(m.error());
  SetAsideDelivery aside{std::move(conversation_tag), std::move(event_tag), slot, std::move(reason)};
  name_set_aside_message(store, aside);
  return aside;
}

}  // namespace

// Takes a key from the listing's skipped rows and checks the row once more before moving it. An
// empty result is no error: the row has gone in the meantime or now passes the checks.
StoreResult<std::optional<SetAsideDelivery>> set_aside_damaged_delivery(SecureStore& store, const OutboxRowKey& key,
                                                                        std::int64_t now) {
  if (auto c = check_store_time("current time", now); !c) return Err(c.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin setting a damaged delivery aside", r.error()));
  }
  auto result = [&]() -> StoreResult<std::optional<SetAsideDelivery>> {
    static constexpr std::string_view kRead = "Could not read the damaged outgoing delivery";
    static constexpr std::string_view kClose = "Could not close the damaged-delivery check";
    Bytes conversation_tag, event_tag;
    std::int64_t slot = -1;
    std::string reason;
    {
      auto stmt = prepare_keyed(store.db,
                                "SELECT peer_tag, conversation_tag, event_tag, slot, attempts, next_attempt_at, nonce, "
                                "ciphertext, expires_at FROM delivery_outbox WHERE quote(peer_tag) = ?1 AND "
                                "quote(slot) = ?2",
                                key, {}, kRead);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kRead, row.error()));
      if (!*row) {
        // The statement is still in scope on this path, so it is reset by hand; an unfinished
        // SELECT would keep SQLite's read lock beyond the commit.
        stmt->reset();
        if (auto c = delivery_commit_or(store.db, kClose); !c) return Err(c.error());
        return std::optional<SetAsideDelivery>{};
      }
      // The listing's own checks, columns included: a row it passed over is never found sound here.
      auto checked = check_listed_outbox_row(store.key, *stmt);
      if (checked) {
        // The check returned a full decoded copy that nobody will use, so its identifiers are
        // wiped before it is dropped.
        wipe_delivery(checked->delivery);
        stmt->reset();
        if (auto c = delivery_commit_or(store.db, kClose); !c) return Err(c.error());
        return std::optional<SetAsideDelivery>{};
      }
      // The statement still stands on the row here. After the block ends its columns can no longer
      // be read, so the tags, the slot and the reason are all taken out now.
      read_remaining_columns(*stmt, conversation_tag, event_tag, slot);
      reason = std::move(checked.error());
    }
    auto aside = set_row_aside(store, key, std::move(conversation_tag), std::move(event_tag), slot, now,
                               std::move(reason));
    if (!aside) return Err(aside.error());
    if (auto c = delivery_commit_or(store.db, "Could not commit setting a damaged delivery aside"); !c) return Err(c.error());
    return std::optional<SetAsideDelivery>(std::move(*aside));
  }();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

// ---- expiry ----

StoreResult<ExpirySweep> expire_outgoing_deliveries(SecureStore& store, std::int64_t now) {
  if (auto c = check_store_time("current time", now); !c) return Err(c.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin delivery expiry cleanup", r.error()));
  }
  // The whole sweep is one transaction. A database error undoes the releases and the set-asides
  // together, while a damaged row is handled like a normal outcome and does not stop the rest.
  auto result = [&]() -> StoreResult<ExpirySweep> {
    struct Row : ExpiredOutboxRow {
      OutboxRowKey key;
      std::optional<std::string> unreadable;
    };
    // All rows are collected before any is changed, because SQLite does not define what a running
    // SELECT returns once rows of its table are deleted.
    std::vector<Row> rows;
    {
      static constexpr std::string_view kIndex = "An expired outgoing delivery index is invalid";
      // A row whose expiry is not an integer is met too: no time comparison would ever reach it.
      auto stmt = prepare_store_query(store.db,
                                      "SELECT peer_tag, conversation_tag, event_tag, slot, nonce, ciphertext, "
                                      "expires_at, quote(peer_tag), quote(slot) FROM delivery_outbox WHERE "
                                      "expires_at < ?1 OR typeof(expires_at) <> 'integer'",
                                      {now}, "Could not inspect expired outgoing deliveries",
                                      "Could not query expired outgoing deliveries");
      if (!stmt) return Err(stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return Err(describe_store_error(kIndex, row.error()));
        if (!*row) break;
        Row r;
        // An unreadable row keeps the tags and slot that still read, to name its message.
        if (auto c = read_expired_outbox_row(*stmt, r); !c) {
          r.unreadable = c.error();
          read_remaining_columns(*stmt, r.conversation_tag, r.event_tag, r.slot);
        }
        // Read for sound rows as well: one whose columns read may still fail to open or to match
        // its tags, and would then need the key to be set aside.
        r.key = read_row_key(*stmt, 7);
        rows.push_back(std::move(r));
      }
    }
    ExpirySweep sweep;
    for (auto& r : rows) {
      // A row that cannot be read or fails a check is set aside for inspection; the other expired
      // slots are still freed.
      auto id = [&]() -> StoreResult<std::string> {
        if (r.unreadable) return Err(*r.unreadable);
        auto stored = open_outbox_payload(store.key, r.conversation_tag, r.event_tag, r.nonce, r.ciphertext,
                                          delivery_text::kCleanupUnreadable);
        if (!stored) return Err(stored.error());
        DeliveryWipe wipe{*stored};
        if (auto c = check_outbox_row_bindings(store.key, *stored, r.peer_tag, r.conversation_tag, r.event_tag); !c) {
          return Err(c.error());
        }
        // The result is a separate copy, made before the guard wipes the record it came from.
        return std::string(stored->message_id);
      }();
      if (!id) {
        // A damaged row would otherwise hold its slot for good, met again by every sweep: it is
        // set aside for inspection, and the caller is told which message it carried.
        auto aside = set_row_aside(store, r.key, std::move(r.conversation_tag), std::move(r.event_tag), r.slot, now,
                                   std::move(id.error()));
        if (!aside) return Err(aside.error());
        sweep.set_aside.push_back(std::move(*aside));
        continue;
      }
      // The raw tag and slot suffice here, since both were read in their own storage class and the
      // tag was confirmed against the record.
      if (auto d = execute_store_statement(store.db, "DELETE FROM delivery_outbox WHERE peer_tag = ?1 AND slot = ?2",
                                           {ByteView(r.peer_tag), r.slot});
          !d) {
        return Err(describe_store_error("Could not release an expired delivery slot", d.error()));
      }
      sweep.expired_message_ids.push_back(std::move(*id));
    }
    if (auto c = delivery_commit_or(store.db, "Could not commit delivery expiry cleanup"); !c) return Err(c.error());
    return sweep;
  }();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

// ---- acknowledgements ----

StoreResult<bool> acknowledge_outgoing_delivery(SecureStore& store, std::string_view peer_device_id,
                                                std::uint16_t slot, const MailboxAcknowledgement& ack) {
  if (auto c = check_identifier_text("peer device", peer_device_id); !c) return Err(c.error());
  auto peer = derive_secure_state_lookup_tag(store.key, purpose::kDeliveryPeer, peer_device_id);
  if (!peer) return Err(peer.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin the delivery acknowledgement", r.error()));
  }
  auto result = [&]() -> StoreResult<bool> {
    static constexpr std::string_view kRead = "Could not read the acknowledged delivery";
    Bytes conv, event, nonce, ciphertext;
    {
      auto stmt = prepare_store_query(
          store.db,
          "SELECT conversation_tag, event_tag, nonce, ciphertext FROM delivery_outbox WHERE peer_tag = ?1 AND slot = ?2",
          {ByteView(*peer), std::int64_t{slot}}, kRead, kRead);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kRead, row.error()));
      // A second acknowledgement for a slot that has already been released ends here.
      if (!*row) {
        stmt->reset();
        if (auto c = delivery_commit_or(store.db, "Could not close the stale acknowledgement"); !c) return Err(c.error());
        return false;
      }
      if (auto c = read_store_columns(*stmt, kRead, conv, event, nonce, ciphertext); !c) return Err(c.error());
    }
    auto stored = open_outbox_payload(store.key, conv, event, nonce, ciphertext, delivery_text::kAckUnreadable);
    if (!stored) return Err(stored.error());
    DeliveryWipe wipe{*stored};
    // The slot number alone proves nothing, as slots are reused. If slot 2 was released and given
    // to a new packet, a repeated acknowledgement of the old one still names slot 2, but its
    // message ID, sequence and digest differ, so the new packet stays queued. The digest is
    // computed from the stored bytes and confirms that the peer received exactly this packet.
    const bool matches = stored->peer_device_id == peer_device_id && stored->message_id == uuid_text(ack.message_id) &&
                         stored->conversation_id == uuid_text(ack.conversation_id) &&
                         stored->sequence == ack.sequence && mailbox::packet_digest(stored->packet) == ack.digest;
    if (!matches) {
      if (auto c = delivery_commit_or(store.db, "Could not close the nonmatching acknowledgement"); !c) return Err(c.error());
      return false;
    }
    // The event tag repeats in the statement which row was checked, so that only this event can be
    // deleted from the slot.
    auto deleted = execute_store_statement(
        store.db, "DELETE FROM delivery_outbox WHERE peer_tag = ?1 AND slot = ?2 AND event_tag = ?3",
        {ByteView(*peer), std::int64_t{slot}, ByteView(event)});
    if (!deleted) return Err(describe_store_error("Could not release the acknowledged delivery slot", deleted.error()));
    if (auto c = delivery_commit_or(store.db, "Could not commit the delivery acknowledgement"); !c) return Err(c.error());
    return *deleted == 1;
  }();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

// Takes a message that arrived already expired out of the inbox and leaves a processed mark in its
// place. Returns false if the inbox has no such row, for instance when it was acknowledged before.
StoreResult<bool> acknowledge_expired_incoming_message(SecureStore& store, std::string_view peer_device_id,
                                                       std::string_view conversation_id,
                                                       std::string_view message_id) {
  if (auto c = check_identifier_text("peer device", peer_device_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("message", message_id); !c) return Err(c.error());
  auto conv = conversation_tag(store.key, conversation_id);
  if (!conv) return Err(conv.error());
  auto event = event_tag(store.key, conversation_id, message_id);
  if (!event) return Err(event.error());
  auto peer = derive_secure_state_lookup_tag(store.key, purpose::kDeliveryPeer, peer_device_id);
  if (!peer) return Err(peer.error());
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin expired-message acknowledgement", r.error()));
  }
  auto result = [&]() -> StoreResult<bool> {
    static constexpr std::string_view kFind = "Could not find the expired incoming message";
    Bytes nonce, ciphertext;
    {
      auto stmt = prepare_store_query(store.db,
                                      "SELECT nonce, ciphertext FROM delivery_inbox WHERE peer_tag = ?1 AND event_tag = ?2",
                                      {ByteView(*peer), ByteView(*event)}, kFind, kFind);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kFind, row.error()));
      if (!*row) {
        stmt->reset();
        if (auto c = delivery_commit_or(store.db, "Could not close missing expired-message record"); !c) return Err(c.error());
        return false;
      }
      if (auto c = read_store_columns(*stmt, kFind, nonce, ciphertext); !c) return Err(c.error());
    }
    // Opened with the tags derived from the caller's identifiers, so a row stored under another
    // conversation or message does not open here.
    auto plain = open_secure_state_record(store.key, {kind::kDeliveryInbox, *conv, ByteView(*event)}, nonce, ciphertext);
    if (!plain) return Err(plain.error());
    auto record = records::decode_record_json<StoredIncomingDeliveryRecord>(plain->view());
    if (!record) return Err(std::string(delivery_text::kExpiredAckUnreadable));
    IncomingWipe wipe{*record};
    if (auto c = check_expired_incoming_ack(*record, peer_device_id, message_id, conversation_id); !c) {
      return Err(c.error());
    }
    // An expiry beyond the signed range is held at the maximum; a plain cast could make it
    // negative, and the mark would be pruned at the next arrival.
    const std::int64_t expires_at = record->expires_at_unix > static_cast<std::uint64_t>(kI64Max)
                                        ? kI64Max
                                        : static_cast<std::int64_t>(record->expires_at_unix);
    // The mark must be committed together with the deletion: with the inbox row gone, it is what
    // lets accept_incoming_delivery recognise the packet if it comes again. OR IGNORE leaves an
    // existing mark and its expiry untouched.
    if (auto r = execute_store_statement(store.db,
                                         "INSERT OR IGNORE INTO processed_events (conversation_tag, event_tag, "
                                         "expires_at) VALUES (?1, ?2, ?3)",
                                         {ByteView(*conv), ByteView(*event), expires_at});
        !r) {
      return Err(describe_store_error("Could not record the expired message replay marker", r.error()));
    }
    if (auto r = execute_store_statement(store.db, "DELETE FROM delivery_inbox WHERE peer_tag = ?1 AND event_tag = ?2",
                                         {ByteView(*peer), ByteView(*event)});
        !r) {
      return Err(describe_store_error("Could not release the expired incoming message", r.error()));
    }
    if (auto c = delivery_commit_or(store.db, "Could not commit the expired-message acknowledgement"); !c) return Err(c.error());
    return true;
  }();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

// ---- inbox ----

namespace {

// A packet past its expiry is only ever taken in as expired, never processed again, so its mark
// may go: after a day more, so that a clock set back a little cannot make such a packet current
// while its mark is gone.
StoreResult<std::int64_t> delete_expired_marks(SecureStore& store, std::int64_t now) {
  // Holds the bound at the minimum where the subtraction would overflow. Taking the day's grace as
  // 86400 seconds, a `now` of 200000 gives 113600: a mark expiring at 113599 goes, one at 113600
  // stays.
  const std::int64_t before = now < std::numeric_limits<std::int64_t>::min() + kProcessedMarkGraceSeconds
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - kProcessedMarkGraceSeconds;
  // A mark without an expiry is kept, because in SQL a comparison with NULL is never true. Such
  // marks become removable only once an expiry has been entered.
  auto removed = execute_store_statement(store.db, "DELETE FROM processed_events WHERE expires_at < ?1", {before});
  if (!removed) return Err(describe_store_error("Could not prune the processed-event ledger", removed.error()));
  return static_cast<std::int64_t>(*removed);
}

}  // namespace

// A single statement, which SQLite runs as its own transaction when none is open. The number
// returned is that of the marks removed.
StoreResult<std::int64_t> prune_processed_events(SecureStore& store, std::int64_t now) {
  if (auto c = check_store_time("current time", now); !c) return Err(c.error());
  return delete_expired_marks(store, now);
}

// The encoded bytes still hold the opened payload, so the caller has to wipe them after sealing,
// as accept_incoming_delivery does.
StoreResult<records::EncodedRecord> encode_incoming_delivery_record(const StoredIncomingDeliveryRecord& record) {
  auto json = records::encode_record_compact(record);
  if (!json) return Err("Could not encode the incoming delivery: " + json.error());
  return std::move(*json);
}

// Returns true for a packet that was already known and false for one newly stored. An error means
// nothing was kept, so the packet must not be acknowledged. The header is read again from the
// packet and compared with the opened delivery, so the two arguments have to belong together.
StoreResult<bool> accept_incoming_delivery(SecureStore& store, std::string_view peer_device_id,
                                           std::string_view expected_conversation_id, ByteView packet,
                                           const AuthenticatedDelivery& delivery, std::int64_t now) {
  if (auto c = check_identifier_text("peer device", peer_device_id); !c) return Err(c.error());
  if (auto c = check_identifier_text("expected conversation", expected_conversation_id); !c) return Err(c.error());
  if (auto c = check_store_time("receive time", now); !c) return Err(c.error());
  auto header = read_storable_packet_header(packet);
  if (!header) return Err(header.error());
  if (uuid_text(header->conversation_id) != expected_conversation_id) {
    return Err(std::string("The authenticated delivery belongs to another conversation."));
  }
  const auto& m = delivery.metadata;
  const bool same_metadata = m.message_id == header->message_id && m.conversation_id == header->conversation_id &&
                             m.sequence == header->sequence && m.created_at_unix == header->created_at_unix &&
                             m.expires_at_unix == header->expires_at_unix;
  const auto expires = static_cast<std::int64_t>(header->expires_at_unix);
  DeliveryStatus status;
  // The two branches divide time at the expiry second: a current delivery is accepted up to and
  // including it, an expired one only after it. Each claim is checked against this clock. An
  // expired delivery brings no payload into the store, so its digest has to tie it to the packet.
  if (delivery.current()) {
    if (!same_metadata || now > expires) return Err(std::string("The opened message does not match its delivery packet."));
    status = DeliveryStatus::Stored;
  } else {
    if (!same_metadata || delivery.digest != header->digest || expires >= now) {
      return Err(std::string("The expired message does not match its delivery packet."));
    }
    status = DeliveryStatus::Expired;
  }
  const std::string message_id = uuid_text(header->message_id);
  const std::string conversation_id = uuid_text(header->conversation_id);
  auto tags = delivery_tags(store.key, peer_device_id, conversation_id, message_id);
  if (!tags) return Err(tags.error());

  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin incoming delivery persistence", r.error()));
  }
  auto result = [&]() -> StoreResult<bool> {
    // Every arrival first drops the processed marks long past their packets' expiry, so a peer's
    // traffic keeps the ledger at what its unexpired packets hold.
    if (auto r = delete_expired_marks(store, now); !r) return Err(r.error());
    static constexpr std::string_view kDedup = "Could not check incoming delivery deduplication";
    {
      auto stmt = prepare_store_query(store.db,
                                      "SELECT nonce, ciphertext FROM delivery_inbox WHERE peer_tag = ?1 AND event_tag = ?2",
                                      {ByteView(tags->peer), ByteView(tags->event)}, kDedup, kDedup);
      if (!stmt) return Err(stmt.error());
      auto row = stmt->step();
      if (!row) return Err(describe_store_error(kDedup, row.error()));
      // The event is already in the inbox. The stored record still has to agree with the peer,
      // digest and status of this arrival; the same message ID with other content gives an error,
      // not a quiet duplicate.
      if (*row) {
        Bytes nonce, ciphertext;
        if (auto c = read_store_columns(*stmt, kDedup, nonce, ciphertext); !c) return Err(c.error());
        stmt->reset();
        auto plain = open_secure_state_record(store.key, {kind::kDeliveryInbox, tags->conversation, ByteView(tags->event)},
                                              nonce, ciphertext);
        if (!plain) return Err(plain.error());
        auto stored = records::decode_record_json<StoredIncomingDeliveryRecord>(plain->view());
        if (!stored) return Err(std::string(delivery_text::kIncomingUnreadable));
        IncomingWipe wipe{*stored};
        if (auto c = check_incoming_replay(*stored, peer_device_id, header->digest, status); !c) return Err(c.error());
        // Committed although nothing is stored, so that the pruning of old marks at the start is
        // kept. A refused arrival rolls that pruning back as well.
        if (auto c = delivery_commit_or(store.db, "Could not close duplicate delivery persistence"); !c) return Err(c.error());
        return true;
      }
    }
    // A message already handled has left the inbox, and then only its mark shows that the packet
    // is a repeat.
    auto processed = query_store_count(
        store.db, "SELECT EXISTS(SELECT 1 FROM processed_events WHERE conversation_tag = ?1 AND event_tag = ?2)",
        {ByteView(tags->conversation), ByteView(tags->event)});
    if (!processed) return Err(describe_store_error("Could not check processed delivery replay state", processed.error()));
    if (*processed != 0) {
      if (auto c = delivery_commit_or(store.db, "Could not close an already-processed replay"); !c) return Err(c.error());
      return true;
    }
    // The sequence is kept in a signed column for the query below, so a value that would change
    // its sign in the cast is refused first.
    if (header->sequence > static_cast<std::uint64_t>(kI64Max)) {
      return Err(std::string("The message sequence is outside the supported range."));
    }
    const auto sequence = static_cast<std::int64_t>(header->sequence);
    // The event tag was not found above, so a row with this sequence belongs to another message. A
    // sequence may occur only once per peer and conversation among the waiting rows; sequences of
    // messages that have left the inbox are not seen here.
    auto replay = query_store_count(store.db,
                                    "SELECT EXISTS(SELECT 1 FROM delivery_inbox WHERE peer_tag = ?1 AND conversation_tag "
                                    "= ?2 AND sequence = ?3)",
                                    {ByteView(tags->peer), ByteView(tags->conversation), sequence});
    if (!replay) return Err(describe_store_error("Could not check incoming sequence replay", replay.error()));
    if (*replay != 0) return Err(std::string("An incoming delivery sequence was replayed with a different event ID."));
    auto usage = query_store_count_pair(
        store.db, "SELECT COUNT(*), COALESCE(SUM(length(ciphertext)), 0) FROM delivery_inbox WHERE peer_tag = ?1",
        {ByteView(tags->peer)});
    if (!usage) return Err(describe_store_error("Could not check the bounded incoming queue", usage.error()));
    // The same arithmetic as for the outbox: one more row, and four times the packet size for a
    // sealed length not known yet. Refusing leaves the packet with the sender, and a later retry
    // can succeed once the queue has been worked off.
    if (usage->first > kMaxInboxRowsPerPeer - 1 ||
        usage->second > kMaxInboxBytesPerPeer - 4 * static_cast<std::int64_t>(packet.size())) {
      return Err(std::string("The local incoming delivery queue is full. The packet was not acknowledged, so the sender can retry."));
    }
    StoredIncomingDeliveryRecord record{1,
                                        std::string(peer_device_id),
                                        message_id,
                                        conversation_id,
                                        header->sequence,
                                        header->created_at_unix,
                                        header->expires_at_unix,
                                        static_cast<std::uint64_t>(now),
                                        status,
                                        Bytes(header->digest.begin(), header->digest.end()),
                                        std::nullopt};
    // Only a current delivery keeps its opened payload; for an expired one the record holds the
    // identifiers, times and digest needed to acknowledge it and to recognise a repeat.
    if (delivery.current()) record.payload = delivery.payload;
    IncomingWipe wipe{record};
    auto json = encode_incoming_delivery_record(record);
    if (!json) return Err(json.error());
    auto sealed = seal_secure_state_record(store.key, {kind::kDeliveryInbox, tags->conversation, ByteView(tags->event)},
                                           json->bytes());
    // Wiped ahead of the error check, so the opened payload does not linger in the encoded copy
    // when sealing fails.
    json->wipe();
    if (!sealed) return Err(sealed.error());
    // Sequence, receive time and status stand beside the sealed record so that queries can use
    // them without opening it. In the status column 1 means stored and 2 expired.
    if (auto r = execute_store_statement(
            store.db,
            "INSERT INTO delivery_inbox (peer_tag, conversation_tag, event_tag, sequence, received_at, status, nonce, "
            "ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {ByteView(tags->peer), ByteView(tags->conversation), ByteView(tags->event), sequence, now,
             std::int64_t{status == DeliveryStatus::Stored ? 1 : 2}, ByteView(sealed->nonce),
             ByteView(sealed->ciphertext)});
        !r) {
      return Err(describe_store_error("Could not persist the incoming delivery", r.error()));
    }
    if (auto c = delivery_commit_or(store.db, "Could not commit the incoming delivery"); !c) return Err(c.error());
    return false;
  }();
  if (!result) rollback_store_if_open(store.db);
  return result;
}

}  // namespace zantle::secure_store
