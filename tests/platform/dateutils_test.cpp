// Date and time helpers: days from 1899-12-30, refused values, decoding, format tokens, Now.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "Mediora/Platform/DateUtils.h"
#include "Mediora/Platform/SysCore.h"

using namespace Mediora;

TEST(DateUtils, EncodeDateCountsDaysFrom1899_12_30)
{
  struct Case {
    int y, m, d;
    double days;
  };
  // The rows include both ends of the accepted range, years 1 and 9999, a leap day and a day
  // before the zero date. Each is checked in both directions.
  const Case cases[] = {
    {1899, 12, 30, 0}, {1899, 12, 31, 1}, {1900, 1, 1, 2}, {1970, 1, 1, 25569},
    {2000, 2, 29, 36585}, {1899, 12, 29, -1}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    // Whole day counts are exact in a double, so plain equality is enough.
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    uint16_t y, m, d;
    DecodeDate(c.days, y, m, d);
    EXPECT_EQ((std::vector<int>{y, m, d}), (std::vector<int>{c.y, c.m, c.d})) << c.days;
  }
}

TEST(DateUtils, InvalidDatesAndTimesAreRefused)
{
  TDateTime t;
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, t)) << "1900 is no leap year";
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, t));
  EXPECT_FALSE(TryEncodeDate(2023, 4, 31, t));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, t));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, t));
  // The upper limits are exclusive: hour 24 and millisecond 1000 are refused rather than carried
  // over.
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
  try {
    EncodeDate(2023, 13, 1);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Invalid argument to date encode");
  }
  EXPECT_THROW(EncodeTime(0, 60, 0, 0), EConvertError);
}

TEST(DateUtils, DecodeTimeRoundsToMillisecondsAndHandlesDaysBefore1899)
{
  uint16_t h, n, s, z;
  DecodeTime(EncodeTime(13, 45, 30, 123), h, n, s, z);
  EXPECT_EQ((std::vector<int>{h, n, s, z}), (std::vector<int>{13, 45, 30, 123}));

  // Just short of midnight rounds up to the next day.
  const TDateTime almost = EncodeDate(2024, 12, 31) + 86399.9996 / 86400;
  uint16_t y, m, d;
  // 86399.9996 seconds round to 86400000 milliseconds, a full day. Date and time must round alike,
  // or the result would be midnight of the old day.
  DecodeDate(almost, y, m, d);
  DecodeTime(almost, h, n, s, z);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, z}), (std::vector<int>{2025, 1, 1, 0, 0, 0, 0}));

  // Before day 0 the fraction still counts forward within its day:
  // -1.25 is 1899-12-29 06:00.
  DecodeDate(-1.25, y, m, d);
  // The sign belongs to the day number only: -1 gives the date and 0.25 gives six hours. Rounding
  // down to -2 would wrongly yield 18:00 on the 28th.
  DecodeTime(-1.25, h, n, s, z);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n}), (std::vector<int>{1899, 12, 29, 6, 0}));
  EXPECT_EQ(DayOfWeek(0), 7) << "1899-12-30 was a Saturday";
  // The count must wrap below zero, where the C++ remainder turns negative: Friday is 6, just
  // before Saturday as 7.
  EXPECT_EQ(DayOfWeek(-1), 6);
}

TEST(DateUtils, FormatDateTimeTokens)
{
  // Month, day, minute and second have one digit each, so padded and unpadded tokens give
  // different texts.
  const TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 45);
  const TDateTime morning = EncodeDate(2024, 3, 5) + EncodeTime(0, 5, 0, 0);
  struct Case {
    const char* fmt;
    TDateTime value;
    const char* expected;
  };
  // An am/pm or a/p token switches the hour to twelve-hour form even though it comes after it: 14
  // becomes 2, and hour 0 becomes 12. The marker follows the letter case of the token.
  const Case cases[] = {
    {"yyyy-mm-dd hh:nn:ss", t, "2024-03-05 14:07:09"},
    {"yyyymmdd-hhnnss", t, "20240305-140709"},
    {"hh:nn:ss.zzz", t, "14:07:09.045"},
    {"h:n:s.z", t, "14:7:9.45"},
    {"yy/m/d", t, "24/3/5"},
    {"y", t, "24"},
    {"YYYY MM DD HH NN SS", t, "2024 03 05 14 07 09"},
    {"hh:mm", t, "14:07"},            // m right after h is minutes
    {"hh:mm dd/mm", t, "14:07 05/03"},
    {"h:nn am/pm", t, "2:07 pm"},
    {"h:nn AM/PM", morning, "12:05 AM"},
    {"hh a/p", t, "02 p"},
    {"'at' hh \"o'clock\"", t, "at 14 o'clock"},
    {"ddd d mmm, dddd mmmm", t, "Tue 5 Mar, Tuesday March"},
    {"[yyyy]", t, "[2024]"},
    {"", t, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.fmt, c.value), c.expected) << c.fmt;
}

TEST(DateUtils, NowFollowsTheSystemClock)
{
  // time() reads the coarse clock, which may still give the last second
  // when Now() already gives the next one.
  auto seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::time_t>(ts.tv_sec);
  };
  const std::time_t before = seconds();
  const TDateTime now = Now();
  const std::time_t after = seconds();
  std::tm lo{}, hi{};
  localtime_r(&before, &lo);
  localtime_r(&after, &hi);
  auto local = [](const std::tm& x) {
    return EncodeDate(x.tm_year + 1900, x.tm_mon + 1, x.tm_mday) + EncodeTime(x.tm_hour, x.tm_min, x.tm_sec, 0);
  };
  EXPECT_GE(now, local(lo));
  // Whole seconds drop the fraction, so Now may lie up to a second past the later reading.
  EXPECT_LT(now, local(hi) + 1.0 / SecsPerDay);
  const TDateTime first = Now();
  const TDateTime day = Date();
  const TDateTime last = Now();
  // Midnight may pass between the calls, so the date may match either neighbour.
  EXPECT_TRUE(day == std::floor(first) || day == std::floor(last)) << day;
}
