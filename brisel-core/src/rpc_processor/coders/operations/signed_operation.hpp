#pragma once
// The envelope of every operation on the wire: the serialized operation and, when signed, the
// signer's public key and a signature bound to one recipient (what is signed begins with the
// recipient's key, so a replay to another node does not verify).
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"

namespace brisel {

struct SignedOperation {
  Bytes operation_data;
  std::optional<std::pair<PublicKey, Signature>> signer;

  static RPCResult<SignedOperation> decode(rpc_schema::SignedOperation::Reader reader);
  void encode(rpc_schema::SignedOperation::Builder builder) const;
  friend bool operator==(const SignedOperation&, const SignedOperation&) = default;
};

// The key pair that signs and the recipient's public key.
using OperationSigning = std::pair<KeyPair, PublicKey>;

// The recipient kind's four characters, the recipient key's bytes, then the operation bytes.
Bytes signed_operation_signed_bytes(const PublicKey& recipient, ByteView operation_data);

// Renders the operation and, with a signing pair, signs it on the crypto guard's pool. A key
// pair of another kind than BRS0 is Protocol "unsupported cryptosystem"; a signing failure is
// Protocol with its text.
boost::asio::awaitable<RPCResult<SignedOperation>> sign_operation(const RPCOperation& operation,
                                                                  std::optional<OperationSigning> signing,
                                                                  const CryptoGuard& crypto);

// The receiver's check before the operation is decoded: an unsigned operation passes; a signer
// kind other than BRS0 is Protocol "unsupported cryptosystem"; a signature that does not verify
// against `recipient` (this node's key as the sender addressed it) is Protocol "failed to
// validate signer signature".
boost::asio::awaitable<RPCResult<void>> verify_signed_operation(const SignedOperation& signed_operation,
                                                                const PublicKey& recipient, const CryptoGuard& crypto);

// The SignedOperation message as bytes (one segment).
RPCResult<Bytes> signed_operation_to_bytes(const SignedOperation& signed_operation);
// Reads the SignedOperation message with the message limits.
RPCResult<SignedOperation> signed_operation_from_bytes(ByteView bytes);

}  // namespace brisel
