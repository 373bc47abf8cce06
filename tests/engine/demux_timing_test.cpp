// Input opening and the demuxer thread's packet timing: for a table of input
// options the packets that reach a muxer through the real scheduler carry
// the timestamps, and come in the numbers, that the reference tool's stream
// copy of the same input gives; the option checks of input opening.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DemuxTestSupport.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Watchdog.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace DemuxTest;
using TestSupport::TLibraryLog;

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

std::string InputMP4() { return MediaFixtures::TestAV(); }

// MPEG-TS declares timestamp discontinuities and starts at 1.4 s.
std::string InputTS()
{
  return MediaFixtures::Make("demux-av.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f",
                                             "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=3",
                                             "-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-c:a", "aac",
                                             "-f", "mpegts"});
}

// H.264 in MP4 keeps its parameter sets out of band; the bitstream filter
// of the input puts them in.
std::string InputH264()
{
  return MediaFixtures::Make("demux-h264.mp4", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1",
                                                "-c:v", "libx264", "-preset", "veryfast", "-bf", "2"});
}

struct TTimingCase {
  const char* Name;
  std::string (*Input)();
  TArgs Options;
  int Loops = 0;   // extra reads of the input (-stream_loop)
  // What the reference does on its output side to get the same packets,
  // and its input options when they differ (this library version's tool
  // has no bitstream filters on inputs).
  TArgs RefOutput = {"-map", "0", "-c", "copy"};
  std::optional<TArgs> RefInput = std::nullopt;
  // The reference reads the input once and every read must repeat it (its
  // output-side filter of this version fails after a rewind).
  bool RefOneRead = false;
};

std::ostream& operator<<(std::ostream& os, const TTimingCase& c) { return os << c.Name; }

// What the reference's stream copy leaves out before a stream's first key
// packet.
std::vector<TPacketRec> FromFirstKey(const std::vector<TPacketRec>& packets)
{
  std::vector<TPacketRec> kept;
  for (const TPacketRec& p : packets)
    if (!kept.empty() || (p.flags & AV_PKT_FLAG_KEY)) kept.push_back(p);
  return kept;
}

int64_t Rescale(int64_t ts, AVRational from, AVRational to)
{
  return ts == AV_NOPTS_VALUE ? ts : av_rescale_q(ts, from, to);
}

// How one stream's packets split into reads of the input: the first read
// has `first` packets; each later one repeats the first read from packet
// `skip` on (a rewind to the file's start time can land after packets that
// lie before it, such as an encoder's priming packet).
struct TLoopSplit {
  size_t first = 0, skip = 0;
};

TLoopSplit SplitLoops(const std::vector<TPacketRec>& packets, int loops)
{
  TLoopSplit split{packets.size(), 0};
  if (!loops) return split;
  for (size_t skip = 0; skip < 4 && skip < packets.size(); skip++) {
    if ((packets.size() - skip) % (loops + 1)) continue;
    const size_t later = (packets.size() - skip) / (loops + 1);
    if (later + skip < packets.size() && packets[later + skip].crc == packets[skip].crc) return {later + skip, skip};
  }
  ADD_FAILURE() << "the packets do not repeat";
  return split;
}

// The measured length of one read of the input: the largest packet end
// minus the smallest start over all streams' first reads, in the time base
// of the stream that ends last.
TTimestamp LoopDuration(TPacketSink& sink, int nb_streams, const std::vector<TLoopSplit>& splits)
{
  TTimestamp max_end{AV_NOPTS_VALUE, {1, 1}}, min_start{AV_NOPTS_VALUE, {1, 1}};
  for (int s = 0; s < nb_streams; s++) {
    const std::vector<TPacketRec> packets = sink.Packets(unsigned(s));
    for (size_t i = 0; i < splits[s].first; i++) {
      const TPacketRec& p = packets[i];
      if (max_end.ts == AV_NOPTS_VALUE || av_compare_ts(max_end.ts, max_end.tb, p.pts + p.duration, p.tb) < 0)
        max_end = {p.pts + p.duration, p.tb};
      if (min_start.ts == AV_NOPTS_VALUE || av_compare_ts(min_start.ts, min_start.tb, p.pts, p.tb) > 0)
        min_start = {p.pts, p.tb};
    }
  }
  return {max_end.ts - av_rescale_q(min_start.ts, min_start.tb, max_end.tb), max_end.tb};
}

class DemuxTiming : public ::testing::TestWithParam<TTimingCase> {};

TEST_P(DemuxTiming, StreamCopyPacketsMatchTheReference)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60));
  const TTimingCase& c = GetParam();
  const std::string input = c.Input();
  TArgs in = c.Options;
  in.insert(in.end(), {"-i", input});

  TArgs ref_args = c.RefInput.value_or(c.Options);
  ref_args.insert(ref_args.end(), {"-i", input});
  ref_args.insert(ref_args.end(), c.RefOutput.begin(), c.RefOutput.end());
  const TRefOutput ref = RunReference(ref_args);

  TInputTask t;
  ASSERT_GE(t.Parse(in), 0);
  TInputFile* f = t.File(0);
  TPacketSink sink(t.Sch());
  for (int i = 0; i < f->nb_streams; i++) {
    TSchedulerNode src;
    ASSERT_GE(ist_use(t.Task.get(), f->streams[i], 0, nullptr, &src), 0);
    sink.AddStream(src);
  }
  sink.Ready(unsigned(f->nb_streams));
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);

  ASSERT_EQ(int(ref.tb.size()), f->nb_streams);
  std::vector<TLoopSplit> splits;
  for (int s = 0; s < f->nb_streams; s++)
    splits.push_back(SplitLoops(FromFirstKey(sink.Packets(unsigned(s))), c.Loops));
  TRefOutput reads = ref;
  if (c.RefOneRead)
    for (int k = 0; k < c.Loops; k++) reads.packets.insert(reads.packets.end(), ref.packets.begin(), ref.packets.end());
  // Every later read follows the one before it without a gap or an
  // overlap. (The reference tool of this library version measures one
  // frame less, so its streams' last and first packets overlap and its
  // muxer moves them by a tick; only its first read is compared as it is.)
  const TTimestamp loop = c.Loops ? LoopDuration(sink, f->nb_streams, splits) : TTimestamp{0, {1, 1}};

  for (int s = 0; s < f->nb_streams; s++) {
    SCOPED_TRACE("stream " + std::to_string(s));
    const std::vector<TRefPacket> expected = reads.Stream(s);
    const std::vector<TPacketRec> got = FromFirstKey(sink.Packets(unsigned(s)));
    ASSERT_EQ(got.size(), expected.size());
    const TLoopSplit split = splits[s];
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE("packet " + std::to_string(i));
      if (i < split.first) {
        EXPECT_EQ(Rescale(got[i].dts, got[i].tb, ref.tb[s]), expected[i].dts);
        EXPECT_EQ(Rescale(got[i].pts, got[i].tb, ref.tb[s]), expected[i].pts);
      } else {
        const size_t later = split.first - split.skip;
        const size_t k = 1 + (i - split.first) / later;
        const TPacketRec& same = got[split.skip + (i - split.first) % later];
        const int64_t shift = av_rescale_q(int64_t(k) * loop.ts, loop.tb, same.tb);
        EXPECT_EQ(got[i].dts, same.dts + shift);
        EXPECT_EQ(got[i].pts, same.pts + shift);
      }
      EXPECT_EQ(got[i].size, expected[i].size);
      EXPECT_EQ(got[i].crc, expected[i].crc);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DemuxTiming,
    ::testing::Values(TTimingCase{"mp4", InputMP4, {}}, TTimingCase{"mp4_ss", InputMP4, {"-ss", "0.5"}},
                      TTimingCase{"mp4_t", InputMP4, {"-t", "1"}},
                      TTimingCase{"mp4_ss_to", InputMP4, {"-ss", "0.4", "-to", "1.2"}},
                      TTimingCase{"mp4_itsoffset", InputMP4, {"-itsoffset", "1.5"}},
                      TTimingCase{"mp4_sseof", InputMP4, {"-sseof", "-0.8"}},
                      TTimingCase{"mp4_loop", InputMP4, {"-stream_loop", "2"}, 2},
                      TTimingCase{"ts", InputTS, {}}, TTimingCase{"ts_ss_t", InputTS, {"-ss", "1", "-t", "1.2"}},
                      TTimingCase{"ts_itsoffset", InputTS, {"-itsoffset", "-0.5"}},
                      TTimingCase{"ts_loop", InputTS, {"-stream_loop", "2"}, 2},
                      // The reference applies the filter on its output side.
                      TTimingCase{"h264_bsf", InputH264, {"-bsf:v", "h264_mp4toannexb"}, 0,
                                  {"-map", "0", "-c", "copy", "-bsf:v", "h264_mp4toannexb"}, TArgs{}},
                      TTimingCase{"h264_bsf_loop", InputH264, {"-stream_loop", "1", "-bsf:v", "h264_mp4toannexb"}, 1,
                                  {"-map", "0", "-c", "copy", "-bsf:v", "h264_mp4toannexb"}, TArgs{}, true}),
    [](const ::testing::TestParamInfo<TTimingCase>& info) { return std::string(info.param.Name); });

// ---- Read rate ------------------------------------------------------------------------------

struct TRateCase {
  const char* Name;
  TArgs Options;
  double Rate;
};

std::ostream& operator<<(std::ostream& os, const TRateCase& c) { return os << c.Name; }

class ReadRate : public ::testing::TestWithParam<TRateCase> {};

// After the initial burst the input is read no faster than the rate; a
// pause of the task is no time to read in, and after it reading goes on
// from where it was, at once and without a burst.
TEST_P(ReadRate, FollowsTheClockAndResumesAfterAPause)
{
  TestSupport::TWatchdog watchdog(std::chrono::seconds(60));
  const TRateCase& c = GetParam();
  const std::string input = MediaFixtures::Make(
      "demux-rate.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=3", "-c:v", "mpeg4"});
  TArgs args = c.Options;
  args.insert(args.end(), {"-i", input});
  TInputTask t;
  ASSERT_EQ(t.Parse(args), 0);
  TPacketSink sink(t.Sch());
  TSchedulerNode src;
  ASSERT_GE(ist_use(t.Task.get(), t.Stream(0, 0), 0, nullptr, &src), 0);
  sink.AddStream(src);
  sink.Ready(1);

  const int64_t start = av_gettime_relative();
  ASSERT_GE(t.Start(), 0);
  // Reading at its rate for a stretch of the clock, then a pause of one.
  std::this_thread::sleep_for(std::chrono::milliseconds(int(700 / c.Rate)));
  // The task's pause: the gate closes, and the time spent is counted.
  const int64_t pause_start = av_gettime_relative();
  sch_pause(t.Sch(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const int64_t resume = av_gettime_relative();
  t.Task->FTotalPauseTime += resume - pause_start;
  sch_pause(t.Sch(), 0);
  EXPECT_EQ(t.RunToEnd(), 0);
  const int64_t end = av_gettime_relative();

  const std::vector<TPacketRec> packets = sink.Packets(0);
  ASSERT_EQ(packets.size(), 75u);
  const int64_t burst = 500000, slack = 100000;
  int64_t media_at_pause = 0;
  for (const TPacketRec& p : packets) {
    const int64_t media = av_rescale_q(p.pts - packets[0].pts, p.tb, AV_TIME_BASE_Q);
    const bool after = p.arrival >= resume;
    const int64_t running = p.arrival - start - (after ? resume - pause_start : 0);
    EXPECT_LE(media, int64_t(running * c.Rate) + burst + slack) << media;
    if (!after) media_at_pause = std::max(media_at_pause, media);
    if (after) {
      EXPECT_LE(media - media_at_pause, int64_t((p.arrival - resume) * c.Rate) + slack) << media;
    }
  }
  // Reading did not wait out the pause a second time.
  const int64_t remaining = int64_t((3000000 - media_at_pause) / c.Rate);
  EXPECT_LT(end - resume, remaining + 1000000);
}

INSTANTIATE_TEST_SUITE_P(Rates, ReadRate,
                         ::testing::Values(TRateCase{"native", {"-re"}, 1.0},
                                           TRateCase{"double", {"-readrate", "2"}, 2.0}),
                         [](const ::testing::TestParamInfo<TRateCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Mediora
