// A plug-in host that loads the pack with dlopen and unloads it with
// dlclose, three times. After each dlclose the library must be unmapped and
// none of its threads left.
//   dlhost <path of libMediora.so>
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int ThreadCount()
{
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool Mapped(const char* AName)
{
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(AName) != std::string::npos) return true;
  return false;
}

} // namespace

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
