// A task stopped in its first moments, before its encoders have opened: it
// ends as stopped (not finished, not failed), and its output is either
// removed, having got nothing, or readable.
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "GuiPump.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// Transcodes a generated clip on a task thread and stops it straight after the start, ten times
// over, then checks the recorded end and whatever output is left. The stop does not wait, so the
// test thread serves its event queue until the final end has come. Only then are the task's flags
// and the file read.
class EncoderEarlyStop : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "early stop"};
};

TEST_F(EncoderEarlyStop, AStopBeforeTheFirstFrameEndsTheTaskAsStopped)
{
  const std::string input = MediaFixtures::Make(
      "early-stop.ts", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                        "sine=duration=2", "-c:v", "mpeg2video", "-c:a", "mp2"});
  const std::string dir = MediaFixtures::TempDir("early_stop");
  // Start and Stop race with the task's own thread, so each run may catch a different moment of
  // the opening.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const std::string out = dir + "/" + std::to_string(run) + ".mp4";
    TQxEncoder e(nullptr);
    e.SetTriggerEventInMainThread(true);
    std::mutex lock;
    // Index -2 belongs to neither a task nor the final end (-1), so a task end that never came
    // fails the index check instead of passing on flags that are false from the outset.
    TTerminateInfo end{-2, false, false, ""};
    std::atomic<int> finals{0};
    e.SetOnTerminate(TTerminateEvent([&](TObject*, const TTerminateInfo& AInfo) {
      if (AInfo.TaskIndex == -1) {
        ++finals;
        return;
      }
      std::lock_guard<std::mutex> l(lock);
      end = AInfo;
    }));
    ASSERT_EQ(e.AddTask("-y -i \"" + input + "\" -c:v mpeg4 -c:a aac \"" + out + "\""), 0) << e.LastErrMsg();
    e.Start(1);
    e.Stop(false);
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return finals > 0; }, std::chrono::seconds(30)));
    {
      std::lock_guard<std::mutex> l(lock);
      EXPECT_EQ(end.TaskIndex, 0);
      EXPECT_FALSE(end.Finished);
      EXPECT_FALSE(end.Exception) << end.ExceptionMsg;
    }
    e.ClearTasks();
    // A missing file passes; one that is there must open in ffprobe with exit code 0.
    if (std::filesystem::exists(out)) {
      EXPECT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", out}), 0) << "an unreadable output";
    }
  }
}

} // namespace
} // namespace Mediora
