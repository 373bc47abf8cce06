// Start-up and shut-down of the pack's units.
//
// A unit with start-up or shut-down work defines
//   void <Unit>_Initialize();   void <Unit>_Finalize();
// in namespace Mediora (either may be left out). One runtime object, in
// UnitRuntime.cpp, calls them in the dependency order listed there when the
// pack is loaded and in reverse order when it is unloaded, so nothing depends
// on the order of static initialisation. Process-wide state of a unit is
// therefore either constant-initialised (pointers, numbers, atomics,
// std::mutex) or created by its _Initialize.
#pragma once

namespace Mediora {

// True once every unit has started, until shut-down begins.
bool UnitsInitialized();

} // namespace Mediora
