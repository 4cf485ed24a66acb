/*
 * Throws operation_aborted for cancelled waits here, sparing the header the Boost error includes.
 */
#include "brisel-tools/src/waitable_value.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisel::detail {

void throw_waitable_cancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace brisel::detail
