// A host that loads a plug-in built against the pack, calls it and unloads
// it, three times: first on the host's main thread, then each time on a new
// thread, as a host that loads plug-ins on demand does. After each dlclose
// the pack must be unmapped and none of its threads left.
//   dlhost-plugin <plugin.so> <entry: plugin_run|plugin_play> <argument>
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <thread>

#include "ProcessView.h"

using ProcessView::Mapped;
using ProcessView::ThreadCount;

namespace {

// One load, call and unload; returns the process's exit status for a failure, 0 otherwise.
int Round(int ARound, const char* APlugin, const char* AEntry, const char* AArgument)
{
  void* plugin = dlopen(APlugin, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "round %d: dlopen: %s\n", ARound, dlerror());
    return 2;
  }
  auto* entry = reinterpret_cast<int (*)(const char*)>(dlsym(plugin, AEntry));
  if (!entry) {
    std::fprintf(stderr, "round %d: no %s in the plug-in\n", ARound, AEntry);
    return 2;
  }
  const int result = entry(AArgument);
  if (result < 0) {
    std::fprintf(stderr, "round %d: %s returned %d\n", ARound, AEntry, result);
    return 1;
  }
  if (dlclose(plugin) != 0) {
    std::fprintf(stderr, "round %d: dlclose: %s\n", ARound, dlerror());
    return 1;
  }
  if (Mapped("libMediora.so")) {
    std::fprintf(stderr, "round %d: the pack is still mapped after the plug-in's dlclose\n", ARound);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <plugin.so> plugin_run|plugin_play <argument>\n", argv[0]);
    return 2;
  }
  const int threads = ThreadCount();
  for (int round = 1; round <= 3; ++round) {
    int status = 0;
    if (round == 1) {
      status = Round(round, argv[1], argv[2], argv[3]);
    } else {
      std::thread loader([&] { status = Round(round, argv[1], argv[2], argv[3]); });
      loader.join();
    }
    if (status != 0) return status;
    if (ThreadCount() != threads) {
      std::fprintf(stderr, "round %d: %d threads after dlclose, %d before the plug-in\n", round, ThreadCount(),
                   threads);
      return 1;
    }
  }
  std::printf("%s: loaded, run and unloaded three times\n", argv[2]);
  return 0;
}
