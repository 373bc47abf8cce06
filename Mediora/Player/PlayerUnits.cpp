// The Player layer's entry in the unit table: no threads or locks of its
// own.
#include "Mediora/Player/PlayerUnits.h"

#include "Mediora/Components/ComponentsUnits.h"

namespace Mediora {

void QxBasePlay_Initialize();
void QxBasePlay_Finalize();

namespace {

// The player list and its lock; at the end, the SDL event thread and the
// audio devices still closing.
const TUnitHooks kUnits[] = {
  {"QxBasePlay", &QxBasePlay_Initialize, &QxBasePlay_Finalize},
};

} // namespace

const TUnitLayer PlayerUnits = {"Player", &ComponentsUnits, kUnits, sizeof kUnits / sizeof kUnits[0]};

MEDIORA_UNIT_LAYER(PlayerUnits);

} // namespace Mediora
