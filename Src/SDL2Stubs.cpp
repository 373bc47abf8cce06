/*
 * Looks up the SDL2 functions in an already loaded library and later clears them again, both
 * passes expanding the same list so that they cover the same names.
 */
#include "SDL2Stubs.h"

namespace Mediora {

// ---- Binding ----

} // namespace Mediora

#include "QxSysUtils.h"

namespace Mediora {

void SDL2FixupStubs(const std::string& LibName, uintptr_t Handle)
{
#define SDL2_BIND_REQUIRED(name) FixupStub(LibName, Handle, #name, name);
#define SDL2_BIND_OPTIONAL(name) FixupStub(LibName, Handle, #name, name, true);
  SDL2_ENTRY_POINTS(SDL2_BIND_REQUIRED, SDL2_BIND_OPTIONAL)
#undef SDL2_BIND_OPTIONAL
#undef SDL2_BIND_REQUIRED
  if (SDLLoaderRefreshHook) SDLLoaderRefreshHook();
}

void SDL2UnfixStubs()
{
  // Comes before the clearing because SDL calls made from the hook need the pointers still set.
  if (SDLLoaderQuitAllHook) SDLLoaderQuitAllHook();
#define SDL2_CLEAR_ENTRY_POINT(name) name = nullptr;
  SDL2_ENTRY_POINTS(SDL2_CLEAR_ENTRY_POINT, SDL2_CLEAR_ENTRY_POINT)
#undef SDL2_CLEAR_ENTRY_POINT
  if (SDLLoaderRefreshHook) SDLLoaderRefreshHook();
}

// ---- SDL loader ----

} // namespace Mediora
