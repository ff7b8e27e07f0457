// UTC times as the database keeps them: microsecond precision, stored as text
// "YYYY-MM-DD HH:MM:SS.ffffff" so that they sort and compare as text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::database {

using DbTime = std::chrono::sys_time<std::chrono::microseconds>;

DbTime utc_now();

// "2024-05-01 12:00:00.000000", the stored form.
std::string to_db_text(DbTime time);
// "2024-05-01T12:00:00.000000+00:00".
std::string to_iso8601(DbTime time);

// ISO 8601 date or date-time text: "YYYY-MM-DD", then optionally "T" (or a blank) and
// "HH:MM[:SS[.fraction]]", then optionally "Z" or an offset "+HH:MM", "+HHMM" or "+HH".
// A time without offset is taken as UTC; one with an offset is converted to UTC. The stored
// form parses too. Nothing else: anything left over gives nullopt.
std::optional<DbTime> parse_iso8601(std::string_view text);

DbTime from_file_time(std::filesystem::file_time_type time);

}  // namespace vexo::database
