#pragma once
// The two rules of waiting for an answer that do not depend on the send: how long a question may
// wait, and whether an answer came back over the private route the question asked for.
#include <cstdint>
#include <optional>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_message.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// `timeout` plus one second for each safety-route hop beyond two (`safe_hop_count` is present for
// a Direct or PrivateRoute destination with a Safe selection); saturating at the largest value.
TimestampDuration reply_timeout(TimestampDuration timeout, std::optional<std::uint64_t> safe_hop_count);

// An answer to a question that asked for its reply over this node's private route
// `expected_route`: over that private route, or to a stub route (safety-routed to this node's own
// key `own_key`, which must be that route). A direct answer is refused.
RPCResult<void> check_reply_route(const RPCMessageHeaderDetail& detail, const PublicKey& expected_route,
                                  const std::optional<PublicKey>& own_key);

}  // namespace brisel
