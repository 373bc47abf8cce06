// The joiner: files read as one uniform input, its filter texts, bad URLs, seeking, disabled kinds, reset,
// a decode loop over a join, seeks after a full read, a second reader.
// Labels: tsan
#include "Mediora/Components/QxJoin.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "AdapterTestSupport.h"
#include "Mediora/Components/QxEncode.h"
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
// Settings the joiner cannot make are refused when they are set, with the
// setting's name; a missing file is named once; and a call that succeeds
// leaves no earlier failure in LastErrMsg.
TEST_F(Joiner, BadSettingsAndMissingFilesAreRefusedWithTheirOwnText)
{
  TQxJoiner j(nullptr);
  const std::vector<std::pair<const char*, std::function<void()>>> settings = {
      {"DesireVideoWidth", [&] { j.SetDesireVideoWidth(-5); }},
      {"DesireVideoHeight", [&] { j.SetDesireVideoHeight(100000); }},
      {"DesireAudioChannels", [&] { j.SetDesireAudioChannels(-1); }},
      {"DesireAudioSampleRate", [&] { j.SetDesireAudioSampleRate(-8000); }},
  };
  for (const auto& [name, set] : settings) {
    SCOPED_TRACE(name);
    std::string refused;
    try {
      set();
    } catch (const Exception& e) {
      refused = e.Message;
    }
    EXPECT_NE(refused.find(name), std::string::npos) << "refused with: '" << refused << "'";
  }
  EXPECT_EQ(j.DesireVideoWidth(), 0);
  EXPECT_EQ(j.DesireAudioSampleRate(), 0);

  EXPECT_EQ(j.Add("/nonexistent/x.mp4"), -1);
  EXPECT_EQ(j.LastErrMsg(), "/nonexistent/x.mp4: No such file or directory");
  ASSERT_EQ(j.Add(FileA), 0) << j.LastErrMsg();
  EXPECT_EQ(j.LastErrMsg(), "");
}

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

// The next video timestamp after a seek.
int64_t NextVideoPTS(AVFormatContext* ACtx)
{
  AVPacket* pkt = av_packet_alloc();
  int64_t pts = AV_NOPTS_VALUE;
  for (int guard = 0; guard < 10000 && pts == AV_NOPTS_VALUE; ++guard) {
    const int ret = av_read_frame(ACtx, pkt);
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

// A seek that a file refuses fails the seek, and the log names the joiner,
// the file and both targets.
TEST_F(Joiner, AFailedSeekIsReportedWithItsTarget)
{
  const std::string still = MediaFixtures::Make("join_still.png", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1",
                                                                   "-frames:v", "1"});
  TQxJoiner j(nullptr);
  ASSERT_EQ(j.Add(FileA), 0) << j.LastErrMsg();
  ASSERT_EQ(j.Add(still, "-f image2"), 1) << j.LastErrMsg();
  const int64_t durationA = j.Files(0)->FileStreamInfo().Duration;
  ASSERT_GT(j.Files(1)->FileStreamInfo().Duration, 20000);
  TInput in;
  ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(&j)), 0);
  CmdTest::TLogCapture log;
  EXPECT_LT(av_seek_frame(in.Ctx, -1, durationA + 20000, 0), 0);
  EXPECT_TRUE(log.Has(Format("QxJoiner could not seek to %0.3f seconds in ", {0.02}) + still)) << log.All();
  EXPECT_TRUE(log.Has(Format("(seek to %0.3f seconds of the joined files)", {(durationA + 20000) / 1000000.0})))
      << log.All();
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

// The GUI thread waits for a read in progress: it serves the work that the
// read hands it meanwhile and goes on once the read lets go. Many rounds, so
// that some unlocks land between the GUI thread's failed try and its wait.
TEST_F(Joiner, TheGuiThreadServesAReadItWaitsFor)
{
  ASSERT_TRUE(IsMainThread());
  TJoinReadLock lock;
  for (int round = 0; round < 200; ++round) {
    std::promise<void> held;
    bool served = false;
    std::thread reader([&] {
      std::lock_guard<TJoinReadLock> l(lock);
      held.set_value();
      // As a read that delivers a log line on the GUI thread.
      if (round % 2 == 0) Synchronize([&] { served = true; });
    });
    held.get_future().wait();
    auto l = lock.LockServing();
    EXPECT_TRUE(l.owns_lock());
    l.unlock();
    reader.join();
    if (round % 2 == 0) {
      ASSERT_TRUE(served) << "round " << round;
    }
  }
}

// Three containers of 320x240 at 25 fps with sound, 2 s, 3 s and 1 s.
std::vector<std::string> ThreeFiles()
{
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=44100", "-ac", "2"};
  auto make = [&](const char* AName, const char* ADuration, std::vector<std::string> ACodecs) {
    std::vector<std::string> args = src;
    args.insert(args.end(), {"-t", ADuration});
    args.insert(args.end(), ACodecs.begin(), ACodecs.end());
    return MediaFixtures::Make(AName, args);
  };
  return {make("join3_a.mp4", "2", {"-c:v", "mpeg4", "-c:a", "aac"}),
          make("join3_b.webm", "3", {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libvorbis"}),
          make("join3_c.ts", "1", {"-c:v", "mpeg2video", "-c:a", "mp2"})};
}

// The decode loop of an application, over the joined input as over a file:
// every picture of every file, then the end.
TEST_F(Joiner, ADecodeLoopReadsEveryJoinedFile)
{
  TQxJoiner j(nullptr);
  for (const std::string& f : ThreeFiles()) ASSERT_GE(j.Add(f), 0) << j.LastErrMsg();
  TQxDecoder d(nullptr);
  d.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(d.LoadFile(ObjectNumberText(&j), "-f qxjoin")) << d.LastErrMsg();
  CmdTest::TLogCapture log;
  int pictures = 0, sounds = 0;
  int64_t last = AV_NOPTS_VALUE;
  for (TDecodeResult r; (r = d.Decode(TDecodeType::dtBoth)) != TDecodeResult::drError;) {
    if (r == TDecodeResult::drAudio) {
      ++sounds;
      continue;
    }
    ++pictures;
    const int64_t pts = d.FrameInfo().PTS;
    EXPECT_TRUE(last == AV_NOPTS_VALUE || pts > last) << "picture " << pictures << " at " << pts;
    last = pts;
  }
  EXPECT_EQ(pictures, 150);
  EXPECT_GT(sounds, 0);
  EXPECT_TRUE(d.Eof()) << d.LastErrMsg();
  EXPECT_FALSE(log.Has("QxJoiner skips")) << log.All();
  EXPECT_GE(last, 5800000);
  // A seek of the decoder into the second file (one key frame, at its start).
  ASSERT_TRUE(d.Seek(2500000, TSeekFlags{TSeekFlag::sfBackward})) << d.LastErrMsg();
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, 2000000);
}

// Where a seek lands: the first picture and the first sound after it.
struct TLanding {
  int64_t Video = AV_NOPTS_VALUE, Audio = AV_NOPTS_VALUE;
};

TLanding LandingOf(AVFormatContext* ACtx)
{
  TLanding l;
  AVPacket* pkt = av_packet_alloc();
  for (int guard = 0; guard < 10000 && (l.Video == AV_NOPTS_VALUE || l.Audio == AV_NOPTS_VALUE); ++guard) {
    const int ret = av_read_frame(ACtx, pkt);
    if (ret < 0) break;
    int64_t& slot = pkt->stream_index == 0 ? l.Video : l.Audio;
    if (slot == AV_NOPTS_VALUE) slot = pkt->pts;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return l;
}

TLanding LandingOf(TQxDecoder& D)
{
  TLanding l;
  for (int guard = 0; guard < 10000 && (l.Video == AV_NOPTS_VALUE || l.Audio == AV_NOPTS_VALUE); ++guard) {
    const TDecodeResult r = D.Decode(TDecodeType::dtBoth);
    if (r == TDecodeResult::drError) break;
    if (r == TDecodeResult::drVideo && l.Video == AV_NOPTS_VALUE) l.Video = D.FrameInfo().PTS;
    if (r == TDecodeResult::drAudio && l.Audio == AV_NOPTS_VALUE) l.Audio = D.WaveInfo().PTS;
  }
  return l;
}

// A seek into the first file, made after the joined input was read to its
// end, lands where the same seek in that file alone lands, in every
// container.
TEST_F(Joiner, SeeksAfterAFullReadLandAsInTheFileAlone)
{
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi",
                                        "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2"};
  // The VPx files have one key frame, the others one each 0.48 s.
  struct TCase {
    const char* Name;
    std::vector<std::string> Codecs;
  } cases[] = {
      {"joinseek_vp9.mkv", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libvorbis"}},
      {"joinseek_vp8.webm", {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libvorbis"}},
      {"joinseek_h264.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "12", "-c:a", "aac"}},
      {"joinseek_mpeg2.ts", {"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2"}},
      {"joinseek_mpeg1.mpg", {"-c:v", "mpeg1video", "-g", "12", "-c:a", "mp2"}},
      {"joinseek_theora.ogg", {"-c:v", "libtheora", "-g", "12", "-c:a", "libvorbis"}},
  };
  const int64_t target = 500000;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = src;
    args.insert(args.end(), c.Codecs.begin(), c.Codecs.end());
    const std::string file = MediaFixtures::Make(c.Name, args);

    TQxDecoder alone(nullptr);
    ASSERT_TRUE(alone.LoadFile(file)) << alone.LastErrMsg();
    ASSERT_TRUE(alone.Seek(target, TSeekFlags{TSeekFlag::sfBackward})) << alone.LastErrMsg();
    const TLanding want = LandingOf(alone);
    ASSERT_NE(want.Video, AV_NOPTS_VALUE);
    ASSERT_NE(want.Audio, AV_NOPTS_VALUE);

    TQxJoiner j(nullptr);
    ASSERT_EQ(j.Add(file), 0) << j.LastErrMsg();
    ASSERT_EQ(j.Add(FileA), 1) << j.LastErrMsg();
    TInput in;
    ASSERT_EQ(in.Open("qxjoin", ObjectNumberText(&j)), 0);
    for (const bool readFirst : {false, true}) {
      SCOPED_TRACE(readFirst ? "after a full read" : "on a fresh open");
      if (readFirst) {
        EXPECT_EQ(ReadAll(in.Ctx, 0, 1).End, AVERROR_EOF);
      }
      ASSERT_EQ(av_seek_frame(in.Ctx, -1, target, AVSEEK_FLAG_BACKWARD), 0);
      const TLanding got = LandingOf(in.Ctx);
      EXPECT_EQ(got.Video, want.Video);
      EXPECT_EQ(got.Audio, want.Audio);
    }
  }
}

// The pictures' stamps of a read from ASeek on (no seek when negative).
std::vector<int64_t> PicturesFrom(TCustomJoiner& J, int64_t ASeek)
{
  TInput in;
  EXPECT_EQ(in.Open("qxjoin", ObjectNumberText(&J)), 0);
  if (!in.Ctx) return {};
  if (ASeek >= 0) {
    EXPECT_GE(avformat_seek_file(in.Ctx, -1, INT64_MIN, ASeek, ASeek, 0), 0);
  }
  const TRead r = ReadAll(in.Ctx, 0, 1);
  EXPECT_EQ(r.End, AVERROR_EOF);
  return r.VideoPTS;
}

// A reader that opens a joiner after another one has read it gets the same
// pictures as the first reader of a fresh joiner, from the start or from a
// seek into the first file.
TEST_F(Joiner, ASecondReaderReadsLikeTheFirst)
{
  const std::vector<std::string> files = ThreeFiles();
  for (const int64_t seek : {int64_t(-1), int64_t(1500000)}) {
    SCOPED_TRACE(seek);
    TQxJoiner fresh(nullptr), reused(nullptr);
    for (const std::string& f : files) {
      ASSERT_GE(fresh.Add(f), 0) << fresh.LastErrMsg();
      ASSERT_GE(reused.Add(f), 0) << reused.LastErrMsg();
    }
    const std::vector<int64_t> want = PicturesFrom(fresh, seek);
    EXPECT_GE(want.size(), seek < 0 ? 150u : 112u);
    EXPECT_EQ(PicturesFrom(reused, -1).size(), 150u);
    EXPECT_EQ(PicturesFrom(reused, seek), want);
  }
}


// The hashes of a framemd5 text, in order (the time columns left out: the
// two inputs keep different time bases).
std::vector<std::string> FrameHashes(const std::string& APath)
{
  std::ifstream in(APath);
  std::vector<std::string> hashes;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

// A transcode of the joined files gives the pictures that the reference
// tool's concat demuxer gives for the same files, from the start and, in a
// second task on the same joiner, from a seek into the first file.
TEST_F(Joiner, AJoinedTranscodeMatchesTheConcatDemuxer)
{
  ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  const std::string first =
      MediaFixtures::Make("concat_a.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f",
                                           "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
                                           "-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  const std::string second =
      MediaFixtures::Make("concat_b.mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f",
                                           "lavfi", "-i", "sine=frequency=880:sample_rate=44100:duration=1", "-ac", "2",
                                           "-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  const std::string dir = MediaFixtures::TempDir("joiner_concat");
  const std::string list = dir + "/list.txt";
  std::ofstream(list) << "file '" << first << "'\nfile '" << second << "'\n";

  TQxJoiner j(nullptr);
  ASSERT_EQ(j.Add(first), 0) << j.LastErrMsg();
  ASSERT_EQ(j.Add(second), 1) << j.LastErrMsg();
  TQxEncoder enc(nullptr);
  enc.SetTriggerEventInMainThread(false);
  for (const char* seek : {"", "1.5"}) {
    SCOPED_TRACE(std::string("seek ") + seek);
    const std::string ss = *seek ? std::string("-ss ") + seek + " " : "";
    const std::string want = dir + "/concat" + seek + ".framemd5", got = dir + "/joined" + seek + ".framemd5";
    std::vector<std::string> ref = {"ffmpeg", "-v", "error", "-y"};
    if (*seek) ref.insert(ref.end(), {"-ss", seek});
    ref.insert(ref.end(),
               {"-f", "concat", "-safe", "0", "-i", list, "-an", "-c:v", "rawvideo", "-f", "framemd5", want});
    ASSERT_EQ(MediaFixtures::Run(ref), 0);
    enc.ClearTasks();
    ASSERT_EQ(enc.AddTask(ss + "-f qxjoin -i " + ObjectNumberText(&j) + " -an -c:v rawvideo -f framemd5 -y " + got), 0)
        << enc.LastErrMsg();
    enc.Start(0);
    const std::vector<std::string> hashes = FrameHashes(want);
    EXPECT_EQ(hashes.size(), *seek ? 37u : 75u);
    EXPECT_EQ(FrameHashes(got), hashes);
  }
}

} // namespace
} // namespace Mediora
