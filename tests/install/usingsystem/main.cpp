// An X11 and POSIX application that includes every installed header and
// writes `using namespace Mediora;`: its unqualified system names (X11's
// types, the thread calls and their records, timespec, timeval, the C
// library's character tests) still name the system's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <ctype.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <type_traits>

#include "installed-headers.h"

using namespace Mediora;

namespace {

struct TShared {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool ready = false;
  Time stamp = CurrentTime;
};

void* Worker(void* arg)
{
  auto* shared = static_cast<TShared*>(arg);
  pthread_mutex_lock(&shared->lock);
  shared->ready = true;
  shared->stamp = 42;
  pthread_cond_signal(&shared->cond);
  pthread_mutex_unlock(&shared->lock);
  return arg;
}

// A window-manager style record built from X11's own types.
struct TClientWindow {
  Window window = None;
  Atom state = None;
  Time last_event = CurrentTime;
  XSizeHints hints{};
};

} // namespace

int main()
{
  TShared shared;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Worker, &shared) != 0) return 1;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  int waited = 0;
  pthread_mutex_lock(&shared.lock);
  while (!shared.ready && waited == 0) waited = pthread_cond_timedwait(&shared.cond, &shared.lock, &deadline);
  pthread_mutex_unlock(&shared.lock);
  void* result = nullptr;
  if (pthread_join(thread, &result) != 0 || result != &shared || !shared.ready) return 1;

  timeval now{};
  gettimeofday(&now, nullptr);
  time_t seconds = time(nullptr);
  TClientWindow client;
  client.last_event = shared.stamp;

  // The C library's character test, not one of the pack's.
  unsigned char letter = 'A';
  static_assert(std::is_same_v<decltype(isprint(letter)), int>);

  // The pack's own names stay usable beside them.
  std::printf("X11 time %lu, %s, %ld s, thread result %s; %s\n", static_cast<unsigned long>(client.last_event),
              isprint(letter) ? "printable" : "not printable", static_cast<long>(seconds - now.tv_sec),
              result == &shared ? "back" : "lost", IntToStr(7).c_str());
  return 0;
}
