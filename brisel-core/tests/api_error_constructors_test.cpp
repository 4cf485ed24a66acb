/*
 * Checks that the helpers which build an InvalidArgument error from a context, an argument name
 * and a value all end in the same sentence, with the value rendered as text. Each table entry
 * pairs a finished error with its expected display, and the loop compares kind and text.
 */
#include <gtest/gtest.h>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

TEST(BriselAPIErrorConstructors, InvalidArgumentRendersTheValue) {
  // Only the bytes are set; the expected text starts with BRS0, so that is the kind a default
  // NodeId carries.
  NodeId id;
  id.value.bytes = Bytes(32, 0x11);
  const std::string b64 = encode_base64url(Bytes(32, 0x11));
  struct Case {
    BriselAPIError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {api_error_invalid_argument_display("no hop node id for route hop", "crypto_kind", CRYPTO_KIND_BRS0.to_string()),
       "Invalid argument: 'no hop node id for route hop' for 'crypto_kind' with value 'BRS0'"},
      {api_error_invalid_argument_fmt("subkey out of range", "subkey", fmt::format("{}", 42)),
       "Invalid argument: 'subkey out of range' for 'subkey' with value '42'"},
      {invalid_argument_typed_key("missing node id for crypto kind", "node_id", id),
       "Invalid argument: 'missing node id for crypto kind' for 'node_id' with value 'BRS0:" + b64 + "'"},
      {api_error_invalid_argument_fmt("", "", ""), "Invalid argument: '' for '' with value ''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), BriselAPIError::Kind::InvalidArgument);
    EXPECT_EQ(c.error.to_string(), c.display);
  }
  // An int goes in and the text "7" comes out: the error keeps the rendered value, not the number.
  const auto e = api_error_invalid_argument_display("ctx", "arg", 7);
  EXPECT_EQ(e.context(), "ctx");
  EXPECT_EQ(e.argument(), "arg");
  EXPECT_EQ(e.value(), "7");
}

}  // namespace
}  // namespace brisel
