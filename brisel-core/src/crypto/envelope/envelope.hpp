#pragma once
// "ENV0" envelopes: the signed container of every message a node sends. Header (little-endian):
// magic, crypto kind, total size u16, timestamp u64 (µs), nonce, sender id, recipient id; then the
// body (size-prepended LZ4, XChaCha20 under the DH key of sender and recipient); then an Ed25519ph
// signature by the sender over everything before it. With a network key, the nonce and both ids are
// masked on the wire and the body key is mixed with it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

class Crypto;

inline constexpr FourCC kEnvelopeMagicEnv0{"ENV0"};
inline constexpr std::size_t kEnv0HeaderSize = 106;
inline constexpr std::size_t kEnv0SignatureSize = 64;
inline constexpr std::size_t ENV0_MIN_ENVELOPE_SIZE = kEnv0HeaderSize + kEnv0SignatureSize;  // 170
inline constexpr std::size_t ENV0_MAX_ENVELOPE_SIZE = 65507;

struct EnvelopeENV0 {
  CryptoKind crypto_kind = CRYPTO_KIND_BRS0;
  std::uint64_t timestamp = 0;
  Nonce nonce;
  BareNodeId bare_sender_id;
  BareNodeId bare_recipient_id;

  NodeId sender_id() const { return NodeId{crypto_kind, bare_sender_id}; }
  NodeId recipient_id() const { return NodeId{crypto_kind, bare_recipient_id}; }
  // "EnvelopeENV0 { crypto_kind: BRS0, timestamp: N, nonce: Nonce(..), bare_sender_id: BareNodeId(..),
  // bare_recipient_id: BareNodeId(..) }"
  std::string debug_string(bool alternate = false) const;
  friend bool operator==(const EnvelopeENV0&, const EnvelopeENV0&) = default;
};

// The envelope's key to the network key: 32 bytes, or none.
using NetworkKey = std::optional<SharedSecret>;

class Envelope {
 public:
  // Checks the kind, the nonce and both ids.
  static APIResult<EnvelopeENV0> try_new(const Crypto& crypto, const CryptoKind& crypto_kind, std::uint64_t timestamp,
                                         const Nonce& nonce, const NodeId& sender_id, const NodeId& recipient_id);

  // The header's checks of the reader, without the signature: the unmasked header values of an
  // envelope nobody has vouched for yet, for the checks that may refuse it before its signature.
  static APIResult<EnvelopeENV0> read_unverified_header(const Crypto& crypto, ByteView data,
                                                        const NetworkKey& network_key);
  // The reader: checks in order, verifies the signature (on the calling thread, as
  // verify_signature does), returns the unmasked header values. Every failure is an error value;
  // nothing is logged.
  static boost::asio::awaitable<APIResult<EnvelopeENV0>> from_signed_data(const Crypto& crypto, ByteView data,
                                                                          const NetworkKey& network_key);
  // The signature check of the reader, for a header read_unverified_header returned from `data`.
  static APIResult<void> verify_signature(const Crypto& crypto, ByteView data, const EnvelopeENV0& header);

  // The body of an accepted envelope to no node (the all-zero recipient), which lies in the clear:
  // no key agreement with that recipient exists. An error for any other recipient.
  static APIResult<ByteView> clear_body(const EnvelopeENV0& envelope, ByteView data);

  // Opens the body of an accepted envelope with this node's secret key of the envelope's kind.
  static boost::asio::awaitable<APIResult<Bytes>> decrypt_body(const EnvelopeENV0& envelope, const Crypto& crypto,
                                                               ByteView data, const SecretKey& node_secret,
                                                               const NetworkKey& network_key);
};

// The writer: compresses, encrypts and signs `body` into the envelope bytes.
boost::asio::awaitable<APIResult<Bytes>> to_encrypted_data(const EnvelopeENV0& envelope, const Crypto& crypto,
                                                           ByteView body, const SecretKey& node_secret,
                                                           const NetworkKey& network_key);

// The writer of an envelope to no node (the all-zero recipient): `body`, nothing secret, goes in
// the clear and uncompressed, signed as every envelope is. An error for any other recipient, whose
// body must be sealed.
APIResult<Bytes> to_clear_data(const EnvelopeENV0& envelope, const Crypto& crypto, ByteView body,
                               const SecretKey& node_secret, const NetworkKey& network_key);

}  // namespace brisel
