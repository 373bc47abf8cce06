// Windows of the test's own X connection standing in for the application's
// panels, and reading back what the player drew into them. Include it last:
// the X11 headers define macros with common names.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PlayerTestSupport.h"
#include "Mediora/Player/QxPlay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Mediora::PlayerTest {

struct TRGB {
  int r, g, b;
};

inline std::ostream& operator<<(std::ostream& os, const TRGB& c)
{
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

inline bool Near(const TRGB& a, const TRGB& b, int ATolerance = 16)
{
  return std::abs(a.r - b.r) <= ATolerance && std::abs(a.g - b.g) <= ATolerance && std::abs(a.b - b.b) <= ATolerance;
}

// BackColor and the other colour properties are $00BBGGRR.
inline uint32_t ColorRef(const TRGB& c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

// What the GL driver that SDL's renderer loads keeps for the process.
inline std::string HostWindowLeakSuppressions() { return std::string(LeakSuppressions()) + "leak:swrast_dri.so\n"; }

// SDL unloads the GL libraries with its last GL window; kept loaded, the
// allocations they keep can be told by their library's name at exit.
inline void KeepGLDriverLoaded()
{
  // (The software GL driver, when present: Mesa keeps its drivers in dri/
  // beside the system's libraries, which is where libX11 lies.)
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&XOpenDisplay), &info) || !info.dli_fname) return;
  std::string dir = info.dli_fname;
  dir.erase(dir.find_last_of('/') + 1);
  dlopen((dir + "dri/swrast_dri.so").c_str(), RTLD_NOW | RTLD_NODELETE);
}

// Other suites share the X server and put their windows on the same
// screen; a window redirected by the composite extension keeps its own
// content, which XGetImage then reads whatever covers it.
inline void KeepOwnContent(Display* ADisplay, Window AWindow)
{
  using TRedirect = void (*)(Display*, Window, int);
  static TRedirect redirect = [] {
    void* lib = dlopen("libXcomposite.so.1", RTLD_NOW);
    return lib ? reinterpret_cast<TRedirect>(dlsym(lib, "XCompositeRedirectWindow")) : nullptr;
  }();
  if (redirect) redirect(ADisplay, AWindow, 0 /* CompositeRedirectAutomatic */);
}

inline TRGB RGBOf(unsigned long APixel)
{
  return {int((APixel >> 16) & 0xFF), int((APixel >> 8) & 0xFF), int(APixel & 0xFF)};
}

inline TRGB PixelOf(Display* ADisplay, Window AWindow, int X, int Y)
{
  XImage* image = XGetImage(ADisplay, AWindow, X, Y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {-1, -1, -1};
  const TRGB c = RGBOf(XGetPixel(image, 0, 0));
  XDestroyImage(image);
  return c;
}

// The content of a window at one moment.
struct TWindowShot {
  int width = 0, height = 0;
  std::vector<TRGB> pixels;   // row by row

  bool Empty() const { return pixels.empty(); }
  const TRGB& At(int X, int Y) const { return pixels[size_t(Y) * width + X]; }
};

// A top-level window of the test's own connection, standing in for the
// application's panel.
class THostWindow {
public:
  THostWindow(Display* ADisplay, int ALeft, int AWidth, int AHeight) : FDisplay(ADisplay)
  {
    FWindow = XCreateSimpleWindow(FDisplay, DefaultRootWindow(FDisplay), ALeft, 0, AWidth, AHeight, 0, 0, 0);
    KeepOwnContent(FDisplay, FWindow);
    XMapWindow(FDisplay, FWindow);
    XSync(FDisplay, False);
  }
  ~THostWindow()
  {
    XDestroyWindow(FDisplay, FWindow);
    XSync(FDisplay, False);
  }
  THostWindow(const THostWindow&) = delete;
  THostWindow& operator=(const THostWindow&) = delete;

  HWND Handle() const { return static_cast<HWND>(FWindow); }

  TRGB Pixel(int X, int Y) const { return PixelOf(FDisplay, FWindow, X, Y); }
  // The whole window; empty when it cannot be read.
  TWindowShot Shot() const
  {
    TWindowShot shot;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(FDisplay, FWindow, &a)) return shot;
    XImage* image = XGetImage(FDisplay, FWindow, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return shot;
    shot.width = a.width;
    shot.height = a.height;
    shot.pixels.reserve(size_t(a.width) * a.height);
    for (int y = 0; y < a.height; y++)
      for (int x = 0; x < a.width; x++) shot.pixels.push_back(RGBOf(XGetPixel(image, x, y)));
    XDestroyImage(image);
    return shot;
  }
  void Resize(int AWidth, int AHeight)
  {
    XResizeWindow(FDisplay, FWindow, AWidth, AHeight);
    XSync(FDisplay, False);
  }
  bool HasSizeHints() const
  {
    XSizeHints hints{};
    long supplied = 0;
    return XGetWMNormalHints(FDisplay, FWindow, &hints, &supplied) != 0;
  }

private:
  Display* FDisplay;
  Window FWindow;
};

// A player that draws into host windows of the test's own X connection.
class THostWindowTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A request about a window that is gone fails the check that made it,
    // not the whole process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Dpy = XOpenDisplay(nullptr);
    if (!Dpy) GTEST_SKIP() << "no X display";
    Player = std::make_unique<TQxPlayer>(nullptr);
    Player->SetTriggerEventInMainThread(false);
    Player->SetUseWindowsMessages(false);
    // SDL can only see X windows through its X11 driver; the hint the
    // loader sets wins over the dummy driver of the test environment.
    Player->SetVideoDriver("x11");
    Player->SetAudioDriver(THeadlessPlayer::DefaultAudioDriver());
  }
  void TearDown() override
  {
    // The application stops drawing before it destroys its windows.
    Player.reset();
    Hosts.clear();
    if (Dpy) XCloseDisplay(Dpy);
  }

  THostWindow& Host(int AWidth, int AHeight)
  {
    Hosts.push_back(std::make_unique<THostWindow>(Dpy, 0, AWidth, AHeight));
    return *Hosts.back();
  }

  Display* Dpy = nullptr;
  std::vector<std::unique_ptr<THostWindow>> Hosts;
  std::unique_ptr<TQxPlayer> Player;
};

} // namespace Mediora::PlayerTest
