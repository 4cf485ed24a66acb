#pragma once
// The six statement details, the routed operation a Route statement carries, and the checks the
// processor runs on a received statement before any handler sees it.
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/question.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/coders/signal_info.hpp"

namespace brisel {

inline constexpr std::size_t MAX_APP_MESSAGE_MESSAGE_LEN = 32768;
inline constexpr std::size_t MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN = 512;
inline constexpr std::size_t MAX_ROUTED_OPERATION_SIGNATURES = 3;

inline constexpr FourCC kSequencingPreferUnordered{"sqNP"};
inline constexpr FourCC kSequencingPreferOrdered{"sqPO"};
inline constexpr FourCC kSequencingEnsureOrdered{"sqEO"};

struct RPCOperationValidateDialInfo {
  DialInfo dial_info;
  Bytes receipt;
  bool redirect = false;
  // Receipt under 130 / over 1380 bytes: Internal "ValidateDialInfo receipt too short to set" /
  // "... too long to set".
  static RPCResult<RPCOperationValidateDialInfo> create(DialInfo dial_info, Bytes receipt, bool redirect);
  static RPCResult<RPCOperationValidateDialInfo> decode(const RPCReadContext& context,
                                                        rpc_schema::OperationValidateDialInfo::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationValidateDialInfo::Builder builder) const;
  friend bool operator==(const RPCOperationValidateDialInfo&, const RPCOperationValidateDialInfo&) = default;
};

struct RoutedOperation {
  // Not on the wire: a received operation takes the domain it arrived in.
  RoutingDomain origin_routing_domain = RoutingDomain::PublicInternet;
  Sequencing sequencing = Sequencing::PreferUnordered;
  std::vector<Signature> signatures;
  Nonce nonce;
  Bytes data;
  // More than 3 signatures: Protocol "too many signatures".
  static RPCResult<RoutedOperation> create(RoutingDomain origin_routing_domain, Sequencing sequencing,
                                           std::vector<Signature> signatures, Nonce nonce, Bytes data);
  // Appends one signature; with 3 already, Protocol "too many signatures".
  RPCResult<void> add_signature(Signature signature);
  static RPCResult<RoutedOperation> decode(const RPCReadContext& context, rpc_schema::RoutedOperation::Reader reader);
  RPCResult<void> encode(rpc_schema::RoutedOperation::Builder builder) const;
  friend bool operator==(const RoutedOperation&, const RoutedOperation&) = default;
};

// "RoutedOperation { origin_routing_domain: .., sequencing: .., signatures.len: 3, nonce: ..,
// data(len): 1000 }": the counts only, never the signatures or the data.
std::string debug_form(const RoutedOperation& v, bool alternate = false);

struct RPCOperationRoute {
  std::shared_ptr<const SafetyRoute> safety_route;
  RoutedOperation operation;
  static RPCResult<RPCOperationRoute> decode(const RPCReadContext& context, rpc_schema::OperationRoute::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationRoute::Builder builder) const;
  friend bool operator==(const RPCOperationRoute& a, const RPCOperationRoute& b) {
    return (a.safety_route == b.safety_route || (a.safety_route && b.safety_route && *a.safety_route == *b.safety_route)) &&
           a.operation == b.operation;
  }
};

struct RPCOperationValueChanged {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  std::uint32_t count = 0;
  std::uint64_t watch_id = 0;
  std::optional<SignedValueData> value;
  // More than 512 ranges, watch id 0, a value without ranges: Internal errors.
  static RPCResult<RPCOperationValueChanged> create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint32_t count,
                                                    std::uint64_t watch_id, std::optional<SignedValueData> value);
  static RPCResult<RPCOperationValueChanged> decode(const RPCReadContext& context,
                                                    rpc_schema::OperationValueChanged::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationValueChanged::Builder builder) const;
  friend bool operator==(const RPCOperationValueChanged&, const RPCOperationValueChanged&) = default;
};

struct RPCOperationSignal {
  SignalInfo signal_info;
  friend bool operator==(const RPCOperationSignal&, const RPCOperationSignal&) = default;
};

struct RPCOperationReturnReceipt {
  Bytes receipt;
  // Receipt under 130 / over 1380 bytes: Protocol "ReturnReceipt receipt too short to set" / "... too long to set".
  static RPCResult<RPCOperationReturnReceipt> create(Bytes receipt);
  friend bool operator==(const RPCOperationReturnReceipt&, const RPCOperationReturnReceipt&) = default;
};

struct RPCOperationAppMessage {
  Bytes message;
  // Over 32768 bytes: Internal "AppMessage message too long to set".
  static RPCResult<RPCOperationAppMessage> create(Bytes message);
  friend bool operator==(const RPCOperationAppMessage&, const RPCOperationAppMessage&) = default;
};

// In-memory order (the order of the kind names); the wire discriminants differ.
struct RPCStatementDetail {
  std::variant<RPCOperationValidateDialInfo, RPCOperationRoute, RPCOperationValueChanged, RPCOperationSignal,
               RPCOperationReturnReceipt, RPCOperationAppMessage>
      value;
  static RPCResult<RPCStatementDetail> decode(const RPCReadContext& context, rpc_schema::Statement::Reader statement);
  RPCResult<void> encode(rpc_schema::Statement::Builder statement) const;
  friend bool operator==(const RPCStatementDetail&, const RPCStatementDetail&) = default;
};

struct RPCStatement {
  RPCStatementDetail detail;
  // ValueChanged ids and subkeys, and a Signal's own checks.
  RPCResult<void> validate() const;
  friend bool operator==(const RPCStatement&, const RPCStatement&) = default;
};

}  // namespace brisel
