#pragma once
// A status with the chain of the statuses before it (the fanout's per-node status).
#include <cstdint>
#include <memory>

namespace brisel {

struct StateHistory {
  std::uint8_t state = 0;
  std::uint64_t since_us = 0;
  std::uint64_t until_us = 0;
  std::unique_ptr<StateHistory> previous;

  StateHistory(std::uint8_t s, std::uint64_t now) : state(s), since_us(now), until_us(now) {}

  // Pushes the current status into the history and makes `new_state` current.
  void transition(std::uint8_t new_state, std::uint64_t now) {
    until_us = now;
    auto old = std::make_unique<StateHistory>(state, since_us);
    old->until_us = until_us;
    old->previous = std::move(previous);
    previous = std::move(old);
    state = new_state;
    since_us = until_us = now;
  }
};

}  // namespace brisel
