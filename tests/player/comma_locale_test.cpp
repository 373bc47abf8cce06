// The player's filter chains and options with decimals under an
// application's locale with a decimal comma (scripts/run-tests makes one;
// the suites' main takes it from the environment).
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

TEST(PlayerCommaLocale, FiltersAndOptionsReadDecimals)
{
  if (std::string(std::localeconv()->decimal_point) != ",")
    GTEST_SKIP() << "needs a locale with a decimal comma (LC_ALL=de_DE.UTF-8, as scripts/run-tests sets)";
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "player comma locale test"};
  THeadlessPlayer player;
  player.SetVideoFilters("scale=iw*0.5:-2,eq=brightness=0.05");
  ASSERT_TRUE(player.Open(AVFile(3), 0, "-ss 0.5")) << player.LastErrMsg();
  EXPECT_EQ(std::string(std::localeconv()->decimal_point), ",");
  ASSERT_TRUE(WaitUntil([&] { return player.Shown > 3; }, 10s));
  AVFrame* frame = player.CurrentAVFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 80);
  Bound::av_frame_free(&frame);
  player.Stop(true);
}

} // namespace
