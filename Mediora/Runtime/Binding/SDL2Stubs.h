// SDL2 entry points, bound at run time, and the process-wide SDL loader.
#pragma once

#include <cstdint>
#include <string>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"

extern "C" {
#include <SDL.h>
// SDL_syswm.h declares this too, but it brings in the X11 headers and their
// macros; the code that reads a window's system information includes it
// itself.
struct SDL_SysWMinfo;
SDL_bool SDL_GetWindowWMInfo(SDL_Window* window, SDL_SysWMinfo* info);
}

namespace Mediora {

// ---- Binding ----

// In binding order; O marks the optional entry point, which stays nil when
// the library lacks it (every caller checks it first).
#define SDL2_ENTRY_POINTS(X, O) \
  X(SDL_GetVersion) X(SDL_GetError) X(SDL_CreateThread) X(SDL_WaitThread) X(SDL_DetachThread) \
  X(SDL_CreateMutex) \
  X(SDL_LockMutex) X(SDL_UnlockMutex) X(SDL_DestroyMutex) X(SDL_CreateCond) X(SDL_DestroyCond) \
  X(SDL_CondSignal) X(SDL_CondWait) X(SDL_CondWaitTimeout) X(SDL_GetNumAudioDrivers) \
  X(SDL_GetAudioDriver) X(SDL_GetCurrentAudioDriver) X(SDL_OpenAudio) X(SDL_PauseAudio) \
  X(SDL_MixAudioFormat) X(SDL_CloseAudio) X(SDL_GetNumAudioDevices) X(SDL_GetAudioDeviceName) \
  X(SDL_OpenAudioDevice) X(SDL_PauseAudioDevice) X(SDL_CloseAudioDevice) X(SDL_GetNumVideoDrivers) \
  X(SDL_GetVideoDriver) X(SDL_GetCurrentVideoDriver) X(SDL_CreateWindow) X(SDL_CreateWindowFrom) \
  X(SDL_SetWindowSize) X(SDL_GetWindowSize) X(SDL_DestroyWindow) X(SDL_GetRenderer) \
  X(SDL_GetWindowData) X(SDL_GetWindowFlags) X(SDL_GetWindowGrab) X(SDL_GetWindowPosition) \
  X(SDL_GetWindowTitle) X(SDL_HideWindow) X(SDL_MaximizeWindow) X(SDL_MinimizeWindow) \
  X(SDL_RaiseWindow) X(SDL_RestoreWindow) X(SDL_SetWindowData) X(SDL_SetWindowFullscreen) \
  X(SDL_SetWindowGrab) X(SDL_SetWindowIcon) X(SDL_SetWindowPosition) X(SDL_SetWindowBordered) \
  X(SDL_SetWindowTitle) X(SDL_ShowWindow) X(SDL_GetHint) X(SDL_SetHint) X(SDL_SetHintWithPriority) \
  X(SDL_GetNumRenderDrivers) X(SDL_GetRenderDriverInfo) X(SDL_CreateRenderer) \
  X(SDL_GetRendererInfo) X(SDL_GetRendererOutputSize) X(SDL_CreateTexture) X(SDL_QueryTexture) \
  X(SDL_GetTextureBlendMode) \
  X(SDL_SetTextureBlendMode) X(SDL_UpdateTexture) X(SDL_LockTexture) X(SDL_UnlockTexture) \
  X(SDL_SetRenderDrawColor) X(SDL_RenderClear) X(SDL_RenderFillRect) X(SDL_RenderCopy) \
  X(SDL_RenderCopyEx) X(SDL_RenderPresent) X(SDL_DestroyTexture) X(SDL_DestroyRenderer) \
  X(SDL_UpdateYUVTexture) O(SDL_SetYUVConversionMode) X(SDL_GetPixelFormatName) \
  X(SDL_GetWindowWMInfo) X(SDL_PumpEvents) X(SDL_PeepEvents) X(SDL_EventState) X(SDL_Init) \
  X(SDL_WasInit) X(SDL_Quit) X(SDL_getenv) X(SDL_GetWindowID) O(SDL_TLSCleanup)

#define SDL2_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
namespace Bound {
SDL2_ENTRY_POINTS(SDL2_DECLARE_ENTRY_POINT, SDL2_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef SDL2_DECLARE_ENTRY_POINT

// Work of the SDL loader around binding, set by that loader when it is
// created and cleared when it is freed: Refresh after binding and after
// clearing, QuitAll before clearing. Nil: nothing to do.
inline void (*SDLLoaderRefreshHook)() = nullptr;
inline void (*SDLLoaderQuitAllHook)() = nullptr;

// Binds every entry point in order, then calls the refresh hook; a missing
// required one raises "Load function %s@%s error: %s" and leaves those
// bound so far set.
void SDL2FixupStubs(const std::string& LibName, uintptr_t Handle);
// Calls the quit-all hook, sets every entry point to nil, then calls the
// refresh hook.
void SDL2UnfixStubs();

// ---- SDL loader ----

// SDL can be initialised once per process, with one audio and one video
// driver, while several players live at once. The loader shares that
// initialisation among its clients (the players): the first client
// initialises SDL with its drivers, later clients join whatever it chose, and
// SDL shuts down when the last client leaves. It also keeps the lists of the
// drivers SDL offers and of the playback devices of the initialised audio
// driver.
//
// Drivers are chosen through SDL's hints at override priority, never by
// changing the environment: a named driver wins over SDL_AUDIODRIVER and
// SDL_VIDEODRIVER, an empty name leaves SDL's own choice (which follows those
// variables). SDL drops the hints when it shuts down.
//
// Init, WasInit, Quit, QuitAll and Refresh run under the loader's lock, which
// Lock and Unlock expose to clients; the lists change only under it (Init,
// Quit) or while SDL2 is bound or unbound (Refresh), so a client reads them
// under the lock while other players may start.
class TSDLLoader : public TObject {
public:
  TSDLLoader();
  ~TSDLLoader() override;
  TSDLLoader(const TSDLLoader&) = delete;
  TSDLLoader& operator=(const TSDLLoader&) = delete;

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }

  // Re-reads the version and the driver lists; clears the current drivers
  // and the device list.
  void Refresh();
  // Initialises SDL for the first client; a later client joins with the
  // drivers in use. False with LastErrMsg set when SDL2 is not bound, a
  // named driver is not offered, or SDL fails to initialise.
  bool Init(TObject* AClient, const std::string& AAudioDriver, const std::string& AVideoDriver, bool AInitVideo);
  // True when SDL has clients (adding AClient when it is new).
  bool WasInit(TObject* AClient);
  // Removes AClient (nil: every client); shuts SDL down when none is left.
  void Quit(TObject* AClient = nullptr);
  // Shuts SDL down whatever clients remain.
  void QuitAll();

  SDL_version SDLVersion();
  const TStringList& AudioDrivers() const { return FAudioDrivers; }
  const TStringList& VideoDrivers() const { return FVideoDrivers; }
  const TStringList& AudioDevices() const { return FAudioDevices; }
  std::string CurrentAudioDriver();
  std::string CurrentVideoDriver();
  std::string LastErrMsg();
  int ClientCount();

private:
  bool CheckDriver(const std::string& ADriver, const TStringList& AList, const char* AMessage);
  void ChooseDrivers(const std::string& AAudioDriver, const std::string& AVideoDriver);
  void ReadInitialisedState();
  void ShutDownLocked();

  TCriticalSection FLock;   // guards every field below
  SDL_version FSDLVersion{};
  TStringList FAudioDrivers;
  TStringList FVideoDrivers;
  TStringList FAudioDevices;
  std::string FCurrentAudioDriver;
  std::string FCurrentVideoDriver;
  std::string FLastErrMsg;
  TList FClients;
};
using PSDLLoader = TSDLLoader*;

// The process-wide loader: created when the pack starts, freed when it shuts
// down; nil outside that time.
TSDLLoader* SDLLoader();

// The names of the renderer's texture formats in order, joined by ", ".
std::string GetRendererTextureFormats(const SDL_RendererInfo& AInfo);

} // namespace Mediora
