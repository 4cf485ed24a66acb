// Context digests: what they cover (the read-only mark, the legacy parts) and the exact bytes of
// the no-legacy and no-target forms; the byte order of text pairs.
#include "src/root_operations/context_digests.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/record_json.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

// Computes SHA-256 directly with libsodium, so expected digests do not depend on the code under
// test.
std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

TEST(ContextDigest, CoversReadOnlyMarkAndLegacyParts) {
  AddressBook book;
  book.identity_id = "ZZZ0:identity";
  book.profile.name = "ZZZ0";
  auto json = records::encode_record_compact(book);
  ASSERT_TRUE(json);
  std::string plain = json->str();
  // The digest input is the compact JSON of the book, one zero byte, then the legacy part, which
  // is the text null when there is none. With a space in place of the zero byte the hash would
  // differ.
  plain.push_back('\0');
  plain += "null";
  EXPECT_EQ(*root_operation_context_digest(book), sha256_of(plain));

  const auto base = *root_operation_context_digest(book);
  book.storage_locked = true;
  EXPECT_NE(*root_operation_context_digest(book), base);
  // Reset first, so that the difference found next comes from the key alone.
  book.storage_locked = false;
  book.identity_keypair = SecretString("\"ZZZ0:legacy\"");
  const auto with_key = *root_operation_context_digest(book);
  EXPECT_NE(with_key, base);
  book.sync = LegacySyncState{SecretString("ZZZ0"), 1, 2, SecretString("ZZZ1")};
  // Compared with the digest that already includes the key, since a comparison with the base would
  // pass on the key's account even if the sync state were ignored.
  EXPECT_NE(*root_operation_context_digest(book), with_key);
}

TEST(ContextDigest, ContactWithoutTargetHashesNull) {
  AddressBook book;
  book.identity_id = "ZZZ0:a";
  book.device_id = "ZZZ0:d";
  SavedContact contact;
  contact.zantle_address = "ZZZ0:\"b\"";
  // The hashed text is a JSON array of identity, device and contact address, then two nulls as the
  // contact has no target. Quotes inside the address are escaped, so a value cannot pass for a
  // separate element.
  const auto want = brisel::encode_base64url(sha256_of(R"(["ZZZ0:a","ZZZ0:d","ZZZ0:\"b\"",null,null])"));
  EXPECT_EQ(contact_context_digest(book, contact), want);
  contact.zantle_address = "ZZZ0:c";
  EXPECT_NE(contact_context_digest(book, contact), want);
}

// The order compares first texts byte by byte and looks at the second texts only on a tie. A
// prefix comes before the longer text, "B" (0x42) before "a" (0x61), and equal pairs are not less
// than each other, as a strict ordering for sorting requires.
TEST(ContextDigest, TextPairsOrderBytewiseFirstThenSecond) {
  using P = std::pair<std::string, std::string>;
  const struct {
    P a, b;
    bool less;
  } cases[] = {
      {{"a", "z"}, {"b", "a"}, true},   {{"b", "a"}, {"a", "z"}, false}, {{"ab", ""}, {"abc", ""}, true},
      {{"a", "x"}, {"a", "y"}, true},   {{"a", "y"}, {"a", "y"}, false}, {{"B", ""}, {"a", ""}, true},
      {{"\xc3\xa9", ""}, {"z", ""}, false},  // bytes above 0x7f order after ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(text_pair_less(c.a, c.b), c.less) << c.a.first << "/" << c.b.first;
}

TEST(RootOperationStillApplies, DigestThenPerKindConditions) {
  identity_testing::FakeClock clock;
  auto a = identity_testing::new_identity();
  auto a2 = identity_testing::new_device(a);
  auto body = identity_testing::body_of(a, {identity_testing::entry_of(a), identity_testing::entry_of(a2)}, 2);
  // The second device stays in the list but carries a revocation, so a lookup has to tell listed
  // from active.
  body.devices[1].revoked_at_revision = 2;
  body.signed_at_unix = identity_testing::kNow;
  AddressBook book;
  book.identity_id = a.identity_id;
  book.device_roster = identity_testing::sign_raw(a, body);
  const auto digest = *root_operation_context_digest(book);
  // The window state holds the book, pairing generation 5, network generation 7 and whether it is
  // attached. The calls below pass the values an operation started with in the same order, pairing
  // before network.
  RootOperationWindowState window{&book, 5, 7, true};

  auto other = digest;
  // One flipped bit in the last byte is enough to show that the whole digest is compared, not just
  // a leading part.
  other[31] ^= 1;
  // Kinds 0 to 10 share the digest condition: with a wrong digest none applies, and with the right
  // one and matching generations each of them does.
  for (std::uint8_t kind = 0; kind <= 10; ++kind) {
    EXPECT_FALSE(root_operation_still_applies(window, other, 5, 7, kind)) << int(kind);
    EXPECT_TRUE(root_operation_still_applies(window, digest, 5, 7, kind)) << int(kind);
  }
  // Renewal after a detach and re-attach: another network generation.
  EXPECT_FALSE(root_operation_still_applies(window, digest, 5, 6, 3));
  EXPECT_TRUE(root_operation_still_applies(window, digest, 4, 7, 3));   // the pairing state does not matter here
  EXPECT_FALSE(root_operation_still_applies(window, digest, 4, 7, 9));  // but it does for an approval
  // From here the window is detached. Kind 8 needs an attached window, while kind 4 still applies
  // without one.
  window.attached = false;
  EXPECT_FALSE(root_operation_still_applies(window, digest, 5, 7, 8));
  EXPECT_TRUE(root_operation_still_applies(window, digest, 5, 7, 4));
  // Revocation needs a roster signed at most 600 s ago.
  clock.advance(601);
  EXPECT_FALSE(root_operation_still_applies(window, digest, 5, 7, 4));
  EXPECT_TRUE(root_operation_still_applies(window, digest, 5, 7, 0));

  const auto& devices = book.device_roster->body.devices;
  // A revoked device gives the end iterator, the same answer as a device that is not listed, so
  // callers compare with end before using the result.
  EXPECT_EQ(find_active_roster_entry(devices.begin(), devices.end(), a2.device_id), devices.end());  // revoked
  EXPECT_EQ(find_active_roster_entry(devices.begin(), devices.end(), a.device_id), devices.begin());
}

TEST(RootOperationStillApplies, StartWithContextCarriesTheLiveDigest) {
  // The live book has an identity and the book handed over as working copy is empty, so their
  // digests differ and the header shows which one was used.
  AddressBook live;
  live.identity_id = "ZZZ0:live";
  RootOperationController controller(std::nullopt, nullptr);
  ASSERT_TRUE(start_root_operation_with_context(
      controller, live, AddressBook{}, [](AddressBook&, RootWorkerState& state) {
        return RootOperationOutcome{RootOperationOutcome::Failed{std::to_string(state.header().reply_kind)}};
      },
      3, 4, 6));
  std::optional<RootOperationMessage> m;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls with a ten-second limit, so a worker that sends no message fails the test instead of
  // hanging it.
  while (!m && std::chrono::steady_clock::now() < end) {
    m = controller.results().try_receive();
    if (!m) std::this_thread::yield();
  }
  ASSERT_TRUE(m);
  const auto& finished = std::get<root_message::Finished>(*m);
  EXPECT_EQ(finished.header.context_digest, *root_operation_context_digest(live));
  EXPECT_EQ(finished.header.pairing_generation, 3u);
  EXPECT_EQ(finished.header.network_generation, 4u);
  EXPECT_EQ(std::get<RootOperationOutcome::Failed>(finished.outcome.value).message, "6");
}

// Each plain text of the record, long enough to live on the heap: after the wipe it is empty and the
// buffer it kept (clear() keeps it) holds only zeros over the old text's length.
TEST(RecoveredIdentityWipe, ZeroesIdentityProfileAndContactTexts) {
  RecoveryPayload recovered;
  // Forty characters exceed the small inline buffer of the common std::string implementations, so
  // the text has a heap buffer whose address can be compared later.
  const auto filled = [](char c) { return std::string(40, c); };
  recovered.identity_id = filled('i');
  recovered.root_keypair = brisel::SecretString(filled('r'));
  recovered.sync_key = brisel::SecretString(filled('s'));
  recovered.roster_record_key = brisel::SecretString(filled('k'));
  recovered.profile.name = filled('n');
  recovered.profile.phone = filled('p');
  recovered.profile.email = filled('e');
  for (char c : {'a', 'b'}) {
    SavedContact contact;
    contact.name = filled(c);
    contact.phone = filled(c);
    contact.email = filled(c);
    contact.zantle_address = filled(c);
    contact.roster_record_key = brisel::SecretString(filled(c));
    recovered.contacts.push_back(std::move(contact));
  }
  // The pointers are taken after the last push_back, because growth of the vector would move the
  // contacts and leave earlier pointers dangling.
  std::vector<std::string*> texts{&recovered.identity_id, &recovered.profile.name, &recovered.profile.phone,
                                  &recovered.profile.email};
  for (auto& c : recovered.contacts) {
    for (auto* t : {&c.name, &c.phone, &c.email, &c.zantle_address}) texts.push_back(t);
  }
  // Buffer addresses are recorded before the wipe, since afterwards there would be no way to tell
  // whether a string had been given new storage.
  std::vector<const char*> buffers;
  for (auto* t : texts) buffers.push_back(t->data());

  wipe_recovered_identity(recovered);

  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i]->empty()) << i;
    // This check has to stop the test: if the buffer had been replaced, reading 40 bytes through
    // the old address would touch freed memory.
    ASSERT_EQ(texts[i]->data(), buffers[i]) << "the buffer is kept, so its bytes can be read back";
    EXPECT_EQ(std::string_view(buffers[i], 40), std::string(40, '\0')) << i;
  }
  // The secret strings are checked for emptiness alone; their old storage is not read back.
  EXPECT_TRUE(recovered.root_keypair.empty());
  EXPECT_TRUE(recovered.sync_key.empty());
  EXPECT_TRUE(recovered.roster_record_key.empty());
  for (const auto& c : recovered.contacts) EXPECT_TRUE(c.roster_record_key.empty());

  // A shared record is released through the wipe; a record without contacts wipes too.
  auto shared = share_recovered_identity(RecoveryPayload{});
  EXPECT_TRUE(shared->identity_id.empty());
  // Drops the last reference here, so the release runs within the test and a crash in it would
  // show up.
  shared.reset();
}

}  // namespace
}  // namespace zantle
