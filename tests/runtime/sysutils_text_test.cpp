// Text and time helpers: my_strtoll, file sizes, Fetch, Unix time, time zones, tick counts, C string helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "MediaFixtures.h"
#include "Mediora/Runtime/QxSysUtils.h"

using namespace Mediora;

// Reading is all or nothing. On refused text the value is 0 and the end pointer goes back to the
// start of the text, so only the end pointer tells a refusal from a genuine "0". Leading spaces
// are allowed and count towards the offset, which is why "  -42" ends at 5, but one trailing space
// spoils the text.
TEST(my_strtoll, ValueAndEndPointer)
{
  struct Case {
    const char* text;
    int base;
    int64_t value;
    int end;   // offset of the end pointer
  };
  const Case cases[] = {
    {"12", 0, 12, 2},
    {"12ab", 0, 0, 0},     // a trailing letter spoils the whole text
    {"0x1F", 0, 31, 4},
    {"0X1f", 16, 31, 4},
    {"  -42", 10, -42, 5},
    {"+7", 0, 7, 2},
    {"12 ", 0, 0, 0},
    {"", 0, 0, 0},
    {"-", 0, 0, 0},
    {"9223372036854775807", 10, INT64_MAX, 19},
    {"9223372036854775808", 10, 0, 0},   // does not fit
  };
  for (const auto& c : cases) {
    // The start value is a pointer no call would return, so a call that leaves the end pointer
    // unwritten fails the offset check.
    char* end = reinterpret_cast<char*>(1);
    EXPECT_EQ(my_strtoll(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
    EXPECT_EQ(my_strtoll(c.text, nullptr, c.base), c.value) << c.text;
  }
}

// A unit holds up to and including 1024 of itself and the next one starts just above: 1024 stays
// in bytes, while 1025 / 1024 prints as 1.00 KB. GB is the last unit, so 5 << 40 bytes gives 5 *
// 1024 = 5120.00 GB. Negative sizes stay in bytes.
TEST(FileSizeToStr, UnitsAndBoundaries)
{
  const char sep = FormatSettings().DecimalSeparator;
  // The expected texts are written with a point and changed to the separator in force, so the
  // table holds under any locale.
  auto dec = [sep](std::string s) {
    for (auto& ch : s) if (ch == '.') ch = sep;
    return s;
  };
  const std::pair<int64_t, std::string> cases[] = {
    {0, "0 Byte"},
    {-5, "-5 Byte"},
    {1024, "1024 Byte"},
    {1025, dec("1.00 KB")},
    {1536, dec("1.50 KB")},
    {1048576, dec("1024.00 KB")},
    {1048577, dec("1.00 MB")},
    {1073741824, dec("1024.00 MB")},
    {1073741825, dec("1.00 GB")},
    {int64_t(5) << 40, dec("5120.00 GB")},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(FileSizeToStr(size), text) << size;
}

// A missing delimiter yields the whole text, and removal then empties the input. An empty
// delimiter counts as missing.
TEST(Fetch, SplitsAtTheFirstDelimiter)
{
  struct Case {
    const char* input;
    const char* delim;
    bool remove;
    const char* result;
    const char* rest;
  };
  const Case cases[] = {
    {"a=b=c", "=", true, "a", "b=c"},
    {"a=b=c", "=", false, "a", "a=b=c"},
    {"key::value", "::", true, "key", "value"},
    {"nodelim", "=", true, "nodelim", ""},
    {"nodelim", "=", false, "nodelim", "nodelim"},
    {"=lead", "=", true, "", "lead"},
    {"text", "", true, "text", ""},
  };
  for (const auto& c : cases) {
    // Fetch may shorten its argument, so each case works on a fresh copy.
    std::string input = c.input;
    EXPECT_EQ(Fetch(input, c.delim, c.remove), c.result) << c.input;
    EXPECT_EQ(input, c.rest) << c.input;
  }
}

TEST(UnixTime, ConversionsRoundToWholeSeconds)
{
  EXPECT_EQ(DateTimeToUnix(EncodeDate(1970, 1, 1)), 0);
  EXPECT_EQ(DateTimeToUnix(EncodeDate(2000, 1, 1)), 946684800);
  EXPECT_EQ(DateTimeToUnix(EncodeDate(1969, 12, 31) + EncodeTime(23, 59, 59, 0)), -1);
  // A second is 1/86400 of a day, which a floating-point day count cannot hold exactly. Rounding
  // to the nearest second, not cutting, is what lets the round trips below return the same number.
  EXPECT_EQ(DateTimeToUnix(UnixDateDelta + 0.4 / SecsPerDay), 0);
  EXPECT_EQ(DateTimeToUnix(UnixDateDelta + 0.6 / SecsPerDay), 1);
  EXPECT_EQ(UnixToDateTime(946684800), EncodeDate(2000, 1, 1));
  for (int64_t s : {int64_t(0), int64_t(1), int64_t(-86401), int64_t(1700000000), int64_t(253402300799)})
    EXPECT_EQ(DateTimeToUnix(UnixToDateTime(s)), s) << s;
  EXPECT_EQ(LogDateTime(UnixToDateTime(1700000000), "yyyy-mm-dd hh:nn:ss"), "2023-11-14 22:13:20");
}

// The bias is in minutes and its sign is printed as it stands: -330 is 5 * 60 + 30 with a minus,
// "UTC-05:30". Zero prints no offset.
TEST(TimeZone, AbbreviationOfABias)
{
  const std::pair<int, const char*> cases[] = {
    {0, "UTC"}, {-330, "UTC-05:30"}, {60, "UTC+01:00"}, {-720, "UTC-12:00"}, {570, "UTC+09:30"}, {-345, "UTC-05:45"},
  };
  for (const auto& [bias, text] : cases) EXPECT_EQ(GetTimeZoneAbbreviation(bias), text) << bias;
}

// Runs in a child process whose TZ the parent chose; prints what the local
// time-zone helpers see there.
TEST(TimeZoneProbe, DISABLED_Report)
{
  // The offset is a fraction of a day, so 1440 turns it into minutes. The parent test compares
  // this line character by character, so both must change together.
  std::cout << "TZPROBE|" << GetTimeZoneAbbreviation() << "|" << std::llround(DateTimeOffset() * 1440) << "|"
            << LogDateTime(UnixToDateTimeEx(0), "yyyy-mm-dd hh:nn:ss") << "|"
            << DateTimeToUnixEx(EncodeDate(2000, 1, 1)) << "|\n";
}

// For XST-5:30 local time is 330 minutes ahead of UTC, so local midnight of 2000-01-01 is
// 946684800 - 19800 = 946665000. The abbreviation carries the opposite sign to the offset.
TEST(TimeZone, LocalHelpersFollowTheSystemZone)
{
  struct Case {
    const char* tz;
    const char* expected;
  };
  // Standard time only: a zone with daylight saving reports its standard
  // offset all year.
  const Case cases[] = {
    {"UTC0", "TZPROBE|UTC|0|1970-01-01 00:00:00|946684800|"},
    {"XST-5:30", "TZPROBE|UTC-05:30|330|1970-01-01 05:30:00|946665000|"},
    {"EST5EDT,M3.2.0,M11.1.0", "TZPROBE|UTC+05:00|-300|1969-12-31 19:00:00|946702800|"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The program runs itself again with TZ already in the environment at start. Both flags are
    // needed: the filter picks the probe alone, and without the second one a disabled test is
    // skipped.
    const int rc = MediaFixtures::Run({"/usr/bin/env", std::string("TZ=") + c.tz, ExeName(),
                                       "--gtest_filter=TimeZoneProbe.DISABLED_Report",
                                       "--gtest_also_run_disabled_tests"},
                                      &out);
    ASSERT_EQ(rc, 0) << out;
    // The test framework prints its own lines around the report, so only the text from the marker
    // to the line end is compared.
    const size_t at = out.find("TZPROBE|");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at), c.expected) << c.tz;
  }
}

TEST(CountTimeTickEx, MeasuresSinceThePreviousCall)
{
  // This call only sets the starting point; its result covers an unknown span and is dropped.
  CountTimeTickEx();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string first = CountTimeTickEx();
  const std::string second = CountTimeTickEx();
  int64_t a = -1, b = -1;
  ASSERT_TRUE(TryStrToInt64(first, a)) << first;
  ASSERT_TRUE(TryStrToInt64(second, b)) << second;
  // Ticks are microseconds: the 20 ms sleep gives at least 20000.
  EXPECT_GE(a, 20000);
  EXPECT_GE(b, 0);
  EXPECT_LT(b, a) << "each call starts a new measurement";
}

TEST(GetFileSize, RegularFilesOnly)
{
  // Each stream is closed by its scope before the sizes are read, so buffered bytes have reached
  // the file.
  const std::string dir = MediaFixtures::TempDir("sysutils_filesize");
  {
    std::ofstream f(dir + "/f.bin", std::ios::binary);
    f << std::string(123, 'x');
  }
  { std::ofstream empty(dir + "/empty.bin"); }
  EXPECT_EQ(GetFileSize(dir + "/f.bin"), 123);
  EXPECT_EQ(GetFileSize(dir + "/empty.bin"), 0);
  EXPECT_EQ(GetFileSize(dir + "/missing.bin"), -1);
  EXPECT_EQ(GetFileSize(dir), -1) << "a folder has no file size";
  EXPECT_EQ(GetFileSize(""), -1);
}

TEST(CStringHelpers, ShiftsMediansAndBits)
{
  // Negative values round towards zero, unlike a plain arithmetic shift: -7 by 1 gives -3, not -4.
  // A shift by the full 32 bits gives 0.
  const std::tuple<int, int, int> sar[] = {
    {8, 1, 4}, {-8, 1, -4}, {-7, 1, -3}, {-1, 1, 0}, {-1, 0, -1}, {INT_MIN, 31, -1}, {INT_MAX, 30, 1}, {-5, 32, 0},
  };
  for (const auto& [a, s, r] : sar) EXPECT_EQ(MySAR(a, s), r) << a << " >> " << s;

  EXPECT_EQ(mid_pred(3, 1, 2), 2);
  EXPECT_EQ(mid_pred(1, 3, 2), 2);
  EXPECT_EQ(mid_pred(2, 2, 9), 2);
  // Needs 64-bit arithmetic: cut to 32 bits, 1 << 40 would become 0 and the median would be 0
  // instead of 5.
  EXPECT_EQ(mid_pred(int64_t(1) << 40, int64_t(-1), int64_t(5)), 5);

  EXPECT_STREQ(IIF(true, "yes", "no"), "yes");
  EXPECT_STREQ(IIF(false, "yes", "no"), "no");
  EXPECT_EQ(IIF(false, 1, -1), -1);
  EXPECT_EQ(IIF(true, int64_t(1) << 40, int64_t(0)), int64_t(1) << 40);   // all 64 bits kept

  // Zero has no set bit to stop at, so the result is the full width of 32.
  EXPECT_EQ(Posix::stdc_trailing_zeros(0), 32);
  EXPECT_EQ(Posix::stdc_trailing_zeros(0x80000000u), 31);
  EXPECT_EQ(Posix::stdc_trailing_zeros(12), 2);
  EXPECT_EQ(Posix::stdc_count_ones(0xFFFFFFFFu), 32);
  EXPECT_EQ(Posix::stdc_count_ones(0x1011u), 3);

  // Only 32 to 126 count as printable; both edges are checked from each side.
  EXPECT_FALSE(Posix::isprint(uint8_t(31)));
  EXPECT_TRUE(Posix::isprint(uint8_t(' ')));
  EXPECT_TRUE(Posix::isprint(uint8_t('~')));
  EXPECT_FALSE(Posix::isprint(uint8_t(127)));
  EXPECT_FALSE(Posix::isprint(uint8_t(0xE9)));

  EXPECT_EQ(MyStrSpn("abcabd", "abc"), 5);
  EXPECT_EQ(MyStrSpn(nullptr, "a"), 0);
  EXPECT_EQ(MyStrLen("hello"), 5);
  EXPECT_EQ(MyStrLen(nullptr), 0);
}
