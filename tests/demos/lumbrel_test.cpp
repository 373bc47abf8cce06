// The player/recorder form: positions, new file names and recording command lines, its idle start with a pending
// Record, a played file recorded through the two rings, and a started recording ended while the form goes on
// answering.
#include "../../demos/lumbrel/LumbrelFrm.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "DemoTestSupport.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Watchdog.h"
#include "CNumbers.h"

namespace Demo {
namespace {

using namespace Mediora;

off_t FileSize(const std::string& APath)
{
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 ? st.st_size : -1;
}

class Lumbrel : public DemoTest::TFormSuite {
protected:
  static void SetUpTestSuite() { StartQt("lumbrel_test"); }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "lumbrel test"};

  static std::string Source(const char* AName, int ASeconds)
  {
    const std::string duration = ":duration=" + std::to_string(ASeconds);
    return MediaFixtures::Make(AName, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25" + duration, "-f", "lavfi",
                                       "-i", "sine=frequency=440:sample_rate=44100" + duration, "-c:v", "mpeg4",
                                       "-c:a", "aac"});
  }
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
  const std::string source = Source("lumbrel-source.mkv", 3);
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
  EXPECT_GT(CNumbers::Parse(MediaFixtures::Probe(out, "format=duration")), 0.5);
}

// A recording made while nothing plays gets no packet: it leaves no file,
// and the form says that nothing was recorded. The player, which started
// SDL for it, has left the application's signals to the application.
TEST_F(Lumbrel, NothingPlayedNothingRecorded)
{
  const std::string source = Source("lumbrel-paused.mkv", 5);
  const std::string out = GetNewFileName(source, ".mp4");
  TfrmLumbrel form;
  std::string warning;
  form.ShowWarning = [&](const QString& t) { warning = t.toStdString(); };
  ASSERT_TRUE(form.LoadLibraries()) << form.Panel1Caption->text().toStdString();
  form.QxPlayer.TryOpen(source, 0, "");
  ASSERT_TRUE(Serve([&] { return form.FVideoWidth > 0; }, std::chrono::seconds(30)));
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "SDL took signal " << sig;
  }
  form.btnPauseClick();
  Serve([] { return false; }, std::chrono::milliseconds(500));
  form.btnRecordClick();
  ASSERT_EQ(form.FRecordState, 1) << warning;
  Serve([] { return false; }, std::chrono::seconds(1));
  form.btnRecordClick();
  ASSERT_TRUE(Serve([&] { return form.FRecordState == -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(FileSize(out), -1) << out;
  EXPECT_EQ(form.Panel1Caption->text().toStdString(), "Nothing was recorded: nothing played while recording.");
  std::remove(out.c_str());
}

// How the user ends a recording that has started.
struct TStopping {
  const char* Name;
  bool CloseTheWindow;    // else Record again
  bool InputNeverEnds;    // the audio input waits for data for ever
};

// The task's end is made slow (its audio input reports its end 1.5 s late, as
// a slow disk or encoder would), or never comes by itself (the form then
// stops the task): meanwhile the form's Qt loop goes on, Record waits
// disabled, and a closed window closes once the file is finished, which is
// then complete.
TEST_F(Lumbrel, AStartedRecordingEndsWhileTheFormAnswers)
{
  const std::string source = Source("lumbrel-long.mkv", 10);
  const TStopping cases[] = {
      {"RecordAgain", false, false}, {"CloseTheWindow", true, false}, {"AnInputThatNeverEnds", false, true}};
  for (const TStopping& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = GetNewFileName(source, ".mp4");
    std::atomic<bool> endReached{false};
    TfrmLumbrel form;
    std::string warning;
    form.ShowWarning = [&](const QString& t) { warning = t.toStdString(); };
    ASSERT_TRUE(form.LoadLibraries()) << form.Panel1Caption->text().toStdString();
    const TReadWaveDataEvent read = form.WIA.OnReadWaveData();
    form.WIA.SetOnReadWaveData(
        [read, &endReached, never = c.InputNeverEnds](TObject* ASender, void* AData, PInputWaveInfo AInfo) {
          const int n = read(ASender, AData, AInfo);
          if (n != AVERROR_EOF) return n;
          if (never) {
            endReached = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return AVERROR(EAGAIN);
          }
          if (!endReached.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          return n;
        });
    form.show();
    form.QxPlayer.TryOpen(source, 0, "");
    ASSERT_TRUE(Serve([&] { return form.FVideoWidth > 0; }, std::chrono::seconds(30)));
    form.btnRecordClick();
    ASSERT_EQ(form.FRecordState, 1) << warning;
    ASSERT_TRUE(Serve([&] { return FileSize(out) > 0; }, std::chrono::seconds(30)));
    Serve([] { return false; }, std::chrono::seconds(1));

    // The longest time between two ticks of a Qt timer, from the user's
    // action until the recording has ended.
    using Clock = std::chrono::steady_clock;
    QTimer ticker;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longest = std::max(longest, Clock::now() - last);
      last = Clock::now();
    });
    ticker.start(20);
    last = Clock::now();
    if (c.CloseTheWindow)
      form.close();
    else
      form.btnRecordClick();
    EXPECT_FALSE(form.btnRecord->isEnabled());
    ASSERT_TRUE(Serve([&] { return form.FRecordState == -1; }, std::chrono::seconds(30)));
    Serve([] { return false; }, std::chrono::milliseconds(100));
    ticker.stop();
    EXPECT_TRUE(endReached) << "the input's end was not reached";
    EXPECT_LT(longest, std::chrono::seconds(1))
        << "the form did not answer for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    if (c.CloseTheWindow)
      EXPECT_TRUE(Serve([&] { return !form.isVisible(); }, std::chrono::seconds(5))) << "the window stayed open";
    else
      EXPECT_TRUE(form.btnRecord->isEnabled());
    EXPECT_EQ(MediaFixtures::Probe(out, "stream=codec_type,width,height"), "video,160,120\naudio\n");
    EXPECT_GT(CNumbers::Parse(MediaFixtures::Probe(out, "format=duration")), 0.5);
    std::remove(out.c_str());
  }
}

} // namespace
} // namespace Demo
