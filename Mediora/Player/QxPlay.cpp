// TCustomPlayer's drawing: textures, the window and renderer, changing the
// host window, pictures and subtitles into their queues, snapshots, the
// refresh and the display.
//
// Owns: the SDL window, renderer and textures, and the host window's link.
// Threads: the play thread (making, drawing into and freeing the window),
// the video and subtitle threads (hooks, queueing pictures), the
// application's (ScreenHandle, snapshots, the display rectangle).
// Locks: FwindowLock, FUpdateRectLock, FDisplayRectLock, FRendererInfoLock,
// FHostLinkLock, a frame slot's lock, the picture queue's mutex, the SDL
// loader's lock (TSDLVideoLock: making and freeing the window, renderer and
// textures) and the hook bitmap's canvas lock (while OnVideoHook draws on
// it); the data lock through LockState (snapshots).
#include "Mediora/Player/QxPlay.h"
#include "Mediora/Player/QxBasePlayPrivate.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"

// Last: it brings in the X11 headers and their macros.
#include <SDL_syswm.h>

namespace Mediora {
using namespace Mediora::Bound;

// Read in both directions: sdl_format_for_pix_fmt goes from FFmpeg's format to SDL's,
// target_formats_of from SDL's to FFmpeg's. FFmpeg names bytes in memory order while SDL names the
// bits of a packed word from the top, so on a little-endian machine the bytes B, G, R, A are SDL's
// ARGB8888. A new pair must keep the same layout on both sides, or the colours swap.
const TTextureFormatEntry PlayEngine::sdl_texture_format_map[TEXTURE_FORMAT_COUNT] = {
    {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV},   {AV_PIX_FMT_RGB8, SDL_PIXELFORMAT_RGB332},
    {AV_PIX_FMT_RGB444, SDL_PIXELFORMAT_RGB444},  {AV_PIX_FMT_RGB555, SDL_PIXELFORMAT_RGB555},
    {AV_PIX_FMT_BGR555, SDL_PIXELFORMAT_BGR555},  {AV_PIX_FMT_RGB565, SDL_PIXELFORMAT_RGB565},
    {AV_PIX_FMT_BGR565, SDL_PIXELFORMAT_BGR565},  {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},
    {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},    {AV_PIX_FMT_BGR0, SDL_PIXELFORMAT_RGB888},
    {AV_PIX_FMT_RGB0, SDL_PIXELFORMAT_BGR888},    {AV_PIX_FMT_0BGR, SDL_PIXELFORMAT_RGBX8888},
    {AV_PIX_FMT_0RGB, SDL_PIXELFORMAT_BGRX8888},  {AV_PIX_FMT_BGRA, SDL_PIXELFORMAT_ARGB8888},
    {AV_PIX_FMT_ABGR, SDL_PIXELFORMAT_RGBA8888},  {AV_PIX_FMT_RGBA, SDL_PIXELFORMAT_ABGR8888},
    {AV_PIX_FMT_ARGB, SDL_PIXELFORMAT_BGRA8888},  {AV_PIX_FMT_YUYV422, SDL_PIXELFORMAT_YUY2},
    {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY},
};

namespace {

// Without a logger the line is dropped, so callers need no check of their own.
void Log(TObject* Sender, TLogLevel ALevel, const std::string& AMsg)
{
  if (TQxLogWorker* w = QxLogger()) w->Log(Sender, ALevel, AMsg);
}

// Microseconds from the start of the input, AV_NOPTS_VALUE when unknown.
int64_t PlayerTime(double APTS, const TVideoState* is)
{
  // Rounding a NaN to an integer has no defined result, so an unknown time is sorted out first.
  if (std::isnan(APTS)) return AV_NOPTS_VALUE;
  // StartTime is in microseconds as well: a picture at 12.5 s in an input whose StartTime is
  // 2000000 gives 10500000.
  return std::llround(APTS * 1000000.0) - is->StartTime;
}

// SDL's video state is not guarded for threads: the SDL event thread pumps
// events (walking SDL's windows) while play threads make and free windows
// and renderers. Both hold the SDL loader's lock around those calls.
class TSDLVideoLock {
public:
  TSDLVideoLock()
  {
    if (FLoader) FLoader->Lock();
  }
  ~TSDLVideoLock()
  {
    if (FLoader) FLoader->Unlock();
  }
  // A copy would unlock the loader a second time.
  TSDLVideoLock(const TSDLVideoLock&) = delete;
  TSDLVideoLock& operator=(const TSDLVideoLock&) = delete;

private:
  // Fetched once per guard, so that the unlock goes to the object that was locked; without a
  // loader the guard does nothing.
  TSDLLoader* FLoader = SDLLoader();
};

// Takes the pointer by reference and clears it: realloc_texture queries whatever the pointer
// holds, and a freed texture must not be found there.
void DestroyTexture(SDL_Texture*& ATexture)
{
  if (ATexture) SDL_DestroyTexture(ATexture);
  ATexture = nullptr;
}

} // namespace

// ---- Construction -----------------------------------------------------------

TCustomPlayer::TCustomPlayer(TComponent* AOwner) : TQxBasePlayer(AOwner)
{
  // The size video_open falls back to while no screen width or height is set.
  Fdefault_width = 640;
  Fdefault_height = 480;
  // Seconds between two drawings of the waves or the spectrum in video_refresh, so at most about
  // 50 a second.
  Frdftspeed = 0.02;
}

// Takes the player down in a fixed order: handlers off, a pending open and the threads ended, then
// the window and the host link freed. It may run inside one of the player's own handlers, on a
// thread that already holds locks of this object.
TCustomPlayer::~TCustomPlayer()
{
  MarkDestroyed();
  // Nothing more is raised, also while a pending open is waited for.
  FOnVideoHook.Set({});
  FOnPosition.Set({});
  FOnPlayState.Set({});
  FOnAudioHook.Set({});
  FOnFrameHook.Set({});
  CheckTryOpen();
  // Has to come before the window is freed, since the play thread draws through it, and here
  // rather than in the base class, because this class's members are gone once the base destructor
  // runs.
  StopForDestroy();
  {
    // A player freed inside OnVideoRender is entered here a second time by the same thread, which
    // still holds the lock from video_display.
    std::lock_guard<TCriticalSection> l(FwindowLock);
    // The play thread has ended; whatever it left is freed here.
    if (Frenderer || Fwindow) ReleaseWindow(nullptr);
    // Set only once the libraries were there to make it.
    if (FRenderDriver) av_freep(&FRenderDriver);
  }
  // Freed by OnVideoRender or OnVideoHook on this thread: the locks that the
  // code around the handler holds go with the player, released first.
  if (FreedOnThisThread(this)) {
    // Gives back the entry that video_display made: after a freed player it returns at once,
    // without its own Leave.
    if (FRenderHandlerRunning) FwindowLock.Leave();
    // Likewise for the canvas that DoVideoHook locked before it called the handler.
    if (FVideoHookRunning) FHookConverter->Bitmap()->Canvas()->Unlock();
  }
  // Released by hand while the members its callbacks use, such as the event queue, still exist.
  FHostLink.reset();
}

// ---- Properties -------------------------------------------------------------

void TCustomPlayer::SetAspectRatio(double Value)
{
  // An unchanged value raises no event. With no input open the value is just stored, and later
  // displays read it through display_aspect.
  if (FAspectRatio == Value) return;
  FAspectRatio = Value;
  if (TVideoState* is = FVideoState.load()) PushAspectEvent(is);
}

int TCustomPlayer::VideoHookBitsPixel() const
{
  // One property answers for both the hook's bitmap and the snapshot's, so whoever changes the
  // depth of one converter must change the other's as well.
  MEDIORA_ASSERT(FRGBConverter->BitsPixel() == FHookConverter->BitsPixel());
  return FRGBConverter->BitsPixel();
}

std::string TCustomPlayer::RenderDriver() const
{
  // CreateRenderer frees and replaces the string under this lock; the caller gets a copy, empty
  // until a first renderer was made.
  std::lock_guard<TCriticalSection> l(FwindowLock);
  return FRenderDriver ? FRenderDriver : "";
}

void TCustomPlayer::ShowUsage()
{
  TQxBasePlayer::ShowUsage();
  av_log(nullptr, AV_LOG_INFO, "usage: QxPlayer.Open/TryOpen(input_file, screen_handle, [options])\n\n");
}

// Keeps the wish and, with an input open, applies it to the state. The play thread does the
// drawing; this thread just sets the mode and asks for a display.
void TCustomPlayer::SetShowMode(TShowMode Value)
{
  FShowMode = Value;
  // Tells whether the data lock was taken, and the answer goes back to UnlockState: a read or
  // decoder thread goes without that lock (see GStateThreadOf).
  bool locked = LockState();
  if (TVideoState* is = FVideoState.load()) {
    // Converted by number, so TShowMode and _TShowMode must keep the same values for the same
    // modes.
    _TShowMode mode = static_cast<_TShowMode>(static_cast<int>(Value));
    // The default depends on the input: pictures when it has a video stream, waves when it has
    // none.
    if (Value == TShowMode::smDefault) mode = is->video_st ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
    if (is->show_mode != mode) {
      is->show_mode = mode;
      // The play thread clears the drawing area with the background at
      // the forced display: SDL is not touched from this thread.
      is->force_refresh = 1;
    }
  }
  UnlockState(locked);
}

// ---- Display maths ------------------------------------------------------------

double TCustomPlayer::display_aspect(double AAspectRatio, int AWidth, int AHeight)
{
  // A negative ratio stands for the window's own, which stretches the picture to fill it: 1920 by
  // 1080 gives about 1.78. A positive ratio is passed on as it is, and 0 stays 0, as does a
  // negative one while the window has no size.
  if (AAspectRatio < 0) return AWidth > 0 && AHeight > 0 ? double(AWidth) / AHeight : 0;
  return AAspectRatio > 0 ? AAspectRatio : 0;
}

// Publishes where the picture lies, for DisplayToActualRect on the application's threads. SDL's
// position and size become edges: x 10, y 20, 640 by 360 is kept as 10, 20, 650, 380.
void TCustomPlayer::UpdateDisplayRect(const SDL_Rect& ARect)
{
  TRect r = Rect(ARect.x, ARect.y, ARect.x + ARect.w, ARect.y + ARect.h);
  std::lock_guard<TCriticalSection> l(FDisplayRectLock);
  if (r.Left != FDisplayRect.Left || r.Top != FDisplayRect.Top || r.Right != FDisplayRect.Right ||
      r.Bottom != FDisplayRect.Bottom)
    FDisplayRect = r;
}

// Turns a rectangle in window coordinates, such as a selection made with the mouse, into pixels of
// the picture. With the picture shown from x 100 to 740 and a frame 1920 wide, x 420 becomes 320
// within the picture and then 320 * 1920 / 640 = 960. Without an open input the result is empty.
TRect TCustomPlayer::DisplayToActualRect(TRect ADisplayRect)
{
  if (!FVideoState.load()) return TRect{};
  TRect r = ADisplayRect;
  // A selection may be drawn in any direction; the edges are put in order before they are clamped.
  if (r.Left > r.Right) std::swap(r.Left, r.Right);
  if (r.Top > r.Bottom) std::swap(r.Top, r.Bottom);
  TRect d;
  {
    // Copied under the lock so that the four edges come from the same display.
    std::lock_guard<TCriticalSection> l(FDisplayRectLock);
    d = FDisplayRect;
  }
  // Parts beside the picture are cut off; a rectangle wholly in the border collapses to zero width
  // or height at the nearest edge.
  r.Left = std::clamp(r.Left, d.Left, d.Right) - d.Left;
  r.Right = std::clamp(r.Right, d.Left, d.Right) - d.Left;
  r.Top = std::clamp(r.Top, d.Top, d.Bottom) - d.Top;
  r.Bottom = std::clamp(r.Bottom, d.Top, d.Bottom) - d.Top;
  // The size of the picture queued last, set by queue_picture, which may be a few pictures ahead
  // of the one on the screen.
  const int fw = FFrameWidth, fh = FFrameHeight;
  // Before a first picture or display there is nothing to scale by, and the divisions would be by
  // zero; the clamped rectangle is then returned unscaled.
  if (d.Width() > 0 && d.Height() > 0 && fw > 0 && fh > 0) {
    // The product is formed in 64 bits, since an offset times a frame width need not fit an int;
    // the division rounds down.
    r.Left = static_cast<int>(int64_t(r.Left) * fw / d.Width());
    r.Right = static_cast<int>(int64_t(r.Right) * fw / d.Width());
    r.Top = static_cast<int>(int64_t(r.Top) * fh / d.Height());
    r.Bottom = static_cast<int>(int64_t(r.Bottom) * fh / d.Height());
  }
  return r;
}

// ---- Texture formats ---------------------------------------------------------------

void TCustomPlayer::sdl_format_for_pix_fmt(int format, uint32_t& sdl_pix_fmt, SDL_BlendMode& sdl_blendmode)
{
  // Both results are set before the search, so a format missing from the table comes back as
  // unknown. Blending is chosen apart from the table, for the four formats with an alpha channel.
  sdl_blendmode = SDL_BLENDMODE_NONE;
  sdl_pix_fmt = SDL_PIXELFORMAT_UNKNOWN;
  if (format == AV_PIX_FMT_ARGB || format == AV_PIX_FMT_RGBA || format == AV_PIX_FMT_ABGR ||
      format == AV_PIX_FMT_BGRA)
    sdl_blendmode = SDL_BLENDMODE_BLEND;
  for (const TTextureFormatEntry& e : sdl_texture_format_map)
    if (format == e.format) {
      sdl_pix_fmt = e.texture_fmt;
      return;
    }
}

// Picks the matrix SDL uses to turn a YUV texture into RGB. It matters for the three YUV formats
// of the table; for other formats and for no frame the choice is left to SDL.
SDL_YUV_CONVERSION_MODE TCustomPlayer::choose_sdl_yuv_mode(const AVFrame* frame)
{
  if (!frame || (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUYV422 &&
                 frame->format != AV_PIX_FMT_UYVY422))
    return SDL_YUV_CONVERSION_AUTOMATIC;
  // The range is asked before the matrix, so a full-range picture marked BT.709 gets the JPEG mode
  // as well.
  if (frame->color_range == AVCOL_RANGE_JPEG) return SDL_YUV_CONVERSION_JPEG;
  if (frame->colorspace == AVCOL_SPC_BT709) return SDL_YUV_CONVERSION_BT709;
  if (frame->colorspace == AVCOL_SPC_BT470BG || frame->colorspace == AVCOL_SPC_SMPTE170M)
    return SDL_YUV_CONVERSION_BT601;
  return SDL_YUV_CONVERSION_AUTOMATIC;
}

// Lists the formats the renderer takes and the table knows, in the renderer's order. Textures of
// ARGB8888, YV12 and IYUV give BGRA, YUV420P and the end mark, and the result is 2, since YV12 is
// not in the table.
int TCustomPlayer::target_formats_of(const SDL_RendererInfo& AInfo,
                                     AVPixelFormat (&AFormats)[TARGET_FORMAT_COUNT + 1])
{
  int n = 0;
  for (uint32_t i = 0; i < AInfo.num_texture_formats && n < TARGET_FORMAT_COUNT; ++i)
    for (const TTextureFormatEntry& e : sdl_texture_format_map)
      if (e.texture_fmt == AInfo.texture_formats[i]) {
        AFormats[n++] = e.format;
        break;
      }
  // The array has one element more than TARGET_FORMAT_COUNT, so the end mark fits even after a
  // full list; the count returned leaves it out.
  AFormats[n] = AV_PIX_FMT_NONE;
  return n;
}

// Fits the list of formats that pictures are converted to, FFrameTgtFmts, to the current renderer.
// If no renderer exists yet it asks for a display and waits for CreateRenderer to signal one. When
// it gives up, FAppliedRenderer stays as it was, so the next call tries again.
void TCustomPlayer::update_pixel_formats(TVideoState* is)
{
  // Copies the description and the renderer's number under one lock, so that they belong to the
  // same renderer.
  auto read_info = [this](SDL_RendererInfo& AInfo) {
    std::lock_guard<std::mutex> l(FRendererInfoLock);
    AInfo = Frenderer_info;
    return FRendererCount;
  };
  SDL_RendererInfo info;
  int renderer = read_info(info);
  // Applied once per renderer: one that came late (the wait below timed
  // out) or a new one (another host window) still reaches the filters.
  if (info.num_texture_formats > 0 && renderer == FAppliedRenderer) return;
  if (info.num_texture_formats == 0) {
    // The renderer is made by the play thread's next display, which wakes
    // this wait; a stop has no signal of its own here, so the wait looks at
    // it every 10 ms, for a second at most.
    is->force_refresh = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> l(FRendererInfoLock);
    while (Frenderer_info.num_texture_formats == 0 && std::chrono::steady_clock::now() < until) {
      if (is->abort_request || GAppTerminated) return;
      // The wait gives the lock back meanwhile; CreateRenderer needs it to store the description.
      FRendererMade.wait_for(l, std::chrono::milliseconds(10));
    }
    info = Frenderer_info;
    renderer = FRendererCount;
    if (info.num_texture_formats == 0) return;
  }
  FAppliedRenderer = renderer;
  AVPixelFormat formats[TARGET_FORMAT_COUNT + 1];
  int n = target_formats_of(info, formats);
  // Compared with the end mark included: a new list of BGRA alone would otherwise pass for the old
  // list of BGRA and YUV420P.
  if (!std::equal(formats, formats + n + 1, FFrameTgtFmts)) {
    std::copy(formats, formats + n + 1, FFrameTgtFmts);
    // Counts changes of the list rather than renderers: a new renderer with the same formats
    // leaves it alone.
    FFrameTgtFmt++;
  }
}

// ---- Textures -------------------------------------------------------------------

int TCustomPlayer::realloc_texture(SDL_Texture*& texture, uint32_t new_format, int new_width, int new_height,
                                   SDL_BlendMode blendmode, bool init_texture)
{
  // A texture that already has the wanted size and format is kept with its pixels and its blend
  // mode; blendmode and init_texture apply to a newly made one. The spectrum relies on this, as
  // its older columns live in the texture.
  uint32_t format = 0;
  int access = 0, w = 0, h = 0;
  if (texture && SDL_QueryTexture(texture, &format, &access, &w, &h) == 0 && new_width == w && new_height == h &&
      new_format == format)
    return 0;
  DestroyTexture(texture);
  texture = SDL_CreateTexture(Frenderer, new_format, SDL_TEXTUREACCESS_STREAMING, new_width, new_height);
  if (!texture) return -1;
  if (SDL_SetTextureBlendMode(texture, blendmode) < 0) return -1;
  // The pixels of a new streaming texture are undefined. Zero bytes are transparent for subtitles
  // and black for the spectrum, both of which write just parts of the texture at a time.
  if (init_texture) {
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) < 0) return -1;
    std::memset(pixels, 0, size_t(pitch) * new_height);
    SDL_UnlockTexture(texture);
  }
  Log(this, llInfo,
      Format("Created %dx%d texture with %s.", {new_width, new_height, SDL_GetPixelFormatName(new_format)}));
  return 0;
}

// Copies a frame into a texture that fits it, made anew if the size or format changed. Rows stored
// bottom-up, with a negative line size, are uploaded in memory order, hence upside down, and
// video_image_display flips them back through flip_v.
int TCustomPlayer::upload_texture(SDL_Texture*& tex, AVFrame* frame)
{
  uint32_t sdl_pix_fmt = 0;
  SDL_BlendMode sdl_blendmode = SDL_BLENDMODE_NONE;
  sdl_format_for_pix_fmt(frame->format, sdl_pix_fmt, sdl_blendmode);
  if (realloc_texture(tex, sdl_pix_fmt == SDL_PIXELFORMAT_UNKNOWN ? uint32_t(SDL_PIXELFORMAT_ARGB8888) : sdl_pix_fmt,
                      frame->width, frame->height, sdl_blendmode, false) < 0)
    return -1;
  const int* ls = frame->linesize;
  uint8_t* const* d = frame->data;
  if (sdl_pix_fmt == SDL_PIXELFORMAT_IYUV) {
    if (ls[0] > 0 && ls[1] > 0 && ls[2] > 0)
      return SDL_UpdateYUVTexture(tex, nullptr, d[0], ls[0], d[1], ls[1], d[2], ls[2]);
    // SDL wants the lowest address and a positive pitch. With 480 rows and a line size of -640,
    // data[0] + (-640 * 479) is the last row, which lies lowest in memory.
    if (ls[0] < 0 && ls[1] < 0 && ls[2] < 0) {
      // The chroma planes have half the rows, rounded up: 241 for a picture of 481.
      const int ch = (frame->height + 1) / 2;
      return SDL_UpdateYUVTexture(tex, nullptr, d[0] + ls[0] * (frame->height - 1), -ls[0], d[1] + ls[1] * (ch - 1),
                                  -ls[1], d[2] + ls[2] * (ch - 1), -ls[2]);
    }
    Log(this, llError, "Mixed negative and positive linesizes are not supported.");
    return -1;
  }
  if (ls[0] < 0) return SDL_UpdateTexture(tex, nullptr, d[0] + ls[0] * (frame->height - 1), -ls[0]);
  return SDL_UpdateTexture(tex, nullptr, d[0], ls[0]);
}

// ---- Window and renderer -----------------------------------------------------------

THostWindowLink* TCustomPlayer::HostLink()
{
  // Made at first use, which may be on the play thread or on an application's thread, hence the
  // lock. Creation may fail; callers check for null, and a later call tries again.
  std::lock_guard<std::mutex> l(FHostLinkLock);
  if (!FHostLink) FHostLink = THostWindowLink::Create();
  return FHostLink.get();
}

// Has resizes and exposures of a foreign host window reported as events of the player. The
// callbacks hold this object, so ReleaseWindow ends the watch before the window goes.
void TCustomPlayer::WatchHost(HWND AHost)
{
  THostWindowLink* link = HostLink();
  if (!link) return;
  link->Watch(
      AHost, [this](int w, int h) { HostResized(w, h); }, [this] { HostExposed(); });
}

// True once the host window no longer answers for its size. The answer is kept until ReleaseWindow
// resets it, so a lost host is not asked again; a window of the player's own and a missing link
// count as present.
bool TCustomPlayer::HostGone()
{
  if (!FWindowHost || FOwnWindow || FHostGone) return FHostGone;
  int w = 0, h = 0;
  THostWindowLink* link = HostLink();
  FHostGone = link && !link->ClientSize(FWindowHost, w, h);
  return FHostGone;
}

void TCustomPlayer::HostResized(int AWidth, int AHeight)
{
  // What SDL would post for a window of its own; the display then hands
  // the size to SDL on the play thread.
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_RESIZED;
  e.window.data1 = AWidth;
  e.window.data2 = AHeight;
  FEventQueue->Push(e);
}

void TCustomPlayer::HostExposed()
{
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_EXPOSED;
  FEventQueue->Push(e);
}

// Makes the window and renderer ahead of a first picture, but not where nothing would ever be
// drawn: display disabled, no show mode, or neither stream open.
void TCustomPlayer::prepare_display(TVideoState* is)
{
  if (Fdisplay_disable || is->show_mode == SHOW_MODE_NONE || (!is->video_st && !is->audio_st)) return;
  if (!Frenderer) video_open(is);
}

int TCustomPlayer::video_open(TVideoState* is)
{
  // Asked before the lock: while the handle is being changed, that change holds the lock, and a
  // window made now could belong to the old host.
  if (FHandleChanging) return -1;
  std::lock_guard<TCriticalSection> l(FwindowLock);
  int w = Fscreen_width > 0 ? Fscreen_width : Fdefault_width;
  int h = Fscreen_height > 0 ? Fscreen_height : Fdefault_height;
  // The sizes go in as a wish and come back as what holds: in a host window, the host's size
  // replaces them.
  if (!DoCreateWindow(FScreenHandle, w, h)) return -1;
  is->width = w;
  is->height = h;
  return 0;
}

namespace {

// The X window of an SDL window, 0 when SDL cannot tell. X errors on
// SDL's connection then fail quietly (see TolerateErrorsOn).
HWND WindowHandleOf(SDL_Window* AWindow, std::string& AError)
{
  // SDL reads the version to learn which layout of the structure the caller was built with, and
  // fails if it is not filled in.
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(AWindow, &info)) {
    AError = SDL_GetError();
    return 0;
  }
  // Under another window system, Wayland for one, there is no X window: the result is 0 with no
  // error text.
  if (info.subsystem != SDL_SYSWM_X11) return 0;
  THostWindowLink::TolerateErrorsOn(info.info.x11.display);
  return static_cast<HWND>(info.info.x11.window);
}

} // namespace

// Makes the window, inside the host or as the player's own, and then its renderer. The caller
// holds FwindowLock. False means that neither is usable.
bool TCustomPlayer::DoCreateWindow(HWND AHost, int& AWidth, int& AHeight)
{
  // The window is there already: it is resized, and a renderer is made just when it is missing.
  if (Fwindow) {
    {
      TSDLVideoLock sdl;
      SDL_SetWindowSize(Fwindow, AWidth, AHeight);
    }
    if (Frenderer) return true;
    return CreateRenderer();
  }
  {
    // Covers the window calls alone; it is given back before CreateRenderer, which takes it
    // itself, and before do_exit on failure.
    TSDLVideoLock sdl;
    if (AHost) {
      FOwnWindow = false;
      SetSDLWindow(SDL_CreateWindowFrom(reinterpret_cast<const void*>(AHost)));
      if (Fwindow) {
        FWindowHost = AHost;
        SDL_GetWindowSize(Fwindow, &AWidth, &AHeight);
      }
    } else {
      std::string title = !Fwindow_title.empty() ? Fwindow_title
                                                 : Format("%s @ %s.%s", {Finput_filename, ClassName(), Name()});
      uint32_t flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_ALLOW_HIGHDPI;
      if (Fis_full_screen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
      SetSDLWindow(
          SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, AWidth, AHeight, flags));
      FOwnWindow = Fwindow != nullptr;
    }
  }
  if (!Fwindow) {
    DoErrLog(Format("Could not create SDL window: %s", {SDL_GetError()}));
    do_exit();
    return false;
  }
  // Remembered because the window and renderer must be freed on the thread that made them;
  // ReleaseResource and TryScreenHandle ask OnRenderThread and otherwise leave the freeing to a
  // later display or to the end of playing.
  FRenderThread = GetCurrentThreadId();
  if (!CreateRenderer()) return false;
  // Asked only now: a GL renderer makes SDL create its own window anew.
  std::string error;
  HWND handle = WindowHandleOf(Fwindow, error);
  if (FOwnWindow) {
    if (!error.empty()) Log(this, llError, Format("SDL_GetWindowWMInfo(): %s", {error}));
    // The player's own window becomes its ScreenHandle. TryScreenHandle therefore has to tell this
    // handle from a host's when the window is recreated.
    FScreenHandle = handle;
  }
  if (FWindowHost && FHijackWndProc) WatchHost(FWindowHost);
  return true;
}

bool TCustomPlayer::CreateRenderer()
{
  // SDL reads this hint when a texture is created, so it is set before the first one.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  {
    TSDLVideoLock sdl;
    // An accelerated renderer that waits for the display's refresh is tried first; failing that,
    // SDL may pick any, its software renderer included.
    Frenderer = SDL_CreateRenderer(Fwindow, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!Frenderer) {
      Log(this, llWarning, Format("Failed to initialize a hardware accelerated renderer: %s", {SDL_GetError()}));
      Frenderer = SDL_CreateRenderer(Fwindow, -1, 0);
    }
  }
  if (!Frenderer) {
    DoErrLog(Format("Could not create SDL renderer: %s", {SDL_GetError()}));
    // A window without a renderer is of no use and would be taken for a finished one by the next
    // DoCreateWindow.
    ReleaseWindow(nullptr);
    do_exit();
    return false;
  }
  // Zeroed, so that a failed query leaves a format count of 0, with which video_display draws no
  // pictures.
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(Frenderer, &info) == 0) {
    Log(this, llInfo,
        Format("Current render driver: %s, max width: %d, max height: %d, formats: %d -> %s",
               {info.name, info.max_texture_width, info.max_texture_height, info.num_texture_formats,
                GetRendererTextureFormats(info)}));
    av_freep(&FRenderDriver);
    FRenderDriver = av_strdup(info.name);
  }
  {
    std::lock_guard<std::mutex> l(FRendererInfoLock);
    // The description and the count change together under this lock. The count lets
    // update_pixel_formats notice a new renderer even when its description equals the old one's.
    Frenderer_info = info;
    FRendererCount++;
  }
  FRendererMade.notify_all();
  return true;
}

// Frees textures, renderer and window and puts the flags around them back to their start. The
// caller holds FwindowLock. With a state given, its textures and upload marks are reset too, so
// that playing can go on in a new window.
void TCustomPlayer::ReleaseWindow(TVideoState* is)
{
  if (is) {
    // Before the renderer: SDL frees a renderer's textures along with it, and the state would keep
    // pointers to freed ones.
    DestroyTexture(is->vid_texture);
    DestroyTexture(is->sub_texture);
    DestroyTexture(is->vis_texture);
    // What was uploaded went with the textures.
    frame_queue_peek_last(&is->pictq)->uploaded = 0;
    // The subtitle queue may be empty, and then there is no current entry to mark.
    if (frame_queue_nb_remaining(&is->subpq) > 0) frame_queue_peek(&is->subpq)->uploaded = 0;
  }
  {
    std::lock_guard<std::mutex> l(FRendererInfoLock);
    // A count of 0 says there is no renderer: video_display leaves pictures out and
    // update_pixel_formats waits for the next one.
    Frenderer_info.num_texture_formats = 0;
  }
  // Uses the link if there is one; going through HostLink would create one just to end a watch.
  if (Fwindow && FHostLink) FHostLink->Unwatch();
  TSDLVideoLock sdl;
  if (Frenderer) SDL_DestroyRenderer(Frenderer);
  Frenderer = nullptr;
  if (Fwindow) {
    SDL_Window* window = Fwindow;
    // Cleared before the destruction, so that Fwindow does not name a destroyed window.
    SetSDLWindow(nullptr);
    // SDL leaves a foreign window mapped, with the last picture in it.
    SDL_DestroyWindow(window);
  }
  FOwnWindow = false;
  FWindowHost = 0;
  FHostGone = false;
  FRenderThread = 0;
  FReleasePending = false;
}

// Called when playing stops. On the render thread it shows the background if wanted and frees the
// window; on another thread it leaves a mark and returns.
void TCustomPlayer::ReleaseResource()
{
  std::lock_guard<TCriticalSection> l(FwindowLock);
  if (!Frenderer && !Fwindow) return;
  if (!OnRenderThread()) {
    // The play thread frees them when it ends.
    FReleasePending = true;
    return;
  }
  if (Frenderer && !HostGone()) {
    // A positive setting clears the screen at each stop, 0 leaves the last picture, and a negative
    // one clears unless FLoading is set.
    const int clear = FClearScreenAfterStop;
    if (clear > 0 || (clear < 0 && !FLoading)) {
      SetDrawColor(FBackColorR, FBackColorG, FBackColorB);
      SDL_RenderClear(Frenderer);
      std::lock_guard<TCriticalSection> u(FUpdateRectLock);
      SDL_RenderPresent(Frenderer);
    }
  }
  // A Direct3D renderer's window (and host binding) would survive for the
  // next open; no renderer of this system needs that.
  if (FRenderDriver && std::strncmp(FRenderDriver, "direct3d", 8) == 0) {
    if (Frenderer) {
      TSDLVideoLock sdl;
      SDL_DestroyRenderer(Frenderer);
    }
    Frenderer = nullptr;
    std::lock_guard<std::mutex> i(FRendererInfoLock);
    Frenderer_info.num_texture_formats = 0;
    return;
  }
  ReleaseWindow(nullptr);
  // The host is forgotten along with the window: a later video_open makes a window of its own
  // unless a handle is set again.
  FScreenHandle = 0;
}

// ---- Changing the host window ---------------------------------------------------------

bool TCustomPlayer::TryScreenHandle(HWND AScreenHandle)
{
  // One attempt at the change. False means just that the window lock was busy and the caller may
  // try again; a handle that is already set counts as success unless FRecreateScreen is set.
  const HWND old = FScreenHandle;
  if (AScreenHandle == old && !FRecreateScreen) return true;
  if (!FwindowLock.TryEnter()) return false;
  // Checked under the lock: a window being made now is made from the old
  // handle.
  if (!Fwindow) {
    FScreenHandle = AScreenHandle;
    FwindowLock.Leave();
    return true;
  }
  // Makes video_refresh, video_display and video_open on the play thread turn back at once until
  // the new handle is in place.
  FHandleChanging = true;
  // Recreating the player's own window: a new own window, not the old one
  // as a host.
  HWND next = (FOwnWindow && AScreenHandle == old) ? 0 : AScreenHandle;
  if (OnRenderThread())
    ReleaseWindow(FVideoState.load());
  else
    FReleasePending = true;   // the next display frees them on the play thread
  Log(this, llInfo, Format("ScreenHandle changed from %d to %d", {uint64_t(old), uint64_t(next)}));
  FScreenHandle = next;
  FScreenPos.hwnd = next;
  FHandleChanging = false;
  FwindowLock.Leave();
  // Posted after the lock is left, so that the display it asks for finds the lock free; that
  // display frees a window still pending and makes the new one.
  SDL_Event e{};
  e.type = FF_REFRESH_EVENT;
  FEventQueue->Push(e);
  return true;
}

void TCustomPlayer::SetScreenHandle(HWND AScreenHandle)
{
  // The window lock is busy while the play thread draws (OnVideoRender
  // included): retried for a while, serving the caller meanwhile, then
  // given up with one line.
  constexpr int kTries = 300;   // 10 ms apart
  // Kept for the message below.
  const HWND old = FScreenHandle;
  for (int i = 0; !TryScreenHandle(AScreenHandle); ++i) {
    // Reached after 301 attempts with 300 pauses between them, so after 3 seconds plus the time
    // spent serving the caller.
    if (i == kTries) {
      Log(this, llError,
          Format("Failed to change ScreenHandle from %d to %d", {uint64_t(old), uint64_t(AScreenHandle)}));
      return;
    }
    // A critical section has nothing to wait on, and the caller must keep
    // serving meanwhile (a handler under the lock may wait for it).
    ServeCaller();
    Sleep(10);
  }
}

void TCustomPlayer::RecreateScreen()
{
  // Lets TryScreenHandle go on although the handle has not changed.
  FRecreateScreen = true;
  SetScreenHandle(FScreenHandle);
  FRecreateScreen = false;
}

// ---- Opening -------------------------------------------------------------------

void TCustomPlayer::DoFileOpen()
{
  TVideoState* is = FVideoState.load();
  const TFileOpenEvent onFileOpen = is ? FOnFileOpen.Get() : TFileOpenEvent{};
  if (onFileOpen.Assigned()) {
    // An input with IsImage2 set reports a duration of 0 to the handler.
    int64_t duration = is->IsImage2 ? 0 : is->FileDuration;
    // What the handler gets when there is no video stream or its width is unknown.
    int w = -1, h = -1;
    if (is->video_st && is->video_st->codecpar->width > 0) {
      w = is->video_st->codecpar->width;
      h = is->video_st->codecpar->height;
    }
    // A shared flag held by this copy: it can still be read after the handler has freed the
    // player.
    const auto alive = Alive();
    onFileOpen(this, duration, w, h, Fscreen_width, Fscreen_height);
    // Freed by its own handler.
    if (!*alive) return;
  }
  // Read after the handler, which may have set the ScreenHandle.
  const HWND host = FScreenHandle;
  // One missing dimension is enough to take both from the host: a width of 800 with no height is
  // replaced too.
  if (host && (Fscreen_width == 0 || Fscreen_height == 0)) {
    int w = 0, h = 0;
    if (THostWindowLink* link = HostLink(); link && link->ClientSize(host, w, h)) {
      Fscreen_width = w;
      Fscreen_height = h;
    }
  }
}

// ---- Pictures and subtitles into their queues -----------------------------------------

bool TCustomPlayer::DoVideoHook(const uint8_t* const src_data[], const int src_linesize[], uint8_t* const dst_data[],
                                const int dst_linesize[], AVPixelFormat src_fmt, AVPixelFormat dst_fmt, int width,
                                int height, int64_t pts)
{
  // Takes the picture through a bitmap: converted to RGB, handed to the handler, and written back
  // in the target format. True means the target was written; on any other way out the picture
  // stays as it was.
  const TVideoHookEvent handler = FVideoHook ? FOnVideoHook.Get() : TVideoHookEvent{};
  if (!handler.Assigned()) return false;
  if (!FHookConverter->PictureToRGB(src_data, src_linesize, src_fmt, width, height, true)) {
    Log(this, llError, FHookConverter->LastErrMsg());
    return false;
  }
  TBitmap* bitmap = FHookConverter->Bitmap();
  // The handler can clear this to say it drew nothing, which saves the conversion back.
  bool update = true;
  bitmap->Canvas()->Lock();
  // Set after the canvas is locked and cleared before it is unlocked: the destructor unlocks the
  // canvas by this flag.
  FVideoHookRunning = true;
  try {
    handler(this, bitmap, pts, update);
  } catch (const std::exception& e) {
    if (FreedOnThisThread(this)) return false;
    FVideoHookRunning = false;
    bitmap->Canvas()->Unlock();
    Log(this, llError, std::string("Error occurs OnVideoHook: ") + e.what());
    return false;
  }
  // Freed by the handler, with the bitmap.
  if (FreedOnThisThread(this)) return false;
  FVideoHookRunning = false;
  bitmap->Canvas()->Unlock();
  if (!update) return false;
  FHookConverter->BitmapToRGB();
  if (!FHookConverter->RGBToPicture(dst_data, dst_linesize, dst_fmt, width, height)) {
    Log(this, llError, FHookConverter->LastErrMsg());
    return false;
  }
  return true;
}

// Runs the hooks on a decoded picture and moves it into the picture queue. A result of -1 ends the
// caller's work: the player was freed by a hook, or no slot could be had.
int TCustomPlayer::queue_picture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                                 int serial)
{
  FHookingAVFrame = src_frame;
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(src_frame->format);
  const int64_t hook_pts = PlayerTime(pts, is);
  // The filter's buffers may be shared with the decoder's reference
  // pictures: a hook that draws gets a copy of its own.
  if (FVideoHook && FOnVideoHook.Assigned() && av_frame_make_writable(src_frame) >= 0)
    DoVideoHook(src_frame->data, src_frame->linesize, src_frame->data, src_frame->linesize, fmt, fmt,
                src_frame->width, src_frame->height, hook_pts);
  if (FreedOnThisThread(this)) return -1;
  // Comes after the video hook, so it sees what that hook drew.
  DoFrameHook(src_frame->data, src_frame->linesize, fmt, src_frame->width, src_frame->height, hook_pts);
  if (FreedOnThisThread(this)) return -1;

  // May wait until the display has used up a slot. On failure src_frame has not been moved and
  // stays the caller's.
  TQxFrame* vp = frame_queue_peek_writable(&is->pictq);
  if (!vp) return -1;
  {
    // CurrentFrame may be reading this slot for a snapshot on another thread.
    std::lock_guard<TCriticalSection> l(vp->lock);
    vp->sar = src_frame->sample_aspect_ratio;
    // The slot is reused: the mark of its former picture would keep the new one from being
    // uploaded.
    vp->uploaded = 0;
    vp->width = src_frame->width;
    vp->height = src_frame->height;
    vp->format = src_frame->format;
    FFrameWidth = vp->width;
    FFrameHeight = vp->height;
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    set_default_window_size(vp->width, vp->height, vp->sar);
    // Hands the buffers over without a copy; src_frame is left empty for the caller's next
    // picture.
    av_frame_move_ref(vp->frame, src_frame);
  }
  // The slot becomes visible to the play thread here, so it must be filled completely before.
  frame_queue_push(&is->pictq);
  is->pictq_total_size++;
  return 0;
}

void TCustomPlayer::do_subtitle_thread(TVideoState* is)
{
  for (;;) {
    // The subtitle is decoded straight into the slot. As long as nothing is pushed, the next round
    // gets the same slot again.
    TQxFrame* sp = frame_queue_peek_writable(&is->subpq);
    if (!sp) return;
    int got = decoder_decode_frame(&is->subdec, nullptr, &sp->sub, this);
    if (got < 0) return;
    // Format 0 is FFmpeg's mark for bitmap subtitles, the kind upload_subtitle can draw; text
    // subtitles are freed below.
    if (got && sp->sub.format == 0) {
      // FFmpeg gives this time in microseconds: 2500000 becomes 2.5 s.
      sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? sp->sub.pts / 1000000.0 : 0;
      sp->serial = is->subdec.pkt_serial;
      sp->width = is->subdec.avctx->width;
      sp->height = is->subdec.avctx->height;
      sp->uploaded = 0;
      frame_queue_push(&is->subpq);
    } else if (got) {
      // A slot that is not pushed would be overwritten by the next decode, and the memory lost.
      avsubtitle_free(&sp->sub);
    }
  }
}

// ---- Snapshot ---------------------------------------------------------------------

bool TCustomPlayer::CurrentFrame(TBitmap*& ABitmap, int64_t& APTS)
{
  bool ok = false;
  bool locked = LockState();
  TVideoState* is = FVideoState.load();
  // The picture uploaded last by video_image_display, not the next one in the queue.
  TQxFrame* vp = is && is->video_st ? is->pictq.current.load() : nullptr;
  if (vp) {
    std::lock_guard<TCriticalSection> l(vp->lock);
    AVFrame* f = vp->frame;
    // A slot refilled since then has uploaded at 0: its picture has not been shown yet, so there
    // is no snapshot.
    if (vp->uploaded && f->linesize[0] != 0 && f->format >= 0 && f->format < AV_PIX_FMT_NB) {
      if (FRGBConverter->PictureToRGB(f->data, f->linesize, static_cast<AVPixelFormat>(f->format), f->width,
                                      f->height, true)) {
        // The bitmap stays the converter's; the caller does not own it.
        ABitmap = FRGBConverter->Bitmap();
        APTS = PlayerTime(vp->pts, is);
        ok = true;
      } else {
        Log(this, llError, FRGBConverter->LastErrMsg());
      }
    }
  }
  UnlockState(locked);
  return ok;
}

// ---- Refresh ------------------------------------------------------------------------

bool TCustomPlayer::DrawingAllowed()
{
  // The host link, and with it the X server, is asked for the mouse button just when the option
  // needs it.
  if (FDisableRendering) return false;
  if (!FDontRenderWhenMouseDown) return true;
  THostWindowLink* link = HostLink();
  return !(link && link->PrimaryButtonDown());
}

void TCustomPlayer::SetDrawColor(uint8_t R, uint8_t G, uint8_t B) { SDL_SetRenderDrawColor(Frenderer, R, G, B, 255); }

// One turn of the play thread's refresh. It drops pictures that are stale or late, picks the one
// now due, shows it, and lowers remaining_time to the moment the next turn is needed.
void TCustomPlayer::video_refresh(TVideoState* is, double& remaining_time)
{
  if (FHandleChanging) return;
  // After a seek, pictures are passed over as long as another one waits behind them.
  bool drop_mode = is->seek_done != 0;
  if (!is->paused && get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && is->realtime)
    check_external_clock_speed(is);

  if (!Fdisplay_disable && is->show_mode != SHOW_MODE_VIDEO && is->audio_st) {
    double time = NowSeconds();
    if (is->force_refresh || is->last_vis_time + Frdftspeed < time) {
      video_display(is);
      // A handler run by the display may have freed the player or replaced its input; the state
      // must not be touched then.
      if (FreedOnThisThread(this) || FVideoState.load() != is) return;
      is->last_vis_time = time;
    }
    // With the last drawing at 10.000 s, a spacing of 0.02 and the time now 10.015, at most 5 ms
    // remain.
    remaining_time = std::min(remaining_time, is->last_vis_time + Frdftspeed - time);
  }

  if (!is->video_st) {
    is->force_refresh = 0;
    return;
  }
  bool displayed = false;
  for (;;) {
    if (is->seek_done) drop_mode = true;
    if (frame_queue_nb_remaining(&is->pictq) == 0) {
      if (is->force_refresh) {
        video_display(is);
        if (FreedOnThisThread(this) || FVideoState.load() != is) return;
        displayed = true;
      }
      break;
    }
    TQxFrame* lastvp = frame_queue_peek_last(&is->pictq);
    TQxFrame* vp = frame_queue_peek(&is->pictq);
    // Pictures from before a seek made while paused go unseen; once the
    // video decoder has started on the seek's packets, the current serial
    // marks the pictures from after it.
    if (is->seek_paused == 1 && (is->seek_req || !is->seek_flushed)) vp->serial = -1;
    // Pictures whose serial differs from the packet queue's were decoded before a seek. While
    // stepping to a key frame, other pictures are skipped as well.
    if ((FStepToKeyFrame && !vp->frame->key_frame) || vp->serial != is->videoq.serial) {
      frame_queue_next(&is->pictq);
      continue;
    }
    // After a seek the schedule starts afresh; the old timer would make the first picture look
    // early or late.
    if (lastvp->serial != vp->serial) is->frame_timer = NowSeconds();
    // In an ordinary pause the next picture stays in the queue, and just the video clock is set to
    // it.
    if (is->paused && !is->open_paused && !is->seek_paused) {
      SDL_LockMutex(is->pictq.mutex);
      update_video_pts(is, vp->pts, vp->serial);
      SDL_UnlockMutex(is->pictq.mutex);
      break;
    }
    double delay = compute_target_delay(vp_duration(is, lastvp, vp), is);
    double time = NowSeconds();
    // With frame_timer at 100.00 and a delay of 0.04, a turn at 100.03 leaves the picture queued
    // and asks to come back in 0.01 s.
    if (time < is->frame_timer + delay) {
      remaining_time = std::min(is->frame_timer + delay - time, remaining_time);
      break;
    }
    // Advanced by the delay and not set to the present, so that small latenesses do not add up;
    // the next line gives the schedule up once it lags too far behind.
    is->frame_timer += delay;
    if (delay > 0 && time - is->frame_timer > AV_SYNC_THRESHOLD_MAX) is->frame_timer = time;
    SDL_LockMutex(is->pictq.mutex);
    if (!std::isnan(vp->pts)) update_video_pts(is, vp->pts, vp->serial);
    SDL_UnlockMutex(is->pictq.mutex);

    if (frame_queue_nb_remaining(&is->pictq) > 1 && !is->step) {
      TQxFrame* nextvp = frame_queue_peek_next(&is->pictq);
      double duration = vp_duration(is, vp, nextvp);
      // A positive Fframedrop drops late pictures in any case, a negative one unless the video is
      // the master clock, and 0 does not; a capture device is exempt.
      bool late_drop_allowed =
          !is->IsDevice && (Fframedrop > 0 || (Fframedrop && get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER));
      // With the timer at 100.04 and a duration of 0.04, the picture is late after 100.08, when
      // the next one should already be showing.
      if (drop_mode || (late_drop_allowed && time > is->frame_timer + duration)) {
        is->frame_drops_late++;
        frame_queue_next(&is->pictq);
        continue;
      }
    }
    // After the video clock was set to this picture, since subtitles are judged by that clock.
    drop_due_subtitles(is);
    frame_queue_next(&is->pictq);
    // A single step has its picture now, so playing pauses again.
    if (is->step && !is->paused && !is->force_refresh) stream_toggle_pause(is);
    if (is->step_to_key_frame && !is->paused) {
      is->step_to_key_frame = 0;
      stream_toggle_pause(is);
    }
    is->force_refresh = 1;
    break;
  }

  EndPausedMarks(is);
  if (!displayed && !Fdisplay_disable && is->force_refresh && is->show_mode == SHOW_MODE_VIDEO &&
      is->pictq.rindex_shown) {
    video_display(is);
    if (FreedOnThisThread(this) || FVideoState.load() != is) return;
  } else if (!displayed) {
    DoPosition();
  }
  is->force_refresh = 0;
}

// Removes subtitles that are over or were decoded before a seek, and stops at the first one still
// valid. Its display times are milliseconds from its own time: one at 10 s with an end of 3000
// goes after 13 s, or earlier once the following one begins.
void TCustomPlayer::drop_due_subtitles(TVideoState* is)
{
  if (!is->subtitle_st) return;
  while (frame_queue_nb_remaining(&is->subpq) > 0) {
    TQxFrame* sp = frame_queue_peek(&is->subpq);
    TQxFrame* sp2 = frame_queue_nb_remaining(&is->subpq) > 1 ? frame_queue_peek_next(&is->subpq) : nullptr;
    const double clock = is->vidclk.pts;
    if (sp->serial != is->subtitleq.serial || clock > sp->pts + sp->sub.end_display_time / 1000.0f ||
        (sp2 && clock > sp2->pts + sp2->sub.start_display_time / 1000.0f)) {
      if (sp->uploaded) clear_subtitle(is, sp);
      frame_queue_next(&is->subpq);
    } else {
      break;
    }
  }
}

// Wipes the areas of a finished subtitle from the shared texture; otherwise they would show
// through under the next one.
void TCustomPlayer::clear_subtitle(TVideoState* is, TQxFrame* sp)
{
  // Whoever holds the lock may be drawing or replacing the window. Rather than wait, the texture
  // is marked, and upload_subtitle wipes it whole.
  if (!FwindowLock.TryEnter()) {
    FSubTextureStale = true;
    return;
  }
  if (is->sub_texture) {
    for (unsigned i = 0; i < sp->sub.num_rects; i++) {
      const AVSubtitleRect* r = sp->sub.rects[i];
      // The areas fit the texture because upload_subtitle clamped them in place before the
      // subtitle counted as uploaded.
      SDL_Rect rect{r->x, r->y, r->w, r->h};
      uint8_t* pixels = nullptr;
      int pitch = 0;
      if (rect.w > 0 && rect.h > 0 &&
          SDL_LockTexture(is->sub_texture, &rect, reinterpret_cast<void**>(&pixels), &pitch) == 0) {
        // Row by row, four bytes a pixel: the pitch may be wider than the area, and the bytes
        // between belong to its neighbours.
        for (int j = 0; j < rect.h; j++, pixels += pitch) std::memset(pixels, 0, size_t(rect.w) << 2);
        SDL_UnlockTexture(is->sub_texture);
      }
    }
  }
  FwindowLock.Leave();
}

// ---- Drawing --------------------------------------------------------------------------

void TCustomPlayer::video_display(TVideoState* is)
{
  // A busy lock means this display is skipped, not waited for.
  if (FHandleChanging || !FwindowLock.TryEnter()) return;
  // A release asked for by another thread is carried out here, on the thread that made the window.
  if (FReleasePending) ReleaseWindow(is);
  if (!Fwindow || !Frenderer) {
    // video_open takes the lock itself; afterwards it is tried again, as another thread may have
    // got in between.
    FwindowLock.Leave();
    if (video_open(is) < 0) return;
    if (!FwindowLock.TryEnter()) return;
  } else if (HostGone()) {
    // A present into a window that is gone fails slowly (a GL driver may
    // size its buffers from garbage), holding the data lock a stop waits for.
    FwindowLock.Leave();
    // The position is still reported although nothing can be drawn.
    DoPosition();
    return;
  } else if (FWindowHost && !FOwnWindow) {
    // A resize of the host reached the state through the event queue.
    int w = 0, h = 0;
    SDL_GetWindowSize(Fwindow, &w, &h);
    if (w != is->width || h != is->height) {
      auto resize = [&] {
        TSDLVideoLock sdl;
        SDL_SetWindowSize(Fwindow, is->width, is->height);
      };
      if (THostWindowLink* link = HostLink())
        link->KeepSizeHints(FWindowHost, resize);
      else
        resize();
    }
  }
  // When drawing is not allowed, uploads, handlers and the position go on; clearing, copying and
  // presenting are left out.
  const bool draw = DrawingAllowed();
  SetDrawColor(FBackColorR, FBackColorG, FBackColorB);
  // Clearing the whole output before a picture that covers it costs a
  // software renderer a full write of the output per picture.
  FClearLeftOut = draw && PictureCoversOutput(is);
  if (draw && !FClearLeftOut) SDL_RenderClear(Frenderer);
  if (is->audio_st && is->show_mode != SHOW_MODE_VIDEO) {
    video_audio_display(is);
  } else if (is->video_st) {
    bool formats;
    {
      std::lock_guard<std::mutex> l(FRendererInfoLock);
      formats = Frenderer_info.num_texture_formats > 0;
    }
    // Before the refresh has taken a picture the last slot is only
    // queued, not shown.
    if (!formats || !is->pictq.rindex_shown || frame_queue_peek_last(&is->pictq)->width <= 0) {
      FwindowLock.Leave();
      return;
    }
    video_image_display(is);
    // Freed by OnVideoRender, with the window and its lock.
    if (FreedOnThisThread(this)) return;
  }
  {
    std::lock_guard<TCriticalSection> l(FUpdateRectLock);
    if (draw) SDL_RenderPresent(Frenderer);
  }
  DoPosition();
  FwindowLock.Leave();
}

bool TCustomPlayer::upload_subtitle(TVideoState* is, TQxFrame* sp, TQxFrame* vp)
{
  // A decoder that gives no size leaves 0 here; the subtitle's coordinates are then taken to be
  // those of the video picture.
  if (!sp->width || !sp->height) {
    sp->width = vp->width;
    sp->height = vp->height;
  }
  if (realloc_texture(is->sub_texture, SDL_PIXELFORMAT_ARGB8888, sp->width, sp->height, SDL_BLENDMODE_BLEND, true) < 0)
    return false;
  if (FSubTextureStale) {
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(is->sub_texture, nullptr, &pixels, &pitch) == 0) {
      std::memset(pixels, 0, size_t(pitch) * sp->height);
      SDL_UnlockTexture(is->sub_texture);
    }
    FSubTextureStale = false;
  }
  for (unsigned i = 0; i < sp->sub.num_rects; i++) {
    AVSubtitleRect* r = sp->sub.rects[i];
    // The clamped area is stored in the subtitle itself, so that clear_subtitle later wipes the
    // same one. On a texture 720 wide, an area at x 700 with width 50 is cut to 20.
    r->x = std::clamp(r->x, 0, sp->width);
    r->y = std::clamp(r->y, 0, sp->height);
    r->w = std::clamp(r->w, 0, sp->width - r->x);
    r->h = std::clamp(r->h, 0, sp->height - r->y);
    if (r->w == 0 || r->h == 0) continue;   // nothing of it lies on the picture
    // Turns palette pixels into BGRA of the same size, the byte order of the ARGB8888 texture. The
    // context is reused while the size stays the same.
    is->sub_convert_ctx = sws_getCachedContext(is->sub_convert_ctx, r->w, r->h, AV_PIX_FMT_PAL8, r->w, r->h,
                                               AV_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
    if (!is->sub_convert_ctx) {
      Log(this, llFatal, "Cannot initialize the conversion context");
      return false;
    }
    SDL_Rect rect{r->x, r->y, r->w, r->h};
    uint8_t* pixels[4] = {};
    int pitch[4] = {};
    if (SDL_LockTexture(is->sub_texture, &rect, reinterpret_cast<void**>(pixels), pitch) == 0) {
      sws_scale(is->sub_convert_ctx, r->data, r->linesize, 0, r->h, pixels, pitch);
      SDL_UnlockTexture(is->sub_texture);
    }
  }
  sp->uploaded = 1;
  return true;
}

// Tells whether the picture will hide the whole output, so that clearing can be left out. When in
// doubt it answers false, which costs no more than a clear.
bool TCustomPlayer::PictureCoversOutput(TVideoState* is)
{
  if (!is->video_st || (is->audio_st && is->show_mode != SHOW_MODE_VIDEO) || !is->pictq.rindex_shown) return false;
  TQxFrame* vp = frame_queue_peek_last(&is->pictq);
  if (vp->width <= 0 || !vp->frame->width || !vp->frame->height) return false;
  uint32_t sdl_pix_fmt = 0;
  SDL_BlendMode blendmode = SDL_BLENDMODE_NONE;
  sdl_format_for_pix_fmt(vp->frame->format, sdl_pix_fmt, blendmode);
  // A picture with alpha lets the background show through.
  if (blendmode != SDL_BLENDMODE_NONE) return false;
  SDL_Rect rect;
  // The same inputs as in video_image_display, so both arrive at the same rectangle.
  calculate_display_rect(rect, is->xleft, is->ytop, is->width, is->height, vp->width, vp->height, vp->sar,
                         display_aspect(FAspectRatio, is->width, is->height));
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(Frenderer, &w, &h) != 0) return false;
  // A picture 960 wide centred in an output of 1280 begins at x 160, so the bars beside it need
  // the clear.
  return rect.x <= 0 && rect.y <= 0 && rect.x + rect.w >= w && rect.y + rect.h >= h;
}

void TCustomPlayer::video_image_display(TVideoState* is)
{
  // No picture drawn after all: what the clear would have shown.
  const auto undrawn = [&] {
    if (FClearLeftOut) SDL_RenderClear(Frenderer);
    FClearLeftOut = false;
  };
  TQxFrame* vp = frame_queue_peek_last(&is->pictq);
  if (!vp->frame->width || !vp->frame->height) return undrawn();
  // A reference into the state: draw_video_background reads the rectangle from there.
  SDL_Rect& rect = is->render_params.target_rect;
  calculate_display_rect(rect, is->xleft, is->ytop, is->width, is->height, vp->width, vp->height, vp->sar,
                         display_aspect(FAspectRatio, is->width, is->height));

  TQxFrame* sp = nullptr;
  if (is->subtitle_st && frame_queue_nb_remaining(&is->subpq) > 0) {
    sp = frame_queue_peek(&is->subpq);
    // Measured against the picture being shown, not the clock; the start is in milliseconds after
    // the subtitle's own time.
    if (vp->pts >= sp->pts + sp->sub.start_display_time / 1000.0f) {
      if (!sp->uploaded && !upload_subtitle(is, sp, vp)) return undrawn();
    } else {
      sp = nullptr;   // not due yet
    }
  }

  // The function is tested because the loaded SDL may lack it. The mode is global to SDL, so it
  // goes back to automatic on the ways out after the upload.
  if (SDL_SetYUVConversionMode) SDL_SetYUVConversionMode(choose_sdl_yuv_mode(vp->frame));
  // A picture shown again, in a pause or after an exposure, is still in the texture.
  if (!vp->uploaded) {
    if (upload_texture(is->vid_texture, vp->frame) < 0) {
      if (SDL_SetYUVConversionMode) SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
      return undrawn();
    }
    vp->uploaded = 1;
    is->pictq.current = vp;
    vp->flip_v = vp->frame->linesize[0] < 0;
  }
  UpdateDisplayRect(rect);
  // Runs after the upload, so a snapshot taken in the handler gets this picture, and before the
  // copy to the output.
  if (const TNotifyEvent onRender = FOnVideoRender.Get(); onRender.Assigned()) {
    // Tells a destructor run by the handler that this thread holds the window lock and that it
    // must be released.
    FRenderHandlerRunning = true;
    FRenderEventRunning = true;
    try {
      onRender(this);
    } catch (const std::exception& e) {
      if (!FreedOnThisThread(this)) Log(this, llError, std::string("Error occurs OnVideoRender: ") + e.what());
    }
    if (FreedOnThisThread(this)) return;
    FRenderEventRunning = false;
    FRenderHandlerRunning = false;
  }
  draw_video_background(is);
  // Asked again, since the answer may have changed while the handler ran.
  const bool draw = DrawingAllowed();
  if (!draw) undrawn();
  if (draw)
    SDL_RenderCopyEx(Frenderer, is->vid_texture, nullptr, &rect, 0, nullptr,
                     vp->flip_v ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
  if (SDL_SetYUVConversionMode) SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
  // The subtitle's texture covers the whole picture and is stretched with it to the same
  // rectangle.
  if (sp && draw) SDL_RenderCopy(Frenderer, is->sub_texture, nullptr, &rect);
}

void TCustomPlayer::fill_rectangle(int x, int y, int w, int h)
{
  // Callers may pass an empty bar, as the waves do for a sample of 0.
  if (w <= 0 || h <= 0) return;
  SDL_Rect rect{x, y, w, h};
  std::lock_guard<TCriticalSection> l(FUpdateRectLock);
  SDL_RenderFillRect(Frenderer, &rect);
}

void TCustomPlayer::draw_video_background(TVideoState* is)
{
  SDL_BlendMode mode = SDL_BLENDMODE_NONE;
  // Needed just under a texture that is blended; an opaque picture would hide it.
  if (!is->vid_texture || SDL_GetTextureBlendMode(is->vid_texture, &mode) != 0 || mode != SDL_BLENDMODE_BLEND) return;
  const SDL_Rect r = is->render_params.target_rect;
  const int tile = VIDEO_BACKGROUND_TILE_SIZE;
  switch (is->render_params.video_background_type) {
    case VIDEO_BACKGROUND_TILES:
      // Builds a chequered pattern: light everywhere, then dark columns and rows at each second
      // tile, then light again where these cross. The last tile is cut at the edge: with tiles of
      // 10 and a width of 25, the column at 20 is 5 wide.
      SetDrawColor(237, 237, 237);
      fill_rectangle(r.x, r.y, r.w, r.h);
      SetDrawColor(222, 222, 222);
      for (int x = 0; x < r.w; x += tile * 2) fill_rectangle(r.x + x, r.y, std::min(tile, r.w - x), r.h);
      for (int y = 0; y < r.h; y += tile * 2) fill_rectangle(r.x, r.y + y, r.w, std::min(tile, r.h - y));
      SetDrawColor(237, 237, 237);
      for (int y = 0; y < r.h; y += tile * 2)
        for (int x = 0; x < r.w; x += tile * 2)
          fill_rectangle(r.x + x, r.y + y, std::min(tile, r.w - x), std::min(tile, r.h - y));
      break;
    case VIDEO_BACKGROUND_COLOR: {
      const uint8_t* c = is->render_params.video_background_color;
      SDL_SetRenderDrawColor(Frenderer, c[0], c[1], c[2], c[3]);
      fill_rectangle(r.x, r.y, r.w, r.h);
      break;
    }
    case VIDEO_BACKGROUND_NONE:
      // With no background wanted, alpha is ignored and the colours are shown as stored. A texture
      // that is kept stays in this mode, so later calls return at the top.
      SDL_SetTextureBlendMode(is->vid_texture, SDL_BLENDMODE_NONE);
      break;
  }
}

// Draws the sound as waves or as a spectrum, from the ring of samples in sample_array. It first
// works out which samples are about to be heard, then draws from there.
void TCustomPlayer::video_audio_display(TVideoState* s)
{
  const _TShowMode mode = s->show_mode;
  if (s->height < 5 || mode == SHOW_MODE_NONE) return;
  // The smallest power of two that holds twice the height, so that each row has a frequency: a
  // height of 480 gives 10 bits, 1024 samples and 512 frequencies.
  int rdft_bits = 1;
  while ((1 << rdft_bits) < 2 * s->height) rdft_bits++;
  const int nb_freq = 1 << (rdft_bits - 1);
  const int channels = std::max(1, s->audio_tgt.ch_layout.nb_channels);
  const int width = s->width, height = s->height;
  // The samples are atomic because the audio side may write them during the drawing; an order
  // between them is not needed for a picture.
  auto sample = [s](int i) { return int(s->sample_array[i].load(std::memory_order_relaxed)); };

  int i_start;
  if (!s->paused) {
    const int data_used = mode == SHOW_MODE_WAVES ? width : 2 * nb_freq;
    // Sample frames still waiting in the device's buffer, at two bytes a sample: 8192 stereo bytes
    // are 2048. What has played since the last callback is taken off next, 480 of them for 10 ms
    // at 48000 Hz.
    int delay = s->audio_write_buf_size / (2 * channels);
    if (const int64_t cb = Faudio_callback_time; cb)
      delay -= static_cast<int>((av_gettime_relative() - cb) * s->audio_tgt.freq / 1000000);
    delay += 2 * data_used;
    // Reaching back at least one full width keeps the samples drawn behind the position being
    // written.
    if (delay < data_used) delay = data_used;
    i_start = compute_mod(s->sample_array_index - delay * channels, SAMPLE_ARRAY_SIZE);
    if (mode == SHOW_MODE_WAVES) {
      // Start at a rising zero crossing, so that a steady tone stands still.
      int best = INT_MIN;
      const int x = i_start;
      for (int i = 0; i < 1000; i += channels) {
        // The array's size is added first because the index may go below 0 while searching
        // backwards.
        int idx = (SAMPLE_ARRAY_SIZE + x - i) % SAMPLE_ARRAY_SIZE;
        int a = sample(idx);
        int b = sample((idx + 4 * channels) % SAMPLE_ARRAY_SIZE);
        int c = sample((idx + 5 * channels) % SAMPLE_ARRAY_SIZE);
        int d = sample((idx + 9 * channels) % SAMPLE_ARRAY_SIZE);
        // Largest where the wave drops most over nine sample frames; the sign change between b and
        // c puts the crossing in the middle.
        int score = a - d;
        if (best < score && (b ^ c) < 0) {
          best = score;
          i_start = idx;
        }
      }
    }
    // Kept so that a display during a pause repeats the same picture.
    s->last_i_start = i_start;
  } else {
    i_start = s->last_i_start;
  }

  const bool draw = DrawingAllowed();
  if (mode == SHOW_MODE_WAVES) {
    SetDrawColor(FWaveColorR, FWaveColorG, FWaveColorB);
    const int h = height / channels;
    // The half-height of a channel's wave, 45 percent of its strip: in a height of 480, two
    // channels get strips of 240 and 108 pixels each way.
    const int h2 = (h * 9) / 20;
    for (int ch = 0; ch < channels; ch++) {
      int i = i_start + ch;
      const int y1 = s->ytop + ch * h + (h / 2);
      for (int x = 0; x < width; x++) {
        // Scales a 16-bit sample to that height: 16384 * 108 >> 15 is 54. Positive samples are
        // drawn downwards from the middle line, negative ones upwards.
        int y = (sample(i) * h2) >> 15;
        int ys = y1;
        if (y < 0) {
          y = -y;
          ys = y1 - y;
        }
        if (draw) fill_rectangle(s->xleft + x, ys, 1, y);
        i += channels;
        if (i >= SAMPLE_ARRAY_SIZE) i -= SAMPLE_ARRAY_SIZE;
      }
    }
    SetDrawColor(FLineColorR, FLineColorG, FLineColorB);
    for (int ch = 1; ch < channels; ch++)
      if (draw) fill_rectangle(s->xleft, s->ytop + ch * h, width, 1);
    return;
  }
  draw_spectrum(s, i_start, rdft_bits, nb_freq, channels, draw);
}

// Adds one column of the spectrum to a texture as large as the window and shows the whole texture.
// Earlier columns stay in it, so each call transforms just the present samples.
void TCustomPlayer::draw_spectrum(TVideoState* s, int i_start, int rdft_bits, int nb_freq, int channels, bool draw)
{
  if (realloc_texture(s->vis_texture, SDL_PIXELFORMAT_ARGB8888, s->width, s->height, SDL_BLENDMODE_NONE, true) < 0)
    return;
  // At the right edge drawing starts again at the left, over the oldest columns.
  if (s->xpos >= s->width) s->xpos = 0;
  const int nb_display_channels = std::min(channels, 2);
  int err = 0;
  // Rebuilt just when the height needs another power of two.
  if (rdft_bits != s->rdft_bits) {
    const float rdft_scale = 1.0f;
    av_tx_uninit(&s->rdft);
    av_freep(&s->real_data);
    av_freep(&s->rdft_data);
    s->rdft_bits = rdft_bits;
    // Room for two channels of 2 * nb_freq samples; the output below has nb_freq + 1 values for
    // each channel.
    s->real_data = static_cast<float*>(av_malloc_array(nb_freq, 4 * sizeof(*s->real_data)));
    s->rdft_data = static_cast<AVComplexFloat*>(av_malloc_array(nb_freq + 1, 2 * sizeof(*s->rdft_data)));
    err = av_tx_init(&s->rdft, &s->rdft_fn, AV_TX_FLOAT_RDFT, 0, 1 << rdft_bits, &rdft_scale, 0);
  }
  if (err < 0 || !s->rdft || !s->real_data || !s->rdft_data) {
    Log(this, llError, "Failed to initialize RDFT, switching to waves display");
    s->show_mode = SHOW_MODE_WAVES;
    return;
  }
  AVComplexFloat* data[2];
  for (int ch = 0; ch < nb_display_channels; ch++) {
    float* data_in = s->real_data + 2 * nb_freq * ch;
    data[ch] = s->rdft_data + nb_freq * ch;
    int i = i_start + ch;
    for (int x = 0; x < 2 * nb_freq; x++) {
      // A parabola that weighs the samples from 0 at the start of the block to 1 in its middle,
      // which softens the cut at both ends.
      double w = (x - nb_freq) * (1.0 / nb_freq);
      data_in[x] = float(s->sample_array[i].load(std::memory_order_relaxed) * (1.0 - w * w));
      i += channels;
      if (i >= SAMPLE_ARRAY_SIZE) i -= SAMPLE_ARRAY_SIZE;
    }
    s->rdft_fn(s->rdft, data[ch], data_in, sizeof(float));
    // The transform gives nb_freq + 1 values, but the channels lie nb_freq apart, so the last
    // value of the first sits where the second begins. It is folded into the unused imaginary part
    // of value 0 before the next channel is transformed.
    data[ch][0].im = data[ch][nb_freq].re;
    data[ch][nb_freq].re = 0;
  }
  SDL_Rect rect{s->xpos, 0, 1, s->height};
  uint32_t* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(s->vis_texture, &rect, reinterpret_cast<void**>(&pixels), &pitch) == 0) {
    // From bytes to pixels of four bytes; the column is then filled from the bottom up, low
    // frequencies lowest.
    pitch >>= 2;
    pixels += pitch * s->height;
    const double w = 1 / std::sqrt(double(nb_freq));
    for (int y = 0; y < s->height; y++) {
      // The root brings loud and soft closer together: with 512 frequencies, a magnitude of 100000
      // is scaled to about 4419 and gives 66. Red shows the first channel, green the second, blue
      // their mean, so mono comes out grey.
      int a = int(std::sqrt(w * std::hypot(data[0][y].re, data[0][y].im)));
      int b = nb_display_channels == 2 ? int(std::sqrt(w * std::hypot(data[1][y].re, data[1][y].im))) : a;
      a = std::min(a, 255);
      b = std::min(b, 255);
      pixels -= pitch;
      *pixels = uint32_t((a << 16) + (b << 8) + ((a + b) >> 1));
    }
    SDL_UnlockTexture(s->vis_texture);
  }
  if (draw) SDL_RenderCopy(Frenderer, s->vis_texture, nullptr, nullptr);
  // In a pause the same column is drawn again instead of moving on.
  if (!s->paused) s->xpos++;
}

} // namespace Mediora
