// Loads the player's libraries through the pack's loader and reports what
// it found: versions (built for / loaded), licences and configurations.
// Usage: mediora-info [library folder]
#include <cstdio>
#include <filesystem>
#include <string>

#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/Binding/SDL2Stubs.h"
#include "Mediora/Runtime/Binding/SoundTouchStubs.h"

namespace {

using namespace Mediora;

// The license line is left out when the library reports none; the other columns are padded so that
// the rows line up.
void PrintLibrary(TLibrary lib)
{
  const TQxLoader& loader = *QxLoader;
  std::printf("%-14s %-28s built for %-10s loaded %s\n", LibraryItem(lib).Name, loader.LibraryName(lib).c_str(),
              loader.GetLibBuildVerStr(lib).c_str(), loader.GetLibFileVerStr(lib).c_str());
  const std::string license = loader.GetLibLicense(lib);
  if (!license.empty()) std::printf("    license: %s\n", license.c_str());
}

} // namespace

// The exit status is 0 for help or a full report, 1 when the pack or the player's libraries are
// not available, and 2 for too many arguments.
int main(int argc, char** argv)
{
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: %s [library folder]\n"
                "Loads the FFmpeg libraries, SDL2 and SoundTouch through the pack's loader (from the\n"
                "folder given, else by name) and prints their versions, licences and configuration.\n",
                argv[0]);
    return 0;
  }
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [library folder]\n", argv[0]);
    return 2;
  }
  // Checked before the first use, because PrintLibrary and the code below dereference QxLoader
  // without asking again.
  if (!QxLoader) {
    std::fprintf(stderr, "The pack did not start.\n");
    return 1;
  }
  if (argc > 1) {
    // A missing folder gives a warning and not an exit; whether the libraries can be had is
    // decided by Load below.
    if (!std::filesystem::is_directory(argv[1]))
      std::fprintf(stderr, "The library folder %s was not found; the libraries are taken by name.\n", argv[1]);
    QxLoader->SetLibraryPath(argv[1]);
  }
  if (!QxLoader->Load(CPlayerLibraries)) {
    std::fprintf(stderr, "%s\n", QxLoader->LastErrMsg().c_str());
    return 1;
  }
  // As the player does: tempo and pitch are optional.
  const bool soundTouch = QxLoader->Load(libSoundTouch);

  std::printf("Libraries%s%s:\n", argc > 1 ? " from " : "", argc > 1 ? argv[1] : "");
  for (TLibrary lib : CAllLibraries) {
    // SoundTouch is skipped when its own load failed, as there is no loaded version to report.
    if (lib != libSoundTouch || soundTouch) PrintLibrary(lib);
  }
  SDL_version sdl{};
  Mediora::Bound::SDL_GetVersion(&sdl);   // the bound entry point, not the C declaration
  std::printf("SDL %d.%d.%d\n", sdl.major, sdl.minor, sdl.patch);
  if (soundTouch)
    std::printf("SoundTouch %s (%d)\n", Bound::soundtouch_getVersionString(), SoundTouchVersion);
  else
    std::printf("SoundTouch not loaded: %s\n", QxLoader->LastErrMsg().c_str());

  // When the configurations agree, the one of avUtil speaks for them all; otherwise each FFmpeg
  // library gets its own line.
  if (QxLoader->CheckLibConfigurations()) {
    std::printf("\nconfiguration (all libraries): %s\n", QxLoader->GetLibConfiguration(avUtil).c_str());
  } else {
    std::printf("\nThe libraries were configured differently:\n");
    for (TLibrary lib : CFFmpegLibraries)
      std::printf("%-11s configuration: %s\n", LibraryItem(lib).Name, QxLoader->GetLibConfiguration(lib).c_str());
  }
  // Comes last, because the version calls above run inside the loaded libraries.
  QxLoader->Unload(CAllLibraries);
  return 0;
}
