#include "brisel-core/src/storage_manager/signed_value_validation.hpp"

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

boost::asio::awaitable<APIResult<bool>> validate_signed_value_data(const SignedValueData& value, const PublicKey& owner,
                                                                   ValueSubkey subkey, CryptoSystemPtr crypto) {
  const PublicKey writer = value.value_data.writer();
  if (writer.kind != crypto->kind() || value.signature.kind != crypto->kind()) co_return false;
  const Bytes payload = value_signature_payload(value.value_data, owner, subkey);
  co_return co_await CryptoGuard(crypto).verify(writer, payload, value.signature);
}

boost::asio::awaitable<APIResult<void>> validate_signed_value_descriptor(const SignedValueDescriptor& descriptor,
                                                                         CryptoSystemPtr crypto,
                                                                         const OpaqueRecordKey& key) {
  const CryptoKind kind = crypto->kind();
  if (descriptor.owner.kind != kind) {
    co_return Err(BriselAPIError::parse_error("wrong kind of owner for signed value descriptor",
                                              typed_key_display(descriptor.owner)));
  }
  if (descriptor.signature.kind != kind) {
    co_return Err(BriselAPIError::parse_error("wrong kind of signature for signed value descriptor",
                                              typed_key_display(descriptor.signature)));
  }
  const CryptoGuard guard(crypto);
  auto verified = co_await guard.verify(descriptor.owner, descriptor.schema_data, descriptor.signature);
  if (!verified) co_return Err(verified.error());
  if (!*verified) {
    co_return Err(BriselAPIError::parse_error("failed to validate signature of signed value descriptor",
                                              typed_key_display(descriptor.signature)));
  }
  if (auto schema = decode_dht_schema(descriptor.schema_data); !schema) co_return Err(schema.error());
  Bytes input(kind.bytes.begin(), kind.bytes.end());
  input.insert(input.end(), descriptor.owner.value.bytes.begin(), descriptor.owner.value.bytes.end());
  input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
  const HashDigest digest = co_await guard.generate_hash(input);
  const OpaqueRecordKey computed{kind, BareOpaqueRecordKey(digest.value.view())};
  if (computed != key) {
    co_return Err(BriselAPIError::parse_error("failed to validate record key match", typed_key_display(computed)));
  }
  co_return APIResult<void>{};
}

boost::asio::awaitable<NetworkResult<void>> validate_value_with_descriptor(const Crypto& crypto,
                                                                           const OpaqueRecordKey& key,
                                                                           const SignedValueDescriptor& descriptor,
                                                                           const SignedValueData& value,
                                                                           ValueSubkey subkey) {
  auto system = key.kind == CRYPTO_KIND_BRS0 ? crypto.get(CRYPTO_KIND_BRS0) : nullptr;
  if (!system) co_return NetworkResult<void>::invalid_message("unsupported cryptosystem");
  if (auto r = co_await validate_signed_value_descriptor(descriptor, system, key); !r) {
    co_return NetworkResult<void>::invalid_message("invalid descriptor signature or record-key binding");
  }
  auto valid = co_await validate_signed_value_data(value, descriptor.owner, subkey, system);
  if (!valid || !*valid) co_return NetworkResult<void>::invalid_message("invalid signed value data signature");
  co_return NetworkResult<void>::value();
}

BriselAPIError network_result_error_to_api_error(NetworkResultKind kind, std::string_view text,
                                                 const IoError* io_error) {
  switch (kind) {
    case NetworkResultKind::Timeout:
      return BriselAPIError::timeout();
    case NetworkResultKind::ServiceUnavailable:
      return BriselAPIError::invalid_target(std::string(text));
    case NetworkResultKind::NoConnection:
      return BriselAPIError::no_connection(io_error ? io_error->to_string() : std::string());
    case NetworkResultKind::AlreadyExists:
      return BriselAPIError::no_connection("Already exists: " + (io_error ? io_error->to_string() : std::string()));
    case NetworkResultKind::InvalidMessage:
      return BriselAPIError::parse_error("Invalid message", std::string(text));
    case NetworkResultKind::Value:
      break;
  }
  return BriselAPIError::internal("network result has a value");
}

}  // namespace brisel
