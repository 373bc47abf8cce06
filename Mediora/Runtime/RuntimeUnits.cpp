#include "Mediora/Runtime/RuntimeUnits.h"

#include "Mediora/Platform/PlatformUnits.h"

namespace Mediora {

void QxSysUtils_Initialize();
void SDL2Stubs_Initialize();
void SDL2Stubs_Finalize();
void QxLoad_Initialize();
void QxLoad_Finalize();
void QxLogWorker_Initialize();
void QxLogWorker_Finalize();
void QxBaseComponent_Initialize();
void QxFormatRegistry_Finalize();
void QxCmdUtils_Initialize();
void QxCmdUtils_Finalize();
void QxOptCommon_Finalize();
void QxMemoryProtocol_Initialize();

namespace {

// In the order the units stand on each other: the helpers, the bindings,
// the loader, the log worker (it sets the loader's log hook, and everything
// after it may log), the components' base, then what builds on them.
const TUnitHooks kUnits[] = {
  {"QxSysUtils", &QxSysUtils_Initialize, nullptr},
  {"SDL2Stubs", &SDL2Stubs_Initialize, &SDL2Stubs_Finalize},
  {"QxLoad", &QxLoad_Initialize, &QxLoad_Finalize},
  {"QxLogWorker", &QxLogWorker_Initialize, &QxLogWorker_Finalize},
  {"QxBaseComponent", &QxBaseComponent_Initialize, nullptr},
  {"QxFormatRegistry", nullptr, &QxFormatRegistry_Finalize},
  {"QxCmdUtils", &QxCmdUtils_Initialize, &QxCmdUtils_Finalize},
  {"QxOptCommon", nullptr, &QxOptCommon_Finalize},
  {"QxMemoryProtocol", &QxMemoryProtocol_Initialize, nullptr},
};

} // namespace

const TUnitLayer RuntimeUnits = {"Runtime", &PlatformUnits, kUnits, sizeof kUnits / sizeof kUnits[0]};

MEDIORA_UNIT_LAYER(RuntimeUnits);

} // namespace Mediora
