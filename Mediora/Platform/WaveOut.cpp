/*
 * Plays PCM through ALSA with one device thread for each open handle, and reports results as
 * MMSYSERR and WAVERR codes. waveOutPrepareHeader marks a header, waveOutWrite queues it, and Run
 * writes the front one to the device piece by piece through WriteFront, after which the callback
 * gets it back with WOM_DONE. Pause, restart and reset are requests: the caller records them under
 * the handle's lock and waits for the device thread to answer. waveOutClose resets, ends the
 * thread and frees the handle, which must not be used afterwards.
 */
#include "Mediora/Platform/WaveOut.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Mediora/Platform/ALSALib.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

namespace {

std::mutex GMapperLock;
std::string GMapperDevice = "default";   // under GMapperLock

bool PcmFormat(const TWaveFormat& f, snd_pcm_format_t& out)
{
  if (f.wFormatTag != WAVE_FORMAT_PCM || f.nChannels == 0 || f.nSamplesPerSec == 0) return false;
  switch (f.wBitsPerSample) {
    case 8: out = SND_PCM_FORMAT_U8; break;
    case 16: out = SND_PCM_FORMAT_S16_LE; break;
    case 24: out = SND_PCM_FORMAT_S24_3LE; break;
    case 32: out = SND_PCM_FORMAT_S32_LE; break;
    default: return false;
  }
  // WriteFront turns bytes into frames with nBlockAlign, so it must match the layout chosen above:
  // 24-bit samples are packed in three bytes, which makes stereo 2 * 24 / 8 = 6.
  return f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

// Opens the mapper's device and sets the format; the handle or nil with the
// result in code.
snd_pcm_t* OpenPcm(const TWaveFormat& f, int& code)
{
  const TALSALib& a = ALSALib();
  if (!a.Bound) {
    code = MMSYSERR_NODRIVER;
    return nullptr;
  }
  snd_pcm_format_t format;
  // Checked before the device is opened, so an unusable format gives WAVERR_BADFORMAT even where
  // the device could not be opened.
  if (!PcmFormat(f, format)) {
    code = WAVERR_BADFORMAT;
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  if (a.snd_pcm_open(&pcm, WaveOutMapperDevice().c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    code = MMSYSERR_BADDEVICEID;
    return nullptr;
  }
  // About four of the player's buffers of latency.
  if (a.snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, f.nChannels, f.nSamplesPerSec, 1, 200000) < 0) {
    a.snd_pcm_close(pcm);
    code = WAVERR_BADFORMAT;
    return nullptr;
  }
  code = MMSYSERR_NOERROR;
  return pcm;
}

} // namespace

struct TWaveOutHandle {
  snd_pcm_t* pcm = nullptr;   // the device thread's alone once it runs
  TWaveFormat format{};
  TWaveOutProc callback = nullptr;
  void* instance = nullptr;

  // Everything below is under lock.
  std::mutex lock;
  // Serves both the device thread and the callers waiting for an answer, hence notify_all:
  // notify_one could wake the wrong one.
  std::condition_variable cond;
  std::deque<TWaveHeader*> queue;   // in playing order
  uint32_t front_offset = 0;        // bytes of the front buffer already written
  bool paused = false;
  bool terminate = false;
  // Requests for the device thread and their acknowledgements.
  bool pause_change = false;
  uint64_t reset_requested = 0;
  uint64_t reset_done = 0;
  std::thread thread;

  void Run();
  void Report(TWaveOutMessage msg, TWaveHeader* hdr)
  {
    if (callback) callback(this, msg, instance, hdr);
  }
  // Writes what fits of the front buffer; false when the device is full.
  void WriteFront(std::unique_lock<std::mutex>& l);
  void ReturnAll(std::unique_lock<std::mutex>& l);
};

void TWaveOutHandle::ReturnAll(std::unique_lock<std::mutex>& l)
{
  std::deque<TWaveHeader*> returned;
  // Headers that a callback writes again go into the emptied queue and are not returned twice. The
  // flags change before the lock is let go, since waveOutWrite refuses a header that still has
  // WHDR_INQUEUE.
  returned.swap(queue);
  front_offset = 0;
  for (TWaveHeader* h : returned) h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  l.unlock();
  for (TWaveHeader* h : returned) Report(TWaveOutMessage::WOM_DONE, h);
  l.lock();
}

void TWaveOutHandle::WriteFront(std::unique_lock<std::mutex>& l)
{
  const TALSALib& a = ALSALib();
  TWaveHeader* h = queue.front();
  const uint32_t offset = front_offset;
  // Whole frames only. A header shorter than one frame gives 0, skips the write and is reported
  // done below.
  const snd_pcm_uframes_t frames = (h->dwBufferLength - offset) / format.nBlockAlign;
  l.unlock();
  snd_pcm_sframes_t n = frames ? a.snd_pcm_writei(pcm, h->lpData + offset, frames) : 0;
  if (n == -EAGAIN) {
    // The device is full. The wait is short and made without the lock, so callers can still queue
    // headers or place requests meanwhile.
    a.snd_pcm_wait(pcm, 20);
    n = 0;
  } else if (n < 0) {
    // An under-run while nothing was queued, or a suspended device: start
    // again; a device that cannot recover drops the buffer below.
    if (a.snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) n = static_cast<snd_pcm_sframes_t>(frames);
    else n = 0;
  }
  l.lock();
  // A reset while the device wrote has returned the buffer already.
  if (queue.empty() || queue.front() != h || reset_requested != reset_done) return;
  // A write may take only part of the buffer. With 4096 bytes and 4-byte frames, 600 of 1024
  // frames move the offset to 2400, and the next pass offers the remaining 424.
  front_offset += static_cast<uint32_t>(n) * format.nBlockAlign;
  if (h->dwBufferLength - front_offset >= format.nBlockAlign) return;
  queue.pop_front();
  front_offset = 0;
  h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  l.unlock();
  // Done means handed to ALSA, not heard: the device may still hold sound from this buffer.
  Report(TWaveOutMessage::WOM_DONE, h);
  l.lock();
}

void TWaveOutHandle::Run()
{
  const TALSALib& a = ALSALib();
  std::unique_lock<std::mutex> l(lock);
  for (;;) {
    cond.wait(l, [this] {
      return terminate || pause_change || reset_requested != reset_done || (!paused && !queue.empty());
    });
    // Comes before the terminate and pause checks, and works while paused, so a reset is answered
    // in either state.
    if (reset_requested != reset_done) {
      a.snd_pcm_drop(pcm);
      // Dropping stops the stream and discards what it holds; it takes no more data until it is
      // prepared again.
      a.snd_pcm_prepare(pcm);
      ReturnAll(l);
      reset_done = reset_requested;
      cond.notify_all();
      continue;
    }
    if (terminate) break;
    if (pause_change) {
      // A device without pause stops being fed and under-runs; it is
      // started again on the first write after the restart.
      a.snd_pcm_pause(pcm, paused ? 1 : 0);
      pause_change = false;
      cond.notify_all();
      continue;
    }
    WriteFront(l);
  }
}

namespace {

bool Valid(TWaveOutHandle* h) { return h != nullptr; }

} // namespace

int waveOutGetNumDevs()
{
  const TALSALib& a = ALSALib();
  if (!a.Bound) return 0;
  snd_pcm_t* pcm = nullptr;
  // A trial open decides: a device that cannot be opened at this moment counts as none, whatever
  // the reason.
  if (a.snd_pcm_open(&pcm, WaveOutMapperDevice().c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return 0;
  a.snd_pcm_close(pcm);
  return 1;
}

int waveOutOpen(TWaveOutHandle** AHandle, const TWaveFormat& AFormat, TWaveOutProc ACallback, void* AInstance,
                int AFlags)
{
  if (!(AFlags & WAVE_FORMAT_QUERY) && !AHandle) return MMSYSERR_INVALPARAM;
  int code;
  snd_pcm_t* pcm = OpenPcm(AFormat, code);
  if (!pcm) return code;
  if (AFlags & WAVE_FORMAT_QUERY) {
    ALSALib().snd_pcm_close(pcm);
    return MMSYSERR_NOERROR;
  }
  auto* h = new (std::nothrow) TWaveOutHandle;
  if (!h) {
    ALSALib().snd_pcm_close(pcm);
    return MMSYSERR_NOMEM;
  }
  h->pcm = pcm;
  h->format = AFormat;
  h->callback = ACallback;
  h->instance = AInstance;
  // Runs on the opening thread, before the device thread exists and before *AHandle is set, so the
  // callback must take the handle from its argument.
  h->Report(TWaveOutMessage::WOM_OPEN, nullptr);
  h->thread = std::thread([h] {
    BlockPipeSignal();
    UseCLocale();
    h->Run();
  });
  *AHandle = h;
  return MMSYSERR_NOERROR;
}

int waveOutPrepareHeader(TWaveOutHandle* AHandle, TWaveHeader* AHeader)
{
  if (!Valid(AHandle)) return MMSYSERR_INVALHANDLE;
  // The data pointer is tested here only; waveOutWrite relies on WHDR_PREPARED instead.
  if (!AHeader || !AHeader->lpData) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> l(AHandle->lock);
  AHeader->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

int waveOutUnprepareHeader(TWaveOutHandle* AHandle, TWaveHeader* AHeader)
{
  if (!Valid(AHandle)) return MMSYSERR_INVALHANDLE;
  if (!AHeader) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> l(AHandle->lock);
  if (AHeader->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  AHeader->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

int waveOutWrite(TWaveOutHandle* AHandle, TWaveHeader* AHeader)
{
  if (!Valid(AHandle)) return MMSYSERR_INVALHANDLE;
  if (!AHeader) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> l(AHandle->lock);
  if (!(AHeader->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (AHeader->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  AHeader->dwFlags = (AHeader->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  // Only the pointer is queued, so the header and its data must stay in place until WOM_DONE.
  AHandle->queue.push_back(AHeader);
  AHandle->cond.notify_all();
  return MMSYSERR_NOERROR;
}

namespace {

int SetPaused(TWaveOutHandle* h, bool paused)
{
  if (!Valid(h)) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> l(h->lock);
  if (h->paused == paused) return MMSYSERR_NOERROR;
  h->paused = paused;
  // The PCM belongs to the device thread, so the change is passed on and awaited. A callback on
  // that thread must not ask for a change, as it would wait for itself.
  h->pause_change = true;
  h->cond.notify_all();
  h->cond.wait(l, [h] { return !h->pause_change; });
  return MMSYSERR_NOERROR;
}

} // namespace

int waveOutPause(TWaveOutHandle* AHandle) { return SetPaused(AHandle, true); }
int waveOutRestart(TWaveOutHandle* AHandle) { return SetPaused(AHandle, false); }

int waveOutReset(TWaveOutHandle* AHandle)
{
  if (!Valid(AHandle)) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> l(AHandle->lock);
  // Each reset takes a number, and one pass of Run may answer several: if 4 and 5 are both
  // pending, reset_done goes from 3 to 5 and both callers return.
  const uint64_t ticket = ++AHandle->reset_requested;
  AHandle->cond.notify_all();
  AHandle->cond.wait(l, [AHandle, ticket] { return AHandle->reset_done >= ticket; });
  return MMSYSERR_NOERROR;
}

int waveOutClose(TWaveOutHandle* AHandle)
{
  if (!Valid(AHandle)) return MMSYSERR_INVALHANDLE;
  waveOutReset(AHandle);
  {
    std::lock_guard<std::mutex> l(AHandle->lock);
    AHandle->terminate = true;
    AHandle->cond.notify_all();
  }
  // The join comes before the PCM is closed, as the thread may still be using it. The handle is
  // deleted last because the WOM_CLOSE callback still receives it.
  AHandle->thread.join();
  ALSALib().snd_pcm_close(AHandle->pcm);
  AHandle->Report(TWaveOutMessage::WOM_CLOSE, nullptr);
  delete AHandle;
  return MMSYSERR_NOERROR;
}

std::string waveOutGetErrorText(int AResult, int ATextSize)
{
  const char* text;
  switch (AResult) {
    case MMSYSERR_NOERROR: text = "The command completed successfully."; break;
    case MMSYSERR_BADDEVICEID: text = "The wave-out device cannot be opened."; break;
    case MMSYSERR_INVALHANDLE: text = "The wave-out handle is invalid."; break;
    case MMSYSERR_NODRIVER: text = "No wave-out driver (libasound.so.2) is available."; break;
    case MMSYSERR_NOMEM: text = "Not enough memory for the wave-out device."; break;
    case MMSYSERR_INVALPARAM: text = "An invalid parameter was passed to the wave-out device."; break;
    case WAVERR_BADFORMAT: text = "The wave-out device does not support the requested wave format."; break;
    case WAVERR_STILLPLAYING: text = "The wave-out buffer is still playing."; break;
    case WAVERR_UNPREPARED: text = "The wave-out buffer is not prepared."; break;
    default: text = "Unknown wave-out error."; break;
  }
  std::string s = text;
  // ATextSize leaves room for a terminator: 10 keeps at most 9 characters. Zero or less means no
  // limit.
  if (ATextSize > 0 && s.size() > static_cast<size_t>(ATextSize - 1)) s.resize(ATextSize - 1);
  return s;
}

std::string WaveOutMapperDevice()
{
  std::lock_guard<std::mutex> l(GMapperLock);
  return GMapperDevice;
}

void SetWaveOutMapperDevice(const std::string& AName)
{
  std::lock_guard<std::mutex> l(GMapperLock);
  // Takes effect at the next open; handles already open keep their device.
  GMapperDevice = AName.empty() ? "default" : AName;
}

} // namespace Mediora
