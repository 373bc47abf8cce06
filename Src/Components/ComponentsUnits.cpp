#include "Components/ComponentsUnits.h"

#include "Engine/EngineUnits.h"

namespace Mediora {

// No component unit has start-up or shut-down work.
const TUnitLayer ComponentsUnits = {"Components", &EngineUnits, nullptr, 0};

MEDIORA_UNIT_LAYER(ComponentsUnits);

} // namespace Mediora
