// A window of the player's own with SDL's dummy video driver (no display):
// it is made at the first display and freed when playback stops.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "PlayerTestSupport.h"

// SDL keeps per-thread state (its error buffer) for the play thread, which
// it did not create.
extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayEngine;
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

// The window and renderer are made and the first picture is shown when the
// play thread starts, before the audio plays: the first picture is on show
// while the first audio plays (times of the media), instead of being dropped
// while a renderer is made, however loaded the machine is.
TEST(VideoOwnWindowTest, TheFirstPictureIsShownWithTheFirstAudio)
{
  TQxPlayer player(nullptr);
  player.SetTriggerEventInMainThread(false);
  player.SetUseWindowsMessages(false);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  std::atomic<double> first_pts{NAN}, audio_then{NAN};
  player.SetOnVideoRender(TNotifyEvent([&](TObject*) {
    TVideoState* is = player.VideoState();
    if (!std::isnan(first_pts.load()) || !is || !is->pictq.current) return;
    audio_then = get_clock(&is->audclk);
    first_pts = is->pictq.current.load()->pts;
  }));
  ASSERT_TRUE(player.Open(AVFile(3), 0, "")) << player.LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return !std::isnan(first_pts.load()); }));
  player.Stop(true);
  EXPECT_LT(first_pts.load(), 0.1) << "the first pictures are shown, not dropped";
  // Before its first callback the audio clock is not known yet: 0.
  const double audio = std::isnan(audio_then.load()) ? 0.0 : audio_then.load();
  EXPECT_LT(audio - first_pts.load(), 0.1) << "the first picture within 100 ms of the first audio";
}

} // namespace
