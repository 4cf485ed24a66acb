/*
 * Lets record store code run its transaction flow against steps whose outcome a test decides.
 * Every step passes through fail(), which logs the call and may hand back a scripted error. Only
 * two steps touch the InboundTransactions they are given: the begin step adds a transaction and
 * the rollback step removes one. The others just answer, so a committed or ended transaction stays
 * in the set unless the caller removes it.
 */
#pragma once
// Scripted stand-ins for the transaction manager's inbound-transaction steps: each step records
// its call and returns the next scripted result (success with an empty answer by default).
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"

namespace brisel::testing {

struct RsTransactionSteps {
  struct BeginParams {
    MemberId signing_member_id;
  };
  struct Check {
    bool want_snapshot = true;
  };
  struct EndWork {};
  // Names the step that produced it. The snapshots are compared as shared pointers, so two answers
  // are equal only when both carry the same snapshot object or both carry none.
  struct Answer {
    std::string step;
    std::optional<std::shared_ptr<const RecordSnapshot>> snapshot;
    friend bool operator==(const Answer&, const Answer&) = default;
  };

  std::vector<std::string> calls;
  // Scripted failures by step name, consumed in order.
  std::deque<std::pair<std::string, BriselAPIError>> failures;
  // The end step answers "nothing more to do" (an end already done) when set.
  bool end_already_done = false;
  // Passed on in the Check of each successful begin check, telling the caller whether to fetch a
  // snapshot before the begin step.
  bool want_snapshot = true;

  template <class Index>
  APIResult<Check> begin_transaction_check(Index&, InboundTransactions&, const OpaqueRecordKey&, const BeginParams&) {
    if (auto e = fail("begin_transaction_check")) return Err(*e);
    return Check{want_snapshot};
  }
  template <class Index>
  APIResult<Answer> begin_transaction_step(Index&, InboundTransactions& transactions, const OpaqueRecordKey& key,
                                           Check, std::optional<std::shared_ptr<const RecordSnapshot>> snapshot) {
    if (auto e = fail("begin_transaction_step")) return Err(*e);
    auto id = transactions.allocate_transaction_id(key);
    // When no id can be allocated, nothing is added and last_id keeps its earlier value.
    if (!id) return Err(id.error());
    InboundTransaction t;
    t.id = *id;
    // All bits set is the largest 64-bit value, so the transaction does not expire during a test.
    t.expiration = ~std::uint64_t{0};
    t.opt_snapshot = snapshot;
    transactions.add_transaction(key, std::move(t));
    last_id = *id;
    return Answer{"begin_transaction_step", snapshot};
  }
  template <class Index>
  APIResult<std::optional<EndWork>> end_transaction_step(Index&, InboundTransactions&, const OpaqueRecordKey&,
                                                         InboundTransactionId) {
    if (auto e = fail("end_transaction_step")) return Err(*e);
    if (end_already_done) return std::optional<EndWork>{};
    // The first successful end returns work and flips the flag, so the next one returns an empty
    // optional. The flag belongs to this object, not to a transaction: a test that ends a second
    // transaction and wants work again must clear it first.
    end_already_done = true;
    return std::optional<EndWork>{EndWork{}};
  }
  template <class Index>
  APIResult<Answer> end_transaction_snapshot_step(Index&, InboundTransactions&, const OpaqueRecordKey&,
                                                  InboundTransactionId, EndWork,
                                                  std::shared_ptr<const RecordSnapshot> snapshot) {
    if (auto e = fail("end_transaction_snapshot_step")) return Err(*e);
    return Answer{"end_transaction_snapshot_step", snapshot};
  }
  template <class Index>
  APIResult<Answer> transaction_get_step(Index&, InboundTransactions&, const OpaqueRecordKey&, InboundTransactionId,
                                         std::optional<ValueSubkey>) {
    return simple("transaction_get_step");
  }
  template <class Index>
  APIResult<Answer> transaction_set_step(Index&, InboundTransactions&, const OpaqueRecordKey&, InboundTransactionId,
                                         ValueSubkey, SharedSignedValueData) {
    return simple("transaction_set_step");
  }
  template <class Index>
  APIResult<Answer> rollback_transaction_step(Index&, InboundTransactions& transactions, const OpaqueRecordKey&,
                                              InboundTransactionId id) {
    if (auto e = fail("rollback_transaction_step")) return Err(*e);
    if (auto r = transactions.remove_transaction_by_id(id); !r) return Err(r.error());
    return Answer{"rollback_transaction_step", std::nullopt};
  }
  template <class Index>
  APIResult<Answer> commit_transaction_step(Index&, InboundTransactions&, const OpaqueRecordKey&, InboundTransactionId) {
    return simple("commit_transaction_step");
  }

  // Id of the last transaction the begin step added; 0 until there is one.
  InboundTransactionId last_id = 0;

 private:
  std::optional<BriselAPIError> fail(const std::string& step) {
    // Logged before the failure check, so failed calls appear in the list as well.
    calls.push_back(step);
    // Only the front of the queue is compared. With failures queued for a get and then a set, a
    // set called first succeeds, and its failure waits until a get has consumed the one ahead of
    // it.
    if (!failures.empty() && failures.front().first == step) {
      auto e = failures.front().second;
      failures.pop_front();
      return e;
    }
    return std::nullopt;
  }
  APIResult<Answer> simple(const std::string& step) {
    if (auto e = fail(step)) return Err(*e);
    return Answer{step, std::nullopt};
  }
};

}  // namespace brisel::testing
