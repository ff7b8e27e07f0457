// Recurrence phrases ("every 15 minutes", "weekdays at 9:05", "every lundi et jeudi at 08:00",
// a cron line) read into a recurrence, and a recurrence turned into what a recurring task
// stores: its RRULE text, its interval text and its first start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct Recurrence {
  std::string type;  // "interval", "daily", "specific_days", "weekly", "cron"
  long long amount = 0;       // interval
  std::string unit;           // interval: minute, hour, day, week
  std::optional<long long> hour;
  std::optional<long long> minute;
  std::vector<int> days_of_week;  // specific_days: 0 Monday … 6 Sunday, ascending, distinct
  std::optional<int> day_of_week; // weekly
  std::string expression;         // cron: the whole lower-cased phrase
};

// The phrase's recurrence, or none. Matched from the start of the trimmed, lower-cased text;
// what follows a matched form is ignored, except for a cron line, which is the whole text.
std::optional<Recurrence> parse_recurrence(std::string_view text);

// "FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,TU", "FREQ=MINUTELY;INTERVAL=15", …
std::string recurrence_rrule(const Recurrence& r);
// The RRULE of a cron line, read from its day-of-week field only.
std::string cron_rrule(std::string_view expression);
// "1 day", or for an interval "15 minutes", "1 hours".
std::string recurrence_interval(const Recurrence& r);
// The first start after `now`. With a time of day: that hour and minute in the local zone on
// the first day (today included while still ahead) whose weekday the recurrence allows. An
// interval: now plus it. Cron: its next match in the local zone, else now plus 1 hour. Throws
// std::invalid_argument for an hour above 23 or a minute above 59.
std::chrono::system_clock::time_point recurrence_start(const Recurrence& r,
                                                       std::chrono::system_clock::time_point now);
// recurrence_start in UTC as ISO 8601 with "+00:00".
std::string recurrence_start_text(const Recurrence& r, std::chrono::system_clock::time_point now);

// When a one-off task is due, from the text a caller gave, as ISO 8601 with its offset. "HH:MM"
// or "HH:MM:SS" (the whole text) is today at that local time, tomorrow once it has passed;
// anything else is read by the date-time forms of kDateTimeForms (ISO 8601, "YYYY-MM-DD HH:MM",
// "DD/MM/YYYY HH:MM", …), the fields it lacks taken from the local `now`, in the offset it
// names or else the local zone. Throws std::invalid_argument for a text none reads, or a time
// of day that does not exist ("25:00").
std::string scheduled_time_text(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace vexo
