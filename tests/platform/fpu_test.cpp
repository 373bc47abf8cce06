// Set8087CW: the control word with the SSE masks in step, and new threads starting with the default word.
#include <gtest/gtest.h>

#include <fpu_control.h>

#include <chrono>

#include "Mediora/Platform/FPU.h"
#include "Mediora/Platform/Threads.h"
#include "Watchdog.h"

using namespace Mediora;
using namespace std::chrono_literals;

namespace {

// Records the control word and MXCSR masks its thread starts with.
class TProbeThread : public TThread {
public:
  uint16_t Word = 0;
  uint16_t SSEMasks = 0;

protected:
  void Execute() override
  {
    Word = Get8087CW();
    SSEMasks = GetMXCSRMasks();
  }
};

// Puts the words back as they were before a test.
struct TKeepWord {
  uint16_t Default = Default8087CW();
  uint16_t Current = Get8087CW();
  ~TKeepWord()
  {
    Set8087CW(Default);
    _FPU_SETCW(Current);
  }
};

} // namespace

TEST(Set8087CW, LoadsTheWordAndKeepsTheSSEMasksInStep)
{
  TKeepWord keep;
  // Everything masked but division by zero, 53-bit precision.
  Set8087CW(0x027B);
  EXPECT_EQ(Get8087CW(), 0x027B);
  EXPECT_EQ(GetMXCSRMasks(), 0x3B);
  EXPECT_EQ(Default8087CW(), 0x027B);
  Set8087CW(0x133F);
  EXPECT_EQ(Get8087CW(), 0x137F);   // the unit reads its reserved bit 6 as 1
  EXPECT_EQ(GetMXCSRMasks(), 0x3F);
}

TEST(Set8087CW, ThreadsStartWithTheDefaultWordNotTheirCreators)
{
  TestSupport::TWatchdog dog(60s);
  TKeepWord keep;
  Set8087CW(0x027B);
  // The creating thread moves away from the default on its own.
  fpu_control_t other = 0x037F;
  _FPU_SETCW(other);
  ASSERT_EQ(Get8087CW(), 0x037F);
  TProbeThread t;
  t.Start();
  t.WaitFor();
  EXPECT_EQ(t.Word, 0x027B);
  EXPECT_EQ(t.SSEMasks, 0x3B);
}
