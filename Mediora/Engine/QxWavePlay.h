// A small wave-out player: four buffers queued on the default wave-out device
// of the layer, each refilled by a callback on a high-priority thread of the
// player as soon as the device has played it. The audio preview of a task
// plays through it.
//
// Threads: the owner opens, closes, pauses and resumes the player (the task's
// control thread and its encoder thread); the device's own thread only
// counts played buffers and wakes the queue thread, which refills them.
// FLock serialises Open, Close, Pause, Resume and the queueing; the
// callback runs without it, so a callback that waits for audio never holds
// up Pause or Resume. Open and Close wait for a running callback to return
// before they touch the buffers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/WaveOut.h"

namespace Mediora {

// Fills `length` bytes of `buffer`; runs on the player's queue thread.
using TQx_AudioSpecCallback = void (*)(void* userdata, uint8_t* buffer, int length);

struct TQx_AudioSpec {
  int freq;                  // Hz
  uint16_t format;           // bit size in the low byte, 0x8000 for signed samples
  uint8_t channels;
  uint8_t silence;
  uint16_t samples;          // samples per buffer
  uint16_t padding;
  uint32_t size;             // bytes per buffer
  TQx_AudioSpecCallback callback;
  void* userdata;
};
using PQx_AudioSpec = TQx_AudioSpec*;

constexpr uint16_t QX_AUDIO_S16SYS = 0x8010;

// The smallest power of two not below freq div 1000 * 46: about 46 ms of
// audio (1024 at 22050 Hz, 2048 at 44100 Hz, 4096 at 48000 Hz).
int DefaultWaveSamples(int freq);

class TWavePlayer;

// Refills the player's buffers: waits up to 100 ms at a time for a played
// buffer, fills the next one through the callback and queues it again.
class TQueueThread : public TThread {
public:
  explicit TQueueThread(TWavePlayer* AOwner);
  // Terminates, signals and waits for the thread; only then is the signal
  // freed.
  ~TQueueThread() override;
  // Signals the thread: a buffer has been played.
  void Queue();

protected:
  void Execute() override;

private:
  TWavePlayer* FOwner;
  TEvent FQueueSignal{false, false};   // auto reset
};

class TWavePlayer : public TObject {
public:
  static constexpr int BufferCount = 4;

  TWavePlayer();
  ~TWavePlayer() override;
  TWavePlayer(const TWavePlayer&) = delete;
  TWavePlayer& operator=(const TWavePlayer&) = delete;

  // Opens the default device with the desired format (defaults filled in:
  // 22050 Hz, signed 16 bits, 2 channels; 1, 2, 4 or 6 channels), copies
  // the resulting spec into obtained and queues four silent buffers. The
  // device stays paused until Resume. False with LastErrMsg on failure.
  bool Open(TQx_AudioSpec* desired, TQx_AudioSpec* obtained);
  void Close();
  void Pause();
  void Resume();

  bool Opened() const { return FWaveHandle.load() != nullptr; }
  bool Paused() const { return FPaused.load(); }
  std::string LastErrMsg() const;
  void SetLastErrMsg(const std::string& Value);

private:
  friend class TQueueThread;
  // The device's report of a played buffer or of its closing (device
  // thread).
  static void WaveOutCallback(TWaveOutHandle* AHandle, TWaveOutMessage AMsg, void* AInstance,
                              TWaveHeader* AHeader);
  // Queue thread: fills and queues one buffer for each one played.
  void FillPlayed();
  bool QueueBufferLocked(std::unique_lock<std::mutex>& l);
  void CloseLocked(std::unique_lock<std::mutex>& l);
  void SetError(int ACode);
  void FreeBuffers();

  std::mutex FLock;
  std::condition_variable FFillDone;
  bool FFilling = false;                 // under FLock: the callback runs
  std::atomic<int> FPlayed{0};           // buffers played and not yet refilled
  TQueueThread* FQueueThread = nullptr;
  std::atomic<bool> FPaused{false};
  TQx_AudioSpecCallback FReadBuffer = nullptr;
  void* FUserData = nullptr;
  mutable std::mutex FErrLock;
  std::string FLastErrMsg;               // under FErrLock
  std::atomic<TWaveOutHandle*> FWaveHandle{nullptr};
  TWaveFormat FWaveFormat{};
  TWaveHeader FWaveHdr[BufferCount]{};
  uint8_t* FWaveBuf[BufferCount]{};
  uint32_t FWaveBufSize = 0;
  int FWaveBufIdx = 0;                   // next buffer to fill
};

} // namespace Mediora
