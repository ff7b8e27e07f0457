// Reading command arguments out of the argument object of a bridge call. The first missing
// or ill-typed argument ends the call with the framework's argument error, which names the
// command and the key.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace halvo::fw {

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view detail);
std::string command_not_found_error(std::string_view command);

class Args {
 public:
  Args(std::string_view command, const boost::json::object& object)
      : command_(command), object_(object) {}

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // Missing and null both mean "not given".
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;

  // The raw value for record arguments; nullptr when the key is missing.
  const boost::json::value* raw(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view detail) const;

 private:
  std::string command_;
  const boost::json::object& object_;
};

}  // namespace halvo::fw
