// X errors of the layer's own requests.
//
// Xlib reports a failed request to one handler for the whole process, while
// the thread that made the request waits for the reply. The layer installs
// a handler of its own while any of its connections is open (or once it
// traps another library's): an error on a connection of the layer is kept
// for the thread that made the request (so a call fails with the error's
// text instead of the process ending); any other error goes on to the
// handler that was installed before. When the last connection closes, that
// handler is put back, unless the application has installed another one
// since.
//
// A server that goes away (it ended, or its connection broke) ends the
// process in Xlib's own handlers. The layer's own connections survive it:
// the I/O error is kept as the connection's, and the threads using it end
// their work as they do for a window that is gone. Xlib's locks are left in
// a state in which a request from another thread never returns, so the
// layer makes none on a lost connection (DisplayLost first). Other
// connections keep the handlers they had.
#pragma once

#include <string>

// Xlib's connection, without the macros of its header.
typedef struct _XDisplay Display;

namespace Mediora {

// A connection to the default display whose errors are trapped; nil when no
// display can be reached.
Display* OpenTrappedDisplay();
// Closes it; errors of what it still had under way are trapped as well. A
// lost one only has its socket closed: Xlib could not free it without
// taking its locks.
void CloseTrappedDisplay(Display* ADisplay);
// True once the server of a connection OpenTrappedDisplay opened went away.
bool DisplayLost(Display* ADisplay);
// Traps the errors on a connection another library opened, too, for as long
// as the process runs (that library may close it without telling).
void TrapErrorsOn(Display* ADisplay);

// Clears the calling thread's error before a request; Check makes a round
// trip and gives the first error that came in between (0: none).
class TXErrorTrap {
public:
  explicit TXErrorTrap(Display* ADisplay);
  int Check();
  // The server's text of the error trapped, or "X error <ACode>" when none
  // was.
  static std::string Text(int ACode);

private:
  Display* FDisplay;
};

} // namespace Mediora
