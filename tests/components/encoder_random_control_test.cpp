// The encoder under random control, as a busy application drives it:
// several tasks at once in one encoder, and random controls (pause, resume,
// step, stop, filter commands, refused list changes, raising handlers) from
// the GUI thread, from two other threads and from inside random handlers.
// Every round must end (no hang, no control call that blocks its caller),
// report each task's end once and the final end once, and leave each output
// either equal in frame counts to a single run of the same task (a finished
// task) or readable or removed (a stopped one).
//
// A few fixed seeds run for a few seconds each by default.
// MEDIORA_STRESS_SEEDS=<n> runs seeds 1..n, MEDIORA_STRESS_SEED=<n> runs that
// seed alone, MEDIORA_STRESS_SECONDS=<s> gives each seed s seconds.
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"
#include "StressPlan.h"

namespace Mediora {
namespace {

using TClock = std::chrono::steady_clock;

using TestSupport::TStressPlan;

TStressPlan Plan() { return TestSupport::StressPlan(4, {1, 2, 3}); }

// The tasks a round picks from: the same two tracks read as fast as
// possible, at their own rate, and from an MPEG-TS file.
enum class TShape { Fast, RealTime, TransportStream };
constexpr TShape CShapes[] = {TShape::Fast, TShape::RealTime, TShape::TransportStream};

std::string TransportStreamInput()
{
  return MediaFixtures::Make("random-control-input.ts",
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                              "sine=duration=1", "-c:v", "mpeg2video", "-c:a", "mp2"});
}

std::string TaskLine(TShape AShape, const std::string& AOut)
{
  std::string inputs;
  switch (AShape) {
    case TShape::Fast:
      inputs = "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1";
      break;
    case TShape::RealTime:
      inputs = "-re -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -re -f lavfi -i sine=duration=1";
      break;
    case TShape::TransportStream: inputs = "-i \"" + TransportStreamInput() + "\""; break;
  }
  return "-y " + inputs + " -vf hue -af volume -c:v mpeg4 -c:a aac -threads 1 \"" + AOut + "\"";
}

struct TCounts {
  int Video = -1;
  int Audio = -1;
  bool operator==(const TCounts& o) const { return Video == o.Video && Audio == o.Audio; }
};

TCounts CountFrames(const std::string& APath)
{
  auto count = [&](const char* AStream) {
    const std::string n =
        MediaFixtures::Probe(APath, "stream=nb_read_frames", {"-count_frames", "-select_streams", AStream});
    return n.empty() ? -1 : std::atoi(n.c_str());
  };
  return {count("v:0"), count("a:0")};
}

bool Readable(const std::string& APath)
{
  return MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", APath}) == 0;
}

constexpr const char* CRaised = "random handler failure";

// What a random place calls.
enum class TAction {
  Pause,
  Resume,
  Step,
  StopNoWait,
  StopWait,
  SendCommand,
  QueueCommand,
  RemoveTask,
  AddAndStart,
  Raise,
  RaiseOther,
  Count
};

struct TTaskRecord {
  TShape Shape = TShape::Fast;
  std::string Out;
  std::vector<TTerminateInfo> Ends;
  bool Raised = false;          // one of its handlers raised
  bool ProgressRaised = false;  // its OnProgress raised
  int ProgressAfterRaise = 0;
};

class EncoderRandomControl : public ::testing::Test, public TObject {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }

  // The frame counts of one task run alone, without any control.
  TCounts SingleRun(TShape AShape)
  {
    auto it = FReference.find(AShape);
    if (it != FReference.end()) return it->second;
    const std::string out = FDir + "/single-" + std::to_string(static_cast<int>(AShape)) + ".mp4";
    TQxEncoder e(nullptr);
    EXPECT_EQ(e.AddTask(TaskLine(AShape, out)), 0) << e.LastErrMsg();
    e.Start(0);
    const TCounts counts = CountFrames(out);
    EXPECT_GT(counts.Video, 0);
    EXPECT_GT(counts.Audio, 0);
    return FReference[AShape] = counts;
  }

  // ---- Random choices, one generator per thread ----

  std::mt19937& Rng()
  {
    thread_local std::mt19937 rng;
    thread_local unsigned seeded = 0;
    if (seeded != FRoundId) {
      seeded = FRoundId;
      rng.seed(FSeed * 7919u + FRoundId * 131u + static_cast<unsigned>(std::hash<std::thread::id>{}(
                                                       std::this_thread::get_id()) % 97u));
    }
    return rng;
  }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(Rng()) < p; }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Rng()); }

  // ---- The controls ----

  // One control call; refusals and calls on freed tasks raise the pack's
  // exception, which is an answer like any other here. A raising action
  // raises out of the handler that took it.
  void Call(TAction AAction, int ATaskIndex, bool AInHandler)
  {
    TQxEncoder* e = FEnc;
    const int tasks = static_cast<int>(FTasks.size());
    const int index = ATaskIndex >= 0 ? ATaskIndex : Pick(tasks);
    try {
      switch (AAction) {
        case TAction::Pause: e->Pause(); break;
        case TAction::Resume:
          if (!FGuiOnlyRelease || IsMainThread()) e->Resume();
          break;
        case TAction::Step: e->Step(); break;
        case TAction::StopNoWait:
          if (!FGuiOnlyRelease || IsMainThread()) e->Stop(false);
          break;
        case TAction::StopWait:
          if (!FGuiOnlyRelease || IsMainThread()) e->Stop(true);
          break;
        case TAction::SendCommand: e->SendFilterCommand(index, "volume", "volume", "0.8", 1); break;
        case TAction::QueueCommand: e->QueueFilterCommand(index, "hue", "h", "90", 1, 0.2); break;
        case TAction::RemoveTask: e->RemoveTask(EndedTask(index)); break;
        case TAction::AddAndStart:
          e->AddTask(TaskLine(TShape::Fast, FDir + "/refused.mp4"));
          e->Start(1);
          break;
        case TAction::Raise:
        case TAction::RaiseOther:
        case TAction::Count: break;
      }
    } catch (const Exception&) {
    }
    if (!AInHandler || (AAction != TAction::Raise && AAction != TAction::RaiseOther)) return;
    if (ATaskIndex >= 0) {
      std::lock_guard<std::mutex> l(FLock);
      FTasks[ATaskIndex].Raised = true;
    }
    if (AAction == TAction::Raise) throw Exception(CRaised);
    throw 42;
  }

  // A task that has ended, when there is one (refused all the same while
  // the encoder is working).
  int EndedTask(int AOtherwise)
  {
    std::lock_guard<std::mutex> l(FLock);
    for (size_t i = 0; i < FTasks.size(); ++i)
      if (!FTasks[i].Ends.empty()) return static_cast<int>(i);
    return AOtherwise;
  }

  TAction RandomAction(bool AInHandler)
  {
    const int kinds = static_cast<int>(TAction::Count) - (AInHandler ? 0 : 2);
    return static_cast<TAction>(Pick(kinds));
  }

  // A handler of task ATaskIndex: now and then a random control, raising
  // ones included where APermitRaise.
  void FromHandler(int ATaskIndex, double AChance, bool APermitRaise = true)
  {
    if (FRoundOver || ATaskIndex < 0 || !Chance(AChance)) return;
    TAction a = RandomAction(true);
    if (!APermitRaise && (a == TAction::Raise || a == TAction::RaiseOther)) return;
    // A raise is rarer than the other controls, or few tasks would finish.
    if ((a == TAction::Raise || a == TAction::RaiseOther) && !Chance(0.2)) return;
    Call(a, ATaskIndex, true);
  }

  void OnStart(TObject*, int ATaskIndex) { FromHandler(ATaskIndex, 0.3); }
  void OnProgress(TObject*, PProgressInfo AInfo)
  {
    const int i = AInfo->TaskIndex;
    if (i < 0 || i >= static_cast<int>(FTasks.size())) return;
    {
      std::lock_guard<std::mutex> l(FLock);
      if (FTasks[i].ProgressRaised) {
        ++FTasks[i].ProgressAfterRaise;
        return;
      }
    }
    if (FRoundOver || !Chance(0.1)) return;
    const TAction a = RandomAction(true);
    if (a == TAction::Raise || a == TAction::RaiseOther) {
      std::lock_guard<std::mutex> l(FLock);
      FTasks[i].ProgressRaised = true;
    }
    Call(a, i, true);
  }
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    {
      std::lock_guard<std::mutex> l(FLock);
      if (AInfo.TaskIndex >= 0 && AInfo.TaskIndex < static_cast<int>(FTasks.size()))
        FTasks[AInfo.TaskIndex].Ends.push_back(AInfo);
      else if (AInfo.TaskIndex != -1)
        FStray.push_back(AInfo.TaskIndex);
    }
    // Counted on the way out, also when the handler raises.
    struct TCountOut {
      std::atomic<int>* N;
      ~TCountOut()
      {
        if (N) ++*N;
      }
    } countOut{AInfo.TaskIndex == -1 ? &FFinals : nullptr};
    if (FRoundOver || !Chance(0.3)) return;
    const TAction a = RandomAction(true);
    // A raising OnTerminate does not fail its task: it only ends the handler.
    if (a == TAction::Raise) throw Exception(CRaised);
    if (a == TAction::RaiseOther) throw 42;
    Call(a, AInfo.TaskIndex, true);
  }
  void OnVideoHook(TObject*, PHookInfo AInfo) { FromHandler(AInfo->TaskIndex, 0.02); }
  void OnFrameHook(TObject*, PFrameHookInfo AInfo) { FromHandler(AInfo->TaskIndex, 0.02); }
  void OnAudioInputHook(TObject*, int ATaskIndex, int64_t, AVFrame*, int, int, int, AVSampleFormat)
  {
    FromHandler(ATaskIndex, 0.02);
  }
  // In a commanding round every output audio frame sends a filter command
  // to its own task, as a level meter driving a volume filter does.
  void OnAudioOutputHook(TObject*, int ATaskIndex, int64_t, AVFrame*, int, int, int, AVSampleFormat)
  {
    if (FCommandingHook && !FRoundOver) Call(TAction::SendCommand, ATaskIndex, true);
    FromHandler(ATaskIndex, 0.02);
  }

  void Attach(TQxEncoder& e)
  {
    e.SetOnStart(TStartEvent(this, &EncoderRandomControl::OnStart));
    e.SetOnProgress(TEncProgressEvent(this, &EncoderRandomControl::OnProgress));
    e.SetOnTerminate(TTerminateEvent(this, &EncoderRandomControl::OnTerminate));
    e.SetOnVideoInputHook(TEncVideoHookEvent(this, &EncoderRandomControl::OnVideoHook));
    e.SetOnVideoOutputHook(TEncVideoHookEvent(this, &EncoderRandomControl::OnVideoHook));
    e.SetOnFrameInputHook(TEncFrameHookEvent(this, &EncoderRandomControl::OnFrameHook));
    e.SetOnFrameOutputHook(TEncFrameHookEvent(this, &EncoderRandomControl::OnFrameHook));
    e.SetOnAudioInputHook(TEncAudioHookEvent(this, &EncoderRandomControl::OnAudioInputHook));
    e.SetOnAudioOutputHook(TEncAudioHookEvent(this, &EncoderRandomControl::OnAudioOutputHook));
  }

  // ---- The threads beside the GUI thread ----

  // A control call of the GUI thread is timed: one that has not returned
  // after a long while blocks the application, and is said; the tasks are
  // then resumed and stopped from here so that the round can end.
  void WatchGuiCall()
  {
    const int64_t since = FGuiCallSince.load();
    if (since == 0 || FGuiBlocked) return;
    if (TClock::now().time_since_epoch().count() - since < std::chrono::nanoseconds(std::chrono::seconds(15)).count())
      return;
    FGuiBlocked = true;
    ADD_FAILURE() << "seed " << FSeed << ": a control call on the GUI thread (action "
                  << static_cast<int>(FGuiCallAction.load()) << ") blocked for 15 s";
    FEnc->Resume();
    FEnc->Stop(false);
  }

  void Worker(bool AWatcher)
  {
    while (!FRoundOver) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + Pick(20)));
      if (AWatcher) WatchGuiCall();
      if (FRoundOver) break;
      if (FSequentialEnd && TClock::now() > FRoundDeadline && !FEndSent.exchange(true)) {
        FEnc->Resume();
        FEnc->Stop(false);
        continue;
      }
      if (Chance(0.3)) Call(RandomAction(false), -1, false);
    }
  }

  void GuiAction()
  {
    const TAction a = RandomAction(false);
    FGuiCallAction = a;
    FGuiCallSince = TClock::now().time_since_epoch().count();
    Call(a, -1, false);
    FGuiCallSince = 0;
  }

  // ---- One round: a few tasks started together, controlled until they end ----

  void RunRound(TClock::time_point ASeedEnd)
  {
    ++FRoundId;
    TQxEncoder& e = *FEnc;
    const int n = 2 + Pick(3);
    const int threads = Pick(4);   // 0: one after another inside Start
    e.SetTriggerEventInMainThread(Chance(0.5));
    e.SetAutoReleaseTask(Chance(0.5));
    e.SetProgressInterval(20 + Pick(100));
    FCommandingHook = Chance(0.5);
    FGuiOnlyRelease = threads > 0 && Chance(0.5);
    FTasks.assign(n, TTaskRecord{});
    FStray.clear();
    FFinals = 0;
    FGuiBlocked = false;
    FEndSent = false;
    FRoundOver = false;
    FSequentialEnd = threads == 0;
    for (int i = 0; i < n; ++i) {
      TTaskRecord& t = FTasks[i];
      t.Shape = CShapes[Pick(3)];
      t.Out = FDir + "/round" + std::to_string(FRoundId) + "-" + std::to_string(i) + ".mp4";
      TEventOptions hooks{Chance(0.3), FCommandingHook || Chance(0.3), Chance(0.3), Chance(0.3), Chance(0.2),
                          Chance(0.2)};
      ASSERT_EQ(e.AddTask(TaskLine(t.Shape, t.Out), &hooks), i) << e.LastErrMsg();
    }
    std::string what = "seed " + std::to_string(FSeed) + " round " + std::to_string(FRoundId) + " with " +
                       std::to_string(n) + " tasks, Start(" + std::to_string(threads) + ")" +
                       (FCommandingHook ? ", commanding hook" : "") +
                       (FGuiOnlyRelease ? ", resumed and stopped by GUI" : "");
    SCOPED_TRACE(what);
    std::fprintf(stderr, "random control: %s\n", what.c_str());
    FRoundDeadline = std::min(ASeedEnd, TClock::now() + std::chrono::milliseconds(700 + Pick(1500)));

    std::thread watcher([this] { Worker(true); });
    std::thread other([this] { Worker(false); });
    e.Start(threads);
    bool endSent = threads == 0;
    const bool ended = TestSupport::ServeOnceUntil(
        [&] { return FFinals > 0; },
        [&] {
          CheckSynchronize(Pick(5));
          if (!endSent && TClock::now() > FRoundDeadline) {
            endSent = true;
            e.Resume();
            e.Stop(false);
          }
          if (!endSent && Chance(0.2)) GuiAction();
        },
        std::chrono::seconds(60));
    FRoundOver = true;
    watcher.join();
    other.join();
    ASSERT_TRUE(ended) << "no final OnTerminate";
    EXPECT_TRUE(e.Terminated());
    CheckEnds();
    // Outputs are judged once their tasks are freed: an output that got
    // nothing goes with its task.
    e.ClearTasks();
    CheckOutputs();
  }

  void CheckEnds()
  {
    std::lock_guard<std::mutex> l(FLock);
    EXPECT_TRUE(FStray.empty()) << "an end with an unknown task index";
    for (size_t i = 0; i < FTasks.size(); ++i) {
      const TTaskRecord& t = FTasks[i];
      SCOPED_TRACE("task " + std::to_string(i) + " " + t.Out);
      ASSERT_EQ(t.Ends.size(), 1u) << "each task ends once";
      const TTerminateInfo& end = t.Ends[0];
      EXPECT_EQ(t.ProgressAfterRaise, 0) << "OnProgress came again after it raised";
      if (end.Exception) {
        EXPECT_TRUE(t.Raised) << "a failure that no handler caused: " << end.ExceptionMsg;
      }
    }
  }

  void CheckOutputs()
  {
    std::lock_guard<std::mutex> l(FLock);
    for (size_t i = 0; i < FTasks.size(); ++i) {
      const TTaskRecord& t = FTasks[i];
      SCOPED_TRACE("task " + std::to_string(i) + " " + t.Out);
      if (t.Ends.size() != 1) continue;
      if (t.Ends[0].Finished && !t.Ends[0].Exception) {
        EXPECT_EQ(CountFrames(t.Out), SingleRun(t.Shape)) << "a finished task's output differs from a single run";
      } else if (std::filesystem::exists(t.Out)) {
        EXPECT_TRUE(Readable(t.Out)) << "a stopped or failed task left an unreadable output";
      }
    }
  }

  void RunSeed(unsigned ASeed, std::chrono::seconds APerSeed)
  {
    FSeed = ASeed;
    FDir = MediaFixtures::TempDir("random-control-" + std::to_string(ASeed));
    FEnc = new TQxEncoder(nullptr);
    Attach(*FEnc);
    const TClock::time_point end = TClock::now() + APerSeed;
    while (TClock::now() < end && !HasFailure()) RunRound(end);
    delete FEnc;
    FEnc = nullptr;
    if (HasFailure())
      std::fprintf(stderr, "random control: failed with seed %u (MEDIORA_STRESS_SEED=%u)\n", ASeed, ASeed);
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }

  std::map<TShape, TCounts> FReference;
  TQxEncoder* FEnc = nullptr;
  unsigned FSeed = 0;
  std::atomic<unsigned> FRoundId{0};
  std::string FDir;
  std::mutex FLock;
  std::vector<TTaskRecord> FTasks;   // its size fixed during a round
  std::vector<int> FStray;
  std::atomic<int> FFinals{0};
  std::atomic<bool> FRoundOver{true};
  std::atomic<bool> FCommandingHook{false};
  // Rounds where only the GUI thread resumes and stops, as where the user's
  // buttons do: a call that holds the GUI thread then holds the tasks too.
  std::atomic<bool> FGuiOnlyRelease{false};
  std::atomic<bool> FSequentialEnd{false};
  std::atomic<bool> FEndSent{false};
  std::atomic<bool> FGuiBlocked{false};
  std::atomic<int64_t> FGuiCallSince{0};
  std::atomic<TAction> FGuiCallAction{TAction::Pause};
  TClock::time_point FRoundDeadline;
};

// Named after its file, so that `make stress` (ctest -R random_control)
// finds it.
using encoder_random_control = EncoderRandomControl;

TEST_F(encoder_random_control, EndsEveryTaskSoundly)
{
  const TStressPlan plan = Plan();
  const auto limit = std::chrono::seconds(plan.Seeds.size() * (plan.PerSeed.count() * 3 + 120) + 120);
  TestSupport::TWatchdog watchdog(limit, "random control (the last seed printed above)");
  // The references first, outside the seeds' time.
  FDir = MediaFixtures::TempDir("random-control-single");
  for (TShape s : CShapes) SingleRun(s);
  for (unsigned seed : plan.Seeds) {
    RunSeed(seed, plan.PerSeed);
    if (HasFailure()) break;
  }
}

} // namespace
} // namespace Mediora
