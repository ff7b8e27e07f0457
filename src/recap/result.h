// A value or an error text: the engine's failures travel as the texts the interface shows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvo::recap {

struct Ok {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result fail(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class A>
  Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};

using Status = Result<Ok>;

inline Status ok_status() { return Status(Ok{}); }
inline Status fail_status(std::string text) { return Status::fail(std::move(text)); }

}  // namespace halvo::recap
