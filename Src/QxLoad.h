// The process-wide loader of the media libraries and the process-wide log
// worker.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "SysCore.h"
#include "Threads.h"

namespace Mediora {

// ---- Library loader ----

// ---- Log worker ----

} // namespace Mediora
