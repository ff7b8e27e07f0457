/*
 * Converts between microsecond UTC time points and text. Output goes through split, which breaks a
 * time into calendar fields, and both text forms print these at fixed widths. Input is read from
 * left to right by two small helpers that advance one shared position, and parse_iso8601 returns a
 * time only when every field is in range and the whole text is used up.
 */
#include "vexo/database/db_time.h"

#include <fmt/format.h>

#include <cctype>

namespace vexo::database {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Parts {
  int year, month, day, hour, minute, second;
  long micros;
};

Parts split(DbTime time) {
  // floor rounds towards the past, so the remainder is never negative even before 1970: one
  // microsecond before the epoch gives the day 1969-12-31 and 23:59:59.999999.
  const auto day_point = floor<days>(time);
  const std::chrono::year_month_day ymd{day_point};
  const std::chrono::hh_mm_ss hms{time - day_point};
  return {int(ymd.year()),
          int(unsigned(ymd.month())),
          int(unsigned(ymd.day())),
          int(hms.hours().count()),
          int(hms.minutes().count()),
          int(hms.seconds().count()),
          long(hms.subseconds().count())};
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // Too short a rest is refused before a character is read; pos and out change only on success.
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

// Steps over c if it comes next; otherwise pos stays, so the caller can try another character.
bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

DbTime utc_now() { return std::chrono::floor<microseconds>(std::chrono::system_clock::now()); }

std::string to_db_text(DbTime time) {
  const Parts p = split(time);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.micros);
}

std::string to_iso8601(DbTime time) {
  const Parts p = split(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", p.year, p.month, p.day,
                     p.hour, p.minute, p.second, p.micros);
}

std::optional<DbTime> parse_iso8601(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{unsigned(month)},
                                        std::chrono::day{unsigned(day)}};
  // Month lengths and leap years count here: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return std::nullopt;
  DbTime result{std::chrono::sys_days{ymd}};
  if (pos == text.size()) return result;

  if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
  ++pos;
  int hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute)) {
    return std::nullopt;
  }
  long micros = 0;
  if (literal(text, pos, ':')) {
    if (!digits(text, pos, 2, second)) return std::nullopt;
    if (literal(text, pos, '.') || literal(text, pos, ',')) {
      std::size_t count = 0;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        // Digits after the sixth are read but dropped, and missing ones are filled with zeros
        // below: ".5" gives 5, then 500000.
        if (count < 6) micros = micros * 10 + (text[pos] - '0');
        ++count;
        ++pos;
      }
      if (count == 0) return std::nullopt;
      for (std::size_t i = count; i < 6; ++i) micros *= 10;
    }
  }
  // 24:00 and a leap second of 60 are refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  result += hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  if (pos == text.size()) return result;

  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    int off_hours = 0, off_minutes = 0;
    if (!digits(text, pos, 2, off_hours)) return std::nullopt;
    if (literal(text, pos, ':')) {
      if (!digits(text, pos, 2, off_minutes)) return std::nullopt;
    } else if (pos < text.size()) {
      if (!digits(text, pos, 2, off_minutes)) return std::nullopt;
    }
    if (off_hours > 23 || off_minutes > 59) return std::nullopt;
    // A positive offset means local time is ahead of UTC, so it is subtracted: 01:00+02:00 becomes
    // 23:00 of the day before.
    result -= sign * (hours{off_hours} + minutes{off_minutes});
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return result;
}

// File times may count from another epoch, so they go to the system clock before the cut to
// microseconds.
DbTime from_file_time(std::filesystem::file_time_type time) {
  return std::chrono::floor<microseconds>(std::chrono::file_clock::to_sys(time));
}

}  // namespace vexo::database
