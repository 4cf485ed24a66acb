#pragma once
// The checks of signed values and record descriptors, before either is used: a value must be
// signed by its writer for the record's owner and the subkey; a descriptor must be signed by its
// owner and hash, with its schema, to the record key it came under. Checks change nothing.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

class Crypto;

// The cryptosystem's verification of a value's or a descriptor's signature, done once per key,
// signature and message in the process: a success is remembered, and the same check asked again,
// by whichever path, is answered from it.
boost::asio::awaitable<APIResult<bool>> verify_value_signature(const CryptoSystemPtr& crypto, const PublicKey& key,
                                                               ByteView data, const Signature& signature);

// True when the value's writer signed it for this owner and subkey. A writer or signature of
// another kind than the cryptosystem's is false, not an error; an error is a failure of the
// verification itself.
boost::asio::awaitable<APIResult<bool>> validate_signed_value_data(const SignedValueData& value, const PublicKey& owner,
                                                                   ValueSubkey subkey, CryptoSystemPtr crypto);

// ParseError "wrong kind of owner for signed value descriptor", "wrong kind of signature for
// signed value descriptor", "failed to validate signature of signed value descriptor", then the
// schema decoder's error, then "failed to validate record key match".
boost::asio::awaitable<APIResult<void>> validate_signed_value_descriptor(const SignedValueDescriptor& descriptor,
                                                                         CryptoSystemPtr crypto,
                                                                         const OpaqueRecordKey& key);

// Descriptor and value together, as inbound writes and change notifications check them: valid, or
// InvalidMessage "unsupported cryptosystem", "invalid descriptor signature or record-key binding"
// or "invalid signed value data signature".
boost::asio::awaitable<NetworkResult<void>> validate_value_with_descriptor(const Crypto& crypto,
                                                                           const OpaqueRecordKey& key,
                                                                           const SignedValueDescriptor& descriptor,
                                                                           const SignedValueData& value,
                                                                           ValueSubkey subkey);

// Timeout -> Timeout; ServiceUnavailable -> InvalidTarget; NoConnection -> NoConnection;
// AlreadyExists -> NoConnection "Already exists: ..."; InvalidMessage -> ParseError "Invalid
// message"; a value passes.
template <class T>
APIResult<T> network_result_to_api_result(NetworkResult<T> result);
BriselAPIError network_result_error_to_api_error(NetworkResultKind kind, std::string_view text, const IoError* io_error);

template <class T>
APIResult<T> network_result_to_api_result(NetworkResult<T> result) {
  if (result.is_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).get();
    }
  }
  return Err(network_result_error_to_api_error(result.kind(), result.text(), result.io_error()));
}

}  // namespace brisel
