// What the muxing stage writes, checked against the reference tool on the
// same command: remuxed packets, re-encoded frames, output-side limits, the
// size limit, programs and targets, the SDP of RTP outputs, outputs that
// stay empty, and a stream object as the sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "FileText.h"
#include "LibraryLog.h"
#include "MuxTestSupport.h"
#include "Mediora/Runtime/QxObjectRegistry.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace MuxTest;
using TestSupport::ReadFile;
namespace fs = std::filesystem;

// The pointer exists so that its initializer registers the environment before the tests run; gtest
// owns and deletes the object.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

std::string Tmp(const std::string& name) { return TmpFile("mux-output", name); }

// A task that parsed and ran its command line inside the call.
struct TRun : TLogged {
  // Held by pointer so that the result can be returned by value and a test can destroy the task
  // early, before it looks at the files left behind.
  std::unique_ptr<TCustomFFmpeg> Task = std::make_unique<TCustomFFmpeg>();
  int Parse = 0;

  // Parsing reports through its return value, the conversion through the task's fatal exception;
  // either one counts as failure.
  bool Failed() const { return Parse < 0 || Task->FatalException(); }
  std::string Dump() const
  {
    return "parse " + std::to_string(Parse) + ", fatal: " + Task->FatalMessage() + "\n" + DumpLines();
  }
};

// Prepares, parses and runs one command. `prepare` acts on the task before any option is parsed,
// and the log capture starts after it, so Lines holds the messages of parsing and conversion but
// not those of the preparation.
TRun RunTask(const TArgs& args, void (*prepare)(TCustomFFmpeg&) = nullptr)
{
  TRun r;
  if (prepare) prepare(*r.Task);
  EngineTest::TLogCapture capture(AV_LOG_INFO);
  r.Parse = r.Task->ParseOptions(Join(Concat({"-y"}, args)));
  // A command line that failed to parse is not started; Failed() then reports it through Parse.
  if (r.Parse >= 0) r.Task->StartConvert(false);
  r.Lines = capture.Lines();
  return r;
}

// Runs the command through the task into ours and through the reference
// tool into ref; both must succeed.
void RunBoth(const TArgs& before, const TArgs& after, const std::string& ours, const std::string& ref)
{
  // The output's name goes between the two argument lists, as options behind it belong to a later
  // output or to the whole command. A failed ASSERT leaves only this helper, and the calling test
  // goes on to its own comparisons.
  TRun r = RunTask(Concat(Concat(before, {ours}), after));
  ASSERT_FALSE(r.Failed()) << r.Dump();
  std::string out;
  ASSERT_EQ(RunReference(Concat(Concat(before, {ref}), after), &out), 0) << out;
}

std::vector<std::string> Packets(const std::string& path)
{
  // Compares timing, flags and a hash of each payload. Container bytes outside the packets are not
  // part of it, so files whose headers differ can still be equal here.
  return ProbeLines(path, "packet=stream_index,pts,dts,duration,flags,data_hash", {"-show_data_hash", "md5"});
}

// The reference tool's decoded frames of every stream, one hash per frame.
std::vector<std::string> FrameHashes(const std::string& path)
{
  std::string out;
  MediaFixtures::Run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", path, "-map",
                      "0", "-f", "framemd5", "-"},
                     &out);
  // Lines starting with '#' are the header of the framemd5 format and describe the streams; only
  // the lines for single frames are kept.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

const char* const LayoutEntries = "stream=codec_type,codec_name,width,height,pix_fmt,channels,sample_rate";

// ---- Stream copy -------------------------------------------------------------------------

struct TRemuxCase {
  const char* Name;
  // A function and not a finished path: the cases are built while tests are registered, and the
  // input is asked for only when the test runs.
  std::string (*Input)();
  const char* Extension;
};
void PrintTo(const TRemuxCase& c, std::ostream* os) { *os << c.Name; }

class Remux : public ::testing::TestWithParam<TRemuxCase> {};

TEST_P(Remux, EveryPacketEqualsTheReferenceTools)
{
  const TRemuxCase& c = GetParam();
  const std::string ours = Tmp(std::string("remux-ours-") + c.Name + c.Extension);
  const std::string ref = Tmp(std::string("remux-ref-") + c.Name + c.Extension);
  // "-map 0" takes each stream of the input; without it the tools would choose one stream per
  // type.
  RunBoth({"-i", c.Input(), "-map", "0", "-c", "copy"}, {}, ours, ref);
  const std::vector<std::string> packets = Packets(ours);
  // Two empty lists would compare equal, so a minimum count comes first.
  EXPECT_GT(packets.size(), 10u);
  EXPECT_EQ(packets, Packets(ref));
}

INSTANTIATE_TEST_SUITE_P(Containers, Remux,
                         ::testing::Values(TRemuxCase{"MkvToMov", Input720, ".mov"},
                                           TRemuxCase{"Mp4ToMkv", MediaFixtures::TestAV, ".mkv"},
                                           TRemuxCase{"SubtitlesAndChapters", InputRich, ".mkv"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Encoding ------------------------------------------------------------------------------

struct TEncodeCase {
  const char* Name;
  // Output options as they stand on the command line, placed directly before the output's name.
  TArgs Codecs;
  const char* Extension;
};
void PrintTo(const TEncodeCase& c, std::ostream* os) { *os << c.Name; }

class Reencode : public ::testing::TestWithParam<TEncodeCase> {};

TEST_P(Reencode, LayoutAndDecodedFramesEqualTheReferenceTools)
{
  const TEncodeCase& c = GetParam();
  const std::string ours = Tmp(std::string("enc-ours-") + c.Name + c.Extension);
  const std::string ref = Tmp(std::string("enc-ref-") + c.Name + c.Extension);
  // One thread and the bitexact flags keep thread timing and library version strings out of the
  // result, so two separate runs can be compared.
  const TArgs args = Concat({"-i", MediaFixtures::TestAV(), "-threads", "1", "-fflags", "+bitexact", "-flags",
                             "+bitexact"},
                            c.Codecs);
  RunBoth(args, {}, ours, ref);
  // Codec, size, pixel format and audio layout are compared on their own, because equal decoded
  // frames do not prove that the same codec was used.
  EXPECT_EQ(ProbeLines(ours, LayoutEntries), ProbeLines(ref, LayoutEntries));
  const std::vector<std::string> frames = FrameHashes(ours);
  EXPECT_GT(frames.size(), 40u);
  EXPECT_EQ(frames, FrameHashes(ref));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, Reencode,
    ::testing::Values(TEncodeCase{"Mpeg4Aac", {"-c:v", "mpeg4", "-c:a", "aac"}, ".mkv"},
                      TEncodeCase{"Ffv1Flac", {"-c:v", "ffv1", "-c:a", "flac"}, ".mkv"},
                      TEncodeCase{"MjpegPcm", {"-c:v", "mjpeg", "-c:a", "pcm_s16le"}, ".avi"},
                      TEncodeCase{"X264", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}, ".mp4"},
                      TEncodeCase{"WavOnly", {"-vn", "-c:a", "pcm_s16le"}, ".wav"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Each tool runs both passes on its own log; the second passes decode alike.
TEST(TwoPass, SecondPassFromOurLogEqualsTheReferenceTools)
{
  // Builds the command for pass n. Both passes of one tool must get the same prefix, since the
  // second reads the statistics that the first stored under it.
  auto pass = [](int n, const std::string& prefix, const std::string& output) {
    return TArgs{"-i", MediaFixtures::TestAV(), "-threads", "1", "-fflags", "+bitexact", "-flags", "+bitexact",
                 "-an", "-c:v", "mpeg4", "-b:v", "200k", "-pass", std::to_string(n), "-passlogfile", prefix, output};
  };
  const std::string ours = Tmp("pass2-ours.mkv"), ref = Tmp("pass2-ref.mkv");
  for (int n = 1; n <= 2; n++) {
    // Pass 1 writes to a file of its own, and only the result of pass 2 is compared at the end.
    TRun r = RunTask(pass(n, Tmp("ours-log"), n == 1 ? Tmp("pass1-ours.mkv") : ours));
    ASSERT_FALSE(r.Failed()) << r.Dump();
    if (n == 1) {
      // The log's name is the prefix followed by "-0.log". An empty one would leave pass 2 without
      // statistics, so the test stops here.
      ASSERT_GT(fs::file_size(Tmp("ours-log-0.log")), 0u);
    }
    std::string out;
    ASSERT_EQ(RunReference(pass(n, Tmp("ref-log"), n == 1 ? Tmp("pass1-ref.mkv") : ref), &out), 0) << out;
  }
  const std::vector<std::string> frames = FrameHashes(ours);
  EXPECT_GT(frames.size(), 40u);
  EXPECT_EQ(frames, FrameHashes(ref));
}

// ---- Limits on the output side ----------------------------------------------------------------

struct TLimitCase {
  const char* Name;
  TArgs Options;   // before the output
  // Copied packets are the input's own, so they can be compared directly; encoded cases are judged
  // by what they decode to.
  bool Copy;       // compare packets (else decoded frames)
};
void PrintTo(const TLimitCase& c, std::ostream* os) { *os << c.Name; }

class OutputLimits : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(OutputLimits, EqualTheReferenceTools)
{
  const TLimitCase& c = GetParam();
  const std::string ours = Tmp(std::string("limit-ours-") + c.Name + ".mkv");
  const std::string ref = Tmp(std::string("limit-ref-") + c.Name + ".mkv");
  // The case's options stand after the input and so act on the output: "-ss" there discards what
  // comes before the start instead of seeking in the input.
  RunBoth(Concat({"-i", MediaFixtures::TestAV(), "-threads", "1", "-fflags", "+bitexact", "-flags", "+bitexact"},
                 c.Options),
          {}, ours, ref);
  if (c.Copy)
    EXPECT_EQ(Packets(ours), Packets(ref));
  else
    EXPECT_EQ(FrameHashes(ours), FrameHashes(ref));
  // Also compares the number of packets in each stream, which the frame hashes alone do not show.
  EXPECT_EQ(ProbeLines(ours, "stream=codec_type", {"-count_packets", "-show_entries", "stream=nb_read_packets"}),
            ProbeLines(ref, "stream=codec_type", {"-count_packets", "-show_entries", "stream=nb_read_packets"}));
}

// In "StartAndEnd" the end is a position and not a length, so 0.5 to 1.5 leaves one second. In
// "Shortest" the audio is cut to one second by atrim, and the video has to end with it.
INSTANTIATE_TEST_SUITE_P(
    Options, OutputLimits,
    ::testing::Values(TLimitCase{"Frames", {"-frames:v", "10", "-c:v", "mpeg4", "-an"}, false},
                      TLimitCase{"DurationCopy", {"-t", "1", "-c", "copy"}, true},
                      TLimitCase{"DurationEncode", {"-t", "1", "-c:v", "mpeg4", "-c:a", "aac"}, false},
                      TLimitCase{"StartAndEnd", {"-ss", "0.5", "-to", "1.5", "-c:v", "mpeg4", "-c:a", "aac"}, false},
                      TLimitCase{"StartCopy", {"-ss", "0.5", "-c", "copy"}, true},
                      TLimitCase{"Shortest", {"-shortest", "-c:v", "mpeg4", "-af", "atrim=0:1", "-c:a", "aac"}, false},
                      TLimitCase{"Metadata", {"-metadata", "title=T", "-metadata:s:a", "language=eng", "-disposition:a",
                                              "default+forced", "-c", "copy"},
                                 true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A bitstream filter that repeats one timestamp makes the muxer raise it,
// as the reference tool does.
TEST(OutputTimestamps, NonMonotonicDtsIsRaisedWithItsWarning)
{
  const std::string ours = Tmp("nonmono-ours.mp4");
  const std::string ref = Tmp("nonmono-ref.mp4");
  // Packet 5, counted from 0, takes the input DTS of packet 4, so the muxer meets 2048 twice and
  // has to write 2049. The commas inside the expressions are escaped because a bare comma would
  // start the next bitstream filter.
  const TArgs args{"-i", MediaFixtures::TestAV(), "-an", "-c:v", "copy", "-bsf:v",
                   "setts=dts=if(eq(N\\,5)\\,PREV_INDTS\\,DTS):pts=if(eq(N\\,5)\\,PREV_INDTS\\,PTS)"};
  // The task is run directly and not through RunBoth, as the log lines are needed for the checks
  // below.
  TRun r = RunTask(Concat(args, {ours}));
  ASSERT_FALSE(r.Failed()) << r.Dump();
  EXPECT_TRUE(r.Logged("Non-monotonic DTS; previous: 2048, current: 2048; ")) << r.Dump();
  EXPECT_TRUE(r.Logged("changing to 2049. This may result in incorrect timestamps in the output file.\n"));
  std::string out;
  ASSERT_EQ(RunReference(Concat(args, {ref}), &out), 0) << out;
  EXPECT_EQ(Packets(ours), Packets(ref));
}

TEST(OutputSizeLimit, StopsWithinOnePacketOfTheLimitAsTheReferenceToolDoes)
{
  const std::string ours = Tmp("fs-ours.ts");
  const std::string ref = Tmp("fs-ref.ts");
  constexpr int64_t limit = 60000;
  // A fixed low quantizer makes large packets, so the limit is reached early.
  RunBoth({"-i", MediaFixtures::TestAV(), "-threads", "1", "-fflags", "+bitexact", "-flags", "+bitexact", "-c:v",
           "mpeg4", "-q:v", "2", "-an", "-fs", std::to_string(limit)},
          {}, ours, ref);
  const std::vector<std::string> sizes = ProbeLines(ours, "packet=size");
  int64_t largest = 0;
  // The largest packet sets the tolerance below: the packet that crosses the limit may still be
  // written, which allows 60000 bytes plus that one packet.
  for (const std::string& line : sizes) largest = std::max<int64_t>(largest, std::stoll(line));
  const int64_t size = static_cast<int64_t>(fs::file_size(ours));
  // The lower bound rules out an output that stopped long before the limit.
  EXPECT_GT(size, limit / 2);
  EXPECT_LE(size, limit + largest);
  EXPECT_LT(sizes.size(), 50u) << "the limit ended the output early";
  EXPECT_EQ(Packets(ours), Packets(ref));
}

TEST(OutputPrograms, TransportStreamProgramsEqualTheReferenceTools)
{
  const std::string ours = Tmp("programs-ours.ts");
  const std::string ref = Tmp("programs-ref.ts");
  // "st" counts the output's streams in the order of the maps, so 0 is the video and 1 the audio.
  // The first program leaves its number to the tool, the second asks for 9.
  RunBoth({"-i", MediaFixtures::TestAV(), "-map", "0:v", "-map", "0:a", "-c", "copy", "-program",
           "title=Pictures:st=0", "-program", "program_num=9:title=Sound:st=1"},
          {}, ours, ref);
  const char* entries = "program=program_id,program_num:program_tags=title";
  EXPECT_EQ(ProbeLines(ours, entries), ProbeLines(ref, entries));
  // Equality alone would also hold if both tools had written no program.
  EXPECT_EQ(ProbeLines(ours, entries).size(), 2u);
}

TEST(OutputTargets, PalVcdEqualsTheReferenceTools)
{
  const std::string ours = Tmp("vcd-ours.mpg");
  const std::string ref = Tmp("vcd-ref.mpg");
  // No codec, size or rate is given, so all of them have to come from the target.
  RunBoth({"-i", MediaFixtures::TestAV(), "-target", "pal-vcd", "-fflags", "+bitexact", "-flags", "+bitexact"}, {},
          ours, ref);
  EXPECT_EQ(ProbeLines(ours, LayoutEntries), ProbeLines(ref, LayoutEntries));
  EXPECT_EQ(ProbeLines(ours, "format=format_name"), std::vector<std::string>{"mpeg"});
  EXPECT_EQ(FrameHashes(ours), FrameHashes(ref));
}

// ---- Outputs that stay empty ----------------------------------------------------------------

// An encoder that cannot open (MPEG-4 refuses a time base beyond 1/65535)
// leaves its output without a header.
TEST(EmptyOutputs, NothingWrittenFailsAndOnlyACreatedFileIsRemoved)
{
  const std::string created = Tmp("no-header.mkv");
  const std::string existing = Tmp("no-header-existing.mkv");
  // The temporary stream closes at the end of this statement, so the file is on disk with its
  // content before the task starts.
  std::ofstream(existing) << "old";
  // Output options apply to the next output only, so this list is repeated before each of the
  // three names.
  const TArgs failing{"-an", "-c:v", "mpeg4", "-enc_time_base", "1:100000"};
  TRun r = RunTask(Concat(Concat(Concat(Concat(Concat({"-i", MediaFixtures::TestAV()}, failing), {created}), failing),
                                 {existing}),
                          Concat(failing, {"-f", "matroska", "/dev/null"})));
  EXPECT_TRUE(r.Failed());
  EXPECT_TRUE(r.Logged(
      "Nothing was written into output file, because at least one of its streams received no packets.\n"))
      << r.Dump();
  // Destroying the task is the last point at which it can remove a file, so the file system is
  // looked at only afterwards.
  r.Task.reset();
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::exists(existing)) << "a file that was there before stays, even when emptied";
  EXPECT_TRUE(fs::exists("/dev/null"));
}

// As with the reference tool, copied streams make the output ready at the
// start, so a start past the end still writes header and trailer.
TEST(EmptyOutputs, StartPastTheEndWithCopyWarnsAndKeepsTheFile)
{
  const std::string ours = Tmp("past-end-ours.mkv");
  const std::string ref = Tmp("past-end-ref.mkv");
  // "-ss" stands after the input and lies past its end, so no packet is left to copy.
  const TArgs args{"-i", MediaFixtures::TestAV(), "-fflags", "+bitexact", "-ss", "10", "-c", "copy"};
  TRun r = RunTask(Concat(args, {ours}));
  EXPECT_FALSE(r.Failed()) << r.Dump();
  EXPECT_TRUE(r.Logged("Output file is empty, nothing was encoded\n")) << r.Dump();
  std::string out;
  ASSERT_EQ(RunReference(Concat(args, {ref}), &out), 0) << out;
  EXPECT_FALSE(ReadFile(ours).empty());
  // Whole files are compared here, which works because bitexact keeps varying values out of the
  // header. EXPECT_TRUE on the comparison avoids printing binary content when it fails.
  EXPECT_TRUE(ReadFile(ours) == ReadFile(ref)) << "header and trailer only, as the reference writes them";
}

// ---- Write stamps ------------------------------------------------------------------------------

// Each output times out on its own stamp, so another output that keeps
// writing never keeps a stalled one alive.
TEST(WriteStamps, EachOutputTimesOutOnItsOwnStamp)
{
  TCustomFFmpeg task;
  task.FWriteTimeout.store(100);
  // No muxer is opened: the callback is tried on two zeroed objects that share one task and with
  // it one limit.
  TMuxer stalled{}, busy{};
  stalled.Owner = busy.Owner = &task;
  const int64_t now = av_gettime_relative();
  // An idle output never times out. A stamp of 0 counts as a very old write and not as idle, half
  // a second ago is beyond the limit, and a write just made is within it.
  struct {
    int64_t Stamp;
    int Expected;
  } const cases[] = {{IO_IDLE, 0}, {0, 1}, {now - 500000, 1}, {now, 0}};
  for (const auto& c : cases) {
    stalled.last_write.store(c.Stamp);
    // Stamped anew in each round, so the busy output stays within the limit whatever the stalled
    // one's stamp says.
    mux_stamp_write(&busy);
    EXPECT_EQ(mux_interrupt_cb(&stalled), c.Expected) << c.Stamp;
    EXPECT_EQ(mux_interrupt_cb(&busy), 0);
  }
  task.FWriteTimeout.store(0);
  // The same old stamp that timed out above must be ignored once the limit is 0.
  stalled.last_write.store(now - 500000);
  EXPECT_EQ(mux_interrupt_cb(&stalled), 0) << "no time-out without a limit";
}

// ---- SDP -------------------------------------------------------------------------------------------

TEST(Sdp, TwoRtpOutputsAreDescribedAsTheReferenceToolDescribesThem)
{
  const std::string ours = Tmp("ours.sdp");
  const std::string ref = Tmp("ref.sdp");
  // The ports lie two apart because RTP by custom uses the next higher port for RTCP, so 40000
  // takes 40001 with it.
  auto args = [](const std::string& sdp, int port) {
    return TArgs{"-i", MediaFixtures::TestAV(), "-map", "0:v", "-c", "copy", "-f", "rtp",
                 "rtp://127.0.0.1:" + std::to_string(port), "-map", "0:a", "-c", "copy", "-f", "rtp",
                 "rtp://127.0.0.1:" + std::to_string(port + 2), "-sdp_file", sdp};
  };
  TRun r = RunTask(args(ours, 40000));
  ASSERT_FALSE(r.Failed()) << r.Dump();
  std::string out;
  // Uses the same ports as our run, since they appear in the text being compared; the runs follow
  // each other and do not compete for them.
  ASSERT_EQ(RunReference(args(ref, 40000), &out), 0) << out;
  EXPECT_NE(ReadFile(ours).find("m=video 40000 RTP/AVP"), std::string::npos) << ReadFile(ours);
  EXPECT_EQ(ReadFile(ours), ReadFile(ref));
}

// ---- A stream object as the sink ------------------------------------------------------------------

TEST(MemoryOutput, TheStreamReceivesTheFileAndNoFileIsOpened)
{
  // Declared before the task's result and so destroyed after it: the task refers to the stream by
  // a number and must not outlive it.
  TMemoryStream sink;
  const std::string url = Tmp("memory.wav");
  const std::string ref = Tmp("memory-ref.wav");
  const TArgs args{"-i", MediaFixtures::TestAudioWav(), "-c:a", "pcm_s16le", "-f", "wav"};
  // The name is still given as the output, but the "-memory" option sends the bytes to the stream;
  // the check below confirms that no such file appears.
  TRun r = RunTask(Concat(args, {"-memory", ObjectNumberText(&sink), url}));
  ASSERT_FALSE(r.Failed()) << r.Dump();
  EXPECT_FALSE(fs::exists(url));
  std::string out;
  ASSERT_EQ(RunReference(Concat(args, {ref}), &out), 0) << out;

  std::string written(static_cast<size_t>(sink.Size()), '\0');
  // Writing leaves the position where the muxer finished, so it has to go back to the start before
  // reading.
  sink.Seek(0, TSeekOrigin::soBeginning);
  ASSERT_EQ(sink.Read(written.data(), sink.Size()), sink.Size());
  const std::string expected = ReadFile(ref);
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected) << "the stream holds what the reference tool writes to its file";
}

TEST(FinalStatistics, TheMuxerReportsItsSizes)
{
  TRun r = RunTask({"-i", MediaFixtures::TestAV(), "-c", "copy", Tmp("stats.mkv")});
  ASSERT_FALSE(r.Failed()) << r.Dump();
  // One matching line is enough, but it must meet all three conditions itself: the class, the
  // beginning and the overhead text.
  bool found = false;
  for (const auto& l : r.Lines)
    found |= l.ClassName == "OutputFile" && l.Text.rfind("video:", 0) == 0 &&
             l.Text.find("muxing overhead: ") != std::string::npos;
  EXPECT_TRUE(found) << r.Dump();
}

} // namespace
} // namespace Mediora
