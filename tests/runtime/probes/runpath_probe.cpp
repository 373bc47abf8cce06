// A program whose run path names the folder hidden-ffmpeg beside it: loads
// the FFmpeg libraries by name through the pack's loader and prints the
// file each came from, or the loader's text on failure.
#include <link.h>

#include <cstdio>
#include <cstring>

#include "Mediora/Runtime/QxLoad.h"

namespace {

int PrintMediaLibrary(dl_phdr_info* info, size_t, void*)
{
  const char* name = info->dlpi_name;
  if (name && (std::strstr(name, "/libav") || std::strstr(name, "/libsw") || std::strstr(name, "/libpostproc")))
    std::printf("%s\n", name);
  return 0;
}

} // namespace

int main()
{
  using namespace Mediora;
  if (!QxLoader) {
    std::fprintf(stderr, "The pack did not start.\n");
    return 1;
  }
  if (!QxLoader->Load(CFFmpegLibraries)) {
    std::fprintf(stderr, "%s\n", QxLoader->LastErrMsg().c_str());
    return 1;
  }
  dl_iterate_phdr(PrintMediaLibrary, nullptr);
  QxLoader->Unload(CFFmpegLibraries);
  return 0;
}
