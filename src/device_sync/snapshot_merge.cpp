/*
 * Publishes this device's sealed address-book snapshot and merges those fetched from its peers.
 * Both paths first require a fresh, verified roster that lists this device's credential unrevoked,
 * and a sync key that decodes. They share the book's `device_sync_sequences`, the last sequence
 * taken per device: publishing records its own there, and merging skips whatever is not above it.
 * Each path changes the book in memory, saves it through the caller's callback and undoes its
 * changes if that fails; publishing queues backend commands only after the save.
 */
#include "src/device_sync/snapshot_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "src/address_book/contacts.hpp"
#include "src/backend/job_requests.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/root_operations/context_digests.hpp"

namespace zantle {
namespace {

brisel::Err<std::string> merge_fail(std::string_view text) { return brisel::Err(std::string(text)); }

// Compares the whole credential, not just the device id, so an entry for the same device with
// another credential does not count. The pointer leads into `roster` and is valid only as long as
// that is.
const DeviceRosterEntry* own_roster_entry(const SignedDeviceRoster& roster, const DeviceCredential& credential) {
  for (const auto& e : roster.body.devices)
    if (!e.revoked_at_revision && e.credential == credential) return &e;
  return nullptr;
}

// Turns the iterator result into a pointer into `roster`, null when no active entry has this id.
const DeviceRosterEntry* active_roster_entry(const SignedDeviceRoster& roster, std::string_view device_id) {
  const auto& devices = roster.body.devices;
  const auto found = find_active_roster_entry(devices.begin(), devices.end(), device_id);
  return found == devices.end() ? nullptr : &*found;
}

// What a merge changes, to put back when it cannot be saved.
struct SyncedState {
  Profile profile;
  std::vector<SavedContact> contacts;
  std::int32_t next_contact_id = 0;
  std::uint64_t clock = 0;
  std::vector<ContactTombstone> deleted_contacts;
  SequenceMap device_sync_sequences;

  // `contacts` starts empty in the initializer and is filled one by one, since each contact has to
  // go through `copy_contact`.
  static SyncedState of(const AddressBook& b) {
    SyncedState s{b.profile, {}, b.next_contact_id, b.clock, b.deleted_contacts, b.device_sync_sequences};
    s.contacts.reserve(b.contacts.size());
    for (const auto& c : b.contacts) s.contacts.push_back(copy_contact(c));
    return s;
  }
  // Moves the saved values out, so one SyncedState can restore a book only once.
  void restore(AddressBook& b) {
    b.profile = std::move(profile);
    b.contacts = std::move(contacts);
    b.next_contact_id = next_contact_id;
    b.clock = clock;
    b.deleted_contacts = std::move(deleted_contacts);
    b.device_sync_sequences = std::move(device_sync_sequences);
  }
};

// Dresses the payload up as an address book so that `merge_address_book` can combine the two. The
// identity is taken from `book`, and only the fields a snapshot carries are filled in; the rest
// keep their defaults.
void merge_snapshot_into_address_book(AddressBook& book, SnapshotPayload payload) {
  AddressBook incoming;
  incoming.identity_id = book.identity_id;
  incoming.profile = std::move(payload.profile);
  incoming.contacts = std::move(payload.contacts);
  incoming.next_contact_id = payload.next_contact_id;
  incoming.clock = payload.clock;
  incoming.deleted_contacts = std::move(payload.deleted_contacts);
  merge_address_book(book, std::move(incoming));
}

}  // namespace

// Both callbacks hold a reference to `backend`, which must therefore outlive the returned queue.
SnapshotJobQueue snapshot_job_queue(BackendHandle& backend) {
  return SnapshotJobQueue{
      [&backend](command::PublishSnapshot c) { return queue_snapshot_publication(backend, std::move(c)); },
      [&backend](command::RefreshSnapshots c) { return queue_snapshot_refresh(backend, std::move(c)); }};
}

// Success means the commands were queued, not that the snapshot has reached other devices. With
// `refresh` set, a fetch of the peers' snapshots is queued after the publication.
brisel::Result<void, std::string> publish_own_device_snapshot(AddressBook& book, const SnapshotJobQueue& queue,
                                                              bool refresh, const SnapshotBookSaver& save) {
  if (!book.device_roster) return merge_fail("This identity has no signed device roster.");
  const SignedDeviceRoster& roster = *book.device_roster;
  if (auto fresh = require_fresh_device_roster(book.identity_id, roster); !fresh) return fresh;
  if (!book.device_credential) return merge_fail("This device has no signed device credential.");
  auto valid = verify_signed_device_roster(book.identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid || !own_roster_entry(roster, *book.device_credential))
    return merge_fail("This device is revoked or unlisted and cannot sync.");
  if (roster.body.sync_epoch == 0) return merge_fail("The signed roster does not have an active device-sync key.");
  auto key = decode_key32_base64url(book.sync_key.view(), "The protected device-sync key is malformed");
  if (!key) return brisel::Err(key.error());
  // Checked before the addition, because an unsigned 64-bit sequence would wrap to 0 and fall
  // below every sequence already used.
  if (book.sync_sequence == std::numeric_limits<std::uint64_t>::max())
    return merge_fail("The local snapshot sequence is exhausted.");
  const std::uint64_t sequence = book.sync_sequence + 1;
  // Sealing comes before any change to the book, so a failure up to here needs no undoing.
  auto sealed = build_own_device_snapshot(book, *book.device_credential, roster, sequence, *key);
  if (!sealed) return brisel::Err(sealed.error());

  const std::uint64_t previous_sequence = book.sync_sequence;
  auto previous_entry = book.device_sync_sequences.find(book.device_id);
  // Remembers whether an entry existed at all, so that a failed save can remove a new entry
  // instead of leaving a made-up value behind.
  const std::optional<std::uint64_t> previous_own =
      previous_entry == book.device_sync_sequences.end() ? std::nullopt : std::optional(previous_entry->second);
  book.sync_sequence = sequence;
  // With 8 recorded here, a later merge that fetches this device's own snapshot 8 skips it as
  // already known.
  book.device_sync_sequences[book.device_id] = sequence;
  auto saved = save ? save(book) : brisel::Result<void, std::string>(merge_fail("The address book cannot be saved."));
  // From sequence 7, the book is saved holding 8. If the save fails, 7 is put back and nothing is
  // queued.
  if (!saved) {
    book.sync_sequence = previous_sequence;
    if (previous_own)
      book.device_sync_sequences[book.device_id] = *previous_own;
    else
      book.device_sync_sequences.erase(book.device_id);
    return saved;
  }

  command::PublishSnapshot publish;
  publish.identity_id = book.identity_id;
  publish.device_id = book.device_id;
  publish.device_keypair = book.device_keypair.clone();
  publish.credential = *book.device_credential;
  publish.roster = roster;
  publish.sync_key = key->clone();
  publish.sync_epoch = roster.body.sync_epoch;
  publish.sequence = sequence;
  publish.sealed_snapshot = brisel::Bytes(sealed->begin(), sealed->end());
  // The queue's refusal is already the whole message, its prefix included: it passes through as it is.
  auto queued = queue.publish ? queue.publish(std::move(publish))
                              : brisel::Result<void, std::string>(merge_fail(
                                    "Could not queue the encrypted sync snapshot: The Brisel worker is not running."));
  // The saved sequence is kept when the queue refuses: if 8 was refused, the next attempt uses 9,
  // leaving a gap but never a reuse.
  if (!queued) return queued;
  if (!refresh) return {};
  command::RefreshSnapshots again{book.identity_id, *book.device_credential, roster, key->clone()};
  return queue.refresh ? queue.refresh(std::move(again))
                       : brisel::Result<void, std::string>(
                             merge_fail("Could not queue device snapshot refresh: The Brisel worker is not running."));
}

// Works in two passes: the first checks and opens snapshots without touching the book, the second
// merges the accepted ones and saves once. Any error in the first pass drops the whole batch,
// while a `continue` drops just that snapshot.
brisel::Result<std::size_t, std::string> merge_device_snapshots(AddressBook& book, std::uint64_t sync_epoch,
                                                                std::vector<FetchedDeviceSnapshot> fetched,
                                                                const SnapshotBookSaver& save) {
  if (!book.device_roster) return merge_fail("A fresh signed device roster is required before merging snapshots.");
  // A copy, so the roster that was verified here stays the one every later check uses while the
  // book is being changed.
  const SignedDeviceRoster roster = *book.device_roster;
  // Called again around each slow step, since a roster that was fresh at the start may no longer
  // be so by the time the merge is saved.
  auto fresh = [&]() { return require_fresh_device_roster(book.identity_id, roster); };
  if (auto f = fresh(); !f) return brisel::Err(f.error());
  if (sync_epoch != roster.body.sync_epoch) return merge_fail("The signed device roster changed before snapshot merge.");
  if (!book.device_credential) return merge_fail("This device has no signed credential for sync authorization.");
  auto valid = verify_signed_device_roster(book.identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid || !own_roster_entry(roster, *book.device_credential))
    return merge_fail("This device is revoked or unlisted and cannot accept synchronized data.");
  auto key = decode_key32_base64url(book.sync_key.view(), "The protected device-sync key is malformed");
  if (!key) return brisel::Err(key.error());
  const std::vector<std::string> authorized = authorized_snapshot_devices(roster);

  std::vector<SnapshotPayload> accepted;
  for (const auto& item : fetched) {
    if (auto f = fresh(); !f) return brisel::Err(f.error());
    const DeviceRosterEntry* entry = active_roster_entry(roster, item.device_id);
    // Devices without an active entry are passed over, so one leftover snapshot from a revoked
    // device does not block the others.
    if (!entry) continue;
    if (item.writer != entry->credential.body.device_public_key)
      return merge_fail("A snapshot writer does not match its active roster credential.");
    auto header = read_device_snapshot_header(item.snapshot);
    if (!header) return brisel::Err(header.error());
    // An older epoch is merely out of date and is skipped before the identity checks; a newer one
    // than the roster's is an error below.
    if (header->sync_epoch < sync_epoch) continue;
    if (header->identity_id != book.identity_id || header->device_id != item.device_id || header->sync_epoch > sync_epoch)
      return merge_fail("A device snapshot does not match the current identity and sync epoch.");
    const auto merged = book.device_sync_sequences.find(item.device_id);
    if (merged != book.device_sync_sequences.end() && header->sequence <= merged->second) continue;
    // An explicit floor takes precedence over the last merged sequence. With 5 merged and a floor
    // of 9, sequence 7 passes the test above but fails the one below, and the batch is refused; 9
    // itself is accepted.
    std::optional<std::uint64_t> checkpoint;
    if (auto floor = book.device_sync_sequence_floors.find(item.device_id); floor != book.device_sync_sequence_floors.end())
      checkpoint = floor->second;
    else if (merged != book.device_sync_sequences.end())
      checkpoint = merged->second;
    if (!checkpoint)
      return merge_fail(
          "This device has no trusted snapshot checkpoint for an active peer. Sync from a trusted device before "
          "importing its data.");
    if (header->sequence < *checkpoint)
      return brisel::Err(fmt::format(
          "A stale snapshot from device {} is below its trusted sequence checkpoint; no data was merged. Retry sync "
          "after Brisel refreshes the device snapshot.",
          item.device_id));
    // The header was read to decide cheaply what to skip; the expected identity, device and epoch
    // are passed again here for the opening itself.
    auto payload = open_device_snapshot(item.snapshot, book.identity_id, item.device_id, sync_epoch, *key, book.clock,
                                        authorized);
    if (!payload) return brisel::Err(payload.error());
    if (auto f = fresh(); !f) return brisel::Err(f.error());
    accepted.push_back(std::move(*payload));
  }
  if (accepted.empty()) return std::size_t{0};

  // Taken once, before the first merge, so that a failure at any later payload undoes the earlier
  // ones too.
  SyncedState before = SyncedState::of(book);
  const std::size_t count = accepted.size();
  for (auto& payload : accepted) {
    if (auto f = fresh(); !f) {
      before.restore(book);
      return brisel::Err(f.error());
    }
    // Read before the payload is moved into the merge, which leaves it unusable.
    const std::string device = payload.device_id;
    const std::uint64_t sequence = payload.sequence;
    merge_snapshot_into_address_book(book, std::move(payload));
    book.device_sync_sequences[device] = sequence;
  }
  if (auto f = fresh(); !f) {
    before.restore(book);
    return brisel::Err(f.error());
  }
  auto saved = save ? save(book) : brisel::Result<void, std::string>(merge_fail("The address book cannot be saved."));
  // The restore also takes back the recorded sequences, so the same snapshots are not skipped as
  // already merged on a retry.
  if (!saved) {
    before.restore(book);
    return brisel::Err(fmt::format(
        "The encrypted snapshots were validated, but the merged address book could not be saved: {}", saved.error()));
  }
  return count;
}

}  // namespace zantle
