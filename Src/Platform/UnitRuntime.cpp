/*
 * Runs the start-up and shut-down hooks of a fixed list of units from the constructor and
 * destructor of one static object. The list macro is expanded twice, once to declare each hook and
 * once to build a table row from its name and addresses, so a unit that defines neither hook still
 * links and leaves null pointers in its row. A flag is true only between the two walks over the
 * table.
 */
#include "Platform/UnitRuntime.h"

#include <cstdio>
#include <exception>

// Every unit's hooks are weak: a unit without start-up work defines none.
#define MEDIORA_UNITS(X) \
  X(Platform)            \
  X(QxSysUtils)          \
  X(QxUTF8)              \
  X(QxCRTStubs)          \
  X(AVUtilStubs)         \
  X(SwScaleStubs)        \
  X(SwResampleStubs)     \
  X(AVCodecStubs)        \
  X(AVFormatStubs)       \
  X(AVFilterStubs)       \
  X(AVDeviceStubs)       \
  X(SDL2Stubs)           \
  X(SoundTouchStubs)     \
  X(QxLoad)              \
  X(QxBaseComponent)     \
  X(QxLog)               \
  X(QxUtils)             \
  X(QxCmdUtils)          \
  X(QxOptCommon)         \
  X(CircularBuffer)      \
  X(QxMemoryProtocol)    \
  X(QxFormatConvert)     \
  X(w32pthreads)         \
  X(FFmpegHeader)        \
  X(QxThreadQueue)       \
  X(QxSyncQueue)         \
  X(FFmpegSched)         \
  X(FFmpegHW)            \
  X(FFmpegDemux)         \
  X(FFmpegDec)           \
  X(FFmpegFilter)        \
  X(FFmpegEnc)           \
  X(FFmpegMux)           \
  X(FFmpegMuxInit)       \
  X(FFmpegOpt)           \
  X(QxWavePlay)          \
  X(QxPreviewer)         \
  X(FFmpeg)              \
  X(QxEncode)            \
  X(QxDecode)            \
  X(QxJoin)              \
  X(QxMemoryAccess)      \
  X(QxFrameInput)        \
  X(QxPacketInput)       \
  X(QxWaveInput)         \
  X(QxFrameOutput)       \
  X(QxWaveOutput)        \
  X(QxGDICapture)        \
  X(QxFrameEffects)      \
  X(QxDXUtils)           \
  X(QxBasePlay)          \
  X(QxPlay)              \
  X(NembraReg)

namespace Mediora {

#define MEDIORA_DECLARE_UNIT(U)                         \
  __attribute__((weak)) void U##_Initialize();          \
  __attribute__((weak)) void U##_Finalize();
MEDIORA_UNITS(MEDIORA_DECLARE_UNIT)
#undef MEDIORA_DECLARE_UNIT

namespace {

struct TUnitEntry {
  const char* Name;
  void (*Initialize)();
  void (*Finalize)();
};

const TUnitEntry kUnits[] = {
#define MEDIORA_UNIT_ENTRY(U) {#U, &U##_Initialize, &U##_Finalize},
  MEDIORA_UNITS(MEDIORA_UNIT_ENTRY)
#undef MEDIORA_UNIT_ENTRY
};

bool GInitialized = false;

// A throwing hook does not stop the walk: its failure goes to stderr with the unit's name and the
// next unit still gets its turn.
void Run(const TUnitEntry& unit, void (*step)(), const char* what)
{
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Mediora: %s of unit %s failed: %s\n", what, unit.Name, e.what());
  } catch (...) {
    std::fprintf(stderr, "Mediora: %s of unit %s failed\n", what, unit.Name);
  }
}

struct TUnitRuntime {
  TUnitRuntime()
  {
    for (const auto& unit : kUnits) Run(unit, unit.Initialize, "initialization");
    GInitialized = true;
  }
  ~TUnitRuntime()
  {
    // Cleared before the first finalizer runs, so units going down already see false.
    GInitialized = false;
    // The test comes before the decrement, so the unsigned index does not wrap: three rows are
    // visited as 2, 1, 0.
    for (size_t i = sizeof kUnits / sizeof kUnits[0]; i-- > 0;) Run(kUnits[i], kUnits[i].Finalize, "finalization");
  }
};

TUnitRuntime GUnitRuntime;

} // namespace

bool UnitsInitialized() { return GInitialized; }

} // namespace Mediora
