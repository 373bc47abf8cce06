// The player/recorder form: positions, new file names and recording command lines, its idle start with a pending
// Record, and a played file recorded through the two rings.
#include "../../demos/lumbrel/LumbrelFrm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "DemoTestSupport.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Watchdog.h"

namespace Demo {
namespace {

using namespace Mediora;

class Lumbrel : public DemoTest::TFormSuite {
protected:
  static void SetUpTestSuite() { StartQt("lumbrel_test"); }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "lumbrel test"};
};

TEST_F(Lumbrel, PositionsNamesAndCommandLines)
{
  EXPECT_EQ(FormatPosition(3723500000), "01:02:03.500");
  EXPECT_EQ(FormatPosition(0), "00:00:00.000");
  const std::string base = std::string(MEDIORA_MEDIA_DIR) + "/lumbrel-name";
  for (const char* leftover : {"_(new).mp4", "_(new_1).mp4"}) std::remove((base + leftover).c_str());
  EXPECT_EQ(GetNewFileName(base + ".mkv", ".mp4"), base + "_(new).mp4");
  std::fclose(std::fopen((base + "_(new).mp4").c_str(), "w"));
  EXPECT_EQ(GetNewFileName(base + ".mkv", ".mp4"), base + "_(new_1).mp4");
  EXPECT_EQ(RecordCommandLine(320, 240, "11", 2, 48000, "22", "o.mp4"),
            "-f frameinput -input_type yuv -pix_fmt yuv420p -video_size 320x240 -i 11 "
            "-f waveinput -ac 2 -ar 48000 -sample_fmt s16 -i 22 -y \"o.mp4\"");
  // A missing stream leaves its part out; audio alone begins with a blank.
  EXPECT_EQ(RecordCommandLine(0, 0, "11", 1, 8000, "22", "o.mp4"),
            " -f waveinput -ac 1 -ar 8000 -sample_fmt s16 -i 22 -y \"o.mp4\"");
  EXPECT_EQ(RecordCommandLine(64, 48, "11", 0, 0, "22", "o.mp4"),
            "-f frameinput -input_type yuv -pix_fmt yuv420p -video_size 64x48 -i 11 -y \"o.mp4\"");
}

TEST_F(Lumbrel, TheFormStartsIdle)
{
  TfrmLumbrel form;
  EXPECT_EQ(form.size(), QSize(607, 380));
  EXPECT_EQ(form.windowTitle().toStdString().find("Demo of QxPlayer "), 0u);
  EXPECT_EQ(form.FRecordState, -1);
  EXPECT_EQ(form.FVideoWidth, -1);
  EXPECT_EQ(form.btnRecord->text(), "Record");
  // Record before a file: pending, and the caption moves.
  form.btnRecordClick();
  EXPECT_EQ(form.FRecordState, 0);
  form.Timer1Timer();
  EXPECT_EQ(form.btnRecord->text(), "Record.  ");
  form.btnRecordClick();
  EXPECT_EQ(form.FRecordState, -1);
  form.Timer1Timer();
  EXPECT_EQ(form.btnRecord->text(), "Record");
}

// Record pressed first: the recording starts when the file opens, takes
// what the player plays through the two rings, and ends with the player's
// stop.
TEST_F(Lumbrel, WhatIsPlayedIsRecorded)
{
  const std::string source = MediaFixtures::Make(
      "lumbrel-source.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "mpeg4", "-c:a", "aac"});
  const std::string out = GetNewFileName(source, ".mp4");
  TfrmLumbrel form;
  std::string warning;
  form.ShowWarning = [&](const QString& t) { warning = t.toStdString(); };
  ASSERT_TRUE(form.LoadLibraries()) << form.Panel1Caption->text().toStdString();
  form.btnRecordClick();
  // The test display has no X window for the panel: the player opens a
  // window of its own on SDL's dummy driver.
  form.QxPlayer.TryOpen(source, 0, "");
  ASSERT_TRUE(Serve([&] { return form.FRecordState == 1 || !warning.empty(); }, std::chrono::seconds(30))) << warning;
  EXPECT_EQ(form.FVideoWidth, 160);
  EXPECT_EQ(form.FVideoHeight, 120);
  EXPECT_EQ(form.FAudioChannels, 1);
  EXPECT_EQ(form.FAudioSampleRate, 44100);
  Serve([] { return false; }, std::chrono::seconds(2));
  form.btnStopClick();
  ASSERT_TRUE(Serve([&] { return form.FRecordState == -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(form.FVideoWidth, -1);
  EXPECT_EQ(MediaFixtures::Probe(out, "stream=codec_type,width,height"), "video,160,120\naudio\n");
  // About two seconds were played; what the player managed to show under a
  // loaded test machine is what is recorded.
  EXPECT_GT(std::atof(MediaFixtures::Probe(out, "format=duration").c_str()), 0.5);
}

} // namespace
} // namespace Demo
