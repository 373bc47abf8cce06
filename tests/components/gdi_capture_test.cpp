// The screen capture input: the screen, a window or an area, audio with it, pause, bad input, a recording task.
#include "Mediora/Components/QxGDICapture.h"
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/CmdUtilsTestSupport.h"
#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/WaveIn.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "Mediora/Runtime/QxUtils.h"
#include "ProbeFixtures.h"
#include "GuiPump.h"
#include "MediaFixtures.h"
#include "Watchdog.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include "ColourWindow.h"
#include "CNumbers.h"

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using CmdTest::TLogCapture;

// Samples at the real rate of the format: each read waits until that many
// frames would have arrived (at most 50 ms' worth), then gives a count-up.
class TPacedSource : public TWaveInSource {
public:
  explicit TPacedSource(const TWaveInFormat& f) : FFormat(f) {}
  int Read(uint8_t* AData, int AFrames) override
  {
    const int n = std::min(AFrames, std::max(1, FFormat.SampleRate / 20));
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(n) * 1000000 / FFormat.SampleRate));
    const int bytes = n * FFormat.BlockAlign();
    for (int i = 0; i < bytes; ++i) AData[i] = FNext++;
    return n;
  }

private:
  TWaveInFormat FFormat;
  uint8_t FNext = 0;
};

class TFakeDevices : public TWaveInProvider {
public:
  int DeviceCount() override { return 2; }
  std::string DeviceName(int d) override { return d == 0 ? "Fake microphone" : d == 1 ? "Fake line in" : ""; }
  int Open(int d, const TWaveInFormat& f, bool query, std::unique_ptr<TWaveInSource>& src) override
  {
    if (d >= DeviceCount()) return -ENODEV;
    if (f.SampleRate != 44100 && f.SampleRate != 48000) return -EINVAL;
    if (!query) src = std::make_unique<TPacedSource>(f);
    return 0;
  }
  std::string ErrorText(int code) override { return "fake device error " + std::to_string(code); }
};

struct TCapture {
  AVFormatContext* Ctx = nullptr;
  ~TCapture() { avformat_close_input(&Ctx); }
  int Open(const std::string& url, const std::vector<std::pair<std::string, std::string>>& options)
  {
    AVDictionary* opts = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    const int ret = avformat_open_input(&Ctx, url.c_str(), FindInputFormat("gdicapture"), &opts);
    av_dict_free(&opts);
    return ret;
  }
  // The next packet; null at an error or the end.
  AVPacket* ReadOne()
  {
    AVPacket* pkt = av_packet_alloc();
    int r = AVERROR(EAGAIN);
    while ((r = av_read_frame(Ctx, pkt)) == AVERROR(EAGAIN)) {
    }
    if (r < 0) av_packet_free(&pkt);
    return pkt;
  }
  // Reads packets for about ASeconds of wall time.
  std::vector<AVPacket*> ReadFor(double seconds)
  {
    std::vector<AVPacket*> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      AVPacket* pkt = av_packet_alloc();
      const int r = av_read_frame(Ctx, pkt);
      if (r == AVERROR(EAGAIN)) {
        av_packet_free(&pkt);
        continue;
      }
      if (r < 0) {
        av_packet_free(&pkt);
        break;
      }
      got.push_back(pkt);
    }
    return got;
  }
};

void FreeAll(std::vector<AVPacket*>& pkts)
{
  for (AVPacket*& p : pkts) av_packet_free(&p);
  pkts.clear();
}

class GDICapture : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
    register_gdicapture();
  }
  void SetUp() override
  {
    Dpy = XOpenDisplay(nullptr);
    if (!Dpy) GTEST_SKIP() << "no X display";
    SetWaveInProvider(&Devices);
  }
  void TearDown() override
  {
    SetWaveInProvider(nullptr);
    if (Dpy) XCloseDisplay(Dpy);
  }
  ::Window MakeWindow(int x, int y, int w, int h, uint32_t rgb)
  {
    return TestSupport::MakeColourWindow(Dpy, x, y, w, h, rgb);
  }

  Display* Dpy = nullptr;
  TFakeDevices Devices;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "gdicapture test"};
};

TEST_F(GDICapture, TheWholeScreenAtTenFramesASecond)
{
  TCapture cap;
  ASSERT_EQ(cap.Open("video=", {{"framerate", "10"}, {"capture_flags", "0"}}), 0);
  ASSERT_EQ(cap.Ctx->nb_streams, 1u);
  const AVCodecParameters* par = cap.Ctx->streams[0]->codecpar;
  EXPECT_EQ(par->codec_id, AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(par->width, DisplayWidth(Dpy, DefaultScreen(Dpy)));
  EXPECT_EQ(par->height, DisplayHeight(Dpy, DefaultScreen(Dpy)));
  EXPECT_EQ(par->format, AV_PIX_FMT_BGR0);
  EXPECT_EQ(av_q2d(cap.Ctx->streams[0]->avg_frame_rate), 10.0);
  TLogCapture log;
  std::vector<AVPacket*> pkts = cap.ReadFor(2.0);
  // About 20 pictures: the first two at once, then on a 100 ms grid that
  // starts at the second. A grabber that falls behind (a loaded machine)
  // skips grid points and says how many; taken together they are all there.
  int lost = 0;
  const std::string lines = log.All();
  for (size_t at = lines.find("We lost "); at != std::string::npos; at = lines.find("We lost ", at + 1))
    lost += std::atoi(lines.c_str() + at + 8);
  EXPECT_GE(pkts.size() + lost, 17u);
  EXPECT_LE(pkts.size(), 23u);
  ASSERT_GE(pkts.size(), 3u);
  for (size_t i = 3; i < pkts.size(); ++i) {
    const int64_t since = pkts[i]->pts - pkts[2]->pts;
    const int64_t off_grid = std::abs(since - (since + 50000) / 100000 * 100000);
    EXPECT_LT(off_grid, 50000) << i;
  }
  EXPECT_EQ(pkts[0]->pts, 0);
  EXPECT_EQ(pkts[0]->size, par->width * par->height * 4);
  FreeAll(pkts);
}

TEST_F(GDICapture, AWindowOrAnAreaGivesThatSizeAndItsPixels)
{
  const ::Window win = MakeWindow(120, 80, 40, 30, 0x3366CC);
  {
    TCapture cap;
    ASSERT_EQ(cap.Open("video=" + std::to_string(win), {{"framerate", "25"}, {"capture_flags", "client"}}), 0);
    const AVCodecParameters* par = cap.Ctx->streams[0]->codecpar;
    EXPECT_EQ(par->width, 40);
    EXPECT_EQ(par->height, 30);
    std::vector<AVPacket*> pkts = cap.ReadFor(0.3);
    ASSERT_FALSE(pkts.empty());
    const uint8_t* p = pkts[0]->data + (29 * 40 + 39) * 4;
    EXPECT_EQ(p[0], 0xCC);
    EXPECT_EQ(p[1], 0x66);
    EXPECT_EQ(p[2], 0x33);
    FreeAll(pkts);
  }
  // An area of the screen: the window's corner lands where it stands.
  TCapture cap;
  ASSERT_EQ(cap.Open("video=0", {{"framerate", "25"}, {"capture_flags", "showframe"}, {"video_size", "64x48"},
                                 {"capture_offset", "100,70"}}),
            0);
  const AVCodecParameters* par = cap.Ctx->streams[0]->codecpar;
  EXPECT_EQ(par->width, 64);
  EXPECT_EQ(par->height, 48);
  std::vector<AVPacket*> pkts = cap.ReadFor(0.3);
  ASSERT_FALSE(pkts.empty());
  auto pixel = [&](int x, int y) {
    const uint8_t* q = pkts.back()->data + (y * 64 + x) * 4;
    return uint32_t(q[2]) << 16 | q[1] << 8 | q[0];
  };
  EXPECT_EQ(pixel(20, 10), 0x3366CCu);
  EXPECT_EQ(pixel(59, 39), 0x3366CCu);
  EXPECT_NE(pixel(19, 10), 0x3366CCu);
  EXPECT_NE(pixel(20, 9), 0x3366CCu);
  FreeAll(pkts);
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

TEST_F(GDICapture, BadInputIsRefusedWithItsText)
{
  struct TCase {
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    int error;
    const char* text;
  };
  const TCase cases[] = {
      {"screen", {}, AVERROR(EINVAL), "Invalid parameters, it should be \"video=hwnd:audio=device_id\""},
      {"video=12ab", {}, AVERROR(EINVAL), "Failed to parse \"video=12ab\""},
      {"video=", {{"framerate", "fast"}}, AVERROR(EINVAL), "Could not parse framerate \"fast\"."},
      {"video=", {{"video_size", "huge"}}, AVERROR(EINVAL), "Could not parse video size \"huge\"."},
      {"video=", {{"capture_offset", "10,20x"}}, AVERROR(EINVAL), "Could not parse capture-offset \"10,20x\"."},
      {"video=", {{"capture_offset", "5000,0"}, {"capture_flags", "checkbound"}}, AVERROR(EIO),
       "Invalid offset 5000,0 or size , aborting."},
      {"video=2147483000", {}, AVERROR(EIO), "Could not get window DC"},
      {"audio=", {{"sample_fmt", "s32"}}, AVERROR(EINVAL), "Invalid sample format: \"s32\", it should be u8 or s16"},
      {"audio=", {{"sample_rate", "0"}}, AVERROR(EINVAL), "Invalid sample rate 0"},
      {"audio=", {{"channels", "0"}}, AVERROR(EINVAL), "Invalid channels 0"},
      {"audio=7", {}, AVERROR(EIO), "fake device error"},
      {"audio=", {{"sample_rate", "8000"}}, AVERROR(EIO), "fake device error"},
      {"video=", {{"pause_pointer", "12345"}}, AVERROR(EINVAL), "Invalid pause_pointer 12345"},
  };
  for (const TCase& c : cases) {
    TLogCapture log;
    TCapture cap;
    EXPECT_EQ(cap.Open(c.url, c.options), c.error) << c.url;
    EXPECT_NE(log.All().find(c.text), std::string::npos) << c.url << "\n" << log.All();
  }
}

TEST_F(GDICapture, AudioAndVideoStartTogetherAndPauseLeavesNoGap)
{
  int paused = 0;
  TObjectRegistration flag(&paused, TObjectKind::okPauseFlag);
  TCapture cap;
  ASSERT_EQ(cap.Open("audio=0:video=", {{"framerate", "20"}, {"capture_flags", "0"}, {"video_size", "32x32"},
                                        {"wavebufsize", "8820"}, {"pause_pointer", ObjectNumberText(&paused)}}),
            0);
  ASSERT_EQ(cap.Ctx->nb_streams, 2u);
  const int vi = cap.Ctx->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
  const AVCodecParameters* apar = cap.Ctx->streams[1 - vi]->codecpar;
  EXPECT_EQ(apar->codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(apar->sample_rate, 44100);
  EXPECT_EQ(apar->ch_layout.nb_channels, 2);

  std::vector<AVPacket*> before = cap.ReadFor(1.0);
  __atomic_store_n(&paused, 1, __ATOMIC_RELEASE);
  std::vector<AVPacket*> during = cap.ReadFor(0.6);
  // What was queued before the flag was seen may still come; after that nothing.
  std::vector<AVPacket*> late = cap.ReadFor(0.5);
  __atomic_store_n(&paused, 0, __ATOMIC_RELEASE);
  std::vector<AVPacket*> after = cap.ReadFor(1.0);
  EXPECT_TRUE(late.empty()) << late.size();

  auto last_pts = [&](const std::vector<AVPacket*>& v, int stream) {
    int64_t pts = -1;
    for (AVPacket* p : v)
      if (p->stream_index == stream) pts = p->pts;
    return pts;
  };
  auto first_pts = [&](const std::vector<AVPacket*>& v, int stream) {
    for (AVPacket* p : v)
      if (p->stream_index == stream) return p->pts;
    return int64_t(-1);
  };
  // Both sides start at the first picture: audio's first block begins within
  // one block (100 ms) of it.
  ASSERT_GE(first_pts(before, 1 - vi), 0);
  EXPECT_EQ(first_pts(before, vi), 0);
  EXPECT_LT(first_pts(before, 1 - vi), 150000);
  // Audio timestamps follow the samples: each block starts where the one
  // before ended, give or take scheduling.
  int64_t prev = -1, prev_end = -1;
  for (AVPacket* p : before) {
    if (p->stream_index != 1 - vi) continue;
    if (prev >= 0) {
      EXPECT_NEAR(p->pts, prev_end, 60000);
    }
    prev = p->pts;
    prev_end = p->pts + int64_t(p->size / 4) * 1000000 / 44100;
  }
  // After the pause both go on where they stopped, not 1.1 s later.
  std::vector<AVPacket*> upto = before;
  upto.insert(upto.end(), during.begin(), during.end());
  for (int stream : {vi, 1 - vi}) {
    const int64_t stop = last_pts(upto, stream);
    const int64_t resume = first_pts(after, stream);
    ASSERT_GE(resume, 0) << stream;
    EXPECT_LT(resume - stop, 400000) << stream;
    EXPECT_GT(resume, stop) << stream;
  }
  FreeAll(before), FreeAll(during), FreeAll(late), FreeAll(after);
}

TEST_F(GDICapture, AudioAloneStartsTheClockAndNoBufferLimitIsNoLimit)
{
  TCapture cap;
  ASSERT_EQ(cap.Open("audio=", {{"sample_fmt", "u8"}, {"channels", "1"}, {"wavebufsize", "4410"}}), 0);
  ASSERT_EQ(cap.Ctx->nb_streams, 1u);
  EXPECT_EQ(cap.Ctx->streams[0]->codecpar->codec_id, AV_CODEC_ID_PCM_U8);
  std::vector<AVPacket*> pkts = cap.ReadFor(0.5);
  ASSERT_GE(pkts.size(), 3u);
  EXPECT_EQ(pkts[0]->pts, 0);
  EXPECT_EQ(pkts[0]->size, 4410);
  FreeAll(pkts);

  TCapture unlimited;
  ASSERT_EQ(unlimited.Open("video=", {{"rtbufsize", "0"}, {"framerate", "30"}, {"capture_flags", "0"},
                                      {"video_size", "16x16"}}),
            0);
  pkts = unlimited.ReadFor(0.3);
  EXPECT_FALSE(pkts.empty());
  FreeAll(pkts);
}

TEST_F(GDICapture, TheWaveInDevicesAreListedByNumber)
{
  TStringList list;
  EXPECT_EQ(GetWaveInDevices(&list), 2);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), "0=Fake microphone");
  EXPECT_EQ(list.Strings(1), "1=Fake line in");
}

// The capture as an input of a task: screen and audio into an mp4 that the
// reference tool reads back with both streams and the asked duration.
TEST_F(GDICapture, ATaskRecordsTheScreenWithAudio)
{
  const std::string out = std::string(MEDIORA_MEDIA_DIR) + "/capture.mp4";
  TQxEncoder enc(nullptr);
  ASSERT_EQ(enc.AddTask("-y -f gdicapture -framerate 10 -video_size 320x240 -capture_flags 0 -i video=0:audio=0 "
                        "-t 2 -c:v mpeg4 -c:a aac \"" + out + "\""),
            0)
      << enc.LastErrMsg();
  enc.Start(0);
  EXPECT_EQ(MediaFixtures::Probe(out, "stream=codec_type,codec_name,width,height"), "mpeg4,video,320,240\naac,audio\n");
  const double duration = CNumbers::Parse(MediaFixtures::Probe(out, "format=duration"));
  EXPECT_NEAR(duration, 2.0, 0.25);
}

// An area that does not lie wholly on the screen (or in the captured
// window) could never be grabbed: it is refused at open, naming the area and
// the size it had to fit.
TEST_F(GDICapture, AnAreaPastTheEdgeIsRefusedAtOpen)
{
  const int sw = DisplayWidth(Dpy, DefaultScreen(Dpy)), sh = DisplayHeight(Dpy, DefaultScreen(Dpy));
  const std::string screen = std::to_string(sw) + "x" + std::to_string(sh);
  const ::Window win = MakeWindow(sw - 30, 100, 60, 40, 0x3366CC);   // half off the right edge
  const ::Window inside = MakeWindow(100, 100, 60, 40, 0x3366CC);
  struct TCase {
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    std::string text;
  };
  const TCase cases[] = {
      {"video=", {{"video_size", "64x48"}, {"capture_offset", std::to_string(sw - 32) + ",0"}},
       "Capture area 64x48 at (" + std::to_string(sw - 32) + ",0) lies outside the screen (" + screen + ")"},
      {"video=", {{"video_size", "64x48"}, {"capture_offset", "0," + std::to_string(sh - 1)}},
       "Capture area 64x48 at (0," + std::to_string(sh - 1) + ") lies outside the screen (" + screen + ")"},
      {"video=", {{"capture_offset", "-1,0"}, {"video_size", "64x48"}},
       "Capture area 64x48 at (-1,0) lies outside the screen (" + screen + ")"},
      {"video=" + std::to_string(win), {{"capture_flags", "client"}},
       "Capture area 60x40 at (" + std::to_string(sw - 30) + ",100) lies outside the screen (" + screen + ")"},
      {"video=" + std::to_string(inside), {{"capture_flags", "client"}, {"video_size", "64x48"}},
       "Capture area 64x48 at (0,0) lies outside the window (60x40)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TLogCapture log;
    TCapture cap;
    EXPECT_EQ(cap.Open(c.url, c.options), AVERROR(EIO));
    EXPECT_NE(log.All().find(c.text), std::string::npos) << log.All();
  }
  // Clipped to the screen it opens.
  TCapture clipped;
  EXPECT_EQ(clipped.Open("video=", {{"video_size", "64x48"}, {"capture_offset", std::to_string(sw - 32) + ",0"},
                                    {"capture_flags", "checkbound"}}),
            0);
  XDestroyWindow(Dpy, win);
  XDestroyWindow(Dpy, inside);
  XSync(Dpy, False);
}

// The colour of every pixel of a 16x16 picture; -1 when they differ.
int64_t UniformColour(const AVPacket* APacket)
{
  const uint8_t* p = APacket->data;
  const uint32_t first = uint32_t(p[2]) << 16 | p[1] << 8 | p[0];
  for (int i = 0; i < 16 * 16; ++i, p += 4)
    if ((uint32_t(p[2]) << 16 | p[1] << 8 | p[0]) != first) return -1;
  return first;
}

// A packet refers to the picture as grabbed, not to a copy: held, it keeps
// that picture while later ones are grabbed, and after the capture closed
// (with packets of its own still queued).
TEST_F(GDICapture, HeldPacketsKeepTheirPicturesPastTheClose)
{
  const ::Window win = MakeWindow(300, 200, 16, 16, 0x000000);
  auto paint = [&](uint32_t rgb) {
    XSetWindowBackground(Dpy, win, rgb);
    XClearWindow(Dpy, win);
    XSync(Dpy, False);
  };
  const std::vector<int64_t> colours{0x000000, 0x112233, 0x445566, 0x778899, 0xAABBCC};
  std::vector<AVPacket*> held;
  {
    TCapture cap;
    ASSERT_EQ(cap.Open("video=0", {{"framerate", "60"}, {"capture_flags", "0"}, {"video_size", "16x16"},
                                   {"capture_offset", "300,200"}}),
              0);
    for (int64_t colour : colours) {
      paint(static_cast<uint32_t>(colour));
      for (int i = 0; i < 120 && (held.empty() || UniformColour(held.back()) != colour); ++i) {
        AVPacket* pkt = cap.ReadOne();
        ASSERT_NE(pkt, nullptr);
        held.push_back(pkt);
      }
      ASSERT_EQ(UniformColour(held.back()), colour);
    }
    paint(0xFF0000);
    std::vector<AVPacket*> later = cap.ReadFor(0.3);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(UniformColour(later.back()), 0xFF0000);
    FreeAll(later);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // In the order they were painted, each packet one whole colour.
  size_t at = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    const int64_t colour = UniformColour(held[i]);
    while (at < colours.size() && colours[at] != colour) ++at;
    EXPECT_LT(at, colours.size()) << "packet " << i << " shows " << std::hex << colour;
  }
  FreeAll(held);
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
}

struct TTerminations : public TObject {
  std::mutex Lock;
  std::vector<TTerminateInfo> Seen;
  void OnTerminate(TObject*, const TTerminateInfo& AInfo)
  {
    std::lock_guard<std::mutex> lock(Lock);
    Seen.push_back(AInfo);
  }
  size_t Count()
  {
    std::lock_guard<std::mutex> lock(Lock);
    return Seen.size();
  }
};

// A captured window moved partly off the screen goes on being captured with
// its last picture, and again once it is back; only destroying it ends the
// capture, and the task fails with a message that names the window.
TEST_F(GDICapture, AWindowOffTheScreenGoesOnADestroyedOneFailsTheTask)
{
  const ::Window win = MakeWindow(200, 200, 64, 48, 0x3366CC);
  const std::string dir = MediaFixtures::TempDir("gdi_capture_moved");
  TLogCapture log;
  TTerminations t;
  std::atomic<int> frames{0};
  TQxEncoder enc(nullptr);
  enc.SetTriggerEventInMainThread(false);
  enc.SetOnTerminate(TTerminateEvent(&t, &TTerminations::OnTerminate));
  enc.SetOnProgress(TEncProgressEvent([&](TObject*, PProgressInfo AInfo) { frames = AInfo->FrameNumber; }));
  enc.SetProgressInterval(50);
  ASSERT_EQ(enc.AddTask("-y -f gdicapture -framerate 10 -capture_flags client -i video=" + std::to_string(win) +
                        " -c:v mpeg4 \"" + dir + "/moved.mp4\""),
            0)
      << enc.LastErrMsg();
  enc.Start(1);
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return frames.load() >= 3; }));
  XMoveWindow(Dpy, win, DisplayWidth(Dpy, DefaultScreen(Dpy)) - 20, 200);
  XSync(Dpy, False);
  const int off = frames.load();
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return frames.load() >= off + 5 || t.Count() > 0; }));
  EXPECT_EQ(t.Count(), 0u) << log.All();
  XMoveWindow(Dpy, win, 200, 200);
  XSync(Dpy, False);
  const int back = frames.load();
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return frames.load() >= back + 3 || t.Count() > 0; }));
  EXPECT_EQ(t.Count(), 0u) << log.All();
  XDestroyWindow(Dpy, win);
  XSync(Dpy, False);
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return t.Count() == 2; }));
  EXPECT_TRUE(t.Seen[0].Exception);
  EXPECT_NE(log.All().find("Failed to capture image: the captured window " + std::to_string(win) + " was destroyed"),
            std::string::npos)
      << log.All();
}

// A task gives the capture input the options of a library demuxer's context:
// the real-time buffer that decides frame dropping among them, and the
// stream dump reads as the reference's.
TEST_F(GDICapture, ATaskSetsTheRealTimeBufferAndTheProbeSize)
{
  const std::string dir = MediaFixtures::TempDir("gdi_capture_options");
  TLogCapture log;
  QxLogger()->SetLogLevel(llInfo);
  struct TSeen : public TObject {
    int64_t Buffer = 0;
    void Before(TObject*, AVFormatContext* AContext) { Buffer = AContext->max_picture_buffer; }
  } seen;
  TQxEncoder enc(nullptr);
  enc.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent(&seen, &TSeen::Before));
  ASSERT_EQ(enc.AddTask("-y -f gdicapture -rtbufsize 100M -probesize 32 -framerate 10 -video_size 320x240 "
                        "-capture_flags 0 -i video=0 -t 0.5 -c:v mpeg4 \"" + dir + "/options.mp4\""),
            0)
      << enc.LastErrMsg();
  EXPECT_EQ(seen.Buffer, 100000000);
  enc.Start(0);
  const std::string lines = log.All();
  EXPECT_NE(lines.find("kb/s, 10 fps, 10 tbr"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("(null)"), std::string::npos) << lines;
}

} // namespace
} // namespace Mediora
