// A stop at a random moment keeps what was read: Ctrl-C, SIGTERM, SIGHUP or
// SIGXCPU to mediora-transcode, or Stop(True) on a task, ends the reading,
// and every packet read by then still goes through its decoder, filters and
// encoder. Each round runs one of the rows below (command lines of the
// comparison suites, read at the inputs' own rate) beside threads that keep
// the cores busy, and stops it a seeded while after its headers are
// written. Then the verbose summary must show every packet read decoded and
// every frame encoded muxed, and each output must be readable, with no
// stream ending before the others by more than a frame, the input's
// reordering span and the audio encoder's delay.
//
// A few fixed seeds run for a few seconds each by default.
// MEDIORA_STRESS_SEEDS=<n> runs seeds 1..n, MEDIORA_STRESS_SEED=<n> runs that
// seed alone, MEDIORA_STRESS_SECONDS=<s> gives each seed s seconds.
// Labels: compare
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "CNumbers.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Mediora/Engine/FFmpeg.h"
#include "ProbeFixtures.h"
#include "TaskTestSupport.h"
#include "Watchdog.h"
#include "StressPlan.h"
#include "CpuLoad.h"

#ifndef MEDIORA_TRANSCODE
#define MEDIORA_TRANSCODE "mediora-transcode"
#endif

extern char** environ;

namespace Mediora {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// ---- Seeds -------------------------------------------------------------------------

using TestSupport::TStressPlan;

TStressPlan Plan() { return TestSupport::StressPlan(3, {1, 2, 3}); }

// ---- Rows ---------------------------------------------------------------------------

// 20 s of H.264 (B-frames: a picture is shown up to two frames after it is
// decoded) with 48 kHz AAC, as an encoder that holds frames back meets it;
// and 20 s of a tone beside it.
std::string Input(const std::string& key)
{
  using MediaFixtures::Make;
  if (key == "{long}")
    return Make("stop_long20.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=20", "-f", "lavfi", "-i",
                                    "sine=f=440:d=20:r=48000", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
                                    "-ac", "2"});
  if (key == "{tone}")
    return Make("stop_tone20.wav", {"-f", "lavfi", "-i", "sine=f=1000:d=20:r=48000", "-ac", "2", "-c:a", "pcm_s16le"});
  return key;
}

struct TRow {
  const char* Name;
  std::vector<std::string> Args;     // "{long}", "{tone}": the inputs; "{OUT:name}": an output
};

const TRow CRows[] = {
    {"x264_lookahead", {"-re", "-i", "{long}", "-c:v", "libx264", "-threads", "1", "-c:a", "aac", "{OUT:o.mkv}"}},
    {"x264_threads", {"-re", "-i", "{long}", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "{OUT:o.mkv}"}},
    {"mpeg4_aac_mp4", {"-re", "-i", "{long}", "-c:v", "mpeg4", "-c:a", "aac", "{OUT:o.mp4}"}},
    {"copy_video", {"-re", "-i", "{long}", "-c:v", "copy", "-c:a", "flac", "{OUT:o.mkv}"}},
    {"simple_filters", {"-re", "-i", "{long}", "-vf", "scale=160:120", "-af", "volume=0.5", "-c:v", "libx264",
                        "-threads", "1", "-c:a", "aac", "{OUT:o.mkv}"}},
    {"filter_complex_hstack", {"-re", "-i", "{long}", "-filter_complex", "[0:v]split[a][b];[a][b]hstack[v]", "-map",
                               "[v]", "-map", "0:a", "-c:v", "libx264", "-threads", "1", "-c:a", "aac",
                               "{OUT:o.mkv}"}},
    {"amix_two_inputs", {"-re", "-i", "{long}", "-re", "-i", "{tone}", "-filter_complex",
                         "[0:a][1:a]amix=inputs=2[a]", "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-threads",
                         "1", "-c:a", "aac", "{OUT:o.mkv}"}},
    {"two_outputs", {"-re", "-i", "{long}", "-c:v", "libx264", "-threads", "1", "-c:a", "aac", "{OUT:a.mkv}",
                     "-c:v", "mpeg4", "-c:a", "pcm_s16le", "{OUT:b.mkv}"}},
};

struct TExpanded {
  std::vector<std::string> Args;
  std::vector<std::string> Outputs;
};

TExpanded Expand(const TRow& row, const std::string& dir)
{
  TExpanded e;
  for (const std::string& a : row.Args) {
    if (a.rfind("{OUT:", 0) == 0) {
      e.Outputs.push_back(dir + "/" + a.substr(5, a.size() - 6));
      e.Args.push_back(e.Outputs.back());
    } else {
      e.Args.push_back(Input(a));
    }
  }
  return e;
}

// The same arguments as one command line for a task.
std::string CommandLine(const std::vector<std::string>& args)
{
  std::string line = "-y";
  for (const std::string& a : args) line += " \"" + a + "\"";
  return line;
}

// ---- What a stop leaves --------------------------------------------------------------

// The input video's reordering: a picture may be shown up to this long after
// its decoding time, where a stop ends the reading (the fixture's largest
// presentation minus decoding time). Outputs at a constant rate fill the
// pictures that the reading did not reach with copies up to there.
double ReorderSpan()
{
  static const double span = [] {
    double most = 0;
    for (const std::string& p : MediaFixtures::ProbeLines(Input("{long}"), "packet=pts_time,dts_time",
                                                          {"-select_streams", "v", "-read_intervals", "%+3"})) {
      const size_t comma = p.find(',');
      if (comma == std::string::npos || p.find("N/A") != std::string::npos) continue;
      most = std::max(most, CNumbers::Parse(p.substr(0, comma)) - CNumbers::Parse(p.substr(comma + 1)));
    }
    return most;
  }();
  return span;
}

struct TStreamEnd {
  std::string Type, Codec;
  int SampleRate = 0;
  int Packets = 0;
  double End = 0;       // of its last packet
  double Longest = 0;   // its longest packet
};

std::vector<std::string> Fields(const std::string& line)
{
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, ',');) f.push_back(x);
  return f;
}

std::vector<TStreamEnd> StreamEnds(const std::string& file)
{
  std::vector<TStreamEnd> ends;
  for (const std::string& s : MediaFixtures::ProbeLines(file, "stream=index,codec_name,codec_type,sample_rate")) {
    const std::vector<std::string> f = Fields(s);
    if (f.size() < 3) continue;
    TStreamEnd e;
    e.Codec = f[1];
    e.Type = f[2];
    if (f.size() > 3 && !f[3].empty() && f[3] != "N/A") e.SampleRate = std::atoi(f[3].c_str());
    for (const std::string& p :
         MediaFixtures::ProbeLines(file, "packet=pts_time,duration_time", {"-select_streams", f[0]})) {
      const std::vector<std::string> pf = Fields(p);
      if (pf.size() != 2 || pf[0] == "N/A" || pf[1] == "N/A") continue;
      e.Packets++;
      e.End = std::max(e.End, CNumbers::Parse(pf[0]) + CNumbers::Parse(pf[1]));
      e.Longest = std::max(e.Longest, CNumbers::Parse(pf[1]));
    }
    ends.push_back(e);
  }
  return ends;
}

std::string Describe(const std::vector<TStreamEnd>& ends)
{
  std::string text;
  for (const TStreamEnd& e : ends)
    text += e.Type + "/" + e.Codec + ": " + std::to_string(e.Packets) + " packets to " + std::to_string(e.End) +
            " s\n";
  return text;
}

// Readable, every stream with packets, and no stream ending before the
// others by more than a frame (where the reading stopped between two
// packets), the reordering span and the delay of an audio encoder that
// primes its output with a frame of silence.
void ExpectStreamsEndTogether(const std::string& file)
{
  SCOPED_TRACE(file);
  std::string log;
  ASSERT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", file}, &log), 0)
      << log;
  const std::vector<TStreamEnd> ends = StreamEnds(file);
  ASSERT_FALSE(ends.empty());
  double latest = 0, frame = 0, encoder_delay = 0;
  for (const TStreamEnd& e : ends) {
    EXPECT_GT(e.Packets, 0) << Describe(ends);
    latest = std::max(latest, e.End);
    frame = std::max(frame, e.Longest);
    if (e.Codec == "aac" && e.SampleRate > 0) encoder_delay = std::max(encoder_delay, 1024.0 / e.SampleRate);
  }
  const double allowed = frame + ReorderSpan() + encoder_delay + 0.002;
  for (const TStreamEnd& e : ends)
    EXPECT_LE(latest - e.End, allowed) << e.Type << " ends " << latest - e.End << " s early\n" << Describe(ends);
}

uint64_t Number(const std::smatch& m, int i) { return std::stoull(m[i].str()); }

// The summary of the verbose log: every packet read was decoded (an AAC
// stream's first packet only primes its decoder) and every frame an encoder
// was given reached the muxer.
void ExpectNothingLostOnTheWay(const std::string& log)
{
  static const std::regex read(
      R"(Input stream #(\d+:\d+) \((\w+)\): (\d+) packets read \(\d+ bytes\); (\d+) frames decoded)");
  static const std::regex muxed(
      R"(Output stream #(\d+:\d+) \((\w+)\): (\d+) frames encoded[^;]*; (\d+) packets muxed)");
  int inputs = 0, outputs = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), read), end; it != end; ++it, inputs++)
    EXPECT_GE(Number(*it, 4) + 1, Number(*it, 3))
        << "input stream " << (*it)[1] << " (" << (*it)[2] << "): " << (*it)[4] << " frames of " << (*it)[3]
        << " packets read";
  for (std::sregex_iterator it(log.begin(), log.end(), muxed), end; it != end; ++it, outputs++)
    EXPECT_GE(Number(*it, 4), Number(*it, 3))
        << "output stream " << (*it)[1] << " (" << (*it)[2] << "): " << (*it)[4] << " packets of " << (*it)[3]
        << " frames encoded";
  EXPECT_GT(inputs, 0) << log;
  EXPECT_GT(outputs, 0) << log;
}

// Waits until every output's header is written (its dump says "Output #").
bool WaitHeaders(const std::function<int()>& written, size_t outputs)
{
  return TestSupport::PumpUntil([&] { return written() >= static_cast<int>(outputs); }, 60s);
}

int CountDumps(const std::string& file)
{
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("Output #", 0) == 0;
  return n;
}

// Busy cores beside the runs.
struct TCpuLoad : TestSupport::TCpuLoad {
  TCpuLoad() : TestSupport::TCpuLoad(2) {}
};

// ---- Rounds ---------------------------------------------------------------------------

struct TRound {
  const TRow* Row;
  int Delay_ms;   // after every output's header
  int Sig;        // 0: Stop(True) on a task
  std::string Name;
};

TRound NextRound(std::mt19937& rng, unsigned seed, int n, bool program)
{
  static const int CSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXCPU};
  TRound r;
  // The rows in turn, from the seed's own: seed 1 begins with the first.
  r.Row = &CRows[(seed - 1 + static_cast<unsigned>(n)) % std::size(CRows)];
  r.Delay_ms = std::uniform_int_distribution<int>(0, 1500)(rng);
  r.Sig = program ? CSignals[std::uniform_int_distribution<int>(0, 3)(rng)] : 0;
  r.Name = "seed " + std::to_string(seed) + " round " + std::to_string(n) + ": " + r.Row->Name + ", " +
           (r.Sig ? sigabbrev_np(r.Sig) : "Stop(True)") + " after " + std::to_string(r.Delay_ms) + " ms";
  return r;
}

// Runs the program on the row, stops it by the signal, and gives its status
// (-1 when it did not end within a minute; it is killed then).
int RunAndSignal(const TRound& r, const TExpanded& e, const std::string& dir, std::string* log)
{
  std::vector<std::string> argv{MediaFixtures::Transcoder(MEDIORA_TRANSCODE), "-nostdin", "-hide_banner", "-y", "-v",
                                "verbose"};
  argv.insert(argv.end(), e.Args.begin(), e.Args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string err = dir + "/err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  const bool started = WaitHeaders([&] { return CountDumps(err); }, e.Outputs.size());
  EXPECT_TRUE(started) << "never began writing";
  std::this_thread::sleep_for(std::chrono::milliseconds(r.Delay_ms));
  kill(pid, r.Sig);
  int status = 0;
  const auto until = TClock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (TClock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      *log = "did not end after the stop";
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(err);
  std::ostringstream s;
  s << in.rdbuf();
  *log = s.str();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(transcode_stop_random_control, ASignalKeepsWhatWasRead)
{
  const TStressPlan plan = Plan();
  TestSupport::TWatchdog dog(std::chrono::seconds(plan.Seeds.size() * (plan.PerSeed.count() + 120) + 60));
  TCpuLoad load;
  for (unsigned seed : plan.Seeds) {
    std::mt19937 rng(seed);
    const auto until = TClock::now() + plan.PerSeed;
    for (int n = 0; n == 0 || TClock::now() < until; n++) {
      const TRound r = NextRound(rng, seed, n, true);
      SCOPED_TRACE(r.Name);
      const std::string dir = MediaFixtures::TempDir("stop_signal_" + std::to_string(seed) + "_" + std::to_string(n));
      const TExpanded e = Expand(*r.Row, dir);
      std::string log;
      const int status = RunAndSignal(r, e, dir, &log);
      ASSERT_EQ(status, 255) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
      for (const char* crash : {"Sanitizer", "runtime error:"}) EXPECT_EQ(log.find(crash), std::string::npos) << log;
      ExpectNothingLostOnTheWay(log);
      for (const std::string& out : e.Outputs) ExpectStreamsEndTogether(out);
    }
  }
}

TEST(transcode_stop_random_control, TaskStopKeepsWhatWasRead)
{
  const TStressPlan plan = Plan();
  TestSupport::TWatchdog dog(std::chrono::seconds(plan.Seeds.size() * (plan.PerSeed.count() + 120) + 60));
  TCpuLoad load;
  for (unsigned seed : plan.Seeds) {
    std::mt19937 rng(seed + 1000);
    const auto until = TClock::now() + plan.PerSeed;
    for (int n = 0; n == 0 || TClock::now() < until; n++) {
      const TRound r = NextRound(rng, seed, n, false);
      SCOPED_TRACE(r.Name);
      const std::string dir = MediaFixtures::TempDir("stop_task_" + std::to_string(seed) + "_" + std::to_string(n));
      const TExpanded e = Expand(*r.Row, dir);
      TaskTest::TPackLog log;
      auto task = std::make_unique<TCustomFFmpeg>();
      ASSERT_GE(task->ParseOptions("-v verbose " + CommandLine(e.Args)), 0) << task->LastErrMsg();
      task->StartConvert(true);
      ASSERT_TRUE(WaitHeaders([&] { return task->Fnb_output_dumped.load(); }, e.Outputs.size()))
          << "never began writing";
      std::this_thread::sleep_for(std::chrono::milliseconds(r.Delay_ms));
      task->Stop(true);
      ASSERT_TRUE(TestSupport::PumpUntil([&] { return task->Terminated(); }, 60s));
      EXPECT_FALSE(task->FatalException()) << task->FatalMessage();
      task.reset();
      std::string text;
      for (const TaskTest::TPackLog::TLine& line : log.Take()) text += line.Text + "\n";
      ExpectNothingLostOnTheWay(text);
      for (const std::string& out : e.Outputs) ExpectStreamsEndTogether(out);
    }
  }
}

} // namespace
} // namespace Mediora
