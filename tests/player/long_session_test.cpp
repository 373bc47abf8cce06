// One player in a host window over many open / play / stop cycles, as a
// player application that runs for days: what the process holds stays flat.
// MEDIORA_CYCLES sets the number of cycles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Watchdog.h"
// Last: it brings in the X11 headers.
#include "HostWindowSupport.h"

extern "C" const char* __lsan_default_suppressions()
{
  static const std::string s = Mediora::PlayerTest::HostWindowLeakSuppressions();
  return s.c_str();
}
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);
const bool GGLKept = (KeepGLDriverLoaded(), true);

// The heap in use under the sanitizers (their quarantine fills the resident
// size), else the resident size.
size_t HeldBytes()
{
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class LongSessionTest : public THostWindowTest {};

TEST_F(LongSessionTest, OpenPlayStopCyclesKeepWhatTheProcessHoldsFlat)
{
  const char* env = std::getenv("MEDIORA_CYCLES");
  const int cycles = env && *env ? std::atoi(env) : 40;
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60 + cycles * 5), "long session");
  THostWindow& host = Host(320, 240);
  std::atomic<int> rendered{0};
  Player->SetOnVideoRender(TNotifyEvent([&rendered](TObject*) { rendered += 1; }));
  const std::string path = AVFile(2);
  auto cycle = [&] {
    rendered = 0;
    ASSERT_TRUE(Player->Open(path, host.Handle(), "")) << Player->LastErrMsg();
    ASSERT_TRUE(WaitUntil([&] { return rendered.load() > 5; }, 15s)) << "no pictures";
    Player->Stop(true);
  };
  const int settle = std::min(10, cycles / 3);
  for (int i = 0; i < settle; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  const size_t before = HeldBytes();
  for (int i = settle; i < cycles; ++i) {
    ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
    if ((i + 1) % 20 == 0) std::printf("cycle %d: %zu KiB\n", i + 1, HeldBytes() / 1024);
  }
  const size_t after = HeldBytes();
  const double per_cycle = (static_cast<double>(after) - static_cast<double>(before)) / (cycles - settle);
  EXPECT_LT(per_cycle, 50.0 * 1024) << before << " -> " << after << " bytes over " << cycles - settle << " cycles";
}

} // namespace
