// The object registry: strict numbers, lookups by kind, leases that leaving waits for, the GUI thread served meanwhile.
// Labels: tsan
#include "Mediora/Runtime/QxObjectRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Mediora/Platform/Threads.h"
#include "Watchdog.h"

using namespace Mediora;
using namespace std::chrono_literals;

// Exercises a registry that turns an object's address, written as a decimal number, back into a
// usable pointer. RegisterObject lists an address under a kind, LeaseObject grants a hold when
// address and kind both match, and UnregisterObject takes the entry away but first waits for held
// leases to end. The later tests put the leaver and the lease holder on different threads, because
// the wait would otherwise block the thread that has to end it.
TEST(ObjectRegistry, NumbersAreParsedStrictlyAsWholeDecimalText)
{
  struct Case { const char* text; bool ok; uint64_t value; };
  const Case cases[] = {
    {"0", true, 0},
    {"140737488355328", true, 140737488355328ull},
    {"18446744073709551615", true, UINT64_MAX},
    {"18446744073709551616", false, 0},
    {"99999999999999999999", false, 0},
    {"", false, 0},
    {" 12", false, 0},
    {"12 ", false, 0},
    {"+12", false, 0},
    {"-12", false, 0},
    {"0x1F", false, 0},
    {"$1F", false, 0},
    {"12ab", false, 0},
    {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    // The start value 7 is no case's expected value, so the second check also proves that a
    // refused text sets the output to 0 instead of leaving it untouched.
    uint64_t value = 7;
    EXPECT_EQ(ParseObjectNumber(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ObjectRegistry, ALookupFindsOnlyARegisteredObjectOfTheAskedKind)
{
  int object = 0, other = 0;
  const std::string text = ObjectNumberText(&object);
  EXPECT_FALSE(LeaseObject(text, TObjectKind::okStream));

  ASSERT_TRUE(RegisterObject(&object, TObjectKind::okStream));
  EXPECT_FALSE(RegisterObject(&object, TObjectKind::okStream));   // listed once
  {
    // The inner scope ends this lease before UnregisterObject runs below on the same thread; a
    // lease still held there would make it wait for itself.
    TObjectLease lease = LeaseObject(text, TObjectKind::okStream);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease.As<int>(), &object);
  }
  EXPECT_FALSE(LeaseObject(text, TObjectKind::okJoiner));
  EXPECT_FALSE(LeaseObject(ObjectNumberText(&other), TObjectKind::okStream));
  EXPECT_FALSE(LeaseObject(text + " ", TObjectKind::okStream));
  EXPECT_FALSE(LeaseObject(uint64_t{0}, TObjectKind::okStream));

  UnregisterObject(&object, TObjectKind::okStream);
  EXPECT_FALSE(LeaseObject(text, TObjectKind::okStream));
  EXPECT_FALSE(IsObjectRegistered(&object, TObjectKind::okStream));
  UnregisterObject(&object, TObjectKind::okStream);   // unknown: ignored
}

TEST(ObjectRegistry, LeavingWaitsForTheLastLeaseAndRefusesNewOnes)
{
  TestSupport::TWatchdog watchdog(60s);
  int object = 0;
  RegisterObject(&object, TObjectKind::okWaveInput);
  TObjectLease held = LeaseObject(reinterpret_cast<uintptr_t>(&object), TObjectKind::okWaveInput);
  ASSERT_TRUE(held);

  auto leaving = std::async(std::launch::async, [&] { UnregisterObject(&object, TObjectKind::okWaveInput); });
  // The 200 ms also give the other thread time to start leaving, so the lease refused next is
  // asked for during the wait.
  EXPECT_EQ(leaving.wait_for(200ms), std::future_status::timeout);
  // While it leaves, nobody gets a new lease.
  EXPECT_FALSE(LeaseObject(reinterpret_cast<uintptr_t>(&object), TObjectKind::okWaveInput));
  held.Release();
  EXPECT_EQ(leaving.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(IsObjectRegistered(&object, TObjectKind::okWaveInput));
}

// A lease holder that needs the GUI thread before it lets go must not
// deadlock a GUI thread that destroys the object.
TEST(ObjectRegistry, TheGUIThreadKeepsServingItsQueueWhileItWaits)
{
  TestSupport::TWatchdog watchdog(60s);
  ASSERT_TRUE(IsMainThread());
  int object = 0;
  RegisterObject(&object, TObjectKind::okFrameInput);
  std::atomic<bool> leased{false}, ranOnGUI{false};
  std::thread holder([&] {
    TObjectLease lease = LeaseObject(reinterpret_cast<uintptr_t>(&object), TObjectKind::okFrameInput);
    leased = true;
    // The lease lives until this thread function returns, and Synchronize returns only after the
    // GUI thread has run the inner call. The GUI thread must therefore serve its queue from inside
    // UnregisterObject, or both threads wait forever.
    Synchronize([&] { ranOnGUI = IsMainThread(); });
  });
  while (!leased) std::this_thread::sleep_for(1ms);
  UnregisterObject(&object, TObjectKind::okFrameInput);
  holder.join();
  EXPECT_TRUE(ranOnGUI);
  EXPECT_FALSE(IsObjectRegistered(&object, TObjectKind::okFrameInput));
}
