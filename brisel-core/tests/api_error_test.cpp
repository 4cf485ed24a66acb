/*
 * Pins down the text that errors and keys turn into. One test runs a table of errors through
 * display form, diagnostic form and log level; the second feeds the base64url decoder malformed
 * and valid text; the third covers typed keys, from parsing to sorting. The tests share no state.
 */
#include <gtest/gtest.h>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

OpaqueRecordKey sample_key() {
  OpaqueRecordKey k;
  k.value.bytes = Bytes(32, 0xAB);
  return k;
}

TEST(BriselAPIError, DisplayAndDiagnosticForms) {
  struct Case {
    BriselAPIError error;
    std::string display;
    std::string debug;
    LogLevel level;
  };
  // The display form shows the key with its kind in front, the diagnostic form only the bare
  // base64url inside OpaqueRecordKey(...), so both expected texts are built from this one string.
  const std::string b64 = encode_base64url(Bytes(32, 0xAB));
  const std::vector<Case> cases = {
      {BriselAPIError::not_initialized(), "Not initialized", "NotInitialized", LogLevel::Error},
      {BriselAPIError::already_initialized(), "Already initialized", "AlreadyInitialized", LogLevel::Error},
      {BriselAPIError::timeout(), "Timeout", "Timeout", LogLevel::Debug},
      {BriselAPIError::invalid_target("t"), "Invalid target: t", "InvalidTarget { message: \"t\" }", LogLevel::Error},
      {BriselAPIError::shutdown(), "Shutdown", "Shutdown", LogLevel::Error},
      {BriselAPIError::internal("i"), "Internal: i", "Internal { message: \"i\" }", LogLevel::Error},
      {BriselAPIError::unimplemented("u"), "Unimplemented: u", "Unimplemented { message: \"u\" }", LogLevel::Warn},
      {BriselAPIError::try_again("busy"), "TryAgain: busy", "TryAgain { message: \"busy\" }", LogLevel::Debug},
      {BriselAPIError::invalid_argument("must have at least one subkey", "o_cnt", "0"),
       "Invalid argument: 'must have at least one subkey' for 'o_cnt' with value '0'",
       "InvalidArgument { context: \"must have at least one subkey\", argument: \"o_cnt\", value: \"0\" }",
       LogLevel::Error},
      {BriselAPIError::missing_argument("ctx", "arg"), "Missing argument: 'ctx' for 'arg'",
       "MissingArgument { context: \"ctx\", argument: \"arg\" }", LogLevel::Error},
      {BriselAPIError::parse_error("bad \"q\"", "v"), "Parse error: 'bad \"q\"' with value 'v'",
       "ParseError { message: \"bad \\\"q\\\"\", value: \"v\" }", LogLevel::Error},
      {BriselAPIError::key_not_found(sample_key()), "Key not found: BRS0:" + b64,
       "KeyNotFound { key: OpaqueRecordKey(" + b64 + ") }", LogLevel::Warn},
      {BriselAPIError::no_connection("x"), "No connection: x", "NoConnection { message: \"x\" }", LogLevel::Warn},
      {BriselAPIError::transaction_not_found("t"), "Transaction not found: t",
       "TransactionNotFound { message: \"t\" }", LogLevel::Debug},
      {BriselAPIError::generic("g"), "Generic: g", "Generic { message: \"g\" }", LogLevel::Error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.log_level(), c.level) << c.display;
    // Formatting through fmt has to give the display form, never the diagnostic one.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(Base64Url, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  // Two characters carry 12 bits, of which one byte uses 8. In "AB" the B is 1, so the four bits
  // left over are 0001 and the text is refused, while "AA" leaves zeros. Lengths of 1 and 5 leave
  // a lone character, too few bits for a byte, so "AA AA" already fails on its length, before its
  // space matters. "A+A_" has a valid length and fails on the plus sign, which belongs to the
  // ordinary base64 alphabet.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"AA", true, ""},
      {"AB", false, "Generic: failed to decode"},  // non-zero unused bits
      {"A", false, "Generic: failed to get decode length"},
      {"AA==", false, "Generic: failed to decode"},
      {"AA AA", false, "Generic: failed to get decode length"},
      {"A+A_", false, "Generic: failed to decode"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64url(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Round trips for lengths 0 to 255 cover all three remainders of a length divided by 3, and so
  // each form of the last group.
  for (std::size_t n = 0; n < all.size(); ++n) {
    ByteView v(all.data(), n);
    auto back = decode_base64url(encode_base64url(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes(v.begin(), v.end()));
  }
  // 32 bytes are 256 bits, which need 43 characters of 6 bits; padding would make it 44.
  EXPECT_EQ(encode_base64url(Bytes(32, 0)).size(), 43u);
}

TEST(TypedKeys, TextFormAndOrder) {
  // A, A, E, C stand for 0, 0, 4, 2; their 24 bits regroup into the bytes 0, 1, 2.
  auto parsed = typed_from_text<PublicKey>("ABCD:AAEC");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, CryptoKind("ABCD"));
  EXPECT_EQ(parsed->value.bytes, (Bytes{0, 1, 2}));
  // Text without a kind is read as BRS0, and displaying it writes the kind out.
  auto bare = typed_from_text<PublicKey>("AAEC");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, CRYPTO_KIND_BRS0);
  EXPECT_EQ(typed_key_display(*bare), "BRS0:AAEC");
  // BRS0 sorts before any other kind; same kind by bytes, prefix first.
  PublicKey other{CryptoKind("AAAA"), BarePublicKey(Bytes{0})};
  // Plain byte order would put the other key first, by kind (A before B) and by value (0 before
  // 0xff), so the first comparison below holds only because of the special rank of BRS0.
  PublicKey brs0{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{0xff})};
  PublicKey brs0_prefix{CRYPTO_KIND_BRS0, BarePublicKey(Bytes{0xff, 0})};
  EXPECT_LT(brs0, other);
  EXPECT_LT(brs0, brs0_prefix);
  // 0xff is not valid UTF-8, so it is shown as the replacement character U+FFFD, whose bytes are
  // EF BF BD.
  EXPECT_EQ(CryptoKind(std::array<std::uint8_t, 4>{'B', 0xff, 'S', '0'}).to_string(), "B\xEF\xBF\xBDS0");
}

}  // namespace
}  // namespace brisel
