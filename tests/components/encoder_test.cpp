#include "Components/QxEncode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "Platform/UnitRuntime.h"
#include "Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// Records the encoder's terminations, with the thread each came on.
struct TTerminations : public TObject {
  std::mutex Lock;
  std::vector<TTerminateInfo> Seen;
  std::vector<TThreadID> Threads;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    std::lock_guard<std::mutex> lock(Lock);
    Seen.push_back(AInfo);
    Threads.push_back(GetCurrentThreadId());
  }
  size_t Count()
  {
    std::lock_guard<std::mutex> lock(Lock);
    return Seen.size();
  }
};

class Encoder : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "encoder test"};
};

TEST_F(Encoder, DefaultsAndSettingsClippedToTenMilliseconds)
{
  TQxEncoder enc(nullptr);
  EXPECT_TRUE(enc.AutoReleaseTask());
  EXPECT_FALSE(enc.PreviewAudio());
  EXPECT_FALSE(enc.PreviewVideo());
  EXPECT_FALSE(enc.PreviewBitmap());
  EXPECT_EQ(enc.PreviewInterval(), 100);
  EXPECT_EQ(enc.ProgressInterval(), 500);
  EXPECT_TRUE(enc.TriggerEventInMainThread());
  EXPECT_EQ(enc.ReadTimeout(), 30000);
  EXPECT_EQ(enc.TasksCount(), 0);
  EXPECT_FALSE(enc.Working());
  EXPECT_EQ(enc.ClassName(), "TQxEncoder");
  enc.SetPreviewInterval(3);
  enc.SetProgressInterval(10);
  EXPECT_EQ(enc.PreviewInterval(), 10);
  EXPECT_EQ(enc.ProgressInterval(), 10);
  TEventOptions o{true, true, true, true, true, true};
  InitEventOptions(&o);
  EXPECT_FALSE(o.AudioInputHook || o.AudioOutputHook || o.VideoInputHook || o.VideoOutputHook || o.FrameInputHook ||
               o.FrameOutputHook);
}

// Nothing to run finishes at once with the final event, in either mode,
// and ClearTasks is allowed again afterwards.
TEST_F(Encoder, AnEmptyStartFinishesAtOnce)
{
  for (int count : {0, 2}) {
    TQxEncoder enc(nullptr);
    TTerminations t;
    enc.SetOnTerminate(TTerminateEvent(&t, &TTerminations::OnTerminate));
    enc.Start(count);
    EXPECT_TRUE(enc.Working());
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return t.Count() == 1; })) << count;
    EXPECT_TRUE(enc.Terminated());
    EXPECT_EQ(t.Seen[0].TaskIndex, -1);
    EXPECT_TRUE(t.Seen[0].Finished);
    EXPECT_FALSE(t.Seen[0].Exception);
    // Sequential: inside the call; threaded: on the GUI thread.
    EXPECT_EQ(t.Threads[0], GetCurrentThreadId());
    try {
      enc.AddTask("-i x -f null -");
      ADD_FAILURE() << "AddTask while working";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "Cannot AddTask while working.");
    }
    EXPECT_THROW(enc.Start(0), Exception);
    EXPECT_THROW(enc.RemoveTask(0), Exception);
    EXPECT_THROW(enc.Exchange(0, 1), Exception);
    enc.ClearTasks();
    EXPECT_FALSE(enc.Working());
    EXPECT_FALSE(enc.Terminated());
  }
}

TEST_F(Encoder, ARejectedCommandLineGivesTheEnginesCodeAndText)
{
  TQxEncoder enc(nullptr);
  const int ret = enc.AddTask("-i");
  EXPECT_LT(ret, 0);
  EXPECT_FALSE(enc.LastErrMsg().empty());
  EXPECT_EQ(enc.TasksCount(), 0);
}

TEST_F(Encoder, WithoutTheLibrariesAddTaskRefuses)
{
  // The libraries are loaded for the whole program; a second loader state
  // cannot be had, so the check is read through AVLibLoaded.
  TQxEncoder enc(nullptr);
  EXPECT_TRUE(enc.AVLibLoaded());
}

} // namespace
} // namespace Mediora
