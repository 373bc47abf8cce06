// The player drawing into windows of the application under a real X server:
// the picture's colour in the host window, bars for the aspect settings,
// what the window shows after Stop, moving to another host window while
// playing, following the host's resizes, transparent pictures over their
// background, and a window of the player's own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "HostWindowSupport.h"

extern "C" const char* __lsan_default_suppressions()
{
  static const std::string s = Mediora::PlayerTest::HostWindowLeakSuppressions();
  return s.c_str();
}

using namespace Mediora;
using namespace Mediora::PlayerTest;

namespace {

::testing::Environment* const GEnv = ::testing::AddGlobalTestEnvironment(new TPlayerLibrariesEnvironment);
const bool GGLKept = (KeepGLDriverLoaded(), true);

const TRGB CRed{255, 0, 0};
const TRGB CBack{32, 64, 128};

class VideoHostWindowTest : public THostWindowTest {
protected:
  void SetUp() override
  {
    THostWindowTest::SetUp();
    if (IsSkipped()) return;
    Player->SetBackColor(ColorRef(CBack));
    Events.Attach(*Player);
  }

  // Seconds of a solid colour, 320x240 at 25 fps.
  static std::string Solid(const std::string& AColor, int ASeconds = 10)
  {
    std::string d = std::to_string(ASeconds);
    return MediaFixtures::Make("video_solid_" + AColor + "_" + d + "s.mp4",
                               {"-f", "lavfi", "-i", "color=c=" + AColor + ":size=320x240:rate=25:duration=" + d,
                                "-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"});
  }

  // Waits until the pixel of AWindow has the colour.
  bool WaitForColor(const THostWindow& AWindow, int X, int Y, const TRGB& AColor,
                    std::chrono::milliseconds ALimit = 15s)
  {
    return WaitUntil([&] { return Near(AWindow.Pixel(X, Y), AColor); }, ALimit);
  }

  bool OpenInto(const std::string& AFile, HWND AHost, const std::string& AOptions = "-an")
  {
    bool ok = Player->Open(AFile, AHost, AOptions);
    EXPECT_TRUE(ok) << Player->LastErrMsg();
    return ok;
  }

  TEventRecorder Events;
  // Written by render handlers: a member, so that it outlives the player,
  // which TearDown frees after the test's own locals are gone.
  std::atomic<TThreadID> RenderThread{0};
  std::atomic<int> Renders{0};
};

TEST_F(VideoHostWindowTest, PictureFillsTheHostWindow)
{
  THostWindow& host = Host(320, 240);
  Player->SetOnVideoRender(TNotifyEvent([this](TObject*) { RenderThread = GetCurrentThreadId(); }));
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  EXPECT_TRUE(WaitForColor(host, 160, 120, CRed)) << host.Pixel(160, 120);
  EXPECT_TRUE(Near(host.Pixel(2, 2), CRed)) << host.Pixel(2, 2);
  EXPECT_FALSE(Player->RenderDriver().empty());
  EXPECT_EQ(Player->ScreenHandle(), host.Handle());
  // The render event comes from the play thread, not from this one.
  EXPECT_NE(RenderThread.load(), 0u);
  EXPECT_NE(RenderThread.load(), GetCurrentThreadId());

  // The snapshot is the picture on screen.
  TBitmap* bitmap = nullptr;
  int64_t pts = AV_NOPTS_VALUE;
  ASSERT_TRUE(Player->CurrentFrame(bitmap, pts));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width(), 320);
  EXPECT_EQ(bitmap->Height(), 240);
  TColor c = bitmap->GetPixel(160, 120);   // $00BBGGRR
  EXPECT_TRUE(Near({int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)}, CRed));
  EXPECT_GE(pts, 0);
}

struct TAspectCase {
  const char* name;
  int host_w, host_h;
  double aspect_ratio;
  // A point inside the picture and one in a bar.
  int in_x, in_y, bar_x, bar_y;
};

void PrintTo(const TAspectCase& c, std::ostream* os) { *os << c.name; }

class VideoAspectTest : public VideoHostWindowTest, public ::testing::WithParamInterface<TAspectCase> {};

TEST_P(VideoAspectTest, BarsShowTheBackground)
{
  const TAspectCase& c = GetParam();
  THostWindow& host = Host(c.host_w, c.host_h);
  Player->SetAspectRatio(c.aspect_ratio);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  EXPECT_TRUE(WaitForColor(host, c.in_x, c.in_y, CRed)) << host.Pixel(c.in_x, c.in_y);
  if (c.bar_x >= 0) {
    EXPECT_TRUE(Near(host.Pixel(c.bar_x, c.bar_y), CBack)) << host.Pixel(c.bar_x, c.bar_y);
  }
}

const TAspectCase CAspectCases[] = {
    // A 4:3 picture.
    {"own_aspect_in_a_wide_window_has_side_bars", 480, 240, 0, 240, 120, 40, 120},
    {"forced_16_9_has_bars_above_and_below", 320, 240, 1.7777, 160, 120, 160, 10},
    {"window_aspect_stretches_without_bars", 480, 240, -1, 10, 120, -1, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, VideoAspectTest, ::testing::ValuesIn(CAspectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoHostWindowTest, DisplayRectangleMapsBackToPicturePixels)
{
  THostWindow& host = Host(640, 240);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  ASSERT_TRUE(WaitForColor(host, 320, 120, CRed));
  // The 4:3 picture stands 320 wide in the middle of the 640 wide window.
  TRect r = Player->DisplayToActualRect(Rect(0, 0, 640, 240));
  EXPECT_EQ(r.Left, 0);
  EXPECT_EQ(r.Top, 0);
  EXPECT_EQ(r.Right, 320);
  EXPECT_EQ(r.Bottom, 240);
  r = Player->DisplayToActualRect(Rect(400, 180, 240, 60));   // given the wrong way round
  EXPECT_EQ(r.Left, 80);
  EXPECT_EQ(r.Top, 60);
  EXPECT_EQ(r.Right, 240);
  EXPECT_EQ(r.Bottom, 180);
}

struct TClearCase {
  int clear_screen_after_stop;
  bool picture_stays;
};

class VideoClearAfterStopTest : public VideoHostWindowTest, public ::testing::WithParamInterface<TClearCase> {};

TEST_P(VideoClearAfterStopTest, ScreenAfterStop)
{
  THostWindow& host = Host(320, 240);
  Player->SetClearScreenAfterStop(GetParam().clear_screen_after_stop);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  ASSERT_TRUE(WaitForColor(host, 160, 120, CRed));
  Player->Stop(true);
  EXPECT_EQ(Player->ScreenHandle(), 0u);
  EXPECT_TRUE(Near(host.Pixel(160, 120), GetParam().picture_stays ? CRed : CBack)) << host.Pixel(160, 120);
}

INSTANTIATE_TEST_SUITE_P(Values, VideoClearAfterStopTest,
                         ::testing::Values(TClearCase{1, false}, TClearCase{0, true}, TClearCase{-1, false}),
                         [](const auto& info) {
                           int v = info.param.clear_screen_after_stop;
                           return v < 0 ? std::string("minus1") : std::to_string(v);
                         });

TEST_F(VideoHostWindowTest, ANewOpenKeepsThePictureUntilItDraws)
{
  // Below 0 the window is not cleared while another open is under way:
  // an open that fails leaves the last picture in place.
  THostWindow& host = Host(320, 240);
  Player->SetClearScreenAfterStop(-1);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  ASSERT_TRUE(WaitForColor(host, 160, 120, CRed));
  EXPECT_FALSE(Player->Open(MediaFixtures::MediaDir() + "/no-such-file.mp4", host.Handle(), "-an"));
  EXPECT_TRUE(Near(host.Pixel(160, 120), CRed)) << host.Pixel(160, 120);
}

TEST_F(VideoHostWindowTest, MovesToAnotherHostWhilePlaying)
{
  THostWindow& first = Host(320, 240);
  THostWindow& second = Host(200, 150);
  ASSERT_TRUE(OpenInto(Solid("red"), first.Handle()));
  ASSERT_TRUE(WaitForColor(first, 160, 120, CRed));
  Player->SetScreenHandle(second.Handle());
  EXPECT_EQ(Player->ScreenHandle(), second.Handle());
  EXPECT_TRUE(WaitForColor(second, 100, 75, CRed)) << second.Pixel(100, 75);
  EXPECT_TRUE(Near(second.Pixel(2, 2), CRed)) << second.Pixel(2, 2);
  // Still playing, and back again.
  EXPECT_EQ(Player->PlayState(), TPlayState::psPlay);
  Player->SetScreenHandle(first.Handle());
  EXPECT_TRUE(WaitForColor(first, 160, 120, CRed)) << first.Pixel(160, 120) << " " << Player->LastErrMsg();
}

TEST_F(VideoHostWindowTest, FollowsTheHostsResize)
{
  THostWindow& host = Host(320, 240);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  ASSERT_TRUE(WaitForColor(host, 160, 120, CRed));
  host.Resize(640, 480);
  EXPECT_TRUE(WaitForColor(host, 630, 470, CRed)) << host.Pixel(630, 470);
  EXPECT_EQ(Player->ScreenWidth(), 640);
  EXPECT_EQ(Player->ScreenHeight(), 480);
  // Telling SDL the size leaves the application's window resizable.
  EXPECT_FALSE(host.HasSizeHints());
  host.Resize(200, 300);
  // A 4:3 picture in a tall window: bars above and below.
  EXPECT_TRUE(WaitForColor(host, 100, 150, CRed));
  EXPECT_TRUE(WaitUntil([&] { return Near(host.Pixel(100, 10), CBack); }, 5s)) << host.Pixel(100, 10);
}

TEST_F(VideoHostWindowTest, PausedPictureFollowsTheResize)
{
  THostWindow& host = Host(320, 240);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  ASSERT_TRUE(WaitForColor(host, 160, 120, CRed));
  Player->Pause();
  host.Resize(480, 360);
  EXPECT_TRUE(WaitForColor(host, 470, 350, CRed)) << host.Pixel(470, 350);
}

struct TBackgroundCase {
  const char* name;
  const char* option;   // "-video_bg ..." or empty
  // What the fully transparent red picture shows at two points 64 pixels
  // apart (two tiles of the checkerboard).
  TRGB at_a, at_b;
};

void PrintTo(const TBackgroundCase& c, std::ostream* os) { *os << c.name; }

class VideoBackgroundTest : public VideoHostWindowTest, public ::testing::WithParamInterface<TBackgroundCase> {};

TEST_P(VideoBackgroundTest, TransparentPictureShowsItsBackground)
{
  const TBackgroundCase& c = GetParam();
  const std::string file = MediaFixtures::Make(
      "video_transparent_red.mkv", {"-f", "lavfi", "-i", "color=c=red@0.0:size=256x256:rate=25:duration=10,format=rgba",
                                    "-c:v", "png", "-pix_fmt", "rgba"});
  THostWindow& host = Host(256, 256);
  ASSERT_TRUE(OpenInto(file, host.Handle(), std::string("-an ") + c.option));
  // The first blended draw may take a software GL driver a while to set up
  // on a loaded machine: the usual wait.
  EXPECT_TRUE(WaitForColor(host, 32, 32, c.at_a)) << host.Pixel(32, 32);
  EXPECT_TRUE(Near(host.Pixel(96, 32), c.at_b, 2)) << host.Pixel(96, 32);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VideoBackgroundTest,
    ::testing::Values(TBackgroundCase{"tiles", "", {237, 237, 237}, {222, 222, 222}},
                      TBackgroundCase{"colour", "-video_bg blue", {0, 0, 255}, {0, 0, 255}},
                      // No background: the picture is drawn without blending,
                      // its colour shows as it is stored.
                      TBackgroundCase{"none", "-video_bg none", {255, 0, 0}, {255, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// SDL makes (and, for a GL renderer, remakes) the window while the SDL
// event thread pumps: the window must come out shown, with the picture.
TEST_F(VideoHostWindowTest, WindowOfItsOwn)
{
  Player->SetWindowTitle("player window");
  ASSERT_TRUE(OpenInto(Solid("red"), 0));
  ASSERT_TRUE(WaitUntil([&] { return Player->ScreenHandle() != 0; }));
  Window own = static_cast<Window>(Player->ScreenHandle());
  // Under a UTF-8 locale the title is a UTF8_STRING, which XFetchName
  // does not read.
  XTextProperty name{};
  ASSERT_TRUE(XGetWMName(Dpy, own, &name)) << Player->LastErrMsg() << " state " << int(Player->PlayState());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.value), name.nitems), "player window");
  XFree(name.value);
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(Dpy, own, &a)) << [&] {
    std::string t = Player->LastErrMsg() + " states:";
    for (TPlayState st : Events.StateList()) t += " " + std::to_string(int(st));
    return t + " handle " + std::to_string(Player->ScreenHandle()) + " was " + std::to_string(own);
  }();
  // The picture's own size: nothing forced it.
  EXPECT_EQ(a.width, 320);
  EXPECT_EQ(a.height, 240);
  EXPECT_EQ(a.map_state, IsViewable);
  KeepOwnContent(Dpy, own);
  EXPECT_TRUE(WaitUntil([&] { return Near(PixelOf(Dpy, own, 160, 120), CRed); }, 15s)) << PixelOf(Dpy, own, 160, 120);
  Player->Stop(true);
  EXPECT_EQ(Player->ScreenHandle(), 0u);
  EXPECT_EQ(Player->ScreenWindow(), nullptr);
}

// An application may destroy its panel before it stops the player: a
// window that is gone gets no more drawing (a renderer's present into it
// can take seconds), so the stop that follows is as quick as ever, and a
// new window given afterwards shows the picture.
TEST_F(VideoHostWindowTest, NoDrawingIntoAHostWindowThatIsGone)
{
  Player->SetOnVideoRender(TNotifyEvent([this](TObject*) { ++Renders; }));
  THostWindow& host = Host(320, 240);
  ASSERT_TRUE(OpenInto(Solid("red"), host.Handle()));
  ASSERT_TRUE(WaitForColor(host, 160, 120, CRed));
  Hosts.clear();
  // One picture may be on its way when the window goes.
  const int before = Renders.load();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(Renders.load(), before + 1);
  EXPECT_EQ(Player->PlayState(), TPlayState::psPlay);
  // Given a window again, it draws there.
  THostWindow& next = Host(200, 150);
  Player->SetScreenHandle(next.Handle());
  EXPECT_TRUE(WaitForColor(next, 100, 75, CRed)) << next.Pixel(100, 75) << " " << Player->LastErrMsg();
  Player->Stop(true);
}

} // namespace
