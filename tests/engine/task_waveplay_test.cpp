// The wave-out player of the audio preview over the layer's ALSA output:
// refusals and their texts, the defaults of the desired format, and PCM
// reaching a device (ALSA's file plugin writing what it plays into a file
// of the build tree).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Engine/QxWavePlay.h"
#include "FileText.h"
#include "MediaFixtures.h"
#include "Mediora/Platform/WaveOut.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

using namespace std::chrono_literals;

// Plays on a device of the test's own for its lifetime.
class TMapperDevice {
public:
  explicit TMapperDevice(const std::string& name) : FOld(WaveOutMapperDevice()) { SetWaveOutMapperDevice(name); }
  ~TMapperDevice() { SetWaveOutMapperDevice(FOld); }

private:
  std::string FOld;
};

std::string FileDevice(const std::string& path) { return "file:FILE=" + path + ",FORMAT=raw"; }

// Fills every buffer with its own running byte count, so what reaches the
// device can be told apart from the silence the player queues first.
struct TPattern {
  std::atomic<int> Calls{0};
  std::atomic<uint32_t> Next{1};
  static void Fill(void* userdata, uint8_t* buffer, int length)
  {
    auto* self = static_cast<TPattern*>(userdata);
    self->Calls++;
    self->Calls.notify_all();
    for (int i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(self->Next++ | 1);
  }
};

TQx_AudioSpec Spec(int freq, int channels, TPattern* pattern = nullptr)
{
  TQx_AudioSpec s{};
  s.freq = freq;
  s.channels = static_cast<uint8_t>(channels);
  s.format = QX_AUDIO_S16SYS;
  s.callback = &TPattern::Fill;
  s.userdata = pattern;
  return s;
}

TEST(WavePlay, DefaultSamplesCoverAbout46Milliseconds)
{
  const std::pair<int, int> cases[] = {{22050, 1024}, {44100, 2048}, {48000, 4096}, {8000, 512}, {1000, 64}};
  for (auto [freq, samples] : cases) EXPECT_EQ(DefaultWaveSamples(freq), samples) << freq;
}

TEST(WavePlay, WithoutADeviceTheOpenFailsWithItsText)
{
  TMapperDevice device("mediora_no_such_device");
  TWavePlayer player;
  TQx_AudioSpec desired = Spec(44100, 2), obtained{};
  EXPECT_FALSE(player.Open(&desired, &obtained));
  EXPECT_EQ(player.LastErrMsg(), "No wave audio playing devices found.");
  EXPECT_FALSE(player.Opened());
}

TEST(WavePlay, ChannelCountsOtherThanOneTwoFourSixAreRefused)
{
  const std::string path = MediaFixtures::TempDir("waveplay_channels") + "/out.raw";
  TMapperDevice device(FileDevice(path));
  TWavePlayer player;
  for (int channels : {1, 2, 3, 4, 5, 6, 8}) {
    TQx_AudioSpec desired = Spec(22050, channels), obtained{};
    const bool ok = channels == 1 || channels == 2 || channels == 4 || channels == 6;
    EXPECT_EQ(player.Open(&desired, &obtained), ok) << channels << ": " << player.LastErrMsg();
    if (!ok) {
      EXPECT_EQ(player.LastErrMsg(), std::to_string(channels) + " channels not support.");
    }
    player.Close();
  }
}

TEST(WavePlay, DesiredDefaultsAndTheBufferSize)
{
  const std::string path = MediaFixtures::TempDir("waveplay_defaults") + "/out.raw";
  TMapperDevice device(FileDevice(path));
  TWavePlayer player;
  TQx_AudioSpec desired{}, obtained{};
  ASSERT_TRUE(player.Open(&desired, &obtained)) << player.LastErrMsg();
  EXPECT_EQ(obtained.freq, 22050);
  EXPECT_EQ(obtained.format, 0x8010);
  EXPECT_EQ(obtained.channels, 2);
  EXPECT_EQ(obtained.samples, 1024);
  EXPECT_EQ(obtained.size, 4096u);
  EXPECT_TRUE(player.Paused()) << "the device waits for Resume";
}

TEST(WavePlay, PcmReachesTheDeviceAfterResumeAndStopsAtClose)
{
  TestSupport::TWatchdog dog(60s);
  const std::string path = MediaFixtures::TempDir("waveplay_pcm") + "/out.raw";
  TMapperDevice device(FileDevice(path));
  TPattern pattern;
  TWavePlayer player;
  TQx_AudioSpec desired = Spec(8000, 1, &pattern), obtained{};
  ASSERT_TRUE(player.Open(&desired, &obtained)) << player.LastErrMsg();
  // That nothing is played only a stretch of time can show.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pattern.Calls.load(), 0) << "nothing is played while paused";

  player.Resume();
  EXPECT_FALSE(player.Paused());
  for (int seen; (seen = pattern.Calls.load()) < 8;) pattern.Calls.wait(seen);
  player.Pause();
  EXPECT_TRUE(player.Paused());
  player.Close();
  EXPECT_FALSE(player.Opened());
  const int calls = pattern.Calls.load();
  ASSERT_GE(calls, 8);

  // Four silent buffers first, then the pattern without a gap: every
  // byte the callback wrote that the device played is there in order.
  const std::vector<uint8_t> played = TestSupport::ReadBytes(path);
  const size_t silent = 4 * obtained.size;
  ASSERT_GT(played.size(), silent);
  for (size_t i = 0; i < silent; i++) ASSERT_EQ(played[i], 0) << i;
  uint32_t expected = 1;
  for (size_t i = silent; i < played.size(); i++, expected++)
    ASSERT_EQ(played[i], static_cast<uint8_t>(expected | 1)) << i;
  // That no callback comes only a stretch of time can show.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pattern.Calls.load(), calls) << "no callback after Close";
}

} // namespace
} // namespace Mediora
