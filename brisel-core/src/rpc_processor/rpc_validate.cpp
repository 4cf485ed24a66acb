// Validation of inbound operations by kind: the coders' question and statement rules, and the DHT
// answers held to the context their question stored, the descriptors and values they carry to the
// record (signatures verified on the crypto pool) and a transaction command's answer to the
// record's schema, rule by rule in one order.
#include <fmt/format.h>

#include "brisel-core/src/rpc_processor/rpc_validate.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

namespace {

// Applies the last checks to a decoded operation before it may be acted on. The entry point at the
// end sorts by question, statement and answer; answers go on to a chain of per-kind blocks that
// compare them with the context kept from the question. Each block returns at its first failed
// rule, so the order of checks decides which error is reported. Two error classes run through it:
// protocol errors blame what the peer sent, internal errors blame state on this side. The debug
// forms at the top print those contexts, and the descriptor comparison backs the match against a
// held one.
std::string descriptor_mode_form(const DescriptorMode& mode, bool alternate) {
  // An empty mode means the asker held no descriptor when it asked, so the answer has to bring one
  // if it carries a value.
  if (!mode) return "WantDescriptor";
  return DebugTuple("HaveDescriptor", alternate).field(debug_form(*mode, alternate)).finish();
}

}  // namespace

std::string debug_form(const ValidateGetValueContext& v, bool alternate) {
  return DebugStruct("ValidateGetValueContext", alternate)
      .field_debug("opaque_record_key", v.opaque_record_key)
      .field("descriptor_mode", descriptor_mode_form(v.descriptor_mode, alternate))
      .field_debug("subkey", v.subkey)
      .finish();
}

std::string debug_form(const ValidateSetValueContext& v, bool alternate) {
  return DebugStruct("ValidateSetValueContext", alternate)
      .field_debug("opaque_record_key", v.opaque_record_key)
      .field_debug("descriptor", v.descriptor)
      .field_debug("subkey", v.subkey)
      .finish();
}

std::string debug_form(const ValidateInspectValueContext& v, bool alternate) {
  return DebugStruct("ValidateInspectValueContext", alternate)
      .field_debug("opaque_record_key", v.opaque_record_key)
      .field("descriptor_mode", descriptor_mode_form(v.descriptor_mode, alternate))
      .field("subkeys", debug_form(v.subkeys))
      .finish();
}

std::string debug_form(const ValidateTransactBeginContext& v, bool alternate) {
  return DebugStruct("ValidateTransactBeginContext", alternate)
      .field_debug("opaque_record_key", v.opaque_record_key)
      .field("descriptor_mode", descriptor_mode_form(v.descriptor_mode, alternate))
      .finish();
}

std::string debug_form(const ValidateTransactCommandContext& v, bool alternate) {
  return DebugStruct("ValidateTransactCommandContext", alternate)
      .field_debug("opaque_record_key", v.opaque_record_key)
      .field("command", dht_transact_command_name(v.command))
      .field_debug("descriptor", v.descriptor)
      .field_debug("opt_subkey", v.opt_subkey)
      .field_debug("opt_value", v.opt_value)
      .finish();
}

// Compares owner and schema data only. Two descriptors that differ just in their signature
// therefore count as the same, and each signature has to be verified separately.
bool same_descriptor(const SignedValueDescriptor& a, const SignedValueDescriptor& b) {
  return a.owner == b.owner && a.schema_data == b.schema_data;
}

namespace {

// Returns a pointer into the caller's context, not a copy. The stored context must outlive every
// use of the result, including uses after a co_await in the answer checks.
template <class Context>
RPCResult<const Context*> context_of(const QuestionContext* context, std::string_view answer_kind) {
  // No context at all is refused the same way as another kind of context: the answer cannot be
  // held to its question.
  const Context* typed = context ? std::get_if<Context>(&context->value) : nullptr;
  // Internal rather than protocol: the context was stored on this side, so a mismatch says nothing
  // about the answering peer.
  if (!typed) return Err(RPCError::internal(fmt::format("Wrong context type for {}", answer_kind)));
  return typed;
}

// Runs before any signature work in each block that uses it, so a key of another kind is refused
// by name and never reaches the cryptosystem.
RPCResult<void> brs0_record(const OpaqueRecordKey& key) {
  if (key.kind != CRYPTO_KIND_BRS0) return Err(RPCError::protocol("unsupported cryptosystem"));
  return {};
}

// With nothing held there is nothing to compare and any descriptor passes. `what` only names the
// operation in the error text.
RPCResult<void> matches_held(const SignedValueDescriptor& answered, const DescriptorMode& held, std::string_view what) {
  if (held && !same_descriptor(answered, *held)) {
    return Err(RPCError::protocol(fmt::format("{} descriptor does not match last descriptor", what)));
  }
  return {};
}

using Checked = boost::asio::awaitable<RPCResult<void>>;

// The descriptor validates for the record (owner, signature, record key).
Checked descriptor_for_record(const SignedValueDescriptor& descriptor, const OpaqueRecordKey& key,
                              const CryptoSystemPtr& crypto) {
  auto valid = co_await validate_signed_value_descriptor(descriptor, crypto, key);
  // The validator's own error is flattened to text and reported as a protocol error, so callers
  // see one error type for all descriptor failures.
  if (!valid) co_return Err(RPCError::protocol(valid.error().to_string()));
  co_return RPCResult<void>{};
}

// An answered descriptor validates for the record, then matches the one the asker holds.
Checked answered_descriptor(const std::optional<SignedValueDescriptor>& answered, const OpaqueRecordKey& key,
                            const DescriptorMode& held, std::string_view what, const CryptoSystemPtr& crypto) {
  // A missing descriptor is no error here. Whether the answer can do without one depends on its
  // kind, which the caller decides.
  if (!answered) co_return RPCResult<void>{};
  // Validation comes before the comparison, so a descriptor that is both badly signed and
  // different from the held one gives the validation error.
  if (auto r = co_await descriptor_for_record(*answered, key, crypto); !r) co_return r;
  co_return matches_held(*answered, held, what);
}

// The value's signature by its writer for the owner and subkey.
Checked value_for_owner(const SignedValueData& value, const PublicKey& owner, ValueSubkey subkey,
                        const CryptoSystemPtr& crypto) {
  auto valid = co_await validate_signed_value_data(value, owner, subkey, crypto);
  if (!valid) co_return Err(RPCError::protocol(valid.error().to_string()));
  // The validator has two ways to say no: an error when the check could not be completed, and a
  // false result when it ran and the data did not hold. Both must be tested, or a false result
  // would pass as success.
  if (!*valid) co_return Err(RPCError::protocol("signed value data did not validate"));
  co_return RPCResult<void>{};
}

// The DHT answers held to their question's context, each rule in its order: the first that fails
// gives the error, whether or not it needs the cryptosystem.
Checked validate_answer(const RPCAnswerDetail& detail, const QuestionContext* context, const CryptoSystemPtr& crypto) {
  if (const auto* a = std::get_if<RPCOperationGetValueA>(&detail.value)) {
    auto c = context_of<ValidateGetValueContext>(context, "GetValueA");
    if (!c) co_return Err(std::move(c.error()));
    const auto& ctx = **c;
    if (auto r = brs0_record(ctx.opaque_record_key); !r) co_return r;
    // The descriptor is settled before the value because its owner is the key the value is checked
    // against next.
    if (auto r = co_await answered_descriptor(a->descriptor, ctx.opaque_record_key, ctx.descriptor_mode, "GetValue", crypto);
        !r) {
      co_return r;
    }
    if (a->value) {
      // The answered descriptor is preferred, then the held one. If both exist, the match above
      // has already proved that they name the same owner. Example: nothing held, descriptor and
      // value answered, so the value is checked against the answered owner; nothing held and only
      // a value answered is refused.
      const SignedValueDescriptor* used = a->descriptor ? &*a->descriptor : ctx.descriptor_mode ? &*ctx.descriptor_mode : nullptr;
      if (!used) co_return Err(RPCError::protocol("no last descriptor, requires a descriptor"));
      co_return co_await value_for_owner(*a->value, used->owner, ctx.subkey, crypto);
    }
    co_return RPCResult<void>{};
  }
  if (const auto* a = std::get_if<RPCOperationSetValueA>(&detail.value)) {
    auto c = context_of<ValidateSetValueContext>(context, "SetValueA");
    if (!c) co_return Err(std::move(c.error()));
    const auto& ctx = **c;
    if (auto r = brs0_record(ctx.opaque_record_key); !r) co_return r;
    // This descriptor is the one kept with the question, not one from the answer. It is checked
    // even when the answer has no value, and its owner is used for the value below.
    if (auto r = co_await descriptor_for_record(ctx.descriptor, ctx.opaque_record_key, crypto); !r) co_return r;
    if (a->value) co_return co_await value_for_owner(*a->value, ctx.descriptor.owner, ctx.subkey, crypto);
    co_return RPCResult<void>{};
  }
  if (const auto* a = std::get_if<RPCOperationInspectValueA>(&detail.value)) {
    auto c = context_of<ValidateInspectValueContext>(context, "InspectValueA");
    if (!c) co_return Err(std::move(c.error()));
    const auto& ctx = **c;
    if (auto r = brs0_record(ctx.opaque_record_key); !r) co_return r;
    const auto& subkeys = ctx.subkeys;
    // An empty set stands for the whole range, so it gets the same cap as a full one. Examples: 3
    // requested subkeys give a limit of 3, 5000 give 1024, and none give 1024.
    const std::uint64_t limit =
        subkeys.empty() || subkey_range_set_is_full(subkeys) ? 1024 : std::min<std::uint64_t>(subkeys.len(), 1024);
    // Only an upper bound: a shorter list passes, since the schema may have fewer subkeys than
    // were asked for. Testing the length first means an overlong list costs no signature check.
    if (a->seqs.size() > limit) {
      co_return Err(RPCError::protocol(fmt::format("InspectValue seqs length is greater than subkeys requested: {} > {}: {}",
                                                   a->seqs.size(), limit, debug_value(subkeys.ranges()))));
    }
    co_return co_await answered_descriptor(a->descriptor, ctx.opaque_record_key, ctx.descriptor_mode, "InspectValue",
                                           crypto);
  }
  if (const auto* a = std::get_if<RPCOperationTransactBeginA>(&detail.value)) {
    auto c = context_of<ValidateTransactBeginContext>(context, "TransactBeginA");
    if (!c) co_return Err(std::move(c.error()));
    const auto& ctx = **c;
    if (auto r = brs0_record(ctx.opaque_record_key); !r) co_return r;
    co_return co_await answered_descriptor(a->descriptor, ctx.opaque_record_key, ctx.descriptor_mode, "TransactBegin",
                                           crypto);
  }
  if (const auto* a = std::get_if<RPCOperationTransactCommandA>(&detail.value)) {
    auto c = context_of<ValidateTransactCommandContext>(context, "TransactCommandA");
    if (!c) co_return Err(std::move(c.error()));
    // When the peer reports the transaction as no longer valid, the answer ends here and none of
    // the command, schema or signature rules below is applied. The context type has been checked
    // by then.
    if (!a->transaction_valid) co_return RPCResult<void>{};
    const auto& ctx = **c;
    switch (ctx.command) {
      case DHTTransactCommand::End:
      case DHTTransactCommand::Commit:
      case DHTTransactCommand::Rollback:
        // These three commands act on the transaction as a whole, so an answer naming a subkey,
        // sequence numbers or a value does not fit the question.
        if (a->seqs) co_return Err(RPCError::protocol("seqs must not be specified for this command"));
        if (a->subkey) co_return Err(RPCError::protocol("subkey must not be specified for this command"));
        if (a->value) co_return Err(RPCError::protocol("value must not be specified for this command"));
        break;
      case DHTTransactCommand::Get:
        // Compares the optionals themselves: asked for 3 and answered 3 passes, answered nothing
        // or 4 fails, and both empty counts as equal.
        if (a->subkey != ctx.opt_subkey) {
          co_return Err(RPCError::protocol("subkey returned did not match requested subkey for get"));
        }
        break;
      case DHTTransactCommand::Set:
        if (!a->subkey) co_return Err(RPCError::protocol("subkey must be specified"));
        if (!ctx.opt_subkey || *a->subkey != *ctx.opt_subkey) {
          co_return Err(RPCError::protocol("subkey returned did not match requested subkey for set"));
        }
        // The node may return the written value or a newer one. If 5 was written, 5 and 6 pass and
        // 4 is refused. Without a value on either side there is nothing to compare.
        if (a->value && ctx.opt_value && a->value->value_data.seq() < ctx.opt_value->value_data.seq()) {
          co_return Err(RPCError::protocol("value returned did not have equal or greater sequence number"));
        }
        break;
    }
    if (auto r = brs0_record(ctx.opaque_record_key); !r) co_return r;
    // The asking side never sends a command without the record's descriptor (its call refuses
    // one first); a context without it is a broken invariant, not the answering peer's fault.
    if (!ctx.descriptor) co_return Err(RPCError::internal("transact command context without a descriptor"));
    // The schema comes from the descriptor held by the asker, so the answer cannot choose the
    // limits it is measured by.
    auto schema = decode_dht_schema(ctx.descriptor->schema_data);
    if (!schema) co_return Err(RPCError::protocol(schema.error().to_string()));
    const std::uint64_t count = dht_schema_subkey_count(*schema);
    // Unlike an inspect answer, a list given here must have exactly one entry per schema subkey:
    // with 4 subkeys, 3 or 5 entries fail. Only Get and Set reach this with a list.
    if (a->seqs && a->seqs->size() != count) co_return Err(RPCError::protocol("seqs list mismatch"));
    if (a->subkey) {
      // The decoded schema passed validation: it has at least one subkey.
      if (*a->subkey > max_subkey(*schema)) co_return Err(RPCError::protocol("subkey out of range"));
      // The answer's subkey goes into the signature check. For Get and Set it has already been
      // matched with the requested one.
      if (a->value) co_return co_await value_for_owner(*a->value, ctx.descriptor->owner, *a->subkey, crypto);
      co_return RPCResult<void>{};
    }
    // Only a Get whose question and answer both lack a subkey can get here with a value: Set
    // requires a subkey, and the other commands have refused the value already.
    if (a->value) co_return Err(RPCError::protocol("value specified without subkey"));
    co_return RPCResult<void>{};
  }
  // Answer kinds not named above pass without a look at the context, which may be null for them.
  co_return RPCResult<void>{};
}

}  // namespace

// The cryptosystem pointer is taken by value, so the coroutine keeps it alive across suspensions.
// The operation and the context are only borrowed and must stay valid until the awaitable
// completes.
boost::asio::awaitable<RPCResult<void>> validate_rpc_operation_signed(const RPCOperation& operation,
                                                                      const QuestionContext* context,
                                                                      CryptoSystemPtr crypto) {
  if (const auto* q = std::get_if<RPCQuestion>(&operation.kind.value)) {
    if (const auto* b = std::get_if<RPCOperationTransactBeginQ>(&q->detail.value)) {
      if (auto r = brs0_record(b->key); !r) co_return r;
      // A first descriptor is optional in this question; when present it is checked against the
      // key in the same question, as no earlier context exists.
      if (b->descriptor) co_return co_await descriptor_for_record(*b->descriptor, b->key, crypto);
      co_return RPCResult<void>{};
    }
    // Needs no cryptosystem: the question's own rules are the whole check, and its result is
    // returned unchanged.
    if (const auto* c = std::get_if<RPCOperationTransactCommandQ>(&q->detail.value)) co_return c->validate();
    co_return RPCResult<void>{};
  }
  if (const auto* st = std::get_if<RPCStatement>(&operation.kind.value)) co_return st->validate();
  // Questions and statements have returned above, so the answer is what remains; std::get would
  // throw for any other alternative.
  co_return co_await validate_answer(std::get<RPCAnswer>(operation.kind.value).detail, context, crypto);
}

}  // namespace brisel
