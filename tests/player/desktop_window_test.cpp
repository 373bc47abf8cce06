// The desktop's window for applications that draw on the desktop: the
// window the desktop environment marks as its desktop, else the root.
#include "Mediora/Player/QxBasePlay.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include "ColourWindow.h"

namespace {

class DesktopWindowTest : public TestSupport::TXDisplayTest {};

TEST_F(DesktopWindowTest, IsTheRootWithoutADesktopAndTheDesktopWhenThereIsOne)
{
  EXPECT_EQ(Mediora::GetDesktopHandle(), static_cast<Mediora::HWND>(DefaultRootWindow(Dpy)));

  ::Window desktop = XCreateSimpleWindow(Dpy, DefaultRootWindow(Dpy), 0, 0, 64, 64, 0, 0, 0);
  Atom type = XInternAtom(Dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom value = XInternAtom(Dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(Dpy, desktop, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  XSync(Dpy, False);
  EXPECT_EQ(Mediora::GetDesktopHandle(), static_cast<Mediora::HWND>(desktop));

  XDestroyWindow(Dpy, desktop);
  XSync(Dpy, False);
  EXPECT_EQ(Mediora::GetDesktopHandle(), static_cast<Mediora::HWND>(DefaultRootWindow(Dpy)));
}

} // namespace
