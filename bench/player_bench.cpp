// The player against the reference tool: 20 s of 720p H.264 + AAC played to
// its end into a window of the X display (DISPLAY; xvfb-run gives one), by
// the Debian `ffplay` (-autoexit -x 1280 -y 720) and by the pack's player,
// in turn (reference, pack, reference, pack ...) so that a drift of the
// machine's speed hits both alike. It reports the median of the per-pair
// ratios pack / reference of processor time (user + system) and of wall
// time; below 1 the pack is the cheaper.
//
// Both run as child processes with the same environment; SDL_AUDIODRIVER is
// "dummy" unless it is set already. The pack's side is this program again,
// started as `bench_player --play FILE`. The input is made once with the
// reference tool in the temporary directory. MEDIORA_BENCH_PAIRS sets the
// number of pairs (default 5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Player/QxPlay.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "PairedRuns.h"

namespace {

namespace fs = std::filesystem;
using namespace PairedRuns;

// The environment of both players: this one's, with the audio driver
// chosen when it is not.
std::vector<std::string> ChildEnvironment()
{
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (!std::getenv("SDL_AUDIODRIVER")) env.emplace_back("SDL_AUDIODRIVER=dummy");
  return env;
}

std::string Input()
{
  const fs::path dir = fs::temp_directory_path() / "mediora_player_bench";
  fs::create_directories(dir);
  const fs::path path = dir / "play_720p_20s.mp4";
  if (fs::exists(path)) return path.string();
  const fs::path part = dir / "part_play_720p_20s.mp4";
  const TRunTimes made =
      Run({"ffmpeg", "-y", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=20",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset",
           "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", part.string()},
          ChildEnvironment());
  if (!made.Ok) return "";
  fs::rename(part, path);
  return path.string();
}

std::string SelfPath()
{
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void BM_Play720pInWindow(benchmark::State& state)
{
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run it under xvfb-run)");
    return;
  }
  const std::string in = Input();
  if (in.empty()) {
    state.SkipWithError("the reference tool could not make the input");
    return;
  }
  const std::vector<std::string> env = ChildEnvironment();
  const std::vector<std::string> ref{"ffplay", "-hide_banner", "-loglevel", "error", "-autoexit",
                                     "-x", "1280", "-y", "720", in};
  const std::vector<std::string> pack{SelfPath(), "--play", in};

  TPairs pairs;
  for (auto _ : state) pairs = RunPairs(ref, pack, env);
  if (!pairs.Ok) {
    state.SkipWithError("a player failed to play the input");
    return;
  }
  const double refCpu = Median(pairs.Ref, &TRunTimes::Cpu), packCpu = Median(pairs.Pack, &TRunTimes::Cpu);
  state.counters["cpu_ratio_median"] = Median(pairs.CpuRatio);
  state.counters["wall_ratio_median"] = Median(pairs.WallRatio);
  state.counters["reference_cpu_s"] = refCpu;
  state.counters["pack_cpu_s"] = packCpu;
  state.counters["pairs"] = static_cast<double>(pairs.CpuRatio.size());
  state.counters["load_average"] = pairs.Load;
  std::printf("play: pack / reference over %zu pairs, medians: cpu %.3f, wall %.3f (reference %.2f cpu-s, pack %.2f "
              "cpu-s, load %.1f)\n",
              pairs.CpuRatio.size(), Median(pairs.CpuRatio), Median(pairs.WallRatio), refCpu, packCpu, pairs.Load);
}

// The pack's side: plays the file into a window of the player's own, as
// large as the reference's, until the player stops at the input's end.
int PlayToTheEnd(const char* AFileName)
{
  using namespace Mediora;
  TQxBaseComponent::DisableFPUExceptions();
  TQxPlayer player(nullptr);
  if (!player.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", player.LastErrMsg().c_str());
    return 1;
  }
  player.SetTriggerEventInMainThread(false);
  player.SetUseWindowsMessages(false);
  player.SetRepeatType(TRepeatType::rtStop);
  std::atomic<bool> stopped{false};
  player.SetOnState(TPlayStateEvent([&](TObject*, TPlayState AState) {
    if (AState == TPlayState::psStop) stopped = true;
  }));
  if (!player.Open(AFileName, 0, "-x 1280 -y 720")) {
    std::fprintf(stderr, "%s\n", player.LastErrMsg().c_str());
    return 1;
  }
  while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  player.SetOnState({});
  player.Stop(true);
  return 0;
}

} // namespace

BENCHMARK(BM_Play720pInWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--play") == 0) return PlayToTheEnd(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
