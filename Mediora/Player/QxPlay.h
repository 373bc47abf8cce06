// The player's window side: TCustomPlayer draws the playing input through
// SDL2 into a window of the application (the host window, an X window id)
// or into a window of its own, and TQxPlayer is the component that
// applications place.
//
// Threads. The window, the renderer and every texture are made, used and
// freed on the play thread, the thread that drives video_refresh: SDL's
// renderers (OpenGL above all) are bound to the thread that made them.
// Calls from other threads that would change them (a new host window,
// stopping from the GUI thread) only leave a request that the play thread
// carries out at its next display or when it ends. The video thread reads
// the renderer's formats under their own lock; the GUI thread reads the
// display rectangle under FDisplayRectLock.
//
// Locks, in order: the data lock (TQxBasePlayer), FwindowLock, then
// FUpdateRectLock or FDisplayRectLock. The play thread only tries
// FwindowLock: when another thread holds it, that refresh is skipped.
//
// The host window on X11: SDL neither sees nor is told when the
// application resizes a window SDL did not create. The player watches the
// host on a display connection of its own (THostWindowLink) and, once the
// primary button is up, posts the resize to its event queue; the next
// display gives SDL the new size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Mediora/Platform/Graphics.h"
#include "Mediora/Platform/HostWindow.h"
#include "Mediora/Player/QxBasePlay.h"

namespace Mediora {

namespace PlayEngine {

// One row of the table between the library's pixel formats and SDL's
// texture formats.
struct TTextureFormatEntry {
  AVPixelFormat format;
  uint32_t texture_fmt;
};
constexpr int TEXTURE_FORMAT_COUNT = 19;
extern const TTextureFormatEntry sdl_texture_format_map[TEXTURE_FORMAT_COUNT];

// Side length of the checkerboard behind transparent pictures.
constexpr int VIDEO_BACKGROUND_TILE_SIZE = 64;

} // namespace PlayEngine

// Helpers the unit exports for applications; the waveform display uses
// compute_mod.
inline int ForceEven(int a) { return (a / 2) * 2; }
inline int ALPHA_BLEND(int a, int oldp, int newp, int s)
{
  return ((255 - a) * (oldp << s) + a * newp) / (255 << s);
}
inline int compute_mod(int a, int b) { return a < 0 ? a % b + b : a % b; }
// PtrIdx (an element's address) is the template of Runtime/QxUtils.h.

class TCustomPlayer : public TQxBasePlayer {
public:
  explicit TCustomPlayer(TComponent* AOwner);
  ~TCustomPlayer() override;

  // ---- Window operations ----
  // Writing ScreenHandle: moves the picture to another host window (0: a
  // window of the player's own), retrying every 10 ms while a refresh holds
  // the window.
  void SetScreenHandle(HWND AScreenHandle) override;
  // One attempt; False (with the error logged) while the window is busy.
  bool TryScreenHandle(HWND AScreenHandle);
  // Makes window and renderer anew at the next display.
  void RecreateScreen();
  // The part of the shown picture (in picture pixels) under a rectangle of
  // the window; an empty rectangle when nothing is open.
  TRect DisplayToActualRect(TRect ADisplayRect);

  // ---- Snapshots ----
  using TQxBasePlayer::CurrentFrame;
  bool CurrentFrame(TBitmap*& ABitmap, int64_t& APTS) override;

  void SetShowMode(TShowMode Value) override;
  void ShowUsage() override;

  // ---- Properties ----
  // 0: the picture's own aspect; above 0: forced; below 0: the window's.
  double AspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(double Value);
  // Above 0: clear the window when playback stops; 0: never; below 0:
  // unless a new open is under way.
  int ClearScreenAfterStop() const { return FClearScreenAfterStop; }
  void SetClearScreenAfterStop(int Value) { FClearScreenAfterStop = Value; }
  // Watch the host window (its resizes and exposures) while drawing into it.
  bool HijackWndProc() const { return FHijackWndProc; }
  void SetHijackWndProc(bool Value) { FHijackWndProc = Value; }
  bool DontRenderWhenMouseDown() const { return FDontRenderWhenMouseDown; }
  void SetDontRenderWhenMouseDown(bool Value) { FDontRenderWhenMouseDown = Value; }
  bool DisableRendering() const { return FDisableRendering; }
  void SetDisableRendering(bool Value) { FDisableRendering = Value; }
  // Both converters' bits per pixel (they must agree).
  int VideoHookBitsPixel() const;
  // The renderer's driver name, empty before the first one was made.
  std::string RenderDriver() const;
  // Raised on the play thread before each picture is drawn.
  TNotifyEvent OnVideoRender() const { return FOnVideoRender.Get(); }
  void SetOnVideoRender(const TNotifyEvent& Value) { FOnVideoRender.Set(Value); }

protected:
  // ---- Slots of the engine ----
  int queue_picture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                    int serial) override;
  void do_subtitle_thread(TVideoState* is) override;
  void video_refresh(TVideoState* is, double& remaining_time) override;
  void update_pixel_formats(TVideoState* is) override;
  void DoFileOpen() override;
  void ReleaseResource() override;
  void prepare_display(TVideoState* is) override;

  // ---- Window and renderer (play thread) ----
  int video_open(TVideoState* is);
  bool DoCreateWindow(HWND AHost, int& AWidth, int& AHeight);
  bool CreateRenderer();
  // Frees textures, renderer and window; the state's textures too when one
  // is given. Play thread, under FwindowLock.
  void ReleaseWindow(TVideoState* is);
  // The host's resizes and exposures, from the link's watch thread.
  void HostResized(int AWidth, int AHeight);
  void HostExposed();

  // ---- Drawing (play thread, under FwindowLock) ----
  void video_display(TVideoState* is);
  void video_image_display(TVideoState* is);
  void video_audio_display(TVideoState* is);
  void draw_spectrum(TVideoState* s, int i_start, int rdft_bits, int nb_freq, int channels, bool draw);
  void draw_video_background(TVideoState* is);
  void fill_rectangle(int x, int y, int w, int h);
  bool upload_subtitle(TVideoState* is, TQxFrame* sp, TQxFrame* vp);
  void clear_subtitle(TVideoState* is, TQxFrame* sp);
  // Drops the subtitles whose time is over (refresh, before the picture
  // queue moves on).
  void drop_due_subtitles(TVideoState* is);
  bool DrawingAllowed();
  void SetDrawColor(uint8_t R, uint8_t G, uint8_t B);
  // The picture video_image_display is about to draw is opaque and covers
  // the renderer's whole output, so that a clear before it would not show.
  bool PictureCoversOutput(TVideoState* is);

  // ---- Textures ----
  int realloc_texture(SDL_Texture*& texture, uint32_t new_format, int new_width, int new_height,
                      SDL_BlendMode blendmode, bool init_texture);
  int upload_texture(SDL_Texture*& tex, AVFrame* frame);
  static void sdl_format_for_pix_fmt(int format, uint32_t& sdl_pix_fmt, SDL_BlendMode& sdl_blendmode);
  // The YUV conversion SDL should use for the frame (automatic for frames
  // that are not YUV and for none).
  static SDL_YUV_CONVERSION_MODE choose_sdl_yuv_mode(const AVFrame* frame);
  // The renderer's formats in its order, each as the pixel format of the
  // first table row with it, ended by AV_PIX_FMT_NONE; the count.
  static int target_formats_of(const SDL_RendererInfo& AInfo,
                               AVPixelFormat (&AFormats)[PlayEngine::TARGET_FORMAT_COUNT + 1]);

  // ---- Display rectangle (the maths are TQxBasePlayer's) ----
  // The aspect that AspectRatio forces in a window of AWidth x AHeight; 0
  // for the picture's own.
  static double display_aspect(double AAspectRatio, int AWidth, int AHeight);
  void UpdateDisplayRect(const SDL_Rect& ARect);

  // ---- Hooks (video thread) ----
  bool DoVideoHook(const uint8_t* const src_data[], const int src_linesize[], uint8_t* const dst_data[],
                   const int dst_linesize[], AVPixelFormat src_fmt, AVPixelFormat dst_fmt, int width, int height,
                   int64_t pts);

private:
  bool OnRenderThread() const { return FRenderThread.load() == GetCurrentThreadId(); }
  THostWindowLink* HostLink();
  void WatchHost(HWND AHost);
  // Under FwindowLock: the host window the SDL window was made from has
  // been destroyed by its application (asked of the X server; once gone it
  // stays gone for this window).
  bool HostGone();

  char* FRenderDriver = nullptr;   // library-allocated; under FwindowLock
  mutable TCriticalSection FwindowLock;
  TCriticalSection FUpdateRectLock;
  mutable TCriticalSection FDisplayRectLock;
  std::atomic<int> FClearScreenAfterStop{-1};
  std::atomic<bool> FHandleChanging{false};
  std::atomic<bool> FRecreateScreen{false};
  std::atomic<bool> FHijackWndProc{true};
  std::atomic<bool> FDontRenderWhenMouseDown{false};
  std::atomic<bool> FDisableRendering{false};
  std::atomic<bool> FOwnWindow{false};
  std::atomic<double> FAspectRatio{0};
  TGuardedEvent<TNotifyEvent> FOnVideoRender;

  // The thread that made the renderer and window (0: none made).
  std::atomic<TThreadID> FRenderThread{0};
  // Another thread asked the render thread to free window and renderer.
  std::atomic<bool> FReleasePending{false};
  // The host window the SDL window was made from (0 for an own window).
  HWND FWindowHost = 0;
  // Under FwindowLock: FWindowHost was found destroyed.
  bool FHostGone = false;
  // A subtitle could not be wiped from its texture; clear it whole before
  // the next upload.
  bool FSubTextureStale = false;
  // video_display left the clear out for a picture that covers the output:
  // video_image_display clears after all when it draws no picture.
  bool FClearLeftOut = false;
  // OnVideoRender runs (play thread) with the window lock held once, and
  // OnVideoHook (video thread) with the hook bitmap's canvas locked.
  bool FRenderHandlerRunning = false;
  bool FVideoHookRunning = false;
  // Frenderer_info as the video thread reads it, and the renderers made so
  // far (under the lock); the renderer whose formats the video thread
  // applied last (video thread).
  std::mutex FRendererInfoLock;
  std::condition_variable FRendererMade;   // a renderer's info was set
  int FRendererCount = 0;
  int FAppliedRenderer = -1;
  // The display connection for the host window, made on first use.
  std::mutex FHostLinkLock;
  std::unique_ptr<THostWindowLink> FHostLink;
};

// The component that applications place; it publishes and adds no code.
class TQxPlayer : public TCustomPlayer {
public:
  explicit TQxPlayer(TComponent* AOwner) : TCustomPlayer(AOwner) {}
};

} // namespace Mediora
