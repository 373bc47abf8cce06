// Every control called from inside every event handler: the usual "play the
// next file at the end", "skip a file that fails to open" and their
// relatives. Each case opens a file, makes the event happen, calls the
// control once from its handler, and then checks that the control came back
// and that the player still opens and plays. GUI-thread events run with both
// delivery settings (the hidden window and the synchronisation queue), the
// state and position events also on the event thread; the hooks and the
// render event run on the player's own threads, where a control that would
// wait for those threads must either not wait or refuse with an exception.
//
// A control that has nothing to wait for before the handler returns comes
// back at once: the rows time it against a bound well below the time limits
// of the player's waits (250 ms and more).
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <tuple>

#include "PlayerTestSupport.h"
#include "Mediora/Runtime/QxSysUtils.h"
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
  VideoHook,     // video thread
  AudioHook,     // SDL's audio callback, under the device's lock
  Error,         // video thread: the video filters do not build
  OpenFailed,        // OnOpenFailed of a synchronous Open of a file that does not open
  OpenFailedAsync,   // the same for a TryOpen
  BeforeFind,        // OnBeforeFindStreamInfo of a synchronous Open
  BeforeFindAsync,   // the same for a TryOpen
};

// How the state and position events come.
enum class TDelivery { Messages, Synchronize, EventThread };

// Free: the handler frees the player.
enum class TControl { Open, TryOpen, SeekWait, SeekNoWait, Pause, Resume, StopWait, StopNoWait, Free };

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
    case TTrigger::VideoHook: return "VideoHook";
    case TTrigger::AudioHook: return "AudioHook";
    case TTrigger::Error: return "Error";
    case TTrigger::OpenFailed: return "OpenFailed";
    case TTrigger::OpenFailedAsync: return "OpenFailedAsync";
    case TTrigger::BeforeFind: return "BeforeFind";
    case TTrigger::BeforeFindAsync: return "BeforeFindAsync";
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
    case TControl::Free: return "Free";
  }
  return "?";
}

const char* DeliveryName(TDelivery d)
{
  switch (d) {
    case TDelivery::Messages: return "Messages";
    case TDelivery::Synchronize: return "Synchronize";
    case TDelivery::EventThread: return "EventThread";
  }
  return "?";
}

bool OnPlayerThread(TTrigger t)
{
  return t == TTrigger::FrameHook || t == TTrigger::VideoRender || t == TTrigger::VideoHook ||
         t == TTrigger::AudioHook || t == TTrigger::Error;
}

bool OpenEvent(TTrigger t)
{
  return t == TTrigger::OpenFailed || t == TTrigger::OpenFailedAsync || t == TTrigger::BeforeFind ||
         t == TTrigger::BeforeFindAsync;
}

bool FileOpenEvent(TTrigger t) { return t == TTrigger::FileOpen || t == TTrigger::FileOpenAsync; }

// The controls that never have to wait for anything inside a handler, and,
// inside OnFileOpen and the open events, the waiting seek too: there the
// play thread does not run yet, or nothing is open.
bool ReturnsAtOnce(TTrigger t, TControl c)
{
  switch (c) {
    case TControl::SeekNoWait:
    case TControl::Pause:
    case TControl::Resume:
    case TControl::StopNoWait: return !OnPlayerThread(t);
    case TControl::SeekWait: return FileOpenEvent(t) || OpenEvent(t);
    default: return false;
  }
}

constexpr auto kAtOnce = std::chrono::milliseconds(200);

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

using TParam = std::tuple<TTrigger, TControl, TDelivery>;

class HandlerControlsTest : public ::testing::TestWithParam<TParam> {
protected:
  void SetUp() override
  {
    std::tie(FTrigger, FControl, FDelivery) = GetParam();
    FFile = AVFile(1);
    FNext = AVFile(2);
    if (FTrigger == TTrigger::OpenFailed || FTrigger == TTrigger::OpenFailedAsync)
      FFile = MediaFixtures::MediaDir() + "/no-such-file.mp4";
    // Long enough that the packets behind a seek do not reach the end of the
    // input at once: a seek waits for its first picture.
    if (FileOpenEvent(FTrigger)) FFile = AVFile(5);
    FPlayer = std::make_unique<TQxPlayer>(nullptr);
    FPlayer->SetVideoDriver("dummy");
    FPlayer->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
    FPlayer->SetUseWindowsMessages(FDelivery == TDelivery::Messages);
    FPlayer->SetTriggerEventInMainThread(FDelivery != TDelivery::EventThread);
    FPlayer->SetFrameHook(true);
    FPlayer->SetVideoHook(FTrigger == TTrigger::VideoHook);
    FPlayer->SetAudioHook(FTrigger == TTrigger::AudioHook);
    if (FTrigger == TTrigger::Error) FPlayer->SetVideoFilters("no_such_filter");
    FPlayer->SetOnFileOpen(TFileOpenEvent([this](TObject*, int64_t, int, int, int&, int&) {
      if (FileOpenEvent(FTrigger)) Fire();
    }));
    FPlayer->SetOnOpenFailed(TNotifyEvent([this](TObject*) {
      if (FTrigger == TTrigger::OpenFailed || FTrigger == TTrigger::OpenFailedAsync) Fire();
    }));
    FPlayer->SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([this](TObject*, AVFormatContext*) {
      if (FTrigger == TTrigger::BeforeFind || FTrigger == TTrigger::BeforeFindAsync) Fire();
    }));
    FPlayer->SetOnState(TPlayStateEvent([this](TObject*, TPlayState s) {
      if (FFreed) FLateEvent = true;
      FLastState = s;
      if (s == TPlayState::psPlay) FPlaying = true;
      if (s == TPlayState::psStop) FStopped = true;
      if (Wanted(s)) Fire();
    }));
    FPlayer->SetOnPosition(TPositionEvent([this](TObject*, int64_t) {
      if (FFreed) FLateEvent = true;
      FPositions += 1;
      if (FTrigger == TTrigger::Position) Fire();
    }));
    FPlayer->SetOnFrameHook(TFrameHookEvent([this](TObject*, TAVPicture*, AVPixelFormat, int, int, int64_t) {
      if (FTrigger == TTrigger::FrameHook) Fire();
    }));
    FPlayer->SetOnVideoRender(TNotifyEvent([this](TObject*) {
      if (FTrigger == TTrigger::VideoRender) Fire();
    }));
    FPlayer->SetOnVideoHook(TVideoHookEvent([this](TObject*, TBitmap*, int64_t, bool&) {
      if (FTrigger == TTrigger::VideoHook) Fire();
    }));
    FPlayer->SetOnAudioHook(TAudioHookEvent([this](TObject*, int64_t, uint8_t*, int, int, int) {
      if (FTrigger == TTrigger::AudioHook) Fire();
    }));
    FPlayer->SetOnError(TErrorNotifyEvent([this](TObject*, TErrorType, const std::string&) {
      if (FTrigger == TTrigger::Error) Fire();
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
    if (FFreed) FLateEvent = true;
    if (!FArmed.load() || FFired.exchange(true)) return;
    FHandlerOnGUI = IsMainThread();
    const auto start = std::chrono::steady_clock::now();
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
        case TControl::Free:
          // A delivery under way may still end while the destructor waits
          // for the player's threads; from its return on, none may come.
          delete FPlayer.release();
          FFreed = true;
          break;
      }
    } catch (const std::exception& e) {
      FRefusal = e.what();
      FRefused = true;
    }
    FControlTime = std::chrono::steady_clock::now() - start;
    FReturned = true;
  }

  // Opens the first file and makes the event happen.
  void Provoke()
  {
    FArmed = FileOpenEvent(FTrigger) || OpenEvent(FTrigger) || FTrigger == TTrigger::StatePlay ||
             FTrigger == TTrigger::Error;
    // The filters fail on the video thread while a synchronous open may
    // still be under way on this one.
    if (FTrigger == TTrigger::FileOpenAsync || FTrigger == TTrigger::OpenFailedAsync ||
        FTrigger == TTrigger::BeforeFindAsync || FTrigger == TTrigger::Error) {
      FPlayer->TryOpen(FFile, 0, "");
    } else if (OpenEvent(FTrigger)) {
      // Fails, or gives way to what the handler does.
      FPlayer->Open(FFile, 0, "");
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
  TDelivery FDelivery = TDelivery::Messages;
  std::chrono::steady_clock::duration FControlTime{};
  std::string FFile, FNext;
  std::unique_ptr<TQxPlayer> FPlayer;
  std::atomic<bool> FArmed{false};
  std::atomic<bool> FFired{false};
  std::atomic<bool> FFreed{false};
  std::atomic<bool> FLateEvent{false};   // an event after the player was freed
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
  if (FControl == TControl::Free) {
    // Its threads are gone and nothing more comes (the sanitizer watches
    // what the raising code touches on its way back).
    PumpUntil([] { return false; }, 500ms);
    EXPECT_FALSE(FLateEvent.load()) << "an event came after the player was freed";
    EXPECT_EQ(FPlayer, nullptr);
    // Its device closes after the callback has returned, with SDL kept
    // for it meanwhile: a new player opens and plays.
    if (FTrigger == TTrigger::AudioHook) {
      FFreed = false;
      SetUp();
      CheckUsable();
    }
    return;
  }
  if (ReturnsAtOnce(FTrigger, FControl)) {
    EXPECT_LT(FControlTime, kAtOnce) << "the control waited "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(FControlTime).count()
                                     << " ms inside the handler";
  }
  if (OnPlayerThread(FTrigger) || FDelivery == TDelivery::EventThread) {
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
  return std::string(TriggerName(std::get<0>(info.param))) + "_" + ControlName(std::get<1>(info.param)) + "_" +
         DeliveryName(std::get<2>(info.param));
}

const auto kAllControls = ::testing::Values(TControl::Open, TControl::TryOpen, TControl::SeekWait, TControl::SeekNoWait,
                                            TControl::Pause, TControl::Resume, TControl::StopWait,
                                            TControl::StopNoWait);

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::FileOpen, TTrigger::FileOpenAsync, TTrigger::StatePlay,
                                         TTrigger::StatePause, TTrigger::StateResume, TTrigger::StateStep,
                                         TTrigger::StateEnd, TTrigger::StateStop, TTrigger::Position,
                                         TTrigger::FrameHook, TTrigger::VideoRender),
                       kAllControls, ::testing::Values(TDelivery::Messages, TDelivery::Synchronize)),
    CaseName);

// The state and position events delivered on the event thread.
INSTANTIATE_TEST_SUITE_P(
    EventThread, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::StatePlay, TTrigger::StatePause, TTrigger::StateResume,
                                         TTrigger::StateStep, TTrigger::StateEnd, TTrigger::StateStop,
                                         TTrigger::Position),
                       kAllControls, ::testing::Values(TDelivery::EventThread)),
    CaseName);

// Freeing the player inside its handlers on the GUI thread, the event
// thread and its own threads.
INSTANTIATE_TEST_SUITE_P(
    FreeInStateEvents, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::StatePlay, TTrigger::StatePause, TTrigger::StateResume,
                                         TTrigger::StateStep, TTrigger::StateEnd, TTrigger::StateStop,
                                         TTrigger::Position),
                       ::testing::Values(TControl::Free),
                       ::testing::Values(TDelivery::Messages, TDelivery::Synchronize, TDelivery::EventThread)),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    FreeOnPlayerThreads, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::FrameHook, TTrigger::VideoHook, TTrigger::AudioHook,
                                         TTrigger::VideoRender, TTrigger::Error),
                       ::testing::Values(TControl::Free),
                       ::testing::Values(TDelivery::Messages, TDelivery::Synchronize, TDelivery::EventThread)),
    CaseName);

// With the open's events not delivered on the GUI thread, OnFileOpen of a
// TryOpen comes on the read thread and OnOpenFailed of a TryOpen on the
// fail thread.
INSTANTIATE_TEST_SUITE_P(
    FreeInOpenEvents, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::FileOpen, TTrigger::FileOpenAsync, TTrigger::OpenFailed,
                                         TTrigger::OpenFailedAsync),
                       ::testing::Values(TControl::Free),
                       ::testing::Values(TDelivery::Messages, TDelivery::Synchronize, TDelivery::EventThread)),
    CaseName);

// OnBeforeFindStreamInfo on the GUI thread, or on the read thread while
// the open's events are not delivered there.
INSTANTIATE_TEST_SUITE_P(
    FreeBeforeFind, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::BeforeFind, TTrigger::BeforeFindAsync),
                       ::testing::Values(TControl::Free),
                       ::testing::Values(TDelivery::Messages, TDelivery::Synchronize, TDelivery::EventThread)),
    CaseName);

// The open's own events come through the synchronisation queue, whatever
// the position and state events do.
INSTANTIATE_TEST_SUITE_P(
    OpenEvents, HandlerControlsTest,
    ::testing::Combine(::testing::Values(TTrigger::OpenFailed, TTrigger::OpenFailedAsync, TTrigger::BeforeFind,
                                         TTrigger::BeforeFindAsync),
                       kAllControls, ::testing::Values(TDelivery::Synchronize)),
    CaseName);

// A video hook's bitmap rows are fetched on the GUI thread, also for the
// first picture, which a synchronous Open waits for: the open serves the GUI
// thread meanwhile and comes back at once (it used to wait out the first
// picture's time limit of 10 s).
class VideoHookOpenTest : public ::testing::TestWithParam<TDelivery> {};

TEST_P(VideoHookOpenTest, ASynchronousOpenWithAVideoHookReturnsPromptly)
{
  TestSupport::TWatchdog watchdog(60s, "open with a video hook");
  std::atomic<int> hooked{0};
  std::atomic<bool> playing{false};
  TQxPlayer player(nullptr);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  player.SetUseWindowsMessages(GetParam() == TDelivery::Messages);
  player.SetTriggerEventInMainThread(GetParam() != TDelivery::EventThread);
  player.SetVideoHook(true);
  player.SetOnVideoHook(TVideoHookEvent([&](TObject*, TBitmap* ABitmap, int64_t, bool&) {
    if (ABitmap && ABitmap->Width() > 0) hooked += 1;
  }));
  player.SetOnState(TPlayStateEvent([&](TObject*, TPlayState s) {
    if (s == TPlayState::psPlay) playing = true;
  }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(player.Open(AVFile(2), 0, "")) << player.LastErrMsg();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s) << "Open took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_TRUE(PumpUntil([&] { return hooked.load() > 0 && playing.load(); }))
      << "hook calls " << hooked.load() << ", playing " << playing.load();
  player.Stop(true);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, VideoHookOpenTest,
                         ::testing::Values(TDelivery::Messages, TDelivery::Synchronize, TDelivery::EventThread),
                         [](const auto& info) { return std::string(DeliveryName(info.param)); });

} // namespace
