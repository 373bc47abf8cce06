// Two players in one process, on an audio driver with a single device (SDL's
// dummy driver): one player's input closes while the other opens its audio.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Mediora/Runtime/Binding/AVFormatStubs.h"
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
bool PumpUntil(Pred ADone, std::chrono::milliseconds ALimit)
{
  return TestSupport::ServeOnceUntil(ADone, Pump, ALimit);
}

// Holds a play thread inside its close of the input, after its audio device
// was handed to the play thread's end and before its window is freed: the
// moment at which another player's audio open finds the one device taken.
decltype(Bound::avformat_close_input) GCloseInput = nullptr;
std::atomic<bool> GHoldClose{false};
std::atomic<bool> GHolding{false};

void HeldCloseInput(AVFormatContext** s)
{
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (std::strcmp(name, "player play") == 0 && GHoldClose.exchange(false)) {
    GHolding = true;
    std::this_thread::sleep_for(1500ms);
    GHolding = false;
  }
  GCloseInput(s);
}

void HoldPlayThreadClose()
{
  if (!GCloseInput) {
    GCloseInput = Bound::avformat_close_input;
    Bound::avformat_close_input = &HeldCloseInput;
  }
  GHoldClose = true;
}

std::unique_ptr<TQxPlayer> MakePlayer(int ADelivery)
{
  auto p = std::make_unique<TQxPlayer>(nullptr);
  p->SetVideoDriver("dummy");
  p->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  p->SetUseWindowsMessages(ADelivery == 0);
  p->SetTriggerEventInMainThread(ADelivery != 2);
  return p;
}

class TwoPlayersTest : public ::testing::TestWithParam<int> {};

// A plays a video; while its play thread closes that input, B opens a file
// with sound. B's audio open waits for A's device to close, and A's play
// thread, freeing its window, must get on meanwhile.
TEST_P(TwoPlayersTest, AnOpenWaitingForTheOtherPlayersDeviceDoesNotBlockItsClose)
{
  TestSupport::TWatchdog watchdog(60s, "two players: audio open during the other's close");
  auto a = MakePlayer(GetParam());
  auto b = MakePlayer(GetParam());
  ASSERT_TRUE(a->Open(AVFile(3), 0, "")) << a->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return a->PlayState() == TPlayState::psPlay; }, 5s));
  PumpUntil([] { return false; }, 300ms);
  HoldPlayThreadClose();
  a->Stop(false);
  ASSERT_TRUE(PumpUntil([] { return GHolding.load(); }, 5s)) << "A's play thread did not close its input";
  b->TryOpen(SineWav(2, 440), 0, "");
  EXPECT_TRUE(PumpUntil([&] { return b->AudioStreamIndex() >= 0; }, 10s))
      << "B's audio did not open after A's device closed";
  a->Stop(true);
  b->Stop(true);
  EXPECT_TRUE(a->Paused());
  EXPECT_TRUE(b->Paused());
}

std::string DeliveryName(const ::testing::TestParamInfo<int>& AInfo)
{
  static const char* const names[] = {"Messages", "GUIThread", "OwnThreads"};
  return names[AInfo.param];
}

INSTANTIATE_TEST_SUITE_P(Deliveries, TwoPlayersTest, ::testing::Values(0, 1, 2), DeliveryName);

} // namespace
