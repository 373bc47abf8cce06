/*
 * Loads the media libraries, binds their entry points and answers questions about versions,
 * licences and capabilities. A fixed table says how each library is named and bound, and one
 * shared status array records its handle and whether it is bound. Loading builds a file name,
 * opens it, then binds; a failed bind gives the handle back, so a library ends up either usable or
 * absent. Unloading is refused while use markers are alive. QxLoad_Initialize must run before any
 * loader method, since they all work on the state it creates.
 */
#include "Mediora/Runtime/QxLoad.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVDeviceStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxCRTStubs.h"
#include "Mediora/Runtime/Binding/SDL2Stubs.h"
#include "Mediora/Runtime/Binding/SoundTouchStubs.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// Rows are found by position, so they must stand in TLibrary order: LibraryItem(avCodec) reads row
// 3. The version column becomes the number after ".so.", which gives "libc.so.6" for myUtil and
// "libSDL2-2.0.so.0" for SDL2. The FFmpeg rows take the major version of the headers compiled
// against.
constexpr TLibraryItem kLibraryItems[] = {
  {avUtil, "avutil", false, LIBAVUTIL_VERSION_MAJOR, AVUtilFixupStubs, AVUtilUnfixStubs},
  {swScale, "swscale", false, LIBSWSCALE_VERSION_MAJOR, SwScaleFixupStubs, SwScaleUnfixStubs},
  {swResample, "swresample", false, LIBSWRESAMPLE_VERSION_MAJOR, SwResampleFixupStubs, SwResampleUnfixStubs},
  {avCodec, "avcodec", false, LIBAVCODEC_VERSION_MAJOR, AVCodecFixupStubs, AVCodecUnfixStubs},
  {avFormat, "avformat", false, LIBAVFORMAT_VERSION_MAJOR, AVFormatFixupStubs, AVFormatUnfixStubs},
  {avFilter, "avfilter", false, LIBAVFILTER_VERSION_MAJOR, AVFilterFixupStubs, AVFilterUnfixStubs},
  {avDevice, "avdevice", false, LIBAVDEVICE_VERSION_MAJOR, AVDeviceFixupStubs, AVDeviceUnfixStubs},
  {myUtil, "c", true, 6, MyUtilFixupStubs, MyUtilUnfixStubs},
  {SDL2, "SDL2-2.0", false, 0, SDL2FixupStubs, SDL2UnfixStubs},
  {libSoundTouch, "SoundTouchDll", false, 1, SoundTouchFixupStubs, SoundTouchUnfixStubs},
};
constexpr int kLibraryCount = sizeof kLibraryItems / sizeof kLibraryItems[0];

struct TLibraryStatus {
  std::string Name;        // override of the built file name, may hold a folder
  uintptr_t Handle = 0;    // 0: not loaded
  bool Fixuped = false;    // entry points bound; implies Handle != 0
};

// Shared by every loader instance; created at start-up, freed at shut-down.
struct TLoaderState {
  // Written only when a Load fails; a later success leaves the old text in place, so read it only
  // after a False result.
  std::string LastErrMsg;
  std::string LibraryPath;
  TLibraryStatus Status[kLibraryCount];
};
// Null before QxLoad_Initialize and after QxLoad_Finalize.
TLoaderState* GLoaderState = nullptr;
// Nothing resets this, so unloading and loading again does not repeat the banner.
std::atomic<bool> GBannerShown{false};

TLoaderState& LoaderState()
{
  MEDIORA_ASSERT_MSG(GLoaderState, "QxLoad is not initialized");
  return *GLoaderState;
}

TLibraryStatus& LibraryStatus(TLibrary ALibrary)
{
  return LoaderState().Status[ALibrary];
}

// Serves only the wording of a load error. A directory of that name does not count as the file,
// and a failed stat counts as missing.
bool LoaderFileExists(const std::string& Path)
{
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The folder part of a file name with its final '/', and the rest.
void LoaderSplitName(const std::string& Name, std::string& Folder, std::string& File)
{
  // "/opt/av/libx.so.1" gives "/opt/av/" and "libx.so.1"; a bare "libx.so.1" gives an empty
  // folder. Keeping the slash lets Load join the two parts again by plain concatenation.
  const size_t slash = Name.rfind('/');
  Folder = slash == std::string::npos ? std::string() : Name.substr(0, slash + 1);
  File = slash == std::string::npos ? Name : Name.substr(slash + 1);
}

// Unpacks the number by bytes: 3876196 is 59 << 16 | 37 << 8 | 100 and gives "59.37.100".
std::string VersionText(int Version)
{
  return Format("%d.%d.%d", {AV_VERSION_MAJOR(Version), AV_VERSION_MINOR(Version), AV_VERSION_MICRO(Version)});
}

// Proc is a bound entry point, nil while its library is not loaded; that case and a null text both
// become an empty string.
std::string LibraryText(const char* (*Proc)())
{
  if (!Proc) return std::string();
  const char* text = Proc();
  return text ? std::string(text) : std::string();
}

} // namespace

const TLibraryItem& LibraryItem(TLibrary ALibrary)
{
  MEDIORA_ASSERT(ALibrary >= 0 && ALibrary < kLibraryCount);
  return kLibraryItems[ALibrary];
}

std::string TQxLoader::LastErrMsg() const { return LoaderState().LastErrMsg; }
std::string TQxLoader::LibraryPath() const { return LoaderState().LibraryPath; }
void TQxLoader::SetLibraryPath(const std::string& Value) { LoaderState().LibraryPath = Value; }

// With no override, avCodec at major version 59 gives "libavcodec.so.59". A negative table version
// would leave the name ending in ".so".
std::string TQxLoader::LibraryName(TLibrary Index) const
{
  const TLibraryStatus& status = LibraryStatus(Index);
  if (!status.Name.empty()) return status.Name;
  const TLibraryItem& item = LibraryItem(Index);
  std::string name = std::string("lib") + item.Name + ".so";
  if (item.Version >= 0) name += "." + IntToStr(item.Version);
  return name;
}

void TQxLoader::SetLibraryName(TLibrary Index, const std::string& Value)
{
  // Comes first because it raises while the libraries are in use, in which case the old name
  // stays; otherwise the handle of the old file would live on under the new name.
  Unload(Index);
  LibraryStatus(Index).Name = Value;
}

bool TQxLoader::Load(TLibrary ALibrary)
{
  TLoaderState& state = LoaderState();
  TLibraryStatus& status = state.Status[ALibrary];
  const TLibraryItem& item = LibraryItem(ALibrary);
  const std::string libName = LibraryName(ALibrary);

  if (status.Handle == 0) {
    std::string folder, file;
    LoaderSplitName(libName, folder, file);
    // The library folder applies only to a bare name. An override such as "/opt/av/libx.so" keeps
    // its own folder, and a system library is left to the search by name.
    if (folder.empty() && !state.LibraryPath.empty() && !item.SysLib) {
      folder = state.LibraryPath;
      if (folder.back() != '/') folder += '/';
    }
    int code = 0;
    std::string text;
    const uintptr_t handle = MyLoadLibrary(folder, file, code, text);
    if (!handle) {
      // A file that is not in the folder was sought by name, so its path
      // in the folder would mislead.
      std::string shown = folder + file;
      if (code == ENOEXEC && !folder.empty() && !LoaderFileExists(shown)) shown = file;
      state.LastErrMsg = Format("Load library %s error(#%d): %s", {shown, code, text});
      return false;
    }
    status.Handle = handle;
  }

  if (!status.Fixuped) {
    MEDIORA_ASSERT(item.Fixup);
    // Binding raises at the first missing required entry point, when earlier ones may already be
    // set. Unfix clears those, since the library they point into is released just below.
    try {
      item.Fixup(libName, status.Handle);
      status.Fixuped = true;
    } catch (const Exception& e) {
      if (item.Unfix) item.Unfix();
      state.LastErrMsg = e.Message;
    }
  }
  // Unload would raise here if a component were using other libraries; this library never became
  // usable, so it can be released without that check.
  if (!status.Fixuped) UnloadUnused(ALibrary);

  const bool result = status.Fixuped;
  // Runs also when avUtil was loaded already, so another Load puts the callback back. The switch
  // belongs to this loader object, unlike the shared library state.
  if (result && ALibrary == avUtil && FInstallLogger && LoaderHooks.InstallAVLogCallback)
    LoaderHooks.InstallAVLogCallback();
  if (!GBannerShown.load() && LoaderHooks.show_banner && Loaded(CFFmpegLibraries)) {
    // Set before the call, so a Load made from within the hook cannot show the banner a second
    // time.
    GBannerShown.store(true);
    LoaderHooks.show_banner();
  }
  return result;
}

bool TQxLoader::Load(TLibraries ALibraries)
{
  MEDIORA_ASSERT(!ALibraries.Empty());
  for (TLibrary lib : ALibraries) {
    if (!Load(lib)) {
      // Members that a component already uses stay loaded.
      if (UseCount() == 0) Unload(ALibraries);
      return false;
    }
  }
  return true;
}

bool TQxLoader::Loaded(TLibrary ALibrary) const
{
  const TLibraryStatus& status = LibraryStatus(ALibrary);
  return status.Handle != 0 && status.Fixuped;
}

bool TQxLoader::Loaded(TLibraries ALibraries) const
{
  // An empty set would otherwise pass as loaded.
  MEDIORA_ASSERT(!ALibraries.Empty());
  for (TLibrary lib : ALibraries) {
    if (!Loaded(lib)) return false;
  }
  return true;
}

void TQxLoader::CheckLibAV(TLibraries ALibraries) const
{
  for (TLibrary lib : ALibraries) {
    if (!Loaded(lib)) throw Exception("Library %s not loaded.", {LibraryItem(lib).Name});
  }
}

namespace {

std::atomic<int> GLibraryUses{0};

void CheckNotInUse()
{
  if (GLibraryUses.load() > 0) throw Exception("Cannot unload the libraries while a component still uses them.");
}

} // namespace

// The class cannot be copied, so each increment is matched by exactly one decrement.
TLibraryUse::TLibraryUse() { GLibraryUses.fetch_add(1); }
TLibraryUse::~TLibraryUse() { GLibraryUses.fetch_sub(1); }

int TQxLoader::UseCount() { return GLibraryUses.load(); }

void TQxLoader::Unload(TLibrary ALibrary)
{
  CheckNotInUse();
  UnloadUnused(ALibrary);
}

// Does the work without the use check, which callers make where it matters. Entry points are
// cleared before the library is released, so none is left pointing into unmapped code. A library
// that is not loaded passes through unchanged.
void TQxLoader::UnloadUnused(TLibrary ALibrary)
{
  TLibraryStatus& status = LibraryStatus(ALibrary);
  if (status.Fixuped) {
    const TLibraryItem& item = LibraryItem(ALibrary);
    if (item.Unfix) item.Unfix();
    status.Fixuped = false;
  }
  if (status.Handle != 0) {
    MyFreeLibrary(status.Handle);
    status.Handle = 0;
  }
}

void TQxLoader::Unload(TLibraries ALibraries)
{
  MEDIORA_ASSERT(!ALibraries.Empty());
  // Checked once before the loop, so a refusal leaves the whole set loaded rather than part of it.
  CheckNotInUse();
  for (TLibrary lib : ALibraries) UnloadUnused(lib);
}

// Comes from the headers at compile time, so it needs no loaded library. GetLibFileVer asks the
// library itself, and comparing the two shows a mismatch.
int TQxLoader::GetLibBuildVer(TLibrary ALibrary) const
{
  switch (ALibrary) {
    case avUtil: return LIBAVUTIL_VERSION_INT;
    case swScale: return LIBSWSCALE_VERSION_INT;
    case swResample: return LIBSWRESAMPLE_VERSION_INT;
    case avCodec: return LIBAVCODEC_VERSION_INT;
    case avFormat: return LIBAVFORMAT_VERSION_INT;
    case avFilter: return LIBAVFILTER_VERSION_INT;
    case avDevice: return LIBAVDEVICE_VERSION_INT;
    default: return -1;
  }
}

// The names assigned here are the bound procedure variables, nil while unbound; hence the test
// before the call. An unloaded FFmpeg library yields 0, which GetLibFileVerStr shows as "0.0.0".
int TQxLoader::GetLibFileVer(TLibrary ALibrary) const
{
  unsigned (*version)() = nullptr;
  switch (ALibrary) {
    case avUtil: version = avutil_version; break;
    case swScale: version = swscale_version; break;
    case swResample: version = swresample_version; break;
    case avCodec: version = avcodec_version; break;
    case avFormat: version = avformat_version; break;
    case avFilter: version = avfilter_version; break;
    case avDevice: version = avdevice_version; break;
    default: break;
  }
  return version ? static_cast<int>(version()) : 0;
}

std::string TQxLoader::GetLibBuildVerStr(TLibrary ALibrary) const
{
  return CFFmpegLibraries.Contains(ALibrary) ? VersionText(GetLibBuildVer(ALibrary)) : "N/A";
}

std::string TQxLoader::GetLibFileVerStr(TLibrary ALibrary) const
{
  return CFFmpegLibraries.Contains(ALibrary) ? VersionText(GetLibFileVer(ALibrary)) : "N/A";
}

std::string TQxLoader::GetLibLicense(TLibrary ALibrary) const
{
  switch (ALibrary) {
    case avUtil: return LibraryText(avutil_license);
    case swScale: return LibraryText(swscale_license);
    case swResample: return LibraryText(swresample_license);
    case avCodec: return LibraryText(avcodec_license);
    case avFormat: return LibraryText(avformat_license);
    case avFilter: return LibraryText(avfilter_license);
    case avDevice: return LibraryText(avdevice_license);
    default: return std::string();
  }
}

std::string TQxLoader::GetLibConfiguration(TLibrary ALibrary) const
{
  switch (ALibrary) {
    case avUtil: return LibraryText(avutil_configuration);
    case swScale: return LibraryText(swscale_configuration);
    case swResample: return LibraryText(swresample_configuration);
    case avCodec: return LibraryText(avcodec_configuration);
    case avFormat: return LibraryText(avformat_configuration);
    case avFilter: return LibraryText(avfilter_configuration);
    case avDevice: return LibraryText(avdevice_configuration);
    default: return std::string();
  }
}

bool TQxLoader::CheckLibConfigurations() const
{
  const TQxLoader& loader = QxLoader ? *QxLoader : *this;
  std::string reference;
  for (TLibrary lib : {avUtil, avCodec, avFormat, avDevice, avFilter, swScale, swResample}) {
    const std::string config = loader.GetLibConfiguration(lib);
    // Libraries that are not loaded give an empty text and are skipped. The first text found
    // becomes the reference for the rest, so with none or just one loaded the answer is True.
    if (config.empty()) continue;
    if (reference.empty())
      reference = config;
    else if (config != reference)
      return false;
  }
  return true;
}

int TQxLoader::Listing(TLibraryListingProc Proc, TStrings& AList) const
{
  // Checked before the hook, so a missing library is reported by name, and the listing never runs
  // with part of the FFmpeg libraries unbound.
  CheckLibAV(CFFmpegLibraries + myUtil);
  MEDIORA_ASSERT_MSG(Proc, "listing of the option machinery not installed");
  return Proc(AList);
}

int TQxLoader::GetBSFs(TStrings& AList) const { return Listing(LoaderHooks.show_bsfs, AList); }
int TQxLoader::GetCodecs(TStrings& AList) const { return Listing(LoaderHooks.show_codecs, AList); }
int TQxLoader::GetDecoders(TStrings& AList) const { return Listing(LoaderHooks.show_decoders, AList); }
int TQxLoader::GetDemuxers(TStrings& AList) const { return Listing(LoaderHooks.show_demuxers, AList); }
int TQxLoader::GetDevices(TStrings& AList) const { return Listing(LoaderHooks.show_devices, AList); }
int TQxLoader::GetEncoders(TStrings& AList) const { return Listing(LoaderHooks.show_encoders, AList); }
int TQxLoader::GetFilters(TStrings& AList) const { return Listing(LoaderHooks.show_filters, AList); }
int TQxLoader::GetFormats(TStrings& AList) const { return Listing(LoaderHooks.show_formats, AList); }
int TQxLoader::GetLayouts(TStrings& AList) const { return Listing(LoaderHooks.show_layouts, AList); }
int TQxLoader::GetMuxers(TStrings& AList) const { return Listing(LoaderHooks.show_muxers, AList); }
int TQxLoader::GetPixFmts(TStrings& AList) const { return Listing(LoaderHooks.show_pix_fmts, AList); }
int TQxLoader::GetProtocols(TStrings& AList) const { return Listing(LoaderHooks.show_protocols, AList); }
int TQxLoader::GetSampleFmts(TStrings& AList) const { return Listing(LoaderHooks.show_sample_fmts, AList); }
int TQxLoader::GetDispositions(TStrings& AList) const { return Listing(LoaderHooks.show_dispositions, AList); }
int TQxLoader::GetColors(TStrings& AList) const { return Listing(LoaderHooks.show_colors, AList); }

namespace {

bool NeedLibrary(TLibrary ALibrary)
{
  // Testing Loaded first keeps repeated calls from running Load and its log hook again. Without a
  // loader the answer is False.
  return QxLoader && (QxLoader->Loaded(ALibrary) || QxLoader->Load(ALibrary));
}

} // namespace

bool NeedFilterLibrary() { return NeedLibrary(avFilter); }

// When the filter library fails, the device library is not tried and LastErrMsg tells of the
// filter. When only the device library fails, the filter library stays loaded.
bool NeedDeviceLibrary() { return NeedFilterLibrary() && NeedLibrary(avDevice); }

// Start-up creates the loader, shut-down frees it; loaded libraries stay
// loaded.
void QxLoad_Initialize()
{
  // The state is made before the loader and freed after it, because the loader's methods reach
  // into it.
  GLoaderState = new TLoaderState();
  QxLoader = new TQxLoader();
}

void QxLoad_Finalize()
{
  delete QxLoader;
  QxLoader = nullptr;
  delete GLoaderState;
  GLoaderState = nullptr;
}

} // namespace Mediora
