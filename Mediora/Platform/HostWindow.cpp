/*
 * Talks Xlib over one connection that callers and a watch thread share under one mutex. Watch
 * takes the host's current size as baseline, selects its events and starts Serve, which loops:
 * drain events, settle a deferred resize, call the handlers without the lock, then poll the
 * socket. StopWatch joins that thread before clearing the watch's fields, so Watch, Unwatch and
 * the destructor all begin with it. Window requests go through Checked, which turns an X error
 * into False.
 */
#include "Mediora/Platform/HostWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/XErrors.h"

namespace Mediora {

namespace {

using TClockPoint = std::chrono::steady_clock::time_point;
// Both the delay after the first size change and the step by which a held button postpones the
// report.
constexpr auto CResizeTick = std::chrono::milliseconds(100);

} // namespace

struct THostWindowLink::TImpl {
  Display* display = nullptr;
  mutable std::mutex lock;   // the connection and the watch's fields

  // 0 means no window is watched, or that it has been destroyed.
  Window watched = 0;
  // The size last handed to on_resized, at first the size found by Watch; changes are judged
  // against it.
  int reported_w = 0, reported_h = 0;
  bool resize_pending = false;
  TClockPoint resize_due{};
  TResizedHandler on_resized;
  TExposedHandler on_exposed;
  // Atomic because Serve reads it without the lock.
  std::atomic<bool> stop{false};
  std::thread watch;

  // Under lock: a request followed by a round trip; False when X refused it.
  template <typename Request>
  bool Checked(Request request)
  {
    if (DisplayLost(display)) return false;
    TXErrorTrap trap(display);
    request();
    return trap.Check() == 0;
  }
  bool SizeOf(Window w, int& width, int& height);
  void Serve();
  // Under lock: reads what arrived; sets exposed when the content was lost.
  void DrainEvents(bool& exposed);
  // Under lock: whether a deferred resize is due now, with its size.
  bool ResizeDue(int& width, int& height);
  void StopWatch();
};

bool THostWindowLink::TImpl::SizeOf(Window w, int& width, int& height)
{
  XWindowAttributes a{};
  Status ok = 0;
  // Fails on a trapped X error as well as on a zero status; width and height then keep their old
  // values.
  if (!Checked([&] { ok = XGetWindowAttributes(display, w, &a); }) || !ok) return false;
  width = a.width;
  height = a.height;
  return true;
}

void THostWindowLink::TImpl::DrainEvents(bool& exposed)
{
  while (XPending(display)) {
    XEvent e;
    XNextEvent(display, &e);
    // Events still queued from a window watched earlier, or arriving after its destruction, are
    // dropped here.
    if (e.xany.window != watched) continue;
    switch (e.type) {
      case ConfigureNotify:
        // A mere move keeps the size and is ignored. While a resize is pending, further changes
        // don't push the deadline back.
        if ((e.xconfigure.width != reported_w || e.xconfigure.height != reported_h) && !resize_pending) {
          resize_pending = true;
          resize_due = std::chrono::steady_clock::now() + CResizeTick;
        }
        break;
      case Expose:
        // Expose events come in series; count is 0 on the last, so a series asks for one repaint.
        if (e.xexpose.count == 0) exposed = true;
        break;
      case DestroyNotify:
        watched = 0;
        resize_pending = false;
        break;
      default:
        break;
    }
  }
}

bool THostWindowLink::TImpl::ResizeDue(int& width, int& height)
{
  if (!resize_pending || std::chrono::steady_clock::now() < resize_due) return false;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // With a change at 0 ms and the button still down at 100 ms, the next check is due at 200 ms.
  if (mask & Button1Mask) {
    resize_due += CResizeTick;
    return false;
  }
  resize_pending = false;
  // The size is asked for now, not taken from the event, so the steps in between are skipped. A
  // window dragged back to its reported size yields no call.
  if (!SizeOf(watched, width, height)) {
    watched = 0;
    return false;
  }
  if (width == reported_w && height == reported_h) return false;
  reported_w = width;
  reported_h = height;
  return true;
}

void THostWindowLink::TImpl::Serve()
{
  const int fd = ConnectionNumber(display);
  while (!stop) {
    // A server that went away: nothing more comes, and the closed socket
    // would wake the wait at once.
    if (DisplayLost(display)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    bool exposed = false, resized = false;
    int w = 0, h = 0;
    int wait_ms = 50;
    {
      std::lock_guard<std::mutex> l(lock);
      DrainEvents(exposed);
      resized = ResizeDue(w, h);
      if (resize_pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(resize_due -
                                                                          std::chrono::steady_clock::now());
        // The cast drops fractions, so 1 is added to wake after the deadline: 30.4 ms left gives
        // 31. An overdue check still waits 1 ms.
        wait_ms = std::max<int>(1, std::min<int>(wait_ms, static_cast<int>(left.count()) + 1));
      }
    }
    // Unwatch waits for this thread, so the handlers outlive every call.
    if (exposed && on_exposed) on_exposed();
    if (resized && on_resized) on_resized(w, h);
    pollfd p{fd, POLLIN, 0};
    // The timeout also covers events that another call's round trip has already moved into Xlib's
    // queue, where the socket no longer signals them.
    poll(&p, 1, wait_ms);
  }
}

void THostWindowLink::TImpl::StopWatch()
{
  stop = true;
  // Joined before the lock is taken, since Serve needs that lock to finish its pass.
  if (watch.joinable()) watch.join();
  stop = false;
  std::lock_guard<std::mutex> l(lock);
  if (watched) Checked([&] { XSelectInput(display, watched, NoEventMask); });
  watched = 0;
  resize_pending = false;
  on_resized = nullptr;
  on_exposed = nullptr;
}

THostWindowLink::THostWindowLink(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}

std::unique_ptr<THostWindowLink> THostWindowLink::Create()
{
  auto impl = std::make_unique<TImpl>();
  impl->display = OpenTrappedDisplay();
  if (!impl->display) return nullptr;
  return std::unique_ptr<THostWindowLink>(new THostWindowLink(std::move(impl)));
}

void THostWindowLink::TolerateErrorsOn(void* ADisplay)
{
  TrapErrorsOn(static_cast<Display*>(ADisplay));
}

THostWindowLink::~THostWindowLink()
{
  // The thread uses the display, so it must end before the connection closes.
  FImpl->StopWatch();
  CloseTrappedDisplay(FImpl->display);
}

bool THostWindowLink::ClientSize(HWND AWnd, int& AWidth, int& AHeight)
{
  std::lock_guard<std::mutex> l(FImpl->lock);
  return AWnd && FImpl->SizeOf(static_cast<Window>(AWnd), AWidth, AHeight);
}

void THostWindowLink::KeepSizeHints(HWND AWnd, const std::function<void()>& AChange)
{
  // Held while AChange runs, and not re-entrant: AChange must not call this link's locking
  // methods.
  std::lock_guard<std::mutex> l(FImpl->lock);
  Display* dpy = FImpl->display;
  const Window w = static_cast<Window>(AWnd);
  XSizeHints hints{};
  long supplied = 0;
  Status had = 0;
  // When the hints can't be read, the change still goes ahead but nothing is put back.
  if (!FImpl->Checked([&] { had = XGetWMNormalHints(dpy, w, &hints, &supplied); })) {
    AChange();
    return;
  }
  AChange();
  // SDL has waited for its own requests; these reach the server after them.
  FImpl->Checked([&] {
    // A window that had no hints gets the property removed, not an empty set written.
    if (had)
      XSetWMNormalHints(dpy, w, &hints);
    else
      XDeleteProperty(dpy, w, XA_WM_NORMAL_HINTS);
  });
}

bool THostWindowLink::PrimaryButtonDown()
{
  std::lock_guard<std::mutex> l(FImpl->lock);
  Display* dpy = FImpl->display;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // XQueryPointer returns False when the pointer is on another screen; that counts as not pressed.
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  return (mask & Button1Mask) != 0;
}

bool THostWindowLink::Watch(HWND AWnd, TResizedHandler OnResized, TExposedHandler OnExposed)
{
  // The earlier watch ends even when the new window turns out not to exist.
  FImpl->StopWatch();
  {
    std::lock_guard<std::mutex> l(FImpl->lock);
    Window w = static_cast<Window>(AWnd);
    int width = 0, height = 0;
    if (!w || !FImpl->SizeOf(w, width, height)) return false;
    if (!FImpl->Checked([&] { XSelectInput(FImpl->display, w, StructureNotifyMask | ExposureMask); })) return false;
    FImpl->watched = w;
    FImpl->reported_w = width;
    FImpl->reported_h = height;
    FImpl->on_resized = std::move(OnResized);
    FImpl->on_exposed = std::move(OnExposed);
  }
  TImpl* impl = FImpl.get();
  // The raw pointer stays valid because the destructor joins this thread before FImpl is freed.
  FImpl->watch = std::thread([impl] {
    BlockPipeSignal();
    UseCLocale();
    impl->Serve();
  });
  return true;
}

void THostWindowLink::Unwatch() { FImpl->StopWatch(); }

} // namespace Mediora
