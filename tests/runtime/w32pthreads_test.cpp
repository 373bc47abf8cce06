// The pthread layer: join results, timed waits, unbounded deadlines, zeroed mutexes, thread names.
// Labels: tsan
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

extern "C" {
#include <libavutil/error.h>
}

#include "Watchdog.h"
#include "Mediora/Runtime/w32pthreads.h"

using namespace std::chrono_literals;

namespace Mediora {
using namespace Mediora::Posix;

// Where a unit takes the thread layer in, the unqualified names are the
// pack's, not the system's.
static_assert(std::is_same_v<decltype(&pthread_mutex_lock), int (*)(pthread_mutex_t&)>);
static_assert(std::is_same_v<decltype(&pthread_cond_timedwait),
                             int (*)(pthread_cond_t&, pthread_mutex_t&, const timespec&)>);
// 64-bit seconds let the tests below write deadlines such as INT64_MAX and INT64_MIN / 2 without
// narrowing.
static_assert(std::is_same_v<decltype(timespec::tv_sec), int64_t>);
static_assert(!std::is_same_v<pthread_t, ::pthread_t>);

namespace {

// Turns an offset from now into the absolute wall-clock deadline that pthread_cond_timedwait
// takes; a negative offset gives one already past. With tv_nsec at 980000000, an offset of 60ms
// sums to 1040000000, so one second is carried and 40000000 ns remain.
timespec WallClockIn(std::chrono::milliseconds d)
{
  ::timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ns = int64_t(now.tv_nsec) + d.count() * 1000000;
  timespec t;
  t.tv_sec = now.tv_sec + ns / 1000000000;
  t.tv_nsec = static_cast<int32_t>(ns % 1000000000);
  return t;
}

// Lives on a test's stack and is passed to its threads by pointer, so the test must join them
// before it returns. Flag and Counter are touched under Lock while those threads run.
struct TShared {
  pthread_mutex_t Lock;
  pthread_cond_t Cond;
  bool Flag = false;
  int Counter = 0;
};

int ReturnFive(void*) { return 5; }

// The sleep gives the test time to be waiting already. Setting Flag and broadcasting under Lock
// means a waiter that checks Flag with Lock held cannot miss the wake-up.
int SetFlagLater(void* p)
{
  auto* s = static_cast<TShared*>(p);
  std::this_thread::sleep_for(20ms);
  pthread_mutex_lock(s->Lock);
  s->Flag = true;
  pthread_cond_broadcast(s->Cond);
  pthread_mutex_unlock(s->Lock);
  return 0;
}

int CountUnderLock(void* p)
{
  auto* s = static_cast<TShared*>(p);
  for (int i = 0; i < 10000; ++i) {
    pthread_mutex_lock(s->Lock);
    ++s->Counter;
    pthread_mutex_unlock(s->Lock);
  }
  return 0;
}

// Runs as a thread body because the name is set on the calling thread. The string is read back
// through the system's own call, and the test may look at it only after the join.
int NameAndReport(void* p)
{
  auto* out = static_cast<std::string*>(p);
  int rc = w32_thread_setname("dmx0:a-very-long-demuxer-name");
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  *out = name;
  return rc;
}

} // namespace

TEST(W32PThreads, JoinHandsBackTheBodysResult)
{
  TestSupport::TWatchdog dog(60s);
  pthread_t t;
  ASSERT_EQ(pthread_create(t, nullptr, &ReturnFive, nullptr), 0);
  EXPECT_NE(t.handle, 0u);
  // The body's int comes back widened into the pointer, hence the cast to intptr_t below.
  void* value = nullptr;
  EXPECT_EQ(pthread_join(t, &value), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(value), 5);
  EXPECT_EQ(t.handle, 0u);
  // Joined once: a second join is refused instead of touching a dead thread.
  EXPECT_EQ(pthread_join(t, &value), AVERROR(EINVAL));

  pthread_t u;
  ASSERT_EQ(pthread_create(u, nullptr, &ReturnFive, nullptr), 0);
  EXPECT_EQ(pthread_join(u, nullptr), 0);
}

TEST(W32PThreads, TimedWaitInThePastTimesOutAtOnce)
{
  TShared s;
  pthread_mutex_init(s.Lock);
  pthread_cond_init(s.Cond);
  pthread_mutex_lock(s.Lock);
  // The huge negative second count checks that converting it to a wait length does not wrap round
  // into the future.
  for (auto past : {WallClockIn(-1000ms), WallClockIn(0ms), timespec{0, 0}, timespec{INT64_MIN / 2, 0}})
    EXPECT_EQ(pthread_cond_timedwait(s.Cond, s.Lock, past), AVERROR(ETIMEDOUT));
  pthread_mutex_unlock(s.Lock);
  pthread_cond_destroy(s.Cond);
  pthread_mutex_destroy(s.Lock);
}

TEST(W32PThreads, TimedWaitEndsOnSignalOrAtItsDeadline)
{
  TestSupport::TWatchdog dog(60s);
  TShared s;
  pthread_t t;
  ASSERT_EQ(pthread_create(t, nullptr, &SetFlagLater, &s), 0);
  pthread_mutex_lock(s.Lock);
  // Computed once, outside the loop: being absolute, it is not pushed back when a spurious wake-up
  // makes the loop wait again.
  const timespec deadline = WallClockIn(20s);
  int rc = 0;
  while (!s.Flag && rc == 0) rc = pthread_cond_timedwait(s.Cond, s.Lock, deadline);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(s.Flag);

  // Nobody signals now: the wait lasts until the deadline, not less.
  auto start = std::chrono::steady_clock::now();
  const timespec soon = WallClockIn(60ms);
  // A spurious wake-up returns 0, and Flag is already true, so only the return code can end this
  // loop.
  do rc = pthread_cond_timedwait(s.Cond, s.Lock, soon);
  while (rc == 0);
  EXPECT_EQ(rc, AVERROR(ETIMEDOUT));
  // 10ms of slack, since the deadline is on the wall clock and the elapsed time on the steady one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  pthread_mutex_unlock(s.Lock);
  EXPECT_EQ(pthread_join(t, nullptr), 0);
}

TEST(W32PThreads, DeadlineBeyondTheLongestWaitHasNoLimit)
{
  TestSupport::TWatchdog dog(60s);
  TShared s;
  pthread_t t;
  ASSERT_EQ(pthread_create(t, nullptr, &SetFlagLater, &s), 0);
  pthread_mutex_lock(s.Lock);
  int rc = 0;
  // Far-away deadlines must neither overflow into the past nor time out.
  while (!s.Flag && rc == 0) rc = pthread_cond_timedwait(s.Cond, s.Lock, timespec{INT64_MAX, 999999999});
  EXPECT_EQ(rc, 0);
  pthread_mutex_unlock(s.Lock);
  EXPECT_EQ(pthread_join(t, nullptr), 0);
}

TEST(W32PThreads, ZeroedMutexExcludes)
{
  TestSupport::TWatchdog dog(60s);
  TShared s;
  // No pthread_mutex_init follows, so all-zero bytes must themselves work as an unlocked mutex.
  std::memset(static_cast<void*>(&s.Lock), 0, sizeof s.Lock);   // as records allocated zeroed are
  pthread_t threads[4];
  for (auto& t : threads) ASSERT_EQ(pthread_create(t, nullptr, &CountUnderLock, &s), 0);
  for (auto& t : threads) EXPECT_EQ(pthread_join(t, nullptr), 0);
  // Four threads of 10000 increments each; a smaller sum would mean two were inside the lock at
  // once and lost an update.
  EXPECT_EQ(s.Counter, 40000);
}

TEST(W32PThreads, SetNameNamesTheCallingThreadWithin15Bytes)
{
  TestSupport::TWatchdog dog(60s);
  std::string seen;
  pthread_t t;
  ASSERT_EQ(pthread_create(t, nullptr, &NameAndReport, &seen), 0);
  // Starts at -1 so that a 0 afterwards can only have come from the join.
  void* rc = reinterpret_cast<void*>(-1);
  ASSERT_EQ(pthread_join(t, &rc), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(rc), 0);
  EXPECT_EQ(seen, "dmx0:a-very-lon");
  EXPECT_EQ(w32_thread_setname(nullptr), AVERROR(EINVAL));
}

} // namespace Mediora
