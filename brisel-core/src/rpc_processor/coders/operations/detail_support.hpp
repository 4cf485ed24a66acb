#pragma once
// Small readers the detail coders share (not part of the coders' interface).
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "brisel-core/src/rpc_processor/coders/operations/question.hpp"
#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"

namespace brisel {

// The record key at pointer 0; Ignore "missing key" when absent.
template <class Reader>
RPCResult<OpaqueRecordKey> read_record_key(Reader reader) {
  if (!reader.hasKey()) return Err(RPCError::ignore("missing key"));
  return decode_typed_key<OpaqueRecordKey>(reader.getKey());
}

// An optional descriptor field.
template <class Reader>
RPCResult<std::optional<SignedValueDescriptor>> read_optional_descriptor(Reader reader) {
  if (!reader.hasDescriptor()) return std::optional<SignedValueDescriptor>{};
  auto d = decode_signed_value_descriptor(reader.getDescriptor());
  if (!d) return Err(d.error());
  return std::optional<SignedValueDescriptor>(std::move(*d));
}

// An optional value field.
template <class Reader>
RPCResult<std::optional<SignedValueData>> read_optional_value(Reader reader) {
  if (!reader.hasValue()) return std::optional<SignedValueData>{};
  auto v = decode_signed_value_data(reader.getValue());
  if (!v) return Err(v.error());
  return std::optional<SignedValueData>(std::move(*v));
}

// A required message field of at most `limit` bytes.
template <class Reader>
RPCResult<Bytes> read_message_field(Reader reader, std::size_t limit, std::string_view limit_text) {
  if (!reader.hasMessage()) return Err(RPCError::ignore("missing message"));
  auto data = reader.getMessage();
  if (data.size() > limit) return Err(RPCError::ignore(std::string(limit_text)));
  return copy_data(data);
}

// The app call question and answer carry only a message: read it and let the record's own
// constructor apply its limit and its kind of error.
template <class Op, class Reader>
RPCResult<Op> decode_message_operation(Reader reader, std::size_t limit, std::string_view limit_text) {
  return capnp_guard([&]() -> RPCResult<Op> {
    auto message = read_message_field(reader, limit, limit_text);
    if (!message) return Err(message.error());
    return Op::create(std::move(*message));
  });
}

template <class Builder>
RPCResult<void> encode_message_operation(const Bytes& message, Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setMessage(as_data(message));
    return {};
  });
}

// A sequence-number list that may be absent (the transaction commands').
template <class Reader>
RPCResult<std::optional<ValueSeqNumList>> read_optional_seqs(Reader reader, std::size_t limit,
                                                            std::string_view limit_text) {
  if (!reader.hasSeqs()) return std::optional<ValueSeqNumList>{};
  auto list = decode_seq_list(reader.getSeqs(), limit, limit_text);
  if (!list) return Err(list.error());
  return std::optional<ValueSeqNumList>(std::move(*list));
}

// The wire writes "no subkey" as the invalid sequence number.
inline std::optional<ValueSubkey> subkey_from_wire(std::uint32_t raw) {
  return raw == kInvalidValueSeqNum ? std::nullopt : std::optional<ValueSubkey>(raw);
}

// A value field read into a shared value; absent reads as null.
template <class Reader>
RPCResult<std::shared_ptr<const SignedValueData>> read_shared_value(Reader reader) {
  if (!reader.hasValue()) return std::shared_ptr<const SignedValueData>{};
  auto v = decode_signed_value_data(reader.getValue());
  if (!v) return Err(v.error());
  return std::make_shared<const SignedValueData>(std::move(*v));
}

// The fields a transaction command and its answer end with: seqs, subkey and value, each optional.
template <class Builder>
RPCResult<void> write_seqs_subkey_value(Builder builder, const std::optional<ValueSeqNumList>& seqs,
                                        std::optional<ValueSubkey> subkey,
                                        const std::shared_ptr<const SignedValueData>& value) {
  if (seqs) {
    if (auto r = encode_seq_list(*seqs, [&](unsigned n) { return builder.initSeqs(n); }); !r) return r;
  }
  builder.setSubkey(subkey.value_or(kInvalidValueSeqNum));
  if (value) write_signed_value_data(*value, builder.initValue());
  return {};
}

// A record read as one variant of a union.
template <class Union, class Record>
RPCResult<Union> wrap(RPCResult<Record> record) {
  if (!record) return Err(record.error());
  return Union{std::move(*record)};
}

// One member of a detail union in the schema: the reader's getter and the builder's initialiser.
template <auto Get, auto Init>
struct DetailMember {
  static constexpr auto get = Get;
  static constexpr auto init = Init;
};

// A detail union (the question's or the answer's) read and written member by member. The schema's
// members and the record's variant alternatives stand in the same order, so member I is alternative I.
template <class Union, class... Members>
struct DetailUnion {
  using Variant = decltype(Union::value);
  static_assert(sizeof...(Members) == std::variant_size_v<Variant>);

  template <class DetailReader>
  static RPCResult<Union> decode(const RPCReadContext& context, DetailReader detail) {
    return decode_at<0, Members...>(context, detail, static_cast<unsigned>(detail.which()));
  }

  template <class DetailBuilder>
  static RPCResult<void> encode(const Variant& value, DetailBuilder detail) {
    return encode_at<0, Members...>(value, detail);
  }

 private:
  template <std::size_t I, class Member, class... Rest, class DetailReader>
  static RPCResult<Union> decode_at(const RPCReadContext& context, DetailReader detail, unsigned which) {
    if (which == I) return wrap<Union>(std::variant_alternative_t<I, Variant>::decode(context, (detail.*Member::get)()));
    if constexpr (sizeof...(Rest) == 0) {
      return Err(RPCError::ignore("not in schema"));
    } else {
      return decode_at<I + 1, Rest...>(context, detail, which);
    }
  }

  template <std::size_t I, class Member, class... Rest, class DetailBuilder>
  static RPCResult<void> encode_at(const Variant& value, DetailBuilder& detail) {
    if constexpr (sizeof...(Rest) == 0) {
      // The last alternative; std::get throws on a variant left valueless, as a visit would.
      return std::get<I>(value).encode((detail.*Member::init)());
    } else {
      if (value.index() == I) return std::get<I>(value).encode((detail.*Member::init)());
      return encode_at<I + 1, Rest...>(value, detail);
    }
  }
};

}  // namespace brisel
