// Forced key frames: the sort of the forced times, the parsing of the
// "force_key_frames" values of an output (times, chapters with offsets,
// expressions, source and scene-change metadata) and the per-frame decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "EngineTestSupport.h"
#include "Mediora/Engine/FFmpegEnc.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "LibraryLog.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/QxCmdUtils.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

// Set up once before the first test, so the fixture below can look up encoders by name.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using EngineTest::TLogCapture;

TEST(EncKeyframes, SortKeepsEqualValuesAndOrdersAscending)
{
  // Covers no element, one element, duplicates, sorted and reversed input. The pair INT64_MAX and
  // INT64_MIN would overflow a comparison done by subtraction.
  const std::vector<std::vector<int64_t>> cases = {
      {}, {7}, {5, 1}, {2, 2}, {3, 1, 2, 3, 1}, {INT64_MAX, INT64_MIN, 0, -1}, {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}};
  // A copy per round, as the sort works in place and the table is constant.
  for (std::vector<int64_t> v : cases) {
    std::vector<int64_t> expected = v;
    std::sort(expected.begin(), expected.end());
    // For the empty case data() may be null with a count of 0, which the sort has to accept.
    muxinit_sort_times(v.data(), static_cast<int>(v.size()));
    EXPECT_EQ(v, expected);
  }
  // The fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::vector<int64_t> v(5000);
  // 5000 values from -50 to 49 make about 50 copies of each, so long runs of equal keys are tested
  // as well as the order.
  for (int64_t& x : v) x = static_cast<int64_t>(rng() % 100) - 50;
  std::vector<int64_t> expected = v;
  std::sort(expected.begin(), expected.end());
  muxinit_sort_times(v.data(), static_cast<int>(v.size()));
  EXPECT_EQ(v, expected);
}

// An output with chapters at 0 s, 10 s and 25 s (time base 1/1000) and two
// streams, video and audio, both encoded.
class EncKeyframeOutput : public ::testing::Test {
protected:
  // Wires up by hand the parts of a muxer that the option parsing reads: the container with its
  // chapters, the stream list and an encoder per stream. The structures live in the fixture and
  // point at each other, so they are not freed one by one.
  void SetUp() override
  {
    ASSERT_GE(avformat_alloc_output_context2(&fc, nullptr, "matroska", nullptr), 0);
    // In units of 1/1000 s, these are the 0, 10 and 25 s that the expected times below are built
    // from.
    for (int64_t start : {0, 10000, 25000})
      ASSERT_NE(avpriv_new_chapter_stub(start), nullptr);
    mux.fc = fc;
    mux.ofile.streams = streams;
    mux.ofile.nb_streams = 2;
    const AVMediaType types[2] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
    const char* codecs[2] = {"mpeg4", "aac"};
    for (int i = 0; i < 2; i++) {
      TOutputStream& ost = ms[i].ost;
      streams[i] = &ost;
      ost.type_ = types[i];
      ost.index = i;
      ost.file_ = &mux.ofile;
      ost.st = avformat_new_stream(fc, nullptr);
      ost.st->codecpar->codec_type = types[i];
      // No reference time yet; the first frame handed to the decision supplies it.
      ost.kf.ref_pts = AV_NOPTS_VALUE;
      ASSERT_EQ(enc_alloc(&ost.enc, avcodec_find_encoder_by_name(codecs[i]), nullptr, 0, &ost), 0);
    }
  }
  // The time list and the expression may be null, for instance on the audio stream, and both
  // library calls accept that. Freeing the container also releases its streams and the chapters
  // added to it.
  void TearDown() override
  {
    for (TMuxStream& m : ms) {
      enc_free(&m.ost.enc);
      av_freep(&m.ost.kf.pts);
      av_expr_free(m.ost.kf.pexpr);
    }
    avformat_free_context(fc);
    clear_option();
  }

  AVChapter* avpriv_new_chapter_stub(int64_t start_ms)
  {
    auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    ch->id = fc->nb_chapters;
    ch->time_base = AVRational{1, 1000};
    ch->start = start_ms;
    ch->end = start_ms + 1000;
    // The library counts in int while the field is unsigned, hence the cast. On success the
    // container owns the chapter; on failure the array is left as it was, so just the new chapter
    // is freed.
    if (av_dynarray_add_nofree(&fc->chapters, reinterpret_cast<int*>(&fc->nb_chapters), ch) < 0) {
      av_free(ch);
      return nullptr;
    }
    return ch;
  }

  // "force_key_frames" for every stream of the output.
  void set_option(const char* value)
  {
    // Releases the previous value first, so a test can set one option after another.
    clear_option();
    opt.specifier = av_strdup("");
    ASSERT_EQ(stream_specifier_parse(&opt.stream_spec, "", false, nullptr), 0);
    // Duplicated with the library's allocator because clear_option releases it with av_freep.
    opt.u.str = av_strdup(value);
    // The option list is this single fixture member, not an allocated array, so it must not be
    // freed.
    o.forced_key_frames.opt = &opt;
    o.forced_key_frames.nb_opt = 1;
    o.forced_key_frames.type_ = OPT_TYPE_STRING;
  }
  void clear_option()
  {
    // The count doubles as the mark that strings are held. It is zeroed at the end, so calls from
    // set_option and TearDown in a row free nothing twice.
    if (!o.forced_key_frames.nb_opt) return;
    av_freep(&opt.specifier);
    av_freep(&opt.u.str);
    stream_specifier_uninit(&opt.stream_spec);
    o.forced_key_frames = {};
  }

  // Copies the list out for comparison; a null list with a count of 0 gives an empty vector.
  std::vector<int64_t> times(int i) const
  {
    const TKeyframeForceCtx& kf = ms[i].ost.kf;
    return std::vector<int64_t>(kf.pts, kf.pts + kf.nb_pts);
  }

  AVFormatContext* fc = nullptr;
  // Value-initialised like the members below, so pointers start as null and counts as 0, which the
  // clean-up relies on.
  TMuxer mux{};
  TMuxStream ms[2]{};
  POutputStream streams[2] = {};
  TOptionsContext o{};
  TSpecifierOpt opt{};
};

TEST_F(EncKeyframeOutput, TimeListsAndChaptersBecomeSortedMicroseconds)
{
  struct TCase {
    const char* text;
    std::vector<int64_t> expected;
  };
  // In "12,chapters+1,0.5" the chapters give 1, 11 and 26 s, and sorting merges them with 12 and
  // 0.5 s. An offset may push a time below zero: 0 - 0.1 s stays in the list as -100000. Equal
  // times are kept, since each entry forces a frame of its own.
  const TCase cases[] = {
      {"5,1", {1000000, 5000000}},
      {"2,2", {2000000, 2000000}},
      {"chapters-0.1", {-100000, 9900000, 24900000}},
      {"chapters", {0, 10000000, 25000000}},
      {"12,chapters+1,0.5", {500000, 1000000, 11000000, 12000000, 26000000}},
      {"00:00:03.5", {3500000}},
  };
  for (const TCase& c : cases) {
    set_option(c.text);
    // The rounds share the same streams, so each call has to replace the list left by the round
    // before.
    ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0) << c.text;
    EXPECT_EQ(times(0), c.expected) << c.text;
    EXPECT_EQ(ms[1].ost.kf.nb_pts, 0) << "an audio stream ignores the option";
  }
}

TEST_F(EncKeyframeOutput, ChaptersOfAnOutputWithoutChaptersGiveNoTimes)
{
  // The count is zeroed along with the array, so that freeing the container in TearDown does not
  // walk released chapters.
  for (unsigned i = 0; i < fc->nb_chapters; i++) av_freep(&fc->chapters[i]);
  av_freep(&fc->chapters);
  fc->nb_chapters = 0;
  set_option("chapters");
  // Asking for chapters where there are none is no error; the list is simply empty.
  ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0);
  EXPECT_TRUE(times(0).empty());
}

TEST_F(EncKeyframeOutput, InvalidValuesFailWithTheirTexts)
{
  struct TCase {
    const char* value;
    const char* message;
  };
  // The texts quote just the part that failed: "abc" out of "1,abc", the offset with its sign, the
  // expression without its "expr:" prefix.
  const TCase cases[] = {
      {"1,abc", "Invalid keyframe time: abc\n"},
      {"chapters+x", "Invalid chapter time offset: +x\n"},
      {"expr:gte(t,", "Invalid force_key_frames expression \"gte(t,\"\n"},
      {"expr:foo(n)", "Invalid force_key_frames expression \"foo(n)\"\n"},
  };
  for (const TCase& c : cases) {
    // A new capture per case, so a message from an earlier round cannot satisfy this one.
    TLogCapture log(AV_LOG_ERROR);
    set_option(c.value);
    EXPECT_LT(muxinit_forced_keyframes(&mux, &o), 0) << c.value;
    bool found = false;
    for (const auto& line : log.Lines()) found |= line.Text == c.message;
    EXPECT_TRUE(found) << c.value << "\n" << log.Dump();
    // Even "1,abc", whose first time is valid, must not leave a partial list behind.
    EXPECT_EQ(ms[0].ost.kf.pts, nullptr);
  }
}

TEST_F(EncKeyframeOutput, KindsAndExpressionStart)
{
  set_option("source");
  ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0);
  // The kinds are compared as plain numbers; the frame test below sets the same 1 and 3 by hand.
  EXPECT_EQ(ms[0].ost.kf.type_, 1);
  set_option("scd_metadata");
  ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0);
  EXPECT_EQ(ms[0].ost.kf.type_, 3);

  set_option("expr:gte(t,n_forced*2)");
  ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0);
  const TKeyframeForceCtx& kf = ms[0].ost.kf;
  ASSERT_NE(kf.pexpr, nullptr);
  EXPECT_EQ(kf.expr_const_values[FKF_N], 0);
  EXPECT_EQ(kf.expr_const_values[FKF_N_FORCED], 0);
  // No key frame has been forced yet, so its number and time are NaN. NaN is unequal even to
  // itself, hence isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(kf.expr_const_values[FKF_PREV_FORCED_N]));
  EXPECT_TRUE(std::isnan(kf.expr_const_values[FKF_PREV_FORCED_T]));
  EXPECT_EQ(ms[1].ost.kf.pexpr, nullptr);
}

// The frames (pts in 1/2 s, starting at 3) that a key frame is forced at.
std::vector<int64_t> Forced(TKeyframeForceCtx& kf, const std::function<void(AVFrame*, int64_t)>& decorate = {})
{
  // Runs twelve frames, from 1.5 s to 7 s, through the decision and collects the pts of those it
  // wants as key frames. The state in kf moves on with each call, so the order of the frames
  // matters.
  std::vector<int64_t> forced;
  AVFrame* f = av_frame_alloc();
  for (int64_t pts = 3; pts < 15; pts++) {
    f->pts = pts;
    f->time_base = AVRational{1, 2};
    if (decorate) decorate(f, pts);
    if (enc_force_keyframe(nullptr, &kf, f) == AV_PICTURE_TYPE_I) forced.push_back(pts);
    // Resets the frame's fields and metadata, so a mark set by decorate does not reach the next
    // frame; pts and time base are therefore set again each round.
    av_frame_unref(f);
  }
  av_frame_free(&f);
  return forced;
}

TEST_F(EncKeyframeOutput, FramesAreForcedAtTimesByExpressionSourceAndMetadata)
{
  TLogCapture log(AV_LOG_DEBUG);
  // Listed times are compared with the frame's own time: pts 4 is 2 s and takes the first entry,
  // pts 5 the second, and 4.2 s is first reached by pts 9 at 4.5 s, as pts 8 is just 4 s.
  set_option("2,2,4.2");
  ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0);
  // One frame per listed time: the second 2 s entry takes the next frame.
  EXPECT_EQ(Forced(ms[0].ost.kf), (std::vector<int64_t>{4, 5, 9}));
  bool logged = false;
  // The logged time counts from the first frame, unlike the list: for pts 4 it is (4 - 3) / 2 =
  // 0.5 s.
  for (const auto& line : log.Lines()) logged |= line.Text == "Forced keyframe at time 0.500000\n";
  EXPECT_TRUE(logged) << log.Dump();

  // t counts from the first frame.
  set_option("expr:gte(t,n_forced*2)");
  ASSERT_EQ(muxinit_forced_keyframes(&mux, &o), 0);
  // pts 3 is t = 0 and meets 0 * 2. After one forced frame t must reach 2, which is pts 7, and
  // after two it must reach 4, which is pts 11. The next would need t = 6 at pts 15, past the last
  // frame.
  EXPECT_EQ(Forced(ms[0].ost.kf), (std::vector<int64_t>{3, 7, 11}));

  // Filled in directly, without the option parsing, so the kind and the unset reference time have
  // to be given here.
  TKeyframeForceCtx source{};
  source.type_ = 1;
  source.ref_pts = AV_NOPTS_VALUE;
  // Between 3 and 14 the multiples of 5 are 5 and 10; the decision follows the source's key frame
  // mark.
  EXPECT_EQ(Forced(source, [](AVFrame* f, int64_t pts) { f->key_frame = pts % 5 == 0; }),
            (std::vector<int64_t>{5, 10}));

  TKeyframeForceCtx scd{};
  scd.type_ = 3;
  scd.ref_pts = AV_NOPTS_VALUE;
  EXPECT_EQ(Forced(scd,
                   [](AVFrame* f, int64_t pts) {
                     // One frame carries the scene-change entry, and that frame alone is forced.
                     // The value fits its time: pts 8 is 4 s.
                     if (pts == 8) av_dict_set(&f->metadata, "lavfi.scd.time", "4", 0);
                   }),
            (std::vector<int64_t>{8}));
}

} // namespace
} // namespace Mediora
