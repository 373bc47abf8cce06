#include "Mediora/Design/DesignUnits.h"

#include "Mediora/Player/PlayerUnits.h"

namespace Mediora {

// The design-time registration has no start-up or shut-down work.
const TUnitLayer DesignUnits = {"Design", &PlayerUnits, nullptr, 0};

MEDIORA_UNIT_LAYER(DesignUnits);

} // namespace Mediora
