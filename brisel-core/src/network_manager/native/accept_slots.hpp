#pragma once
// The listeners' slots for accepted streams whose protocol is still being detected. Detection can
// hold a slot for seconds (a peer that connects and stays silent), so one source must not be able
// to hold them all: each source (an IPv4 address, an IPv6 block) holds at most a share, and when
// every slot is taken a source holding fewer (best, one with no connection to this node yet)
// takes the oldest slot of the source holding the most, whose detection is stopped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class AcceptSlots : public std::enable_shared_from_this<AcceptSlots> {
 public:
  // At most `total` streams in detection, at most `per_source` of them from one source.
  AcceptSlots(std::size_t total, std::size_t per_source);

  // Held while a stream is in detection; gives the slot back when dropped. Its token fires when
  // another source took the slot over.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    const StopToken& token() const { return token_; }

   private:
    friend class AcceptSlots;
    Slot(std::shared_ptr<AcceptSlots> owner, std::uint64_t id, StopToken token)
        : owner_(std::move(owner)), id_(id), token_(std::move(token)) {}
    std::shared_ptr<AcceptSlots> owner_;
    std::uint64_t id_ = 0;
    StopToken token_;
  };

  // A slot for a stream from `source` (its accounting key), or none when the stream is to be
  // refused. `connected`: the source already holds a connection of this node.
  std::optional<Slot> try_take(const Address& source, bool connected);

  std::size_t in_progress() const;
  std::size_t in_progress_from(const Address& source) const;
  // Streams refused or stopped so far (diagnostics and tests).
  std::size_t refused() const;
  std::size_t displaced() const;
  std::size_t total() const { return total_; }
  std::size_t per_source() const { return per_source_; }

 private:
  struct Entry {
    Address source;
    bool connected = false;
    std::optional<StopSource> stop;
  };
  void release(std::uint64_t id);

  const std::size_t total_;
  const std::size_t per_source_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // oldest first
  std::map<Address, std::size_t, AddressLess> by_source_;
  std::size_t refused_ = 0;
  std::size_t displaced_ = 0;
};

}  // namespace brisel
