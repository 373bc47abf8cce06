// An open asked for from a handler while an open of the same player is under
// way on the application's side: playlist code that opens the next file from
// OnState(psStop) when the application's own Open stops the playing input.
// The application's open wins; the one from the handler is refused with a
// clear text, and the player ends with one input, the application's, which
// plays, stops and frees cleanly.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <tuple>

#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

enum class TNested { Open, TryOpen };
enum class TDelivery { Messages, Synchronize, EventThread };

std::string H264File(const std::string& AName, int AFreq)
{
  return MediaFixtures::Make(AName, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10", "-f", "lavfi",
                                     "-i", "sine=frequency=" + std::to_string(AFreq) + ":duration=10", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
}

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

using TParam = std::tuple<TNested, bool, TDelivery>;

class NestedOpenTest : public ::testing::TestWithParam<TParam> {};

TEST_P(NestedOpenTest, TheApplicationsOpenWinsAndTheHandlersIsRefused)
{
  const auto [nested, hook, delivery] = GetParam();
  TestSupport::TWatchdog watchdog(120s, "nested open");
  const std::string a = H264File("player_nested_a.mp4", 440);
  const std::string b = H264File("player_nested_b.mp4", 660);
  const std::string c = H264File("player_nested_c.mp4", 880);

  std::atomic<bool> armed{false}, fired{false}, returned{false}, playing{false};
  std::atomic<int> nestedResult{-1};
  std::atomic<int> positions{0};
  auto player = std::make_unique<TQxPlayer>(nullptr);
  player->SetVideoDriver("dummy");
  player->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  player->SetUseWindowsMessages(delivery == TDelivery::Messages);
  player->SetTriggerEventInMainThread(delivery != TDelivery::EventThread);
  player->SetVideoHook(hook);
  if (hook) player->SetOnVideoHook(TVideoHookEvent([](TObject*, TBitmap*, int64_t, bool&) {}));
  player->SetOnPosition(TPositionEvent([&](TObject*, int64_t) { positions += 1; }));
  player->SetOnState(TPlayStateEvent([&](TObject*, TPlayState s) {
    if (s == TPlayState::psPlay) playing = true;
    if (s != TPlayState::psStop || !armed.load() || fired.exchange(true)) return;
    try {
      if (nested == TNested::Open)
        nestedResult = player->Open(b, 0, "") ? 1 : 0;
      else
        player->TryOpen(b, 0, "");
    } catch (const std::exception&) {
      nestedResult = 2;
    }
    returned = true;
  }));

  ASSERT_TRUE(player->Open(a, 0, "")) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return playing.load() && positions.load() > 0; }));
  PumpUntil([] { return false; }, 500ms);
  armed = true;
  playing = false;
  ASSERT_TRUE(player->Open(c, 0, "")) << player->LastErrMsg();
  armed = false;
  ASSERT_TRUE(PumpUntil([&] { return playing.load(); })) << player->LastErrMsg();
  // The first file's stop came while the open closed it, and the open from
  // its handler came back refused.
  ASSERT_TRUE(fired.load()) << "no psStop while the open closed the first file";
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); })) << "the handler's open did not come back";
  if (nested == TNested::Open) {
    EXPECT_EQ(nestedResult.load(), 0) << "the handler's open was not refused";
  }
  EXPECT_NE(player->LastErrMsg().find("another open"), std::string::npos) << player->LastErrMsg();
  // Whatever the handler asked for, the application's file is the one that
  // plays, and goes on playing.
  positions = 0;
  PumpUntil([] { return false; }, 700ms);
  EXPECT_EQ(player->FileName(), c);
  EXPECT_GT(positions.load(), 0);
  player->Stop(true);
  EXPECT_TRUE(player->Paused()) << "nothing open after Stop(true)";
  player.reset();
}

std::string CaseName(const ::testing::TestParamInfo<TParam>& info)
{
  static const char* const kDelivery[] = {"Messages", "Synchronize", "EventThread"};
  return std::string(std::get<0>(info.param) == TNested::Open ? "Open" : "TryOpen") +
         (std::get<1>(info.param) ? "_Hook_" : "_NoHook_") + kDelivery[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Table, NestedOpenTest,
                         ::testing::Combine(::testing::Values(TNested::Open, TNested::TryOpen), ::testing::Bool(),
                                            ::testing::Values(TDelivery::Messages, TDelivery::Synchronize,
                                                              TDelivery::EventThread)),
                         CaseName);

} // namespace

namespace {

// The stop state of a waiting stop comes before Stop(True) returns, in
// each delivery mode.
class StopStateTest : public ::testing::TestWithParam<TDelivery> {};

TEST_P(StopStateTest, ComesBeforeAWaitingStopReturns)
{
  TestSupport::TWatchdog watchdog(60s, "stop state");
  std::atomic<bool> playing{false}, stopped{false};
  TQxPlayer player(nullptr);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  player.SetUseWindowsMessages(GetParam() == TDelivery::Messages);
  player.SetTriggerEventInMainThread(GetParam() != TDelivery::EventThread);
  player.SetOnState(TPlayStateEvent([&](TObject*, TPlayState s) {
    if (s == TPlayState::psPlay) playing = true;
    if (s == TPlayState::psStop) stopped = true;
  }));
  for (int round = 0; round < 5; ++round) {
    playing = stopped = false;
    ASSERT_TRUE(player.Open(AVFile(3), 0, "")) << player.LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return playing.load(); }));
    player.Stop(true);
    EXPECT_TRUE(stopped.load()) << "round " << round << ": psStop after Stop(true) returned";
  }
}

std::string DeliveryName(const ::testing::TestParamInfo<TDelivery>& info)
{
  static const char* const kNames[] = {"Messages", "Synchronize", "EventThread"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Deliveries, StopStateTest,
                         ::testing::Values(TDelivery::Messages, TDelivery::Synchronize, TDelivery::EventThread),
                         DeliveryName);

} // namespace
