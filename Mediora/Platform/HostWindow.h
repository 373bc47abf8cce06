// Windows of the application that a component draws into (host windows),
// over X11: a host window's size, mapping it again, the state of the
// pointer's primary button, and a watch of the host's size and exposure.
//
// The component's renderer binds to the host window through SDL, which on
// X11 neither selects nor reads the events of a window it did not create: a
// resize of the host by its application stays unknown to SDL. The watch
// listens on a connection of its own and reports a new size once the user
// has released the primary button (checked every 100 ms), so that dragging
// a window edge does not make the renderer follow every step.
//
// Threads: each link has its own display connection, used under the link's
// lock; the watch runs on one thread of the link, which calls the handlers.
// The handlers must not call back into the link. X errors on the link's
// connection (a host window that was destroyed) make the calls fail
// instead of ending the process.
#pragma once

#include <functional>
#include <memory>

#include "Mediora/Platform/Messages.h"

namespace Mediora {

class THostWindowLink {
public:
  using TResizedHandler = std::function<void(int AWidth, int AHeight)>;
  using TExposedHandler = std::function<void()>;

  // Nil when no display can be reached.
  static std::unique_ptr<THostWindowLink> Create();
  // Makes X errors on another library's connection (SDL's) fail quietly
  // too, instead of ending the process: a host window that its application
  // destroys while SDL still draws into it is an error there.
  static void TolerateErrorsOn(void* ADisplay);
  // Ends the watch (waiting for its thread) and closes the connection.
  ~THostWindowLink();
  THostWindowLink(const THostWindowLink&) = delete;
  THostWindowLink& operator=(const THostWindowLink&) = delete;

  // The window's inside size; False when the window does not exist.
  bool ClientSize(HWND AWnd, int& AWidth, int& AHeight);
  // Runs AChange (a size change through SDL) and then puts the window's
  // size hints back as they were: SDL pins a foreign window's minimum and
  // maximum size to the size it sets, which would keep a top-level host
  // from being resized afterwards.
  void KeepSizeHints(HWND AWnd, const std::function<void()>& AChange);
  // The primary button of the pointer is down (X reports logical buttons:
  // a left-handed mapping is already applied).
  bool PrimaryButtonDown();

  // Watches AWnd instead of the window watched before. OnResized gets the
  // window's size at the moment it is reported, at least 100 ms after the
  // first change and only while the primary button is up; OnExposed is
  // called when the window's content was lost. False when the window does
  // not exist.
  bool Watch(HWND AWnd, TResizedHandler OnResized, TExposedHandler OnExposed);
  // Ends the watch; no handler runs after it returned.
  void Unwatch();

  struct TImpl;

private:
  explicit THostWindowLink(std::unique_ptr<TImpl> AImpl);
  std::unique_ptr<TImpl> FImpl;
};

} // namespace Mediora
