// GetDesktopHandle of the player unit (declared in Player/QxBasePlay.h):
// the window a desktop environment draws the desktop into, found through
// the window-manager conventions on X11. Kept apart from the player engine
// because the X11 headers define macros with common names.
//
// Owns nothing beyond the call: it opens and closes a display connection of
// its own, on the caller's thread, and takes no lock of the player.
#include "Mediora/Player/QxBasePlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

#include "Mediora/Platform/XErrors.h"

namespace Mediora {

namespace {

// True when AWindow is the window a desktop environment draws the desktop
// (its icons) into: the window type the window-manager conventions give it.
bool EnumFolderViewProc(Display* ADisplay, ::Window AWindow, Atom AType, Atom ADesktop)
{
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(ADisplay, AWindow, AType, 0, 32, False, XA_ATOM, &actual, &format, &count, &after, &data) !=
          Success ||
      !data)
    return false;
  bool desktop = false;
  if (actual == XA_ATOM && format == 32) {
    const Atom* types = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !desktop; ++i) desktop = types[i] == ADesktop;
  }
  XFree(data);
  return desktop;
}

// The top-level windows: the window manager's client list when it keeps
// one, else the root's children.
std::vector<::Window> TopLevelWindows(Display* ADisplay, ::Window ARoot)
{
  std::vector<::Window> result;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom list = XInternAtom(ADisplay, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(ADisplay, ARoot, list, 0, 65536, False, XA_WINDOW, &actual, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (actual == XA_WINDOW && format == 32) {
      const ::Window* w = reinterpret_cast<const ::Window*>(data);
      result.assign(w, w + count);
    }
    XFree(data);
  }
  if (!result.empty()) return result;
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(ADisplay, ARoot, &root_return, &parent, &children, &n) && children) {
    result.assign(children, children + n);
    XFree(children);
  }
  return result;
}

} // namespace

HWND GetDesktopHandle()
{
  Display* d = OpenTrappedDisplay();
  if (!d) return 0;
  const ::Window root = DefaultRootWindow(d);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  HWND result = static_cast<HWND>(root);
  for (::Window w : TopLevelWindows(d, root)) {
    if (EnumFolderViewProc(d, w, type, desktop)) {
      result = static_cast<HWND>(w);
      break;
    }
  }
  CloseTrappedDisplay(d);
  return result;
}

} // namespace Mediora
