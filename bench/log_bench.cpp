// The log worker: lines per second from 1 and 8 threads (the pack's Log and
// the libraries' callback), and what a line below the level costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"

using namespace Mediora;

namespace {

class TCounter : public TObject {
public:
  void OnLog(TObject*, TThreadID, TLogLevel, const std::string&) { Delivered.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> Delivered{0};
};

TCounter GCounter;

void LibLog(void* ctx, int level, const char* fmt, ...)
{
  va_list vl;
  va_start(vl, fmt);
  LogCallback(ctx, level, fmt, vl);
  va_end(vl);
}

// Asynchronous delivery to a handler that only counts; no repeats folded,
// all prefixes on.
void Prepare()
{
  TQxLogWorker* w = QxLogger();
  w->SetSynchronous(false);
  w->SetTriggerEventInMainThread(false);
  w->SetLogFlags(2);
  w->SetLogLevel(llInfo);
  w->SetOnLog(TLogEvent(&GCounter, &TCounter::OnLog));
}

// Lines the delivery thread handed to OnLog while the benchmark ran, per
// second (thread 0 measures it for all threads).
void CountDelivered(benchmark::State& state, int64_t before)
{
  if (state.thread_index() == 0)
    state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(GCounter.Delivered.load() - before), benchmark::Counter::kIsRate);
}

void BM_PackLine(benchmark::State& state)
{
  if (state.thread_index() == 0) Prepare();
  int64_t before = GCounter.Delivered.load();
  int i = 0;
  for (auto _ : state) QxLogger()->Log(nullptr, llInfo, "bench line %d of the pack", {++i});
  state.SetItemsProcessed(state.iterations());
  CountDelivered(state, before);
}
BENCHMARK(BM_PackLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_LibraryLine(benchmark::State& state)
{
  if (state.thread_index() == 0) Prepare();
  int64_t before = GCounter.Delivered.load();
  int i = 0;
  for (auto _ : state) LibLog(nullptr, AV_LOG_INFO, "bench line %d of the %s\n", ++i, "library");
  state.SetItemsProcessed(state.iterations());
  CountDelivered(state, before);
}
BENCHMARK(BM_LibraryLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_LibraryLineInPieces(benchmark::State& state)
{
  if (state.thread_index() == 0) Prepare();
  int i = 0;
  for (auto _ : state) {
    LibLog(nullptr, AV_LOG_INFO, "frame=%5d ", ++i);
    LibLog(nullptr, AV_LOG_INFO, "fps=%.1f ", 25.0);
    LibLog(nullptr, AV_LOG_INFO, "q=%d\n", 3);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryLineInPieces)->Threads(1)->Threads(8)->UseRealTime();

// Below the level: the callback returns before it locks or formats.
void BM_LibraryCallbackBelowLevel(benchmark::State& state)
{
  Prepare();
  for (auto _ : state) LibLog(nullptr, AV_LOG_DEBUG, "never formatted %d %s\n", 1, "x");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryCallbackBelowLevel);

// The same through the library itself, whose level follows the worker's.
void BM_AVLogBelowLevel(benchmark::State& state)
{
  if (!QxLoader || !QxLoader->Load(avUtil)) {
    state.SkipWithError("avutil could not be loaded");
    return;
  }
  Prepare();
  for (auto _ : state) Mediora::Bound::av_log(nullptr, AV_LOG_DEBUG, "never formatted %d %s\n", 1, "x");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AVLogBelowLevel);

void BM_PackLineBelowLevel(benchmark::State& state)
{
  Prepare();
  int i = 0;
  for (auto _ : state) QxLogger()->Log(nullptr, llDebug, "never formatted %d", {++i});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackLineBelowLevel);

} // namespace
