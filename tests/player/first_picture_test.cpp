// The start of playback beside a neighbour that keeps every core busy. The
// audio goes to SDL's disk driver, written into a pipe whose reader stamps
// each buffer as it arrives; the first picture gets the time it was
// rendered. The sound must start only once the first picture is on screen,
// and with the samples ready: the media's first sound opens a device buffer
// instead of following silence written while the decoders caught up.
// Labels: serial
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "DiskAudioPipe.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayEngine;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

// Threads that spin until the neighbour goes.
class TBusyNeighbour {
public:
  explicit TBusyNeighbour(unsigned ACount)
  {
    for (unsigned i = 0; i < ACount; ++i) FThreads.emplace_back([this] { Spin(); });
  }
  ~TBusyNeighbour()
  {
    FStop = true;
    for (std::thread& t : FThreads) t.join();
  }

private:
  void Spin()
  {
    volatile uint64_t x = 1;
    while (!FStop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

// What one open showed: when the first picture was rendered and the first
// sound heard (seconds), and where that sound fell in its device buffer.
struct TStart {
  double picture = NAN;
  double sound = NAN;
  size_t into_buffer = 0;   // bytes of silence before it in its buffer
  size_t buffer = 0;        // bytes of a device buffer
  size_t frame = 0;         // bytes of one sample of every channel
  double buffer_time = 0;   // seconds of a device buffer
};

void OpenAndStart(const std::string& AName, TStart& AStart)
{
  const std::string raw = MediaFixtures::TempDir("player_first_picture") + "/" + AName + ".raw";
  TPipeReader pipe(raw);
  ASSERT_TRUE(pipe.Made());
  // Read by SDL's disk driver when it opens the device.
  ::setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);

  TQxPlayer player(nullptr);
  player.SetTriggerEventInMainThread(false);
  player.SetUseWindowsMessages(false);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver("disk");
  std::atomic<double> picture{NAN};
  player.SetOnVideoRender(TNotifyEvent([&](TObject*) {
    if (std::isnan(picture.load())) picture = SteadySeconds();
  }));

  ASSERT_TRUE(player.Open(MarkerFile(), 0, "")) << player.LastErrMsg();
  TVideoState* is = player.VideoState();
  ASSERT_NE(is, nullptr);
  ASSERT_EQ(is->audio_tgt.fmt, AV_SAMPLE_FMT_S16);
  const int frame_bytes = is->audio_tgt.frame_size;
  const double bytes_per_second = is->audio_tgt.bytes_per_sec;
  AStart.buffer = static_cast<size_t>(is->audio_hw_buf_size);
  AStart.frame = static_cast<size_t>(frame_bytes);
  AStart.buffer_time = AStart.buffer / bytes_per_second;
  // The first beep lasts 120 ms; half a second more covers the device's
  // buffers on a busy machine.
  ASSERT_TRUE(WaitUntil([&] { return !std::isnan(picture.load()); }, 30s)) << "no picture";
  WaitUntil([] { return false; }, 500ms);
  player.Stop(true);
  ASSERT_TRUE(WaitUntil([&] { return pipe.Ended(); }, 20s)) << "the device was closed";

  const auto* samples = reinterpret_cast<const int16_t*>(pipe.Data.data());
  const size_t count = pipe.Data.size() / sizeof(int16_t);
  size_t first = 0;
  while (first < count && samples[first] == 0) ++first;
  ASSERT_LT(first, count) << "no sound in " << pipe.Data.size() << " bytes";
  const size_t offset = first * sizeof(int16_t) / frame_bytes * frame_bytes;
  AStart.picture = picture;
  AStart.sound = pipe.HeardAt(offset, bytes_per_second);
  AStart.into_buffer = offset % AStart.buffer;
}

TEST(FirstPictureTest, SoundStartsAfterTheFirstPictureWithItsSamplesReadyOnABusyMachine)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(300), "first picture");
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  TBusyNeighbour neighbour(2 * cores);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("open " + std::to_string(i));
    TStart s;
    ASSERT_NO_FATAL_FAILURE(OpenAndStart("open_" + std::to_string(i), s));
    const double after = s.sound - s.picture;
    std::printf("open %d: sound %.1f ms after the first picture, %zu bytes into a buffer of %zu\n", i, after * 1000,
                s.into_buffer, s.buffer);
    // The stamps are taken on different threads: a millisecond either way.
    EXPECT_GE(after, -0.001) << "the sound started before the first picture";
    // The first sample of the beep is silent; the next one is not.
    EXPECT_LE(s.into_buffer, s.frame) << "silence went out before the first sound";
  }
}

} // namespace
