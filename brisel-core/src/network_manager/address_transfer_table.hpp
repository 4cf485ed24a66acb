#pragma once
// Transfer counts per remote IP address: a hash table that also keeps its entries in
// least-recently-used order, so accounting a packet costs one lookup however many peers there are.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// Only the byte totals and the last time: nothing in the node reads a per-address rate, so the
// roll keeps no interval history per address (the node's own transfer keeps its rates).
struct AddressTransferEntry {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  Timestamp last_ts = 0;
};

// The key is the address exactly as given: IPv4 and IPv6 are distinct, and an IPv4-mapped IPv6
// address is not merged into the IPv4 one.
struct AddressKeyHash {
  std::size_t operator()(const Address& a) const noexcept;
};

class AddressTransferTable {
 public:
  // The most addresses kept; the least recently used leaves first.
  explicit AddressTransferTable(std::size_t capacity = 1024) : capacity_(capacity == 0 ? 1 : capacity) {}
  AddressTransferTable(const AddressTransferTable& other);
  AddressTransferTable& operator=(const AddressTransferTable& other);
  AddressTransferTable(AddressTransferTable&&) noexcept = default;
  AddressTransferTable& operator=(AddressTransferTable&&) noexcept = default;

  // The address's entry, created zeroed when absent, moved to the most-recently-used end.
  AddressTransferEntry& touch(const Address& address);
  std::optional<AddressTransferEntry> find(const Address& address) const;
  // Removes the entries `drop` answers true for.
  template <class F>
  void erase_if(F drop) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (drop(it->first, it->second)) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t size() const { return order_.size(); }
  // The addresses from least to most recently used.
  std::vector<Address> addresses() const;

 private:
  using Order = std::list<std::pair<Address, AddressTransferEntry>>;
  void rebuild_index();

  std::size_t capacity_;
  Order order_;
  std::unordered_map<Address, Order::iterator, AddressKeyHash> index_;
};

}  // namespace brisel
