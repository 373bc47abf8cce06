// Filter graphs: creation from descriptions, the pads' records, binding
// (and its error texts), option values read from files, and the source and
// sink chains of configured graphs, run through the real scheduler with
// encoder doubles.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "FilterTestSupport.h"

extern "C" {
#include <libavutil/display.h>
}

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using EngineTest::TLogCapture;
using FilterTest::EncOptions;
using FilterTest::TRig;

// Builds filter graphs from description strings, binds their open pads to encoder doubles and
// checks the records, log lines and frames that result. A case that runs goes through creation,
// BindEnc, fg_finalise_bindings and Run in that order, and reads the encoder double afterwards;
// cases about errors stop at the step that fails. Each test makes its own TRig, so graphs and
// encoders don't carry over between cases. The parameterised suites derive from this fixture to
// get the same library loading.
class FilterGraph : public ::testing::Test {
public:
  // gtest runs this once for each suite, and the derived fixtures inherit it, so LoadLibraries
  // must bear being called again in the same process.
  static void SetUpTestSuite() { FilterTest::LoadLibraries(); }
};

// ---- Creation -------------------------------------------------------------------------

TEST_F(FilterGraph, PadsGetRecordsNamesLabelsAndTypes)
{
  TRig rig;
  // Label b is used up inside the description, so what stays open is two inputs (0:v, 1:a) and
  // three outputs (a, c and the unlabelled one of anull). The records are filled by creation
  // alone; nothing is bound or run here.
  ASSERT_EQ(rig.Complex("[0:v]split[a][b];[b]null[c];[1:a]anull"), 0);
  PFilterGraph fg = rig.Graph(0);
  EXPECT_EQ(fg->index, 0);
  EXPECT_FALSE(filtergraph_is_simple(fg));
  ASSERT_EQ(fg->nb_inputs, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(fg->inputs[0]->linklabel), "0:v");
  EXPECT_EQ(fg->inputs[0]->type_, AVMEDIA_TYPE_VIDEO);
  // A filter with a single pad on the side in question is named "filter:pad"; split has one input,
  // hence "split:default".
  EXPECT_STREQ(reinterpret_cast<char*>(fg->inputs[0]->name), "split:default");
  EXPECT_EQ(fg->inputs[1]->type_, AVMEDIA_TYPE_AUDIO);
  // Outputs in the parser's order.
  ASSERT_EQ(fg->nb_outputs, 3);
  // Label c comes before a although a stands earlier in the text, so an output's number can't be
  // read off the order of labels in the description.
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[0]->linklabel), "c");
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[0]->name), "null:default");
  EXPECT_EQ(fg->outputs[0]->type_, AVMEDIA_TYPE_VIDEO);
  // A filter with several pads on that side is named alone.
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[1]->linklabel), "a");
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[1]->name), "split");
  // A missing label is a null pointer, not an empty string.
  EXPECT_EQ(fg->outputs[2]->linklabel, nullptr);
  EXPECT_EQ(fg->outputs[2]->type_, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(fg->Owner, &rig.task);
}

// Creation must fail with a negative result for each description. Where a case has a text, the
// exact code and the log line are checked too; with a null text the sign of the result is enough
// and err isn't compared.
TEST_F(FilterGraph, CreationErrorsGiveTheirTexts)
{
  struct TCase {
    const char* desc;
    int err;
    const char* text;
  };
  const TCase cases[] = {
      {"nullsink", AVERROR(ENOSYS), "A filtergraph has zero outputs, this is not supported\n"},
      {"nosuchfilter", AVERROR(EINVAL), nullptr},
  };
  for (const TCase& c : cases) {
    TRig rig;
    // The capture has to exist before Complex is called, since the line it looks for is logged
    // during creation.
    TLogCapture log(AV_LOG_FATAL);
    int ret = rig.Complex(c.desc);
    if (!c.text) {
      EXPECT_LT(ret, 0) << c.desc;
      continue;
    }
    EXPECT_EQ(ret, c.err) << c.desc;
    EXPECT_TRUE(log.Has("FilterGraph", c.text)) << log.Dump();
  }
}

} // namespace
} // namespace Mediora

namespace Mediora {
namespace {

// A display matrix as side data of the output options.
AVFrameSideData** MatrixSideData(double angle, bool hflip, bool vflip, int& nb)
{
  // The clone call below appends to the array described by sd and nb, so both must start out
  // empty.
  AVFrameSideData** sd = nullptr;
  nb = 0;
  // The frame is only a temporary holder for the matrix, 9 32-bit values for 3x3. The clone takes
  // its own reference to the data, so the frame can be freed before returning. The caller owns the
  // returned array and releases it with av_frame_side_data_free.
  AVFrame* f = av_frame_alloc();
  AVFrameSideData* m = av_frame_new_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
  // The rotation writes the whole matrix and the flip then modifies it, so swapping the two calls
  // would lose the flip. An angle of 0 gives the identity, which leaves a pure flip.
  av_display_rotation_set(reinterpret_cast<int32_t*>(m->data), angle);
  av_display_matrix_flip(reinterpret_cast<int32_t*>(m->data), hflip, vflip);
  av_frame_side_data_clone(&sd, &nb, m, 0);
  av_frame_free(&f);
  return sd;
}

// One set of output options and the filters expected between the source and the sink. Values that
// can be read back from a configured filter go into options; lists such as pix_fmts are checked
// through the library's log lines in settings.
struct TSinkCase {
  const char* name;
  const char* desc;
  std::function<void(TOutputFilterOptions&)> setup;
  const char* apad;
  const char* chain;                                    // the chain that ends at the sink
  std::vector<std::pair<std::string, std::string>> options;  // "filter@option" -> value
  std::vector<std::string> settings;  // option texts as the library applies them ("key=value")
};

// Without this gtest would print a failing parameter as raw bytes.
void PrintTo(const TSinkCase& c, std::ostream* os) { *os << c.name; }

class FilterSinkChain : public FilterGraph, public ::testing::WithParamInterface<TSinkCase> {};

// The format lists end with -1, the "none" value of both enums, and the rates with 0. The options
// take these arrays without a length, so a list lacking its terminator would be read past its end.
const int kYuvList[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, -1};
const int kFltp[] = {AV_SAMPLE_FMT_FLTP, -1};
const int kRates[] = {22050, 44100, 0};

const TSinkCase kSinkCases[] = {
    {"EncoderPixelFormats", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) { o.formats = kYuvList; }, nullptr,
     "Parsed_testsrc_0(testsrc),auto_scale_0(scale),format(format),out_#0:0(buffersink)",
     {},
     {"pix_fmts=yuv420p|yuv444p"}},
    {"RequestedPixelFormat", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.formats = kYuvList;
       // A single requested format wins over the encoder's list: the expected setting is yuv444p
       // alone, although kYuvList also offers yuv420p.
       o.format = AV_PIX_FMT_YUV444P;
     }, nullptr,
     "Parsed_testsrc_0(testsrc),auto_scale_0(scale),format(format),out_#0:0(buffersink)",
     {},
     {"pix_fmts=yuv444p"}},
    {"NoConversionAsked", "testsrc=s=64x48:r=25:d=0.2", nullptr, nullptr,
     "Parsed_testsrc_0(testsrc),out_#0:0(buffersink)", {}},
    {"AutoScale", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.width = 32;
       o.height = 24;
       // The flag is what brings in the scaler. SizeWithoutAutoScale sets the same 32x24 without
       // it and expects no scale filter.
       o.flags = OFILTER_FLAG_AUTOSCALE;
       av_dict_set(&o.sws_opts, "flags", "bicubic", 0);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),scaler_out_#0:0(scale),out_#0:0(buffersink)",
     {{"scaler_out_#0:0@w", "32"}, {"scaler_out_#0:0@h", "24"}, {"scaler_out_#0:0@flags", "bicubic"}}},
    {"SizeWithoutAutoScale", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.width = 32;
       o.height = 24;
     }, nullptr,
     "Parsed_testsrc_0(testsrc),out_#0:0(buffersink)", {}},
    {"Trim", "testsrc=s=64x48:r=25:d=1",
     [](TOutputFilterOptions& o) {
       // The options count in microseconds and the filter in seconds: 200000 becomes 0.2 and
       // 400000 becomes 0.4.
       o.trim_start_us = 200000;
       o.trim_duration_us = 400000;
     }, nullptr,
     "Parsed_testsrc_0(testsrc),trim_out_#0:0(trim),out_#0:0(buffersink)",
     {{"trim_out_#0:0@starti", "0.2"}, {"trim_out_#0:0@durationi", "0.4"}}},
    {"Crop", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_CROP;
       // Opposite sides are subtracted from the input size, and the left and top values become the
       // offset. For the 64x48 source, iw-3-4 by ih-1-2 is 57x45, taken from (3, 1).
       o.crop_top = 1;
       o.crop_bottom = 2;
       o.crop_left = 3;
       o.crop_right = 4;
     }, nullptr,
     "Parsed_testsrc_0(testsrc),crop(crop),out_#0:0(buffersink)",
     {{"crop@w", "iw-3-4"}, {"crop@h", "ih-1-2"}, {"crop@x", "3"}, {"crop@y", "1"}}},
    {"Rotate90", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
       // A quarter turn becomes a transpose, whose dir 1 is clockwise. Rotate270 passes -90 and
       // gets dir 2, counterclockwise.
       o.side_data = MatrixSideData(90, false, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),transpose(transpose),out_#0:0(buffersink)", {{"transpose@dir", "1"}}},
    {"Rotate180", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
       // A half turn needs no transpose, since flipping both ways gives the same picture.
       o.side_data = MatrixSideData(180, false, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),hflip(hflip),vflip(vflip),out_#0:0(buffersink)", {}},
    {"Rotate270", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
       o.side_data = MatrixSideData(-90, false, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),transpose(transpose),out_#0:0(buffersink)", {{"transpose@dir", "2"}}},
    {"HorizontalFlip", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
       o.side_data = MatrixSideData(0, true, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),hflip(hflip),out_#0:0(buffersink)", {}},
    {"VerticalFlip", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
       o.side_data = MatrixSideData(0, false, true, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),vflip(vflip),out_#0:0(buffersink)", {}},
    {"Rotate45", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
       // An angle that isn't a quarter turn falls to the general rotate filter, which takes
       // radians; the degrees are therefore written with two decimals into an expression,
       // 45.00*PI/180.
       o.side_data = MatrixSideData(45, false, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),rotate(rotate),out_#0:0(buffersink)", {{"rotate@angle", "45.00*PI/180"}}},
    {"AudioFormats", "sine=d=0.2",
     [](TOutputFilterOptions& o) {
       // The sine source gives mono 16-bit samples, so asking for planar float stereo makes the
       // library insert auto_aresample ahead of the single aformat that holds all three limits.
       o.formats = kFltp;
       o.sample_rates = kRates;
       av_channel_layout_from_string(&o.ch_layout, "stereo");
     }, nullptr,
     "Parsed_sine_0(sine),auto_aresample_0(aresample),format_out_#0:0(aformat),out_#0:0(abuffersink)",
     {},
     {"sample_fmts=fltp", "sample_rates=22050|44100", "channel_layouts=stereo"}},
    {"AudioPadAndTrim", "sine=d=0.2",
     [](TOutputFilterOptions& o) { o.trim_duration_us = 250000; }, "pad_dur=0.1",
     "Parsed_sine_0(sine),apad(apad),trim for output #0:0(atrim),out_#0:0(abuffersink)",
     {{"apad@pad_dur", "0.1"}}},
};

TEST_P(FilterSinkChain, EndsInTheChainTheEncoderNeeds)
{
  const TSinkCase& c = GetParam();
  TRig rig;
  TLogCapture log(AV_LOG_DEBUG);
  // strncmp returns nonzero when the description doesn't start with "sine", so everything else
  // counts as video. A new audio case must start with that source.
  const AVMediaType type = std::strncmp(c.desc, "sine", 4) ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  TOutputFilterOptions o = EncOptions(type);
  // NoConversionAsked has no setup, and calling an empty std::function would throw.
  if (c.setup) c.setup(o);
  // Crop and display matrix reach an output through the creation options
  // (a stream group's graph); the rest through the encoder's.
  const bool group = o.flags & (OFILTER_FLAG_CROP | OFILTER_FLAG_AUTOROTATE);
  // The description in the table is a literal, so fg_create gets a heap copy, which this test
  // doesn't free itself.
  char* d = av_strdup(c.desc);
  ASSERT_EQ(fg_create(&rig.task, nullptr, d, rig.sch, group ? &o : nullptr), 0);
  PFilterGraph fg = rig.Graph(0);
  // Padding stands before the trim in the chain, so the trim also cuts the padding: 0.2 s of tone
  // plus 0.1 s of silence is 0.3 s, cut to 0.25 s.
  if (c.apad) fg->outputs[0]->apad = av_strdup(c.apad);
  // The bare lookup inserts an empty entry for the key. These entries name the options whose
  // values are compared after the run, so they must be there before it starts.
  for (const auto& [key, value] : c.options) rig.encs[0].options[key];
  ASSERT_EQ(rig.BindEnc(fg, 0, 0, o), 0);
  // The test owns what the setup put into o and releases it before the graph is configured, so
  // binding has to have taken its own copies or references by now.
  av_dict_free(&o.sws_opts);
  av_channel_layout_uninit(&o.ch_layout);
  av_frame_side_data_free(&o.side_data, &o.nb_side_data);
  // The hook must be in place before Run, because the chain is read when the encoder opens, while
  // the configured graph still exists.
  FilterTest::InspectAtOpen(rig.encs[0], fg);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  ASSERT_EQ(rig.Run(), 0);
  FilterTest::TEncDouble& enc = rig.encs[0];
  EXPECT_EQ(enc.chain, c.chain) << enc.dump;
  for (const auto& [key, value] : c.options) EXPECT_EQ(enc.options[key], value) << key << "\n" << enc.dump;
  for (const std::string& setting : c.settings) {
    // The split is at the first '=', so "pix_fmts=yuv444p" becomes "Setting 'pix_fmts' to value
    // 'yuv444p'". The library writes such lines at debug level, which is why the capture above
    // asks for AV_LOG_DEBUG.
    const size_t eq = setting.find('=');
    const std::string line =
        "Setting '" + setting.substr(0, eq) + "' to value '" + setting.substr(eq + 1) + "'\n";
    bool found = false;
    // Only the text is compared, whichever component logged it, unlike log.Has, which also takes a
    // component name.
    for (const auto& l : log.Lines()) found |= l.Text == line;
    EXPECT_TRUE(found) << line;
  }
  EXPECT_FALSE(enc.Frames().empty());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FilterSinkChain, ::testing::ValuesIn(kSinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Mediora

namespace Mediora {
namespace {

// ---- Binding ----------------------------------------------------------------------------

// An input stream record that only tells its media type (enough for the
// checks made before a stream is claimed).
struct TFakeStream {
  // Everything but par stays zero. The record owns par and frees it in the destructor, so it must
  // not be copied.
  TInputStream ist{};
  explicit TFakeStream(AVMediaType type)
  {
    ist.par = avcodec_parameters_alloc();
    ist.par->codec_type = type;
  }
  ~TFakeStream() { avcodec_parameters_free(&ist.par); }
};

// A simple graph is refused when it has more than one output or when its media type differs from
// the stream's. Even then the call hands back a graph that the caller has to free.
TEST_F(FilterGraph, SimpleGraphsMustHaveOneVideoOrAudioPath)
{
  struct TCase {
    const char* desc;
    AVMediaType stream_type;
    const char* text;
  };
  const TCase cases[] = {
      {"split", AVMEDIA_TYPE_VIDEO,
       "Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, it had 1 input(s) "
       "and 2 output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n"},
      {"anull", AVMEDIA_TYPE_VIDEO, "Filtergraph has a audio output, cannot connect it to video output stream\n"},
      {"null", AVMEDIA_TYPE_AUDIO, "Filtergraph has a video output, cannot connect it to audio output stream\n"},
  };
  for (const TCase& c : cases) {
    TRig rig;
    TFakeStream stream(c.stream_type);
    TOutputFilterOptions o = EncOptions(c.stream_type);
    TLogCapture log;
    char* desc = av_strdup(c.desc);
    PFilterGraph fg = nullptr;
    // The description is passed by reference and comes back null on failure as well, so the caller
    // must not free it. The graph has index -1 because a simple graph isn't numbered among the
    // task's complex ones.
    EXPECT_EQ(fg_create_simple(&rig.task, &fg, &stream.ist, &o, rig.encs[0].idx, rig.sch, desc), AVERROR(EINVAL));
    EXPECT_EQ(desc, nullptr);
    ASSERT_NE(fg, nullptr);
    EXPECT_TRUE(filtergraph_is_simple(fg));
    EXPECT_EQ(fg->index, -1);
    EXPECT_TRUE(log.Has("FilterGraph", c.text)) << log.Dump();
    fg_free(&fg);
    EXPECT_EQ(fg, nullptr);
  }
}

// Graphs are created in list order, so the numbers in bind_enc and internal are positions in
// graphs. A case with a negative ret ends after finalising; the others are also run.
struct TBindCase {
  const char* name;
  std::vector<const char*> graphs;
  std::vector<std::pair<int, int>> bind_enc;  // (graph, output) bound to encoders in order
  int internal;                               // graph marked as a stream group's, -1 for none
  int ret;
  std::vector<const char*> texts;             // FilterGraph lines expected
};

void PrintTo(const TBindCase& c, std::ostream* os) { *os << c.name; }

class FilterBinding : public FilterGraph, public ::testing::WithParamInterface<TBindCase> {};

const TBindCase kBindCases[] = {
    {"LabelledOutputUnmapped", {"testsrc=d=0.1[out]"}, {}, -1, AVERROR(EINVAL),
     {"Filter 'testsrc:default' has output 0 (out) unconnected\n"}},
    {"UnlabeledOutputUnmapped", {"testsrc=d=0.1,split"}, {{0, 0}}, -1, AVERROR(EINVAL),
     {"Filter 'split' has output 1 (unlabeled) unconnected\n"}},
    {"InvalidDecoderIndex", {"[dec:0]null"}, {{0, 0}}, -1, AVERROR(EINVAL),
     {"Invalid decoder index 0 in filtergraph description [dec:0]null\n"}},
    {"InvalidFileIndex", {"[3:v]null"}, {{0, 0}}, -1, AVERROR(EINVAL),
     {"Invalid file index 3 in filtergraph description [3:v]null.\n"}},
    {"NoStreamForUnlabeledInput", {"null"}, {{0, 0}}, -1, AVERROR(EINVAL),
     {"Cannot find an unused video input stream to feed the unlabeled input pad null:default.\n"}},
    {"UnlabeledInputTakesAnOutputOfAnotherType", {"sine=d=0.1", "null"}, {{1, 0}}, -1, AVERROR(EINVAL),
     {"Tried to connect audio output to video input\n", "Error binding filtergraph input 0:0\n"}},
    {"StreamGroupGraphRemovedSilently", {"testsrc=d=0.1[unused]", "testsrc=s=32x24:d=0.2"}, {{1, 0}}, 0, 0,
     {"Internal filter 'testsrc:default' has output 0 (unused) unconnected. Removing graph\n"}},
    {"LabelBindsAnotherGraphsOutput", {"testsrc=s=32x24:r=10:d=1[x]", "[x]scale=16:12"}, {{1, 0}}, -1, 0,
     {"Binding input with label 'x' to filtergraph output 0:0\n"}},
};

TEST_P(FilterBinding, FinalisesOrFailsWithItsText)
{
  const TBindCase& c = GetParam();
  // One encoder for each binding, and at least one for a case that binds nothing.
  TRig rig(static_cast<int>(c.bind_enc.size()) ? static_cast<int>(c.bind_enc.size()) : 1);
  for (const char* g : c.graphs) ASSERT_GE(rig.Complex(g), 0) << g;
  // The mark turns an unconnected output from an error into the removal of that graph, so it must
  // be set before finalising.
  if (c.internal >= 0) rig.Graph(c.internal)->is_internal = 1;
  for (size_t i = 0; i < c.bind_enc.size(); i++) {
    PFilterGraph fg = rig.Graph(c.bind_enc[i].first);
    // The type comes from the output's own record, so the options fit audio and video graphs
    // alike.
    TOutputFilterOptions o = EncOptions(fg->outputs[c.bind_enc[i].second]->type_);
    ASSERT_EQ(rig.BindEnc(fg, c.bind_enc[i].second, static_cast<int>(i), o), 0);
  }
  // Capture starts after creation and binding, so the texts found must come from finalising.
  TLogCapture log(AV_LOG_DEBUG);
  EXPECT_EQ(fg_finalise_bindings(&rig.task), c.ret);
  for (const char* text : c.texts) EXPECT_TRUE(log.Has("FilterGraph", text)) << text;
  if (c.ret < 0) return;

  // What remains runs.
  EXPECT_EQ(rig.task.Fnb_filtergraphs, static_cast<int>(c.graphs.size()) - (c.internal >= 0 ? 1 : 0));
  // Finalising alone doesn't show that the links work; a frame has to reach the first encoder.
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_FALSE(rig.encs[0].Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterBinding, ::testing::ValuesIn(kBindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilterGraph, RemovingAStreamGroupGraphKeepsTheOthersIndices)
{
  TRig rig;
  ASSERT_EQ(rig.Complex("testsrc=d=0.1[unused]"), 0);
  ASSERT_EQ(rig.Complex("testsrc=s=32x24:r=10:d=0.5"), 1);
  rig.Graph(0)->is_internal = 1;
  ASSERT_EQ(rig.BindEnc(rig.Graph(1), 0, 0, EncOptions(AVMEDIA_TYPE_VIDEO)), 0);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  ASSERT_EQ(rig.task.Fnb_filtergraphs, 1);
  // The index is given at creation and isn't a position in the list: after the removal, the graph
  // with index 1 stands at place 0.
  EXPECT_EQ(rig.Graph(0)->index, 1);
  ASSERT_EQ(rig.Run(), 0);
  // 10 frames a second for 0.5 s.
  EXPECT_EQ(rig.encs[0].Frames().size(), 5u);
}

TEST_F(FilterGraph, ChainedGraphsPassFramesAndTheirEnd)
{
  TRig rig;
  ASSERT_EQ(rig.Complex("testsrc=s=32x24:r=10:d=1[x]"), 0);
  ASSERT_EQ(rig.Complex("[x]scale=16:12"), 1);
  ASSERT_EQ(rig.BindEnc(rig.Graph(1), 0, 0, EncOptions(AVMEDIA_TYPE_VIDEO)), 0);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  // The name tells who consumes the output: graph 1, input 0. Binding also clears the label, as
  // the next check shows.
  EXPECT_STREQ(rig.Graph(0)->outputs[0]->output_name, "fg:1:0");
  EXPECT_EQ(rig.Graph(0)->outputs[0]->linklabel, nullptr);
  ASSERT_EQ(rig.Run(), 0);
  auto frames = rig.encs[0].Frames();
  // 10 frames a second for 1 s. With the time base of 1/10 checked below, the timestamps count 0
  // to 9, so the second graph neither drops nor retimes a frame.
  ASSERT_EQ(frames.size(), 10u);
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].pts, static_cast<int64_t>(i));
    EXPECT_EQ(frames[i].width, 16);
    EXPECT_EQ(frames[i].height, 12);
  }
  EXPECT_EQ(rig.encs[0].tb.num, 1);
  EXPECT_EQ(rig.encs[0].tb.den, 10);
}

// ---- Option values from files ------------------------------------------------------------

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& content)
{
  const std::string path = dir + "/" + name;
  // Binary mode keeps line breaks as they are on each platform. The unnamed stream is closed at
  // the end of this statement, so the content is on disk before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST_F(FilterGraph, OptionValuesComeFromFiles)
{
  // Every character the two levels of the graph syntax treat specially
  // survives, and so do line breaks and blanks at both ends.
  const std::string value = " a:b,c;[d]'e\\f=g\nline 2 ";
  const std::string dir = MediaFixtures::TempDir("filter_option_files");
  const std::string value_file = WriteFile(dir, "value.txt", value);
  const std::string width_file = WriteFile(dir, "width.txt", "24");
  TRig rig;
  // A slash before an option's name means that its value is the path of a file to read. The paths
  // stand in the description unescaped, so the temporary directory's name must be free of
  // characters special to the graph syntax.
  ASSERT_EQ(rig.Complex("color=c=red:s=32x32:r=10:d=0.3,scale=/w=" + width_file +
                        ":h=16,metadata=mode=add:key=k:/value=" + value_file),
            0);
  std::vector<std::string> seen;
  rig.encs[0].on_frame = [&seen](FilterTest::TEncDouble&, const AVFrame* f) {
    const AVDictionaryEntry* e = av_dict_get(f->metadata, "k", nullptr, 0);
    // The marker tells a missing entry from one whose value is empty.
    seen.push_back(e ? e->value : "<none>");
  };
  ASSERT_EQ(rig.BindEnc(rig.Graph(0), 0, 0, EncOptions(AVMEDIA_TYPE_VIDEO)), 0);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  ASSERT_EQ(rig.Run(), 0);
  auto frames = rig.encs[0].Frames();
  // 10 frames a second for 0.3 s. The width of 24 can only come from the file, as the source is 32
  // wide.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].width, 24);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], value);
}

TEST_F(FilterGraph, BinaryOptionValuesComeFromFilesAsBytes)
{
  // The length is given because the bytes contain zeros; built from the literal alone, the string
  // would end after the first byte.
  const std::string bytes("\x08\x00\x00\x00", 4);
  const std::string path = WriteFile(MediaFixtures::TempDir("filter_option_bin"), "formats.bin", bytes);
  TRig rig;
  TLogCapture log(AV_LOG_DEBUG);
  // Creation is enough, as the options are applied there. The branch [a] is left open because a
  // graph without outputs is refused.
  ASSERT_EQ(rig.Complex("testsrc=d=0.1,split[a][b];[b]buffersink=/pix_fmts=" + path), 0);
  bool applied = false;
  // The library logs a binary value in hex, so the four bytes 08 00 00 00 appear as 08000000.
  for (const auto& line : log.Lines()) applied |= line.Text == "Setting 'pix_fmts' to value '08000000'\n";
  EXPECT_TRUE(applied) << log.Dump();
}

TEST_F(FilterGraph, OptionFilesThatFailGiveTheirTexts)
{
  const std::string width_file = WriteFile(MediaFixtures::TempDir("filter_option_errors"), "width.txt", "24");
  struct TCase {
    std::string desc;
    int ret;
    std::string text;
  };
  // A missing file gives EIO for a text option but ENOENT for a binary one. The last case names a
  // file that exists, so the failure comes from the unknown option and not from reading.
  const TCase cases[] = {
      {"testsrc,scale=/w=/nonexistent/w.txt:h=16", AVERROR(EIO),
       "Error loading value for option \"w\" from file \"/nonexistent/w.txt\"\n"},
      {"testsrc,buffersink=/pix_fmts=/nonexistent/f.bin", AVERROR(ENOENT),
       "Error loading value for option \"pix_fmts\" from file \"/nonexistent/f.bin\"\n"},
      {"testsrc,scale=/nosuch=" + width_file, AVERROR_OPTION_NOT_FOUND,
       "Error applying option \"nosuch\" to filter \"scale\": Option not found\n"},
  };
  for (const TCase& c : cases) {
    TRig rig;
    TLogCapture log;
    EXPECT_EQ(rig.Complex(c.desc), c.ret) << c.desc;
    EXPECT_TRUE(log.Has("FilterGraph", c.text)) << log.Dump();
  }
}

} // namespace
} // namespace Mediora
