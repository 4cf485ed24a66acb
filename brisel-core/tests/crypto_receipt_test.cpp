// "RCP0" receipts: sizes, construction checks, reader checks in order, tampering.
#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/receipt/receipt.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::run;

// Makes a receipt on one node and checks it on another, which gets nothing but the bytes.
// `receipt` builds the value, `sign` turns it into bytes and `read` checks those bytes and
// rebuilds the value. The tests compare the two ends or alter the bytes in between.
class ReceiptTest : public ::testing::Test {
 protected:
  crypto_test::CryptoNode maker_node;
  crypto_test::CryptoNode returner_node;
  KeyPair maker = standalone_brs0().generate_keypair();

  NodeId maker_id() const { return NodeId{maker.kind, BareNodeId(maker.value.key.view())}; }

  Receipt receipt(ByteView extra) {
    return Receipt::try_new(*maker_node.crypto, CRYPTO_KIND_BRS0, standalone_brs0().random_nonce(), maker_id(), extra).value();
  }
  Bytes sign(const Receipt& r) { return run(to_signed_data(r, *maker_node.crypto, keypair_secret_key(maker))).value(); }
  APIResult<Receipt> read(ByteView data) { return run(Receipt::from_signed_data(*returner_node.crypto, data)); }
};

TEST_F(ReceiptTest, RoundTripsAtBothSizeEnds) {
  for (std::size_t len : {0u, 1u, 1250u}) {
    const Receipt r = receipt(standalone_brs0().random_bytes(len));
    const Bytes data = sign(r);
    // The fixed part is 66 bytes before the extra data and 64 bytes of signature after it, 130
    // together.
    EXPECT_EQ(data.size(), 130 + len);
    // Read by another node with only the bytes: the maker's id comes from the receipt.
    auto back = read(data);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
  // One byte over the largest extra data. `try_new` refuses it already, before there is anything
  // to sign, and names the length of the extra data.
  EXPECT_EQ(Receipt::try_new(*maker_node.crypto, CRYPTO_KIND_BRS0, standalone_brs0().random_nonce(), maker_id(), Bytes(1251))
                .error(),
            BriselAPIError::parse_error("extra data too large for receipt", "1251"));
}

TEST_F(ReceiptTest, ConstructionChecks) {
  const Crypto& c = *maker_node.crypto;
  const Nonce nonce = standalone_brs0().random_nonce();
  struct Case {
    APIResult<Receipt> result;
    BriselAPIError error;
  };
  // Each case spoils one argument and keeps the rest valid, so the error can be traced to that
  // argument.
  const std::vector<Case> cases = {
      {Receipt::try_new(c, FourCC("XXXX"), nonce, maker_id(), {}), BriselAPIError::parse_error("unsupported crypto kind", "XXXX")},
      {Receipt::try_new(c, CRYPTO_KIND_BRS0, Nonce(Bytes(25)), maker_id(), {}),
       BriselAPIError::generic("invalid nonce length: 25 != 24")},
      {Receipt::try_new(c, CRYPTO_KIND_BRS0, nonce, NodeId{FourCC("XXXX"), maker_id().value}, {}),
       BriselAPIError::parse_error("invalid crypto kind for RCP0", "XXXX")},
      {Receipt::try_new(c, CRYPTO_KIND_BRS0, nonce, NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(33))}, {}),
       BriselAPIError::parse_error("invalid node_id length for RCP0", "33")},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(cs.result);
    EXPECT_EQ(cs.result.error(), cs.error);
  }
  // The writer refuses an oversized receipt made by hand, and a bad secret first.
  Receipt big = receipt({});
  // Resizing the field directly goes round the check in `try_new`, so the writer has to catch the
  // size itself. It reports the whole receipt: 1251 + 130 = 1381.
  big.extra_data.resize(1251);
  EXPECT_EQ(run(to_signed_data(big, c, keypair_secret_key(maker))).error(),
            BriselAPIError::parse_error("receipt too large", "1381"));
  // The receipt is still too large here, yet the secret's kind is what gets reported, which shows
  // that the secret is checked first.
  EXPECT_EQ(run(to_signed_data(big, c, SecretKey{FourCC("XXXX"), maker.value.secret})).error(),
            BriselAPIError::generic("incorrect secret key kind"));
}

TEST_F(ReceiptTest, ReaderChecksInOrder) {
  const Bytes good = sign(receipt(Bytes{1, 2, 3}));
  auto with = [&](auto edit) {
    Bytes d = good;
    edit(d);
    return d;
  };
  // One byte over the largest receipt, 1250 + 130 = 1380. The size field is set to the real length
  // (1381 is 0x565, stored as 65 05), so the mismatch check can't be what refuses it.
  Bytes too_big(1381, 0);
  std::copy_n(good.begin(), 66, too_big.begin());
  too_big[8] = static_cast<std::uint8_t>(1381 & 0xFF);
  too_big[9] = static_cast<std::uint8_t>(1381 >> 8);

  struct Case {
    std::string name;
    Bytes data;
    BriselAPIError error;
  };
  // The edited receipts keep their old signature, which no longer fits, so these errors also show
  // that the header is checked before the signature. The size case changes only the low byte: the
  // good receipt has 133 bytes, the field then says 132, and the high byte stays 0.
  const std::vector<Case> cases = {
      {"3 bytes", Bytes{'R', 'C', 'P'}, BriselAPIError::parse_error("receipt header too small", "3")},
      {"an envelope", with([](Bytes& d) { d[0] = 'E'; d[1] = 'N'; d[2] = 'V'; d[3] = '0'; }),
       BriselAPIError::parse_error("unsupported receipt version", "ENV0")},
      {"129 bytes", Bytes(good.begin(), good.begin() + 129), BriselAPIError::parse_error("receipt too small", "129")},
      {"other kind", with([](Bytes& d) { d[7] = '1'; }), BriselAPIError::parse_error("unsupported crypto kind", "BRS1")},
      {"size field 1381", too_big, BriselAPIError::parse_error("receipt size is too large", "1381")},
      {"size one off", with([&](Bytes& d) { d[8] = static_cast<std::uint8_t>(d.size() - 1); }),
       BriselAPIError::parse_error("size doesn't match receipt size",
                                   fmt::format("size={} data.len()={}", good.size() - 1, good.size()))},
  };
  for (const auto& c : cases) {
    auto r = read(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST_F(ReceiptTest, EveryAlteredByteFailsAndAlteredExtraDataNamesTheSignature) {
  const Bytes good = sign(receipt(Bytes{9, 9, 9, 9}));
  // Goes through the 130 fixed bytes and the 4 of extra data, the signature included, and changes
  // bit 6 of each in turn.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes d = good;
    d[i] ^= 0x40;
    EXPECT_FALSE(read(d)) << "byte " << i;
  }
  Bytes altered = good;
  // Byte 66 is the first byte of the extra data. No header check depends on it, so the signature
  // check is the one that fails.
  altered[66] ^= 1;
  // The signature bytes themselves are unchanged, so the error names the signature the maker
  // really wrote.
  const Signature sig{CRYPTO_KIND_BRS0, BareSignature(ByteView(altered).last(64))};
  EXPECT_EQ(read(altered).error(), BriselAPIError::parse_error("signature failure in receipt", typed_key_display(sig)));
}

}  // namespace
}  // namespace brisel
