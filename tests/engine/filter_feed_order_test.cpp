// A graph with several inputs gives the same output on every run: what it
// makes depends on its inputs and options, never on which input's frames
// reached the filter thread first. So does an output whose end depends on
// where its streams stand against each other (-shortest with a padded
// stream that never ends, a file size limit). Each command line runs repeatedly through
// mediora-transcode, a few runs at once beside threads that keep the cores
// busy, and every run's output file must be the same, byte for byte. Audio
// goes into Matroska as PCM, whose blocks keep the graph's framing.
//
// MEDIORA_REPEAT_RUNS sets the runs per line: 4 by default, which keeps
// the suite short, 10 for the longer check.
// Labels: compare
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MediaFixtures.h"
#include "CNumbers.h"
#include "ProbeFixtures.h"
#include "Watchdog.h"
#include "CpuLoad.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef MEDIORA_TRANSCODE
#define MEDIORA_TRANSCODE "mediora-transcode"
#endif

struct TRow {
  const char* Name;
  std::vector<std::string> Args;   // "{a}" ... the inputs below; the output goes last
  const char* Output;              // its file name (the extension picks the format)
  bool EndTogether = false;        // -shortest: the audio ends within one of its frames of the video
};

// Audio of other rates and lengths, and video with sound.
std::string Input(const std::string& key)
{
  using MediaFixtures::Make;
  if (key == "{a}")   // 3 s, 48 kHz, AAC
    return Make("feed_a.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "2",
                               "-c:a", "aac"});
  if (key == "{b}")   // 5 s, 44.1 kHz, flac
    return Make("feed_b.flac", {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=5", "-ac", "2"});
  if (key == "{v1}")
    return Make("feed_v1.nut", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100:duration=3", "-ac", "2", "-c:v", "ffv1", "-c:a",
                                "flac"});
  if (key == "{v2}")
    return Make("feed_v2.nut", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", "-c:v", "ffv1", "-c:a",
                                "flac"});
  if (key == "{v3}")   // 3 s of H.264 alone
    return Make("feed_v3.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-c:v", "libx264"});
  if (key == "{m}")    // 1.7 s of 8 kHz MP3
    return Make("feed_m.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1.7", "-c:a",
                               "libmp3lame"});
  if (key == "{long}")   // 10 s of H.264 and AAC
    return Make("feed_long.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-ac", "2", "-c:v",
                                  "libx264", "-preset", "veryfast", "-c:a", "aac"});
  return key;
}

const std::vector<std::string> CExact{"-fflags", "+bitexact", "-flags", "+bitexact"};

const TRow CRows[] = {
    {"amix_longest", {"-i", "{a}", "-i", "{b}", "-filter_complex", "amix=inputs=2:duration=longest", "-c:a",
                      "pcm_s16le"}, "out.wav"},
    {"amix_first_input_ahead", {"-i", "{v1}", "-re", "-i", "{v2}", "-filter_complex", "[0:a][1:a]amix=inputs=2[a]",
                                "-map", "[a]", "-c:a", "flac"}, "out.flac"},
    {"amerge", {"-i", "{a}", "-i", "{b}", "-filter_complex", "amerge=inputs=2", "-c:a", "pcm_s16le"}, "out.mkv"},
    {"sidechaincompress", {"-i", "{b}", "-i", "{a}", "-filter_complex",
                           "[1:a]aresample=44100[s];[0:a][s]sidechaincompress", "-c:a", "pcm_s16le"}, "out.mkv"},
    {"sidechaingate", {"-i", "{a}", "-i", "{b}", "-filter_complex", "[1:a]aresample=48000[s];[0:a][s]sidechaingate",
                       "-c:a", "pcm_s16le"}, "out.mkv"},
    {"overlay", {"-i", "{v1}", "-i", "{v2}", "-filter_complex", "[1:v]scale=160:120[s];[0:v][s]overlay=20:20",
                 "-an", "-c:v", "ffv1"}, "out.mkv"},
    {"hstack", {"-i", "{v1}", "-i", "{v2}", "-filter_complex", "[0:v][1:v]hstack=shortest=1", "-an", "-c:v", "ffv1"},
     "out.mkv"},
    {"xfade", {"-i", "{v1}", "-i", "{v2}", "-filter_complex", "[0:v][1:v]xfade=duration=1:offset=1.5", "-an", "-c:v",
               "ffv1"}, "out.mkv"},
    {"concat_av", {"-i", "{v1}", "-i", "{v2}", "-filter_complex",
                   "[0:v][0:a][1:v][1:a]concat=n=2:v=1:a=1[v][a]", "-map", "[v]", "-map", "[a]", "-c:v", "ffv1",
                   "-c:a", "flac"}, "out.mkv"},
    // Padded audio that would never end, cut where the video ends; in
    // PCM (frames as apad makes them) and in AAC (cut into the encoder's
    // frames).
    {"shortest_apad_pcm", {"-i", "{v3}", "-i", "{m}", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-af", "apad",
                           "-c:a", "pcm_s16le", "-shortest"}, "out.mkv", true},
    {"shortest_apad_aac", {"-i", "{v1}", "-af", "apad", "-c:v", "ffv1", "-c:a", "aac", "-shortest"}, "out.mkv", true},
    {"shortest_apad_option", {"-i", "{v3}", "-i", "{m}", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-apad",
                              "packet_size=256", "-c:a", "pcm_s16le", "-shortest"}, "out.mkv", true},
    // The packet that reaches the size limit ends the output.
    {"file_size_limit", {"-i", "{long}", "-c:v", "libx264", "-c:a", "aac", "-fs", "200k"}, "out.mkv"},
    {"file_size_limit_mp4", {"-i", "{long}", "-c:v", "libx264", "-c:a", "aac", "-fs", "300k"}, "out.mp4"},
};

void PrintTo(const TRow& r, std::ostream* os) { *os << r.Name; }

int RunsPerRow()
{
  const char* env = std::getenv("MEDIORA_REPEAT_RUNS");
  const int n = env ? std::atoi(env) : 0;
  return n > 1 ? n : 4;
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Busy cores beside the runs.
struct TCpuLoad : TestSupport::TCpuLoad {
  TCpuLoad() : TestSupport::TCpuLoad(4) {}
};

// The end of each stream's last packet and the longest packet's duration,
// in seconds.
struct TStreamEnd {
  double End = 0, Longest = 0;
};

TStreamEnd StreamEnd(const std::string& file, const char* type)
{
  TStreamEnd e;
  for (const std::string& p :
       MediaFixtures::ProbeLines(file, "packet=pts_time,duration_time", {"-select_streams", type})) {
    const size_t comma = p.find(',');
    if (comma == std::string::npos || p.compare(0, 3, "N/A") == 0 || p.compare(comma + 1, 3, "N/A") == 0) continue;
    const double pts = CNumbers::Parse(p.substr(0, comma)), duration = CNumbers::Parse(p.substr(comma + 1));
    e.End = std::max(e.End, pts + duration);
    e.Longest = std::max(e.Longest, duration);
  }
  return e;
}

void ExpectEndsTogether(const std::string& file)
{
  const TStreamEnd video = StreamEnd(file, "v"), audio = StreamEnd(file, "a");
  EXPECT_GT(video.End, 1.0) << file;
  EXPECT_NEAR(audio.End, video.End, audio.Longest + 0.001) << "audio packets up to " << audio.Longest << " s long";
}

class FeedOrder : public ::testing::TestWithParam<TRow> {};

TEST_P(FeedOrder, EveryRunGivesTheSameOutput)
{
  TestSupport::TWatchdog dog(600s);
  const TRow& row = GetParam();
  std::vector<std::string> args{"timeout", "-k", "5", "120", MediaFixtures::Transcoder(MEDIORA_TRANSCODE),
                                "-nostdin", "-hide_banner", "-v", "error", "-y"};
  for (const std::string& a : row.Args) args.push_back(Input(a));
  args.insert(args.end(), CExact.begin(), CExact.end());
  const std::string root = MediaFixtures::TempDir(std::string("feed_") + row.Name);

  const int runs = RunsPerRow();
  constexpr int CAtOnce = 3;
  std::vector<std::string> outputs(runs), logs(runs);
  std::vector<int> status(runs, -1);
  {
    TCpuLoad load;
    for (int first = 0; first < runs; first += CAtOnce) {
      std::vector<std::thread> batch;
      for (int i = first; i < std::min(runs, first + CAtOnce); i++)
        batch.emplace_back([&, i] {
          outputs[i] = root + "/" + std::to_string(i) + "_" + row.Output;
          std::vector<std::string> argv = args;
          argv.push_back(outputs[i]);
          status[i] = MediaFixtures::Run(argv, &logs[i]);
        });
      for (std::thread& t : batch) t.join();
    }
  }
  std::map<std::string, std::vector<int>> by_content;
  for (int i = 0; i < runs; i++) {
    ASSERT_EQ(status[i], 0) << "run " << i << ":\n" << logs[i];
    by_content[ReadAll(outputs[i])].push_back(i);
  }
  std::string groups;
  for (const auto& [content, which] : by_content) {
    groups += std::to_string(content.size()) + " bytes in runs";
    for (int i : which) groups += " " + std::to_string(i);
    groups += "\n";
  }
  EXPECT_EQ(by_content.size(), 1u) << groups;
  if (row.EndTogether) ExpectEndsTogether(outputs[0]);
}

INSTANTIATE_TEST_SUITE_P(Lines, FeedOrder, ::testing::ValuesIn(CRows),
                         [](const ::testing::TestParamInfo<TRow>& info) { return std::string(info.param.Name); });

} // namespace
