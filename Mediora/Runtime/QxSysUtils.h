// Crossing to the GUI thread and message windows, for the components and
// the ported code. The text, time and library-loading helpers have units of
// their own; this header includes them for the many users of all three.
#pragma once

#include <atomic>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Messages.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxLibLoad.h"
#include "Mediora/Runtime/QxTextUtils.h"

namespace Mediora {

// While false, MySynchronize runs methods on the calling thread: a component
// that waits on the GUI thread for its own threads switches it off meanwhile
// (and restores the former value), so those threads never wait for it.
inline std::atomic<bool> GEnabledSynchronize{true};
// Set once, when the application terminates (its terminate procedures run);
// loops and blocking reads end on it.
inline std::atomic<bool> GAppTerminated{false};

// Runs Method on the GUI thread and returns after it ran; calls it at once on
// the calling thread when that is the GUI thread or GEnabledSynchronize is
// off. An exception raised by Method is raised again in the caller.
void MySynchronize(const TThreadMethod& Method);
// Removes and dispatches the calling thread's posted, paint and sent
// messages until none is left. Input and timer messages stay queued, and so
// does WM_QUIT, for the message loop that ends on it. Always False.
bool MyProcessMessages();
// Creates a message-only window of the calling thread whose messages reach
// Method (default handling, result 0, without one). The owner destroys it
// with DeallocateHWnd.
HWND AllocMsgHWnd(const TWndMethod& Method);

} // namespace Mediora
