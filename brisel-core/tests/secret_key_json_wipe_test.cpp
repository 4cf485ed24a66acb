// Secret keys and key pairs pass through the JSON layer and their text forms without leaving a
// copy in freed memory: not the secret's bytes, not its base64url text. Also the decoder's partial
// output on a refused text, a local record row carrying an operation signer, and an opened HPKE
// blob's plaintext and key on their way through.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-core/src/crypto/hpke_blob.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"
#include "brisel-core/tests/record_store/record_store_test_support.hpp"
#include "brisel-tools/src/json/json_values.hpp"
#include "brisel-tools/src/secret.hpp"
#include "freed_memory_scan.hpp"
#include "brisel-core/tests/secret_scan_patterns.hpp"

namespace brisel {
namespace {

using test::FreedMemoryScan;

Bytes secret_bytes(std::uint8_t seed) { return test::secret_bytes(seed, 41); }
using test::patterns_of;

KeyPair pair_of(const Bytes& secret) {
  return make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x11)), BareSecretKey(secret));
}

// A document with the secret member between others, so the writer grows after the secret is in.
template <class T>
SecretString write_document(const T& value) {
  json::Writer w;
  w.begin_object();
  w.key("before");
  w.string("some text before the secret");
  w.key("secret");
  write_json(w, value);
  w.key("after");
  w.begin_array();
  for (std::uint64_t i = 0; i < 200; ++i) w.uint(i * 1000003);
  w.end_array();
  w.end_object();
  return w.take_secret();
}

template <class T>
T read_document(std::string_view text) {
  json::Reader r(text);
  T value{};
  EXPECT_TRUE(r.begin_object_or_fail("map"));
  std::string key;
  while (r.object_next_key(key)) {
    if (key == "secret") read_json(r, value);
    else r.skip_value();
  }
  r.expect_end();
  EXPECT_FALSE(r.failed()) << r.error().to_string();
  return value;
}

// `text`: the value's expected text, made before the scan (its temporaries hold the secret).
template <class T>
void expect_round_trip_leaves_nothing(const T& value, const Bytes& secret, std::string text) {
  std::string needle = "\"secret\":\"" + text + "\"";
  secure_wipe(text.data(), text.size());
  {
    FreedMemoryScan scan(patterns_of(secret));
    {
      const SecretString doc = write_document(value);
      EXPECT_NE(doc.view().find(needle), std::string_view::npos);
      const T back = read_document<T>(doc.view());
      EXPECT_TRUE(back == value);
    }
    EXPECT_EQ(scan.found(), std::vector<std::string>{});
  }
  secure_wipe(needle.data(), needle.size());
}

TEST(SecretKeyJsonWipe, WrittenAndReadSecretsLeaveNoCopy) {
  {
    const Bytes secret = secret_bytes(3);
    const KeyPair pair = pair_of(secret);
    expect_round_trip_leaves_nothing(pair, secret, std::string(key_pair_display(pair).view()));
  }
  {
    const Bytes secret = secret_bytes(5);
    const SecretKey key{CRYPTO_KIND_BRS0, BareSecretKey(secret)};
    expect_round_trip_leaves_nothing(key, secret, typed_key_display(key));
  }
  {
    const Bytes secret = secret_bytes(7);
    const BareSecretKey bare(secret);
    expect_round_trip_leaves_nothing(bare, secret, encode_base64url(secret));
  }
}

// The text forms build no temporaries: once the caller wipes what it was handed, nothing is left.
// The key pair texts are not wiped here: they must wipe themselves when they go.
TEST(SecretKeyJsonWipe, TextFormsLeaveOnlyTheReturnedText) {
  const Bytes secret = secret_bytes(9);
  const KeyPair pair = pair_of(secret);
  FreedMemoryScan scan(patterns_of(secret));
  {
    const auto display_text = key_pair_display(pair);
    const std::string_view display = key_text_view(display_text);
    const auto bare = fmt_bare_keypair(pair.value);
    std::string typed = typed_key_display(keypair_secret_key(pair));
    // Compared as views: concatenations would leave copies of their own.
    const std::string_view bare_view = key_text_view(bare);
    EXPECT_EQ(display.substr(5), bare_view);
    EXPECT_EQ(std::string_view(typed).substr(5), bare_view.substr(bare_view.find(':') + 1));
    EXPECT_EQ(key_pair_secret_text(pair).view(), display);
    auto parsed = parse_key_pair(display);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, pair);
    secure_wipe(typed.data(), typed.size());
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
}

// A key text whose last character does not decode: what was decoded before it is wiped, and the
// refusal names no part of the key.
TEST(SecretKeyJsonWipe, RefusedKeyTextLeavesNoPartialKey) {
  const Bytes secret = secret_bytes(13);
  std::string text = "\"BRS0:" + encode_base64url(Bytes(32, 0x11)) + ":" + encode_base64url(secret);
  text.back() = '!';
  text += '"';
  std::vector<FreedMemoryScan::Pattern> patterns = {{"decoded part", Bytes(secret.begin(), secret.begin() + 24)}};
  FreedMemoryScan scan(std::move(patterns));
  {
    auto res = read_keypair_json(text);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "Generic: failed to decode");
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
  secure_wipe(text.data(), text.size());
}

// A local record's row carries its operation signer's key pair; writing the row and reading it
// back keep it out of freed memory, the row included once it is dropped.
TEST(SecretKeyJsonWipe, RecordRowWithSignerWritesAndReadsWithoutCopies) {
  const Bytes secret = secret_bytes(17);
  auto record = rs_test::new_record<LocalRecordDetail>(2);
  record.detail.transaction_membership =
      TransactionMembership{{rs_test::record_key(1), rs_test::record_key(2)}, pair_of(secret)};
  const std::string needle = encode_base64url(secret);
  FreedMemoryScan scan(patterns_of(secret));
  {
    const SecretString row = write_record_document(record);
    EXPECT_NE(row.view().find(needle), std::string_view::npos);
    auto back = read_local_record_document(row.view());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ASSERT_TRUE(back->detail.transaction_membership.has_value());
    EXPECT_EQ(back->detail.transaction_membership->operation_signer, pair_of(secret));
  }
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
}

// Opening a blob: the decapsulation key and the plaintext reach freed memory only through the
// returned buffer, which is the caller's.
TEST(SecretKeyJsonWipe, OpenedBlobLeavesOnlyTheReturnedPlaintext) {
  const KeyPair pair = hpke_derive_keypair(secret_bytes(21));
  const Bytes plaintext = secret_bytes(23);
  const Bytes info = hpke_blob_info(CRYPTO_KIND_BRS0);
  auto sealed = hpke_seal(pair.value.key.view(), info, {}, plaintext);
  ASSERT_TRUE(sealed);
  std::vector<FreedMemoryScan::Pattern> patterns = {{"plaintext", plaintext},
                                                    {"hpke secret", Bytes(pair.value.secret.bytes)}};
  FreedMemoryScan scan(std::move(patterns));
  auto opened = hpke_open(pair.value.secret.view(), info, sealed->first, sealed->second, {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
  EXPECT_EQ(scan.found(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brisel
