// Validation of inbound operations by kind: the coders' question and statement rules, and the DHT
// answers held to the context their question stored.
#include <fmt/format.h>

#include "brisel-core/src/rpc_processor/question_context.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

bool same_descriptor(const SignedValueDescriptor& a, const SignedValueDescriptor& b) {
  return a.owner == b.owner && a.schema_data == b.schema_data;
}

namespace {

template <class Context>
RPCResult<const Context*> context_of(const QuestionContext* context, std::string_view answer_kind) {
  // No context at all is refused the same way as another kind of context: the answer cannot be
  // held to its question.
  const Context* typed = context ? std::get_if<Context>(&context->value) : nullptr;
  if (!typed) return Err(RPCError::internal(fmt::format("Wrong context type for {}", answer_kind)));
  return typed;
}

RPCResult<void> brs0_record(const OpaqueRecordKey& key) {
  if (key.kind != CRYPTO_KIND_BRS0) return Err(RPCError::protocol("unsupported cryptosystem"));
  return {};
}

RPCResult<void> matches_held(const std::optional<SignedValueDescriptor>& answered, const DescriptorMode& held,
                             std::string_view what) {
  if (answered && held && !same_descriptor(*answered, *held)) {
    return Err(RPCError::protocol(fmt::format("{} descriptor does not match last descriptor", what)));
  }
  return {};
}

RPCResult<void> validate_answer(const RPCAnswerDetail& detail, const QuestionContext* context) {
  if (const auto* a = std::get_if<RPCOperationGetValueA>(&detail.value)) {
    auto c = context_of<ValidateGetValueContext>(context, "GetValueA");
    if (!c) return Err(std::move(c.error()));
    if (auto r = brs0_record((*c)->opaque_record_key); !r) return r;
    if (auto r = matches_held(a->descriptor, (*c)->descriptor_mode, "GetValue"); !r) return r;
    if (a->value && !a->descriptor && !(*c)->descriptor_mode) {
      return Err(RPCError::protocol("no last descriptor, requires a descriptor"));
    }
    return {};
  }
  if (std::holds_alternative<RPCOperationSetValueA>(detail.value)) {
    auto c = context_of<ValidateSetValueContext>(context, "SetValueA");
    if (!c) return Err(std::move(c.error()));
    return brs0_record((*c)->opaque_record_key);
  }
  if (const auto* a = std::get_if<RPCOperationInspectValueA>(&detail.value)) {
    auto c = context_of<ValidateInspectValueContext>(context, "InspectValueA");
    if (!c) return Err(std::move(c.error()));
    if (auto r = brs0_record((*c)->opaque_record_key); !r) return r;
    const auto& subkeys = (*c)->subkeys;
    const std::uint64_t limit =
        subkeys.empty() || subkey_range_set_is_full(subkeys) ? 1024 : std::min<std::uint64_t>(subkeys.len(), 1024);
    if (a->seqs.size() > limit) {
      return Err(RPCError::protocol(fmt::format("InspectValue seqs length is greater than subkeys requested: {} > {}: {}",
                                                a->seqs.size(), limit, debug_value(subkeys.ranges()))));
    }
    return matches_held(a->descriptor, (*c)->descriptor_mode, "InspectValue");
  }
  if (const auto* a = std::get_if<RPCOperationTransactBeginA>(&detail.value)) {
    auto c = context_of<ValidateTransactBeginContext>(context, "TransactBeginA");
    if (!c) return Err(std::move(c.error()));
    if (auto r = brs0_record((*c)->opaque_record_key); !r) return r;
    return matches_held(a->descriptor, (*c)->descriptor_mode, "TransactBegin");
  }
  if (const auto* a = std::get_if<RPCOperationTransactCommandA>(&detail.value)) {
    auto c = context_of<ValidateTransactCommandContext>(context, "TransactCommandA");
    if (!c) return Err(std::move(c.error()));
    if (!a->transaction_valid) return {};
    const auto& ctx = **c;
    switch (ctx.command) {
      case DHTTransactCommand::End:
      case DHTTransactCommand::Commit:
      case DHTTransactCommand::Rollback:
        if (a->seqs) return Err(RPCError::protocol("seqs must not be specified for this command"));
        if (a->subkey) return Err(RPCError::protocol("subkey must not be specified for this command"));
        if (a->value) return Err(RPCError::protocol("value must not be specified for this command"));
        break;
      case DHTTransactCommand::Get:
        if (a->subkey != ctx.opt_subkey) return Err(RPCError::protocol("subkey returned did not match requested subkey for get"));
        break;
      case DHTTransactCommand::Set:
        if (!a->subkey) return Err(RPCError::protocol("subkey must be specified"));
        if (!ctx.opt_subkey || *a->subkey != *ctx.opt_subkey) {
          return Err(RPCError::protocol("subkey returned did not match requested subkey for set"));
        }
        if (a->value && ctx.opt_value && a->value->value_data.seq() < ctx.opt_value->value_data.seq()) {
          return Err(RPCError::protocol("value returned did not have equal or greater sequence number"));
        }
        break;
    }
    if (auto r = brs0_record(ctx.opaque_record_key); !r) return r;
    if (!a->subkey && a->value) return Err(RPCError::protocol("value specified without subkey"));
    return {};
  }
  return {};
}

}  // namespace

RPCResult<void> validate_rpc_operation(const RPCOperation& operation, const QuestionContext* context) {
  if (const auto* q = std::get_if<RPCQuestion>(&operation.kind.value)) {
    if (const auto* b = std::get_if<RPCOperationTransactBeginQ>(&q->detail.value)) return brs0_record(b->key);
    if (const auto* c = std::get_if<RPCOperationTransactCommandQ>(&q->detail.value)) return c->validate();
    return {};
  }
  if (const auto* st = std::get_if<RPCStatement>(&operation.kind.value)) return st->validate();
  return validate_answer(std::get<RPCAnswer>(operation.kind.value).detail, context);
}

}  // namespace brisel
