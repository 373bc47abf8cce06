// A small tool window of the layer on the X display: it stays above other
// windows, starts centred on the screen, is moved by a click and drag
// anywhere inside, shows a caption and a picture, and records the user's
// request to close it instead of closing. Without a display no window can
// be made.
//
// Threads: each window has its own display connection and one thread of the
// layer that serves its events (repainting, dragging, the close request).
// The other calls may come from any thread; they and the event thread take
// the window's lock around every use of the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mediora/Platform/Graphics.h"

namespace Mediora {

class TToolWindow {
public:
  // A hidden window whose client area is AWidth x AHeight; nil with the
  // reason in AError when none can be made.
  static std::unique_ptr<TToolWindow> Create(int AWidth, int AHeight, std::string& AError);
  ~TToolWindow();
  TToolWindow(const TToolWindow&) = delete;
  TToolWindow& operator=(const TToolWindow&) = delete;

  void Show();
  // UTF-8.
  void SetCaption(const std::string& ACaption);
  // Draws the bitmap with its top left corner at (X, Y) of the client area
  // (what lies outside is cut off) and keeps the client area's picture for
  // repainting.
  void Draw(const TBitmap& ABitmap, int X, int Y);
  // The user asked to close the window.
  bool CloseRequested() const;
  // The X window id.
  uintptr_t Handle() const;
  int ClientWidth() const;
  int ClientHeight() const;

  struct TImpl;

private:
  explicit TToolWindow(std::unique_ptr<TImpl> AImpl);
  std::unique_ptr<TImpl> FImpl;
};

} // namespace Mediora
