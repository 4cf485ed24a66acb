// Own-device private history on a real secure-state store: consent per device pair and
// credential, the fragmented imported-history cache (fragment and quota boundaries, index checks,
// eviction), batch import (continuity, duplicates, the 512-event window) and the synchronized rows
// of a verified contact's conversation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "brisel-core/tests/freed_memory_scan.hpp"

#include "src/address_book/contacts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/device_history/history_import.hpp"
#include "src/device_history/synchronized_rows.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/extension_records.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle::device_history {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;
using history::Imported;

std::string uuid_n(unsigned n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n + 1); }

brisel::SecretBytes bytes_of(std::string_view s) {
  return brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A roster body signed now by the identity's root key.
SignedDeviceRoster roster_of(const LocalDeviceKeys& identity, DeviceRosterBody body) {
  body.signed_at_unix = kNow;
  return sign_raw(identity, body);
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("zantle-history-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = secure_store::open_secure_state_database_with_key(dir / "secure-state.db",
                                                                    brisel::SecretBytes(brisel::Bytes(32, 3)));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store.emplace(std::move(*opened));
    roster = roster_of(a, body_of(a, {entry_of(a), entry_of(a2), entry_of(a3)}));
    book = book_of(a, roster);
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(dir);
  }
  static AddressBook book_of(const LocalDeviceKeys& device, const SignedDeviceRoster& r) {
    AddressBook b;
    b.identity_id = device.identity_id;
    b.device_id = device.device_id;
    b.device_keypair = device.device_keypair.clone();
    b.device_credential = device.device_credential;
    b.device_roster = r;
    return b;
  }
  std::string scope() { return *private_history_scope(book); }
  void put(const std::string& id, std::string_view value) {
    secure_store::ExtensionUpdate u{scope(), {}, {}};
    u.writes.push_back({id, bytes_of(value)});
    ASSERT_TRUE(secure_store::commit_extension_updates(*store, std::span(&u, 1)));
  }
  void commit(const secure_store::ExtensionUpdate& u) {
    auto ok = secure_store::commit_extension_updates(*store, std::span(&u, 1));
    ASSERT_TRUE(ok) << ok.error();
  }
  // The consent answer; an error fails the test with its text.
  bool enabled(const std::string& peer_device_id) {
    auto got = private_history_consent_enabled(*store, book, peer_device_id);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.has_value() && *got;
  }
  bool consent(const std::string& peer_device_id, bool on) {
    auto done = set_private_history_consent(*store, book, peer_device_id, on);
    EXPECT_TRUE(done.has_value()) << done.error();
    return done.has_value();
  }
  bool stored(const std::string& id) { return secure_store::read_extension_record(*store, scope(), id)->has_value(); }

  // An incoming text of the peer's device, as a's journal would hold it.
  HistoryEntry text_entry(unsigned n, std::string text = "") const {
    HistoryEntry e;
    e.peer_identity_id = peer.identity_id;
    e.peer_device_id = peer.device_id;
    e.direction = HistoryDirection::Incoming;
    e.observed_at_unix = 1'700'000'000 + n;
    e.envelope = RichEnvelopeV3{3, uuid_n(n), peer.identity_id, peer.device_id, 1, 4 + n, 1'700'000'000 + n,
                                RichEvent{RichEvent::Text{text.empty() ? fmt::format("m{}", n) : text}}};
    return e;
  }
  DeviceHistoryBatch batch_of(std::uint64_t start, std::uint64_t count, std::uint64_t available_from = 1) const {
    DeviceHistoryBatch b{1, a.identity_id, a2.device_id, available_from, start, {}};
    for (std::uint64_t q = start; q < start + count; ++q) b.entries.push_back(text_entry(static_cast<unsigned>(q)));
    return b;
  }
  // Imports a batch from a2 into this device's cache and commits it.
  brisel::Result<void, std::string> import(const DeviceHistoryBatch& b) {
    auto u = import_history_batch(*store, book, a2.device_credential, b);
    if (!u) return brisel::Err(u.error());
    commit(*u);
    return {};
  }

  fs::path dir;
  FakeClock clock;
  std::optional<secure_store::SecureStore> store;
  LocalDeviceKeys a = new_identity();
  LocalDeviceKeys a2 = new_device(a);
  LocalDeviceKeys a3 = new_device(a);
  LocalDeviceKeys peer = new_identity();
  SignedDeviceRoster roster;
  AddressBook book;
};

// ---- consent and own-device peers ----

TEST_F(HistoryTest, ConsentNamesOnePeerCredentialOnThisDevice) {
  EXPECT_EQ(*private_history_scope(book), "m7-device-history:" + a.identity_id + ":" + a.device_id);
  EXPECT_FALSE(enabled(a2.device_id));
  ASSERT_TRUE(consent(a2.device_id, true));
  EXPECT_TRUE(enabled(a2.device_id));
  EXPECT_FALSE(enabled(a3.device_id));
  EXPECT_EQ(*list_private_history_peers(*store, book), std::vector<std::string>{a2.device_id});
  EXPECT_TRUE(require_private_history_consent(*store, book, a2.device_credential));

  // A route credential that differs from the roster's for the same device ID.
  auto forged = a2.device_credential;
  forged.body.issued_at_unix += 1;
  resign(a, forged);
  EXPECT_EQ(require_private_history_consent(*store, book, forged).error(), history::text::kRouteNoConsent);

  // The roster re-issues a2's credential: the stored consent no longer matches.
  book.device_roster = roster_of(a, body_of(a, {entry_of(a), DeviceRosterEntry{forged, {}, {}}, entry_of(a3)}, 2));
  EXPECT_FALSE(enabled(a2.device_id));
  book.device_roster = roster;

  // Turning it off is a record with enabled false.
  ASSERT_TRUE(consent(a2.device_id, false));
  EXPECT_FALSE(enabled(a2.device_id));
  EXPECT_TRUE(list_private_history_peers(*store, book)->empty());
}

TEST_F(HistoryTest, ConsentRecordsThatDoNotMatch) {
  const auto consent_json = [&](std::uint8_t version, std::string local_device) {
    return records::encode_record_compact(history::Consent{version, a.identity_id, local_device, a2.device_credential, true})
        ->str();
  };
  put("consent-" + a2.device_id, consent_json(2, a.device_id));
  EXPECT_FALSE(enabled(a2.device_id));
  put("consent-" + a2.device_id, consent_json(1, a3.device_id));
  EXPECT_FALSE(enabled(a2.device_id));
  put("consent-" + a2.device_id, consent_json(1, a.device_id));
  EXPECT_TRUE(enabled(a2.device_id));
  // One malformed record fails the whole list and stays stored.
  put("consent-" + a3.device_id, "{\"version\":1");
  EXPECT_EQ(list_private_history_peers(*store, book).error(), kStateMalformed);
  EXPECT_TRUE(stored("consent-" + a3.device_id));
}

TEST_F(HistoryTest, OwnDevicePeerRefusals) {
  struct Case {
    const char* name;
    std::function<void(AddressBook&)> change;
    std::string peer;
    std::string error;
  };
  const std::string revoked_peer = "The own-device peer is revoked or missing from the current roster.";
  const std::vector<Case> cases = {
      {"self", [](AddressBook&) {}, a.device_id, std::string(kNotOwnPeer)},
      {"bad signature",
       [&](AddressBook& b) { b.device_roster->body.revision += 1; },
       a2.device_id, "The signed device roster is invalid."},
      {"local revoked",
       [&](AddressBook& b) {
         auto body = body_of(a, {entry_of(a), entry_of(a2), entry_of(a3)}, 2);
         body.devices[0].revoked_at_revision = 2;
         b.device_roster = roster_of(a, body);
       },
       a2.device_id, std::string(kNotOwnPeer)},
      {"peer revoked",
       [&](AddressBook& b) {
         auto body = body_of(a, {entry_of(a), entry_of(a2), entry_of(a3)}, 2);
         body.devices[1].revoked_at_revision = 2;
         b.device_roster = roster_of(a, body);
       },
       a2.device_id, revoked_peer},
      {"peer unlisted", [](AddressBook&) {}, peer.device_id, revoked_peer},
      {"no roster", [](AddressBook& b) { b.device_roster.reset(); }, a2.device_id,
       "A fresh own-device roster is required."},
      {"no credential", [](AddressBook& b) { b.device_credential.reset(); }, a2.device_id,
       "The local device credential is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressBook b = book_of(a, roster);
    c.change(b);
    auto got = own_device_history_peer(b, c.peer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_FALSE(set_private_history_consent(*store, b, c.peer, true).has_value());
  }
  EXPECT_FALSE(stored("consent-" + a2.device_id));  // nothing written on any failure
  AddressBook locked = book_of(a, roster);
  locked.storage_locked = true;
  EXPECT_EQ(private_history_scope(locked).error(), kNoWritableDevice);
  EXPECT_EQ(set_private_history_consent(*store, locked, a2.device_id, true).error(), kNoWritableDevice);
}

TEST_F(HistoryTest, CachedSourcesCheckTheLocalInstallation) {
  ASSERT_TRUE(consent(a2.device_id, true));
  ASSERT_TRUE(consent(a3.device_id, true));
  auto sources = *cached_history_sources(*store, book);
  auto want = std::vector<std::string>{a2.device_id, a3.device_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sources, want);
  AddressBook wrong_key = book_of(a, roster);
  wrong_key.device_keypair = a2.device_keypair.clone();
  EXPECT_EQ(cached_history_sources(*store, wrong_key).error(),
            "The cached history does not match this known local installation.");
  // The local credential listed only as revoked still counts as known here.
  auto body = body_of(a, {entry_of(a), entry_of(a2), entry_of(a3)}, 2);
  body.devices[0].revoked_at_revision = 2;
  AddressBook revoked = book_of(a, roster_of(a, body));
  EXPECT_TRUE(cached_history_sources(*store, revoked).has_value());
}

// ---- imported history store ----

// An Imported whose compact JSON is exactly `size` bytes: one small event 1, one padded event 2.
Imported imported_of_size(const HistoryTest& t, std::size_t size, std::function<HistoryEntry(unsigned, std::string)> entry) {
  Imported im;
  im.floor = 2;
  im.events[1] = entry(1, "");
  im.events[2] = entry(2, "x");
  for (auto q : {1u, 2u}) {
    im.digests[q] = std::string(43, 'D');
    im.received_at_unix[q] = 1'800'000'000;
  }
  const std::size_t base = records::encode_record_compact(im)->size();
  auto& text = std::get<RichEvent::Text>(im.events[2].envelope.event.value).text;
  text.append(size - base, 'x');
  (void)t;
  return im;
}

TEST_F(HistoryTest, ImportedFragmentsAndQuota) {
  const auto entry = [&](unsigned n, std::string s) { return text_entry(n, s); };
  struct Case {
    std::size_t size;
    std::size_t fragments;
    std::size_t last;
    bool evicted;
  };
  for (auto c : {Case{786432, 1, 786432, false}, Case{786433, 2, 1, false}, Case{8388608, 11, 8388608 - 10 * 786432, false}}) {
    SCOPED_TRACE(c.size);
    auto im = imported_of_size(*this, c.size, entry);
    ASSERT_EQ(records::encode_record_compact(im)->size(), c.size);
    auto u = stage_imported_history(*store, scope(), a2.device_id, im);
    ASSERT_TRUE(u.has_value()) << u.error();
    ASSERT_EQ(u->writes.size(), c.fragments + 2);
    EXPECT_EQ(u->writes[c.fragments - 1].data.size(), c.last);
    EXPECT_EQ(u->writes[c.fragments].id, "import-" + a2.device_id + "-parts");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u->writes[c.fragments].data.data()), u->writes[c.fragments].data.size()),
              std::to_string(c.fragments));
    EXPECT_EQ(u->writes.back().id, "import-" + a2.device_id);
    commit(*u);
    auto loaded = load_imported_history(*store, scope(), a2.device_id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, im);
  }
  // One byte over 8 MiB: the oldest event goes first.
  auto over = imported_of_size(*this, 8388609, entry);
  auto u = stage_imported_history(*store, scope(), a2.device_id, over);
  ASSERT_TRUE(u.has_value()) << u.error();
  commit(*u);
  auto loaded = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_EQ(loaded.events.size(), 1u);
  EXPECT_TRUE(loaded.events.contains(2));
  EXPECT_EQ(loaded.truncated_before, 1u);
  // A single event over 8 MiB is evicted like any other: the cache is left empty past it.
  Imported huge;
  huge.floor = 1;
  huge.events[1] = text_entry(1, std::string(8388608, 'y'));
  huge.digests[1] = std::string(43, 'D');
  huge.received_at_unix[1] = 1;
  u = stage_imported_history(*store, scope(), a2.device_id, huge);
  ASSERT_TRUE(u.has_value()) << u.error();
  commit(*u);
  loaded = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_TRUE(loaded.events.empty());
  EXPECT_EQ(loaded.truncated_before, 1u);
}

TEST_F(HistoryTest, EvictionKeepsTheFewestOldestEventsOut) {
  // Many events of varying size just over the quota: the staged cache is what dropping one event
  // at a time and measuring again would leave.
  Imported im;
  std::size_t total = 0;
  for (unsigned q = 1; total < 8388608 + 300000; ++q) {
    im.events[q] = text_entry(q, std::string(20000 + (q * 7919) % 30000, 'z'));
    im.digests[q] = std::string(43, 'D');
    im.received_at_unix[q] = q;
    total = records::encode_record_compact(im.events[q])->size() + total + 80;
  }
  im.floor = im.events.rbegin()->first;
  Imported naive = im;
  while (records::encode_record_compact(naive)->size() > 8388608) {
    const auto q = naive.events.begin()->first;
    naive.events.erase(q);
    naive.digests.erase(q);
    naive.received_at_unix.erase(q);
    naive.truncated_before = std::max(naive.truncated_before, q);
  }
  auto u = stage_imported_history(*store, scope(), a2.device_id, im);
  ASSERT_TRUE(u.has_value()) << u.error();
  commit(*u);
  EXPECT_EQ(*load_imported_history(*store, scope(), a2.device_id), naive);
}

TEST_F(HistoryTest, ImportedIndexChecks) {
  const std::string s = a2.device_id;
  auto u = *stage_imported_history(*store, scope(), s, Imported{11, 0, {}, {}, false, {}});
  commit(u);
  // Stored part counts.
  put("import-" + s + "-parts", "12");
  u = *stage_imported_history(*store, scope(), s, Imported{});
  EXPECT_EQ(u.removals.size(), 11u);  // fragments 1 to 11 of a longer earlier state
  EXPECT_EQ(u.removals.front(), "import-" + s + "-1");
  put("import-" + s + "-parts", "13");
  EXPECT_EQ(stage_imported_history(*store, scope(), s, Imported{}).error(),
            "The stored private-history fragment count is invalid.");
  put("import-" + s + "-parts", "\"3\"");
  EXPECT_EQ(stage_imported_history(*store, scope(), s, Imported{}).error(), kStateMalformed);
  // Indexes.
  for (auto parts : {0, 13}) {
    put("import-" + s, fmt::format("{{\"floor\":11,\"truncated_before\":0,\"parts\":{}}}", parts));
    EXPECT_EQ(load_imported_history(*store, scope(), s).error(), "The synchronized-history fragment index is invalid.");
  }
  put("import-" + s, "{\"floor\":10,\"truncated_before\":0,\"parts\":1}");
  EXPECT_EQ(load_imported_history(*store, scope(), s).error(),
            "The synchronized-history floor differs from its protected index.");
  put("import-" + s, "{\"floor\":11,\"truncated_before\":0,\"parts\":2}");
  EXPECT_EQ(load_imported_history(*store, scope(), s).error(), history::text::kImportedMissing);
  put("import-" + s + "-0", "{\"floor\":");
  put("import-" + s, "{\"floor\":11,\"truncated_before\":0,\"parts\":1}");
  EXPECT_EQ(load_imported_history(*store, scope(), s).error(), history::text::kImportedMalformed);
  put("import-" + s, "not json");
  EXPECT_EQ(load_imported_history(*store, scope(), s).error(), kStateMalformed);
  // Never imported: the empty state and floor 0.
  EXPECT_EQ(*load_imported_history(*store, scope(), a3.device_id), Imported{});
  EXPECT_EQ(*imported_history_floor(*store, book, a3.device_id), 0u);
}

// ---- importing batches ----

// Batches stay within their 6,144-byte transport limit: ten entries each.
TEST_F(HistoryTest, ImportBatchesContinuityAndDuplicates) {
  ASSERT_FALSE(import(batch_of(1, 3)).has_value());  // no consent yet
  ASSERT_TRUE(consent(a2.device_id, true));
  ASSERT_TRUE(import(batch_of(1, 10)));
  auto first = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_EQ(first.floor, 10u);
  EXPECT_EQ(first.received_at_unix.at(1), static_cast<std::uint64_t>(kNow));
  clock.advance(100);
  // The same batch again adds nothing and keeps the received times.
  ASSERT_TRUE(import(batch_of(1, 10)));
  EXPECT_EQ(*load_imported_history(*store, scope(), a2.device_id), first);
  // Overlap 6..10 held, 11..15 new.
  ASSERT_TRUE(import(batch_of(6, 10)));
  auto overlapped = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_EQ(overlapped.floor, 15u);
  EXPECT_EQ(overlapped.received_at_unix.at(6), static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(overlapped.received_at_unix.at(11), static_cast<std::uint64_t>(kNow + 100));
  // The same sequence with other content.
  auto changed = batch_of(8, 1);
  changed.entries[0] = text_entry(8, "other");
  EXPECT_EQ(import(changed).error(), "A repeated own-device history sequence contains conflicting content.");
  // A gap the source did not declare, then one it did.
  EXPECT_EQ(import(batch_of(20, 1, 17)).error(),
            "The history batch skips unavailable intermediate events. Request the missing range first.");
  ASSERT_TRUE(import(batch_of(20, 2, 20)));
  auto after_gap = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_EQ(after_gap.floor, 21u);
  EXPECT_GE(after_gap.truncated_before, 19u);
  EXPECT_EQ(*imported_history_floor(*store, book, a2.device_id), 21u);
  // The route must be the batch's source and identity.
  auto other_source = batch_of(22, 1);
  other_source.source_device_id = a3.device_id;
  EXPECT_EQ(import(other_source).error(), "The history batch differs from its authenticated own-device route.");
  // A held source refuses everything.
  after_gap.frozen = true;
  commit(*stage_imported_history(*store, scope(), a2.device_id, after_gap));
  EXPECT_EQ(import(batch_of(22, 1)).error(), "The own-device history source is frozen after a conflict.");
  EXPECT_EQ(imported_history_floor(*store, book, a2.device_id).error(),
            "This device's synchronized history is held after conflicting authenticated content.");
}

TEST_F(HistoryTest, SixHundredEventsEvictTheFirstEightyEight) {
  ASSERT_TRUE(consent(a2.device_id, true));
  for (std::uint64_t start = 1; start <= 600; start += 10) ASSERT_TRUE(import(batch_of(start, 10)));
  auto im = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_EQ(im.events.size(), 512u);
  EXPECT_EQ(im.events.begin()->first, 89u);
  EXPECT_GE(im.truncated_before, 88u);
  EXPECT_EQ(im.floor, 600u);
  EXPECT_EQ(import(batch_of(50, 1)).error(), "An old history sequence is outside the retained duplicate window.");
}

// Importing a batch into a full cache: the cache as loaded, its working copies and the event
// evicted to make room leave no copy of their texts in freed memory.
TEST_F(HistoryTest, ImportLeavesNoDecryptedCopyInFreedMemory) {
  ASSERT_TRUE(consent(a2.device_id, true));
  const std::string evicted = "ZZZ0-evicted-oldest-6e03a1";
  const std::string kept = "ZZZ0-kept-in-cache-b74d29";
  auto first = batch_of(1, 10);
  first.entries[0] = text_entry(1, evicted);
  first.entries[1] = text_entry(2, kept);
  ASSERT_TRUE(import(first));
  for (std::uint64_t start = 11; start <= 512; start += 10) {
    ASSERT_TRUE(import(batch_of(start, std::min<std::uint64_t>(10, 513 - start))));
  }
  const auto next = batch_of(513, 1);
  {
    // The patterns are made before the scan starts: their own temporaries are freed unwiped.
    std::vector<brisel::test::FreedMemoryScan::Pattern> patterns{brisel::test::FreedMemoryScan::text(evicted, evicted),
                                                                 brisel::test::FreedMemoryScan::text(kept, kept)};
    brisel::test::FreedMemoryScan scan(std::move(patterns));
    auto imported = import(next);
    const auto found = scan.found();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(found.empty()) << found.front();
  }
  auto im = *load_imported_history(*store, scope(), a2.device_id);
  EXPECT_EQ(im.events.size(), 512u);
  EXPECT_EQ(im.events.begin()->first, 2u);
}

// ---- synchronized rows ----

class SynchronizedRowsTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    contact = *add_contact(book, "Peer", "", "", peer.identity_id);
    book.contacts[0].peer_roster = roster_of(peer, body_of(peer, {entry_of(peer)}));
    book.contacts[0].peer_roster_locally_trusted = true;
    auto verified = mark_contact_verified(book, contact);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    ASSERT_TRUE(consent(a2.device_id, true));
    ASSERT_TRUE(consent(a3.device_id, true));
  }
  // Stores a source's cache directly, each event received at `received`.
  void hold(const std::string& source, std::vector<HistoryEntry> entries, std::uint64_t received = kNow) {
    Imported im;
    std::uint64_t q = 0;
    for (auto& e : entries) {
      ++q;
      im.digests[q] = std::string(43, 'D');
      im.received_at_unix[q] = received;
      im.events[q] = std::move(e);
    }
    im.floor = q;
    commit(*stage_imported_history(*store, scope(), source, std::move(im)));
  }
  HistoryEntry event(unsigned n, RichEvent ev, std::uint64_t generation = 1, const LocalDeviceKeys* author = nullptr) const {
    HistoryEntry e = text_entry(n);
    e.envelope.event = std::move(ev);
    e.envelope.generation = generation;
    if (author) {
      e.direction = HistoryDirection::Outgoing;
      e.envelope.identity_id = author->identity_id;
      e.envelope.device_id = author->device_id;
    }
    return e;
  }
  HistoryResult<std::vector<nlohmann::json>> rows() {
    return synchronized_history_rows(book, *store, contact, [&](const AddressBook&, SecureStore&) {
      return HistoryResult<Privacy>(privacy);
    });
  }
  std::int32_t contact = 0;
  Privacy privacy;
};

TEST_F(SynchronizedRowsTest, MergesSourcesAndAppliesChanges) {
  const auto target = uuid_n(1);
  hold(a2.device_id,
       {text_entry(1, "hello"),
        event(2, RichEvent{RichEvent::Edit{target, "edit seq 6"}}),
        event(3, RichEvent{RichEvent::Edit{target, "edit seq 7"}}),
        event(4, RichEvent{RichEvent::Reaction{target, "+1", false}}, 1, &a2),
        event(5, RichEvent{RichEvent::Reaction{target, "+1", false}}),
        event(6, RichEvent{RichEvent::Reaction{target, "+1", true}}),  // the peer takes its own back
        event(7, RichEvent{RichEvent::Reply{target, "re"}}),
        event(8, RichEvent{RichEvent::Reply{uuid_n(4), "re reaction"}}),
        event(9, RichEvent{RichEvent::Edit{uuid_n(10), "by another author"}}, 1, &a3)});
  // The same message from the second source with an identical envelope.
  hold(a3.device_id, {text_entry(1, "hello"), text_entry(10, "from a3")});
  auto got = rows();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 4u);
  const auto& first = (*got)[0];
  EXPECT_EQ(first["id"], target);
  EXPECT_EQ(first["text"], "edit seq 7");
  EXPECT_EQ(first["edited"], true);
  EXPECT_EQ(first["deleted"], false);
  EXPECT_EQ(first["direction"], "incoming");
  EXPECT_EQ(first["status"], "synchronized");
  EXPECT_EQ(first["authentication"], "trusted_linked_device_attestation");
  EXPECT_EQ(first["source_device_id"], std::min(a2.device_id, a3.device_id));
  EXPECT_EQ(first["reactions"], nlohmann::json::parse(R"([{"value":"+1","count":1,"mine":true}])"));
  EXPECT_EQ((*got)[1]["reply_to"], target);
  EXPECT_EQ((*got)[2]["reply_to"], nullptr);  // its target is a reaction
  EXPECT_EQ((*got)[3]["text"], "from a3");
  EXPECT_EQ((*got)[3]["edited"], false);  // the edit came from another author

  // The same key with another envelope in two sources.
  hold(a3.device_id, {text_entry(1, "changed")});
  EXPECT_EQ(rows().error(), "Synchronized sources disagree about an original history event. The imported view is held.");

  // One source held after a conflict of its own holds the whole view.
  hold(a3.device_id, {text_entry(1, "hello")});
  ASSERT_TRUE(rows().has_value());
  auto held = *load_imported_history(*store, scope(), a2.device_id);
  held.frozen = true;
  commit(*stage_imported_history(*store, scope(), a2.device_id, held));
  auto refused = rows();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Conflicting own-device history is held.");
}

TEST_F(SynchronizedRowsTest, DeletionVisibilityRetentionAndTheLastHundred) {
  RichAttachment file{"att-1", "a.txt", "text/plain", 12, 1, 30720, std::string(43, 'S'), std::string(43, 'K')};
  hold(a2.device_id, {event(1, RichEvent{RichEvent::Attachment{file, "cap"}}),
                      event(2, RichEvent{RichEvent::Edit{uuid_n(1), "edited"}}),
                      event(3, RichEvent{RichEvent::Delete{uuid_n(1)}}), text_entry(4, "kept")});
  auto got = *rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["text"], "Message deleted");
  EXPECT_EQ(got[0]["edited"], false);
  EXPECT_EQ(got[0]["deleted"], true);
  EXPECT_EQ(got[0]["attachment"], nullptr);
  EXPECT_TRUE(got[0]["reactions"].empty());
  EXPECT_EQ(got[1]["attachment"], nullptr);

  // Visibility record.
  put(history_visibility_id(peer.identity_id), "false");
  EXPECT_TRUE(rows()->empty());
  put(history_visibility_id(peer.identity_id), "true");
  EXPECT_EQ(rows()->size(), 2u);
  put(history_visibility_id(peer.identity_id), "1");
  EXPECT_EQ(rows().error(), kStateMalformed);
  put(history_visibility_id(peer.identity_id), "true");

  // Retention counts from the time of import.
  privacy.retention_seconds = 86400;
  hold(a2.device_id, {text_entry(1, "old")}, kNow - 86400);
  EXPECT_TRUE(rows()->empty());
  hold(a2.device_id, {text_entry(1, "young")}, kNow - 86399);
  EXPECT_EQ(rows()->size(), 1u);
  hold(a2.device_id, {text_entry(1, "never")}, 0);
  EXPECT_TRUE(rows()->empty());
  privacy.retention_seconds.reset();
  EXPECT_EQ(rows()->size(), 1u);

  // 150 messages: the newest 100, oldest first.
  std::vector<HistoryEntry> many;
  for (unsigned n = 1; n <= 150; ++n) many.push_back(text_entry(n));
  hold(a2.device_id, std::move(many));
  got = *rows();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front()["id"], uuid_n(51));
  EXPECT_EQ(got.back()["id"], uuid_n(150));

  // An unverified contact shows nothing.
  book.contacts[0].verified_safety_number.clear();
  book.contacts[0].locally_verified = false;
  EXPECT_TRUE(rows()->empty());
}

// The decrypted history of every source's cache is wiped before it is freed: the caches loaded, the
// events collected from them (the edits, which never become a row's text, and the rows dropped past
// the newest hundred among them), the rows once the caller wipes them, and all of it on the early
// return of two sources that disagree.
TEST_F(SynchronizedRowsTest, DecryptedHistoryLeavesNoCopyInFreedMemory) {
  using brisel::test::FreedMemoryScan;
  const std::string shown = "ZZZ0-shown-text-4f1c9a";
  const std::string edited = "ZZZ0-edited-away-8b2e07";
  const std::string dropped = "ZZZ0-dropped-oldest-31d6";
  const std::string name = "ZZZ0-file-name-c5a8.txt";
  const std::string reaction = "ZZZ0-reaction-e29d44";
  const std::string changed = "ZZZ0-other-source-7a10bd";
  RichAttachment file{"att-1", name, "text/plain", 12, 1, 30720, std::string(43, 'S'), std::string(43, 'K')};
  std::vector<HistoryEntry> many{text_entry(1, dropped), event(2, RichEvent{RichEvent::Attachment{file, "cap"}}),
                                 event(3, RichEvent{RichEvent::Reaction{uuid_n(2), reaction, false}}),
                                 text_entry(4, edited), event(200, RichEvent{RichEvent::Edit{uuid_n(4), shown}})};
  // 101 rows in all: the oldest, the first, is dropped.
  for (unsigned n = 5; n <= 102; ++n) many.push_back(text_entry(n));
  hold(a2.device_id, std::move(many));
  const auto scan_rows = [&](std::vector<std::string> texts, bool expect_rows) {
    // The patterns are made before the scan starts: their own temporaries are freed unwiped.
    std::vector<FreedMemoryScan::Pattern> patterns;
    for (const auto& t : texts) patterns.push_back(FreedMemoryScan::text(t, t));
    FreedMemoryScan scan(std::move(patterns));
    auto got = rows();
    EXPECT_EQ(got.has_value(), expect_rows) << (got ? std::string() : got.error());
    if (got) {
      EXPECT_EQ(got->size(), 100u);
      EXPECT_TRUE(std::any_of(got->begin(), got->end(), [&](const nlohmann::json& r) {
        // Compared in place: a comparison with a json value would copy the text.
        return r["text"].get_ref<const std::string&>() == shown;
      }));
      wipe_rows(*got);
    }
    return scan.found();
  };
  const auto found = scan_rows({shown, edited, dropped, name, reaction}, true);
  EXPECT_TRUE(found.empty()) << found.front();

  hold(a3.device_id, {text_entry(4, changed)});
  const auto held = scan_rows({edited, name, reaction, changed}, false);
  EXPECT_TRUE(held.empty()) << held.front();
}

}  // namespace
}  // namespace zantle::device_history
