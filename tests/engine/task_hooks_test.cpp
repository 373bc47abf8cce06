// The video hooks and post hooks of a task over hand-made pictures: the
// handler's changes written back, its refusals, a stopped hook, the bitmap
// post hook before the preview, the preview interval, and the preview
// window (under the test display): made on the first picture, closed by the
// user, and served while the GUI thread changes the hooks. Then every
// handler of a running task that raises, each by the same rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/QxPreviewer.h"
#include "GuiPump.h"
#include "LibraryLog.h"
#include "ProbeFixtures.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Watchdog.h"

// Last: its macros would clash with the pack's names.
#include <X11/Xlib.h>

namespace Mediora {
using namespace Mediora::Bound;
namespace {

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using namespace std::chrono_literals;

// A YUV 4:2:0 picture of one grey and the codec context that describes it.
class HookTest : public ::testing::Test {
protected:
  static constexpr int W = 64, H = 48;
  void SetUp() override
  {
    FFrame = av_frame_alloc();
    FFrame->format = AV_PIX_FMT_YUV420P;
    FFrame->width = W;
    FFrame->height = H;
    ASSERT_GE(av_frame_get_buffer(FFrame, 0), 0);
    Fill(180);
    FCtx = avcodec_alloc_context3(nullptr);
    FCtx->pix_fmt = AV_PIX_FMT_YUV420P;
    FCtx->width = W;
    FCtx->height = H;
  }
  void TearDown() override
  {
    av_frame_free(&FFrame);
    avcodec_free_context(&FCtx);
  }
  void Fill(uint8_t luma)
  {
    for (int y = 0; y < H; y++) std::memset(FFrame->data[0] + y * FFrame->linesize[0], luma, W);
    for (int p = 1; p < 3; p++)
      for (int y = 0; y < H / 2; y++) std::memset(FFrame->data[p] + y * FFrame->linesize[p], 128, W / 2);
  }
  uint8_t Luma(int x, int y) const { return FFrame->data[0][y * FFrame->linesize[0] + x]; }
  bool Hook(bool input = false)
  {
    bool converted = false;
    TFormatConverter* conv = input ? FTask.FInputVideoHook : FTask.FOutputVideoHook.Converter;
    FNumber++;
    FTask.DoVideoHook(input, conv, AsPicture(FFrame), FCtx, FNumber, FNumber * 40000, converted);
    return converted;
  }
  void PostHook(bool converted)
  {
    FNumber++;
    FTask.DoPostHooks(AsPicture(FFrame), FCtx, FNumber, FNumber * 40000, converted);
  }

  TCustomFFmpeg FTask;
  AVFrame* FFrame = nullptr;
  AVCodecContext* FCtx = nullptr;
  int FNumber = 0;
};

TEST_F(HookTest, PaintedBitmapIsWrittenBackOnBothSides)
{
  for (bool input : {true, false}) {
    Fill(180);
    int calls = 0;
    auto paint = TQxVideoHookEvent([&calls](TObject*, TBitmap* bmp, int, int64_t, bool&, bool&) {
      calls++;
      bmp->Canvas()->Brush.Color = clBlack;
      bmp->Canvas()->Brush.Style = TBrushStyle::bsSolid;
      bmp->Canvas()->FillRect(Rect(0, 0, bmp->Width(), bmp->Height()));
    });
    if (input) FTask.SetOnInputVideoHook(paint);
    else FTask.SetOnOutputVideoHook(paint);
    EXPECT_TRUE(Hook(input));
    EXPECT_EQ(calls, 1);
    for (int y = 0; y < H; y += 7)
      for (int x = 0; x < W; x += 5) ASSERT_LE(Luma(x, y), 17) << "input " << input << " at " << x << "," << y;
  }
}

TEST_F(HookTest, HandlerThatDeclinesOrFailsLeavesThePicture)
{
  struct TCase {
    const char* Name;
    bool Raise;
  };
  for (const TCase& tc : {TCase{"AUpdate false", false}, TCase{"exception", true}}) {
    Fill(180);
    FTask.SetOnOutputVideoHook(TQxVideoHookEvent([&tc](TObject*, TBitmap* bmp, int, int64_t, bool& update, bool&) {
      bmp->Canvas()->Brush.Color = clBlack;
      bmp->Canvas()->Brush.Style = TBrushStyle::bsSolid;
      bmp->Canvas()->FillRect(Rect(0, 0, bmp->Width(), bmp->Height()));
      if (tc.Raise) throw Exception("boom");
      update = false;
    }));
    Hook();
    EXPECT_EQ(Luma(10, 10), 180) << tc.Name;
    // A handler that raised is not called again, and its text is the task's.
    EXPECT_EQ(FTask.OnOutputVideoHook().Assigned(), !tc.Raise) << tc.Name;
    EXPECT_EQ(FTask.HandlerFailure(), tc.Raise ? "boom" : "") << tc.Name;
  }
}

TEST_F(HookTest, StopHookClearsTheHandlerForGood)
{
  int calls = 0;
  FTask.SetOnInputVideoHook(TQxVideoHookEvent([&calls](TObject*, TBitmap*, int, int64_t, bool&, bool& stop) {
    calls++;
    stop = true;
  }));
  Hook(true);
  Hook(true);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(FTask.OnInputVideoHook().Assigned());
}

TEST_F(HookTest, DecliningHandlerMakesThePostHookConvertAfresh)
{
  FTask.SetPostHooks(TPostHooks{TPostHook::phBitmap});
  FTask.SetOnOutputVideoHook(TQxVideoHookEvent([](TObject*, TBitmap*, int, int64_t, bool& update, bool&) {
    update = false;
  }));
  EXPECT_FALSE(Hook()) << "the bitmap may no longer show the picture";
}

TEST_F(HookTest, VideoHookBitsPixelSetsBothConverters)
{
  FTask.SetVideoHookBitsPixel(24);
  EXPECT_EQ(FTask.VideoHookBitsPixel(), 24);
  EXPECT_EQ(FTask.FInputVideoHook->BitsPixel(), 24);
  EXPECT_EQ(FTask.FOutputVideoHook.Converter->BitsPixel(), 24);
  int bits = 0;
  FTask.SetOnOutputVideoHook(TQxVideoHookEvent([&bits](TObject*, TBitmap* bmp, int, int64_t, bool&, bool&) {
    bits = bmp->BitsPerPixel();
  }));
  Hook();
  EXPECT_EQ(bits, 24);
}

TEST_F(HookTest, DepthChangedWhileAHookRunsAppliesToTheNextPicture)
{
  TestSupport::TWatchdog dog(30s);
  std::atomic<bool> changed{false};
  std::atomic<int> calls{0};
  std::vector<int> bits;   // written by the stage thread before it counts the call
  FTask.SetOnInputVideoHook(TQxVideoHookEvent([&](TObject*, TBitmap* bmp, int, int64_t, bool&, bool&) {
    bits.push_back(bmp->BitsPerPixel());
    // The first call stays in the hook until the GUI thread has changed the depth.
    if (++calls == 1) changed.wait(false);
  }));
  std::atomic<bool> stage_done{false};
  std::thread stage([&] {
    Hook(true);
    Hook(true);
    stage_done = true;
  });
  // The GUI thread changes the depth while the stage thread is inside the
  // hook, and keeps serving it.
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return calls.load() > 0; }, 10s));
  FTask.SetVideoHookBitsPixel(24);
  changed = true;
  changed.notify_all();
  EXPECT_EQ(FTask.VideoHookBitsPixel(), 24);
  // Served until the stage thread is out: the picture's update after the
  // second hook reads the bitmap on this thread.
  const bool done = TestSupport::PumpUntil([&] { return stage_done.load(); }, 10s);
  stage.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(bits, (std::vector<int>{32, 24}));
  EXPECT_EQ(FTask.FInputVideoHook->BitsPixel(), 24);
  EXPECT_EQ(FTask.FOutputVideoHook.Converter->BitsPixel(), 24);
}

TEST_F(HookTest, BitmapPostHookWinsOverThePreviewAndKeepsItsInterval)
{
  std::vector<int> frames;
  FTask.SetOnPreviewBitmap(TQxPreviewBitmapEvent([&frames](TObject*, TBitmap* bmp, int n, int64_t) {
    EXPECT_EQ(bmp->Width(), W);
    frames.push_back(n);
  }));
  FTask.SetPostHooks(TPostHooks{TPostHook::phBitmap, TPostHook::phPreview});
  FTask.FPreviewInterval.store(300000);
  PostHook(false);
  const int64_t last = FTask.FOutputVideoHook.preview_last_time;
  PostHook(false);
  EXPECT_EQ(FTask.FOutputVideoHook.preview_last_time, last) << "too soon: nothing done";
  // The interval is one of the clock: it has to pass.
  std::this_thread::sleep_for(350ms);
  PostHook(false);
  EXPECT_EQ(frames, (std::vector<int>{1, 3}));
  EXPECT_EQ(FTask.FOutputVideoHook.Previewer, nullptr) << "the window is not served while the bitmap hook is";
  EXPECT_EQ(FTask.PostHooks(), (TPostHooks{TPostHook::phBitmap, TPostHook::phPreview}));
}

bool HaveDisplay() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// Asks the window to close as a window manager does when the user clicks
// its close box.
void RequestClose(uintptr_t window)
{
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

TEST_F(HookTest, PreviewWindowClosedByTheUserEndsThePreview)
{
  if (!HaveDisplay()) GTEST_SKIP() << "no display";
  FTask.FPreviewInterval.store(0);
  FTask.SetPostHooks(TPostHooks{TPostHook::phPreview});
  PostHook(false);
  std::shared_ptr<TPreviewer> previewer = FTask.FOutputVideoHook.Previewer;
  ASSERT_NE(previewer, nullptr);
  EXPECT_TRUE(FTask.PostHooks().Contains(TPostHook::phPreview));

  // The window is the previewer's own: it is found on the display as the
  // shown top-level window of the picture's size.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  for (unsigned i = 0; i < n; i++) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.width == W && a.height == H && a.map_state == IsViewable)
      RequestClose(children[i]);
  }
  if (children) XFree(children);
  XCloseDisplay(d);

  ASSERT_TRUE(TestSupport::ServeOnceUntil([&] { return !FTask.PostHooks().Contains(TPostHook::phPreview); },
                                          [&] {
                                            // The window closes on the X server's time: looked at.
                                            PostHook(false);
                                            std::this_thread::sleep_for(20ms);
                                          },
                                          5s));
  EXPECT_EQ(FTask.FOutputVideoHook.Previewer, nullptr);
  EXPECT_TRUE(previewer->Closed());

  FTask.SetPostHooks(TPostHooks{TPostHook::phPreview});
  PostHook(false);
  ASSERT_NE(FTask.FOutputVideoHook.Previewer, nullptr) << "adding the hook again makes a new window";
  EXPECT_NE(FTask.FOutputVideoHook.Previewer, previewer);
}

TEST_F(HookTest, PreviewOnAStageThreadWhileTheGuiThreadChangesTheHooks)
{
  if (!HaveDisplay()) GTEST_SKIP() << "no display";
  TestSupport::TWatchdog dog(60s);
  FTask.FPreviewInterval.store(0);
  FTask.SetPostHooks(TPostHooks{TPostHook::phPreview});
  std::atomic<bool> done{false};
  std::thread stage([&] {
    for (int i = 0; i < 40; i++) FTask.DoPostHooks(AsPicture(FFrame), FCtx, i, i * 40000, false);
    done = true;
  });
  // The GUI thread keeps changing the hooks (taking the hook lock) while it
  // serves the paints the stage thread waits for.
  int toggles = 0;
  EXPECT_TRUE(TestSupport::PumpUntil(
      [&] {
        FTask.SetPostHooks(toggles++ % 2 ? TPostHooks{TPostHook::phPreview} : TPostHooks{});
        return done.load();
      },
      30s));
  stage.join();
}

// ---- A handler that raises -------------------------------------------------------------
//
// One rule for every handler a task raises: the handler's text is the task's
// message, the handler is not called again, the task stops and its outputs
// are finished and readable (and nothing leaks: the suite runs under the
// leak checker).

enum class THook { InputAudio, OutputAudio, InputVideo, OutputVideo, InputFrame, OutputFrame, Preview, Progress,
                   BeforeFindStreamInfo };

struct THookRow {
  const char* Name;
  THook Hook;
};

void PrintTo(const THookRow& r, std::ostream* os) { *os << r.Name; }

// Sets the row's handler on the task: it raises on its first call.
void ArmFailingHandler(TCustomFFmpeg& ATask, THook AHook, std::atomic<int>& ACalls, const std::string& AText)
{
  auto fail = [&ACalls, AText] {
    if (ACalls++ == 0) throw Exception(AText);
  };
  auto audio = TQxAudioHookEvent([fail](TObject*, int64_t, AVFrame*, int, int, int, AVSampleFormat) { fail(); });
  auto video = TQxVideoHookEvent([fail](TObject*, TBitmap*, int, int64_t, bool&, bool&) { fail(); });
  auto frame = TQxFrameHookEvent([fail](TObject*, PAVPicture, AVPixelFormat, int, int, int, int64_t) { fail(); });
  switch (AHook) {
    case THook::InputAudio: ATask.SetOnInputAudioHook(audio); break;
    case THook::OutputAudio: ATask.SetOnOutputAudioHook(audio); break;
    case THook::InputVideo: ATask.SetOnInputVideoHook(video); break;
    case THook::OutputVideo: ATask.SetOnOutputVideoHook(video); break;
    case THook::InputFrame: ATask.SetOnInputFrameHook(frame); break;
    case THook::OutputFrame: ATask.SetOnOutputFrameHook(frame); break;
    case THook::Preview:
      ATask.FPreviewInterval.store(0);
      ATask.SetPostHooks(TPostHooks{TPostHook::phBitmap});
      ATask.SetOnPreviewBitmap(TQxPreviewBitmapEvent([fail](TObject*, TBitmap*, int, int64_t) { fail(); }));
      break;
    case THook::Progress:
      ATask.SetOnProgress(
          TQxProgressEvent([fail](TObject*, int, int, int, float, float, int64_t, int64_t, int64_t) { fail(); }));
      break;
    case THook::BeforeFindStreamInfo:
      ATask.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([fail](TObject*, AVFormatContext*) { fail(); }));
      break;
  }
}

class HandlerFailure : public ::testing::TestWithParam<THookRow> {};

TEST_P(HandlerFailure, TextIsTheTasksMessageAndTheOutputsAreFinished)
{
  TestSupport::TWatchdog dog(60s);
  const THookRow& row = GetParam();
  const std::string out = MediaFixtures::TempDir(std::string("handler_failure_") + row.Name) + "/out.mkv";
  const std::string text = std::string("handler failure in ") + row.Name;
  std::atomic<int> calls{0};
  TCustomFFmpeg task;
  ArmFailingHandler(task, row.Hook, calls, text);
  const int ret = task.ParseOptions("-y -f lavfi -i testsrc=duration=2:rate=25:size=160x120 -f lavfi -i "
                                    "sine=duration=2 -c:v ffv1 -c:a flac -stats_period 0.05 \"" + out + "\"");
  if (row.Hook == THook::BeforeFindStreamInfo) {
    // Raised while the inputs open: the task is not made.
    EXPECT_LT(ret, 0);
    EXPECT_EQ(task.LastErrMsg(), text);
    EXPECT_EQ(calls.load(), 1);
    return;
  }
  ASSERT_GE(ret, 0) << task.LastErrMsg();
  task.StartConvert(false);
  EXPECT_TRUE(task.Terminated());
  EXPECT_FALSE(task.Finished());
  EXPECT_TRUE(task.FatalException());
  EXPECT_EQ(task.FatalMessage(), text);
  // The progress handler also sees the last report.
  if (row.Hook != THook::Progress) {
    EXPECT_EQ(calls.load(), 1) << "called again after it raised";
  }
  EXPECT_EQ(MediaFixtures::Probe(out, "stream=codec_type"), "video\naudio\n");
}

const THookRow CHookRows[] = {
    {"InputAudioHook", THook::InputAudio},   {"OutputAudioHook", THook::OutputAudio},
    {"InputVideoHook", THook::InputVideo},   {"OutputVideoHook", THook::OutputVideo},
    {"InputFrameHook", THook::InputFrame},   {"OutputFrameHook", THook::OutputFrame},
    {"PreviewBitmap", THook::Preview},       {"Progress", THook::Progress},
    {"BeforeFindStreamInfo", THook::BeforeFindStreamInfo},
};

INSTANTIATE_TEST_SUITE_P(EveryHandler, HandlerFailure, ::testing::ValuesIn(CHookRows),
                         [](const ::testing::TestParamInfo<THookRow>& i) { return std::string(i.param.Name); });

} // namespace
} // namespace Mediora
