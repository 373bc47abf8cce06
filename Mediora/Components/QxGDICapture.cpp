#include "Mediora/Components/QxGDICapture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/ScreenCapture.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/WaveIn.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

constexpr int CAPTURE_SHOWFRAME = 1;
constexpr int CAPTURE_CLIENT = 2;
constexpr int CAPTURE_CURSOR = 4;
constexpr int CAPTURE_CHECKBOUND = 8;
constexpr int WAVE_BUFFERS = 4;
constexpr int DROP_THRESHOLDS[4] = {62, 75, 87, 100};
// Microseconds the clock may run ahead of the recorded samples before the
// audio timestamps follow it again.
constexpr int64_t CAudioResync = 200000;

struct TCaptureState;

// When the application's pause flag was set and cleared. The flag is a plain
// integer written without a signal, so one watcher thread polls it and
// stamps every change; both sides then leave out exactly the stamped
// intervals (pictures grabbed and samples recorded inside them, and their
// length from the timestamps that follow), so pausing never moves sound
// against picture.
class TPauseClock {
public:
  ~TPauseClock() { Stop(); }
  // Starts watching AFlag (nil: nothing to watch, never paused).
  void Start(const int* AFlag);
  // Ends the watcher and wakes every waiter; a second call does nothing.
  void Stop();
  // Wakes the waiters to look at their own conditions again.
  void Wake();
  bool Paused() const { return FPaused.load(); }
  // Waits while paused and AKeepWaiting() holds (checked at every wake).
  template <typename TPred> void WaitWhilePaused(TPred AKeepWaiting);
  // Microseconds of pause within [AFrom, ATo).
  int64_t PausedBetween(int64_t AFrom, int64_t ATo) const;
  // The pauses that overlap [AFrom, ATo), each clipped to it, in order; an
  // open pause ends at ATo.
  std::vector<std::pair<int64_t, int64_t>> PausesWithin(int64_t AFrom, int64_t ATo) const;

private:
  void Watch();
  const int* FFlag = nullptr;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FStop = false;                                  // under FLock
  std::vector<std::pair<int64_t, int64_t>> FPauses;    // under FLock; an open pause ends at INT64_MAX
  std::atomic<bool> FPaused{false};
  std::thread FThread;
};

// The format's private data: the library zero-fills it, sets the class and
// writes the options; everything the capture runs on lives in `state`.
struct Tgdi_capture {
  const AVClass* class_;
  char* video_size;
  char* framerate_str;
  char* capture_offset;
  int capture_flags;
  int sample_rate;
  int channels;
  char* sample_fmt_str;
  int wave_bufsize;
  uint64_t pause_pointer;
  TCaptureState* state;
  // Option "ch_layout" (what "-ac" and "-ch_layout" become): when given, its
  // channel count replaces "channels".
  char* ch_layout;
};

class TScreenThread;

// Threads that meet here: the reader (read_packet), the screen thread, the
// wave-in recording thread and the border window's thread (which reads only
// the geometry, fixed after the header, and `Started`). The packet list and
// its byte count are under `mutex`; `event` is set while packets wait.
struct TCaptureState {
  AVFormatContext* s = nullptr;
  std::atomic<int> Started{0};
  std::atomic<int64_t> time_start{0};
  // Set once the capture ends. The name is the state's established one, its
  // spelling included: one name, so that every use of the flag is found.
  std::atomic<int> Stoped{0};
  std::atomic<int> error{0};
  TObjectLease pause_lease;
  const int* Paused = nullptr;          // the leased flag, read by `pause` only
  TPauseClock pause;

  std::mutex mutex;
  std::condition_variable event_cv;
  bool event = false;                   // under mutex: a packet was queued
  // The screen thread's waits for the start and between frames: notified
  // under mutex once Started or Stoped is set.
  std::condition_variable state_cv;
  std::deque<AVPacket*> pktl;           // under mutex
  int64_t curbufsize = 0;               // under mutex
  int64_t rtbufsize = 0;                // the real-time buffer limit; 0: none

  // Video side.
  int screen = 0;
  int screen_st_idx = -1;
  TWindowHandle window_handle = 0;
  TScreenSource source;                 // opened by the header, then the screen thread's
  AVRational requested_framerate{0, 1};
  int64_t time_frame = 0;               // screen thread: µs times the frame rate
  int x_off = 0;
  int y_off = 0;
  int cursor = 0;
  int bmp_size = 0;
  int width = 0;
  int height = 0;
  int bpp = 0;
  int client = 0;
  int requested_width = 0;
  int requested_height = 0;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  int show_frame = 0;
  int check_bound = 0;
  unsigned video_frame_num = 0;         // screen thread
  std::unique_ptr<TBorderWindow> FrameForm;
  TScreenThread* ScreenThread = nullptr;

  // Audio side.
  int wave = 0;
  int wave_st_idx = -1;
  int device = -1;
  int sample_format = 16;
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_S16;
  AVCodecID wave_codec_id = AV_CODEC_ID_PCM_S16LE;
  TWaveInFormat WaveFormat;
  TWaveIn WaveHandle;
  TWaveInBuffer WaveHdr[WAVE_BUFFERS];
  std::unique_ptr<uint8_t[]> WaveBuf[WAVE_BUFFERS];
  // Recording thread: the clock time of sample 0 of a run of blocks that
  // follow each other sample for sample, the samples since, and where the
  // last queued block ended.
  int64_t SampleBase = 0;
  int64_t SamplesSinceBase = 0;
  int64_t NextAudioPts = 0;
};

Tgdi_capture* PrivOf(AVFormatContext* s) { return static_cast<Tgdi_capture*>(s->priv_data); }

// Wakes the screen thread after Started or Stoped was set.
void NotifyState(TCaptureState* c)
{
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->state_cv.notify_all();
  }
  c->pause.Wake();
}

int64_t Now() { return av_gettime_relative(); }

// ---- Pause clock ------------------------------------------------------------------------

// How often the watcher looks at the flag: the most a pause's edge is
// stamped late, the same for both sides.
constexpr auto CPausePoll = std::chrono::milliseconds(2);

void TPauseClock::Start(const int* AFlag)
{
  FFlag = AFlag;
  if (!FFlag) return;
  FThread = std::thread([this] { Watch(); });
}

void TPauseClock::Stop()
{
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TPauseClock::Wake()
{
  { std::lock_guard<std::mutex> lock(FLock); }
  FChanged.notify_all();
}

void TPauseClock::Watch()
{
  pthread_setname_np(pthread_self(), "gdicap:pause");
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStop) {
    const bool paused = __atomic_load_n(FFlag, __ATOMIC_ACQUIRE) != 0;
    if (paused != FPaused.load()) {
      const int64_t now = Now();
      if (paused)
        FPauses.emplace_back(now, INT64_MAX);
      else
        FPauses.back().second = now;
      FPaused = paused;
      FChanged.notify_all();
    }
    FChanged.wait_for(lock, CPausePoll, [this] { return FStop; });
  }
}

template <typename TPred> void TPauseClock::WaitWhilePaused(TPred AKeepWaiting)
{
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [&] { return FStop || !FPaused.load() || !AKeepWaiting(); });
}

std::vector<std::pair<int64_t, int64_t>> TPauseClock::PausesWithin(int64_t AFrom, int64_t ATo) const
{
  std::vector<std::pair<int64_t, int64_t>> within;
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& [begin, end] : FPauses)
    if (begin < ATo && end > AFrom) within.emplace_back(std::max(begin, AFrom), std::min(end, ATo));
  return within;
}

int64_t TPauseClock::PausedBetween(int64_t AFrom, int64_t ATo) const
{
  int64_t total = 0;
  for (const auto& [begin, end] : PausesWithin(AFrom, ATo)) total += end - begin;
  return total;
}

// ---- Options ------------------------------------------------------------------------

constexpr int CDec = AV_OPT_FLAG_DECODING_PARAM;
const AVOption GCaptureOptions[] = {
    {"video_size", "A string describing frame size, such as 640x480 or hd720.", offsetof(Tgdi_capture, video_size),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, CDec, nullptr},
    {"framerate", "", offsetof(Tgdi_capture, framerate_str), AV_OPT_TYPE_STRING, {.str = "ntsc"}, 0, 0, CDec, nullptr},
    {"capture_offset", "%d,%d: offset on x and y against the final source window",
     offsetof(Tgdi_capture, capture_offset), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, CDec, nullptr},
    {"capture_flags", "", offsetof(Tgdi_capture, capture_flags), AV_OPT_TYPE_FLAGS, {.i64 = 7}, INT_MIN, INT_MAX, CDec,
     "capture_flags"},
    {"showframe", "show frame", 0, AV_OPT_TYPE_CONST, {.i64 = CAPTURE_SHOWFRAME}, 0, 0, CDec, "capture_flags"},
    {"client", "capture client dc instead of window dc", 0, AV_OPT_TYPE_CONST, {.i64 = CAPTURE_CLIENT}, 0, 0, CDec,
     "capture_flags"},
    {"cursor", "capture cursor", 0, AV_OPT_TYPE_CONST, {.i64 = CAPTURE_CURSOR}, 0, 0, CDec, "capture_flags"},
    {"checkbound", "check intput bound", 0, AV_OPT_TYPE_CONST, {.i64 = CAPTURE_CHECKBOUND}, 0, 0, CDec,
     "capture_flags"},
    {"sample_rate", "set audio sampling rate (in Hz)", offsetof(Tgdi_capture, sample_rate), AV_OPT_TYPE_INT,
     {.i64 = 44100}, 0, INT_MAX, CDec, nullptr},
    {"channels", "set number of audio channels", offsetof(Tgdi_capture, channels), AV_OPT_TYPE_INT, {.i64 = 2}, 0,
     INT_MAX, CDec, nullptr},
    {"ch_layout", "set channel layout (its channel count replaces channels)", offsetof(Tgdi_capture, ch_layout),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, CDec, nullptr},
    {"sample_fmt", "set sample format", offsetof(Tgdi_capture, sample_fmt_str), AV_OPT_TYPE_STRING, {.str = "s16"}, 0,
     0, CDec, nullptr},
    {"wavebufsize", "waveIn buffer size", offsetof(Tgdi_capture, wave_bufsize), AV_OPT_TYPE_INT, {.i64 = 65536}, 0,
     INT_MAX, CDec, nullptr},
    // A number the object registry knows, never taken as an address; 64-bit
    // numbers are accepted.
    {"pause_pointer", "integer value of pause flag pointer", offsetof(Tgdi_capture, pause_pointer),
     AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX), CDec, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// A device: the engine takes its read errors for failures, not for the end.
AVClass GCaptureClass =
    PackFormatClass("ScreenCaptureFormat", GCaptureOptions, LIBAVUTIL_VERSION_INT, AV_CLASS_CATEGORY_DEVICE_INPUT);

// ---- Packet list ---------------------------------------------------------------------

// Queues a packet of ASize bytes filled by AFill; false with Stoped and
// error set when memory runs out. The caller holds the mutex.
// Ends the capture for want of memory. The caller holds the mutex.
bool OutOfMemory(TCaptureState* c, const char* AWhat)
{
  c->Stoped = 1;
  c->state_cv.notify_all();
  c->pause.Wake();
  c->error = AVERROR(ENOMEM);
  av_log(c->s, AV_LOG_ERROR, "%s error\n", AWhat);
  return false;
}

void PushPacket(TCaptureState* c, AVPacket* pkt, int AStream, int64_t APts)
{
  pkt->stream_index = AStream;
  pkt->pts = pkt->dts = APts;
  c->pktl.push_back(pkt);
  c->curbufsize += pkt->size;
  c->event = true;
  c->event_cv.notify_one();
}

template <typename TFill>
bool QueuePacket(TCaptureState* c, int AStream, int64_t APts, int ASize, TFill AFill)
{
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, ASize) < 0) {
    av_packet_free(&pkt);
    return OutOfMemory(c, pkt ? "av_new_packet()" : "av_mallocz()");
  }
  AFill(pkt->data);
  PushPacket(c, pkt, AStream, APts);
  return true;
}

void ReleaseHeldImage(void* AHold, uint8_t*) { TScreenSource::Release(AHold); }

// Queues a packet that refers to the source's held image (see
// TScreenSource::Hold) instead of a copy; the packet's last reference
// releases it. The caller holds the mutex.
bool QueueHeldImage(TCaptureState* c, int64_t APts, void* AHold)
{
  AVPacket* pkt = av_packet_alloc();
  AVBufferRef* buf = pkt ? av_buffer_create(const_cast<uint8_t*>(c->source.Pixels()), c->bmp_size,
                                            ReleaseHeldImage, AHold, AV_BUFFER_FLAG_READONLY)
                         : nullptr;
  if (!buf) {
    TScreenSource::Release(AHold);
    av_packet_free(&pkt);
    return OutOfMemory(c, pkt ? "av_buffer_create()" : "av_mallocz()");
  }
  pkt->buf = buf;
  pkt->data = buf->data;
  pkt->size = c->bmp_size;
  PushPacket(c, pkt, c->screen_st_idx, APts);
  return true;
}

void FreePackets(TCaptureState* c)
{
  std::lock_guard<std::mutex> lock(c->mutex);
  for (AVPacket* pkt : c->pktl) av_packet_free(&pkt);
  c->pktl.clear();
  c->curbufsize = 0;
}

// ---- URL ---------------------------------------------------------------------------------

int ParsePart(AVFormatContext* s, const std::string& url, const std::string& part, long& value)
{
  char* end = nullptr;
  errno = 0;
  value = std::strtol(part.c_str(), &end, 10);
  if (errno || !end || *end) {
    av_log(s, AV_LOG_ERROR, "Failed to parse \"%s\": %s\n", url.c_str(),
           errno ? std::strerror(errno) : "not a number");
    return AVERROR(EINVAL);
  }
  return 0;
}

int gdi_parse_url(AVFormatContext* s, TCaptureState* c)
{
  const std::string url = s->url ? s->url : "";
  std::string video, audio;
  bool ok = true;
  auto split = [&url](const char* first, const char* second, std::string& a, std::string& b) {
    const size_t lead = std::strlen(first);
    const size_t at = url.find(second, 1);
    if (at == std::string::npos) {
      a = url.substr(lead);
      return;
    }
    a = url.substr(lead, at > lead ? at - lead : 0);
    b = url.substr(at + std::strlen(second));
    if (b.empty()) b = std::strcmp(second, ":audio=") == 0 ? "-1" : "0";
  };
  if (url.rfind("video=", 0) == 0) {
    split("video=", ":audio=", video, audio);
    if (video.empty()) video = "0";
  } else if (url.rfind("audio=", 0) == 0) {
    split("audio=", ":video=", audio, video);
    if (audio.empty()) audio = "-1";
  } else {
    ok = false;
  }
  int ret = ok ? 0 : AVERROR(EINVAL);
  long value = 0;
  if (ret >= 0 && !video.empty() && (ret = ParsePart(s, url, video, value)) >= 0) {
    c->window_handle = static_cast<TWindowHandle>(value);
    c->screen = 1;
  }
  if (ret >= 0 && !audio.empty() && (ret = ParsePart(s, url, audio, value)) >= 0) {
    c->device = static_cast<int>(value);
    c->wave = 1;
  }
  if (ret < 0) av_log(s, AV_LOG_ERROR, "Invalid parameters, it should be \"video=hwnd:audio=device_id\"\n");
  return ret;
}

int LeasePauseFlag(AVFormatContext* s, Tgdi_capture* priv, TCaptureState* c)
{
  if (!priv->pause_pointer) return 0;
  c->pause_lease = LeaseObject(priv->pause_pointer, TObjectKind::okPauseFlag);
  if (!c->pause_lease) {
    av_log(s, AV_LOG_ERROR, "Invalid pause_pointer %llu: no such pause flag\n",
           static_cast<unsigned long long>(priv->pause_pointer));
    return AVERROR(EINVAL);
  }
  c->Paused = c->pause_lease.As<int>();
  c->pause.Start(c->Paused);
  return 0;
}

// ---- Video side ---------------------------------------------------------------------------

int gdi_check_video_options(AVFormatContext* s, Tgdi_capture* priv, TCaptureState* c)
{
  const char* rate = priv->framerate_str ? priv->framerate_str : "";
  if (av_parse_video_rate(&c->requested_framerate, rate) < 0) {
    av_log(s, AV_LOG_ERROR, "Could not parse framerate \"%s\".\n", rate);
    return AVERROR(EINVAL);
  }
  if (!c->requested_framerate.num || !c->requested_framerate.den) {
    av_log(s, AV_LOG_ERROR, "Invalid frame rate \"%s\".\n", rate);
    return AVERROR(EINVAL);
  }
  if (priv->video_size && *priv->video_size) {
    if (av_parse_video_size(&c->requested_width, &c->requested_height, priv->video_size) < 0) {
      av_log(s, AV_LOG_ERROR, "Could not parse video size \"%s\".\n", priv->video_size);
      return AVERROR(EINVAL);
    }
    if (c->requested_width <= 0 || c->requested_height <= 0) {
      av_log(s, AV_LOG_ERROR, "Invalid frame size \"%s\".\n", priv->video_size);
      return AVERROR(EINVAL);
    }
  }
  if (priv->capture_offset && *priv->capture_offset) {
    const char* text = priv->capture_offset;
    char* end = nullptr;
    const long x = std::strtol(text, &end, 10);
    bool ok = end != text && *end == ',';
    long y = 0;
    if (ok) {
      const char* second = end + 1;
      y = std::strtol(second, &end, 10);
      ok = end != second && *end == 0;
    }
    if (!ok) {
      av_log(s, AV_LOG_ERROR, "Could not parse capture-offset \"%s\".\n", text);
      return AVERROR(EINVAL);
    }
    c->x_off = static_cast<int>(x);
    c->y_off = static_cast<int>(y);
  }
  c->show_frame = (priv->capture_flags & CAPTURE_SHOWFRAME) != 0;
  c->client = (priv->capture_flags & CAPTURE_CLIENT) != 0;
  c->cursor = (priv->capture_flags & CAPTURE_CURSOR) != 0;
  c->check_bound = (priv->capture_flags & CAPTURE_CHECKBOUND) != 0;
  return 0;
}

// The pixel format of an X image: bytes in memory order follow the masks.
AVPixelFormat PixelFormatOf(const TScreenPixelLayout& l)
{
  switch (l.BitsPerPixel) {
    case 32:
      return l.RedMask == 0xFF ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0;
    case 24:
      return l.RedMask == 0xFF ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
    case 16:
      return l.GreenMask == 0x7E0 ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_RGB555LE;
    default:
      return AV_PIX_FMT_NONE;
  }
}

class TScreenThread : public TThread {
public:
  explicit TScreenThread(TCaptureState* ctx) : TThread(true), FCtx(ctx)
  {
    SetName("gdicapture");
    Start();
  }

protected:
  void Execute() override;

private:
  bool WaitWhilePaused();
  void Pace();
  bool GrabFrame(int64_t& pts, bool& fresh);
  bool RepeatWhileUnseen();
  void PaintCursor();
  bool ShallDropFrame();
  TCaptureState* FCtx;
  bool FHidden = false;     // the window could not be grabbed at the last pass
};

// Where the captured area stands on the screen, given the source's rectangle.
TScreenRect CaptureArea(const TCaptureState* c, const TScreenRect& source)
{
  return {source.X + c->x_off, source.Y + c->y_off, c->width, c->height};
}

bool InsideScreen(const TCaptureState* c, const TScreenRect& area)
{
  return area.X >= 0 && area.Y >= 0 && area.X + area.Width <= c->source.ScreenWidth() &&
         area.Y + area.Height <= c->source.ScreenHeight();
}

// The screen gives only what lies on it: an area past its edge (or past the
// edge of the captured window) could never be grabbed.
int gdi_check_area(AVFormatContext* s, TCaptureState* c, const TScreenRect& source)
{
  if (c->window_handle &&
      (c->x_off < 0 || c->y_off < 0 || c->x_off + c->width > source.Width || c->y_off + c->height > source.Height)) {
    av_log(s, AV_LOG_ERROR, "Capture area %dx%d at (%d,%d) lies outside the window (%dx%d)\n", c->width, c->height,
           c->x_off, c->y_off, source.Width, source.Height);
    return AVERROR(EIO);
  }
  const TScreenRect area = CaptureArea(c, source);
  if (!InsideScreen(c, area)) {
    av_log(s, AV_LOG_ERROR, "Capture area %dx%d at (%d,%d) lies outside the screen (%dx%d)\n", area.Width,
           area.Height, area.X, area.Y, c->source.ScreenWidth(), c->source.ScreenHeight());
    return AVERROR(EIO);
  }
  return 0;
}

int gdi_open_screen(AVFormatContext* s, Tgdi_capture* priv, TCaptureState* c)
{
  if (!c->source.Open(c->window_handle, c->client)) {
    av_log(s, AV_LOG_ERROR, "Could not get window DC: GetDC() or GetWindowDC() error %li.\n",
           static_cast<long>(c->source.LastErrorCode()));
    return AVERROR(EIO);
  }
  TScreenRect rect{};
  if (!c->source.SourceRect(rect)) {
    av_log(s, AV_LOG_ERROR, "Could not get window DC: GetDC() or GetWindowDC() error %li.\n",
           static_cast<long>(c->source.LastErrorCode()));
    return AVERROR(EIO);
  }
  c->width = c->requested_width > 0 ? c->requested_width : rect.Width;
  c->height = c->requested_height > 0 ? c->requested_height : rect.Height;
  if (c->check_bound) {
    if (c->x_off + c->width > c->source.ScreenWidth()) c->width = c->source.ScreenWidth() - c->x_off;
    if (c->y_off + c->height > c->source.ScreenHeight()) c->height = c->source.ScreenHeight() - c->y_off;
  }
  if (c->width < 1 || c->height < 1) {
    av_log(s, AV_LOG_ERROR, "Invalid offset %s or size %s, aborting.\n",
           priv->capture_offset ? priv->capture_offset : "", priv->video_size ? priv->video_size : "");
    return AVERROR(EIO);
  }
  if (int ret = gdi_check_area(s, c, rect); ret < 0) return ret;
  c->bpp = c->source.Layout().BitsPerPixel;
  if (c->bpp % 8 || c->bpp == 0) {
    av_log(s, AV_LOG_ERROR, "Invalid properties, aborting.\n");
    return AVERROR(EIO);
  }
  c->pix_fmt = PixelFormatOf(c->source.Layout());
  if (c->pix_fmt == AV_PIX_FMT_NONE) {
    av_log(s, AV_LOG_ERROR, "image depth %i not supported ... aborting\n", c->bpp);
    return AVERROR(EIO);
  }
  if (!c->source.PrepareGrab(c->width, c->height)) {
    av_log(s, AV_LOG_ERROR, "CreateCompatibleBitmap() error %li\n", static_cast<long>(c->source.LastErrorCode()));
    return AVERROR(EIO);
  }
  av_log(s, AV_LOG_DEBUG, "Using Bitmap type %li, size %lix%lix%i, %i planes of width %li bytes\n", 0L,
         static_cast<long>(c->width), static_cast<long>(c->height), c->bpp, 1,
         static_cast<long>(c->source.RowBytes()));
  c->bmp_size = c->source.ImageBytes();
  c->ScreenThread = new TScreenThread(c);
  return 0;
}

// Where the captured area's top-left corner stands on the screen.
bool gdi_capture_origin(TCaptureState* c, TScreenSource& source, int& x, int& y)
{
  x = c->x_off;
  y = c->y_off;
  if (!c->window_handle) return true;
  TScreenRect rect{};
  if (!source.SourceRect(rect)) return false;
  x += rect.X;
  y += rect.Y;
  return true;
}

bool CaptureStarted(void* owner) { return static_cast<TCaptureState*>(owner)->Started.load() != 0; }

int gdi_add_video_stream(AVFormatContext* s, TCaptureState* c)
{
  AVStream* st = NewPackStream(s);
  if (!st) return AVERROR(ENOMEM);
  c->screen_st_idx = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_RAWVIDEO;
  par->width = c->width;
  par->height = c->height;
  par->format = c->pix_fmt;
  par->bit_rate = std::llrint(c->bmp_size * av_q2d(c->requested_framerate) * 8);
  s->bit_rate += par->bit_rate;
  st->r_frame_rate = st->avg_frame_rate = c->requested_framerate;
  if (c->show_frame) {
    const TBorderTarget target{c->window_handle, c->client != 0, c->x_off, c->y_off, c->width, c->height};
    c->FrameForm = std::make_unique<TBorderWindow>(target, c, CaptureStarted);
  }
  av_log(s, AV_LOG_INFO, "ready for screen capturing %ix%ix%i at (%i,%i)\n", c->width, c->height, c->bpp, c->x_off,
         c->y_off);
  return 0;
}

void TScreenThread::Execute()
{
  TCaptureState* c = FCtx;
  {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->state_cv.wait(lock, [this, c] { return Terminated() || c->Stoped || c->Started; });
  }
  while (!Terminated() && !c->Stoped) {
    if (!WaitWhilePaused()) return;
    Pace();
    int64_t pts = 0;
    bool fresh = true;
    if (!GrabFrame(pts, fresh)) return;
    if (c->cursor && fresh) PaintCursor();
    std::lock_guard<std::mutex> lock(c->mutex);
    if (Terminated() || c->Stoped) return;
    if (ShallDropFrame()) continue;
    if (void* held = c->source.Hold()) {
      if (!QueueHeldImage(c, pts, held)) return;
      continue;
    }
    const uint8_t* pixels = c->source.Pixels();
    const int size = c->bmp_size;
    if (!QueuePacket(c, c->screen_st_idx, pts, size, [&](uint8_t* dst) { std::memcpy(dst, pixels, size); }))
      return;
  }
}

// False when the thread is to end while paused.
bool TScreenThread::WaitWhilePaused()
{
  TCaptureState* c = FCtx;
  c->pause.WaitWhilePaused([this, c] { return !Terminated() && !c->Stoped; });
  return !Terminated() && !c->Stoped;
}

// Waits for the next frame's time on the frame-rate grid; frames the grid
// has already passed are skipped.
void TScreenThread::Pace()
{
  TCaptureState* c = FCtx;
  if (!c->time_start) return;
  const AVRational rate = c->requested_framerate;
  const double frame_us = 1000000.0 * rate.den / rate.num;
  for (;;) {
    const int64_t delay = std::llrint(static_cast<double>(c->time_frame) * rate.den / rate.num) - Now();
    if (delay > 0) {
      std::unique_lock<std::mutex> lock(c->mutex);
      if (c->state_cv.wait_for(lock, std::chrono::microseconds(delay),
                               [this, c] { return Terminated() || c->Stoped; }))
        return;
      continue;
    }
    const int64_t lost = -delay / std::max<int64_t>(1, std::llrint(frame_us));
    if (lost > 0) {
      c->time_frame += 1000000 * lost;
      av_log(c->s, AV_LOG_INFO,
             "We lost %d frames. It might be caused by paused or bad performance or frame rate is too high.\n",
             static_cast<int>(lost));
    }
    c->time_frame += 1000000;
    return;
  }
}

// The end of a capture whose grab failed for good, with its cause in words.
void LogGrabFailure(TCaptureState* c)
{
  if (c->source.DisplayLost()) {
    av_log(c->s, AV_LOG_ERROR, "Failed to capture image: the connection to the X server of %s was lost\n",
           c->source.SourceName().c_str());
    return;
  }
  if (c->window_handle && !c->source.SourceExists()) {
    av_log(c->s, AV_LOG_ERROR, "Failed to capture image: the captured %s was destroyed\n",
           c->source.SourceName().c_str());
    return;
  }
  av_log(c->s, AV_LOG_ERROR, "Failed to capture image: BitBlt() error %li (%s) on %s\n",
         static_cast<long>(c->source.LastErrorCode()), c->source.LastError().c_str(),
         c->source.SourceName().c_str());
}

// A window that is minimised or otherwise unmapped, being mapped, or partly
// or wholly off the screen (a window manager slides a restored window in
// from the edge) shows nothing that can be grabbed: the capture goes on
// with its last picture (black before the first) until it can be grabbed
// again. Only a window that is gone ends the capture.
bool TScreenThread::RepeatWhileUnseen()
{
  TCaptureState* c = FCtx;
  if (!c->window_handle || !c->source.SourceExists()) return false;
  if (!FHidden) {
    const bool viewable = c->source.SourceViewable();
    av_log(c->s, AV_LOG_INFO, "The captured %s is %s: its last picture is repeated\n", c->source.SourceName().c_str(),
           viewable ? "not wholly on the screen" : "minimised or unmapped");
  }
  FHidden = true;
  return true;
}

bool TScreenThread::GrabFrame(int64_t& pts, bool& fresh)
{
  TCaptureState* c = FCtx;
  fresh = c->source.Grab(c->x_off, c->y_off);
  if (fresh) {
    if (FHidden) av_log(c->s, AV_LOG_INFO, "The captured %s is shown again\n", c->source.SourceName().c_str());
    FHidden = false;
  }
  if (!fresh && !RepeatWhileUnseen()) {
    if (!c->Stoped.exchange(1)) {
      c->error = AVERROR(EIO);
      LogGrabFailure(c);
      std::lock_guard<std::mutex> lock(c->mutex);
      c->event = true;
      c->event_cv.notify_one();
    }
    return false;
  }
  const int64_t now = Now();
  if (!c->time_start) {
    c->time_start = now;
    c->time_frame = std::llrint(static_cast<double>(now) * c->requested_framerate.num / c->requested_framerate.den);
    pts = 0;
  } else {
    pts = now - c->time_start - c->pause.PausedBetween(c->time_start, now);
  }
  return true;
}

void TScreenThread::PaintCursor()
{
  TCaptureState* c = FCtx;
  int x = 0, y = 0;
  if (!gdi_capture_origin(c, c->source, x, y)) {
    c->cursor = 0;
    if (!c->Stoped)
      av_log(c->s, AV_LOG_ERROR, "Could not draw icon: GetClientRect() or GetWindowRect() error %li\n",
             static_cast<long>(c->source.LastErrorCode()));
    return;
  }
  if (!c->source.DrawCursor(x, y)) {
    c->cursor = 0;
    if (!c->Stoped)
      av_log(c->s, AV_LOG_ERROR, "Couldn not get cursor info: GetCursorInfo() error %li\n",
             static_cast<long>(c->source.LastErrorCode()));
  }
}

// Under the mutex. Drops a growing share of frames as the real-time buffer
// fills: one in four from 62 %, all of them at 100 %.
bool TScreenThread::ShallDropFrame()
{
  TCaptureState* c = FCtx;
  if (c->rtbufsize <= 0) return false;
  const int fullness = static_cast<int>(c->curbufsize * 100 / c->rtbufsize);
  ++c->video_frame_num;
  if (fullness < DROP_THRESHOLDS[c->video_frame_num % 4]) return false;
  av_log(c->s, AV_LOG_ERROR, "real-time buffer %d%% full! frame dropped!\n", fullness);
  return true;
}

// ---- Audio side ------------------------------------------------------------------------------

int gdi_check_audio_options(AVFormatContext* s, Tgdi_capture* priv, TCaptureState* c)
{
  const char* name = priv->sample_fmt_str && *priv->sample_fmt_str ? priv->sample_fmt_str : "s16";
  if (std::strcmp(name, "u8") == 0) {
    c->sample_format = 8, c->sample_fmt = AV_SAMPLE_FMT_U8, c->wave_codec_id = AV_CODEC_ID_PCM_U8;
  } else if (std::strcmp(name, "s16") == 0) {
    c->sample_format = 16, c->sample_fmt = AV_SAMPLE_FMT_S16, c->wave_codec_id = AV_CODEC_ID_PCM_S16LE;
  } else {
    av_log(s, AV_LOG_ERROR, "Invalid sample format: \"%s\", it should be u8 or s16\n", name);
    return AVERROR(EINVAL);
  }
  if (priv->wave_bufsize < 1) priv->wave_bufsize = 65536;
  if (int ret = ChannelsOfLayout(s, priv->ch_layout, priv->channels); ret < 0) return ret;
  if (priv->sample_rate <= 0) {
    av_log(s, AV_LOG_ERROR, "Invalid sample rate %d\n", priv->sample_rate);
    return AVERROR(EINVAL);
  }
  if (priv->channels <= 0) {
    av_log(s, AV_LOG_ERROR, "Invalid channels %d\n", priv->channels);
    return AVERROR(EINVAL);
  }
  return 0;
}

bool wave_in_add_buffer(TCaptureState* c, TWaveInBuffer* hdr)
{
  if (!c->WaveHandle.IsOpen()) {
    av_log(c->s, AV_LOG_DEBUG, "WaveHandle is invalid.\n");
    return false;
  }
  if (int r = c->WaveHandle.AddBuffer(hdr); r < 0) {
    c->Stoped = 1;
    NotifyState(c);
    c->error = AVERROR(EIO);
    av_log(c->s, AV_LOG_ERROR, "%s\n", WaveInErrorText(r).c_str());
    return false;
  }
  return true;
}

// The clock time of the block's first sample. The clock is read when a
// block comes back, which jitters: blocks follow each other sample for
// sample, never overlapping, and the clock is followed again only when it is
// ahead by more than jitter (samples were lost).
int64_t BlockStart(TCaptureState* c, int64_t now, int frames)
{
  const int rate = c->WaveFormat.SampleRate;
  const int64_t by_clock = now - av_rescale(frames, 1000000, rate);
  const int64_t by_samples = c->SampleBase + av_rescale(c->SamplesSinceBase, 1000000, rate);
  if (!c->SampleBase || by_clock - by_samples >= CAudioResync) {
    c->SampleBase = by_clock;
    c->SamplesSinceBase = 0;
  }
  const int64_t start = c->SampleBase + av_rescale(c->SamplesSinceBase, 1000000, rate);
  c->SamplesSinceBase += frames;
  return start;
}

// The runs [first, last) of the block's frames that are kept: those from
// the clock's start on and outside every pause, cut to the sample.
std::vector<std::pair<int, int>> KeptFrames(TCaptureState* c, int64_t start, int frames)
{
  const int rate = c->WaveFormat.SampleRate;
  const int64_t end = start + av_rescale(frames, 1000000, rate);
  // The first frame whose time is at or after t.
  auto frame_at = [&](int64_t t) {
    const int64_t f = t <= start ? 0 : ((std::min(t, end) - start) * rate + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>(f, frames));
  };
  std::vector<std::pair<int, int>> kept;
  int from = frame_at(c->time_start);
  for (const auto& [begin, finish] : c->pause.PausesWithin(start, end)) {
    const int cut = frame_at(begin);
    if (cut > from) kept.emplace_back(from, cut);
    from = std::max(from, frame_at(finish));
  }
  if (frames > from) kept.emplace_back(from, frames);
  return kept;
}

void wave_in_data(TCaptureState* c, TWaveInBuffer* hdr)
{
  const int n = static_cast<int>(hdr->BytesRecorded);
  if (n == 0) {
    wave_in_add_buffer(c, hdr);
    return;
  }
  if (!c->Started) {
    wave_in_add_buffer(c, hdr);
    av_log(c->s, AV_LOG_DEBUG, "not started, skip wave data %d bytes\n", n);
    return;
  }
  const int align = c->WaveFormat.BlockAlign();
  const int rate = c->WaveFormat.SampleRate;
  const int frames = n / align;
  const int64_t start = BlockStart(c, Now(), frames);
  if (!c->time_start) {
    if (c->screen) {
      wave_in_add_buffer(c, hdr);   // audio waits for the first picture
      return;
    }
    // Without pictures the clock starts with the first sample kept.
    int64_t first = start;
    for (const auto& [begin, end] : c->pause.PausesWithin(start, INT64_MAX))
      if (begin <= first) first = std::max(first, end);
    if (first >= start + av_rescale(frames, 1000000, rate)) {
      wave_in_add_buffer(c, hdr);   // paused throughout
      return;
    }
    c->time_start = first;
  }
  // Samples recorded before the first picture and while paused are left
  // out; what remains follows on without a gap.
  const std::vector<std::pair<int, int>> kept = KeptFrames(c, start, frames);
  if (kept.empty()) {
    wave_in_add_buffer(c, hdr);
    return;
  }
  const int64_t first = start + av_rescale(kept.front().first, 1000000, rate);
  int64_t pts = first - c->time_start - c->pause.PausedBetween(c->time_start, first);
  pts = std::max({pts, c->NextAudioPts, int64_t(0)});
  int bytes = 0;
  for (const auto& [from, to] : kept) bytes += (to - from) * align;
  c->NextAudioPts = pts + av_rescale(bytes / align, 1000000, rate);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->Stoped) return;
    auto fill = [&](uint8_t* dst) {
      for (const auto& [from, to] : kept) {
        std::memcpy(dst, hdr->Data + from * align, static_cast<size_t>(to - from) * align);
        dst += (to - from) * align;
      }
    };
    if (!QueuePacket(c, c->wave_st_idx, pts, bytes, fill)) return;
  }
  wave_in_add_buffer(c, hdr);
}

void wave_in_callback(void* instance, TWaveInMessage msg, TWaveInBuffer* hdr)
{
  auto* c = static_cast<TCaptureState*>(instance);
  if (c->Stoped) return;
  try {
    switch (msg) {
      case TWaveInMessage::wimOpen:
        av_log(c->s, AV_LOG_INFO, "waveIn device opened.\n");
        break;
      case TWaveInMessage::wimClose:
        c->Stoped = 1;
        NotifyState(c);
        av_log(c->s, AV_LOG_INFO, "waveIn device closed.\n");
        break;
      case TWaveInMessage::wimData:
        wave_in_data(c, hdr);
        break;
    }
  } catch (const std::exception& e) {
    av_log(c->s, AV_LOG_ERROR, "waveIn: %s\n", e.what());
  }
}

bool gdi_open_wave(AVFormatContext* s, Tgdi_capture* priv, TCaptureState* c)
{
  if (WaveInDeviceCount() <= 0) {
    av_log(s, AV_LOG_ERROR, "No wave audio recording devices found.\n");
    return false;
  }
  c->WaveFormat.Channels = priv->channels;
  c->WaveFormat.SampleRate = priv->sample_rate;
  c->WaveFormat.BitsPerSample = c->sample_format;
  const int align = c->WaveFormat.BlockAlign();
  const int length = priv->wave_bufsize / align * align;
  for (int i = 0; i < WAVE_BUFFERS; ++i) {
    c->WaveBuf[i].reset(new (std::nothrow) uint8_t[std::max(length, align)]());
    if (!c->WaveBuf[i]) {
      av_log(s, AV_LOG_ERROR, "Error allocating wave buffer memory.\n");
      return false;
    }
    c->WaveHdr[i] = {c->WaveBuf[i].get(), static_cast<uint32_t>(std::max(length, align)), 0};
  }
  int r = TWaveIn::Query(c->device, c->WaveFormat);
  if (r >= 0) r = c->WaveHandle.Open(c->device, c->WaveFormat, wave_in_callback, c);
  if (r < 0) {
    av_log(s, AV_LOG_ERROR, "%s\n", WaveInErrorText(r).c_str());
    return false;
  }
  for (TWaveInBuffer& hdr : c->WaveHdr)
    if (!wave_in_add_buffer(c, &hdr)) return false;
  if ((r = c->WaveHandle.Start()) < 0) {
    av_log(s, AV_LOG_ERROR, "%s\n", WaveInErrorText(r).c_str());
    return false;
  }
  return true;
}

int gdi_add_audio_stream(AVFormatContext* s, TCaptureState* c)
{
  AVStream* st = NewPackStream(s);
  if (!st) return AVERROR(ENOMEM);
  c->wave_st_idx = st->index;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = c->wave_codec_id;
  av_channel_layout_uninit(&par->ch_layout);
  par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  par->ch_layout.nb_channels = c->WaveFormat.Channels;
  par->sample_rate = c->WaveFormat.SampleRate;
  par->block_align = c->WaveFormat.BlockAlign();
  par->format = c->sample_fmt;
  par->bit_rate = static_cast<int64_t>(c->WaveFormat.SampleRate) * c->WaveFormat.Channels * c->sample_format;
  s->bit_rate += par->bit_rate;
  av_log(s, AV_LOG_INFO, "ready for wave recording...\n");
  return 0;
}

// ---- The format ---------------------------------------------------------------------------------

// Stops both sides before anything they use goes; a second call does
// nothing more.
void gdi_capture_close(Tgdi_capture* priv)
{
  TCaptureState* c = priv->state;
  if (!c) return;
  c->Stoped = 1;
  NotifyState(c);
  c->FrameForm.reset();
  if (c->ScreenThread) {
    c->ScreenThread->Terminate();
    c->ScreenThread->WaitFor();
    delete c->ScreenThread;
    c->ScreenThread = nullptr;
  }
  c->WaveHandle.Close();
  c->pause.Stop();
  c->source.Close();
  FreePackets(c);
  delete c;
  priv->state = nullptr;
}

int ReadHeader(AVFormatContext* s)
{
  Tgdi_capture* priv = PrivOf(s);
  auto* c = priv->state = new TCaptureState();
  c->s = s;
  // The real-time buffer: ten times the context's picture buffer limit.
  c->rtbufsize = static_cast<int64_t>(s->max_picture_buffer) * 10;
  int ret = gdi_parse_url(s, c);
  if (ret >= 0) ret = LeasePauseFlag(s, priv, c);
  if (ret >= 0 && c->screen) {
    ret = gdi_check_video_options(s, priv, c);
    if (ret >= 0) ret = gdi_open_screen(s, priv, c);
    if (ret >= 0) ret = gdi_add_video_stream(s, c);
  }
  if (ret >= 0 && c->wave) {
    ret = gdi_check_audio_options(s, priv, c);
    if (ret >= 0 && !gdi_open_wave(s, priv, c)) ret = AVERROR(EIO);
    if (ret >= 0) ret = gdi_add_audio_stream(s, c);
  }
  if (ret < 0) gdi_capture_close(priv);
  return ret;
}

int gdicapture_read_header(AVFormatContext* s)
{
  const int ret = GuardedCall(s, "gdicapture header", [s] { return ReadHeader(s); });
  if (ret < 0) gdi_capture_close(PrivOf(s));
  return ret;
}

int ReadPacket(AVFormatContext* s, AVPacket* pkt)
{
  TCaptureState* c = PrivOf(s)->state;
  if (!c) return AVERROR(EIO);
  if (!c->Started.exchange(1)) NotifyState(c);
  while (!c->Stoped) {
    std::unique_lock<std::mutex> lock(c->mutex);
    if (!c->pktl.empty()) {
      AVPacket* queued = c->pktl.front();
      c->pktl.pop_front();
      c->curbufsize -= queued->size;
      if (c->pktl.empty()) c->event = false;
      lock.unlock();
      av_packet_move_ref(pkt, queued);
      av_packet_free(&queued);
      return pkt->size;
    }
    c->event = false;
    if (s->flags & AVFMT_FLAG_NONBLOCK) {
      av_log(s, AV_LOG_DEBUG, "non-block, need read again\n");
      return AVERROR(EAGAIN);
    }
    if (!c->event_cv.wait_for(lock, std::chrono::milliseconds(1000), [c] { return c->event || c->Stoped; })) {
      av_log(s, AV_LOG_DEBUG, "wait timeout, need read again\n");
      return AVERROR(EAGAIN);
    }
  }
  return c->error < 0 ? c->error.load() : AVERROR_EOF;
}

int gdicapture_read_packet(AVFormatContext* s, AVPacket* pkt)
{
  return GuardedCall(s, "gdicapture read", [s, pkt] { return ReadPacket(s, pkt); });
}

int gdicapture_read_close(AVFormatContext* s)
{
  GuardedCall(s, "gdicapture close", [s] {
    gdi_capture_close(PrivOf(s));
    return 0;
  });
  return 0;
}

const AVInputFormat GCaptureFormat =
    PackInputFormat("gdicapture", "GDI(Screen/Wave) capture", &GCaptureClass, sizeof(Tgdi_capture),
                    gdicapture_read_header, gdicapture_read_packet, gdicapture_read_close);

} // namespace

void register_gdicapture()
{
  RegisterPackInputFormat(GCaptureClass, GCaptureFormat, "QxGDICapture");
}

int GetWaveInDevices(TStrings* AList)
{
  int added = 0;
  const int count = WaveInDeviceCount();
  for (int id = 0; id < count; ++id) {
    std::string name;
    if (!WaveInDeviceName(id, name)) continue;
    AList->Add(Format("%d=%s", {id, name}));
    ++added;
  }
  return added;
}

} // namespace Mediora
