// Wave output over ALSA, in the shape of the system's wave-out interface:
// open the default device (the mapper) with a PCM format, queue prepared
// buffers, pause, restart, reset and close; each played buffer is reported
// to a callback on the device's own thread. libasound is loaded at run time;
// without it there is no device.
//
// The mapper plays on the ALSA device "default" unless the application
// names another one (SetWaveOutMapperDevice), as a user chooses the
// preferred device of the system.
//
// Threads: one thread per open device writes the queued buffers in order and
// is the only one that touches the ALSA handle; the other calls hand it
// their request and wait until it is done. The callback runs on that thread
// and must not call back into the device (it may signal another thread).
// Reset and Close return every queued buffer (marked done, reported to the
// callback) before they return.
#pragma once

#include <cstdint>
#include <string>

namespace Mediora {

constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct TWaveFormat {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;   // 8 (unsigned), 16, 24 or 32 (signed)
};

// Header flags.
constexpr uint32_t WHDR_DONE = 0x1;
constexpr uint32_t WHDR_PREPARED = 0x2;
constexpr uint32_t WHDR_INQUEUE = 0x10;

struct TWaveHeader {
  uint8_t* lpData;
  uint32_t dwBufferLength;   // bytes
  uintptr_t dwUser;
  uint32_t dwFlags;
};

enum class TWaveOutMessage { WOM_OPEN, WOM_CLOSE, WOM_DONE };

struct TWaveOutHandle;
using TWaveOutProc = void (*)(TWaveOutHandle* AHandle, TWaveOutMessage AMsg, void* AInstance,
                              TWaveHeader* AHeader);

// Results.
constexpr int MMSYSERR_NOERROR = 0;
constexpr int MMSYSERR_ERROR = 1;
constexpr int MMSYSERR_BADDEVICEID = 2;
constexpr int MMSYSERR_INVALHANDLE = 5;
constexpr int MMSYSERR_NODRIVER = 6;
constexpr int MMSYSERR_NOMEM = 7;
constexpr int MMSYSERR_INVALPARAM = 11;
constexpr int WAVERR_BADFORMAT = 32;
constexpr int WAVERR_STILLPLAYING = 33;
constexpr int WAVERR_UNPREPARED = 34;

// waveOutOpen flag: only ask whether the device takes the format.
constexpr int WAVE_FORMAT_QUERY = 1;

// 1 when the mapper's device can be opened for playing, else 0.
int waveOutGetNumDevs();
// Opens the mapper's device with the format (the device is playing, with
// nothing queued). With WAVE_FORMAT_QUERY nothing stays open and AHandle may
// be nil.
int waveOutOpen(TWaveOutHandle** AHandle, const TWaveFormat& AFormat, TWaveOutProc ACallback, void* AInstance,
                int AFlags);
int waveOutPrepareHeader(TWaveOutHandle* AHandle, TWaveHeader* AHeader);
// WAVERR_STILLPLAYING while the buffer is queued.
int waveOutUnprepareHeader(TWaveOutHandle* AHandle, TWaveHeader* AHeader);
// Queues a prepared buffer behind the others (WAVERR_UNPREPARED otherwise).
int waveOutWrite(TWaveOutHandle* AHandle, TWaveHeader* AHeader);
int waveOutPause(TWaveOutHandle* AHandle);
int waveOutRestart(TWaveOutHandle* AHandle);
// Stops playing and returns every queued buffer.
int waveOutReset(TWaveOutHandle* AHandle);
// Resets, stops the device's thread, reports WOM_CLOSE and frees the handle.
int waveOutClose(TWaveOutHandle* AHandle);
// The text of a result, at most ATextSize - 1 characters.
std::string waveOutGetErrorText(int AResult, int ATextSize = 256);

// The ALSA device the mapper plays on ("default" at start).
std::string WaveOutMapperDevice();
void SetWaveOutMapperDevice(const std::string& AName);

} // namespace Mediora
