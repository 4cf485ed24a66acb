@0xfd18e3bf91bc872e;
# The RPC wire schema. Field ordinals decide the layout: capnp fills holes by ordinal, so moving a
# field moves bytes. No field has a default: the coders write the none-values themselves
# (4294967295 for an absent 32-bit value, 0 for an absent 64-bit id). Four-character codes are
# UInt32 values holding the characters read big-endian. A ValueData travels as Data inside
# SignedValueData; its struct is declared once, in value_data.capnp.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("brisel::rpc_schema");

struct TypedKey { kind @0 :UInt32; value @1 :Data; }
struct BareValue { value @0 :Data; }
struct SubkeyRange { start @0 :UInt32; end @1 :UInt32; }
struct NodeStatus {}

struct SignedValueData { valueData @0 :Data; signature @1 :TypedKey; }
struct SignedValueDescriptor { owner @0 :TypedKey; schemaData @1 :Data; signature @2 :TypedKey; }

struct AddressIPV4 { addr @0 :UInt32; }
struct AddressIPV6 { addr0 @0 :UInt32; addr1 @1 :UInt32; addr2 @2 :UInt32; addr3 @3 :UInt32; }
# value: AddressIPV4 or AddressIPV6, chosen by type ("ipV4" / "ipV6").
struct Address { type @0 :UInt32; value @1 :AnyStruct; }
struct SocketAddress { port @0 :UInt16; address @1 :Address; }
struct SenderInfo { socketAddress @0 :SocketAddress; }

struct DialInfoUDP { socketAddress @0 :SocketAddress; }
struct DialInfoTCP { socketAddress @0 :SocketAddress; }
# request: the whole URL, "ws://" followed by the request.
struct DialInfoWS { socketAddress @0 :SocketAddress; request @1 :Text; }
# body: DialInfoUDP, DialInfoTCP or DialInfoWS, chosen by protocol ("pUDP", "pTCP", "p_WS").
struct DialInfo { protocol @0 :UInt32; body @1 :AnyStruct; }
struct DialInfoDetail { class @0 :UInt32; dialInfo @1 :DialInfo; }

# nodeInfoMessage: a whole serialized message whose root is a NodeInfo.
struct PeerInfo { nodeInfoMessage @0 :Data; signatures @1 :List(TypedKey); }
struct CryptoInfo { kind @0 :UInt32; publicKey @1 :BareValue; }
struct RelayInfo {
  timestamp @0 :UInt64;
  nodeIds @1 :List(TypedKey);
  outboundProtocols @2 :List(UInt32);
  addressTypes @3 :List(UInt32);
  dialInfoDetailList @4 :List(DialInfoDetail);
  relayKind @5 :UInt32;
}
struct NodeInfo {
  timestamp @0 :UInt64;
  envelopeSupport @1 :List(UInt32);
  cryptoInfoList @2 :List(CryptoInfo);
  capabilities @3 :List(UInt32);
  outboundProtocols @4 :List(UInt32);
  addressTypes @5 :List(UInt32);
  dialInfoDetailList @6 :List(DialInfoDetail);
  relayInfoList @7 :List(RelayInfo);
}

struct RouteHopData { nonce @0 :BareValue; blob @1 :Data; }
struct RouteHop {
  node :union { nodeId @0 :TypedKey; peerInfo @1 :PeerInfo; }
  nextHop @2 :RouteHopData;
}
struct PrivateRoute {
  publicKey @0 :TypedKey;
  hops :union { firstHop @1 :RouteHop; data @2 :RouteHopData; empty @3 :Void; }
}
struct SafetyRoute {
  publicKey @0 :TypedKey;
  hops :union { data @1 :RouteHopData; private @2 :PrivateRoute; }
}

struct SignalInfoHolePunch { receipt @0 :Data; peerInfo @1 :PeerInfo; dialInfo @2 :DialInfo; }
struct SignalInfoReverseConnect { receipt @0 :Data; peerInfo @1 :PeerInfo; }
struct SignalInfo {
  union { holePunch @0 :SignalInfoHolePunch; reverseConnect @1 :SignalInfoReverseConnect; }
}

enum DHTTransactCommand { end @0; commit @1; rollback @2; get @3; set @4; }

struct OperationStatusQ { nodeStatus @0 :NodeStatus; }
struct OperationFindNodeQ { nodeId @0 :TypedKey; capabilities @1 :List(UInt32); }
struct OperationAppCallQ { message @0 :Data; }
struct OperationGetValueQ { key @0 :TypedKey; subkey @1 :UInt32; wantDescriptor @2 :Bool; }
struct OperationSetValueQ {
  key @0 :TypedKey; subkey @1 :UInt32; value @2 :SignedValueData; descriptor @3 :SignedValueDescriptor;
}
struct OperationWatchValueQ {
  key @0 :TypedKey; subkeys @1 :List(SubkeyRange); duration @2 :UInt64; count @3 :UInt32; watchId @4 :UInt64;
}
struct OperationInspectValueQ { key @0 :TypedKey; subkeys @1 :List(SubkeyRange); wantDescriptor @2 :Bool; }
struct OperationTransactBeginQ {
  key @0 :TypedKey; descriptor @1 :SignedValueDescriptor; wantDescriptor @2 :Bool;
}
struct OperationTransactCommandQ {
  key @0 :TypedKey; transactionId @1 :UInt64; command @2 :DHTTransactCommand;
  seqs @3 :List(UInt32); subkey @4 :UInt32; value @5 :SignedValueData;
}

struct OperationStatusA { nodeStatus @0 :NodeStatus; senderInfo @1 :SenderInfo; }
struct OperationFindNodeA { peers @0 :List(PeerInfo); }
struct OperationAppCallA { message @0 :Data; }
struct OperationGetValueA {
  accepted @0 :Bool; value @1 :SignedValueData; peers @2 :List(PeerInfo); descriptor @3 :SignedValueDescriptor;
}
struct OperationSetValueA {
  accepted @0 :Bool; needDescriptor @1 :Bool; value @2 :SignedValueData; peers @3 :List(PeerInfo);
}
struct OperationWatchValueA { accepted @0 :Bool; duration @1 :UInt64; peers @2 :List(PeerInfo); watchId @3 :UInt64; }
struct OperationInspectValueA {
  accepted @0 :Bool; seqs @1 :List(UInt32); peers @2 :List(PeerInfo); descriptor @3 :SignedValueDescriptor;
}
struct OperationTransactBeginA {
  accepted @0 :Bool; needDescriptor @1 :Bool; descriptor @2 :SignedValueDescriptor;
  transactionId @3 :UInt64; duration @4 :UInt64; seqs @5 :List(UInt32); peers @6 :List(PeerInfo);
}
struct OperationTransactCommandA {
  transactionValid @0 :Bool; duration @1 :UInt64; seqs @2 :List(UInt32); subkey @3 :UInt32;
  value @4 :SignedValueData;
}

struct OperationValidateDialInfo { dialInfo @0 :DialInfo; receipt @1 :Data; redirect @2 :Bool; }
struct RoutedOperation { sequencing @0 :UInt32; signatures @1 :List(TypedKey); nonce @2 :BareValue; data @3 :Data; }
struct OperationRoute { safetyRoute @0 :SafetyRoute; operation @1 :RoutedOperation; }
struct OperationReturnReceipt { receipt @0 :Data; }
struct OperationAppMessage { message @0 :Data; }
struct OperationValueChanged {
  key @0 :TypedKey; subkeys @1 :List(SubkeyRange); count @2 :UInt32; watchId @3 :UInt64; value @4 :SignedValueData;
}

struct Question {
  respondTo :union { sender @0 :Void; privateRoute @1 :PrivateRoute; }
  detail :union {
    statusQ @2 :OperationStatusQ;
    findNodeQ @3 :OperationFindNodeQ;
    appCallQ @4 :OperationAppCallQ;
    getValueQ @5 :OperationGetValueQ;
    setValueQ @6 :OperationSetValueQ;
    watchValueQ @7 :OperationWatchValueQ;
    inspectValueQ @8 :OperationInspectValueQ;
    transactBeginQ @9 :OperationTransactBeginQ;
    transactCommandQ @10 :OperationTransactCommandQ;
  }
}
struct Statement {
  detail :union {
    validateDialInfo @0 :OperationValidateDialInfo;
    route @1 :OperationRoute;
    signal @2 :SignalInfo;
    returnReceipt @3 :OperationReturnReceipt;
    appMessage @4 :OperationAppMessage;
    valueChanged @5 :OperationValueChanged;
  }
}
struct Answer {
  detail :union {
    statusA @0 :OperationStatusA;
    findNodeA @1 :OperationFindNodeA;
    appCallA @2 :OperationAppCallA;
    getValueA @3 :OperationGetValueA;
    setValueA @4 :OperationSetValueA;
    watchValueA @5 :OperationWatchValueA;
    inspectValueA @6 :OperationInspectValueA;
    transactBeginA @7 :OperationTransactBeginA;
    transactCommandA @8 :OperationTransactCommandA;
  }
}
struct Operation {
  opId @0 :UInt64;
  senderPeerInfo @1 :PeerInfo;
  targetNodeInfoTs @2 :UInt64;
  kind :union { question @3 :Question; statement @4 :Statement; answer @5 :Answer; }
}
struct SignedOperation { operationData @0 :Data; signer @1 :TypedKey; signature @2 :TypedKey; }
