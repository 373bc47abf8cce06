// The logger component: the face of the process-wide log worker on a form.
#pragma once

#include <string>
#include <string_view>

#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora {

// Holds no logging state of its own: every property, method and event goes
// to the process-wide log worker (QxLogger()), so a logger created after
// another was destroyed sees the settings the first one left. At run time
// at most one logger may exist.
class TQxLogger : public TQxBaseComponent {
public:
  explicit TQxLogger(TComponent* AOwner);
  ~TQxLogger() override;

  void ClearLogFile();
  void Log(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg);
  void Log(TObject* Sender, TLogLevel ALogLevel, std::string_view Fmt, TVarRecs Args);

  bool Active() const;
  void SetActive(bool Value);
  std::string LogFile() const;
  void SetLogFile(const std::string& Value);
  int LogFlags() const;
  void SetLogFlags(int Value);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel Value);
  bool LogToFile() const;
  void SetLogToFile(bool Value);
  bool LogWithLevel() const;
  void SetLogWithLevel(bool Value);
  bool LogWithThreadID() const;
  void SetLogWithThreadID(bool Value);
  bool LogWithTime() const;
  void SetLogWithTime(bool Value);
  bool Synchronous() const;
  void SetSynchronous(bool Value);
  bool TriggerEventInMainThread() const;
  void SetTriggerEventInMainThread(bool Value);
  // Reading gives the worker's handler, whoever assigned it.
  TLogEvent OnLog() const;
  void SetOnLog(const TLogEvent& Value);

private:
  TLogEvent FOnLog;   // the handler assigned through this logger
};

// QxLogger() of QxLogWorker.h is also this unit's: it gives the process-wide
// log worker.

} // namespace Mediora
