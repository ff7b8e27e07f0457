// A five-field cron expression (minute, hour, day of month, month, day of week) and the next
// time it matches, evaluated in the local zone (TZ) as cron does. Fields take "*", numbers,
// lists, ranges, steps ("*/15", "1-5/2", "10/5"), month and day names (jan…dec, sun…sat), and 0
// or 7 for Sunday; when both day fields are restricted, a day matching either one matches.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

namespace vexo {

// How far ahead next_after looks before it gives up (an expression such as "0 0 30 2 *").
inline constexpr int kCronSearchDays = 5 * 366;

class CronExpression {
 public:
  // None for anything that is not five valid fields.
  static std::optional<CronExpression> parse(std::string_view text);

  // The first matching minute after `t` (local wall-clock time; a time the spring change
  // skips moves forward as the clock does), or none within kCronSearchDays.
  std::optional<std::chrono::system_clock::time_point> next_after(
      std::chrono::system_clock::time_point t) const;

 private:
  bool day_matches(int month_day, int weekday, int month) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> month_days_;  // 1-31
  std::bitset<13> months_;      // 1-12
  std::bitset<7> weekdays_;     // 0 Sunday … 6 Saturday
  bool month_days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

}  // namespace vexo
