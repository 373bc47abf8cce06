#include "Mediora/Platform/PlatformUnits.h"

namespace Mediora {

void Platform_Initialize();
void Platform_Finalize();

namespace {

// The GUI thread, the floating-point word and the message queues.
const TUnitHooks kUnits[] = {
  {"Platform", &Platform_Initialize, &Platform_Finalize},
};

} // namespace

const TUnitLayer PlatformUnits = {"Platform", nullptr, kUnits, sizeof kUnits / sizeof kUnits[0]};

MEDIORA_UNIT_LAYER(PlatformUnits);

} // namespace Mediora
