// Decimals in command lines and filter chains under an application's locale
// with a decimal comma (scripts/run-tests makes one; the suites' main takes
// it from the environment): the libraries read them as the "C" locale does,
// and the application's thread keeps its own locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Components/QxDecode.h"
#include "Mediora/Components/QxEncode.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// The separator is looked up afresh at each call, so one helper serves both to decide whether the
// tests can run and to notice a locale changed in between.
std::string DecimalPoint() { return std::localeconv()->decimal_point; }

class CommaLocale : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }
  void SetUp() override
  {
    // Under a decimal point a wrong reading could not show, so the tests are skipped there rather
    // than passed.
    if (DecimalPoint() != ",")
      GTEST_SKIP() << "needs a locale with a decimal comma (LC_ALL=de_DE.UTF-8, as scripts/run-tests sets)";
  }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(120), "comma locale test"};
};

TEST_F(CommaLocale, TasksReadDecimalsAsTheReferenceToolDoes)
{
  const std::string out = std::string(MEDIORA_MEDIA_DIR) + "/comma-locale.mkv";
  // Each case drops one of the two inputs with -vn or -an, so stream 0 of the output is the one
  // that the options act on.
  const std::string input =
      "-y -f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -f lavfi -i sine=duration=0.4 -threads 1 ";
  // The values show a number cut at its point: 12.5 must give 25/2 and not 12, 1.5 must give 3:2,
  // and iw*0.5 turns 160 into 80, with -2 keeping the shape at an even height of 60. The -q:v and
  // -b:v rows only show that the task runs.
  struct Case {
    const char* Options;
    const char* Entries;   // ffprobe's stream entries of the output
    const char* Expected;
  } cases[] = {
      {"-af volume=0.5 -vn -c:a pcm_s16le", "stream=codec_name", "pcm_s16le"},
      {"-vf scale=iw*0.5:-2 -an -c:v mpeg4", "stream=width,height", "80,60"},
      {"-r 12.5 -an -c:v mpeg4", "stream=avg_frame_rate", "25/2"},
      {"-q:v 2.5 -an -c:v mpeg4", "stream=codec_name", "mpeg4"},
      {"-b:v 1.5M -an -c:v mpeg4", "stream=codec_name", "mpeg4"},
      {"-aspect 1.5 -an -c:v mpeg4", "stream=display_aspect_ratio", "3:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Options);
    TQxEncoder enc(nullptr);
    ASSERT_EQ(enc.AddTask(input + c.Options + " \"" + out + "\""), 0) << enc.LastErrMsg();
    // Looked at between AddTask and Start, so a change made while the command line is parsed is
    // caught on its own.
    EXPECT_EQ(DecimalPoint(), ",") << "the call changed the application's locale";
    // Starts as failed, so a run that never reports the task's end does not pass.
    bool failed = true;
    std::string message;
    enc.SetOnTerminate([&](TObject*, const TTerminateInfo& AInfo) {
      // A report with a negative index is not the task's own and must not overwrite its result.
      if (AInfo.TaskIndex < 0) return;
      failed = !AInfo.Finished || AInfo.Exception;
      message = AInfo.ExceptionMsg;
    });
    enc.Start(0);
    EXPECT_FALSE(failed) << message;
    EXPECT_EQ(MediaFixtures::Probe(out, c.Entries, {"-select_streams", "0"}), std::string(c.Expected) + "\n");
  }
}

TEST_F(CommaLocale, TheDecodersFilterChainReadsDecimals)
{
  TQxDecoder dec(nullptr);
  dec.SetTriggerEventInMainThread(false);
  ASSERT_TRUE(dec.LoadFile(MediaFixtures::TestVideo())) << dec.LastErrMsg();
  dec.SetVideoFilters("scale=iw*0.5:-2,eq=brightness=0.05");
  ASSERT_TRUE(dec.Decode(-1));
  // A chain that was dropped would leave the stored size, so the halved size also shows that the
  // whole chain, eq included, was built.
  EXPECT_EQ(dec.FrameInfo().Width, 160);
  EXPECT_EQ(dec.FrameInfo().Height, 120);
  EXPECT_EQ(DecimalPoint(), ",");
}

} // namespace
} // namespace Mediora
