// A plug-in host that loads the pack with dlopen and unloads it with
// dlclose, three times. After each dlclose the library must be unmapped and
// none of its threads left.
//   dlhost <path of libMediora.so>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ProcessView.h"

using ProcessView::Mapped;
using ProcessView::ThreadCount;

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <libMediora.so>\n", argv[0]);
    return 2;
  }
  const int threads = ThreadCount();
  for (int round = 1; round <= 3; ++round) {
    void* pack = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!pack) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return 2;
    }
    if (!Mapped("libMediora.so")) {
      std::fprintf(stderr, "round %d: the pack is not mapped after dlopen\n", round);
      return 2;
    }
    if (dlclose(pack) != 0) {
      std::fprintf(stderr, "dlclose: %s\n", dlerror());
      return 1;
    }
    if (Mapped("libMediora.so")) {
      std::fprintf(stderr, "round %d: the pack is still mapped after dlclose\n", round);
      return 1;
    }
    if (ThreadCount() != threads) {
      std::fprintf(stderr, "round %d: %d threads after dlclose, %d before the pack\n", round, ThreadCount(), threads);
      return 1;
    }
  }
  std::printf("loaded and unloaded three times\n");
  return 0;
}
