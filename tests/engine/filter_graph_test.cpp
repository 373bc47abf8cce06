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
namespace {

using EngineTest::TLogCapture;
using FilterTest::EncOptions;
using FilterTest::TRig;

class FilterGraph : public ::testing::Test {
public:
  static void SetUpTestSuite() { EngineTest::LoadLibraries(); }
};

// ---- Creation -------------------------------------------------------------------------

TEST_F(FilterGraph, PadsGetRecordsNamesLabelsAndTypes)
{
  TRig rig;
  ASSERT_EQ(rig.Complex("[0:v]split[a][b];[b]null[c];[1:a]anull"), 0);
  PFilterGraph fg = rig.Graph(0);
  EXPECT_EQ(fg->index, 0);
  EXPECT_FALSE(filtergraph_is_simple(fg));
  ASSERT_EQ(fg->nb_inputs, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(fg->inputs[0]->linklabel), "0:v");
  EXPECT_EQ(fg->inputs[0]->type_, AVMEDIA_TYPE_VIDEO);
  EXPECT_STREQ(reinterpret_cast<char*>(fg->inputs[0]->name), "split:default");
  EXPECT_EQ(fg->inputs[1]->type_, AVMEDIA_TYPE_AUDIO);
  // Outputs in the parser's order.
  ASSERT_EQ(fg->nb_outputs, 3);
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[0]->linklabel), "c");
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[0]->name), "null:default");
  EXPECT_EQ(fg->outputs[0]->type_, AVMEDIA_TYPE_VIDEO);
  // A filter with several pads on that side is named alone.
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[1]->linklabel), "a");
  EXPECT_STREQ(reinterpret_cast<char*>(fg->outputs[1]->name), "split");
  EXPECT_EQ(fg->outputs[2]->linklabel, nullptr);
  EXPECT_EQ(fg->outputs[2]->type_, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(fg->Owner, &rig.task);
}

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
  AVFrameSideData** sd = nullptr;
  nb = 0;
  AVFrame* f = av_frame_alloc();
  AVFrameSideData* m = av_frame_new_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
  av_display_rotation_set(reinterpret_cast<int32_t*>(m->data), angle);
  av_display_matrix_flip(reinterpret_cast<int32_t*>(m->data), hflip, vflip);
  av_frame_side_data_clone(&sd, &nb, m, 0);
  av_frame_free(&f);
  return sd;
}

struct TSinkCase {
  const char* name;
  const char* desc;
  std::function<void(TOutputFilterOptions&)> setup;
  const char* apad;
  const char* chain;                                    // the chain that ends at the sink
  std::vector<std::pair<std::string, std::string>> options;  // "filter@option" -> value
  std::vector<std::string> settings;  // option texts as the library applies them ("key=value")
};

void PrintTo(const TSinkCase& c, std::ostream* os) { *os << c.name; }

class FilterSinkChain : public FilterGraph, public ::testing::WithParamInterface<TSinkCase> {};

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
       o.trim_start_us = 200000;
       o.trim_duration_us = 400000;
     }, nullptr,
     "Parsed_testsrc_0(testsrc),trim_out_#0:0(trim),out_#0:0(buffersink)",
     {{"trim_out_#0:0@starti", "0.2"}, {"trim_out_#0:0@durationi", "0.4"}}},
    {"Crop", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_CROP;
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
       o.side_data = MatrixSideData(90, false, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),transpose(transpose),out_#0:0(buffersink)", {{"transpose@dir", "1"}}},
    {"Rotate180", "testsrc=s=64x48:r=25:d=0.2",
     [](TOutputFilterOptions& o) {
       o.flags = OFILTER_FLAG_AUTOROTATE;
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
       o.side_data = MatrixSideData(45, false, false, o.nb_side_data);
     }, nullptr,
     "Parsed_testsrc_0(testsrc),rotate(rotate),out_#0:0(buffersink)", {{"rotate@angle", "45.00*PI/180"}}},
    {"AudioFormats", "sine=d=0.2",
     [](TOutputFilterOptions& o) {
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
  const AVMediaType type = std::strncmp(c.desc, "sine", 4) ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  TOutputFilterOptions o = EncOptions(type);
  if (c.setup) c.setup(o);
  // Crop and display matrix reach an output through the creation options
  // (a stream group's graph); the rest through the encoder's.
  const bool group = o.flags & (OFILTER_FLAG_CROP | OFILTER_FLAG_AUTOROTATE);
  char* d = av_strdup(c.desc);
  ASSERT_EQ(fg_create(&rig.task, nullptr, d, rig.sch, group ? &o : nullptr), 0);
  PFilterGraph fg = rig.Graph(0);
  if (c.apad) fg->outputs[0]->apad = av_strdup(c.apad);
  for (const auto& [key, value] : c.options) rig.encs[0].options[key];
  ASSERT_EQ(rig.BindEnc(fg, 0, 0, o), 0);
  av_dict_free(&o.sws_opts);
  av_channel_layout_uninit(&o.ch_layout);
  av_frame_side_data_free(&o.side_data, &o.nb_side_data);
  FilterTest::InspectAtOpen(rig.encs[0], fg);
  ASSERT_EQ(fg_finalise_bindings(&rig.task), 0);
  ASSERT_EQ(rig.Run(), 0);
  FilterTest::TEncDouble& enc = rig.encs[0];
  EXPECT_EQ(enc.chain, c.chain) << enc.dump;
  for (const auto& [key, value] : c.options) EXPECT_EQ(enc.options[key], value) << key << "\n" << enc.dump;
  for (const std::string& setting : c.settings) {
    const size_t eq = setting.find('=');
    const std::string line =
        "Setting '" + setting.substr(0, eq) + "' to value '" + setting.substr(eq + 1) + "'\n";
    bool found = false;
    for (const auto& l : log.Lines()) found |= l.Text == line;
    EXPECT_TRUE(found) << line;
  }
  EXPECT_FALSE(enc.Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterSinkChain, ::testing::ValuesIn(kSinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Mediora
