/*
 * Moves sealed device snapshots through DHT records, one writer device to a record, with two banks
 * that each have a manifest and numbered chunks. Publication checks the device against the signed
 * roster, writes the chunks of one bank and puts the manifest last, so that a manifest appears
 * only after its data. Refresh lists the other active devices, takes the newer manifest of each
 * and rebuilds the snapshot from its chunks, checking writer, size, digest and header. The
 * roster's freshness is tested again around network steps, because it can run out while a
 * coroutine waits. The snapshot itself stays sealed here; just its header is read.
 */
#include "src/backend/snapshot_jobs.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/utf8.hpp"
#include "src/device_sync/snapshot_record.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/record_json.hpp"

namespace zantle {
namespace {

using brisel::Err;
using Done = brisel::Result<void, std::string>;
using FetchedList = brisel::Result<std::vector<FetchedDeviceSnapshot>, std::string>;

// Reported when both banks claim the same epoch and sequence but carry different digests, so that
// neither can be preferred.
constexpr const char* kBankConflict = "The device snapshot banks contain a conflicting version.";

// Publisher and reader must wrap the derived secret in the same way, since the result is an input
// to the record key.
brisel::SharedSecret snapshot_encryption_key(const brisel::SecretBytes& key) {
  return brisel::SharedSecret{brisel::CRYPTO_KIND_BRS0, brisel::BareSharedSecret(key.view())};
}

std::string snapshot_writer_text(const brisel::ValueData& value) { return brisel::typed_key_display(value.writer); }

// Publisher and reader both hash the sealed bytes, not the decrypted content, so a reader can
// check the chunks without opening the snapshot.
Digest32 snapshot_sha256(brisel::ByteView bytes) {
  Digest32 d;
  crypto_hash_sha256(d.bytes.data(), bytes.data(), bytes.size());
  return d;
}

// What one opened record gave: a snapshot text, nothing, or a message.
using Reading = brisel::Result<std::optional<std::string>, std::string>;

// Needs a record that is already open and leaves closing to the caller. It gives an empty result
// when neither bank has a manifest, and an error when either bank is unreadable, even if the other
// is good.
boost::asio::awaitable<Reading> read_snapshot_record(const brisel::RoutingContext& routing, const brisel::RecordKey& key,
                                                     const command::RefreshSnapshots& job, const std::string& device) {
  // A lambda, not a stored result, because the answer changes with time: a roster that was fresh
  // at the start may be too old several chunks later.
  auto fresh = [&]() { return require_fresh_device_roster(job.identity_id, job.roster); };
  auto bank0 = co_await fetch_snapshot_manifest(routing, key, 0, job.identity_id, device, job.roster);
  if (!bank0) co_return Err(bank0.error());
  auto bank1 = co_await fetch_snapshot_manifest(routing, key, 1, job.identity_id, device, job.roster);
  if (!bank1) co_return Err(bank1.error());
  auto current = current_snapshot_manifest(*bank0, *bank1);
  if (!current) co_return Err(current.error());
  if (!*current) co_return std::optional<std::string>();
  // Refers into current, which lives in the coroutine frame and so stays valid across the awaits
  // in the loop.
  const SnapshotManifest& m = **current;
  std::string buffer;
  buffer.reserve(m.length);
  // Chunks are numbered from 1, as in the publication loop, and are appended in that order because
  // the digest covers the joined bytes.
  for (std::uint32_t n = 1; n <= m.chunk_count; ++n) {
    if (auto f = fresh(); !f) co_return Err(f.error());
    auto value = co_await routing.get_dht_value(key, snapshot_chunk_subkey(m.bank, n), true);
    if (!value) co_return Err(fmt::format("Could not refresh encrypted snapshot chunk {}: {}", n, value.error().to_string()));
    if (!*value) co_return Err(fmt::format("Encrypted snapshot chunk {} is missing.", n));
    // Checked again after the await, so that a chunk which arrived once the roster had expired is
    // not used.
    if (auto f = fresh(); !f) co_return Err(f.error());
    if (snapshot_writer_text(**value) != device)
      co_return Err(std::string("An encrypted snapshot chunk was not written by its roster device key."));
    // The size wanted is a full chunk or whatever is left. Were a chunk 1000 bytes and the length
    // 2500, the three chunks would have to be 1000, 1000 and 500. The inner min keeps the unsigned
    // subtraction from wrapping, so a surplus chunk would want 0 bytes.
    const std::size_t want = std::min<std::size_t>(kSnapshotChunkBytes, m.length - std::min<std::size_t>(m.length, buffer.size()));
    const auto& data = (*value)->data;
    if (data.size() != want) co_return Err(fmt::format("Encrypted snapshot chunk {} has an invalid size.", n));
    buffer.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  if (auto f = fresh(); !f) co_return Err(f.error());
  const brisel::ByteView bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
  // The length is tested as well as the digest because a manifest with too few chunks passes the
  // size test in the loop and still ends short.
  if (buffer.size() != m.length || snapshot_sha256(bytes) != m.sha256)
    co_return Err(std::string("The encrypted snapshot chunks do not match their manifest checksum."));
  // The digest ties the bytes to the manifest; this ties the snapshot's own header to the same
  // identity, device, epoch and sequence, so a snapshot of another device or version is refused.
  auto header = read_device_snapshot_header(buffer);
  if (!header) co_return Err(header.error());
  if (header->identity_id != job.identity_id || header->device_id != device || header->sync_epoch != m.sync_epoch ||
      header->sequence != m.sequence)
    co_return Err(std::string("The encrypted snapshot does not match its authenticated manifest."));
  if (!brisel::is_valid_utf8(buffer)) co_return Err(std::string("An encrypted device snapshot is not UTF-8 JSON."));
  co_return std::optional<std::string>(std::move(buffer));
}

}  // namespace

// An empty bank is a normal result, not an error, since a record may have had just one
// publication. Both the publisher and the reader use this, so they judge a bank by the same rules.
boost::asio::awaitable<ManifestResult> fetch_snapshot_manifest(const brisel::RoutingContext& routing,
                                                               const brisel::RecordKey& key, std::uint8_t bank,
                                                               const std::string& identity_id,
                                                               const std::string& device_id,
                                                               const SignedDeviceRoster& roster) {
  if (auto f = require_fresh_device_roster(identity_id, roster); !f) co_return Err(f.error());
  auto value = co_await routing.get_dht_value(key, snapshot_manifest_subkey(bank), true);
  if (!value) co_return Err(fmt::format("Could not refresh the device snapshot manifest: {}", value.error().to_string()));
  // The roster may have expired during the read, so it is tested before the value is interpreted.
  if (auto f = require_fresh_device_roster(identity_id, roster); !f) co_return Err(f.error());
  if (!*value) co_return std::optional<SnapshotManifest>();
  // The id is compared with the writer's key text, which works because a device's id is the text
  // of its public key.
  if (snapshot_writer_text(**value) != device_id)
    co_return Err(std::string("A device snapshot manifest was not written by its device key."));
  const auto& data = (*value)->data;
  auto manifest = read_snapshot_manifest(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!manifest) co_return Err(std::string("The device snapshot manifest is malformed."));
  // The expected identity, device and bank are passed in, so the manifest is held against the
  // place it was read from and not just against itself.
  if (auto ok = validate_snapshot_manifest(*manifest, identity_id, device_id, bank); !ok) co_return Err(ok.error());
  co_return std::optional<SnapshotManifest>(std::move(*manifest));
}

// Picks the newer of two banks. With one bank empty the other is returned, and with both empty the
// result is empty too.
ManifestResult current_snapshot_manifest(const std::optional<SnapshotManifest>& a,
                                         const std::optional<SnapshotManifest>& b) {
  if (!a) return b;
  if (!b) return a;
  // An equal version with an equal digest is the same snapshot, so either bank would do and the
  // first is returned.
  if (a->sync_epoch == b->sync_epoch && a->sequence == b->sequence) {
    if (a->sha256 != b->sha256) return Err(std::string(kBankConflict));
    return a;
  }
  // The epoch is compared before the sequence: epoch 2 with sequence 1 beats epoch 1 with sequence
  // 9.
  return std::tie(b->sync_epoch, b->sequence) > std::tie(a->sync_epoch, a->sequence) ? b : a;
}

// The job is held by reference across suspensions and must outlive the coroutine. Nothing is
// opened until the roster, credential, header, key and size have passed their checks.
boost::asio::awaitable<Done> publish_device_snapshot(mailbox::JobContext context, const command::PublishSnapshot& job) {
  auto fresh = [&]() { return require_fresh_device_roster(job.identity_id, job.roster); };
  if (auto f = fresh(); !f) co_return Err(f.error());
  const std::string unauthorized = "The current signed roster does not authorize this device snapshot.";
  // The credential must name the device twice, as id and as public key, because the id is used
  // below as the writer's key text.
  if (job.roster.body.sync_epoch != job.sync_epoch || job.credential.body.device_id != job.device_id ||
      job.credential.body.device_public_key != job.device_id)
    co_return Err(unauthorized);
  // An error means the roster could not be examined; false means it was examined and does not list
  // this credential as active.
  auto listed = roster_lists_active_credential(job.identity_id, job.roster, job.credential);
  if (!listed) co_return Err(listed.error());
  if (!*listed) co_return Err(unauthorized);
  const std::string_view sealed(reinterpret_cast<const char*>(job.sealed_snapshot.data()), job.sealed_snapshot.size());
  auto header = read_device_snapshot_header(sealed);
  if (!header) co_return Err(header.error());
  // The header epoch equals the job's, and the job's equals the roster's, so refusing 0 here
  // refuses it for all three.
  if (header->identity_id != job.identity_id || header->device_id != job.device_id ||
      header->sync_epoch != job.sync_epoch || header->sync_epoch == 0 || header->sequence != job.sequence)
    co_return Err(std::string("The encrypted snapshot header does not match the publication request."));
  auto keypair = parse_keypair_text(job.device_keypair.view());
  if (!keypair) co_return Err(std::string("The saved device signing key is invalid."));
  const brisel::PublicKey owner = brisel::keypair_public_key(*keypair);
  // The key pair must produce the device id itself; otherwise readers, who compare writers with
  // that id, would reject what is written.
  if (keypair->kind != brisel::CRYPTO_KIND_BRS0 || brisel::typed_key_display(owner) != job.device_id)
    co_return Err(std::string("The device writer key does not match its signed device ID."));
  if (sealed.empty() || sealed.size() > kMaxSnapshotLength)
    co_return Err(std::string("The encrypted snapshot exceeds the bounded Brisel device-sync record size."));
  auto schema = snapshot_record_schema(job.sync_epoch);
  if (!schema) co_return Err(schema.error());
  // A reader who has the sync key and the roster derives the same secret from these four inputs.
  // The epoch goes into both this secret and the schema.
  auto record_secret = derive_snapshot_record_key(job.identity_id, job.device_id, job.sync_epoch, job.sync_key);
  if (!record_secret) co_return Err(record_secret.error());
  const brisel::SharedSecret encryption_key = snapshot_encryption_key(*record_secret);

  auto record_key = co_await context.api.get_dht_record_key(*schema, owner, encryption_key);
  if (!record_key)
    co_return Err(fmt::format("Could not derive the device snapshot DHT key: {}", record_key.error().to_string()));
  if (auto f = fresh(); !f) co_return Err(f.error());
  auto routing = context.api.routing_context();
  if (!routing) co_return Err(fmt::format("Could not access the Brisel routing context: {}", routing.error().to_string()));
  context.report("Opening the device snapshot DHT record…");
  auto lock = co_await mailbox::lock_record(context, *record_key);
  auto opened = co_await routing->open_dht_record(*record_key, *keypair);
  // A record that is not found is created with the same schema, owner and encryption key that gave
  // record_key. The variable opened still holds the error afterwards, so the code below goes by
  // record_key.
  if (!opened) {
    if (opened.error().kind() != brisel::BriselAPIError::Kind::KeyNotFound)
      co_return Err(fmt::format("Could not open this device's snapshot DHT record: {}", opened.error().to_string()));
    auto made = co_await routing->create_dht_record_with_encryption_key(brisel::CRYPTO_KIND_BRS0, *schema, *keypair,
                                                                        encryption_key);
    if (!made)
      co_return Err(fmt::format("Could not create this device's snapshot DHT record: {}", made.error().to_string()));
  }
  mailbox::OpenRecordGuard guard(context.executor, *routing, *record_key, std::move(lock), context.cleanup);
  if (auto f = fresh(); !f) co_return Err(f.error());  // the guard closes the record in the background

  // From here every outcome closes the record explicitly.
  auto write = [&]() -> boost::asio::awaitable<Done> {
    // The steps sit in a lambda so that each can return early while the close stays in one place
    // after it. It captures by reference, which holds because it is awaited to its end below,
    // while the locals still live.
    context.report("Refreshing device snapshot manifests…");
    auto bank0 = co_await fetch_snapshot_manifest(*routing, *record_key, 0, job.identity_id, job.device_id, job.roster);
    if (!bank0) co_return Err(bank0.error());
    context.report("Refreshing the second snapshot manifest bank…");
    auto bank1 = co_await fetch_snapshot_manifest(*routing, *record_key, 1, job.identity_id, job.device_id, job.roster);
    if (!bank1) co_return Err(bank1.error());
    auto current = current_snapshot_manifest(*bank0, *bank1);
    if (!current) co_return Err(current.error());
    // Null stands for a record without a manifest. The pointer leads into current, which lives as
    // long as this lambda's frame.
    const SnapshotManifest* now = *current ? &**current : nullptr;
    // Tested before the first chunk is written, so that a repeated or outdated sequence leaves the
    // stored banks untouched.
    if (!snapshot_is_newer(now, job.sync_epoch, job.sequence))
      co_return Err(std::string("The device snapshot sequence did not advance beyond the current DHT value."));
    const std::uint8_t bank = next_snapshot_bank(now);
    const std::uint32_t count = snapshot_chunk_count(static_cast<std::uint32_t>(sealed.size()));
    // The count is narrowed to uint8_t in the manifest below, so kMaxSnapshotChunks must stay at
    // 255 or less.
    if (count < 1 || count > kMaxSnapshotChunks)
      co_return Err(std::string("The encrypted snapshot requires too many DHT chunks."));
    // The same options serve the chunks and the manifest. Offline writes are not allowed, so a
    // chunk that did not reach the network counts as a failure and the manifest is not sent.
    brisel::SetDHTValueOptions options{*keypair, brisel::AllowOffline{false}};
    for (std::uint32_t n = 1; n <= count; ++n) {
      if (auto f = fresh(); !f) co_return Err(f.error());
      context.report(fmt::format("Publishing encrypted snapshot chunk {} of {}…", n, count));
      // Numbers start at 1 but offsets at 0. Were a chunk 1000 bytes and the snapshot 2500, chunk
      // 3 would start at 2000 and hold the last 500 bytes.
      const std::size_t offset = std::size_t{n - 1} * kSnapshotChunkBytes;
      const std::size_t size = std::min<std::size_t>(kSnapshotChunkBytes, sealed.size() - offset);
      brisel::Bytes chunk(job.sealed_snapshot.begin() + static_cast<std::ptrdiff_t>(offset),
                          job.sealed_snapshot.begin() + static_cast<std::ptrdiff_t>(offset + size));
      auto written = co_await routing->set_dht_value(*record_key, snapshot_chunk_subkey(bank, n), std::move(chunk), options);
      if (!written)
        co_return Err(fmt::format("Could not publish encrypted snapshot chunk {}: {}", n, written.error().to_string()));
      // A returned value is a newer one already in the network, so this chunk was not stored;
      // going on would publish a manifest that does not fit its chunks.
      if (*written)
        co_return Err(fmt::format("Brisel rejected encrypted snapshot chunk {} because a newer value exists.", n));
    }
    // These are the fields the reader compares with the snapshot header and the joined chunks, so
    // they come from the job and sealed bytes that were checked above.
    SnapshotManifest manifest{std::string(kSnapshotManifestFormat), 1, job.identity_id, job.device_id, job.sync_epoch,
                              job.sequence, bank, static_cast<std::uint8_t>(count),
                              static_cast<std::uint32_t>(sealed.size()), snapshot_sha256(job.sealed_snapshot)};
    auto json = records::encode_record_compact(manifest);
    if (!json) co_return Err(fmt::format("Could not encode the device snapshot manifest: {}", json.error()));
    if (auto f = fresh(); !f) co_return Err(f.error());
    context.report("Publishing the encrypted snapshot manifest…");
    // This write makes the new snapshot visible. A failure before it leaves this bank's manifest
    // as it was, though some of the bank's chunks may have been replaced.
    auto written = co_await routing->set_dht_value(*record_key, snapshot_manifest_subkey(bank), json->to_bytes(), options);
    if (!written)
      co_return Err(fmt::format("Could not publish the device snapshot manifest: {}", written.error().to_string()));
    if (*written) co_return Err(std::string("Brisel rejected the snapshot manifest because a newer value exists."));
    co_return Done{};
  };
  // The result is kept, not returned at once, because the record has to be closed whether the
  // write succeeded or failed.
  auto outcome = co_await write();
  context.report("Closing the device snapshot DHT record…");
  auto closed = co_await guard.close();
  // Success needs both the write and the close. A close failure after a good write is still an
  // error, although the snapshot is then already published.
  if (outcome && closed) co_return Done{};
  if (outcome)
    co_return Err(fmt::format("The snapshot write completed, but its DHT record did not close cleanly: {}",
                              closed.error().to_string()));
  if (closed) co_return outcome;
  co_return Err(fmt::format("{}; closing the device snapshot DHT record also failed: {}", outcome.error(),
                            closed.error().to_string()));
}

// Lists the devices whose snapshots the caller may read, after checking that the caller's own
// device is still active in the roster.
brisel::Result<std::vector<SnapshotPeerDevice>, std::string> list_snapshot_peer_devices(
    const std::string& identity_id, const DeviceCredential& credential, const SignedDeviceRoster& roster) {
  if (auto f = require_fresh_device_roster(identity_id, roster); !f) return Err(f.error());
  const std::string revoked = "This device is revoked or unlisted and cannot read synchronized data.";
  auto valid = verify_signed_device_roster(identity_id, roster);
  if (!valid) return Err(valid.error());
  // A roster with an invalid signature gets the same message as a revoked device, since it cannot
  // show that this device is listed.
  if (!*valid) return Err(revoked);
  const auto& devices = roster.body.devices;
  // The whole credential is compared, not just its device id, so an entry for the same id with a
  // different credential does not count.
  if (std::none_of(devices.begin(), devices.end(),
                   [&](const DeviceRosterEntry& e) { return !e.revoked_at_revision && e.credential == credential; }))
    return Err(revoked);
  if (roster.body.sync_epoch == 0) return Err(std::string("The signed roster does not enable device sync."));
  std::vector<SnapshotPeerDevice> out;
  for (const auto& e : devices) {
    // Revoked devices are left out, and so is the caller's own, whose snapshot it has no need to
    // fetch. An empty list is a valid result.
    if (e.revoked_at_revision || e.credential.body.device_id == credential.body.device_id) continue;
    out.push_back(SnapshotPeerDevice{e.credential.body.device_id, e.credential.body.device_public_key});
  }
  return out;
}

// All or nothing across peers: an error on one ends the job and drops the snapshots already
// collected. A peer without a snapshot is simply missing from the result.
boost::asio::awaitable<FetchedList> refresh_device_snapshots(mailbox::JobContext context,
                                                             const command::RefreshSnapshots& job) {
  auto fresh = [&]() { return require_fresh_device_roster(job.identity_id, job.roster); };
  auto peers = list_snapshot_peer_devices(job.identity_id, job.credential, job.roster);
  if (!peers) co_return Err(peers.error());
  const std::uint64_t epoch = job.roster.body.sync_epoch;
  auto routing = context.api.routing_context();
  if (!routing) co_return Err(fmt::format("Could not access the Brisel routing context: {}", routing.error().to_string()));
  std::vector<FetchedDeviceSnapshot> out;
  for (const auto& peer : *peers) {
    if (auto f = fresh(); !f) co_return Err(f.error());
    auto parsed = brisel::typed_key_from_text(peer.device_public_key);
    if (!parsed) co_return Err(std::string("A roster device writer key is malformed."));
    const brisel::PublicKey owner{parsed->first, brisel::BarePublicKey(brisel::ByteView(parsed->second))};
    // The id is used later to check the writer, so it must be the text of the key that owns the
    // record.
    if (parsed->first != brisel::CRYPTO_KIND_BRS0 || brisel::typed_key_display(owner) != peer.device_id)
      co_return Err(std::string("A roster device ID does not match its snapshot writer key."));
    auto record_secret = derive_snapshot_record_key(job.identity_id, peer.device_id, epoch, job.sync_key);
    if (!record_secret) co_return Err(record_secret.error());
    const brisel::SharedSecret encryption_key = snapshot_encryption_key(*record_secret);
    // The epoch can have several possible schemas, and each leads to a different record key. They
    // are tried in order until one yields a snapshot.
    auto candidates = snapshot_record_schema_candidates(epoch);
    if (!candidates) co_return Err(candidates.error());
    for (const auto& schema : *candidates) {
      auto record_key = co_await context.api.get_dht_record_key(schema, owner, encryption_key);
      if (!record_key)
        co_return Err(fmt::format("Could not derive a device snapshot DHT key: {}", record_key.error().to_string()));
      if (auto f = fresh(); !f) co_return Err(f.error());
      auto lock = co_await mailbox::lock_record(context, *record_key);
      auto opened = co_await routing->open_dht_record(*record_key, std::nullopt);
      if (!opened) {
        // Not found under this schema, so the next candidate is tried. No guard exists yet, so
        // there is nothing to close.
        if (opened.error().kind() == brisel::BriselAPIError::Kind::KeyNotFound) continue;
        co_return Err(fmt::format("Could not open a device snapshot from Brisel: {}", opened.error().to_string()));
      }
      mailbox::OpenRecordGuard guard(context.executor, *routing, *record_key, std::move(lock), context.cleanup);
      if (auto f = fresh(); !f) co_return Err(f.error());
      auto reading = co_await read_snapshot_record(*routing, *record_key, job, peer.device_id);
      // Closed before the reading is judged, so that the record is released on both outcomes and a
      // double failure can name both causes.
      auto closed = co_await guard.close();
      if (!closed) {
        if (reading)
          co_return Err(fmt::format("Could not close a device snapshot DHT record: {}", closed.error().to_string()));
        co_return Err(fmt::format("{}; closing a device snapshot DHT record also failed: {}", reading.error(),
                                  closed.error().to_string()));
      }
      if (!reading) co_return Err(reading.error());
      // A record that opens but has no manifest does not end the search; the next schema is tried.
      // The first snapshot found ends it for this peer.
      if (*reading) {
        // The same id fills the first two fields, as the reading accepted just manifests and
        // chunks whose writer is that id.
        out.push_back(FetchedDeviceSnapshot{peer.device_id, peer.device_id, std::move(**reading)});
        break;
      }
    }
  }
  co_return out;
}

}  // namespace zantle
