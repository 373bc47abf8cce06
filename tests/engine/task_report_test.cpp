// The progress report of a task: the statistics line, the -progress block
// and the progress event, over hand-made output records (the muxer's
// counters are what the report reads), and the stream map.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CNumbers.h"
#include "EngineTestSupport.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "FileText.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

// Registering at namespace scope runs before RUN_ALL_TESTS, so the libraries are set up before the
// first test calls into them. GoogleTest owns the environment and deletes it.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using TestSupport::ReadFile;

// One recorded progress event. RecordProgress fills it by position, so the fields must stay in the
// order of the handler's arguments; Size, Duration and Total share a type, and swapping them would
// still compile.
struct TProgressCall {
  int FileIndex, FrameNumber, FPS;
  float Quality, BitRate;
  int64_t Size, Duration, Total;
};

// A task with one output whose streams are described by the test; the
// records are the test's and are taken off the task before it is freed.
class ReportTest : public ::testing::Test {
protected:
  // The task gets the fixture's own muxer and file array instead of opening an output, so nothing
  // is written and each counter has exactly the value a test stores.
  void SetUp() override
  {
    FTask = std::make_unique<TCustomFFmpeg>();
    FMuxer = std::make_unique<TMuxer>();
    FMuxer->ofile.index = 0;
    FMuxer->Owner = FTask.get();
    FMuxer->last_filesize.store(-1);
    FFiles[0] = &FMuxer->ofile;
    FTask->Foutput_files = FFiles;
    FTask->Fnb_output_files = 1;
    // One header counted for one output file, so the first report is not held back.
    // FirstReportWaitsForEveryHeader sets this back to 0 to see the wait.
    FTask->Fnb_output_dumped.store(1);
  }
  void TearDown() override
  {
    // Only a last report closes the progress output, so a test that stops earlier would leave it
    // open.
    if (FTask->Fprogress_avio) avio_closep(&FTask->Fprogress_avio);
    // The file list must be taken off before the task is destroyed, because the array and the
    // muxer belong to the fixture. The explicit reset also matters: FMuxer is declared after FTask
    // and would otherwise be destroyed first.
    FTask->Foutput_files = nullptr;
    FTask->Fnb_output_files = 0;
    FTask.reset();
  }

  // Adds a stream; packets written and, with an encoder, its quality.
  TOutputStream* AddStream(AVMediaType type, int64_t packets, int quality = -1)
  {
    auto ms = std::make_unique<TMuxStream>();
    // The output stream is a member of the muxer's stream record. FStreams owns that record
    // through a pointer, so this address stays valid when the vector grows.
    TOutputStream* ost = &ms->ost;
    ost->type_ = type;
    ost->file_ = &FMuxer->ofile;
    ost->index = static_cast<int>(FStreams.size());
    ost->packets_written.store(packets);
    // Zero is a real quality and still attaches the encoder; only the negative default leaves the
    // stream without one.
    if (quality >= 0) {
      ost->enc = &FEncoder;
      ost->quality.store(quality);
    }
    FStreams.push_back(std::move(ms));
    FStreamPtrs.push_back(ost);
    // Set again after each push, since growing the vector may move the array and leave the file
    // with a stale pointer.
    FMuxer->ofile.streams = FStreamPtrs.data();
    FMuxer->ofile.nb_streams = static_cast<int>(FStreamPtrs.size());
    return ost;
  }

  void RecordProgress()
  {
    // The handler stores into the fixture through the captured pointer, so it may only run while
    // the fixture lives; TearDown destroys the task before that ends.
    FTask->SetOnProgress(TQxProgressEvent([this](TObject*, int f, int n, int fps, float q, float br, int64_t size,
                                                 int64_t dur, int64_t total) {
      FCalls.push_back({f, n, fps, q, br, size, dur, total});
    }));
  }

  std::string OpenProgress()
  {
    const std::string path = MediaFixtures::TempDir("report_progress") + "/progress.txt";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns the path.
    EXPECT_GE(avio_open(&FTask->Fprogress_avio, path.c_str(), AVIO_FLAG_WRITE), 0);
    return path;
  }

  // The report lines the library log received.
  static std::vector<std::string> ReportLines(EngineTest::TLogCapture& log)
  {
    std::vector<std::string> lines;
    // The time field is in the line even when the time is unknown, as "time=N/A", so it tells
    // report lines from other messages in the log.
    for (const auto& l : log.Lines())
      if (l.Text.find("time=") != std::string::npos) lines.push_back(l.Text);
    return lines;
  }

  std::unique_ptr<TCustomFFmpeg> FTask;
  std::unique_ptr<TMuxer> FMuxer;
  TOutputFile* FFiles[1] = {};
  // Shared by all streams that are given a quality; the quality itself is stored per stream.
  TEncoder FEncoder{};
  std::vector<std::unique_ptr<TMuxStream>> FStreams;
  std::vector<TOutputStream*> FStreamPtrs;
  std::vector<TProgressCall> FCalls;
};

// Without a video stream the event carries -1 for frame number, rate and quality, and the line
// starts without a frame part.
TEST_F(ReportTest, AudioOnlyOutputHasNoFramePartAndNoVideoFigures)
{
  AddStream(AVMEDIA_TYPE_AUDIO, 40, 0);
  FMuxer->last_filesize.store(20480);
  RecordProgress();
  EngineTest::TLogCapture log(AV_LOG_INFO);
  print_report(FTask.get(), true, 0, 2000000, 2000000);

  ASSERT_EQ(FCalls.size(), 1u);
  const TProgressCall& c = FCalls[0];
  EXPECT_EQ(c.FileIndex, -1);
  EXPECT_EQ(c.FrameNumber, -1);
  EXPECT_EQ(c.FPS, -1);
  EXPECT_EQ(c.Quality, -1);
  // 20480 bytes are 163840 bits; over 2000 ms that makes 81.92 kbit/s, which the line rounds to
  // 81.9. The same size is shown as 20480 / 1024 = 20 KiB.
  EXPECT_FLOAT_EQ(c.BitRate, 20480 * 8 / 2000.0f);
  EXPECT_EQ(c.Size, 20480);
  EXPECT_EQ(c.Duration, 2000000);
  const auto lines = ReportLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("frame="), std::string::npos) << lines[0];
  // The line is shown to people: its figures carry the user's separator.
  EXPECT_NE(lines[0].find("size=      20KiB time=00:00:02.000 bitrate=" + CNumbers::Shown("  81.9kbits/s")),
            std::string::npos)
      << lines[0];
}

// The packet counts 0, 50 and 10 differ so that the reported frame number tells which stream was
// taken. Stream 0 is passed over for having none, and 50 packets in 2 s give 25 fps.
TEST_F(ReportTest, FirstVideoStreamWithPacketsIsChosen)
{
  // Qualities are stored multiplied by FF_QP2LAMBDA and divided again for display, so 3 *
  // FF_QP2LAMBDA reads as 3.0.
  AddStream(AVMEDIA_TYPE_VIDEO, 0, 2 * FF_QP2LAMBDA);
  AddStream(AVMEDIA_TYPE_VIDEO, 50, 3 * FF_QP2LAMBDA);
  AddStream(AVMEDIA_TYPE_VIDEO, 10, 4 * FF_QP2LAMBDA);
  RecordProgress();
  EngineTest::TLogCapture log(AV_LOG_INFO);
  const std::string path = OpenProgress();
  print_report(FTask.get(), true, 0, 2000000, 2000000);

  ASSERT_EQ(FCalls.size(), 1u);
  EXPECT_EQ(FCalls[0].FrameNumber, 50);
  EXPECT_EQ(FCalls[0].FPS, 25);
  EXPECT_FLOAT_EQ(FCalls[0].Quality, 3.0f);
  const auto lines = ReportLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(CNumbers::Shown("frame=   50 fps= 25 q=3.0 Lq=4.0 size="), 0), 0u) << lines[0];
  const std::string block = ReadFile(path);
  EXPECT_EQ(block.find("stream_0_0_q"), std::string::npos) << block;
  // The keys name the file index and then the stream index. Stream 2 adds its quality but not a
  // second frame count.
  EXPECT_NE(block.find("frame=50\nfps=25.00\nstream_0_1_q=3.0\nstream_0_2_q=4.0\n"), std::string::npos) << block;
  // The terminator is 13 characters long with its newline, and must be the very end of the block.
  EXPECT_EQ(block.substr(block.size() - 13), "progress=end\n");
  EXPECT_EQ(FTask->Fprogress_avio, nullptr) << "the last report closes the progress output";
}

// Times of the line and of the block for timestamps on both sides of zero.
struct TTimeCase {
  // The line shows milliseconds and the block microseconds, and the line cuts rather than rounds:
  // 3723456789 µs is 1 h 2 min 3.456789 s and appears as 01:02:03.456, not .457. A negative time
  // has one sign in front.
  int64_t Pts;
  const char* LineTime;
  const char* BlockTime;
};

class ReportTimeTest : public ReportTest, public ::testing::WithParamInterface<TTimeCase> {};

TEST_P(ReportTimeTest, TimesInLineAndBlock)
{
  const TTimeCase& tc = GetParam();
  AddStream(AVMEDIA_TYPE_AUDIO, 1, 0);
  EngineTest::TLogCapture log(AV_LOG_INFO);
  const std::string path = OpenProgress();
  print_report(FTask.get(), true, 0, 1000000, tc.Pts);
  const auto lines = ReportLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The space after the time, like the newline in the block check, ends the match; without it a
  // figure with extra digits would pass too.
  EXPECT_NE(lines[0].find(std::string("time=") + tc.LineTime + " "), std::string::npos) << lines[0];
  EXPECT_NE(ReadFile(path).find(std::string("out_time=") + tc.BlockTime + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Times, ReportTimeTest,
                         ::testing::Values(TTimeCase{-1500000, "-00:00:01.500", "-00:00:01.500000"},
                                           TTimeCase{3723456789, "01:02:03.456", "01:02:03.456789"},
                                           TTimeCase{AV_NOPTS_VALUE, "N/A", "N/A"}));

// An unknown timestamp reaches the handler as duration 0 and bit rate -1, while the line says N/A
// for both. The elapsed time comes from the clock argument: 30000000 µs is 30 s.
TEST_F(ReportTest, NothingMuxedYetGivesZeroDurationAndUnknownRate)
{
  AddStream(AVMEDIA_TYPE_VIDEO, 0, 0);
  FMuxer->last_filesize.store(0);
  RecordProgress();
  EngineTest::TLogCapture log(AV_LOG_INFO);
  print_report(FTask.get(), true, 0, 30000000, AV_NOPTS_VALUE);
  ASSERT_EQ(FCalls.size(), 1u);
  EXPECT_EQ(FCalls[0].Duration, 0);
  EXPECT_EQ(FCalls[0].BitRate, -1);
  const auto lines = ReportLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("time=N/A bitrate=N/A speed=N/A elapsed=0:00:30.00"), std::string::npos) << lines[0];
}

TEST_F(ReportTest, FirstReportWaitsForEveryHeader)
{
  AddStream(AVMEDIA_TYPE_VIDEO, 5, 0);
  FTask->Fnb_output_dumped.store(0);
  RecordProgress();
  print_report(FTask.get(), false, 0, 100000000, 1000000);
  print_report(FTask.get(), false, 0, 200000000, 1000000);
  EXPECT_TRUE(FCalls.empty()) << "no report before the header is written, however long it takes";
  FTask->Fnb_output_dumped.store(1);
  // One microsecond after the last refused call the report goes out, so the header count alone
  // held it back.
  print_report(FTask.get(), false, 0, 200000001, 1000000);
  EXPECT_EQ(FCalls.size(), 1u);
  print_report(FTask.get(), false, 0, 200000002, 1000000);
  EXPECT_EQ(FCalls.size(), 1u) << "the next one waits for the statistics period";
  // 500001 µs after the first report, just past the default statistics period of 500000.
  print_report(FTask.get(), false, 0, 200500002, 1000000);
  EXPECT_EQ(FCalls.size(), 2u);
}

TEST_F(ReportTest, WithHandlerTheLineIsLoggedLastAndAfterDuplicatesOnly)
{
  TOutputStream* ost = AddStream(AVMEDIA_TYPE_VIDEO, 5, 0);
  TOutputFilter filter{};
  ost->filter = &filter;
  RecordProgress();
  EngineTest::TLogCapture log(AV_LOG_INFO);
  // The calls up to the last report are a full second apart, so the statistics period never
  // explains a missing line here.
  print_report(FTask.get(), false, 0, 1000000, 1000000);
  EXPECT_TRUE(ReportLines(log).empty());

  // The counter supplies the numbers in the text, the flag asks for the line. The report clears
  // the flag, so the next call logs nothing although the counter still stands at 2.
  filter.nb_frames_dup.store(2);
  FTask->FShowDupOrDrop.store(true);
  print_report(FTask.get(), false, 0, 2000000, 1000000);
  ASSERT_EQ(ReportLines(log).size(), 1u);
  EXPECT_NE(ReportLines(log)[0].find(" dup=2 drop=0"), std::string::npos);
  EXPECT_FALSE(FTask->FShowDupOrDrop.load());

  print_report(FTask.get(), false, 0, 3000000, 1000000);
  EXPECT_EQ(ReportLines(log).size(), 1u) << "shown once per duplicate or drop";
  // Only 1 µs after the call before: the last report does not wait for the period.
  print_report(FTask.get(), true, 0, 3000001, 1000000);
  EXPECT_EQ(ReportLines(log).size(), 2u);
  EXPECT_EQ(FCalls.size(), 4u);
}

TEST_F(ReportTest, WithoutHandlerEveryPeriodIsLogged)
{
  AddStream(AVMEDIA_TYPE_VIDEO, 5, 0);
  EngineTest::TLogCapture log(AV_LOG_INFO);
  print_report(FTask.get(), false, 0, 1000000, 1000000);
  print_report(FTask.get(), false, 0, 1600000, 1000000);
  EXPECT_EQ(ReportLines(log).size(), 2u);
  // Off is 0; the default of -1 still prints. The next call comes 600000 µs after the previous
  // one, so only this setting can silence it.
  FTask->Fprint_stats = 0;
  print_report(FTask.get(), false, 0, 2200000, 1000000);
  EXPECT_EQ(ReportLines(log).size(), 2u) << "-stats off: nothing but the last report";
  print_report(FTask.get(), true, 0, 2200001, 1000000);
  EXPECT_EQ(ReportLines(log).size(), 3u);
}

// The first timestamp seen becomes the origin: 10000000 gives duration 0, and 12500000 - 10000000
// gives 2500000.
TEST_F(ReportTest, CopytsMeasuresFromTheFirstTimestamp)
{
  AddStream(AVMEDIA_TYPE_AUDIO, 1, 0);
  FTask->Fcopy_ts = 1;
  RecordProgress();
  print_report(FTask.get(), false, 0, 1000000, 10000000);
  print_report(FTask.get(), false, 0, 2000000, 12500000);
  ASSERT_EQ(FCalls.size(), 2u);
  EXPECT_EQ(FCalls[0].Duration, 0);
  EXPECT_EQ(FCalls[1].Duration, 2500000);
}

} // namespace
} // namespace Mediora
