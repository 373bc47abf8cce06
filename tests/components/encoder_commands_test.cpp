// Filter commands sent to a running task: from the task's own output hooks,
// which run on the stages that the graphs feed, and from the GUI thread
// while the task is stepped, when its graphs take nothing. Neither may hold
// the caller: the task runs on to its end with every frame.
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "GuiPump.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

std::string OutPath(const std::string& name) { return std::string(MEDIORA_MEDIA_DIR) + "/commands-" + name; }

std::string TaskLine(const std::string& AOut, const char* ARead = "")
{
  // ARead goes in front of both inputs, so an option such as "-re " applies to video and audio
  // alike; it must end in a space. The hue and volume filters are there as targets for the
  // commands, and 25 frames a second for 2 seconds give the 50 frames the tests expect.
  return std::string("-y ") + ARead + "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 " + ARead +
         "-f lavfi -i sine=duration=2 -vf hue -af volume -c:v mpeg4 -c:a aac \"" + AOut + "\"";
}

int CountVideoFrames(const std::string& APath)
{
  // With -count_frames the stream is really decoded, so this is the number of readable frames and
  // not a header value. Output that is not a number gives 0 and fails the comparison.
  return std::atoi(
      MediaFixtures::Probe(APath, "stream=nb_read_frames", {"-count_frames", "-select_streams", "v:0"}).c_str());
}

enum class THook { AudioOutput, VideoOutput, FrameOutput };

struct TRow {
  THook Hook;
  int StartCount;
};

class EncoderCommands : public ::testing::Test, public TObject {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }

  TQxEncoder* NewEncoder(bool AEventsInMainThread)
  {
    auto* e = new TQxEncoder(nullptr);
    e->SetTriggerEventInMainThread(AEventsInMainThread);
    e->SetOnTerminate(TTerminateEvent(this, &EncoderCommands::OnTerminate));
    e->SetOnAudioOutputHook(TEncAudioHookEvent(this, &EncoderCommands::OnAudio));
    e->SetOnVideoOutputHook(TEncVideoHookEvent(this, &EncoderCommands::OnVideo));
    e->SetOnFrameOutputHook(TEncFrameHookEvent(this, &EncoderCommands::OnFrame));
    return e;
  }

  void Command(int ATaskIndex)
  {
    // Only accepted commands are counted. The hooks may call this away from the test's own thread,
    // which is why Sent is atomic.
    if (Enc->SendFilterCommand(ATaskIndex, "volume", "volume", "0.8", 1)) ++Sent;
  }
  void OnAudio(TObject*, int ATaskIndex, int64_t, AVFrame*, int, int, int, AVSampleFormat) { Command(ATaskIndex); }
  void OnVideo(TObject*, PHookInfo AInfo) { Command(AInfo->TaskIndex); }
  void OnFrame(TObject*, PFrameHookInfo AInfo) { Command(AInfo->TaskIndex); }
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    // Index 0 is the single task each test adds, and -1 marks the end of the whole run. The tests
    // wait for Finals and then read End, so the task's own event has to come first.
    if (AInfo.TaskIndex == 0) End = AInfo;
    if (AInfo.TaskIndex == -1) ++Finals;
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "encoder commands"};
  TQxEncoder* Enc = nullptr;
  std::atomic<int> Sent{0};
  std::atomic<int> Finals{0};
  // The index -2 matches neither value handled in OnTerminate, and Finished starts false, so a run
  // that never reports task 0 cannot pass.
  TTerminateInfo End{-2, false, false, ""};
};

TEST_F(EncoderCommands, ACommandFromAnOutputHookNeverWaitsOnTheStageThatCalledIt)
{
  const TRow rows[] = {{THook::AudioOutput, 0}, {THook::AudioOutput, 1}, {THook::VideoOutput, 0},
                       {THook::VideoOutput, 1}, {THook::FrameOutput, 0}, {THook::FrameOutput, 1}};
  for (const TRow& row : rows) {
    const std::string name = "hook" + std::to_string(static_cast<int>(row.Hook)) + "-start" +
                             std::to_string(row.StartCount);
    SCOPED_TRACE(name);
    const std::string out = OutPath(name + ".mp4");
    // All six rows share one fixture, so the results of the previous row are cleared before a new
    // encoder exists.
    Sent = 0;
    Finals = 0;
    End = {-2, false, false, ""};
    Enc = NewEncoder(false);
    TEventOptions hooks{};
    // NewEncoder assigns all three handlers, but these options enable just one, so each row sends
    // its commands from a single kind of hook.
    hooks.AudioOutputHook = row.Hook == THook::AudioOutput;
    hooks.VideoOutputHook = row.Hook == THook::VideoOutput;
    hooks.FrameOutputHook = row.Hook == THook::FrameOutput;
    // The returned index must be 0, because OnTerminate keeps the result of task 0 only.
    ASSERT_EQ(Enc->AddTask(TaskLine(out), &hooks), 0) << Enc->LastErrMsg();
    Enc->Start(row.StartCount);
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return Finals > 0; }, std::chrono::seconds(60)))
        << "the task never ended (" << Sent << " commands sent)";
    EXPECT_TRUE(End.Finished);
    EXPECT_FALSE(End.Exception) << End.ExceptionMsg;
    // Without this check the row would also pass if the hook never ran or its commands were
    // refused.
    EXPECT_GT(Sent.load(), 10);
    EXPECT_EQ(CountVideoFrames(out), 50);
    Enc->ClearTasks();
    delete Enc;
    Enc = nullptr;
  }
}

// The calls come from the GUI thread; should one hold it, a helper presses
// Resume after a long while, as a user of the application no longer can.
TEST_F(EncoderCommands, CommandsToASteppedTaskReturnAtOnce)
{
  const std::string out = OutPath("stepped.mp4");
  Enc = NewEncoder(true);
  // Reading at native rate makes the 2-second clip last about that long, so the task is still
  // running when it is stepped.
  ASSERT_EQ(Enc->AddTask(TaskLine(out, "-re ")), 0) << Enc->LastErrMsg();
  Enc->Start(1);
  // The command is repeated until it is accepted, which shows that the task can take commands
  // before Step is called.
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return Enc->SendFilterCommand(0, "hue", "h", "10", 1); }));
  Enc->Step();
  // The step lets one picture through; then the task's graphs take nothing.
  TestSupport::PumpUntil([] { return false; }, std::chrono::milliseconds(500));

  std::mutex lock;
  std::condition_variable cond;
  bool returned = false;
  std::atomic<bool> rescued{false};
  std::thread helper([&] {
    std::unique_lock<std::mutex> l(lock);
    // The predicate covers a main thread that finishes before this wait begins. A false result
    // means 15 seconds passed without it, and Resume then frees the caller so that the test can
    // fail instead of hanging.
    if (cond.wait_for(l, std::chrono::seconds(15), [&] { return returned; })) return;
    rescued = true;
    Enc->Resume();
  });
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    // Each accepted call adds 1, so 20 rounds of one immediate and one queued command make 40.
    accepted += Enc->SendFilterCommand(0, "volume", "volume", "0.5", 1);
    accepted += Enc->QueueFilterCommand(0, "volume", "volume", "0.7", 1, 1.5);
  }
  {
    // Setting the flag under the lock keeps the helper from missing the notification between
    // testing the predicate and going to sleep.
    std::lock_guard<std::mutex> l(lock);
    returned = true;
  }
  cond.notify_all();
  helper.join();
  EXPECT_FALSE(rescued) << "a filter command held the GUI thread until Resume";
  EXPECT_EQ(accepted, 40);
  // The commands themselves must not end the stepped state; only the helper's Resume may have done
  // so.
  EXPECT_TRUE(Enc->Stepped() || rescued);

  Enc->Resume();
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return Finals > 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(End.Finished);
  EXPECT_FALSE(End.Exception) << End.ExceptionMsg;
  // The full 50 frames show that neither the pause nor the 40 commands cost a picture.
  EXPECT_EQ(CountVideoFrames(out), 50);
  Enc->ClearTasks();
  delete Enc;
}

} // namespace
} // namespace Mediora
