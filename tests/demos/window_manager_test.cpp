// The capture input under a window manager that animates (openbox, on an X
// server of the suite's own, 1280x1024, so that nothing else on the tests'
// display is managed): a captured window minimised and restored (openbox
// slides it in from the screen's edge), moved off the screen and back, and
// made smaller goes on being captured through the transcoder; a destroyed
// one ends the capture with a message that names it. Paused and resumed,
// sound and picture stay together, measured from the recorded file: the
// window flips between black and white on a grid of the clock, and the
// sound device records a tone exactly while the grid says white.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mediora/Components/QxEncode.h"
#include "Mediora/Components/QxGDICapture.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Platform/WaveIn.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "MediaFixtures.h"
#include "Watchdog.h"

// Last: Xlib's macros clash with other headers.
#include "ManagedDisplay.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Mediora {
using namespace Mediora::Bound;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef MEDIORA_TRANSCODE
const char* const CTranscode = MEDIORA_TRANSCODE;
#else
const char* const CTranscode = "";
#endif

using DemoTest::CScreenHeight;
using DemoTest::CScreenWidth;
using DemoTest::EndChild;
using DemoTest::Spawn;
using DemoTest::TManagedDisplay;

TManagedDisplay* GDisplay = nullptr;

off_t FileSize(const std::string& APath)
{
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string ReadFile(const std::string& APath)
{
  std::ifstream in(APath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A window the manager decorates and places, titled "Captured", of one
// colour; returned once it is shown.
::Window ShowManagedWindow(Display* ADisplay, int AWidth, int AHeight, unsigned long APixel)
{
  const ::Window w = XCreateSimpleWindow(ADisplay, DefaultRootWindow(ADisplay), 100, 100, AWidth, AHeight, 0, 0,
                                         APixel);
  XStoreName(ADisplay, w, "Captured");
  XMapRaised(ADisplay, w);
  XSync(ADisplay, False);
  for (const auto limit = Clock::now() + 10s; Clock::now() < limit;) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(ADisplay, w, &a) && a.map_state == IsViewable) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);   // placed and decorated
  return w;
}

// What a pager or task bar asks of the manager to bring a window back.
void Activate(Display* ADisplay, ::Window AWindow)
{
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = AWindow;
  e.xclient.message_type = XInternAtom(ADisplay, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  XSendEvent(ADisplay, DefaultRootWindow(ADisplay), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XMapRaised(ADisplay, AWindow);
  XFlush(ADisplay);
}

class WindowManager : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    static TManagedDisplay display;
    if (display.Name.empty()) {
      ASSERT_TRUE(display.Start(MediaFixtures::TempDir("window_manager_x")));
    }
    GDisplay = &display;
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
    register_gdicapture();
  }
  void SetUp() override
  {
    Dpy = XOpenDisplay(nullptr);
    ASSERT_NE(Dpy, nullptr);
  }
  void TearDown() override
  {
    if (Dpy) XCloseDisplay(Dpy);
  }
  Display* Dpy = nullptr;
  TestSupport::TWatchdog watchdog{std::chrono::seconds(180), "window manager test"};
};

// ---- What the user does to a captured window -----------------------------------------------------

struct TWindowStep {
  std::chrono::milliseconds At;   // from the capture's start
  std::function<void(Display*, ::Window)> Do;
};

struct TWindowCase {
  const char* Name;
  std::vector<TWindowStep> Steps;
  bool Ends;                       // the capture ends before its time
};

std::ostream& operator<<(std::ostream& os, const TWindowCase& c) { return os << c.Name; }

const TWindowCase CWindowCases[] = {
    {"MinimisedAndRestored",
     {{1000ms, [](Display* d, ::Window w) { XIconifyWindow(d, w, DefaultScreen(d)); }},
      {2000ms, Activate},
      {3000ms, [](Display* d, ::Window w) { XIconifyWindow(d, w, DefaultScreen(d)); }},
      {3600ms, Activate}},
     false},
    {"MovedOffTheScreenAndBack",
     {{1000ms, [](Display* d, ::Window w) { XMoveWindow(d, w, CScreenWidth - 120, CScreenHeight - 100); }},
      {2000ms, [](Display* d, ::Window w) { XMoveWindow(d, w, 2 * CScreenWidth, 100); }},
      {3000ms, [](Display* d, ::Window w) { XMoveWindow(d, w, 100, 100); }}},
     false},
    {"MadeSmaller",
     {{1500ms, [](Display* d, ::Window w) { XResizeWindow(d, w, 160, 120); }}},
     false},
    {"Destroyed", {{1500ms, [](Display* d, ::Window w) { XDestroyWindow(d, w); }}}, true},
};

class CapturedWindow : public WindowManager, public ::testing::WithParamInterface<TWindowCase> {};

// The transcoder captures the window (320x240, its client area) at 10
// frames a second for 5 s while the steps are taken on it.
TEST_P(CapturedWindow, GivesPicturesUntilItIsGone)
{
  if (!*CTranscode) GTEST_SKIP() << "the transcoder is not built";
  const unsigned long blue = 0x3080C0;
  const ::Window w = ShowManagedWindow(Dpy, 320, 240, blue);
  const std::string dir = MediaFixtures::TempDir(std::string("captured_window_") + GetParam().Name);
  const std::string frames = dir + "/frames.raw", log = dir + "/transcode.out";
  pid_t pid = Spawn({CTranscode, "-f", "gdicapture", "-framerate", "10", "-capture_flags", "client", "-i",
                     "video=" + std::to_string(w), "-t", "5", "-c", "copy", "-f", "rawvideo", "-y", frames},
                    log);
  ASSERT_GT(pid, 0);
  // The steps begin with the first picture: a loaded machine may take
  // seconds to open the input.
  const size_t frame = 320 * 240 * 4;
  for (const auto limit = Clock::now() + 60s; FileSize(frames) < static_cast<off_t>(frame) && Clock::now() < limit;)
    std::this_thread::sleep_for(10ms);
  const auto started = Clock::now();
  for (const TWindowStep& step : GetParam().Steps) {
    std::this_thread::sleep_until(started + step.At);
    step.Do(Dpy, w);
    XSync(Dpy, False);
  }
  int status = -1;
  for (const auto limit = Clock::now() + 60s; Clock::now() < limit;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = 0;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::string output = ReadFile(log);
  ASSERT_EQ(pid, 0) << "the transcoder did not end:\n" << output;
  EndChild(pid);
  const double ran = std::chrono::duration<double>(Clock::now() - started).count();
  if (GetParam().Ends) {
    EXPECT_NE(status, 0) << output;
    EXPECT_LT(ran, 4.5) << output;
    EXPECT_NE(output.find("Failed to capture image: the captured window " + std::to_string(w) +
                          " \"Captured\" was destroyed"),
              std::string::npos)
        << output;
    return;
  }
  XDestroyWindow(Dpy, w);
  XSync(Dpy, False);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output.find("Failed to capture image"), std::string::npos) << output;
  // 50 pictures of the first size; a loaded machine may lose a few to pacing.
  const std::string pixels = ReadFile(frames);
  ASSERT_EQ(pixels.size() % frame, 0u);
  EXPECT_GE(pixels.size() / frame, 35u) << output;
  // The last picture: a window made smaller keeps its corner where it was,
  // the rest of the area is black; any other window is whole again.
  const size_t last = pixels.size() - frame;
  auto pixel = [&](int x, int y) {
    const auto* p = reinterpret_cast<const uint8_t*>(pixels.data() + last + (y * 320 + x) * 4);
    return static_cast<unsigned long>(p[2]) << 16 | p[1] << 8 | p[0];
  };
  EXPECT_EQ(pixel(10, 10), blue);
  EXPECT_EQ(pixel(159, 119), blue);
  EXPECT_EQ(pixel(300, 220), std::string(GetParam().Name) == "MadeSmaller" ? 0ul : blue);
}

INSTANTIATE_TEST_SUITE_P(Steps, CapturedWindow, ::testing::ValuesIn(CWindowCases),
                         [](const ::testing::TestParamInfo<TWindowCase>& info) {
                           return std::string(info.param.Name);
                         });

// ---- A captured frame while its manager works on it ---------------------------------------------------

// Shades or unshades a window as a pager asks the manager to.
void Shade(Display* ADisplay, ::Window AWindow, bool AShaded)
{
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = AWindow;
  e.xclient.message_type = XInternAtom(ADisplay, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = AShaded ? 1 : 0;
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(ADisplay, "_NET_WM_STATE_SHADED", False));
  e.xclient.data.l[3] = 2;
  XSendEvent(ADisplay, DefaultRootWindow(ADisplay), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(ADisplay);
}

// The size of the manager's frame around a window.
bool FrameSize(Display* ADisplay, ::Window AWindow, int& AWidth, int& AHeight)
{
  ::Window w = AWindow;
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(ADisplay, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (!parent || parent == root) break;
    w = parent;
  }
  XWindowAttributes a{};
  if (!XGetWindowAttributes(ADisplay, w, &a)) return false;
  AWidth = a.width;
  AHeight = a.height;
  return true;
}

// Captured with its frame (capture flags without "client") for 5 s: shaded and unshaded,
// then the manager is replaced by a new one, which frames the window anew.
// The capture goes on throughout with the window's picture (its last one
// while shaded) and ends in time.
TEST_F(WindowManager, AFramedCaptureOutlivesShadingAndAManagerRestart)
{
  if (!*CTranscode) GTEST_SKIP() << "the transcoder is not built";
  const unsigned long blue = 0x3080C0;
  const ::Window w = ShowManagedWindow(Dpy, 320, 240, blue);
  int width = 0, height = 0;
  ASSERT_TRUE(FrameSize(Dpy, w, width, height));
  ASSERT_GT(height, 240) << "openbox gave the window no frame";
  const std::string dir = MediaFixtures::TempDir("captured_frame");
  const std::string frames = dir + "/frames.raw", log = dir + "/transcode.out";
  pid_t pid = Spawn({CTranscode, "-f", "gdicapture", "-framerate", "10", "-capture_flags", "0", "-i",
                     "video=" + std::to_string(w), "-t", "5", "-c", "copy", "-f", "rawvideo", "-y", frames},
                    log);
  ASSERT_GT(pid, 0);
  const size_t frame = static_cast<size_t>(width) * height * 4;
  for (const auto limit = Clock::now() + 60s; FileSize(frames) < static_cast<off_t>(frame) && Clock::now() < limit;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(800ms);
  Shade(Dpy, w, true);
  std::this_thread::sleep_for(1000ms);
  Shade(Dpy, w, false);
  std::this_thread::sleep_for(700ms);
  pid_t manager = Spawn({"openbox", "--replace", "--sm-disable"}, dir + "/openbox.out");
  int status = -1;
  for (const auto limit = Clock::now() + 60s; Clock::now() < limit;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = 0;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::string output = ReadFile(log);
  EndChild(pid);
  // The new manager stays for the suite's later cases.
  (void)manager;
  XDestroyWindow(Dpy, w);
  XSync(Dpy, False);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output.find("Failed to capture image"), std::string::npos) << output;
  const std::string pixels = ReadFile(frames);
  ASSERT_EQ(pixels.size() % frame, 0u);
  EXPECT_GE(pixels.size() / frame, 35u) << output;
  // The middle of the frame lies inside the window: never black.
  size_t black = 0;
  for (size_t at = 0; at + frame <= pixels.size(); at += frame) {
    const auto* p = reinterpret_cast<const uint8_t*>(pixels.data() + at + ((height / 2) * width + width / 2) * 4);
    if ((static_cast<unsigned long>(p[2]) << 16 | p[1] << 8 | p[0]) != blue) ++black;
  }
  EXPECT_EQ(black, 0u) << "of " << pixels.size() / frame << " pictures\n" << output;
}

// ---- Sound and picture across pauses ----------------------------------------------------------------

// The clock the capture stamps with (the library's relative time), in µs.
int64_t ClockNow()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

constexpr int64_t CFlipUs = 400000;   // the grid: white in every odd step
bool WhiteAt(int64_t AClockUs) { return (AClockUs / CFlipUs) % 2 == 1; }

// A sound device that records, at its real rate, a tone exactly while the
// grid says white: each sample is made when its time has come.
class TGridSource : public TWaveInSource {
public:
  explicit TGridSource(const TWaveInFormat& f) : FFormat(f) {}
  int Read(uint8_t* AData, int AFrames) override
  {
    if (!FBase) FBase = ClockNow();
    const int n = std::min(AFrames, std::max(1, FFormat.SampleRate / 100));
    const int64_t due = FBase + (FFrames + n) * 1000000 / FFormat.SampleRate;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(due)));
    auto* out = reinterpret_cast<int16_t*>(AData);
    for (int i = 0; i < n; ++i) {
      const int64_t t = FBase + (FFrames + i) * 1000000 / FFormat.SampleRate;
      const int16_t v = WhiteAt(t) ? static_cast<int16_t>(((FFrames + i) % 8 < 4) ? 12000 : -12000) : 0;
      for (int c = 0; c < FFormat.Channels; ++c) *out++ = v;
    }
    FFrames += n;
    return n;
  }

private:
  TWaveInFormat FFormat;
  int64_t FBase = 0;
  int64_t FFrames = 0;
};

class TGridDevice : public TWaveInProvider {
public:
  int DeviceCount() override { return 1; }
  std::string DeviceName(int d) override { return d == 0 ? "Grid tone" : ""; }
  int Open(int, const TWaveInFormat& f, bool query, std::unique_ptr<TWaveInSource>& src) override
  {
    if (f.BitsPerSample != 16) return -EINVAL;
    if (!query) src = std::make_unique<TGridSource>(f);
    return 0;
  }
  std::string ErrorText(int code) override { return "grid device error " + std::to_string(code); }
};

// Flips the window's colour on the grid until told to stop, on a
// connection of its own.
class TGridPainter {
public:
  explicit TGridPainter(::Window AWindow) : FThread([this, AWindow] { Run(AWindow); }) {}
  ~TGridPainter()
  {
    FStop = true;
    FThread.join();
  }

private:
  void Run(::Window w)
  {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    while (!FStop) {
      const int64_t next = (ClockNow() / CFlipUs + 1) * CFlipUs;
      std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(next)));
      XSetWindowBackground(d, w, WhiteAt(next) ? 0xFFFFFF : 0x000000);
      XClearWindow(d, w);
      XFlush(d);
    }
    XCloseDisplay(d);
  }
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A change between black and white: where in the file, and which way.
struct TFlip {
  double At;
  bool ToWhite;
};

struct TRecording {
  std::vector<TFlip> Video, Audio;
};

// The flips of both streams of a file of rawvideo and s16 PCM.
TRecording ReadFlips(const std::string& APath)
{
  TRecording r;
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, APath.c_str(), nullptr, nullptr) < 0) return r;
  avformat_find_stream_info(fc, nullptr);
  bool videoWhite = false, audioWhite = false, videoSeen = false, audioSeen = false;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fc, pkt) >= 0) {
    const AVStream* st = fc->streams[pkt->stream_index];
    const double pts = pkt->pts * av_q2d(st->time_base);
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      const bool white = pkt->data[0] > 128;
      if (videoSeen && white != videoWhite) r.Video.push_back({pts, white});
      videoWhite = white, videoSeen = true;
    } else {
      const int channels = st->codecpar->ch_layout.nb_channels;
      const auto* s = reinterpret_cast<const int16_t*>(pkt->data);
      const int samples = pkt->size / 2 / channels;
      for (int i = 0; i < samples; ++i) {
        const bool white = s[i * channels] != 0;
        if (audioSeen && white != audioWhite)
          r.Audio.push_back({pts + static_cast<double>(i) / st->codecpar->sample_rate, white});
        audioWhite = white, audioSeen = true;
      }
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fc);
  return r;
}

// How far each picture flip lies after the sound's flip the same way that
// is nearest to it, in the order of the file.
std::vector<std::pair<double, double>> Offsets(const TRecording& r)
{
  std::vector<std::pair<double, double>> offsets;
  for (const TFlip& v : r.Video) {
    double best = 1e9;
    for (const TFlip& a : r.Audio)
      if (a.ToWhite == v.ToWhite && std::abs(v.At - a.At) < std::abs(best)) best = v.At - a.At;
    if (best < 1e9) offsets.emplace_back(v.At, best);
  }
  return offsets;
}

struct TPauseCase {
  const char* Name;
  int SampleRate;
  int Channels;
  int WaveBufSize;
};

std::ostream& operator<<(std::ostream& os, const TPauseCase& c) { return os << c.Name; }

const TPauseCase CPauseCases[] = {
    {"Stereo44100", 44100, 2, 65536},   // blocks of 371 ms
    {"Mono8000", 8000, 1, 16000},       // blocks of 1 s
};

class PausedCapture : public WindowManager, public ::testing::WithParamInterface<TPauseCase> {
protected:
  void SetUp() override
  {
    WindowManager::SetUp();
    SetWaveInProvider(&Device);
  }
  void TearDown() override
  {
    SetWaveInProvider(nullptr);
    WindowManager::TearDown();
  }
  TGridDevice Device;
};

// Two pauses (1.3 s at 2.5 s, 2.1 s at 5 s of the run): the offset between
// a picture's flip and the sound's moves by less than 20 ms over them.
TEST_P(PausedCapture, KeepsSoundWithThePicture)
{
  const TPauseCase& c = GetParam();
  const ::Window w = ShowManagedWindow(Dpy, 32, 24, 0);
  int paused = 0;
  TObjectRegistration flag(&paused, TObjectKind::okPauseFlag);
  const std::string out = MediaFixtures::TempDir(std::string("paused_capture_") + c.Name) + "/av.nut";
  {
    TGridPainter painter(w);
    TQxEncoder enc(nullptr);
    ASSERT_EQ(enc.AddTask("-f gdicapture -framerate 50 -capture_flags client -sample_rate " +
                          std::to_string(c.SampleRate) + " -channels " + std::to_string(c.Channels) +
                          " -wavebufsize " + std::to_string(c.WaveBufSize) + " -pause_pointer " +
                          ObjectNumberText(&paused) + " -i video=" + std::to_string(w) +
                          ":audio=0 -t 6 -c copy -y \"" + out + "\""),
              0)
        << enc.LastErrMsg();
    // The task runs in this thread to its end (-t 6) while another flips
    // the application's flag.
    const auto started = Clock::now();
    std::thread pauser([&] {
      const std::pair<std::chrono::milliseconds, int> flips[] = {{2500ms, 1}, {3800ms, 0}, {5000ms, 1}, {7100ms, 0}};
      for (const auto& [at, value] : flips) {
        std::this_thread::sleep_until(started + at);
        __atomic_store_n(&paused, value, __ATOMIC_RELEASE);
      }
    });
    enc.Start(0);
    pauser.join();
  }
  XDestroyWindow(Dpy, w);
  XSync(Dpy, False);
  const std::vector<std::pair<double, double>> offsets = Offsets(ReadFlips(out));
  // In the file the pauses lie near 2.5 s and 3.7 s.
  auto mean = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (const auto& [at, offset] : offsets)
      if (at >= from && at < to) sum += offset, ++n;
    return n ? sum / n : 1e9;
  };
  const double before = mean(0.5, 2.3), between = mean(2.7, 3.5), after = mean(3.9, 6.0);
  std::ostringstream all;
  for (const auto& [at, offset] : offsets) all << at << ": " << offset * 1000 << " ms\n";
  const TRecording rec = ReadFlips(out);
  for (const TFlip& f : rec.Audio) all << "a " << f.At << " " << f.ToWhite << "\n";
  for (const TFlip& f : rec.Video) all << "v " << f.At << " " << f.ToWhite << "\n";
  ASSERT_LT(std::abs(before), 0.1) << all.str();
  EXPECT_LT(std::abs(between - before), 0.020) << all.str();
  EXPECT_LT(std::abs(after - before), 0.020) << all.str();
}

INSTANTIATE_TEST_SUITE_P(Formats, PausedCapture, ::testing::ValuesIn(CPauseCases),
                         [](const ::testing::TestParamInfo<TPauseCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace Mediora
