/*
 * Decides whether a bootstrap request may be answered by counting the answers of the last second.
 * A request is first sorted to a road by protocol and length; `try_spend` then expires old times,
 * tests the road's total and the share of each level's source prefix, and counts the answer only
 * when all of them have room. One mutex guards the counts of all roads.
 */
#include "brisel-core/src/network_manager/bootstrap/boot_reply_budget.hpp"

#include <algorithm>

#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"

namespace brisel {

BootRequestRoad boot_request_road(ProtocolType protocol, std::size_t request_len) {
  if (protocol != ProtocolType::UDP) return BootRequestRoad::Stream;
  return request_len >= kBootUdpRequestLen ? BootRequestRoad::PaddedDatagram : BootRequestRoad::ShortDatagram;
}

BootReplyBudget::BootReplyBudget(BootReplyLimits limits) : limits_(limits) {
  const std::uint32_t block = limits_.per_block_per_s;
  // With the default limits the wider shares are 64 / 16 = 4 and 64 / 8 = 8 answers; the maximum
  // keeps a small `per_s` from pushing them below one block's share.
  auto share = [&](std::uint32_t divisor) { return std::max(block, limits_.per_s / divisor); };
  for (auto& road : roads_) road.levels.push_back(Level{32, limits_.ipv6_block_bits, block, {}});
  auto& stream = roads_[static_cast<std::size_t>(BootRequestRoad::Stream)].levels;
  stream.push_back(Level{24, 48, share(kBootStreamNetworkShareDivisor), {}});
  stream.push_back(Level{16, 32, share(kBootStreamWideNetworkShareDivisor), {}});
}

bool BootReplyBudget::try_spend(BootRequestRoad road_kind, const Address& source, Timestamp now) {
  // Early clock values would take the subtraction below zero, so the window then starts at 0. A
  // time equal to the start still counts.
  const Timestamp window_start = now > 1'000'000 ? now - 1'000'000 : 0;
  auto expire = [&](std::deque<Timestamp>& q) {
    while (!q.empty() && q.front() < window_start) q.pop_front();
  };
  std::lock_guard lock(mutex_);
  Road& road = roads_[static_cast<std::size_t>(road_kind)];
  expire(road.overall);
  // Every key holds an answer of the last second, so each level holds at most `per_s` keys.
  for (auto& level : road.levels) {
    for (auto it = level.spent.begin(); it != level.spent.end();) {
      expire(it->second);
      it = it->second.empty() ? level.spent.erase(it) : std::next(it);
    }
  }
  if (road.overall.size() >= limits_.per_s) return false;
  std::vector<Address> keys;
  keys.reserve(road.levels.size());
  for (const auto& level : road.levels) {
    keys.push_back(source_prefix_of(source, level.ipv4_bits, level.ipv6_bits));
    auto it = level.spent.find(keys.back());
    if (it != level.spent.end() && it->second.size() >= level.share) return false;
  }
  // Reached only when every check has passed, so a refused request spends nothing at any level.
  for (std::size_t i = 0; i < keys.size(); ++i) road.levels[i].spent[keys[i]].push_back(now);
  road.overall.push_back(now);
  return true;
}

}  // namespace brisel
