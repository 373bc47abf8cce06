// The decoding stage through the real scheduler: every frame that reaches a
// filter graph equals the reference tool's decoded frame (per-frame
// checksums of the raw picture or samples, exact counts), also for looping
// inputs; the end-of-stream timestamp; the input hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "DemuxTestSupport.h"
#include "Mediora/Engine/FFmpegDec.h"
#include "GuiPump.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace DemuxTest;
using namespace std::chrono_literals;

// The initializer runs before main, so the environment is registered by the time RUN_ALL_TESTS
// sets up. The test framework owns the object and deletes it, and the pointer exists only to have
// an initializer.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// Two seconds at 25 fps give 50 pictures, a count the hardware test relies on. With -g 25 a
// keyframe comes at least once a second, so a seek to 0.7 s may have to start decoding at an
// earlier picture.
std::string InputH264()
{
  // B-frames, so that decoding order and output order differ.
  return MediaFixtures::Make("dec-h264-bframes.mp4",
                             {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v", "libx264",
                              "-preset", "veryfast", "-bf", "3", "-g", "25", "-pix_fmt", "yuv420p"});
}

// Video becomes stream 0 and AAC stream 1, and the cases and the audio hook test address them by
// these indexes. The 48000 Hz rate is part of the numbers the hook test expects.
std::string InputTS()
{
  return MediaFixtures::Make("dec-mpeg2-aac.ts",
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                              "sine=frequency=500:sample_rate=48000:duration=2", "-c:v", "mpeg2video", "-bf", "2",
                              "-c:a", "aac", "-ac", "2", "-f", "mpegts"});
}

// The yuv420p10le format stores each sample in two bytes, so this input checks that checksums
// cover pictures with more than one byte per sample.
std::string Input10Bit()
{
  return MediaFixtures::Make("dec-h264-10bit.mkv",
                             {"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25:duration=1.5", "-c:v", "libx264",
                              "-preset", "veryfast", "-pix_fmt", "yuv420p10le"});
}

// One stream is named twice, by Map for the reference and by Stream for the task, and both must
// mean the same one: in the TS input "0:a:0" is index 1. Input is a function and not a path
// because parameters are built before the environments are set up, and the media should be made
// only when the test runs.
struct TFrameCase {
  const char* Name;
  std::string (*Input)();
  TArgs Options;
  const char* Map;       // the stream, as the reference maps it
  AVMediaType Type;
  int Stream;            // its index in the input
  const char* RawCodec;  // the reference's raw encoder of the decoded frames
};

// The test framework prints parameters through this operator. Without it a failing case would be
// shown as a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const TFrameCase& c) { return os << c.Name; }

class DecodedFrames : public ::testing::TestWithParam<TFrameCase> {};

TEST_P(DecodedFrames, EqualTheReferenceFrames)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(90));
  const TFrameCase& c = GetParam();
  const std::string input = c.Input();
  TArgs in = c.Options;
  // Options of an input apply to the next -i, so they have to stand before it. The same list then
  // goes to the reference and to the task, which makes both read the input alike.
  in.insert(in.end(), {"-i", input});

  TArgs ref_args = in;
  // Passthrough keeps the reference from duplicating or dropping pictures to hold a constant rate,
  // which would break the one-to-one comparison by index.
  ref_args.insert(ref_args.end(), {"-map", c.Map, "-fps_mode", "passthrough"});
  ref_args.insert(ref_args.end(), {c.Type == AVMEDIA_TYPE_VIDEO ? "-c:v" : "-c:a", c.RawCodec});
  const TRefOutput ref = RunReference(ref_args);
  // An empty reference would match an empty result, so it is refused first. It also guarantees,
  // with the size check further down, that frames.back() has an element.
  ASSERT_FALSE(ref.packets.empty());

  TInputTask t;
  ASSERT_GE(t.Parse(in), 0);
  // The sink takes the place of a filter graph. It has to be bound after the options are parsed
  // and before the start, since binding is where the stream's decoder is opened.
  TFrameSink sink(t.Sch(), c.Type);
  ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, c.Stream)), 0);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);

  // The filter graph trims what the decoder gives before the start.
  std::vector<TFrameRec> frames;
  // Each frame's time is converted to microseconds before it is compared with the trim start: a
  // pts of 512 in 1/12800 becomes 40000. Without a trim start every frame is kept.
  for (const TFrameRec& f : sink.Frames())
    if (sink.Options.trim_start_us == AV_NOPTS_VALUE ||
        av_rescale_q(f.pts, f.tb, AV_TIME_BASE_Q) >= sink.Options.trim_start_us)
      frames.push_back(f);
  // This must stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(frames.size(), ref.packets.size());
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].crc, ref.packets[i].crc) << "frame " << i;
    if (i) {
      // A negative result means the earlier frame comes first in time, even if the two time bases
      // differ. Equal timestamps give 0 and fail, so duplicates are caught as well as wrong output
      // order.
      EXPECT_LT(av_compare_ts(frames[i - 1].pts, frames[i - 1].tb, frames[i].pts, frames[i].tb), 0) << i;
    }
  }
  // One end-of-stream timestamp frame, just after the last frame.
  const std::vector<TFrameRec> ends = sink.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_GT(av_compare_ts(ends[0].pts, ends[0].tb, frames.back().pts, frames.back().tb), 0);
  // The decoder counts before any trimming, so its counter is compared with everything the sink
  // received and not with the filtered list.
  EXPECT_EQ(t.Stream(0, c.Stream)->decoder->frames_decoded, sink.Frames().size());
  EXPECT_EQ(t.Stream(0, c.Stream)->decoder->decode_errors, 0u);
}

// The loop cases use -stream_loop 1, which plays the input twice, so frames and timestamps are
// also compared across one rewind.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodedFrames,
    ::testing::Values(
        TFrameCase{"h264_bframes", InputH264, {}, "0:v:0", AVMEDIA_TYPE_VIDEO, 0, "rawvideo"},
        TFrameCase{"ts_mpeg2", InputTS, {}, "0:v:0", AVMEDIA_TYPE_VIDEO, 0, "rawvideo"},
        TFrameCase{"ts_aac", InputTS, {}, "0:a:0", AVMEDIA_TYPE_AUDIO, 1, "pcm_f32le"},
        TFrameCase{"h264_10bit", Input10Bit, {}, "0:v:0", AVMEDIA_TYPE_VIDEO, 0, "rawvideo"},
        TFrameCase{"h264_ss", InputH264, {"-ss", "0.7"}, "0:v:0", AVMEDIA_TYPE_VIDEO, 0, "rawvideo"},
        TFrameCase{"ts_aac_loop", InputTS, {"-stream_loop", "1"}, "0:a:0", AVMEDIA_TYPE_AUDIO, 1, "pcm_f32le"},
        TFrameCase{"ts_mpeg2_loop", InputTS, {"-stream_loop", "1"}, "0:v:0", AVMEDIA_TYPE_VIDEO, 0, "rawvideo"}),
    [](const ::testing::TestParamInfo<TFrameCase>& info) { return std::string(info.param.Name); });

// Audio of a looping input continues across the rewind: the decoder reports
// where its last frame ended and the next read starts right there.
TEST(DecodedAudio, ALoopingInputContinuesWithoutAGap)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60));
  const std::string wav = MediaFixtures::TestAudioWav();
  TInputTask t;
  ASSERT_GE(t.Parse({"-stream_loop", "2", "-i", wav}), 0);
  TFrameSink sink(t.Sch(), AVMEDIA_TYPE_AUDIO);
  ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, 0)), 0);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);

  const std::vector<TFrameRec> frames = sink.Frames();
  ASSERT_FALSE(frames.empty());
  int64_t samples = 0;
  for (const TFrameRec& f : frames) {
    // With a time base of 1/44100 a timestamp is a sample count, so the running sum of samples is
    // the exact pts expected next. A gap or an overlap at a rewind shifts every later frame and
    // fails here.
    ASSERT_EQ(f.tb.den, 44100);
    EXPECT_EQ(f.pts, samples);
    samples += f.nb_samples;
  }
  // A -stream_loop of 2 means three passes over a two-second file: 3 * 2 * 44100 = 264600 samples
  // per channel.
  EXPECT_EQ(samples, 3 * 2 * 44100);
}

// ---- Stand-alone decoders ---------------------------------------------------------------------

// Runs a whole command line in a task; false when it did not end well.
bool RunTask(const std::string& cmd)
{
  TCustomFFmpeg task;
  if (task.ParseOptions(cmd) < 0) {
    ADD_FAILURE() << cmd << "\n" << task.LastErrMsg();
    return false;
  }
  task.StartConvert(true);
  // A run that has not ended within a minute returns false without recording a failure itself. The
  // caller's ASSERT_TRUE does that.
  if (!TestSupport::PumpUntil([&] { return task.Terminated(); }, 60s)) return false;
  EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
  return !task.FatalException();
}

// A loopback decoder decodes what an encoder of the same task makes: its
// pictures equal the reference's decoding of that encoder's output.
TEST(LoopbackDecoder, DecodesTheEncodersPackets)
{
  TestSupport::TWatchdog watchdog(120s);
  const std::string dir = MediaFixtures::TempDir("dec-loopback");
  const std::string source = "-f lavfi -i testsrc=duration=1:size=160x120:rate=25";
  const std::string encode = " -map 0:v -c:v mpeg4 -bitexact ";
  // Both runs use the same source and the same encoder options with -bitexact, so the encoder
  // inside the second run should make the same packets as this file holds.
  ASSERT_TRUE(RunTask("-y " + source + encode + dir + "/encoded.avi"));
  // The null output is output 0, and "-dec 0:0" attaches a decoder to its stream 0. The graph then
  // reads that decoder as [dec:0] and the second output writes one checksum line per picture.
  ASSERT_TRUE(RunTask("-y " + source + encode + "-f null - -dec 0:0 -filter_complex [dec:0]null[out] -map [out] "
                      "-c:v rawvideo -f framecrc " + dir + "/loopback.crc"));

  const TRefOutput ref = RunReference({"-i", dir + "/encoded.avi", "-c:v", "rawvideo"});
  std::vector<uint32_t> got;
  std::istringstream lines(ReadFile(dir + "/loopback.crc"));
  std::string line;
  while (std::getline(lines, line)) {
    int s, size;
    long long dts, pts, duration;
    unsigned crc;
    // A line counts only if all six fields are read. Header lines start with "#", fail at the
    // first number and are skipped.
    if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d, 0x%x", &s, &dts, &pts, &duration, &size, &crc) == 6)
      got.push_back(crc);
  }
  ASSERT_EQ(got.size(), 25u);
  ASSERT_EQ(ref.packets.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], ref.packets[i].crc) << i;
}

// ---- Hardware choice ------------------------------------------------------------------------

// This machine has no decoding device: "auto" falls back to software
// decoding, a named method without a device refuses to open the decoder.
TEST(HardwareChoice, AutoFallsBackAndANamedMethodNeedsItsDevice)
{
  TestSupport::TWatchdog watchdog(60s);
  {
    // The inner block ends the first task, its sink and its log before the second set is created,
    // so the search below looks at a log begun for the vaapi task.
    TestSupport::TLibraryLog log;
    TInputTask t;
    ASSERT_GE(t.Parse({"-hwaccel", "auto", "-i", InputH264()}), 0);
    TFrameSink sink(t.Sch(), AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, 0)), 0);
    ASSERT_GE(t.Start(), 0);
    EXPECT_EQ(t.RunToEnd(), 0);
    EXPECT_EQ(sink.Frames().size(), 50u);
  }
  TestSupport::TLibraryLog log;
  TInputTask t;
  ASSERT_GE(t.Parse({"-hwaccel", "vaapi", "-i", InputH264()}), 0);
  TFrameSink sink(t.Sch(), AVMEDIA_TYPE_VIDEO);
  // The missing device shows when the sink is bound, as that opens the decoder. The task is
  // therefore never started.
  EXPECT_LT(sink.Bind(t.Task.get(), t.Stream(0, 0)), 0);
  bool named = false;
  for (const auto& line : log.Lines())
    named = named || line.second == "No device available for decoder: device type vaapi needed for codec h264.\n";
  EXPECT_TRUE(named);
}

// ---- Decode-error budget ----------------------------------------------------------------

struct TBudgetCase {
  const char* Name;
  TArgs Global;
  int Result;
  const char* Text;
};

std::ostream& operator<<(std::ostream& os, const TBudgetCase& c) { return os << c.Name; }

class DecodeErrorBudget : public ::testing::TestWithParam<TBudgetCase> {};

// A picture decoder that cannot read the stream fails on every packet.
TEST_P(DecodeErrorBudget, EndsTheStageOnlyBeyondTheBudget)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60));
  const TBudgetCase& c = GetParam();
  TArgs args = c.Global;
  // Placed before -i, the codec option forces the decoder of the input and not an encoder.
  args.insert(args.end(), {"-c:v", "mjpeg", "-i", MediaFixtures::TestVideo()});
  TestSupport::TLibraryLog log;
  TInputTask t;
  ASSERT_GE(t.Parse(args), 0);
  TFrameSink sink(t.Sch(), AVMEDIA_TYPE_VIDEO);
  ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, 0)), 0);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), c.Result);

  EXPECT_TRUE(sink.Frames().empty());
  EXPECT_EQ(sink.Ends().size(), 1u);   // the end-of-stream frame comes first
  EXPECT_EQ(t.Stream(0, 0)->decoder->decode_errors, 50u);
  bool found = false;
  for (const auto& line : log.Lines()) found = found || line.second == c.Text;
  // The message has to be there exactly when the run is expected to fail.
  EXPECT_EQ(found, c.Result != 0) << c.Text;
}

// All 50 packets fail, so the error rate is 50 / 50 = 1. That exceeds the default 0.666667 and
// ends the run with the error, but it does not exceed a budget of 1, so the second case returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeErrorBudget,
    ::testing::Values(TBudgetCase{"default_budget", {}, FFERRTAG('E', 'R', 'E', 'D'),
                                  "Decode error rate 1 exceeds maximum 0.666667\n"},
                      TBudgetCase{"whole_budget", {"-max_error_rate", "1"}, 0, ""}),
    [](const ::testing::TestParamInfo<TBudgetCase>& info) { return std::string(info.param.Name); });

// ---- Subtitles ------------------------------------------------------------------------------

// Four seconds of video with three cues, the first overlapping the second.
std::string InputSubtitles()
{
  const std::string srt = WriteFixture("dec-cues.srt",
                                       "1\n00:00:00,500 --> 00:00:03,000\nfirst\n\n2\n00:00:01,500 --> 00:00:02,500\n"
                                       "second\n\n3\n00:00:03,200 --> 00:00:03,600\nthird\n");
  // The video input comes first, which makes the cues stream 1 in the result.
  return MediaFixtures::Make("dec-cues.mkv", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4", "-i", srt,
                                              "-c:v", "mpeg4", "-c:s", "srt"});
}

// DisplayMs holds, per cue, the milliseconds from the cue's own start to its end, not a position
// in the file.
struct TCueCase {
  const char* Name;
  TArgs Options;
  std::vector<uint32_t> DisplayMs;
};

std::ostream& operator<<(std::ostream& os, const TCueCase& c) { return os << c.Name; }

class DecodedSubtitles : public ::testing::TestWithParam<TCueCase> {};

// With -fix_sub_duration a cue ends where the next one starts; the last one
// keeps its own end.
TEST_P(DecodedSubtitles, KeepEveryCue)
{
  TestSupport::TWatchdog watchdog(60s);
  const TCueCase& c = GetParam();
  TArgs args = c.Options;
  args.insert(args.end(), {"-i", InputSubtitles()});
  TInputTask t;
  ASSERT_GE(t.Parse(args), 0);
  TFrameSink sink(t.Sch(), AVMEDIA_TYPE_SUBTITLE);
  ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, 1)), 0);
  TPacketSink video(t.Sch());
  TSchedulerNode src;
  // The video is taken undecoded, as packets, so that the test can count how many were read beside
  // the cues.
  ASSERT_GE(ist_use(t.Task.get(), t.Stream(0, 0), 0, nullptr, &src), 0);
  video.AddStream(src);
  video.Ready(1);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);

  const std::vector<TFrameRec> cues = sink.Frames();
  ASSERT_EQ(cues.size(), 3u);
  const char* const texts[] = {"first", "second", "third"};
  const int64_t starts[] = {500000, 1500000, 3200000};
  for (size_t i = 0; i < cues.size(); i++) {
    // The decoder wraps the text in the fields of an ASS event, so the cue is searched for and not
    // compared as a whole.
    EXPECT_NE(cues[i].sub_text.find(texts[i]), std::string::npos) << cues[i].sub_text;
    EXPECT_EQ(cues[i].sub_pts, starts[i]);
    EXPECT_EQ(cues[i].sub_end_ms, c.DisplayMs[i]) << i;
  }
  // The canvas takes the video's size; every packet read gave the canvas
  // a heartbeat at its time.
  EXPECT_EQ(sink.Options.sub2video_width, 64);
  EXPECT_EQ(sink.Options.sub2video_height, 48);
  const std::vector<TFrameRec> beats = sink.Heartbeats();
  // The 3 stands for the packets of the subtitle stream itself, one per cue.
  EXPECT_EQ(beats.size(), video.Packets(0).size() + 3);
}

// As given, the first cue lasts 3000 - 500 = 2500 ms. With the option it is cut at the second
// cue's start, 1500 - 500 = 1000 ms. The second keeps its 1000 ms because it ends at 2500, before
// the third starts at 3200.
INSTANTIATE_TEST_SUITE_P(Cases, DecodedSubtitles,
                         ::testing::Values(TCueCase{"as_given", {}, {2500, 1000, 400}},
                                           TCueCase{"fix_sub_duration", {"-fix_sub_duration"}, {1000, 1000, 400}}),
                         [](const ::testing::TestParamInfo<TCueCase>& info) { return std::string(info.param.Name); });

// ---- Input hooks --------------------------------------------------------------------------

TEST(InputHooks, SeeEveryPictureAndWhatTheyLeaveGoesOn)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60));
  TInputTask t;
  // The hook fills both vectors without a lock, so they may be read only after RunToEnd has
  // returned.
  std::vector<int> numbers;
  std::vector<int64_t> pts;
  // The hook paints the first row of every picture black.
  t.Task->SetOnInputFrameHook(TQxFrameHookEvent([&](TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt,
                                                    int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
    EXPECT_EQ(Sender, t.Task.get());
    EXPECT_EQ(APixFmt, AV_PIX_FMT_YUV420P);
    numbers.push_back(AFrameNumber);
    pts.push_back(APTS);
    // In YUV420P data[0] is the luma plane, where 16 is black in limited range. The chroma planes
    // stay as they are.
    std::memset(APicture->data[0], 16, size_t(AWidth));
  }));
  ASSERT_GE(t.Parse({"-i", MediaFixtures::TestVideo()}), 0);
  TFrameSink sink(t.Sch(), AVMEDIA_TYPE_VIDEO);
  ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, 0)), 0);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);

  const std::vector<TFrameRec> frames = sink.Frames();
  ASSERT_EQ(numbers.size(), frames.size());
  for (size_t i = 0; i < numbers.size(); i++) {
    EXPECT_EQ(numbers[i], int(i) + 1);
    // Timestamps in the stream's time base (MP4 video: 1/12800).
    EXPECT_EQ(pts[i], int64_t(i) * 512);
  }
  // The reference's decoded pictures with the hook's change.
  const std::string raw = MediaFixtures::MediaDir() + "/dec-hook-ref.yuv";
  ASSERT_EQ(MediaFixtures::Run({"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-i", MediaFixtures::TestVideo(),
                                "-fps_mode", "passthrough", "-f", "rawvideo", raw}),
            0);
  std::string bytes = ReadFile(raw);
  // A picture is 76800 luma bytes and two chroma planes of 19200 each, 115200 in all, with no
  // padding between rows.
  const size_t frame_size = 320 * 240 * 3 / 2;
  ASSERT_EQ(bytes.size(), frame_size * frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    auto* picture = reinterpret_cast<uint8_t*>(&bytes[i * frame_size]);
    // The same change as in the hook is made to the reference: the first 320 bytes are the top
    // luma row. Equal checksums then prove that the changed picture went on and nothing else in it
    // was altered.
    std::memset(picture, 16, 320);
    EXPECT_EQ(frames[i].crc, Adler32(0, picture, frame_size)) << i;
  }
}

TEST(InputHooks, AudioSeesTheStreamsTimeBase)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60));
  TInputTask t;
  std::vector<int64_t> pts;
  t.Task->SetOnInputAudioHook(TQxAudioHookEvent([&](TObject*, int64_t APTS, AVFrame* AFrame, int ASize,
                                                    int ASampleRate, int AChannels, AVSampleFormat) {
    pts.push_back(APTS);
    EXPECT_EQ(ASampleRate, 48000);
    EXPECT_EQ(AChannels, 2);
    // The size covers all channels together: samples per channel, times channels, times bytes per
    // sample.
    EXPECT_EQ(ASize, AFrame->nb_samples * AChannels * av_get_bytes_per_sample(AVSampleFormat(AFrame->format)));
  }));
  ASSERT_GE(t.Parse({"-i", InputTS()}), 0);
  TFrameSink sink(t.Sch(), AVMEDIA_TYPE_AUDIO);
  ASSERT_GE(sink.Bind(t.Task.get(), t.Stream(0, 1)), 0);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);

  const std::vector<TFrameRec> frames = sink.Frames();
  ASSERT_EQ(pts.size(), frames.size());
  // MPEG-TS counts in 1/90000 (here from the input's start); the filters
  // get 1/48000.
  ASSERT_GT(pts.size(), 2u);
  // An AAC frame has 1024 samples, which at 48000 Hz is 1024 * 90000 / 48000 = 1920 ticks. The
  // sink sees the same step as 1024, so the hook must run before the timestamps are rescaled for
  // the filters.
  for (size_t i = 1; i < pts.size(); i++) EXPECT_EQ(pts[i] - pts[i - 1], 1920) << i;
  EXPECT_EQ(frames[0].tb.den, 48000);
  EXPECT_EQ(frames[1].pts - frames[0].pts, 1024);
}

} // namespace
} // namespace Mediora
