#pragma once
// The shape of what the transports' sends take: a permit the node's send gate (AddressFilter)
// issued for so many bytes to one address. Only the gate, and the one test door named by `Access`,
// can make one.
#include <cstdint>
#include <utility>

#include "brisel-core/src/network_manager/types/dial_info.hpp"

namespace brisel {

class AddressFilter;

// One message's: the gate charged it once, so it passes one send. A move takes it whole and leaves
// the source covering nothing, and the transports' sends take it by value, so no permit carries a
// second message.
template <class Access>
class SendPermit {
 public:
  SendPermit(SendPermit&& other) noexcept
      : to_(other.to_), bytes_(std::exchange(other.bytes_, 0)), spent_(std::exchange(other.spent_, true)) {}
  SendPermit& operator=(SendPermit&& other) noexcept {
    if (this != &other) {
      to_ = other.to_;
      bytes_ = std::exchange(other.bytes_, 0);
      spent_ = std::exchange(other.spent_, true);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;

  // The address it was issued for (its canonical form) and the bytes it covers (none once moved
  // from).
  const SocketAddress& to() const { return to_; }
  std::uint64_t bytes() const { return bytes_; }
  // Whether it covers a message of `bytes` to `to` (compared in canonical form); a permit moved
  // from covers nothing, not even an empty hole punch.
  bool covers(const SocketAddress& to, std::uint64_t bytes) const {
    return !spent_ && bytes <= bytes_ && socket_address_to_canonical(to) == to_;
  }

 private:
  friend class AddressFilter;
  friend Access;
  SendPermit(const SocketAddress& to, std::uint64_t bytes) : to_(socket_address_to_canonical(to)), bytes_(bytes) {}

  SocketAddress to_;
  std::uint64_t bytes_;
  bool spent_ = false;
};

}  // namespace brisel
