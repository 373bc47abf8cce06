// Seeking and stepping of the decoder component on the containers it meets
// most, against the key frames and frame times that the reference tool's
// prober lists for the same files.
#include "Mediora/Components/QxDecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <vector>

#include "MediaFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

struct TContainer {
  const char* Name;   // file name of the fixture
  const char* Rate;   // frame rate of the source
  std::vector<std::string> Codec;
};

// Four seconds with a sound track, a key frame every 12 pictures; the H.264
// ones with B-frames (so a key frame's decoding stamp is before its
// presentation stamp), the Matroska ones in a millisecond time base that
// rounds the frame times.
const TContainer kContainers[] = {
    {"seek_h264.ts", "25", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek_h264.mp4", "25", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek_h264.mkv", "30000/1001", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek_vp8.webm", "24", {"-c:v", "libvpx", "-g", "12", "-b:v", "300k", "-c:a", "libopus"}},
};

void PrintTo(const TContainer& C, std::ostream* AOut) { *AOut << C.Name; }

std::string MakeContainer(const TContainer& C)
{
  std::vector<std::string> args{"-f", "lavfi", "-i", std::string("testsrc=size=320x240:duration=4:rate=") + C.Rate,
                                "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-pix_fmt", "yuv420p"};
  args.insert(args.end(), C.Codec.begin(), C.Codec.end());
  return MediaFixtures::Make(C.Name, args);
}

// The prober's view of the video stream: every frame's presentation time and
// the key frames' ones, in microseconds from the stream's first stamp.
struct TProbe {
  std::vector<int64_t> Frames, Keys;
};

TProbe ProbeVideo(const std::string& APath)
{
  TProbe probe;
  std::string out;
  EXPECT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=time_base,start_pts", "-of", "csv=p=0", APath},
                               &out),
            0);
  int num = 0, den = 0;
  long long start = 0;
  EXPECT_EQ(std::sscanf(out.c_str(), "%d/%d,%lld", &num, &den, &start), 3) << out;
  EXPECT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts,flags", "-of", "csv=p=0", APath},
                               &out),
            0);
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) {
    long long pts = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lld,%7[^,\n]", &pts, flags) != 2) continue;
    // Rounded to the nearest microsecond, as the library rescales.
    const long double exact = static_cast<long double>(pts - start) * AV_TIME_BASE * num / den;
    const int64_t us = static_cast<int64_t>(std::llround(exact));
    probe.Frames.push_back(us);
    if (flags[0] == 'K') probe.Keys.push_back(us);
  }
  std::sort(probe.Frames.begin(), probe.Frames.end());
  std::sort(probe.Keys.begin(), probe.Keys.end());
  return probe;
}

class DecoderSeekTest : public ::testing::TestWithParam<TContainer> {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  void SetUp() override
  {
    dec.SetTriggerEventInMainThread(false);
    path = MakeContainer(GetParam());
    ASSERT_FALSE(path.empty());
    probe = ProbeVideo(path);
    ASSERT_GE(probe.Keys.size(), 7u);
    ASSERT_GE(probe.Frames.size(), 90u);
    ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
    interval = GetFrameInterval(dec.VideoStreamInfos(-1).FrameRate);
  }

  // The frame of the prober's list that a decoded picture shows: the
  // picture's stamp comes from a packet whose time base may round it.
  int64_t Nearest(const std::vector<int64_t>& AList, int64_t APTS) const
  {
    int64_t best = AList.front();
    for (int64_t t : AList)
      if (std::llabs(t - APTS) < std::llabs(best - APTS)) best = t;
    EXPECT_LT(std::llabs(best - APTS), interval / 4) << "no listed frame near " << APTS;
    return best;
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "decoder seek test"};
  TQxDecoder dec{nullptr};
  std::string path;
  TProbe probe;
  int64_t interval = 0;
};

TEST_P(DecoderSeekTest, SeeksLandOnTheListedKeyFrameAtOrBeforeOrAfterTheTarget)
{
  const std::vector<int64_t>& keys = probe.Keys;
  const int64_t last = keys.back();
  // Targets on, between, just before and just after key frames, and past
  // the last one.
  std::vector<int64_t> targets{0, 1000000, keys[2], keys[2] - 10000, keys[2] + 10000, keys[3] - interval / 2,
                               (keys[4] + keys[5]) / 2, last, last + 2 * interval, probe.Frames.back()};
  for (bool backward : {true, false}) {
    for (int64_t t : targets) {
      // At or before for a backward seek, at or after for a forward one; a
      // forward seek past the last key frame goes back to it, as a seek that
      // finds nothing in its direction tries the other one.
      int64_t want;
      if (backward) {
        want = *std::prev(std::upper_bound(keys.begin(), keys.end(), t));
      } else {
        auto it = std::lower_bound(keys.begin(), keys.end(), t);
        want = it != keys.end() ? *it : last;
      }
      if (t == 0) want = 0;   // half a frame early: the first picture
      SCOPED_TRACE(testing::Message() << (backward ? "backward" : "forward") << " to " << t);
      ASSERT_TRUE(dec.Seek(t, backward ? TSeekFlags{TSeekFlag::sfBackward} : TSeekFlags{})) << dec.LastErrMsg();
      ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
      EXPECT_EQ(Nearest(probe.Frames, dec.FrameInfo().PTS), want);
      EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);
    }
  }
}

TEST_P(DecoderSeekTest, PreviousFrameIsTheOneJustBefore)
{
  const std::vector<int64_t>& frames = probe.Frames;
  // Ten positions: inside the first group of pictures, right after a key
  // frame, on one, and further on.
  for (size_t n : {1u, 2u, 3u, 5u, 11u, 12u, 13u, 24u, 30u, 50u}) {
    ASSERT_TRUE(dec.Seek(0, {}));
    for (size_t i = 0; i <= n; ++i) ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    ASSERT_EQ(Nearest(frames, dec.FrameInfo().PTS), frames[n]);
    ASSERT_TRUE(dec.DecodePreviousFrame(-1)) << dec.LastErrMsg();
    EXPECT_EQ(Nearest(frames, dec.FrameInfo().PTS), frames[n - 1]) << "previous of frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, DecoderSeekTest, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<TContainer>& AInfo) {
                           std::string n = AInfo.param.Name;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Cut from a file with a key frame every 12 pictures without dropping the
// pictures before the first key frame: seven pictures that refer to one the
// file does not hold (0 to 0.24 s), then key frames at 0.28 s and 0.76 s.
// The same cut in each container (given by its file extension).
std::string LeadingPicturesVideo(const std::string& AExt)
{
  const std::string src = MediaFixtures::Make(
      "seek_leading_src.avi", {"-f", "lavfi", "-i", "testsrc2=s=160x120:d=2", "-c:v", "mpeg4", "-g", "12"});
  return MediaFixtures::Make("seek_leading_cut." + AExt, {"-i", src, "-ss", "0.2", "-c:v", "copy", "-copyinkf"});
}

class DecoderLeadingPictures : public ::testing::TestWithParam<const char*> {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  void SetUp() override { dec.SetTriggerEventInMainThread(false); }
  // Decodes from the start up to the picture of the given frame number (a
  // seek would land on the first key frame).
  void DecodeTo(int AFrame)
  {
    ASSERT_TRUE(dec.LoadFile(LeadingPicturesVideo(GetParam()))) << dec.LastErrMsg();
    for (int i = 0; i <= AFrame; ++i) ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    ASSERT_EQ(dec.FrameInfo().PTS, AFrame * kFrame);
  }

  static constexpr int64_t kFrame = 40000;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "leading pictures test"};
  TQxDecoder dec{nullptr};
};

// Before the first key frame there is no earlier one to go back to: the
// search ends with False instead of seeking on for ever.
TEST_P(DecoderLeadingPictures, NoEarlierKeyFrameEndsTheSearch)
{
  struct TCase {
    int From;      // the current picture
    bool Found;
    int Want;      // the key frame the step ends on
  };
  const TCase cases[] = {{0, false, 0}, {3, false, 0}, {7, true, 7}, {10, true, 7}, {20, true, 19}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "from picture " << c.From);
    DecodeTo(c.From);
    ASSERT_EQ(dec.DecodePreviousKeyFrame(-1), c.Found) << dec.LastErrMsg();
    if (c.Found) {
      EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);
      EXPECT_EQ(dec.FrameInfo().PTS, c.Want * kFrame);
    } else {
      EXPECT_NE(dec.LastErrMsg().find("Could not seek to the previous key-frame. "), std::string::npos);
    }
  }
}

TEST_P(DecoderLeadingPictures, PreviousFrameEndsToo)
{
  DecodeTo(3);
  EXPECT_FALSE(dec.DecodePreviousFrame(-1));
  DecodeTo(10);
  ASSERT_TRUE(dec.DecodePreviousFrame(-1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FrameInfo().PTS, 9 * kFrame);
}

INSTANTIATE_TEST_SUITE_P(Containers, DecoderLeadingPictures,
                         ::testing::Values("avi", "mp4", "mov", "mkv", "nut", "ts"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) { return std::string(AInfo.param); });

// Ordinary files with sound: after audio was read (so the audio stream was
// selected last), a seek to 0 must still give the first picture.
const TContainer kSoundFiles[] = {
    {"seek0_h264.mp4", "25", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek0_mpeg4.mp4", "25", {"-c:v", "mpeg4", "-g", "25", "-c:a", "aac", "-ar", "48000"}},
    {"seek0_h264.mkv", "25", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek0_mpeg4.mkv", "30", {"-c:v", "mpeg4", "-g", "25", "-c:a", "libvorbis"}},
    {"seek0_h264.ts", "25", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek0_mpeg2.ts", "25", {"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2"}},
    {"seek0_mpeg4.avi", "25", {"-c:v", "mpeg4", "-g", "12", "-c:a", "mp3"}},
    {"seek0_mjpeg.avi", "25", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le"}},
    {"seek0_h264.mov", "25", {"-c:v", "libx264", "-g", "12", "-bf", "2", "-c:a", "aac"}},
    {"seek0_mpeg4.mov", "25", {"-c:v", "mpeg4", "-g", "25", "-c:a", "pcm_s16le"}},
    {"seek0_flv1.flv", "25", {"-c:v", "flv1", "-g", "12", "-c:a", "mp3"}},
    {"seek0_h264.flv", "25", {"-c:v", "libx264", "-g", "25", "-c:a", "aac"}},
    {"seek0_vp8.webm", "25", {"-c:v", "libvpx", "-g", "12", "-b:v", "200k", "-c:a", "libopus"}},
    {"seek0_vp8_30.webm", "30", {"-c:v", "libvpx", "-g", "25", "-b:v", "200k", "-c:a", "libvorbis"}},
    {"seek0_mpeg2.mpg", "25", {"-c:v", "mpeg2video", "-g", "12", "-c:a", "mp2"}},
    {"seek0_mpeg1.mpg", "25", {"-c:v", "mpeg1video", "-g", "25", "-c:a", "mp2"}},
    {"seek0_mpeg4.nut", "25", {"-c:v", "mpeg4", "-g", "12", "-c:a", "aac"}},
    {"seek0_theora.ogv", "25", {"-c:v", "libtheora", "-g", "12", "-c:a", "libvorbis"}},
    {"seek0_vp8.mkv", "24", {"-c:v", "libvpx", "-g", "24", "-b:v", "200k", "-c:a", "libopus"}},
    {"seek0_h264_30.mp4", "30", {"-c:v", "libx264", "-g", "30", "-bf", "3", "-c:a", "aac"}},
    {"seek0_vp9.mkv", "24", {"-c:v", "libvpx-vp9", "-g", "24", "-b:v", "200k", "-c:a", "libopus"}},
};

class DecoderSeekToStart : public ::testing::TestWithParam<TContainer> {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "seek to start test"};
};

TEST_P(DecoderSeekToStart, AfterReadingAudioGivesTheFirstPicture)
{
  const std::string path = MakeContainer(GetParam());
  ASSERT_FALSE(path.empty());
  const TProbe probe = ProbeVideo(path);
  ASSERT_FALSE(probe.Frames.empty());
  TQxDecoder dec{nullptr};
  dec.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
  const int64_t first = dec.FrameInfo().PTS;
  // Some audio read, here and after a seek into the middle.
  for (int64_t at : {int64_t(-1), int64_t(1500000)}) {
    SCOPED_TRACE(testing::Message() << "audio read " << (at < 0 ? "from the start" : "after a seek"));
    if (at >= 0) {
      ASSERT_TRUE(dec.Seek(at, {}));
    }
    uint8_t buf[4096];
    for (int i = 0; i < 5; ++i) ASSERT_GT(dec.ReadAudio(buf, sizeof buf, -1), 0) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Seek(0, {})) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FrameInfo().PTS, first);
    EXPECT_LT(std::llabs(dec.FrameInfo().PTS - probe.Frames.front()), 1000) << dec.FrameInfo().PTS;
  }
}

// Both kinds from where the decoder stands to the end, in file order: the
// first picture's stamp and all the sound.
struct TBothKinds {
  int64_t FirstPicture = AV_NOPTS_VALUE;
  int64_t FirstSound = AV_NOPTS_VALUE;
  std::vector<uint8_t> Sound;
};

TBothKinds ReadBoth(TQxDecoder& ADec)
{
  TBothKinds both;
  for (;;) {
    const TDecodeResult kind = ADec.Decode(TDecodeType::dtBoth);
    if (kind == TDecodeResult::drError) break;
    if (kind == TDecodeResult::drVideo && both.FirstPicture == AV_NOPTS_VALUE)
      both.FirstPicture = ADec.FrameInfo().PTS;
    if (kind == TDecodeResult::drAudio) {
      const TWaveInfo& w = ADec.WaveInfo();
      if (both.FirstSound == AV_NOPTS_VALUE) both.FirstSound = w.PTS;
      both.Sound.insert(both.Sound.end(), w.Buffer, w.Buffer + w.Size);
    }
  }
  return both;
}

// One seek to 0 after audio was read gives the start of both kinds: the
// demuxer must not drop the sound before the first key frame.
TEST_P(DecoderSeekToStart, AfterReadingAudioGivesTheFirstSoundToo)
{
  const std::string path = MakeContainer(GetParam());
  ASSERT_FALSE(path.empty());
  TQxDecoder fresh{nullptr};
  fresh.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(fresh.LoadFile(path)) << fresh.LastErrMsg();
  const TBothKinds whole = ReadBoth(fresh);
  ASSERT_NE(whole.FirstPicture, AV_NOPTS_VALUE);
  ASSERT_FALSE(whole.Sound.empty());

  TQxDecoder dec{nullptr};
  dec.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
  for (int64_t at : {int64_t(-1), int64_t(1500000)}) {
    SCOPED_TRACE(testing::Message() << "audio read " << (at < 0 ? "from the start" : "after a seek"));
    if (at >= 0) {
      ASSERT_TRUE(dec.Seek(at, {}));
    }
    uint8_t buf[4096];
    for (int i = 0; i < 5; ++i) ASSERT_GT(dec.ReadAudio(buf, sizeof buf, -1), 0) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Seek(0, {})) << dec.LastErrMsg();
    const TBothKinds again = ReadBoth(dec);
    EXPECT_EQ(again.FirstPicture, whole.FirstPicture);
    EXPECT_EQ(again.FirstSound, whole.FirstSound);
    EXPECT_EQ(again.Sound.size(), whole.Sound.size());
    EXPECT_TRUE(again.Sound == whole.Sound) << "the sound differs from a fresh read";
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, DecoderSeekToStart, ::testing::ValuesIn(kSoundFiles),
                         [](const ::testing::TestParamInfo<TContainer>& AInfo) {
                           std::string n = AInfo.param.Name;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

} // namespace
} // namespace Mediora
