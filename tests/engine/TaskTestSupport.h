// Shared by the task suites: the lines of the pack's log worker while a
// test looks at them.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Mediora/Runtime/QxLoad.h"

namespace Mediora::TaskTest {

// Lines of the pack's log worker, delivered inside the logging call, with
// the worker's delivery settings restored afterwards.
class TPackLog {
public:
  struct TLine {
    TObject* Sender;
    TLogLevel Level;
    std::string Text;
  };
  TPackLog()
  {
    TQxLogWorker* w = QxLogger();
    FSynchronous = w->Synchronous();
    FMainThread = w->TriggerEventInMainThread();
    w->SetSynchronous(true);
    w->SetTriggerEventInMainThread(false);
    w->SetOnLog(TLogEvent([this](TObject* Sender, TThreadID, TLogLevel Level, const std::string& Msg) {
      std::lock_guard<std::mutex> lock(FLock);
      FLines.push_back({Sender, Level, Msg});
    }));
  }
  ~TPackLog()
  {
    TQxLogWorker* w = QxLogger();
    w->SetOnLog(nullptr);
    w->SetSynchronous(FSynchronous);
    w->SetTriggerEventInMainThread(FMainThread);
  }
  TPackLog(const TPackLog&) = delete;
  TPackLog& operator=(const TPackLog&) = delete;

  // The lines so far; they are not kept.
  std::vector<TLine> Take()
  {
    std::lock_guard<std::mutex> lock(FLock);
    return std::exchange(FLines, {});
  }
  // Lines that contain text.
  int Count(const std::string& text)
  {
    std::lock_guard<std::mutex> lock(FLock);
    return static_cast<int>(std::count_if(FLines.begin(), FLines.end(),
                                          [&](const TLine& l) { return l.Text.find(text) != std::string::npos; }));
  }

private:
  std::mutex FLock;
  std::vector<TLine> FLines;
  bool FSynchronous, FMainThread;
};

} // namespace Mediora::TaskTest
