/*
 * Runs the four jobs on a device pair's key-package record, in which slot s holds a sealed package
 * from the owner and a paired claim subkey holds the peer's sealed claim on it. The owner
 * publishes packages and reads claims; the peer fetches packages and claims one. Each job derives
 * the pair's records, opens the record, works through its guard, and passes the result to
 * `finish`, which closes the record whether the work succeeded or not. Packages fill the lowest
 * free slot, so the jobs that scan stop at the first empty one. A claim counts only while its slot
 * number and digest both fit the package now in the slot.
 */
#include "src/mailbox/key_package_jobs.hpp"

#include <array>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Err;

// Makes an owned string of a fixed message, the same error type that the `fmt::format` messages
// give.
std::string key_package_jobs_text(std::string_view s) { return std::string(s); }

// The first placeholder takes the work's own error and the second the close's error.
constexpr std::string_view kBothFailed = "{}; closing the key-package record also failed: {}";

// What the owner knows of one slot during a publication. No `package` means the slot is free to
// take; `claim` has meaning only while `claimed` is true.
struct SlotEntry {
  std::optional<brisel::Bytes> package;
  bool claimed = false;
  KeyPackageClaim claim;
};

// The digest is what retires old claims, since reusing a slot rewrites the package but leaves the
// claim subkey as it was. If slot 3 held P and was claimed, then receives Q, the stored claim
// still names slot 3 but carries P's digest, so Q counts as unclaimed.
bool claim_matches(const KeyPackageClaim& claim, std::uint16_t slot, const OpenedKeyPackage& package) {
  return claim.slot == slot && claim.digest == package.digest;
}

// Closes the record and combines; `close_failed` is the job's own key_package_jobs_text for a clean run.
template <class T>
boost::asio::awaitable<TextResult<T>> finish(OpenRecordGuard& guard, TextResult<T> work, std::string_view close_failed,
                                             const PairwiseRecords& records) {
  // The error is copied, not moved, because `work` is still returned whole when
  // `close_and_combine` gives no text. Any text it does give replaces `work`, so a job that read
  // everything but could not close its record reports an error and its values are dropped.
  std::optional<std::string> work_error;
  if (!work) work_error = work.error();
  auto outcome = co_await close_and_combine(guard, std::move(work_error), close_failed, kBothFailed, records.locator_key);
  if (outcome) co_return TextResult<T>(Err(std::move(*outcome)));
  co_return work;
}

// The owner's view of its record: every published slot and whether the peer claimed it.
boost::asio::awaitable<TextResult<std::array<SlotEntry, kKeyPackageSlots>>> inspect_slots(
    const JobContext& context, const DevicePairContext& pair, const PairwiseRecords& records,
    const OpenRecordGuard& guard, std::vector<KeyPackageClaim>& claims) {
  using R = TextResult<std::array<SlotEntry, kKeyPackageSlots>>;
  // Starts with every slot free; those after the first empty slot stay that way because the loop
  // ends there.
  std::array<SlotEntry, kKeyPackageSlots> table{};
  const auto& rc = guard.routing_context();
  const auto embed = [&](const brisel::BriselAPIError& e) { return api_error_text(e, records.locator_key); };
  for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
    // Asked again in each round, so a pair that stops passing ends the job at the next slot
    // instead of after the whole scan. The flag is true in the owner's jobs and false in the
    // peer's.
    if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return R(Err(ok.error()));
    auto value = co_await rc.get_dht_value(guard.key(), s, true);
    if (!value) co_return R(Err(fmt::format("Could not inspect published key package {}: {}", s, embed(value.error()))));
    // Relies on packages lying without gaps from slot 0. Code that emptied a slot in the middle
    // would hide all later packages from this scan, and publishing would then treat their slots as
    // free.
    if (!*value) break;
    if (!written_by(**value, records.owner_device_id)) {
      co_return R(Err(fmt::format("Key-package slot {} was written by an unauthorized device.", s)));
    }
    // One slot that does not open stops the whole publication before anything is written, so no
    // choice of slot rests on a partly read table.
    auto opened = open_key_package_slot((*value)->data, s, records.packet_key);
    if (!opened) co_return R(Err(fmt::format("Key-package slot {} failed authentication: {}", s, opened.error())));
    if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return R(Err(ok.error()));
    // The optional subkey is dereferenced unchecked, so `s` must stay within the range
    // `claim_slot_subkey` accepts; the loop bound sees to that.
    auto claim_value = co_await rc.get_dht_value(guard.key(), *claim_slot_subkey(s), true);
    if (!claim_value) co_return R(Err(fmt::format("Could not inspect key-package claim {}: {}", s, embed(claim_value.error()))));
    SlotEntry& entry = table[s];
    if (*claim_value) {
      if (!written_by(**claim_value, records.member_device_id)) {
        co_return R(Err(fmt::format("Key-package claim {} was written by an unauthorized device.", s)));
      }
      auto claim = open_key_package_claim((*claim_value)->data, records.packet_key);
      // A claim that does not open, or that names an earlier package, leaves the entry unclaimed
      // and the scan goes on. `refresh_key_package_claims` is stricter and returns an error for a
      // claim that does not open.
      if (claim && claim_matches(*claim, s, *opened)) {
        claims.push_back(*claim);
        entry.claimed = true;
        entry.claim = *claim;
      }
    }
    // Moved out last, because the claim comparison above still needs `opened`.
    entry.package = std::move(opened->key_package);
  }
  co_return table;
}

// Puts each package not yet in the record into a slot and returns the claims found. Packages are
// written one by one, so an error halfway leaves the earlier ones in place; a later run finds them
// by their bytes and does not write them again. An empty list writes nothing and just returns the
// claims.
boost::asio::awaitable<TextResult<std::vector<KeyPackageClaim>>> place_packages(
    const JobContext& context, const DevicePairContext& pair, const PairwiseRecords& records,
    const OpenRecordGuard& guard, const std::vector<StoredKeyPackage>& packages) {
  using R = TextResult<std::vector<KeyPackageClaim>>;
  std::vector<KeyPackageClaim> claims;
  auto inspected = co_await inspect_slots(context, pair, records, guard, claims);
  if (!inspected) co_return R(Err(inspected.error()));
  auto& table = *inspected;
  // With offline writes allowed, a successful write may only be queued, which is why the close
  // message of this job speaks of queued packages.
  const brisel::SetDHTValueOptions options{records.local_keypair, brisel::AllowOffline{true}};
  for (const auto& package : packages) {
    if (package.id.empty() || package.bytes.empty()) {
      co_return R(Err(key_package_jobs_text("A key-package publication contains an empty package or ID.")));
    }
    // A package's ID is the base64url form of the SHA-256 of its bytes, so a mismatch means the
    // two do not belong together and the package is not published.
    if (brisel::encode_base64url(sha256(package.bytes)) != package.id) {
      co_return R(Err(key_package_jobs_text("A key-package ID does not match its package bytes.")));
    }
    // Compares whole packages; a free entry has none and cannot match. Since the table is updated
    // after each write, a package listed twice is written once.
    auto same = std::find_if(table.begin(), table.end(), [&](const SlotEntry& e) { return e.package == package.bytes; });
    if (same != table.end()) {
      if (same->claimed) claims.push_back(same->claim);
      continue;
    }
    // Slots are chosen in the order free, claimed, then no longer pooled. With A claimed in slot
    // 0, B in slot 1 and the rest empty, a new C goes to slot 2, which keeps the used slots
    // without gaps; A's slot is reused only once no free one is left.
    auto chosen = std::find_if(table.begin(), table.end(), [](const SlotEntry& e) { return !e.package; });
    if (chosen == table.end()) {
      chosen = std::find_if(table.begin(), table.end(), [](const SlotEntry& e) { return e.claimed; });
    }
    if (chosen == table.end()) {
      // An unclaimed package the owner no longer pools (it ran out of lifetime) can never start a
      // conversation; its slot is reused rather than leaving the record full of dead packages.
      chosen = std::find_if(table.begin(), table.end(), [&](const SlotEntry& e) {
        // Compares against the full list given to this run, so callers must pass every package
        // they still hold, not just the new ones: an unclaimed package left out of the list may
        // lose its slot.
        return std::none_of(packages.begin(), packages.end(),
                            [&](const StoredKeyPackage& p) { return e.package && p.bytes == *e.package; });
      });
    }
    if (chosen == table.end()) {
      co_return R(Err(key_package_jobs_text("All peer key-package slots are occupied by unclaimed packages. No package was overwritten.")));
    }
    // The position in the table is the slot number, and also the subkey the package is written to.
    const auto slot = static_cast<std::uint16_t>(chosen - table.begin());
    auto sealed = seal_key_package_slot(slot, package.bytes, records.packet_key);
    if (!sealed) co_return R(Err(sealed.error()));
    // Checked after sealing and right before the write, with no suspension between the two.
    if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return R(Err(ok.error()));
    auto written = co_await guard.routing_context().set_dht_value(guard.key(), slot, std::move(*sealed), options);
    if (!written) {
      co_return R(Err(fmt::format("Could not publish the MLS key package {}: {}", package.id,
                                  api_error_text(written.error(), records.locator_key))));
    }
    // A write can succeed as a call and still hand back a value, which means the record already
    // holds a newer one. The job stops there, as its table no longer reflects the record.
    if (*written) co_return R(Err(key_package_jobs_text("Brisel reported a newer key-package slot value; refresh before publishing.")));
    *chosen = SlotEntry{package.bytes, false, {}};
  }
  co_return claims;
}

}  // namespace

// Owner's side: the only one of the four jobs that creates the record when it is missing. Returns
// the claims seen, so the caller learns of them without a separate refresh.
boost::asio::awaitable<TextResult<std::vector<KeyPackageClaim>>> publish_key_packages(
    JobContext context, DevicePairContext pair, std::vector<StoredKeyPackage> packages) {
  using R = TextResult<std::vector<KeyPackageClaim>>;
  // The cap equals the number of slots, so one list cannot ask for more places than the record
  // has.
  if (packages.size() > kKeyPackageSlots) co_return R(Err(key_package_jobs_text("The key-package publication exceeds the 32-slot peer limit.")));
  auto prepared = co_await prepare_pair(context, pair, true);
  if (!prepared) co_return R(Err(prepared.error()));
  const PairwiseRecords& records = prepared->records;
  if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return R(Err(ok.error()));
  if (!records.writer) co_return R(Err(key_package_jobs_text("The current device cannot publish key packages.")));
  // Set by `open_record` when creating the record is what failed; it only selects the wording of
  // the error.
  bool create_failed = false;
  auto opened = co_await open_record(context, prepared->routing_context, records.key_package_key, records.writer,
                                     records.key_package_schema, CreateIfMissing::Yes, &create_failed);
  if (!opened) {
    const std::string error = api_error_text(opened.error(), records.locator_key);
    co_return R(Err(create_failed ? fmt::format("Could not create the peer-scoped key-package record: {}", error)
                                  : fmt::format("Could not open the peer-scoped key-package record: {}", error)));
  }
  // The result is kept, not returned at once, so that an error from placing also goes through
  // `finish` and the record is closed.
  auto work = co_await place_packages(context, pair, records, opened->guard, packages);
  co_return co_await finish(opened->guard, std::move(work),
                            "Key packages were queued, but their DHT record did not close cleanly: {}", records);
}

// Peer's side: returns the published packages in slot order, claimed ones included, since claims
// are not read here. One slot with a wrong writer or unreadable content fails the whole fetch.
boost::asio::awaitable<TextResult<std::vector<OpenedKeyPackage>>> fetch_peer_key_packages(JobContext context,
                                                                                          DevicePairContext pair) {
  using R = TextResult<std::vector<OpenedKeyPackage>>;
  auto prepared = co_await prepare_pair(context, pair, false);
  if (!prepared) co_return R(Err(prepared.error()));
  const PairwiseRecords& records = prepared->records;
  if (auto ok = check_mailbox_devices(pair, false, context.checks); !ok) co_return R(Err(ok.error()));
  auto opened = co_await open_record(context, prepared->routing_context, records.key_package_key, std::nullopt,
                                     records.key_package_schema, CreateIfMissing::No, nullptr);
  if (!opened) {
    // A record that does not exist means nothing has been published yet, so the answer is an empty
    // list, not an error.
    if (opened.error().kind() == brisel::BriselAPIError::Kind::KeyNotFound) co_return R{};
    co_return R(Err(fmt::format("Could not open the peer key-package record: {}",
                                api_error_text(opened.error(), records.locator_key))));
  }
  // A coroutine of its own so that each early `co_return` leaves only the reading and `finish`
  // still runs. It captures by reference, which holds because it is awaited while this frame is
  // alive.
  auto read = [&]() -> boost::asio::awaitable<R> {
    std::vector<OpenedKeyPackage> out;
    const auto& guard = opened->guard;
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      if (auto ok = check_mailbox_devices(pair, false, context.checks); !ok) co_return R(Err(ok.error()));
      auto value = co_await guard.routing_context().get_dht_value(guard.key(), s, true);
      if (!value) {
        co_return R(Err(fmt::format("Could not refresh the MLS key-package slot {}: {}", s,
                                    api_error_text(value.error(), records.locator_key))));
      }
      if (!*value) break;
      if (!written_by(**value, records.owner_device_id)) {
        co_return R(Err(fmt::format("Key-package slot {} was written by an unauthorized device.", s)));
      }
      auto package = open_key_package_slot((*value)->data, s, records.packet_key);
      if (!package) co_return R(Err(fmt::format("Key-package slot {} failed authentication: {}", s, package.error())));
      out.push_back(std::move(*package));
    }
    co_return out;
  };
  auto work = co_await read();
  co_return co_await finish(opened->guard, std::move(work), "Could not close the peer key-package record: {}", records);
}

// Peer's side: records that it took `expected_package` from `slot`. Repeating the call after a
// success is harmless, as a matching claim already in place ends it without a write.
boost::asio::awaitable<TextResult<void>> claim_peer_key_package(JobContext context, DevicePairContext pair,
                                                                std::uint32_t slot, brisel::Bytes expected_package) {
  using R = TextResult<void>;
  // Must come before the narrowing below: 65539 cast to 16 bits would become 3 and claim a
  // different slot.
  if (slot >= kKeyPackageSlots) co_return R(Err(key_package_jobs_text("The key-package claim slot is outside its supported range.")));
  const auto s = static_cast<std::uint16_t>(slot);
  auto records_result = co_await derive_pairwise_records(context.api, pair.clone(), false, context.checks);
  if (!records_result) co_return R(Err(records_result.error()));
  const PairwiseRecords& records = *records_result;
  // Sealed before the record is opened, so a failure here needs no close.
  auto sealed = seal_key_package_claim(s, expected_package, records.packet_key);
  if (!sealed) co_return R(Err(sealed.error()));
  auto routing_context = context.api.routing_context();
  if (!routing_context) {
    co_return R(Err(fmt::format(fmt::runtime(kRoutingContextFailure),
                                api_error_text(routing_context.error(), records.locator_key))));
  }
  if (auto ok = check_mailbox_devices(pair, false, context.checks); !ok) co_return R(Err(ok.error()));
  // Opened without a writer, as in the fetch; the claim's write names the local key pair in its
  // own options instead. A missing record is an error here, because there is no package to claim.
  auto opened = co_await open_record(context, *routing_context, records.key_package_key, std::nullopt,
                                     records.key_package_schema, CreateIfMissing::No, nullptr);
  if (!opened) {
    co_return R(Err(fmt::format("Could not open the peer key-package record: {}",
                                api_error_text(opened.error(), records.locator_key))));
  }
  auto claim = [&]() -> boost::asio::awaitable<R> {
    const auto& guard = opened->guard;
    const auto& rc = guard.routing_context();
    const auto embed = [&](const brisel::BriselAPIError& e) { return api_error_text(e, records.locator_key); };
    auto value = co_await rc.get_dht_value(guard.key(), s, true);
    if (!value) co_return R(Err(fmt::format("Could not refresh the claimed key package: {}", embed(value.error()))));
    if (!*value) co_return R(Err(key_package_jobs_text("The claimed key package is no longer published.")));
    if (!written_by(**value, records.owner_device_id)) {
      co_return R(Err(key_package_jobs_text("The claimed key package was not written by the authorized peer device.")));
    }
    auto package = open_key_package_slot((*value)->data, s, records.packet_key);
    if (!package) co_return R(Err(key_package_jobs_text("The claimed key package failed authentication.")));
    // The owner may have reused the slot since the peer fetched it. Comparing all bytes keeps the
    // claim from being recorded against a package the peer did not take.
    if (package->key_package != expected_package) {
      co_return R(Err(key_package_jobs_text("The published key package changed before its claim was recorded.")));
    }
    auto existing = co_await rc.get_dht_value(guard.key(), *claim_slot_subkey(s), true);
    if (!existing) co_return R(Err(fmt::format("Could not inspect the key-package claim slot: {}", embed(existing.error()))));
    if (*existing) {
      if (!written_by(**existing, records.member_device_id)) {
        co_return R(Err(key_package_jobs_text("The key-package claim was written by an unauthorized device.")));
      }
      auto current = open_key_package_claim((*existing)->data, records.packet_key);
      if (!current) co_return R(Err(key_package_jobs_text("The existing key-package claim failed authentication.")));
      // A claim left from an earlier package in this slot does not match and is overwritten below;
      // one that does not open stops the job instead.
      if (claim_matches(*current, s, *package)) co_return R{};
    }
    if (auto ok = check_mailbox_devices(pair, false, context.checks); !ok) co_return R(Err(ok.error()));
    const brisel::SetDHTValueOptions options{records.local_keypair, brisel::AllowOffline{true}};
    auto written = co_await rc.set_dht_value(guard.key(), *claim_slot_subkey(s), *sealed, options);
    if (!written) co_return R(Err(fmt::format("Could not publish the one-time key-package claim: {}", embed(written.error()))));
    if (*written) co_return R(Err(key_package_jobs_text("Brisel reported a newer key-package claim; refresh before retrying.")));
    co_return R{};
  };
  auto work = co_await claim();
  co_return co_await finish(opened->guard, std::move(work),
                            "The key-package claim was queued, but its DHT record did not close cleanly: {}", records);
}

// Owner's side: reads claims and writes nothing. The result is in slot order and holds only claims
// on packages still in their slots.
boost::asio::awaitable<TextResult<std::vector<KeyPackageClaim>>> refresh_key_package_claims(
    JobContext context, DevicePairContext pair) {
  using R = TextResult<std::vector<KeyPackageClaim>>;
  auto prepared = co_await prepare_pair(context, pair, true);
  if (!prepared) co_return R(Err(prepared.error()));
  const PairwiseRecords& records = prepared->records;
  if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return R(Err(ok.error()));
  auto opened = co_await open_record(context, prepared->routing_context, records.key_package_key, records.writer,
                                     records.key_package_schema, CreateIfMissing::No, nullptr);
  if (!opened) {
    // As in the fetch, a record not yet created gives an empty list.
    if (opened.error().kind() == brisel::BriselAPIError::Kind::KeyNotFound) co_return R{};
    co_return R(Err(fmt::format("Could not open the key-package record: {}", api_error_text(opened.error(), records.locator_key))));
  }
  auto read = [&]() -> boost::asio::awaitable<R> {
    std::vector<KeyPackageClaim> claims;
    const auto& guard = opened->guard;
    const auto& rc = guard.routing_context();
    const auto embed = [&](const brisel::BriselAPIError& e) { return api_error_text(e, records.locator_key); };
    for (std::uint16_t s = 0; s < kKeyPackageSlots; ++s) {
      if (auto ok = check_mailbox_devices(pair, true, context.checks); !ok) co_return R(Err(ok.error()));
      auto value = co_await rc.get_dht_value(guard.key(), s, true);
      if (!value) co_return R(Err(fmt::format("Could not refresh key-package slot {}: {}", s, embed(value.error()))));
      if (!*value) break;
      if (!written_by(**value, records.owner_device_id)) {
        co_return R(Err(fmt::format("Key-package slot {} was written by an unauthorized device.", s)));
      }
      auto package = open_key_package_slot((*value)->data, s, records.packet_key);
      if (!package) co_return R(Err(fmt::format("Key-package slot {} failed authentication: {}", s, package.error())));
      auto claim_value = co_await rc.get_dht_value(guard.key(), *claim_slot_subkey(s), true);
      if (!claim_value) co_return R(Err(fmt::format("Could not refresh key-package claim {}: {}", s, embed(claim_value.error()))));
      // Unlike an empty package slot, a missing claim does not end the scan, since the peer may
      // claim in any order: with slots 0 to 2 published and only 2 claimed, stopping at 0 would
      // miss it.
      if (!*claim_value) continue;
      if (!written_by(**claim_value, records.member_device_id)) {
        co_return R(Err(fmt::format("Key-package claim {} was written by an unauthorized device.", s)));
      }
      auto claim = open_key_package_claim((*claim_value)->data, records.packet_key);
      if (!claim) co_return R(Err(fmt::format("Key-package claim {} failed authentication: {}", s, claim.error())));
      // A claim on a package since replaced is passed over without an error.
      if (claim_matches(*claim, s, *package)) claims.push_back(*claim);
    }
    co_return claims;
  };
  auto work = co_await read();
  co_return co_await finish(opened->guard, std::move(work), "Could not close the key-package record: {}", records);
}

}  // namespace zantle::mailbox
