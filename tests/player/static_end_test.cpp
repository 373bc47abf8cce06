// A player with static storage duration, destroyed by the process's end:
// by std::exit, or after main has returned, once the GUI thread's own
// thread-local objects are gone. Each case runs this program again as a
// child whose function-static player plays when the end comes, and checks
// that the child ends cleanly with no report from the sanitizers.
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

const char* const kChildMode = "MEDIORA_STATIC_END_CHILD";

// In the child, SDL stays up for the static player: the process's end,
// not the suite, shuts it down.
class TChildEnvironment : public TPlayerLibrariesEnvironment {
public:
  void TearDown() override
  {
    if (!std::getenv(kChildMode)) TPlayerLibrariesEnvironment::TearDown();
  }
};

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TChildEnvironment);

TQxPlayer& StaticPlayer()
{
  static TQxPlayer player(nullptr);
  return player;
}

// The child's part: a static player that plays, its handlers assigned, when
// the process ends.
TEST(StaticEndChild, PlaysUntilTheEnd)
{
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "run by the cases below";
  TQxPlayer& player = StaticPlayer();
  std::atomic<bool> playing{false};
  player.SetVideoDriver("dummy");
  player.SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  player.SetOnState(TPlayStateEvent([&playing](TObject*, TPlayState s) {
    if (s == TPlayState::psPlay) playing = true;
  }));
  ASSERT_TRUE(player.Open(AVFile(5), 0, "")) << player.LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return playing.load(); }));
  player.SetOnState({});
  if (std::string(mode) == "exit") std::exit(0);
}

struct TChildResult {
  int Status = -1;
  std::string Output;
};

TChildResult RunChild(const std::string& AMode)
{
  const std::string command = std::string(kChildMode) + "=" + AMode +
                              " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=StaticEndChild.PlaysUntilTheEnd 2>&1";
  TChildResult r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.Output.append(buf, n);
  r.Status = pclose(pipe);
  return r;
}

class StaticEndTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StaticEndTest, AStaticPlayerEndsCleanly)
{
  TestSupport::TWatchdog watchdog(120s, "static player at the end");
  const TChildResult r = RunChild(GetParam());
  ASSERT_TRUE(WIFEXITED(r.Status)) << r.Output;
  EXPECT_EQ(WEXITSTATUS(r.Status), 0) << r.Output;
  EXPECT_EQ(r.Output.find("Sanitizer"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("runtime error"), std::string::npos) << r.Output;
}

INSTANTIATE_TEST_SUITE_P(Ends, StaticEndTest, ::testing::Values("exit", "return"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
