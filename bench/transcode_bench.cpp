// The transcoding program against the reference tool on the same command
// lines, run in turn (reference, pack, reference, pack ...) so that a drift
// of the machine's speed hits both alike. Each case reports the medians of
// the per-pair ratios pack / reference, of wall time and of processor time
// (user + system); below 1 the pack is the faster. The cases:
//   remux   a ~100 MB stream copy, H.264 1080p + AAC in MP4 to Matroska
//   decode  1080p H.264 decoded to the null output
//   tiny    838,000 one-sample audio frames (apad) beside raw video, to framecrc
//   empty   one generated 320x240 frame to the null output: the start-up
//   copy2s  a 2 s 320x240 H.264 + AAC stream copy, MP4 to Matroska
//   audio   120 s of FLAC re-encoded to AAC 192k: cheap frames, the hand-over
//   x264t1  10 s of 720p H.264 re-encoded by x264 on one thread
// The inputs are made once with the reference tool in the temporary
// directory. MEDIORA_BENCH_PAIRS sets the number of pairs (default 5);
// MEDIORA_TRANSCODE names another program to measure.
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

fs::path WorkDir()
{
  fs::path dir = fs::temp_directory_path() / "mediora_transcode_bench";
  fs::create_directories(dir);
  return dir;
}

// Makes an input with the reference tool unless it is there already; empty
// when that failed.
std::string Input(const char* AName, const std::vector<std::string>& AMakeArgs)
{
  const fs::path path = WorkDir() / AName;
  if (fs::exists(path)) return path.string();
  const fs::path part = WorkDir() / (std::string("part_") + AName);
  std::vector<std::string> argv{"ffmpeg", "-y", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), AMakeArgs.begin(), AMakeArgs.end());
  argv.push_back(part.string());
  if (!Run(argv).Ok) return "";
  fs::rename(part, path);
  return path.string();
}

// Runs the pairs of one case; AArgs is the command line after the program,
// with "OUT" for the output file.
void MeasureCase(benchmark::State& state, const char* ACase, const std::string& AInput, std::vector<std::string> AArgs,
              const char* AOutName)
{
  if (AInput.empty()) {
    state.SkipWithError("the reference tool could not make the input");
    return;
  }
  const std::string out = (WorkDir() / AOutName).string();
  for (std::string& a : AArgs) {
    if (a == "IN") a = AInput;
    if (a == "OUT") a = out;
  }
  auto line = [&](const std::string& prog) {
    std::vector<std::string> argv{prog, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return argv;
  };
  const std::vector<std::string> ref = line("ffmpeg"), pack = line(PackProgram());

  TPairs pairs;
  for (auto _ : state) pairs = RunPairs(ref, pack);
  std::error_code ec;
  fs::remove(out, ec);
  if (!pairs.Ok) {
    state.SkipWithError("a program failed on the command line");
    return;
  }
  const double refWall = Median(pairs.Ref, &TRunTimes::Wall), packWall = Median(pairs.Pack, &TRunTimes::Wall);
  state.counters["wall_ratio_median"] = Median(pairs.WallRatio);
  state.counters["cpu_ratio_median"] = Median(pairs.CpuRatio);
  state.counters["reference_wall_s"] = refWall;
  state.counters["pack_wall_s"] = packWall;
  state.counters["pairs"] = static_cast<double>(pairs.WallRatio.size());
  state.counters["load_average"] = pairs.Load;
  std::printf("%s: pack / reference over %zu pairs, medians: wall %.3f, cpu %.3f (reference %.3f s, pack %.3f s)\n",
              ACase, pairs.WallRatio.size(), Median(pairs.WallRatio), Median(pairs.CpuRatio), refWall, packWall);
}

void BM_RemuxMp4ToMkv(benchmark::State& state)
{
  const std::string in = Input("remux_1080p_40s.mp4",
                               {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=40", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=40", "-c:v", "libx264", "-preset",
                                "ultrafast", "-b:v", "20M", "-c:a", "aac", "-b:a", "128k"});
  MeasureCase(state, "remux", in, {"-i", "IN", "-c", "copy", "OUT"}, "remux_out.mkv");
}

void BM_Decode1080pToNull(benchmark::State& state)
{
  const std::string in =
      Input("decode_1080p_20s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=20", "-c:v",
                                     "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"});
  MeasureCase(state, "decode", in, {"-i", "IN", "-f", "null", "-"}, "decode_unused");
}

// 19 s of small raw video beside 1 s of audio that apad pads, one sample a
// frame, up to the video's end.
void BM_TinyAudioFrames(benchmark::State& state)
{
  const std::string in = Input(
      "tiny_frames.nut", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=19", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "rawvideo", "-c:a", "pcm_s16le"});
  MeasureCase(state, "tiny", in,
           {"-i", "IN", "-af", "apad=packet_size=1", "-shortest", "-c:v", "rawvideo", "-c:a", "pcm_s16le", "-f",
            "framecrc", "OUT"},
           "tiny_out.crc");
}

// Start-up and end of a job that does next to nothing.
void BM_EmptyJob(benchmark::State& state)
{
  MeasureCase(state, "empty", "lavfi", {"-f", "lavfi", "-i", "nullsrc=s=320x240:d=0.04", "-f", "null", "-"},
              "empty_unused");
}

void BM_StreamCopy2s(benchmark::State& state)
{
  const std::string in = Input("copy_2s.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f",
                                               "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-c:a", "aac"});
  MeasureCase(state, "copy2s", in, {"-i", "IN", "-c", "copy", "OUT"}, "copy_2s_out.mkv");
}

// Audio only: every frame is cheap, so the stages' hand-over shows.
void BM_AudioReencode(benchmark::State& state)
{
  const std::string in =
      Input("audio_120s.flac",
            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=120", "-ac", "2", "-c:a", "flac"});
  MeasureCase(state, "audio", in, {"-i", "IN", "-c:a", "aac", "-b:a", "192k", "OUT"}, "audio_out.m4a");
}

void BM_X264OneThread(benchmark::State& state)
{
  const std::string in = Input("x264_720p_10s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10",
                                                     "-c:v", "libx264", "-preset", "veryfast"});
  MeasureCase(state, "x264t1", in, {"-i", "IN", "-c:v", "libx264", "-preset", "veryfast", "-threads", "1", "OUT"},
              "x264_out.mp4");
}

} // namespace

BENCHMARK(BM_EmptyJob)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StreamCopy2s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RemuxMp4ToMkv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Decode1080pToNull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TinyAudioFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AudioReencode)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_X264OneThread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
