// The process-wide log worker: the lines of the pack and of the libraries,
// delivered to OnLog and to the log file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

// Log levels; the library's numeric level of each is LogLevelToInt.
enum TLogLevel : int { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// llQuiet -8, llPanic 0, ... llInfo 32, ... llTrace 56.
constexpr int LogLevelToInt(TLogLevel L) { return static_cast<int>(L) * 8 - 8; }
// Every negative level gives llQuiet, 32..39 give llInfo, 56 and above llTrace.
constexpr TLogLevel IntToLogLevel(int N)
{
  if (N < 0) return llQuiet;
  int l = N / 8 + 1;
  return static_cast<TLogLevel>(l > static_cast<int>(llTrace) ? static_cast<int>(llTrace) : l);
}

// One delivered log line: the reporting object (nil for a bare line, the
// worker for a line of the libraries), the thread that logged it, its level
// and the composed text.
using TLogEvent =
    TDelegate<void(TObject* Sender, TThreadID AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg)>;

// The process-wide log worker. Every thread may log; lines pass the level
// and are queued for one delivery thread, which raises OnLog (on the GUI
// thread while TriggerEventInMainThread is on) and appends them to the log
// file. With Synchronous on, a line is delivered inside the logging call.
// The settings are process-wide: they outlive the worker object.
class TQxLogWorker : public TObject {
public:
  TQxLogWorker();
  ~TQxLogWorker() override;
  TQxLogWorker(const TQxLogWorker&) = delete;
  TQxLogWorker& operator=(const TQxLogWorker&) = delete;

  // Makes LogCallback the libraries' log callback and hands them the
  // current flags and level. avutil must be bound.
  void InstallAVLogCallback();

  // A bare line: no prefix, not filtered by level.
  void Log(const std::string& ALogMsg);
  void Log(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg);
  // Formats only a line that passes the level.
  void Log(TObject* Sender, TLogLevel ALogLevel, std::string_view Fmt, TVarRecs Args);
  // Delivers the held repeated library line now.
  void FlushRepeats();
  // Truncates the open log file, or deletes LogFile when none is open.
  void ClearLogFile();

  bool Active() const;
  void SetActive(bool Value);
  std::string LogFile() const;
  void SetLogFile(const std::string& Value);
  // Bit 0 folds repeated library lines, bit 1 prints the level.
  int LogFlags() const;
  void SetLogFlags(int Value);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel Value);
  bool LogToFile() const;
  void SetLogToFile(bool Value);
  bool LogWithLevel() const { return (LogFlags() & 2) != 0; }
  void SetLogWithLevel(bool Value);
  bool LogWithThreadID() const;
  void SetLogWithThreadID(bool Value);
  bool LogWithTime() const;
  void SetLogWithTime(bool Value);
  bool Synchronous() const;
  void SetSynchronous(bool Value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread.store(Value); }
  TLogEvent OnLog() const;
  void SetOnLog(const TLogEvent& Value);

  // True when no line would reach anybody: nothing is queued then.
  bool Skip() const;

private:
  void LogItem(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg, bool NoPrefix);
  void StoreLogFlags(int Value);

  std::atomic<bool> FTriggerEventInMainThread{true};
  mutable std::mutex FHandlerLock;   // guards FOnLog
  TLogEvent FOnLog;
};

// The process-wide log worker; nil before the pack has started and after
// it has shut down.
TQxLogWorker* QxLogger();

// A line of the pack from code that the libraries or the system call back
// (interrupt and I/O callbacks): logged through the worker when there is
// one, and nothing unwinds out of it (a line that cannot be logged is lost).
void LogFromCallback(TObject* Sender, TLogLevel ALogLevel, const char* ALogMsg) noexcept;

// Overrides Synchronous for the lines the calling thread logs while the
// scope lives (scopes nest). The process-wide setting stays as the
// application left it, so threads that switch their own delivery at the
// same time never undo each other.
class TLogDeliveryScope {
public:
  explicit TLogDeliveryScope(bool ASynchronous);
  ~TLogDeliveryScope();
  TLogDeliveryScope(const TLogDeliveryScope&) = delete;
  TLogDeliveryScope& operator=(const TLogDeliveryScope&) = delete;

private:
  int FPrevious;
};

// Hands the receiver each error line (level error or worse) that the
// libraries log on the calling thread while the scope lives (scopes nest),
// so that a failure can carry the reason the log gives. The receiver runs
// on the logging thread, after the line is queued; it must not log.
class TLogErrorScope {
public:
  using TReceiver = void (*)(void* AContext, const std::string& ALine);
  TLogErrorScope(TReceiver AReceiver, void* AContext);
  ~TLogErrorScope();
  TLogErrorScope(const TLogErrorScope&) = delete;
  TLogErrorScope& operator=(const TLogErrorScope&) = delete;

private:
  TReceiver FPreviousReceiver;
  void* FPreviousContext;
};

// The libraries' log callback: filters by level, assembles each thread's
// partial lines, folds repeats and queues whole lines. Never throws.
void LogCallback(void* avcl, int level, const char* fmt, va_list vl) noexcept;

// Masks the password of every "scheme://user:password@" in Text.
std::string MaskURLCredentials(std::string_view Text);

} // namespace Mediora
