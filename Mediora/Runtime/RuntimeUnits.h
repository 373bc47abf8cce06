// The table of the Runtime layer's units with start-up or shut-down work
// (see Platform/UnitRuntime.h).
#pragma once

#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {

extern const TUnitLayer RuntimeUnits;

} // namespace Mediora
