// Racing awaitables: `a || b` of the awaitable operators completes with the first operand that
// succeeds and waits for the others when one fails. Wrapping an operand in settled() turns its
// failure into a result, so that a failing operand ends the race at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace net {

template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
  // The value, or the operand's exception thrown again.
  T get() && {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <class T>
boost::asio::awaitable<Settled<T>> settled(boost::asio::awaitable<T> a) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(a));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// For awaitable<void>: the operand's exception, or null.
inline boost::asio::awaitable<std::exception_ptr> settled_void(boost::asio::awaitable<void> a) {
  try {
    co_await std::move(a);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace net
