#pragma once
// A signal asks its receiver to help the sender connect: punch a hole toward it, or connect back.
#include <optional>
#include <variant>

#include "brisel-core/src/crypto/receipt/receipt.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"

namespace brisel {

// RCP0_MIN_RECEIPT_SIZE and RCP0_MAX_RECEIPT_SIZE come with the receipt format.

struct SignalInfoHolePunch {
  Bytes receipt;
  PeerInfoPtr peer_info;
  std::optional<DialInfo> opt_dial_info;
};
struct SignalInfoReverseConnect {
  Bytes receipt;
  PeerInfoPtr peer_info;
};

struct SignalInfo {
  std::variant<SignalInfoHolePunch, SignalInfoReverseConnect> value;

  // Receipt length limits, and a hole punch's dial info must be one its peer info lists.
  RPCResult<void> validate() const;
};
bool operator==(const SignalInfo& a, const SignalInfo& b);

RPCResult<SignalInfo> decode_signal_info(const RPCReadContext& context, rpc_schema::SignalInfo::Reader reader);
RPCResult<void> encode_signal_info(const SignalInfo& signal_info, rpc_schema::SignalInfo::Builder builder);

}  // namespace brisel
