// Tasks of the encoder that fail: an output filter that cannot be made, and
// each of the encoder's handlers raising an exception. The task ends as
// failed with its message, the outputs it had are finished, the encoder runs
// the next task, and nothing leaks (the suite runs under the leak checker).
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

enum class THandler { None, AudioInput, AudioOutput, VideoInput, VideoOutput, FrameInput, FrameOutput, Preview,
                      BeforeFindStreamInfo };

struct TRow {
  const char* Name;
  const char* Options;   // what the output gets besides the codecs
  THandler Handler;      // the handler that raises on its first call
};

void PrintTo(const TRow& r, std::ostream* os) { *os << r.Name; }

class EncoderFailure : public ::testing::TestWithParam<TRow> {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }

  std::string Text() const { return std::string("handler failure in ") + GetParam().Name; }

  // The row's handler, raising on its first call, and the hook it needs.
  void Arm(TQxEncoder& AEncoder, TEventOptions& AHooks)
  {
    const std::string text = Text();
    auto fail = [this, text] {
      if (Calls++ == 0) throw Exception(text);
    };
    auto audio =
        TEncAudioHookEvent([fail](TObject*, int, int64_t, AVFrame*, int, int, int, AVSampleFormat) { fail(); });
    auto video = TEncVideoHookEvent([fail](TObject*, PHookInfo) { fail(); });
    auto frame = TEncFrameHookEvent([fail](TObject*, PFrameHookInfo) { fail(); });
    switch (GetParam().Handler) {
      case THandler::None: break;
      case THandler::AudioInput: AHooks.AudioInputHook = true; AEncoder.SetOnAudioInputHook(audio); break;
      case THandler::AudioOutput: AHooks.AudioOutputHook = true; AEncoder.SetOnAudioOutputHook(audio); break;
      case THandler::VideoInput: AHooks.VideoInputHook = true; AEncoder.SetOnVideoInputHook(video); break;
      case THandler::VideoOutput: AHooks.VideoOutputHook = true; AEncoder.SetOnVideoOutputHook(video); break;
      case THandler::FrameInput: AHooks.FrameInputHook = true; AEncoder.SetOnFrameInputHook(frame); break;
      case THandler::FrameOutput: AHooks.FrameOutputHook = true; AEncoder.SetOnFrameOutputHook(frame); break;
      case THandler::Preview:
        AEncoder.SetPreviewInterval(10);
        AEncoder.SetPreviewBitmap(true);
        AEncoder.SetOnPreviewBitmap(TEncPreviewBitmapEvent([fail](TObject*, const TPreviewInfo&) { fail(); }));
        break;
      case THandler::BeforeFindStreamInfo:
        AEncoder.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([fail](TObject*, AVFormatContext*) { fail(); }));
        break;
    }
  }

  std::string Task(const std::string& AOptions, const std::string& AOut) const
  {
    return "-y -f lavfi -i testsrc=duration=1:rate=25:size=160x120 -f lavfi -i sine=duration=1 -c:v ffv1 -c:a flac " +
           AOptions + " \"" + AOut + "\"";
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(90), "encoder failure row"};
  std::atomic<int> Calls{0};
  std::mutex Lock;
  std::vector<TTerminateInfo> Terminations;
};

TEST_P(EncoderFailure, EndsWithItsMessageAndTheEncoderRunsTheNextTask)
{
  const TRow& row = GetParam();
  const std::string dir = MediaFixtures::TempDir(std::string("encoder_failure_") + row.Name);
  TQxEncoder encoder(nullptr);
  encoder.SetTriggerEventInMainThread(false);
  encoder.SetOnTerminate(TTerminateEvent([this](TObject*, const TTerminateInfo& AInfo) {
    std::lock_guard<std::mutex> l(Lock);
    Terminations.push_back(AInfo);
  }));
  TEventOptions hooks{};
  Arm(encoder, hooks);
  const int added = encoder.AddTask(Task(row.Options, dir + "/failed.mkv"), &hooks);
  if (row.Handler == THandler::BeforeFindStreamInfo) {
    // Raised while AddTask opens the inputs: no task, the handler's text.
    EXPECT_LT(added, 0);
    EXPECT_EQ(encoder.LastErrMsg(), Text());
  } else {
    ASSERT_EQ(added, 0) << encoder.LastErrMsg();
  }
  // The next task runs; the handler raised only once.
  const int next = encoder.AddTask(Task("", dir + "/next.mkv"), &hooks);
  ASSERT_GE(next, 0) << encoder.LastErrMsg();
  encoder.Start(0);

  std::lock_guard<std::mutex> l(Lock);
  std::vector<TTerminateInfo> tasks;
  for (const TTerminateInfo& t : Terminations)
    if (t.TaskIndex >= 0) tasks.push_back(t);
  ASSERT_EQ(tasks.size(), size_t(next + 1));
  if (added == 0) {
    EXPECT_TRUE(tasks[0].Exception);
    if (row.Handler == THandler::None) {
      EXPECT_FALSE(tasks[0].ExceptionMsg.empty());
    } else {
      // Stopped by the failure.
      EXPECT_FALSE(tasks[0].Finished);
      EXPECT_EQ(tasks[0].ExceptionMsg, Text());
      // Finished and readable, with both streams.
      EXPECT_EQ(MediaFixtures::Probe(dir + "/failed.mkv", "stream=codec_type"), "video\naudio\n");
    }
  }
  EXPECT_FALSE(tasks.back().Exception) << tasks.back().ExceptionMsg;
  EXPECT_TRUE(tasks.back().Finished);
  EXPECT_EQ(MediaFixtures::Probe(dir + "/next.mkv", "stream=codec_type"), "video\naudio\n");
  encoder.ClearTasks();
}

const TRow CRows[] = {
    {"NegativeDuration", "-t -1", THandler::None},
    {"NegativeSampleRate", "-ar -1", THandler::None},
    {"AudioInputHook", "", THandler::AudioInput},
    {"AudioOutputHook", "", THandler::AudioOutput},
    {"VideoInputHook", "", THandler::VideoInput},
    {"VideoOutputHook", "", THandler::VideoOutput},
    {"FrameInputHook", "", THandler::FrameInput},
    {"FrameOutputHook", "", THandler::FrameOutput},
    {"PreviewBitmap", "", THandler::Preview},
    {"BeforeFindStreamInfo", "", THandler::BeforeFindStreamInfo},
};

INSTANTIATE_TEST_SUITE_P(Rows, EncoderFailure, ::testing::ValuesIn(CRows),
                         [](const ::testing::TestParamInfo<TRow>& i) { return std::string(i.param.Name); });

// With no logger attached, a task that fails for a reason only the log
// gave still says it: the first error line its threads logged comes in
// front of the code's text, at AddTask (the parse) and at the end of a
// conversion.
TEST(EncoderFailureText, CarriesTheReasonTheLogGave)
{
  ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  TestSupport::TWatchdog watchdog{std::chrono::seconds(90), "failure text"};
  const std::string dir = MediaFixtures::TempDir("encoder_failure_text");
  TQxEncoder encoder(nullptr);
  encoder.SetTriggerEventInMainThread(false);
  std::mutex lock;
  std::vector<TTerminateInfo> ends;
  encoder.SetOnTerminate(TTerminateEvent([&](TObject*, const TTerminateInfo& AInfo) {
    std::lock_guard<std::mutex> l(lock);
    if (AInfo.TaskIndex >= 0) ends.push_back(AInfo);
  }));

  EXPECT_LT(encoder.AddTask("-y -f lavfi -i testsrc=duration=1 -vf nosuchfilter \"" + dir + "/parse.mkv\""),
            0);
  EXPECT_NE(encoder.LastErrMsg().find("No such filter: 'nosuchfilter'"), std::string::npos) << encoder.LastErrMsg();

  ASSERT_EQ(encoder.AddTask("-y -f lavfi -i sine=duration=1 -ar -1 \"" + dir + "/run.mka\""), 0)
      << encoder.LastErrMsg();
  encoder.Start(0);
  std::lock_guard<std::mutex> l(lock);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].Exception);
  EXPECT_NE(ends[0].ExceptionMsg.find("Error parsing sample rate: -1."), std::string::npos) << ends[0].ExceptionMsg;
  encoder.ClearTasks();
}

} // namespace
} // namespace Mediora
