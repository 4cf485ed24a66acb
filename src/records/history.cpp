/*
 * Turns loaded own-device history records into their next state and checks them. It also forms
 * their record IDs but stores nothing itself, so the caller has to save what a step changed. A
 * route control passes check_route_receive before record_route_receive moves the window. A journal
 * entry goes through append_journal_entry, and its index entry is what check_journal_record later
 * holds the stored bytes against. A received batch goes through apply_history_batch;
 * encode_imported_bounded may then drop further old events before split_imported_fragments cuts
 * the text. Appending and applying work on a copy, so a refusal leaves the caller's state as it
 * was.
 */
#include "src/records/history.hpp"

#include "src/records/text_forms.hpp"
#include "src/records/text_error.hpp"

namespace zantle::history {

using brisel::Err;
using records::encode_record_compact;


std::string history_scope(std::string_view identity_id, std::string_view device_id) {
  return fmt::format("m7-device-history:{}:{}", identity_id, device_id);
}
std::string consent_record_id(std::string_view peer_device_id) { return fmt::format("consent-{}", peer_device_id); }
std::string route_record_id(std::string_view route_conversation_id) {
  return fmt::format("route-{}", route_conversation_id);
}
std::string event_record_id(std::uint64_t sequence) { return fmt::format("event-{}", sequence); }
std::string import_index_id(std::string_view source_device_id) { return fmt::format("import-{}", source_device_id); }
// Index 2 of source D gives "import-D-2", next to the index record "import-D" and the count
// "import-D-parts".
std::string import_fragment_id(std::string_view source_device_id, std::size_t index) {
  return fmt::format("import-{}-{}", source_device_id, index);
}
std::string import_parts_id(std::string_view source_device_id) {
  return fmt::format("import-{}-parts", source_device_id);
}

bool private_history_consent_enabled(const Consent* c, std::string_view identity_id, std::string_view local_device_id,
                                     const DeviceCredential& peer_current) {
  // A null consent counts as none. The stored peer credential is compared whole, signature
  // included, so consent lapses as soon as any field of the peer's credential changes.
  return c && c->version == 1 && c->enabled && c->identity_id == identity_id &&
         c->local_device_id == local_device_id && c->peer == peer_current;
}

brisel::Result<std::uint64_t, std::string> take_route_sequence(RouteState& state) {
  if (state.next_outgoing >= UINT64_MAX - 1) return Err(std::string("The history route sequence is exhausted."));
  // next_outgoing holds the last number handed out: a fresh state at 0 gives 4, then 5, and 1 to 3
  // are not used. If the changed state is not kept, the same number comes out again.
  state.next_outgoing = std::max<std::uint64_t>(4, state.next_outgoing + 1);
  return state.next_outgoing;
}

namespace {
// The highest sequence already outside the window. With 300 received it is 44, so 45 is the lowest
// still accepted; below 256 the subtraction would wrap, hence the 0.
std::uint64_t window_floor(std::uint64_t received) { return received < kReceiveWindow ? 0 : received - kReceiveWindow; }
}  // namespace

// There is no upper limit: a sequence above received passes, and the window moves only when it is
// recorded. A repeat with the same digest passes too, so success does not mean that the control is
// new.
Check check_route_receive(const RouteState& state, std::uint64_t sequence, std::string_view digest) {
  // With fewer than 256 received, sequence 0 is still outside: a control must be above the floor.
  if (sequence <= window_floor(state.received)) {
    return text_error("The own-device history control is outside its bounded receive window.");
  }
  if (auto it = state.received_hashes.find(sequence); it != state.received_hashes.end() && it->second != digest) {
    return text_error("The own-device control sequence has conflicting authenticated content.");
  }
  return {};
}

void record_route_receive(RouteState& state, std::uint64_t sequence, std::string digest) {
  // A late control inside the window must not move it back, hence the maximum.
  state.received = std::max(state.received, sequence);
  state.received_hashes.insert_or_assign(sequence, std::move(digest));
  const std::uint64_t floor = window_floor(state.received);
  // upper_bound takes the floor itself along, matching the <= in check_route_receive. When
  // received goes from 300 to 310, the floor is 54 and the digests up to and including 54 go.
  state.received_hashes.erase(state.received_hashes.begin(), state.received_hashes.upper_bound(floor));
}

Check check_request_limit(std::uint16_t limit) {
  if (limit < 1 || limit > kMaxRequestLimit) return text_error("The history request limit is unsupported.");
  return {};
}

bool history_request_due(const RouteState& state, std::uint64_t floor, std::uint64_t now_unix) {
  // A last request stamped in the future (the clock went back) counts as made just now.
  const std::uint64_t elapsed = now_unix > state.last_request_at ? now_unix - state.last_request_at : 0;
  // Zero stands for no request yet. Otherwise the next is due after 30 full seconds, or at once
  // when the floor has passed the last requested one, so a long history is fetched without waiting
  // between ranges.
  return state.last_request_at == 0 || elapsed > kRequestInterval || floor > state.last_requested_floor;
}

std::string journal_key(const HistoryEntry& e) {
  return fmt::format("{}:{}:{}", e.peer_identity_id, e.peer_device_id, e.envelope.message_id);
}

// Kind 3 and anything from 8 up are left out, so a new kind stays out of the journal until it is
// listed here. The numbers must keep step with kind_index().
bool is_history_kind(const RichEnvelopeV3& envelope) {
  switch (envelope.event.kind_index()) {
    case 0:  // text
    case 1:  // attachment
    case 2:  // read
    case 4:  // reaction
    case 5:  // reply
    case 6:  // edit
    case 7:  // delete
      return true;
    default: return false;
  }
}

brisel::Result<JournalAppend, std::string> append_journal_entry(Journal& journal, std::string_view key,
                                                                 brisel::ByteView encoded) {
  const std::string digest = sha256_base64url(encoded);
  // A known key either repeats the same bytes, which changes nothing, or is refused: an event
  // already journaled is not replaced.
  if (auto d = journal.dedupe.find(std::string(key)); d != journal.dedupe.end()) {
    auto r = journal.records.find(d->second);
    if (r == journal.records.end()) return Err(std::string("The protected history journal index is inconsistent."));
    if (r->second.digest != digest) {
      return Err(std::string("A local history event ID already has different authenticated content."));
    }
    return JournalAppend{};
  }
  if (journal.next >= UINT64_MAX - 1) return Err(std::string("The private-history journal sequence is exhausted."));
  // All changes go to this copy until the last check has passed.
  Journal next = journal;
  const std::uint64_t seq = next.next + 1;
  next.next = seq;
  if (__builtin_add_overflow(next.bytes, encoded.size(), &next.bytes)) {
    return Err(std::string("The history journal byte count is invalid."));
  }
  next.dedupe.insert_or_assign(std::string(key), seq);
  next.records.insert_or_assign(seq, EntryIndex{encoded.size(), digest, std::string(key)});
  JournalAppend out{seq, {}};
  // Evicts from the lowest sequence up until both bounds hold: with 512 records held, a 513th
  // pushes out the oldest one. The byte total can push out several at once.
  while (next.records.size() > kMaxJournalRecords || next.bytes > kMaxJournalBytes) {
    if (next.records.empty()) return Err(std::string("The history journal index is inconsistent."));
    auto lowest = next.records.begin();
    // A total smaller than one of its own entries is corrupt, and subtracting would wrap it to a
    // huge number.
    if (next.bytes < lowest->second.bytes) return Err(std::string("The history journal byte count is inconsistent."));
    next.bytes -= lowest->second.bytes;
    // The key must go with its record; a leftover key would point at a missing record and make a
    // later append of it fail as inconsistent.
    next.dedupe.erase(lowest->second.key);
    out.dropped.push_back(lowest->first);
    next.records.erase(lowest);
  }
  journal = std::move(next);
  return out;
}

Check check_journal_bound(const Journal& journal) {
  if (journal.records.size() > kMaxJournalRecords) return text_error("The protected history journal exceeds its bound.");
  return {};
}

Check check_journal_record(const EntryIndex& index, brisel::ByteView stored) {
  // The size is compared first, so the hash is only computed for bytes of the right length.
  if (stored.size() != index.bytes || sha256_base64url(stored) != index.digest) {
    return text_error("The protected history record differs from its journal index.");
  }
  return {};
}

Check apply_history_batch(Imported& imported, const DeviceHistoryBatch& batch, std::string_view identity_id,
                          std::string_view route_source_device_id, std::uint64_t now_unix) {
  if (batch.identity_id != identity_id || batch.source_device_id != route_source_device_id) {
    return text_error("The history batch differs from its authenticated own-device route.");
  }
  if (imported.frozen) return text_error("The own-device history source is frozen after a conflict.");
  // Keeps floor + 1 below from wrapping to 0.
  if (imported.floor == UINT64_MAX) return text_error("The history receive floor is exhausted.");
  const std::uint64_t start = batch.start_sequence;
  // A gap is accepted only when the source holds nothing older. With floor 10, a batch starting at
  // 21 passes if available_from is 21, and is refused if it is 5, since 11 to 20 can still be
  // requested.
  if (start > imported.floor + 1 && start != batch.available_from) {
    return text_error("The history batch skips unavailable intermediate events. Request the missing range first.");
  }
  // The working copy holds decrypted history: wiped on every return, and what it replaces or
  // evicts is wiped before it goes.
  Imported next = imported;
  const records::WipedOnExit wipe_next(next);
  // truncated_before is the highest sequence given up, itself included: in the example above it
  // becomes 20.
  if (start > next.floor + 1) next.truncated_before = std::max(next.truncated_before, start - 1);
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    std::uint64_t seq = 0;
    if (__builtin_add_overflow(start, i, &seq)) return text_error("The history receive floor is exhausted.");
    auto enc = encode_record_compact(batch.entries[i]);
    if (!enc) return Err(enc.error());
    const std::string digest = sha256_base64url(enc->bytes());
    // Overlapping batches are normal: an identical entry is skipped and keeps its first receive
    // time.
    if (auto d = next.digests.find(seq); d != next.digests.end()) {
      if (d->second != digest) return text_error("A repeated own-device history sequence contains conflicting content.");
      continue;
    }
    // At or below the floor without a digest means there is nothing left to compare with, as
    // eviction removes digest and event together.
    if (seq <= next.floor) return text_error("An old history sequence is outside the retained duplicate window.");
    if (auto held = next.events.find(seq); held != next.events.end()) records::wipe_member(held->second);
    next.events.insert_or_assign(seq, batch.entries[i]);
    next.digests.insert_or_assign(seq, digest);
    next.received_at_unix.insert_or_assign(seq, now_unix);
  }
  // The loop has shown that the last sequence fits in 64 bits. An empty batch must be left out, as
  // its last sequence would lie before its start.
  if (!batch.entries.empty()) next.floor = std::max(next.floor, start + batch.entries.size() - 1);
  // The three maps lose the same sequence together. With 1 to 512 held and 513 to 520 added, 1 to
  // 8 go and truncated_before becomes 8; the floor stays at 520.
  while (next.events.size() > kMaxImportedEvents) {
    const std::uint64_t lowest = next.events.begin()->first;
    records::wipe_member(next.events.begin()->second);
    next.events.erase(next.events.begin());
    next.digests.erase(lowest);
    next.received_at_unix.erase(lowest);
    next.truncated_before = std::max(next.truncated_before, lowest);
  }
  // Only after the last refusal may the old contents be wiped, and before the move replaces them.
  records::wipe_member(imported);
  imported = std::move(next);
  return {};
}

// Changes its argument: the index to be saved must take truncated_before after this call, or
// check_imported_against_index will refuse the pair on loading.
brisel::Result<records::EncodedRecord, std::string> encode_imported_bounded(Imported& imported) {
  for (;;) {
    auto enc = encode_record_compact(imported);
    if (!enc) return Err(enc.error());
    if (enc->size() <= kMaxImportedBytes) return enc;
    if (imported.events.empty()) return Err(std::string("The synchronized history cannot fit its bounded cache."));
    // Drop as many of the oldest entries as their members' sizes say are needed, then measure
    // again: one re-encoding per pass instead of one per dropped entry.
    std::size_t excess = enc->size() - kMaxImportedBytes;
    // The sizes are an estimate, as truncated_before may gain digits; the next pass measures
    // again. For sequence 123 the key costs 7 bytes, a 43-character digest 52 with its key, and a
    // ten-digit time 17, plus the event with its key.
    while (excess > 0 && !imported.events.empty()) {
      const auto lowest = imported.events.begin();
      const std::uint64_t seq = lowest->first;
      const std::size_t key = std::to_string(seq).size() + 4;  // "n": and a comma
      std::size_t freed = key;
      if (auto e = encode_record_compact(lowest->second)) freed += e->size();
      if (auto d = imported.digests.find(seq); d != imported.digests.end()) freed += key + d->second.size() + 2;
      if (auto r = imported.received_at_unix.find(seq); r != imported.received_at_unix.end()) {
        freed += key + std::to_string(r->second).size();
      }
      records::wipe_member(lowest->second);
      imported.events.erase(lowest);
      imported.digests.erase(seq);
      imported.received_at_unix.erase(seq);
      imported.truncated_before = std::max(imported.truncated_before, seq);
      excess = freed >= excess ? 0 : excess - freed;
    }
  }
}

// The views point into encoded, which must outlive them. Cuts fall on bytes, possibly inside a
// character, so fragments must be joined before decoding. 2,000,000 bytes give two full fragments
// and one of 427,136; empty input gives none.
std::vector<std::string_view> split_imported_fragments(std::string_view encoded) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < encoded.size(); at += kImportedFragmentBytes) {
    out.push_back(encoded.substr(at, kImportedFragmentBytes));
  }
  return out;
}

brisel::Result<std::uint64_t, std::string> read_imported_parts(std::string_view bytes) {
  brisel::json::Reader r(bytes, brisel::json::ReaderLimits{4, 64});
  const std::uint64_t n = r.read_u64();
  if (!r.failed()) r.expect_end();
  if (r.failed()) return Err(std::string(text::kStateMalformed));
  // Zero passes here, while check_imported_index demands at least one part.
  if (n > kMaxImportedParts) return Err(std::string("The stored private-history fragment count is invalid."));
  return n;
}

Check check_imported_index(const ImportedIndex& index) {
  if (index.parts < 1 || index.parts > kMaxImportedParts) {
    return text_error("The synchronized-history fragment index is invalid.");
  }
  return {};
}

Check check_imported_against_index(const Imported& imported, const ImportedIndex& index) {
  if (imported.floor != index.floor || imported.truncated_before != index.truncated_before) {
    return text_error("The synchronized-history floor differs from its protected index.");
  }
  return {};
}

}  // namespace zantle::history
