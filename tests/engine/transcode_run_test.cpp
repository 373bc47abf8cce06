// Tasks that run whole conversions inside the test process: the main road
// with its events, pause and resume under rate emulation, single steps,
// stops from every state, hooks that change the output, filter commands
// while running, the audio preview with and without a device, and several
// tasks at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DemuxTestSupport.h"
#include "EngineTestSupport.h"
#include "Mediora/Engine/FFmpeg.h"
#include "FileText.h"
#include "GuiPump.h"
#include "LibraryLog.h"
#include "MediaFixtures.h"
#include "Mediora/Platform/WaveOut.h"
#include "Mediora/Runtime/QxLoad.h"
#include "TaskTestSupport.h"
#include "ThreadState.h"
#include "Watchdog.h"

#ifndef MEDIORA_TRANSCODE
#define MEDIORA_TRANSCODE "mediora-transcode"
#endif

extern char** environ;

namespace Mediora {
namespace {

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TProgress {
  Clock::time_point At;
  int Frame;
  int64_t Duration;
};

// One task with its events recorded; started on its own thread.
class TRun {
public:
  TRun()
  {
    Task = std::make_unique<TCustomFFmpeg>();
    Task->SetOnTerminate(TNotifyEvent([this](TObject*) { Terminations++; }));
    Task->SetOnProgress(TQxProgressEvent(
        [this](TObject*, int, int frame, int, float, float, int64_t, int64_t duration, int64_t) {
          std::lock_guard<std::mutex> l(Lock);
          Progress.push_back({Clock::now(), frame, duration});
        }));
  }
  bool Parse(const std::string& cmd)
  {
    const int ret = Task->ParseOptions(cmd);
    EXPECT_GE(ret, 0) << cmd << "\n" << Task->LastErrMsg();
    return ret >= 0;
  }
  bool WaitEnd(std::chrono::milliseconds limit = 60s)
  {
    return TestSupport::PumpUntil([this] { return Task->Terminated(); }, limit);
  }
  std::vector<TProgress> ProgressCopy()
  {
    std::lock_guard<std::mutex> l(Lock);
    return Progress;
  }
  int64_t LastDuration()
  {
    std::lock_guard<std::mutex> l(Lock);
    return Progress.empty() ? 0 : Progress.back().Duration;
  }

  std::unique_ptr<TCustomFFmpeg> Task;
  std::atomic<int> Terminations{0};
  std::mutex Lock;
  std::vector<TProgress> Progress;
};

// Waits until the decoder, filter and encoder threads of a paused task
// wait for work: what was on the way has passed the hooks.
void WaitStagesIdle()
{
  for (const char* stage : {"dec0", "fg0", "enc0"}) TestSupport::WaitBlocked(stage, TestSupport::IsUntimedFutexWait);
}

// A file in a fresh folder of its own.
std::string Out(const std::string& test, const std::string& name)
{
  return MediaFixtures::TempDir(test) + "/" + name;
}

std::string Capture(const std::vector<std::string>& argv)
{
  std::string out;
  MediaFixtures::Run(argv, &out);
  return out;
}

// "codec_type,nb_read_frames" per stream.
std::string StreamsAndFrames(const std::string& file)
{
  return Capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_type,nb_read_frames",
                  "-of", "csv=p=0", file});
}

std::vector<uint8_t> Decode(const std::string& file, const std::vector<std::string>& format)
{
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-i", file};
  argv.insert(argv.end(), format.begin(), format.end());
  const std::string raw = file + ".raw";
  argv.push_back(raw);
  argv.insert(argv.begin() + 1, "-y");
  EXPECT_EQ(MediaFixtures::Run(argv), 0);
  return TestSupport::ReadBytes(raw);
}

TEST(TranscodeRun, MainRoadLavfiToMpeg4AacInMp4)
{
  TestSupport::TWatchdog dog(120s);
  const std::string out = Out("main_road", "out.mp4");
  for (bool thread : {true, false}) {
    TRun run;
    EngineTest::TLogCapture log(AV_LOG_INFO);
    ASSERT_TRUE(run.Parse("-y -f lavfi -i testsrc=duration=2:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg4 "
                          "-c:a aac -stats_period 0.05 \"" + out + "\""));
    run.Task->StartConvert(thread);
    ASSERT_TRUE(run.WaitEnd());
    EXPECT_EQ(run.Terminations.load(), 1);
    EXPECT_TRUE(run.Task->Finished());
    EXPECT_FALSE(run.Task->FatalException()) << run.Task->FatalMessage();
    EXPECT_FALSE(run.Task->Converting());
    EXPECT_EQ(StreamsAndFrames(out), "video,50\naudio,87\n") << "as the reference tool makes it";
    EXPECT_TRUE(log.Has("", "Stream mapping:\n")) << log.Dump();

    const auto progress = run.ProgressCopy();
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); i++) EXPECT_GE(progress[i].Duration, progress[i - 1].Duration);
    EXPECT_EQ(progress.back().Frame, 50);
  }
}

TEST(TranscodeRun, ProgressOutputEndsWithItsEndBlock)
{
  TestSupport::TWatchdog dog(60s);
  const std::string dir = MediaFixtures::TempDir("progress_output");
  const std::string progress = dir + "/progress.txt";
  TRun run;
  ASSERT_TRUE(run.Parse("-y -progress \"" + progress + "\" -stats_period 0.1 -re -f lavfi -i "
                        "testsrc=duration=1:size=96x64 -c:v ffv1 \"" + dir + "/out.mkv\""));
  run.Task->StartConvert(true);
  ASSERT_TRUE(run.WaitEnd());
  const std::string text = TestSupport::ReadFile(progress);
  EXPECT_NE(text.find("progress=continue\n"), std::string::npos) << "reports while running";
  ASSERT_GE(text.size(), 13u);
  EXPECT_EQ(text.substr(text.size() - 13), "progress=end\n");
  const size_t last = text.rfind("frame=");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(text.compare(last, 9, "frame=25\n"), 0) << text.substr(last);
  EXPECT_NE(text.find("out_time_us=1000000\n", last), std::string::npos) << text.substr(last);
}

TEST(TranscodeRun, PauseDuringRealTimeReadingAddsThePauseAndNoBurst)
{
  TestSupport::TWatchdog dog(120s);
  TRun run;
  ASSERT_TRUE(run.Parse("-y -re -f lavfi -i testsrc=duration=10:rate=25:size=160x120 -c:v rawvideo -f null -"));
  const auto start = Clock::now();
  run.Task->StartConvert(true);
  // Reading goes at real time once two seconds of media are out.
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return run.LastDuration() >= 2000000; }, 30s));
  run.Task->Pause();
  const auto paused_at = Clock::now();
  // What was on the way settles: the conversion thread's report loop is
  // held at the pause gate (an untimed wait; its own wait between reports
  // has a time-out).
  TestSupport::WaitBlocked("convert", TestSupport::IsUntimedFutexWait);
  const size_t reports = run.ProgressCopy().size();
  const int64_t before = run.LastDuration();
  // The pause lasts a time of the clock: what the throttle has to allow for.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(run.ProgressCopy().size(), reports) << "no progress while paused";
  run.Task->Resume();
  const auto resumed_at = Clock::now();
  // A second of the clock, to hold the media that came out in it against.
  std::this_thread::sleep_for(1s);
  // One second after the resume about one more second of media is out, not
  // the two seconds of the pause in a burst.
  EXPECT_LT(run.LastDuration() - before, 1600000);
  ASSERT_TRUE(run.WaitEnd());
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  const double paused = std::chrono::duration<double>(resumed_at - paused_at).count();
  // Ten seconds of media paced after the initial burst of half a second,
  // and the pause on top.
  EXPECT_GT(total, 9.4 + paused);
  EXPECT_LT(total, 12.0 + paused);
  EXPECT_NEAR(run.Task->FTotalPauseTime.load() / 1e6, paused, 0.1);
  EXPECT_TRUE(run.Task->Finished());
}

TEST(TranscodeRun, EachStepLetsOneVideoFrameThrough)
{
  TestSupport::TWatchdog dog(120s);
  TRun run;
  std::mutex lock;
  std::vector<int> frames;
  run.Task->SetOnOutputFrameHook(
      TQxFrameHookEvent([&](TObject*, PAVPicture, AVPixelFormat, int n, int, int, int64_t) {
        std::lock_guard<std::mutex> l(lock);
        frames.push_back(n);
      }));
  auto count = [&] {
    std::lock_guard<std::mutex> l(lock);
    return frames.size();
  };
  ASSERT_TRUE(
      run.Parse("-y -re -f lavfi -i testsrc=duration=10:rate=25:size=160x120 -c:v rawvideo -threads 1 -f null -"));
  run.Task->StartConvert(true);
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return count() >= 5; }, 30s));
  run.Task->Pause();
  WaitStagesIdle();
  const size_t paused = count();
  // Nothing passes while paused: only a stretch of time can show that.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(count(), paused);
  for (int step = 1; step <= 3; step++) {
    run.Task->Step();
    // The encoder closes the gate again once the step's frame is hooked.
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return run.Task->FPauseTime.load() > 0; }, 10s)) << "step " << step;
    WaitStagesIdle();
    EXPECT_EQ(count(), paused + step) << "step " << step;
    EXPECT_EQ(run.Task->FStep.load(), 1);
  }
  {
    std::lock_guard<std::mutex> l(lock);
    for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i], frames[i - 1] + 1);
  }
  const auto t0 = Clock::now();
  run.Task->Stop(true);
  EXPECT_LT(Clock::now() - t0, 250ms) << "stopping a stepping task";
  EXPECT_TRUE(run.WaitEnd());
}

// Stops a running, a paused and a stepping task, each within 250 ms.
TEST(TranscodeRun, StopFromEveryStateLeavesAPlayableFile)
{
  TestSupport::TWatchdog dog(120s);
  enum TState { sRunning, sPaused, sStepping };
  for (TState state : {sRunning, sPaused, sStepping}) {
    const std::string out = Out("stop_" + std::to_string(state), "out.mp4");
    TRun run;
    ASSERT_TRUE(run.Parse("-y -re -f lavfi -i testsrc=duration=20:rate=25:size=160x120 -f lavfi -re -i "
                          "sine=duration=20 -c:v mpeg4 -c:a aac \"" + out + "\""));
    run.Task->StartConvert(true);
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return run.LastDuration() >= 1000000; }, 30s)) << "state " << state;
    if (state == sPaused) {
      run.Task->Pause();
      TestSupport::WaitBlocked("convert", TestSupport::IsUntimedFutexWait);
    }
    if (state == sStepping) {
      run.Task->Step();
      ASSERT_TRUE(TestSupport::PumpUntil([&] { return run.Task->FPauseTime.load() > 0; }, 10s));
    }
    const auto t0 = Clock::now();
    run.Task->Stop(true);
    // The loop looks at the stop flag every 50 ms and the ending takes
    // little more (250 ms when the machine is idle); one that waited for the
    // input's end would take 18 s.
    EXPECT_LT(Clock::now() - t0, 2s) << "state " << state;
    ASSERT_TRUE(run.WaitEnd());
    EXPECT_EQ(run.Terminations.load(), 1);
    EXPECT_FALSE(run.Task->Finished());
    EXPECT_FALSE(run.Task->FatalException()) << run.Task->FatalMessage();
    const std::string streams = StreamsAndFrames(out);
    EXPECT_EQ(streams.rfind("video,", 0), 0u) << streams;
    EXPECT_NE(streams.find("audio,"), std::string::npos) << streams;
  }
}

TEST(TranscodeRun, StopFromTheTasksOwnHandlerDoesNotWaitForItself)
{
  TestSupport::TWatchdog dog(60s);
  TRun run;
  run.Task->SetOnProgress(TQxProgressEvent([&run](TObject*, int, int, int, float, float, int64_t, int64_t d,
                                                  int64_t) {
    if (d > 500000) run.Task->Stop(true);
  }));
  ASSERT_TRUE(run.Parse("-y -re -f lavfi -i testsrc=duration=10:size=160x120 -stats_period 0.1 -f null -"));
  run.Task->StartConvert(true);
  ASSERT_TRUE(run.WaitEnd(20s));
  EXPECT_FALSE(run.Task->Finished());
}

TEST(TranscodeRun, OutputHookPaintingBlackGivesBlackFrames)
{
  TestSupport::TWatchdog dog(60s);
  const std::string out = Out("hook_black", "out.mkv");
  TRun run;
  std::atomic<int> calls{0};
  run.Task->SetOnOutputVideoHook(TQxVideoHookEvent([&](TObject*, TBitmap* bmp, int, int64_t, bool&, bool&) {
    calls++;
    bmp->Canvas()->Brush.Color = clBlack;
      bmp->Canvas()->Brush.Style = TBrushStyle::bsSolid;
    bmp->Canvas()->FillRect(Rect(0, 0, bmp->Width(), bmp->Height()));
  }));
  std::vector<int> input_numbers;
  run.Task->SetOnInputVideoHook(TQxVideoHookEvent([&](TObject*, TBitmap*, int n, int64_t, bool& update, bool& stop) {
    input_numbers.push_back(n);
    update = false;
    stop = n == 3;
  }));
  ASSERT_TRUE(run.Parse("-y -f lavfi -i testsrc=duration=1:rate=25:size=160x120 -c:v ffv1 \"" + out + "\""));
  run.Task->StartConvert(true);
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_FALSE(run.Task->FatalException()) << run.Task->FatalMessage();
  EXPECT_EQ(calls.load(), 25);
  EXPECT_EQ(input_numbers, (std::vector<int>{1, 2, 3})) << "numbers start at 1; AStopHook ends the calls";
  const std::vector<uint8_t> luma = Decode(out, {"-f", "rawvideo", "-pix_fmt", "gray"});
  ASSERT_EQ(luma.size(), 25u * 160 * 120);
  EXPECT_LE(*std::max_element(luma.begin(), luma.end()), 17);
}

// Sample values of a mono s16 file.
std::vector<int16_t> Samples(const std::string& file)
{
  const std::vector<uint8_t> raw = Decode(file, {"-f", "s16le", "-ac", "1"});
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

TEST(TranscodeRun, VolumeCommandSilencesTheRestOfTheAudio)
{
  TestSupport::TWatchdog dog(60s);
  const std::string dir = MediaFixtures::TempDir("command_volume");
  const std::string simple = dir + "/simple.wav", complex = dir + "/complex.wav";
  TRun run;
  ASSERT_TRUE(run.Parse("-y -re -f lavfi -i sine=duration=3:sample_rate=8000 -af volume=1 \"" + simple +
                        "\" -filter_complex \"[0:a]volume=1[a]\" -map \"[a]\" \"" + complex + "\""));
  run.Task->StartConvert(true);
  // The commands come after the first second and well before the last half.
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return run.LastDuration() >= 1000000; }, 30s));
  // Queued commands go to complex graphs only, and only with flags set.
  EXPECT_TRUE(run.Task->QueueFilterCommand("volume", "volume", "0", 0, 0.0));
  EXPECT_TRUE(run.Task->SendFilterCommand("volume", "volume", "0", 0));
  ASSERT_TRUE(run.WaitEnd());
  EXPECT_FALSE(run.Task->FatalException()) << run.Task->FatalMessage();
  for (const std::string& file : {simple, complex}) {
    const std::vector<int16_t> s = Samples(file);
    ASSERT_EQ(s.size(), 24000u) << file;
    auto loud = [&](size_t from, size_t to) {
      int m = 0;
      for (size_t i = from; i < to; i++) m = std::max(m, std::abs(int(s[i])));
      return m;
    };
    EXPECT_GT(loud(0, 8000), 1000) << file << ": before the command";
    EXPECT_EQ(loud(20000, 24000), 0) << file << ": after the command";
  }
}

TEST(TranscodeRun, QueuedCommandReachesAComplexGraphAtItsTime)
{
  TestSupport::TWatchdog dog(60s);
  const std::string out = Out("command_queue", "out.wav");
  TRun run;
  ASSERT_TRUE(run.Parse("-y -re -f lavfi -i sine=duration=3:sample_rate=8000 -filter_complex "
                        "\"[0:a]volume=1[a]\" -map \"[a]\" \"" + out + "\""));
  run.Task->StartConvert(true);
  // The first report comes once the graph runs, well before its second 2.
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return !run.ProgressCopy().empty(); }, 30s));
  EXPECT_TRUE(run.Task->QueueFilterCommand("volume", "volume", "0", 1, 2.0));
  ASSERT_TRUE(run.WaitEnd());
  const std::vector<int16_t> s = Samples(out);
  ASSERT_EQ(s.size(), 24000u);
  int before = 0, after = 0;
  for (size_t i = 8000; i < 15000; i++) before = std::max(before, std::abs(int(s[i])));
  for (size_t i = 16500; i < 24000; i++) after = std::max(after, std::abs(int(s[i])));
  EXPECT_GT(before, 1000);
  EXPECT_EQ(after, 0);
}

using TaskTest::TPackLog;

TEST(TranscodeRun, AudioPreviewWithoutADeviceLogsOnceAndConvertsOn)
{
  TestSupport::TWatchdog dog(60s);
  const std::string old = WaveOutMapperDevice();
  SetWaveOutMapperDevice("mediora_no_such_device");
  const std::string out = Out("preview_none", "out.wav");
  TPackLog log;
  TRun run;
  run.Task->SetPreviewAudio(true);
  ASSERT_TRUE(run.Parse("-y -f lavfi -i sine=duration=2:sample_rate=8000 \"" + out + "\""));
  run.Task->StartConvert(true);
  ASSERT_TRUE(run.WaitEnd());
  SetWaveOutMapperDevice(old);
  EXPECT_TRUE(run.Task->Finished());
  EXPECT_FALSE(run.Task->FatalException());
  EXPECT_EQ(log.Count("WaveOpen() failed: No wave audio playing devices found."), 1);
  EXPECT_FALSE(run.Task->PreviewAudio());
  EXPECT_EQ(Samples(out).size(), 16000u);
}

TEST(TranscodeRun, AudioPreviewPlaysOnTheDevice)
{
  TestSupport::TWatchdog dog(60s);
  const std::string played = Out("preview_file", "played.raw");
  const std::string old = WaveOutMapperDevice();
  SetWaveOutMapperDevice("file:FILE=" + played + ",FORMAT=raw");
  TRun run;
  run.Task->SetPreviewAudio(true);
  ASSERT_TRUE(run.Parse("-y -re -f lavfi -i sine=duration=2:sample_rate=8000 -f null -"));
  run.Task->StartConvert(true);
  ASSERT_TRUE(run.WaitEnd());
  SetWaveOutMapperDevice(old);
  EXPECT_TRUE(run.Task->Finished());
  const std::vector<uint8_t> pcm = TestSupport::ReadBytes(played);
  // Stereo s16 at 8000 Hz; the sine is loud once the silent start is over.
  EXPECT_GT(pcm.size(), 8000u * 4) << "at least a second of audio reached the device";
  int loud = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    loud = std::max(loud, std::abs(int(int16_t(pcm[i] | pcm[i + 1] << 8))));
  EXPECT_GT(loud, 1000);
}

TEST(TranscodeRun, FourTasksAtOnceGiveWhatTheyGiveOneAfterTheOther)
{
  TestSupport::TWatchdog dog(180s);
  const char* sources[] = {"testsrc", "testsrc2", "smptebars", "rgbtestsrc"};
  auto cmd = [&](int i, const std::string& out) {
    return std::string("-y -f lavfi -i ") + sources[i] + "=duration=2:size=160x120 -f lavfi -i sine=duration=2:" +
           "frequency=" + std::to_string(300 + 100 * i) + " -vf hflip -c:v ffv1 -c:a flac \"" + out + "\"";
  };
  auto frames = [](const std::string& file) {
    return Capture({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0", "-f", "framemd5", "-"});
  };
  const std::string alone_dir = MediaFixtures::TempDir("four_alone");
  const std::string together_dir = MediaFixtures::TempDir("four_together");
  std::vector<std::string> alone(4);
  for (int i = 0; i < 4; i++) {
    const std::string out = alone_dir + "/" + std::to_string(i) + ".mkv";
    TRun run;
    ASSERT_TRUE(run.Parse(cmd(i, out)));
    run.Task->StartConvert(false);
    ASSERT_TRUE(run.Task->Finished());
    alone[i] = frames(out);
  }
  std::vector<std::unique_ptr<TRun>> runs;
  std::vector<std::string> outs;
  for (int i = 0; i < 4; i++) {
    outs.push_back(together_dir + "/" + std::to_string(i) + ".mkv");
    runs.push_back(std::make_unique<TRun>());
    ASSERT_TRUE(runs.back()->Parse(cmd(i, outs.back())));
  }
  for (auto& r : runs) r->Task->StartConvert(true);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(runs[i]->WaitEnd());
    EXPECT_TRUE(runs[i]->Task->Finished());
    EXPECT_EQ(frames(outs[i]), alone[i]) << i;
  }
}

// Serves the first `part` bytes of a file over HTTP while announcing all of
// it, then keeps the connection open without sending more, as a server that
// stalls.
class THalfServedHttp {
public:
  THalfServedHttp(std::string data, size_t part) : FData(std::move(data)), FPart(std::min(part, FData.size()))
  {
    FListen = DemuxTest::ListenOnLoopback(FPort, 4);
    FThread = std::thread([this] { Serve(); });
  }
  ~THalfServedHttp()
  {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    for (int fd : FClients) close(fd);
    close(FListen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/stream.ts"; }

private:
  void Serve()
  {
    for (;;) {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      FClients.push_back(fd);
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                                std::to_string(FData.size()) + "\r\n\r\n" + FData.substr(0, FPart);
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
    }
  }

  std::string FData;
  size_t FPart;
  int FListen = -1;
  int FPort = 0;
  std::vector<int> FClients;   // only the serving thread touches it until the join
  std::thread FThread;
};

// "codec_type,nb_read_packets" per stream.
std::string StreamsAndPackets(const std::string& file)
{
  return Capture({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_type,nb_read_packets",
                  "-of", "csv=p=0", file});
}

// The server stalls while the input's streams are still being probed (too
// few pictures for the frame rate): the read time-out ends that input, what
// was read is written, as the reference tool with its own time-out keeps it,
// and the task reports the time-out.
TEST(TranscodeRun, ReadTimeOutWhileProbingKeepsWhatWasRead)
{
  TestSupport::TWatchdog dog(180s);
  const std::string src = MediaFixtures::Make(
      "timeout_probe.ts", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=20", "-f", "lavfi", "-i", "sine=d=20",
                           "-c:v", "mpeg4", "-b:v", "2M", "-c:a", "aac", "-f", "mpegts"});
  const std::string data = TestSupport::ReadFile(src);
  const std::string ref = Out("timeout_probe_ref", "ref.mkv");
  {
    THalfServedHttp server(data, 150000);
    std::string log;
    MediaFixtures::Run({"ffmpeg", "-nostdin", "-y", "-rw_timeout", "1000000", "-i", server.Url(), "-c", "copy", ref},
                       &log);
  }
  const std::string want = StreamsAndPackets(ref);
  ASSERT_NE(want.find("video,"), std::string::npos) << want;

  const std::string out = Out("timeout_probe", "out.mkv");
  THalfServedHttp server(data, 150000);
  TRun run;
  run.Task->FReadTimeout = 1000;
  ASSERT_TRUE(run.Parse("-y -i " + server.Url() + " -c copy \"" + out + "\""));
  run.Task->StartConvert(false);
  EXPECT_TRUE(run.Task->Finished());
  EXPECT_TRUE(run.Task->FatalException()) << "a time-out is an error of the input";
  EXPECT_EQ(StreamsAndPackets(out), want);
}

// ---- The terminal program -----------------------------------------------------------
//
// Started as a user starts it: in a folder of its own, its standard streams
// on files or on a pipe that the test reads.

struct TProgram {
  pid_t Pid = -1;
  int Out = -1;   // read end of its standard output when piped
};

// Starts argv in `dir` with stdin from `in` (or /dev/null), stderr into
// `err`, and stdout into `out`, or into a pipe when `out` is empty.
TProgram Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& err,
               const std::string& out = "", const std::string& in = "/dev/null")
{
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  TProgram p;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out.empty()) {
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  EXPECT_EQ(posix_spawnp(&p.Pid, cargv[0], &actions, nullptr, cargv.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  p.Out = fds[0];
  return p;
}

// The exit status; -1 when it ended by a signal (its number in `sig`).
int Wait(TProgram& p, int* sig = nullptr)
{
  if (p.Out >= 0) close(p.Out);
  int status = 0;
  waitpid(p.Pid, &status, 0);
  if (sig) *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t FileSize(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A first output on a pipe whose reader leaves after the first bytes, a
// second one in a file: the write error is reported, the file is finished
// and the program ends with 1, as the reference tool does.
TEST(TerminalProgram, AReaderLeavingThePipeIsAWriteErrorOfThatOutput)
{
  TestSupport::TWatchdog dog(180s);
  for (const char* tool : {"ffmpeg", MEDIORA_TRANSCODE}) {
    SCOPED_TRACE(tool);
    const std::string dir = MediaFixtures::TempDir(std::string("pipe_reader_") + (tool[0] == 'f' ? "ref" : "pack"));
    TProgram p = Start({tool, "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "testsrc=duration=20", "-c:v", "mpeg4",
                        "-f", "nut", "pipe:1", "-c:v", "mpeg4", "-y", "second.mkv"},
                       dir, dir + "/err.txt");
    char buf[1000];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = read(p.Out, buf, sizeof buf - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    EXPECT_EQ(got, sizeof buf);
    int sig = 0;
    EXPECT_EQ(Wait(p, &sig), 1);
    EXPECT_EQ(sig, 0) << "ended by a signal";
    EXPECT_NE(TestSupport::ReadFile(dir + "/err.txt").find("Broken pipe"), std::string::npos);
    const std::string second = StreamsAndPackets(dir + "/second.mkv");
    EXPECT_EQ(second.rfind("video,", 0), 0u) << second;
  }
}

size_t Count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Standard output on a full device: the failed write is said once, the hint
// to the log once, every line whole, and the program ends with 1 as the
// reference tool does.
TEST(TerminalProgram, AFailedWriteIsReportedOnce)
{
  TestSupport::TWatchdog dog(120s);
  const std::string dir = MediaFixtures::TempDir("full_device");
  TProgram p = Start({MEDIORA_TRANSCODE, "-nostdin", "-hide_banner", "-f", "lavfi", "-i", "testsrc=duration=1", "-c:v",
                      "mpeg4", "-f", "nut", "-"},
                     dir, dir + "/err.txt", "/dev/full");
  EXPECT_EQ(Wait(p), 1);
  const std::string err = TestSupport::ReadFile(dir + "/err.txt");
  const std::string first = "Error submitting a packet to the muxer: No space left on device\n";
  size_t count = 0;
  for (size_t at = err.find(first); at != std::string::npos; at = err.find(first, at + 1)) count++;
  EXPECT_EQ(count, 1u) << err;
  EXPECT_EQ(Count(err, "Please check error log message"), 1u) << err;
  EXPECT_EQ(err.find("\n\n"), std::string::npos) << "an empty line:\n" << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(Count(line, " @ 0x"), 1u) << "run together: " << line;
  EXPECT_NE(err.find("\nConversion failed!\n"), std::string::npos) << err;
}

// A decoder over its error budget fails the conversion with a text that
// names the failure, and the program ends with 1 (README: deliberate
// differences).
TEST(TerminalProgram, ADecoderOverItsErrorBudgetSaysSo)
{
  TestSupport::TWatchdog dog(120s);
  const std::string damaged = MediaFixtures::Make(
      "error_rate.avi", {"-f", "lavfi", "-i", "testsrc=duration=4", "-c:v", "mpeg4", "-bsf:v", "noise=amount=200"});
  const std::string dir = MediaFixtures::TempDir("error_rate");
  TProgram p = Start({MEDIORA_TRANSCODE, "-nostdin", "-hide_banner", "-max_error_rate", "0.01", "-i", damaged, "-f",
                      "null", "-"},
                     dir, dir + "/err.txt", dir + "/stdout.txt");
  EXPECT_EQ(Wait(p), 1);
  const std::string err = TestSupport::ReadFile(dir + "/err.txt");
  EXPECT_NE(err.find("] Decode error rate exceeds maximum\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Error number"), std::string::npos) << err;
}

// A stop by Ctrl-C, SIGTERM or a CPU-time limit (SIGXCPU) ends with 255 and
// the reference tool's last line: while writing, the output is finished;
// while the input is still being probed (a server that accepts and sends
// nothing), the probe gives up. A hang-up ends the same way, as in the newer
// transcoder; the 5.1 tool dies of it and leaves its file unfinished, so
// that row runs the pack alone.
struct TSignalRow {
  int Sig;
  bool WhileProbing;
  bool PackOnly = false;
};

class TerminalSignal : public ::testing::TestWithParam<TSignalRow> {};

TEST_P(TerminalSignal, EndsAsTheReferenceDoes)
{
  TestSupport::TWatchdog dog(180s);
  const TSignalRow row = GetParam();
  const int sig = row.Sig;
  for (const char* tool : {"ffmpeg", MEDIORA_TRANSCODE}) {
    SCOPED_TRACE(tool);
    if (row.PackOnly && tool[0] == 'f') continue;
    const std::string dir = MediaFixtures::TempDir(std::string("signal_") + std::to_string(sig) +
                                                   (row.WhileProbing ? "_probing_" : "_") +
                                                   (tool[0] == 'f' ? "ref" : "pack"));
    const std::string out = dir + "/out.mkv";
    int listener = -1, client = -1;
    TProgram p;
    if (row.WhileProbing) {
      int port = 0;
      listener = DemuxTest::ListenOnLoopback(port);
      p = Start({tool, "-nostdin", "-hide_banner", "-i", "tcp://127.0.0.1:" + std::to_string(port), "-c", "copy",
                 "-y", out},
                dir, dir + "/err.txt", dir + "/stdout.txt");
      // Signalled once it is connected and waits for the first bytes.
      pollfd fd{listener, POLLIN, 0};
      ASSERT_EQ(poll(&fd, 1, 60000), 1) << "never connected";
      client = accept(listener, nullptr, nullptr);
      ASSERT_GE(client, 0);
    } else {
      p = Start({tool, "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i", "testsrc=duration=60", "-c:v",
                 "mpeg4", "-y", out},
                dir, dir + "/err.txt", dir + "/stdout.txt");
      // Stopped once it writes packets: its file is all another process shows.
      for (int i = 0; i < 6000 && FileSize(out) < 20000; i++) std::this_thread::sleep_for(10ms);
      ASSERT_GE(FileSize(out), 20000);
    }
    kill(p.Pid, sig);
    // The pack ends a stop by a signal with 255 whatever it interrupted; the
    // 5.1 tool ends with 1 when the interrupted open fails.
    const bool reference = std::string(tool) == "ffmpeg";
    EXPECT_EQ(Wait(p), reference && row.WhileProbing ? 1 : 255);
    if (client >= 0) close(client);
    if (listener >= 0) close(listener);
    const std::string err = TestSupport::ReadFile(dir + "/err.txt");
    EXPECT_NE(err.find("Exiting normally, received signal " + std::to_string(sig) + ".\n"), std::string::npos)
        << err.substr(err.size() > 400 ? err.size() - 400 : 0);
    if (row.WhileProbing) continue;
    const std::string streams = StreamsAndPackets(out);
    EXPECT_EQ(streams.rfind("video,", 0), 0u) << streams;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(TSignalRow{SIGINT, false}, TSignalRow{SIGTERM, false},
                                           TSignalRow{SIGXCPU, false}, TSignalRow{SIGHUP, false, true},
                                           TSignalRow{SIGINT, true}, TSignalRow{SIGTERM, true}),
                         [](const ::testing::TestParamInfo<TSignalRow>& info) {
                           std::string name = sigabbrev_np(info.param.Sig);
                           for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                           return "sig" + name + (info.param.WhileProbing ? "_while_probing" : "_while_writing");
                         });

// -stream_loop on an input that cannot go back to its start (a pipe, a
// generated source) says why, with the library's text for the code, and
// ends as the reference does: one pass written, status 0.
TEST(TerminalProgram, ALoopOverAnInputThatCannotRewindSaysWhy)
{
  TestSupport::TWatchdog dog(120s);
  const std::string wav = MediaFixtures::Make("loop_pipe.wav", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                                                                "pcm_s16le"});
  struct TRow {
    const char* Name;
    std::string Input;   // the shell's words before -i's value
    const char* Text;
  };
  const TRow rows[] = {
      {"pipe", "cat '" + wav + "' | ", "Function not implemented"},
      {"lavfi", "", "Invalid argument"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string dir = MediaFixtures::TempDir(std::string("loop_norewind_") + row.Name);
    const std::string input = row.Input.empty() ? "-f lavfi -i sine=duration=1" : "-i -";
    TProgram p = Start({"sh", "-c",
                        row.Input + "'" + MEDIORA_TRANSCODE + "' -nostdin -hide_banner -y -stream_loop 1 " + input +
                            " -c:a pcm_s16le out.wav"},
                       dir, dir + "/err.txt", dir + "/stdout.txt");
    const int status = Wait(p);
    const std::string err = TestSupport::ReadFile(dir + "/err.txt");
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("Seek to start failed: the input cannot be rewound: " + std::string(row.Text) + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Error number"), std::string::npos) << err;
    std::string duration;
    MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                        dir + "/out.wav"},
                       &duration);
    EXPECT_EQ(duration, "1.000000\n");
  }
}

// "-" is standard input after -i and standard output as an output, as a
// user types it: the same streams as the reference tool gives, and no file
// named "-".
TEST(TerminalProgram, DashIsTheStandardStreams)
{
  TestSupport::TWatchdog dog(120s);
  const std::string in = MediaFixtures::Make(
      "dash_in.ts", {"-f", "lavfi", "-i", "testsrc=duration=2", "-f", "lavfi", "-i", "sine=duration=2", "-c:v",
                     "mpeg4", "-c:a", "mp2", "-f", "mpegts"});
  std::string want;
  for (const char* tool : {"ffmpeg", MEDIORA_TRANSCODE}) {
    SCOPED_TRACE(tool);
    const std::string dir = MediaFixtures::TempDir(std::string("dash_streams_") + (tool[0] == 'f' ? "ref" : "pack"));
    TProgram p = Start({tool, "-hide_banner", "-i", "-", "-c", "copy", "-f", "matroska", "-"}, dir, dir + "/err.txt",
                       dir + "/stdout.mkv", in);
    EXPECT_EQ(Wait(p), 0) << TestSupport::ReadFile(dir + "/err.txt");
    const std::string got = StreamsAndPackets(dir + "/stdout.mkv");
    if (want.empty()) want = got;
    EXPECT_EQ(got, want);
    EXPECT_EQ(FileSize(dir + "/-"), -1);
  }
  EXPECT_EQ(want.rfind("video,", 0), 0u) << want;
}

// -version prints the program's lines once (they are the banner's too);
// -hide_banner leaves the banner out.
std::string CommandLineOf(const std::vector<std::string>& args)
{
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

TEST(TerminalProgram, VersionAndBannerAppearOnce)
{
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const std::string dir = MediaFixtures::TempDir("version_once");
  TProgram version = Start({MEDIORA_TRANSCODE, "-version"}, dir, dir + "/err.txt", dir + "/out.txt");
  EXPECT_EQ(Wait(version), 0);
  const std::string text = TestSupport::ReadFile(dir + "/out.txt") + TestSupport::ReadFile(dir + "/err.txt");
  EXPECT_EQ(count(text, "\n  libavutil "), 1) << text;
  // The banner switch and the keyboard switch in both forms; the last
  // banner switch decides.
  struct TRow {
    std::vector<std::string> Switches;
    int Banners;
  };
  const TRow rows[] = {
      {{"-hide_banner"}, 0},
      {{"-nohide_banner"}, 1},
      {{"-hide_banner", "-nohide_banner"}, 1},
      {{"-nohide_banner", "-hide_banner"}, 0},
      {{"-stdin", "-hide_banner"}, 0},
      {{"-nostdin", "-nohide_banner"}, 1},
  };
  for (const TRow& row : rows) {
    std::vector<std::string> argv{MEDIORA_TRANSCODE};
    argv.insert(argv.end(), row.Switches.begin(), row.Switches.end());
    for (const char* a : {"-f", "lavfi", "-i", "testsrc=duration=0.2", "-f", "null", "-"}) argv.push_back(a);
    TProgram p = Start(argv, dir, dir + "/err2.txt", dir + "/out2.txt");
    const int status = Wait(p);
    const std::string err = TestSupport::ReadFile(dir + "/err2.txt");
    SCOPED_TRACE(CommandLineOf(row.Switches));
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(count(err, "\n  libavutil "), row.Banners) << err;
  }
}

// The pack's screen capture is an input format of the terminal program.
TEST(TerminalProgram, RecordsTheScreenThroughThePacksCapture)
{
  TestSupport::TWatchdog dog(120s);
  const std::string dir = MediaFixtures::TempDir("screen_capture");
  TProgram p = Start({MEDIORA_TRANSCODE, "-hide_banner", "-f", "gdicapture", "-framerate", "10", "-i", "video=",
                      "-frames:v", "3", "-c:v", "mpeg4", "-y", "screen.mkv"},
                     dir, dir + "/err.txt", dir + "/out.txt");
  EXPECT_EQ(Wait(p), 0) << TestSupport::ReadFile(dir + "/err.txt");
  EXPECT_EQ(StreamsAndPackets(dir + "/screen.mkv"), "video,3\n");
}

} // namespace
} // namespace Mediora
