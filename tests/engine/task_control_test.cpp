// Control of a task that never converts: parse results and their texts,
// termination of tasks without outputs or never started, refused starts,
// stops and filter commands, and the thread rules of Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Mediora/Engine/FFmpeg.h"
#include "GuiPump.h"
#include "LibraryLog.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// The pointer exists only so that the registration runs during static initialization, before the
// tests start. googletest owns the environment from then on and deletes it, so nothing here may.
const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

using namespace std::chrono_literals;

// Counts terminations and remembers the thread that raised them.
struct TTerminations {
  std::atomic<int> Count{0};
  std::atomic<TThreadID> Thread{0};
  // The handler keeps a pointer to this object, so the object must still exist whenever the task
  // raises its termination.
  void Attach(TCustomFFmpeg& t)
  {
    t.SetOnTerminate(TNotifyEvent([this](TObject*) {
      // The thread is stored before the count goes up, so a reader that sees the new count also
      // sees the thread that belongs to it.
      Thread.store(GetCurrentThreadId());
      Count++;
    }));
  }
};

struct TParseCase {
  const char* CmdLine;
  int Result;
  const char* ErrMsg;
};

class ParseTest : public ::testing::TestWithParam<TParseCase> {};

TEST_P(ParseTest, ResultAndTexts)
{
  const TParseCase& tc = GetParam();
  TCustomFFmpeg t;
  EXPECT_EQ(t.ParseOptions(tc.CmdLine), tc.Result);
  EXPECT_EQ(t.LastErrMsg(), tc.ErrMsg);
  EXPECT_EQ(t.FCmdOptions, tc.CmdLine);
  EXPECT_NE(t.Fsch, nullptr) << "a parsed task has its scheduler, whatever the result";
}

// Rows are named by position: the command line without an output is Case2, and inserting a row
// before it renames it and those after it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(TParseCase{"", -1, "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt"},
                      TParseCase{"-y", -1, "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt"},
                      TParseCase{"-f lavfi -i testsrc=duration=1", -1, "At least one output file must be specified"},
                      // The input's line gives the reason, once.
                      TParseCase{"-i /no-such-folder/in.mkv out.mkv", AVERROR(ENOENT),
                                 "/no-such-folder/in.mkv: No such file or directory"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(TaskControl, ParsingTwiceIsRefusedWithTheAssertionText)
{
  TCustomFFmpeg t;
  t.ParseOptions("-y");
  EXPECT_EQ(t.ParseOptions("-y"), -1);
  // "-y" alone already gives -1 on a first parse, so only this text shows that the second call was
  // refused for being a repeat.
  EXPECT_NE(t.LastErrMsg().find("Assertion failure"), std::string::npos) << t.LastErrMsg();
}

TEST(TaskControl, StartWithoutOutputTerminatesInsideTheCall)
{
  TestSupport::TWatchdog dog(60s);
  TCustomFFmpeg t;
  TTerminations term;
  t.SetOnTerminate(TNotifyEvent([&](TObject*) {
    term.Thread.store(GetCurrentThreadId());
    term.Count++;
    // The handler may use the controls.
    t.Pause();
    // This runs on the thread that is still inside the termination, so a call that waited for the
    // termination to end would never return.
    t.Stop(true);
    // A start from inside the handler must not raise the event again; the count of 1 checked below
    // covers this call too.
    t.StartConvert(false);
  }));
  t.ParseOptions("-f lavfi -i testsrc=duration=1");
  t.StartConvert(true);
  EXPECT_EQ(term.Count.load(), 1);
  EXPECT_EQ(term.Thread.load(), GetCurrentThreadId());
  EXPECT_TRUE(t.Terminated());
  EXPECT_FALSE(t.Converting());
  EXPECT_FALSE(t.Finished());
  EXPECT_TRUE(t.FatalException());
  // The parse error is kept and becomes the fatal message when the start finds nothing to run.
  EXPECT_EQ(t.FatalMessage(), "At least one output file must be specified");
  EXPECT_EQ(t.Fsch, nullptr) << "the records are freed at once";

  t.StartConvert(false);
  t.StartConvert(true);
  EXPECT_EQ(term.Count.load(), 1) << "a task runs at most once";
}

TEST(TaskControl, StopAndDoTerminateOfAnUnstartedTaskTerminatesOnAThreadOnce)
{
  TestSupport::TWatchdog dog(60s);
  TCustomFFmpeg t;
  TTerminations term;
  term.Attach(t);
  t.ParseOptions("-f lavfi -i testsrc=duration=1 -f null -");
  // With true the call returns only after the handler has run on its other thread, which is why
  // the count can be read on the next line without waiting.
  t.StopAndDoTerminate(true);
  EXPECT_EQ(term.Count.load(), 1);
  EXPECT_NE(term.Thread.load(), GetCurrentThreadId());
  EXPECT_TRUE(t.Terminated());
  // The command line has an output and parsed properly, so ending the task early is not reported
  // as a failure.
  EXPECT_FALSE(t.FatalException());

  t.StopAndDoTerminate(true);
  t.StartConvert(false);
  EXPECT_EQ(term.Count.load(), 1);
  EXPECT_FALSE(t.Converting());
}

TEST(TaskControl, DestroyWaitsForATerminationThreadStillRunning)
{
  TestSupport::TWatchdog dog(60s);
  // Declared outside the block because the handler still writes to it while the task is being
  // destroyed.
  std::atomic<int> done{0};
  {
    auto t = std::make_unique<TCustomFFmpeg>();
    t->SetOnTerminate(TNotifyEvent([&done](TObject*) {
      // A handler that takes its time, still running when the task goes.
      std::this_thread::sleep_for(200ms);
      done++;
    }));
    // With false the handler may still be asleep when the block ends. The count of 1 right after
    // the block therefore shows that the destructor waited for it.
    t->StopAndDoTerminate(false);
  }
  EXPECT_EQ(done.load(), 1);
}

TEST(TaskControl, StopOfAParsedTaskThatNeverStartedReturnsAtOnce)
{
  TestSupport::TWatchdog dog(60s);
  TCustomFFmpeg t;
  t.Stop(true);   // not even parsed
  // A stop before parsing leaves no mark on the task, whereas the same call after parsing sets the
  // flag even though nothing runs.
  EXPECT_FALSE(t.FBroken.load());
  t.ParseOptions("-f lavfi -i testsrc=duration=1 -f null -");
  const auto start = std::chrono::steady_clock::now();
  t.Stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(t.FBroken.load());
}

TEST(TaskControl, ControlsBeforeTheStartDoNothing)
{
  TCustomFFmpeg t;
  t.ParseOptions("-f lavfi -i testsrc=duration=1 -f null -");
  t.Pause();
  t.Resume();
  t.Step();
  EXPECT_EQ(t.FStep.load(), -1);
  EXPECT_EQ(t.FTotalPauseTime.load(), 0);
  EXPECT_FALSE(t.Converting());
}

TEST(TaskControl, FilterCommandsBeforeTheStartAreRefused)
{
  TCustomFFmpeg t;
  // The line does contain a scale filter, so the refusals below come from the task not having
  // started, not from a missing target.
  t.ParseOptions("-f lavfi -i testsrc=duration=1 -vf scale=64:48 -f null -");
  EXPECT_FALSE(t.SendFilterCommand("scale", "w", "32", 0));
  EXPECT_EQ(t.LastErrMsg(), "Task is not initialized.");
  EXPECT_FALSE(t.QueueFilterCommand("scale", "w", "32", 1, 0.5));
  EXPECT_EQ(t.LastErrMsg(), "Task is not initialized.");
}

TEST(TaskControl, RateEmulationSwitchIsKeptAndIgnoredWhenUnchanged)
{
  TCustomFFmpeg t;
  t.ParseOptions("-f lavfi -i testsrc=duration=1 -f null -");
  t.Setrate_emu_on_the_fly(0);
  EXPECT_EQ(t.Frate_emu_on_the_fly.load(), 0);
  // The setter reduces its argument to a switch: 5 is stored as 1.
  t.Setrate_emu_on_the_fly(5);
  EXPECT_EQ(t.Frate_emu_on_the_fly.load(), 1);
  EXPECT_EQ(t.FTotalPauseTime.load(), 0) << "nothing was read yet: no position to resume from";
  t.Setrate_emu_on_the_fly(0);
  EXPECT_EQ(t.Frate_emu_on_the_fly.load(), 0);
}

TEST(TaskThreadScope, NestsAndRestores)
{
  // The tasks are never parsed or started; the scopes only need two distinct addresses to tell
  // apart.
  TCustomFFmpeg a, b;
  EXPECT_EQ(TTaskThreadScope::Current(), nullptr);
  {
    TTaskThreadScope sa(&a);
    EXPECT_EQ(TTaskThreadScope::Current(), &a);
    {
      TTaskThreadScope sb(&b);
      EXPECT_EQ(TTaskThreadScope::Current(), &b);
    }
    EXPECT_EQ(TTaskThreadScope::Current(), &a);
    // The current task is kept per thread: this thread starts while the scope of a is open and
    // still sees null, so a new thread has to open a scope of its own.
    std::thread([] { EXPECT_EQ(TTaskThreadScope::Current(), nullptr); }).join();
  }
  EXPECT_EQ(TTaskThreadScope::Current(), nullptr);
}

} // namespace
} // namespace Mediora
