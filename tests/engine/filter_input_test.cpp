// Filter graphs fed by real inputs: the source chains (buffer sources,
// automatic rotation, trims from -ss/-t), simple and complex graphs with
// several inputs and outputs, reconfiguration when a stream changes its
// parameters, and inputs that end before any frame. Frames are compared
// with the reference tool's on the same command.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FilterTestSupport.h"

namespace Mediora {
namespace {

using EngineTest::TLogCapture;
using FilterTest::EncOptions;
using FilterTest::TRig;

class FilterInput : public ::testing::Test {
public:
  static void SetUpTestSuite() { FilterTest::LoadLibraries(); }
};

std::string Dir()
{
  static const std::string dir = MediaFixtures::TempDir("filter_input");
  return dir;
}

std::string Video()
{
  return MediaFixtures::Make("filter_input_video.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                                        "-c:v", "mpeg4", "-q:v", "2"});
}

std::string AudioA()
{
  return MediaFixtures::Make("filter_input_a.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                                    "-c:a", "pcm_s16le"});
}

std::string AudioB()
{
  return MediaFixtures::Make("filter_input_b.wav",
                             {"-f", "lavfi", "-i", "sine=frequency=660:duration=1.5:sample_rate=48000", "-ac", "2",
                              "-c:a", "pcm_s16le"});
}

// A copy of Video() whose track header carries a display matrix (16.16 and
// 2.30 fixed point, as the container stores it).
std::string Rotated(const std::string& name, const std::vector<int32_t>& matrix)
{
  const std::string path = Dir() + "/" + name + ".mp4";
  std::ifstream in(Video(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t tkhd = data.find("tkhd");
  EXPECT_NE(tkhd, std::string::npos);
  // Type, version and flags, four times, eight reserved bytes, four shorts.
  const size_t at = tkhd + 44;
  for (size_t i = 0; i < 9; i++) {
    const uint32_t v = static_cast<uint32_t>(matrix[i]);
    for (int b = 0; b < 4; b++) data[at + 4 * i + b] = static_cast<char>(v >> (24 - 8 * b));
  }
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

constexpr int32_t ONE = 0x10000, W = 0x40000000;

// The reference tool's frames of the same command, as checksums.
std::vector<FilterTest::TRefFrame> Reference(const std::vector<std::string>& args)
{
  return FilterTest::RunReference(args, MediaFixtures::TempDir("filter_input_ref")).frames;
}

void ExpectSameFrames(const std::vector<FilterTest::TFrameRec>& ours, const std::vector<FilterTest::TRefFrame>& ref,
                      int stream = 0)
{
  std::vector<FilterTest::TRefFrame> want;
  for (const auto& f : ref)
    if (f.stream == stream) want.push_back(f);
  ASSERT_EQ(ours.size(), want.size());
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_EQ(ours[i].pts, want[i].pts) << "frame " << i;
    EXPECT_EQ(ours[i].crc, want[i].crc) << "frame " << i;
  }
}

// ---- Source chains ------------------------------------------------------------------------

struct TSourceCase {
  const char* name;
  std::string (*input)();
  std::vector<std::string> input_args;  // the reference's options before -i
  std::function<void(TOptionsContext&)> options;
  const char* desc;
  const char* chain;
};

void PrintTo(const TSourceCase& c, std::ostream* os) { *os << c.name; }

class FilterSourceChain : public FilterInput, public ::testing::WithParamInterface<TSourceCase> {};

const TSourceCase kSourceCases[] = {
    {"Plain", Video, {}, nullptr, "null",
     "graph -1 input from stream 0:0(buffer),Parsed_null_0(null),out_#0:0(buffersink)"},
    {"Rotated90", [] { return Rotated("rot90", {0, ONE, 0, -ONE, 0, 0, 0, 0, W}); }, {}, nullptr, "null",
     "graph -1 input from stream 0:0(buffer),transpose(transpose),Parsed_null_0(null),"
     "out_#0:0(buffersink)"},
    {"Rotated180", [] { return Rotated("rot180", {-ONE, 0, 0, 0, -ONE, 0, 0, 0, W}); }, {}, nullptr, "null",
     "graph -1 input from stream 0:0(buffer),hflip(hflip),vflip(vflip),Parsed_null_0(null),"
     "out_#0:0(buffersink)"},
    {"Rotated270", [] { return Rotated("rot270", {0, -ONE, 0, ONE, 0, 0, 0, 0, W}); }, {}, nullptr, "null",
     "graph -1 input from stream 0:0(buffer),transpose(transpose),Parsed_null_0(null),"
     "out_#0:0(buffersink)"},
    {"Flipped", [] { return Rotated("hflip", {-ONE, 0, 0, 0, ONE, 0, 0, 0, W}); }, {}, nullptr, "null",
     "graph -1 input from stream 0:0(buffer),hflip(hflip),Parsed_null_0(null),"
     "out_#0:0(buffersink)"},
    {"Scaled", Video, {}, nullptr, "scale=48:32",
     "graph -1 input from stream 0:0(buffer),Parsed_scale_0(scale),out_#0:0(buffersink)"},
    {"TrimmedBySeekAndDuration", Video, {"-ss", "0.4", "-t", "0.4"},
     [](TOptionsContext& o) {
       o.start_time = 400000;
       o.recording_time = 400000;
     },
     "null", "graph -1 input from stream 0:0(buffer),trim_in_0:0(trim),Parsed_null_0(null),out_#0:0(buffersink)"},
    {"Resampled", AudioA, {}, nullptr, "aresample=22050",
     "graph_-1_in_0:0(abuffer),Parsed_aresample_0(aresample),"
     "format_out_#0:0(aformat),out_#0:0(abuffersink)"},
};

TEST_P(FilterSourceChain, StartsWithTheChainTheStreamNeedsAndMatchesTheReferenceTool)
{
  const TSourceCase& c = GetParam();
  const std::string input = c.input();
  TRig rig;
  ASSERT_EQ(rig.Input(input, c.options), 0);
  PInputStream ist = rig.Stream(0, 0);
  const AVMediaType type = ist->par->codec_type;
  TOutputFilterOptions o = EncOptions(type);
  static const int s16[] = {AV_SAMPLE_FMT_S16, -1};
  if (type == AVMEDIA_TYPE_AUDIO) o.formats = s16;
  if (type == AVMEDIA_TYPE_VIDEO) o.vsync_method = VSYNC_PASSTHROUGH;
  ASSERT_EQ(rig.Simple(ist, c.desc, 0, o), 0);
  FilterTest::InspectAtOpen(rig.encs[0], rig.simple[0]);
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.encs[0].chain, c.chain) << rig.encs[0].dump;

  std::vector<std::string> args = c.input_args;
  args.insert(args.end(), {"-i", input, type == AVMEDIA_TYPE_VIDEO ? "-vf" : "-af", c.desc});
  if (type == AVMEDIA_TYPE_VIDEO)
    args.insert(args.end(), {"-fps_mode", "passthrough", "-c:v", "rawvideo"});
  else
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
  ExpectSameFrames(rig.encs[0].Frames(), Reference(args));
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterSourceChain, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Mediora
