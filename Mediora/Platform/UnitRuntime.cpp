#include "Mediora/Platform/UnitRuntime.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

// The linker brackets the section that the layers' tables are put into.
extern "C" {
extern const Mediora::TUnitLayer* const __start_mediora_unit_layers[] __attribute__((visibility("hidden")));
extern const Mediora::TUnitLayer* const __stop_mediora_unit_layers[] __attribute__((visibility("hidden")));
}

namespace Mediora {

// Both flags have external linkage so that a program holding the pack's
// objects and also linking libMediora.so starts the units once: both copies
// of the runtime object then share the program's flags.
bool GUnitRuntimeStarted = false;
bool GUnitsInitialized = false;

namespace {

bool GOwner = false;   // this copy of the runtime object started the units

[[noreturn]] void Fail(const char* what, const char* layer)
{
  std::fprintf(stderr, "Mediora: the unit tables are broken: %s (layer %s)\n", what, layer);
  std::abort();
}

// How many layers stand below ALayer, or -1 when its chain does not end.
int Depth(const TUnitLayer* ALayer, size_t ALayerCount)
{
  int depth = 0;
  for (const TUnitLayer* below = ALayer->Lower; below; below = below->Lower)
    if (static_cast<size_t>(++depth) > ALayerCount) return -1;
  return depth;
}

// The layers linked in, bottom first: exactly one layer at each depth, and
// every layer a table stands on linked in too.
std::vector<const TUnitLayer*> OrderedLayers()
{
  const size_t count = static_cast<size_t>(__stop_mediora_unit_layers - __start_mediora_unit_layers);
  std::vector<const TUnitLayer*> ordered(count, nullptr);
  for (const TUnitLayer* const* p = __start_mediora_unit_layers; p != __stop_mediora_unit_layers; ++p) {
    const int depth = Depth(*p, count);
    if (depth < 0 || static_cast<size_t>(depth) >= count)
      Fail("a layer stands on a layer that is not linked in", (*p)->Name);
    if (ordered[depth]) Fail("two layers stand on the same layer", (*p)->Name);
    ordered[depth] = *p;
  }
  return ordered;
}

void Run(const TUnitHooks& unit, void (*step)(), const char* what)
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
  std::vector<const TUnitLayer*> Layers;

  TUnitRuntime()
  {
    if (GUnitRuntimeStarted) return;
    GUnitRuntimeStarted = true;
    GOwner = true;
    Layers = OrderedLayers();
    for (const TUnitLayer* layer : Layers)
      for (size_t i = 0; i < layer->Count; ++i) Run(layer->Units[i], layer->Units[i].Initialize, "initialization");
    GUnitsInitialized = true;
  }
  ~TUnitRuntime()
  {
    if (!GOwner) return;
    GUnitsInitialized = false;
    for (size_t l = Layers.size(); l-- > 0;)
      for (size_t i = Layers[l]->Count; i-- > 0;)
        Run(Layers[l]->Units[i], Layers[l]->Units[i].Finalize, "finalization");
  }
};

TUnitRuntime GUnitRuntime;

} // namespace

bool UnitsInitialized() { return GUnitsInitialized; }

} // namespace Mediora
