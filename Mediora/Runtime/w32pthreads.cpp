/*
 * Runs the POSIX-style calls on the system's threads, mutexes and condition variables. A new
 * thread enters through ThreadBody, which runs the caller's function and leaves its result in the
 * pthread_t record, where pthread_join reads it after the thread has ended. Timed waits turn a
 * wall-clock deadline into a remaining time with NsUntil and spend that time on the monotonic
 * clock.
 */
#include "Mediora/Runtime/w32pthreads.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "Mediora/Platform/Threads.h"

namespace Mediora::Posix {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNsPerMs = 1000000;
// Waits longer than this many milliseconds have no limit.
constexpr int64_t kLongestWaitMs = 0xFFFFFFFFll;

void* ThreadBody(void* p)
{
  BlockPipeSignal();
  UseCLocale();
  auto* thread = static_cast<pthread_t*>(p);
  int result;
  // An exception leaving a thread's entry function would end the whole process, so it is reported
  // on stderr and becomes the result AVERROR_BUG.
  try {
    result = thread->func(thread->arg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Mediora: thread body raised: %s\n", e.what());
    result = AVERROR_BUG;
  } catch (...) {
    std::fprintf(stderr, "Mediora: thread body raised an exception\n");
    result = AVERROR_BUG;
  }
  // Widening through intptr_t keeps the sign, so a negative error code survives the trip through
  // the pointer.
  thread->ret = reinterpret_cast<void*>(static_cast<intptr_t>(result));
  return nullptr;
}

// Nanoseconds from now until the wall-clock time abstime (0 when it has
// passed), or -1 when that is beyond the longest limited wait.
int64_t NsUntil(const timespec& abstime)
{
  ::timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The limit is 4294967 + 1 seconds. Comparing whole seconds first keeps the nanosecond product
  // below within 64 bits for times far away.
  const int64_t limitSec = kLongestWaitMs / 1000 + 1;
  if (abstime.tv_sec < now.tv_sec - 1) return 0;
  if (abstime.tv_sec > now.tv_sec + limitSec) return -1;
  // The nanosecond part may be negative: from 9 s 900000000 ns to 10 s 200000000 ns is 1000000000
  // - 700000000 = 300000000 ns.
  int64_t ns = (abstime.tv_sec - now.tv_sec) * kNsPerSec + (int64_t(abstime.tv_nsec) - now.tv_nsec);
  if (ns < 0) return 0;
  if (ns / kNsPerMs > kLongestWaitMs) return -1;
  return ns;
}

} // namespace

int pthread_create(pthread_t& thread, const void* attr, TPThreadFunc start_routine, void* arg)
{
  // The record is filled before the thread exists, since ThreadBody may read it before the create
  // call returns.
  thread.func = start_routine;
  thread.arg = arg;
  thread.ret = nullptr;
  ::pthread_t handle;
  int rc = ::pthread_create(&handle, nullptr, &ThreadBody, &thread);
  if (rc != 0) {
    thread.handle = 0;
    return rc;
  }
  thread.handle = handle;
  return 0;
}

int pthread_join(pthread_t& thread, void** value_ptr)
{
  if (thread.handle == 0) return AVERROR(EINVAL);
  int rc = ::pthread_join(thread.handle, nullptr);
  if (rc != 0) return AVERROR(rc);
  thread.handle = 0;
  // The finished join guarantees that ThreadBody's write to ret is complete and visible here.
  if (value_ptr) *value_ptr = thread.ret;
  return 0;
}

int w32_thread_setname(const char* name)
{
  if (!name) return AVERROR(EINVAL);
  std::string shortName(name);
  if (shortName.size() > 15) {
    // Byte 15 is the first one dropped. If it continues a character, the cut moves back to that
    // character's start: 14 letters and a two-byte character keep just the 14 letters.
    size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(shortName[n]) & 0xC0) == 0x80) --n;
    shortName.resize(n);
  }
  int rc = pthread_setname_np(::pthread_self(), shortName.c_str());
  return rc == 0 ? 0 : AVERROR(rc);
}

int pthread_mutex_init(pthread_mutex_t& mutex, const void*)
{
  return ::pthread_mutex_init(&mutex.srw, nullptr) == 0 ? 0 : AVERROR(EINVAL);
}

// The system's mutexes and condition variables hold nothing to release.
int pthread_mutex_destroy(pthread_mutex_t&) { return 0; }

int pthread_mutex_lock(pthread_mutex_t& mutex) { return ::pthread_mutex_lock(&mutex.srw) == 0 ? 0 : AVERROR(EINVAL); }

int pthread_mutex_unlock(pthread_mutex_t& mutex)
{
  return ::pthread_mutex_unlock(&mutex.srw) == 0 ? 0 : AVERROR(EINVAL);
}

int pthread_cond_init(pthread_cond_t& cond, const void*)
{
  return ::pthread_cond_init(&cond.cv, nullptr) == 0 ? 0 : AVERROR(EINVAL);
}

int pthread_cond_destroy(pthread_cond_t&) { return 0; }

int pthread_cond_signal(pthread_cond_t& cond) { return ::pthread_cond_signal(&cond.cv) == 0 ? 0 : AVERROR(EINVAL); }

int pthread_cond_broadcast(pthread_cond_t& cond)
{
  return ::pthread_cond_broadcast(&cond.cv) == 0 ? 0 : AVERROR(EINVAL);
}

int pthread_cond_wait(pthread_cond_t& cond, pthread_mutex_t& mutex)
{
  ::pthread_cond_wait(&cond.cv, &mutex.srw);
  return 0;
}

int pthread_cond_timedwait(pthread_cond_t& cond, pthread_mutex_t& mutex, const timespec& abstime)
{
  int64_t ns = NsUntil(abstime);
  if (ns < 0) return pthread_cond_wait(cond, mutex);
  ::timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The nanoseconds must stay below one second, so the excess is carried: 800000000 + 500000000
  // adds one second and leaves 300000000.
  int64_t total = int64_t(deadline.tv_nsec) + ns % kNsPerSec;
  deadline.tv_sec += static_cast<time_t>(ns / kNsPerSec + total / kNsPerSec);
  deadline.tv_nsec = static_cast<long>(total % kNsPerSec);
  int rc = ::pthread_cond_clockwait(&cond.cv, &mutex.srw, CLOCK_MONOTONIC, &deadline);
  if (rc == 0) return 0;
  return rc == ETIMEDOUT ? AVERROR(ETIMEDOUT) : AVERROR(EINVAL);
}

} // namespace Mediora::Posix
