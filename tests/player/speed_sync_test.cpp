// Audio against pictures at speeds other than 1.0, over 30 s of media with a
// white flash and a beep at every whole second. The audio goes to SDL's disk
// driver, whose pace (one buffer per whole millisecond count) is not the
// system clock's; the driver writes into a pipe whose reader stamps every
// buffer as it arrives, so each beep gets the time it plays: its buffer's
// arrival plus its place in that buffer. Each flash gets the time it was
// rendered. The offset between
// the two may start anywhere but must not drift.
// Labels: serial
#include "Player/QxPlay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "PlayerTestSupport.h"
#include "Watchdog.h"

extern "C" const char* __lsan_default_suppressions() { return Mediora::PlayerTest::LeakSuppressions(); }

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// 30 s: black pictures with 3 white ones at each second, silence with a
// 1 kHz beep over the first 120 ms of each second (stereo PCM, no codec
// delay).
std::string MarkerFile()
{
  return MediaFixtures::Make(
      "player_sync_markers_30s.mkv",
      {"-f", "lavfi", "-i",
       "color=c=black:size=160x120:rate=25:duration=30,drawbox=c=white:t=fill:enable='lt(mod(t,1),0.12)'", "-f",
       "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=30,volume=volume=0:enable='gte(mod(t,1),0.12)'",
       "-ac", "2", "-c:v", "mpeg4", "-q:v", "2", "-g", "25", "-c:a", "pcm_s16le"});
}

// Reads what the disk driver writes, stamping each piece on arrival.
class TPipeReader {
public:
  explicit TPipeReader(std::string APath) : FPath(std::move(APath))
  {
    ::unlink(FPath.c_str());
    FMade = ::mkfifo(FPath.c_str(), 0600) == 0;
    if (FMade) FThread = std::thread([this] { Run(); });
  }
  ~TPipeReader()
  {
    if (FThread.joinable()) {
      // A reader still waiting for its writer gets one that says nothing.
      if (!FOpened) {
        int w = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      FThread.join();
    }
    ::unlink(FPath.c_str());
  }
  bool Made() const { return FMade; }
  bool Ended() const { return FEnded; }

  // The time each byte offset started to arrive.
  struct TPiece {
    size_t offset;
    double time;
  };
  std::vector<uint8_t> Data;
  std::vector<TPiece> Pieces;

private:
  void Run()
  {
    int fd = ::open(FPath.c_str(), O_RDONLY);
    FOpened = true;
    if (fd < 0) return;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      Pieces.push_back({Data.size(), Now()});
      Data.insert(Data.end(), buf, buf + n);
    }
    ::close(fd);
    FEnded = true;
  }

  std::string FPath;
  bool FMade = false;
  std::atomic<bool> FOpened{false};
  std::atomic<bool> FEnded{false};
  std::thread FThread;
};

struct TSyncCase {
  const char* name;
  double speed;
  bool soundtouch;
};

void PrintTo(const TSyncCase& c, std::ostream* os) { *os << c.name; }

class SpeedSyncTest : public ::testing::TestWithParam<TSyncCase> {};

TEST_P(SpeedSyncTest, AudioKeepsToThePicturesOver30Seconds)
{
  const TSyncCase& c = GetParam();
  TestSupport::TWatchdog watchdog(std::chrono::seconds(400), "speed sync");
  const std::string file = MarkerFile();
  const std::string raw = MediaFixtures::TempDir("player_speed_sync") + "/" + c.name + ".raw";
  TPipeReader pipe(raw);
  ASSERT_TRUE(pipe.Made());
  // Read by SDL's disk driver when it opens the device (no thread of the
  // pack runs SDL yet).
  ::setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);

  TQxPlayer player(nullptr);
  player.SetTriggerEventInMainThread(false);
  player.SetUseWindowsMessages(false);
  player.SetVideoDriver("dummy");
  player.SetAudioDriver("disk");
  player.SetUseSoundTouch(c.soundtouch);
  player.SetSyncType(Tav_sync_type::stExternal);
  player.SetPlaybackSpeed(c.speed);

  // Render time of the first picture of each flash, by its second.
  std::mutex lock;
  std::vector<std::pair<int, double>> flashes;
  int last_flash = -1;
  player.SetOnVideoRender(TNotifyEvent([&](TObject*) {
    TVideoState* is = player.VideoState();
    TQxFrame* vp = is ? is->pictq.current.load() : nullptr;
    if (!vp || !vp->frame || !vp->frame->data[0] || std::isnan(vp->pts)) return;
    if (vp->frame->data[0][0] < 128) return;
    const int second = static_cast<int>(std::lround(vp->pts));
    std::lock_guard<std::mutex> g(lock);
    if (second == last_flash) return;
    last_flash = second;
    flashes.emplace_back(second, Now());
  }));
  std::atomic<bool> stopped{false};
  player.SetOnState(TPlayStateEvent([&](TObject*, TPlayState s) {
    if (s == TPlayState::psStop) stopped = true;
  }));

  ASSERT_TRUE(player.Open(file, 0, "")) << player.LastErrMsg();
  TVideoState* is = player.VideoState();
  ASSERT_NE(is, nullptr);
  const int rate = is->audio_tgt.freq;
  const int channels = is->audio_tgt.ch_layout.nb_channels;
  ASSERT_EQ(is->audio_tgt.fmt, AV_SAMPLE_FMT_S16);
  // Until the end of the media.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        return last_flash >= 29 || stopped.load();
      },
      std::chrono::seconds(static_cast<int>(30 / c.speed) + 60)));
  // The last beep reaches the pipe after its flash; two seconds of media
  // more than cover the device's buffers.
  WaitUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(2000 / c.speed)));
  player.Stop(true);
  ASSERT_TRUE(WaitUntil([&] { return pipe.Ended(); }, 20s)) << "the device was closed";

  // Beep onsets in the written audio: loud after at least 0.3 s of output
  // silence; each gets the arrival time of its byte.
  std::vector<double> beeps;
  const auto* samples = reinterpret_cast<const int16_t*>(pipe.Data.data());
  const size_t count = pipe.Data.size() / sizeof(int16_t) / channels;
  size_t quiet = 0, piece = 0;
  const size_t gap = static_cast<size_t>(0.3 * rate);
  for (size_t i = 0; i < count; ++i) {
    const int v = std::abs(static_cast<int>(samples[i * channels]));
    if (v < 1000) {
      ++quiet;
      continue;
    }
    if (quiet >= gap || (beeps.empty() && i == quiet)) {
      const size_t offset = i * channels * sizeof(int16_t);
      while (piece + 1 < pipe.Pieces.size() && pipe.Pieces[piece + 1].offset <= offset) ++piece;
      // The device writes a buffer and then waits for it to play: a sample
      // inside a buffer is heard that much after the buffer arrived.
      const double bytes_per_second = static_cast<double>(rate) * channels * sizeof(int16_t);
      beeps.push_back(pipe.Pieces[piece].time + (offset - pipe.Pieces[piece].offset) / bytes_per_second);
    }
    quiet = 0;
  }
  ASSERT_GE(beeps.size(), 25u) << "beeps found in " << count << " samples";

  // Offsets (audio minus picture) of the markers found on both sides; the
  // drift is how far the median of the last third moved from that of the
  // first (medians: a loaded machine delays a render now and then).
  std::vector<double> t, offset;
  for (const auto& [second, when] : flashes) {
    if (second < 0 || static_cast<size_t>(second) >= beeps.size()) continue;
    t.push_back(when);
    offset.push_back(beeps[second] - when);
  }
  ASSERT_GE(t.size(), 24u) << "markers on both sides";
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const size_t third = offset.size() / 3;
  const double drift = median({offset.end() - third, offset.end()}) - median({offset.begin(), offset.begin() + third});
  std::string list;
  for (size_t i = 0; i < offset.size(); ++i) list += std::to_string(std::lround(offset[i] * 1000)) + " ";
  std::printf("speed %.1f%s: drift %.1f ms over %.1f s\n", c.speed, c.soundtouch ? "" : " (resampled)", drift * 1000,
              t.back() - t.front());
  EXPECT_LT(std::fabs(drift), 0.040) << "drift " << drift * 1000 << " ms; offsets (ms): " << list;
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedSyncTest,
                         ::testing::Values(TSyncCase{"half_speed", 0.5, true}, TSyncCase{"one_and_a_half", 1.5, true},
                                           TSyncCase{"double_speed", 2.0, true},
                                           TSyncCase{"double_speed_resampled", 2.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
