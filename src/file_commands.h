// Commands that read the user's picture and sound files, hand paths to the desktop's default
// applications and report the backend's start-up error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/app_handle.h"
#include "framework/result.h"

namespace halvo::shell {

// The largest file read_file_base64 reads.
inline constexpr uint64_t kMaxBase64FileBytes = 64ull * 1024 * 1024;

fw::Result<std::string> read_file_base64(const std::string& path,
                                         uint64_t max_bytes = kMaxBase64FileBytes);

// Starts the desktop opener (xdg-open) with one argument, without waiting for it.
using Opener = std::function<fw::Status(const std::string& argument)>;
fw::Status start_xdg_open(const std::string& argument);

fw::Status open_path(const std::string& path, const Opener& opener = start_xdg_open);
fw::Status reveal_path_in_finder(const std::string& path, const Opener& opener = start_xdg_open);

// The text of A/data/startup_error.txt, null when it does not exist.
fw::Result<boost::json::value> read_backend_startup_error(
    const fw::Result<std::filesystem::path>& app_data_dir);

std::string get_backend_url();

}  // namespace halvo::shell
