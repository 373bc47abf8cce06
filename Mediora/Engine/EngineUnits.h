// The table of the Engine layer's units with start-up or shut-down work
// (see Platform/UnitRuntime.h).
#pragma once

#include "Mediora/Platform/UnitRuntime.h"

namespace Mediora {

extern const TUnitLayer EngineUnits;

} // namespace Mediora
