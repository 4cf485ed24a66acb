#pragma once
// Own-device history: consents, the route state between two own devices, this device's journal
// of history entries and the history imported from each other own device. Pure records and the
// steps that change them; reading and writing the protected records stays with their users.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/record_json_extra.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::history {

using Check = brisel::Result<void, std::string>;
using records::U64Map;

inline constexpr std::uint64_t kReceiveWindow = 256;
inline constexpr std::size_t kMaxJournalRecords = 512;
inline constexpr std::uint64_t kMaxJournalBytes = 8388608;
inline constexpr std::size_t kMaxImportedEvents = 512;
inline constexpr std::size_t kMaxImportedBytes = 8388608;
inline constexpr std::size_t kImportedFragmentBytes = 786432;
inline constexpr std::uint64_t kMaxImportedParts = 12;
inline constexpr std::uint16_t kMaxRequestLimit = 32;
inline constexpr std::uint64_t kRequestInterval = 29;

struct Consent {
  std::uint8_t version = 0;
  std::string identity_id;
  std::string local_device_id;
  DeviceCredential peer;
  bool enabled = false;
  friend bool operator==(const Consent&, const Consent&) = default;
};

struct RouteState {
  std::uint64_t next_outgoing = 0;
  std::uint64_t received = 0;
  std::uint64_t last_request_at = 0;
  std::uint64_t last_requested_floor = 0;
  std::optional<std::uint64_t> pending_after;
  std::uint16_t pending_limit = 0;
  U64Map<std::string> received_hashes;
  friend bool operator==(const RouteState&, const RouteState&) = default;
};

struct EntryIndex {
  std::uint64_t bytes = 0;
  std::string digest;
  std::string key;
  friend bool operator==(const EntryIndex&, const EntryIndex&) = default;
};

struct Journal {
  std::uint64_t next = 0;
  std::uint64_t bytes = 0;
  U64Map<EntryIndex> records;
  std::map<std::string, std::uint64_t> dedupe;
  friend bool operator==(const Journal&, const Journal&) = default;
};

struct Imported {
  std::uint64_t floor = 0;
  std::uint64_t truncated_before = 0;
  U64Map<HistoryEntry> events;
  U64Map<std::string> digests;
  bool frozen = false;
  U64Map<std::uint64_t> received_at_unix;
  friend bool operator==(const Imported&, const Imported&) = default;
};

struct ImportedIndex {
  std::uint64_t floor = 0;
  std::uint64_t truncated_before = 0;
  std::uint64_t parts = 0;
  friend bool operator==(const ImportedIndex&, const ImportedIndex&) = default;
};

// Scope and record IDs.
std::string history_scope(std::string_view identity_id, std::string_view device_id);
std::string consent_record_id(std::string_view peer_device_id);
std::string route_record_id(std::string_view route_conversation_id);
std::string event_record_id(std::uint64_t sequence);
std::string import_index_id(std::string_view source_device_id);
std::string import_fragment_id(std::string_view source_device_id, std::size_t index);
std::string import_parts_id(std::string_view source_device_id);

// ---- consent ----
// Consent counts only for version 1, enabled, this device, and the peer's current credential.
bool private_history_consent_enabled(const Consent* consent, std::string_view identity_id,
                                     std::string_view local_device_id, const DeviceCredential& peer_current);

// ---- route ----
// The next control sequence: max(4, next_outgoing + 1); refused from 2^64 - 2 on.
brisel::Result<std::uint64_t, std::string> take_route_sequence(RouteState& state);
// Whether control `sequence` with `digest` may be processed: inside the receive window, and equal
// to any digest held for it.
Check check_route_receive(const RouteState& state, std::uint64_t sequence, std::string_view digest);
// Records an accepted control and drops digests that left the window.
void record_route_receive(RouteState& state, std::uint64_t sequence, std::string digest);
Check check_request_limit(std::uint16_t limit);
// Whether a new history request is due for the imported floor at `now_unix`.
bool history_request_due(const RouteState& state, std::uint64_t floor, std::uint64_t now_unix);

// ---- journal ----
// "<peer identity>:<peer device>:<message ID>".
std::string journal_key(const HistoryEntry& entry);

struct JournalAppend {
  // No sequence: the same entry was already held; nothing is written.
  std::optional<std::uint64_t> sequence;
  // Sequences dropped to keep the bounds; their "event-" records are deleted with the write.
  std::vector<std::uint64_t> dropped;
};
// Adds the encoded entry (its compact JSON) under `key`, keeping at most 512 entries and 8 MiB.
brisel::Result<JournalAppend, std::string> append_journal_entry(Journal& journal, std::string_view key,
                                                                 brisel::ByteView encoded_entry);
Check check_journal_bound(const Journal& journal);
// A stored "event-" record against its index entry.
Check check_journal_record(const EntryIndex& index, brisel::ByteView stored);
// Whether an envelope's kind is ever journaled.
bool is_history_kind(const RichEnvelopeV3& envelope);

// ---- imported history ----
// Applies a received batch (already checked and consented) from `route_source_device_id`.
Check apply_history_batch(Imported& imported, const DeviceHistoryBatch& batch, std::string_view identity_id,
                          std::string_view route_source_device_id, std::uint64_t now_unix);
// Encodes the imported history within 8 MiB, dropping the oldest entries as needed.
brisel::Result<records::EncodedRecord, std::string> encode_imported_bounded(Imported& imported);
// Fragments of at most 786,432 bytes.
std::vector<std::string_view> split_imported_fragments(std::string_view encoded);
// The "-parts" record's value: a bare integer, at most 12.
brisel::Result<std::uint64_t, std::string> read_imported_parts(std::string_view bytes);
Check check_imported_index(const ImportedIndex& index);
// A loaded imported history must agree with its index.
Check check_imported_against_index(const Imported& imported, const ImportedIndex& index);

namespace text {
inline constexpr std::string_view kStateMalformed = "Protected private-history state is malformed; it was preserved.";
inline constexpr std::string_view kEntryMalformed = "The protected history entry is malformed.";
inline constexpr std::string_view kConsentDisabled = "Private-history sharing with this device is disabled.";
inline constexpr std::string_view kRouteNoConsent =
    "This current own-device route has no explicit local private-history consent.";
inline constexpr std::string_view kImportedMalformed = "The synchronized-history fragments are malformed.";
inline constexpr std::string_view kImportedMissing = "A synchronized-history fragment is unavailable.";
inline constexpr std::string_view kImportedOverQuota = "The synchronized-history fragments exceed their quota.";
}  // namespace text

}  // namespace zantle::history

namespace zantle::records {

ZANTLE_NAMED_RECORD(history::Consent, "Consent", field("version", &T::version), field("identity_id", &T::identity_id),
                    field("local_device_id", &T::local_device_id), field("peer", &T::peer),
                    field("enabled", &T::enabled))
ZANTLE_NAMED_RECORD(history::RouteState, "RouteState", field("next_outgoing", &T::next_outgoing),
                    field("received", &T::received), field("last_request_at", &T::last_request_at),
                    field("last_requested_floor", &T::last_requested_floor, Presence::Defaulted),
                    field("pending_after", &T::pending_after, Presence::Optional),
                    field("pending_limit", &T::pending_limit),
                    field("received_hashes", &T::received_hashes, Presence::Defaulted))
ZANTLE_NAMED_RECORD(history::EntryIndex, "EntryIndex", field("bytes", &T::bytes), field("digest", &T::digest),
                    field("key", &T::key))
ZANTLE_NAMED_RECORD(history::Journal, "Journal", field("next", &T::next), field("bytes", &T::bytes),
                    field("records", &T::records), field("dedupe", &T::dedupe))
ZANTLE_NAMED_RECORD(history::Imported, "Imported", field("floor", &T::floor),
                    field("truncated_before", &T::truncated_before), field("events", &T::events),
                    field("digests", &T::digests), field("frozen", &T::frozen),
                    field("received_at_unix", &T::received_at_unix, Presence::Defaulted))
ZANTLE_NAMED_RECORD(history::ImportedIndex, "ImportedIndex", field("floor", &T::floor),
                    field("truncated_before", &T::truncated_before), field("parts", &T::parts))

}  // namespace zantle::records
