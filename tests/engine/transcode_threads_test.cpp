// Short conversions that exercise the task's threads together, sized for
// the ThreadSanitizer run: four tasks at once with hooks and progress, and
// controls (pause, resume, step, rate emulation, filter commands, stop)
// from another thread while a task runs.
// Labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Engine/FFmpeg.h"
#include "GuiPump.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// Checks that several conversions can share one process and that a running one accepts control
// calls from another thread. The first test converts four inputs one after another, then runs the
// same commands together and compares the decoded frames of each pair. The second starts one paced
// conversion and drives it from a controller thread while the test thread pumps the queue until
// the task has terminated. Both start tasks in the background with StartConvert(true) and hold a
// watchdog for their whole length.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using namespace std::chrono_literals;

// Lists one checksum per decoded frame over all streams (-map 0), so two files compare by content
// and timing, not by container bytes.
std::string Frames(const std::string& file)
{
  std::string out;
  MediaFixtures::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0", "-f", "framemd5", "-"}, &out);
  return out;
}

// The tone depends on i, from 400 Hz for task 0 to 550 Hz for task 3, so audio that strayed
// between tasks would change the checksums. The picture is the same for all four.
std::string Command(int i, const std::string& out)
{
  return "-y -f lavfi -i testsrc=duration=0.6:size=96x64:rate=25 -f lavfi -i sine=duration=0.6:frequency=" +
         std::to_string(400 + 50 * i) + " -vf hflip -c:v ffv1 -c:a flac -stats_period 0.05 \"" + out + "\"";
}

TEST(TranscodeThreads, FourTasksAtOnceWithHooksAndProgress)
{
  TestSupport::TWatchdog dog(300s);
  const std::string dir = MediaFixtures::TempDir("threads_four");
  std::vector<std::string> alone(4), outs(4);
  for (int i = 0; i < 4; i++) {
    TCustomFFmpeg t;
    const std::string out = dir + "/alone" + std::to_string(i) + ".mkv";
    ASSERT_GE(t.ParseOptions(Command(i, out)), 0) << t.LastErrMsg();
    t.StartConvert(false);
    ASSERT_TRUE(t.Finished());
    alone[i] = Frames(out);
  }

  // The handlers capture these counters by reference, so they are declared before tasks and
  // outlive it.
  std::atomic<int> progress{0}, hooks{0}, terminations{0};
  std::vector<std::unique_ptr<TCustomFFmpeg>> tasks;
  for (int i = 0; i < 4; i++) {
    outs[i] = dir + "/together" + std::to_string(i) + ".mkv";
    auto t = std::make_unique<TCustomFFmpeg>();
    t->SetOnProgress(TQxProgressEvent([&](TObject*, int, int, int, float, float, int64_t, int64_t, int64_t) {
      progress++;
    }));
    t->SetOnOutputFrameHook(
        TQxFrameHookEvent([&](TObject*, PAVPicture, AVPixelFormat, int, int, int, int64_t) { hooks++; }));
    t->SetOnTerminate(TNotifyEvent([&](TObject*) { terminations++; }));
    ASSERT_GE(t->ParseOptions(Command(i, outs[i])), 0) << t->LastErrMsg();
    tasks.push_back(std::move(t));
  }
  for (auto& t : tasks) t->StartConvert(true);
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return terminations.load() == 4; }, 240s));
  EXPECT_GT(progress.load(), 0);
  // Each input gives 0.6 s * 25 = 15 video frames, so four tasks make 60 hook calls; a lost or
  // doubled frame breaks the equality.
  EXPECT_EQ(hooks.load(), 4 * 15);
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(tasks[i]->Finished());
    EXPECT_EQ(Frames(outs[i]), alone[i]) << i;
  }
}

TEST(TranscodeThreads, ControlsFromAnotherThreadWhileRunning)
{
  TestSupport::TWatchdog dog(300s);
  const std::string out = MediaFixtures::TempDir("threads_controls") + "/out.mkv";
  TCustomFFmpeg t;
  ASSERT_GE(t.ParseOptions("-y -re -f lavfi -i testsrc=duration=3:size=96x64 -f lavfi -re -i sine=duration=3 "
                           "-vf hflip -af volume=1 -c:v ffv1 -c:a flac \"" + out + "\""),
            0)
      << t.LastErrMsg();
  std::atomic<bool> reported{false};
  t.SetOnProgress(TQxProgressEvent([&reported](TObject*, int, int, int, float, float, int64_t, int64_t, int64_t) {
    reported = true;
    reported.notify_all();
  }));
  t.StartConvert(true);
  std::thread controller([&t, &reported] {
    // The controls come once the task runs: from its first report on, at
    // moments of the clock.
    reported.wait(false);
    // The sleeps make a round last at least 200 ms and the three at least 600 ms, against 3 s of
    // input paced by -re.
    for (int i = 0; i < 3; i++) {
      t.Pause();
      std::this_thread::sleep_for(50ms);
      t.Step();
      std::this_thread::sleep_for(50ms);
      t.Resume();
      t.Setrate_emu_on_the_fly(0);
      t.Setrate_emu_on_the_fly(1);
      t.SendFilterCommand("volume", "volume", "0.5", 0);
      std::this_thread::sleep_for(100ms);
    }
    t.Stop(false);
  });
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return t.Terminated(); }, 240s));
  controller.join();
  // Stop cuts the conversion short, so only the absence of a fatal exception is checked, not the
  // output.
  EXPECT_FALSE(t.FatalException()) << t.FatalMessage();
}

} // namespace
} // namespace Mediora
