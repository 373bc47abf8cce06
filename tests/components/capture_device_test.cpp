// The capture input recording from a sound device that behaves like a sound
// card: an ALSA PCM of the tests' own (tests/platform/alsaplugins) that
// records a 1 kHz tone at the real rate and signals data only once it has
// been started, set up through an .asoundrc in a scratch HOME. The reference
// tool records the same device for comparison.
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Components/QxGDICapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "ToneFixtures.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

constexpr const char* CToneDevice = "mediora_tone";
constexpr const char* CToneName = "Mediora test tone";

class CaptureDevice : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    // ALSA reads its configuration at the first device list or open of the
    // process, which comes later than this.
    const std::string home = MediaFixtures::TempDir("capture_device_home");
    std::ofstream(home + "/.asoundrc")
        << "pcm_type.mediorasine { lib \"" MEDIORA_ALSA_PLUGIN_DIR "/libasound_module_pcm_mediorasine.so\" }\n"
        << "pcm." << CToneDevice << " { type mediorasine frequency 1000 hint { show on description \"" << CToneName
        << "\" } }\n";
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
    register_gdicapture();
  }

  // The capture input's number of the tone device.
  static std::string ToneDeviceId()
  {
    TStringList list;
    GetWaveInDevices(&list);
    for (int i = 0; i < list.Count(); ++i) {
      const std::string line = list.Strings(i);
      const size_t eq = line.find('=');
      if (line.substr(eq + 1) == CToneName) return line.substr(0, eq);
    }
    ADD_FAILURE() << "the tone device is not listed";
    return "-2";
  }

  // Records through a task: the capture input's options, then the output's.
  static void Record(const std::string& AInputOptions, const std::string& AOutput, const std::string& AOutputOptions)
  {
    TQxEncoder enc(nullptr);
    ASSERT_EQ(enc.AddTask("-y -f gdicapture " + AInputOptions + " -i audio=" + ToneDeviceId() + " " + AOutputOptions +
                          " \"" + AOutput + "\""),
              0)
        << enc.LastErrMsg();
    enc.Start(0);
  }

  // Without the device ever starting, a recording would wait for ever.
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "capture device test"};
};

// A device that signals data only once started: 3 s asked, 3 s of the tone
// recorded, as the reference records the same device.
TEST_F(CaptureDevice, ThreeSecondsAskedGiveThreeSecondsOfTheToneAsTheReferenceRecords)
{
  const std::string dir = MediaFixtures::TempDir("capture_device_duration");
  Record("", dir + "/ours.wav", "-t 3");
  ASSERT_EQ(MediaFixtures::Run({"ffmpeg", "-v", "error", "-y", "-f", "alsa", "-sample_rate", "44100", "-channels", "2",
                                "-i", CToneDevice, "-t", "3", dir + "/reference.wav"}),
            0);
  const MediaFixtures::TToneInfo ours = MediaFixtures::AnalyseTone(dir + "/ours.wav", dir + "/ours.raw");
  const MediaFixtures::TToneInfo reference =
      MediaFixtures::AnalyseTone(dir + "/reference.wav", dir + "/reference.raw");
  EXPECT_EQ(ours.Channels, 2);
  EXPECT_EQ(ours.Channels, reference.Channels);
  EXPECT_EQ(ours.SampleRate, 44100);
  EXPECT_EQ(ours.SampleRate, reference.SampleRate);
  // Either side may end a device period (tens of milliseconds) off the
  // asked length, depending on where the first period fell.
  EXPECT_NEAR(reference.Seconds, 3.0, 0.1);
  EXPECT_NEAR(ours.Seconds, 3.0, 0.1);
  EXPECT_NEAR(reference.Frequency, 1000.0, 2.0);
  EXPECT_NEAR(ours.Frequency, reference.Frequency, 2.0);
}

// The channel count reaches the capture input however the command line gives
// it: read as stereo, mono would come out half as long an octave up.
TEST_F(CaptureDevice, MonoAt8000HzAsTheCommandLineSays)
{
  for (const char* channels : MediaFixtures::CMonoOptions) {
    SCOPED_TRACE(channels);
    const std::string dir = MediaFixtures::TempDir("capture_device_mono");
    Record(std::string("-ar 8000 -wavebufsize 3200 ") + channels, dir + "/mono.wav", "-t 1.5");
    MediaFixtures::ExpectTone(dir + "/mono.wav", dir + "/mono.raw", 1, 8000, 1.5, 0.05, 1000.0);
  }
}

} // namespace
} // namespace Mediora
