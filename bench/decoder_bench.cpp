// The decoder component decoding 1080p H.264 to pictures at its default of
// one decoding thread, against the reference tool decoding the same file
// with one thread into its null output. Each iteration runs both, so the
// ratio comes from one run; above 1 the component is the faster.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Mediora/Components/QxDecode.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"

extern char** environ;

namespace Mediora {
namespace {

// Runs a program without a shell; its exit status. Its standard error goes
// to AErr when given, everything else is thrown away.
int Run(const std::vector<std::string>& AArgv, std::string* AErr = nullptr)
{
  std::vector<char*> argv;
  for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (AErr) *AErr = err;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Twenty seconds of a moving pattern: enough pictures that the reference
// tool's start-up is a small part of its time.
std::string BenchFile()
{
  const std::string path = (std::filesystem::temp_directory_path() / "mediora_decoder_bench_1080p_20s.mp4").string();
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = path + ".part.mp4";
  if (Run({"ffmpeg", "-y", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
           "testsrc2=size=1920x1080:rate=25:duration=20", "-c:v", "libx264", "-preset",
           "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", tmp}) != 0)
    return "";
  std::filesystem::rename(tmp, path);
  return path;
}

void BM_DecoderAgainstReferenceTool(benchmark::State& state)
{
  if (!UnitsInitialized() || !QxLoader || !QxLoader->Load(CDecoderLibraries)) {
    state.SkipWithError("the media libraries do not load");
    return;
  }
  const std::string path = BenchFile();
  if (path.empty()) {
    state.SkipWithError("the system ffmpeg could not make the input");
    return;
  }
  // Both sides are timed from the opened input to the last picture: the
  // tool's own measure of its conversion (-benchmark) leaves out its
  // start-up, which is a large part of its time on a file this short. The
  // wall-clock times of the whole runs are reported beside.
  using Clock = std::chrono::steady_clock;
  Clock::duration componentTime{}, componentWall{}, referenceWall{};
  double referenceSec = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      TQxDecoder dec(nullptr);
      dec.SetTriggerEventInMainThread(false);
      if (!dec.LoadFile(path)) {
        state.SkipWithError(dec.LastErrMsg().c_str());
        return;
      }
      const auto opened = Clock::now();
      while (dec.Decode(-1)) ++pictures;
      componentTime += Clock::now() - opened;
    }
    const auto t1 = Clock::now();
    std::string err;
    if (Run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-benchmark", "-threads", "1", "-i", path, "-an", "-f",
             "null", "-"},
            &err) != 0) {
      state.SkipWithError("the reference tool failed");
      return;
    }
    const auto t2 = Clock::now();
    componentWall += t1 - t0;
    referenceWall += t2 - t1;
    const size_t at = err.find("rtime=");
    if (at == std::string::npos) {
      state.SkipWithError("the reference tool printed no benchmark line");
      return;
    }
    referenceSec += std::atof(err.c_str() + at + 6);
  }
  const double componentSec = std::chrono::duration<double>(componentTime).count();
  const double n = static_cast<double>(state.iterations());
  const double ratio = referenceSec / componentSec;
  state.counters["component_fps"] = static_cast<double>(pictures) / componentSec;
  state.counters["component_s"] = componentSec / n;
  state.counters["reference_s"] = referenceSec / n;
  state.counters["speed_ratio"] = ratio;
  state.counters["wall_ratio"] = std::chrono::duration<double>(referenceWall).count() /
                                 std::chrono::duration<double>(componentWall).count();
  std::printf("decoder speed against the reference tool (one decoding thread each): %.3fx\n", ratio);
}
BENCHMARK(BM_DecoderAgainstReferenceTool)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace Mediora
