/*
 * Records PCM into buffers owned by the caller, with one recording thread for each open device.
 * Open gets a TWaveInSource from the current provider and starts TImpl::Run, which fills the front
 * buffer of the queue and hands it back through the callback. Start only sets a flag, while Stop
 * and Reset set a request and wait until Run has carried it out. The queue and these flags share
 * one lock, which is let go during reads and data callbacks. Until Open has succeeded, AddBuffer,
 * Start, Stop and Reset answer -EBADF.
 */
#include "Mediora/Platform/WaveIn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Mediora/Platform/ALSALib.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/DeviceList.h"

namespace Mediora {

// 16-bit stereo gives 2 * 16 / 8 = 4. The floor of 1 keeps a format without channels from making
// Run divide by zero.
int TWaveInFormat::BlockAlign() const { return std::max(1, Channels * BitsPerSample / 8); }

namespace {

class TALSASource : public TWaveInSource {
public:
  explicit TALSASource(snd_pcm_t* pcm) : FPCM(pcm) {}
  ~TALSASource() override { ALSALib().snd_pcm_close(FPCM); }

  int Read(uint8_t* AData, int AFrames) override
  {
    const TALSALib& alsa = ALSALib();
    // A capture device records nothing, and so never signals data, until it
    // is started: waiting first would wait for ever on a sound card.
    if (alsa.snd_pcm_state(FPCM) == SND_PCM_STATE_PREPARED) {
      if (const int r = alsa.snd_pcm_start(FPCM); r < 0) return r;
    }
    // The short wait lets the recording thread get back to its flags soon after a Stop or Reset. A
    // timeout gives 0 and ends the call; an error is negative and falls through to the read, whose
    // own result decides.
    if (alsa.snd_pcm_wait(FPCM, 50) == 0) return 0;
    snd_pcm_sframes_t n = alsa.snd_pcm_readi(FPCM, AData, static_cast<snd_pcm_uframes_t>(AFrames));
    if (n == -EAGAIN) return 0;
    if (n < 0) {
      // An overrun: the samples are lost, recording goes on.
      const int r = alsa.snd_pcm_recover(FPCM, static_cast<int>(n), 1);
      if (r < 0) return r;
      // Recovery from an overrun leaves the stream prepared, not running. The result can go
      // unchecked, since the next Read starts a stream that is still prepared and returns the
      // error if that fails.
      alsa.snd_pcm_start(FPCM);
      return 0;
    }
    return static_cast<int>(n);
  }

private:
  snd_pcm_t* FPCM;
};

class TALSAProvider : public TWaveInProvider {
public:
  int DeviceCount() override { return static_cast<int>(Devices().size()); }

  std::string DeviceName(int ADevice) override
  {
    // The list is read afresh on each call, so an index that was in range for an earlier
    // DeviceCount is checked again here.
    const std::vector<TCaptureDevice> devices = Devices();
    return ADevice >= 0 && ADevice < static_cast<int>(devices.size()) ? devices[ADevice].FriendlyName : "";
  }

  int Open(int ADevice, const TWaveInFormat& AFormat, bool AQueryOnly,
           std::unique_ptr<TWaveInSource>& ASource) override
  {
    const TALSALib& alsa = ALSALib();
    if (!alsa.Bound) return -ENODEV;
    std::string name = "default";
    if (ADevice >= 0) {
      const std::vector<TCaptureDevice> devices = Devices();
      if (ADevice >= static_cast<int>(devices.size())) return -ENODEV;
      name = devices[ADevice].DisplayName;
    }
    if (AFormat.BitsPerSample != 8 && AFormat.BitsPerSample != 16) return -EINVAL;
    snd_pcm_t* pcm = nullptr;
    int r = alsa.snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (r < 0) return r;
    // Half a second of buffering in the device, converted by ALSA's plugins
    // where the hardware takes another format (as a system mapper would).
    r = alsa.snd_pcm_set_params(pcm, AFormat.BitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                        SND_PCM_ACCESS_RW_INTERLEAVED, static_cast<unsigned>(AFormat.Channels),
                        static_cast<unsigned>(AFormat.SampleRate), 1, 500000);
    // The handle has one owner from here on: a failed or query-only open closes it at once,
    // otherwise the TALSASource closes it in its destructor.
    if (r < 0 || AQueryOnly) {
      alsa.snd_pcm_close(pcm);
      return r < 0 ? r : 0;
    }
    ASource = std::make_unique<TALSASource>(pcm);
    return 0;
  }

  std::string ErrorText(int ACode) override
  {
    const TALSALib& alsa = ALSALib();
    return alsa.Bound ? alsa.snd_strerror(ACode) : "no ALSA library";
  }

private:
  static std::vector<TCaptureDevice> Devices()
  {
    std::vector<TCaptureDevice> devices;
    ListAudioCaptureDevices(devices);
    return devices;
  }
};

TALSAProvider GALSAProvider;
std::atomic<TWaveInProvider*> GProvider{nullptr};

TWaveInProvider& Provider()
{
  TWaveInProvider* p = GProvider.load();
  return p ? *p : GALSAProvider;
}

} // namespace

void SetWaveInProvider(TWaveInProvider* AProvider) { GProvider = AProvider; }

int WaveInDeviceCount() { return Provider().DeviceCount(); }

bool WaveInDeviceName(int ADevice, std::string& AName)
{
  // Refuses -1 too, although Open takes it for the default device.
  if (ADevice < 0 || ADevice >= WaveInDeviceCount()) return false;
  AName = Provider().DeviceName(ADevice);
  return true;
}

std::string WaveInErrorText(int ACode) { return Provider().ErrorText(ACode); }

// ---- One device ------------------------------------------------------------------

struct TWaveIn::TImpl {
  std::unique_ptr<TWaveInSource> source;
  TWaveInFormat format;
  TWaveInCallback callback = nullptr;
  void* instance = nullptr;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;   // the recording thread: work to do
  std::condition_variable done;   // callers of Stop and Reset: it is done
  std::deque<TWaveInBuffer*> queue;  // under lock, like the flags below
  bool recording = false;
  bool stopPending = false;
  bool resetPending = false;
  bool closing = false;

  void Run();
  // Lets go of the lock because a callback that queues the buffer again enters AddBuffer, which
  // takes the same non-recursive mutex. Take the buffer off the queue first, and expect the queue
  // and flags to have changed on return.
  void GiveBack(std::unique_lock<std::mutex>& held, TWaveInBuffer* b)
  {
    held.unlock();
    callback(instance, TWaveInMessage::wimData, b);
    held.lock();
  }
};

void TWaveIn::TImpl::Run()
{
  callback(instance, TWaveInMessage::wimOpen, nullptr);
  const int align = format.BlockAlign();
  std::unique_lock<std::mutex> held(lock);
  while (!closing) {
    if (resetPending) {
      std::deque<TWaveInBuffer*> back;
      // After the swap, buffers that the callback queues again land in the emptied queue and wait
      // for the next Start, instead of being handed back again by this loop.
      back.swap(queue);
      for (TWaveInBuffer* b : back) GiveBack(held, b);
      recording = stopPending = resetPending = false;
      done.notify_all();
      continue;
    }
    if (stopPending) {
      // A front buffer with 1000 of 4096 bytes recorded comes back as it is; untouched buffers
      // stay queued for the next Start.
      if (!queue.empty() && queue.front()->BytesRecorded) {
        TWaveInBuffer* b = queue.front();
        queue.pop_front();
        GiveBack(held, b);
      }
      recording = stopPending = false;
      done.notify_all();
      continue;
    }
    if (!recording || queue.empty()) {
      wake.wait(held);
      continue;
    }
    // Only this thread takes buffers off the queue, so the front one stays
    // while the lock is let go for the read.
    TWaveInBuffer* b = queue.front();
    held.unlock();
    // Asks only for what still fits: with 1024 of 4096 bytes recorded in 16-bit stereo, (4096 -
    // 1024) / 4 = 768 frames.
    const int n =
        source->Read(b->Data + b->BytesRecorded, static_cast<int>((b->BufferLength - b->BytesRecorded) / align));
    held.lock();
    if (n > 0) b->BytesRecorded += static_cast<uint32_t>(n * align);
    if (n < 0) stopPending = true;   // the device failed: what was recorded comes back
    if (b->BytesRecorded >= b->BufferLength) {
      queue.pop_front();
      GiveBack(held, b);
    }
  }
  held.unlock();
  callback(instance, TWaveInMessage::wimClose, nullptr);
}

TWaveIn::TWaveIn() : FImpl(std::make_unique<TImpl>()) {}

TWaveIn::~TWaveIn() { Close(); }

int TWaveIn::Query(int ADevice, const TWaveInFormat& AFormat)
{
  std::unique_ptr<TWaveInSource> none;
  return Provider().Open(ADevice, AFormat, true, none);
}

int TWaveIn::Open(int ADevice, const TWaveInFormat& AFormat, TWaveInCallback ACallback, void* AInstance)
{
  if (FImpl->source) return -EBUSY;
  if (!ACallback) return -EINVAL;
  std::unique_ptr<TWaveInSource> source;
  if (int r = Provider().Open(ADevice, AFormat, false, source); r < 0) return r;
  TImpl& d = *FImpl;
  d.source = std::move(source);
  d.format = AFormat;
  d.callback = ACallback;
  d.instance = AInstance;
  // Needs no lock, as no thread runs yet. The thread is started last because Run uses the
  // callback, format and source.
  d.closing = d.recording = d.stopPending = d.resetPending = false;
  d.thread = std::thread([&d] {
    BlockPipeSignal();
    UseCLocale();
    d.Run();
  });
  return 0;
}

bool TWaveIn::IsOpen() const { return FImpl->source != nullptr; }

// Keeps only the pointer, so the buffer and its data must stay alive until wimData brings them
// back.
int TWaveIn::AddBuffer(TWaveInBuffer* ABuffer)
{
  TImpl& d = *FImpl;
  if (!d.source) return -EBADF;
  if (!ABuffer || !ABuffer->Data || ABuffer->BufferLength < static_cast<uint32_t>(d.format.BlockAlign()))
    return -EINVAL;
  ABuffer->BytesRecorded = 0;
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.queue.push_back(ABuffer);
  }
  d.wake.notify_one();
  return 0;
}

int TWaveIn::Start()
{
  TImpl& d = *FImpl;
  if (!d.source) return -EBADF;
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.recording = true;
  }
  d.wake.notify_one();
  return 0;
}

int TWaveIn::Stop()
{
  TImpl& d = *FImpl;
  if (!d.source) return -EBADF;
  std::unique_lock<std::mutex> held(d.lock);
  if (!d.recording) return 0;
  d.stopPending = true;
  d.wake.notify_one();
  // Waits for the recording thread itself, so a callback on that thread would block here for ever;
  // the same holds for Reset.
  d.done.wait(held, [&d] { return !d.stopPending; });
  return 0;
}

int TWaveIn::Reset()
{
  TImpl& d = *FImpl;
  if (!d.source) return -EBADF;
  std::unique_lock<std::mutex> held(d.lock);
  d.resetPending = true;
  d.wake.notify_one();
  d.done.wait(held, [&d] { return !d.resetPending; });
  return 0;
}

int TWaveIn::Close()
{
  TImpl& d = *FImpl;
  if (!d.source) return 0;
  // Reset needs the running thread to hand the buffers back, so it comes before closing. The
  // source is freed only after the join, because Run reads from it.
  Reset();
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.closing = true;
  }
  d.wake.notify_one();
  d.thread.join();
  d.source.reset();
  d.callback = nullptr;
  return 0;
}

} // namespace Mediora
