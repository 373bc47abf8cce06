// Screen capture against the reference tool's x11grab: a 1920x1080 screen
// of an Xvfb of the benchmark's own, captured at 60 fps for a few seconds
// through the pack's capture input and through x11grab, same output, in
// turn (reference, pack, reference, pack ...). Each case reports the medians
// of the per-pair ratios pack / reference of processor time (user +
// system) and wall time, and the frames, duplicates and drops each side
// reported (medians). The cursor is drawn on both sides (x11grab's default),
// the pack's border window is off (x11grab's show_region default). The
// cases:
//   null      to the null output's own encoder (no copy after the capture)
//   rawvideo  raw video to the null output
// MEDIORA_BENCH_PAIRS sets the number of pairs (default 5),
// MEDIORA_BENCH_CAPTURE_SECONDS the length of each run (default 30),
// MEDIORA_TRANSCODE names another program to measure.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PairedRuns.h"

namespace {

namespace fs = std::filesystem;
using namespace PairedRuns;

std::string Seconds()
{
  const char* s = std::getenv("MEDIORA_BENCH_CAPTURE_SECONDS");
  return s && std::atof(s) > 0 ? s : "30";
}

fs::path WorkDir()
{
  fs::path dir = fs::temp_directory_path() / "mediora_capture_bench";
  fs::create_directories(dir);
  return dir;
}

// An Xvfb of 1920x1080 at depth 24 on the first free display from :150;
// ended with the case.
class TScreen {
public:
  TScreen()
  {
    for (int n = 150; n < 250 && !FPid; ++n) {
      const std::string number = std::to_string(n), name = ":" + number;
      const std::string lock = "/tmp/.X" + number + "-lock", socket = "/tmp/.X11-unix/X" + number;
      struct stat st {};
      if (stat(lock.c_str(), &st) == 0) continue;
      FPid = Spawn({"Xvfb", name, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
      if (!FPid) return;
      for (int i = 0; i < 100 && stat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = 0;   // another server took the number meanwhile
        continue;
      }
      FDisplay = name;
    }
  }
  ~TScreen()
  {
    if (!FPid) return;
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
  }
  const std::string& Display() const { return FDisplay; }

private:
  pid_t FPid = 0;
  std::string FDisplay;
};

// One run with its standard error kept, for the last progress line.
TRunTimes RunKeepingErrors(const std::vector<std::string>& AArgv, const std::vector<std::string>& AEnv,
                           const std::string& AErrors, std::vector<std::string>& ALastLines)
{
  // The shell-free spawn throws every output away: run through sh for the
  // redirection alone, with no word of the command line left to it.
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>\"$0\"", AErrors};
  argv.insert(argv.end(), AArgv.begin(), AArgv.end());
  TRunTimes t = Run(argv, AEnv);
  std::ifstream in(AErrors);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = all.rfind("frame=");
  ALastLines.push_back(at == std::string::npos ? "" : all.substr(at));
  return t;
}

// A figure of the progress line ("dup=12"): 0 when it is not there.
double Figure(const std::string& ALine, const std::string& AName)
{
  const size_t at = ALine.find(AName + "=");
  return at == std::string::npos ? 0 : std::atof(ALine.c_str() + at + AName.size() + 1);
}

double MedianFigure(const std::vector<std::string>& ALines, const std::string& AName)
{
  std::vector<double> v;
  for (const std::string& l : ALines) v.push_back(Figure(l, AName));
  return v.empty() ? 0 : Median(v);
}

void MeasureCase(benchmark::State& state, const char* ACase, const std::vector<std::string>& AOutput)
{
  TScreen screen;
  if (screen.Display().empty()) {
    state.SkipWithError("no Xvfb could be started");
    return;
  }
  // This process's environment on the benchmark's display.
  std::vector<std::string> env{"DISPLAY=" + screen.Display()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
  const std::string size = "1920x1080", rate = "60", seconds = Seconds();
  std::vector<std::string> ref{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-stats", "-y",
                               "-f", "x11grab", "-framerate", rate, "-video_size", size, "-i", screen.Display(),
                               "-t", seconds};
  std::vector<std::string> pack{PackProgram(), "-nostdin", "-hide_banner", "-loglevel", "info", "-stats", "-y",
                                "-f", "gdicapture", "-framerate", rate, "-video_size", size, "-capture_flags",
                                "cursor", "-i", "video=", "-t", seconds};
  ref.insert(ref.end(), AOutput.begin(), AOutput.end());
  pack.insert(pack.end(), AOutput.begin(), AOutput.end());
  const std::string refErr = (WorkDir() / "reference.txt").string(), packErr = (WorkDir() / "pack.txt").string();
  std::vector<std::string> refLines, packLines;

  TPairs pairs;
  for (auto _ : state)
    pairs = RunPairsOf([&] { return RunKeepingErrors(ref, env, refErr, refLines); },
                       [&] { return RunKeepingErrors(pack, env, packErr, packLines); });
  if (!pairs.Ok) {
    state.SkipWithError("a program failed on the command line");
    return;
  }
  // The first pair only warmed up.
  refLines.erase(refLines.begin());
  packLines.erase(packLines.begin());
  const double refCpu = Median(pairs.Ref, &TRunTimes::Cpu), packCpu = Median(pairs.Pack, &TRunTimes::Cpu);
  state.counters["cpu_ratio_median"] = Median(pairs.CpuRatio);
  state.counters["wall_ratio_median"] = Median(pairs.WallRatio);
  state.counters["reference_cpu_s"] = refCpu;
  state.counters["pack_cpu_s"] = packCpu;
  state.counters["reference_frames"] = MedianFigure(refLines, "frame");
  state.counters["pack_frames"] = MedianFigure(packLines, "frame");
  state.counters["reference_dup"] = MedianFigure(refLines, "dup");
  state.counters["pack_dup"] = MedianFigure(packLines, "dup");
  state.counters["reference_drop"] = MedianFigure(refLines, "drop");
  state.counters["pack_drop"] = MedianFigure(packLines, "drop");
  state.counters["pairs"] = static_cast<double>(pairs.CpuRatio.size());
  state.counters["load_average"] = pairs.Load;
  std::printf("%s: pack / reference over %zu pairs of %s s, medians: cpu %.3f (reference %.2f s, pack %.2f s), "
              "wall %.3f; frames %.0f / %.0f, dup %.0f / %.0f, drop %.0f / %.0f; load %.1f\n",
              ACase, pairs.CpuRatio.size(), seconds.c_str(), Median(pairs.CpuRatio), refCpu, packCpu,
              Median(pairs.WallRatio), MedianFigure(packLines, "frame"), MedianFigure(refLines, "frame"),
              MedianFigure(packLines, "dup"), MedianFigure(refLines, "dup"), MedianFigure(packLines, "drop"),
              MedianFigure(refLines, "drop"), pairs.Load);
}

// Both sides on the 60 fps grid, so that duplicates and drops are counted.
void BM_CaptureToNull(benchmark::State& state)
{
  MeasureCase(state, "capture null", {"-fps_mode", "cfr", "-f", "null", "-"});
}

void BM_CaptureToRawVideo(benchmark::State& state)
{
  MeasureCase(state, "capture rawvideo", {"-fps_mode", "cfr", "-c:v", "rawvideo", "-f", "null", "-"});
}

} // namespace

BENCHMARK(BM_CaptureToNull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptureToRawVideo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
