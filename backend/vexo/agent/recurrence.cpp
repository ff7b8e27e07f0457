/*
 * Reads recurrence phrases with English or French day names, and five-field cron lines, into a
 * Recurrence, then derives from it a rule text, an interval text and a first start time. Input is
 * trimmed and lower-cased before the patterns are tried, and the first one that yields a usable
 * result wins. Start times are worked out on the local wall clock through localtime_r and mktime.
 * The reader of one-off date-times near the end shares the wall-clock helper but involves no
 * Recurrence.
 */
#include "vexo/agent/recurrence.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "text/text.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/cron.h"

namespace vexo {

namespace {

using std::chrono::system_clock;

// Day names by number (0 Monday): English, English short, French, French short.
constexpr std::array<std::array<std::string_view, 4>, 7> kDayNames = {{
    {"monday", "mon", "lundi", "lun"},
    {"tuesday", "tue", "mardi", "mar"},
    {"wednesday", "wed", "mercredi", "mer"},
    {"thursday", "thu", "jeudi", "jeu"},
    {"friday", "fri", "vendredi", "ven"},
    {"saturday", "sat", "samedi", "sam"},
    {"sunday", "sun", "dimanche", "dim"},
}};
// Indexed by the same Monday-first numbers as kDayNames, so the two tables must keep the same
// order.
constexpr std::array<std::string_view, 7> kDayCodes = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// Matches whole names only, and only in lower case, so callers lower the text first. "tuesdays" is
// not found.
std::optional<int> day_number(std::string_view name) {
  for (std::size_t d = 0; d < kDayNames.size(); ++d) {
    for (const auto n : kDayNames[d]) {
      if (n == name) return static_cast<int>(d);
    }
  }
  return std::nullopt;
}

// ASCII letters lower-cased, and the two accented capitals the day names use.
std::string recurrence_lowered(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xc3' && i + 1 < s.size() && (s[i + 1] == '\x89' || s[i + 1] == '\x9b')) {
      out += c;
      out += static_cast<char>(s[i + 1] + 0x20);  // É → é, Û → û
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives nothing unless the whole text is a number that fits, so a count with too many digits is
// refused instead of wrapping.
std::optional<long long> recurrence_number(const std::string& digits) {
  long long v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Blanks, "at", blanks and H:MM, as each time-of-day form ends.
#define HALVO_AT_TIME R"(\s+at\s+(\d{1,2}):(\d{2}))"
// Anchored at the start only, so words after the unit are passed over: "every 2 hours please"
// reads as two hours.
const std::regex kEveryForm(R"(^every\s+(\d+)\s+(minutes|minute|hours|hour|days|day|weeks|week))");
const std::regex kDailyForm("^daily" HALVO_AT_TIME);
const std::regex kWeekdaysForm("^weekdays" HALVO_AT_TIME);
const std::regex kWeekendsForm("^weekends?" HALVO_AT_TIME);
// The pattern works on bytes, and é and û take two each. They are alternatives next to the
// character class because inside it each byte would count on its own.
const std::regex kDayListForm(R"(^(?:on|every)\s+((?:[a-z,\s]|é|û)+))" HALVO_AT_TIME);
const std::regex kWeeklyForm(R"(^weekly\s+on\s+((?:[a-z]|é|û)+))" HALVO_AT_TIME);
const std::regex kCronForm(R"(^\S+\s+\S+\s+\S+\s+\S+\s+\S+$)");
#undef HALVO_AT_TIME

// The minute is expected in the group right after the hour. The values are not range-checked here:
// "25:00" is accepted and recurrence_start refuses it later.
Recurrence at_time(std::string type, const std::smatch& m, std::size_t hour_group) {
  Recurrence r;
  r.type = std::move(type);
  r.hour = recurrence_number(m[hour_group].str());
  r.minute = recurrence_number(m[hour_group + 1].str());
  return r;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop for ever.
std::string replaced_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Turns "monday, wednesday and friday" into "monday, wednesday,friday" and then into 0, 2, 4.
// Pieces that name no day are dropped, including the empty one left by ", and ". Days separated by
// blanks alone form one piece and are not found.
std::vector<int> listed_days(std::string list) {
  list = replaced_all(replaced_all(std::move(list), " and ", ","), " et ", ",");
  std::vector<int> days;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const std::string piece =
        halvo::text::trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (const auto d = day_number(piece)) days.push_back(*d);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // unique only removes equal neighbours, so the sort has to come first.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

// Gives the plural word for interval texts or the frequency for rules. Any unit not listed counts
// as hours, and unit_length falls back the same way, which keeps the rule and the first start in
// agreement.
const char* interval_unit(std::string_view unit, bool plural) {
  if (unit == "minute") return plural ? "minutes" : "MINUTELY";
  if (unit == "day") return plural ? "days" : "DAILY";
  if (unit == "week") return plural ? "weeks" : "WEEKLY";
  return plural ? "hours" : "HOURLY";
}

std::chrono::seconds unit_length(std::string_view unit) {
  if (unit == "minute") return std::chrono::minutes(1);
  if (unit == "day") return std::chrono::hours(24);
  if (unit == "week") return std::chrono::hours(24 * 7);
  return std::chrono::hours(1);
}

// Local midnight-based wall time of a day offset from `local` turned into a time point (a wall
// time the spring change skips moves forward, as mktime does).
system_clock::time_point local_time_on(const struct tm& local, int day_offset, int hour, int minute) {
  // mktime normalises the fields, so the 31st plus one day becomes the first of the next month.
  // The -1 in tm_isdst makes it work out summer time for the target day instead of assuming
  // today's.
  struct tm when {};
  when.tm_year = local.tm_year;
  when.tm_mon = local.tm_mon;
  when.tm_mday = local.tm_mday + day_offset;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  const time_t t = mktime(&when);
  if (t == static_cast<time_t>(-1)) throw std::invalid_argument("time out of range");
  return system_clock::from_time_t(t);
}

}  // namespace

// Cron comes last because it accepts any five words: "weekly on monday at 9:00" has five and would
// match it. A pattern that matches but holds an unusable count or day name does not end the
// search, and the later patterns are still tried.
std::optional<Recurrence> parse_recurrence(std::string_view text) {
  const std::string s = recurrence_lowered(halvo::text::trimmed(text));
  if (s.empty()) return std::nullopt;
  std::smatch m;
  if (std::regex_search(s, m, kEveryForm)) {
    if (const auto amount = recurrence_number(m[1].str())) {
      Recurrence r;
      r.type = "interval";
      r.amount = *amount;
      r.unit = m[2].str();
      // The unit is stored in the singular, the form interval_unit and unit_length compare
      // against.
      if (r.unit.back() == 's') r.unit.pop_back();
      return r;
    }
  }
  if (std::regex_search(s, m, kDailyForm)) return at_time("daily", m, 1);
  if (std::regex_search(s, m, kWeekdaysForm)) {
    auto r = at_time("specific_days", m, 1);
    r.days_of_week = {0, 1, 2, 3, 4};
    return r;
  }
  if (std::regex_search(s, m, kWeekendsForm)) {
    auto r = at_time("specific_days", m, 1);
    r.days_of_week = {5, 6};
    return r;
  }
  if (std::regex_search(s, m, kDayListForm)) {
    // The time groups move to 2 and 3 here because group 1 holds the day list.
    auto days = listed_days(m[1].str());
    if (!days.empty()) {
      auto r = at_time("specific_days", m, 2);
      r.days_of_week = std::move(days);
      return r;
    }
  }
  if (std::regex_search(s, m, kWeeklyForm)) {
    if (const auto d = day_number(m[1].str())) {
      auto r = at_time("weekly", m, 2);
      r.day_of_week = *d;
      return r;
    }
  }
  if (std::regex_search(s, m, kCronForm)) {
    Recurrence r;
    r.type = "cron";
    r.expression = s;
    return r;
  }
  return std::nullopt;
}

// Only the fifth field, the day of the week, shapes the rule: "0 9 * * 1-5" gives
// FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR. The time of day is left to the start time. A wrong field
// count, a "*" or no readable day gives the daily rule.
std::string cron_rrule(std::string_view expression) {
  std::vector<std::string> fields;
  std::string current;
  for (const char c : expression) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) fields.push_back(std::move(current));
      // After the move the string's content is unspecified, so it is cleared before the next field
      // is collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  if (fields.size() != 5 || fields[4] == "*") return "FREQ=DAILY";
  // Cron counts from Sunday 0 and also takes 7 for Sunday, unlike the Monday-first numbers used
  // elsewhere, so kDayCodes cannot serve here.
  static constexpr std::array<std::string_view, 8> kCronDays = {"SU", "MO", "TU", "WE",
                                                                "TH", "FR", "SA", "SU"};
  auto whole = [](std::string_view s) -> std::optional<int> {
    int v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::string codes;
  auto add = [&](int v) {
    if (v < 0 || v > 7) return;
    if (!codes.empty()) codes += ',';
    codes += kCronDays[static_cast<std::size_t>(v)];
  };
  std::string_view rest = fields[4];
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view seg = rest.substr(0, comma);
    const auto dash = seg.find('-');
    // Both ends of a range must be numbers. Otherwise the segment is tried as a single number, and
    // if that fails too it adds nothing.
    const auto a = dash == std::string_view::npos ? std::nullopt : whole(seg.substr(0, dash));
    const auto b = dash == std::string_view::npos ? std::nullopt : whole(seg.substr(dash + 1));
    if (a && b) {
      // The bound of 7 keeps a range with a huge end, such as 5-999999, from running through
      // values that add() would drop anyway.
      for (int v = *a; v <= *b && v <= 7; ++v) add(v);
    } else if (const auto v = whole(seg)) {
      add(*v);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return codes.empty() ? "FREQ=DAILY" : "FREQ=WEEKLY;BYDAY=" + codes;
}

// Carries the days and the frequency but no time of day, which comes from recurrence_start. Days
// outside 0..6 are left out, and a list with none left becomes daily, so BYDAY is never written
// empty. Days 4 and 0 give BYDAY=MO,FR.
std::string recurrence_rrule(const Recurrence& r) {
  if (r.type == "daily") return "FREQ=DAILY";
  if (r.type == "specific_days") {
    std::vector<int> days;
    for (const int d : r.days_of_week) {
      if (d >= 0 && d <= 6) days.push_back(d);
    }
    std::sort(days.begin(), days.end());
    if (days.empty()) return "FREQ=DAILY";
    std::string out = "FREQ=WEEKLY;BYDAY=";
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (i) out += ',';
      out += kDayCodes[static_cast<std::size_t>(days[i])];
    }
    return out;
  }
  if (r.type == "weekly") {
    const int d = r.day_of_week.value_or(0);
    // A missing or out-of-range day counts as Monday.
    return "FREQ=WEEKLY;BYDAY=" + std::string(kDayCodes[d >= 0 && d <= 6 ? static_cast<std::size_t>(d) : 0]);
  }
  if (r.type == "interval") {
    const std::string unit = r.unit.empty() ? "hour" : r.unit;
    std::string out = "FREQ=" + std::string(interval_unit(unit, false));
    // A rule without INTERVAL means 1, so it is written only above that: two weeks give
    // FREQ=WEEKLY;INTERVAL=2.
    if (r.amount > 1) out += ";INTERVAL=" + std::to_string(r.amount);
    return out;
  }
  if (r.type == "cron") return cron_rrule(r.expression);
  return "FREQ=DAILY";
}

std::string recurrence_interval(const Recurrence& r) {
  // Every type but "interval" answers one day, whatever days it lists. The unit is plural even for
  // an amount of 1, as in "1 hours".
  if (r.type != "interval") return "1 day";
  return std::to_string(r.amount) + " " + interval_unit(r.unit, true);
}

// The first start strictly after `now`. A set hour decides before the type does: the next allowed
// day at that time is searched. Without one, intervals step from now, cron asks its expression,
// and anything else starts 24 hours later.
system_clock::time_point recurrence_start(const Recurrence& r, system_clock::time_point now) {
  if (r.hour) {
    const long long hour = *r.hour;
    const long long minute = r.minute.value_or(0);
    if (hour < 0 || hour > 23) throw std::invalid_argument("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw std::invalid_argument("minute must be in 0..59");
    const time_t t = system_clock::to_time_t(now);
    struct tm local {};
    localtime_r(&t, &local);
    // Runs to day 7 inclusive because today may be the only allowed weekday with its time already
    // past, and then the answer is a week away. tm_wday counts from Sunday, and adding 6 modulo 7
    // makes Monday 0: from a Wednesday (3), two days on gives 11 % 7 = 4, Friday.
    for (int day = 0; day <= 7; ++day) {
      // Monday 0 … Sunday 6 of that day.
      const int weekday = (local.tm_wday + day + 6) % 7;
      bool allowed = true;
      if (r.type == "specific_days") {
        allowed = std::find(r.days_of_week.begin(), r.days_of_week.end(), weekday) != r.days_of_week.end();
      } else if (r.type == "weekly") {
        allowed = weekday == r.day_of_week.value_or(0);
      }
      if (!allowed) continue;
      const auto when = local_time_on(local, day, static_cast<int>(hour), static_cast<int>(minute));
      // A time equal to now does not count, so the search moves on to the next allowed day.
      if (when > now) return when;
    }
    // No listed day is valid (days outside 0..6): the time of day itself decides.
    const auto today = local_time_on(local, 0, static_cast<int>(hour), static_cast<int>(minute));
    return today > now ? today : local_time_on(local, 1, static_cast<int>(hour), static_cast<int>(minute));
  }
  if (r.type == "interval") {
    // The first start is one full step away: "every 2 hours" at 10:15 gives 12:15. Days and weeks
    // are fixed multiples of 24 hours here, so the wall time can shift over a clock change.
    const auto step = unit_length(r.unit);
    const auto thousand_years = std::chrono::hours(24 * 366 * 1000);
    if (r.amount > thousand_years / step) throw std::invalid_argument("interval too long");
    return now + r.amount * step;
  }
  if (r.type == "cron") {
    const std::string expression = r.expression.empty() ? "0 0 * * *" : r.expression;
    if (const auto cron = CronExpression::parse(expression)) {
      if (const auto next = cron->next_after(now)) return *next;
    }
    // Reached when the expression does not parse or has no next time.
    return now + std::chrono::hours(1);
  }
  return now + std::chrono::hours(24);
}

namespace {

// The written date-time forms, tried in order: what each gives, the rest comes from now.
struct DateTimeForm {
  const char* format;
  bool has_date;
  bool has_time;
  bool has_seconds;
  bool has_offset;
};
// A form counts only if it uses up the whole text, so the date-only entries do not swallow a text
// that also has a time. Dates with slashes are day first: 03/04/2025 is 3 April.
constexpr DateTimeForm kDateTimeForms[] = {
    {"%Y-%m-%dT%H:%M:%S%z", true, true, true, true},
    {"%Y-%m-%dT%H:%M%z", true, true, false, true},
    {"%Y-%m-%dT%H:%M:%S", true, true, true, false},
    {"%Y-%m-%dT%H:%M", true, true, false, false},
    {"%Y-%m-%d %H:%M:%S%z", true, true, true, true},
    {"%Y-%m-%d %H:%M:%S", true, true, true, false},
    {"%Y-%m-%d %H:%M", true, true, false, false},
    {"%Y-%m-%d", true, false, false, false},
    {"%d/%m/%Y %H:%M:%S", true, true, true, false},
    {"%d/%m/%Y %H:%M", true, true, false, false},
    {"%d/%m/%Y", true, false, false, false},
};

// `t` as ISO 8601 in the fixed offset `offset` (seconds east of UTC).
std::string iso_in_offset(system_clock::time_point t, long offset) {
  // Shifting the instant and reading it as UTC gives the wall clock of the offset without touching
  // the process's time zone: 08:00 UTC with 7200 becomes 10:00+02:00.
  const time_t shifted = system_clock::to_time_t(t) + offset;
  struct tm f {};
  gmtime_r(&shifted, &f);
  char buf[64];
  // Hours and minutes are taken from the absolute value and the sign is written apart: -19800
  // gives 5 and 30, hence "-05:30".
  const long a = (offset < 0 ? -offset : offset) % 86400;  // an offset is under a day
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", f.tm_year + 1900,
                f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, offset < 0 ? '-' : '+',
                static_cast<int>(a / 3600), static_cast<int>((a % 3600) / 60));
  return buf;
}

}  // namespace

// Takes a bare time of day, meaning its next occurrence, or a full date-time in one of the listed
// forms. Results are local time, except that a text with its own offset is answered in that
// offset. Text that fits neither throws std::invalid_argument.
std::string scheduled_time_text(std::string_view text, system_clock::time_point now) {
  const std::string s = halvo::text::trimmed(text);
  const time_t now_t = system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&now_t, &local);
  static const std::regex kTimeOfDay(R"(^(\d{1,2}):(\d{2})(?::(\d{2}))?$)");
  std::smatch m;
  if (std::regex_match(s, m, kTimeOfDay)) {
    const int hour = std::stoi(m[1].str());
    const int minute = std::stoi(m[2].str());
    const int second = m[3].matched ? std::stoi(m[3].str()) : 0;
    if (hour > 23) throw std::invalid_argument("hour must be in 0..23");
    if (minute > 59) throw std::invalid_argument("minute must be in 0..59");
    if (second > 59) throw std::invalid_argument("second must be in 0..59");
    auto at = local_time_on(local, 0, hour, minute) + std::chrono::seconds(second);
    // "09:00" asked at 14:00 means tomorrow, and so does a time equal to now. The day is added
    // through the calendar and not as 24 hours, so the wall time holds over a clock change.
    if (at <= now) at = local_time_on(local, 1, hour, minute) + std::chrono::seconds(second);
    return local_iso_time(at);
  }
  // "Z" is the offset +00:00; fractions of a second are dropped.
  std::string work = s;
  if (!work.empty() && (work.back() == 'Z' || work.back() == 'z')) work.replace(work.size() - 1, 1, "+00:00");
  // The colon has to come before the dot, so only a fraction after a time is cut and dots in a
  // date stay. "10:00:00.250+02:00" becomes "10:00:00+02:00".
  if (const auto dot = work.find('.'); dot != std::string::npos && work.find(':') < dot) {
    std::size_t end = dot + 1;
    while (end < work.size() && work[end] >= '0' && work[end] <= '9') ++end;
    work.erase(dot, end - dot);
  }
  for (const auto& form : kDateTimeForms) {
    struct tm f {};
    const char* rest = strptime(work.c_str(), form.format, &f);
    if (!rest || *rest != '\0') continue;
    // Starts from the current local fields, so a date without a time keeps the present time of
    // day: asked at 14:20, "2025-05-01" means 14:20 on that day.
    struct tm when = local;
    if (form.has_date) {
      when.tm_year = f.tm_year;
      when.tm_mon = f.tm_mon;
      when.tm_mday = f.tm_mday;
    }
    if (form.has_time) {
      when.tm_hour = f.tm_hour;
      when.tm_min = f.tm_min;
      when.tm_sec = form.has_seconds ? f.tm_sec : 0;
    }
    if (form.has_offset) {
      const long offset = f.tm_gmtoff;
      when.tm_isdst = 0;
      // timegm reads the fields as UTC, and taking the offset away gives the real instant:
      // 10:00+02:00 is 08:00 UTC.
      const time_t as_utc = timegm(&when) - offset;
      return iso_in_offset(system_clock::from_time_t(as_utc), offset);
    }
    // The flag copied from now would move the result by an hour when the date lies across a clock
    // change, so mktime is told to work it out.
    when.tm_isdst = -1;
    const time_t t = mktime(&when);
    // Leaves the loop for the exception below, because the text was understood and another form
    // would not help.
    if (t == static_cast<time_t>(-1)) break;
    return local_iso_time(system_clock::from_time_t(t));
  }
  throw std::invalid_argument("Unknown string format: " + s);
}

std::string recurrence_start_text(const Recurrence& r, system_clock::time_point now) {
  return utc_iso_time(recurrence_start(r, now));
}

}  // namespace vexo
