/*
 * Hands each picture over to the GUI thread by parking it in FBitmap and FPTS, which Paint reads
 * inside the synchronized call; FClosed, once set, ends all further painting.
 */
#include "Mediora/Engine/QxPreviewer.h"

#include "Mediora/Platform/ToolWindow.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxSysUtils.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {

TPreviewer::TPreviewer() = default;

TPreviewer::~TPreviewer()
{
  if (!FForm) return;
  try {
    // If the hand-over throws, the window is freed on the current thread, so that the exception
    // does not leave the destructor.
    MySynchronize([this] { FForm.reset(); });
  } catch (...) {
    FForm.reset();
  }
}

bool TPreviewer::PaintFrame(TBitmap* ABitmap, int /*AFrameNumber*/, int64_t APTS)
{
  if (FClosed.load()) return false;
  FBitmap = ABitmap;
  FPTS = APTS;
  MySynchronize([this] { Paint(); });
  FBitmap = nullptr;
  return !FClosed.load();
}

void TPreviewer::Paint()
{
  if (FClosed.load()) return;
  // A close request is noticed here, when the next picture arrives, so Closed() can still be false
  // for a while after the user's click.
  if (FForm && FForm->CloseRequested()) {
    FClosed.store(true);
    return;
  }
  if (!FForm) {
    CreateForm();
    if (!FForm) return;
    FForm->Show();
  }
  FForm->SetCaption(DurationToStr(FPTS));
  if (FBitmap) FForm->Draw(*FBitmap, 0, 0);
}

void TPreviewer::CreateForm()
{
  std::string error;
  const int width = FBitmap ? FBitmap->Width() : 0;
  const int height = FBitmap ? FBitmap->Height() : 0;
  FForm = TToolWindow::Create(width, height, error);
  if (FForm) return;
  // Without a window the preview cannot go on; it ends as if the user had
  // closed it.
  if (TQxLogWorker* logger = QxLogger()) logger->Log(this, llError, "Cannot create the preview window: " + error);
  FClosed.store(true);
}

} // namespace Mediora
