// The process-wide loader of the media libraries. It includes the log
// worker's header for the loader's users; the log worker is a unit of its
// own, started after the loader (it serves the loader's log hook).
#pragma once

#include <cstdint>
#include <string>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/EnumSet.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxLogWorker.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {

// The run-time libraries. The order is the load order of every set
// operation: each library's dependencies are loaded before it.
enum TLibrary : int { avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice, myUtil, SDL2, libSoundTouch };
using TLibraries = EnumSet<TLibrary>;

inline constexpr TLibraries CFFmpegLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice};
inline constexpr TLibraries CDecoderLibraries = CFFmpegLibraries + myUtil;
inline constexpr TLibraries CEncoderLibraries = CFFmpegLibraries + myUtil;
inline constexpr TLibraries CPlayerLibraries = CDecoderLibraries + SDL2;
inline constexpr TLibraries CAllLibraries = CPlayerLibraries + libSoundTouch;
// What a transcoding task needs loaded before it is made. The filter and
// device libraries, with their many dependencies, are loaded by the task
// once a job comes to need them (NeedFilterLibrary, NeedDeviceLibrary).
inline constexpr TLibraries CTaskLibraries = CEncoderLibraries - TLibraries{avFilter, avDevice};

// What the pack knows of a library before loading it. The file name is
// "lib" + Name + ".so." + Version (Version -1: no number); a system library
// is never loaded from the library folder.
struct TLibraryItem {
  TLibrary Lib;
  const char* Name;
  bool SysLib;
  int Version;
  TFixupProc Fixup;
  TUnfixProc Unfix;
};
const TLibraryItem& LibraryItem(TLibrary ALibrary);

// The banner's first line, the pack's name and version; set by
// QxBaseComponent at its start-up.
inline const char* Nembra_COMPONENT = "";

// The loader's calls into the log worker and the option machinery. Each
// owner sets its members at its start-up and clears them at its shut-down;
// a nil member means nothing to do (a listing then fails its assertion).
//   InstallAVLogCallback (log worker): after every successful Load of avUtil
//     while InstallLogger is on.
//   show_banner (QxCmdUtils): once per process, the first time every FFmpeg
//     library is loaded.
//   show_xxx (QxCmdUtils): the listings behind GetBSFs ... GetColors.
using TLibraryListingProc = int (*)(TStrings& AList);
struct TLoaderHooks {
  void (*InstallAVLogCallback)() = nullptr;
  void (*show_banner)() = nullptr;
  TLibraryListingProc show_bsfs = nullptr;
  TLibraryListingProc show_codecs = nullptr;
  TLibraryListingProc show_decoders = nullptr;
  TLibraryListingProc show_demuxers = nullptr;
  TLibraryListingProc show_devices = nullptr;
  TLibraryListingProc show_encoders = nullptr;
  TLibraryListingProc show_filters = nullptr;
  TLibraryListingProc show_formats = nullptr;
  TLibraryListingProc show_layouts = nullptr;
  TLibraryListingProc show_muxers = nullptr;
  TLibraryListingProc show_pix_fmts = nullptr;
  TLibraryListingProc show_protocols = nullptr;
  TLibraryListingProc show_sample_fmts = nullptr;
  TLibraryListingProc show_dispositions = nullptr;
  TLibraryListingProc show_colors = nullptr;
};
inline TLoaderHooks LoaderHooks;

// Loads, binds and unloads the run-time libraries. Every instance shares
// one process-wide state (status of each library, library folder, last
// error): a library is loaded at most once per process, and any Unload
// unloads it for everybody. Loading and unloading belong on one thread (the
// GUI thread) and take no lock; the queries may run on any thread while the
// libraries stay loaded.
// Marks the libraries as in use for its lifetime (a task, an open input):
// TQxLoader::Unload refuses while any is alive.
class TLibraryUse {
public:
  TLibraryUse();
  ~TLibraryUse();
  TLibraryUse(const TLibraryUse&) = delete;
  TLibraryUse& operator=(const TLibraryUse&) = delete;
};

class TQxLoader : public TObject {
public:
  TQxLoader() = default;

  // Text of the last failure of Load.
  std::string LastErrMsg() const;
  // Folder of the non-system libraries whose names hold no folder; empty:
  // the system's search.
  std::string LibraryPath() const;
  void SetLibraryPath(const std::string& Value);
  // Whether a successful Load of avUtil installs the log worker's library
  // callback (True after Create).
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool Value) { FInstallLogger = Value; }
  // The file name used for a library: its override (which may hold a
  // folder), else the name built from its table row. Setting an override
  // unloads the library first; an empty one restores the built name.
  std::string LibraryName(TLibrary Index) const;
  void SetLibraryName(TLibrary Index, const std::string& Value);

  // Loads and binds one library; False with LastErrMsg set on failure.
  bool Load(TLibrary ALibrary);
  // Loads a non-empty set in TLibrary order, all or nothing: the first
  // failure unloads every member of the set, also those loaded before.
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  // Raises Exception "Library %s not loaded." for the first member that is
  // not loaded.
  void CheckLibAV(TLibraries ALibraries) const;
  // Raise Exception "Cannot unload the libraries while a component still
  // uses them." while any TLibraryUse is held: the bindings are cleared for
  // every thread, and a task or an input still working would call through
  // them.
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);
  // The number of TLibraryUse objects alive.
  static int UseCount();

  // The version the pack was built for (major << 16 | minor << 8 | micro),
  // -1 for the libraries outside FFmpeg.
  int GetLibBuildVer(TLibrary ALibrary) const;
  // The version that the loaded library reports; 0 while not loaded and for
  // the libraries outside FFmpeg.
  int GetLibFileVer(TLibrary ALibrary) const;
  // "major.minor.micro" of the above for FFmpeg, "N/A" for the others.
  std::string GetLibBuildVerStr(TLibrary ALibrary) const;
  std::string GetLibFileVerStr(TLibrary ALibrary) const;
  // The library's own texts; empty while not loaded and outside FFmpeg.
  std::string GetLibLicense(TLibrary ALibrary) const;
  std::string GetLibConfiguration(TLibrary ALibrary) const;
  // True when every loaded FFmpeg library reports the same configuration.
  bool CheckLibConfigurations() const;

  // Capability listings of the option machinery: each checks that the
  // FFmpeg libraries and myUtil are loaded, then adds its lines to AList and
  // returns its count.
  int GetBSFs(TStrings& AList) const;
  int GetCodecs(TStrings& AList) const;
  int GetDecoders(TStrings& AList) const;
  int GetDemuxers(TStrings& AList) const;
  int GetDevices(TStrings& AList) const;
  int GetEncoders(TStrings& AList) const;
  int GetFilters(TStrings& AList) const;
  int GetFormats(TStrings& AList) const;
  int GetLayouts(TStrings& AList) const;
  int GetMuxers(TStrings& AList) const;
  int GetPixFmts(TStrings& AList) const;
  int GetProtocols(TStrings& AList) const;
  int GetSampleFmts(TStrings& AList) const;
  int GetDispositions(TStrings& AList) const;
  int GetColors(TStrings& AList) const;

private:
  int Listing(TLibraryListingProc Proc, TStrings& AList) const;
  void UnloadUnused(TLibrary ALibrary);

  bool FInstallLogger = true;
};

// The process-wide loader, created at the pack's start-up and freed at its
// shut-down (which leaves loaded libraries loaded).
inline TQxLoader* QxLoader = nullptr;

// Loads libavfilter (NeedDeviceLibrary: libavfilter, then libavdevice,
// whose formats it registers) unless it is loaded already. True when the
// library is there; False with the loader's LastErrMsg set. A task calls
// these as it parses its command line, on the thread that loads the
// libraries; where every library is loaded up front they only look.
bool NeedFilterLibrary();
bool NeedDeviceLibrary();

} // namespace Mediora
