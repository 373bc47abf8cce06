// N tasks in one encoder started at once (Start(N)) against N processes of
// the reference tool at once, on the same command line, run in turn
// (processes, one process, processes ...). Each case reports the medians of
// the per-pair ratios one process / N processes of wall time, processor time
// (user + system) and context switches; below 1 the one process is the
// better. The cases:
//   tasks/N   a 4 s 640x360 H.264 + AAC clip to x264 veryfast + AAC, N at once
//   short50   50 jobs of a 1 s clip of the same kind, all at once
// The inputs are made once with the reference tool in the temporary
// directory. MEDIORA_BENCH_PAIRS sets the number of pairs (default 5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PairedRuns.h"

namespace {

namespace fs = std::filesystem;
using namespace PairedRuns;

std::string RunnerProgram()
{
  if (const char* p = std::getenv("MEDIORA_BENCH_TASKS")) return p;
#ifdef MEDIORA_BENCH_TASKS
  return MEDIORA_BENCH_TASKS;
#else
  return "mediora-bench-tasks";
#endif
}

fs::path WorkDir()
{
  fs::path dir = fs::temp_directory_path() / "mediora_tasks_bench";
  fs::create_directories(dir);
  return dir;
}

// A 640x360 H.264 + AAC clip of ASeconds, made unless it is there already;
// empty when that failed.
std::string Clip(int ASeconds)
{
  const std::string name = "clip_640x360_" + std::to_string(ASeconds) + "s.mp4";
  const fs::path path = WorkDir() / name, part = WorkDir() / ("part_" + name);
  if (fs::exists(path)) return path.string();
  const std::string d = std::to_string(ASeconds);
  if (!Run({"ffmpeg", "-y", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
            "testsrc2=size=640x360:rate=30:duration=" + d, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=" + d, "-ac", "2", "-c:v", "libx264", "-preset", "veryfast",
            "-c:a", "aac", part.string()})
           .Ok)
    return "";
  fs::rename(part, path);
  return path.string();
}

// One task's command line; "{i}" in the output's name stands for its index.
std::vector<std::string> TaskArgs(const std::string& AInput)
{
  return {"-loglevel", "error", "-y", "-i", AInput, "-c:v", "libx264", "-preset",
          "veryfast", "-c:a", "aac", (WorkDir() / "out_{i}.mp4").string()};
}

std::vector<std::vector<std::string>> Processes(int ACount, const std::vector<std::string>& AArgs)
{
  std::vector<std::vector<std::string>> all;
  for (int i = 0; i < ACount; i++) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner"};
    for (std::string a : AArgs) {
      const size_t at = a.find("{i}");
      if (at != std::string::npos) a.replace(at, 3, std::to_string(i));
      argv.push_back(a);
    }
    all.push_back(argv);
  }
  return all;
}

void MeasureTasks(benchmark::State& state, const std::string& ACase, int ACount, const std::string& AInput)
{
  if (AInput.empty()) {
    state.SkipWithError("the reference tool could not make the input");
    return;
  }
  const std::vector<std::string> args = TaskArgs(AInput);
  const auto processes = Processes(ACount, args);
  std::vector<std::string> runner{RunnerProgram(), std::to_string(ACount)};
  runner.insert(runner.end(), args.begin(), args.end());

  TPairs pairs;
  for (auto _ : state) pairs = RunPairsOf([&] { return RunAll(processes); }, [&] { return Run(runner); });
  for (int i = 0; i < ACount; i++) {
    std::error_code ec;
    fs::remove(WorkDir() / ("out_" + std::to_string(i) + ".mp4"), ec);
  }
  if (!pairs.Ok) {
    state.SkipWithError("a task or a process failed");
    return;
  }
  const double refWall = Median(pairs.Ref, &TRunTimes::Wall), packWall = Median(pairs.Pack, &TRunTimes::Wall);
  const double refCpu = Median(pairs.Ref, &TRunTimes::Cpu), packCpu = Median(pairs.Pack, &TRunTimes::Cpu);
  state.counters["wall_ratio_median"] = Median(pairs.WallRatio);
  state.counters["cpu_ratio_median"] = Median(pairs.CpuRatio);
  state.counters["switch_ratio_median"] = Median(pairs.SwitchRatio);
  state.counters["pairs"] = static_cast<double>(pairs.WallRatio.size());
  state.counters["load_average"] = pairs.Load;
  std::printf("%s: one process / %d processes over %zu pairs, medians: wall %.3f, cpu %.3f, switches %.3f "
              "(processes %.3f s, %.2f processors busy; one process %.3f s, %.2f busy; load %.1f)\n",
              ACase.c_str(), ACount, pairs.WallRatio.size(), Median(pairs.WallRatio), Median(pairs.CpuRatio),
              Median(pairs.SwitchRatio), refWall, refCpu / refWall, packWall, packCpu / packWall, pairs.Load);
}

void BM_TasksAtOnce(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  MeasureTasks(state, "tasks/" + std::to_string(n), n, Clip(4));
}

void BM_ShortJobs(benchmark::State& state) { MeasureTasks(state, "short50", 50, Clip(1)); }

} // namespace

BENCHMARK(BM_TasksAtOnce)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ShortJobs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
