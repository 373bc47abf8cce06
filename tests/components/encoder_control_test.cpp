// The encoder driven from its own event handlers, as applications drive it:
// every control call from every handler, in the three ways of running tasks.
// Each row must end (no hang), leave no sanitizer report, report each task's
// end once and the final end once, and leave the component usable. The
// handlers that no control call needs (the audio and frame hooks, the
// preview, the before-find-stream-info event inside AddTask) destroy the
// encoder only.
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// Start(0): inside the call; Start(1) with events on the GUI thread (this
// thread, which serves its queue) or on the tasks' own threads.
enum class TMode { Sequential, ThreadsGui, ThreadsWorker };
enum class THandler {
  Start,
  Progress,
  Terminate,
  Final,
  InputHook,
  OutputHook,
  InputAudioHook,
  OutputAudioHook,
  InputFrameHook,
  OutputFrameHook,
  Preview,
  BeforeFindStreamInfo
};
enum class TCall { StopWait, StopNoWait, Pause, Resume, Step, AddTask, Start, ClearTasks, RemoveTask, Destroy, Throw };

const char* Name(TMode m)
{
  switch (m) {
    case TMode::Sequential: return "Sequential";
    case TMode::ThreadsGui: return "ThreadsGui";
    case TMode::ThreadsWorker: return "ThreadsWorker";
  }
  return "";
}

const char* Name(THandler h)
{
  switch (h) {
    case THandler::Start: return "OnStart";
    case THandler::Progress: return "OnProgress";
    case THandler::Terminate: return "OnTerminate";
    case THandler::Final: return "FinalTerminate";
    case THandler::InputHook: return "InputVideoHook";
    case THandler::OutputHook: return "OutputVideoHook";
    case THandler::InputAudioHook: return "InputAudioHook";
    case THandler::OutputAudioHook: return "OutputAudioHook";
    case THandler::InputFrameHook: return "InputFrameHook";
    case THandler::OutputFrameHook: return "OutputFrameHook";
    case THandler::Preview: return "OnPreviewBitmap";
    case THandler::BeforeFindStreamInfo: return "OnBeforeFindStreamInfo";
  }
  return "";
}

const char* Name(TCall c)
{
  switch (c) {
    case TCall::StopWait: return "StopWaiting";
    case TCall::StopNoWait: return "StopNotWaiting";
    case TCall::Pause: return "Pause";
    case TCall::Resume: return "Resume";
    case TCall::Step: return "Step";
    case TCall::AddTask: return "AddTask";
    case TCall::Start: return "Start";
    case TCall::ClearTasks: return "ClearTasks";
    case TCall::RemoveTask: return "RemoveTask";
    case TCall::Destroy: return "Destroy";
    case TCall::Throw: return "Throw";
  }
  return "";
}

struct TRow {
  TMode Mode;
  THandler Handler;
  TCall Call;
};

std::string OutPath(const std::string& name) { return std::string(MEDIORA_MEDIA_DIR) + "/control-" + name; }

// A short clip read at its own rate, so that progress and hooks come while
// it runs; with a sound track for the audio hooks.
std::string ShortTask(const std::string& AOut, bool AAudio = false)
{
  const std::string sound = AAudio ? " -re -f lavfi -i sine=frequency=440:duration=0.3 -c:a aac" : "";
  return "-y -re -f lavfi -i testsrc=size=160x120:rate=25:duration=0.3" + sound + " -c:v mpeg4 -threads 1 \"" +
         AOut + "\"";
}

bool HasSound(THandler h) { return h == THandler::InputAudioHook || h == THandler::OutputAudioHook; }

// The output was closed properly: its index (written last) is there.
bool OutputFinished(const std::string& APath)
{
  return MediaFixtures::Probe(APath, "format=format_name").find("mov,mp4") != std::string::npos;
}

int CountFrames(const std::string& APath)
{
  return std::atoi(
      MediaFixtures::Probe(APath, "stream=nb_read_frames", {"-count_frames", "-select_streams", "v:0"}).c_str());
}

// The refusal each call meets from a handler while the encoder is working
// (empty: none). ClearTasks is allowed once every task has ended.
std::string Refusal(TCall c, THandler h)
{
  switch (c) {
    case TCall::AddTask: return "Cannot AddTask while working.";
    case TCall::Start: return "Cannot StartTask while working.";
    case TCall::RemoveTask: return "Cannot RemoveTask while working.";
    case TCall::ClearTasks: return h == THandler::Final ? "" : "Cannot ClearTasks while working.";
    default: return "";
  }
}

constexpr const char* CHandlerFailure = "handler failure";

class EncoderControl : public ::testing::TestWithParam<TRow>, public TObject {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }

  std::string RowName() const
  {
    const TRow& r = GetParam();
    return std::string(Name(r.Mode)) + "-" + Name(r.Handler) + "-" + Name(r.Call);
  }

  void Attach(TQxEncoder& e)
  {
    e.SetTriggerEventInMainThread(GetParam().Mode != TMode::ThreadsWorker);
    e.SetProgressInterval(20);
    e.SetOnStart(TStartEvent(this, &EncoderControl::OnStart));
    e.SetOnProgress(TEncProgressEvent(this, &EncoderControl::OnProgress));
    e.SetOnTerminate(TTerminateEvent(this, &EncoderControl::OnTerminate));
    e.SetOnVideoInputHook(TEncVideoHookEvent(this, &EncoderControl::OnInputHook));
    e.SetOnVideoOutputHook(TEncVideoHookEvent(this, &EncoderControl::OnOutputHook));
    e.SetOnAudioInputHook(TEncAudioHookEvent(this, &EncoderControl::OnInputAudioHook));
    e.SetOnAudioOutputHook(TEncAudioHookEvent(this, &EncoderControl::OnOutputAudioHook));
    e.SetOnFrameInputHook(TEncFrameHookEvent(this, &EncoderControl::OnInputFrameHook));
    e.SetOnFrameOutputHook(TEncFrameHookEvent(this, &EncoderControl::OnOutputFrameHook));
    e.SetOnPreviewBitmap(TEncPreviewBitmapEvent(this, &EncoderControl::OnPreview));
    e.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent(this, &EncoderControl::OnBeforeFindStreamInfo));
    if (GetParam().Handler == THandler::Preview) {
      e.SetPreviewBitmap(true);
      e.SetPreviewInterval(20);
    }
  }

  // The video hooks on every row, the row's own hook besides.
  TEventOptions Hooks() const
  {
    TEventOptions hooks{};
    hooks.VideoInputHook = hooks.VideoOutputHook = true;
    const THandler h = GetParam().Handler;
    hooks.AudioInputHook = h == THandler::InputAudioHook;
    hooks.AudioOutputHook = h == THandler::OutputAudioHook;
    hooks.FrameInputHook = h == THandler::InputFrameHook;
    hooks.FrameOutputHook = h == THandler::OutputFrameHook;
    return hooks;
  }

  int StartCount() const { return GetParam().Mode == TMode::Sequential ? 0 : 1; }

  // The row's call, once, from the row's handler.
  void Act(THandler AWhere)
  {
    const TRow& r = GetParam();
    if (AWhere != r.Handler || Acted.exchange(true)) return;
    TQxEncoder* e = Enc.load();
    try {
      switch (r.Call) {
        case TCall::StopWait: e->Stop(true); break;
        case TCall::StopNoWait: e->Stop(false); break;
        case TCall::Pause: e->Pause(); break;
        case TCall::Resume: e->Resume(); break;
        case TCall::Step: e->Step(); break;
        case TCall::AddTask: e->AddTask(ShortTask(OutPath(RowName() + "-added.mp4"))); break;
        case TCall::Start: e->Start(StartCount()); break;
        case TCall::ClearTasks: e->ClearTasks(); break;
        case TCall::RemoveTask: e->RemoveTask(1); break;
        case TCall::Destroy:
          delete Enc.exchange(nullptr);
          Destroyed = true;
          break;
        case TCall::Throw: throw Exception(CHandlerFailure);
      }
    } catch (const Exception& ex) {
      if (r.Call == TCall::Throw) throw;
      std::lock_guard<std::mutex> l(Lock);
      Refused = ex.Message;
    }
  }

  void OnStart(TObject*, int ATaskIndex)
  {
    if (ATaskIndex == 1) Act(THandler::Start);
  }
  void OnProgress(TObject*, PProgressInfo AInfo)
  {
    if (AInfo->TaskIndex == 0) Act(THandler::Progress);
  }
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    {
      std::lock_guard<std::mutex> l(Lock);
      Terminations.push_back(AInfo);
    }
    if (AInfo.TaskIndex == 0) Act(THandler::Terminate);
    if (AInfo.TaskIndex == -1) {
      // Counted when the handler is over, also when it throws.
      struct TCountOnExit {
        std::atomic<int>& N;
        ~TCountOnExit() { ++N; }
      } count{Finals};
      Act(THandler::Final);
    }
  }
  void OnInputHook(TObject*, PHookInfo AInfo)
  {
    if (AInfo->TaskIndex == 0) Act(THandler::InputHook);
  }
  void OnOutputHook(TObject*, PHookInfo AInfo)
  {
    if (AInfo->TaskIndex == 0) Act(THandler::OutputHook);
  }
  void OnInputAudioHook(TObject*, int ATaskIndex, int64_t, AVFrame*, int, int, int, AVSampleFormat)
  {
    if (ATaskIndex == 0) Act(THandler::InputAudioHook);
  }
  void OnOutputAudioHook(TObject*, int ATaskIndex, int64_t, AVFrame*, int, int, int, AVSampleFormat)
  {
    if (ATaskIndex == 0) Act(THandler::OutputAudioHook);
  }
  void OnInputFrameHook(TObject*, PFrameHookInfo AInfo)
  {
    if (AInfo->TaskIndex == 0) Act(THandler::InputFrameHook);
  }
  void OnOutputFrameHook(TObject*, PFrameHookInfo AInfo)
  {
    if (AInfo->TaskIndex == 0) Act(THandler::OutputFrameHook);
  }
  void OnPreview(TObject*, const TPreviewInfo& AInfo)
  {
    if (AInfo.TaskIndex == 0) Act(THandler::Preview);
  }
  // Raised inside AddTask as each input opens: the second call is the
  // second task's, while the first task waits in the list.
  void OnBeforeFindStreamInfo(TObject*, AVFormatContext*)
  {
    if (++FindStreamInfoCalls == 2) Act(THandler::BeforeFindStreamInfo);
  }

  // A paused or stepped encoder is resumed from outside the handlers, as an
  // application's user would (in sequential mode the test thread is inside
  // Start, so another thread does it).
  void ResumeWhilePaused()
  {
    while (!RowOver) {
      TQxEncoder* e = Enc.load();
      if (e && Acted && (e->Paused() || e->Stepped())) e->Resume();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<TTerminateInfo> TerminationsOf(int ATaskIndex)
  {
    std::lock_guard<std::mutex> l(Lock);
    std::vector<TTerminateInfo> out;
    for (const TTerminateInfo& t : Terminations)
      if (t.TaskIndex == ATaskIndex) out.push_back(t);
    return out;
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(90), "encoder control row"};
  std::atomic<TQxEncoder*> Enc{nullptr};
  std::atomic<bool> Acted{false};
  std::atomic<bool> Destroyed{false};
  std::atomic<bool> RowOver{false};
  std::atomic<int> Finals{0};
  std::atomic<int> FindStreamInfoCalls{0};
  std::mutex Lock;
  std::string Refused;
  std::vector<TTerminateInfo> Terminations;
};

TEST_P(EncoderControl, CallFromHandlerEndsCleanlyAndLeavesTheEncoderUsable)
{
  const TRow& r = GetParam();
  const std::string out0 = OutPath(RowName() + "-0.mp4"), out1 = OutPath(RowName() + "-1.mp4");
  Enc = new TQxEncoder(nullptr);
  Attach(*Enc.load());
  TEventOptions hooks = Hooks();
  const bool sound = HasSound(r.Handler);
  ASSERT_EQ(Enc.load()->AddTask(ShortTask(out0, sound), &hooks), 0) << Enc.load()->LastErrMsg();
  // Destroyed inside the second AddTask: that task goes with the encoder,
  // and nothing is started.
  const bool inAddTask = r.Handler == THandler::BeforeFindStreamInfo;
  const int second = Enc.load()->AddTask(ShortTask(out1, sound), &hooks);
  if (inAddTask) {
    EXPECT_EQ(second, -1);
    ASSERT_TRUE(Destroyed);
  } else {
    ASSERT_EQ(second, 1) << Enc.load()->LastErrMsg();
  }

  std::thread resumer;
  if (r.Call == TCall::Pause || r.Call == TCall::Step) resumer = std::thread([this] { ResumeWhilePaused(); });
  try {
    if (!inAddTask) Enc.load()->Start(StartCount());
  } catch (const Exception& e) {
    ADD_FAILURE() << "Start raised: " << e.Message;
  }
  // A final handler that destroys the encoder still counts itself on its
  // way out: the row waits for that before the fixture goes.
  const bool ended = TestSupport::PumpUntil(
      [&] { return (Destroyed && r.Handler != THandler::Final) || Finals > 0; }, std::chrono::seconds(60));
  RowOver = true;
  if (resumer.joinable()) resumer.join();
  ASSERT_TRUE(ended) << "no final OnTerminate";
  EXPECT_TRUE(Acted) << "the handler never came";
  {
    std::lock_guard<std::mutex> l(Lock);
    EXPECT_EQ(Refused, r.Call == TCall::Destroy ? "" : Refusal(r.Call, r.Handler));
  }

  if (r.Call == TCall::Destroy) {
    // The first task was running or had run: it ends with its trailer
    // written, whoever frees it.
    if (!inAddTask) {
      EXPECT_TRUE(TestSupport::PumpUntil([&] { return OutputFinished(out0); }, std::chrono::seconds(30)));
    }
  } else {
    TQxEncoder* e = Enc.load();
    // Each task ends once, the final end once, after them (its handler may
    // have cleared the list already).
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return Finals == 1 && (e->Terminated() || !e->Working()); }));
    {
      std::lock_guard<std::mutex> l(Lock);
      ASSERT_EQ(Terminations.size(), 3u);
      EXPECT_EQ(Terminations.back().TaskIndex, -1);
    }
    const std::vector<TTerminateInfo> first = TerminationsOf(0), second = TerminationsOf(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // A raising handler of a running task fails that task with its text.
    const bool fails_first = r.Handler == THandler::Progress || r.Handler == THandler::InputHook ||
                             r.Handler == THandler::OutputHook;
    if (r.Call == TCall::Throw && fails_first) {
      EXPECT_TRUE(first[0].Exception);
      EXPECT_FALSE(first[0].Finished);
      EXPECT_NE(first[0].ExceptionMsg.find(CHandlerFailure), std::string::npos) << first[0].ExceptionMsg;
    } else if (r.Call == TCall::Throw && r.Handler == THandler::Start) {
      EXPECT_TRUE(second[0].Exception);
      EXPECT_NE(second[0].ExceptionMsg.find(CHandlerFailure), std::string::npos) << second[0].ExceptionMsg;
    } else {
      EXPECT_FALSE(first[0].Exception) << first[0].ExceptionMsg;
    }
    EXPECT_TRUE(OutputFinished(out0)) << MediaFixtures::Probe(out0, "format=format_name");
    if (e->Working()) e->ClearTasks();
  }

  // Usable afterwards: the same encoder (a new one after its destruction)
  // runs a new task to its end.
  {
    std::lock_guard<std::mutex> l(Lock);
    Terminations.clear();
  }
  Finals = 0;
  if (!Enc.load()) {
    Enc = new TQxEncoder(nullptr);
    Attach(*Enc.load());
  }
  TQxEncoder* again = Enc.load();
  const std::string after = OutPath(RowName() + "-after.mp4");
  ASSERT_EQ(again->AddTask(ShortTask(after)), 0) << again->LastErrMsg();
  again->Start(StartCount());
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return Finals > 0; }, std::chrono::seconds(30)));
  const std::vector<TTerminateInfo> done = TerminationsOf(0);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Finished);
  EXPECT_FALSE(done[0].Exception) << done[0].ExceptionMsg;
  EXPECT_EQ(CountFrames(after), 8);
  again->ClearTasks();
  delete Enc.exchange(nullptr);
}

std::vector<TRow> AllRows()
{
  std::vector<TRow> rows;
  for (TMode m : {TMode::Sequential, TMode::ThreadsGui, TMode::ThreadsWorker})
    for (THandler h : {THandler::Start, THandler::Progress, THandler::Terminate, THandler::Final,
                       THandler::InputHook, THandler::OutputHook})
      for (TCall c : {TCall::StopWait, TCall::StopNoWait, TCall::Pause, TCall::Resume, TCall::Step, TCall::AddTask,
                      TCall::Start, TCall::ClearTasks, TCall::RemoveTask, TCall::Destroy, TCall::Throw})
        rows.push_back({m, h, c});
  for (TMode m : {TMode::Sequential, TMode::ThreadsGui, TMode::ThreadsWorker})
    for (THandler h : {THandler::InputAudioHook, THandler::OutputAudioHook, THandler::InputFrameHook,
                       THandler::OutputFrameHook, THandler::Preview, THandler::BeforeFindStreamInfo})
      rows.push_back({m, h, TCall::Destroy});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryCallFromEveryHandler, EncoderControl, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<TRow>& i) {
                           return std::string(Name(i.param.Mode)) + "_" + Name(i.param.Handler) + "_" +
                                  Name(i.param.Call);
                         });

} // namespace
} // namespace Mediora
