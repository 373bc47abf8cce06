// Small helpers shared by the components and the ported code: crossing to
// the GUI thread, message windows, option strings, files, times and C-style
// strings, and loading the media libraries.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "SysCore.h"
#include "Threads.h"

namespace Mediora {

// ---- Thread and message helpers ----

// ---- Text, path and time helpers ----

// ---- Library loading ----

} // namespace Mediora
