// Screen capture: the screen and a window, missing windows, the cursor blended in, the flashing border,
// grabs handed to holders, a server without shared memory.
#include "Mediora/Platform/ScreenCapture.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include "ColourWindow.h"

namespace Mediora {
namespace {

// A display of the test's own with plain coloured windows on it. The
// screen of the test command is 1280x720 at depth 24.
class ScreenCapture : public TestSupport::TXDisplayTest {
protected:

  ::Window MakeWindow(int x, int y, int w, int h, uint32_t rgb)
  {
    return TestSupport::MakeColourWindow(Dpy, x, y, w, h, rgb);
  }

  static uint32_t PixelAt(const TScreenSource& s, int x, int y)
  {
    const uint8_t* p = s.Pixels() + y * s.RowBytes() + x * 4;
    return static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
  }

  // Repaints a colour window and waits until the server has.
  void Paint(::Window AWindow, uint32_t ARGB)
  {
    XSetWindowBackground(Dpy, AWindow, ARGB);
    XClearWindow(Dpy, AWindow);
    XSync(Dpy, False);
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(60), "screen capture test"};
};

// A grab handed to a holder, and the colour it showed.
struct THeld {
  void* Hold;
  const uint8_t* Pixels;
  uint32_t Colour;
};

// Every pixel of a held grab of AWidth x AHeight still shows its colour.
bool Unchanged(const THeld& AHeld, int ARowBytes, int AWidth, int AHeight)
{
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) {
      const uint8_t* p = AHeld.Pixels + y * ARowBytes + x * 4;
      if ((static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0]) != AHeld.Colour) return false;
    }
  return true;
}

// Grabs of one colour each, every one held.
std::vector<THeld> GrabAndHold(TScreenSource& AScreen, const std::function<void(uint32_t)>& APaint, int AX, int AY,
                               const std::vector<uint32_t>& AColours)
{
  std::vector<THeld> held;
  for (uint32_t colour : AColours) {
    APaint(colour);
    EXPECT_TRUE(AScreen.Grab(AX, AY)) << AScreen.LastError();
    void* hold = AScreen.Hold();
    EXPECT_NE(hold, nullptr);
    if (hold) held.push_back({hold, AScreen.Pixels(), colour});
  }
  return held;
}

// Grabs go into images nobody holds: what was handed out stays as it was
// grabbed while later grabs come and go, each held grab its own memory.
TEST_F(ScreenCapture, HeldGrabsAreNeverGrabbedIntoAgain)
{
  const ::Window win = MakeWindow(400, 200, 16, 16, 0x000000);
  TScreenSource screen;
  ASSERT_TRUE(screen.Open(0, true)) << screen.LastError();
  ASSERT_TRUE(screen.PrepareGrab(16, 16));
  auto paint = [&](uint32_t rgb) { Paint(win, rgb); };
  std::vector<THeld> held = GrabAndHold(screen, paint, 400, 200, {0x102030, 0x405060, 0x708090, 0xA0B0C0});
  ASSERT_EQ(held.size(), 4u);
  for (uint32_t i = 0; i < 12; ++i) {
    paint(0xFF0000 | i);
    ASSERT_TRUE(screen.Grab(400, 200)) << screen.LastError();
    EXPECT_EQ(PixelAt(screen, 5, 5), 0xFF0000u | i);
  }
  std::set<const uint8_t*> memory;
  for (const THeld& h : held) {
    EXPECT_TRUE(Unchanged(h, screen.RowBytes(), 16, 16)) << std::hex << h.Colour;
    memory.insert(h.Pixels);
    TScreenSource::Release(h.Hold);
  }
  EXPECT_EQ(memory.size(), held.size());
  // Released, they take grabs again.
  held = GrabAndHold(screen, paint, 400, 200, {0x00FF00, 0x0000FF});
  EXPECT_EQ(held.size(), 2u);
  for (const THeld& h : held) {
    EXPECT_TRUE(Unchanged(h, screen.RowBytes(), 16, 16)) << std::hex << h.Colour;
    TScreenSource::Release(h.Hold);
  }
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

// Holders that keep every image of the pool get no more: the grabs go on,
// right, to be copied; once one is released it is handed out again.
TEST_F(ScreenCapture, WhileEveryImageIsHeldGrabsAreToBeCopied)
{
  const ::Window win = MakeWindow(400, 200, 16, 16, 0x000000);
  TScreenSource screen;
  ASSERT_TRUE(screen.Open(0, true)) << screen.LastError();
  ASSERT_TRUE(screen.PrepareGrab(16, 16));
  std::vector<THeld> held;
  for (uint32_t i = 1; i <= 64; ++i) {
    Paint(win, 0x010203 * i);
    ASSERT_TRUE(screen.Grab(400, 200)) << screen.LastError();
    void* hold = screen.Hold();
    if (!hold) break;
    held.push_back({hold, screen.Pixels(), 0x010203 * i});
  }
  ASSERT_GE(held.size(), 2u);
  ASSERT_LT(held.size(), 64u) << "the pool never ran out";
  for (uint32_t colour : {0xFF0000u, 0x00FF00u}) {
    Paint(win, colour);
    ASSERT_TRUE(screen.Grab(400, 200)) << screen.LastError();
    EXPECT_EQ(PixelAt(screen, 15, 15), colour);
    EXPECT_EQ(screen.Hold(), nullptr);
  }
  for (const THeld& h : held) EXPECT_TRUE(Unchanged(h, screen.RowBytes(), 16, 16)) << std::hex << h.Colour;
  TScreenSource::Release(held.back().Hold);
  held.pop_back();
  ASSERT_TRUE(screen.Grab(400, 200)) << screen.LastError();
  void* again = screen.Hold();
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(PixelAt(screen, 0, 0), 0x00FF00u);
  if (again) TScreenSource::Release(again);
  for (const THeld& h : held) TScreenSource::Release(h.Hold);
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

// Grabs held past the source's end stay readable, as they were, until
// their holders (on any thread) release them.
TEST_F(ScreenCapture, HeldGrabsOutliveTheSource)
{
  const ::Window win = MakeWindow(400, 200, 16, 16, 0x000000);
  std::vector<THeld> held;
  int rowBytes = 0;
  {
    TScreenSource screen;
    ASSERT_TRUE(screen.Open(0, true)) << screen.LastError();
    ASSERT_TRUE(screen.PrepareGrab(16, 16));
    rowBytes = screen.RowBytes();
    held = GrabAndHold(screen, [&](uint32_t rgb) { Paint(win, rgb); }, 400, 200, {0x112233, 0x445566, 0x778899});
    ASSERT_EQ(held.size(), 3u);
    // A new size lets the pool go as well.
    ASSERT_TRUE(screen.PrepareGrab(8, 8));
    ASSERT_TRUE(screen.Grab(400, 200));
    held.push_back({screen.Hold(), screen.Pixels(), 0x778899});
    ASSERT_NE(held.back().Hold, nullptr);
  }
  for (size_t i = 0; i < held.size(); ++i) {
    const int side = i < 3 ? 16 : 8;
    EXPECT_TRUE(Unchanged(held[i], i < 3 ? rowBytes : side * 4, side, side)) << i;
  }
  std::thread other([&] {
    for (const THeld& h : held) TScreenSource::Release(h.Hold);
  });
  other.join();
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

// An Xvfb of the test's own without the shared-memory extension, on the
// first free display number from :170.
class TServerWithoutShm {
public:
  TServerWithoutShm()
  {
    for (int n = 170; n < 230 && !FDisplay; ++n) {
      const std::string number = std::to_string(n);
      struct stat st {};
      if (stat(("/tmp/.X" + number + "-lock").c_str(), &st) == 0) continue;
      FName = ":" + number;
      const char* argv[] = {"Xvfb", FName.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                            "-extension", "MIT-SHM", nullptr};
      if (posix_spawnp(&FPid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
      for (int i = 0; i < 100 && !FDisplay; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) break;   // the number was taken meanwhile
        FDisplay = XOpenDisplay(FName.c_str());
      }
      if (!FDisplay) Stop();
    }
  }
  ~TServerWithoutShm()
  {
    if (FDisplay) XCloseDisplay(FDisplay);
    Stop();
  }
  Display* Dpy() const { return FDisplay; }
  const std::string& Name() const { return FName; }

private:
  void Stop()
  {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = 0;
  }
  pid_t FPid = 0;
  Display* FDisplay = nullptr;
  std::string FName;
};

// Without shared memory every grab goes into the source's own image by a
// plain request: right pixels, nothing handed out.
TEST_F(ScreenCapture, WithoutSharedMemoryNothingIsHandedOut)
{
  TServerWithoutShm server;
  if (!server.Dpy()) GTEST_SKIP() << "no Xvfb of our own";
  int opcode = 0, event = 0, error = 0;
  ASSERT_FALSE(XQueryExtension(server.Dpy(), "MIT-SHM", &opcode, &event, &error));
  const ::Window win = TestSupport::MakeColourWindow(server.Dpy(), 20, 30, 16, 16, 0x336699);
  // The source connects to the default display: that server's, while it opens.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", server.Name().c_str(), 1);
  TScreenSource screen;
  const bool opened = screen.Open(0, true);
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(opened) << screen.LastError();
  ASSERT_TRUE(screen.PrepareGrab(16, 16));
  for (uint32_t colour : {0x336699u, 0x996633u}) {
    XSetWindowBackground(server.Dpy(), win, colour);
    XClearWindow(server.Dpy(), win);
    XSync(server.Dpy(), False);
    ASSERT_TRUE(screen.Grab(20, 30)) << screen.LastError();
    EXPECT_EQ(PixelAt(screen, 0, 0), colour);
    EXPECT_EQ(PixelAt(screen, 15, 15), colour);
    EXPECT_EQ(screen.Hold(), nullptr);
  }
}

TEST_F(ScreenCapture, TheScreenAndAWindowGiveTheirSizeAndPixels)
{
  const ::Window win = MakeWindow(100, 50, 64, 48, 0x00FF00);
  TScreenSource screen;
  ASSERT_TRUE(screen.Open(0, true)) << screen.LastError();
  EXPECT_EQ(screen.ScreenWidth(), DisplayWidth(Dpy, DefaultScreen(Dpy)));
  EXPECT_EQ(screen.ScreenHeight(), DisplayHeight(Dpy, DefaultScreen(Dpy)));
  EXPECT_EQ(screen.Layout().BitsPerPixel, 32);
  // The window's area of the screen, at its place.
  ASSERT_TRUE(screen.PrepareGrab(80, 60));
  ASSERT_TRUE(screen.Grab(90, 40)) << screen.LastError();
  EXPECT_EQ(PixelAt(screen, 10, 10), 0x00FF00u);
  EXPECT_EQ(PixelAt(screen, 73, 57), 0x00FF00u);
  EXPECT_NE(PixelAt(screen, 9, 10), 0x00FF00u);
  EXPECT_NE(PixelAt(screen, 74, 10), 0x00FF00u);

  TScreenSource window;
  ASSERT_TRUE(window.Open(win, true)) << window.LastError();
  TScreenRect r{};
  ASSERT_TRUE(window.SourceRect(r));
  EXPECT_EQ(r.X, 100);
  EXPECT_EQ(r.Y, 50);
  EXPECT_EQ(r.Width, 64);
  EXPECT_EQ(r.Height, 48);
  ASSERT_TRUE(window.PrepareGrab(64, 48));
  ASSERT_TRUE(window.Grab(0, 0)) << window.LastError();
  EXPECT_EQ(PixelAt(window, 0, 0), 0x00FF00u);
  EXPECT_EQ(PixelAt(window, 63, 47), 0x00FF00u);
  // Past the window's edge (a window made smaller than the area): what the
  // window covers, black beyond.
  ASSERT_TRUE(window.Grab(10, 10)) << window.LastError();
  EXPECT_EQ(PixelAt(window, 0, 0), 0x00FF00u);
  EXPECT_EQ(PixelAt(window, 53, 37), 0x00FF00u);
  EXPECT_EQ(PixelAt(window, 54, 10), 0u);
  EXPECT_EQ(PixelAt(window, 10, 38), 0u);
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

TEST_F(ScreenCapture, AWindowThatIsMissingOrGoneIsAnError)
{
  TScreenSource missing;
  EXPECT_FALSE(missing.Open(0x7FFFFFF0, true));
  EXPECT_FALSE(missing.LastError().empty());

  const ::Window win = MakeWindow(10, 10, 32, 32, 0x0000FF);
  TScreenSource source;
  ASSERT_TRUE(source.Open(win, false)) << source.LastError();
  ASSERT_TRUE(source.PrepareGrab(32, 32));
  ASSERT_TRUE(source.Grab(0, 0));
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
  EXPECT_FALSE(source.Grab(0, 0));
  TScreenRect r{};
  EXPECT_FALSE(source.SourceRect(r));
}

TEST_F(ScreenCapture, TheCursorIsBlendedIntoTheGrab)
{
  const ::Window win = MakeWindow(300, 300, 64, 64, 0x000000);
  XWarpPointer(Dpy, None, DefaultRootWindow(Dpy), 0, 0, 0, 0, 330, 330);
  XSync(Dpy, False);
  TScreenSource screen;
  ASSERT_TRUE(screen.Open(0, true));
  ASSERT_TRUE(screen.PrepareGrab(64, 64));
  ASSERT_TRUE(screen.Grab(300, 300));
  auto lit = [&] {
    int n = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) n += PixelAt(screen, x, y) != 0;
    return n;
  };
  EXPECT_EQ(lit(), 0);
  ASSERT_TRUE(screen.DrawCursor(300, 300)) << screen.LastError();
  EXPECT_GT(lit(), 0);
  XDestroyWindow(Dpy, win);
}

bool FlashAlways(void*) { return true; }

TEST_F(ScreenCapture, TheBorderFramesTheAreaAndFlashes)
{
  const ::Window win = MakeWindow(200, 100, 50, 40, 0x00FF00);
  TBorderWindow border({win, true, 0, 0, 50, 40}, nullptr, FlashAlways);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!border.Window() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(border.Window(), 0u);
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(Dpy, border.Window(), &a));
  EXPECT_EQ(a.x, 198);
  EXPECT_EQ(a.y, 98);
  EXPECT_EQ(a.width, 54);
  EXPECT_EQ(a.height, 44);

  // Flashing: the colour turns blue within about half a second.
  while (border.Colour() != BORDER_BLUE && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(border.Colour(), BORDER_BLUE);

  // The inside is cut out: the window under it is what a grab sees; the
  // frame itself is drawn around it.
  TScreenSource screen;
  ASSERT_TRUE(screen.Open(0, true));
  ASSERT_TRUE(screen.PrepareGrab(54, 44));
  ASSERT_TRUE(screen.Grab(198, 98));
  EXPECT_EQ(PixelAt(screen, 2, 2), 0x00FF00u);
  EXPECT_EQ(PixelAt(screen, 51, 41), 0x00FF00u);
  const uint32_t frame = PixelAt(screen, 0, 20);
  EXPECT_TRUE(frame == BORDER_RED || frame == BORDER_BLUE) << std::hex << frame;

  // It follows the window.
  XMoveWindow(Dpy, win, 240, 120);
  XSync(Dpy, False);
  const auto moved = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < moved) {
    XGetWindowAttributes(Dpy, border.Window(), &a);
    if (a.x == 238 && a.y == 118) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(a.x, 238);
  EXPECT_EQ(a.y, 118);
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

} // namespace
} // namespace Mediora
