/*
 * Shows a picture in an X11 window kept on a connection of its own. Create checks the visual,
 * makes the window and starts a thread that serves its events. Draw converts bitmap pixels into a
 * buffer in the visual's layout, and PutPixels sends that buffer to the server, both after a Draw
 * and when the window is exposed. The event thread and the drawing and caption calls share the
 * connection and the buffer under one lock. The destructor joins the thread before it gives up the
 * connection.
 */
#include "Mediora/Platform/ToolWindow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/XErrors.h"


namespace Mediora {

namespace {

// Xlib serves several threads of the layer, each window on a connection of
// its own; the libraries' thread support must be on before the first
// connection (the call is idempotent).
void InitXThreads()
{
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

// The shift that moves an 8-bit channel into a visual's mask.
int ShiftOf(unsigned long mask)
{
  // Counts the zeros below the mask, then its ones. Mask 0xFF0000 gives 16 + 8 - 8 = 16; a 10-bit
  // mask 0x3FF00000 gives 20 + 10 - 8 = 22, so the channel fills the top bits. A mask narrower
  // than 8 bits at bit 0 gives a negative result, which Draw takes as a right shift.
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    shift++;
  }
  int bits = 0;
  while (mask & 1) {
    mask >>= 1;
    bits++;
  }
  return shift + bits - 8;
}

} // namespace

struct TToolWindow::TImpl {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  int width = 0, height = 0;
  Atom wm_delete = 0, moveresize = 0;
  int shift_r = 16, shift_g = 8, shift_b = 0;

  mutable std::mutex lock;           // the connection and everything below
  // Row by row, width * height values without padding, already shifted into the visual's masks.
  std::vector<uint32_t> pixels;      // the client area's picture
  std::atomic<bool> close_requested{false};
  std::atomic<bool> terminate{false};
  std::thread events;

  void Serve();
  void HandleEvent(XEvent& e);
  void PutPixels();
  void StartDrag(const XButtonEvent& b);
  void SetAtomProperty(const char* property, const char* value);
};

// Format 32 makes Xlib read the data as an array of longs, which is why the address of an Atom can
// be passed as it is.
void TToolWindow::TImpl::SetAtomProperty(const char* property, const char* value)
{
  Atom a = XInternAtom(display, value, False);
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&a), 1);
}

// The caller holds lock. The XImage lives on the stack and only borrows the buffer of pixels, so
// it is never passed to XDestroyImage, which would free that memory.
void TToolWindow::TImpl::PutPixels()
{
  if (DisplayLost(display)) return;
  XImage image{};
  image.width = width;
  image.height = height;
  image.format = ZPixmap;
  image.data = reinterpret_cast<char*>(pixels.data());
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = depth;
  image.bytes_per_line = width * 4;
  image.bits_per_pixel = 32;
  image.red_mask = visual->red_mask;
  image.green_mask = visual->green_mask;
  image.blue_mask = visual->blue_mask;
  // Checks the hand-filled fields and sets the image's function pointers, which XPutImage relies
  // on.
  if (!XInitImage(&image)) return;
  XPutImage(display, window, gc, &image, 0, 0, 0, 0, width, height);
  XFlush(display);
}

// The button press gave this client an implicit pointer grab; it is released first, since the
// window manager needs the pointer for the move. The request goes to the root window, where the
// window manager listens, with the press position in root coordinates.
void TToolWindow::TImpl::StartDrag(const XButtonEvent& b)
{
  // The window manager moves the window as if its caption had been
  // grabbed; without one nothing moves.
  XUngrabPointer(display, CurrentTime);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = moveresize;
  e.xclient.format = 32;
  e.xclient.data.l[0] = b.x_root;
  e.xclient.data.l[1] = b.y_root;
  e.xclient.data.l[2] = 8;   // move
  e.xclient.data.l[3] = Button1;
  e.xclient.data.l[4] = 1;
  XSendEvent(display, XRootWindow(display, XDefaultScreen(display)), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display);
}

void TToolWindow::TImpl::HandleEvent(XEvent& e)
{
  switch (e.type) {
    case Expose:
      // Count tells how many Expose events still follow. The whole picture is sent each time, so
      // only the last of a run needs an answer.
      if (e.xexpose.count == 0) PutPixels();
      break;
    case ButtonPress:
      if (e.xbutton.button == Button1) StartDrag(e.xbutton);
      break;
    case ClientMessage:
      // Only noted here: the window stays until its owner, polling CloseRequested, destroys it.
      if (static_cast<Atom>(e.xclient.data.l[0]) == wm_delete) close_requested.store(true);
      break;
    default:
      break;
  }
}

void TToolWindow::TImpl::Serve()
{
  const int fd = XConnectionNumber(display);
  while (!terminate.load()) {
    // A server that went away: nothing more comes, and the closed socket
    // would wake the wait at once.
    if (DisplayLost(display)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      // Held while events are drained but not during poll, so that Draw and the other calls get
      // their turn.
      std::lock_guard<std::mutex> l(lock);
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        HandleEvent(e);
      }
    }
    pollfd p{fd, POLLIN, 0};
    // The time-out bounds how long terminate goes unnoticed. It also picks up events that another
    // thread's Xlib call has already read from the socket into the queue, for which poll would not
    // wake.
    poll(&p, 1, 50);
  }
}

std::unique_ptr<TToolWindow> TToolWindow::Create(int AWidth, int AHeight, std::string& AError)
{
  InitXThreads();
  if (AWidth <= 0 || AHeight <= 0) {
    AError = "invalid window size";
    return nullptr;
  }
  auto impl = std::make_unique<TImpl>();
  impl->display = OpenTrappedDisplay();
  if (!impl->display) {
    AError = "cannot open the X display";
    return nullptr;
  }
  Display* d = impl->display;
  const int screen = XDefaultScreen(d);
  impl->visual = XDefaultVisual(d, screen);
  impl->depth = XDefaultDepth(d, screen);
  if (impl->visual->c_class != TrueColor || (impl->depth != 24 && impl->depth != 32)) {
    // TImpl has no destructor that closes the connection, so a failure after opening it must do so
    // here.
    CloseTrappedDisplay(d);
    AError = "the X display has no true-colour visual of 24 or 32 bits";
    return nullptr;
  }
  impl->shift_r = ShiftOf(impl->visual->red_mask);
  impl->shift_g = ShiftOf(impl->visual->green_mask);
  impl->shift_b = ShiftOf(impl->visual->blue_mask);
  impl->width = AWidth;
  impl->height = AHeight;
  impl->pixels.assign(static_cast<size_t>(AWidth) * AHeight, 0);

  // Centres the window: 400 wide on a 1920 screen gives 760. One larger than the screen starts at
  // 0.
  const int left = std::max(0, (XDisplayWidth(d, screen) - AWidth) / 2);
  const int top = std::max(0, (XDisplayHeight(d, screen) - AHeight) / 2);
  impl->window = XCreateSimpleWindow(d, XRootWindow(d, screen), left, top, AWidth, AHeight, 0,
                                      XBlackPixel(d, screen), XBlackPixel(d, screen));
  Window w = impl->window;
  XSelectInput(d, w, ExposureMask | ButtonPressMask | StructureNotifyMask);
  impl->wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  impl->moveresize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  // Asks the window manager to send a message on close instead of cutting the client's connection.
  XSetWMProtocols(d, w, &impl->wm_delete, 1);
  impl->SetAtomProperty("_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY");
  // Set before the window is mapped, because the window manager reads the initial state then.
  impl->SetAtomProperty("_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  XSizeHints hints{};
  hints.flags = PPosition | PMinSize | PMaxSize;
  hints.x = left;
  hints.y = top;
  // Equal minimum and maximum ask the window manager not to offer resizing; width, height and the
  // buffer never change after this.
  hints.min_width = hints.max_width = AWidth;
  hints.min_height = hints.max_height = AHeight;
  XSetWMNormalHints(d, w, &hints);
  impl->gc = XCreateGC(d, w, 0, nullptr);
  XFlush(d);

  // The TImpl stays at this address when its unique_ptr moves into the TToolWindow, so the
  // thread's pointer remains valid until the destructor joins it.
  TImpl* raw = impl.get();
  raw->events = std::thread([raw] {
    BlockPipeSignal();
    UseCLocale();
    raw->Serve();
  });
  return std::unique_ptr<TToolWindow>(new TToolWindow(std::move(impl)));
}

TToolWindow::TToolWindow(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}

TToolWindow::~TToolWindow()
{
  FImpl->terminate.store(true);
  // Must precede the calls below: Serve uses the display until it returns.
  FImpl->events.join();
  if (!DisplayLost(FImpl->display)) {
    XFreeGC(FImpl->display, FImpl->gc);
    XDestroyWindow(FImpl->display, FImpl->window);
  }
  CloseTrappedDisplay(FImpl->display);
}

void TToolWindow::Show()
{
  std::lock_guard<std::mutex> l(FImpl->lock);
  if (DisplayLost(FImpl->display)) return;
  // Mapping brings an Expose event, on which the event thread sends whatever was drawn before.
  XMapRaised(FImpl->display, FImpl->window);
  XFlush(FImpl->display);
}

void TToolWindow::SetCaption(const std::string& ACaption)
{
  TImpl& w = *FImpl;
  std::lock_guard<std::mutex> l(w.lock);
  if (DisplayLost(w.display)) return;
  // Sets the older WM_NAME too, for window managers that do not read the UTF-8 property.
  XStoreName(w.display, w.window, ACaption.c_str());
  XChangeProperty(w.display, w.window, XInternAtom(w.display, "_NET_WM_NAME", False),
                      XInternAtom(w.display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(ACaption.data()), static_cast<int>(ACaption.size()));
  XFlush(w.display);
}

void TToolWindow::Draw(const TBitmap& ABitmap, int X, int Y)
{
  TImpl& w = *FImpl;
  // Clips the bitmap to the client area. With X = -10 and a bitmap 50 wide, x runs from 0 to 39
  // and reads source columns 10 to 49. Pixels outside the overlap keep their earlier contents.
  const int x0 = std::max(0, X), y0 = std::max(0, Y);
  const int x1 = std::min(w.width, X + ABitmap.Width()), y1 = std::min(w.height, Y + ABitmap.Height());
  const bool packed32 = ABitmap.PixelFormat() == TPixelFormat::pf32bit ||
                        ABitmap.PixelFormat() == TPixelFormat::pfDevice;
  std::lock_guard<std::mutex> l(w.lock);
  for (int y = y0; y < y1; y++) {
    uint32_t* row = w.pixels.data() + static_cast<size_t>(y) * w.width;
    // Packed 32-bit formats are read straight from the scan line, ignoring the fourth byte; others
    // go through the slower GetPixel.
    const uint8_t* src = packed32 ? ABitmap.ScanLine(y - Y) : nullptr;
    for (int x = x0; x < x1; x++) {
      uint32_t r, g, b;
      if (src) {
        const uint8_t* p = src + (x - X) * 4;   // B, G, R, A
        b = p[0];
        g = p[1];
        r = p[2];
      } else {
        const TColor c = ABitmap.GetPixel(x - X, y - Y);
        r = GetRValue(c);
        g = GetGValue(c);
        b = GetBValue(c);
      }
      auto place = [](uint32_t v, int shift) { return shift >= 0 ? v << shift : v >> -shift; };
      row[x] = place(r, w.shift_r) | place(g, w.shift_g) | place(b, w.shift_b);
    }
  }
  w.PutPixels();
}

bool TToolWindow::CloseRequested() const { return FImpl->close_requested.load(); }
uintptr_t TToolWindow::Handle() const { return FImpl->window; }
int TToolWindow::ClientWidth() const { return FImpl->width; }
int TToolWindow::ClientHeight() const { return FImpl->height; }

} // namespace Mediora
