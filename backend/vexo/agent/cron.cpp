/*
 * Parses five-field cron expressions and finds the next time they match. parse splits the text and
 * turns each field into a set of allowed values through field_set and field_value; any invalid
 * field rejects the whole expression. next_after then walks forward over local calendar days, asks
 * day_matches about each day in an allowed month, and scans the minutes of a matching day. The
 * calendar steps are plain arithmetic, and only a found match goes through the system's time zone
 * rules.
 */
#include "vexo/agent/cron.h"

#include <time.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace vexo {

namespace {

using std::chrono::system_clock;

// One field of the expression: its range and the names it takes (index = value - first name's).
struct CronField {
  int min;
  int max;
  std::array<std::string_view, 12> names;
  int first_name_value;
};

// The order is that of the fields in the expression, and the switch in parse relies on it.
// Weekdays run to 7 so that both 0 and 7 are accepted for Sunday.
constexpr std::array<CronField, 5> kCronFields = {{
    {0, 59, {}, 0},
    {0, 23, {}, 0},
    {1, 31, {}, 0},
    {1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}, 1},
    {0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, 0},
}};

// Takes a whole number within the range or a three-letter name in any case. "Feb" is found at
// index 1 and gives 1 + 1 = 2. Trailing characters after a number, as in "5x", are refused.
std::optional<int> field_value(std::string_view s, const CronField& f) {
  int v = 0;
  const auto* end = s.data() + s.size();
  if (auto r = std::from_chars(s.data(), end, v); r.ec == std::errc() && r.ptr == end) {
    if (v < f.min || v > f.max) return std::nullopt;
    return v;
  }
  if (s.size() != 3) return std::nullopt;
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    if (!f.names[i].empty() && f.names[i] == lower) return static_cast<int>(i) + f.first_name_value;
  }
  return std::nullopt;
}

// The values of one field (within f.min..f.max), or none when it does not parse.
std::optional<std::vector<bool>> field_set(std::string_view text, const CronField& f) {
  // Indexed by the value itself, hence one place more than `max`.
  std::vector<bool> set(static_cast<std::size_t>(f.max + 1), false);
  while (true) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Refuses empty list items, so "1,,2" and "1," do not parse.
    if (item.empty()) return std::nullopt;
    int step = 1;
    // Noted before the step is cut off the item, because the single-value case below needs to know
    // of it.
    const bool stepped = item.find('/') != std::string_view::npos;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const auto s = item.substr(slash + 1);
      const auto r = std::from_chars(s.data(), s.data() + s.size(), step);
      // A step below 1 would keep the loop below from moving forward.
      if (r.ec != std::errc() || r.ptr != s.data() + s.size() || step < 1) return std::nullopt;
      item = item.substr(0, slash);
    }
    int lo = f.min;
    int hi = f.max;
    if (item == "*") {
      // the whole range
    } else if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      const auto a = field_value(item.substr(0, dash), f);
      const auto b = field_value(item.substr(dash + 1), f);
      // Ranges do not wrap: "fri-mon" is 5 to 1 and is refused.
      if (!a || !b || *a > *b) return std::nullopt;
      lo = *a;
      hi = *b;
    } else {
      const auto a = field_value(item, f);
      if (!a) return std::nullopt;
      lo = *a;
      hi = stepped ? f.max : *a;  // "10/5": from 10 to the end in steps of 5
    }
    // Both ends are included: "1-10/3" sets 1, 4, 7 and 10.
    for (int v = lo; v <= hi; v += step) set[static_cast<std::size_t>(v)] = true;
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return set;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0 Sunday … 6 Saturday, of a proleptic Gregorian date.
int weekday_of(int y, int m, int d) {
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the year before, so that a leap day falls at that
  // year's end. For 29 February 2024, 2023 + 505 - 20 + 5 + 3 + 29 = 2545, and 2545 % 7 = 4, a
  // Thursday.
  if (m < 3) --y;
  return (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7;
}

}  // namespace

std::optional<CronExpression> CronExpression::parse(std::string_view text) {
  std::array<std::string_view, 5> parts;
  std::size_t n = 0;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // A sixth part rejects the expression, as fewer than five do after the loop.
    if (n == parts.size()) return std::nullopt;
    parts[n++] = text.substr(start, i - start);
  }
  if (n != parts.size()) return std::nullopt;
  CronExpression e;
  for (std::size_t f = 0; f < parts.size(); ++f) {
    const auto set = field_set(parts[f], kCronFields[f]);
    if (!set) return std::nullopt;
    const bool full = parts[f] == "*";
    for (std::size_t v = 0; v < set->size(); ++v) {
      if (!(*set)[v]) continue;
      switch (f) {
        case 0: e.minutes_.set(v); break;
        case 1: e.hours_.set(v); break;
        case 2: e.month_days_.set(v); break;
        case 3: e.months_.set(v); break;
        default: e.weekdays_.set(v % 7); break;  // 7 is Sunday too
      }
    }
    if (f == 2) e.month_days_restricted_ = !full;
    if (f == 4) e.weekdays_restricted_ = !full;
  }
  return e;
}

// When both day fields are restricted, one of them is enough: "0 0 13 * fri" matches every 13th
// and every Friday. Otherwise the open field allows every day and the other decides.
bool CronExpression::day_matches(int month_day, int weekday, int month) const {
  if (!months_.test(static_cast<std::size_t>(month))) return false;
  const bool by_date = month_days_.test(static_cast<std::size_t>(month_day));
  const bool by_weekday = weekdays_.test(static_cast<std::size_t>(weekday));
  if (month_days_restricted_ && weekdays_restricted_) return by_date || by_weekday;
  return by_date && by_weekday;
}

std::optional<system_clock::time_point> CronExpression::next_after(system_clock::time_point t) const {
  // The search runs on local wall-clock fields; only a match is turned back into a time.
  time_t start = system_clock::to_time_t(t);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct tm local {};
    localtime_r(&start, &local);
    int y = local.tm_year + 1900;
    int mo = local.tm_mon + 1;
    int d = local.tm_mday;
    // At 10:07 this is 608, so the scan starts at 10:08. At 23:59 it is 1440, the minute loop does
    // not run, and the search goes on to the next day.
    int from_minute = local.tm_hour * 60 + local.tm_min + 1;  // strictly after t's minute
    std::optional<struct tm> found;
    for (int day = 0; day < kCronSearchDays && !found; ++day) {
      if (!months_.test(static_cast<std::size_t>(mo))) {
        // A month the expression leaves out: on to its last day, whose step below opens the
        // next month; the days passed over count against the search's bound.
        day += days_in_month(y, mo) - d;
        // Has to follow the line above, which still needs the old day. From 10 April, `day` grows
        // by 20 there and by one in the loop, so 1 May counts as 21 days on.
        d = days_in_month(y, mo);
      } else if (day_matches(d, weekday_of(y, mo, d), mo)) {
        for (int m = from_minute; m < 24 * 60; ++m) {
          const int h = m / 60;
          if (!hours_.test(static_cast<std::size_t>(h))) {
            // Moves to the hour's last minute; the loop's own increment then starts the next hour.
            m = h * 60 + 59;
            continue;
          }
          if (!minutes_.test(static_cast<std::size_t>(m % 60))) continue;
          struct tm match {};
          match.tm_year = y - 1900;
          match.tm_mon = mo - 1;
          match.tm_mday = d;
          match.tm_hour = h;
          match.tm_min = m % 60;
          // Leaves it to mktime to work out whether summer time applies on that date.
          match.tm_isdst = -1;
          found = match;
          break;
        }
      }
      // Only the first day starts at the current time; later days are scanned from midnight.
      from_minute = 0;
      if (++d > days_in_month(y, mo)) {
        d = 1;
        if (++mo > 12) {
          mo = 1;
          ++y;
        }
      }
    }
    // Nothing matched within kCronSearchDays, as for "0 0 30 2 *", a date that does not exist.
    if (!found) return std::nullopt;
    const time_t when = mktime(&*found);
    if (when == static_cast<time_t>(-1)) return std::nullopt;
    const auto tp = system_clock::from_time_t(when);
    if (tp > t) return tp;
    // The clock went back over this wall time (autumn): look on from the match.
    start = when + 60;
  }
  return std::nullopt;
}

}  // namespace vexo
