// The recovery file: records, export and import steps, the file on disk, and an independent peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "src/recovery_file.hpp"
#include "tests/records/record_test_support.hpp"
#include "tests/records/signing_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Real key checks: the key-pair text is a JSON string holding "BRS0:public:secret"; a roster is
// valid for an identity when its root signature over the V3 label and compact body verifies.
RecoveryVerifiers real_verifiers() {
  RecoveryVerifiers v;
  // The text is decoded twice, first as a JSON string and then as a key pair, and both failures
  // give the same message. The result is the public key in the text form used as the identity id,
  // so that the two can be compared.
  v.identity_id_from_keypair = [](std::string_view text) -> brisel::Result<std::string, std::string> {
    auto inner = records::decode_record_json<std::string>(text);
    if (!inner) return brisel::Err(std::string("The identity key pair is malformed."));
    auto pair = brisel::parse_key_pair(*inner);
    if (!pair) return brisel::Err(std::string("The identity key pair is malformed."));
    return brisel::typed_key_display(brisel::keypair_public_key(*pair));
  };
  v.verify_signed_device_roster = [](const SignedDeviceRoster& r, std::string_view id) -> brisel::Result<bool, std::string> {
    // A roster for another identity is a plain false, while key or signature text that cannot be
    // parsed is an error.
    if (r.body.identity_id != id) return false;
    // The identity id is itself the text of the root public key, so no separate key has to be
    // supplied.
    auto key = brisel::typed_from_text<brisel::PublicKey>(id);
    auto sig = brisel::typed_from_text<brisel::Signature>(r.root_signature);
    if (!key || !sig) return brisel::Err(std::string("The roster key text is malformed."));
    // The body is encoded again here, and `payload` signs the result of the same two calls. If the
    // label or the encoding changed on one side alone, a valid roster would be refused.
    auto body = records::encode_record_compact(r.body);
    auto ok = brisel::standalone_brs0().verify(*key, signing_bytes("ZANTLE-DEVICE-ROSTER-V3", body->view()), *sig);
    return ok && *ok;
  };
  return v;
}

// GoogleTest creates a new fixture object for each test, so identity, device key and directory are
// not shared between tests, while repeated `payload()` calls inside one test use the same keys.
struct RecoveryRecordFile : ::testing::Test {
  TestIdentity me;
  brisel::KeyPair device = brisel::standalone_brs0().generate_keypair();
  std::string dir;
  const std::string passphrase = "correct horse battery";

  void SetUp() override {
    char tmpl[] = "/tmp/zantle-recovery-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // If `SetUp` failed, `dir` is empty and the command has no operand, so it removes nothing.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // Builds a state that export accepts; ExportChecks then changes one part of it per row.
  // `version` is left alone, and tests that compare an opened payload set their expected copy to
  // 1.
  RecoveryPayload payload() const {
    RecoveryPayload p;
    p.identity_id = me.id();
    // The added quotes make the key pair text a JSON string, the form that
    // `identity_id_from_keypair` decodes first.
    p.root_keypair = SecretString("\"" + std::string(brisel::key_pair_display(me.root).view()) + "\"");
    p.profile = Profile{"Me \"quoted\"", "", "m@example.invalid", VersionStamp{3, "d"}};
    SavedContact c;
    c.id = -1;
    c.name = "Zo\xc3\xab";
    p.contacts.push_back(std::move(c));
    p.next_contact_id = 2;
    DeviceRosterBody body{3, me.id(), 2, 0, 9, {DeviceRosterEntry{me.credential(device), std::nullopt, std::nullopt}}};
    auto bytes = records::encode_record_compact(body);
    auto sig = brisel::standalone_brs0().sign(brisel::keypair_public_key(me.root), brisel::keypair_secret_key(me.root),
                                              signing_bytes("ZANTLE-DEVICE-ROSTER-V3", bytes->view()));
    p.device_roster = SignedDeviceRoster{body, brisel::typed_key_display(*sig)};
    // 43 base64url characters carry 258 bits, enough for 32 bytes with two bits left over. The
    // ExportChecks row with 42 characters has 252 bits, so 31 bytes.
    p.roster_record_key = SecretString(std::string(43, 'A'));
    p.clock = 3;
    // The key has to be a device of the signed roster and the number must not be 0, or export is
    // refused.
    p.device_sync_sequences = {{p.device_roster.body.devices[0].credential.body.device_id, 4}};
    return p;
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}


const std::string kRecoveryOracle = std::string(ZANTLE_SOURCE_DIR) + "/tests/records/oracles/recovery_oracle.py";

// `run_command` returns the raw status of `pclose`, so comparing with 0 is enough: a missing
// interpreter or a failed import of either module gives another value.
bool oracle_available() { return run_command("/usr/bin/python3 -c 'import argon2, Cryptodome' 2>/dev/null") == 0; }

TEST_F(RecoveryRecordFile, ExportThenImportRoundTrips) {
  auto bytes = build_recovery_file(payload(), passphrase, real_verifiers());
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_TRUE(write_new_recovery_file(path("a.zantle-recovery"), *bytes));
  struct stat st {};
  ASSERT_EQ(::stat(path("a.zantle-recovery").c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the root key, so the group and others must
  // have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto opened = read_recovery_file(path("a.zantle-recovery"), passphrase, real_verifiers());
  ASSERT_TRUE(opened) << opened.error();
  // `payload()` signs again on this call, so the comparison needs the same key and bytes to give
  // the same signature text.
  auto expected = payload();
  expected.version = 1;
  EXPECT_EQ(*opened, expected);
  // A second export of the same state differs in salt, nonce and ciphertext.
  auto again = build_recovery_file(payload(), passphrase, real_verifiers());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *bytes);
  // An existing target is never overwritten.
  auto existing = write_new_recovery_file(path("a.zantle-recovery"), *again);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().rfind("Could not create the recovery file without overwriting another file: ", 0), 0u);
  // The two exports differ, so finding the first one's bytes shows that the refused write did not
  // touch the file.
  EXPECT_EQ(read_all(path("a.zantle-recovery")), std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(write_new_recovery_file("", *bytes).error(), "Enter a recovery file path.");
}

TEST_F(RecoveryRecordFile, ExportChecks) {
  const auto v = real_verifiers();
  struct Case {
    const char* name;
    std::function<void(RecoveryPayload&, std::string&)> change;
    std::string message;
  };
  // A row changes one thing. 15 and 1025 bytes lie just outside the allowed 16 to 1024. The forged
  // roster goes from revision 2 to 3 after signing, so its signature no longer fits. The row with
  // another identity would fail the roster check as well, since the roster names the old id; its
  // message shows that the root key is checked first.
  const std::vector<Case> cases = {
      {"passphrase 15 bytes", [](auto&, auto& p) { p = std::string(15, 'p'); },
       "Use a recovery passphrase that is at least 16 bytes and no more than 1024 bytes."},
      {"passphrase 1025 bytes", [](auto&, auto& p) { p = std::string(1025, 'p'); },
       "Use a recovery passphrase that is at least 16 bytes and no more than 1024 bytes."},
      {"another identity", [](auto& r, auto&) { r.identity_id = "BRS0:" + std::string(43, 'B'); },
       "The recovery root key does not match this Zantle ID."},
      {"forged roster", [](auto& r, auto&) { r.device_roster.body.revision = 3; },
       "The signed device roster is invalid; recovery export was refused."},
      {"record key of 31 bytes", [](auto& r, auto&) { r.roster_record_key = SecretString(std::string(42, 'A')); },
       "A published roster record key is required for recovery export."},
      {"100001 contacts", [](auto& r, auto&) { r.contacts.resize(100001); },
       "The address book is too large for a recovery export."},
      {"checkpoint 0", [](auto& r, auto&) { r.device_sync_sequences.begin()->second = 0; },
       "The recovery sync checkpoints do not match the signed device roster."},
      {"floor for an unknown device", [](auto& r, auto&) { r.device_sync_sequence_floors["BRS0:other"] = 1; },
       "The recovery sync checkpoints do not match the signed device roster."},
  };
  for (const auto& c : cases) {
    auto p = payload();
    std::string pass = passphrase;
    c.change(p, pass);
    auto r = build_recovery_file(std::move(p), pass, v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // Length counts bytes: eight two-byte characters pass.
  EXPECT_TRUE(build_recovery_file(payload(), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", v));
}

TEST_F(RecoveryRecordFile, ImportSteps) {
  const auto v = real_verifiers();
  auto bytes = build_recovery_file(payload(), passphrase, v);
  ASSERT_TRUE(bytes);
  const std::string good(bytes->begin(), bytes->end());
  auto envelope = read_recovery_envelope(good);
  ASSERT_TRUE(envelope);
  auto tweak = [&](auto change) {
    RecoveryEnvelope e = *envelope;
    change(e);
    return write_recovery_envelope(e)->str();
  };
  struct Case {
    const char* name;
    std::string file;
    std::string pass;
    std::string message;
  };
  const std::string params = "The recovery file format or cryptographic parameters are invalid.";
  const std::string changed = "The recovery passphrase is incorrect or the file was changed.";
  // Bad parameters are refused before decryption is tried. The salt row inserts text right after
  // the seven characters of `"salt":`, which turns the start into `"salt":"AAAA","z":[`; the
  // offset comes from `good`, so the re-encoded text must match it up to there. A flipped salt bit
  // gives the same message as a wrong passphrase, since neither yields the key that sealed the
  // file.
  const std::vector<Case> cases = {
      {"good", good, passphrase, ""},
      {"short passphrase", good, "short", "Use a recovery passphrase that is at least 16 bytes and no more than 1024 bytes."},
      {"not json", "zzz", passphrase, "This file is not a valid Zantle recovery file."},
      {"extra key", good.substr(0, good.size() - 1) + R"(,"x":1})", passphrase, "This file is not a valid Zantle recovery file."},
      {"salt as text", tweak([](auto&) {}).replace(good.find("\"salt\":") + 7, 0, "\"AAAA\",\"z\":"), passphrase,
       "This file is not a valid Zantle recovery file."},
      {"format in capitals", tweak([](auto& e) { e.format = "ZANTLE-ENCRYPTED-RECOVERY"; }), passphrase, params},
      {"version 2", tweak([](auto& e) { e.version = 2; }), passphrase, params},
      {"salt of 15", tweak([](auto& e) { e.salt.pop_back(); }), passphrase, params},
      {"nonce of 23", tweak([](auto& e) { e.nonce.pop_back(); }), passphrase, params},
      {"ciphertext of 15", tweak([](auto& e) { e.ciphertext.resize(15); }), passphrase, params},
      {"one bit of ciphertext", tweak([](auto& e) { e.ciphertext[3] ^= 1; }), passphrase, changed},
      {"one bit of salt", tweak([](auto& e) { e.salt[0] ^= 1; }), passphrase, changed},
      {"another passphrase", good, passphrase + "!", changed},
  };
  for (const auto& c : cases) {
    auto r = open_recovery_bytes(c.file, c.pass, v);
    EXPECT_EQ(r ? "" : r.error(), c.message) << c.name;
  }
  // Sizes on disk.
  { std::ofstream(path("empty")); }
  EXPECT_EQ(read_recovery_file(path("empty"), passphrase, v).error(), "The recovery file is empty or larger than 32 MiB.");
  // The comma expression creates an empty file and yields its path, and `truncate` then extends it
  // with zero bytes to one byte above the limit.
  ASSERT_EQ(::truncate((std::ofstream(path("big")), path("big")).c_str(), kMaxRecoveryFileBytes + 1), 0);
  EXPECT_EQ(read_recovery_file(path("big"), passphrase, v).error(), "The recovery file is empty or larger than 32 MiB.");
  // At exactly the limit the size is accepted, so the refusal now comes from the content: zero
  // bytes are not JSON.
  ASSERT_EQ(::truncate(path("big").c_str(), kMaxRecoveryFileBytes), 0);
  EXPECT_EQ(read_recovery_file(path("big"), passphrase, v).error(), "This file is not a valid Zantle recovery file.");
  EXPECT_EQ(read_recovery_file("", passphrase, v).error(), "Enter the recovery file path.");
  EXPECT_EQ(read_recovery_file(path("missing"), passphrase, v).error().rfind("Could not inspect the recovery file: ", 0), 0u);
}

TEST(RecoveryRecords, ReaderRules) {
  expect_reads<RecoveryEnvelope>({
      {"four values", R"(["f",1,[],[]])", "invalid length 4, expected struct RecoveryEnvelope with 5 elements"},
      {"byte as string", R"({"format":"f","version":1,"salt":"AA","nonce":[],"ciphertext":[]})",
       "invalid type: string (2 bytes), expected a sequence"},
      {"missing nonce", R"({"format":"f","version":1,"salt":[],"ciphertext":[]})", "missing field `nonce`"},
  });
  const std::string head = R"({"version":1,"identity_id":"I","root_keypair":"K","profile":{},"contacts":[],"next_contact_id":0,)"
                           R"("device_roster":{"body":{"version":3,"identity_id":"I","revision":1,"devices":[]},"root_signature":"S"})";
  // Eleven of the thirteen values are enough in the array form, so the last two may be missing;
  // nine and ten values stop at the first absent required place. The object in the first row also
  // omits members and still reads, but `clock` is required.
  expect_reads<RecoveryPayload>({
      {"defaults", head + R"(,"clock":0,"deleted_contacts":[]})", ""},
      {"no clock", head + R"(,"deleted_contacts":[]})", "missing field `clock`"},
      {"nine values", R"([1,"I","K",{},[],0,[[3,"I",1,0,0,[]],"S"],"",""])", "invalid length 9, expected struct RecoveryPayload with 13 elements"},
      {"ten values", R"([1,"I","K",{},[],0,[[3,"I",1,0,0,[]],"S"],"","",0])", "invalid length 10, expected struct RecoveryPayload with 13 elements"},
      {"eleven values", R"([1,"I","K",{},[],0,[[3,"I",1,0,0,[]],"S"],"","",0,[]])", ""},
  });
}

TEST_F(RecoveryRecordFile, IndependentPeerOpensOursAndWritesOneWeImport) {
  if (!oracle_available()) GTEST_SKIP() << "python3-argon2 and python3-pycryptodome are not installed";
  auto bytes = build_recovery_file(payload(), passphrase, real_verifiers());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_new_recovery_file(path("ours"), *bytes));
  std::string plain;
  ASSERT_EQ(run_command("/usr/bin/python3 " + kRecoveryOracle + " open " + path("ours") + " '" + passphrase + "'", &plain), 0);
  auto expected = payload();
  expected.version = 1;
  EXPECT_EQ(plain, write_recovery_payload(expected)->str());
  // The peer seals our payload text; we import it. Without the zero byte in the associated data
  // the file does not open.
  { std::ofstream(path("payload.json"), std::ios::binary) << plain; }
  // The payload file above is already closed here, as the temporary stream ends with its
  // statement; otherwise the peer could read an incomplete file.
  ASSERT_EQ(run_command("/usr/bin/python3 " + kRecoveryOracle + " seal " + path("payload.json") + " " + path("theirs") + " '" + passphrase + "'"), 0);
  auto opened = read_recovery_file(path("theirs"), passphrase, real_verifiers());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, expected);
  // Sealing must succeed here too, so that the refusal below comes from our reader and not from a
  // failed command.
  ASSERT_EQ(run_command("/usr/bin/python3 " + kRecoveryOracle + " seal " + path("payload.json") + " " + path("nozero") + " '" + passphrase +
                "' --no-zero-byte"),
            0);
  EXPECT_EQ(read_recovery_file(path("nozero"), passphrase, real_verifiers()).error(),
            "The recovery passphrase is incorrect or the file was changed.");
}

}  // namespace
}  // namespace zantle
