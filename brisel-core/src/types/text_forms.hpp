#pragma once
// Short text forms of DHT transaction identifiers, used in log and error messages; never parsed.
#include <cstdint>
#include <string>

#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

struct OutboundTransactionHandle {
  std::uint64_t txid = 0;
  friend bool operator==(const OutboundTransactionHandle&, const OutboundTransactionHandle&) = default;
  friend auto operator<=>(const OutboundTransactionHandle&, const OutboundTransactionHandle&) = default;
};

struct LocalNodeTransactionId {
  std::uint64_t lnxid = 0;
  friend bool operator==(const LocalNodeTransactionId&, const LocalNodeTransactionId&) = default;
  friend auto operator<=>(const LocalNodeTransactionId&, const LocalNodeTransactionId&) = default;
};

// Printable forms: "OutboundTransactionHandle { txid: N }", "LocalNodeTransactionId { lnxid: N }".
BRISEL_DEBUG_RECORD(OutboundTransactionHandle, txid)
BRISEL_DEBUG_RECORD(LocalNodeTransactionId, lnxid)

// "txid-<decimal>"
inline std::string to_string(const OutboundTransactionHandle& h) { return "txid-" + std::to_string(h.txid); }
// "lnxid-<decimal>"
inline std::string to_string(const LocalNodeTransactionId& id) { return "lnxid-" + std::to_string(id.lnxid); }

}  // namespace brisel
