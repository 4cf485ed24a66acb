#pragma once
// A DHT subkey value kept as the bytes of one serialised ValueData message (Cap'n Proto framing:
// segment table, then segments). Accessors read from the kept bytes on every call; they are
// members (seq, data, data_size, writer, nonce) since the bytes are the only state a free
// accessor would read.
#include <cstdint>
#include <optional>
#include <string>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

using ValueSeqNum = std::uint32_t;
inline constexpr ValueSeqNum kInvalidValueSeqNum = 0xffffffffu;
inline constexpr std::size_t kMaxValueDataSize = 32768;

class EncryptedValueData {
 public:
  // Refuses an absent seq (Generic "invalid sequence number"), then data over 32768 bytes
  // (Generic "invalid size").
  static APIResult<EncryptedValueData> create(std::optional<ValueSeqNum> seq, ByteView data, const PublicKey& writer,
                                              std::optional<Bytes> nonce);
  // Checks that the bytes are exactly one readable ValueData message (nothing after its last
  // segment; seq not 4294967295; data, writer and a present nonce readable) and keeps those
  // bytes. The error text describes the fault.
  static Result<EncryptedValueData, std::string> from_message_bytes(ByteView bytes);

  ValueSeqNum seq() const;
  Bytes data() const;
  std::size_t data_size() const;
  PublicKey writer() const;
  std::optional<Bytes> nonce() const;

  const Bytes& message_bytes() const { return bytes_; }
  friend bool operator==(const EncryptedValueData&, const EncryptedValueData&) = default;

 private:
  explicit EncryptedValueData(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace brisel
