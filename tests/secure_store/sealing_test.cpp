/*
 * Compares tag derivation, record keys and sealed rows with a separate Python implementation, then
 * checks locally what makes a sealed row fail to open. A row's kind and its one or two bindings
 * are laid out as length-prefixed bytes, which serve as the associated data of the seal. Opening
 * therefore needs the same key, kind, bindings and nonce as sealing did.
 */
#include "src/secure_store/sealing.hpp"

#include <gtest/gtest.h>

#include "tests/secure_store/support.hpp"

namespace zantle::secure_store {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::key_of;
using testing::oracle;
using testing::run_command;

// The leading h keeps an empty value visible: it becomes the argument h instead of vanishing from
// the command line and shifting the rest. The byte 0x61 becomes h61.
std::string harg(ByteView b) { return "h" + hex(b); }

TEST(SecureStoreSealing, TagsAndRecordKeysMatchPythonHkdf) {
  const auto key = key_of(7);
  struct Case {
    std::string purpose;
    Bytes value;
  };
  // The first two pairs both join to eventa; others try an empty value and one of 600 bytes.
  const Case cases[] = {{"event", bytes_of("a")}, {"even", bytes_of("ta")}, {"conversation", {}},
                        {"delivery-peer", bytes_of("BRS0:ZZZ0")}, {"pending-event", Bytes(600, 0x41)}};
  for (const auto& c : cases) {
    auto tag = derive_secure_state_lookup_tag(key, c.purpose, c.value);
    ASSERT_TRUE(tag);
    std::string py;
    ASSERT_EQ(run_command(oracle("sealing_oracle.py") + " tag " + harg(key.view()) + " " + c.purpose + " " + harg(c.value), &py), 0);
    EXPECT_EQ(hex(*tag) + "\n", py) << c.purpose;
  }
  // The length prefixes keep "event"+"a" apart from "even"+"ta".
  EXPECT_NE(*derive_secure_state_lookup_tag(key, "event", "a"), *derive_secure_state_lookup_tag(key, "even", "ta"));
  EXPECT_NE(*derive_secure_state_lookup_tag(key, "event", "a"), *derive_secure_state_lookup_tag(key_of(8), "event", "a"));

  const Bytes tag32(32, 0x11);
  struct KeyCase {
    std::string kind;
    Bytes first;
    std::optional<Bytes> second;
  };
  // The second binding is absent, filled, or present but empty. The command line shows these as -,
  // h with hex digits, and h alone, so the oracle can tell absent from empty.
  const KeyCase key_cases[] = {{"messaging-owner", {}, std::nullopt},
                               {"delivery-outbox", tag32, Bytes(32, 0x22)},
                               {"mls-state", tag32, Bytes{}}};
  for (const auto& c : key_cases) {
    RowBinding b{c.kind, c.first, c.second ? std::optional<ByteView>(*c.second) : std::nullopt};
    auto rk = derive_secure_state_record_key(key, b);
    ASSERT_TRUE(rk);
    std::string py;
    ASSERT_EQ(run_command(oracle("sealing_oracle.py") + " record-key " + harg(key.view()) + " " + c.kind + " " +
                              harg(c.first) + " " + (c.second ? harg(*c.second) : "-"),
                          &py),
              0);
    EXPECT_EQ(hex(rk->view()) + "\n", py) << c.kind;
  }
}

TEST(SecureStoreSealing, SealedRowOpensInPyNaclWithTheBindingAsAssociatedData) {
  const auto key = key_of(40);
  const Bytes conv(32, 0xC1), event(32, 0xE1);
  const RowBinding b{kind::kDeliveryOutbox, conv, ByteView(event)};
  const Bytes plain = bytes_of("{\"version\":1,\"text\":\"ZZZ0 payload\"}");
  auto sealed = seal_secure_state_record(key, b, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->nonce.size(), 24u);
  // The 16 extra bytes are the authentication tag: 35 bytes of payload give 51 of ciphertext.
  EXPECT_EQ(sealed->ciphertext.size(), plain.size() + 16);
  std::string py;
  ASSERT_EQ(run_command(oracle("sealing_oracle.py") + " open " + harg(key.view()) + " delivery-outbox " + harg(conv) +
                            " " + harg(event) + " " + harg(sealed->nonce) + " " + harg(sealed->ciphertext),
                        &py),
            0);
  EXPECT_EQ(hex(plain) + "\n", py);
}

TEST(SecureStoreSealing, SealingTwiceGivesFreshNoncesThatBothOpen) {
  const auto key = key_of(1);
  const RowBinding b{kind::kMessagingOwner, {}, std::nullopt};
  const Bytes plain = bytes_of("same");
  auto a = seal_secure_state_record(key, b, plain);
  auto c = seal_secure_state_record(key, b, plain);
  ASSERT_TRUE(a && c);
  // The nonce is drawn anew on each call, so equal payloads don't give equal rows. Each nonce must
  // be stored beside its ciphertext, or the row can't be opened again.
  EXPECT_NE(a->nonce, c->nonce);
  EXPECT_NE(a->ciphertext, c->ciphertext);
  for (const auto* row : {&*a, &*c}) {
    auto opened = open_secure_state_record(key, b, row->nonce, row->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plain);
  }
  // Empty payloads and empty first bindings are allowed.
  auto empty = seal_secure_state_record(key, b, {});
  ASSERT_TRUE(empty);
  auto opened = open_secure_state_record(key, b, empty->nonce, empty->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(SecureStoreSealing, TamperedOrRebound) {
  const auto key = key_of(3);
  const Bytes t1(32, 1), t2(32, 2), zero(1, 0), none;
  const RowBinding sealed_as{kind::kMessagingOwner, none, std::nullopt};
  auto row = seal_secure_state_record(key, sealed_as, bytes_of("owner"));
  ASSERT_TRUE(row);
  auto pair = seal_secure_state_record(key, {kind::kConversationHistory, t1, ByteView(t2)}, bytes_of("x"));
  ASSERT_TRUE(pair);

  auto flipped = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    RowBinding binding;
    Bytes nonce;
    Bytes ciphertext;
    std::string_view error;
  };
  // Each case departs from a sealed row in one respect. An empty binding and one zero byte differ
  // by their length prefix, and absent and empty differ by a presence byte. A ciphertext of 15
  // bytes can't hold the 16-byte tag and gets the same error as altered data; a nonce of the wrong
  // length has its own.
  const Case cases[] = {
      {"other kind", {kind::kMlsProviderState, none, std::nullopt}, row->nonce, row->ciphertext,
       sealing_text::kAuthentication},
      {"first binding of one zero byte", {kind::kMessagingOwner, zero, std::nullopt}, row->nonce, row->ciphertext,
       sealing_text::kAuthentication},
      {"empty second binding present", {kind::kMessagingOwner, none, ByteView(none)}, row->nonce, row->ciphertext,
       sealing_text::kAuthentication},
      {"bindings swapped", {kind::kConversationHistory, t2, ByteView(t1)}, pair->nonce, pair->ciphertext,
       sealing_text::kAuthentication},
      {"nonce byte changed", sealed_as, flipped(row->nonce, 5), row->ciphertext, sealing_text::kAuthentication},
      {"ciphertext first byte changed", sealed_as, row->nonce, flipped(row->ciphertext, 0),
       sealing_text::kAuthentication},
      {"tag byte changed", sealed_as, row->nonce, flipped(row->ciphertext, row->ciphertext.size() - 1),
       sealing_text::kAuthentication},
      {"ciphertext shorter than the tag", sealed_as, row->nonce, Bytes(15, 0), sealing_text::kAuthentication},
      {"empty ciphertext", sealed_as, row->nonce, Bytes{}, sealing_text::kAuthentication},
      {"nonce of 23 bytes", sealed_as, Bytes(row->nonce.begin(), row->nonce.end() - 1), row->ciphertext,
       sealing_text::kBadNonce},
      {"nonce of 25 bytes", sealed_as, [&] { auto n = row->nonce; n.push_back(0); return n; }(), row->ciphertext,
       sealing_text::kBadNonce},
  };
  for (const auto& c : cases) {
    auto opened = open_secure_state_record(key, c.binding, c.nonce, c.ciphertext);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  // A wrong key gives the same text as a changed row, so callers can't tell the two apart.
  auto wrong_key = open_secure_state_record(key_of(4), sealed_as, row->nonce, row->ciphertext);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), sealing_text::kAuthentication);
}

TEST(SecureStoreSealing, BindingLayout) {
  const Bytes first = bytes_of("AB");
  const Bytes second = bytes_of("C");
  const auto b = secure_state_record_binding({"k", first, ByteView(second)});
  // The label is 29 characters and a NUL. Explicit lengths keep the NUL bytes, and octal escapes
  // end before A, B or C, which a hex escape would take in as digits.
  std::string expected("ZANTLE-SECURE-STATE-RECORD-V1\0", 30);
  expected += std::string("\0\0\0\0\0\0\0\1k", 9);
  expected += std::string("\0\0\0\0\0\0\0\2AB", 10);
  // The leading 1 says that a second binding follows, then come its 8-byte big-endian length and
  // its data; the whole is 30 + 9 + 10 + 10 = 59 bytes.
  expected += std::string("\1\0\0\0\0\0\0\0\1C", 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), expected);
  const auto absent = secure_state_record_binding({"k", first, std::nullopt});
  // An absent second binding leaves a single 0 byte, for 50 bytes in all.
  EXPECT_EQ(absent.size(), 30u + 9 + 10 + 1);
  EXPECT_EQ(absent.data()[absent.size() - 1], 0);
}

}  // namespace
}  // namespace zantle::secure_store
