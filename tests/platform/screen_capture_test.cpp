// Screen capture: the screen and a window, missing windows, the cursor blended in, the flashing border.
#include "Mediora/Platform/ScreenCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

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

  TestSupport::TWatchdog watchdog{std::chrono::seconds(60), "screen capture test"};
};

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
