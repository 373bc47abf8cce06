// Throughput of the circular buffer with one producer and one consumer thread.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "Mediora/Runtime/CircularBuffer.h"

using namespace Mediora;

namespace {

// Moves 256 MB per iteration in chunks of the given size through a ring of
// 1 MB that may not grow.
void BM_CircularBufferProducerConsumer(benchmark::State& state)
{
  const int chunk = static_cast<int>(state.range(0));
  constexpr int64_t kBytes = 256ll * 1024 * 1024;
  std::vector<uint8_t> in(static_cast<size_t>(chunk), 0x5A), out(static_cast<size_t>(chunk));
  for (auto _ : state) {
    TCircularBuffer ring(1 << 20);
    ring.SetAutoGrow(false);
    std::thread producer([&] {
      for (int64_t sent = 0; sent < kBytes; sent += chunk)
        if (ring.Write(in.data(), chunk) != chunk) break;
      ring.EndWriting();
    });
    int64_t received = 0;
    for (int r; (r = ring.Read(out.data(), chunk)) > 0;) received += r;
    producer.join();
    if (received != kBytes) state.SkipWithError("bytes lost");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

} // namespace

BENCHMARK(BM_CircularBufferProducerConsumer)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(262144)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
