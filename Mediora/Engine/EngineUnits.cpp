#include "Mediora/Engine/EngineUnits.h"

#include "Mediora/Runtime/RuntimeUnits.h"

namespace Mediora {

// No unit of the engine has start-up or shut-down work.
const TUnitLayer EngineUnits = {"Engine", &RuntimeUnits, nullptr, 0};

MEDIORA_UNIT_LAYER(EngineUnits);

} // namespace Mediora
