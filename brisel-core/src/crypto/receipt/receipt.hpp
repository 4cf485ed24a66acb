#pragma once
// "RCP0" receipts: proof that a message reached its maker's peer. Layout (little-endian): magic,
// crypto kind, total size u16, nonce (24), sender id (32), up to 1,250 bytes of the maker's extra
// data, then an Ed25519ph signature by the sender over everything before it. Neither encrypted nor
// masked with the network key.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

class Crypto;

inline constexpr FourCC kReceiptMagicRcp0{"RCP0"};
inline constexpr std::size_t RCP0_MIN_RECEIPT_SIZE = 130;
inline constexpr std::size_t RCP0_MAX_RECEIPT_SIZE = 1380;
inline constexpr std::size_t MAX_EXTRA_DATA_SIZE = RCP0_MAX_RECEIPT_SIZE - RCP0_MIN_RECEIPT_SIZE;  // 1,250

struct Receipt {
  CryptoKind crypto_kind = CRYPTO_KIND_BRS0;
  Nonce nonce;
  BareNodeId sender_id;
  Bytes extra_data;

  NodeId typed_sender_id() const { return NodeId{crypto_kind, sender_id}; }
  // "Receipt { crypto_kind: BRS0, nonce: .., sender_id: .., extra_data: N bytes }"
  std::string debug_string() const;
  friend bool operator==(const Receipt&, const Receipt&) = default;

  static APIResult<Receipt> try_new(const Crypto& crypto, const CryptoKind& crypto_kind, const Nonce& nonce,
                                    const NodeId& sender_id, ByteView extra_data);
  // The reader: checks in order and verifies the signature (on the CPU pool).
  static boost::asio::awaitable<APIResult<Receipt>> from_signed_data(const Crypto& crypto, ByteView data);
};

// The writer: the receipt bytes signed with the sender's node secret key.
boost::asio::awaitable<APIResult<Bytes>> to_signed_data(const Receipt& receipt, const Crypto& crypto,
                                                        const SecretKey& node_secret);

}  // namespace brisel
