// The writers against Python's standard library: every record of the corpus, compact and
// indented, equals json.dumps of its own parse; derived IDs and hashes equal hashlib's and uuid's;
// the White_Space table equals the Unicode data file.
#include <gtest/gtest.h>

#include <concepts>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "src/records/auxiliary.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/recovery.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/snapshot.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Built from the source directory that the build defines, so the tests can run from any working
// directory. The path goes into shell commands without quotes.
const std::string kOracle = std::string(ZANTLE_SOURCE_DIR) + "/tests/records/oracles/canonical_oracle.py";


// Texts that stress the escaping rules: quotes, backslash, every control, DEL, the solidus and
// non-ASCII letters.
std::string awkward() {
  // After the ASCII cases come one character each of two, three and four UTF-8 bytes; the
  // three-byte one is U+202E, a direction control that the writer has to pass through as it is.
  std::string s = "q\"b\\ /s \x7f \xc3\xa9\xe2\x80\xae\xf0\x9f\x91\x8d ";
  // Starts at 0, so the text contains a zero byte as well. Appending by char keeps it, where a C
  // string would end there.
  for (char c = 0; c < 0x20; ++c) s += c;
  return s;
}

// Collects the files for the Python check: dir must exist before the first add, and n numbers the
// records. The number keeps file names apart when one name is added repeatedly, as RichEnvelopeV3
// is.
struct Corpus {
  std::string dir;
  int n = 0;
  // Writes v, reads the text back, writes it again and then saves it for the oracle. A fatal
  // assertion in here ends this call but not the test, so the remaining records are still added.
  template <class T>
  void add(const std::string& name, const T& v, bool with_indented = true) {
    auto c = records::encode_record_compact(v);
    ASSERT_TRUE(c) << name << ": " << c.error();
    // Every record of the corpus also reads back to itself and writes the same bytes again.
    auto back = records::decode_record_json<T>(c->view(), records::DecodeLimits{64u << 20});
    ASSERT_TRUE(back) << name << ": " << back.error().to_string();
    // Types without operator== are covered by the byte comparison that follows; if constexpr keeps
    // the comparison from being compiled for them.
    if constexpr (std::equality_comparable<T>) {
      EXPECT_TRUE(*back == v) << name;
    }
    EXPECT_EQ(records::encode_record_compact(*back)->view(), c->view()) << name;
    // Binary mode keeps the bytes unchanged. The temporary stream closes at the end of the
    // statement, so the file is complete before the script reads it.
    std::ofstream(dir + "/" + std::to_string(n) + "-" + name + ".compact", std::ios::binary) << c->view();
    if (with_indented) {
      auto i = records::encode_record_indented(v);
      ASSERT_TRUE(i);
      std::ofstream(dir + "/" + std::to_string(n) + "-" + name + ".indented", std::ios::binary) << i->view();
    }
    ++n;
  }
};

TEST(RecordOracle, EveryRecordEqualsPythonsRedump) {
  // mkdtemp replaces the six X in place, so this must be a writable array, and the corpus may copy
  // the name only after the call.
  char tmpl[] = "/tmp/zantle-oracle-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  Corpus c{tmpl};
  const std::string a = awkward();
  // 2^64 - 1 is beyond what a double holds exactly, so a writer that went through floating point
  // would differ from Python's integers.
  const std::uint64_t max = UINT64_MAX;
  DeviceCredentialBody body{2, a, "D", "D", a, max};
  DeviceCredential cred{body, a};
  DeviceSyncKeyEnvelope env{1, 1, max, a, "S", "N", "C"};
  // One entry has revocation and envelope, the other neither, so null and omission both occur in a
  // single list.
  DeviceRosterBody roster_body{3, a, max, 0, max, {DeviceRosterEntry{cred, max, env}, DeviceRosterEntry{cred, {}, {}}}};
  SignedDeviceRoster roster{roster_body, a};
  PairingInvitation inv{{1, a, max, a, 0, max}, a};
  PairingRequest req{{2, inv, a, a, "", a, max}, a};
  PairingGrant grant{{4, a, a, a, a, cred, roster, env, {{"b", max}, {a, 0}}, 1, max}, a};
  RootKeyEnvelope root{"zantle-tpm-root-v2", 2, a, brisel::Bytes{0, 255, 16}, {}, brisel::Bytes(40, 200)};
  c.add("DeviceCredentialBody", body);
  c.add("DeviceCredential", cred);
  c.add("DeviceSyncKeyEnvelope", env);
  c.add("DeviceRosterBody", roster_body);
  // Default values throughout, where the omission rules for zeros and the empty list meet.
  c.add("EmptyRoster", DeviceRosterBody{});
  c.add("SignedDeviceRoster", roster);
  c.add("PairingInvitation", inv);
  c.add("PairingRequest", req);
  c.add("PairingGrant", grant, false);
  c.add("RootKeyEnvelope", root, false);
  SavedContact contact;
  contact.id = INT32_MIN;
  contact.name = a;
  contact.peer_roster = roster;
  contact.roster_record_key = SecretString(a);
  ContactShareCard card{2, a, a, a, a, a, roster, a};
  c.add("SavedContact", contact);
  c.add("ContactShareCard", card, false);
  AddressBook book;
  // The contact is copied by copy_member, because the same object goes into the snapshot and the
  // recovery payload further down.
  book.contacts.push_back(records::copy_member(contact));
  book.contacts.push_back(SavedContact{});
  book.profile = Profile{a, a, a, VersionStamp{max, a}};
  book.next_contact_id = -5;
  book.device_keypair = SecretString(a);
  book.device_credential = cred;
  book.pending_pairing_request = req;
  book.deleted_contacts = {ContactTombstone{a, {1, a}}};
  book.device_sync_sequences = {{a, max}, {"", 0}};
  book.sync = LegacySyncState{SecretString(a), 1, 2, SecretString(a)};
  c.add("AddressBook", book);
  c.add("EmptyAddressBook", AddressBook{});
  // Needs the sync state set above; the optional is dereferenced here without a check.
  c.add("LegacySyncState", *book.sync, false);
  SnapshotPayload snap{1, a, a, max, max, book.profile, {}, INT32_MIN, max, book.deleted_contacts};
  snap.contacts.push_back(records::copy_member(contact));
  c.add("SnapshotPayload", snap, false);
  c.add("EncryptedDeviceSnapshot", EncryptedDeviceSnapshot{"zantle-device-snapshot", 1, a, a, max, max, a, a}, false);
  c.add("PairingBootstrapPayload", PairingBootstrapPayload{2, "pairing-bootstrap", a, a, max, max, a}, false);
  GroupMember member{a, a, cred};
  SignedGroupMembership membership{{1, a, max, a, a, a, cred, {member, member}}, a};
  c.add("SignedGroupMembership", membership, false);
  // The keys 10 and 9 sort differently as numbers and as text. This record has no freeze reason,
  // while the frozen one below has one, so both forms of the optional are written.
  c.add("GroupRecord", GroupRecord{1, a, a, membership, true, std::nullopt, {{10, a}, {9, a}, {max, ""}}}, false);
  c.add("GroupRecordFrozen", GroupRecord{1, a, a, membership, false, GroupFreezeReason::LeftLocally, {}}, false);
  c.add("GroupIndex", GroupIndex{1, {a, ""}}, false);
  RichAttachment att{a, a, a, max, 0xffffffffu, 6144, a, a};
  NegotiationTranscript t{a, a, {a, a, max, max, max, a, a}, {a, a, 0, 0, 0, a, a}, {RichCapability::MailboxBudget6k}};
  // One value for each kind of event in the loop below. HistoryRelay is added separately, because
  // it wraps the batch that this loop fills.
  std::vector<RichEvent::Value> events = {
      RichEvent::Text{a}, RichEvent::Attachment{att, ""}, RichEvent::Read{a}, RichEvent::Typing{true, max},
      RichEvent::Reaction{a, a, true}, RichEvent::Reply{a, a}, RichEvent::Edit{a, a}, RichEvent::Delete{a},
      RichEvent::Negotiate{NegotiationFrame{NegotiationPhase::Finalize, t, a}}, RichEvent::GroupMembership{membership},
      RichEvent::GroupText{a, max, a, max, a, a, std::nullopt}, RichEvent::HistoryRequest{max, 65535}};
  DeviceHistoryBatch batch{1, a, a, 1, max, {}};
  // Each event is used twice, in an envelope of its own and as an entry of the history batch, so
  // the relay record after the loop nests all of them one level deeper.
  for (auto& e : events) {
    RichEnvelopeV3 envelope{3, a, a, a, max, max, max, RichEvent{e}};
    batch.entries.push_back(HistoryEntry{a, a, HistoryDirection::Outgoing, max, envelope});
    c.add("RichEnvelopeV3", envelope, false);
  }
  c.add("HistoryRelay", RichEnvelopeV3{3, a, a, a, 1, 4, 1, RichEvent{RichEvent::HistoryRelay{batch}}}, false);
  c.add("MlsApplicationEnvelope", MlsApplicationEnvelope{2, a, a, a, a}, false);
  c.add("MlsIdentityClaim", MlsIdentityClaim{2, a, a, a}, false);
  PersistentMlsState state{2, a, a, brisel::SecretBytes(brisel::Bytes{0, 255}), {}, {}};
  state.provider_entries.push_back(ProviderEntry{brisel::SecretBytes(brisel::Bytes{1}), brisel::SecretBytes(brisel::Bytes{}) });
  // An entry under the awkward key and one under the empty key, so map keys go through the same
  // escaping as values.
  state.pending_key_packages[a] = {StoredKeyPackage{a, {1, 2, 3}}};
  state.pending_key_packages[""] = {};
  c.add("PersistentMlsState", state, false);
  c.add("AuxiliaryRecord", AuxiliaryRecord{1, a, a, a}, false);
  RecoveryPayload payload;
  payload.identity_id = a;
  payload.root_keypair = SecretString(a);
  payload.contacts.push_back(records::copy_member(contact));
  payload.next_contact_id = INT32_MIN;
  payload.device_roster = roster;
  c.add("RecoveryPayload", payload, false);
  c.add("RecoveryEnvelope", RecoveryEnvelope{"zantle-encrypted-recovery", 1, brisel::Bytes(16, 255), {}, {0}}, false);

  std::string out;
  // Standard error is joined to the output, so a Python traceback appears in the failure message.
  const int rc = run_command("/usr/bin/python3 " + kOracle + " forms " + c.dir + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  // The summary must be there as well as the zero status, so a script that ends early without
  // comparing fails. The comma and space keep a count such as 10 from matching.
  EXPECT_NE(out.find(", 0 differ"), std::string::npos) << out;
  std::system(("rm -rf " + c.dir).c_str());
}

TEST(RecordOracle, ConversationIdsAndHashesMatchHashlib) {
  struct Pair {
    std::string ia, da, ib, db;
  };
  // The first two rows are the same ends in swapped order. The third has one identity on both
  // sides with device names where one is a prefix of the other, the fourth has equal ends, and the
  // last has empty parts.
  for (const auto& p : std::vector<Pair>{{"I1", "D1", "I2", "D2"}, {"I2", "D2", "I1", "D1"}, {"X", "AB", "X", "A"},
                                         {"same", "same", "same", "same"}, {"\xc3\xa9", "", "", "\xc3\xa9"}}) {
    std::string py;
    // The single quotes keep the empty arguments in place; without them the shell would drop them
    // and shift the rest.
    ASSERT_EQ(run_command("/usr/bin/python3 " + kOracle + " conversation-id '" + p.ia + "' '" + p.da + "' '" + p.ib + "' '" + p.db + "'", &py), 0);
    const std::string ours = derive_conversation_id(p.ia, p.da, p.ib, p.db);
    EXPECT_EQ(ours + "\n", py) << p.ia << p.da << p.ib << p.db;
    // In the 8-4-4-4-12 form the version digit is at index 14, here 5 for a name-based UUID, and
    // the variant digit is at index 19, where the bits 10xx give 8, 9, a or b.
    EXPECT_EQ(ours[14], '5');
    EXPECT_NE(std::string("89ab").find(ours[19]), std::string::npos);
  }
  // The transcript hash: SHA-256 over the label, a zero byte and the compact transcript.
  NegotiationTranscript t{"zantle-rich-3", "c", {"i", "d", 1, 1, 1, "o", "r"}, {"i", "e", 1, 1, 1, "o", "r"}, {}};
  auto body = records::encode_record_compact(t);
  char tmpl[] = "/tmp/zantle-hash-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The transcript goes to the script through a file, so its quotes need no shell escaping and
  // both sides hash the same bytes.
  std::ofstream(tmpl, std::ios::binary) << body->view();
  std::string py;
  ASSERT_EQ(run_command("/usr/bin/python3 " + kOracle + " labelled-hash ZANTLE-RICH-HANDSHAKE-V1 " + tmpl, &py), 0);
  EXPECT_EQ(labelled_hash(kRichHandshakeLabel, body->bytes()) + "\n", py);
  ::unlink(tmpl);
}

TEST(RecordOracle, WhiteSpaceTableEqualsPropList) {
  // A machine without the data file skips the test; the check has to come first, since the
  // assertion on the script's status would otherwise fail.
  if (::access("/usr/share/unicode/PropList.txt", R_OK) != 0) GTEST_SKIP() << "unicode-data is not installed";
  std::string out;
  ASSERT_EQ(run_command("/usr/bin/python3 " + kOracle + " white-space", &out), 0);
  std::set<char32_t> expected;
  std::istringstream in(out);
  // Reads decimal code points separated by white space and stops at the first thing that is not a
  // number, so the set must not be empty before it is used.
  for (unsigned long cp; in >> cp;) expected.insert(static_cast<char32_t>(cp));
  ASSERT_FALSE(expected.empty());
  // Runs over all 1,114,112 code points, surrogates included, so a wrong extra entry in the table
  // is found as well as a missing one.
  for (char32_t c = 0; c < 0x110000; ++c) EXPECT_EQ(is_unicode_white_space(c), expected.count(c) == 1) << std::hex << static_cast<unsigned long>(c);
}

}  // namespace
}  // namespace zantle
