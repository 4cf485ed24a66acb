// Other nodes' transaction commands, in any order and with any arguments, over the inbound
// transaction steps of one store: begins (schema bytes from the input, signers, senders), gets and
// sets on any subkey, ends with a current snapshot that matches or not, commits, rollbacks and
// expiry. Nothing may crash; the caps bound what is held; a record's lock is held only by one of
// its listed transactions; every listed transaction's id is allocated.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"

namespace fuzz_inbound_transactions {

namespace {

using namespace brisel;

// A cursor over the fuzz bytes. Past the end, byte() returns 0 rather than failing, so a step that
// starts on the last byte still gets all its arguments.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  bool more() const { return at < size; }
};

// Only four records exist, so steps collide on a record often: bytes 2 and 6 both give key 2. The
// checks at the end of each step walk the same four and must grow with this modulus.
OpaqueRecordKey fz_key(std::uint8_t n) { return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, n % 4))}; }
// Six members from the same 32-byte fill as the descriptor owners below, so a signing member can
// turn out to be the owner.
MemberId fz_member(std::uint8_t n) { return MemberId{CRYPTO_KIND_BRS0, BareMemberId(Bytes(32, n % 6))}; }

// Writer and signature are fixed filler; only the sequence number and length vary. Null when
// create refuses the value.
SharedSignedValueData fz_value(std::uint8_t seq, std::uint8_t len) {
  PublicKey writer{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 9))};
  // 0xff stands for the highest number a value can carry (all-ones is refused as none).
  auto evd = EncryptedValueData::create(seq == 0xff ? ValueSeqNum{0xfffffffeu} : ValueSeqNum{seq}, Bytes(len, 0x5a),
                                        writer, std::nullopt);
  if (!evd) return nullptr;
  return std::make_shared<const SignedValueData>(
      SignedValueData{*evd, Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(64, 7))}});
}

// Null when the first byte is a multiple of 3, otherwise 0 to 7 subkeys. Bytes 1, 2, 5, 4 give two
// subkeys: the first holds a value with sequence 5, the second is empty.
std::shared_ptr<const RecordSnapshot> fz_snapshot(Input& in) {
  if (in.byte() % 3 == 0) return nullptr;
  auto s = std::make_shared<RecordSnapshot>();
  const std::size_t n = in.byte() % 8;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in.byte();
    if (b % 2) s->all_value_data.emplace_back(fz_value(b, 4));
    else s->all_value_data.emplace_back(std::nullopt);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  std::uint64_t next_random = 1;
  // A fixed generator in place of real randomness, so the same input replays with the same ids. It
  // wraps modulo 2^64, and the state is declared first because the lambda holds a reference to it.
  InboundTransactions transactions([&] { return next_random = next_random * 6364136223846793005ull + 1; });
  InboundTransactionContext ctx;
  // Copies the key bytes unchanged into the member id, which is what lets fz_member(n) match an
  // owner key filled with the same n.
  ctx.member_id_of = [](const PublicKey& k) -> APIResult<MemberId> {
    return MemberId{k.kind, BareMemberId(Bytes(k.value.view().begin(), k.value.view().end()))};
  };
  Timestamp now = 1000;
  // Reads the variable by reference, so time stands still except when step 6 advances it.
  ctx.now = [&now] { return now; };
  // Caps and limits are kept small so that short inputs reach them. Seventeen values of 255 bytes
  // already come to 4335, above the 4096 staged bytes.
  ctx.caps.max_open_transactions = 16;
  ctx.caps.max_transactions_per_sender = 4;
  ctx.caps.max_staged_bytes = 4096;
  RecordStoreLimits limits;
  limits.member_transaction_limit = 2;
  limits.public_transaction_limit = 3;
  limits.transaction_timeout = 50;
  // Entries stay after a transaction ends, so later steps also use finished ids. Only the id is
  // read back; the key of a step is drawn separately and may belong to another record.
  std::vector<std::pair<OpaqueRecordKey, InboundTransactionId>> ids;
  while (in.more()) {
    const std::uint8_t op = in.byte();
    const auto key = fz_key(in.byte());
    InboundTransactionId id = 0;
    if (!ids.empty()) id = ids[in.byte() % ids.size()].second;
    // With the input used up this byte reads as 0, so the id becomes 0.
    if (in.byte() % 7 == 0) id = in.byte();  // an id nobody was given
    switch (op % 8) {
      case 0: {
        auto d = std::make_shared<SignedValueDescriptor>();
        d->owner = PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, in.byte() % 6))};
        const std::size_t len = in.byte() % 24;
        for (std::size_t i = 0; i < len; ++i) d->schema_data.push_back(in.byte());
        // Arbitrary bytes seldom form a schema, so odd bytes replace them with an encoded one,
        // built with a number from 0 to 8.
        if (in.byte() % 2) d->schema_data = encode_dht_schema(DHTSchema{DHTSchemaDFLT{static_cast<std::uint16_t>(in.byte() % 9)}});
        InboundBeginParams params;
        params.descriptor = d;
        params.signing_member_id = fz_member(in.byte());
        params.sender = NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, in.byte() % 5))};
        auto check = inbound_steps::admit_begin(transactions, key, d, params, limits, ctx);
        if (!check) break;
        // Admission may succeed with another alternative of the variant; only a prepared begin
        // goes on to open a transaction.
        if (const auto* prepared = std::get_if<PreparedInboundBegin>(&*check)) {
          if (prepared->subkey_count > 65536) __builtin_trap();
          auto opened = inbound_steps::finish_begin(transactions, *prepared, fz_snapshot(in), limits.transaction_timeout, ctx);
          if (opened) {
            if (opened->transaction_id == 0) __builtin_trap();
            ids.emplace_back(key, opened->transaction_id);
          }
        }
        break;
      }
      case 1: {
        std::optional<ValueSubkey> subkey;
        // Subkeys run from 0 to 11, past the 8 that is the largest number given to DHTSchemaDFLT
        // above.
        if (in.byte() % 2) subkey = in.byte() % 12;
        (void)inbound_steps::transaction_get(transactions, key, id, subkey, limits.transaction_timeout, ctx);
        break;
      }
      case 2: {
        auto v = fz_value(in.byte(), in.byte());
        if (!v) break;
        (void)inbound_steps::transaction_set(transactions, key, id, in.byte() % 12, v, limits.transaction_timeout, ctx);
        break;
      }
      case 3: {
        auto work = inbound_steps::prepare_end(transactions, key, id, limits.transaction_timeout, ctx);
        if (!work) break;
        if (auto* prepared = std::get_if<PreparedInboundEnd>(&*work)) {
          // Stands in for the snapshot read between the two halves of an end. Byte 5 gives a
          // failed read, bytes 1 then 3 hand back the prepared snapshot, and bytes 1 then 2 build
          // an unrelated one.
          APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>> current =
              in.byte() % 5 == 0 ? APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>(
                                       Err(BriselAPIError::internal("read failed")))
              : in.byte() % 2   ? APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>(prepared->opt_snapshot)
                                : APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>(
                                      std::optional<std::shared_ptr<const RecordSnapshot>>(fz_snapshot(in)));
          (void)inbound_steps::finish_end(transactions, *prepared, current, limits.transaction_timeout, ctx);
        }
        break;
      }
      case 4: {
        auto work = inbound_steps::prepare_commit(transactions, key, id, ctx);
        if (!work) break;
        if (std::holds_alternative<inbound_steps::CommitWork>(*work)) {
          // Both outcomes of a prepared commit are tried: multiples of 3 refuse it as stale, other
          // bytes finish it.
          if (in.byte() % 3 == 0) {
            (void)inbound_steps::refuse_stale_commit(transactions, id, ctx);
          } else {
            (void)inbound_steps::finish_commit(transactions, id, ctx);
          }
        }
        break;
      }
      case 5: (void)inbound_steps::rollback(transactions, key, id, ctx); break;
      // One step adds up to 255, so it can pass the timeout of 50 at once.
      case 6: now += in.byte(); transactions.drop_expired_transactions(now, "fuzz"); break;
      default: (void)inbound_steps::drop_refused_set(transactions, id, ctx, "fuzz"); break;
    }
    // A break in the cases leaves only the switch, so these checks follow refused steps too.
    if (transactions.open_transaction_count() > ctx.caps.max_open_transactions) __builtin_trap();
    if (transactions.staged_bytes() > ctx.caps.max_staged_bytes) __builtin_trap();
    for (std::uint8_t k = 0; k < 4; ++k) {
      const auto* list = transactions.record_transactions_get(fz_key(k));
      if (!list) continue;
      // A record without transactions must have no entry at all, not an empty list.
      if (list->transactions.empty()) __builtin_trap();
      // Starts true when there is no lock; otherwise a listed transaction has to match the holder.
      bool holder_listed = !list->lock;
      for (const auto& t : list->transactions) {
        auto allocated = transactions.is_transaction_id_allocated(t.id);
        if (!allocated || !*allocated || !transactions.transaction_id_matches_record(t.id, fz_key(k))) __builtin_trap();
        if (list->lock && *list->lock == t.id) holder_listed = true;
      }
      if (!holder_listed) __builtin_trap();
    }
  }
  return 0;
}

}  // namespace fuzz_inbound_transactions
