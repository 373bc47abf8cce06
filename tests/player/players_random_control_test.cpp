// Several players in one process under a seeded random sequence of their
// public calls: two or three players (the seed chooses), each in a delivery
// mode of its own, drawing into host windows of the test's X connection
// that are destroyed and made anew while they play. A call goes to any
// player, from the GUI thread or from inside another player's handler;
// players are freed and made anew. The audio driver has one device (SDL's
// dummy driver), so one player's audio open meets another's close. Under
// a watchdog, it checks that no call is blocked for 15 s, that no event
// comes after a free and that each player holds one input's threads at
// most.
//
// A few fixed seeds run briefly by default; MEDIORA_STRESS_SEEDS=<n> runs
// seeds 1..n, MEDIORA_STRESS_SEED=<n> that one seed, and
// MEDIORA_STRESS_SECONDS the seconds of calls per seed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "InputThreadCount.h"
#include "Watchdog.h"
// Last: it brings in the X11 headers.
#include "HostWindowSupport.h"

extern "C" const char* __lsan_default_suppressions()
{
  static const std::string s = Mediora::PlayerTest::HostWindowLeakSuppressions();
  return s.c_str();
}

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
  for (int i = 1; i <= EnvInt("MEDIORA_STRESS_SEEDS", 4); ++i) seeds.push_back(i);
  return seeds;
}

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

constexpr int CMaxPlayers = 3;
constexpr auto CCallLimit = std::chrono::seconds(15);

// One player of the run, its host window and what its handlers saw.
struct TSlot {
  std::unique_ptr<TQxPlayer> Player;
  std::unique_ptr<THostWindow> Host;
  int Delivery = 0;   // 0: messages, 1: GUI thread, 2: the player's own threads
  std::atomic<int> Generation{0};
  std::atomic<bool> TryPending{false};
  // The driver is inside a call of this player: no handler frees it.
  bool InCall = false;
};

class PlayersRandomControlTest : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override
  {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    FDisplay = XOpenDisplay(nullptr);
    if (!FDisplay) GTEST_SKIP() << "no X display";
    KeepGLDriverLoaded();
    CountInputThreads();
    FSeed = GetParam();
    FRandom.seed(static_cast<unsigned>(FSeed));
    FCount = 2 + FSeed % 2;
    FMedia = {AVFile(3), SineWav(2, 440), TwoAudioFile(3), MediaFixtures::MediaDir() + "/no-such-file.mp4"};
    for (int i = 0; i < FCount; ++i) {
      FSlots[i].Delivery = (FSeed + i) % 3;
      NewHost(i);
    }
  }
  void TearDown() override
  {
    FHandlersActive = false;
    for (TSlot& s : FSlots) s.Player.reset();
    for (TSlot& s : FSlots) s.Host.reset();
    if (FDisplay) XCloseDisplay(FDisplay);
  }

  int Pick(int AFrom, int ATo) { return std::uniform_int_distribution<int>(AFrom, ATo)(FRandom); }

  void NewHost(int AIndex)
  {
    FSlots[AIndex].Host.reset();
    FSlots[AIndex].Host = std::make_unique<THostWindow>(FDisplay, 330 * AIndex, 320, 240);
  }

  void Create(int AIndex)
  {
    TSlot& s = FSlots[AIndex];
    s.Generation += 1;
    const int generation = s.Generation;
    s.Player = std::make_unique<TQxPlayer>(nullptr);
    TQxPlayer& p = *s.Player;
    p.SetVideoDriver("x11");
    p.SetAudioDriver("dummy");
    p.SetUseWindowsMessages(s.Delivery == 0);
    p.SetTriggerEventInMainThread(s.Delivery != 2);
    auto event = [this, AIndex, generation] {
      if (generation != FSlots[AIndex].Generation.load()) FLateEvent = true;
    };
    p.SetOnState(TPlayStateEvent([this, event](TObject*, TPlayState) {
      event();
      MaybeAct();
    }));
    p.SetOnPosition(TPositionEvent([this, event](TObject*, int64_t) {
      event();
      MaybeAct();
    }));
    p.SetOnFileOpen(TFileOpenEvent([this, event, AIndex](TObject*, int64_t, int, int, int&, int&) {
      event();
      FSlots[AIndex].TryPending = false;
      MaybeAct();
    }));
    p.SetOnOpenFailed(TNotifyEvent([this, event, AIndex](TObject*) {
      event();
      FSlots[AIndex].TryPending = false;
      MaybeAct();
    }));
    p.SetOnVideoRender(TNotifyEvent([event](TObject*) { event(); }));
  }

  void Free(int AIndex)
  {
    TQxPlayer* p = FSlots[AIndex].Player.release();
    delete p;
    // From the return of the destructor on, no event of that player comes.
    FSlots[AIndex].Generation += 1;
  }

  // Now and then a call from inside a handler on the GUI thread, to any
  // player; never from a handler inside a call made by a handler.
  void MaybeAct()
  {
    if (!FHandlersActive.load() || FDepth > 0) return;
    if (!IsMainThread() || Pick(0, 19) != 0) return;
    FDepth += 1;
    Act(Pick(0, FCount - 1), true);
    FDepth -= 1;
  }

  void Act(int AIndex, bool AInHandler)
  {
    TSlot& s = FSlots[AIndex];
    if (!s.Player) {
      Create(AIndex);
      return;
    }
    TQxPlayer& p = *s.Player;
    const std::string& m = FMedia[Pick(0, static_cast<int>(FMedia.size()) - 1)];
    const bool wait = Pick(0, 1) == 0;
    const int action = Pick(0, 14);
    // A handler does not free a player under a call of that player, nor
    // one whose TryOpen is on its way (see the one-player suite).
    if (action == 11 && AInHandler && (s.InCall || s.TryPending.load())) return;
    struct TInCall {
      bool& Flag;
      bool Was;
      ~TInCall() { Flag = Was; }
    } inCall{s.InCall, std::exchange(s.InCall, true)};
    FTrace += (AInHandler ? " h" : " ") + std::to_string(AIndex) + ":" + std::to_string(action);
    const auto start = std::chrono::steady_clock::now();
    switch (action) {
      case 0:
        p.Open(m, s.Host->Handle(), "");
        s.TryPending = false;
        break;
      case 1:
        s.TryPending = true;
        p.TryOpen(m, s.Host->Handle(), "");
        break;
      case 2: p.Seek(int64_t{Pick(0, 3000)} * 1000, TSeekFlags{}, wait); break;
      case 3: p.Seek(Pick(-20, 20) / 10.0, TSeekFlags{TSeekFlag::sfBackward}, wait); break;
      case 4: p.Pause(); break;
      case 5: p.Resume(); break;
      case 6: p.StepToNextFrame(); break;
      case 7: p.SetPlaybackSpeed(Pick(1, 4) * 0.5); break;
      case 8: p.SetAudioStreamIndex(Pick(-1, 3)); break;
      case 9: p.Stop(true); break;
      case 10: p.Stop(false); break;
      case 11:
        Free(AIndex);
        if (!AInHandler) Create(AIndex);
        break;
      case 12:
        // The application destroys the panel the player draws into and
        // gives it a new one.
        if (AInHandler) break;
        NewHost(AIndex);
        p.SetScreenHandle(s.Host->Handle());
        break;
      default:
        if (!AInHandler) PumpUntil([] { return false; }, std::chrono::milliseconds(Pick(0, 300)));
        break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, CCallLimit) << "seed " << FSeed << ": a call blocked for "
                                << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s, calls"
                                << FTrace;
  }

  // Each player holds the threads of one input at most.
  void CheckInputs()
  {
    EXPECT_LE(GLive.Read.load(), FCount) << "seed " << FSeed << ", calls" << FTrace;
    EXPECT_LE(GLive.Video.load(), FCount) << "seed " << FSeed << ", calls" << FTrace;
    EXPECT_LE(GLive.Audio.load(), FCount) << "seed " << FSeed << ", calls" << FTrace;
  }

  Display* FDisplay = nullptr;
  int FSeed = 0;
  int FCount = 2;
  std::mt19937 FRandom;
  std::vector<std::string> FMedia;
  std::array<TSlot, CMaxPlayers> FSlots;
  std::atomic<bool> FLateEvent{false};
  std::atomic<bool> FHandlersActive{false};
  std::string FTrace;
  int FDepth = 0;
};

TEST_P(PlayersRandomControlTest, random_control)
{
  const int seconds = EnvInt("MEDIORA_STRESS_SECONDS", 5);
  TestSupport::TWatchdog watchdog(std::chrono::seconds(seconds + 120), "players random control");
  std::fprintf(stderr, "seed %d, %d players (MEDIORA_STRESS_SEED=%d reruns it)\n", FSeed, FCount, FSeed);
  for (int i = 0; i < FCount; ++i) Create(i);
  FHandlersActive = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    Act(Pick(0, FCount - 1), false);
    Pump();
    CheckInputs();
    EXPECT_FALSE(FLateEvent.load()) << "seed " << FSeed << ": an event came after a player was freed";
  }
  FHandlersActive = false;
  for (int i = 0; i < FCount; ++i) {
    if (!FSlots[i].Player) Create(i);
    FSlots[i].Player->Stop(true);
    EXPECT_TRUE(FSlots[i].Player->Paused()) << "seed " << FSeed << ": player " << i << " open after Stop(true)";
  }
  for (int i = 0; i < FCount; ++i) Free(i);
  PumpUntil([] { return false; }, 300ms);
  EXPECT_FALSE(FLateEvent.load()) << "seed " << FSeed << ": an event came after a player was freed";
  EXPECT_TRUE(PumpUntil([] { return GLive.Read.load() + GLive.Video.load() + GLive.Audio.load() == 0; }, 5s))
      << "seed " << FSeed << ": input threads outlive their players";
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlayersRandomControlTest, ::testing::ValuesIn(Seeds()),
                         [](const auto& info) { return std::to_string(info.param); });

} // namespace
