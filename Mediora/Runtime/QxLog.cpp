/*
 * Puts a component face on the process-wide log worker. Properties and log calls pass straight
 * through to the worker, so a change made here affects everyone who logs. The component itself
 * keeps only the handler assigned through it, which its destructor uses to decide whether the
 * worker's handler is its own to remove. A shared count of living loggers limits them at run time.
 */
#include "Mediora/Runtime/QxLog.h"

#include <atomic>

namespace Mediora {

namespace {

// Loggers alive, those at design time included.
std::atomic<int> GLoggerCount{0};

// The worker lives from the pack's start-up to its shut-down, longer than
// any component.
TQxLogWorker& Worker()
{
  TQxLogWorker* worker = QxLogger();
  MEDIORA_ASSERT(worker);
  return *worker;
}

} // namespace

TQxLogger::TQxLogger(TComponent* AOwner) : TQxBaseComponent(AOwner)
{
  // A logger being designed is counted but never refused. The first one raises the count from 0 to
  // 1; a second at run time finds 1 and is turned away.
  const bool designing = ComponentState().Contains(TComponentStateItem::csDesigning);
  if (GLoggerCount.fetch_add(1) != 0 && !designing) {
    // Taken back before the failure is reported: if the constructor is left by an exception, the
    // destructor does not run and the count would stay too high.
    GLoggerCount.fetch_sub(1);
    AssertFailed("Allow creating only one instance of TQxLogger.", __FILE__, __LINE__);
  }
}

// Clears the worker's handler only when it is still the one this logger
// installed (the same object and method), so a handler that someone else
// assigned stays in place.
TQxLogger::~TQxLogger()
{
  GLoggerCount.fetch_sub(1);
  // Asks for the worker directly instead of through Worker(), so a missing worker ends the
  // clean-up quietly and not in an assertion.
  TQxLogWorker* worker = QxLogger();
  if (!worker || !FOnLog.Assigned()) return;
  if (worker->OnLog() == FOnLog) worker->SetOnLog(nullptr);
}

void TQxLogger::ClearLogFile() { Worker().ClearLogFile(); }

void TQxLogger::Log(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg)
{
  Worker().Log(Sender, ALogLevel, ALogMsg);
}

void TQxLogger::Log(TObject* Sender, TLogLevel ALogLevel, std::string_view Fmt, TVarRecs Args)
{
  Worker().Log(Sender, ALogLevel, Fmt, Args);
}

bool TQxLogger::Active() const { return Worker().Active(); }
void TQxLogger::SetActive(bool Value) { Worker().SetActive(Value); }
std::string TQxLogger::LogFile() const { return Worker().LogFile(); }
void TQxLogger::SetLogFile(const std::string& Value) { Worker().SetLogFile(Value); }
int TQxLogger::LogFlags() const { return Worker().LogFlags(); }
void TQxLogger::SetLogFlags(int Value) { Worker().SetLogFlags(Value); }
TLogLevel TQxLogger::LogLevel() const { return Worker().LogLevel(); }
void TQxLogger::SetLogLevel(TLogLevel Value) { Worker().SetLogLevel(Value); }
bool TQxLogger::LogToFile() const { return Worker().LogToFile(); }
void TQxLogger::SetLogToFile(bool Value) { Worker().SetLogToFile(Value); }
bool TQxLogger::LogWithLevel() const { return Worker().LogWithLevel(); }
void TQxLogger::SetLogWithLevel(bool Value) { Worker().SetLogWithLevel(Value); }
bool TQxLogger::LogWithThreadID() const { return Worker().LogWithThreadID(); }
void TQxLogger::SetLogWithThreadID(bool Value) { Worker().SetLogWithThreadID(Value); }
bool TQxLogger::LogWithTime() const { return Worker().LogWithTime(); }
void TQxLogger::SetLogWithTime(bool Value) { Worker().SetLogWithTime(Value); }
bool TQxLogger::Synchronous() const { return Worker().Synchronous(); }
void TQxLogger::SetSynchronous(bool Value) { Worker().SetSynchronous(Value); }
bool TQxLogger::TriggerEventInMainThread() const { return Worker().TriggerEventInMainThread(); }
void TQxLogger::SetTriggerEventInMainThread(bool Value) { Worker().SetTriggerEventInMainThread(Value); }
TLogEvent TQxLogger::OnLog() const { return Worker().OnLog(); }

void TQxLogger::SetOnLog(const TLogEvent& Value)
{
  // The copy is what the destructor later compares with the worker's handler; without it the
  // worker could keep calling into a destroyed object.
  FOnLog = Value;
  Worker().SetOnLog(Value);
}

} // namespace Mediora
