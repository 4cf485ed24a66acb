// The rules the value operations share; see value_operations.hpp.
#include "brisel-core/src/storage_manager/value_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kValueOpsTarget = "stor";
// The last number a write may take: next_value_seq fails once a value has it, and advanced_seq
// stops at it.
constexpr ValueSeqNum kHighestValueSeq = 4294967294u;

bool is_transaction_purpose(RecordLockPurpose p) {
  switch (p) {
    case RecordLockPurpose::TransactBegin:
    case RecordLockPurpose::TransactExtend:
    case RecordLockPurpose::TransactEndAndCommit:
    case RecordLockPurpose::TransactRollback:
    case RecordLockPurpose::TransactDrop:
    case RecordLockPurpose::TransactSet: return true;
    default: return false;
  }
}

}  // namespace

// Key and value are references and the writer is read after the cipher's co_await, so the caller
// must keep both alive until the awaitable has finished.
boost::asio::awaitable<APIResult<ValueData>> decrypt_value_data(CryptoSystemPtr system, const RecordKey& key,
                                                                const EncryptedValueData& value) {
  auto nonce = value.nonce();
  // The stored form marks "no sequence number" with a reserved number; callers get an empty
  // optional instead, so the marker can't be mistaken for a real sequence.
  const std::optional<ValueSeqNum> seq =
      value.seq() == kInvalidValueSeqNum ? std::nullopt : std::optional<ValueSeqNum>(value.seq());
  // Without an encryption key only a value without a nonce can be returned, and its bytes go out
  // as stored. A nonce marks the data as encrypted, so handing it back here would pass ciphertext
  // off as plain data.
  if (!key.encryption_key) {
    if (nonce) co_return Err(BriselAPIError::generic("cannot decrypt value data: missing encryption key"));
    co_return ValueData{seq, value.data(), value.writer()};
  }
  if (!nonce) co_return Err(BriselAPIError::generic("cannot decrypt value data: missing nonce"));
  // The kind is checked on both the key and the crypto system, and a null system fails here too,
  // before the guard is built on it.
  if (key.kind != CRYPTO_KIND_BRS0 || !system || system->kind() != key.kind) {
    co_return Err(BriselAPIError::generic("cannot decrypt value data: unsupported crypto kind"));
  }
  const Bytes data = value.data();
  const CryptoGuard guard(system);
  const Nonce n(*nonce);
  const SharedSecret secret{key.kind, *key.encryption_key};
  auto plain = co_await guard.crypt_no_auth_unaligned(data, n, secret);
  if (!plain) co_return Err(std::move(plain.error()));
  co_return ValueData{seq, std::move(*plain), value.writer()};
}

APIResult<ValueSeqNum> next_value_seq(std::optional<ValueSeqNum> seq) {
  if (!seq) return ValueSeqNum{0};
  // The test is "at or above", so a larger number fails too instead of wrapping to 0. For example
  // 4294967293 gives 4294967294, and 4294967294 gives the error.
  if (*seq >= kHighestValueSeq) return Err(BriselAPIError::generic("max seq reached"));
  return *seq + 1;
}

// Follows the same steps as next_value_seq but clamps at the top, because its result is only
// reported and has no way to carry an error.
std::optional<ValueSeqNum> advanced_seq(std::optional<ValueSeqNum> seq) {
  if (!seq) return ValueSeqNum{0};
  if (*seq >= kHighestValueSeq) return kHighestValueSeq;
  return *seq + 1;
}

// Walks both range lists once, side by side, which relies on ranges() being in ascending order
// without overlaps. With a = {0..=5, 8..=9} and b = {3..=8}, the first step adds 3..=5 and moves
// on in a, the second adds 8..=8 and moves on in b, which ends the loop.
ValueSubkeyRangeSet subkey_range_set_intersection(const ValueSubkeyRangeSet& a, const ValueSubkeyRangeSet& b) {
  ValueSubkeyRangeSet out;
  const auto ra = a.ranges();
  const auto rb = b.ranges();
  std::size_t i = 0, j = 0;
  while (i < ra.size() && j < rb.size()) {
    const ValueSubkey lo = std::max(ra[i].first, rb[j].first);
    const ValueSubkey hi = std::min(ra[i].second, rb[j].second);
    if (lo <= hi) out.insert_range(lo, hi);
    // The range that ends first can't meet anything further in the other list, so it is the one to
    // leave. When both end together b moves on, and a follows in the next round, since b's next
    // range starts beyond it.
    if (ra[i].second < rb[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

ValueSubkeyRangeSet offline_subkeys_of(const std::optional<RecordLockPurposeState<RecordLockPurpose, SubkeyLockPurpose>>& locks,
                                       const OfflineSubkeyWrite* pending, bool in_transaction,
                                       const ValueSubkeyRangeSet& requested, const std::string& key_text,
                                       std::string_view log_key) {
  ValueSubkeyRangeSet locked;
  if (in_transaction) {
    locked = subkey_range_set_full();
  } else if (locks && locks->whole_record_lock_purpose) {
    // While a whole-record purpose is present the per-subkey purposes are not looked at. A purpose
    // outside the transaction group adds nothing to the locked set.
    const RecordLockPurpose p = *locks->whole_record_lock_purpose;
    if (is_transaction_purpose(p)) {
      BRISEL_DEBUG_K(kValueOpsTarget, log_key, "whole-record lock purpose {} on {} without an in-flight transaction",
                     record_lock_purpose_name(p), key_text);
      locked = subkey_range_set_full();
    }
  } else if (locks) {
    for (const auto& [subkey, purpose] : locks->subkey_lock_purpose) {
      switch (purpose) {
        case SubkeyLockPurpose::Set: locked.insert(subkey); break;
        case SubkeyLockPurpose::TransactSet:
          BRISEL_DEBUG_K(kValueOpsTarget, log_key,
                         "subkey lock purpose TransactSet on {}/{} without an in-flight transaction", key_text, subkey);
          locked.insert(subkey);
          break;
        // A read inside a transaction changes nothing locally, so it is logged but its subkey is
        // not counted as offline.
        case SubkeyLockPurpose::TransactGet:
          BRISEL_DEBUG_K(kValueOpsTarget, log_key,
                         "subkey lock purpose TransactGet on {}/{} without an in-flight transaction", key_text, subkey);
          break;
        case SubkeyLockPurpose::Get: break;
      }
    }
  }
  ValueSubkeyRangeSet waiting;
  if (pending) waiting = subkey_range_set_union(pending->subkeys, pending->subkeys_in_flight);
  // Cutting down to the requested subkeys comes last, so the full set used for transactions
  // shrinks to exactly what was asked for.
  return subkey_range_set_intersection(subkey_range_set_union(locked, waiting), requested);
}

void update_record_nodes(std::map<NodeId, PerNodeRecordDetail>& nodes, const OpaqueRecordKey& key,
                         const ValueSubkeyRangeSet& subkeys, const ValueFanoutResult& result, bool is_set,
                         std::size_t width, Timestamp now) {
  for (const auto& id : result.value_nodes) {
    // Indexing creates the entry for a node seen for the first time. A last_set of 0 counts as
    // "never set", so even a read stamps it once.
    auto& detail = nodes[id];
    detail.last_seen = now;
    if (is_set || detail.last_set == 0) detail.last_set = now;
    detail.subkeys = subkey_range_set_union(detail.subkeys, subkeys);
  }
  if (nodes.size() <= width) return;
  std::vector<std::pair<NodeId, PerNodeRecordDetail>> order(nodes.begin(), nodes.end());
  // Sorting by last_seen before the cut keeps the nodes that just answered ahead of older ones.
  // With width 2 and last_seen values 50, 90 and 70, the nodes at 90 and 70 stay.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.second.last_seen != b.second.last_seen) return a.second.last_seen > b.second.last_seen;
    return order_by_distance_to_key(a.first, b.first, key);
  });
  order.resize(width);
  // The map is ordered by node id again, so the sorted order decides only which entries survive.
  nodes = std::map<NodeId, PerNodeRecordDetail>(order.begin(), order.end());
}

bool fanout_heard_nobody(const ValueFanoutResult& result) {
  return result.consensus_nodes.empty() && result.value_nodes.empty();
}

bool inspection_heard_anybody(const OutboundInspectValueOutcome& outcome) {
  if (outcome.answered_nodes > 0) return true;
  for (const auto& r : outcome.subkey_results) {
    if (!fanout_heard_nobody(r)) return true;
  }
  return false;
}

bool set_result_needs_offline_write(const ValueFanoutResult& result, std::uint32_t get_value_count,
                                    const std::string& key_text, ValueSubkey subkey, std::string_view log_key) {
  const std::size_t count = result.consensus_nodes.size();
  std::string_view what;
  // Incomplete and Consensus return before any counting; the other kinds only pick the word for
  // the log text and go on to the comparison below.
  switch (result.kind) {
    case ValueFanoutKind::Incomplete:
    case ValueFanoutKind::Consensus: return false;
    case ValueFanoutKind::Timeout: what = "timeout"; break;
    case ValueFanoutKind::Exhausted: what = "exhausted"; break;
  }
  // With a get_value_count of 3, a timeout after 3 consensus nodes needs no offline write, while
  // one after 2 does.
  if (count >= get_value_count) {
    BRISEL_DEBUG_K(kValueOpsTarget, log_key, "{} with sufficient consensus ({}>={}): set_value {}:{}", what, count,
                   get_value_count, key_text, subkey);
    return false;
  }
  BRISEL_DEBUG_K(kValueOpsTarget, log_key, "{} with insufficient consensus ({}<{}), adding offline subkey: {}:{}", what,
                 count, get_value_count, key_text, subkey);
  return true;
}

}  // namespace brisel
