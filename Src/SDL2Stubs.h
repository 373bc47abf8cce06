// SDL2 entry points, bound at run time, and the process-wide SDL loader.
#pragma once

#include <cstdint>
#include <string>

#include "SysCore.h"

namespace Mediora {

// ---- Binding ----

// ---- SDL loader ----

} // namespace Mediora
