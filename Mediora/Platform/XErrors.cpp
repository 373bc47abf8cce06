#include "Mediora/Platform/XErrors.h"

#include <atomic>
#include <mutex>
#include <set>

#include <unistd.h>

#include <X11/Xlib.h>

namespace Mediora {

namespace {

// Install and restore happen under GUsersLock, in the order of the calls;
// the handler itself only takes GDisplaysLock, so it can run on any thread
// while a connection opens or closes.
std::mutex GUsersLock;
int GUsers = 0;   // under GUsersLock: open connections and foreign ones
std::atomic<XErrorHandler> GPrevious{nullptr};
std::atomic<XIOErrorHandler> GPreviousIO{nullptr};

std::mutex GDisplaysLock;
// A multiset: a closed connection's address may come back for a new one
// before the old entry is gone.
std::multiset<Display*> GDisplays;   // under GDisplaysLock
std::set<Display*> GForeign;         // under GDisplaysLock
std::set<Display*> GLost;            // under GDisplaysLock: own ones whose server went

thread_local int TErrorCode = 0;
thread_local char TErrorText[160];

bool IsTrapped(Display* dpy)
{
  std::lock_guard<std::mutex> lock(GDisplaysLock);
  return GDisplays.count(dpy) != 0 || GForeign.count(dpy) != 0;
}

int TrapHandler(Display* dpy, XErrorEvent* ev) noexcept
{
  // Called from inside Xlib: nothing may unwind out of here.
  try {
    if (!IsTrapped(dpy)) {
      const XErrorHandler previous = GPrevious.load();
      return previous ? previous(dpy, ev) : 0;
    }
    if (!TErrorCode) {
      TErrorCode = ev->error_code;
      XGetErrorText(dpy, ev->error_code, TErrorText, sizeof TErrorText);
    }
  } catch (...) {
  }
  return 0;
}

bool IsOwn(Display* dpy)
{
  std::lock_guard<std::mutex> lock(GDisplaysLock);
  return GDisplays.count(dpy) != 0;
}

// Xlib calls it first on a broken connection, then the connection's exit
// handler; both return for the layer's own connections.
int TrapIOHandler(Display* dpy) noexcept
{
  try {
    if (!IsOwn(dpy)) {
      const XIOErrorHandler previous = GPreviousIO.load();
      return previous ? previous(dpy) : 0;
    }
  } catch (...) {
  }
  return 0;
}

void MarkLost(Display* dpy, void*) noexcept
{
  try {
    std::lock_guard<std::mutex> lock(GDisplaysLock);
    GLost.insert(dpy);
  } catch (...) {
  }
}

void AddUser()
{
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  std::lock_guard<std::mutex> lock(GUsersLock);
  if (GUsers++ > 0) return;
  const XErrorHandler before = XSetErrorHandler(TrapHandler);
  // Ours may still be installed (someone put back what it had saved from
  // us): it then keeps the handler it chained to, and never calls itself.
  if (before != TrapHandler) GPrevious = before;
  const XIOErrorHandler beforeIO = XSetIOErrorHandler(TrapIOHandler);
  if (beforeIO != TrapIOHandler) GPreviousIO = beforeIO;
}

void DropUser()
{
  std::lock_guard<std::mutex> lock(GUsersLock);
  if (--GUsers > 0) return;
  const XErrorHandler current = XSetErrorHandler(GPrevious.load());
  // A handler installed after ours stays; should it chain to ours, ours
  // goes on passing foreign errors to the one before.
  if (current != TrapHandler) XSetErrorHandler(current);
  const XIOErrorHandler currentIO = XSetIOErrorHandler(GPreviousIO.load());
  if (currentIO != TrapIOHandler) XSetIOErrorHandler(currentIO);
}

} // namespace

Display* OpenTrappedDisplay()
{
  AddUser();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    DropUser();
    return nullptr;
  }
  XSetIOErrorExitHandler(dpy, &MarkLost, nullptr);
  std::lock_guard<std::mutex> lock(GDisplaysLock);
  GDisplays.insert(dpy);
  return dpy;
}

void CloseTrappedDisplay(Display* ADisplay)
{
  if (!ADisplay) return;
  // What it holds stays, and so does its entry among the lost: its address
  // is never given to another connection.
  if (DisplayLost(ADisplay)) {
    close(ConnectionNumber(ADisplay));
    DropUser();
    return;
  }
  XCloseDisplay(ADisplay);
  {
    std::lock_guard<std::mutex> lock(GDisplaysLock);
    if (auto it = GDisplays.find(ADisplay); it != GDisplays.end()) GDisplays.erase(it);
  }
  DropUser();
}

bool DisplayLost(Display* ADisplay)
{
  std::lock_guard<std::mutex> lock(GDisplaysLock);
  return GLost.count(ADisplay) != 0;
}

void TrapErrorsOn(Display* ADisplay)
{
  if (!ADisplay) return;
  bool added;
  {
    std::lock_guard<std::mutex> lock(GDisplaysLock);
    added = GForeign.insert(ADisplay).second;
  }
  if (added) AddUser();
}

TXErrorTrap::TXErrorTrap(Display* ADisplay) : FDisplay(ADisplay)
{
  TErrorCode = 0;
  TErrorText[0] = 0;
}

int TXErrorTrap::Check()
{
  XSync(FDisplay, False);
  return TErrorCode;
}

std::string TXErrorTrap::Text(int ACode)
{
  return TErrorText[0] ? std::string(TErrorText) : "X error " + std::to_string(ACode);
}

} // namespace Mediora
