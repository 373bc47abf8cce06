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

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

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

struct TRenderCase {
  const char* Name;
  std::function<void(TQxPlayer&)> Control;
  // What shows that the control took effect.
  std::function<bool(TQxPlayer&)> Done;
};

void PrintTo(const TRenderCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RenderEventTest : public ::testing::TestWithParam<TRenderCase> {};

TEST_P(RenderEventTest, AGUIThreadControlDoesNotWaitForTheHandler)
{
  TestSupport::TWatchdog watchdog(60s, "controls beside OnVideoRender");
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
    if (!armed) return;
    armed = false;
    inside = true;
    changed.notify_all();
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
