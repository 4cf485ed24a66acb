/*
 * Keeps sealed attachment transfers in one scope of the secure store: a catalog record listing the
 * transfers of all contexts, one transfer record for each transfer, and one record for each stored
 * chunk. An outgoing file is sealed whole in one commit, then handed out in windows and marked off
 * by acknowledgements; an incoming one is staged from its descriptor, filled chunk by chunk and
 * marked verified once the whole file reassembles. An operation that adds or drops a transfer puts
 * the catalog and the affected records into the same update. Incoming staging and the two remove
 * functions return that update for the caller to commit. A thread-local memo spares repeated
 * decoding while the chunks of one transfer arrive.
 */
#include "src/attachments/attachment_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/text_error.hpp"
#include "src/secure_store/group_stores.hpp"

namespace zantle::attachments {

using brisel::Err;
using brisel::SecretBytes;

namespace {

// The one record that lists the transfers of all contexts. Under another id the loader would find
// nothing and take the store for an empty one, since a missing catalog is not an error.
constexpr std::string_view kCatalogId = "catalog";
// Returned where a transfer meets the network (staging, accepting, sending) and its chunk size is
// not kNetworkChunkBytes. Local reads take the chunk size from the descriptor instead, so they do
// not need this refusal.
constexpr std::string_view kLegacyLayout =
    "This attachment uses an older unsupported network layout; its local copy was kept.";

// A view, not a copy, so no second plaintext is made; it is valid only while `b` lives and is
// unchanged.
std::string_view store_text(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A descriptor copy carries the file key as text: wipe it when the copy goes.
struct DescriptorKeyWipe {
  // Held by reference: the guard wipes the caller's object in place, so it must be declared after
  // that object and in the same or an inner scope. A descriptor that was moved out is normally
  // left with an empty key, and the wipe is then skipped.
  RichAttachment& descriptor;
  ~DescriptorKeyWipe() {
    if (!descriptor.file_key.empty()) brisel::secure_wipe(descriptor.file_key.data(), descriptor.file_key.size());
  }
};

// Clamped to zero when the clock reads earlier than `created`; the unsigned subtraction would
// otherwise wrap to a huge age and retire a fresh transfer at once.
std::uint64_t age_of(std::uint64_t created, std::uint64_t now) { return now > created ? now - created : 0; }

std::uint32_t count_true(const std::vector<bool>& v) {
  return static_cast<std::uint32_t>(std::count(v.begin(), v.end(), true));
}
// Also true for an empty list, so it says "complete" only for a transfer that has at least one
// chunk.
bool all_set(const std::vector<bool>& v) { return std::all_of(v.begin(), v.end(), [](bool b) { return b; }); }

// The transfer record and every chunk record of one transfer.
void add_transfer_removals(std::vector<std::string>& removals, std::string_view key, const TransferRecord& r) {
  removals.push_back(transfer_record_id(key, r.descriptor.attachment_id));
  // Walks the descriptor's chunk count and not the `received` list, so chunks that have not
  // arrived are listed too: an incoming transfer of 4 chunks with 1 received yields 5 ids.
  for (std::uint32_t i = 0; i < r.descriptor.chunk_count; ++i) {
    removals.push_back(chunk_record_id(key, r.descriptor.attachment_id, i));
  }
}

// A transfer found through its catalog entry alone (its context is read from the record): the
// record must name the entry's context and pass the loader's checks.
StoreResult<TransferRecord> load_entry_transfer(SecureStore& store, const CatalogEntry& entry) {
  // The catalog holds a context key but not the context itself, so the record id can be built from
  // the entry while the context has to come out of the record.
  auto bytes = read_attachment_record(store, transfer_record_id(entry.context_key, entry.attachment_id));
  if (!bytes) return Err(bytes.error());
  auto record = records::decode_record_json<TransferRecord>(store_text(*bytes));
  if (!record) return text_error(text::kLookupUnreadable);
  DescriptorKeyWipe wipe{record->descriptor};
  // Ties the record to the entry's key first. The last check below compares the record with its
  // own context, which proves nothing about the entry unless this one has passed.
  if (auto ok = check_lookup_context(*record, entry.context_key); !ok) return Err(ok.error());
  if (auto ok = check_stored_descriptor(record->descriptor); !ok) return Err(ok.error());
  if (auto ok = check_transfer_record(*record, record->context, entry.attachment_id); !ok) return Err(ok.error());
  // The result is copied out before the scope ends, because `wipe` then clears the key in
  // `record`. The returned copy still carries the key, and the caller has to wipe it.
  TransferRecord out = *record;
  return out;
}

// Drops from `catalog` the expired incomplete transfers of every context except `keep_key`'s
// entries already handled by the caller, adding their records to `removals`. Transfers that cannot
// be read are left alone: nothing unreadable is deleted on that account.
std::size_t drop_expired_elsewhere(SecureStore& store, Catalog& catalog, std::optional<std::string_view> skip_key,
                                   std::uint64_t now, std::vector<std::string>& removals) {
  std::size_t dropped = 0;
  std::vector<CatalogEntry> kept;
  kept.reserve(catalog.transfers.size());
  for (auto& e : catalog.transfers) {
    // With no `skip_key` the entries of all contexts are examined, which is what a reservation
    // needs. Pruning passes its own key, since it has already judged those entries.
    if (!(skip_key && e.context_key == *skip_key)) {
      auto r = load_entry_transfer(store, e);
      if (r) {
        DescriptorKeyWipe wipe{r->descriptor};
        if (transfer_expired(*r, now)) {
          // The entry's context key is used here before any move; an entry that is kept is moved
          // into `kept` below and must not be read afterwards.
          add_transfer_removals(removals, e.context_key, *r);
          ++dropped;
          continue;
        }
      }
    }
    kept.push_back(std::move(e));
  }
  // The catalog changes in memory only. The caller has to commit it together with `removals`, or
  // the stored catalog and the stored records would no longer agree.
  catalog.transfers = std::move(kept);
  return dropped;
}

// Reserves room for a new transfer; when the cache is full, expired incomplete transfers of every
// context make room first (their removal joins the caller's commit).
StoreResult<void> reserve_with_expiry(SecureStore& store, Catalog& catalog, std::string_view key,
                                      const RichAttachment& descriptor, const std::optional<std::string>& stage_intent,
                                      std::uint64_t now, std::vector<std::string>& removals) {
  auto first = reserve_catalog_entry(catalog, key, descriptor, stage_intent);
  // The error is recognised by its text. Any other failure is final, since making room would not
  // cure it.
  if (first || first.error() != text::kCacheFull) return first;
  // When nothing was dropped a second attempt would fail in the same way, so the first error is
  // returned.
  if (drop_expired_elsewhere(store, catalog, std::nullopt, now, removals) == 0) return first;
  // May still fail if too little was freed. The catalog has lost its expired entries by then, so a
  // caller that gets an error must discard its copy and not write it.
  return reserve_catalog_entry(catalog, key, descriptor, stage_intent);
}

// The incoming transfer whose chunks this thread is accepting: the record's exact plaintext as last
// written and what it decodes to. Accepting the chunks of one transfer reads and writes the same
// ~15 KB record once per chunk, and decoding it is a pure function of its bytes, so a read whose
// bytes equal the kept ones takes the kept decoding (the checks still run). The bytes are what the
// encoder wrote (`canonical`): marking one chunk received changes only that `received` entry, so the
// next bytes are spliced rather than encoded again. The descriptor's file key is in both: only an
// unfinished acceptance keeps them (other reads take a hit but keep nothing), and they are wiped
// when replaced, when the transfer completes or is removed, and when the thread ends.
struct TransferMemo {
  // Invariant: while `record` is set, `encoded` is the plaintext it decodes from, so equal bytes
  // stand for an equal record. Both change together, through keep() and clear().
  SecretBytes encoded;
  std::optional<TransferRecord> record;
  bool canonical = false;

  ~TransferMemo() { clear(); }
  void clear() {
    // The key is wiped before reset(), because destroying the string frees its memory without
    // clearing it.
    if (record) brisel::secure_wipe(record->descriptor.file_key.data(), record->descriptor.file_key.size());
    record.reset();
    encoded = SecretBytes();
    canonical = false;
  }
  // Compares the full content and not an id or a counter, so a record rewritten elsewhere, by
  // another thread or by an acknowledgement, simply misses and is decoded afresh.
  bool holds(const SecretBytes& bytes) const {
    return record && bytes.size() == encoded.size() &&
           std::memcmp(bytes.data(), encoded.data(), bytes.size()) == 0;
  }
  void keep(SecretBytes bytes, const TransferRecord& r, bool is_canonical) {
    // Wipes the old key before it is replaced. `r` must not refer to the memo's own record, which
    // this call destroys before the copy below is made.
    clear();
    encoded = std::move(bytes);
    record = r;
    canonical = is_canonical;
  }
};

TransferMemo& transfer_memo() {
  // One memo per thread, so no lock is needed. The destructor wipes it when the thread ends.
  thread_local TransferMemo memo;
  return memo;
}

// The canonical bytes of `memo`'s record with `received[index]` turned from false to true, or
// nothing when its `received` list is not laid out as expected (the caller encodes in full then).
std::optional<SecretBytes> splice_received(const TransferMemo& memo, std::uint32_t index) {
  // Splicing needs bytes laid out by the encoder and an entry that is still false; turning a true
  // entry to true would shift the tail by a byte that is not there to drop.
  if (!memo.record || !memo.canonical || index >= memo.record->received.size() || memo.record->received[index]) {
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(memo.encoded.data()), memo.encoded.size());
  // Top level, after the context and descriptor: an unescaped quote never occurs inside a string.
  constexpr std::string_view kKey = "\"received\":[";
  const std::size_t key_at = text.find(kKey);
  if (key_at == std::string_view::npos) return std::nullopt;
  // From here `at` stays at or below text.size(): it advances only past text that has just been
  // matched. The substr() call below therefore cannot throw.
  std::size_t at = key_at + kKey.size();
  const auto& received = memo.record->received;
  std::size_t entry_at = 0;
  // Walks the list against the decoded flags, so a space or any other difference in layout ends in
  // a full encoding instead of a wrong splice. For [true,false,false] and index 1, counted from
  // the first entry: "true" ends at 4, the comma moves `at` to 5, entry_at becomes 5, and the
  // closing bracket is found at 16.
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return std::nullopt;
      ++at;
    }
    const std::string_view word = received[i] ? "true" : "false";
    if (text.substr(at, word.size()) != word) return std::nullopt;
    if (i == index) entry_at = at;
    at += word.size();
  }
  // The bracket must follow the last entry, which proves that the text has exactly as many entries
  // as the decoded record.
  if (at >= text.size() || text[at] != ']') return std::nullopt;
  constexpr std::string_view kTrue = "true";
  // "true" is one byte shorter than "false", so the result is one byte shorter than the source. In
  // the example above, bytes up to the entry are copied, then "true", then everything from five
  // bytes past the entry's start.
  SecretBytes out(memo.encoded.size() - 1);
  std::memcpy(out.data(), memo.encoded.data(), entry_at);
  std::memcpy(out.data() + entry_at, kTrue.data(), kTrue.size());
  const std::size_t tail = entry_at + 5;  // after "false"
  std::memcpy(out.data() + entry_at + kTrue.size(), memo.encoded.data() + tail, memo.encoded.size() - tail);
  return out;
}

// The loader's checks on a decoded transfer record.
StoreResult<void> check_loaded_transfer(TransferRecord& record, const TransferContext& context,
                                        std::string_view attachment_id) {
  if (auto ok = check_stored_descriptor(record.descriptor); !ok) return Err(ok.error());
  if (auto ok = check_transfer_record(record, context, attachment_id); !ok) return Err(ok.error());
  return {};
}

// The transfer record's bytes decoded (or taken from the memo) and checked.
StoreResult<TransferRecord> decode_transfer_bytes(const SecretBytes& bytes, const TransferContext& context,
                                                  std::string_view attachment_id) {
  TransferMemo& memo = transfer_memo();
  TransferRecord record;
  // A hit saves the decoding alone. The memo knows nothing of the context and id asked for, so the
  // checks below run on its copy as they do on a fresh record.
  if (memo.holds(bytes)) {
    record = *memo.record;
  } else {
    auto decoded = records::decode_record_json<TransferRecord>(store_text(bytes));
    if (!decoded) return text_error(text::kTransferUnreadable);
    record = std::move(*decoded);
  }
  // On failure nobody receives the record, so its key is wiped here. On success the key goes out
  // with the record and the caller must guard it.
  if (auto ok = check_loaded_transfer(record, context, attachment_id); !ok) {
    DescriptorKeyWipe wipe{record.descriptor};
    return Err(ok.error());
  }
  // The memo is not filled here: accept_attachment_chunk does that after its commit, so plain
  // reads do not leave a file key behind.
  return record;
}

// Reads the stored frames of a transfer in index order, leaving out `skip` if given. Accepting the
// last chunk uses `skip` for the chunk in hand, which is not in the store yet.
StoreResult<std::vector<ParsedChunkFrame>> read_chunk_frames(SecureStore& store, std::string_view key,
                                                             std::string_view attachment_id, std::uint32_t count,
                                                             std::optional<std::uint32_t> skip) {
  std::vector<ParsedChunkFrame> frames;
  frames.reserve(count);
  // [0, skip) and (skip, count), or the whole range.
  const std::uint32_t first_end = skip && *skip < count ? *skip : count;
  // With count 5 and skip 2 the ranges are [0, 2) and [3, 5); with skip 4 they are [0, 4) and [5,
  // 5). Without a skip, or with one past the end, they are [0, 5) and [5, 5), the second being
  // empty.
  const std::uint32_t second_from = first_end < count ? first_end + 1 : count;
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {{0, first_end}, {second_from, count}};
  for (const auto& [from, to] : ranges) {
    secure_store::ChunkCursor cursor{&store, std::string(key), std::string(attachment_id), from, to, std::nullopt};
    while (auto chunk = secure_store::next_attachment_chunk(cursor)) frames.push_back(std::move(*chunk));
    // The cursor yields nothing both at the end of its range and on a failure, so the error has to
    // be looked at after the loop. Without this, a failed read would pass for a short list.
    if (cursor.error) return Err(std::move(*cursor.error));
  }
  return frames;
}

}  // namespace

// Turns the store's three outcomes into two: a failed read keeps its error, and a missing record
// becomes an error of its own. Use it where the record must exist; the catalog loader reads
// directly because absence is normal there.
StoreResult<SecretBytes> read_attachment_record(SecureStore& store, std::string_view record_id) {
  auto bytes = secure_store::read_extension_record(store, kScope, record_id);
  if (!bytes) return Err(bytes.error());
  if (!*bytes) return text_error(text::kTransferUnavailable);
  return std::move(**bytes);
}

StoreResult<Catalog> load_attachment_catalog(SecureStore& store) {
  auto bytes = secure_store::read_extension_record(store, kScope, kCatalogId);
  if (!bytes) return Err(bytes.error());
  // No catalog record means that nothing has been stored yet, so the caller starts with an empty
  // list.
  if (!*bytes) return Catalog{1, {}};
  // Unreadable bytes fail instead of counting as empty; otherwise the next catalog write would
  // drop the entries of all existing transfers.
  auto catalog = records::decode_record_json<Catalog>(store_text(**bytes));
  if (!catalog) return text_error(text::kCatalogUnreadable);
  if (auto ok = check_catalog(*catalog); !ok) return Err(ok.error());
  return std::move(*catalog);
}

// The usual way to a transfer: the id is parsed before it becomes part of a record id, the context
// is hashed or mapped to its key by attachment_context_key, and the decoded record is checked
// against both. The returned record carries the file key, so callers put a DescriptorKeyWipe on it
// or hand it on.
StoreResult<TransferRecord> load_transfer_record(SecureStore& store, const TransferContext& context,
                                                 std::string_view attachment_id) {
  if (auto id = parse_attachment_identifier(attachment_id); !id) return Err(id.error());
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto bytes = read_attachment_record(store, transfer_record_id(*key, attachment_id));
  if (!bytes) return Err(bytes.error());
  return decode_transfer_bytes(*bytes, context, attachment_id);
}

// Sends the writes and removals as one update in this scope. Callers pass everything that belongs
// together in a single call, such as a new chunk and the transfer record that marks it received.
StoreResult<void> commit_attachment_updates(SecureStore& store, std::vector<ExtensionWrite> writes,
                                            std::vector<std::string> removals) {
  // The written values are SecretBytes: they wipe themselves when the update goes.
  ExtensionUpdate update{std::string(kScope), std::move(writes), std::move(removals)};
  return secure_store::commit_extension_updates(store, std::span<const ExtensionUpdate>(&update, 1));
}

// Adds an entry to the in-memory catalog if the room check passes, and leaves the catalog
// untouched if not. Duplicates are not looked for: incoming staging searches the catalog first,
// and sealing makes a new random id.
StoreResult<void> reserve_catalog_entry(Catalog& catalog, std::string_view context_key,
                                        const RichAttachment& descriptor,
                                        const std::optional<std::string>& stage_intent_id) {
  // The reserved amount is stored in the entry, so later quota sums can use it without recomputing
  // it from the descriptor.
  const std::uint64_t reserved = reservation_bytes(descriptor.size, descriptor.chunk_count);
  if (auto ok = check_catalog_room(catalog, reserved); !ok) return ok;
  catalog.transfers.push_back(
      CatalogEntry{std::string(context_key), descriptor.attachment_id, stage_intent_id, reserved});
  return {};
}

StoreResult<ExtensionWrite> encode_catalog_write(const Catalog& catalog) {
  // Whatever the loader would refuse is never written: such a catalog would stop every operation.
  if (auto ok = check_catalog(catalog); !ok) return Err(ok.error());
  auto json = records::encode_record_compact(catalog);
  if (!json) return text_error(text::kEncodeFailed);
  return ExtensionWrite{std::string(kCatalogId), SecretBytes(json->bytes())};
}

StoreResult<SecretBytes> encode_transfer_record(const TransferRecord& record) {
  auto json = records::encode_record_compact(record);
  if (!json) return text_error(text::kEncodeFailed);
  return SecretBytes(json->bytes());
}

// `context_key` must be the key of the record's own context, because the loaders compare the two
// and would refuse a record filed under another key.
StoreResult<ExtensionWrite> encode_transfer_write(std::string_view context_key, const TransferRecord& record) {
  auto bytes = encode_transfer_record(record);
  if (!bytes) return Err(bytes.error());
  return ExtensionWrite{transfer_record_id(context_key, record.descriptor.attachment_id), std::move(*bytes)};
}

TransferSummary transfer_summary_of(const TransferRecord& r) {
  TransferSummary s;
  // A completed transfer has no expiry, so the field stays empty. For an unfinished one the sum
  // stops at UINT64_MAX, since wrapping would show an expiry far in the past.
  if (!r.completed_at_unix) {
    s.expires_at_unix = r.created_at_unix > UINT64_MAX - kTransferLifetime ? UINT64_MAX
                                                                            : r.created_at_unix + kTransferLifetime;
  }
  s.attachment_id = r.descriptor.attachment_id;
  s.name = r.descriptor.name;
  s.mime = r.descriptor.mime;
  s.size = r.descriptor.size;
  s.created_at_unix = r.created_at_unix;
  s.chunk_count = r.descriptor.chunk_count;
  s.received_chunks = count_true(r.received);
  s.peer_stored_chunks = count_true(r.peer_stored);
  s.direction = r.direction;
  s.verified = r.verified;
  s.completed = r.completed_at_unix.has_value();
  return s;
}

// Seals a whole file and stores catalog, transfer record and chunks in one commit.
// `stage_intent_id` makes it repeatable: a second call with the same intent and the same payload
// returns the first descriptor, with the same id and key, and writes nothing; the same intent with
// another payload is refused.
StoreResult<RichAttachment> seal_attachment_chunks(SecureStore& store, const TransferContext& context,
                                                   std::string_view stage_intent_id, std::string_view name,
                                                   std::string_view mime, brisel::ByteView file,
                                                   std::uint64_t now_unix) {
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  if (auto id = parse_attachment_identifier(stage_intent_id); !id) return Err(id.error());
  // An empty file is refused here, so the chunk count computed below is at least 1.
  if (file.empty() || file.size() > kMaxAttachmentBytes) {
    return text_error("Choose a nonempty attachment no larger than 8 MiB.");
  }
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  const std::array<std::uint8_t, 32> digest = sha256(file);
  for (const auto& e : catalog->transfers) {
    // Incoming entries have no stage intent, and an empty optional differs from any value, so they
    // are passed over here.
    if (e.context_key != *key || e.stage_intent_id != stage_intent_id) continue;
    auto stored = load_transfer_record(store, context, e.attachment_id);
    if (!stored) return Err(stored.error());
    const RichAttachment& d = stored->descriptor;
    // The cheap fields come first; the digest decides between files of equal name, type and size.
    if (stored->direction == TransferDirection::Outgoing && d.name == name && d.mime == mime && d.size == file.size()) {
      auto stored_digest = decode_rich_key32(d.sha256);
      if (!stored_digest) {
        DescriptorKeyWipe wipe{stored->descriptor};
        return Err(stored_digest.error());
      }
      // The stored descriptor is moved out with its key, before any guard is set on it, because
      // the caller needs that key.
      if (sodium_memcmp(stored_digest->data(), digest.data(), 32) == 0) return std::move(stored->descriptor);
    }
    DescriptorKeyWipe wipe{stored->descriptor};
    return text_error("The attachment intent already belongs to another payload.");
  }

  BoundedDescriptor bounded;
  bounded.file_key = SecretBytes(32);
  // A new random key for each sealed file. It sits in SecretBytes, so an early return below needs
  // no explicit wipe for this copy.
  randombytes_buf(bounded.file_key.data(), bounded.file_key.size());
  const std::string attachment_id = random_uuid_text();
  bounded.attachment_id = *parse_uuid(attachment_id);
  bounded.size = file.size();
  // Division rounded up. With a chunk size of W, a file of W bytes gives (2W - 1) / W = 1 chunk,
  // and one of W + 1 bytes gives 2W / W = 2.
  bounded.chunk_count = static_cast<std::uint32_t>((file.size() + kNetworkChunkBytes - 1) / kNetworkChunkBytes);
  bounded.sha256 = digest;

  std::vector<ExtensionWrite> writes;
  writes.reserve(bounded.chunk_count + 2);
  // These two slots are filled by index at the end, once the reservation has settled the catalog.
  // The chunks are appended after them, so nothing may be inserted before this point.
  writes.emplace_back();  // catalog, filled below
  writes.emplace_back();  // transfer record
  {
    SecretBytes nonce(kFrameNonceBytes);
    for (std::uint32_t i = 0; i < bounded.chunk_count; ++i) {
      // Widened before the multiplication, so the offset is not computed in 32 bits.
      const std::size_t at = std::size_t{i} * kNetworkChunkBytes;
      // All chunks are full except possibly the last, which takes what remains.
      const std::size_t n = std::min<std::size_t>(kNetworkChunkBytes, file.size() - at);
      // The chunks share one file key, so the nonce is drawn anew for each of them; the buffer is
      // reused but its content is not.
      randombytes_buf(nonce.data(), nonce.size());
      auto frame = seal_chunk_frame(bounded, i, std::span<const std::uint8_t, kFrameNonceBytes>(nonce.data(), 24),
                                    file.subspan(at, n));
      if (!frame) return Err(frame.error());
      writes.push_back(ExtensionWrite{chunk_record_id(*key, attachment_id, i), SecretBytes(*frame)});
    }
  }
  RichAttachment descriptor{attachment_id,
                            std::string(name),
                            std::string(mime),
                            file.size(),
                            bounded.chunk_count,
                            kNetworkChunkBytes,
                            brisel::encode_base64url(digest),
                            brisel::encode_base64url(bounded.file_key.view())};
  // The key text is wiped on the failing paths from here on. On success the descriptor goes to the
  // caller with its key intact.
  auto fail = [&](std::string message) -> StoreResult<RichAttachment> {
    brisel::secure_wipe(descriptor.file_key.data(), descriptor.file_key.size());
    return Err(std::move(message));
  };
  // Applies the loader's own descriptor check before anything is written, so a name or type that
  // would make the record unloadable is refused while the store is unchanged.
  if (auto ok = check_stored_descriptor(descriptor); !ok) return fail(ok.error());
  std::vector<std::string> removals;
  if (auto ok = reserve_with_expiry(store, *catalog, *key, descriptor, std::string(stage_intent_id), now_unix, removals);
      !ok) {
    return fail(ok.error());
  }
  // The sender has all the chunks already, so `received` is all true and `verified` is set, which
  // lets the local read functions serve the file at once. `peer_stored` starts all false and is
  // filled by acknowledgements; the last of them sets the completion time.
  TransferRecord record{1,
                        context,
                        TransferDirection::Outgoing,
                        descriptor,
                        std::vector<bool>(bounded.chunk_count, true),
                        std::vector<bool>(bounded.chunk_count, false),
                        true,
                        now_unix,
                        std::nullopt};
  DescriptorKeyWipe record_wipe{record.descriptor};
  auto catalog_write = encode_catalog_write(*catalog);
  if (!catalog_write) return fail(catalog_write.error());
  auto transfer_write = encode_transfer_write(*key, record);
  if (!transfer_write) return fail(transfer_write.error());
  writes[0] = std::move(*catalog_write);
  writes[1] = std::move(*transfer_write);
  // Records of expired transfers dropped to make room are removed in this same commit, along with
  // the new writes.
  if (auto ok = commit_attachment_updates(store, std::move(writes), std::move(removals)); !ok) return fail(ok.error());
  return descriptor;
}

// Prepares an incoming transfer without writing it. The caller commits the returned update,
// possibly beside updates of its own. No update means that the same descriptor is already
// registered, so a repeated offer changes nothing and gets the current summary.
StoreResult<StagedIncomingTransfer> stage_incoming_transfer(SecureStore& store, const TransferContext& context,
                                                             const RichAttachment& descriptor, std::uint64_t now_unix) {
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  if (auto ok = validate_rich_attachment(descriptor); !ok) return Err(ok.error());
  if (descriptor.chunk_bytes != kNetworkChunkBytes) return text_error(kLegacyLayout);
  if (auto ok = check_stored_descriptor(descriptor); !ok) return Err(ok.error());
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  if (find_catalog_entry(*catalog, *key, descriptor.attachment_id)) {
    auto stored = load_transfer_record(store, context, descriptor.attachment_id);
    if (!stored) return Err(stored.error());
    DescriptorKeyWipe wipe{stored->descriptor};
    // An id held by an outgoing transfer is refused even if the descriptors match, since the
    // record tracks one direction only.
    if (stored->direction == TransferDirection::Outgoing || !(stored->descriptor == descriptor)) {
      return text_error("An attachment ID already belongs to a different descriptor.");
    }
    return StagedIncomingTransfer{transfer_summary_of(*stored), std::nullopt};
  }
  // One peer's unfinished incoming transfers hold at most a quarter of the cache (bytes and entries).
  std::uint64_t pending_bytes = reservation_bytes(descriptor.size, descriptor.chunk_count);
  std::size_t pending_entries = 1;
  for (const auto& e : catalog->transfers) {
    if (e.context_key != *key) continue;
    auto r = load_transfer_record(store, context, e.attachment_id);
    // An unreadable record of this context stops the staging, because its share of the quota
    // cannot be judged. That differs from the expiry sweep, which skips what it cannot read.
    if (!r) return Err(r.error());
    DescriptorKeyWipe wipe{r->descriptor};
    // Outgoing, completed and expired transfers do not count against the peer, though an expired
    // one may still be in the store.
    if (r->direction != TransferDirection::Incoming || r->completed_at_unix || transfer_expired(*r, now_unix)) continue;
    // Saturates instead of wrapping: a wrapped sum would look small and slip under the quota.
    pending_bytes = pending_bytes > UINT64_MAX - e.reserved_bytes ? UINT64_MAX : pending_bytes + e.reserved_bytes;
    ++pending_entries;
  }
  if (pending_bytes > kIncomingContextQuota || pending_entries > kIncomingContextEntries) {
    return text_error(text::kCacheFull);
  }
  std::vector<std::string> removals;
  // The context quota has passed; this is the limit of the whole cache, where expired transfers
  // may be dropped to make room. There is no stage intent, as that belongs to sealing.
  if (auto ok = reserve_with_expiry(store, *catalog, *key, descriptor, std::nullopt, now_unix, removals); !ok) {
    return Err(ok.error());
  }
  const std::uint32_t n = descriptor.chunk_count;
  // Nothing has arrived: both lists are false for all chunks, `verified` is false and the
  // completion time is empty.
  TransferRecord record{1, context, TransferDirection::Incoming, descriptor, std::vector<bool>(n, false),
                        std::vector<bool>(n, false), false, now_unix, std::nullopt};
  DescriptorKeyWipe wipe{record.descriptor};
  std::vector<ExtensionWrite> writes;
  auto catalog_write = encode_catalog_write(*catalog);
  if (!catalog_write) return Err(catalog_write.error());
  writes.push_back(std::move(*catalog_write));
  auto transfer_write = encode_transfer_write(*key, record);
  if (!transfer_write) return Err(transfer_write.error());
  writes.push_back(std::move(*transfer_write));
  return StagedIncomingTransfer{transfer_summary_of(record),
                                ExtensionUpdate{std::string(kScope), std::move(writes), std::move(removals)}};
}

// Staging and commit in one call, for callers with nothing to add to the update. A repeated
// descriptor comes back without an update, so nothing is written then.
StoreResult<TransferSummary> register_incoming_transfer(SecureStore& store, const TransferContext& context,
                                                        const RichAttachment& descriptor, std::uint64_t now_unix) {
  auto staged = stage_incoming_transfer(store, context, descriptor, now_unix);
  if (!staged) return Err(staged.error());
  if (staged->update) {
    if (auto ok = secure_store::commit_extension_updates(store, std::span<const ExtensionUpdate>(&*staged->update, 1));
        !ok) {
      return Err(ok.error());
    }
  }
  return std::move(staged->summary);
}

// Tells whether the calling thread's memo holds a record, and with it a file key; other threads'
// memos are not seen.
bool transfer_record_kept() { return transfer_memo().record.has_value(); }

// Stores one incoming frame and marks it received. The frame names its transfer, is opened against
// that transfer's descriptor, and is written together with the updated record. The chunk that
// completes the list also triggers reassembly of the whole file, and only its success sets
// `verified`.
StoreResult<AcceptedChunk> accept_attachment_chunk(SecureStore& store, const TransferContext& context,
                                                   brisel::ByteView frame, std::uint64_t now_unix) {
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto parsed = parse_attachment_chunk_header(frame);
  if (!parsed) return Err(parsed.error());
  const std::string attachment_id = uuid_text(parsed->attachment_id);
  const std::string transfer_id = transfer_record_id(*key, attachment_id);
  auto stored_bytes = read_attachment_record(store, transfer_id);
  if (!stored_bytes) return Err(stored_bytes.error());
  // Uses the raw bytes read above instead of load_transfer_record, because they are needed again
  // to decide whether the memo still matches the store.
  auto record = decode_transfer_bytes(*stored_bytes, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  if (auto ok = validate_rich_attachment(record->descriptor); !ok) return Err(ok.error());
  if (record->descriptor.chunk_bytes != kNetworkChunkBytes) return text_error(kLegacyLayout);
  if (auto ok = check_chunk_direction(*record); !ok) return Err(ok.error());
  if (auto ok = check_transfer_not_expired(*record, now_unix); !ok) return Err(ok.error());
  auto bounded = parse_bounded_descriptor(record->descriptor);
  if (!bounded) return Err(bounded.error());
  // Opened as a check: the plaintext is dropped at once and the sealed frame is what gets stored.
  // This has to succeed before the header's index is used on the lists below.
  if (auto plain = open_attachment_chunk(*parsed, *bounded, kNetworkChunkBytes); !plain) return Err(plain.error());
  // Copied now because `parsed` is moved away when the file completes.
  const std::uint32_t index = parsed->index;
  const std::string chunk_id = chunk_record_id(*key, attachment_id, index);
  if (record->received[index]) {
    auto stored = read_attachment_record(store, chunk_id);
    if (!stored) return Err(stored.error());
    // A repeated frame is accepted if it equals the stored one byte for byte, and nothing is
    // written. The send window hands out the stored frames, so a resend is identical; the same
    // content sealed again under another nonce would be a conflict.
    if (stored->size() != frame.size() || !std::equal(frame.begin(), frame.end(), stored->data())) {
      return text_error("A stored attachment chunk conflicts with this packet.");
    }
    return AcceptedChunk{attachment_id, index, true, record->verified};
  }
  TransferMemo& memo = transfer_memo();
  // Only the entry of this chunk changes unless it completes the file: splice it into the bytes.
  std::optional<SecretBytes> next_bytes;
  // A miss leaves next_bytes empty and leads to a full encoding. That is the case for the first
  // chunk a thread accepts, or after the record was written elsewhere.
  if (memo.holds(*stored_bytes)) next_bytes = splice_received(memo, index);
  record->received[index] = true;
  if (all_set(record->received)) {
    // Completion also changes `verified` and the completion time, which the splice does not cover,
    // so the record is encoded in full.
    next_bytes.reset();
    auto others = read_chunk_frames(store, *key, attachment_id, bounded->chunk_count, index);
    if (!others) return Err(others.error());
    // The frame in hand is appended last whatever its index. If chunk 1 of 3 arrives last, the
    // list runs 0, 2, 1.
    others->push_back(std::move(*parsed));
    auto file = reassemble_attachment(*bounded, *others, kNetworkChunkBytes);
    // On failure nothing has been written: the store still shows this chunk as missing and the
    // transfer as unverified.
    if (!file) return Err(file.error());
    record->verified = true;
    record->completed_at_unix = now_unix;
  }
  if (!next_bytes) {
    auto encoded = encode_transfer_record(*record);
    if (!encoded) return Err(encoded.error());
    next_bytes = std::move(*encoded);
  }
  // The bytes are moved into the write, so the memo needs its own copy, taken before the move.
  SecretBytes written = next_bytes->clone();
  std::vector<ExtensionWrite> writes;
  writes.push_back(ExtensionWrite{chunk_id, SecretBytes(frame)});
  writes.push_back(ExtensionWrite{transfer_id, std::move(*next_bytes)});
  // The memo is updated only after this succeeds. On failure it keeps the earlier bytes, which
  // still match the earlier stored record.
  if (auto ok = commit_attachment_updates(store, std::move(writes), {}); !ok) return Err(ok.error());
  // A finished transfer is read whole from now on; its file key need not stay in the memo.
  if (record->verified) {
    memo.clear();
  } else {
    // Canonical, because the bytes come either from the encoder or from a splice of encoder
    // output. `wipe` clears the local record's key on return, but the memo has its own copy by
    // then.
    memo.keep(std::move(written), *record, true);
  }
  return AcceptedChunk{attachment_id, index, false, record->verified};
}

// Marks one outgoing chunk as stored by the peer. The intent is derived again from context key,
// attachment id and index, so an acknowledgement made for another chunk or transfer does not
// match.
StoreResult<void> record_chunk_acknowledgement(SecureStore& store, const TransferContext& context,
                                               std::string_view attachment_id, std::uint32_t index,
                                               std::string_view acknowledged_intent, std::uint64_t now_unix) {
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  // The index is checked before it is used on `peer_stored` below.
  if (record->direction != TransferDirection::Outgoing || index >= record->descriptor.chunk_count ||
      derive_chunk_intent(*key, attachment_id, index) != acknowledged_intent) {
    return text_error("The attachment acknowledgement does not match its chunk intent.");
  }
  record->peer_stored[index] = true;
  // A repeated acknowledgement sets the same flag again and keeps the first completion time, so
  // the retention age does not start over.
  if (all_set(record->peer_stored) && !record->completed_at_unix) record->completed_at_unix = now_unix;
  std::vector<ExtensionWrite> writes;
  auto transfer_write = encode_transfer_write(*key, *record);
  if (!transfer_write) return Err(transfer_write.error());
  writes.push_back(std::move(*transfer_write));
  return commit_attachment_updates(store, std::move(writes), {});
}

StoreResult<TransferSummary> get_transfer_summary(SecureStore& store, const TransferContext& context,
                                                  std::string_view attachment_id) {
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  return transfer_summary_of(*record);
}

// The returned descriptor includes the file key as text; it is moved out unwiped, and the caller
// must wipe it.
StoreResult<RichAttachment> load_transfer_descriptor(SecureStore& store, const TransferContext& context,
                                                     std::string_view attachment_id) {
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  return std::move(record->descriptor);
}

// Finds the contexts of one local identity and device that hold the given attachment id. The id
// may occur in several contexts, so the result is a list, empty if there is no match. One
// unreadable candidate fails the whole search.
StoreResult<std::vector<TransferContext>> find_transfer_contexts(SecureStore& store, std::string_view local_identity_id,
                                                                 std::string_view local_device_id,
                                                                 std::string_view attachment_id) {
  if (auto id = parse_attachment_identifier(attachment_id); !id) return Err(id.error());
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  std::vector<TransferContext> out;
  for (const auto& e : catalog->transfers) {
    if (e.attachment_id != attachment_id) continue;
    auto bytes = read_attachment_record(store, transfer_record_id(e.context_key, e.attachment_id));
    if (!bytes) return Err(bytes.error());
    auto looked_up = records::decode_record_json<TransferRecord>(store_text(*bytes));
    if (!looked_up) return text_error(text::kLookupUnreadable);
    DescriptorKeyWipe looked_up_wipe{looked_up->descriptor};
    if (auto ok = check_lookup_context(*looked_up, e.context_key); !ok) return Err(ok.error());
    // The first decoding served to learn the context. Loading again through it applies the full
    // set of checks before the context is reported.
    auto record = load_transfer_record(store, looked_up->context, attachment_id);
    if (!record) return Err(record.error());
    DescriptorKeyWipe wipe{record->descriptor};
    if (record->context.local_identity_id == local_identity_id && record->context.local_device_id == local_device_id) {
      out.push_back(record->context);
    }
  }
  return out;
}

// Returns the records in catalog order with their file keys still in them, so the caller has to
// wipe each one. One record that fails to load fails the whole listing.
StoreResult<std::vector<TransferRecord>> list_context_transfers(SecureStore& store, const TransferContext& context) {
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  std::vector<TransferRecord> out;
  for (const auto& e : catalog->transfers) {
    if (e.context_key != *key) continue;
    auto record = load_transfer_record(store, context, e.attachment_id);
    if (!record) return Err(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Reassembles the file from its stored frames on each call, so frames that no longer fit the
// descriptor give an error and no data, even though `verified` was set earlier.
StoreResult<SecretBytes> read_verified_attachment(SecureStore& store, const TransferContext& context,
                                                  std::string_view attachment_id) {
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  if (!record->verified || !all_set(record->received)) {
    return text_error("The attachment is incomplete or has not passed integrity verification.");
  }
  auto frames = read_chunk_frames(store, *key, attachment_id, record->descriptor.chunk_count, std::nullopt);
  if (!frames) return Err(frames.error());
  auto bounded = parse_bounded_descriptor(record->descriptor);
  if (!bounded) return Err(bounded.error());
  // Takes the chunk size from the descriptor and not the network constant, so a transfer kept in
  // another layout is not refused here for that reason.
  return reassemble_attachment(*bounded, *frames, record->descriptor.chunk_bytes);
}

// Builds the update that removes one transfer and does not commit it. The store is unchanged until
// the caller does. The record must load first, because its chunk count tells which chunk records
// to list.
StoreResult<ExtensionUpdate> remove_transfer(SecureStore& store, const TransferContext& context,
                                             std::string_view attachment_id) {
  // A transfer on its way out takes its kept plaintext (and file key) with it.
  transfer_memo().clear();
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  // Matches context and id together, since another context may hold the same attachment id.
  std::erase_if(catalog->transfers,
                [&](const CatalogEntry& e) { return e.context_key == *key && e.attachment_id == attachment_id; });
  ExtensionUpdate update{std::string(kScope), {}, {}};
  auto catalog_write = encode_catalog_write(*catalog);
  if (!catalog_write) return Err(catalog_write.error());
  update.writes.push_back(std::move(*catalog_write));
  add_transfer_removals(update.removals, *key, *record);
  return update;
}

// Builds one uncommitted update that removes all transfers of a context. A record that fails to
// load stops it, as its chunk ids could not be listed. For a context without transfers the update
// just rewrites the catalog.
StoreResult<ExtensionUpdate> remove_context_transfers(SecureStore& store, const TransferContext& context) {
  // A transfer on its way out takes its kept plaintext (and file key) with it.
  transfer_memo().clear();
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  ExtensionUpdate update{std::string(kScope), {}, {}};
  for (const auto& e : catalog->transfers) {
    if (e.context_key != *key) continue;
    auto record = load_transfer_record(store, context, e.attachment_id);
    if (!record) return Err(record.error());
    DescriptorKeyWipe wipe{record->descriptor};
    add_transfer_removals(update.removals, *key, *record);
  }
  std::erase_if(catalog->transfers, [&](const CatalogEntry& e) { return e.context_key == *key; });
  auto catalog_write = encode_catalog_write(*catalog);
  if (!catalog_write) return Err(catalog_write.error());
  update.writes.push_back(std::move(*catalog_write));
  return update;
}

// Removes expired unfinished transfers and, if a retention is given, completed ones that have
// reached that age. It commits by itself and returns the number of transfers removed, those of
// other contexts included.
StoreResult<std::size_t> prune_transfers(SecureStore& store, const TransferContext& context, std::uint64_t now_unix,
                                         std::optional<std::uint64_t> retention_seconds) {
  // A transfer on its way out takes its kept plaintext (and file key) with it.
  transfer_memo().clear();
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto catalog = load_attachment_catalog(store);
  if (!catalog) return Err(catalog.error());
  std::vector<std::string> removals;
  std::vector<std::string> removed_ids;
  for (const auto& e : catalog->transfers) {
    if (e.context_key != *key) continue;
    auto record = load_transfer_record(store, context, e.attachment_id);
    if (!record) return Err(record.error());
    DescriptorKeyWipe wipe{record->descriptor};
    const bool expired = transfer_expired(*record, now_unix);
    // Without a retention, completed transfers stay. The limit is inclusive: completed at 1000
    // with a retention of 600, a transfer goes when the clock reads 1600. A retention of 0 removes
    // completed ones at once.
    const bool retired = record->completed_at_unix && retention_seconds &&
                         age_of(*record->completed_at_unix, now_unix) >= *retention_seconds;
    if (!expired && !retired) continue;
    add_transfer_removals(removals, *key, *record);
    // The id is copied, because erasing below moves the catalog entries around.
    removed_ids.push_back(e.attachment_id);
  }
  std::erase_if(catalog->transfers, [&](const CatalogEntry& e) {
    return e.context_key == *key && std::find(removed_ids.begin(), removed_ids.end(), e.attachment_id) != removed_ids.end();
  });
  // Incomplete transfers of other conversations expire too, or their quota would be held for good.
  const std::size_t removed = removed_ids.size() + drop_expired_elsewhere(store, *catalog, *key, now_unix, removals);
  // With nothing removed the catalog is unchanged, so the commit is skipped.
  if (removed == 0) return std::size_t{0};
  std::vector<ExtensionWrite> writes;
  auto catalog_write = encode_catalog_write(*catalog);
  if (!catalog_write) return Err(catalog_write.error());
  writes.push_back(std::move(*catalog_write));
  if (auto ok = commit_attachment_updates(store, std::move(writes), std::move(removals)); !ok) return Err(ok.error());
  return removed;
}

// Reads up to `length` bytes at `offset`, opening only the chunks that overlap the range. The
// digest of the whole file is not computed here; `verified` stands for that, and each chunk used
// is still opened against the descriptor.
StoreResult<ReadRange> read_attachment_range(SecureStore& store, const TransferContext& context,
                                             std::string_view attachment_id, std::uint64_t offset,
                                             std::uint64_t length) {
  if (length < 1 || length > kMaxReadRange) return text_error("The attachment read range exceeds supported limits.");
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  const RichAttachment& d = record->descriptor;
  if (!record->verified || !all_set(record->received) || offset > d.size) {
    return text_error("The attachment is not fully verified or the read range is invalid.");
  }
  ReadRange out{transfer_summary_of(*record), SecretBytes(), false};
  // Reading exactly at the end is not an error: it gives no bytes and eof, so a caller may loop by
  // offset. Past this point at least one byte remains.
  if (offset == d.size) {
    out.eof = true;
    return out;
  }
  auto bounded = parse_bounded_descriptor(d);
  if (!bounded) return Err(bounded.error());
  const std::uint64_t w = d.chunk_bytes;
  // A range that reaches past the file is cut at its end, so fewer than `length` bytes may come
  // back.
  const std::uint64_t end = std::min<std::uint64_t>(d.size, offset + length);
  out.bytes = SecretBytes(static_cast<std::size_t>(end - offset));
  std::size_t filled = 0;
  // (end - 1) / w keeps a range that ends on a chunk border from touching the next chunk. With w =
  // 100, offset 150 and length 200, `end` is 350 and chunks 1 to 3 are read.
  for (std::uint64_t i = offset / w; i <= (end - 1) / w; ++i) {
    auto bytes = read_attachment_record(store, chunk_record_id(*key, attachment_id, static_cast<std::uint32_t>(i)));
    if (!bytes) return Err(bytes.error());
    auto parsed = parse_attachment_chunk_header(bytes->view());
    if (!parsed) return Err(parsed.error());
    auto plain = open_attachment_chunk(*parsed, *bounded, d.chunk_bytes);
    if (!plain) return Err(plain.error());
    const std::uint64_t chunk_start = i * w;
    // Both bounds are relative to this chunk. In the example chunk 1 gives 50 to 100, chunk 2
    // gives 0 to 100 and chunk 3 gives 0 to 50: 50 + 100 + 50 = 200 bytes, the size allocated
    // above.
    const std::uint64_t from = std::max(offset, chunk_start) - chunk_start;
    const std::uint64_t to = std::min<std::uint64_t>(end, chunk_start + plain->size()) - chunk_start;
    std::memcpy(out.bytes.data() + filled, plain->data() + from, static_cast<std::size_t>(to - from));
    filled += static_cast<std::size_t>(to - from);
  }
  out.eof = end == d.size;
  return out;
}

// Returns the lowest-numbered chunks the peer has not acknowledged, up to window_size. It keeps no
// note of what was handed out, so calling it again before an acknowledgement is recorded gives the
// same chunks.
StoreResult<std::vector<ChunkSendItem>> attachment_send_window(SecureStore& store, const TransferContext& context,
                                                               std::string_view attachment_id,
                                                               std::uint32_t window_size, std::uint64_t now_unix) {
  if (window_size < 1 || window_size > kMaxSendWindow) {
    return text_error("The attachment send window is outside supported limits.");
  }
  auto key = attachment_context_key(context);
  if (!key) return Err(key.error());
  auto record = load_transfer_record(store, context, attachment_id);
  if (!record) return Err(record.error());
  DescriptorKeyWipe wipe{record->descriptor};
  if (record->direction != TransferDirection::Outgoing || !record->verified) {
    return text_error("The attachment has not been staged for sending.");
  }
  if (auto ok = validate_rich_attachment(record->descriptor); !ok) return Err(ok.error());
  if (record->descriptor.chunk_bytes != kNetworkChunkBytes) return text_error(kLegacyLayout);
  if (auto ok = check_transfer_not_expired(*record, now_unix); !ok) return Err(ok.error());
  std::vector<ChunkSendItem> items;
  std::optional<BoundedDescriptor> bounded;  // parsed once, on the first chunk still to send
  // With 6 chunks, 0 and 2 acknowledged and a window of 3, the result is 1, 3 and 4. Once all are
  // acknowledged the result is empty.
  for (std::uint32_t i = 0; i < record->descriptor.chunk_count && items.size() < window_size; ++i) {
    if (record->peer_stored[i]) continue;
    auto bytes = read_attachment_record(store, chunk_record_id(*key, attachment_id, i));
    if (!bytes) return Err(bytes.error());
    auto parsed = parse_attachment_chunk_header(bytes->view());
    if (!parsed) return Err(parsed.error());
    if (!bounded) {
      auto parsed_descriptor = parse_bounded_descriptor(record->descriptor);
      if (!parsed_descriptor) return Err(parsed_descriptor.error());
      bounded = std::move(*parsed_descriptor);
    }
    // Opened as a check before sending, so a damaged stored chunk fails here and not at the peer.
    // The plaintext is discarded.
    if (auto plain = open_attachment_chunk(*parsed, *bounded, kNetworkChunkBytes); !plain) return Err(plain.error());
    // The intent is derived from the same three values that record_chunk_acknowledgement uses, so
    // it can be compared later without being stored.
    items.push_back(ChunkSendItem{derive_chunk_intent(*key, attachment_id, i), std::string(attachment_id),
                                  std::move(parsed->frame), i});
  }
  return items;
}

}  // namespace zantle::attachments
