// The joiner: files read as one uniform input, its filter texts, bad URLs, seeking, disabled kinds, reset.
// Labels: tsan
#include "Mediora/Components/QxJoin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Platform/Classes.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using AdapterTest::TInput;

struct TRead {
  std::vector<int64_t> VideoPTS, AudioPTS;
  std::vector<std::vector<uint8_t>> Pictures;
  int64_t AudioBytes = 0;
  int VideoSize = -1;
  int End = 0;
};

TRead ReadAll(AVFormatContext* ACtx, int AVideo, int AAudio)
{
  TRead r;
  AVPacket* pkt = av_packet_alloc();
  for (int guard = 0; guard < 100000; ++guard) {
    const int ret = av_read_frame(ACtx, pkt);
    if (ret == AVERROR(EAGAIN)) continue;   // the next file starts
    if (ret < 0) {
      r.End = ret;
      break;
    }
    if (pkt->stream_index == AVideo) {
      r.VideoPTS.push_back(pkt->pts);
      r.VideoSize = pkt->size;
      r.Pictures.emplace_back(pkt->data, pkt->data + pkt->size);
    } else if (pkt->stream_index == AAudio) {
      r.AudioPTS.push_back(pkt->pts);
      r.AudioBytes += pkt->size;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return r;
}

class Joiner : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
    register_qxjoin();
    FileA = MediaFixtures::Make("join_a.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-f",
                                               "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac",
                                               "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le"});
    FileB = MediaFixtures::Make("join_b.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x160:rate=25:duration=1", "-f",
                                               "lavfi", "-i", "sine=frequency=880:sample_rate=22050:duration=1", "-ac",
                                               "1", "-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  }
  void AddBoth(TQxJoiner& J)
  {
    ASSERT_EQ(J.Add(FileA), 0) << J.LastErrMsg();
    ASSERT_EQ(J.Add(FileB), 1) << J.LastErrMsg();
  }
  static inline std::string FileA, FileB;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "joiner test"};
};

// Two files of different picture sizes and audio layouts come out as one
// input in the first file's size, format and layout; the second file's
// timestamps continue where the first ends, and its square pictures are
// padded with a uniform colour at the sides.
TEST_F(Joiner, TwoFilesReadAsOneUniformInput)
{
  TQxJoiner j(nullptr);
  AddBoth(j);
  const int64_t durationA = j.Files(0)->FileStreamInfo().Duration;
  ASSERT_GT(durationA, 0);
  TInput in;
  ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(&j)), 0);
  ASSERT_EQ(in.Ctx->nb_streams, 2u);
  const AVCodecParameters* v = in.Ctx->streams[0]->codecpar;
  const AVCodecParameters* a = in.Ctx->streams[1]->codecpar;
  EXPECT_EQ(v->codec_id, AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(v->width, 320);
  EXPECT_EQ(v->height, 240);
  EXPECT_EQ(v->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(a->codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(a->ch_layout.nb_channels, 2);
  EXPECT_EQ(a->sample_rate, 44100);
  EXPECT_EQ(a->bit_rate, 1411200);
  EXPECT_EQ(in.Ctx->duration, j.Duration());
  EXPECT_NE(j.Files(1)->VideoFilters().find("pad="), std::string::npos) << j.Files(1)->VideoFilters();
  EXPECT_EQ(j.Files(0)->VideoFilters(), "");

  const TRead r = ReadAll(in.Ctx, 0, 1);
  EXPECT_EQ(r.End, AVERROR_EOF);
  ASSERT_EQ(r.VideoPTS.size(), 50u);
  EXPECT_EQ(r.VideoSize, 320 * 240 * 3 / 2 + 1024);
  for (size_t i = 1; i < r.VideoPTS.size(); ++i) {
    const int64_t step = r.VideoPTS[i] - r.VideoPTS[i - 1];
    EXPECT_TRUE(step > 0 && step <= 80000) << "picture " << i << " step " << step;
  }
  EXPECT_GE(r.VideoPTS[25], durationA);
  // Stereo 44100 Hz s16 for both seconds, the mono 22050 Hz file included.
  EXPECT_NEAR(static_cast<double>(r.AudioBytes), 2 * 44100 * 4, 0.05 * 2 * 44100 * 4);
  for (size_t i = 1; i < r.AudioPTS.size(); ++i) EXPECT_GT(r.AudioPTS[i], r.AudioPTS[i - 1]) << "audio " << i;

  // The second file's padding: the left strip is one colour in every plane.
  const std::vector<uint8_t>& pic = r.Pictures[30];
  const uint8_t* Y = pic.data();
  const uint8_t* U = Y + 320 * 240;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(Y[y * 320 + x], Y[0]) << x << "," << y;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 15; ++x) ASSERT_EQ(U[y * 160 + x], U[0]) << x << "," << y;
  EXPECT_NE(Y[0], r.Pictures[0][0]) << "the first file's own picture is not padded";
  // ... and the picture between the strips is the file's own, not a blank.
  std::set<uint8_t> middle(Y + 120 * 320 + 60, Y + 120 * 320 + 260);
  EXPECT_GT(middle.size(), 3u);
}

TEST_F(Joiner, FilterTextsForRotationSizeAndFormat)
{
  struct TCase {
    int w, h;
    AVPixelFormat fmt;
    int dw, dh;
    AVPixelFormat dfmt;
    bool keep;
    double rotation;
    const char* text;
  };
  const AVPixelFormat yuv = AV_PIX_FMT_YUV420P;
  const TCase cases[] = {
      {640, 480, yuv, 640, 480, yuv, true, 0, ""},
      {1280, 720, yuv, 640, 480, yuv, true, 0,
       "scale=width=640:height=360,pad=width=640:height=480:x=0:y=60:color=violet"},
      {480, 640, yuv, 640, 480, yuv, true, 90, "transpose=clock"},
      {480, 640, yuv, 320, 240, yuv, true, 270, "transpose=cclock,scale=width=320:height=240"},
      {1280, 720, yuv, 640, 480, yuv, false, 0, "scale=width=640:height=480"},
      {160, 160, yuv, 320, 240, yuv, true, 0,
       "pad=width=212:height=160:x=26:y=0:color=violet,scale=width=320:height=240"},
      {640, 480, yuv, 640, 480, AV_PIX_FMT_RGB24, true, 180, "hflip,vflip,format=pix_fmts=rgb24"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(BuildVideoFilters(c.w, c.h, c.fmt, c.dw, c.dh, c.dfmt, c.keep, "violet", c.rotation), c.text)
        << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh << " rotation " << c.rotation;
  // A colour the library cannot read falls back to the default one.
  EXPECT_EQ(BuildVideoFilters(1280, 720, yuv, 640, 480, yuv, true, "nocolour", 0),
            "scale=width=640:height=360,pad=width=640:height=480:x=0:y=60:color=violet");
}

// Malformed numbers, 0, an object of another kind, a joiner already
// destroyed and an empty joiner are all refused with EINVAL.
TEST_F(Joiner, BadUrlsAreRefused)
{
  TQxJoiner empty(nullptr);
  TMemoryStream stream;
  std::string gone;
  {
    TQxJoiner j(nullptr);
    gone = ObjectNumberText(&j);
  }
  const std::string number = ObjectNumberText(&empty);
  for (const std::string& url : {std::string(), std::string("abc"), std::string("0"), number + "x", " " + number,
                                 "-" + number, ObjectNumberText(&stream), gone, number}) {
    TInput in;
    EXPECT_EQ(in.Open("qxjoin", url), AVERROR(EINVAL)) << "'" << url << "'";
  }
}

// A held joiner refuses changes and a second reader; destroying it waits
// until the input is closed.
TEST_F(Joiner, AnOpenInputHoldsTheJoiner)
{
  using namespace std::chrono_literals;
  auto* j = new TQxJoiner(nullptr);
  AddBoth(*j);
  TInput in;
  ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(j)), 0);
  EXPECT_EQ(j->Add(FileA), -1);
  EXPECT_EQ(j->LastErrMsg(), "QxJoiner is locked.");
  EXPECT_THROW(j->SetDesireVideoWidth(100), Exception);
  EXPECT_THROW(j->Remove(0), Exception);
  {
    TInput second;
    EXPECT_EQ(second.Open("qxjoin", ObjectNumberText(j)), AVERROR(EINVAL));
  }
  AVPacket* pkt = av_packet_alloc();
  EXPECT_GE(av_read_frame(in.Ctx, pkt), 0) << "the first reader still holds the joiner";
  av_packet_free(&pkt);

  auto destroyed = std::async(std::launch::async, [j] { delete j; });
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  avformat_close_input(&in.Ctx);
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

// The next video timestamp after a seek, EAGAIN skipped.
int64_t NextVideoPTS(AVFormatContext* ACtx)
{
  AVPacket* pkt = av_packet_alloc();
  int64_t pts = AV_NOPTS_VALUE;
  for (int guard = 0; guard < 10000 && pts == AV_NOPTS_VALUE; ++guard) {
    const int ret = av_read_frame(ACtx, pkt);
    if (ret == AVERROR(EAGAIN)) continue;
    if (ret < 0) break;
    if (pkt->stream_index == 0) pts = pkt->pts;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return pts;
}

// A seek to 0 after the end starts again at the first file; a seek into the
// second file goes on there with the joined timestamps; seeks in bytes and
// frames are refused.
TEST_F(Joiner, SeekingAcrossTheFiles)
{
  TQxJoiner j(nullptr);
  AddBoth(j);
  const int64_t durationA = j.Files(0)->FileStreamInfo().Duration;
  TInput in;
  ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(&j)), 0);
  EXPECT_EQ(ReadAll(in.Ctx, 0, 1).End, AVERROR_EOF);
  ASSERT_EQ(av_seek_frame(in.Ctx, -1, 0, 0), 0);
  EXPECT_EQ(NextVideoPTS(in.Ctx), 0);
  ASSERT_EQ(av_seek_frame(in.Ctx, -1, durationA + 500000, AVSEEK_FLAG_BACKWARD), 0);
  const int64_t pts = NextVideoPTS(in.Ctx);
  EXPECT_GE(pts, durationA);
  EXPECT_LE(pts, durationA + 540000);
  // The library handles byte seeks on its own, so the routine is asked directly.
  EXPECT_EQ(in.Ctx->iformat->read_seek(in.Ctx, 0, 100, AVSEEK_FLAG_BYTE), AVERROR(EINVAL));
  EXPECT_EQ(av_seek_frame(in.Ctx, 0, 3, AVSEEK_FLAG_FRAME), AVERROR(EINVAL));
}

// A disabled kind gets no stream and none of its packets come out.
TEST_F(Joiner, DisabledKindsGetNoStream)
{
  for (const bool noVideo : {true, false}) {
    TQxJoiner j(nullptr);
    AddBoth(j);
    j.SetDisableVideo(noVideo);
    j.SetDisableAudio(!noVideo);
    TInput in;
    ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(&j)), 0);
    ASSERT_EQ(in.Ctx->nb_streams, 1u);
    EXPECT_EQ(in.Ctx->streams[0]->codecpar->codec_type, noVideo ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO);
    const TRead r = noVideo ? ReadAll(in.Ctx, -1, 0) : ReadAll(in.Ctx, 0, -1);
    EXPECT_EQ(r.End, AVERROR_EOF);
    if (noVideo) EXPECT_NEAR(static_cast<double>(r.AudioBytes), 2 * 44100 * 4, 0.05 * 2 * 44100 * 4);
    else EXPECT_EQ(r.VideoPTS.size(), 50u);
  }
  TQxJoiner both(nullptr);
  AddBoth(both);
  both.SetDisableVideo(true);
  both.SetDisableAudio(true);
  TInput in;
  EXPECT_EQ(in.Open("qxjoin", ObjectNumberText(&both)), AVERROR(EINVAL));
}

// Reset while an input holds the joiner: its next read fails, and the
// joiner is free for a new reader afterwards.
TEST_F(Joiner, ResetCutsTheReaderOff)
{
  TQxJoiner j(nullptr);
  AddBoth(j);
  TInput in;
  ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(&j)), 0);
  j.Reset();
  EXPECT_EQ(j.FileCount(), 0);
  AVPacket* pkt = av_packet_alloc();
  EXPECT_EQ(av_read_frame(in.Ctx, pkt), AVERROR(EIO));
  av_packet_free(&pkt);
  AddBoth(j);
  TInput next;
  EXPECT_EQ(next.Open("qxjoin", ObjectNumberText(&j)), 0);
}

} // namespace
} // namespace Mediora
