/*
 * Keeps the transfer entries in a list ordered by use, beside a hash index of iterators into that
 * list, so finding, reordering and evicting need no scan; both must hold the same addresses after
 * each change.
 */
#include "brisel-core/src/network_manager/address_transfer_table.hpp"

#include <string_view>

namespace brisel {

std::size_t AddressKeyHash::operator()(const Address& a) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(a.octets.data()), a.octets.size());
  return std::hash<std::string_view>{}(bytes) ^ (static_cast<std::size_t>(a.type) + 0x9e3779b97f4a7c15ULL);
}

AddressTransferTable::AddressTransferTable(const AddressTransferTable& other)
    : capacity_(other.capacity_), order_(other.order_) {
  // The copied list has nodes of its own, while the other table's iterators point into the other
  // list, so the index is built anew instead of copied.
  rebuild_index();
}

AddressTransferTable& AddressTransferTable::operator=(const AddressTransferTable& other) {
  if (this != &other) {
    capacity_ = other.capacity_;
    order_ = other.order_;
    rebuild_index();
  }
  return *this;
}

void AddressTransferTable::rebuild_index() {
  index_.clear();
  for (auto it = order_.begin(); it != order_.end(); ++it) index_.emplace(it->first, it);
}

AddressTransferEntry& AddressTransferTable::touch(const Address& address) {
  if (auto found = index_.find(address); found != index_.end()) {
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
    order_.splice(order_.end(), order_, found->second);
    return found->second->second;
  }
  order_.emplace_back(address, AddressTransferEntry{});
  index_.emplace(address, std::prev(order_.end()));
  // The new entry is at the back and the capacity is at least 1, so it is not evicted and the
  // returned reference stays valid.
  while (order_.size() > capacity_) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  return order_.back().second;
}

std::optional<AddressTransferEntry> AddressTransferTable::find(const Address& address) const {
  auto found = index_.find(address);
  if (found == index_.end()) return std::nullopt;
  return found->second->second;
}

std::vector<Address> AddressTransferTable::addresses() const {
  std::vector<Address> out;
  out.reserve(order_.size());
  for (const auto& [address, entry] : order_) out.push_back(address);
  return out;
}

}  // namespace brisel
