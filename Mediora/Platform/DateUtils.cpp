/*
 * Converts between calendar fields and a floating-point day count, and renders that count as text.
 * Two integer routines do the calendar arithmetic on days since 1970, and the encoders and
 * decoders shift their result by UnixDateDelta. Decoding and the weekday share one rounding step,
 * so the date, time and weekday taken from one value agree. FormatDateTime decodes once, then
 * walks the format string from left to right. The current-time functions and the zone bias read
 * the system clock and the local zone.
 */
#include "Mediora/Platform/DateUtils.h"

#include <time.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Mediora/Platform/SysCore.h"

namespace Mediora {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t kDateDelta = 693594;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
  // Years are counted from March, so the leap day is the last day of a year and needs no special
  // case. January and February belong to the year before: 1970-01-01 is handled as year 1969,
  // month index 10.
  y -= m <= 2;
  // Rounds down for negative years too, since plain division would round toward zero; yoe then
  // stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0, 31, 61, 92
  // and so on. January is 10, so 1970-01-01 has doy 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves the zero point to 1970-01-01. For that date,
  // 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 1460 is the last day of the fourth year:
  // (1460 - 1) / 365 = 3, where 1460 / 365 would already give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were taken from in DaysFromCivil.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Whole days and milliseconds of the day; negative values count days before
// 1899-12-30 while the fraction stays the time of that day.
void SplitDateTime(TDateTime dt, int64_t& days, int64_t& msecs)
{
  // Rounding to whole milliseconds before the split lets a carry reach the day, and hides the
  // binary error of the fraction.
  const int64_t total = std::llround(dt * static_cast<double>(kMSecsPerDay));
  // Division toward zero is what the format needs here: -1.25 gives -108000000 ms, so day -1 and
  // 21600000 ms, which is 06:00 on 1899-12-29. Rounding down would give day -2.
  days = total / kMSecsPerDay;
  msecs = std::llabs(total) % kMSecsPerDay;
}

const char* const kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonthNames[12] = {"January", "February", "March", "April", "May", "June",
                                         "July", "August", "September", "October", "November", "December"};
const char* const kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

TDateTime LocalDateTime(bool withDate, bool withTime)
{
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateTime d = 0, t = 0;
  if (withDate) d = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // A leap second can show as 60, which EncodeTime would reject with an exception, so it counts as
  // 59.
  if (withTime) t = EncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                               static_cast<int>(ts.tv_nsec / 1000000));
  // A plain sum is right only for dates from 1899-12-30 on. Before that the fraction must be
  // subtracted: -1 + 0.25 is -0.75, which decodes as 18:00 of day 0.
  return d + t;
}

} // namespace

TDateTime Now() { return LocalDateTime(true, true); }
TDateTime Date() { return LocalDateTime(true, false); }
TDateTime TimeOfDay() { return LocalDateTime(false, true); }

bool IsLeapYear(int Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

// Result is written only on success. The year limits match those of DecodeDate, so an encoded date
// can be decoded again.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result)
{
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
  int last = kDays[Month - 1] + (Month == 2 && IsLeapYear(Year) ? 1 : 0);
  if (Day > last) return false;
  Result = static_cast<double>(DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) +
                               static_cast<int64_t>(UnixDateDelta));
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result)
{
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999) return false;
  // The 1000.0 makes the sum a double, so the division keeps the fraction: 18:00 is 64800000 /
  // 86400000 = 0.75.
  Result = ((Hour * 3600 + Min * 60 + Sec) * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day)
{
  TDateTime r;
  if (!TryEncodeDate(Year, Month, Day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec)
{
  TDateTime r;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

void DecodeDate(TDateTime DateTime, uint16_t& Year, uint16_t& Month, uint16_t& Day)
{
  int64_t days, msecs;
  SplitDateTime(DateTime, days, msecs);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - static_cast<int64_t>(UnixDateDelta), y, m, d);
  // A year outside the encodable range gives three zeros, so callers that index by Month must
  // check for 0.
  if (y < 1 || y > 9999) {
    Year = Month = Day = 0;
    return;
  }
  Year = static_cast<uint16_t>(y);
  Month = static_cast<uint16_t>(m);
  Day = static_cast<uint16_t>(d);
}

void DecodeTime(TDateTime DateTime, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec)
{
  int64_t days, msecs;
  SplitDateTime(DateTime, days, msecs);
  Hour = static_cast<uint16_t>(msecs / 3600000);
  Min = static_cast<uint16_t>(msecs / 60000 % 60);
  Sec = static_cast<uint16_t>(msecs / 1000 % 60);
  MSec = static_cast<uint16_t>(msecs % 1000);
}

int DayOfWeek(TDateTime DateTime)
{
  int64_t days, msecs;
  SplitDateTime(DateTime, days, msecs);
  int64_t r = (days + kDateDelta) % 7;
  // The remainder takes the sign of the dividend, so days far enough back need lifting into 0..6.
  // Day 0 gives 693594 % 7 = 6, hence 7, a Saturday.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

// FormatDateTime -------------------------------------------------------------------

namespace {

struct TParts {
  uint16_t Year, Month, Day, Hour, Min, Sec, MSec;
  int WeekDay;
};

std::string Number(int v, int digits)
{
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < digits) s.insert(0, digits - s.size(), '0');
  return s;
}

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view what)
{
  // The subtraction is unsigned, so pos must not be past the end of s.
  if (s.size() - pos < what.size()) return false;
  return SameText(s.substr(pos, what.size()), what);
}

// Whether an am/pm or a/p token follows, which turns the hours to 12-hour.
bool HasAmPm(std::string_view fmt, size_t from)
{
  char quote = 0;
  for (size_t i = from; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') { quote = c; continue; }
    if (StartsWithNoCase(fmt, i, "am/pm") || StartsWithNoCase(fmt, i, "a/p")) return true;
  }
  return false;
}

// Letter case is ignored, so "Yyyy" is one run of 4. The index i must be inside fmt.
size_t RunLength(std::string_view fmt, size_t i)
{
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i])));
  size_t n = 1;
  while (i + n < fmt.size() && std::tolower(static_cast<unsigned char>(fmt[i + n])) == c) ++n;
  return n;
}

} // namespace

std::string FormatDateTime(std::string_view fmt, TDateTime DateTime)
{
  TParts p{};
  DecodeDate(DateTime, p.Year, p.Month, p.Day);
  DecodeTime(DateTime, p.Hour, p.Min, p.Sec, p.MSec);
  p.WeekDay = DayOfWeek(DateTime);

  std::string out;
  // Literals and separators leave this unchanged, which is how "hh:mm" still sees the h when it
  // reaches the m.
  char lastToken = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c == '\'' || c == '"') {
      size_t end = fmt.find(c, i + 1);
      // Without a closing quote the rest of the format is copied as text.
      if (end == std::string_view::npos) end = fmt.size();
      out.append(fmt.substr(i + 1, end - i - 1));
      i = end < fmt.size() ? end + 1 : end;
      continue;
    }
    // Both half-day tokens are tested before single letters; otherwise the m in "am/pm" would be
    // read as a month.
    if (StartsWithNoCase(fmt, i, "am/pm")) {
      // Copies the half that applies from the format itself, which keeps its case: "AM/PM" at
      // 14:00 gives "PM".
      out.append(fmt.substr(p.Hour < 12 ? i : i + 3, 2));
      i += 5;
      continue;
    }
    if (StartsWithNoCase(fmt, i, "a/p")) {
      out += fmt[p.Hour < 12 ? i : i + 2];
      i += 3;
      continue;
    }
    char token = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (token < 'a' || token > 'z') {
      if (c == '/') out += '/';
      else if (c == ':') out += ':';
      else out += c;
      ++i;
      continue;
    }
    const size_t n = RunLength(fmt, i);
    // In "hh:mm dd.mm" the first mm becomes minutes; the second follows a d token and stays the
    // month.
    if (token == 'm' && lastToken == 'h') token = 'n';
    lastToken = token;
    switch (token) {
      case 'y':
        out += n <= 2 ? Number(p.Year % 100, 2) : Number(p.Year, 4);
        break;
      case 'm':
        if (n == 1) out += std::to_string(p.Month);
        else if (n == 2) out += Number(p.Month, 2);
        else if (p.Month >= 1) out += n == 3 ? kShortMonthNames[p.Month - 1] : kLongMonthNames[p.Month - 1];
        break;
      case 'd':
        if (n == 1) out += std::to_string(p.Day);
        else if (n == 2) out += Number(p.Day, 2);
        else out += n == 3 ? kShortDayNames[p.WeekDay - 1] : kLongDayNames[p.WeekDay - 1];
        break;
      case 'h': {
        int h = p.Hour;
        if (HasAmPm(fmt, i + n)) {
          // Hour 0 becomes 12, 12 stays 12 and 13 becomes 1.
          h %= 12;
          if (h == 0) h = 12;
        }
        out += n == 1 ? std::to_string(h) : Number(h, 2);
        break;
      }
      case 'n': out += n == 1 ? std::to_string(p.Min) : Number(p.Min, 2); break;
      case 's': out += n == 1 ? std::to_string(p.Sec) : Number(p.Sec, 2); break;
      case 'z': out += n < 3 ? std::to_string(p.MSec) : Number(p.MSec, 3); break;
      // A letter with no meaning here is copied as written, the whole run at once.
      default: out.append(fmt.substr(i, n)); break;
    }
    i += n;
  }
  return out;
}

// Time zone ---------------------------------------------------------------------------

int LocalTimeZoneBias()
{
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  long offset = local.tm_gmtoff;
  if (local.tm_isdst > 0) {
    // Look for a day of this year in standard time (either hemisphere).
    for (int month = 0; month < 12; ++month) {
      tm probe{};
      probe.tm_year = local.tm_year;
      probe.tm_mon = month;
      probe.tm_mday = 1;
      // Noon keeps the probe away from clock changes around midnight, and tm_isdst = -1 lets
      // mktime work out whether daylight saving applies.
      probe.tm_hour = 12;
      probe.tm_isdst = -1;
      time_t t = mktime(&probe);
      tm check{};
      if (t != static_cast<time_t>(-1) && localtime_r(&t, &check) && check.tm_isdst == 0) {
        offset = check.tm_gmtoff;
        break;
      }
    }
  }
  // tm_gmtoff is in seconds east of UTC, so the sign is turned: 3600 gives -60. If no probe found
  // standard time, the current offset is used.
  return static_cast<int>(-offset / 60);
}

} // namespace Mediora
