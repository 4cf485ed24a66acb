/*
 * Keeps the durable list of group operations and reads them back verified. Recording checks every
 * recipient first, then stages the operation record, the grown index and, for a membership
 * snapshot, a pointer from group and epoch to the operation, all in the caller's batch so that
 * they land together. Reading goes through a cache keyed by the record's sealing nonce, which is
 * why the nonce has to be fetched before each lookup.
 */
#include "src/conversations/groups/group_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/record_nonces.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/records/record_json.hpp"

namespace zantle::groups {

using brisel::Err;

namespace {
secure_store::LocalContext journal_local(const AddressBook& book) { return {book.identity_id, book.device_id}; }

// The index as encode_group_operation_index writes it: every entry one canonical operation ID.
constexpr std::string_view kIndexHead = "{\"operations\":[";
constexpr std::string_view kIndexTail = "]}";
// An entry is 36 ID bytes and two quotes, 38 in all, and a comma makes the stride 39. The index
// arithmetic below depends on this fixed width.
constexpr std::size_t kIdBytes = 36;
constexpr std::size_t kEntryBytes = kIdBytes + 2;  // with its quotes

// check_group_operation_id's canonical form: lower-case hyphenated hex, not nil.
bool canonical_operation_id(std::string_view text) {
  if (text.size() != kIdBytes) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // Hyphens are skipped above, so an ID whose 32 digits are all zero leaves this false and is
    // refused.
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

}  // namespace

// Grows the index as text, without decoding it. Any departure from the expected layout gives
// nullopt rather than a repair, and the caller then takes the decoding path.
std::optional<brisel::SecretBytes> append_to_operation_index(brisel::ByteView stored, std::string_view operation_id) {
  const std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  // The length test comes first because the subtraction below would wrap around for a text shorter
  // than head and tail together.
  if (!canonical_operation_id(operation_id) || text.size() < kIndexHead.size() + kIndexTail.size() ||
      !text.starts_with(kIndexHead) || !text.ends_with(kIndexTail)) {
    return std::nullopt;
  }
  const std::string_view body = text.substr(kIndexHead.size(), text.size() - kIndexHead.size() - kIndexTail.size());
  // Entries are joined by single commas.
  const std::size_t count = body.empty() ? 0 : (body.size() + 1) / (kEntryBytes + 1);
  // Two entries take 38 + 1 + 38 = 77 bytes, giving a count of 78 / 39 = 2, and 2 * 39 = 78
  // confirms it. A body of 80 bytes also gives 2 but fails this test, as stray bytes must not be
  // carried along.
  if (!body.empty() && count * (kEntryBytes + 1) != body.size() + 1) return std::nullopt;
  if (count >= kMaxOperations) return std::nullopt;
  std::vector<std::string_view> ids;
  ids.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view entry = body.substr(i * (kEntryBytes + 1), kEntryBytes);
    if (entry.front() != '"' || entry.back() != '"') return std::nullopt;
    if (i + 1 < count && body[i * (kEntryBytes + 1) + kEntryBytes] != ',') return std::nullopt;
    const std::string_view id = entry.substr(1, kIdBytes);
    if (!canonical_operation_id(id)) return std::nullopt;
    ids.push_back(id);
  }
  ids.push_back(operation_id);
  // Only this list of views is sorted, to bring duplicates side by side; the stored order stays as
  // it is. The new ID is in the list too, so one already recorded is caught here.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return std::nullopt;
  const std::size_t tail_at = text.size() - kIndexTail.size();
  // The exact final size: the old text, a comma if there were entries, and one quoted ID. An empty
  // index of 17 bytes grows to 55, and the next append makes it 94.
  brisel::SecretBytes out(text.size() + (count ? 1 : 0) + kEntryBytes);
  auto* at = reinterpret_cast<char*>(out.data());
  at = std::copy_n(text.data(), tail_at, at);
  if (count) *at++ = ',';
  *at++ = '"';
  at = std::copy_n(operation_id.data(), kIdBytes, at);
  *at++ = '"';
  std::copy(kIndexTail.begin(), kIndexTail.end(), at);
  return out;
}

std::string membership_operation_record_id(std::string_view group_id, std::uint64_t epoch) {
  return fmt::format("membership-operation-{}-{}", group_id, epoch);
}

// Needs both the address and the exact device to match. A contact whose device changed does not
// stand in for the recorded one, so the audience cannot shift to another device.
GroupResult<SavedContact> resolve_group_recipient(const AddressBook& book, const Recipient& recipient) {
  for (const auto& c : book.contacts) {
    if (c.zantle_address != recipient.identity_id) continue;
    auto scoped = device_scoped_contact(book, c, recipient.device_id);
    if (scoped) return std::move(*scoped);
  }
  return Err(std::string("A group recipient is no longer the selected verified device; the original audience was held."));
}

// Fails before staging anything if a recipient cannot be sent to, so an operation is recorded for
// its full audience or not at all. An empty audience skips the event size check as well, since
// that runs inside the loop.
GroupResult<void> record_group_operation(ExtensionUpdateBatch& batch, const AddressBook& book,
                                         const GroupOperation& operation) {
  // The pair's part of the sendability check for every recipient; the event's own part (its
  // envelope's size) is the same for all of them, so it runs once, after the first recipient's.
  bool first = true;
  for (const auto& r : operation.audience) {
    auto contact = resolve_group_recipient(book, r);
    if (!contact) return Err(contact.error());
    if (auto c = check_rich_contact_sendable(book, *contact, batch.store(), operation.event); !c) {
      return Err(c.error());
    }
    if (first) {
      if (auto c = check_rich_event_fits(book, operation.event); !c) return Err(c.error());
      first = false;
    }
  }
  const std::string scope = fanout_scope(book.identity_id, book.device_id);
  auto bytes = batch.read(scope, "index");
  if (!bytes) return Err(bytes.error());
  // A well-formed index grows in place; any other is decoded, so that its fault gets its own text.
  std::optional<brisel::SecretBytes> grown;
  if (*bytes) grown = append_to_operation_index((*bytes)->view(), operation.operation_id);
  // Also reached when there is no index yet: a default one then passes through the same checks and
  // gets its first entry.
  if (!grown) {
    GroupOperationIndex index;
    if (*bytes) {
      auto decoded = records::decode_record_json<GroupOperationIndex>((*bytes)->view());
      if (!decoded) return Err(std::string(text::kOperationMalformed));
      index = std::move(*decoded);
    }
    if (auto c = check_group_operation_index(index); !c) return c;
    if (auto c = check_record_operation(index, operation.operation_id); !c) return c;
    index.operations.push_back(operation.operation_id);
    auto encoded_index = encode_group_operation_index(index);
    if (!encoded_index) return Err(encoded_index.error());
    grown.emplace(encoded_index->bytes());
  }
  auto encoded = encode_group_operation(operation);
  if (!encoded) return Err(encoded.error());
  if (const auto* m = std::get_if<RichEvent::GroupMembership>(&operation.event.value)) {
    secure_store::StagedUpdates pointer;
    const std::string id = membership_operation_record_id(operation.group_id, m->membership.body.epoch);
    if (auto s = secure_store::stage_membership_operation(pointer, scope, id, operation.operation_id); !s) {
      return Err(s.error());
    }
    // The pointer goes into the same batch as the operation; without it, authorize_group_copy
    // would refuse every copy of this snapshot.
    for (auto& [key, value] : pointer) batch.stage_upsert(key.first, key.second, std::move(value));
  }
  batch.stage_upsert(scope, operation_record_id(operation.operation_id), brisel::SecretBytes(encoded->bytes()));
  batch.stage_upsert(scope, "index", std::move(*grown));
  return {};
}

// Makes a retry recognisable: an unknown ID is New, a known ID with the same request hash is
// AlreadyRecorded, and a known ID with another hash is an error.
GroupResult<ImmutableAction> check_immutable_group_action(secure_store::SecureStore& store, const AddressBook& book,
                                                          std::string_view operation_id,
                                                          std::string_view request_hash) {
  auto saved = load_journal_operation(store, book, operation_id);
  if (!saved) return Err(saved.error());
  if (!*saved) return ImmutableAction::New;
  if (auto c = check_saved_request_hash(**saved, request_hash); !c) return Err(c.error());
  return ImmutableAction::AlreadyRecorded;
}

GroupResult<std::vector<std::string>> load_journal_index(secure_store::SecureStore& store, const AddressBook& book) {
  auto index = secure_store::load_group_operation_index(store, journal_local(book));
  if (!index) return Err(index.error());
  return std::move(*index);
}

namespace {

// Verified journal operations under the sealing nonce of their record: the group list and the
// fan-out read every operation on each refresh and tick, and a write of the record (the only way it
// changes) seals it afresh and misses.
struct OperationKey {
  // The identity and device are part of the key, so operations of different local accounts cannot
  // answer for each other.
  std::string identity_id;
  std::string device_id;
  std::string operation_id;
  brisel::Bytes nonce;
  auto operator<=>(const OperationKey&) const = default;
};

NonceKeyedCache<OperationKey, GroupOperation, 1024> verified_operations;

}  // namespace

std::uint64_t journal_operation_opens() { return verified_operations.loads(); }

// An absent record gives an empty optional, not an error; callers decide whether that is a fault.
// The result is the caller's own copy to change, as the pump does with its queued set.
GroupResult<std::optional<GroupOperation>> load_journal_operation(secure_store::SecureStore& store,
                                                                  const AddressBook& book,
                                                                  std::string_view operation_id) {
  if (auto c = check_group_operation_id(operation_id); !c) return Err(c.error());
  OperationKey key{book.identity_id, book.device_id, std::string(operation_id), {}};
  RecordNonceReader nonces(store, fanout_scope(book.identity_id, book.device_id));
  // The nonce is taken before the record is opened. If a write came in between, the newer
  // operation would be kept under the old nonce, which later lookups no longer ask for.
  if (auto r = nonces.append(key.nonce, operation_record_id(operation_id)); !r) return Err(r.error());
  if (auto kept = verified_operations.find(key)) return kept;
  auto op = secure_store::load_group_operation(store, journal_local(book), operation_id,
                                               identity_credential_verifier());
  if (!op) return Err(op.error());
  // Absence is not kept, so an operation recorded later is found at once.
  if (*op) verified_operations.keep(std::move(key), **op);
  return std::move(*op);
}

}  // namespace zantle::groups
