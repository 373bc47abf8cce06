// Every control called from inside every event handler: the usual "play the
// next file at the end" and its relatives. Each case opens a file, makes the
// event happen, calls the control once from its handler, and then checks
// that the control came back and that the player still opens and plays.
// GUI-thread events run with both delivery settings (the hidden window and
// the synchronisation queue); the hooks and the render event run on the
// player's own threads, where a control that would wait for those threads
// must either not wait or refuse with an exception.
#include "Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>

#include "PlayerTestSupport.h"
#include "Runtime/QxSysUtils.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

enum class TTrigger {
  FileOpen,        // OnFileOpen of a synchronous Open
  FileOpenAsync,   // OnFileOpen of a TryOpen
  StatePlay,
  StatePause,
  StateResume,
  StateStep,
  StateEnd,
  StateStop,
  Position,
  FrameHook,     // video thread
  VideoRender,   // play thread
};

enum class TControl { Open, TryOpen, SeekWait, SeekNoWait, Pause, Resume, StopWait, StopNoWait };

const char* TriggerName(TTrigger t)
{
  switch (t) {
    case TTrigger::FileOpen: return "FileOpen";
    case TTrigger::FileOpenAsync: return "FileOpenAsync";
    case TTrigger::StatePlay: return "StatePlay";
    case TTrigger::StatePause: return "StatePause";
    case TTrigger::StateResume: return "StateResume";
    case TTrigger::StateStep: return "StateStep";
    case TTrigger::StateEnd: return "StateEnd";
    case TTrigger::StateStop: return "StateStop";
    case TTrigger::Position: return "Position";
    case TTrigger::FrameHook: return "FrameHook";
    case TTrigger::VideoRender: return "VideoRender";
  }
  return "?";
}

const char* ControlName(TControl c)
{
  switch (c) {
    case TControl::Open: return "Open";
    case TControl::TryOpen: return "TryOpen";
    case TControl::SeekWait: return "SeekWait";
    case TControl::SeekNoWait: return "SeekNoWait";
    case TControl::Pause: return "Pause";
    case TControl::Resume: return "Resume";
    case TControl::StopWait: return "StopWait";
    case TControl::StopNoWait: return "StopNoWait";
  }
  return "?";
}

bool OnPlayerThread(TTrigger t) { return t == TTrigger::FrameHook || t == TTrigger::VideoRender; }

// Serves what the player hands to the GUI thread: the synchronisation queue
// and the messages sent and posted to its hidden window.
void Pump()
{
  MyProcessMessages();
  CheckSynchronize(5);
}

template <typename Pred>
bool PumpUntil(Pred ADone, std::chrono::milliseconds ALimit = 15s)
{
  return TestSupport::ServeOnceUntil(ADone, Pump, ALimit);
}

using TParam = std::tuple<TTrigger, TControl, bool>;

class HandlerControlsTest : public ::testing::TestWithParam<TParam> {
protected:
  void SetUp() override
  {
    std::tie(FTrigger, FControl, FMessages) = GetParam();
    FFile = AVFile(1);
    FNext = AVFile(2);
    FPlayer = std::make_unique<TQxPlayer>(nullptr);
    FPlayer->SetVideoDriver("dummy");
    FPlayer->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
    FPlayer->SetUseWindowsMessages(FMessages);
    FPlayer->SetFrameHook(true);
    FPlayer->SetOnFileOpen(TFileOpenEvent([this](TObject*, int64_t, int, int, int&, int&) {
      if (FTrigger == TTrigger::FileOpen || FTrigger == TTrigger::FileOpenAsync) Fire();
    }));
    FPlayer->SetOnState(TPlayStateEvent([this](TObject*, TPlayState s) {
      FLastState = s;
      if (s == TPlayState::psPlay) FPlaying = true;
      if (s == TPlayState::psStop) FStopped = true;
      if (Wanted(s)) Fire();
    }));
    FPlayer->SetOnPosition(TPositionEvent([this](TObject*, int64_t) {
      FPositions += 1;
      if (FTrigger == TTrigger::Position) Fire();
    }));
    FPlayer->SetOnFrameHook(TFrameHookEvent([this](TObject*, TAVPicture*, AVPixelFormat, int, int, int64_t) {
      if (FTrigger == TTrigger::FrameHook) Fire();
    }));
    FPlayer->SetOnVideoRender(TNotifyEvent([this](TObject*) {
      if (FTrigger == TTrigger::VideoRender) Fire();
    }));
  }
  void TearDown() override
  {
    // The handlers refer to this fixture.
    FArmed = false;
    FPlayer.reset();
  }

  bool Wanted(TPlayState s) const
  {
    switch (FTrigger) {
      case TTrigger::StatePlay: return s == TPlayState::psPlay;
      case TTrigger::StatePause: return s == TPlayState::psPause;
      case TTrigger::StateResume: return s == TPlayState::psResume;
      case TTrigger::StateStep: return s == TPlayState::psStep;
      case TTrigger::StateEnd: return s == TPlayState::psEnd;
      case TTrigger::StateStop: return s == TPlayState::psStop;
      default: return false;
    }
  }

  // Runs the control once, from the first handler call while armed.
  void Fire()
  {
    if (!FArmed.load() || FFired.exchange(true)) return;
    FHandlerOnGUI = IsMainThread();
    try {
      switch (FControl) {
        case TControl::Open: FOpenResult = FPlayer->Open(FNext, 0, "") ? 1 : 0; break;
        case TControl::TryOpen:
          FPlaying = false;
          FPlayer->TryOpen(FNext, 0, "");
          break;
        case TControl::SeekWait: FPlayer->Seek(int64_t{0}, TSeekFlags{}, true); break;
        case TControl::SeekNoWait: FPlayer->Seek(int64_t{0}, TSeekFlags{}, false); break;
        case TControl::Pause: FPlayer->Pause(); break;
        case TControl::Resume: FPlayer->Resume(); break;
        case TControl::StopWait: FPlayer->Stop(true); break;
        case TControl::StopNoWait: FPlayer->Stop(false); break;
      }
    } catch (const std::exception& e) {
      FRefusal = e.what();
      FRefused = true;
    }
    FReturned = true;
  }

  // Opens the first file and makes the event happen.
  void Provoke()
  {
    FArmed = FTrigger == TTrigger::FileOpen || FTrigger == TTrigger::FileOpenAsync || FTrigger == TTrigger::StatePlay;
    if (FTrigger == TTrigger::FileOpenAsync) {
      FPlayer->TryOpen(FFile, 0, "");
    } else {
      ASSERT_TRUE(FPlayer->Open(FFile, 0, "")) << FPlayer->LastErrMsg();
    }
    if (FArmed) return;
    ASSERT_TRUE(PumpUntil([&] { return FPlaying.load() && FPositions.load() > 0; }));
    FArmed = true;
    switch (FTrigger) {
      case TTrigger::StatePause: FPlayer->Pause(); break;
      case TTrigger::StateResume:
        FPlayer->Pause();
        FPlayer->Resume();
        break;
      case TTrigger::StateStep: FPlayer->StepToNextFrame(); break;
      case TTrigger::StateStop: FPlayer->Stop(false); break;
      default: break;   // the end, positions, the hooks: they come by themselves
    }
  }

  // Nothing waits any more, and the player opens and plays the next file.
  void CheckUsable()
  {
    FArmed = false;
    FPlaying = false;
    FPositions = 0;
    ASSERT_TRUE(FPlayer->Open(FNext, 0, "")) << FPlayer->LastErrMsg();
    EXPECT_TRUE(PumpUntil([&] { return FPlaying.load() && FPositions.load() > 0; }));
    FPlayer->Stop(true);
    EXPECT_TRUE(FPlayer->Paused()) << "nothing open after Stop(true)";
  }

  TTrigger FTrigger{};
  TControl FControl{};
  bool FMessages = true;
  std::string FFile, FNext;
  std::unique_ptr<TQxPlayer> FPlayer;
  std::atomic<bool> FArmed{false};
  std::atomic<bool> FFired{false};
  std::atomic<bool> FReturned{false};
  std::atomic<bool> FRefused{false};
  std::atomic<bool> FHandlerOnGUI{false};
  std::atomic<int> FOpenResult{-1};
  std::string FRefusal;
  std::atomic<bool> FPlaying{false};
  std::atomic<bool> FStopped{false};
  std::atomic<int> FPositions{0};
  std::atomic<TPlayState> FLastState{TPlayState::psStop};
};

TEST_P(HandlerControlsTest, ControlReturnsAndThePlayerStaysUsable)
{
  TestSupport::TWatchdog watchdog(120s, "handler control case");
  Provoke();
  ASSERT_TRUE(PumpUntil([&] { return FReturned.load(); })) << "the control did not come back from the handler";
  if (OnPlayerThread(FTrigger)) {
    EXPECT_FALSE(FHandlerOnGUI.load());
    // Opening from the player's own threads is refused, clearly.
    if (FRefused) {
      EXPECT_FALSE(FRefusal.empty());
    }
  } else {
    EXPECT_TRUE(FHandlerOnGUI.load());
    EXPECT_FALSE(FRefused.load()) << FRefusal;
    if (FControl == TControl::Open) {
      EXPECT_EQ(FOpenResult.load(), 1) << FPlayer->LastErrMsg();
    }
  }
  // An asynchronous open from the handler plays the next file.
  if (FControl == TControl::TryOpen && !FRefused) {
    ASSERT_TRUE(PumpUntil([&] { return FPlaying.load(); })) << FPlayer->LastErrMsg();
    EXPECT_EQ(FPlayer->FileName(), FNext) << FPlayer->LastErrMsg();
  }
  CheckUsable();
}

std::string CaseName(const ::testing::TestParamInfo<TParam>& info)
{
  return std::string(TriggerName(std::get<0>(info.param))) + "_" + ControlName(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_Messages" : "_Synchronize");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::FileOpen, TTrigger::FileOpenAsync, TTrigger::StatePlay,
                                         TTrigger::StatePause, TTrigger::StateResume, TTrigger::StateStep,
                                         TTrigger::StateEnd, TTrigger::StateStop, TTrigger::Position,
                                         TTrigger::FrameHook, TTrigger::VideoRender),
                       ::testing::Values(TControl::Open, TControl::TryOpen, TControl::SeekWait, TControl::SeekNoWait,
                                         TControl::Pause, TControl::Resume, TControl::StopWait,
                                         TControl::StopNoWait),
                       ::testing::Bool()),
    CaseName);

} // namespace
