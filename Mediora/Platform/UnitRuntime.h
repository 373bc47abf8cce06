// Start-up and shut-down of the pack's units.
//
// A unit with start-up or shut-down work defines
//   void <Unit>_Initialize();   void <Unit>_Finalize();
// in namespace Mediora (either may be left out), and its layer's unit table,
// <Layer>/<Layer>Units.cpp, names those hooks in the layer's dependency
// order. The table names the hooks themselves, so a misspelt or missing hook
// fails the link; the build also fails when a hook is defined but left out
// of its table. Each table names the layer it stands on.
//
// One runtime object, in UnitRuntime.cpp, finds the tables of every layer
// linked in (each puts its address into one linker section), orders the
// layers bottom first by what they stand on, and calls the initialise hooks
// in that order when the pack is loaded and the finalise hooks in reverse
// order when it is unloaded. The tables are constant data, so nothing depends
// on the order of static initialisation. Process-wide state of a unit is
// therefore either constant-initialised (pointers, numbers, atomics,
// std::mutex) or created by its _Initialize.
#pragma once

#include <cstddef>

namespace Mediora {

// True once every unit has started, until shut-down begins.
bool UnitsInitialized();

struct TUnitHooks {
  const char* Name;
  void (*Initialize)();   // may be nil
  void (*Finalize)();     // may be nil
};

struct TUnitLayer {
  const char* Name;
  const TUnitLayer* Lower;   // nil for the lowest layer only
  const TUnitHooks* Units;   // in dependency order
  size_t Count;
};

} // namespace Mediora

// Hands a layer's table to the runtime object: MEDIORA_UNIT_LAYER(RuntimeUnits);
// at namespace scope, once, in the layer's table file. The section's name
// is a C identifier, so the linker brackets it with __start_ and __stop_.
#define MEDIORA_UNIT_LAYER(ATable)                                                                   \
  __attribute__((used, retain, section("mediora_unit_layers"))) const ::Mediora::TUnitLayer* const \
      ATable##Entry = &ATable
