// What a host sees of its own process: its threads and its mappings.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace ProcessView {

inline int ThreadCount()
{
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

inline bool Mapped(const char* AName)
{
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(AName) != std::string::npos) return true;
  return false;
}

} // namespace ProcessView
