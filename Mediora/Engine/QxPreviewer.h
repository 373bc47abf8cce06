// The preview window of a task: a small tool window that stays on top,
// shows each picture handed to it at its top left and the picture's time as
// its caption, and can be dragged by a click anywhere inside. The window is
// made on the first picture, with that picture's size, and is touched only
// on the GUI thread. When the user closes it, the previewer reports so and
// paints nothing more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Mediora/Platform/Graphics.h"
#include "Mediora/Platform/SysCore.h"

namespace Mediora {

class TToolWindow;

class TPreviewer : public TObject {
public:
  TPreviewer();
  // Frees the window on the GUI thread.
  ~TPreviewer() override;
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // Paints the bitmap (not kept beyond the call) on the GUI thread, making
  // the window first when there is none. False once the user has closed
  // the window (or no window can be made: no display), True otherwise. The
  // caption shows APTS; the frame number is not shown.
  bool PaintFrame(TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  bool Closed() const { return FClosed.load(); }

private:
  void Paint();      // GUI thread
  void CreateForm(); // GUI thread

  std::unique_ptr<TToolWindow> FForm;
  std::atomic<bool> FClosed{false};
  TBitmap* FBitmap = nullptr;   // during a paint only
  int64_t FPTS = 0;
};

} // namespace Mediora
