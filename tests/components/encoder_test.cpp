// The encoder component: its settings, tasks run inside Start with their events in order, progress, Stop.
// Labels: tsan
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileText.h"
#include "GuiPump.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"
#include "CNumbers.h"

namespace Mediora {
namespace {

// Records the encoder's terminations, with the thread each came on.
struct TTerminations : public TObject {
  // Guards both vectors. OnTerminate pushes to them under one lock, so entry i of Threads is the
  // thread that entry i of Seen came on.
  std::mutex Lock;
  std::vector<TTerminateInfo> Seen;
  std::vector<TThreadID> Threads;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    std::lock_guard<std::mutex> lock(Lock);
    Seen.push_back(AInfo);
    Threads.push_back(GetCurrentThreadId());
  }
  // Takes the lock because a wait polls this while an event may be pushing from another thread.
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
  // GoogleTest builds a new fixture object for each test, so each test gets its own 120 s instead
  // of sharing them with the suite.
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
  // 3 is below the floor and comes back as 10, while 10 is the floor itself and must be kept as it
  // is.
  enc.SetPreviewInterval(3);
  enc.SetProgressInterval(10);
  EXPECT_EQ(enc.PreviewInterval(), 10);
  EXPECT_EQ(enc.ProgressInterval(), 10);
  // All six start as true so that InitEventOptions has to clear them; starting from false, the
  // check would pass even if the call did nothing.
  TEventOptions o{true, true, true, true, true, true};
  InitEventOptions(&o);
  EXPECT_FALSE(o.AudioInputHook || o.AudioOutputHook || o.VideoInputHook || o.VideoOutputHook || o.FrameInputHook ||
               o.FrameOutputHook);
}

// Nothing to run finishes at once with the final event, in either mode,
// and ClearTasks is allowed again afterwards.
TEST_F(Encoder, AnEmptyStartFinishesAtOnce)
{
  // 0 runs the tasks one after another inside Start, 2 runs them on threads.
  for (int count : {0, 2}) {
    TQxEncoder enc(nullptr);
    TTerminations t;
    enc.SetOnTerminate(TTerminateEvent(&t, &TTerminations::OnTerminate));
    enc.Start(count);
    // Working stays true although there was nothing to run: it ends with ClearTasks, not with the
    // last event. The refusals below depend on this, and Working and Terminated are both true
    // while they are tested.
    EXPECT_TRUE(enc.Working());
    // Fatal on failure, because the next lines index Seen[0] and Threads[0].
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return t.Count() == 1; })) << count;
    EXPECT_TRUE(enc.Terminated());
    // Index -1 marks the encoder's final event, as opposed to the end of a single task.
    EXPECT_EQ(t.Seen[0].TaskIndex, -1);
    EXPECT_TRUE(t.Seen[0].Finished);
    EXPECT_FALSE(t.Seen[0].Exception);
    // Sequential: inside the call; threaded: on the GUI thread.
    EXPECT_EQ(t.Threads[0], GetCurrentThreadId());
    // A try block instead of EXPECT_THROW because the message text is compared too; ADD_FAILURE is
    // reached only when AddTask does not throw.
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
  // The option lacks its value. Such a line is refused by a negative return, not by an exception
  // as in a working encoder, and it leaves no task behind.
  const int ret = enc.AddTask("-i");
  EXPECT_LT(ret, 0);
  EXPECT_FALSE(enc.LastErrMsg().empty());
  EXPECT_EQ(enc.TasksCount(), 0);
}

// ---- Tasks that run --------------------------------------------------------------

std::string OutPath(const std::string& name) { return std::string(MEDIORA_MEDIA_DIR) + "/encoder-" + name; }

// A lavfi clip of AFrames pictures encoded into AOut, bit-exact.
std::string ClipTask(const std::string& AOut, int AFrames, const std::string& ASize = "160x120")
{
  // The divisor is 25.0 because integer division would shorten clips: 35 frames give 1.4 s, but 35
  // / 25 would give 1 s and so only 25 frames. The bitexact flags and the single thread let two
  // runs be compared byte for byte.
  return "-y -f lavfi -i testsrc=size=" + ASize + ":rate=25:duration=" + CNumbers::Text(AFrames / 25.0) +
         " -c:v mpeg4 -fflags +bitexact -flags:v +bitexact -threads 1 \"" + AOut + "\"";
}

int CountFrames(const std::string& APath)
{
  // An empty answer from the probe becomes 0 through atoi, so a file that gives no count fails a
  // check for more than 0 frames.
  return std::atoi(
      MediaFixtures::Probe(APath, "stream=nb_read_frames", {"-count_frames", "-select_streams", "v:0"}).c_str());
}

// Every event of an encoder, in order, with the thread it came on.
struct TEventLog : public TObject {
  // Guards the vectors. The hook counters are atomic instead, since the hook handlers count
  // without taking the lock.
  std::mutex Lock;
  std::vector<std::string> Events;
  std::vector<int> Starts;
  std::vector<TTerminateInfo> Terminations;
  std::vector<TProgressInfo> Progress;
  std::vector<TThreadID> ProgressThreads;
  std::atomic<int> VideoHooks{0};
  std::atomic<int> FrameHooks{0};
  // Counts hook calls with any unexpected field, not only a wrong index. The handlers cannot tell
  // tasks apart beyond WantedIndex, so hooks suit a run of one task.
  std::atomic<int> WrongIndex{0};
  int WantedIndex = 0;

  void Attach(TQxEncoder& e)
  {
    e.SetOnStart(TStartEvent(this, &TEventLog::OnStart));
    e.SetOnTerminate(TTerminateEvent(this, &TEventLog::OnTerminate));
    e.SetOnProgress(TEncProgressEvent(this, &TEventLog::OnProgress));
    e.SetOnVideoInputHook(TEncVideoHookEvent(this, &TEventLog::OnVideoHook));
    e.SetOnFrameOutputHook(TEncFrameHookEvent(this, &TEventLog::OnFrameHook));
  }
  void OnStart(TObject*, int i)
  {
    std::lock_guard<std::mutex> l(Lock);
    Starts.push_back(i);
    Events.push_back("start " + std::to_string(i));
  }
  void OnTerminate(TObject*, const TTerminateInfo& t)
  {
    std::lock_guard<std::mutex> l(Lock);
    Terminations.push_back(t);
    Events.push_back("terminate " + std::to_string(t.TaskIndex));
  }
  void OnProgress(TObject*, PProgressInfo p)
  {
    std::lock_guard<std::mutex> l(Lock);
    // Copies the record, not the pointer, so the log can be read after the event is over.
    Progress.push_back(*p);
    ProgressThreads.push_back(GetCurrentThreadId());
  }
  void OnVideoHook(TObject*, PHookInfo h)
  {
    ++VideoHooks;
    if (h->TaskIndex != WantedIndex || !h->Update || h->StopHook || !h->Bitmap) ++WrongIndex;
  }
  void OnFrameHook(TObject*, PFrameHookInfo h)
  {
    ++FrameHooks;
    // 160 is the width of ClipTask's default size; a clip of another size with this hook on would
    // be counted as wrong.
    if (h->TaskIndex != WantedIndex || !h->Picture || h->Width != 160) ++WrongIndex;
  }
  // Looks at the last entry only, so a task's end logged after the final event would make this
  // false again and let the wait time out.
  bool Ended()
  {
    std::lock_guard<std::mutex> l(Lock);
    return !Terminations.empty() && Terminations.back().TaskIndex == -1;
  }
};

TEST_F(Encoder, ATaskRunsInsideStartWithItsEventsInOrder)
{
  TQxEncoder enc(nullptr);
  TEventLog log;
  log.Attach(enc);
  // Well below the default of 500 ms, so that a two-second clip, encoded as fast as it can be,
  // still reports progress.
  enc.SetProgressInterval(20);
  TEventOptions hooks{};
  hooks.VideoInputHook = hooks.FrameOutputHook = true;
  const std::string out = OutPath("sequential.mp4");
  ASSERT_EQ(enc.AddTask(ClipTask(out, 50), &hooks), 0) << enc.LastErrMsg();
  ASSERT_EQ(enc.InputCount(0), 1);
  ASSERT_EQ(enc.OutputCount(0), 1);
  // The input's decoder and its streams can be asked for before Start, once AddTask has succeeded.
  TQxDecoder* dec = enc.Decoders(0, 0);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->VideoStreamCount(), 1);
  EXPECT_EQ(enc.OutputFilenames(0, 0), out);

  enc.Start(0);
  // Inside the call, on this thread: start, the task's end, the final one.
  ASSERT_GE(log.Events.size(), 3u);
  EXPECT_EQ(log.Events.front(), "start 0");
  // Progress and hooks are not written to Events, so the list holds only starts and ends, and its
  // last two entries must be the task's end and then the final one.
  const std::vector<std::string> last(log.Events.end() - 2, log.Events.end());
  EXPECT_EQ(last, (std::vector<std::string>{"terminate 0", "terminate -1"}));
  EXPECT_TRUE(log.Terminations[0].Finished);
  EXPECT_FALSE(log.Terminations[0].Exception) << log.Terminations[0].ExceptionMsg;
  EXPECT_TRUE(enc.Terminated());
  ASSERT_FALSE(log.Progress.empty());
  // Begins at 1 to compare each report with the one before it; the duration may repeat but must
  // not go back.
  for (size_t i = 1; i < log.Progress.size(); ++i) {
    EXPECT_EQ(log.Progress[i].TaskIndex, 0);
    EXPECT_GE(log.Progress[i].CurrentDuration, log.Progress[i - 1].CurrentDuration)
        << i << " of " << log.Progress.size() << " frame " << log.Progress[i].FrameNumber << " size "
        << log.Progress[i].CurrentSize;
  }
  // One call for each picture, on the way in and on the way out: 50 frames, 50 calls of each hook.
  EXPECT_EQ(log.VideoHooks.load(), 50);
  EXPECT_EQ(log.FrameHooks.load(), 50);
  EXPECT_EQ(log.WrongIndex.load(), 0);
  EXPECT_EQ(CountFrames(out), 50);
  // The sequential mode frees nothing.
  EXPECT_NE(enc.FFmpegs(0), nullptr);
  enc.ClearTasks();
}

TEST_F(Encoder, ThreeTasksTwoAtATimeFreeThemselvesAndMatchSequentialRuns)
{
  std::vector<std::string> sequential;
  {
    TQxEncoder enc(nullptr);
    // The clips have 25, 35 and 45 frames, so outputs swapped between tasks could not match by
    // chance.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(enc.AddTask(ClipTask(OutPath("seq" + std::to_string(i) + ".mp4"), 25 + 10 * i)), i);
    enc.Start(0);
    for (int i = 0; i < 3; ++i)
      sequential.push_back(TestSupport::ReadFile(OutPath("seq" + std::to_string(i) + ".mp4")));
  }
  TQxEncoder enc(nullptr);
  TEventLog log;
  log.Attach(enc);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(enc.AddTask(ClipTask(OutPath("thr" + std::to_string(i) + ".mp4"), 25 + 10 * i)), i);
  enc.Start(2);
  {
    std::lock_guard<std::mutex> l(log.Lock);
    // Nothing has been pumped yet: the first two starts are logged by the time Start returns, and
    // the third task has to wait for a free place.
    EXPECT_EQ(log.Starts, (std::vector<int>{0, 1}));
  }
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return log.Ended(); }, std::chrono::seconds(60)));
  // The final event waits for every task's own; each task is gone after its event.
  ASSERT_EQ(log.Terminations.size(), 4u);
  EXPECT_EQ(log.Terminations.back().TaskIndex, -1);
  EXPECT_EQ(log.Starts, (std::vector<int>{0, 1, 2}));
  for (int i = 0; i < 3; ++i) {
    // Terminations is in order of arrival, so entry i need not belong to task i; that does no harm
    // here because all three must have finished.
    EXPECT_TRUE(log.Terminations[i].Finished);
    // AutoReleaseTask is on by default, so ended tasks are freed: their engine is null and their
    // input count -1. Their places remain, which is why TasksCount is still 3 below.
    EXPECT_EQ(enc.FFmpegs(i), nullptr);
    EXPECT_EQ(enc.InputCount(i), -1);
    EXPECT_EQ(TestSupport::ReadFile(OutPath("thr" + std::to_string(i) + ".mp4")), sequential[i]) << i;
  }
  EXPECT_EQ(enc.TasksCount(), 3);
  enc.ClearTasks();
}

TEST_F(Encoder, ProgressComesOnTheThreadTheSettingNames)
{
  for (bool gui : {true, false}) {
    TQxEncoder enc(nullptr);
    TEventLog log;
    log.Attach(enc);
    enc.SetTriggerEventInMainThread(gui);
    enc.SetProgressInterval(20);
    ASSERT_EQ(enc.AddTask(ClipTask(OutPath("progress.mp4"), 50, "320x240")), 0);
    enc.Start(1);
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return log.Ended(); }, std::chrono::seconds(60)));
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(log.ProgressThreads.empty());
    // Checks both ways: with the setting on, each report must come on this thread; with it off,
    // none may.
    for (TThreadID id : log.ProgressThreads) EXPECT_EQ(id == GetCurrentThreadId(), gui);
  }
}

TEST_F(Encoder, StopEndsRunningAndPendingTasksAndTheEncoderGoesAtOnce)
{
  auto enc = std::make_unique<TQxEncoder>(nullptr);
  TEventLog log;
  log.Attach(*enc);
  enc->SetAutoReleaseTask(false);
  enc->SetProgressInterval(20);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(enc->AddTask(ClipTask(OutPath("long" + std::to_string(i) + ".mp4"), 25 * 120, "640x480")), i);
  enc->Start(1);
  // A first report shows that task 0 is encoding. Its clip has 3000 frames, so that Stop meets it
  // while running and not after its end.
  ASSERT_TRUE(TestSupport::PumpUntil([&] {
    std::lock_guard<std::mutex> l(log.Lock);
    return !log.Progress.empty();
  }));
  enc->Stop(true);
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return log.Ended(); }, std::chrono::seconds(30)));
  // Only task 0 was started, yet the two pending tasks get an end as well, which with the final
  // event makes four.
  EXPECT_EQ(log.Starts, (std::vector<int>{0}));
  ASSERT_EQ(log.Terminations.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(log.Terminations[i].Finished) << i;
  enc.reset();

  // Destroyed while two tasks run: they are stopped and joined with their
  // outputs finished, and a component being destroyed raises no event.
  TEventLog busyLog;
  auto busy = std::make_unique<TQxEncoder>(nullptr);
  busyLog.Attach(*busy);
  busy->SetProgressInterval(20);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(busy->AddTask(ClipTask(OutPath("busy" + std::to_string(i) + ".mp4"), 25 * 120, "640x480")), i);
  busy->Start(2);
  ASSERT_TRUE(TestSupport::PumpUntil([&] {
    std::lock_guard<std::mutex> l(busyLog.Lock);
    bool seen[2] = {false, false};
    // Waits until both tasks have written some output, so that each file has something to finish
    // when the encoder is destroyed. The index test keeps the access inside seen.
    for (const TProgressInfo& p : busyLog.Progress)
      if ((p.TaskIndex == 0 || p.TaskIndex == 1) && p.CurrentSize > 0) seen[p.TaskIndex] = true;
    return seen[0] && seen[1];
  }));
  busy.reset();
  EXPECT_TRUE(busyLog.Terminations.empty());
  for (int i = 0; i < 2; ++i) {
    // An MP4 file cannot be read without the index written at its end, so a count above 0 shows
    // that the output was closed properly, and one below 3000 that the task was cut short.
    const int frames = CountFrames(OutPath("busy" + std::to_string(i) + ".mp4"));
    EXPECT_GT(frames, 0) << i;
    EXPECT_LT(frames, 25 * 120) << i;
  }
}

} // namespace
} // namespace Mediora
