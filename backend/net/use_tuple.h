// The completion token of backend/net's own awaited Asio operations: the results as a tuple with
// the error code first, so that a failed read or wait is a value to test, not an exception.
// Private to backend/net.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::detail {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace net::detail
