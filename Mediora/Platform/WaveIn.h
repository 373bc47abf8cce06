// Wave input: PCM recorded from a capture device into buffers that the
// caller queues. The caller opens a device with a format, queues buffers,
// starts, and is called back on the layer's recording thread once for each
// buffer, in the order they were queued, when it is full (or when recording
// stops or is reset, with what it holds); a caller that wants to go on
// queues it again. Devices are ALSA's capture PCMs (libasound is loaded at
// run time, so a machine without it has no devices); device -1 is ALSA's
// "default". A provider of another source can stand in for ALSA.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Mediora {

struct TWaveInFormat {
  int Channels = 2;
  int SampleRate = 44100;
  int BitsPerSample = 16;      // 8 (unsigned) or 16 (signed, little-endian)
  // Bytes of one sample of every channel; at least 1.
  int BlockAlign() const;
};

struct TWaveInBuffer {
  uint8_t* Data = nullptr;
  uint32_t BufferLength = 0;   // bytes, a multiple of the block align
  uint32_t BytesRecorded = 0;  // set when the buffer comes back
};

enum class TWaveInMessage { wimOpen, wimClose, wimData };

// Runs on the recording thread; ABuffer is set for wimData only. It may queue
// buffers again, but must not call Stop, Reset or Close.
using TWaveInCallback = void (*)(void* AInstance, TWaveInMessage AMessage, TWaveInBuffer* ABuffer);

// A source of samples opened for one format.
class TWaveInSource {
public:
  virtual ~TWaveInSource() = default;
  // Reads at most AFrames frames into AData, waiting at most about 50 ms for
  // them; the number read (0 when nothing came in time) or a negative errno.
  virtual int Read(uint8_t* AData, int AFrames) = 0;
};

class TWaveInProvider {
public:
  virtual ~TWaveInProvider() = default;
  virtual int DeviceCount() = 0;
  // The name people read, or "" when there is no such device.
  virtual std::string DeviceName(int ADevice) = 0;
  // Opens the device (-1: the default one) for the format, or only checks
  // that it would take it. 0 or a negative errno.
  virtual int Open(int ADevice, const TWaveInFormat& AFormat, bool AQueryOnly,
                   std::unique_ptr<TWaveInSource>& ASource) = 0;
  virtual std::string ErrorText(int ACode) = 0;
};

// Replaces the source of every device opened from now on (nil: ALSA again).
// The provider must outlive every device opened through it.
void SetWaveInProvider(TWaveInProvider* AProvider);

int WaveInDeviceCount();
// False when there is no such device.
bool WaveInDeviceName(int ADevice, std::string& AName);
// The text of a code that an operation of TWaveIn returned.
std::string WaveInErrorText(int ACode);

// One open device. Operations return 0 or a negative errno.
class TWaveIn {
public:
  TWaveIn();
  ~TWaveIn();   // closes
  TWaveIn(const TWaveIn&) = delete;
  TWaveIn& operator=(const TWaveIn&) = delete;

  // Checks that the device takes the format, without opening it for use.
  static int Query(int ADevice, const TWaveInFormat& AFormat);
  int Open(int ADevice, const TWaveInFormat& AFormat, TWaveInCallback ACallback, void* AInstance);
  bool IsOpen() const;
  int AddBuffer(TWaveInBuffer* ABuffer);
  int Start();
  // Stops recording; the buffer being filled comes back with what it holds.
  int Stop();
  // Stops recording and hands every queued buffer back.
  int Reset();
  // Resets and closes; the callback hears wimClose.
  int Close();

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace Mediora
