// The decoder component's audio side: per-stream buffers, resampling, mixed and timed reads, its thread's ends.
// Labels: tsan
#include "Mediora/Components/QxDecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "Mediora/Runtime/CircularBuffer.h"
#include "MediaFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// 44100 Hz stereo signed 16-bit, the wanted format by default.
constexpr int kBytesPerSecond = 44100 * 2 * 2;
// The tone source hands out 1024 samples at a time.
constexpr int kSourceFrameBytes = 1024 * 2 * 2;

// Two mono tones of different pitch as two audio streams of one file.
std::string TwoTones(const char* AName, int ASeconds, int ASourceRate)
{
  const std::string d = std::to_string(ASeconds), r = std::to_string(ASourceRate);
  return MediaFixtures::Make(AName, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + r + ":duration=" + d,
                                     "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=" + r + ":duration=" + d,
                                     "-map", "0:a", "-map", "1:a", "-c:a", "pcm_s16le"});
}

// Looks at the ring buffers and the end state from the test thread.
class TProbeDecoder : public TAudioDecoder {
public:
  using TAudioDecoder::TAudioDecoder;
  int64_t Written(int AStream) { return FBuffers.at(static_cast<size_t>(AStream))->WriteCount(); }
  int64_t Buffered(int AStream) { return FBuffers.at(static_cast<size_t>(AStream))->DataSize(); }
  bool AtEnd() const { return NoMoreData(); }
};

// Sign changes of one channel of one stream inside combined s16 frames.
int ZeroCrossings(const std::vector<int16_t>& ASamples, int AStream, int AStreams)
{
  const size_t step = static_cast<size_t>(2 * AStreams);
  int crossings = 0;
  bool positive = true;
  for (size_t i = static_cast<size_t>(2 * AStream); i < ASamples.size(); i += step) {
    bool p = ASamples[i] >= 0;
    if (i != static_cast<size_t>(2 * AStream) && p != positive) ++crossings;
    positive = p;
  }
  return crossings;
}

// Looks at ACond every few milliseconds until it holds; false once ALimit has
// passed, so that a stuck decoder fails its own test instead of the watchdog
// ending the whole suite.
template <typename TCond> bool Within(std::chrono::seconds ALimit, TCond ACond)
{
  const auto limit = std::chrono::steady_clock::now() + ALimit;
  while (!ACond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    Sleep(5);
  }
  return true;
}

constexpr std::chrono::seconds kDecodeLimit{30};

int Peak(const std::vector<int16_t>& ASamples, int AStream, int AStreams)
{
  int peak = 0;
  for (size_t i = static_cast<size_t>(2 * AStream); i < ASamples.size(); i += static_cast<size_t>(2 * AStreams))
    peak = std::max(peak, std::abs(static_cast<int>(ASamples[i])));
  return peak;
}

class AudioDecoderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CDecoderLibraries)) << QxLoader->LastErrMsg();
  }
  void SetUp() override { dec->SetTriggerEventInMainThread(false); }
  bool WaitForEnd() { return Within(kDecodeLimit, [this] { return dec->AtEnd(); }); }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "audio decoder test"};
  std::unique_ptr<TProbeDecoder> dec = std::make_unique<TProbeDecoder>(nullptr);
};

TEST_F(AudioDecoderTest, BothStreamsFillTheirBuffersWithTheirOwnTone)
{
  const std::string path = TwoTones("two_tones.mkv", 2, 44100);
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  ASSERT_EQ(dec->AudioStreamCount(), 2);
  // A float format cannot be mixed here: decoding falls back to 16 bits.
  dec->SetDesireAudioSampleFormat(AV_SAMPLE_FMT_FLT);
  dec->DoStart(true);
  EXPECT_EQ(dec->DesireAudioSampleFormat(), AV_SAMPLE_FMT_S16);
  ASSERT_TRUE(WaitForEnd()) << "decoding did not end";
  for (int s = 0; s < 2; ++s)
    EXPECT_NEAR(static_cast<double>(dec->Written(s)), 2.0 * kBytesPerSecond, kSourceFrameBytes) << "stream " << s;

  // A nil buffer peeks whole output frames of both streams.
  const int available = dec->DoReadCombined(nullptr, 1 << 30);
  EXPECT_GT(available, 0);
  EXPECT_EQ(available % 8, 0);
  EXPECT_EQ(dec->Buffered(0), dec->Written(0));

  // One output frame holds one stereo frame of each stream.
  std::vector<int16_t> pcm(static_cast<size_t>(available) / 2 + 4);
  ASSERT_EQ(dec->DoReadCombined(reinterpret_cast<uint8_t*>(pcm.data()), 10), 8);
  int got = dec->DoReadCombined(reinterpret_cast<uint8_t*>(pcm.data() + 4), available - 8);
  EXPECT_EQ(got, available - 8);
  pcm.resize(static_cast<size_t>(got + 8) / 2);

  EXPECT_GT(Peak(pcm, 0, 2), 2000);
  EXPECT_GT(Peak(pcm, 1, 2), 2000);
  // Two sign changes per period over two seconds.
  EXPECT_NEAR(ZeroCrossings(pcm, 0, 2), 4 * 440, 40);
  EXPECT_NEAR(ZeroCrossings(pcm, 1, 2), 4 * 1000, 40);

  // Drained at the end: nothing more, and no wait.
  EXPECT_EQ(dec->DoReadCombined(reinterpret_cast<uint8_t*>(pcm.data()), 4096), 0);
  dec->DoStop();
  EXPECT_EQ(dec->DoReadCombined(reinterpret_cast<uint8_t*>(pcm.data()), 4096), -1);
  EXPECT_FALSE(dec->Seek(0, TSeekFlags{}));
}

// Bytes of the reference tool's decoding of one stream to 44100 Hz stereo s16.
int64_t ReferencePcmBytes(const std::string& APath, const std::string& AName, int AStream)
{
  const std::string pcm =
      MediaFixtures::Make(AName + ".s16", {"-i", APath, "-map", "0:a:" + std::to_string(AStream), "-f", "s16le",
                                           "-ac", "2", "-ar", "44100"});
  return pcm.empty() ? -1 : static_cast<int64_t>(std::filesystem::file_size(pcm));
}

TEST_F(AudioDecoderTest, ResampledStreamsKeepTheirLastSamples)
{
  // One stream (the base's decoding) and two of other rates (the
  // component's own loop, which drains each stream's decoder in turn).
  const std::string one = MediaFixtures::Make(
      "resample_one.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac"});
  const std::string two = MediaFixtures::Make(
      "resample_two.mkv", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-f", "lavfi",
                           "-i", "sine=frequency=1000:sample_rate=22050:duration=1", "-map", "0:a", "-map", "1:a",
                           "-c:a:0", "libopus", "-c:a:1", "aac"});
  for (const std::string& path : {one, two}) {
    ASSERT_FALSE(path.empty());
    auto d = std::make_unique<TProbeDecoder>(nullptr);
    d->SetTriggerEventInMainThread(false);
    ASSERT_TRUE(d->LoadFile(path)) << d->LastErrMsg();
    d->DoStart(true);
    ASSERT_TRUE(Within(kDecodeLimit, [&] { return d->AtEnd(); })) << path << ": decoding did not end";
    for (int s = 0; s < d->AudioStreamCount(); ++s)
      EXPECT_EQ(d->Written(s), ReferencePcmBytes(path, path.substr(path.rfind('/') + 1) + std::to_string(s), s))
          << path << " stream " << s;
  }
}

TEST_F(AudioDecoderTest, ReadingWhileDecodingGetsEverythingUntilTheEnd)
{
  const std::string path = TwoTones("two_tones.mkv", 2, 44100);
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  dec->DoStart(false);
  // Combined and mixed reads take from both streams alike; small reads
  // race the thread that fills the buffers.
  std::vector<uint8_t> buf(4000);
  int64_t combined = 0, mixed = 0;
  bool toggle = false;
  for (;;) {
    int n = toggle ? dec->DoReadMixed(buf.data(), 1000) : dec->DoReadCombined(buf.data(), 2000);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    (toggle ? mixed : combined) += n;
    toggle = !toggle;
  }
  EXPECT_TRUE(dec->AtEnd());
  EXPECT_NEAR(static_cast<double>(combined / 2 + mixed), 2.0 * kBytesPerSecond, kSourceFrameBytes);
  EXPECT_GT(mixed, 0);
}

TEST_F(AudioDecoderTest, MixedReadAddsTheStreamsOfTheCombinedFrames)
{
  const std::string path = TwoTones("two_tones.mkv", 2, 44100);
  TProbeDecoder other(nullptr);
  other.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  ASSERT_TRUE(other.LoadFile(path)) << other.LastErrMsg();
  dec->DoStart(true);
  other.DoStart(true);
  ASSERT_TRUE(WaitForEnd()) << "decoding did not end";
  ASSERT_TRUE(Within(kDecodeLimit, [&] { return other.AtEnd(); })) << "the second decoding did not end";

  constexpr int kFrames = 4096;
  std::vector<int16_t> combined(kFrames * 4), mixed(kFrames * 2);
  ASSERT_EQ(dec->DoReadCombined(reinterpret_cast<uint8_t*>(combined.data()), kFrames * 8), kFrames * 8);
  ASSERT_EQ(other.DoReadMixed(reinterpret_cast<uint8_t*>(mixed.data()), kFrames * 4), kFrames * 4);
  for (int f = 0; f < kFrames; ++f)
    for (int ch = 0; ch < 2; ++ch) {
      int sum = combined[static_cast<size_t>(4 * f + ch)] + combined[static_cast<size_t>(4 * f + 2 + ch)];
      ASSERT_EQ(mixed[static_cast<size_t>(2 * f + ch)], std::clamp(sum, -32768, 32767)) << "frame " << f;
    }
}

TEST_F(AudioDecoderTest, TimedReadsKeepSkipOrSeekBack)
{
  const std::string path = TwoTones("two_tones.mkv", 2, 44100);
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  dec->DoStart(true);
  ASSERT_TRUE(WaitForEnd()) << "decoding did not end";
  const int64_t all = dec->Buffered(0);
  std::vector<uint8_t> buf(8192);
  auto taken = [&] { return all - dec->Buffered(0); };

  // Within the threshold of the current time: read on where we are.
  ASSERT_EQ(dec->DoReadCombined(buf.data(), 8192, 50000, 0), 8192);
  EXPECT_EQ(taken(), 4096);

  // One second ahead, all of it buffered: skipped inside the buffers.
  ASSERT_EQ(dec->DoReadCombined(buf.data(), 8192, 1000000, 0), 8192);
  EXPECT_NEAR(static_cast<double>(taken()), kBytesPerSecond + 4096, 8);

  // A duration limits the read: 10 ms of each stream.
  EXPECT_EQ(dec->DoReadMixed(buf.data(), 8192, AV_NOPTS_VALUE, 10000), 441 * 4);

  // Back to the start: the thread seeks and decodes everything again.
  const int back = dec->DoReadCombined(buf.data(), 8192, 0, 0);
  ASSERT_GT(back, 0);
  ASSERT_TRUE(WaitForEnd()) << "decoding again did not end";
  EXPECT_NEAR(static_cast<double>(dec->Buffered(0) + back / 2), static_cast<double>(all), kSourceFrameBytes);
}

TEST_F(AudioDecoderTest, StopSeekAndFreeWhileTheThreadWaitsOnFullBuffers)
{
  // Two minutes of each stream outgrow the buffers, so the thread ends up
  // waiting for room.
  const std::string path = TwoTones("two_tones_long.mkv", 120, 8000);
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  dec->DoStart(true);
  ASSERT_TRUE(Within(kDecodeLimit, [this] { return dec->Written(0) >= 15 * 1024 * 1024; }))
      << "the buffers did not fill: " << dec->Written(0) << " bytes";
  EXPECT_FALSE(dec->AtEnd());

  // The seek reaches the waiting thread and decoding starts over.
  EXPECT_TRUE(dec->Seek(60 * 1000000LL, TSeekFlags{}));
  std::vector<uint8_t> buf(8192);
  EXPECT_GT(dec->DoReadCombined(buf.data(), 8192), 0);

  ASSERT_TRUE(Within(kDecodeLimit, [this] { return dec->Written(0) >= 15 * 1024 * 1024 || dec->AtEnd(); }))
      << "the buffers did not fill again after the seek";
  dec->DoStop();
  EXPECT_EQ(dec->DoReadMixed(buf.data(), 8192), -1);

  // Started again (from where the input stood, so back to its start) and
  // freed while running.
  dec->DoStart(false);
  EXPECT_TRUE(dec->Seek(0, TSeekFlags{TSeekFlag::sfBackward}));
  ASSERT_TRUE(Within(kDecodeLimit, [this] { return dec->Written(1) > 0; })) << "nothing decoded after the restart";
  dec.reset();
}

TEST_F(AudioDecoderTest, ClosingAndReloadingStopTheThread)
{
  const std::string path = TwoTones("two_tones.mkv", 2, 44100);
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  dec->DoStart(false);
  ASSERT_TRUE(dec->LoadFile(path)) << dec->LastErrMsg();
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(dec->DoReadCombined(buf.data(), 64), -1);
  dec->DoStart(true);
  EXPECT_GT(dec->DoReadCombined(buf.data(), 64), 0);
  dec->CloseFile();
  EXPECT_EQ(dec->DoReadCombined(buf.data(), 64), -1);
}

} // namespace
} // namespace Mediora
