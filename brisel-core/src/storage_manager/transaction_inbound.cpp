// The storage side of the transactions other nodes run on records this node keeps for them: a
// TransactBegin opens one on the remote store, a TransactCommand drives it. A staged value is
// checked against the transaction's descriptor and schema first (the question carries no signer),
// so nothing unchecked ever reaches a commit.
#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kInboundTxnTarget = "stor";

// Maps the RPC's command kind to the record store's own. The switch names each kind without a
// default; a value outside them falls through to Get.
TransactCommand record_store_command(TransactCommandKind kind) {
  switch (kind) {
    case TransactCommandKind::End: return TransactCommand::End;
    case TransactCommandKind::Commit: return TransactCommand::Commit;
    case TransactCommandKind::Rollback: return TransactCommand::Rollback;
    case TransactCommandKind::Get: return TransactCommand::Get;
    case TransactCommandKind::Set: return TransactCommand::Set;
  }
  return TransactCommand::Get;
}

// The transaction's descriptor, when the id names an open transaction of this record.
std::shared_ptr<const SignedValueDescriptor> inbound_transaction_descriptor(const RemoteRecordStore& store,
                                                                            const OpaqueRecordKey& key,
                                                                            InboundTransactionId id) {
  // Null when the record has no transactions, when the id is not among them or when the
  // transaction has no descriptor. The lookup goes through the record's own list, so an id of
  // another record's transaction is not found. The shared pointer keeps the descriptor usable
  // after with_inner has returned.
  return store.with_inner([&](auto&, auto&, InboundTransactions& t) -> std::shared_ptr<const SignedValueDescriptor> {
    auto* list = t.record_transactions_get(key);
    auto* found = list ? list->find(id) : nullptr;
    return found ? found->descriptor : nullptr;
  });
}

}  // namespace

// Builds a fresh context for each begin or command, with the store's means to derive member ids,
// the log key and the limits. Limits not set in the options keep the context's defaults.
InboundTransactionContext StorageManager::inbound_transaction_context() {
  InboundTransactionContext ctx;
  std::weak_ptr<Crypto> weak = crypto();
  // Holds the crypto component weakly: once it is gone, deriving a member id gives a
  // not-initialized error instead of keeping it alive.
  ctx.member_id_of = [weak](const PublicKey& k) -> APIResult<MemberId> {
    auto c = weak.lock();
    if (!c) return Err(BriselAPIError::not_initialized());
    return hash_digest_from_bytes(*c, k);
  };
  ctx.log_key = std::string(log_key());
  if (options_.inbound_transaction_caps) ctx.caps = *options_.inbound_transaction_caps;
  return ctx;
}

// The begin without knowledge of the asking node: sender, its block and the answer time stay
// unset, the rest is the same path as inbound_transact_begin_from.
boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> StorageManager::inbound_transact_begin(
    OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor, MemberId signer) {
  co_return co_await inbound_transact_begin_checked(std::move(key), std::move(descriptor), want_descriptor,
                                                    std::move(signer), std::nullopt, std::nullopt, std::nullopt);
}

boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> StorageManager::inbound_transact_begin_from(
    OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor, bool want_descriptor, MemberId signer,
    NodeId sender, std::optional<std::string> sender_block, std::optional<Timestamp> answer_by) {
  co_return co_await inbound_transact_begin_checked(std::move(key), std::move(descriptor), want_descriptor,
                                                    std::move(signer), std::move(sender), std::move(sender_block),
                                                    answer_by);
}

// Checks the question, opens the transaction on the remote store and translates what the store
// says. The two error layers differ: an invalid message is the asker's fault, an Err is a failure
// of this node.
boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>>
StorageManager::inbound_transact_begin_checked(OpaqueRecordKey key, std::optional<SignedValueDescriptor> descriptor,
                                               bool want_descriptor, MemberId signer, std::optional<NodeId> sender,
                                               std::optional<std::string> sender_block,
                                               std::optional<Timestamp> answer_by) {
  using Out = NetworkResult<InboundTransactBeginResult>;
  if (descriptor && want_descriptor) co_return Out::invalid_message("can't provide descriptor and want descriptor");
  auto remote = remote_record_store();
  if (!remote) co_return Err(BriselAPIError::not_initialized());
  InboundBeginParams params;
  if (descriptor) {
    // The question's descriptor becomes the record's when the store does not hold it: it must be
    // the record's own.
    auto system = key.kind == CRYPTO_KIND_BRS0 ? crypto()->get(CRYPTO_KIND_BRS0) : nullptr;
    // Only one kind of record key is accepted with a descriptor. Any other kind leaves `system`
    // null and is refused here, before the validation would use it.
    if (!system) co_return Out::invalid_message("unsupported cryptosystem");
    // Awaited before the store is touched, so a refused descriptor leaves no trace there.
    if (auto valid = co_await validate_signed_value_descriptor(*descriptor, system, key); !valid) {
      co_return Out::invalid_message("invalid descriptor signature or record-key binding");
    }
    params.descriptor = std::make_shared<const SignedValueDescriptor>(std::move(*descriptor));
  }
  params.signing_member_id = std::move(signer);
  params.want_descriptor = want_descriptor;
  params.sender = std::move(sender);
  params.sender_block = std::move(sender_block);
  params.answer_by = answer_by;
  const auto ctx = inbound_transaction_context();
  auto begun = co_await begin_inbound_transaction(*remote, key, std::move(params), ctx);
  if (!begun) co_return Err(std::move(begun.error()));
  // The store's three outcomes are told apart in turn: opened, descriptor needed, and whatever
  // remains as not opened. The last two are regular answers to the asker, not errors.
  if (auto* opened = std::get_if<InboundBeginOpened>(&*begun)) {
    co_return Out::value(InboundTransactBeginResult{InboundTransactBeginResult::Opened{
        std::move(opened->seqs), opened->transaction_id, opened->expiration, std::move(opened->opt_descriptor)}});
  }
  if (std::holds_alternative<InboundBeginNeedDescriptor>(*begun)) {
    co_return Out::value(InboundTransactBeginResult{InboundTransactBeginResult::NeedDescriptor{}});
  }
  InboundTransactBeginResult out{InboundTransactBeginResult::NotOpened{}};
  co_return Out::value(std::move(out));
}

// Checks a Set's value before the store sees it, then runs the command and maps the store's nested
// outcomes to the answer. End, Commit, Rollback and Get skip the value check and go straight to
// the store.
boost::asio::awaitable<Result<NetworkResult<InboundTransactCommandResult>, InboundTransactCommandError>>
StorageManager::inbound_transact_command(OpaqueRecordKey key, std::uint64_t transaction_id, TransactCommandKind command,
                                         std::optional<ValueSubkey> subkey,
                                         std::optional<std::vector<std::optional<ValueSeqNum>>> seqs,
                                         std::shared_ptr<const SignedValueData> value) {
  using Out = NetworkResult<InboundTransactCommandResult>;
  using R = Result<Out, InboundTransactCommandError>;
  (void)seqs;  // a command's sequence numbers are only ever sent by this node, never read
  auto remote = remote_record_store();
  if (!remote) co_return R(Err(InboundTransactCommandError(BriselAPIError::not_initialized())));
  // The common answer for a transaction that cannot take the command: a well-formed reply, neither
  // an invalid message nor an error of this node.
  const auto not_valid = [] { return R(Out::value(InboundTransactCommandResult{InboundTransactCommandResult::NotValid{}})); };
  const auto ctx = inbound_transaction_context();
  // Comes before the id is looked at, so a Set without subkey or value is an invalid message even
  // with id 0. A Get without a subkey is not stopped here but passed on.
  if (command == TransactCommandKind::Set) {
    if (!subkey) co_return R(Out::invalid_message("missing subkey"));
    if (!value) co_return R(Out::invalid_message("missing value"));
  }
  // Id 0 is never handed out: the asker's fault, not an error of this node.
  if (transaction_id == 0) co_return not_valid();
  if (command == TransactCommandKind::Set) {
    // Looked up before any signature work, so a Set for an unknown transaction costs no crypto.
    // The shared pointer also keeps the descriptor alive across the await below, should the
    // transaction end meanwhile.
    auto descriptor = inbound_transaction_descriptor(*remote, key, transaction_id);
    if (!descriptor) co_return not_valid();
    // The writer's signature over the subkey, then the schema's rules (range, writer, size).
    std::optional<std::string> refusal;
    // The steps build on each other: the schema is decoded only after the signature holds, and the
    // value is checked only against a schema that decoded. The first failure leaves its text in
    // `refusal`.
    auto signed_ok = co_await validate_value_with_descriptor(*crypto(), key, *descriptor, *value, *subkey);
    if (!signed_ok.is_value()) {
      refusal = std::string(signed_ok.text());
    } else {
      auto schema = decode_dht_schema(descriptor->schema_data);
      if (!schema) {
        refusal = "invalid schema";
      } else {
        const MemberIdDerivation member_id_of = ctx.member_id_of;
        if (auto checked = check_value_for_subkey(member_id_of, *schema, descriptor->owner, *subkey, value->value_data);
            !checked) {
          refusal = checked.error().to_string();
        }
      }
    }
    // A refused value ends here: the store is told the transaction id and the reason, the asker
    // gets NotValid, and the Set is not run.
    if (refusal) {
      remote->with_inner([&](auto&, auto&, InboundTransactions& t) {
        return inbound_steps::drop_refused_set(t, transaction_id, ctx, *refusal);
      });
      co_return not_valid();
    }
  }
  std::optional<SharedSignedValueData> opt_value;
  if (value) opt_value = value;
  // The transaction may have ended while the checks above were awaited, so the earlier lookup
  // proves nothing here. The store reports that case as TransactNotOpen, which becomes NotValid
  // below.
  auto done = co_await run_inbound_transact_command(*remote, key, transaction_id, record_store_command(command), subkey,
                                                    std::move(opt_value), ctx);
  if (!done) co_return R(Err(InboundTransactCommandError(std::move(done.error()))));
  // Both other alternatives must be handled before the std::get below, which throws on the wrong
  // one. The inner outcome is unpacked in the same order, with InboundCommandDone last.
  if (std::holds_alternative<TransactNotOpen>(*done)) co_return not_valid();
  if (auto* refused = std::get_if<TransactRefusal>(&*done)) co_return R(Out::invalid_message(refused->text));
  const auto& outcome = std::get<InboundCommandOutcome>(*done);
  if (std::holds_alternative<InboundCommandNotValid>(outcome)) co_return not_valid();
  // Kept apart from NotValid: here the arguments did not fit the schema, which does not say that
  // the transaction is gone.
  if (std::holds_alternative<InboundCommandOutOfSchema>(outcome)) {
    co_return R(Out::value(InboundTransactCommandResult{InboundTransactCommandResult::InvalidArguments{}}));
  }
  const auto& d = std::get<InboundCommandDone>(outcome);
  InboundTransactCommandResult::Done answer;
  answer.subkey = d.opt_subkey;
  answer.expiration = d.expiration;
  // The value is set only when the command produced one; otherwise the answer goes out without it.
  if (d.opt_value) answer.value = *d.opt_value;
  co_return R(Out::value(InboundTransactCommandResult{std::move(answer)}));
}

}  // namespace brisel
