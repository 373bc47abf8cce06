// A race planted in the pack's own code, for the ThreadSanitizer run: two
// threads set the read time-out of one component without a lock. The run
// expects ThreadSanitizer to report it (inside TQxBaseComponent), which
// shows that the suppressions hide nothing of the pack's own code.
#include <cstdio>
#include <thread>

#include "Mediora/Runtime/QxBaseComponent.h"

int main()
{
  Mediora::TQxBaseComponent component(nullptr);
  std::thread first([&] { component.SetReadTimeout(1000); });
  std::thread second([&] { component.SetReadTimeout(2000); });
  first.join();
  second.join();
  std::printf("read time-out %d\n", component.ReadTimeout());
  return 0;
}
