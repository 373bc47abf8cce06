#include "Mediora/Components/ComponentsUnits.h"

#include "Mediora/Engine/EngineUnits.h"

namespace Mediora {

void QxEncode_Finalize();

namespace {

// The encoder's shut-down waits for the tasks it still frees.
const TUnitHooks kUnits[] = {
  {"QxEncode", nullptr, &QxEncode_Finalize},
};

} // namespace

const TUnitLayer ComponentsUnits = {"Components", &EngineUnits, kUnits, sizeof kUnits / sizeof kUnits[0]};

MEDIORA_UNIT_LAYER(ComponentsUnits);

} // namespace Mediora
