// Shared by the log worker's suites: a recorder of delivered lines, a thread
// that runs steps on request, and a way to call the libraries' log callback
// the way the library does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace LogTest {

using namespace Mediora;

struct TLine {
  TObject* Sender = nullptr;
  TThreadID ThreadID = 0;
  TLogLevel Level = llQuiet;
  std::string Msg;
  TThreadID DeliveredOn = 0;
};

// Records every line it receives; waits pump the GUI thread's queue.
class TRecorder : public TObject {
public:
  void OnLog(TObject* Sender, TThreadID AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg)
  {
    if (Hook) Hook(ALogMsg);
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back({Sender, AThreadID, ALogLevel, ALogMsg, GetCurrentThreadId()});
    FChanged.notify_all();
  }
  TLogEvent Handler() { return TLogEvent(this, &TRecorder::OnLog); }

  std::vector<TLine> Lines()
  {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }
  std::vector<std::string> Texts()
  {
    std::vector<std::string> texts;
    for (const TLine& line : Lines()) texts.push_back(line.Msg);
    return texts;
  }
  // Waits (up to 10 s) until a line equal to Text has arrived.
  bool WaitForText(const std::string& Text)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (IsMainThread()) CheckSynchronize(5);
      std::unique_lock<std::mutex> lock(FLock);
      for (const TLine& line : FLines)
        if (line.Msg == Text) return true;
      FChanged.wait_for(lock, std::chrono::milliseconds(5));
    }
    return false;
  }

  // Runs on the delivering thread before the line is recorded.
  std::function<void(const std::string&)> Hook;

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TLine> FLines;
};

// A thread that lives for the whole test and runs one step at a time, so
// its partial library lines stay its own.
class TStepThread {
public:
  TStepThread() : FThread([this] { Loop(); }) {}
  ~TStepThread()
  {
    Run(nullptr);
    FThread.join();
  }
  // Runs Step on the thread and waits for it; nil ends the thread.
  void Run(std::function<void()> Step)
  {
    std::unique_lock<std::mutex> lock(FLock);
    bool stop = !Step;
    FSteps.push_back(std::move(Step));
    FWake.notify_all();
    if (stop) return;
    FWake.wait(lock, [this] { return FSteps.empty() && !FBusy; });
  }
  TThreadID ThreadID()
  {
    TThreadID id = 0;
    Run([&id] { id = GetCurrentThreadId(); });
    return id;
  }

private:
  void Loop()
  {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FWake.wait(lock, [this] { return !FSteps.empty(); });
        step = std::move(FSteps.front());
        FSteps.pop_front();
        if (!step) return;
        FBusy = true;
      }
      step();
      std::lock_guard<std::mutex> lock(FLock);
      FBusy = false;
      FWake.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FSteps;
  bool FBusy = false;
  std::thread FThread;
};

// A library log call as the library makes it.
inline void LibLog(void* Context, int Level, const char* Fmt, ...)
{
  va_list vl;
  va_start(vl, Fmt);
  LogCallback(Context, Level, Fmt, vl);
  va_end(vl);
}

// The pack has started (and so has its log worker).
inline bool PackStarted() { return UnitsInitialized() && QxLogger() != nullptr; }

// The worker's settings as the pack starts with them.
inline void ResetWorker(TQxLogWorker& w)
{
  w.SetOnLog(nullptr);
  w.FlushRepeats();   // with nobody listening this only forgets the held line
  w.SetActive(true);
  w.SetLogFlags(3);
  w.SetLogLevel(llInfo);
  w.SetLogToFile(false);
  w.SetLogFile("");
  w.SetLogWithThreadID(true);
  w.SetLogWithTime(true);
  w.SetSynchronous(false);
  w.SetTriggerEventInMainThread(true);
}

} // namespace LogTest
