/*
 * Carries an inbound transaction from begin to commit or rollback as plain in-memory steps over
 * the store's transaction lists. The operations in the header run these steps under the record's
 * lock and the store's mutex, and read snapshots between them with the mutex released. Begin is
 * split into admission and opening around the first snapshot; get and set then work against that
 * snapshot, and end locks the record's list for one transaction before a second snapshot is
 * compared with the first. Commit hands out the staged values only to the holder of that list
 * lock. Because the mutex is released between the paired steps, a later step looks its transaction
 * up again instead of keeping a pointer.
 */
#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brisel::inbound_steps {
namespace {

// Saturates at the largest timestamp instead of wrapping. With a maximum of M, a timeout of 10 and
// a clock at M-5, the test M-5 > M-10 holds and the answer is M; a plain sum would wrap to 4 and
// the transaction would look long expired.
Timestamp extended_expiration(const InboundTransactionContext& ctx, TimestampDuration timeout) {
  const Timestamp now = ctx.now();
  return now > ~Timestamp{0} - timeout ? ~Timestamp{0} : now + timeout;
}

// A command's extension, never past the transaction's deadline.
Timestamp extended_expiration(const InboundTransaction& t, const InboundTransactionContext& ctx,
                              TimestampDuration timeout) {
  // With a timeout of 10 s and a deadline 60 s after begin, a command at 30 s extends to 40 s, but
  // one at 55 s gets 60 s and not 65 s.
  return std::min(extended_expiration(ctx, timeout), t.deadline);
}

// The strict drop of a command: a failure is logged and the command keeps its own outcome.
void drop_logged(InboundTransactions& transactions, InboundTransactionId id, const InboundTransactionContext& ctx) {
  if (auto r = transactions.remove_transaction_by_id(id); !r) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", ctx.log_key, "{}", r.error().to_string());
  }
}

// The lenient drop: a failure is logged; whether it dropped anything is not needed.
void try_drop_logged(InboundTransactions& transactions, InboundTransactionId id,
                     const InboundTransactionContext& ctx) {
  if (auto r = transactions.remove_transaction_if_present(id); !r) {
    BRISEL_STORE_LOG(LogLevel::Error, "stor", ctx.log_key, "{}", r.error().to_string());
  }
}

// The value of a begin snapshot's subkey: none without a snapshot or a value there; a subkey past
// the snapshot's end is the caller's argument error.
APIResult<std::optional<SharedSignedValueData>> snapshot_value(const InboundTransaction& t, ValueSubkey subkey) {
  // Both levels are tested, since the optional may be empty or hold a null pointer.
  if (!t.opt_snapshot || !*t.opt_snapshot) return std::optional<SharedSignedValueData>{};
  const auto& all = (*t.opt_snapshot)->all_value_data;
  if (subkey >= all.size()) {
    return Err(BriselAPIError::invalid_argument("subkey out of range", "subkey", std::to_string(subkey)));
  }
  // The entry itself may still be empty: a subkey without a value is not an error.
  return all[subkey];
}

// The sequence number of a value, or none when the optional is empty or holds a null pointer, so
// callers need not tell those two cases apart.
std::optional<ValueSeqNum> stored_seq(const std::optional<SharedSignedValueData>& v) {
  if (!v || !*v) return std::nullopt;
  return value_seq(**v);
}

// Equal when both absent, or both of one length with the same sequence number at every subkey.
bool snapshots_equal(const std::optional<std::shared_ptr<const RecordSnapshot>>& a,
                     const std::optional<std::shared_ptr<const RecordSnapshot>>& b) {
  const RecordSnapshot* x = a && *a ? a->get() : nullptr;
  const RecordSnapshot* y = b && *b ? b->get() : nullptr;
  // If either side is missing they match only when both are. A snapshot that exists but holds no
  // values therefore differs from no snapshot at all, so a record that appears between begin and
  // end counts as a change.
  if (!x || !y) return !x && !y;
  if (x->all_value_data.size() != y->all_value_data.size()) return false;
  for (std::size_t i = 0; i < x->all_value_data.size(); ++i) {
    const auto& p = x->all_value_data[i];
    const auto& q = y->all_value_data[i];
    const bool hp = p && *p, hq = q && *q;
    if (hp != hq) return false;
    // Only sequence numbers are compared, not the value bytes: a write is noticed by the number it
    // moved.
    if (hp && stored_seq(p) != stored_seq(q)) return false;
  }
  return true;
}

// Who may write a record by its schema, and how many subkeys it has. The owner is kept apart from
// the members because it is a full member id, while the schema lists members by their bare ids.
struct SchemaWriters {
  MemberId owner;
  std::vector<BareMemberId> members;
  std::uint64_t subkey_count = 0;
};

// Decodes the schema from the descriptor's bytes and derives the owner's member id from the owner
// key through the node's own derivation. A schema that does not decode, or a key that yields no
// id, is returned as an error before anything is counted or opened.
APIResult<SchemaWriters> schema_writers(const SignedValueDescriptor& descriptor, const InboundTransactionContext& ctx) {
  auto schema = decode_dht_schema(descriptor.schema_data);
  if (!schema) return Err(schema.error());
  SchemaWriters w;
  w.subkey_count = dht_schema_subkey_count(*schema);
  // Only this schema kind lists members; for any other the list stays empty and the owner is the
  // sole writer counted as a member.
  if (const auto* smpl = std::get_if<DHTSchemaSMPL>(&*schema)) {
    for (const auto& m : smpl->members) w.members.push_back(m.m_key);
  }
  auto owner = ctx.member_id_of(descriptor.owner);
  if (!owner) return Err(owner.error());
  w.owner = *owner;
  return w;
}

// The owner matches on the whole id. Members match on the value part alone, as that is what the
// schema holds.
bool is_member_of(const SchemaWriters& w, const MemberId& id) {
  if (id == w.owner) return true;
  for (const auto& m : w.members) {
    if (m == id.value) return true;
  }
  return false;
}

// Decodes the schema from the transaction's own descriptor, so the bound on subkeys is the one
// fixed at begin. A transaction without a descriptor is an internal error, not the asker's.
APIResult<std::uint64_t> subkey_count_of(const InboundTransaction& t) {
  if (!t.descriptor) return Err(BriselAPIError::internal("inbound transaction without descriptor"));
  auto schema = decode_dht_schema(t.descriptor->schema_data);
  if (!schema) return Err(schema.error());
  return dht_schema_subkey_count(*schema);
}

}  // namespace

// Decides on a begin without opening it: the result carries what finish_begin needs once the
// snapshot is read. The checks run from the record's own limits out to the store's caps, and the
// refusals that no eviction can cure come first, so a begin refused by them costs no other
// transaction its place.
APIResult<InboundBeginCheck> admit_begin(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                         std::shared_ptr<const SignedValueDescriptor> descriptor,
                                         const InboundBeginParams& params, const RecordStoreLimits& limits,
                                         const InboundTransactionContext& ctx) {
  if (!descriptor) return InboundBeginCheck{InboundBeginNeedDescriptor{}};
  auto writers = schema_writers(*descriptor, ctx);
  if (!writers) return Err(writers.error());
  // Picks both the group that is counted and the limit it is held to. A member is counted by its
  // own id; a non-member is counted together with the other non-members of the record.
  const bool member = is_member_of(*writers, params.signing_member_id);
  std::uint64_t count = 0;
  if (const auto* list = transactions.record_transactions_get(key)) {
    for (const auto& t : list->transactions) {
      // Every non-member writer of a record shares one count.
      if (member ? t.signing_member_id == params.signing_member_id : !is_member_of(*writers, t.signing_member_id)) {
        ++count;
      }
    }
  }
  const std::uint64_t limit = member ? limits.member_transaction_limit : limits.public_transaction_limit;
  // The count leaves out the begin being asked for, so reaching the limit already refuses: with a
  // limit of 2, counts 0 and 1 pass and 2 does not. A limit of 0 refuses that whole group.
  if (count >= limit) return InboundBeginCheck{InboundBeginLimitReached{}};
  // Fresh record keys make fresh lists, each pinning a snapshot: the store-wide caps bound what
  // any number of them holds.
  const auto& caps = ctx.caps;
  // Neither of these two caps makes room by dropping another transaction. A begin whose sender is
  // unknown skips the per-sender cap.
  if (transactions.staged_bytes() >= caps.max_staged_bytes ||
      (params.sender && transactions.sender_transaction_count(*params.sender) >= caps.max_transactions_per_sender)) {
    return InboundBeginCheck{InboundBeginLimitReached{}};
  }
  // A full block, then a full store: a heavier group's oldest transaction gives way, or the begin
  // is refused. Giving way within the block frees a place of the store as well.
  auto make_room = [&](bool within_block) {
    // No victim means no group is heavy enough to give way, and the begin is then refused by the
    // caller of this lambda.
    auto victim = transactions.share_victim(params.sender_block, params.sender, within_block);
    if (!victim) return false;
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key,
                     "transaction {} gives way to a begin from a lighter {}", *victim,
                     within_block ? "node of its block" : "block");
    drop_logged(transactions, *victim, ctx);
    return true;
  };
  if (params.sender_block &&
      transactions.sender_block_transaction_count(*params.sender_block) >= caps.max_transactions_per_sender_block &&
      !make_room(true)) {
    return InboundBeginCheck{InboundBeginLimitReached{}};
  }
  // The open count is read only now, after a possible drop within the block, so one freed place
  // can satisfy both caps and a second transaction is not dropped needlessly.
  if (transactions.open_transaction_count() >= caps.max_open_transactions && !make_room(false)) {
    return InboundBeginCheck{InboundBeginLimitReached{}};
  }
  return InboundBeginCheck{PreparedInboundBegin{key, std::move(descriptor), params.signing_member_id,
                                                writers->subkey_count, params.want_descriptor, params.sender,
                                                params.sender_block}};
}

// Opens the transaction that admit_begin let through, with the snapshot read in between. The
// caller still holds the record's lock, so the snapshot belongs to the same span as the admission.
APIResult<InboundBeginOpened> finish_begin(InboundTransactions& transactions, const PreparedInboundBegin& prepared,
                                           std::optional<std::shared_ptr<const RecordSnapshot>> snapshot,
                                           TimestampDuration transaction_timeout, const InboundTransactionContext& ctx) {
  InboundBeginOpened out;
  out.expiration = extended_expiration(ctx, transaction_timeout);
  if (snapshot && *snapshot) {
    for (const auto& v : (*snapshot)->all_value_data) out.seqs.push_back(stored_seq(v));
  } else {
    // Without a stored record the asker still gets one entry for each subkey of the schema, all
    // empty.
    out.seqs.assign(prepared.subkey_count, std::nullopt);
    // Turns an optional that holds a null pointer into an empty one, so the transaction stores a
    // single form of "no snapshot".
    snapshot.reset();
  }
  // Allocated before the transaction is built, so a failure here returns with nothing added to the
  // record's list.
  auto id = transactions.allocate_transaction_id(prepared.record_key);
  if (!id) return Err(id.error());
  InboundTransaction t;
  t.id = *id;
  t.expiration = out.expiration;
  // The division tests for overflow before multiplying. A 10 s timeout gives a lifetime of 60 s; a
  // timeout too large to be multiplied by 6 gives the largest duration, which the sum below then
  // saturates as well.
  const TimestampDuration lifetime = transaction_timeout > ~TimestampDuration{0} / kInboundTransactionLifetimeTimeouts
                                         ? ~TimestampDuration{0}
                                         : transaction_timeout * kInboundTransactionLifetimeTimeouts;
  t.deadline = extended_expiration(ctx, lifetime);
  t.signing_member_id = prepared.signing_member_id;
  t.descriptor = prepared.descriptor;
  t.opt_snapshot = std::move(snapshot);
  t.sender = prepared.sender;
  t.sender_block = prepared.sender_block;
  transactions.add_transaction(prepared.record_key, std::move(t));
  out.transaction_id = *id;
  if (prepared.want_descriptor) out.opt_descriptor = prepared.descriptor;
  return out;
}

// Answers from the snapshot taken at begin, not from the store or from values staged since, so
// repeated gets of one subkey agree. Without a subkey the command only extends the expiration.
APIResult<InboundCommandOutcome> transaction_get(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                                 InboundTransactionId id, std::optional<ValueSubkey> subkey,
                                                 TimestampDuration transaction_timeout,
                                                 const InboundTransactionContext& ctx) {
  auto* list = transactions.record_transactions_get(key);
  InboundTransaction* t = list ? list->find(id) : nullptr;
  if (!t) return InboundCommandOutcome{InboundCommandNotValid{}};
  std::optional<SharedSignedValueData> value;
  if (subkey) {
    auto count = subkey_count_of(*t);
    if (!count) return Err(count.error());
    if (*subkey >= *count) {
      // The transaction is gone after this call, so the pointer to it must not be used again; the
      // outcome is built without it.
      drop_logged(transactions, id, ctx);
      return InboundCommandOutcome{InboundCommandOutOfSchema{}};
    }
    auto v = snapshot_value(*t, *subkey);
    if (!v) return Err(v.error());
    value = std::move(*v);
  }
  t->expiration = extended_expiration(*t, ctx, transaction_timeout);
  return InboundCommandOutcome{InboundCommandDone{subkey, t->expiration, std::move(value)}};
}

// Stages a value only if it is newer than the one in the begin snapshot; the store's present value
// is not looked at until commit. A staged value is answered with no value, while an offer that is
// not newer is answered with the snapshot's value, if there is one.
APIResult<InboundCommandOutcome> transaction_set(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                                 InboundTransactionId id, ValueSubkey subkey,
                                                 SharedSignedValueData value, TimestampDuration transaction_timeout,
                                                 const InboundTransactionContext& ctx) {
  auto* list = transactions.record_transactions_get(key);
  if (!list) return InboundCommandOutcome{InboundCommandNotValid{}};
  // Once end has locked the list, the staged set is what commit will write and must not change. A
  // set that arrives later drops the transaction instead of altering it.
  if (list->lock == id) {
    drop_logged(transactions, id, ctx);
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "set after end");
    return InboundCommandOutcome{InboundCommandNotValid{}};
  }
  InboundTransaction* t = list->find(id);
  if (!t) return InboundCommandOutcome{InboundCommandNotValid{}};
  auto count = subkey_count_of(*t);
  if (!count) return Err(count.error());
  if (subkey >= *count) {
    drop_logged(transactions, id, ctx);
    return InboundCommandOutcome{InboundCommandOutOfSchema{}};
  }
  auto prior = snapshot_value(*t, subkey);
  if (!prior) return Err(prior.error());
  const auto new_seq = value ? value_seq(*value) : std::nullopt;
  const auto prior_seq = stored_seq(*prior);
  const bool has_prior = *prior && **prior;
  std::optional<SharedSignedValueData> answer;
  // With 5 in the snapshot, an offer of 6 is staged while 5 or 4 is not. Without a prior value any
  // sequence number will do, and an offer that carries none is never staged.
  if (new_seq && (!has_prior || !prior_seq || *new_seq > *prior_seq)) {
    const std::uint64_t size = value_stored_size(*value);
    // A value already staged at this subkey will be replaced, so its bytes are taken off before
    // the cap is tested. With a cap of 8,388,608 and 8,380,000 staged, replacing 10,000 bytes by
    // 15,000 gives 8,385,000 and passes; adding without the credit would give 8,395,000 and refuse
    // it.
    const auto staged_here = t->changed_subkeys.find(subkey);
    const std::uint64_t released =
        staged_here != t->changed_subkeys.end() && staged_here->second ? value_stored_size(*staged_here->second) : 0;
    // The minimum keeps the unsigned subtraction from wrapping below zero.
    if (transactions.staged_bytes() - std::min(transactions.staged_bytes(), released) + size >
        ctx.caps.max_staged_bytes) {
      // The whole transaction goes, not just this value, so it cannot later commit with one of its
      // sets left out.
      drop_logged(transactions, id, ctx);
      BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "staged bytes cap reached");
      return InboundCommandOutcome{InboundCommandNotValid{}};
    }
    transactions.stage_value(*t, subkey, std::move(value));
  } else {
    // An earlier offer staged at this subkey is withdrawn too: after 6 was staged over a stored 5,
    // an offer of 5 leaves nothing to write there.
    transactions.unstage_value(*t, subkey);
    answer = *prior;
  }
  t->expiration = extended_expiration(*t, ctx, transaction_timeout);
  return InboundCommandOutcome{InboundCommandDone{subkey, t->expiration, std::move(answer)}};
}

// First half of end: either settles the command at once or takes the list lock and asks for a
// second snapshot. The begin snapshot is handed on in the result because the transaction may be
// dropped while the mutex is released, for instance to make room for a begin on another record.
APIResult<std::variant<PreparedInboundEnd, InboundCommandOutcome>> prepare_end(InboundTransactions& transactions,
                                                                               const OpaqueRecordKey& key,
                                                                               InboundTransactionId id,
                                                                               TimestampDuration transaction_timeout,
                                                                               const InboundTransactionContext& ctx) {
  using Out = std::variant<PreparedInboundEnd, InboundCommandOutcome>;
  auto* list = transactions.record_transactions_get(key);
  InboundTransaction* t = list ? list->find(id) : nullptr;
  if (!t) return Out{InboundCommandOutcome{InboundCommandNotValid{}}};
  // A repeated end succeeds without another snapshot comparison, so an asker that lost the first
  // answer can ask again.
  if (list->lock == id) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "transaction ended twice, just extending expiration: id={}",
                     id);
    t->expiration = extended_expiration(*t, ctx, transaction_timeout);
    return Out{InboundCommandOutcome{InboundCommandDone{std::nullopt, t->expiration, std::nullopt}}};
  }
  // Nothing was staged, so there is nothing to commit: the transaction is finished here, and
  // expiration 0 tells the asker that it no longer exists.
  if (t->changed_subkeys.empty()) {
    drop_logged(transactions, id, ctx);
    return Out{InboundCommandOutcome{InboundCommandDone{std::nullopt, 0, std::nullopt}}};
  }
  // Another transaction of this record has already ended and awaits its commit. Only one may hold
  // the list, so the later one is dropped rather than made to wait.
  if (list->lock) {
    // The message is built before the drop because it reads the lock's holder from the list.
    const auto e = BriselAPIError::internal(fmt::format(
        "request to lock inbound transaction list by xid {} when it was already locked by {}", id, *list->lock));
    drop_logged(transactions, id, ctx);
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "end failed: {}", e.to_string());
    return Out{InboundCommandOutcome{InboundCommandNotValid{}}};
  }
  // Taken before the mutex is released for the snapshot, so sets for this transaction are refused
  // from here on.
  list->lock = id;
  return Out{PreparedInboundEnd{key, id, t->opt_snapshot}};
}

// Second half of end: keeps the transaction only if the record still has the sequence numbers it
// had at begin. Success leaves the list lock in place for the commit.
APIResult<InboundCommandOutcome> finish_end(InboundTransactions& transactions, const PreparedInboundEnd& prepared,
                                            const APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>& current,
                                            TimestampDuration transaction_timeout,
                                            const InboundTransactionContext& ctx) {
  // A failed read cannot show that the record is unchanged, so it ends the transaction as a
  // mismatch would; the asker sees only that it is not valid, and the error goes to the log.
  if (!current) {
    try_drop_logged(transactions, prepared.transaction_id, ctx);
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "end snapshot failed: {}", current.error().to_string());
    return InboundCommandOutcome{InboundCommandNotValid{}};
  }
  auto* list = transactions.record_transactions_get(prepared.record_key);
  if (!list) return InboundCommandOutcome{InboundCommandNotValid{}};
  if (!snapshots_equal(prepared.opt_snapshot, *current)) {
    try_drop_logged(transactions, prepared.transaction_id, ctx);
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "end snapshot mismatch");
    return InboundCommandOutcome{InboundCommandNotValid{}};
  }
  // Looked up afresh, since the transaction may have left the list while the snapshot was read.
  InboundTransaction* t = list->find(prepared.transaction_id);
  if (!t) return InboundCommandOutcome{InboundCommandNotValid{}};
  t->expiration = extended_expiration(*t, ctx, transaction_timeout);
  return InboundCommandOutcome{InboundCommandDone{std::nullopt, t->expiration, std::nullopt}};
}

// Hands out copies of the staged value handles and leaves the transaction in place. It leaves the
// store in finish_commit, so a write step that fails in between does not discard what was staged.
APIResult<std::variant<CommitWork, InboundCommandOutcome>> prepare_commit(InboundTransactions& transactions,
                                                                          const OpaqueRecordKey& key,
                                                                          InboundTransactionId id,
                                                                          const InboundTransactionContext& ctx) {
  using Out = std::variant<CommitWork, InboundCommandOutcome>;
  auto* list = transactions.record_transactions_get(key);
  if (!list) return Out{InboundCommandOutcome{InboundCommandNotValid{}}};
  // Also true when the list has no lock at all, so a commit without an end before it is refused
  // and drops the transaction.
  if (list->lock != id) {
    drop_logged(transactions, id, ctx);
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "bad lock state");
    return Out{InboundCommandOutcome{InboundCommandNotValid{}}};
  }
  InboundTransaction* t = list->find(id);
  // prepare_end locks the list only for a transaction that is in it and has staged values, so
  // either of these two cases means the bookkeeping contradicts itself and is reported as an
  // error, not as an outcome.
  if (!t) return Err(BriselAPIError::internal("inbound transaction missing even though it is locked"));
  if (t->changed_subkeys.empty()) return Err(BriselAPIError::internal("no changes in locked transaction"));
  CommitWork work;
  work.descriptor = t->descriptor;
  // The creator is set only when both the node and its address block are known; otherwise a record
  // made by this commit names none.
  if (t->sender && t->sender_block) work.creator = RecordCreator{*t->sender, *t->sender_block};
  for (const auto& [subkey, value] : t->changed_subkeys) work.values.emplace_back(subkey, value);
  return Out{std::move(work)};
}

APIResult<InboundCommandOutcome> finish_commit(InboundTransactions& transactions, InboundTransactionId id,
                                               const InboundTransactionContext& ctx) {
  auto dropped = transactions.remove_transaction_if_present(id);
  if (!dropped) return Err(dropped.error());
  if (!*dropped) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "missing transaction id");
    return InboundCommandOutcome{InboundCommandNotValid{}};
  }
  return InboundCommandOutcome{InboundCommandDone{std::nullopt, 0, std::nullopt}};
}

InboundCommandOutcome refuse_stale_commit(InboundTransactions& transactions, InboundTransactionId id,
                                          const InboundTransactionContext& ctx) {
  try_drop_logged(transactions, id, ctx);
  BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "commit snapshot mismatch");
  return InboundCommandNotValid{};
}

// The reason goes to the log only; the asker gets the same answer as for a transaction that does
// not exist.
InboundCommandOutcome drop_refused_set(InboundTransactions& transactions, InboundTransactionId id,
                                       const InboundTransactionContext& ctx, std::string_view why) {
  try_drop_logged(transactions, id, ctx);
  BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "set refused: {}", why);
  return InboundCommandNotValid{};
}

APIResult<InboundCommandOutcome> rollback(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                          InboundTransactionId id, const InboundTransactionContext& ctx) {
  // Checked before the drop, so a rollback that names the wrong record leaves the transaction
  // untouched. The list lock is not consulted: a transaction that has already ended can still be
  // rolled back.
  if (!transactions.transaction_id_matches_record(id, key)) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "mismatched transaction id");
    return InboundCommandOutcome{InboundCommandNotValid{}};
  }
  auto dropped = transactions.remove_transaction_if_present(id);
  if (!dropped) return Err(dropped.error());
  if (!*dropped) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key, "missing transaction id");
    return InboundCommandOutcome{InboundCommandNotValid{}};
  }
  return InboundCommandOutcome{InboundCommandDone{std::nullopt, 0, std::nullopt}};
}

}  // namespace brisel::inbound_steps
