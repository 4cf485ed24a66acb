// Sealed device snapshots: a round trip and the Python oracle both ways, the size bounds, a
// tamper table over the sealed header, nonce and ciphertext forms, the logical-clock and
// version-stamp rules, and the publication's eligibility and payload limit.
#include "src/device_sync/snapshot_sealing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/record_json.hpp"
#include "src/root_operations/root_commit.hpp"
#include "tests/identity/identity_support.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;

const std::string kSnapshotOracle = "/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) + "/tests/device_sync/oracle.py";

// Two lowercase digits a byte, zero padded; the tests use it to hand the sync key to the oracle on
// the command line.
std::string snapshot_hex(brisel::ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// An identity with one device, its signed roster and a book with one contact. GoogleTest builds a
// new fixture for each test, so a test may change the book without affecting the next one.
class SnapshotSealing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roster is created with this key, and building a snapshot checks the two against each
    // other, so both must come from the same bytes.
    sync_key = brisel::SecretBytes(brisel::Bytes(32, 0x42));
    auto roster = create_initial_sync_roster(a.identity_keypair.view(), a.device_credential, sync_key);
    ASSERT_TRUE(roster) << roster.error();
    book.identity_id = a.identity_id;
    book.device_id = a.device_id;
    book.device_encryption_key = a.device_encryption_key.clone();
    book.device_credential = a.device_credential;
    book.device_roster = *roster;
    // The book's clock must not be behind a stamp in it: the profile's 3 and the contact's 9 both
    // fit under 10. ClockAndStamps breaks this rule on purpose with an 11.
    book.clock = 10;
    book.profile.name = "ZZZ0";
    book.profile.version = VersionStamp{3, a.device_id};
    SavedContact c;
    c.id = 1;
    c.name = "Bob";
    c.version = VersionStamp{9, a.device_id};
    book.contacts.push_back(std::move(c));
    authorized = authorized_snapshot_devices(*roster);
  }
  // A failed build is recorded by EXPECT, because ASSERT cannot be used in a function that returns
  // a value. The caller then gets an empty string, which the readers refuse.
  std::string sealed(std::uint64_t sequence = 5) {
    auto s = build_own_device_snapshot(book, a.device_credential, *book.device_roster, sequence, sync_key);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::string();
  }
  std::uint64_t epoch() const { return book.device_roster->body.sync_epoch; }
  // The identity, author and epoch expected here come from the fixture, not from the text, which
  // is how a changed header field gets noticed. The default local clock equals the book's own, so
  // a snapshot from sealed() is not ahead of it.
  brisel::Result<SnapshotPayload, std::string> open(std::string_view text, std::uint64_t local_clock = 10) {
    return open_device_snapshot(text, a.identity_id, a.device_id, epoch(), sync_key, local_clock, authorized);
  }
  // The sealed text with one field replaced.
  static std::string with_field(const std::string& text, const std::string& key, nlohmann::ordered_json value) {
    // The ordered JSON type keeps the members in their written order, so the ciphertext stays last
    // and nothing but the named field changes. A key that is not there yet is appended, which the
    // tamper table uses for its unknown field.
    auto j = nlohmann::ordered_json::parse(text);
    j[key] = std::move(value);
    return j.dump();
  }

  LocalDeviceKeys a = new_identity();
  brisel::SecretBytes sync_key;
  AddressBook book;
  std::vector<std::string> authorized;
};

TEST_F(SnapshotSealing, RoundTripAndHeader) {
  const std::string text = sealed(5);
  // Reading the header takes no key, so it works on the clear fields of the envelope and proves
  // nothing about who sealed them.
  auto header = read_device_snapshot_header(text);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(*header, (SnapshotHeader{a.identity_id, a.device_id, epoch(), 5}));
  auto payload = open(text);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->contacts, book.contacts);
  EXPECT_EQ(payload->profile, book.profile);
  EXPECT_EQ(payload->clock, 10u);
  EXPECT_EQ(payload->sequence, 5u);
  // The two strings add their own lengths, 2 + 1, to 54 bytes that do not depend on them, so the
  // result is 57 bytes long.
  EXPECT_EQ(device_snapshot_associated_data("ab", "c", 1, 2).size(), 54u + 3u);
}

TEST_F(SnapshotSealing, PythonOpensOursAndSealsOnesWeOpen) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("snapshot-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string text = sealed(7);
  { std::ofstream(dir / "sealed.json", std::ios::binary) << text; }
  // The stream above is a temporary that is destroyed at the end of its statement, so the file is
  // flushed and closed before the oracle opens it.
  std::string plain;
  ASSERT_EQ(records::testing::run_command(kSnapshotOracle + " open " + snapshot_hex(sync_key.view()) + " " +
                                              (dir / "sealed.json").string(),
                                          &plain),
            0);
  auto payload = records::decode_record_json<SnapshotPayload>(plain);
  ASSERT_TRUE(payload) << plain;
  EXPECT_EQ(payload->sequence, 7u);
  EXPECT_EQ(payload->contacts, book.contacts);

  // The oracle seals the same payload under sequence 8; we open it.
  payload->sequence = 8;
  { std::ofstream(dir / "payload.json", std::ios::binary) << records::encode_record_compact(*payload)->str(); }
  std::string theirs;
  // Sequence 8 is given twice, inside the payload file and as the last argument, so the payload
  // and the envelope agree. The quotes keep each id a single argument.
  ASSERT_EQ(records::testing::run_command(kSnapshotOracle + " seal " + snapshot_hex(sync_key.view()) + " " +
                                              (dir / "payload.json").string() + " '" + a.identity_id + "' '" +
                                              a.device_id + "' " + std::to_string(epoch()) + " 8",
                                          &theirs),
            0);
  auto opened = open(theirs);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->sequence, 8u);
  fs::remove_all(dir);
}

TEST_F(SnapshotSealing, SizeBounds) {
  const std::string text = sealed();
  EXPECT_EQ(open("").error(), "The encrypted sync snapshot is empty or exceeds the supported size.");
  EXPECT_EQ(read_device_snapshot_header("").error(),
            "The encrypted sync snapshot is empty or exceeds the supported sync limit.");
  // JSON allows white space after the closing brace, so padding with spaces brings the text to the
  // exact limit without changing the envelope. That leaves the length as the only thing under
  // test.
  std::string at_limit = text + std::string(kMaxSealedSnapshotBytes - text.size(), ' ');
  ASSERT_EQ(at_limit.size(), 450000u);
  EXPECT_TRUE(read_device_snapshot_header(at_limit));
  EXPECT_TRUE(open(at_limit));
  // One byte over the limit is refused by both readers. Their messages differ in the last words,
  // "supported size" against "supported sync limit", so each is checked separately.
  at_limit.push_back(' ');
  EXPECT_EQ(open(at_limit).error(), "The encrypted sync snapshot is empty or exceeds the supported size.");
  EXPECT_EQ(read_device_snapshot_header(at_limit).error(),
            "The encrypted sync snapshot is empty or exceeds the supported sync limit.");
}

TEST_F(SnapshotSealing, TamperTable) {
  const std::string text = sealed(5);
  const std::string header_text = "The encrypted sync snapshot has an invalid identity, author, version, or epoch.";
  const std::string nonce_malformed = "The encrypted sync snapshot nonce is malformed.";
  const std::string nonce_size = "The encrypted sync snapshot nonce has an invalid size.";
  const std::string ct_size = "The encrypted sync snapshot ciphertext has an invalid size.";
  const std::string auth = "The sync snapshot authentication failed.";
  const std::string metadata = "The encrypted sync snapshot metadata is invalid.";
  // Encodes n bytes without padding. 23 bytes give 31 characters, so the padded case below has the
  // 32 characters of a proper 24-byte nonce and is still refused as malformed, because of its '='.
  const auto b64n = [](std::size_t n) { return brisel::encode_base64url(brisel::Bytes(n, 1)); };
  // A nonce of the right size with one character from the standard base64 alphabet, so the
  // alphabet is the only possible reason for the refusal.
  std::string plus_nonce = b64n(24);
  plus_nonce[3] = '+';
  // Each row gives what opening says and what the header reader says. The header reader has no key
  // and no expected identity, so it accepts a changed identity, author or sequence. Sequence 6 is
  // valid in form and fails only at authentication. A ciphertext needs at least 16 bytes, what
  // sealing adds to an empty payload: 15 fails on size, while 16 gets as far as authentication.
  const struct {
    const char* name;
    std::string text;
    std::string open_error;
    std::string header_error;  // "" when the header reads
  } cases[] = {
      {"sequence changed", with_field(text, "sequence", 6), auth, ""},
      {"sequence zero", with_field(text, "sequence", 0), header_text, metadata},
      {"identity changed", with_field(text, "identity_id", "ZZZ0:other"), header_text, ""},
      {"author changed", with_field(text, "device_id", "ZZZ0:other"), header_text, ""},
      {"epoch plus one", with_field(text, "sync_epoch", epoch() + 1), header_text, ""},
      {"epoch minus one", with_field(text, "sync_epoch", epoch() - 1), header_text, metadata},
      {"format", with_field(text, "format", "ZZZ0"), header_text, metadata},
      {"version", with_field(text, "version", 2), header_text, metadata},
      {"standard alphabet nonce", with_field(text, "nonce", plus_nonce), nonce_malformed, nonce_malformed},
      {"padded nonce", with_field(text, "nonce", b64n(23) + "="), nonce_malformed, nonce_malformed},
      {"23-byte nonce", with_field(text, "nonce", b64n(23)), nonce_size, nonce_size},
      {"25-byte nonce", with_field(text, "nonce", b64n(25)), nonce_size, nonce_size},
      {"15-byte ciphertext", with_field(text, "ciphertext", b64n(15)), ct_size, ct_size},
      {"16-byte ciphertext", with_field(text, "ciphertext", b64n(16)), auth, ""},
      {"ciphertext with '/'", with_field(text, "ciphertext", "/" + b64n(30).substr(1)),
       "The encrypted sync snapshot ciphertext is malformed.", "The encrypted sync snapshot ciphertext is malformed."},
      {"not JSON", "{\"format\":", "The encrypted sync snapshot is malformed.", "The encrypted sync snapshot is malformed."},
      {"unknown field", with_field(text, "zzz0", 1), "The encrypted sync snapshot is malformed.",
       "The encrypted sync snapshot is malformed."},
  };
  for (const auto& c : cases) {
    auto opened = open(c.text);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.open_error) << c.name;
    auto header = read_device_snapshot_header(c.text);
    // An empty expected error means that the header must read. Otherwise an unexpected success is
    // turned into "(read)", so it shows up as a mismatch and error() is not called on a value.
    if (c.header_error.empty())
      EXPECT_TRUE(header) << c.name << ": " << header.error();
    else
      EXPECT_EQ(header ? "(read)" : header.error(), c.header_error) << c.name;
  }
  // Another key fails authentication.
  brisel::SecretBytes other(brisel::Bytes(32, 0x43));
  // The text is untouched and the identity, author and epoch match, so the key is the only thing
  // that differs.
  EXPECT_EQ(open_device_snapshot(text, a.identity_id, a.device_id, epoch(), other, 10, authorized).error(), auth);
}

// The sealed text is the record writer's own text of its envelope, and an envelope reads the same
// whether its ciphertext ends it as the writer puts it (read in place) or sits anywhere else (read
// whole); a tail that only looks like the ciphertext member is refused either way.
TEST_F(SnapshotSealing, TheEnvelopeIsTheWritersTextAndEveryLayoutReadsAlike) {
  const std::string text = sealed(5);
  auto fields = records::decode_record_json<EncryptedDeviceSnapshot>(text);
  ASSERT_TRUE(fields) << fields.error().to_string();
  // Decoding and writing again must give the same bytes, so a change in member order, spacing or
  // encoding shows up here.
  EXPECT_EQ(write_encrypted_device_snapshot(*fields)->str(), text);
  // Every length of payload: the ciphertext's text ends in each of the three group shapes.
  for (std::size_t n : {0u, 1u, 2u, 3u, 299u}) {
    // Sealing adds 16 bytes, so these lengths give ciphertexts of 16, 17, 18, 19 and 315 bytes.
    // Divided by 3 they leave 1, 2, 0, 1 and 0, and the last base64 group has two, three or four
    // characters accordingly.
    const std::string plain(n, 'x');
    // The payload is a run of 'x', not JSON. That is enough here, because the envelope is decoded
    // and rewritten but the payload is not opened.
    auto one = seal_device_snapshot(a.identity_id, a.device_id, 1, 1, sync_key,
                                    brisel::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), n));
    ASSERT_TRUE(one) << one.error();
    auto back = records::decode_record_json<EncryptedDeviceSnapshot>(*one);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(write_encrypted_device_snapshot(*back)->str(), *one) << n;
    EXPECT_EQ(brisel::decode_base64url(back->ciphertext)->size(), n + 16) << n;
  }

  auto ordered = nlohmann::ordered_json::parse(text);
  // Same members and values with the ciphertext moved to the front; the rest keep their order.
  nlohmann::ordered_json first = nlohmann::ordered_json::object();
  first["ciphertext"] = ordered["ciphertext"];
  for (auto& [k, v] : ordered.items()) {
    if (k != "ciphertext") first[k] = v;
  }
  // The real ciphertext member is cut off and replaced by one whose name is zzz0"ciphertext. Its
  // quote is escaped, so the raw text still ends in "ciphertext":"..."} as a written envelope
  // does. A reader that matched the tail without looking at the backslash before it would accept
  // it.
  const std::string tail_key_forged = text.substr(0, text.rfind(",\"ciphertext\":\"")) + ",\"zzz0\\\"ciphertext\":\"" +
                                      (*fields).ciphertext + "\"}";
  // The closing brace is dropped and the same member added once more. Both copies hold the same
  // value, yet the repetition itself is enough for refusal.
  const std::string twice = text.substr(0, text.size() - 1) + ",\"ciphertext\":\"" + (*fields).ciphertext + "\"}";
  const struct {
    const char* name;
    std::string text;
    bool opens;
  } cases[] = {
      {"as written", text, true},
      {"ciphertext first", first.dump(), true},
      {"indented", ordered.dump(2), true},
      {"a key ending in an escaped quote and ciphertext", tail_key_forged, false},
      {"ciphertext twice", twice, false},
  };
  for (const auto& c : cases) {
    auto opened = open(c.text);
    auto header = read_device_snapshot_header(c.text);
    // A layout that opens must also yield the right contents, not merely succeed; the others must
    // give the same message from both readers.
    if (c.opens) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error();
      EXPECT_EQ(opened->contacts, book.contacts) << c.name;
      ASSERT_TRUE(header) << c.name << ": " << header.error();
      EXPECT_EQ(header->sequence, 5u) << c.name;
    } else {
      EXPECT_EQ(opened ? "(opened)" : opened.error(), "The encrypted sync snapshot is malformed.") << c.name;
      EXPECT_EQ(header ? "(read)" : header.error(), "The encrypted sync snapshot is malformed.") << c.name;
    }
  }
}

TEST_F(SnapshotSealing, ClockAndStamps) {
  const std::string clock_text = "The snapshot logical clock advances too far beyond local state.";
  const std::string stamp_text = "The snapshot contains an invalid or unauthorized version stamp.";
  const std::string device_text = "The snapshot contains an unauthorized version-stamp device.";
  SnapshotPayload p;
  // The local clock is 10, so 1000010 is exactly 1,000,000 ahead and still allowed, and 1000011 is
  // one too many.
  p.clock = 1000010;
  EXPECT_TRUE(check_snapshot_clock(p, 10, authorized));
  p.clock = 1000011;
  EXPECT_EQ(check_snapshot_clock(p, 10, authorized).error(), clock_text);
  p.clock = 5;  // below the local clock: never too far
  EXPECT_TRUE(check_snapshot_clock(p, std::numeric_limits<std::uint64_t>::max(), authorized));
  // With the local clock at its maximum no payload can be ahead of it, so this refusal comes from
  // the fixed ceiling on the clock. It has the same message as the relative limit.
  p.clock = kMaxSnapshotClock + 1;
  EXPECT_EQ(check_snapshot_clock(p, std::numeric_limits<std::uint64_t>::max(), authorized).error(), clock_text);

  // The check goes by membership in this list. The id named revoked is in it, so its stamps pass,
  // while the absent one is refused.
  const std::vector<std::string> with_revoked = {a.device_id, "ZZZ0:revoked"};
  // Checked against a payload clock of 5: a stamp of 5 passes and 6 does not. The blank stamp,
  // clock zero with no device, is allowed. An unlisted device gets a different message depending
  // on whether its clock is zero.
  const struct {
    VersionStamp stamp;
    std::string error;
  } stamps[] = {
      {{5, a.device_id}, ""},          {{6, a.device_id}, stamp_text}, {{0, ""}, ""},
      {{0, "ZZZ0:absent"}, device_text}, {{3, "ZZZ0:absent"}, stamp_text}, {{3, "ZZZ0:revoked"}, ""},
      {{0, "ZZZ0:revoked"}, ""},
  };
  for (const auto& s : stamps) {
    auto r = check_version_stamp(s.stamp, 5, with_revoked);
    EXPECT_EQ(r ? "" : r.error(), s.error) << s.stamp.clock << " " << s.stamp.device_id;
  }
  // A contact's stamp ahead of the payload's clock is refused through the opening too.
  book.contacts[0].version.clock = 11;
  // The book's clock is still 10, so the contact's 11 is refused while the snapshot is being
  // built, and no sealed text comes out.
  auto refused = build_own_device_snapshot(book, a.device_credential, *book.device_roster, 1, sync_key);
  EXPECT_EQ(refused.error(), stamp_text);
}

TEST_F(SnapshotSealing, PublicationEligibilityAndPayloadLimit) {
  const std::string not_eligible = "The local device is not eligible to publish a sync snapshot.";
  EXPECT_EQ(build_own_device_snapshot(book, a.device_credential, *book.device_roster, 0, sync_key).error(), not_eligible);
  {
    // The oversized contact list goes into a copy, because the fixture's book is used again
    // further down.
    AddressBook many = copy_address_book(book);
    many.contacts.resize(kMaxSnapshotContacts + 1);
    EXPECT_EQ(build_own_device_snapshot(many, a.device_credential, *book.device_roster, 1, sync_key).error(),
              not_eligible);
  }
  brisel::SecretBytes wrong(brisel::Bytes(32, 0x44));
  EXPECT_EQ(build_own_device_snapshot(book, a.device_credential, *book.device_roster, 1, wrong).error(),
            "The protected local sync key does not match the signed roster.");

  // A payload of exactly 330,000 bytes is sealed; one more byte is refused before sealing.
  auto payload_size = [&] {
    // Has the same fields as the published payload, with sequence 1 as in the builds below, so the
    // measured size is the one the limit applies to. The contacts are moved in rather than copied
    // and must be moved back before returning, or the next call would measure a book without them.
    SnapshotPayload p{1, book.identity_id, book.device_id, epoch(), 1, book.profile, std::move(book.contacts),
                      book.next_contact_id, book.clock, book.deleted_contacts};
    const std::size_t n = records::encode_record_compact(p)->size();
    book.contacts = std::move(p.contacts);
    return n;
  };
  // The phone is empty when the size is measured, and each '7' needs no JSON escape and adds
  // exactly one byte. The missing bytes are therefore the limit minus that size, which the next
  // line confirms.
  book.contacts[0].phone = std::string(kMaxSnapshotPayloadBytes - payload_size(), '7');
  ASSERT_EQ(payload_size(), kMaxSnapshotPayloadBytes);
  auto at_limit = build_own_device_snapshot(book, a.device_credential, *book.device_roster, 1, sync_key);
  ASSERT_TRUE(at_limit) << at_limit.error();
  // The two limits fit together: 330,000 bytes plus the 16 added by sealing become 440,022 base64
  // characters, which leaves 9,978 of the 450,000 for the rest of the envelope.
  EXPECT_LE(at_limit->size(), kMaxSealedSnapshotBytes);
  book.contacts[0].phone.push_back('7');
  EXPECT_EQ(build_own_device_snapshot(book, a.device_credential, *book.device_roster, 1, sync_key).error(),
            "The contact snapshot exceeds the supported encrypted sync size. Remove some contact data and sync again.");
}

}  // namespace
}  // namespace zantle
