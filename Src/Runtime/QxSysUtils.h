// Small helpers shared by the components and the ported code: crossing to
// the GUI thread, message windows, option strings, files, times and C-style
// strings, and loading the media libraries.
#pragma once

#include <cstdint>
#include <string>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

// ---- Thread and message helpers ----
} // namespace Mediora
#include <atomic>
#include <memory>

#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/Messages.h"
namespace Mediora {

// While false, MySynchronize runs methods on the calling thread: a component
// that waits on the GUI thread for its own threads switches it off meanwhile
// (and restores the former value), so those threads never wait for it.
inline std::atomic<bool> GEnabledSynchronize{true};
// Set once, when the application terminates (its terminate procedures run);
// loops and blocking reads end on it.
inline std::atomic<bool> GAppTerminated{false};

// Runs Method on the GUI thread and returns after it ran; calls it at once on
// the calling thread when that is the GUI thread or GEnabledSynchronize is
// off. An exception raised by Method is raised again in the caller.
void MySynchronize(const TThreadMethod& Method);
// Removes and dispatches the calling thread's posted, paint and sent
// messages until none is left. Input and timer messages stay queued, and so
// does WM_QUIT, for the message loop that ends on it. Always False.
bool MyProcessMessages();
// Creates a message-only window of the calling thread whose messages reach
// Method (default handling, result 0, without one). The owner destroys it
// with DeallocateHWnd.
HWND AllocMsgHWnd(const TWndMethod& Method);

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

// ---- Text, path and time helpers ----

} // namespace Mediora
// TDateTime and the local time-zone bias for the time helpers below.
#include "Mediora/Platform/DateUtils.h"
namespace Mediora {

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
bool isprint(uint8_t c);
int mid_pred(int a, int b, int c);
int64_t mid_pred(int64_t a, int64_t b, int64_t c);
int stdc_trailing_zeros(uint32_t v);   // 32 for 0
int stdc_count_ones(uint32_t v);
inline const char* IIF(bool Cond, const char* A, const char* B) { return Cond ? A : B; }
inline int IIF(bool Cond, int A, int B) { return Cond ? A : B; }
inline int64_t IIF(bool Cond, int64_t A, int64_t B) { return Cond ? A : B; }

// ---- Library loading ----

// A loaded library: the dynamic loader's handle as a number, 0 for none.
// Bind routine of a binding unit: the library's file name (for messages)
// and its handle. Unbind routine: clears every entry point of the library.
using TFixupProc = void (*)(const std::string& LibName, uintptr_t Handle);
using TUnfixProc = void (*)();

// Loads FileName by full path when Folder (may be empty; a relative one is
// taken from the working folder) holds it, the libraries it needs that lie
// beside it being loaded from there first (DynLibOpenBeside); else by name:
// a library of that name already loaded, else the first of the folders of
// LD_LIBRARY_PATH and of the program's run path that holds the file (again
// with its needs beside it first), else the system's search
// (DynLibOpenSearched). The libraries it needs that are already loaded are
// used. The working folder and the environment stay unchanged.
// Returns 0 on failure with ErrorCode (ENOENT: missing, ENOEXEC: not a
// loadable library, ...) and ErrorText (the dynamic loader's text) set;
// on success both are left as they were.
uintptr_t MyLoadLibrary(const std::string& Folder, const std::string& FileName, int& ErrorCode,
                        std::string& ErrorText);
uintptr_t MyLoadLibrary(const std::string& Folder, const std::string& FileName, int& ErrorCode);
// Releases a handle of MyLoadLibrary; True on success.
bool MyFreeLibrary(uintptr_t Handle);

// Stores the address that the library exports under ProcName (or nil) into
// Proc; a missing required name raises Exception
// "Load function <name>@<library> error: <loader's text>".
void FixupStub(const std::string& LibName, uintptr_t Handle, const std::string& ProcName, void*& Proc,
               bool Optional = false);
// The same for an exported variable: Ptr receives its address; a missing
// required name raises "Load variable <name>@<library> error: <text>".
void LoadVariable(const std::string& LibName, uintptr_t Handle, const std::string& VarName, void*& Ptr,
                  bool Optional = false);

// FixupStub for a typed procedure variable. A failed required lookup leaves
// the variable as it was (nil before binding).
template <typename F>
  requires std::is_function_v<std::remove_pointer_t<F>>
void FixupStub(const std::string& LibName, uintptr_t Handle, const std::string& ProcName, F& Proc,
               bool Optional = false)
{
  void* address = nullptr;
  FixupStub(LibName, Handle, ProcName, address, Optional);
  Proc = reinterpret_cast<F>(address);
}

} // namespace Mediora
