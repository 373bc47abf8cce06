#include "Mediora/Platform/ScreenCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/XErrors.h"

namespace Mediora {

namespace {

int BitsPerPixelOfDepth(Display* dpy, int depth)
{
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  int bpp = 0;
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
  if (formats) XFree(formats);
  return bpp;
}

// The window's ancestor that is a child of the root: the frame a window
// manager puts around a top-level window, or the window itself.
Window TopLevelOf(Display* dpy, Window w, Window root)
{
  for (;;) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (!parent || parent == root) return w;
    w = parent;
  }
}

// Cursor pixels are premultiplied ARGB: what shows through is scaled by the
// rest of the alpha.
void BlendCursor(XImage* image, const XFixesCursorImage* ci, int left, int top)
{
  const int bytes = image->bits_per_pixel / 8;
  if (bytes < 3) return;
  for (int cy = 0; cy < ci->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image->height) continue;
    for (int cx = 0; cx < ci->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image->width) continue;
      const uint32_t argb = static_cast<uint32_t>(ci->pixels[cy * ci->width + cx]);
      const uint32_t a = argb >> 24;
      if (!a) continue;
      uint8_t* p = reinterpret_cast<uint8_t*>(image->data) + y * image->bytes_per_line + x * bytes;
      const uint8_t src[3] = {static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 8),
                              static_cast<uint8_t>(argb >> 16)};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(src[c] + p[c] * (255 - a) / 255);
    }
  }
}

// "window <id>", with the title of the window (or of the first child that
// has one: a window manager's frame has none) in quotes.
std::string WindowName(Display* dpy, Window w)
{
  std::string name = "window " + std::to_string(w);
  char* title = nullptr;
  if (XFetchName(dpy, w, &title) && title) {
    name += " \"" + std::string(title) + "\"";
    XFree(title);
  }
  return name;
}

// Blacks out the image around the rectangle a partial grab filled.
void ClearOutside(XImage* image, int width, int height, int AX, int AY, int AWidth, int AHeight)
{
  const int bytes = image->bits_per_pixel / 8;
  for (int y = 0; y < height; ++y) {
    char* row = image->data + static_cast<size_t>(y) * image->bytes_per_line;
    if (y < AY || y >= AY + AHeight || AWidth == 0) {
      std::memset(row, 0, static_cast<size_t>(width) * bytes);
      continue;
    }
    std::memset(row, 0, static_cast<size_t>(AX) * bytes);
    std::memset(row + static_cast<size_t>(AX + AWidth) * bytes, 0, static_cast<size_t>(width - AX - AWidth) * bytes);
  }
}

// An image in a shared-memory segment that the server writes grabs into;
// null when the server refuses one. The segment is marked for removal at
// once: it goes when both sides have detached.
XImage* CreateShmImage(Display* dpy, Visual* visual, int depth, int width, int height, XShmSegmentInfo& shm)
{
  XImage* image = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &shm, width, height);
  if (!image) return nullptr;
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
  shm.shmaddr = shm.shmid < 0 ? reinterpret_cast<char*>(-1) : static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  bool attached = false;
  if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
    image->data = shm.shmaddr;
    shm.readOnly = False;
    TXErrorTrap trap(dpy);
    const Status ok = XShmAttach(dpy, &shm);
    attached = ok && !trap.Check();
    if (!attached) {
      shmdt(shm.shmaddr);
      image->data = nullptr;
    }
  }
  if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
  if (attached) return image;
  XDestroyImage(image);
  return nullptr;
}

// The client's side of a shared image: needs no connection.
void UnmapShmImage(XImage* image, XShmSegmentInfo& shm)
{
  shmdt(shm.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
}

// Images handed to holders are never written again until released.
struct TPooledImage {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  int held = 0;   // under the pool's lock
};

// How many images a pool may have: holders that keep more get copies.
constexpr size_t CPooledImages = 8;

// The shared images of a source. The source's thread grabs into them and
// hands them out; holders release them from any thread. The source lets
// the pool go at Close (or a new PrepareGrab) after detaching every image
// from the server; each hold keeps the pool, so the images still held are
// unmapped when the last of them is released.
struct TImagePool {
  std::mutex lock;
  std::vector<std::unique_ptr<TPooledImage>> images;   // under lock

  ~TImagePool()
  {
    for (auto& p : images) UnmapShmImage(p->image, p->shm);
  }
};

struct THold {
  std::shared_ptr<TImagePool> pool;
  TPooledImage* image;
};

} // namespace

// ---- Screen source --------------------------------------------------------------

struct TScreenSource::TImpl {
  Display* dpy = nullptr;
  Window root = 0;
  Window source = 0;
  Window window = 0;   // the window asked for; source may be its frame
  bool client = true;  // the window itself, never its frame
  Visual* visual = nullptr;
  int depth = 0;
  // The source's own image: the one grabs go into without shared memory,
  // or while every pooled image is held.
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  bool fixes = false;
  std::shared_ptr<TImagePool> pool;   // with shared memory
  XImage* last = nullptr;             // the last grab: image or a pooled one
  TPooledImage* lastPooled = nullptr;
  int width = 0;
  int height = 0;

  bool Framed() const { return source != window && source != root; }

  // A window manager that restarts (or is replaced) puts its windows into
  // new frames: the frame captured goes while its window lives on.
  // Between the two the window stands unframed on the root.
  void FollowFrame()
  {
    if (client || !window || Mediora::DisplayLost(dpy)) return;
    XWindowAttributes attr{};
    if (source != window) {
      TXErrorTrap trap(dpy);
      if (XGetWindowAttributes(dpy, source, &attr) && !trap.Check()) return;
    }
    TXErrorTrap trap(dpy);
    const Status ok = XGetWindowAttributes(dpy, window, &attr);
    if (trap.Check() || !ok) return;
    source = TopLevelOf(dpy, window, root);
  }

  // A shaded window is rolled up into its frame's title bar: its own
  // picture is not on the screen (it lies past the frame's edge, or is
  // unmapped), though the frame is.
  bool ClientHidden()
  {
    if (!Framed() || Mediora::DisplayLost(dpy)) return false;
    TXErrorTrap trap(dpy);
    XWindowAttributes own{}, frame{};
    int x = 0, y = 0;
    Window child = 0;
    const Status ok = XGetWindowAttributes(dpy, window, &own) && XGetWindowAttributes(dpy, source, &frame) &&
                      XTranslateCoordinates(dpy, window, source, 0, 0, &x, &y, &child);
    if (trap.Check() || !ok) return false;
    return own.map_state != IsViewable || x + own.width > frame.width || y + own.height > frame.height;
  }

  // A pooled image neither held nor the last grab (a failed grab keeps
  // that one); the pool grows while it has fewer than its limit. Null:
  // grab into the own image.
  TPooledImage* FreePooled()
  {
    if (!pool) return nullptr;
    {
      std::lock_guard<std::mutex> hold(pool->lock);
      for (auto& p : pool->images)
        if (!p->held && p.get() != lastPooled) return p.get();
      if (pool->images.size() >= CPooledImages) return nullptr;
    }
    auto p = std::make_unique<TPooledImage>();
    p->image = CreateShmImage(dpy, visual, depth, width, height, p->shm);
    if (!p->image) return nullptr;
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->images.push_back(std::move(p));
    return pool->images.back().get();
  }

  // The server forgets every pooled image; those not held go now, the
  // others with their last holder.
  void FreePool()
  {
    if (!pool) return;
    std::lock_guard<std::mutex> hold(pool->lock);
    const bool lost = Mediora::DisplayLost(dpy);
    for (auto& p : pool->images)
      if (!lost) XShmDetach(dpy, &p->shm);
    if (!lost) XSync(dpy, False);
    auto& v = pool->images;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](std::unique_ptr<TPooledImage>& p) {
                             if (p->held) return false;
                             UnmapShmImage(p->image, p->shm);
                             return true;
                           }),
            v.end());
    pool.reset();
    lastPooled = nullptr;
  }

  void FreeImage()
  {
    FreePool();
    last = nullptr;
    if (!image) return;
    if (shared) {
      if (!Mediora::DisplayLost(dpy)) {
        XShmDetach(dpy, &shm);
        XSync(dpy, False);
      }
      shmdt(shm.shmaddr);
      image->data = nullptr;
    }
    XDestroyImage(image);   // frees a plain image's own buffer
    image = nullptr;
    shared = false;
  }
};

TScreenSource::TScreenSource() : FImpl(std::make_unique<TImpl>()) {}

TScreenSource::~TScreenSource() { Close(); }

bool TScreenSource::Fail(const std::string& AText, int ACode)
{
  FLastError = AText;
  FLastErrorCode = ACode;
  return false;
}

bool TScreenSource::FailX(int ACode, int AOtherwise)
{
  const int code = ACode ? ACode : AOtherwise;
  return Fail(TXErrorTrap::Text(code), code);
}

bool TScreenSource::Open(TWindowHandle AWindow, bool AClient)
{
  Close();
  TImpl& x = *FImpl;
  x.dpy = OpenTrappedDisplay();
  if (!x.dpy) return Fail("cannot open the X display", 1);
  x.root = DefaultRootWindow(x.dpy);
  XWindowAttributes attr{};
  XGetWindowAttributes(x.dpy, x.root, &attr);
  FScreenWidth = attr.width;
  FScreenHeight = attr.height;

  x.source = x.root;
  if (AWindow) {
    TXErrorTrap trap(x.dpy);
    const Window w = static_cast<Window>(AWindow);
    const Status ok = XGetWindowAttributes(x.dpy, w, &attr);
    if (int code = trap.Check(); code || !ok) {
      Close();
      return FailX(code, BadWindow);
    }
    // A window of another screen of the display is captured on its own
    // screen.
    if (attr.root != x.root) {
      x.root = attr.root;
      FScreenWidth = WidthOfScreen(attr.screen);
      FScreenHeight = HeightOfScreen(attr.screen);
    }
    x.window = w;
    x.client = AClient;
    x.source = AClient ? w : TopLevelOf(x.dpy, w, x.root);
    if (x.source != w) XGetWindowAttributes(x.dpy, x.source, &attr);
    FSourceName = WindowName(x.dpy, w);
  } else {
    FSourceName = "the screen";
  }
  x.visual = attr.visual;
  x.depth = attr.depth;
  FLayout.BitsPerPixel = BitsPerPixelOfDepth(x.dpy, x.depth);
  FLayout.RedMask = static_cast<uint32_t>(x.visual->red_mask);
  FLayout.GreenMask = static_cast<uint32_t>(x.visual->green_mask);
  FLayout.BlueMask = static_cast<uint32_t>(x.visual->blue_mask);
  int event_base = 0, error_base = 0;
  x.fixes = XFixesQueryExtension(x.dpy, &event_base, &error_base);
  return true;
}

void TScreenSource::Close()
{
  TImpl& x = *FImpl;
  if (!x.dpy) return;
  x.FreeImage();
  CloseTrappedDisplay(x.dpy);
  x = TImpl{};
  FRowBytes = FGrabWidth = FGrabHeight = 0;
}

bool TScreenSource::SourceRect(TScreenRect& ARect)
{
  TImpl& x = *FImpl;
  if (!x.dpy) return Fail("not open", 1);
  if (x.source == x.root) {
    ARect = {0, 0, FScreenWidth, FScreenHeight};
    return true;
  }
  if (Mediora::DisplayLost(x.dpy)) return Fail("the connection to the X server was lost", 1);
  x.FollowFrame();
  TXErrorTrap trap(x.dpy);
  XWindowAttributes attr{};
  int rx = 0, ry = 0;
  Window child = 0;
  const Status ok = XGetWindowAttributes(x.dpy, x.source, &attr) &&
                    XTranslateCoordinates(x.dpy, x.source, x.root, 0, 0, &rx, &ry, &child);
  if (int code = trap.Check(); code || !ok) return FailX(code, BadWindow);
  ARect = {rx, ry, attr.width, attr.height};
  return true;
}

bool TScreenSource::SourceViewable()
{
  TImpl& x = *FImpl;
  if (!x.dpy || Mediora::DisplayLost(x.dpy)) return false;
  if (x.source == x.root) return true;
  x.FollowFrame();
  if (x.ClientHidden()) return false;
  TXErrorTrap trap(x.dpy);
  XWindowAttributes attr{};
  const Status ok = XGetWindowAttributes(x.dpy, x.source, &attr);
  return !trap.Check() && ok && attr.map_state == IsViewable;
}

bool TScreenSource::SourceExists()
{
  TImpl& x = *FImpl;
  if (!x.dpy || Mediora::DisplayLost(x.dpy)) return false;
  x.FollowFrame();
  TXErrorTrap trap(x.dpy);
  XWindowAttributes attr{};
  const Status ok = XGetWindowAttributes(x.dpy, x.source, &attr);
  return trap.Check() != BadWindow && ok;
}

bool TScreenSource::DisplayLost() const { return FImpl->dpy && Mediora::DisplayLost(FImpl->dpy); }

bool TScreenSource::PrepareGrab(int AWidth, int AHeight)
{
  TImpl& x = *FImpl;
  if (!x.dpy) return Fail("not open", 1);
  x.FreeImage();
  FGrabWidth = x.width = AWidth;
  FGrabHeight = x.height = AHeight;
  if (XShmQueryExtension(x.dpy)) {
    x.image = CreateShmImage(x.dpy, x.visual, x.depth, AWidth, AHeight, x.shm);
    x.shared = x.image != nullptr;
    if (x.shared) x.pool = std::make_shared<TImagePool>();
  }
  if (!x.image) {
    // A remote server, or one without shared memory: an image of our own
    // that each grab fills by a plain request.
    x.image = XCreateImage(x.dpy, x.visual, x.depth, ZPixmap, 0, nullptr, AWidth, AHeight, 32, 0);
    if (!x.image) return Fail("cannot create an image", 1);
    x.image->data = static_cast<char*>(calloc(static_cast<size_t>(x.image->bytes_per_line), AHeight));
    if (!x.image->data) {
      XDestroyImage(x.image);
      x.image = nullptr;
      return Fail("out of memory", 1);
    }
  }
  x.last = x.image;
  FRowBytes = x.image->bytes_per_line;
  return true;
}

bool TScreenSource::Grab(int AX, int AY)
{
  TImpl& x = *FImpl;
  if (!x.image) return Fail("not prepared", 1);
  if (Mediora::DisplayLost(x.dpy)) return Fail("the connection to the X server was lost", 1);
  x.FollowFrame();
  if (x.ClientHidden()) return Fail("the window is not shown", BadMatch);
  TXErrorTrap trap(x.dpy);
  // The part of the area that the source covers now.
  int width = FScreenWidth, height = FScreenHeight;
  if (x.source != x.root) {
    XWindowAttributes attr{};
    const Status ok = XGetWindowAttributes(x.dpy, x.source, &attr);
    if (int code = trap.Check(); code || !ok) return FailX(code, BadWindow);
    width = attr.width;
    height = attr.height;
  }
  const int left = std::max(AX, 0), top = std::max(AY, 0);
  const int right = std::min(AX + FGrabWidth, width), bottom = std::min(AY + FGrabHeight, height);
  // A failed request leaves the last picture as it was: a pooled image is
  // grabbed into only when it is not the last one, and the own image is
  // left as it was by a request that fails.
  TPooledImage* pooled = x.FreePooled();
  XImage* target = pooled ? pooled->image : x.image;
  bool ok = true;
  if (left == AX && top == AY && right == AX + FGrabWidth && bottom == AY + FGrabHeight) {
    ok = x.shared ? XShmGetImage(x.dpy, x.source, target, AX, AY, AllPlanes)
                  : XGetSubImage(x.dpy, x.source, AX, AY, FGrabWidth, FGrabHeight, AllPlanes, ZPixmap, target, 0,
                                 0) != nullptr;
  } else {
    if (right > left && bottom > top)
      ok = XGetSubImage(x.dpy, x.source, left, top, right - left, bottom - top, AllPlanes, ZPixmap, target,
                        left - AX, top - AY) != nullptr;
    if (ok)
      ClearOutside(target, FGrabWidth, FGrabHeight, left - AX, top - AY, std::max(right - left, 0),
                   std::max(bottom - top, 0));
  }
  if (int code = trap.Check(); code || !ok) return FailX(code, BadMatch);
  x.last = target;
  x.lastPooled = pooled;
  return true;
}

const uint8_t* TScreenSource::Pixels() const
{
  return FImpl->last ? reinterpret_cast<const uint8_t*>(FImpl->last->data) : nullptr;
}

void* TScreenSource::Hold()
{
  TImpl& x = *FImpl;
  if (!x.lastPooled) return nullptr;
  std::lock_guard<std::mutex> hold(x.pool->lock);
  ++x.lastPooled->held;
  return new THold{x.pool, x.lastPooled};
}

void TScreenSource::Release(void* AHold) noexcept
{
  auto* h = static_cast<THold*>(AHold);
  {
    std::lock_guard<std::mutex> hold(h->pool->lock);
    --h->image->held;
  }
  delete h;   // the pool's last owner unmaps what it still has
}

bool TScreenSource::DrawCursor(int AOriginX, int AOriginY)
{
  TImpl& x = *FImpl;
  if (!x.image) return Fail("not prepared", 1);
  if (!x.fixes) return Fail("the X server has no cursor extension", 1);
  if (Mediora::DisplayLost(x.dpy)) return Fail("the connection to the X server was lost", 1);
  XFixesCursorImage* ci = XFixesGetCursorImage(x.dpy);
  if (!ci) return Fail("cannot get the cursor image", 1);
  BlendCursor(x.last, ci, ci->x - ci->xhot - AOriginX, ci->y - ci->yhot - AOriginY);
  XFree(ci);
  return true;
}

// ---- Border window -----------------------------------------------------------------

TBorderWindow::TBorderWindow(const TBorderTarget& ATarget, void* AOwner, TFlashingFunc AFlashing, int ABorder)
    : FTarget(ATarget), FOwner(AOwner), FFlashing(AFlashing), FBorder(ABorder)
{
  FColour = BORDER_RED;
  FThread = std::thread([this] {
    BlockPipeSignal();
    UseCLocale();
    Run();
  });
}

TBorderWindow::~TBorderWindow()
{
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

namespace {

unsigned long PixelOf(Display* dpy, uint32_t rgb)
{
  XColor c{};
  c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
  c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
  c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c)) return BlackPixel(dpy, DefaultScreen(dpy));
  return c.pixel;
}

// Only the frame is part of the window; the inside and the input are cut
// away, so the area shows through and clicks reach what lies under it.
void ShapeFrame(Display* dpy, Window w, int width, int height, int border)
{
  XRectangle r[4] = {
      {0, 0, static_cast<unsigned short>(width + 2 * border), static_cast<unsigned short>(border)},
      {0, static_cast<short>(height + border), static_cast<unsigned short>(width + 2 * border),
       static_cast<unsigned short>(border)},
      {0, static_cast<short>(border), static_cast<unsigned short>(border), static_cast<unsigned short>(height)},
      {static_cast<short>(width + border), static_cast<short>(border), static_cast<unsigned short>(border),
       static_cast<unsigned short>(height)},
  };
  XShapeCombineRectangles(dpy, w, ShapeBounding, 0, 0, r, 4, ShapeSet, Unsorted);
  XShapeCombineRectangles(dpy, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
}

} // namespace

namespace {

// The target's area on the screen now.
bool TargetArea(TScreenSource& source, const TBorderTarget& t, TScreenRect& area)
{
  TScreenRect rect{};
  if (!source.SourceRect(rect)) return false;
  area = {rect.X + t.XOff, rect.Y + t.YOff, t.Width, t.Height};
  return true;
}

} // namespace

void TBorderWindow::Run()
{
  TScreenSource source;
  Display* dpy = source.Open(FTarget.Window, FTarget.Client) ? OpenTrappedDisplay() : nullptr;
  if (!dpy) return;
  TScreenRect area{};
  while (!FStop && !TargetArea(source, FTarget, area)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (FStop) {
    CloseTrappedDisplay(dpy);
    return;
  }
  const uint32_t colours[2] = {BORDER_RED, BORDER_BLUE};
  const unsigned long pixels[2] = {PixelOf(dpy, colours[0]), PixelOf(dpy, colours[1])};
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = pixels[0];
  const ::Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), area.X - FBorder, area.Y - FBorder,
                                 static_cast<unsigned>(area.Width + 2 * FBorder),
                                 static_cast<unsigned>(area.Height + 2 * FBorder), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  ShapeFrame(dpy, w, area.Width, area.Height, FBorder);
  XMapRaised(dpy, w);
  XSync(dpy, False);
  FWindow = w;

  int next = 1;   // the colour the next flash shows
  TScreenRect shown = area;
  for (unsigned pass = 1; !FStop; ++pass) {
    if (DisplayLost(dpy) || source.DisplayLost()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (pass % 50 == 0 && FFlashing(FOwner)) {
      XSetWindowBackground(dpy, w, pixels[next]);
      XClearWindow(dpy, w);
      FColour = colours[next];
      next ^= 1;
    }
    if (TargetArea(source, FTarget, area) && (area.X != shown.X || area.Y != shown.Y || area.Width != shown.Width ||
                                area.Height != shown.Height)) {
      XMoveResizeWindow(dpy, w, area.X - FBorder, area.Y - FBorder, static_cast<unsigned>(area.Width + 2 * FBorder),
                        static_cast<unsigned>(area.Height + 2 * FBorder));
      if (area.Width != shown.Width || area.Height != shown.Height)
        ShapeFrame(dpy, w, area.Width, area.Height, FBorder);
      shown = area;
    }
    XRaiseWindow(dpy, w);
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FWindow = 0;
  if (!DisplayLost(dpy)) {
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
  }
  CloseTrappedDisplay(dpy);
}

} // namespace Mediora
