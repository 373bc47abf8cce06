// Output timing of filter graphs: time bases, timestamps and frame-rate
// conversion (duplicates and drops in every mode), compared with the
// reference tool on the same frames; the fallback rate, the MPEG-4 rate
// limit, the duplication cap, audio timestamps and outputs that never see
// a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterTestSupport.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using EngineTest::TLogCapture;
using FilterTest::EncOptions;
using FilterTest::TRig;

// Loads the libraries once for the whole suite. FilterRateConversion derives from this fixture and
// so gets the same set-up, which gtest needs to be public for parameterized tests.
class FilterTiming : public ::testing::Test {
public:
  static void SetUpTestSuite() { FilterTest::LoadLibraries(); }
};

// Gives 60 frames, 30 a second for two seconds; the frame counts expected below follow from this.
constexpr const char* kSource = "testsrc=size=64x48:rate=30:duration=2";

// One conversion run by both tools. `mode` and `ref_mode` must name the same method, since nothing
// derives one from the other.
struct TRateCase {
  const char* name;
  const char* filters;      // after the source, "" for none
  TVideoSyncMethod mode;
  AVRational rate;          // {0, 0}: none asked
  const char* ref_mode;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the struct's
// bytes.
void PrintTo(const TRateCase& c, std::ostream* os) { *os << c.name; }

class FilterRateConversion : public FilterTiming, public ::testing::WithParamInterface<TRateCase> {};

// Every fifth frame comes two frames late.
constexpr const char* kLate = "setpts='N/30/TB+if(eq(mod(N\\,5)\\,1)\\,-0.07/TB\\,0)'";

// The select cases remove frames 10 to 24, a hole of 15 frames or half a second, which one mode
// fills and the others keep. The kLate cases move frames 1, 6, 11 and so on back by 0.07 s, about
// 2.1 frames, so frame 6 is stamped before frame 5.
const TRateCase kRateCases[] = {
    {"Cfr30To25", "", VSYNC_CFR, {25, 1}, "cfr"},
    {"Cfr30To24000Over1001", "", VSYNC_CFR, {24000, 1001}, "cfr"},
    {"CfrFillsAGap", "select='not(between(n\\,10\\,24))'", VSYNC_CFR, {0, 0}, "cfr"},
    {"VfrKeepsAGap", "select='not(between(n\\,10\\,24))'", VSYNC_VFR, {0, 0}, "vfr"},
    {"VfrDropsLateFrames", kLate, VSYNC_VFR, {0, 0}, "vfr"},
    {"CfrDropsLateFramesAndFillsAfter", kLate, VSYNC_CFR, {0, 0}, "cfr"},
    {"PassthroughKeepsAGap", "select='not(between(n\\,10\\,24))'", VSYNC_PASSTHROUGH, {0, 0}, "passthrough"},
    {"CfrAfterRateFilter", "fps=25", VSYNC_CFR, {0, 0}, "cfr"},
    {"VfrAfterRateFilter", "fps=25", VSYNC_VFR, {0, 0}, "vfr"},
};

TEST_P(FilterRateConversion, MatchesTheReferenceTool)
{
  const TRateCase& c = GetParam();
  const std::string filters = c.filters;
  TRig rig;
  // The comma is added only with a filter behind it, so an empty chain leaves the source's
  // description as it is.
  ASSERT_EQ(rig.Complex(std::string(kSource) + (filters.empty() ? "" : "," + filters)), 0);
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO);
  o.vsync_method = c.mode;
  o.frame_rate = c.rate;
  ASSERT_EQ(rig.BindEnc(rig.Graph(0), 0, 0, o), 0);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  ASSERT_EQ(rig.Run(), 0);

  // Without any filter the reference rounds each frame's duration to whole
  // output frames before converting the rate; with one it converts with the
  // exact duration as this engine always does.
  std::vector<std::string> args = {"-f", "lavfi", "-i", kSource, "-vf", filters.empty() ? "null" : filters};
  args.insert(args.end(), {"-fps_mode", c.ref_mode});
  // A rate of {0, 0} passes no -r, so the reference takes its rate from the filter graph, as our
  // side does.
  if (c.rate.num) args.insert(args.end(), {"-r", std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den)});
  args.insert(args.end(), {"-c:v", "rawvideo"});
  const FilterTest::TReference ref = FilterTest::RunReference(args, MediaFixtures::TempDir("filter_rate"));

  const auto frames = rig.encs[0].Frames();
  // Both timestamp lists go into one message, because a bare difference in count would not show
  // where a frame was added or lost.
  std::string seq;
  for (const auto& f : frames) seq += " " + std::to_string(f.pts);
  seq += "\nreference:";
  for (const auto& f : ref.frames) seq += " " + std::to_string(f.pts);
  // Must stop the test here: the loop below indexes both lists with the same i.
  ASSERT_EQ(frames.size(), ref.frames.size()) << seq;
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].pts, ref.frames[i].pts) << "frame " << i;
    EXPECT_EQ(frames[i].crc, ref.frames[i].crc) << "frame " << i;
  }
  const POutputFilter out = rig.Graph(0)->outputs[0];
  EXPECT_EQ(out->nb_frames_dup.load(), ref.dup);
  EXPECT_EQ(out->nb_frames_drop.load(), ref.drop);
  // The flag has to be set exactly when at least one of the two counters is above zero.
  EXPECT_EQ(rig.task.FShowDupOrDrop.load(), ref.dup > 0 || ref.drop > 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterRateConversion, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rates, time bases and limits --------------------------------------------------------

struct TRun {
  std::vector<FilterTest::TFrameRec> frames;
  AVRational tb{0, 0};
  int64_t dup = 0, drop = 0;
  int ret = 0;
  // -1 stays in place when RunGraph returns early, which keeps that case apart from an encoder
  // opened without data (0) or with it (1).
  int opened = 0, open_had_data = -1;
};

// Runs one graph into one encoder double bound with `o`.
TRun RunGraph(const std::string& desc, TOutputFilterOptions o, TBaseFFmpeg* settings = nullptr)
{
  // The rig dies with this call, so everything a test looks at is copied out of it first.
  TRun r;
  TRig rig;
  // The rig makes its own task; only these two thresholds are carried over from `settings`.
  if (settings) {
    rig.task.Fdts_delta_threshold = settings->Fdts_delta_threshold;
    rig.task.Fframe_drop_threshold = settings->Fframe_drop_threshold;
  }
  r.ret = rig.Complex(desc);
  // EXPECT is used throughout, as gtest's ASSERT macros can only leave a function that returns
  // void.
  EXPECT_EQ(r.ret, 0) << desc;
  if (r.ret < 0) return r;
  EXPECT_EQ(rig.BindEnc(rig.Graph(0), 0, 0, o), 0);
  EXPECT_EQ(fg_finalise_bindings(&rig.task), 0);
  // From here `ret` is the result of the run; a failed parse has already returned above.
  r.ret = rig.Run();
  r.frames = rig.encs[0].Frames();
  r.tb = rig.encs[0].tb;
  r.opened = rig.encs[0].opened;
  r.open_had_data = rig.encs[0].open_had_data;
  r.dup = rig.Graph(0)->outputs[0]->nb_frames_dup.load();
  r.drop = rig.Graph(0)->outputs[0]->nb_frames_drop.load();
  return r;
}

TOutputFilterOptions VideoOptions(TVideoSyncMethod mode, AVRational rate = {0, 0})
{
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_VIDEO);
  o.vsync_method = mode;
  o.frame_rate = rate;
  return o;
}

TEST_F(FilterTiming, ConvertingUpShowsEveryFrameInOrderForItsWholeDuration)
{
  const TRun r = RunGraph(kSource, VideoOptions(VSYNC_CFR, {50, 1}));
  // The passthrough run supplies the checksum of each source frame, against which the converted
  // frames are matched.
  const TRun in = RunGraph(kSource, VideoOptions(VSYNC_PASSTHROUGH));
  ASSERT_EQ(in.frames.size(), 60u);
  // Two seconds at 50 frames per second, the last frame lasting to the end.
  ASSERT_EQ(r.frames.size(), 100u);
  // This index only moves forward. A repeated frame leaves it where it is, a new one advances it,
  // and a frame shown out of order drives it to the end, where the ASSERT stops the test.
  size_t source = 0;
  for (size_t i = 0; i < r.frames.size(); i++) {
    EXPECT_EQ(r.frames[i].pts, static_cast<int64_t>(i));
    while (source < in.frames.size() && in.frames[source].crc != r.frames[i].crc) source++;
    ASSERT_LT(source, in.frames.size()) << "output frame " << i << " out of order";
  }
  EXPECT_EQ(source, in.frames.size() - 1);
  // 60 source frames plus 40 copies make the 100 output frames, with none dropped.
  EXPECT_EQ(r.dup, 40);
  EXPECT_EQ(r.drop, 0);
}

TEST_F(FilterTiming, ConstantRateWithoutInitialDuplicatesStartsAtTheFirstFrame)
{
  // Shifting by one second puts the first frame at position 25. VSCFR starts there, while CFR
  // fills positions 0 to 24 first and so ends with 50 frames.
  const char* late = "testsrc=size=64x48:rate=25:duration=1,setpts=PTS+1/TB";
  TLogCapture log(AV_LOG_DEBUG);
  const TRun vscfr = RunGraph(late, VideoOptions(VSYNC_VSCFR));
  ASSERT_EQ(vscfr.frames.size(), 25u);
  EXPECT_EQ(vscfr.frames[0].pts, 25);
  EXPECT_EQ(vscfr.dup, 0);
  EXPECT_TRUE(log.Has("OutputFilter", "Not duplicating 25 initial frames\n"));

  const TRun cfr = RunGraph(late, VideoOptions(VSYNC_CFR));
  ASSERT_EQ(cfr.frames.size(), 50u);
  EXPECT_EQ(cfr.frames[0].pts, 0);
  // The filling is made of copies of the first real frame, which itself sits at index 25.
  EXPECT_EQ(cfr.frames[0].crc, cfr.frames[25].crc);
  EXPECT_EQ(cfr.dup, 25);
}

TEST_F(FilterTiming, TooManyDuplicatesAreSkippedAndTheStreamGoesOn)
{
  // Frame 10 comes 20 s late: 500 copies of frame 9 would fill the gap.
  const char* gap = "testsrc=size=64x48:rate=25:duration=2,setpts='PTS+if(gte(N\\,10)\\,20/TB\\,0)'";
  // Serves only to carry settings into RunGraph; the first run uses its thresholds unchanged.
  TRig settings;
  {
    TLogCapture log;
    const TRun r = RunGraph(gap, VideoOptions(VSYNC_CFR), &settings.task);
    EXPECT_TRUE(log.Has("OutputFilter", "500 frame duplication too large, skipping\n")) << log.Dump();
    // Frame 10 is dropped instead of being preceded by 500 copies, so 49 of 50 frames remain.
    // Index 10 then holds frame 11 at 500 + 11 = 511, and the last frame is at 500 + 49 = 549.
    ASSERT_EQ(r.frames.size(), 49u);
    EXPECT_EQ(r.frames[9].pts, 9);
    EXPECT_EQ(r.frames[10].pts, 511);
    EXPECT_EQ(r.frames.back().pts, 549);
    EXPECT_EQ(r.drop, 1);
    EXPECT_EQ(r.dup, 0);
  }
  // A threshold of 0 sets no cap.
  settings.task.Fdts_delta_threshold = 0;
  const TRun r = RunGraph(gap, VideoOptions(VSYNC_CFR), &settings.task);
  // The 50 source frames and all 500 copies.
  EXPECT_EQ(r.frames.size(), 550u);
  EXPECT_EQ(r.dup, 500);
  EXPECT_EQ(r.drop, 0);
}

TEST_F(FilterTiming, OutputTimeBaseFollowsTheRequest)
{
  struct TCase {
    const char* name;
    TOutputFilterOptions o;
    AVRational tb;
    // Timestamp of the second frame, 1/30 s after the first: 1 in units of 1/30, but 33 in units
    // of 1/1000.
    int64_t second_pts;
  };
  TOutputFilterOptions filter_tb = VideoOptions(VSYNC_VFR);
  // A numerator of -2 is a request and not a time base: it selects the one the filter graph
  // delivers.
  filter_tb.output_tb = {-2, 0};
  TOutputFilterOptions given_tb = VideoOptions(VSYNC_VFR);
  given_tb.output_tb = {1, 1000};
  TOutputFilterOptions supported = VideoOptions(VSYNC_CFR, {29, 1});
  // {0, 0} ends the list. Of its entries 30000/1001, about 29.97, lies nearest to the requested
  // 29; the next one, 25, is 4 away.
  const AVRational rates[] = {{24, 1}, {25, 1}, {30000, 1001}, {0, 0}};
  supported.frame_rates = rates;
  const TCase cases[] = {
      {"the rate's inverse", VideoOptions(VSYNC_VFR), {1, 30}, 1},
      {"the filter's", filter_tb, {1, 30}, 1},
      {"a given one", given_tb, {1, 1000}, 33},
      {"the nearest supported rate", supported, {1001, 30000}, 1},
  };
  for (const TCase& c : cases) {
    const TRun r = RunGraph("testsrc=size=64x48:rate=30:duration=0.5", c.o);
    EXPECT_EQ(r.tb.num, c.tb.num) << c.name;
    EXPECT_EQ(r.tb.den, c.tb.den) << c.name;
    ASSERT_GE(r.frames.size(), 2u) << c.name;
    EXPECT_EQ(r.frames[1].pts, c.second_pts) << c.name;
  }
}

TEST_F(FilterTiming, DemuxerTimeBaseWithoutADecoderFails)
{
  TOutputFilterOptions o = VideoOptions(VSYNC_VFR);
  // A numerator of -1 requests the demuxer's time base. The frames come from a source inside the
  // graph, so there is no decoder to take one from, and the error appears in the run, after
  // parsing and binding succeeded.
  o.output_tb = {-1, 0};
  TLogCapture log;
  const TRun r = RunGraph("testsrc=size=64x48:rate=30:duration=0.5", o);
  EXPECT_EQ(r.ret, AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("OutputFilter", "Demuxing timebase not available - cannot use it for encoding\n"));
  EXPECT_TRUE(log.Has("OutputFilter", "Could not choose an output time base\n"));
}

TEST_F(FilterTiming, Mpeg4KeepsBothPartsOfTheRateWithinSixteenBits)
{
  const AVCodec* mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  ASSERT_NE(mpeg4, nullptr);
  struct TCase {
    AVRational rate;
    bool kept;
  };
  // 30000 and 1001 both fit below 65535 and must survive exactly. 100000 does not fit, so that
  // rate has to be replaced by a close fraction with smaller parts.
  for (const TCase& c : {TCase{{30000, 1001}, true}, TCase{{100000, 3001}, false}}) {
    TOutputFilterOptions o = VideoOptions(VSYNC_CFR, c.rate);
    o.enc = mpeg4;
    const TRun r = RunGraph("testsrc=size=64x48:rate=30:duration=0.2", o);
    EXPECT_LE(r.tb.num, 65535);
    EXPECT_LE(r.tb.den, 65535);
    if (c.kept) {
      // The time base is the inverse of the rate, hence the swapped parts.
      EXPECT_EQ(r.tb.num, c.rate.den);
      EXPECT_EQ(r.tb.den, c.rate.num);
    } else {
      EXPECT_NEAR(av_q2d(r.tb), 1 / av_q2d(c.rate), 1e-6);
    }
  }
}

TEST_F(FilterTiming, AudioTimestampsContinueFromEachFramesEnd)
{
  TOutputFilterOptions o = EncOptions(AVMEDIA_TYPE_AUDIO);
  // 0/0 evaluates to NaN, which strips the timestamp from each frame, so the output has to count
  // on its own. Half a second at 8000 Hz is 4000 samples, or 13 frames of 300 and a rest of 100.
  const TRun r = RunGraph("sine=sample_rate=8000:duration=0.5:samples_per_frame=300,asetpts=0/0", o);
  EXPECT_EQ(r.tb.num, 1);
  EXPECT_EQ(r.tb.den, 8000);
  ASSERT_GE(r.frames.size(), 13u);
  int64_t next = 0, samples = 0;
  for (const auto& f : r.frames) {
    EXPECT_EQ(f.pts, next);
    // With a time base of 1/8000 one tick is one sample.
    EXPECT_EQ(f.duration, f.nb_samples);
    next = f.pts + f.duration;
    samples += f.nb_samples;
  }
  EXPECT_EQ(samples, 4000);
}

TEST_F(FilterTiming, AnOutputThatNeverGetsAFrameStillOpensItsEncoder)
{
  TLogCapture log(AV_LOG_WARNING);
  // The source ends after one second and trim passes nothing before the fifth, so no frame reaches
  // the output.
  const TRun r = RunGraph("testsrc=size=64x48:rate=25:duration=1,trim=start=5", VideoOptions(VSYNC_CFR));
  EXPECT_EQ(r.ret, 0);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.opened, 1);
  EXPECT_EQ(r.open_had_data, 0);
  EXPECT_TRUE(log.Has("OutputFilter", "No filtered frames for output stream, trying to initialize anyway.\n"))
      << log.Dump();
}

TEST_F(FilterTiming, AnOutputWithoutFramesOpensItsEncoderWhileItsSiblingGetsFrames)
{
  TRig rig(2);
  ASSERT_EQ(rig.Complex("testsrc=size=64x48:rate=25:duration=1,split[a][b];[b]trim=start=5[c]"), 0);
  PFilterGraph fg = rig.Graph(0);
  // Output i goes to encoder i, so one index serves for both below.
  for (int i = 0; i < 2; i++) ASSERT_EQ(rig.BindEnc(fg, i, i, VideoOptions(VSYNC_CFR)), 0);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  ASSERT_EQ(rig.Run(), 0);
  // The order of the graph's outputs is not assumed; the name of the filter behind output 0 tells
  // which of the two is the empty one.
  const int empty = std::string(reinterpret_cast<char*>(fg->outputs[0]->name)) == "trim:default" ? 0 : 1;
  EXPECT_TRUE(rig.encs[empty].Frames().empty());
  EXPECT_EQ(rig.encs[empty].opened, 1);
  EXPECT_EQ(rig.encs[empty].open_had_data, 0);
  EXPECT_EQ(rig.encs[1 - empty].Frames().size(), 25u);
  EXPECT_EQ(rig.encs[1 - empty].open_had_data, 1);
}

} // namespace
} // namespace Mediora
