/*
 * Plays PCM audio through a waveOut device using a ring of buffers that are refilled from the
 * caller's callback. Open primes the ring on a paused device, so nothing sounds until Resume. When
 * a buffer has played, the device callback counts it and signals the queue thread, which refills
 * and requeues it in FillPlayed. FLock guards the device state but is released during the caller's
 * callback; FFilling marks that gap, and closing waits for it to end.
 */
#include "Mediora/Engine/QxWavePlay.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace Mediora {

// Rounds about 46 ms of samples up to a power of two: 22050 Hz gives 22 * 46 = 1012, so 1024;
// 48000 Hz gives 2208, so 4096. Rates below 1000 give 1.
int DefaultWaveSamples(int freq)
{
  const int wanted = freq / 1000 * 46;
  int samples = 1;
  while (samples < wanted) samples <<= 1;
  return samples;
}

// ---- TQueueThread ----------------------------------------------------------------

TQueueThread::TQueueThread(TWavePlayer* AOwner) : TThread(true), FOwner(AOwner)
{
  SetName("wavequeue");
}

TQueueThread::~TQueueThread()
{
  // Set before the signal, so that the woken loop sees it and leaves without another fill.
  Terminate();
  FQueueSignal.SetEvent();
  if (Started()) WaitFor();
}

void TQueueThread::Queue() { FQueueSignal.SetEvent(); }

void TQueueThread::Execute()
{
  // The device drains a buffer in about 46 ms; refilling should not wait
  // behind the conversion's threads. Raising the priority needs a right the
  // process may lack; the player works without it.
  setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), -10);
  while (!Terminated()) {
    // The timeout makes the loop look at Terminated again even when no buffer comes back.
    if (FQueueSignal.WaitFor(100) != TWaitResult::wrSignaled) continue;
    if (Terminated()) break;
    FOwner->FillPlayed();
  }
}

// ---- TWavePlayer -------------------------------------------------------------------

TWavePlayer::TWavePlayer()
{
  FQueueThread = new TQueueThread(this);
  FQueueThread->Start();
}

TWavePlayer::~TWavePlayer()
{
  // Closing first waits for a running fill and stops the device, so nothing uses the buffers or
  // the queue thread when they go.
  Close();
  FreeBuffers();
  delete FQueueThread;
}

std::string TWavePlayer::LastErrMsg() const
{
  // A lock of its own, because errors are also set while FLock is held.
  std::lock_guard<std::mutex> l(FErrLock);
  return FLastErrMsg;
}

void TWavePlayer::SetLastErrMsg(const std::string& Value)
{
  std::lock_guard<std::mutex> l(FErrLock);
  FLastErrMsg = Value;
}

void TWavePlayer::SetError(int ACode) { SetLastErrMsg(waveOutGetErrorText(ACode, 256)); }

void TWavePlayer::FreeBuffers()
{
  for (uint8_t*& buf : FWaveBuf) {
    std::free(buf);
    buf = nullptr;
  }
}

bool TWavePlayer::Open(TQx_AudioSpec* desired, TQx_AudioSpec* obtained)
{
  std::unique_lock<std::mutex> l(FLock);
  CloseLocked(l);
  if (waveOutGetNumDevs() == 0) {
    SetLastErrMsg("No wave audio playing devices found.");
    return false;
  }
  // Defaults are written back into the caller's desired spec as well as into obtained.
  if (desired->freq == 0) desired->freq = 22050;
  if (desired->format == 0) desired->format = QX_AUDIO_S16SYS;
  if (desired->channels == 0) desired->channels = 2;
  const int channels = desired->channels;
  if (channels != 1 && channels != 2 && channels != 4 && channels != 6) {
    SetLastErrMsg(Format("%d channels not support.", {channels}));
    return false;
  }
  // The low byte of the format is the sample width in bits.
  const int bits = desired->format & 0xFF;
  if (desired->samples == 0) desired->samples = static_cast<uint16_t>(DefaultWaveSamples(desired->freq));
  desired->silence = 0;
  // Bytes per buffer: 2 channels of 16 bits with 1024 samples make 2 * 2 * 1024 = 4096.
  desired->size = channels * (bits / 8) * desired->samples;
  *obtained = *desired;
  FReadBuffer = desired->callback;
  FUserData = desired->userdata;

  FWaveFormat = TWaveFormat{};
  FWaveFormat.wFormatTag = WAVE_FORMAT_PCM;
  FWaveFormat.nSamplesPerSec = desired->freq;
  FWaveFormat.wBitsPerSample = static_cast<uint16_t>(bits);
  FWaveFormat.nChannels = static_cast<uint16_t>(channels);
  FWaveFormat.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  // Keeps the modulo below from dividing by zero when a frame is narrower than a byte.
  if (FWaveFormat.nBlockAlign == 0) FWaveFormat.nBlockAlign = 1;
  FWaveFormat.nAvgBytesPerSec = FWaveFormat.nSamplesPerSec * FWaveFormat.nBlockAlign;

  int res = waveOutOpen(nullptr, FWaveFormat, nullptr, nullptr, WAVE_FORMAT_QUERY);
  if (res != MMSYSERR_NOERROR) {
    SetError(res);
    return false;
  }

  // Trimmed to whole frames, so that no frame is split between two buffers.
  FWaveBufSize = desired->size - desired->size % FWaveFormat.nBlockAlign;
  for (int i = 0; i < BufferCount; i++) {
    FWaveHdr[i] = TWaveHeader{};
    std::free(FWaveBuf[i]);
    // At least one byte is requested, so a null result can only mean failure.
    FWaveBuf[i] = static_cast<uint8_t*>(std::calloc(1, FWaveBufSize ? FWaveBufSize : 1));
    if (!FWaveBuf[i]) {
      SetLastErrMsg("Error allocating wave buffer memory.");
      return false;
    }
    FWaveHdr[i].dwBufferLength = FWaveBufSize;
    FWaveHdr[i].lpData = FWaveBuf[i];
    FWaveHdr[i].dwUser = static_cast<uintptr_t>(i);
  }

  TWaveOutHandle* handle = nullptr;
  res = waveOutOpen(&handle, FWaveFormat, &TWavePlayer::WaveOutCallback, this, 0);
  if (res != MMSYSERR_NOERROR) {
    SetError(res);
    return false;
  }
  for (TWaveHeader& hdr : FWaveHdr) {
    res = waveOutPrepareHeader(handle, &hdr);
    if (res != MMSYSERR_NOERROR) {
      SetError(res);
      waveOutClose(handle);
      return false;
    }
  }
  // Count and index start afresh before the handle is published, since the callback ignores
  // buffers until then.
  FPlayed.store(0);
  FWaveBufIdx = 0;
  FWaveHandle.store(handle);

  FPaused.store(true);
  res = waveOutPause(handle);
  if (res != MMSYSERR_NOERROR) {
    SetError(res);
    return false;
  }
  // Queues the whole ring once, which brings FWaveBufIdx back to 0, the buffer that will finish
  // first.
  for (int i = 0; i < BufferCount; i++)
    if (!QueueBufferLocked(l)) return false;
  return true;
}

// Call with FLock held through l and FFilling false: on failure this closes the device, and on the
// queue thread that would otherwise wait for its own fill.
bool TWavePlayer::QueueBufferLocked(std::unique_lock<std::mutex>& l)
{
  TWaveOutHandle* handle = FWaveHandle.load();
  if (!handle) return false;
  TWaveHeader& hdr = FWaveHdr[FWaveBufIdx];
  hdr.dwFlags = WHDR_PREPARED;
  const int res = waveOutWrite(handle, &hdr);
  if (res != MMSYSERR_NOERROR) {
    SetError(res);
    CloseLocked(l);
    return false;
  }
  FWaveBufIdx = (FWaveBufIdx + 1) % BufferCount;
  return true;
}

void TWavePlayer::FillPlayed()
{
  std::unique_lock<std::mutex> l(FLock);
  // Works off the count, not the signals, so several buffers finished before one wake-up are all
  // refilled.
  while (FPlayed.load() > 0) {
    TWaveOutHandle* handle = FWaveHandle.load();
    if (!handle) return;
    FPlayed--;
    // Buffers are played in the order they were queued, so the next one to
    // fill is always the one played longest ago.
    uint8_t* buf = FWaveBuf[FWaveBufIdx];
    const int size = static_cast<int>(FWaveBufSize);
    // Whatever the callback leaves unwritten plays as zeros.
    std::memset(buf, 0, size);
    FFilling = true;
    // Released so that Pause and Resume need not wait for the callback. The callback itself must
    // not call Open or Close, which would wait for it to return.
    l.unlock();
    if (FReadBuffer) FReadBuffer(FUserData, buf, size);
    l.lock();
    FFilling = false;
    FFillDone.notify_all();
    // The device may have been closed or replaced during the callback; this buffer then no longer
    // belongs in the queue.
    if (FWaveHandle.load() != handle) return;
    QueueBufferLocked(l);
  }
}

void TWavePlayer::WaveOutCallback(TWaveOutHandle* AHandle, TWaveOutMessage AMsg, void* AInstance,
                                  TWaveHeader* AHeader)
{
  auto* self = static_cast<TWavePlayer*>(AInstance);
  // Buffers returned by a reset while closing belong to no open device any
  // more: FWaveHandle is cleared before the reset.
  if (AMsg != TWaveOutMessage::WOM_DONE || self->FWaveHandle.load() != AHandle) return;
  // Takes no lock, and counts before signalling so that the woken thread finds the buffer.
  self->FPlayed++;
  self->FQueueThread->Queue();
}

void TWavePlayer::Close()
{
  std::unique_lock<std::mutex> l(FLock);
  CloseLocked(l);
}

void TWavePlayer::CloseLocked(std::unique_lock<std::mutex>& l)
{
  TWaveOutHandle* handle = FWaveHandle.exchange(nullptr);
  // The wait lets FLock go so the fill can finish. It comes before the null check, so even a
  // repeated close returns only when no callback is writing to a buffer.
  FFillDone.wait(l, [this] { return !FFilling; });
  if (!handle) return;
  // The reset takes back buffers still queued; a header cannot be unprepared while the device
  // holds it.
  waveOutReset(handle);
  for (TWaveHeader& hdr : FWaveHdr) waveOutUnprepareHeader(handle, &hdr);
  waveOutClose(handle);
  FPaused.store(false);
}

void TWavePlayer::Pause()
{
  std::lock_guard<std::mutex> l(FLock);
  TWaveOutHandle* handle = FWaveHandle.load();
  if (!handle || FPaused.load()) return;
  // The flag follows the device only on success, so a failed pause can be tried again.
  if (waveOutPause(handle) == MMSYSERR_NOERROR) FPaused.store(true);
}

void TWavePlayer::Resume()
{
  std::lock_guard<std::mutex> l(FLock);
  TWaveOutHandle* handle = FWaveHandle.load();
  if (!handle || !FPaused.load()) return;
  if (waveOutRestart(handle) == MMSYSERR_NOERROR) FPaused.store(false);
}

} // namespace Mediora
