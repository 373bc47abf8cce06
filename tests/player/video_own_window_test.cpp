// A window of the player's own with SDL's dummy video driver (no display):
// it is made at the first display and freed when playback stops.
#include "Player/QxPlay.h"

#include <gtest/gtest.h>

#include "PlayerTestSupport.h"

// SDL keeps per-thread state (its error buffer) for the play thread, which
// it did not create.
extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

TEST(VideoOwnWindowTest, WindowIsMadeAtTheFirstDisplayAndFreedAtStop)
{
  TQxPlayer player(nullptr);
  player.SetTriggerEventInMainThread(false);
  player.SetUseWindowsMessages(false);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(player.Open(AVFile(3), 0, "")) << player.LastErrMsg();
    ASSERT_TRUE(WaitUntil([&] { return player.ScreenWindow() != nullptr && !player.RenderDriver().empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return player.CurrentPTS() > 200000; }));
    player.Stop(true);
    EXPECT_EQ(player.ScreenWindow(), nullptr);
    EXPECT_EQ(player.ScreenHandle(), 0u);
  }
}

} // namespace
