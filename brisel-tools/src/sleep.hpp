#pragma once
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace brisel {

// Waits `ms` milliseconds on the runtime's timer; 0 yields once to the other ready tasks.
boost::asio::awaitable<void> sleep(std::uint32_t ms);

}  // namespace brisel
