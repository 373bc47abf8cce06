// A seeded random sequence of the player's public calls, as applications
// make them: opens (waiting and not) of files of several kinds, seeks in
// each mode, pause, resume, steps both ways, speed, stream switches, stops
// (waiting and not), free and create, from the GUI thread and from inside
// the player's handlers, in the delivery mode the seed chooses. Under a
// watchdog, it checks that nothing hangs, that no event comes after a free,
// that the process never holds more than one input's threads, and that a
// player that plays a video shows a picture.
//
// A few fixed seeds run briefly by default; MEDIORA_STRESS_SEEDS=<n> runs
// seeds 1..n, MEDIORA_STRESS_SEED=<n> that one seed, and
// MEDIORA_STRESS_SECONDS the seconds of calls per seed.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "InputThreadCount.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

int EnvInt(const char* AName, int ADefault)
{
  const char* v = std::getenv(AName);
  return v && *v ? std::atoi(v) : ADefault;
}

std::vector<int> Seeds()
{
  if (const int one = EnvInt("MEDIORA_STRESS_SEED", 0); one > 0) return {one};
  std::vector<int> seeds;
  for (int i = 1; i <= EnvInt("MEDIORA_STRESS_SEEDS", 6); ++i) seeds.push_back(i);
  return seeds;
}

} // namespace

namespace {

void Pump()
{
  MyProcessMessages();
  CheckSynchronize(5);
}

template <typename Pred>
bool PumpUntil(Pred ADone, std::chrono::milliseconds ALimit)
{
  return TestSupport::ServeOnceUntil(ADone, Pump, ALimit);
}

enum class TDelivery { Messages, Synchronize, EventThread };

class PlayerRandomControlTest : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override
  {
    CountInputThreads();
    FSeed = GetParam();
    FRandom.seed(static_cast<unsigned>(FSeed));
    FDelivery = static_cast<TDelivery>(FSeed % 3);
    FMedia = {AVFile(3), SineWav(2, 440), TwoAudioFile(3), MediaFixtures::MediaDir() + "/no-such-file.mp4"};
  }
  void TearDown() override
  {
    FHandlersActive = false;
    FPlayer.reset();
  }

  int Pick(int AFrom, int ATo) { return std::uniform_int_distribution<int>(AFrom, ATo)(FRandom); }

  void Create()
  {
    FGeneration += 1;
    const int generation = FGeneration;
    FPlayer = std::make_unique<TQxPlayer>(nullptr);
    FPlayer->SetVideoDriver("dummy");
    FPlayer->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
    FPlayer->SetUseWindowsMessages(FDelivery == TDelivery::Messages);
    FPlayer->SetTriggerEventInMainThread(FDelivery != TDelivery::EventThread);
    auto event = [this, generation] {
      if (generation != FGeneration.load()) FLateEvent = true;
    };
    FPlayer->SetOnState(TPlayStateEvent([this, event](TObject*, TPlayState s) {
      event();
      if (s == TPlayState::psPlay) FPlayed = true;
      MaybeAct(true);
    }));
    FPlayer->SetOnPosition(TPositionEvent([this, event](TObject*, int64_t) {
      event();
      MaybeAct(false);
    }));
    FPlayer->SetOnFileOpen(TFileOpenEvent([this, event](TObject*, int64_t, int AWidth, int, int&, int&) {
      event();
      FTryPending = false;
      FOpenedVideo = AWidth > 0;
      MaybeAct(true);
    }));
    FPlayer->SetOnOpenFailed(TNotifyEvent([this, event](TObject*) {
      event();
      FTryPending = false;
      MaybeAct(true);
    }));
    FPlayer->SetOnVideoRender(TNotifyEvent([this, event](TObject*) {
      event();
      FRendered += 1;
    }));
  }

  void Free()
  {
    TQxPlayer* p = FPlayer.release();
    delete p;
    // From the return of the destructor on, no event of that player comes.
    FGeneration += 1;
  }

  // One random call. From inside a handler only now and then, and never
  // from a handler inside a call made by a handler.
  void MaybeAct(bool AGUIEvent)
  {
    if (!FHandlersActive.load() || FDepth > 0) return;
    // The event thread and the GUI thread do not call into the player at
    // the same moment from this suite: the one the driver is not on waits.
    if (!IsMainThread() || !AGUIEvent || Pick(0, 19) != 0) return;
    FDepth += 1;
    Act(true);
    FDepth -= 1;
  }

  void Act(bool AInHandler)
  {
    if (!FPlayer) {
      Create();
      return;
    }
    TQxPlayer& p = *FPlayer;
    const std::string& m = FMedia[Pick(0, static_cast<int>(FMedia.size()) - 1)];
    static const TSeekFlag kFlags[] = {TSeekFlag::sfBackward, TSeekFlag::sfAny, TSeekFlag::sfFrame};
    TSeekFlags flags;
    for (TSeekFlag f : kFlags)
      if (Pick(0, 2) == 0) flags += f;
    const bool wait = Pick(0, 1) == 0;
    const int action = Pick(0, AInHandler ? 12 : 13);
    // A handler of another event does not free the player while a TryOpen
    // is on its way: the destructor leaves an open whose handlers may run
    // on this stack to that open.
    if (action == 12 && AInHandler && (FInCall || FTryPending.load())) return;
    struct TInCall {
      bool& Flag;
      bool Was;
      ~TInCall() { Flag = Was; }
    } inCall{FInCall, std::exchange(FInCall, true)};
    FTrace += (AInHandler ? " h" : " ") + std::to_string(action);
    switch (action) {
      case 0:
        p.Open(m, 0, "");
        FTryPending = false;
        break;
      case 1:
        FTryPending = true;
        p.TryOpen(m, 0, "");
        break;
      case 2: p.Seek(int64_t{Pick(0, 3000)} * 1000, flags, wait); break;
      case 3: p.Seek(Pick(-20, 20) / 10.0, flags, wait); break;
      case 4: p.Seek(-0.04, TSeekFlags{TSeekFlag::sfBackward}, wait); break;
      case 5: p.Pause(); break;
      case 6: p.Resume(); break;
      case 7: p.StepToNextFrame(); break;
      case 8: p.SetPlaybackSpeed(Pick(1, 4) * 0.5); break;
      case 9: p.SetAudioStreamIndex(Pick(-1, 3)); break;
      case 10: p.Stop(true); break;
      case 11: p.Stop(false); break;
      case 12:
        // A handler's free ends the delivery under way: the player goes.
        Free();
        if (!AInHandler) Create();
        break;
      default: PumpUntil([] { return false; }, std::chrono::milliseconds(Pick(0, 300))); break;
    }
  }

  // The process holds the threads of one input at most.
  void CheckOneInput()
  {

    EXPECT_LE(GLive.Read.load(), 1) << "seed " << FSeed << ", calls" << FTrace;
    EXPECT_LE(GLive.Video.load(), 1) << "seed " << FSeed << ", calls" << FTrace;
    EXPECT_LE(GLive.Audio.load(), 1) << "seed " << FSeed << ", calls" << FTrace;
  }

  // A player that has said psPlay for a video shows a picture while it
  // plays on.
  void CheckPicture()
  {
    if (!FPlayed.exchange(false) || !FPlayer || !FOpenedVideo.load()) return;
    FHandlersActive = false;
    const int before = FRendered.load();
    const bool shown = PumpUntil(
        [&] {
          const TPlayState s = FPlayer->PlayState();
          return FRendered.load() > before || FPlayer->Paused() ||
                 (s != TPlayState::psPlay && s != TPlayState::psResume);
        },
        10s);
    EXPECT_TRUE(shown) << "seed " << FSeed << ": playing " << FPlayer->FileName()
                       << " for 10 s without a picture, calls" << FTrace;
    FHandlersActive = true;
  }

  int FSeed = 0;
  std::mt19937 FRandom;
  TDelivery FDelivery = TDelivery::Messages;
  std::vector<std::string> FMedia;
  std::unique_ptr<TQxPlayer> FPlayer;
  std::atomic<int> FGeneration{0};
  std::atomic<bool> FLateEvent{false};
  std::atomic<bool> FHandlersActive{false};
  std::atomic<bool> FPlayed{false};
  std::atomic<bool> FTryPending{false};
  // The input that the last OnFileOpen reported has a video stream.
  std::atomic<bool> FOpenedVideo{false};
  std::atomic<int> FRendered{0};
  // The driver is inside a call of the player: a handler does not free it
  // under that call.
  bool FInCall = false;
  // The calls made so far, for the failure's message.
  std::string FTrace;
  int FDepth = 0;
};

TEST_P(PlayerRandomControlTest, random_control)
{
  const int seconds = EnvInt("MEDIORA_STRESS_SECONDS", 5);
  TestSupport::TWatchdog watchdog(std::chrono::seconds(seconds + 120), "player random control");
  std::fprintf(stderr, "seed %d (MEDIORA_STRESS_SEED=%d reruns it)\n", FSeed, FSeed);
  Create();
  FHandlersActive = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    Act(false);
    Pump();
    CheckOneInput();
    CheckPicture();
    EXPECT_FALSE(FLateEvent.load()) << "seed " << FSeed << ": an event came after the player was freed";
  }
  FHandlersActive = false;
  if (!FPlayer) Create();
  FPlayer->Stop(true);
  EXPECT_TRUE(FPlayer->Paused()) << "seed " << FSeed << ": something is open after Stop(true)";
  Free();
  PumpUntil([] { return false; }, 300ms);
  EXPECT_FALSE(FLateEvent.load()) << "seed " << FSeed << ": an event came after the player was freed";
  CheckOneInput();
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlayerRandomControlTest, ::testing::ValuesIn(Seeds()),
                         [](const auto& info) { return std::to_string(info.param); });

} // namespace

namespace {

// A player freed while its TryOpen is under way cancels it: the input's
// threads go with the player, and OnOpenFailed does not come.
class FreeDuringTryOpenTest : public ::testing::TestWithParam<int> {};

TEST_P(FreeDuringTryOpenTest, NoThreadOutlivesThePlayer)
{
  CountInputThreads();
  TestSupport::TWatchdog watchdog(60s, "free during TryOpen");
  for (int delivery = 0; delivery < 3; ++delivery) {
    auto player = std::make_unique<TQxPlayer>(nullptr);
    player->SetVideoDriver("dummy");
    player->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
    player->SetUseWindowsMessages(delivery == 0);
    player->SetTriggerEventInMainThread(delivery != 2);
    std::atomic<bool> failed{false};
    player->SetOnOpenFailed(TNotifyEvent([&failed](TObject*) { failed = true; }));
    if (GetParam() < 0)
      player->Open(AVFile(3), 0, "");
    else
      player->TryOpen(AVFile(3), 0, "");
    PumpUntil([] { return false; }, std::chrono::milliseconds(GetParam()));
    player.reset();
    EXPECT_EQ(GLive.Read.load() + GLive.Video.load() + GLive.Audio.load(), 0)
        << "delivery " << delivery << ": read " << GLive.Read.load() << ", video " << GLive.Video.load()
        << ", audio " << GLive.Audio.load();
    PumpUntil([] { return false; }, 50ms);
    EXPECT_FALSE(failed.load()) << "delivery " << delivery << ": OnOpenFailed for a cancelled open";
  }
}

// Stop(True) while a TryOpen is under way closes that input: nothing stays
// open without its threads, a waiting seek after it comes back, and the
// cancelled open raises no OnOpenFailed (a playlist would open the next
// item after the user stopped).
TEST_P(FreeDuringTryOpenTest, AWaitingStopClosesTheOpenUnderWay)
{
  if (GetParam() < 0) GTEST_SKIP() << "the waiting Open has nothing under way";
  CountInputThreads();
  TestSupport::TWatchdog watchdog(60s, "stop during TryOpen");
  for (int delivery = 0; delivery < 3; ++delivery) {
    TQxPlayer player(nullptr);
    player.SetVideoDriver("dummy");
    player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
    player.SetUseWindowsMessages(delivery == 0);
    player.SetTriggerEventInMainThread(delivery != 2);
    std::atomic<bool> opened{false}, failed{false};
    player.SetOnFileOpen(TFileOpenEvent([&opened](TObject*, int64_t, int, int, int&, int&) { opened = true; }));
    player.SetOnOpenFailed(TNotifyEvent([&failed](TObject*) { failed = true; }));
    player.TryOpen(SineWav(2, 440), 0, "");
    PumpUntil([] { return false; }, std::chrono::milliseconds(GetParam()));
    const bool under_way = !opened.load();
    player.Stop(true);
    player.Seek(-0.04, TSeekFlags{TSeekFlag::sfBackward}, true);
    EXPECT_TRUE(PumpUntil([] { return GLive.Read.load() + GLive.Audio.load() == 0; }, 5s))
        << "delivery " << delivery << ": read " << GLive.Read.load() << ", audio " << GLive.Audio.load();
    EXPECT_TRUE(player.Paused()) << "delivery " << delivery << ": an input is open after Stop(true)";
    PumpUntil([] { return false; }, 50ms);
    if (under_way) {
      EXPECT_FALSE(failed.load()) << "delivery " << delivery << ": OnOpenFailed for a stopped open";
    }
  }
}

// Stop(False) while a TryOpen is under way: the open gives up, and a
// waiting seek after it comes back instead of waiting for a read thread
// that has ended (the watchdog); a waiting stop then leaves no input's
// threads behind.
TEST_P(FreeDuringTryOpenTest, AStopThatDoesNotWaitLeavesNoInputBehind)
{
  if (GetParam() < 0) GTEST_SKIP() << "the waiting Open has nothing under way";
  CountInputThreads();
  TestSupport::TWatchdog watchdog(60s, "stop without waiting during TryOpen");
  for (int delivery = 0; delivery < 3; ++delivery) {
    for (const bool video : {false, true}) {
      TQxPlayer player(nullptr);
      player.SetVideoDriver("dummy");
      player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
      player.SetUseWindowsMessages(delivery == 0);
      player.SetTriggerEventInMainThread(delivery != 2);
      player.TryOpen(video ? AVFile(3) : SineWav(2, 440), 0, "");
      PumpUntil([] { return false; }, std::chrono::milliseconds(GetParam()));
      player.Stop(false);
      PumpUntil([] { return false; }, 20ms);
      player.Seek(-0.04, TSeekFlags{TSeekFlag::sfBackward}, true);
      player.Stop(true);
      EXPECT_TRUE(PumpUntil([&] { return GLive.Read.load() + GLive.Video.load() + GLive.Audio.load() == 0; }, 5s))
          << "delivery " << delivery << (video ? ", video" : ", wav") << ": read " << GLive.Read.load()
          << ", video " << GLive.Video.load() << ", audio " << GLive.Audio.load();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, FreeDuringTryOpenTest, ::testing::Values(-1, 0, 5, 20, 60, 200), [](const auto& info) {
  return info.param < 0 ? std::string("Open") : std::to_string(info.param) + "ms";
});

} // namespace

namespace {

// A player freed by a handler that runs inside one of its own waiting calls:
// the application's Open, TryOpen or Stop(True) closes the playing input,
// its wait delivers the old input's psStop or a position, and the handler
// (a playlist's clean-up) frees the player. The call returns without
// touching the freed player, the input's threads end with it, and nothing
// more comes.
enum class TFreedDuring { Open, TryOpen, StopWait };

const char* FreedDuringName(TFreedDuring AControl)
{
  switch (AControl) {
    case TFreedDuring::Open: return "Open";
    case TFreedDuring::TryOpen: return "TryOpen";
    case TFreedDuring::StopWait: return "StopWait";
  }
  return "?";
}

const char* DeliveryName(int ADelivery)
{
  static const char* const names[] = {"Messages", "GUIThread", "OwnThreads"};
  return names[ADelivery];
}

class FreedInsideItsOwnCallTest : public ::testing::TestWithParam<std::tuple<TFreedDuring, int>> {};

TEST_P(FreedInsideItsOwnCallTest, ReturnsWithoutTouchingIt)
{
  CountInputThreads();
  TestSupport::TWatchdog watchdog(60s, "freed inside its own call");
  const auto [control, delivery] = GetParam();
  for (const bool on_stop : {true, false}) {
    const std::string row = std::string(DeliveryName(delivery)) + (on_stop ? ", psStop" : ", position");
    auto* player = new TQxPlayer(nullptr);
    player->SetVideoDriver("dummy");
    player->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
    player->SetUseWindowsMessages(delivery == 0);
    player->SetTriggerEventInMainThread(delivery != 2);
    ASSERT_TRUE(player->Open(AVFile(3), 0, "")) << player->LastErrMsg();
    std::atomic<bool> armed{false}, freed{false}, late{false}, failed{false};
    auto free_it = [&] {
      if (freed.load()) {
        late = true;
        return;
      }
      if (!armed.exchange(false)) return;
      freed = true;
      delete player;
    };
    player->SetOnState(TPlayStateEvent([&, on_stop](TObject*, TPlayState s) {
      if (on_stop && s == TPlayState::psStop) free_it();
    }));
    player->SetOnPosition(TPositionEvent([&, on_stop](TObject*, int64_t) {
      if (!on_stop) free_it();
    }));
    player->SetOnOpenFailed(TNotifyEvent([&](TObject*) { failed = true; }));
    PumpUntil([] { return false; }, 300ms);
    armed = true;
    switch (control) {
      case TFreedDuring::Open: player->Open(AVFile(3), 0, ""); break;
      case TFreedDuring::TryOpen: player->TryOpen(AVFile(3), 0, ""); break;
      case TFreedDuring::StopWait: player->Stop(true); break;
    }
    if (!freed.load()) PumpUntil([&] { return freed.load(); }, 5s);
    if (!freed.load()) {
      // The row's event did not come inside the call (a position is not
      // always on its way): nothing to check but the end.
      armed = false;
      delete player;
      freed = true;
    }
    EXPECT_TRUE(PumpUntil([] { return GLive.Read.load() + GLive.Video.load() + GLive.Audio.load() == 0; }, 5s))
        << row << ": read " << GLive.Read.load() << ", video " << GLive.Video.load() << ", audio "
        << GLive.Audio.load();
    PumpUntil([] { return false; }, 200ms);
    EXPECT_FALSE(late.load()) << row << ": an event came after the free";
    EXPECT_FALSE(failed.load()) << row << ": OnOpenFailed for an open of a freed player";
  }
}

// With events on the player's own threads, only the stop's own wait runs
// the handler while the call waits for it.
INSTANTIATE_TEST_SUITE_P(
    Calls, FreedInsideItsOwnCallTest,
    ::testing::Values(std::make_tuple(TFreedDuring::Open, 0), std::make_tuple(TFreedDuring::Open, 1),
                      std::make_tuple(TFreedDuring::TryOpen, 0), std::make_tuple(TFreedDuring::TryOpen, 1),
                      std::make_tuple(TFreedDuring::StopWait, 0), std::make_tuple(TFreedDuring::StopWait, 1),
                      std::make_tuple(TFreedDuring::StopWait, 2)),
    [](const auto& info) {
      return std::string(FreedDuringName(std::get<0>(info.param))) + "_" + DeliveryName(std::get<1>(info.param));
    });

} // namespace
