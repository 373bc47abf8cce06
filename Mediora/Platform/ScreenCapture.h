// Capture of a window or the whole screen over X11, and the border window
// that marks the captured area.
//
// Window handles are X window ids; 0 names the screen (the root window of the
// default screen). Each object holds an X connection of its own and uses it
// from one thread at a time: the thread that opens it, then the thread that
// grabs. X errors never end the process: an error raised by a request of
// this layer is a failed call with the error's text (see XErrors.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace Mediora {

using TWindowHandle = uint64_t;

struct TScreenRect {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
};

// The layout of the pixels a source gives.
struct TScreenPixelLayout {
  int BitsPerPixel = 0;        // 8, 16, 24 or 32
  uint32_t RedMask = 0;
  uint32_t GreenMask = 0;
  uint32_t BlueMask = 0;
};

class TScreenSource {
public:
  TScreenSource();
  ~TScreenSource();
  TScreenSource(const TScreenSource&) = delete;
  TScreenSource& operator=(const TScreenSource&) = delete;

  // Connects to the display and looks the window up. AClient: the window
  // itself; otherwise its top-level frame (the window manager's decoration
  // around it, or the window itself without one). False with LastError.
  bool Open(TWindowHandle AWindow, bool AClient);
  void Close();

  // Size of the whole screen.
  int ScreenWidth() const { return FScreenWidth; }
  int ScreenHeight() const { return FScreenHeight; }
  // The source's rectangle in screen coordinates, asked afresh (the window
  // may have moved). False when the window is gone.
  bool SourceRect(TScreenRect& ARect);
  // False while the window is not shown: unmapped (a minimised window is),
  // or inside an unmapped one, or gone. The screen is always shown.
  bool SourceViewable();
  // False once the window is destroyed (or the display is lost).
  bool SourceExists();
  // True once the X server went away: nothing can be grabbed any more.
  bool DisplayLost() const;
  // What people call the source: "the screen", or "window <id>" with its
  // title in quotes when it had one at Open.
  const std::string& SourceName() const { return FSourceName; }
  const TScreenPixelLayout& Layout() const { return FLayout; }

  // Prepares grabs of AWidth x AHeight pixels (shared memory when the
  // server offers it, plain image requests otherwise). With shared memory
  // each grab goes into an image that is not held (see Hold), from a small
  // pool that grows as holders keep more.
  bool PrepareGrab(int AWidth, int AHeight);
  int RowBytes() const { return FRowBytes; }
  int ImageBytes() const { return FRowBytes * FGrabHeight; }
  // Grabs the prepared size at (AX, AY) of the source into the source's
  // image. Where the window no longer covers the area (it was made smaller)
  // the image is black: the area keeps its size and is cropped, never
  // scaled. False when the window is gone, not shown, or not wholly on the
  // screen.
  bool Grab(int AX, int AY);
  // The last grabbed pixels, rows top first, RowBytes apart.
  const uint8_t* Pixels() const;
  // Hands the last grab's pixels (Pixels(), ImageBytes() long) to a holder:
  // no grab writes into them until the holder lets them go with Release,
  // which any thread may call, after Close too (the memory lasts until the
  // last release). Null where they cannot be handed out: without shared
  // memory, or while every image of the pool is held; Pixels() is to be
  // copied then.
  void* Hold();
  static void Release(void* AHold) noexcept;
  // Blends the mouse cursor into the last grab; AOrigin is the grabbed
  // area's top-left corner in screen coordinates. False when the cursor
  // cannot be asked for.
  bool DrawCursor(int AOriginX, int AOriginY);

  const std::string& LastError() const { return FLastError; }
  int LastErrorCode() const { return FLastErrorCode; }

private:
  struct TImpl;
  bool Fail(const std::string& AText, int ACode);
  // A request that X refused with ACode (0: it failed without an X error,
  // which counts as AOtherwise).
  bool FailX(int ACode, int AOtherwise);
  std::unique_ptr<TImpl> FImpl;
  TScreenPixelLayout FLayout;
  int FScreenWidth = 0;
  int FScreenHeight = 0;
  int FRowBytes = 0;
  int FGrabWidth = 0;
  int FGrabHeight = 0;
  std::string FLastError;
  int FLastErrorCode = 0;
  std::string FSourceName;
};

// What a border window surrounds: an area of AWidth x AHeight at (AXOff,
// AYOff) of a window (0: the screen), as TScreenSource::Open names it.
struct TBorderTarget {
  TWindowHandle Window = 0;
  bool Client = true;
  int XOff = 0;
  int YOff = 0;
  int Width = 0;
  int Height = 0;
};

// A borderless window that stays on top and shows only a frame of
// ABorder pixels around an area; everything inside the frame is cut out of
// the window's shape, so the area itself stays visible and capturable. The
// window lives on a thread of its own with X connections of its own, which
// looks where the target stands on every pass (10 ms), so the frame follows
// a moving window, and flips the colour every 50 passes once AFlashing says
// so.
class TBorderWindow {
public:
  using TFlashingFunc = bool (*)(void* AOwner);

  TBorderWindow(const TBorderTarget& ATarget, void* AOwner, TFlashingFunc AFlashing, int ABorder = 2);
  ~TBorderWindow();   // ends the thread and waits for it
  TBorderWindow(const TBorderWindow&) = delete;
  TBorderWindow& operator=(const TBorderWindow&) = delete;

  // The X id of the window once the thread made it (0 before, or when the
  // display cannot be opened).
  TWindowHandle Window() const { return FWindow.load(); }
  // The colour shown now: 0xRRGGBB.
  uint32_t Colour() const { return FColour.load(); }

private:
  void Run();
  TBorderTarget FTarget;
  void* FOwner;
  TFlashingFunc FFlashing;
  int FBorder;
  std::atomic<bool> FStop{false};
  std::atomic<TWindowHandle> FWindow{0};
  std::atomic<uint32_t> FColour{0};
  std::thread FThread;
};

// The colours of the border: red before capturing starts, then blue and red
// in turn.
constexpr uint32_t BORDER_RED = 0xFF0000;
constexpr uint32_t BORDER_BLUE = 0x0000FF;

} // namespace Mediora
