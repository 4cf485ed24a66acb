#pragma once
// The nine question details, their wire forms and the constructors that hold both directions to
// the same limits. Also the subkey range and sequence number lists the answers and statements
// share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/routing_table/types/node_status.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::size_t MAX_APP_CALL_Q_MESSAGE_LEN = 32768;
inline constexpr std::size_t MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN = 512;
inline constexpr std::size_t MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN = 512;
inline constexpr std::size_t MAX_TRANSACT_COMMAND_Q_SEQS_LEN = 1024;

// A list of sequence numbers; an entry without one travels as 4294967295.
using ValueSeqNumList = std::vector<std::optional<ValueSeqNum>>;

// Ranges in ascending order, each starting above every subkey before it; a range that starts
// right after the previous one joins it. More than `limit` ranges is Ignore `limit_text`.
RPCResult<ValueSubkeyRangeSet> decode_subkey_range_list(capnp::List<rpc_schema::SubkeyRange>::Reader list,
                                                        std::size_t limit, std::string_view limit_text);
// One element per range, ascending; `init(n)` allocates the list.
template <class Init>
RPCResult<void> encode_subkey_range_list(const ValueSubkeyRangeSet& set, Init&& init);
RPCResult<ValueSeqNumList> decode_seq_list(capnp::List<std::uint32_t>::Reader list, std::size_t limit,
                                           std::string_view limit_text);
template <class Init>
RPCResult<void> encode_seq_list(const ValueSeqNumList& seqs, Init&& init);

enum class DHTTransactCommand : std::uint16_t { End = 0, Commit = 1, Rollback = 2, Get = 3, Set = 4 };
std::string_view dht_transact_command_name(DHTTransactCommand c);

struct RPCOperationStatusQ {
  std::optional<NodeStatus> node_status;
  static RPCResult<RPCOperationStatusQ> decode(const RPCReadContext& context, rpc_schema::OperationStatusQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationStatusQ::Builder builder) const;
  friend bool operator==(const RPCOperationStatusQ&, const RPCOperationStatusQ&) = default;
};

struct RPCOperationFindNodeQ {
  HashCoordinate hash_coordinate;
  std::vector<Capability> capabilities;
  // More than 64 capabilities: Internal "capabilities length too long".
  static RPCResult<RPCOperationFindNodeQ> create(HashCoordinate hash_coordinate, std::vector<Capability> capabilities);
  static RPCResult<RPCOperationFindNodeQ> decode(const RPCReadContext& context,
                                                 rpc_schema::OperationFindNodeQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationFindNodeQ::Builder builder) const;
  friend bool operator==(const RPCOperationFindNodeQ&, const RPCOperationFindNodeQ&) = default;
};

struct RPCOperationAppCallQ {
  Bytes message;
  // Over 32768 bytes: Internal "AppCallQ message too long to set".
  static RPCResult<RPCOperationAppCallQ> create(Bytes message);
  static RPCResult<RPCOperationAppCallQ> decode(const RPCReadContext& context,
                                                rpc_schema::OperationAppCallQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationAppCallQ::Builder builder) const;
  friend bool operator==(const RPCOperationAppCallQ&, const RPCOperationAppCallQ&) = default;
};

struct RPCOperationGetValueQ {
  OpaqueRecordKey key;
  ValueSubkey subkey = 0;
  bool want_descriptor = false;
  static RPCResult<RPCOperationGetValueQ> decode(const RPCReadContext& context,
                                                 rpc_schema::OperationGetValueQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationGetValueQ::Builder builder) const;
  friend bool operator==(const RPCOperationGetValueQ&, const RPCOperationGetValueQ&) = default;
};

struct RPCOperationSetValueQ {
  OpaqueRecordKey key;
  ValueSubkey subkey = 0;
  SignedValueData value;
  std::optional<SignedValueDescriptor> descriptor;
  static RPCResult<RPCOperationSetValueQ> decode(const RPCReadContext& context,
                                                 rpc_schema::OperationSetValueQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationSetValueQ::Builder builder) const;
  friend bool operator==(const RPCOperationSetValueQ&, const RPCOperationSetValueQ&) = default;
};

struct RPCOperationWatchValueQ {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  TimestampDuration duration = 0;
  std::uint32_t count = 0;
  std::optional<std::uint64_t> watch_id;
  // More than 512 ranges: Internal "WatchValueQ subkeys length too long"; count 0 without a
  // watch id: Internal "can't cancel zero watch id".
  static RPCResult<RPCOperationWatchValueQ> create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                   TimestampDuration duration, std::uint32_t count,
                                                   std::optional<std::uint64_t> watch_id);
  static RPCResult<RPCOperationWatchValueQ> decode(const RPCReadContext& context,
                                                   rpc_schema::OperationWatchValueQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationWatchValueQ::Builder builder) const;
  friend bool operator==(const RPCOperationWatchValueQ&, const RPCOperationWatchValueQ&) = default;
};

struct RPCOperationInspectValueQ {
  OpaqueRecordKey key;
  ValueSubkeyRangeSet subkeys;
  bool want_descriptor = false;
  static RPCResult<RPCOperationInspectValueQ> decode(const RPCReadContext& context,
                                                     rpc_schema::OperationInspectValueQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationInspectValueQ::Builder builder) const;
  friend bool operator==(const RPCOperationInspectValueQ&, const RPCOperationInspectValueQ&) = default;
};

struct RPCOperationTransactBeginQ {
  OpaqueRecordKey key;
  std::optional<SignedValueDescriptor> descriptor;
  bool want_descriptor = false;
  // Asking for a descriptor it carries: Protocol "want_descriptor but already provided".
  static RPCResult<RPCOperationTransactBeginQ> create(OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor,
                                                      bool want_descriptor);
  static RPCResult<RPCOperationTransactBeginQ> decode(const RPCReadContext& context,
                                                      rpc_schema::OperationTransactBeginQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationTransactBeginQ::Builder builder) const;
  friend bool operator==(const RPCOperationTransactBeginQ&, const RPCOperationTransactBeginQ&) = default;
};

struct RPCOperationTransactCommandQ {
  OpaqueRecordKey key;
  std::uint64_t transaction_id = 0;
  DHTTransactCommand command = DHTTransactCommand::End;
  std::optional<ValueSeqNumList> seqs;
  std::optional<ValueSubkey> subkey;
  std::shared_ptr<const SignedValueData> value;
  // transaction_id 0: Protocol "invalid transaction id"; more than 1024 seqs: Protocol
  // "encoded TransactCommandQ seqs length too long".
  static RPCResult<RPCOperationTransactCommandQ> create(OpaqueRecordKey key, std::uint64_t transaction_id,
                                                        DHTTransactCommand command, std::optional<ValueSeqNumList> seqs,
                                                        std::optional<ValueSubkey> subkey,
                                                        std::shared_ptr<const SignedValueData> value);
  // The fields each command allows (the processor runs it on every received command).
  RPCResult<void> validate() const;
  static RPCResult<RPCOperationTransactCommandQ> decode(const RPCReadContext& context,
                                                        rpc_schema::OperationTransactCommandQ::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationTransactCommandQ::Builder builder) const;
  friend bool operator==(const RPCOperationTransactCommandQ& a, const RPCOperationTransactCommandQ& b);
};

struct RPCQuestionDetail {
  std::variant<RPCOperationStatusQ, RPCOperationFindNodeQ, RPCOperationAppCallQ, RPCOperationGetValueQ,
               RPCOperationSetValueQ, RPCOperationWatchValueQ, RPCOperationInspectValueQ, RPCOperationTransactBeginQ,
               RPCOperationTransactCommandQ>
      value;
  static RPCResult<RPCQuestionDetail> decode(const RPCReadContext& context, rpc_schema::Question::Reader question);
  RPCResult<void> encode(rpc_schema::Question::Builder question) const;
  friend bool operator==(const RPCQuestionDetail&, const RPCQuestionDetail&) = default;
};

bool same_shared_value(const std::shared_ptr<const SignedValueData>& a, const std::shared_ptr<const SignedValueData>& b);

// ---- templates ----

template <class Init>
RPCResult<void> encode_subkey_range_list(const ValueSubkeyRangeSet& set, Init&& init) {
  const auto ranges = set.ranges();
  if (!fits_u32(ranges.size())) return Err(RPCError::internal_length_overflow("invalid subkey range list length"));
  auto list = init(static_cast<unsigned>(ranges.size()));
  for (unsigned i = 0; i < ranges.size(); ++i) {
    list[i].setStart(ranges[i].first);
    list[i].setEnd(ranges[i].second);
  }
  return {};
}

template <class Init>
RPCResult<void> encode_seq_list(const ValueSeqNumList& seqs, Init&& init) {
  if (!fits_u32(seqs.size())) return Err(RPCError::internal_length_overflow("invalid seqs list length"));
  auto list = init(static_cast<unsigned>(seqs.size()));
  for (unsigned i = 0; i < seqs.size(); ++i) list.set(i, seqs[i].value_or(kInvalidValueSeqNum));
  return {};
}

}  // namespace brisel
