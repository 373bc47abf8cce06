// Input opening and the demuxer thread's packet timing: for a table of input
// options the packets that reach a muxer through the real scheduler carry
// the timestamps, and come in the numbers, that the reference tool's stream
// copy of the same input gives; the option checks of input opening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DemuxTestSupport.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Watchdog.h"

namespace Mediora {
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

struct TTimingCase {
  const char* Name;
  std::string (*Input)();
  TArgs Options;
  int Loops = 0;   // extra reads of the input (-stream_loop)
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

  TArgs ref_args = in;
  ref_args.insert(ref_args.end(), {"-map", "0", "-c", "copy"});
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
  for (int s = 0; s < f->nb_streams; s++) splits.push_back(SplitLoops(FromFirstKey(sink.Packets(unsigned(s))), c.Loops));
  // Every later read follows the one before it without a gap or an
  // overlap. (The reference tool of this library version measures one
  // frame less, so its streams' last and first packets overlap and its
  // muxer moves them by a tick; only its first read is compared as it is.)
  const TTimestamp loop = c.Loops ? LoopDuration(sink, f->nb_streams, splits) : TTimestamp{0, {1, 1}};

  for (int s = 0; s < f->nb_streams; s++) {
    SCOPED_TRACE("stream " + std::to_string(s));
    const std::vector<TRefPacket> expected = ref.Stream(s);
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
                      TTimingCase{"ts_loop", InputTS, {"-stream_loop", "2"}, 2}),
    [](const ::testing::TestParamInfo<TTimingCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Mediora
