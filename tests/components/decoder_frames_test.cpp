// The decoder component's frames: order, pixels and stamps, seeking, stepping, conversion, audio, damaged input.
#include "Mediora/Components/QxDecode.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../runtime/CmdUtilsTestSupport.h"
#include "FileText.h"
#include "Mediora/Platform/Graphics.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

using CmdTest::TLogCapture;

// Stamps are in microseconds: 1000000 / 25 = 40000. The tests write times as a picture number
// times this, so 25 * kFrame is one second.
constexpr int64_t kFrame = 40000;   // 25 frames a second

// testsrc at 25 fps in mpeg4 with a key frame every 10 pictures: keys at
// 0, 0.4, 0.8, 1.2 and 1.6 s.
std::string KeyedVideo()
{
  // Without B-frames the pictures are stored in the order they are shown. Two seconds make 50
  // pictures, and picture n is a key when n % 10 is 0; the stepping and seeking tests count on
  // both.
  return MediaFixtures::Make("frames_keyed.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                                                  "-c:v", "mpeg4", "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p"});
}

// The same pictures, stored with a display matrix of 90 degrees.
std::string RotatedVideo()
{
  // The streams are copied, so the coded pictures stay 320x240 and only the matrix differs. A
  // decoder that obeys it shows 240x320.
  return MediaFixtures::Make("frames_rotated.mp4", {"-i", KeyedVideo(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
}

// The presentation stamps of the reference tool's decoded frames, in its
// listed time base.
std::vector<int64_t> ReferencePts(const std::string& Path, int& TbNum, int& TbDen)
{
  std::string out;
  // The listing starts with '#' lines, one of them the time base, followed by one line a frame
  // that begins with stream, dts and pts. EXPECT is used because ASSERT cannot return from a
  // function that has a result.
  EXPECT_EQ(MediaFixtures::Run({"ffmpeg", "-v", "error", "-i", Path, "-an", "-f", "framemd5", "-"}, &out), 0);
  std::vector<int64_t> pts;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) {
    // The time base stands in a '#' line itself, so it has to be read before such lines are
    // skipped. Without it the caller's values stay as they were.
    if (line.rfind("#tb 0: ", 0) == 0) std::sscanf(line.c_str(), "#tb 0: %d/%d", &TbNum, &TbDen);
    if (line.empty() || line[0] == '#') continue;
    long long stream, dts, p;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &p) == 3) pts.push_back(p);
  }
  return pts;
}

// The libraries are loaded once for the suite, while each test gets a fixture of its own and with
// it a decoder that has nothing loaded yet.
class DecoderFramesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  // This covers only the fixture's decoder; tests that create others make the same call on them.
  void SetUp() override { dec.SetTriggerEventInMainThread(false); }

  // Builds the message expected at the end of the stream from the object's own class name, for
  // comparison with both the log and LastErrMsg.
  std::string Eof(const char* AName) { return dec.ClassName() + "." + AName + ": stream eof reached."; }

  // Declared before the decoder and so destroyed after it: a decoder that hangs while it is torn
  // down is still under the watchdog.
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "decoder frames test"};
  TQxDecoder dec{nullptr};
};

TEST_F(DecoderFramesTest, FramesComeInOrderWithReferencePixelsAndStampsThenEnd)
{
  const std::string path = KeyedVideo();
  ASSERT_FALSE(path.empty());
  int num = 0, den = 0;
  std::vector<int64_t> ref = ReferencePts(path, num, den);
  ASSERT_EQ(ref.size(), 50u);
  const std::string raw =
      TestSupport::ReadFile(MediaFixtures::Make("frames_keyed.yuv", {"-i", path, "-f", "rawvideo"}));
  // In 4:2:0 the two colour planes hold a quarter of the samples each: 320 * 240 * 3 / 2 = 115200
  // bytes a picture.
  const size_t frameBytes = 320 * 240 * 3 / 2;
  ASSERT_EQ(raw.size(), frameBytes * ref.size());

  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  TLogCapture log;
  size_t n = 0;
  while (dec.Decode(-1)) {
    const TFrameInfo& f = dec.FrameInfo();
    // Must stop the test, not just note a failure, since n indexes both the stamps and the raw
    // pictures below.
    ASSERT_LT(n, ref.size());
    EXPECT_TRUE(f.Ready);
    EXPECT_EQ(f.PixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(f.Width, 320);
    EXPECT_EQ(f.Height, 240);
    // Turns the reference's ticks into microseconds, multiplying first so that the integer
    // division loses nothing early. With a time base of 1/25, stamp 3 gives 3 * 1000000 * 1 / 25 =
    // 120000.
    EXPECT_EQ(f.PTS, ref[n] * 1000000 * num / den) << "frame " << n;
    EXPECT_EQ(f.IsKeyFrame, n % 10 == 0) << "frame " << n;
    // Alignment 1: the packed picture is the raw frame byte for byte.
    ASSERT_EQ(0, std::memcmp(f.Buffer, raw.data() + n * frameBytes, frameBytes)) << "pixels of frame " << n;
    ++n;
  }
  EXPECT_EQ(n, ref.size());
  EXPECT_TRUE(dec.Eof());
  EXPECT_TRUE(log.Has(Eof("Decode() for video")));
  // The end stays the end.
  EXPECT_FALSE(dec.Decode(-1));
  EXPECT_EQ(dec.LastErrMsg(), Eof("Decode() for video"));
}

TEST_F(DecoderFramesTest, DelayedPicturesAreDrainedBeforeTheEnd)
{
  // B-frames keep several pictures inside the decoder after the last packet.
  const std::string path = MediaFixtures::Make(
      "frames_bframes.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264",
                             "-bf", "3", "-pix_fmt", "yuv420p"});
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  int n = 0;
  // Having no stamp yet keeps the first picture out of the comparison, which needs a predecessor.
  int64_t last = AV_NOPTS_VALUE;
  while (dec.Decode(-1)) {
    if (last != AV_NOPTS_VALUE) {
      // Packets of a stream with B-frames are not stored in showing order, so an even step also
      // proves that the pictures come out reordered.
      EXPECT_EQ(dec.FrameInfo().PTS - last, kFrame) << "picture " << n;
    }
    last = dec.FrameInfo().PTS;
    ++n;
  }
  // 2 s at 25 pictures a second. Pictures left inside the decoder at the end would make the count
  // smaller.
  EXPECT_EQ(n, 50);
  EXPECT_TRUE(dec.Eof());
}

TEST_F(DecoderFramesTest, StillImageIsReturnedAgainAndNotSeeked)
{
  const std::string path = MediaFixtures::Make(
      "frames_still.png", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1"});
  ASSERT_FALSE(path.empty());
  // A single picture file probes as a pipe format; the image sequence
  // reader is the one that cannot seek.
  ASSERT_TRUE(dec.LoadFile(path, "-f image2")) << dec.LastErrMsg();
  ASSERT_EQ(dec.FormatName(), "image2");
  ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
  // Kept to show below that the repeated calls hand out the same picture memory.
  const uint8_t* buffer = dec.FrameInfo().Buffer;
  // The file has one picture, so these calls have nothing new to read, yet they succeed and the
  // end is not reported. A loop that runs until Decode fails would not finish on such an input.
  EXPECT_TRUE(dec.Decode(-1));
  EXPECT_TRUE(dec.Decode(-1));
  EXPECT_EQ(dec.FrameInfo().Buffer, buffer);
  EXPECT_EQ(dec.FrameInfo().Width, 64);
  EXPECT_FALSE(dec.Eof());
  EXPECT_FALSE(dec.Seek(0, {}));
  EXPECT_EQ(dec.LastErrMsg(), "\"image2\" format cannot to be seeked.");
  // A refused seek keeps the current picture, whereas a successful one clears Ready.
  EXPECT_TRUE(dec.FrameInfo().Ready);
}

TEST_F(DecoderFramesTest, SeekingLandsOnKeyOrExactFrames)
{
  ASSERT_TRUE(dec.LoadFile(KeyedVideo())) << dec.LastErrMsg();
  // Targets lie between keys on purpose: 1000000 falls between 800000 and 1200000, and 500000
  // between 400000 and 800000. 1990000 is past the last picture at 1960000, so the key before it
  // is the last one, 1600000.
  struct Case {
    int64_t Target;
    TSeekFlags Flags;
    int64_t Expect;
  } cases[] = {
      {1000000, {TSeekFlag::sfBackward}, 800000},   // key at or before
      {500000, {}, 800000},                         // key at or after
      {1000000, {TSeekFlag::sfAny}, 1000000},       // exactly that frame
      {0, {}, 0},                                   // half a frame early finds the first
      {1990000, {TSeekFlag::sfBackward}, 1600000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dec.Seek(c.Target, c.Flags)) << c.Target << " " << dec.LastErrMsg();
    // A seek only moves the reading position. The picture from before it no longer counts, and the
    // next Decode brings the one at the target.
    EXPECT_FALSE(dec.FrameInfo().Ready);
    ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FrameInfo().PTS, c.Expect) << "seek to " << c.Target;
  }
  // The container has no byte seeking, with or without sfBackward.
  EXPECT_FALSE(dec.Seek(100, {TSeekFlag::sfByte}));
  EXPECT_EQ(dec.LastErrMsg(), dec.ClassName() + ".Seek(): could not seek to position 100 bytes");
  // A seek after the end clears it.
  while (dec.Decode(-1)) {
  }
  // Makes sure that the end was really reached, otherwise the cleared flag after the seek would
  // prove nothing.
  ASSERT_TRUE(dec.Eof());
  ASSERT_TRUE(dec.Seek(0, {}));
  EXPECT_FALSE(dec.Eof());
  ASSERT_TRUE(dec.Decode(-1));
  EXPECT_EQ(dec.FrameInfo().PTS, 0);
}

TEST_F(DecoderFramesTest, KeyFrameAndPreviousFrameSteps)
{
  ASSERT_TRUE(dec.LoadFile(KeyedVideo())) << dec.LastErrMsg();
  ASSERT_TRUE(dec.Decode(-1));
  // Picture 0 is current and a key itself; the step must go past it to picture 10.
  ASSERT_TRUE(dec.DecodeNextKeyFrame(-1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FrameInfo().PTS, 10 * kFrame);
  ASSERT_TRUE(dec.DecodeNextKeyFrame(-1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FrameInfo().PTS, 20 * kFrame);
  EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);

  // Picture 25 lies inside the group that starts at 20, so the first step back finds that group's
  // own key. The second starts on key 20 and must not return it again, but go on to 10.
  ASSERT_TRUE(dec.Seek(25 * kFrame, {TSeekFlag::sfAny}));
  ASSERT_TRUE(dec.Decode(-1));
  ASSERT_EQ(dec.FrameInfo().PTS, 25 * kFrame);
  ASSERT_TRUE(dec.DecodePreviousKeyFrame(-1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FrameInfo().PTS, 20 * kFrame);
  ASSERT_TRUE(dec.DecodePreviousKeyFrame(-1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FrameInfo().PTS, 10 * kFrame);

  // Three positions in a group: in its middle, right after its key, and on the key. From 20 the
  // previous picture is 19, which belongs to the group before and can only be decoded from key 10
  // onwards.
  for (int64_t from : {25, 21, 20}) {
    ASSERT_TRUE(dec.Seek(from * kFrame, {TSeekFlag::sfAny}));
    ASSERT_TRUE(dec.Decode(-1));
    ASSERT_EQ(dec.FrameInfo().PTS, from * kFrame);
    ASSERT_TRUE(dec.DecodePreviousFrame(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FrameInfo().PTS, (from - 1) * kFrame) << "previous of frame " << from;
  }
}

// Derives from the decoder to reach its converter, whose scaler flags the test compares before and
// after loading.
class TScalerProbe : public TQxDecoder {
public:
  using TQxDecoder::TQxDecoder;
  int SwsFlags() const { return FFormatConv->sws_flags(); }
};

TEST_F(DecoderFramesTest, ScalerFlagsOfTheOptionsReachTheConverter)
{
  TScalerProbe probe(nullptr);
  probe.SetTriggerEventInMainThread(false);
  // Read before loading, so that the later comparison shows the option changed the flags and did
  // not just meet the default.
  const int initial = probe.SwsFlags();
  ASSERT_TRUE(probe.LoadFile(KeyedVideo(), "-sws_flags neighbor")) << probe.LastErrMsg();
  EXPECT_EQ(probe.SwsFlags(), SWS_POINT);
  EXPECT_NE(initial, SWS_POINT);
  ASSERT_TRUE(probe.Decode(-1));
  TBitmap bmp;
  // Runs a real conversion with the changed flags, which the comparison of numbers alone would not
  // do.
  EXPECT_TRUE(probe.CopyToBitmap(&bmp)) << probe.LastErrMsg();
}

TEST_F(DecoderFramesTest, BitmapsOf24And32Bits)
{
  ASSERT_TRUE(dec.LoadFile(KeyedVideo())) << dec.LastErrMsg();
  TBitmap bmp;
  // A loaded file is not enough: until the first Decode there is no picture, so the copy is
  // refused with a message and the pointer is null.
  EXPECT_FALSE(dec.CopyToBitmap(&bmp));
  EXPECT_EQ(dec.LastErrMsg(), "picture not ready, please decode first");
  EXPECT_EQ(dec.GetBitmapPtr(), nullptr);
  ASSERT_TRUE(dec.Decode(-1));

  // One row for each bitmap depth, one column for each point, so the two rows can be compared
  // after the loop.
  TColor first[2][3];
  int k = 0;
  for (int bits : {24, 32}) {
    // No Decode happens between the two rounds; the same picture is converted again at the new
    // depth.
    dec.SetBitmapBitsPixel(bits);
    EXPECT_EQ(dec.BitmapBitsPixel(), bits);
    ASSERT_TRUE(dec.CopyToBitmap(&bmp)) << dec.LastErrMsg();
    EXPECT_EQ(bmp.Width(), 320);
    EXPECT_EQ(bmp.Height(), 240);
    EXPECT_EQ(bmp.PixelFormat(), bits == 24 ? TPixelFormat::pf24bit : TPixelFormat::pf32bit);
    // Three points of the test pattern's colour bars.
    first[k][0] = bmp.Canvas()->Pixels(20, 20);
    first[k][1] = bmp.Canvas()->Pixels(160, 20);
    first[k][2] = bmp.Canvas()->Pixels(300, 20);
    const TBitmapRecord* dib = dec.GetBitmapPtr();
    EXPECT_NE(dib, nullptr);
    ++k;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[0][i], first[1][i]) << "point " << i;
  // Neighbouring points must differ, or a bitmap filled with one colour would pass the comparison
  // above.
  EXPECT_NE(first[0][0], first[0][1]);
  EXPECT_NE(first[0][1], first[0][2]);
  // An unsupported depth raises and leaves the last good setting, 32, in force.
  EXPECT_THROW(dec.SetBitmapBitsPixel(12), Exception);
  EXPECT_EQ(dec.BitmapBitsPixel(), 32);
}

TEST_F(DecoderFramesTest, FiltersAndAutorotationShapeThePicture)
{
  const std::string plain = KeyedVideo();
  const std::string rotated = RotatedVideo();
  // A quarter turn swaps the sides, 320x240 becoming 240x320. In the last row the crop cuts 100x50
  // out of the stored picture and the turn then makes it 50x100; in the other order the result
  // would be 100x50.
  struct Case {
    std::string Path, Options, Filters;
    int Width, Height;
  } cases[] = {
      {plain, "", "", 320, 240},
      {plain, "", "scale=160:100", 160, 100},
      {rotated, "", "", 240, 320},
      {rotated, "-noautorotate", "", 320, 240},
      // The user chain sees the stored picture; the rotation comes after it.
      {rotated, "", "crop=100:50:0:0", 50, 100},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dec.LoadFile(c.Path, c.Options)) << dec.LastErrMsg();
    // Set in each round, empty chains included, so no case depends on what loading does with the
    // chain of the one before.
    dec.SetVideoFilters(c.Filters);
    // More than one picture is decoded to show that the size holds and that neither chain nor
    // rotation shifts the stamps.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(dec.Decode(-1)) << c.Filters;
      EXPECT_EQ(dec.FrameInfo().Width, c.Width) << c.Options << " " << c.Filters;
      EXPECT_EQ(dec.FrameInfo().Height, c.Height) << c.Options << " " << c.Filters;
      EXPECT_EQ(dec.FrameInfo().PTS, i * kFrame);
    }
  }
  // A chain that cannot be built is dropped; the pictures go on unfiltered.
  ASSERT_TRUE(dec.LoadFile(plain)) << dec.LastErrMsg();
  TLogCapture log;
  dec.SetVideoFilters("nosuchfilter=1");
  ASSERT_TRUE(dec.Decode(-1));
  EXPECT_TRUE(log.Has("Error while configuring the filtergraph: nosuchfilter=1")) << log.All();
  // The failed chain is also forgotten as a setting, so what the decoder reports matches what it
  // does.
  EXPECT_EQ(dec.VideoFilters(), "");
  EXPECT_EQ(dec.FrameInfo().Width, 320);
}

// Looks at the filter graph and the packed copy that the decoder keeps.
class TPictureProbe : public TQxDecoder {
public:
  using TQxDecoder::TQxDecoder;
  bool HasGraph() const { return Ffilter_graph != nullptr; }
  const uint8_t* PackedBuffer() const { return FPicture.Buffer; }
  // Sets the wanted output format directly in the decoder's field. The test does so before the
  // first Decode, so that it counts when the need for a graph is decided.
  void SetFilterVideoFormat(AVPixelFormat AFormat) { FFilterVideoFormat = AFormat; }
};

TEST_F(DecoderFramesTest, GraphOnlyWithWorkForItAndPackedCopyOnlyWhenAsked)
{
  const std::string plain = KeyedVideo();
  const std::string rotated = RotatedVideo();
  // A graph is expected for a user chain, for a rotation to apply, or for a wanted format other
  // than the stream's. Asking for the format that the stream already has, as in the second row,
  // needs none.
  struct Case {
    std::string Path, Options, Filters;
    AVPixelFormat Wanted;   // the joiner's output format; none: the stream's
    bool Graph;
    AVPixelFormat Out;
    int Width;
  } cases[] = {
      {plain, "", "", AV_PIX_FMT_NONE, false, AV_PIX_FMT_YUV420P, 320},   // upright: nothing to do
      {plain, "", "", AV_PIX_FMT_YUV420P, false, AV_PIX_FMT_YUV420P, 320},
      {plain, "", "", AV_PIX_FMT_RGB24, true, AV_PIX_FMT_RGB24, 320},
      {plain, "", "hflip", AV_PIX_FMT_NONE, true, AV_PIX_FMT_YUV420P, 320},
      {rotated, "", "", AV_PIX_FMT_NONE, true, AV_PIX_FMT_YUV420P, 240},
      {rotated, "-noautorotate", "", AV_PIX_FMT_NONE, false, AV_PIX_FMT_YUV420P, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.Options + " " + c.Filters + " " + std::to_string(c.Wanted));
    // A new decoder for each case, so that no graph or packed picture is left over from the one
    // before.
    TPictureProbe d(nullptr);
    d.SetTriggerEventInMainThread(false);
    ASSERT_TRUE(d.LoadFile(c.Path, c.Options)) << d.LastErrMsg();
    d.SetVideoFilters(c.Filters);
    d.SetFilterVideoFormat(c.Wanted);
    ASSERT_TRUE(d.Decode(-1));
    ASSERT_TRUE(d.Decode(-1));
    EXPECT_EQ(d.HasGraph(), c.Graph);
    // Decoding alone copies nothing; asking for the picture packs it.
    EXPECT_EQ(d.PackedBuffer(), nullptr);
    // This call does the packing, so the check of PackedBuffer has to come before it.
    const TFrameInfo& f = d.FrameInfo();
    ASSERT_NE(f.Buffer, nullptr);
    EXPECT_EQ(f.Picture.data[0], f.Buffer);
    EXPECT_EQ(f.PixFmt, c.Out);
    EXPECT_EQ(f.Width, c.Width);
    // Two pictures were decoded, so the second one's stamp, 40000, is due.
    EXPECT_EQ(f.PTS, kFrame);
  }

  // The last picture stays whole after the end is reached, asked for or not.
  TPictureProbe d(nullptr);
  d.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(d.LoadFile(plain)) << d.LastErrMsg();
  while (d.Decode(-1)) {
  }
  ASSERT_TRUE(d.Eof());
  TBitmap bmp;
  // Copied before FrameInfo is asked, so the bitmap is made although nobody has requested the
  // packed picture of this decoder yet.
  EXPECT_TRUE(d.CopyToBitmap(&bmp)) << d.LastErrMsg();
  EXPECT_EQ(bmp.Width(), 320);
  const TFrameInfo& f = d.FrameInfo();
  EXPECT_TRUE(f.Ready);
  // Pictures count from 0, so the last of 50 is number 49, at 49 * 40000 = 1960000.
  EXPECT_EQ(f.PTS, 49 * kFrame);
  const std::string raw =
      TestSupport::ReadFile(MediaFixtures::Make("frames_keyed.yuv", {"-i", plain, "-f", "rawvideo"}));
  const size_t frameBytes = 320 * 240 * 3 / 2;
  ASSERT_EQ(raw.size(), 50 * frameBytes);
  // The last picture starts at 49 * 115200 = 5644800 bytes in the reference's raw output. A match
  // shows that the failed read at the end did not disturb it.
  EXPECT_EQ(0, std::memcmp(f.Buffer, raw.data() + 49 * frameBytes, frameBytes));
}

// Finds the loudest 16-bit sample of a buffer, as a check against silence. Samples are copied out
// with memcpy, so the data need not be aligned; a single byte left at the end is ignored, and an
// empty buffer gives 0.
int16_t MaxAbs(const uint8_t* AData, int ABytes)
{
  int m = 0;
  for (int i = 0; i + 1 < ABytes; i += 2) {
    int16_t v;
    std::memcpy(&v, AData + i, 2);
    m = std::max(m, std::abs(static_cast<int>(v)));
  }
  return static_cast<int16_t>(m);
}

TEST_F(DecoderFramesTest, MonoAudioIsResampledToStereo44100)
{
  const std::string path = MediaFixtures::Make(
      "frames_mono48k.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "1",
                             "-c:a", "pcm_s16le"});
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  TLogCapture log;
  int64_t bytes = 0;
  int loud = 0;
  // Below zero, so that a first block stamped 0 still counts as later.
  int64_t lastPTS = -1;
  while (dec.DecodeAudio(-1)) {
    const TWaveInfo& w = dec.WaveInfo();
    EXPECT_EQ(w.Channels, 2);
    EXPECT_EQ(w.SampleRate, 44100);
    EXPECT_EQ(w.SampleFormat, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(w.BytesPerSample, 2);
    // 44100 samples * 2 channels * 2 bytes = 176400.
    EXPECT_EQ(w.BytesPerSecond, 176400);
    EXPECT_TRUE(w.Ready);
    EXPECT_GT(w.PTS, lastPTS);
    lastPTS = w.PTS;
    // Four bytes hold one stereo sample of 16 bits, so 17640 bytes are 4410 samples or 100000
    // microseconds. The half microsecond allows for rounding to a whole number.
    EXPECT_NEAR(static_cast<double>(w.Duration), w.Size * 1e6 / 4 / 44100, 0.5);
    bytes += w.Size;
    loud = std::max<int>(loud, MaxAbs(w.Buffer, w.Size));
  }
  // The first half of the message is the state before any frame has come; the first frame counts
  // as a change and sets up the resampler.
  EXPECT_TRUE(log.Has("Audio stream #0 frame changed from -1 Hz none 0 channels to 48000 Hz s16 1 channels"))
      << log.All();
  EXPECT_TRUE(log.Has("need resample 48000 Hz s16 1 channels to 44100 Hz s16 2 channels")) << log.All();
  EXPECT_EQ(bytes % 4, 0);
  // The resampler keeps back less than one packet of samples.
  EXPECT_NEAR(static_cast<double>(bytes / 4), 44100.0, 1024.0);
  EXPECT_GT(loud, 2000);   // the sine at 1/8 of full scale, spread over two channels
  EXPECT_TRUE(log.Has(Eof("DecodeAudio()"))) << log.All();
}

// Sources whose rate differs from the wanted 44100 Hz, so that the
// resampler holds samples back until the end.
struct TResampledSource {
  const char* Name;
  std::vector<std::string> Args;
};
// The rates lie on both sides of 44100 Hz, so the samples held back are checked when the rate goes
// down as well as up.
const TResampledSource kResampledSources[] = {
    {"resample_opus48k.webm",
     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "libopus"}},
    {"resample_aac48k.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac"}},
    {"resample_aac22k.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-c:a", "aac"}},
};

// Bytes of the reference tool's decoding of APath to 44100 Hz stereo s16.
int64_t ReferencePcmBytes(const std::string& APath, const std::string& AName, const char* AMap = "0:a:0")
{
  // Asks the reference for the same rate, channels and sample format that the decoder delivers
  // when nothing else is set, so that the sizes can be compared directly.
  const std::string pcm = MediaFixtures::Make(AName + ".s16", {"-i", APath, "-map", AMap, "-f", "s16le", "-ac", "2",
                                                               "-ar", "44100"});
  return static_cast<int64_t>(TestSupport::ReadFile(pcm).size());
}

TEST_F(DecoderFramesTest, ResampledAudioKeepsItsLastSamples)
{
  for (const TResampledSource& src : kResampledSources) {
    const std::string path = MediaFixtures::Make(src.Name, src.Args);
    ASSERT_FALSE(path.empty());
    const int64_t want = ReferencePcmBytes(path, src.Name);
    // Without this an empty reference would match a decoder that delivers nothing.
    ASSERT_GT(want, 0);
    ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
    int64_t bytes = 0, last = -1;
    while (dec.DecodeAudio(-1)) {
      bytes += dec.WaveInfo().Size;
      // The samples that the end gives back follow the others in time.
      EXPECT_GT(dec.WaveInfo().PTS, last) << src.Name;
      last = dec.WaveInfo().PTS;
    }
    EXPECT_TRUE(dec.Eof());
    // Compared without tolerance: a single stereo sample lost at the end would already make a
    // difference of 4 bytes.
    EXPECT_EQ(bytes, want) << src.Name;
  }
}

TEST_F(DecoderFramesTest, ReadAudioPeeksWithoutBufferAndRateChangeRebuildsResampler)
{
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAudioWav())) << dec.LastErrMsg();
  dec.SetDesireAudioChannels(1);
  TLogCapture log;
  // With a null buffer the call only tells how many bytes it could give, at most the number asked.
  const int avail = dec.ReadAudio(nullptr, 100000, -1);
  ASSERT_GT(avail, 0);
  EXPECT_EQ(dec.ReadAudio(nullptr, 100000, -1), avail);   // nothing consumed
  std::vector<uint8_t> buf(static_cast<size_t>(avail));
  EXPECT_EQ(dec.ReadAudio(buf.data(), 10, -1), 10);
  // WaveInfo keeps the whole block while it is read in parts, so the pieces can be compared with
  // its start.
  EXPECT_EQ(0, std::memcmp(buf.data(), dec.WaveInfo().Buffer, 10));
  // Far more is asked than is left; the read stops at the end of the block, which is why the
  // buffer of exactly avail bytes is large enough.
  EXPECT_EQ(dec.ReadAudio(buf.data() + 10, 100000, -1), avail - 10);
  EXPECT_EQ(0, std::memcmp(buf.data(), dec.WaveInfo().Buffer, static_cast<size_t>(avail)));
  EXPECT_TRUE(log.Has("need resample 44100 Hz s16 2 channels to 44100 Hz s16 1 channels")) << log.All();

  dec.SetDesireAudioSampleRate(22050);
  // A new rate makes the audio already converted invalid at once; the next read delivers at the
  // new rate.
  EXPECT_FALSE(dec.WaveInfo().Ready);
  ASSERT_GT(dec.ReadAudio(buf.data(), 4, -1), 0);
  EXPECT_EQ(dec.WaveInfo().SampleRate, 22050);
  EXPECT_TRUE(log.Has("need resample 44100 Hz s16 2 channels to 22050 Hz s16 1 channels")) << log.All();
}

// A channel count that cannot be met says why, at the setter or at the
// read; the source's own count (0) and a plain count after it bring the
// audio back.
TEST_F(DecoderFramesTest, AnImpossibleChannelCountSaysWhyAndAGoodOneWorksAfterIt)
{
  std::vector<uint8_t> buf(4096);
  for (int impossible : {-1, 9, 1000}) {
    SCOPED_TRACE(impossible);
    TQxDecoder d(nullptr);
    d.SetTriggerEventInMainThread(false);
    ASSERT_TRUE(d.LoadFile(MediaFixtures::TestAudioWav())) << d.LastErrMsg();
    std::string why;
    try {
      d.SetDesireAudioChannels(impossible);
      // A negative result is the second way to refuse a count, next to an exception from the
      // setter; both end up in the same text.
      if (d.ReadAudio(buf.data(), 4096, -1) < 0) {
        why = d.LastErrMsg();
      } else {
        EXPECT_EQ(d.WaveInfo().Channels, impossible) << "a count that was met";
      }
    } catch (const Exception& e) {
      why = e.Message;
    }
    // Nine channels may be met or refused, so silence is accepted for that count alone. The other
    // two must be explained.
    if (impossible != 9) {
      EXPECT_NE(why, "") << "refused without a reason";
    }
    for (int good : {0, 2, 1}) {
      SCOPED_TRACE(good);
      d.SetDesireAudioChannels(good);
      ASSERT_GT(d.ReadAudio(buf.data(), 4096, -1), 0) << d.LastErrMsg();
      // The file has two channels, which is what 0 stands for here. The byte rate follows: 176400
      // for stereo, 88200 for mono.
      EXPECT_EQ(d.WaveInfo().Channels, good == 0 ? 2 : good);
      EXPECT_EQ(d.WaveInfo().BytesPerSecond, 44100 * 2 * (good == 0 ? 2 : good));
      // Part of a packet left unread: the next setting drops it.
      ASSERT_EQ(d.ReadAudio(buf.data(), 10, -1), 10) << d.LastErrMsg();
    }
  }
}

TEST_F(DecoderFramesTest, PlanarWantedFormatGivesOneBlockPerChannel)
{
  // Both channels of the fixture carry the same sine.
  for (int rate : {44100, 48000}) {
    // The file is at 44100 Hz, so the first round changes only the sample layout, and the second
    // also the rate.
    TQxDecoder d(nullptr);
    d.SetTriggerEventInMainThread(false);
    ASSERT_TRUE(d.LoadFile(MediaFixtures::TestAudioWav())) << d.LastErrMsg();
    d.SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16P);
    d.SetDesireAudioSampleRate(rate);
    ASSERT_TRUE(d.DecodeAudio(-1)) << d.LastErrMsg();
    const TWaveInfo& w = d.WaveInfo();
    ASSERT_GT(w.Size, 0);
    ASSERT_EQ(w.Size % 4, 0);
    // In a planar block all samples of the first channel come before those of the second, so the
    // halves must match. Interleaved samples would put different moments into the two halves.
    const int half = w.Size / 2;
    EXPECT_EQ(0, std::memcmp(w.Buffer, w.Buffer + half, static_cast<size_t>(half))) << rate;
    // Two silent halves would match as well, so the block must also hold real sound.
    EXPECT_GT(MaxAbs(w.Buffer, half), 2000) << rate;
  }
}

TEST_F(DecoderFramesTest, BothKindsComeInFileOrderUntilTheEnd)
{
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAV())) << dec.LastErrMsg();
  int video = 0, audio = 0;
  // The bound ends the loop with a failed count check instead of leaving a decoder that never
  // reports the end to the watchdog.
  for (int guard = 0; guard < 10000; ++guard) {
    TDecodeResult r = dec.Decode(TDecodeType::dtBoth);
    if (r == TDecodeResult::drError) break;
    (r == TDecodeResult::drVideo ? video : audio)++;
  }
  EXPECT_EQ(video, 50);
  EXPECT_GT(audio, 40);   // 2 s of aac in frames of 1024 samples
  EXPECT_EQ(dec.Decode(TDecodeType::dtBoth), TDecodeResult::drError);
  EXPECT_EQ(dec.LastErrMsg(), Eof("Decode() for video and/or audio"));

  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAudioWav()));
  // Asking for a kind that the file lacks fails, but does not keep the other kind from being
  // decoded afterwards.
  EXPECT_EQ(dec.Decode(TDecodeType::dtVideo), TDecodeResult::drError);
  EXPECT_EQ(dec.Decode(TDecodeType::dtAudio), TDecodeResult::drAudio);
}

TEST_F(DecoderFramesTest, WrongStreamsAndMissingInputSayWhy)
{
  // No file is loaded yet: the calls fail by their result, false or -1, and do not raise.
  EXPECT_FALSE(dec.Decode(-1));
  EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
  EXPECT_FALSE(dec.Seek(0, {}));
  EXPECT_EQ(dec.ReadAudio(nullptr, 10, -1), -1);
  EXPECT_EQ(dec.Position(), -1);

  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAV())) << dec.LastErrMsg();
  const int a = dec.FirstAudioStreamIndex(), v = dec.FirstVideoStreamIndex();
  // Each kind is asked for with the other kind's index and with 7, which is beyond the file's two
  // streams. The message tells a wrong kind from a wrong number.
  struct Case {
    bool Video;
    int Index;
    std::string Msg;
  } cases[] = {
      {true, a, Format("stream #%d is not video stream.", {a})},
      {false, v, Format("stream #%d is not audio stream.", {v})},
      {true, 7, "stream index #7 is invalid."},
      {false, 7, "stream index #7 is invalid."},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.Video ? dec.Decode(c.Index) : dec.DecodeAudio(c.Index));
    EXPECT_EQ(dec.LastErrMsg(), c.Msg);
  }
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestAudioWav()));
  EXPECT_FALSE(dec.Decode(-1));
  EXPECT_EQ(dec.LastErrMsg(), "no video stream.");
  EXPECT_FALSE(dec.DecodeNextKeyFrame(-1));
  EXPECT_GE(dec.Position(), 0);
}

TEST_F(DecoderFramesTest, DamagedPacketsAreReportedAndReadingGoesOn)
{
  // The pictures' data sits between the small header and the index at the
  // end; bytes in its middle are overwritten.
  std::string data = TestSupport::ReadFile(KeyedVideo());
  // Leaves room for the damage: from 20000 bytes on, a third of the size plus 8000 stays inside
  // the file.
  ASSERT_GT(data.size(), 20000u);
  for (size_t i = data.size() / 3; i < data.size() / 3 + 8000; i += 7) data[i] = static_cast<char>(0xFF);
  const std::string path = MediaFixtures::TempDir("frames_damaged") + "/damaged.mp4";
  std::ofstream(path, std::ios::binary) << data;
  // With explode the decoder refuses a damaged packet instead of hiding the errors, which makes
  // the message below appear.
  ASSERT_TRUE(dec.LoadFile(path, "-err_detect explode")) << dec.LastErrMsg();
  TLogCapture log;
  int n = 0;
  while (dec.Decode(-1)) ++n;
  EXPECT_TRUE(dec.Eof());
  EXPECT_TRUE(log.Has("Error submitting packet to decoder: Invalid data found when processing input")) << log.All();
  // Both bounds matter: some of the 50 pictures must be lost, or the damage had no effect, and
  // decoding must still have gone on past the damage.
  EXPECT_GT(n, 10);
  EXPECT_LT(n, 50);
}

TEST_F(DecoderFramesTest, ForeignHandleRaisesOnDecodingAndSeeking)
{
  TCustomDecoder owner(nullptr);
  owner.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(owner.LoadFile(MediaFixtures::TestAV()));
  // The decoder now works on an input that belongs to the owner. It may look at the streams, but
  // whatever would move the reading position raises.
  dec.SetFileHandle(owner.FileHandle());
  EXPECT_EQ(dec.StreamCount(), 2);
  // Takes any call and passes only if it raises FFmpegException with this text; another type of
  // exception leaves the lambda and fails the test.
  auto expectRaise = [](auto&& ACall) {
    try {
      ACall();
      ADD_FAILURE() << "no exception";
    } catch (const FFmpegException& e) {
      EXPECT_EQ(e.Message, "file cannot be seeked, handle is readonly.");
    }
  };
  expectRaise([&] { dec.Decode(-1); });
  expectRaise([&] { dec.DecodeAudio(-1); });
  expectRaise([&] { dec.Decode(TDecodeType::dtBoth); });
  expectRaise([&] { dec.Seek(0, {}); });
  expectRaise([&] { dec.ReadAudio(nullptr, 4, -1); });
  expectRaise([&] { dec.DecodePreviousFrame(-1); });
  // The fixture's decoder outlives the local owner, so it lets go of the handle before the owner
  // is destroyed.
  dec.SetFileHandle(nullptr);
  // The owner's input is untouched and still reads.
  TQxDecoder again(nullptr);
  again.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(again.LoadFile(owner.FileName()));
  EXPECT_TRUE(again.Decode(-1));
}

} // namespace
} // namespace Mediora
