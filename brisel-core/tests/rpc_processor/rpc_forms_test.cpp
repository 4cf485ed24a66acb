// The relay kind's wire codes, the published node-info stamp an operation notes, and the printable forms of the operation records: fields under
// their names, details by kind name only, payloads never printed.
#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/rpc_send.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace brisel {
namespace {

TEST(RpcRelayKind, WireCodesDecodeToTheirKindAndAnyOtherIsIgnored) {
  struct Case {
    std::uint32_t code;
    std::optional<RelayKind> kind;
  };
  const Case cases[] = {
      {1919633730u, RelayKind::Inbound},   // "rkIB"
      {1919635266u, RelayKind::Outbound},  // "rkOB"
      {0u, std::nullopt},
      {0x726B4943u, std::nullopt},  // one above Inbound
      {0x42496B72u, std::nullopt},  // Inbound's bytes reversed
      {0xFFFFFFFFu, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = decode_relay_kind(c.code);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.kind);
      EXPECT_EQ(encode_relay_kind(*c.kind), c.code);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), RPCError::Kind::Ignore);
      EXPECT_EQ(r.error().message(), "unsupported relay kind");
    }
  }
}

RPCOperation operation(RPCOperationKind kind, SenderPeerInfo spi = {}) {
  RPCOperation op;
  op.op_id = 77;
  op.sender_peer_info = std::move(spi);
  op.kind = std::move(kind);
  return op;
}

TEST(RpcOperationForms, RecordsListTheirFieldsAndDetailsByName) {
  const RPCOperation question =
      operation(RPCOperationKind{RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}}},
                SenderPeerInfo{nullptr, 1234});
  EXPECT_EQ(debug_form(question),
            "RPCOperation { op_id: 77, sender_peer_info: SenderPeerInfo { opt_peer_info: None, target_node_info_ts: "
            "1234 }, kind: Question(RPCQuestion { respond_to: Sender, detail: StatusQ }) }");
  EXPECT_EQ(debug_form(question, true),
            "RPCOperation {\n"
            "    op_id: 77,\n"
            "    sender_peer_info: SenderPeerInfo {\n"
            "        opt_peer_info: None,\n"
            "        target_node_info_ts: 1234,\n"
            "    },\n"
            "    kind: Question(\n"
            "        RPCQuestion {\n"
            "            respond_to: Sender,\n"
            "            detail: StatusQ,\n"
            "        },\n"
            "    ),\n"
            "}");
  EXPECT_EQ(debug_form(RPCAnswer{RPCAnswerDetail{RPCOperationFindNodeA{}}}), "RPCAnswer { detail: FindNodeA }");
  EXPECT_EQ(debug_form(RPCOperationKind{RPCAnswer{RPCAnswerDetail{RPCOperationStatusA{}}}}),
            "Answer(RPCAnswer { detail: StatusA })");
}

TEST(RpcOperationForms, PayloadsStayOutAndRoutesShowTheirKey) {
  // An application message's bytes are not printed, in either form.
  const Bytes secret_text = Bytes{'Z', 'Z', 'Z', '0', '-', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  auto app = RPCOperationAppMessage::create(secret_text);
  ASSERT_TRUE(app.has_value());
  const RPCStatement statement{RPCStatementDetail{std::move(*app)}};
  EXPECT_EQ(debug_form(statement), "RPCStatement { detail: AppMessage }");
  const std::string op_form = debug_form(operation(RPCOperationKind{statement}), true);
  EXPECT_EQ(op_form.find("ZZZ0"), std::string::npos) << op_form;
  EXPECT_EQ(op_form.find("5a5a5a30"), std::string::npos) << op_form;

  // Asked for by itself, a payload prints its length and at most its first 64 bytes, "..." marking
  // a longer one; bytes that are not all printable come out in lower-case hex.
  Bytes binary(100);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
  std::string hex64;
  for (std::size_t i = 0; i < 64; ++i) hex64 += fmt::format("{:02x}", i);
  EXPECT_EQ(debug_form(*RPCOperationAppCallQ::create(binary)),
            "RPCOperationAppCallQ { message(len): 100, message: \"" + hex64 + "...\" }");
  EXPECT_EQ(debug_form(RPCOperationAppMessage{secret_text}),
            "RPCOperationAppMessage { message(len): 12, message: \"ZZZ0-payload\" }");
  EXPECT_EQ(debug_form(RPCOperationAppCallA{Bytes(binary.begin(), binary.begin() + 64)}),
            "RPCOperationAppCallA { message(len): 64, message: \"" + hex64 + "\" }");
  EXPECT_EQ(debug_form(RPCOperationAppCallA{Bytes(binary.begin(), binary.begin() + 65)}),
            "RPCOperationAppCallA { message(len): 65, message: \"" + hex64 + "...\" }");

  // A reply through a private route names the route.
  auto route = std::make_shared<const PrivateRoute>(
      PrivateRoute{PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x11))}, PrivateRouteEmpty{}});
  const RespondTo respond_to{route};
  EXPECT_EQ(debug_form(respond_to), "PrivateRoute(" + debug_form(*route) + ")");
  EXPECT_EQ(debug_form(RPCQuestion{respond_to, RPCQuestionDetail{RPCOperationStatusQ{}}}),
            "RPCQuestion { respond_to: PrivateRoute(" + debug_form(*route) + "), detail: StatusQ }");
}

}  // namespace
}  // namespace brisel
