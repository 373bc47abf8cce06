// The small POSIX-thread vocabulary the ported transcoder is written
// against: threads with a result, mutexes, condition variables with
// absolute time-outs and thread names, on the system's threads.
//
// The names are the POSIX ones, declared in namespace Mediora::Posix so that
// an application's `using namespace Mediora` leaves the system's in sight.
// The pack's units that use them write `using namespace Posix;` in their
// source file; there an unqualified pthread_mutex_lock, pthread_t or
// timespec means the pack's, and the system's own are written with `::`
// (`::timespec`, `::pthread_t`).
//
// The caller owns every record; nothing is allocated for them. A zeroed
// record is a valid unlocked mutex or idle condition variable. A pthread_t
// must stay in place until it has been joined, since the running thread
// writes its result into it.
//
// All routines give 0 on success; errors are negative error codes.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Mediora::Posix {

// A thread's body; its result comes back from pthread_join as a pointer value.
using TPThreadFunc = int (*)(void* arg);

struct pthread_t {
  ::pthread_t handle = 0;   // 0 while no thread is running or after the join
  TPThreadFunc func = nullptr;
  void* arg = nullptr;
  void* ret = nullptr;      // func(arg), written when the body returns
};

// Not recursive: a thread that locks a mutex it already holds waits for ever.
struct pthread_mutex_t {
  ::pthread_mutex_t srw = PTHREAD_MUTEX_INITIALIZER;
};

// Waits may wake without a signal; callers re-check their condition.
struct pthread_cond_t {
  ::pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
};

// A wall-clock time: seconds since 1 January 1970 UTC and nanoseconds.
struct timespec {
  int64_t tv_sec = 0;
  int32_t tv_nsec = 0;
};

// Starts start_routine(arg) on a new thread (attr is ignored). On failure
// gives the system's (positive) error code, or 1 when it has none, and the
// handle stays 0.
int pthread_create(pthread_t& thread, const void* attr, TPThreadFunc start_routine, void* arg);
// Waits for the thread to end, then hands its result back through value_ptr
// (when given) and clears the handle. AVERROR(EINVAL) for a thread that is
// not running or already joined, AVERROR(errno) when the wait fails (the
// handle stays then).
int pthread_join(pthread_t& thread, void** value_ptr);
// Names the calling thread. The system keeps at most 15 bytes: longer
// names are cut at a character boundary. AVERROR(EINVAL) for no name, the
// system's error as AVERROR when naming fails.
int w32_thread_setname(const char* name);

int pthread_mutex_init(pthread_mutex_t& mutex, const void* attr = nullptr);
int pthread_mutex_destroy(pthread_mutex_t& mutex);
int pthread_mutex_lock(pthread_mutex_t& mutex);
int pthread_mutex_unlock(pthread_mutex_t& mutex);

int pthread_cond_init(pthread_cond_t& cond, const void* attr = nullptr);
int pthread_cond_destroy(pthread_cond_t& cond);
int pthread_cond_signal(pthread_cond_t& cond);
int pthread_cond_broadcast(pthread_cond_t& cond);
// Releases the mutex, sleeps until woken, takes it again; always 0.
int pthread_cond_wait(pthread_cond_t& cond, pthread_mutex_t& mutex);
// As pthread_cond_wait, but gives up at the wall-clock time abstime: 0 when
// woken, AVERROR(ETIMEDOUT) on time-out (at once for a time in the past),
// AVERROR(EINVAL) on any other failure. The time left is measured once, at
// the call, and then waited on a monotonic clock, so changing the system
// clock during the wait neither shortens nor stretches it. A time more than
// 2^32 ms ahead waits without limit.
int pthread_cond_timedwait(pthread_cond_t& cond, pthread_mutex_t& mutex, const timespec& abstime);

} // namespace Mediora::Posix
