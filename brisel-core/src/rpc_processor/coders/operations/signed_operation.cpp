#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"

namespace brisel {

namespace rs = rpc_schema;
namespace asio = boost::asio;

RPCResult<SignedOperation> SignedOperation::decode(rs::SignedOperation::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SignedOperation> {
    if (!reader.hasOperationData()) return Err(RPCError::ignore("missing operation_data"));
    SignedOperation out{copy_data(reader.getOperationData()), std::nullopt};
    if (!reader.hasSigner()) return out;
    auto key = decode_typed_key<PublicKey>(reader.getSigner());
    if (!key) return Err(key.error());
    if (!reader.hasSignature()) return Err(RPCError::ignore("missing signature"));
    auto signature = decode_typed_key<Signature>(reader.getSignature());
    if (!signature) return Err(signature.error());
    out.signer = std::pair{std::move(*key), std::move(*signature)};
    return out;
  });
}

void SignedOperation::encode(rs::SignedOperation::Builder builder) const {
  builder.setOperationData(as_data(operation_data));
  if (!signer) return;
  write_typed_key(signer->first, builder.initSigner());
  write_typed_key(signer->second, builder.initSignature());
}

Bytes signed_operation_signed_bytes(const PublicKey& recipient, ByteView operation_data) {
  Bytes out;
  out.reserve(4 + recipient.value.bytes.size() + operation_data.size());
  out.insert(out.end(), recipient.kind.bytes.begin(), recipient.kind.bytes.end());
  out.insert(out.end(), recipient.value.bytes.begin(), recipient.value.bytes.end());
  out.insert(out.end(), operation_data.begin(), operation_data.end());
  return out;
}

asio::awaitable<RPCResult<SignedOperation>> sign_operation(const RPCOperation& operation,
                                                           std::optional<OperationSigning> signing,
                                                           const CryptoGuard& crypto) {
  auto data = encode_operation_to_bytes(operation);
  if (!data) co_return Err(data.error());
  if (!signing) co_return SignedOperation{std::move(*data), std::nullopt};
  const KeyPair& pair = signing->first;
  if (pair.kind != CRYPTO_KIND_BRS0) co_return Err(RPCError::protocol("unsupported cryptosystem"));
  const Bytes to_sign = signed_operation_signed_bytes(signing->second, *data);
  PublicKey public_key = keypair_public_key(pair);
  auto signature = co_await crypto.sign(public_key, keypair_secret_key(pair), to_sign);
  if (!signature) co_return Err(rpc_error_from_api_error(signature.error()));
  co_return SignedOperation{std::move(*data), std::pair{std::move(public_key), std::move(*signature)}};
}

asio::awaitable<RPCResult<void>> verify_signed_operation(const SignedOperation& signed_operation,
                                                         const PublicKey& recipient, const CryptoGuard& crypto) {
  if (!signed_operation.signer) co_return RPCResult<void>{};
  const auto& [key, signature] = *signed_operation.signer;
  if (key.kind != CRYPTO_KIND_BRS0) co_return Err(RPCError::protocol("unsupported cryptosystem"));
  const Bytes signed_bytes = signed_operation_signed_bytes(recipient, signed_operation.operation_data);
  auto verified = co_await crypto.verify(key, signed_bytes, signature);
  if (!verified) co_return Err(rpc_error_from_api_error(verified.error()));
  if (!*verified) co_return Err(RPCError::protocol("failed to validate signer signature"));
  co_return RPCResult<void>{};
}

RPCResult<Bytes> signed_operation_to_bytes(const SignedOperation& signed_operation) {
  return capnp_guard([&]() -> RPCResult<Bytes> {
    return encode_single_segment<rs::SignedOperation>([&](rs::SignedOperation::Builder root) -> RPCResult<void> {
      signed_operation.encode(root);
      return {};
    });
  });
}

RPCResult<SignedOperation> signed_operation_from_bytes(ByteView bytes) {
  auto message = message_reader_from_bytes(bytes);
  if (!message) return Err(message.error());
  return capnp_guard([&] { return SignedOperation::decode((*message)->root<rs::SignedOperation>()); });
}

}  // namespace brisel
