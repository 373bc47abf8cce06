// SoundTouch's C interface (libSoundTouchDll.so.1), bound at run time: one
// procedure variable per entry point, named like the C function, nil until
// the library is bound. Their types are T<name>Proc
// (Tsoundtouch_setTempoProc). The library's own header is not included here:
// it declares its functions without C linkage and defines TRUE, FALSE and
// HANDLE; SoundTouchStubs.cpp checks these types against it.
#pragma once

#include <cstdint>
#include <string>

namespace Mediora {

// A SoundTouch processing instance.
using TSoundTouchHandle = void*;

// In binding order: name, result type, parameters.
#define SOUNDTOUCH_ENTRY_POINTS(X)                                                              \
  X(soundtouch_createInstance, TSoundTouchHandle, ())                                          \
  X(soundtouch_destroyInstance, void, (TSoundTouchHandle h))                                   \
  X(soundtouch_getVersionString, const char*, ())                                              \
  X(soundtouch_getVersionString2, void, (char* versionString, int bufferSize))                 \
  X(soundtouch_getVersionId, unsigned int, ())                                                 \
  X(soundtouch_setRate, void, (TSoundTouchHandle h, float newRate))                            \
  X(soundtouch_setTempo, void, (TSoundTouchHandle h, float newTempo))                          \
  X(soundtouch_setRateChange, void, (TSoundTouchHandle h, float newRate))                      \
  X(soundtouch_setTempoChange, void, (TSoundTouchHandle h, float newTempo))                    \
  X(soundtouch_setPitch, void, (TSoundTouchHandle h, float newPitch))                          \
  X(soundtouch_setPitchOctaves, void, (TSoundTouchHandle h, float newPitch))                   \
  X(soundtouch_setPitchSemiTones, void, (TSoundTouchHandle h, float newPitch))                 \
  X(soundtouch_setChannels, int, (TSoundTouchHandle h, unsigned int numChannels))              \
  X(soundtouch_setSampleRate, int, (TSoundTouchHandle h, unsigned int srate))                  \
  X(soundtouch_flush, int, (TSoundTouchHandle h))                                              \
  X(soundtouch_putSamples, int, (TSoundTouchHandle h, const float* samples, unsigned int numSamples)) \
  X(soundtouch_clear, void, (TSoundTouchHandle h))                                             \
  X(soundtouch_setSetting, int, (TSoundTouchHandle h, int settingId, int value))               \
  X(soundtouch_getSetting, int, (TSoundTouchHandle h, int settingId))                          \
  X(soundtouch_numUnprocessedSamples, unsigned int, (TSoundTouchHandle h))                     \
  X(soundtouch_receiveSamples, unsigned int, (TSoundTouchHandle h, float* outBuffer, unsigned int maxSamples)) \
  X(soundtouch_numSamples, unsigned int, (TSoundTouchHandle h))                                \
  X(soundtouch_isEmpty, int, (TSoundTouchHandle h))                                           \
  X(soundtouch_putSamples_i16, void, (TSoundTouchHandle h, const short* samples, unsigned int numSamples)) \
  X(soundtouch_receiveSamples_i16, unsigned int, (TSoundTouchHandle h, short* outBuffer, unsigned int maxSamples))

#define SOUNDTOUCH_DECLARE_ENTRY_POINT(name, result, params) \
  using T##name##Proc = result(*) params;                    \
  inline T##name##Proc name = nullptr;
namespace Bound {
SOUNDTOUCH_ENTRY_POINTS(SOUNDTOUCH_DECLARE_ENTRY_POINT)
} // namespace Bound
#undef SOUNDTOUCH_DECLARE_ENTRY_POINT

// The version id that the bound library reports (e.g. 20302); 0 while
// unbound.
inline int SoundTouchVersion = 0;

// Binds every entry point in order, then reads SoundTouchVersion; a missing
// one raises "Load function %s@%s error: %s" and leaves those bound so far
// set.
void SoundTouchFixupStubs(const std::string& LibName, uintptr_t Handle);
// Zeroes SoundTouchVersion and sets every entry point to nil.
void SoundTouchUnfixStubs();

} // namespace Mediora
