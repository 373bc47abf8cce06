// A control called on the GUI thread while OnVideoRender runs on the play
// thread does not wait for that handler: the handler here holds on until
// the control has returned, and gives up after a while if it never does.
// The control takes effect once the handler is over.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "PlayerTestSupport.h"
#include "Watchdog.h"

// LeakSanitizer's runtime looks this hook up by its unmangled name, so it needs C linkage and has
// to stay outside the unnamed namespace.
extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

// The test body runs on the GUI thread without a message loop of its own, so whatever is delivered
// to that thread runs only when a test calls this.
void Pump()
{
  MyProcessMessages();
  CheckSynchronize(5);
}

// Pumps between checks of ADone, because a plain sleep would hold back the events delivered to
// this thread. The result tells whether ADone came true within ALimit.
template <typename Pred>
bool PumpUntil(Pred ADone, std::chrono::milliseconds ALimit = 15s)
{
  return TestSupport::ServeOnceUntil(ADone, Pump, ALimit);
}

struct TRenderCase {
  const char* Name;
  // Called once on the GUI thread, while the render handler is still held.
  std::function<void(TQxPlayer&)> Control;
  // What shows that the control took effect.
  std::function<bool(TQxPlayer&)> Done;
};

void PrintTo(const TRenderCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RenderEventTest : public ::testing::TestWithParam<TRenderCase> {};

TEST_P(RenderEventTest, AGUIThreadControlDoesNotWaitForTheHandler)
{
  TestSupport::TWatchdog watchdog(60s, "controls beside OnVideoRender");
  // The handlers capture these locals by reference, so they are declared before the player and
  // outlive it. The lock guards the four plain flags; playing is set without it and is therefore
  // atomic.
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, inside = false, released = false, gaveUp = false;
  std::atomic<bool> playing{false};
  TQxPlayer player(nullptr);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  player.SetOnState(TPlayStateEvent([&](TObject*, TPlayState s) {
    if (s == TPlayState::psPlay) playing = true;
  }));
  player.SetOnVideoRender(TNotifyEvent([&](TObject*) {
    std::unique_lock<std::mutex> l(lock);
    // Pictures rendered before the test arms the handler pass straight through, and clearing armed
    // makes just one render hold.
    if (!armed) return;
    armed = false;
    inside = true;
    changed.notify_all();
    // The wait gives up the lock, which lets the test see inside and set released. It returns the
    // predicate's value: a control that waited for this handler would keep released false for the
    // whole 5 s, and gaveUp would become true.
    gaveUp = !changed.wait_for(l, 5s, [&] { return released; });
  }));
  ASSERT_TRUE(player.Open(AVFile(5), 0, "")) << player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return playing.load(); }));
  {
    std::lock_guard<std::mutex> l(lock);
    armed = true;
  }
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return inside;
  }));
  // The lock must not be held here: a control that did wait would then keep the handler from
  // taking it back and giving up, and only the watchdog would end the test.
  GetParam().Control(player);
  {
    std::lock_guard<std::mutex> l(lock);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(PumpUntil([&] { return GetParam().Done(player); })) << "the control had no effect";
  std::lock_guard<std::mutex> l(lock);
  EXPECT_FALSE(gaveUp) << GetParam().Name << " waited for OnVideoRender";
}

// A pause button that reads the state before it toggles: a Pause queued
// while OnVideoRender runs is what the next calls see, and a Resume after
// it undoes it, in every delivery mode.
class RenderEventOrderTest : public ::testing::TestWithParam<int> {};

TEST_P(RenderEventOrderTest, QueuedControlsTakeEffectInCallOrder)
{
  TestSupport::TWatchdog watchdog(60s, "controls in order beside OnVideoRender");
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, inside = false, released = false;
  std::atomic<bool> playing{false};
  TQxPlayer player(nullptr);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  // 0 sets both delivery properties, 1 only the main-thread trigger, 2 neither.
  player.SetUseWindowsMessages(GetParam() == 0);
  player.SetTriggerEventInMainThread(GetParam() != 2);
  player.SetOnState(TPlayStateEvent([&](TObject*, TPlayState s) {
    if (s == TPlayState::psPlay) playing = true;
  }));
  player.SetOnVideoRender(TNotifyEvent([&](TObject*) {
    std::unique_lock<std::mutex> l(lock);
    if (!armed) return;
    armed = false;
    inside = true;
    changed.notify_all();
    changed.wait_for(l, 5s, [&] { return released; });
  }));
  ASSERT_TRUE(player.Open(AVFile(5), 0, "")) << player.LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return playing.load(); }));
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard<std::mutex> l(lock);
      armed = true;
      // A released left over from the round before would let the handler through at once, and
      // Pause would no longer meet a running handler.
      inside = released = false;
    }
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> l(lock);
      return inside;
    }));
    player.Pause();
    {
      std::lock_guard<std::mutex> l(lock);
      released = true;
    }
    changed.notify_all();
    // Asked without pumping in between, so Paused() must already count a Pause that was queued
    // behind the handler.
    EXPECT_TRUE(player.Paused()) << "round " << round << ": Paused() after Pause()";
    player.Resume();
    EXPECT_FALSE(player.Paused()) << "round " << round << ": Paused() after Resume()";
    // The predicate is never true, so this pumps for the full 200 ms; a Pause applied late, after
    // the Resume, would show in the check below.
    PumpUntil([] { return false; }, 200ms);
    EXPECT_FALSE(player.Paused()) << "round " << round << ": left paused after Pause, Paused, Resume";
  }
}

// The names are indexed by the parameter, so their order must match the values 0, 1 and 2 given
// below.
std::string DeliveryName(const ::testing::TestParamInfo<int>& AInfo)
{
  static const char* const names[] = {"Messages", "GUIThread", "OwnThreads"};
  return names[AInfo.param];
}

INSTANTIATE_TEST_SUITE_P(Deliveries, RenderEventOrderTest, ::testing::Values(0, 1, 2), DeliveryName);

INSTANTIATE_TEST_SUITE_P(
    Controls, RenderEventTest,
    ::testing::Values(
        TRenderCase{"Pause", [](TQxPlayer& p) { p.Pause(); }, [](TQxPlayer& p) { return p.Paused(); }},
        TRenderCase{"SeekNoWait", [](TQxPlayer& p) { p.Seek(int64_t{3000000}, TSeekFlags{}, false); },
                    [](TQxPlayer& p) { return !p.Seeking(); }},
        TRenderCase{"StopNoWait", [](TQxPlayer& p) { p.Stop(false); },
                    [](TQxPlayer& p) { return p.VideoState() == nullptr; }}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
