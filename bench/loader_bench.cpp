// Loading and binding the player's libraries, which every program that
// plays does at start-up. The first load maps the libraries and everything
// they need; later loads of the same process find them mapped and only bind
// their entry points again.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Mediora/Runtime/QxLoad.h"

namespace {

using namespace Mediora;

bool LoadPlayerSet(benchmark::State& state)
{
  if (QxLoader->Load(CPlayerLibraries)) return true;
  state.SkipWithError(QxLoader->LastErrMsg().c_str());
  return false;
}

// Must run first: it is the process's only cold load.
void BM_FirstLoadOfPlayerSet(benchmark::State& state)
{
  for (auto _ : state) {
    if (!LoadPlayerSet(state)) return;
  }
  QxLoader->Unload(CPlayerLibraries);
}
BENCHMARK(BM_FirstLoadOfPlayerSet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadPlayerSet(benchmark::State& state)
{
  for (auto _ : state) {
    if (!LoadPlayerSet(state)) return;
    state.PauseTiming();
    QxLoader->Unload(CPlayerLibraries);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadPlayerSet)->Unit(benchmark::kMillisecond);

void BM_UnloadPlayerSet(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    const bool loaded = LoadPlayerSet(state);
    state.ResumeTiming();
    if (!loaded) return;
    QxLoader->Unload(CPlayerLibraries);
  }
}
BENCHMARK(BM_UnloadPlayerSet)->Unit(benchmark::kMicrosecond);

} // namespace
