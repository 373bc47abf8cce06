// The application's end while a player plays: the player's event delivery
// thread, idle between events, ends with it. The end's flag stays set for
// the rest of the process, so this suite has a program of its own.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

namespace Mediora {
namespace {

using namespace PlayerTest;
using namespace std::chrono_literals;

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

// Threads of this process with that name.
int ThreadsNamed(const std::string& AName)
{
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == AName) n++;
  }
  closedir(dir);
  return n;
}

TEST(ApplicationEnd, EndsTheEventThreadOfAPlayingPlayer)
{
  TestSupport::TWatchdog watchdog{60s, "application end"};
  TEventRecorder rec;
  THeadlessPlayer player;
  rec.Attach(player);
  player.SetRepeatType(TRepeatType::rtStop);
  ASSERT_TRUE(player.Open(AVFile(20), 0, "")) << player.LastErrMsg();
  ASSERT_TRUE(WaitUntil([&] { return rec.Count(TPlayState::psPlay) > 0; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed("player events") == 1; }, 5s));
  // No more positions: the thread has nothing to deliver and waits.
  player.SetOnPosition({});
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(CallTerminateProcs());
  ASSERT_TRUE(GAppTerminated.load());
  EXPECT_TRUE(WaitUntil([&] { return ThreadsNamed("player events") == 0; }, 5s))
      << "the event thread waits on after the application's end";
}

} // namespace
} // namespace Mediora
