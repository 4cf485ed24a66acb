#pragma once
// The rules of a record's TransactBegin fanout: how many acceptances stop it, how long it waits
// for stragglers once enough accepted, the question time-out over a safety route, and how the
// sequence numbers the accepting nodes report are merged.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"

namespace brisel {

// How many acceptances stop the fanout at once: N + ceil(N / 2).
std::uint64_t transact_begin_required(std::uint64_t consensus_count);
// Not done while incomplete; at consensus with fewer than `required` acceptances among the
// consensus candidates the calls in flight may finish; otherwise stop at once.
FanoutDoneResult transact_begin_check_done(std::uint64_t required, const FanoutResult& status);
// Three times the N-th shortest round trip of the given nodes (the longest when fewer are known),
// saturating, at most `cap`; 0 when none is known or N is 0.
TimestampDuration transact_begin_grace_limit(const std::map<NodeId, TimestampDuration>& node_rtts,
                                             std::uint64_t consensus_count, TimestampDuration cap,
                                             const std::vector<NodeId>& nodes);
// The question time-out: the RPC time-out, plus 0.5 s for every hop of a safety route past two
// (counted twice, there and back).
TimestampDuration transact_begin_timeout(TimestampDuration rpc_timeout_us, const SafetySelection& safety);
// A present reported number replaces an absent or smaller one; an empty list takes the report.
void merge_transact_begin_seqs(std::vector<std::optional<ValueSeqNum>>& into,
                               const std::vector<std::optional<ValueSeqNum>>& reported);

}  // namespace brisel
