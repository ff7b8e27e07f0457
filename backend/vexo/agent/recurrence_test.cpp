// Recurrence phrases, the stored schedule they become, the cron iterator and the job
// scheduler, with the wall clock fixed and the local zone Europe/Paris.
#include "vexo/agent/recurrence.h"

#include <gtest/gtest.h>

#include "testing/stepped_time.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/cron.h"
#include "vexo/agent/scheduler.h"
#include "vexo/agent/test_support.h"

namespace vexo {
namespace {

using std::chrono::system_clock;

// A UTC time from its fields.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s = 0) {
  // The fields of tm are offset: tm_year counts from 1900 and tm_mon from 0, so utc(2026, 1, 10,
  // 9, 0) stores 126 and 0. The empty braces zero the remaining fields.
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever the local zone is; mktime would shift them by the
  // Paris offset that the fixtures set.
  return system_clock::from_time_t(timegm(&t));
}

// Flattens a recurrence into one string so that the table below can compare whole results. Hour
// and minute are printed without padding, so "9:05" reads back as "9:5".
std::string described(const std::optional<Recurrence>& r) {
  if (!r) return "none";
  std::string out = r->type;
  // Interval and cron return early because the last line dereferences hour and minute, which those
  // two types need not carry.
  if (r->type == "interval") return out + " " + std::to_string(r->amount) + " " + r->unit;
  if (r->type == "cron") return out + " " + r->expression;
  if (r->type == "specific_days") {
    out += " ";
    for (std::size_t i = 0; i < r->days_of_week.size(); ++i) {
      out += (i ? "," : "") + std::to_string(r->days_of_week[i]);
    }
  }
  if (r->type == "weekly") out += " " + std::to_string(*r->day_of_week);
  return out + " " + std::to_string(*r->hour) + ":" + std::to_string(*r->minute);
}

// Holds the local zone for the length of each test. Paris is one hour ahead of UTC in winter and
// two in summer, which is where the differences between the inputs and expected texts below come
// from.
class RecurrenceTest : public ::testing::Test {
 protected:
  test_support::LocalZone zone_{"Europe/Paris"};
};

TEST_F(RecurrenceTest, PhrasesReadAsTheFirstFormThatFits) {
  // The parser checks form, not range: "every 0 minutes" and "daily at 24:00" are accepted, while
  // an amount too large for a number gives none. Unknown days are dropped from a list that still
  // has a known one, and repeated days collapse. A phrase that fits no other form but has five
  // words becomes a cron line, as "every day at 9 am" does; "every day at 09:00" has four words
  // and gives none.
  const std::pair<const char*, const char*> cases[] = {
      {"Every 2 Hours", "interval 2 hour"},
      {"every 0 minutes", "interval 0 minute"},
      {"every 5 minutes until noon", "interval 5 minute"},
      {"every 99999999999999999999 minutes", "none"},
      {"  daily at 9:05 ", "daily 9:5"},
      {"daily at 24:00", "daily 24:0"},
      {"weekdays at 9:05", "specific_days 0,1,2,3,4 9:5"},
      {"weekday at 9:05", "none"},
      {"weekend at 10:00", "specific_days 5,6 10:0"},
      {"weekends at 10:00", "specific_days 5,6 10:0"},
      {"on monday, wednesday and friday at 08:30", "specific_days 0,2,4 8:30"},
      {"every lundi et jeudi at 07:00", "specific_days 0,3 7:0"},
      {"every friday, mon, friday at 07:00", "specific_days 0,4 7:0"},
      {"every mon, funday at 10:00", "specific_days 0 10:0"},
      {"every DIMANCHE at 8:00", "specific_days 6 8:0"},
      {"every day at 09:00", "none"},
      {"every day at 9 am", "cron every day at 9 am"},
      {"weekly on friday at 17:00", "weekly 4 17:0"},
      {"weekly on funday at 17:00", "cron weekly on funday at 17:00"},
      {"0 9 * * 1-5", "cron 0 9 * * 1-5"},
      {"0 9 * * MON-FRI", "cron 0 9 * * mon-fri"},
      {"0 9 * * 1-5 2026", "none"},
      {"", "none"},
      {"blah", "none"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(described(parse_recurrence(text)), want) << text;
}

TEST_F(RecurrenceTest, ARecurrenceBecomesItsRuleAndIntervalText) {
  // INTERVAL is left out of the rule when the amount is 1, yet the interval text keeps its plural,
  // "1 hours". For cron lines the day numbers are carried over in written order with repeats kept,
  // so 5,1 gives FR,MO and 0,7 gives SU,SU. Day names and numbers out of range, such as 8,9, fall
  // back to FREQ=DAILY.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"every 15 minutes", "FREQ=MINUTELY;INTERVAL=15", "15 minutes"},
      {"every 1 hour", "FREQ=HOURLY", "1 hours"},
      {"every 3 weeks", "FREQ=WEEKLY;INTERVAL=3", "3 weeks"},
      {"daily at 09:00", "FREQ=DAILY", "1 day"},
      {"weekdays at 09:00", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "1 day"},
      {"weekly on friday at 17:00", "FREQ=WEEKLY;BYDAY=FR", "1 day"},
      {"0 9 * * 1-5", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "1 day"},
      {"0 0 * * 0,7", "FREQ=WEEKLY;BYDAY=SU,SU", "1 day"},
      {"0 0 * * 5,1", "FREQ=WEEKLY;BYDAY=FR,MO", "1 day"},
      {"0 9 * * *", "FREQ=DAILY", "1 day"},
      {"0 9 * * mon-fri", "FREQ=DAILY", "1 day"},
      {"0 9 * * 8,9", "FREQ=DAILY", "1 day"},
      {"every day at 9 am", "FREQ=DAILY", "1 day"},
  };
  for (const auto& [text, rule, interval] : cases) {
    const auto r = parse_recurrence(text);
    // ASSERT leaves the test at a phrase that did not parse, since the lines below dereference the
    // result.
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(recurrence_rrule(*r), rule) << text;
    EXPECT_EQ(recurrence_interval(*r), interval) << text;
  }
}

TEST_F(RecurrenceTest, TheFirstStartIsTheIntendedLocalTime) {
  // Saturday 10 January 2026, 10:00 in Paris (09:00 UTC).
  const auto saturday = utc(2026, 1, 10, 9, 0);
  // Saturday 28 March 2026, noon: the clocks go from 02:00 to 03:00 that night.
  const auto before_spring = utc(2026, 3, 28, 11, 0);
  // A start must lie strictly after now: weekly on saturday at 10:00, asked at exactly that
  // moment, moves to the 17th. On 29 March 02:30 does not exist in Paris, so the start becomes
  // 01:30 UTC, which the clocks show as 03:30. The two cron lines without a next match, "0 0 30 2
  // *" and "every day at 9 am", start one hour after now.
  const std::tuple<const char*, system_clock::time_point, const char*> cases[] = {
      {"weekdays at 09:00", saturday, "2026-01-12T08:00:00+00:00"},
      {"daily at 09:00", saturday, "2026-01-11T08:00:00+00:00"},
      {"daily at 11:30", saturday, "2026-01-10T10:30:00+00:00"},
      {"weekly on saturday at 10:00", saturday, "2026-01-17T09:00:00+00:00"},
      {"weekends at 10:00", saturday, "2026-01-11T09:00:00+00:00"},
      {"every 15 minutes", saturday, "2026-01-10T09:15:00+00:00"},
      {"every 2 days", saturday, "2026-01-12T09:00:00+00:00"},
      {"0 9 * * mon-fri", saturday, "2026-01-12T08:00:00+00:00"},
      {"0 0 30 2 *", saturday, "2026-01-10T10:00:00+00:00"},
      {"every day at 9 am", saturday, "2026-01-10T10:00:00+00:00"},
      {"daily at 02:30", before_spring, "2026-03-29T01:30:00+00:00"},
      {"daily at 09:00", before_spring, "2026-03-29T07:00:00+00:00"},
  };
  for (const auto& [text, now, want] : cases) {
    EXPECT_EQ(recurrence_start_text(*parse_recurrence(text), now), want) << text;
  }
  // Both phrases parse; the refusal of hour 24 and minute 60 comes only when a start is worked
  // out.
  for (const char* text : {"daily at 24:00", "weekdays at 9:60"}) {
    EXPECT_THROW(recurrence_start(*parse_recurrence(text), saturday), std::invalid_argument) << text;
  }
}

TEST_F(RecurrenceTest, TheCronIteratorFindsTheNextLocalMatch) {
  const std::tuple<const char*, system_clock::time_point, const char*> cases[] = {
      {"*/15 * * * *", utc(2026, 1, 10, 9, 7, 30), "2026-01-10T10:15:00+01:00"},
      {"*/15 * * * *", utc(2026, 1, 10, 9, 15), "2026-01-10T10:30:00+01:00"},
      {"0 9 * * mon-fri", utc(2026, 1, 10, 9, 0), "2026-01-12T09:00:00+01:00"},
      {"0 9 * * MON-FRI", utc(2026, 1, 9, 7, 0), "2026-01-09T09:00:00+01:00"},
      {"0 0 1 * 1", utc(2026, 1, 10, 9, 0), "2026-01-12T00:00:00+01:00"},
      {"0 0 1 * 1", utc(2026, 1, 26, 23, 30), "2026-02-01T00:00:00+01:00"},
      {"0 0 1,15 * *", utc(2026, 1, 10, 9, 0), "2026-01-15T00:00:00+01:00"},
      {"59 23 31 12 *", utc(2026, 12, 31, 22, 59, 30), "2027-12-31T23:59:00+01:00"},
      {"59 23 31 12 *", utc(2026, 6, 1, 0, 0), "2026-12-31T23:59:00+01:00"},
      {"0 0 29 2 *", utc(2026, 1, 10, 9, 0), "2028-02-29T00:00:00+01:00"},
      {"0 12 * * 7", utc(2026, 1, 10, 9, 0), "2026-01-11T12:00:00+01:00"},
      {"0 12 * * 0", utc(2026, 1, 10, 9, 0), "2026-01-11T12:00:00+01:00"},
      {"0 12 * * 5-7", utc(2026, 1, 10, 12, 0), "2026-01-11T12:00:00+01:00"},
      {"30 8 * jan,mar sat", utc(2026, 1, 31, 9, 0), "2026-03-07T08:30:00+01:00"},
      {"10/20 9 * * *", utc(2026, 1, 10, 8, 15), "2026-01-10T09:30:00+01:00"},
      {"0 0-23/6 * * *", utc(2026, 1, 10, 9, 0), "2026-01-10T12:00:00+01:00"},
      {"30 2 * * *", utc(2026, 3, 28, 11, 0), "2026-03-29T03:30:00+02:00"},
  };
  for (const auto& [text, from, want] : cases) {
    const auto cron = CronExpression::parse(text);
    ASSERT_TRUE(cron) << text;
    const auto next = cron->next_after(from);
    ASSERT_TRUE(next) << text;
    EXPECT_EQ(local_iso_time(*next), want) << text;
  }
  // Each field is in range, so the line parses, but no 30 February ever comes: the search has to
  // end with no result instead of running on.
  EXPECT_FALSE(CronExpression::parse("0 0 30 2 *")->next_after(utc(2026, 1, 10, 9, 0)));
  // One line for each kind of refusal: a value outside its field, too few or too many fields, a
  // range that runs backwards, a step of zero, an empty list item and an unknown name.
  for (const char* bad : {"60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "* * * * 8",
                          "* * * *", "* * * * * *", "5-1 * * * *", "*/0 * * * *", "a b c d e",
                          "1,,2 * * * *", "* * * * funday"}) {
    EXPECT_FALSE(CronExpression::parse(bad)) << bad;
  }
}

TEST_F(RecurrenceTest, AScheduledTimeIsReadInTheLocalZoneWithItsOffset) {
  // Saturday 10 January 2026, 23:00 in Paris, and an hour earlier.
  const auto late = utc(2026, 1, 10, 22, 0);
  const auto earlier = utc(2026, 1, 10, 21, 0);
  // The time 23:00 asked at exactly 23:00 counts as passed and moves to the next day. A bare date
  // takes its time from now, hence 23:00, and 01/02/2026 is read day first. A named offset is kept
  // in the output, while a fraction of a second is dropped.
  const std::tuple<const char*, system_clock::time_point, const char*> cases[] = {
      {"22:30", late, "2026-01-11T22:30:00+01:00"},
      {"22:30", earlier, "2026-01-10T22:30:00+01:00"},  // still ahead today
      {"23:30", late, "2026-01-10T23:30:00+01:00"},
      {" 7:05:09 ", late, "2026-01-11T07:05:09+01:00"},
      {"23:00", late, "2026-01-11T23:00:00+01:00"},
      {"2026-02-01T08:00:00", late, "2026-02-01T08:00:00+01:00"},
      {"2026-07-01T08:00", late, "2026-07-01T08:00:00+02:00"},
      {"2026-02-01T08:00:00Z", late, "2026-02-01T08:00:00+00:00"},
      {"2026-02-01T08:00:00.250+05:30", late, "2026-02-01T08:00:00+05:30"},
      {"2026-02-01 08:15", late, "2026-02-01T08:15:00+01:00"},
      {"2026-02-01", late, "2026-02-01T23:00:00+01:00"},
      {"01/02/2026 08:15", late, "2026-02-01T08:15:00+01:00"},
  };
  for (const auto& [text, now, want] : cases) EXPECT_EQ(scheduled_time_text(text, now), want) << text;
  // The last text shows that a time of day must be the whole text; words after it are not ignored
  // as they are in a recurrence phrase.
  for (const char* bad : {"25:00", "12:60", "tomorrow", "2026-13-01", "", "22:30 next week"}) {
    EXPECT_THROW(scheduled_time_text(bad, late), std::invalid_argument) << bad;
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Moves the wall clock and the scheduler's sleep on together, one step at a time.
  void step(std::chrono::seconds d) {
    // The wall clock moves first because the woken loop reads it at once to find due jobs; in the
    // other order it would see the old time and go back to sleep.
    wall_.advance(d);
    time_.advance(d);
    test_support::run_io_until([&] { return !time_.pending().empty(); });
    test_support::run_io_for(std::chrono::milliseconds(1));  // the jobs it started
  }
  SchedulerJob count(int& n) {
    // The counter is captured by reference, so it has to outlive the scheduled job.
    return [&n](boost::json::object) -> net::awaitable<void> {
      ++n;
      co_return;
    };
  }

  SchedulerManager sched_;
  // Built on the scheduler's sleep member, so sched_ has to be declared before it.
  halvo::testing::SteppedTime time_{sched_.sleep};
  test_support::FakeWallClock wall_{utc(2026, 1, 10, 9, 0)};
};

TEST_F(SchedulerTest, AJobRunsOnceAtItsTimeAndItsIdReplacesIt) {
  int first = 0;
  int second = 0;
  int third = 0;
  sched_.start();
  EXPECT_EQ(sched_.schedule_task(count(first), std::nullopt, std::chrono::seconds(10), "a"), "a");
  sched_.schedule_task(count(third), utc(2026, 1, 10, 9, 0, 30), std::nullopt, "c", {}, "third");
  const std::string generated = sched_.schedule_task(count(third), std::nullopt, std::chrono::hours(1));
  EXPECT_EQ(generated.size(), 8u);
  EXPECT_TRUE(sched_.cancel_task(generated));
  EXPECT_FALSE(sched_.cancel_task("zzz"));
  const auto listed = sched_.get_scheduled_tasks();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (boost::json::object{{"id", "a"}, {"next_run", "2026-01-10T09:00:10+00:00"}, {"name", ""}}));
  EXPECT_EQ(listed[1].at("name"), "third");

  step(std::chrono::seconds(9));
  EXPECT_EQ(first, 0);
  // Now the clock stands exactly at the job's time, 09:00:10, and that is enough for it to run.
  step(std::chrono::seconds(1));
  EXPECT_EQ(first, 1);
  // The same id again replaces the pending job.
  sched_.schedule_task(count(first), std::nullopt, std::chrono::seconds(5), "b");
  // The replaced job was due at 09:00:15. The steps below go on to 09:00:35, so a leftover queue
  // entry for it would show as first reaching 2.
  sched_.schedule_task(count(second), std::nullopt, std::chrono::seconds(10), "b");
  for (int i = 0; i < 25; ++i) step(std::chrono::seconds(1));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 1);
  EXPECT_TRUE(sched_.get_scheduled_tasks().empty());
  sched_.stop();
}

TEST_F(SchedulerTest, AStepOfTheWallClockIsNoticedWithinAMinute) {
  int n = 0;
  sched_.start();
  sched_.schedule_task(count(n), utc(2026, 1, 10, 10, 0));
  ASSERT_TRUE(test_support::run_io_until([&] { return !time_.pending().empty(); }));
  // The job is an hour away, yet the loop asks for no more than its longest wait.
  EXPECT_EQ(time_.pending().front(), std::chrono::seconds(60));
  wall_.advance(std::chrono::hours(1));  // a suspend: the loop's own clock did not move
  step(std::chrono::seconds(60));
  EXPECT_EQ(n, 1);
  sched_.stop();
  EXPECT_FALSE(sched_.running());
}

}  // namespace
}  // namespace vexo
