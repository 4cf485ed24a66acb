// RPCError's text forms and conversions.
#include <gtest/gtest.h>

#include "brisel-core/src/rpc_processor/rpc_error.hpp"

namespace brisel {
namespace {

// Checks the texts of RPC errors and their conversions to and from API errors, in one test without
// a fixture. Tables drive the parts that go kind by kind, and each row is compared on its own, so
// a changed name or mapping points at its kind. The two directions are not inverses: a Protocol
// error becomes no_connection, while a generic API error comes back as Protocol.
TEST(RPCErrorForms, DisplayDebugAndConversions) {
  EXPECT_EQ(RPCError::network("no route").to_string(), "[RPCError: Network(no route)]");
  EXPECT_EQ(RPCError::internal("").to_string(), "[RPCError: Internal()]");
  // The debug form drops the RPCError wrapper, quotes the message and puts a backslash before each
  // quote inside it.
  EXPECT_EQ(RPCError::protocol("a \"q\"").debug_string(), "Protocol(\"a \\\"q\\\"\")");
  const std::vector<std::pair<RPCError::Kind, std::string_view>> kinds = {
      {RPCError::Kind::Unimplemented, "Unimplemented"}, {RPCError::Kind::InvalidFormat, "InvalidFormat"},
      {RPCError::Kind::Protocol, "Protocol"},           {RPCError::Kind::Internal, "Internal"},
      {RPCError::Kind::Network, "Network"},             {RPCError::Kind::TryAgain, "TryAgain"},
      {RPCError::Kind::Ignore, "Ignore"}};
  // The row number must equal the enumerator's value, so the order, from Unimplemented at 0 to
  // Ignore at 6, is fixed along with the names.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(RPCError(kinds[i].first, "m").to_string(), fmt::format("[RPCError: {}(m)]", kinds[i].second));
  }
  // Into an API error: one table for every caller, the message kept as it is.
  const std::vector<std::pair<RPCError, BriselAPIError>> to_api = {
      {RPCError::unimplemented("u"), BriselAPIError::unimplemented("u")},
      {RPCError::invalid_format("f"), BriselAPIError::no_connection("f")},
      {RPCError::protocol("p"), BriselAPIError::no_connection("p")},
      {RPCError::network("no route"), BriselAPIError::no_connection("no route")},
      {RPCError::internal(""), BriselAPIError::internal("")},
      {RPCError::try_again("t"), BriselAPIError::try_again("t")},
      {RPCError::ignore("fanout cancelled"), BriselAPIError::generic("fanout cancelled")},
  };
  // InvalidFormat, Protocol and Network all become no_connection, so the kind cannot be recovered
  // from the API error.
  for (const auto& [rpc, api] : to_api) EXPECT_EQ(rpc_error_to_api_error(rpc), api) << rpc.to_string();
  const RPCError from_api = rpc_error_from_api_error(BriselAPIError::generic("invalid size"));
  EXPECT_EQ(from_api.kind(), RPCError::Kind::Protocol);
  // The message is the API error's whole display text, not the bare "invalid size" it was made
  // from.
  EXPECT_EQ(from_api.message(), BriselAPIError::generic("invalid size").to_string());
  EXPECT_EQ(rpc_error_protocol_length_overflow("request too long").message(),
            "request too long: number too large to fit in target type");
  EXPECT_EQ(rpc_error_protocol_with_cause("invalid WS dial info", BriselAPIError::generic("x")).message(),
            "invalid WS dial info: " + BriselAPIError::generic("x").to_string());
  EXPECT_EQ(RPCError::network_from(42).to_string(), "[RPCError: Network(42)]");
}

}  // namespace
}  // namespace brisel
