#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {

void MySynchronize(const TThreadMethod& Method)
{
  if (GEnabledSynchronize.load() && !IsMainThread()) Synchronize(Method);
  else if (Method) Method();
}

bool MyProcessMessages()
{
  // WM_QUIT is of its own kind and so stays queued: taking it out here
  // would lose the application's request to end its message loop.
  ProcessMessages(QS_POSTMESSAGE | QS_PAINT | QS_SENDMESSAGE);
  return false;
}

HWND AllocMsgHWnd(const TWndMethod& Method) { return AllocateHWnd(Method); }

void QxSysUtils_Initialize()
{
  AddTerminateProc([] {
    GAppTerminated.store(true);
    return true;
  });
}

} // namespace Mediora
