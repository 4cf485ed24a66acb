// Device links (prefixed pairing links and legacy grants) and snapshot manifests.
#include <gtest/gtest.h>

#include "src/records/device_link.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// The fixtures are compact JSON in the key order the writer emits, because the tests compare
// rewritten text byte for byte. kGrant splices this credential and the roster in, so both must be
// defined above it: globals in one source file are initialised from top to bottom.
const std::string kDeviceLinkCred =
    R"({"body":{"version":2,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:NEW0","device_public_key":"BRS0:NEW0","encryption_public_key":"ENC","issued_at_unix":12},"root_signature":"S"})";
const std::string kDeviceLinkRoster = R"({"body":{"version":3,"identity_id":"BRS0:ZZZ0","revision":4,"devices":[]},"root_signature":"S"})";
const std::string kGrant = R"({"body":{"version":4,"identity_id":"BRS0:ZZZ0","invitation_challenge":"CH","request_nonce":"RN",)"
                           R"("device_id":"BRS0:NEW0","credential":)" + kDeviceLinkCred + R"(,"roster":)" + kDeviceLinkRoster +
                           R"(,"issued_at_unix":12,"expires_at_unix":310},"root_signature":"S"})";
// The snapshot names BRS0:OLD0 and the grant BRS0:NEW0, so a device id read back from the snapshot
// cannot have come from the grant.
const std::string kSnapshot =
    R"({"format":"f","version":1,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:OLD0","sync_epoch":1,"sequence":2,"nonce":"N","ciphertext":"C"})";

// The link text as the system's base64 tool writes it (padding stripped).
std::string link_text(const std::string& json) {
  return "ZANTLE-LINK-1:" + run_python("import base64,sys; sys.stdout.write(base64.urlsafe_b64encode(sys.stdin.buffer.read()).decode().rstrip(\"=\"))",
                                       json);
}

// An accepted link gives the empty string, which lets one text column in the table stand for both
// success and the exact error.
std::string outcome(std::string_view text) {
  auto r = decode_device_link(text);
  return r ? "" : r.error();
}

TEST(DeviceLink, ReadingTable) {
  const std::string link = R"({"version":1,"grant":)" + kGrant + R"(,"bootstrap_snapshot":)" + kSnapshot + "}";
  auto ok = decode_device_link(link_text(link));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(ok->bootstrap_snapshot);
  EXPECT_EQ(ok->bootstrap_snapshot->device_id, "BRS0:OLD0");
  EXPECT_EQ(compact(*ok), link);
  EXPECT_EQ(python_compact(link), link);

  // A missing bootstrap_snapshot and an explicit null both decode to an empty optional.
  auto bare = decode_device_link(link_text(R"({"version":1,"grant":)" + kGrant + "}"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->bootstrap_snapshot);
  auto null_snapshot = decode_device_link(link_text(R"({"version":1,"grant":)" + kGrant + R"(,"bootstrap_snapshot":null})"));
  ASSERT_TRUE(null_snapshot);
  EXPECT_FALSE(null_snapshot->bootstrap_snapshot);

  // Text without the prefix is read as a bare grant in plain JSON and wrapped as a link of version
  // 1, although the grant's own body says version 4.
  auto legacy = decode_device_link(kGrant);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->version, 1);
  EXPECT_FALSE(legacy->bootstrap_snapshot);

  const std::string good = link_text(link);
  // 14 is the length of the prefix "ZANTLE-LINK-1:"; the size rows in the table subtract the same
  // number.
  const std::string payload = good.substr(14);
  std::string tail_bits = good;
  // The payload's length leaves unused low bits in its last character; set them.
  {
    // Unpadded base64 with a remainder of 2 has four unused bits in its last character, and a
    // remainder of 3 has two. A remainder of 0 has none, so changing a fixture's length can trip
    // this assertion.
    const std::size_t rem = payload.size() % 4;
    ASSERT_NE(rem, 0u) << "fixture must leave trailing bits";
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t v = kAlphabet.find(tail_bits.back());
    // The encoder leaves the unused bits zero, so v is even and this picks the next character, as
    // A (0) becomes B (1). The table expects this second spelling of the same bytes to be refused.
    tail_bits.back() = kAlphabet[v | 1];
  }
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Both size rows count the prefix: 14 + 245746 is 245760, which passes the size check, decodes
  // to zero bytes and fails as JSON, while one more character fails on size. The padding row
  // appends what standard base64 would use, two signs for a remainder of 2. The prefix is
  // case-sensitive, so its lower-case form falls through to the legacy reader.
  const Case cases[] = {
      {"valid", good, ""},
      {"empty", "", "The device link is empty or too large."},
      {"padding", good + (payload.size() % 4 == 2 ? "==" : "="), "The device link encoding is invalid."},
      {"plus", "ZANTLE-LINK-1:ab+c", "The device link encoding is invalid."},
      {"slash", "ZANTLE-LINK-1:ab/c", "The device link encoding is invalid."},
      {"tail bits", tail_bits, "The device link encoding is invalid."},
      {"version 2", link_text(R"({"version":2,"grant":)" + kGrant + "}"), "The device link version is unsupported."},
      {"fourth key", link_text(R"({"version":1,"grant":)" + kGrant + R"(,"bootstrap_snapshot":null,"x":1})"),
       "The device link fields are malformed or unsupported."},
      {"lower-case prefix", "zantle-link-1:" + payload, "The legacy public grant is malformed."},
      {"245,760 bytes", "ZANTLE-LINK-1:" + std::string(245760 - 14, 'A'), "The device link fields are malformed or unsupported."},
      {"245,761 bytes", "ZANTLE-LINK-1:" + std::string(245761 - 14, 'A'), "The device link is empty or too large."},
      {"junk", "hello", "The legacy public grant is malformed."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.name;
  PairingLink v2{2, {}, std::nullopt};
  EXPECT_EQ(check_device_link_version(v2).error(), "The device link version is unsupported.");
}

// The hash bytes are multiples of 7 from 0 to 217, so they fit in a byte. The edits below rely on
// the hash being the last field and starting with 0.
std::string manifest(std::uint32_t length, unsigned chunks, const std::string& extra = "") {
  std::string sha = "[";
  for (int i = 0; i < 32; ++i) sha += (i ? "," : "") + std::to_string(i * 7);
  sha += "]";
  return R"({"format":"zantle-snapshot-manifest","version":1,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:OLD0",)"
         R"("sync_epoch":3,"sequence":4,"bank":1,"chunk_count":)" +
         std::to_string(chunks) + R"(,"length":)" + std::to_string(length) + R"(,"sha256":)" + sha + extra + "}";
}

// Reading comes first, so a "malformed" error means the JSON shape failed and an "invalid" one
// means it was read but broke a rule. The final argument 1 is the expected bank.
std::string manifest_outcome(const std::string& text) {
  auto m = read_snapshot_manifest(text);
  if (!m) return m.error();
  auto ok = validate_snapshot_manifest(*m, "BRS0:ZZZ0", "BRS0:OLD0", 1);
  return ok ? "" : ok.error();
}

TEST(SnapshotManifest, ShapesAndValidity) {
  const std::string text = manifest(30000, 1);
  auto m = read_snapshot_manifest(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(compact(*m), text);
  EXPECT_EQ(python_compact(text), text);
  const char* kInvalid = "The device snapshot manifest is invalid.";
  const char* kMalformed = "The device snapshot manifest is malformed.";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  std::string upper = manifest(1, 1);
  upper.replace(upper.find("zantle-snapshot-manifest"), 6, "ZANTLE");
  std::string seq0 = manifest(1, 1);
  seq0.replace(seq0.find(R"("sequence":4)"), 12, R"("sequence":0)");
  std::string epoch0 = manifest(1, 1);
  epoch0.replace(epoch0.find(R"("sync_epoch":3)"), 14, R"("sync_epoch":0)");
  std::string bank0 = manifest(1, 1);
  bank0.replace(bank0.find(R"("bank":1)"), 8, R"("bank":0)");
  std::string hex = manifest(1, 1);
  // This edit runs to the end of the text, so the replacement brings its own closing brace.
  hex.replace(hex.find(R"("sha256":[)"), std::string::npos, R"("sha256":"00ff"})");
  std::string b256 = manifest(1, 1);
  b256.replace(b256.find(R"("sha256":[0)"), 11, R"("sha256":[256)");
  std::string short_sha = manifest(1, 1);
  short_sha.replace(short_sha.find(R"("sha256":[0,)"), 12, R"("sha256":[)");
  std::string long_sha = manifest(1, 1);
  long_sha.replace(long_sha.find(R"("sha256":[0,)"), 12, R"("sha256":[0,0,)");
  // In the accepted rows chunk_count is length divided by 30000, rounded up: 30001 takes 2 and
  // 450000 takes 15. A length of 450001 is refused with either count. Bank 0 fails here because
  // manifest_outcome asks for bank 1; it is a proper bank elsewhere, as next_snapshot_bank shows.
  const Case cases[] = {
      {"30000 in 1", manifest(30000, 1), ""},
      {"30001 in 1", manifest(30001, 1), kInvalid},
      {"30001 in 2", manifest(30001, 2), ""},
      {"450000 in 15", manifest(450000, 15), ""},
      {"450001 in 16", manifest(450001, 16), kInvalid},
      {"450001 in 15", manifest(450001, 15), kInvalid},
      {"length 0", manifest(0, 0), kInvalid},
      {"upper-case format", upper, kInvalid},
      {"sequence 0", seq0, kInvalid},
      {"epoch 0", epoch0, kInvalid},
      {"other bank", bank0, kInvalid},
      {"sha as hex text", hex, kMalformed},
      {"sha element 256", b256, kMalformed},
      {"31 bytes", short_sha, kMalformed},
      {"33 bytes", long_sha, kMalformed},
      {"extra key", manifest(1, 1, R"(,"x":1)"), kMalformed},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_outcome(c.text), c.error) << c.name;
  EXPECT_EQ(refusal<SnapshotManifest>(short_sha), "invalid length 31, expected an array of length 32");
  EXPECT_EQ(refusal<SnapshotManifest>("[\"f\",1]"), "invalid length 2, expected struct SnapshotManifest with 10 elements");
  EXPECT_EQ(refusal<PairingLink>("[1]"), "invalid length 1, expected struct PairingLink with 3 elements");

  EXPECT_EQ(next_snapshot_bank(nullptr), 0);
  EXPECT_EQ(next_snapshot_bank(&*m), 0);
  // The stored pair is epoch 3, sequence 4. An equal pair is not newer, and a higher epoch wins
  // even with a lower sequence, as 4 and 1 do.
  EXPECT_TRUE(snapshot_is_newer(&*m, 3, 5));
  EXPECT_FALSE(snapshot_is_newer(&*m, 3, 4));
  EXPECT_TRUE(snapshot_is_newer(&*m, 4, 1));
  EXPECT_TRUE(snapshot_is_newer(nullptr, 1, 1));
}

}  // namespace
}  // namespace zantle
