/*
 * Keeps SDL2's procedure variables and the shared loader in step. Binding fills the variables and
 * then lets the loader re-read what the library offers; unbinding shuts SDL down first, while its
 * functions can still be called, then clears the variables and the loader's lists. Two hooks carry
 * these calls and do nothing while no loader exists. Within the loader, the client list decides
 * when SDL starts and stops, and one lock covers both steps.
 */
#include "Mediora/Runtime/Binding/SDL2Stubs.h"

#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

// ---- Binding ----

void SDL2FixupStubs(const std::string& LibName, uintptr_t Handle)
{
// Inside Mediora the bare name means the variable in Bound, which hides the global C function of
// the same name; #name supplies the symbol to look up.
#define SDL2_BIND_REQUIRED(name) FixupStub(LibName, Handle, #name, name);
#define SDL2_BIND_OPTIONAL(name) FixupStub(LibName, Handle, #name, name, true);
  SDL2_ENTRY_POINTS(SDL2_BIND_REQUIRED, SDL2_BIND_OPTIONAL)
#undef SDL2_BIND_OPTIONAL
#undef SDL2_BIND_REQUIRED
  if (SDLLoaderRefreshHook) SDLLoaderRefreshHook();
}

void SDL2UnfixStubs()
{
  // Must precede the clearing: the shutdown calls SDL through SDL_Quit, which is nil afterwards.
  if (SDLLoaderQuitAllHook) SDLLoaderQuitAllHook();
#define SDL2_CLEAR_ENTRY_POINT(name) name = nullptr;
  SDL2_ENTRY_POINTS(SDL2_CLEAR_ENTRY_POINT, SDL2_CLEAR_ENTRY_POINT)
#undef SDL2_CLEAR_ENTRY_POINT
  if (SDLLoaderRefreshHook) SDLLoaderRefreshHook();
}

// ---- SDL loader ----

namespace {

std::atomic<TSDLLoader*> GSDLLoader{nullptr};

void RefreshSDLLoader()
{
  if (TSDLLoader* loader = GSDLLoader.load()) loader->Refresh();
}

void QuitAllSDLLoader()
{
  if (TSDLLoader* loader = GSDLLoader.load()) loader->QuitAll();
}

std::string SDLText(const char* text) { return text ? text : ""; }

void ReadNames(TStringList& list, int (*count)(), const char* (*name)(int))
{
  // Cleared before the nil check, so a refresh after unbinding leaves an empty list rather than
  // the old library's names.
  list.Clear();
  if (!count || !name) return;
  for (int i = 0, n = count(); i < n; ++i)
    if (const char* s = name(i)) list.Add(s);
}

} // namespace

TSDLLoader::TSDLLoader()
{
  // Covers a library bound before the loader existed, when the refresh hook was still nil.
  Refresh();
}

TSDLLoader::~TSDLLoader()
{
  QuitAll();
}

void TSDLLoader::Refresh()
{
  std::lock_guard lock(FLock);
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.Clear();
  FSDLVersion = SDL_version{};
  if (SDL_GetVersion) SDL_GetVersion(&FSDLVersion);
  ReadNames(FAudioDrivers, SDL_GetNumAudioDrivers, SDL_GetAudioDriver);
  ReadNames(FVideoDrivers, SDL_GetNumVideoDrivers, SDL_GetVideoDriver);
}

bool TSDLLoader::Init(TObject* AClient, const std::string& AAudioDriver, const std::string& AVideoDriver,
                      bool AInitVideo)
{
  // The lock must be re-entrant: WasInit and Quit take it again on this thread.
  std::lock_guard lock(FLock);
  if (!SDL_Init) {
    FLastErrMsg = "SDL2 not loaded.";
    return false;
  }
  // Checked under the same lock as the initialisation, so two first clients
  // on different threads cannot both initialise SDL.
  if (WasInit(AClient)) return true;
  // Names are checked before any hint is set, so a refused driver leaves SDL untouched.
  if (!CheckDriver(AAudioDriver, FAudioDrivers, "Audio driver \"%s\" not available") ||
      !CheckDriver(AVideoDriver, FVideoDrivers, "Video driver \"%s\" not available"))
    return false;
  // Comes before SDL_Init, which reads the driver hints.
  ChooseDrivers(AAudioDriver, AVideoDriver);
  const Uint32 flags = SDL_INIT_TIMER | SDL_INIT_AUDIO | (AInitVideo ? SDL_INIT_VIDEO : 0);
  if (SDL_Init(flags) != 0) {
    // The message is copied before Quit, because shutting SDL down can discard its error text. As
    // no client is registered yet, Quit finds an empty list and calls SDL_Quit, undoing a partial
    // start.
    FLastErrMsg = Format("Could not initialize SDL2: %s", {SDLText(SDL_GetError ? SDL_GetError() : nullptr)});
    Quit(AClient);
    return false;
  }
  FClients.Add(AClient);
  // Ignored event types are dropped by SDL instead of filling its queue.
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
  ReadInitialisedState();
  return true;
}

bool TSDLLoader::CheckDriver(const std::string& ADriver, const TStringList& AList, const char* AMessage)
{
  // An empty name passes because it leaves the choice to SDL.
  if (ADriver.empty() || AList.IndexOf(ADriver) >= 0) return true;
  FLastErrMsg = Format(AMessage, {ADriver});
  return false;
}

void TSDLLoader::ChooseDrivers(const std::string& AAudioDriver, const std::string& AVideoDriver)
{
  if (!AAudioDriver.empty()) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, AAudioDriver.c_str(), SDL_HINT_OVERRIDE);
  if (!AVideoDriver.empty()) SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, AVideoDriver.c_str(), SDL_HINT_OVERRIDE);
  SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
  // The pack lives in the application's process: SIGINT and SIGTERM stay the
  // application's, never turned into SDL's quit event.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

void TSDLLoader::ReadInitialisedState()
{
  // SDL returns null for a subsystem that was not started, so without AInitVideo the video driver
  // becomes an empty string.
  FCurrentAudioDriver = SDLText(SDL_GetCurrentAudioDriver());
  FCurrentVideoDriver = SDLText(SDL_GetCurrentVideoDriver());
  FAudioDevices.Clear();
  // The argument 0 asks for playback devices, not capture. SDL may report -1 when it cannot list
  // them; the loop then runs zero times.
  for (int i = 0, n = SDL_GetNumAudioDevices(0); i < n; ++i)
    if (const char* name = SDL_GetAudioDeviceName(i, 0)) FAudioDevices.Add(name);
}

bool TSDLLoader::WasInit(TObject* AClient)
{
  std::lock_guard lock(FLock);
  if (FClients.Count() == 0) return false;
  // A client is listed once however often it asks, so a single Quit releases it.
  if (FClients.IndexOf(AClient) < 0) FClients.Add(AClient);
  return true;
}

void TSDLLoader::Quit(TObject* AClient)
{
  std::lock_guard lock(FLock);
  if (AClient) {
    FClients.Remove(AClient);
  } else {
    FClients.Clear();
  }
  if (FClients.Count() == 0) ShutDownLocked();
}

void TSDLLoader::QuitAll()
{
  std::lock_guard lock(FLock);
  ShutDownLocked();
}

void TSDLLoader::ShutDownLocked()
{
  // FLastErrMsg is left alone, so the reason for a failed Init outlives the shutdown that follows
  // it.
  FClients.Clear();
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.Clear();
  if (SDL_Quit) SDL_Quit();
}

SDL_version TSDLLoader::SDLVersion()
{
  std::lock_guard lock(FLock);
  return FSDLVersion;
}

std::string TSDLLoader::CurrentAudioDriver()
{
  std::lock_guard lock(FLock);
  return FCurrentAudioDriver;
}

std::string TSDLLoader::CurrentVideoDriver()
{
  std::lock_guard lock(FLock);
  return FCurrentVideoDriver;
}

std::string TSDLLoader::LastErrMsg()
{
  std::lock_guard lock(FLock);
  return FLastErrMsg;
}

int TSDLLoader::ClientCount()
{
  std::lock_guard lock(FLock);
  return FClients.Count();
}

TSDLLoader* SDLLoader() { return GSDLLoader.load(); }

std::string GetRendererTextureFormats(const SDL_RendererInfo& AInfo)
{
  std::string result;
  // Bounded by the array as well as by the reported count.
  for (Uint32 i = 0; i < AInfo.num_texture_formats && i < SDL_arraysize(AInfo.texture_formats); ++i) {
    if (!result.empty()) result += ", ";
    result += SDLText(SDL_GetPixelFormatName(AInfo.texture_formats[i]));
  }
  return result;
}

void SDL2Stubs_Initialize()
{
  // Stored before the hooks are set, so a hook finds the loader in place.
  GSDLLoader.store(new TSDLLoader());
  SDLLoaderRefreshHook = RefreshSDLLoader;
  SDLLoaderQuitAllHook = QuitAllSDLLoader;
}

void SDL2Stubs_Finalize()
{
  // Taken down in reverse: hooks first, then the pointer, so SDLLoader() already returns nil while
  // the destructor shuts SDL down.
  SDLLoaderRefreshHook = nullptr;
  SDLLoaderQuitAllHook = nullptr;
  delete GSDLLoader.exchange(nullptr);
}

} // namespace Mediora
