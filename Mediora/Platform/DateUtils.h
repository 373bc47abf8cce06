// The framework's date and time: TDateTime counts days since 1899-12-30,
// the fraction being the time of day.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Mediora {

using TDateTime = double;

constexpr double HoursPerDay = 24;
constexpr double MinsPerDay = 24 * 60;
constexpr double SecsPerDay = 24 * 60 * 60;
constexpr double MSecsPerDay = SecsPerDay * 1000;
// TDateTime of 1970-01-01 00:00.
constexpr double UnixDateDelta = 25569;

// Local date and time, the local date (time 0), the local time (date 0).
// The framework calls the last one Time; here that name is X11's type,
// which it would hide under an application's `using namespace Mediora`.
TDateTime Now();
TDateTime Date();
TDateTime TimeOfDay();

bool IsLeapYear(int Year);
// Years 1..9999; EncodeDate and EncodeTime raise EConvertError on values out
// of range.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
// Both round the value to the nearest millisecond first, so 23:59:59.9996
// is the next day's midnight.
void DecodeDate(TDateTime DateTime, uint16_t& Year, uint16_t& Month, uint16_t& Day);
void DecodeTime(TDateTime DateTime, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime DateTime);

// The framework's date-time formatting. Tokens (any letter case): yyyy (yyy
// or more) and yy (one or two y); m, mm, mmm, mmmm (month; minutes right
// after an h token); d, dd, ddd, dddd; h, hh; n, nn; s, ss; z, zzz;
// am/pm and a/p (12-hour clock for the hours, written in the token's case);
// '/' and ':' are the date and time separators; text in single or double
// quotes is copied; any other character is copied. Month and day names are
// English.
std::string FormatDateTime(std::string_view Format, TDateTime DateTime);

// The system's standard-time bias in minutes, as the other platform gives
// it: UTC = local time + bias, so zones east of UTC have a negative bias.
// Daylight saving is not applied.
int LocalTimeZoneBias();

} // namespace Mediora
