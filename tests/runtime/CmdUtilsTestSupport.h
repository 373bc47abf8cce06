// Shared by the option machinery's suites: loading the media libraries
// once, capturing what reaches the log worker, and argument vectors.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora::CmdTest {
using namespace Mediora::Bound;

// Loads the FFmpeg set through the loader once per process.
inline void LoadLibraries()
{
  ASSERT_TRUE(UnitsInitialized());
  ASSERT_NE(QxLoader, nullptr);
  ASSERT_TRUE(QxLoader->Load(CFFmpegLibraries + myUtil)) << QxLoader->LastErrMsg();
}

// Every line the log worker delivers while the capture lives, delivered on
// the logging thread.
class TLogCapture : public TObject {
public:
  TLogCapture()
  {
    TQxLogWorker* w = QxLogger();
    FOldSync = w->Synchronous();
    FOldLevel = w->LogLevel();
    FOldFlags = w->LogFlags();
    w->SetLogFlags(FOldFlags & ~1);   // every line, repeated or not
    w->SetSynchronous(true);
    w->SetTriggerEventInMainThread(false);
    w->SetOnLog(TLogEvent(this, &TLogCapture::OnLog));
  }
  ~TLogCapture() override
  {
    TQxLogWorker* w = QxLogger();
    w->SetOnLog(TLogEvent());
    w->SetSynchronous(FOldSync);
    w->SetLogLevel(FOldLevel);
    w->SetLogFlags(FOldFlags);
  }

  void OnLog(TObject*, TThreadID, TLogLevel, const std::string& Msg)
  {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back(Msg);
  }
  std::string All()
  {
    std::lock_guard<std::mutex> lock(FLock);
    std::string all;
    for (const std::string& l : FLines) all += l + "\n";
    return all;
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }
  bool Has(const std::string& Text) { return All().find(Text) != std::string::npos; }
  void Clear()
  {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.clear();
  }

private:
  std::mutex FLock;
  std::vector<std::string> FLines;
  bool FOldSync = false;
  TLogLevel FOldLevel = llInfo;
  int FOldFlags = 0;
};

// An argument vector without a program name, ending with a nil entry.
class TArgs {
public:
  TArgs(std::initializer_list<std::string> args) : FText(args)
  {
    for (std::string& s : FText) FPtrs.push_back(s.data());
    FPtrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(FText.size()); }
  char** argv() { return FPtrs.data(); }

private:
  std::vector<std::string> FText;
  std::vector<char*> FPtrs;
};

inline std::string DictText(const AVDictionary* d)
{
  std::string text;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) text += std::string(e->key) + "=" + e->value + ";";
  return text;
}

} // namespace Mediora::CmdTest
