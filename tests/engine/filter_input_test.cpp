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
using namespace Mediora::Bound;
namespace {

using EngineTest::TLogCapture;
using FilterTest::EncOptions;
using FilterTest::TRig;

// gtest runs SetUpTestSuite once per suite, and the parameterised suite derived from this fixture
// inherits it, so LoadLibraries is called once for each of the two suites.
class FilterInput : public ::testing::Test {
public:
  static void SetUpTestSuite() { FilterTest::LoadLibraries(); }
};

std::string Dir()
{
  // The function-local static makes TempDir run on the first call only, so later callers get the
  // same path back.
  static const std::string dir = MediaFixtures::TempDir("filter_input");
  return dir;
}

std::string Video()
{
  // One second at 25 frames per second gives 25 pictures of 96x64. Tests below rely on that count,
  // on the 40 ms spacing and on the size, so changing these arguments means changing their
  // expectations.
  return MediaFixtures::Make("filter_input_video.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                                        "-c:v", "mpeg4", "-q:v", "2"});
}

std::string AudioA()
{
  return MediaFixtures::Make(
      "filter_input_a.wav",
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-c:a", "pcm_s16le"});
}

std::string AudioB()
{
  // Differs from AudioA in rate, channel count and length (1.5 s against 1 s), so mixing the two
  // also makes the graph reconcile formats and outlive one input.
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
  // The match lands on the box type, not on the size before it, so offsets count from the type. In
  // a version 0 box the matrix follows 4 bytes of type, 4 of version and flags, 20 of times, track
  // id and duration, 8 reserved and 8 of shorts: 44 in all.
  const size_t tkhd = data.find("tkhd");
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_NE(tkhd, std::string::npos);
  // Type, version and flags, four times, eight reserved bytes, four shorts.
  const size_t at = tkhd + 44;
  for (size_t i = 0; i < 9; i++) {
    // Going through uint32_t makes the shifts below work on the two's complement bits of negative
    // entries.
    const uint32_t v = static_cast<uint32_t>(matrix[i]);
    // Writes each entry big-endian, top byte first: ONE becomes 00 01 00 00 and -ONE becomes FF FF
    // 00 00. Bytes are overwritten in place, so the file length and the offsets stored elsewhere
    // in the container stay valid.
    for (int b = 0; b < 4; b++) data[at + 4 * i + b] = static_cast<char>(v >> (24 - 8 * b));
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed out.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Both constants stand for 1.0: ONE with 16 fractional bits, W with 30 as the matrix's last entry
// uses them.
constexpr int32_t ONE = 0x10000, W = 0x40000000;

// The reference tool's frames of the same command, as checksums.
std::vector<FilterTest::TRefFrame> Reference(const std::vector<std::string>& args)
{
  return FilterTest::RunReference(args, MediaFixtures::TempDir("filter_input_ref")).frames;
}

// Compares count, timestamps and checksums in order. The fatal assertion inside leaves only this
// helper, so a caller carries on after a mismatch in length.
void ExpectSameFrames(const std::vector<FilterTest::TFrameRec>& ours, const std::vector<FilterTest::TRefFrame>& ref,
                      int stream = 0)
{
  std::vector<FilterTest::TRefFrame> want;
  for (const auto& f : ref)
    if (f.stream == stream) want.push_back(f);
  // Both timestamp sequences are gathered up front so that a length mismatch prints them whole and
  // shows where a frame went missing.
  std::string seq = "ours:";
  // Audio frames print their sample count; a frame with nb_samples of 0 is taken for a picture and
  // prints its width, as in "3/96".
  for (const auto& f : ours)
    seq += " " + std::to_string(f.pts) + "/" + std::to_string(f.nb_samples ? f.nb_samples : f.width);
  seq += "\nreference:";
  for (const auto& f : want) seq += " " + std::to_string(f.pts);
  // Must be fatal: the loop below indexes both vectors with one counter.
  ASSERT_EQ(ours.size(), want.size()) << seq;
  for (size_t i = 0; i < ours.size(); i++) {
    EXPECT_EQ(ours[i].pts, want[i].pts) << "frame " << i;
    EXPECT_EQ(ours[i].crc, want[i].crc) << "frame " << i;
  }
}

// ---- Source chains ------------------------------------------------------------------------

struct TSourceCase {
  const char* name;
  // A function rather than a path, so the media is made when the test runs and not during static
  // initialisation of the table. Lambdas without captures convert to this pointer type.
  std::string (*input)();
  std::vector<std::string> input_args;  // the reference's options before -i
  // Our side's equivalent of input_args, applied to the input's options; null when the case needs
  // none. The two have to describe the same settings or the frame comparison fails.
  std::function<void(TOptionsContext&)> options;
  const char* desc;
  // The expected filters from source to sink, each as name(filter). Filter arguments are not part
  // of it.
  const char* chain;
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TSourceCase& c, std::ostream* os) { *os << c.name; }

class FilterSourceChain : public FilterInput, public ::testing::WithParamInterface<TSourceCase> {};

// Rotated90 and Rotated270 expect the same chain text, since it names transpose without its
// direction. A wrong direction is caught by the checksums instead. A half turn needs no transpose
// and becomes hflip followed by vflip.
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
       // These fields count microseconds: 400000 equals the 0.4 s given to the reference in
       // input_args.
       o.start_time = 400000;
       o.recording_time = 400000;
     },
     "null", "graph -1 input from stream 0:0(buffer),trim_in_0:0(trim),Parsed_null_0(null),out_#0:0(buffersink)"},
    {"Resampled", AudioA, {}, nullptr, "aresample=22050",
     "graph_-1_in_0:0(abuffer),Parsed_aresample_0(aresample),"
     "format_out_#0:0(aformat),out_#0:0(abuffersink)"},
};

// Runs one table row through a simple graph, checks the filters it was built from, then builds the
// equivalent command line and compares frames. The stream's media type selects the output options
// and the matching flags.
TEST_P(FilterSourceChain, StartsWithTheChainTheStreamNeedsAndMatchesTheReferenceTool)
{
  const TSourceCase& c = GetParam();
  const std::string input = c.input();
  TRig rig;
  ASSERT_EQ(rig.Input(input, c.options), 0);
  PInputStream ist = rig.Stream(0, 0);
  const AVMediaType type = ist->par->codec_type;
  TOutputFilterOptions o = EncOptions(type);
  // The list ends with -1. It is static because the options take a pointer to it, so the array has
  // to outlive this scope's setup.
  static const int s16[] = {AV_SAMPLE_FMT_S16, -1};
  if (type == AVMEDIA_TYPE_AUDIO) o.formats = s16;
  // Passthrough keeps frames from being duplicated or dropped to fit a rate, and pairs with
  // "-fps_mode passthrough" in the reference command.
  if (type == AVMEDIA_TYPE_VIDEO) o.vsync_method = VSYNC_PASSTHROUGH;
  ASSERT_EQ(rig.Simple(ist, c.desc, 0, o), 0);
  // Has to come before Run: the chain and dump checked afterwards are recorded while the graph is
  // running.
  FilterTest::InspectAtOpen(rig.encs[0], rig.simple[0]);
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.encs[0].chain, c.chain) << rig.encs[0].dump;

  // Input options apply to the next -i, so they go first and the filter and codec options follow
  // the input.
  std::vector<std::string> args = c.input_args;
  args.insert(args.end(), {"-i", input, type == AVMEDIA_TYPE_VIDEO ? "-vf" : "-af", c.desc});
  if (type == AVMEDIA_TYPE_VIDEO)
    args.insert(args.end(), {"-fps_mode", "passthrough", "-c:v", "rawvideo"});
  else
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
  ExpectSameFrames(rig.encs[0].Frames(), Reference(args));
}

// The case name becomes part of the test name, so gtest requires it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FilterSourceChain, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Mediora

namespace Mediora {
namespace {

// ---- Complex graphs with real inputs -----------------------------------------------------

TEST_F(FilterInput, TwoInputsAndTwoOutputsMatchTheReferenceTool)
{
  const std::string desc = "[0:v]split[a][b];[a][1:v]overlay=10:10[o1];[b]scale=48:32[o2]";
  const std::string rotated = Rotated("overlay_rot90", {0, ONE, 0, -ONE, 0, 0, 0, 0, W});
  TRig rig(2);
  ASSERT_EQ(rig.Input(Video()), 0);
  ASSERT_EQ(rig.Input(rotated), 0);
  ASSERT_EQ(rig.Complex(desc), 0);
  PFilterGraph fg = rig.Graph(0);
  ASSERT_EQ(fg->nb_outputs, 2);
  // As "-map [o1] -map [o2]" binds them: o1 to the first stream.
  for (int i = 0; i < 2; i++) {
    // The order of the graph's outputs is not assumed. The label decides: "o1" goes to encoder 0
    // and "#0:0", the other one to encoder 1 and "#0:1".
    const int enc = std::string(reinterpret_cast<char*>(fg->outputs[i]->linklabel)) == "o1" ? 0 : 1;
    TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO, enc ? "#0:1" : "#0:0");
    o.vsync_method = VSYNC_PASSTHROUGH;
    FilterTest::InspectAtOpen(rig.encs[enc], fg, i);
    ASSERT_EQ(rig.BindEnc(fg, i, enc, o), 0);
  }
  // The capture starts before the bindings are finalised, because that call writes the two
  // messages checked below, and at verbose level so that they are let through.
  TLogCapture log(AV_LOG_VERBOSE);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  EXPECT_TRUE(log.Has("FilterGraph", "Binding input with label '0:v' to input stream 0:0\n"));
  EXPECT_TRUE(log.Has("FilterGraph", "Binding input with label '1:v' to input stream 1:0\n"));
  ASSERT_EQ(rig.Run(), 0);

  // The overlaid input keeps its own source chain, rotation included.
  EXPECT_NE(rig.encs[0].dump.find("(transpose)"), std::string::npos) << rig.encs[0].dump;
  // The chain follows a single path back from the sink and names just the source of stream 0:0.
  // That is why the second input's transpose is looked for in the full dump above.
  EXPECT_EQ(
      rig.encs[0].chain,
      "graph 0 input from stream 0:0(buffer),Parsed_split_0(split),Parsed_overlay_1(overlay),out_#0:0(buffersink)");
  EXPECT_EQ(rig.encs[1].chain,
            "graph 0 input from stream 0:0(buffer),Parsed_split_0(split),Parsed_scale_2(scale),out_#0:1(buffersink)");
  // The order of the -map options numbers the reference's streams, so [o1] is stream 0 and [o2]
  // stream 1 in the comparisons below.
  const auto ref = Reference({"-i", Video(), "-i", rotated, "-filter_complex", desc, "-map", "[o1]", "-map", "[o2]",
                              "-fps_mode", "passthrough", "-c:v", "rawvideo"});
  ExpectSameFrames(rig.encs[0].Frames(), ref, 0);
  ExpectSameFrames(rig.encs[1].Frames(), ref, 1);
}

TEST_F(FilterInput, AudioFromTwoInputsIsMixedAsTheReferenceToolMixesIt)
{
  TRig rig;
  ASSERT_EQ(rig.Input(AudioA()), 0);
  ASSERT_EQ(rig.Input(AudioB()), 0);
  // The longer input first: the mixer drops what is left of its first
  // input once that input ends, and whether anything is left then depends on
  // timing; later inputs are always drained.
  const char* desc = "[1:a][0:a]amix=inputs=2:normalize=0";
  ASSERT_EQ(rig.Complex(desc), 0);
  static const int s16[] = {AV_SAMPLE_FMT_S16, -1};
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_AUDIO);
  // Fixing the output to signed 16-bit makes the collected bytes comparable with the reference's
  // raw s16le output.
  o.formats = s16;
  ASSERT_EQ(rig.BindEnc(rig.Graph(0), 0, 0, o), 0);
  TLogCapture log(AV_LOG_VERBOSE);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  EXPECT_TRUE(log.Has("FilterGraph", "Binding input with label '1:a' to input stream 1:0\n"));
  EXPECT_TRUE(log.Has("FilterGraph", "Binding input with label '0:a' to input stream 0:0\n"));
  ASSERT_EQ(rig.Run(), 0);
  // How the mixer cuts its frames depends on when its inputs' frames come;
  // the samples do not, as long as it does not renormalise at the cuts.
  const std::string ref = FilterTest::RunReferenceRaw(
      {"-i", AudioA(), "-i", AudioB(), "-filter_complex", desc}, "s16le", MediaFixtures::TempDir("filter_amix"));
  const std::string ours = rig.encs[0].Samples();
  EXPECT_EQ(ours.size(), ref.size());
  // Compared as a boolean so that a mismatch does not print both sample buffers; the size check
  // before it already tells whether the lengths differ.
  EXPECT_TRUE(ours == ref);
}

TEST_F(FilterInput, AnUnlabeledInputTakesTheFirstStreamNothingElseTook)
{
  TRig rig(2);
  ASSERT_EQ(rig.Input(Video()), 0);
  ASSERT_EQ(rig.Input(Video()), 0);
  // The first null claims 0:0 by label, so the unlabeled second one has to fall through to 1:0.
  // The "1" in the message expected below is the graph input's index, not the file's.
  ASSERT_EQ(rig.Complex("[0:v]null;null"), 0);
  PFilterGraph fg = rig.Graph(0);
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(rig.BindEnc(fg, i, i, EncOptions(AVMEDIA_TYPE_VIDEO, i ? "#0:1" : "#0:0")), 0);
  TLogCapture log(AV_LOG_VERBOSE);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  EXPECT_TRUE(log.Has("FilterGraph", "Binding input with label '0:v' to input stream 0:0\n"));
  EXPECT_TRUE(log.Has("FilterGraph", "Binding unlabeled input 1 to input stream 1:0\n")) << log.Dump();
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.encs[0].Frames().size(), 25u);
  EXPECT_EQ(rig.encs[1].Frames().size(), 25u);
}

TEST_F(FilterInput, LabelsThatMatchNoStreamGiveTheirTexts)
{
  struct TCase {
    const char* desc;
    const char* text;
  };
  // The two rows fail at different steps: ":a" is a well-formed specifier but the file has only
  // video, while ":p:x" cannot be parsed at all. Both end in EINVAL.
  const TCase cases[] = {
      {"[0:a]anull", "Stream specifier ':a' in filtergraph description [0:a]anull matches no streams.\n"},
      {"[0:p:x]null", "Invalid stream specifier: :p:x\n"},
  };
  for (const TCase& c : cases) {
    TRig rig;
    ASSERT_EQ(rig.Input(Video()), 0);
    ASSERT_EQ(rig.Complex(c.desc), 0);
    PFilterGraph fg = rig.Graph(0);
    for (int i = 0; i < fg->nb_outputs; i++)
      if (!fg->outputs[i]->linklabel) {
        // Outputs are bound first so that the error finalising returns comes from the input label
        // and not from an output left without an encoder.
        ASSERT_EQ(rig.BindEnc(fg, i, 0, EncOptions(AVMEDIA_TYPE_VIDEO)), 0);
      }
    TLogCapture log;
    EXPECT_EQ(fg_finalise_bindings(&rig.task), AVERROR(EINVAL));
    EXPECT_TRUE(log.Has("FilterGraph", c.text)) << log.Dump();
  }
}

// ---- Reconfiguration and early ends ----------------------------------------------------

// One stream whose pictures change size half-way (two transport streams
// read as one).
std::string SizeChange()
{
  const std::string a = MediaFixtures::Make(
      "filter_input_big.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=0.4", "-c:v", "mpeg2video"});
  // Each part holds 10 pictures (0.4 s at 25 per second). The offset of 0.4 s makes the second
  // part's timestamps carry on where the first part's end.
  const std::string b = MediaFixtures::Make(
      "filter_input_small.ts",
      {"-f", "lavfi", "-i", "testsrc=size=48x32:rate=25:duration=0.4", "-c:v", "mpeg2video", "-output_ts_offset", "0.4"});
  return "concat:" + a + "|" + b;
}

TEST_F(FilterInput, AChangeOfPictureSizeReconfiguresTheGraph)
{
  TRig rig;
  ASSERT_EQ(rig.Input(SizeChange()), 0);
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO);
  o.vsync_method = VSYNC_PASSTHROUGH;
  // As an output stream binds by default: the rebuilt graph scales to the
  // size the encoder was opened with.
  o.flags = OFILTER_FLAG_AUTOSCALE;
  ASSERT_EQ(rig.Simple(rig.Stream(0, 0), "null", 0, o), 0);
  TLogCapture log(AV_LOG_INFO);
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_TRUE(log.Has("FilterGraph",
                      "Reconfiguring filter graph because video parameters changed to yuv420p(unknown, tv), 48x32, "
                      "unspecified alpha\n"))
      << log.Dump();
  const auto frames = rig.encs[0].Frames();
  ASSERT_FALSE(frames.empty());
  // Pictures decoded at 48x32 must come out 96 wide too, which shows that the rebuilt graph scales
  // them.
  for (const auto& f : frames) EXPECT_EQ(f.width, 96);
  ExpectSameFrames(frames, Reference({"-i", SizeChange(), "-fps_mode", "passthrough", "-c:v", "rawvideo"}));
}

TEST_F(FilterInput, DropChangedFramesKeepsTheFirstParameters)
{
  TRig rig;
  ASSERT_EQ(rig.Input(SizeChange(), [](TOptionsContext& o) {
    // "-drop_changed 1" for every stream.
    TSpecifierOpt* so = static_cast<TSpecifierOpt*>(av_mallocz(sizeof(TSpecifierOpt)));
    so->specifier = av_strdup("");
    stream_specifier_parse(&so->stream_spec, "", false, nullptr);
    // The value goes into the union member that matches the OPT_TYPE_INT set below.
    so->u.i = 1;
    o.drop_changed.opt = so;
    o.drop_changed.nb_opt = 1;
    o.drop_changed.type_ = OPT_TYPE_INT;
  }),
            0);
  // Autoscaling is not requested here, unlike in the test before, so a constant width of 96 is put
  // down to dropping the small pictures.
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO);
  o.vsync_method = VSYNC_PASSTHROUGH;
  ASSERT_EQ(rig.Simple(rig.Stream(0, 0), "null", 0, o), 0);
  // Debug level is needed to see all the drops, since those after the first are logged below
  // warning level.
  TLogCapture log(AV_LOG_DEBUG);
  ASSERT_EQ(rig.Run(), 0);
  const auto frames = rig.encs[0].Frames();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_EQ(f.width, 96);
  int warnings = 0, dropped = 0;
  for (const auto& line : log.Lines())
    if (line.Text.rfind("Avoiding reinit; dropping frame pts: ", 0) == 0) {
      dropped++;
      // The comparison adds 1 for a line at warning level and 0 otherwise, so warnings is a subset
      // of dropped.
      warnings += line.Level == AV_LOG_WARNING;
    }
  // Warned once, then at debug level; no frame lost otherwise.
  EXPECT_EQ(warnings, 1);
  // At least two drops are needed, or the check for a single warning would prove nothing.
  EXPECT_GT(dropped, 1);
  // The reference keeps all pictures because it reconfigures, so its count has to equal the frames
  // kept plus those dropped.
  EXPECT_EQ(frames.size() + dropped,
            Reference({"-i", SizeChange(), "-fps_mode", "passthrough", "-c:v", "rawvideo"}).size());
}

TEST_F(FilterInput, AnInputWithoutFramesIsConfiguredFromItsStreamParameters)
{
  TRig rig;
  // Seeking past the end: the stream ends before its first frame.
  ASSERT_EQ(rig.Input(Video(), [](TOptionsContext& o) { o.start_time = 5000000; }), 0);
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO);
  o.vsync_method = VSYNC_PASSTHROUGH;
  ASSERT_EQ(rig.Simple(rig.Stream(0, 0), "scale=48:32", 0, o), 0);
  FilterTest::InspectAtOpen(rig.encs[0], rig.simple[0]);
  TLogCapture log(AV_LOG_WARNING);
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_TRUE(rig.encs[0].Frames().empty());
  EXPECT_EQ(rig.encs[0].opened, 1);
  // The encoder is opened exactly once and without a frame to take its parameters from; the 48x32
  // found in the dump then shows the graph was still configured, scale filter included.
  EXPECT_EQ(rig.encs[0].open_had_data, 0);
  EXPECT_NE(rig.encs[0].dump.find("[48x32"), std::string::npos) << rig.encs[0].dump;
  EXPECT_TRUE(log.Has("OutputFilter", "No filtered frames for output stream, trying to initialize anyway.\n"))
      << log.Dump();
}

} // namespace
} // namespace Mediora

namespace Mediora {
namespace {

// ---- Subtitles on a video input ----------------------------------------------------------

// Bitmap subtitles (DVD subtitles in Matroska) made with the libraries: a
// 16x8 box of four colours from 0.2 s to 0.5 s and another from 0.6 s to
// 0.8 s, on a 96x64 canvas.
std::string BitmapSubtitles()
{
  // Encodes and muxes by hand: open the encoder, copy its parameters to the stream, write the
  // header, then one packet per cue, then the trailer. The checks are non-fatal because the
  // function returns a value.
  const std::string path = Dir() + "/subtitles.mkv";
  AVFormatContext* oc = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()), 0);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = 96;
  enc->height = 64;
  enc->time_base = {1, 1000};
  EXPECT_GE(avcodec_open2(enc, codec, nullptr), 0);
  AVStream* st = avformat_new_stream(oc, nullptr);
  // Done after the encoder is opened, so that the header data it generates on opening is copied
  // along with the 96x64 size.
  avcodec_parameters_from_context(st->codecpar, enc);
  // A request the muxer may change when writing the header. Matroska uses milliseconds by default,
  // so the packets below are stamped in milliseconds without rescaling.
  st->time_base = {1, 1000};
  EXPECT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(avformat_write_header(oc, nullptr), 0);

  struct TCue {
    int64_t start_ms, end_ms;
    int x, y;
  };
  for (const TCue& cue : {TCue{200, 500, 10, 10}, TCue{600, 800, 40, 30}}) {
    uint8_t pixels[16 * 8];
    // One palette index per byte. Columns 0-3 get 0, 4-7 get 1, 8-11 get 2 and 12-15 get 3; as a
    // row is 16 wide, each row repeats this and the box shows vertical stripes.
    for (int i = 0; i < 16 * 8; i++) pixels[i] = static_cast<uint8_t>((i / 4) % 4);
    // Entries are 32-bit ARGB. The first has alpha 0, so its stripe lets the video through; the
    // others are opaque red, green and blue.
    uint32_t palette[4] = {0x00000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    AVSubtitleRect rect{};
    rect.x = cue.x;
    rect.y = cue.y;
    rect.w = 16;
    rect.h = 8;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = pixels;
    rect.linesize[0] = 16;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[1] = 4 * 4;
    // The rectangle, pixels and palette all live on the stack and go away with the loop body, so
    // the subtitle must not be passed to avsubtitle_free.
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    sub.num_rects = 1;
    sub.rects = rects;
    // AVSubtitle counts pts in microseconds, so 200 ms becomes 200000. The end time is in
    // milliseconds relative to pts: 500 - 200 = 300 for the first cue.
    sub.pts = cue.start_ms * 1000;
    sub.end_display_time = static_cast<uint32_t>(cue.end_ms - cue.start_ms);
    uint8_t buf[65536];
    const int size = avcodec_encode_subtitle(enc, buf, sizeof(buf), &sub);
    EXPECT_GT(size, 0);
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, size);
    std::memcpy(pkt->data, buf, size);
    pkt->pts = pkt->dts = cue.start_ms;
    pkt->duration = cue.end_ms - cue.start_ms;
    pkt->stream_index = 0;
    EXPECT_GE(av_interleaved_write_frame(oc, pkt), 0);
    // The write call has already taken over the packet's data, so this releases just the packet
    // structure.
    av_packet_free(&pkt);
  }
  // The trailer needs the output still open and the context alive, hence the order: trailer,
  // close, then free.
  EXPECT_GE(av_write_trailer(oc), 0);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avcodec_free_context(&enc);
  return path;
}

TEST_F(FilterInput, BitmapSubtitlesArePaintedOnTheVideoAsTheReferenceToolPaintsThem)
{
  const std::string subs = BitmapSubtitles();
  const std::string desc = "[0:v][1:s]overlay";
  TRig rig;
  ASSERT_EQ(rig.Input(Video()), 0);
  ASSERT_EQ(rig.Input(subs), 0);
  ASSERT_EQ(rig.Complex(desc), 0);
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO);
  o.vsync_method = VSYNC_PASSTHROUGH;
  ASSERT_EQ(rig.BindEnc(rig.Graph(0), 0, 0, o), 0);
  TLogCapture log(AV_LOG_VERBOSE);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  // The canvas size comes from the subtitle stream's own 96x64, which matches the video, so cue
  // positions need no scaling.
  EXPECT_TRUE(log.Has("FilterGraph", "sub2video: using 96x64 canvas\n")) << log.Dump();
  ASSERT_EQ(rig.Run(), 0);
  const auto frames = rig.encs[0].Frames();
  ExpectSameFrames(frames, Reference({"-i", Video(), "-i", subs, "-filter_complex", desc, "-fps_mode", "passthrough",
                                      "-c:v", "rawvideo"}));
  // The boxes show only while their cues last (frames of 40 ms; a frame at
  // a cue's very start may still show the canvas before it).
  const auto plain = Reference({"-i", Video(), "-fps_mode", "passthrough", "-c:v", "rawvideo"});
  ASSERT_EQ(frames.size(), plain.size());
  for (size_t i = 0; i < frames.size(); i++) {
    const int64_t ms = static_cast<int64_t>(i) * 40;
    if (ms == 200 || ms == 600) continue;
    // With i * 40 ms, frames 6 to 12 (240 to 480 ms) and 16 to 19 (640 to 760 ms) must differ from
    // the plain video. Frame 13 at 520 ms and frame 20 at exactly 800 ms must equal it again.
    const bool shown = (ms > 200 && ms < 500) || (ms > 600 && ms < 800);
    EXPECT_EQ(frames[i].crc != plain[i].crc, shown) << "frame " << i;
  }
}

} // namespace
} // namespace Mediora
