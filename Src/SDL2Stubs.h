// SDL2 entry points, bound at run time, and the process-wide SDL loader.
#pragma once

#include <cstdint>
#include <string>

#include "SysCore.h"

namespace Mediora {

// ---- Binding ----

} // namespace Mediora

extern "C" {
#include <SDL.h>
// SDL_syswm.h declares this too, but it brings in the X11 headers and their
// macros; the code that reads a window's system information includes it
// itself.
struct SDL_SysWMinfo;
SDL_bool SDL_GetWindowWMInfo(SDL_Window* window, SDL_SysWMinfo* info);
}

namespace Mediora {

// In binding order; O marks the optional entry point, which stays nil when
// the library lacks it (every caller checks it first).
#define SDL2_ENTRY_POINTS(X, O) \
  X(SDL_GetVersion) X(SDL_GetError) X(SDL_CreateThread) X(SDL_WaitThread) X(SDL_CreateMutex) \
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
  X(SDL_GetRendererInfo) X(SDL_CreateTexture) X(SDL_QueryTexture) X(SDL_GetTextureBlendMode) \
  X(SDL_SetTextureBlendMode) X(SDL_UpdateTexture) X(SDL_LockTexture) X(SDL_UnlockTexture) \
  X(SDL_SetRenderDrawColor) X(SDL_RenderClear) X(SDL_RenderFillRect) X(SDL_RenderCopy) \
  X(SDL_RenderCopyEx) X(SDL_RenderPresent) X(SDL_DestroyTexture) X(SDL_DestroyRenderer) \
  X(SDL_UpdateYUVTexture) O(SDL_SetYUVConversionMode) X(SDL_GetPixelFormatName) \
  X(SDL_GetWindowWMInfo) X(SDL_PumpEvents) X(SDL_PeepEvents) X(SDL_EventState) X(SDL_Init) \
  X(SDL_WasInit) X(SDL_Quit) X(SDL_getenv)

#define SDL2_DECLARE_ENTRY_POINT(name) inline decltype(&::name) name = nullptr;
SDL2_ENTRY_POINTS(SDL2_DECLARE_ENTRY_POINT, SDL2_DECLARE_ENTRY_POINT)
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

} // namespace Mediora
