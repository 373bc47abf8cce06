// Small text helpers shared by the components and the ported code: option
// strings, the program's file name, files, times and C-style strings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mediora/Platform/DateUtils.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/SysCore.h"

namespace Mediora {

// The option processing that parse_cmdline hands the argument list to.
using Tparse_cmdline_callback = TDelegate<int(int argc, char** argv)>;
// The argument block of parse_cmdline, owned by the caller: argc + 1
// pointers (the last one nil) followed by the argument texts, in one
// allocation.
struct TCmdLineBufFree {
  void operator()(char** Block) const noexcept;
};
using TCmdLineBuf = std::unique_ptr<char*, TCmdLineBufFree>;
// Splits CmdLine (UTF-8) into arguments, builds their block in Buf (the
// block Buf held before is freed) and returns Callback(argc, argv).
// Splitting: blanks and tabs outside double quotes separate arguments (runs
// of them are skipped); n backslashes followed by a quote give n/2
// backslashes and, for even n, the quote opens or closes a quoted part (not
// copied), for odd n a literal quote; inside a quoted part two quotes in a
// row give one literal quote and close the part; other backslashes are
// copied. Multi-byte characters pass whole.
int parse_cmdline(const std::string& CmdLine, TCmdLineBuf& Buf, const Tparse_cmdline_callback& Callback);

// The running program's full file name, its folder (with a trailing '/')
// and its file part.
std::string ExeName();
std::string ExePath();
std::string ExeFile();

// File and folder names: UTF-8 text, handed to the libraries as it is.
using TPathFileName = std::string;

// Size in bytes of the regular file FileName; -1 when it does not exist or
// is no regular file (a folder, a device).
int64_t GetFileSize(const std::string& FileName);
// The part of Input before the first Delim (all of Input when Delim is
// absent or empty); with Delete, Input becomes the part after Delim (empty
// when Delim is absent).
std::string Fetch(std::string& Input, const std::string& Delim, bool Delete);
// "%d Byte" up to 1024 (negative sizes too), then "%.2f KB", "%.2f MB" and
// "%.2f GB", with the user's decimal separator.
std::string FileSizeToStr(int64_t Size);

// "UTC" when the standard-time bias is 0, else "UTC" and the bias as
// [+|-]hh:nn, the sign being '-' for a negative bias (zones east of UTC).
std::string GetTimeZoneAbbreviation();
std::string GetTimeZoneAbbreviation(int Bias);
// The local standard-time offset in days (-bias / 1440).
TDateTime DateTimeOffset();
// Seconds since 1970 of a TDateTime (rounded to the nearest second) and back.
int64_t DateTimeToUnix(TDateTime Value);
TDateTime UnixToDateTime(int64_t Value);
// The same for local times: the offset is taken off before and added after.
int64_t DateTimeToUnixEx(TDateTime Value);
TDateTime UnixToDateTimeEx(int64_t Value);
std::string LogDateTime(TDateTime Value, const std::string& Format);
// Microseconds since the previous call (from any thread), as decimal text;
// the first call counts from the monotonic clock's zero.
std::string CountTimeTickEx();

// Skips blanks, a sign and (bases 0 and 16) a "0x" prefix, then the run of
// ASCII digits and letters; EndPtr (when given) points after that run. The
// value is the whole text as a 64-bit integer (decimal, or hexadecimal after
// "$" or "0x"); when the text does not convert the value is 0 and EndPtr
// points at the start of Text.
int64_t my_strtoll(const char* Text, char** EndPtr, int Base);
int MyStrSpn(const char* S, const char* Accept);
int MyStrLen(const char* S);
// a >> s for a >= 0; for negative a, a / 2^s truncated toward zero.
int MySAR(int a, int s);
int mid_pred(int a, int b, int c);
int64_t mid_pred(int64_t a, int64_t b, int64_t c);
inline const char* IIF(bool Cond, const char* A, const char* B) { return Cond ? A : B; }
inline int IIF(bool Cond, int A, int B) { return Cond ? A : B; }
inline int64_t IIF(bool Cond, int64_t A, int64_t B) { return Cond ? A : B; }

// Names the C library also declares: an application's `using namespace
// Mediora` keeps seeing the C library's.
namespace Posix {
bool isprint(uint8_t c);               // 32..126, whatever the locale
int stdc_trailing_zeros(uint32_t v);   // 32 for 0
int stdc_count_ones(uint32_t v);
} // namespace Posix

} // namespace Mediora
