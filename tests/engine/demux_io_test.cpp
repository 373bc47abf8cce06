// Blocking reads of the input side: a peer that never sends times out with
// the task's read time-out, a stop ends a demuxer that waits for data (also
// one whose input keeps answering "try again"), and every input keeps its
// own read stamp, so one input that reads does not keep a stalled one alive.
// Labels: tsan
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DemuxTestSupport.h"
#include "TaskTestSupport.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxUtils.h"
#include "ThreadState.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

using namespace DemuxTest;
using namespace std::chrono_literals;
using TaskTest::TPackLog;

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// A loopback listener for one connection: it sends `payload`, then keeps
// the connection open without sending anything more until it is destroyed.
class TStallServer {
public:
  explicit TStallServer(std::string payload) : FPayload(std::move(payload))
  {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this] {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      FClient = fd;
      for (size_t sent = 0; sent < FPayload.size();) {
        const ssize_t n = send(fd, FPayload.data() + sent, FPayload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
    });
  }
  ~TStallServer()
  {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    if (FClient >= 0) close(FClient);
    close(FListen);
  }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

private:
  std::string FPayload;
  int FListen = -1;
  std::atomic<int> FClient{-1};
  int FPort = 0;
  std::thread FThread;
};

// One second of video in MPEG-TS, small enough to be probed at once.
std::string ShortTS()
{
  return ReadFile(MediaFixtures::Make(
      "demux-io-short.ts", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "mpeg2video",
                            "-f", "mpegts"}));
}

const TArgs GFastProbe = {"-probesize", "32768", "-analyzeduration", "200000"};

// An input format whose reads always answer "try again".
extern "C" int eagain_read_packet(AVFormatContext*, AVPacket*) { return AVERROR(EAGAIN); }

void RegisterEagainFormat()
{
  static const AVInputFormat fmt = MakeTestInputFormat("eagain_test", eagain_read_packet);
  RegisterInputFormat(&fmt);
}

// Every stream of every input copied into one recording muxer.
void CopyAll(TInputTask& t, TPacketSink& sink)
{
  unsigned k = 0;
  for (int i = 0; i < t.Task->Fnb_input_files; i++)
    for (int j = 0; j < t.File(i)->nb_streams; j++, k++) {
      TSchedulerNode src;
      ASSERT_GE(ist_use(t.Task.get(), t.Stream(i, j), 0, nullptr, &src), 0);
      sink.AddStream(src);
    }
  sink.Ready(k);
}

TEST(DemuxIO, APeerThatNeverSendsTimesOut)
{
  TestSupport::TWatchdog watchdog(30s);
  TStallServer server("");
  TPackLog log;
  TInputTask t;
  t.Task->FReadTimeout = 300;
  EXPECT_EQ(t.Parse({"-i", server.Url()}), AVERROR_EXIT);
  EXPECT_GT(log.Count("connecting/reading timeout"), 0);
}

enum class TWaitingInput {
  StalledPeer,   // a peer that stops sending: the read blocks
  TryAgain,      // an input that answers "try again" for ever
  SlowFile,      // a local file read at native rate: the throttle sleeps
};

struct TStopCase {
  const char* Name;
  TWaitingInput Input;
  bool TaskStop;      // the task is stopped; else its inputs are told to stop reading
};

std::ostream& operator<<(std::ostream& os, const TStopCase& c) { return os << c.Name; }

class DemuxStop : public ::testing::TestWithParam<TStopCase> {};

TEST_P(DemuxStop, EndsAWaitingDemuxerAtOnce)
{
  // Far below the read time-out and the file's length: only the stop can
  // end the wait.
  TestSupport::TWatchdog watchdog(20s);
  const TStopCase& c = GetParam();
  TStallServer server(c.Input == TWaitingInput::StalledPeer ? ShortTS() : "");
  TPackLog log;
  TInputTask t;
  t.Task->FReadTimeout = 120000;
  TArgs args;
  switch (c.Input) {
    case TWaitingInput::StalledPeer:
      args = GFastProbe;
      args.insert(args.end(), {"-i", server.Url()});
      break;
    case TWaitingInput::TryAgain:
      RegisterEagainFormat();
      args = {"-nofind_stream_info", "-f", "eagain_test", "-i", "never"};
      break;
    case TWaitingInput::SlowFile:
      args = {"-re", "-i", MediaFixtures::Make("demux-io-long.mp4", {"-f", "lavfi", "-i",
                                                                      "testsrc=size=64x48:rate=25:duration=60", "-c:v",
                                                                      "mpeg4"})};
      break;
  }
  ASSERT_EQ(t.Parse(args), 0);
  TPacketSink sink(t.Sch());
  CopyAll(t, sink);
  ASSERT_GE(t.Start(), 0);
  // The demuxer waits: for the peer in a poll, else in its sleep.
  TestSupport::WaitBlocked("dmx0", c.Input == TWaitingInput::StalledPeer ? TestSupport::IsPoll : TestSupport::IsSleep);

  if (c.TaskStop)
    t.Task->FBroken = true;
  else
    ifile_stop_reading(t.Task.get());
  EXPECT_EQ(t.RunToEnd(), 0);
  EXPECT_EQ(sink.EndOrder().size(), 1u);
  if (c.Input == TWaitingInput::StalledPeer) {
    EXPECT_GT(log.Count("reading broken"), 0);
  }
  if (c.Input != TWaitingInput::TryAgain) {
    EXPECT_FALSE(sink.Packets(0).empty());
    EXPECT_LT(sink.Packets(0).size(), 1500u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemuxStop,
    ::testing::Values(TStopCase{"stalled_peer_task_stop", TWaitingInput::StalledPeer, true},
                      TStopCase{"stalled_peer_stop_reading", TWaitingInput::StalledPeer, false},
                      TStopCase{"try_again_task_stop", TWaitingInput::TryAgain, true},
                      TStopCase{"try_again_stop_reading", TWaitingInput::TryAgain, false},
                      TStopCase{"slow_file_task_stop", TWaitingInput::SlowFile, true},
                      TStopCase{"slow_file_stop_reading", TWaitingInput::SlowFile, false}),
    [](const ::testing::TestParamInfo<TStopCase>& info) { return std::string(info.param.Name); });

// A read that times out ends that input like its end of file: the other
// input is read to its end, and the time-out stays known for the task to
// report at its end. Only -xerror makes it fail the run at once.
class StalledInput : public ::testing::TestWithParam<bool> {};

TEST_P(StalledInput, EndsAtItsReadTimeout)
{
  TestSupport::TWatchdog watchdog(60s);
  const bool xerror = GetParam();
  const std::string steady = MediaFixtures::Make(
      "demux-io-steady.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=4", "-c:v", "mpeg4"});
  TStallServer server(ShortTS());
  TPackLog log;
  TInputTask t;
  t.Task->FReadTimeout = 500;
  TArgs args{"-i", steady};
  if (xerror) args.insert(args.begin(), "-xerror");
  args.insert(args.end(), GFastProbe.begin(), GFastProbe.end());
  args.insert(args.end(), {"-i", server.Url()});
  ASSERT_EQ(t.Parse(args), 0);
  TPacketSink sink(t.Sch());
  CopyAll(t, sink);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), xerror ? AVERROR(ETIMEDOUT) : 0);

  EXPECT_GT(log.Count("connecting/reading timeout"), 0);
  EXPECT_EQ(ifile_read_timeouts(t.Task.get()), AVERROR(ETIMEDOUT));
  EXPECT_EQ(sink.EndOrder().size(), 2u);
  if (!xerror) {
    EXPECT_EQ(sink.Packets(0).size(), 100u);
  }
  EXPECT_GT(sink.Packets(1).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledInput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "xerror" : "ends_as_eof");
                         });

// Two MPEG-TS files one after the other: the junction breaks a packet.
std::string TSWithCorruptPacket()
{
  const std::string a = ReadFile(MediaFixtures::Make(
      "demux-io-part-a.ts", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "mpeg2video",
                             "-f", "mpegts"}));
  const std::string b = ReadFile(MediaFixtures::Make(
      "demux-io-part-b.ts", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v", "mpeg2video",
                             "-output_ts_offset", "1", "-f", "mpegts"}));
  return WriteFixture("demux-io-joined.ts", a + b);
}

class CorruptPacket : public ::testing::TestWithParam<bool> {};

TEST_P(CorruptPacket, WarnsOrUnderXerrorEndsTheInput)
{
  TestSupport::TWatchdog watchdog(60s);
  const bool xerror = GetParam();
  TArgs args{"-i", TSWithCorruptPacket()};
  if (xerror) args.insert(args.begin(), "-xerror");
  TestSupport::TLibraryLog log;
  TInputTask t;
  ASSERT_EQ(t.Parse(args), 0);
  TPacketSink sink(t.Sch());
  CopyAll(t, sink);
  ASSERT_GE(t.Start(), 0);
  EXPECT_EQ(t.RunToEnd(), xerror ? AVERROR_INVALIDDATA : 0);
  bool warned = false;
  for (const auto& line : log.Lines())
    if (line.second == "corrupt input packet in stream 0\n")
      warned = line.first == (xerror ? AV_LOG_FATAL : AV_LOG_WARNING);
  EXPECT_TRUE(warned);
  // Without -xerror the input is read to its end, the broken packet with it.
  if (!xerror) {
    EXPECT_EQ(sink.Packets(0).size(), 50u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptPacket, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "xerror" : "warning");
                         });

// Two tasks read side by side in one process and share nothing.
TEST(DemuxIO, TwoTasksReadSideBySide)
{
  TestSupport::TWatchdog watchdog(60s);
  const std::string input = MediaFixtures::TestAV();
  auto run = [&](size_t& packets) {
    TInputTask t;
    ASSERT_EQ(t.Parse({"-stream_loop", "1", "-i", input}), 0);
    TPacketSink sink(t.Sch());
    CopyAll(t, sink);
    ASSERT_GE(t.Start(), 0);
    EXPECT_EQ(t.RunToEnd(), 0);
    packets = sink.Packets(0).size() + sink.Packets(1).size();
  };
  size_t a = 0, b = 0;
  std::thread other([&] { run(b); });
  run(a);
  other.join();
  EXPECT_GT(a, 0u);
  EXPECT_EQ(a, b);
}

} // namespace
} // namespace Mediora
