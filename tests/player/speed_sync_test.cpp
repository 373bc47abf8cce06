// Audio against pictures at speeds other than 1.0, over 30 s of media with a
// white flash and a beep at every whole second. The audio goes to SDL's disk
// driver, whose pace (one buffer per whole millisecond count) is not the
// system clock's; the driver writes into a pipe whose reader stamps every
// buffer as it arrives, so each beep gets the time it plays: its buffer's
// arrival plus its place in that buffer. Each flash gets the time it was
// rendered. The offset between the two may start anywhere but must not
// drift, and SoundTouch must place the sound where the resampler does.
// Labels: serial
#include "Mediora/Player/QxPlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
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

// What one run measured: the offset (beep minus flash, seconds) of every
// second found on both sides, when its flash was rendered, and which second
// of the media it was.
struct TSyncRun {
  std::vector<double> t, offset;
  std::vector<int> second;
};

double Median(std::vector<double> v)
{
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

std::string Milliseconds(const std::vector<double>& v)
{
  std::string list;
  for (double x : v) list += std::to_string(std::lround(x * 1000)) + " ";
  return list;
}

// Plays the marker file to its end at ASpeed into the disk driver and pairs
// each beep with its flash.
void MeasureRun(const std::string& AName, double ASpeed, bool ASoundTouch, TSyncRun& ARun)
{
  const std::string file = MarkerFile();
  const std::string raw = MediaFixtures::TempDir("player_speed_sync") + "/" + AName + ".raw";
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
  player.SetUseSoundTouch(ASoundTouch);
  player.SetSyncType(Tav_sync_type::stExternal);
  player.SetPlaybackSpeed(ASpeed);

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
    flashes.emplace_back(second, SteadySeconds());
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
      std::chrono::seconds(static_cast<int>(30 / ASpeed) + 60)));
  // The last beep reaches the pipe after its flash; two seconds of media
  // more than cover the device's buffers.
  WaitUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(2000 / ASpeed)));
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

  for (const auto& [second, when] : flashes) {
    if (second < 0 || static_cast<size_t>(second) >= beeps.size()) continue;
    ARun.t.push_back(when);
    ARun.offset.push_back(beeps[second] - when);
    ARun.second.push_back(second);
  }
  ASSERT_GE(ARun.t.size(), 24u) << "markers on both sides";
}

// The drift is how far the median offset of the last third moved from that
// of the first (medians: a loaded machine delays a render now and then).
void ExpectNoDrift(const char* APath, double ASpeed, const TSyncRun& ARun)
{
  const auto& offset = ARun.offset;
  const auto third = static_cast<std::ptrdiff_t>(offset.size() / 3);
  const double drift = Median({offset.end() - third, offset.end()}) - Median({offset.begin(), offset.begin() + third});
  std::printf("speed %.2f %s: drift %.1f ms over %.1f s, offset %.1f ms\n", ASpeed, APath, drift * 1000,
              ARun.t.back() - ARun.t.front(), Median(offset) * 1000);
  EXPECT_LT(std::fabs(drift), 0.040) << APath << ": drift " << drift * 1000
                                     << " ms; offsets (ms): " << Milliseconds(offset);
}

// How far the sound of one run lies after that of another, second by
// second of the media: the pictures around some seconds come late in both
// runs alike, and a loaded machine moves whole stretches of a run, which
// the difference of the two runs' medians would take for a displacement.
double MedianApart(const TSyncRun& AOne, const TSyncRun& AOther)
{
  std::vector<double> apart;
  for (size_t i = 0; i < AOne.second.size(); ++i)
    for (size_t j = 0; j < AOther.second.size(); ++j)
      if (AOne.second[i] == AOther.second[j]) apart.push_back(AOne.offset[i] - AOther.offset[j]);
  return apart.empty() ? NAN : Median(apart);
}

struct TSyncCase {
  const char* name;
  double speed;
};

void PrintTo(const TSyncCase& c, std::ostream* os) { *os << c.name; }

class SpeedSyncTest : public ::testing::TestWithParam<TSyncCase> {};

// Each speed plays through SoundTouch (the default) and through the
// resampler alone. Neither may drift, and the sound must sit where the
// resampler puts it: the offset itself depends on the device and the load,
// so the two are measured one after the other and compared second by
// second. A busy machine can still move one run against the other; a
// displacement of the sound itself shows in every pair, so a pair that
// lies apart is measured once more.
TEST_P(SpeedSyncTest, AudioKeepsToThePicturesOver30Seconds)
{
  const TSyncCase& c = GetParam();
  constexpr int CPairs = 2;
  constexpr double CApart = 0.020;
  TestSupport::TWatchdog watchdog(std::chrono::seconds(static_cast<int>(CPairs * 2 * (30 / c.speed + 90))),
                                  "speed sync");
  TSyncRun stretched, resampled;
  double apart = 0;
  for (int pair = 0; pair < CPairs; ++pair) {
    stretched = {};
    resampled = {};
    const std::string suffix = pair ? "_again" : "";
    ASSERT_NO_FATAL_FAILURE(MeasureRun(std::string(c.name) + "_soundtouch" + suffix, c.speed, true, stretched));
    ASSERT_NO_FATAL_FAILURE(MeasureRun(std::string(c.name) + "_resampled" + suffix, c.speed, false, resampled));
    ExpectNoDrift("SoundTouch", c.speed, stretched);
    ExpectNoDrift("resampled", c.speed, resampled);
    apart = MedianApart(stretched, resampled);
    std::printf("speed %.2f: SoundTouch %.1f ms after the resampler\n", c.speed, apart * 1000);
    if (std::fabs(apart) < CApart) break;
  }
  EXPECT_LT(std::fabs(apart), CApart) << "with SoundTouch the sound comes " << apart * 1000
                                     << " ms after (negative: before) the resampler's; offsets (ms) with SoundTouch: "
                                     << Milliseconds(stretched.offset)
                                     << "; resampled: " << Milliseconds(resampled.offset);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedSyncTest,
                         ::testing::Values(TSyncCase{"half_speed", 0.5}, TSyncCase{"three_quarters", 0.75},
                                           TSyncCase{"one_and_a_half", 1.5}, TSyncCase{"double_speed", 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
