// libasound, bound at run time once per process for the wave units and the
// device list. A machine without the library (or with one that lacks an
// entry point) has an unbound table: no audio devices, each unit failing
// in its own words.
#pragma once

#include <alsa/asoundlib.h>

namespace Mediora {

#define MEDIORA_ALSA_ENTRY_POINTS(X) \
  X(snd_pcm_open)                    \
  X(snd_pcm_close)                   \
  X(snd_pcm_set_params)              \
  X(snd_pcm_readi)                   \
  X(snd_pcm_writei)                  \
  X(snd_pcm_wait)                    \
  X(snd_pcm_recover)                 \
  X(snd_pcm_start)                   \
  X(snd_pcm_state)                   \
  X(snd_pcm_drop)                    \
  X(snd_pcm_prepare)                 \
  X(snd_pcm_pause)                   \
  X(snd_strerror)                    \
  X(snd_device_name_hint)            \
  X(snd_device_name_get_hint)        \
  X(snd_device_name_free_hint)       \
  X(snd_lib_error_set_handler)

// Each entry point under the name of its C function.
struct TALSALib {
#define MEDIORA_ALSA_FIELD(name) decltype(&::name) name = nullptr;
  MEDIORA_ALSA_ENTRY_POINTS(MEDIORA_ALSA_FIELD)
#undef MEDIORA_ALSA_FIELD
  // Every entry point above is there.
  bool Bound = false;
};

// Loads the library at the first call. Once bound, ALSA's own complaints on
// stderr are silenced: the results of the calls say enough.
const TALSALib& ALSALib();

} // namespace Mediora
