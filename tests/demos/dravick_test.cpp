// The wave capture form: its command line from the choices, its start-up state and devices, a file without video,
// and the whole run from a video file and live audio to one MP4 with pause and resume.
#include "../../demos/dravick/DravickFrm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "DemoTestSupport.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Watchdog.h"
#include "CNumbers.h"

namespace Demo {
namespace {

using namespace Mediora;

class Dravick : public DemoTest::TFormSuite {
protected:
  static void SetUpTestSuite() { StartQt("dravick_test"); }
  void SetUp() override { SetWaveInProvider(&Devices); }
  void TearDown() override { SetWaveInProvider(nullptr); }

  DemoTest::TOneDevice Devices;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "dravick test"};
};

TEST_F(Dravick, TheCommandLineFollowsTheChoices)
{
  struct TCase {
    TCaptureChoice choice;
    std::string expected;
  };
  const TCase cases[] = {
      {{"/m/a b.mp4", 0, "123", "44100", true, "2=USB microphone", "/o/out.mp4"},
       "-re -i \"/m/a b.mp4\" -f gdicapture -pause_pointer 123 -ar 44100 -ac 2 -sample_fmt s16 -re -i audio=2 "
       "-c:a aac -b:a 128k -ar 44100 -c:v mpeg4 -s 320x240 -b:v 320k -map 0:0 -map 1:0 -y \"/o/out.mp4\""},
      // No device: the system's default; mono at 8000 Hz in, 44100 Hz out.
      {{"v.mkv", 1, "9", "8000", false, "", "o.mp4"},
       "-re -i \"v.mkv\" -f gdicapture -pause_pointer 9 -ar 8000 -ac 1 -sample_fmt s16 -re -i audio=-1 "
       "-c:a aac -b:a 128k -ar 44100 -c:v mpeg4 -s 320x240 -b:v 320k -map 0:1 -map 1:0 -y \"o.mp4\""},
  };
  for (const TCase& c : cases) EXPECT_EQ(CaptureCommandLine(c.choice), c.expected);
}

TEST_F(Dravick, TheFormStartsWithItsControlsAndDevices)
{
  TfrmDravick form;
  EXPECT_EQ(form.size(), QSize(660, 407));
  EXPECT_EQ(form.windowTitle().toStdString().find("Demo of QxEncoder 11.0 (Dravick) - Nembrakit"), 0u);
  EXPECT_TRUE(form.btnVideo->isEnabled());
  EXPECT_TRUE(form.btnWebSite->isEnabled());
  for (QPushButton* b : {form.btnOpen, form.btnStart, form.btnStop, form.btnPause, form.btnResume})
    EXPECT_FALSE(b->isEnabled());
  EXPECT_EQ(form.cboLogLevel->currentText(), "Info");
  EXPECT_EQ(form.cboSampleRate->currentText(), "44100");
  ASSERT_EQ(form.cboAudioDevices->count(), 1);
  EXPECT_EQ(form.cboAudioDevices->currentText(), "0=Test microphone");
  EXPECT_EQ(form.mmoLog->toPlainText().toStdString(), form.WebSite + "\n\n");
  form.ChooseVideo("/no/such/file.mp4");
  EXPECT_FALSE(form.btnOpen->isEnabled());
}

// A device whose name is wider than the closed list shows it whole as the
// list's tip, for whichever device is chosen.
TEST_F(Dravick, TheChosenDeviceIsTheListsTip)
{
  class TLongNames : public DemoTest::TOneDevice {
  public:
    int DeviceCount() override { return 2; }
    std::string DeviceName(int d) override
    {
      return d == 0 ? "Built-in Audio Analog Stereo Microphone (front panel, left jack)" : "Webcam";
    }
  } devices;
  SetWaveInProvider(&devices);
  TfrmDravick form;
  const QString longName = "0=Built-in Audio Analog Stereo Microphone (front panel, left jack)";
  ASSERT_EQ(form.cboAudioDevices->currentText(), longName);
  EXPECT_GT(form.cboAudioDevices->fontMetrics().horizontalAdvance(longName), form.cboAudioDevices->width());
  EXPECT_EQ(form.cboAudioDevices->toolTip(), longName);
  form.cboAudioDevices->setCurrentIndex(1);
  EXPECT_EQ(form.cboAudioDevices->toolTip(), "1=Webcam");
}

TEST_F(Dravick, AFileWithoutVideoBuildsNoTask)
{
  const std::string audio =
      MediaFixtures::Make("dravick-audio.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  TfrmDravick form;
  ASSERT_TRUE(form.LoadLibraries());
  form.ChooseVideo(QString::fromStdString(audio));
  form.ChooseOutput(QString::fromStdString(std::string(MEDIORA_MEDIA_DIR) + "/dravick-none.mp4"));
  form.btnStartClick();
  EXPECT_NE(form.mmoLog->toPlainText().toStdString().find("\n***No video stream\n"), std::string::npos);
  EXPECT_EQ(form.QxEncoder.TasksCount(), 0);
}

// The largest step between two packets of the stream, in seconds.
double LargestGap(const std::string& APath, const char* AStream)
{
  double last = -1, gap = 0;
  for (const std::string& line : MediaFixtures::ProbeLines(APath, "packet=pts_time", {"-select_streams", AStream})) {
    const double t = CNumbers::Parse(line);
    if (last >= 0) gap = std::max(gap, t - last);
    last = t;
  }
  return gap;
}

// The whole road: a video file read at its rate and the device's audio into
// an mp4, paused and resumed on the way, until Stop; both streams come out
// of the same length, without a gap where the pause was.
TEST_F(Dravick, AVideoAndLiveAudioBecomeOneMp4)
{
  const std::string video = MediaFixtures::Make(
      "dravick-video.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=10", "-c:v", "mpeg4"});
  const std::string out = std::string(MEDIORA_MEDIA_DIR) + "/dravick-out.mp4";
  std::remove(out.c_str());
  TfrmDravick form;
  std::string warning;
  form.ShowWarning = [&](const QString& t) { warning = t.toStdString(); };
  ASSERT_TRUE(form.LoadLibraries());
  form.ChooseVideo(QString::fromStdString(video));
  ASSERT_TRUE(form.btnOpen->isEnabled());
  form.ChooseOutput(QString::fromStdString(out));
  ASSERT_TRUE(form.btnStart->isEnabled());
  form.btnStartClick();
  ASSERT_TRUE(form.btnStop->isEnabled()) << form.mmoLog->toPlainText().toStdString();
  Serve([] { return false; }, std::chrono::seconds(1));
  form.btnPauseClick();
  EXPECT_TRUE(form.btnResume->isEnabled());
  Serve([] { return false; }, std::chrono::seconds(1));
  form.btnResumeClick();
  Serve([] { return false; }, std::chrono::seconds(2));
  form.btnStopClick();
  ASSERT_TRUE(Serve([&] { return form.btnOpen->isEnabled(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(warning.empty()) << warning;
  EXPECT_NE(form.lblStatus->text().toStdString().find("Frame number: "), std::string::npos);
  EXPECT_EQ(MediaFixtures::Probe(out, "stream=codec_type,codec_name,width,height"), "mpeg4,video,320,240\naac,audio\n");
  const double video_s = CNumbers::Parse(MediaFixtures::Probe(out, "stream=duration", {"-select_streams", "v"}));
  const double audio_s = CNumbers::Parse(MediaFixtures::Probe(out, "stream=duration", {"-select_streams", "a"}));
  // About three seconds ran; the paused one is not in the file.
  EXPECT_GT(video_s, 2.0);
  EXPECT_LT(video_s, 3.8);
  // The file's pictures are read at their rate after -re's initial burst
  // of 0.5 s, while the device's sound starts when the device does: the
  // pictures lie up to the burst ahead, and a loaded machine starts the
  // device a little later still.
  EXPECT_NEAR(audio_s, video_s, 0.8);
  // The paused second is cut out, not left as a hole; a loaded machine may
  // hand the live audio over a little late.
  EXPECT_LT(LargestGap(out, "v"), 0.3);
  EXPECT_LT(LargestGap(out, "a"), 0.3);
}

} // namespace
} // namespace Demo
