/*
 * Opens libasound on first use and looks up its functions by name into one table, which later
 * callers share read-only; if the library does not open, the pointers stay null.
 */
#include "Mediora/Platform/ALSALib.h"

#include <mutex>
#include <string>

#include "Mediora/Platform/DynLib.h"

namespace Mediora {

namespace {

void QuietALSA(const char*, int, const char*, int, const char*, ...) {}

template <typename F>
bool Bind(void* lib, const char* name, F& fn)
{
  std::string text;
  fn = reinterpret_cast<F>(DynLibSymbol(lib, name, text));
  return fn != nullptr;
}

TALSALib Load()
{
  TALSALib alsa;
  int code = 0;
  std::string text;
  void* lib = DynLibOpen("libasound.so.2", code, text);
  if (!lib) return alsa;
  bool all = true;
// Bind stands left of &&, so the remaining names are still looked up after one has failed.
#define MEDIORA_ALSA_BIND(name) all = Bind(lib, #name, alsa.name) && all;
  MEDIORA_ALSA_ENTRY_POINTS(MEDIORA_ALSA_BIND)
#undef MEDIORA_ALSA_BIND
  alsa.Bound = all;
  if (alsa.Bound) alsa.snd_lib_error_set_handler(&QuietALSA);
  return alsa;
}

} // namespace

const TALSALib& ALSALib()
{
  static const TALSALib alsa = Load();
  return alsa;
}

} // namespace Mediora
