// Handlers of the encoder that raise, with every kind of exception (the
// pack's, a standard one, and one of no exception class at all), in the
// three ways of running tasks: the encoder's end still comes once, the
// encoder can be cleared and destroyed, and a raising progress handler is
// not called again for its task. And Start from inside the handler that
// AddTask raises is refused like any call while the encoder is working.
#include "Mediora/Components/QxEncode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "GuiPump.h"
#include "Mediora/Components/QxFrameOutput.h"
#include "Mediora/Components/QxMemoryAccess.h"
#include "Mediora/Components/QxWaveOutput.h"
#include "Mediora/Runtime/QxObjectRegistry.h"
#include "MediaFixtures.h"
#include "ProbeFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Watchdog.h"

namespace Mediora {
namespace {

// Runs real encodings whose handlers throw, and checks that the failure stays where it belongs.
// The parameterised rows cross the way of running, the kind of exception and the raising handler;
// each encodes two tasks, records their ends under a lock and waits for the final end before
// judging them. The later tests raise from inside AddTask, from an output adapter's close and from
// the callbacks of an input served from memory, and look at AddTask's result, the error text or
// the finished file. Raise is the common source of the exceptions, so the expected text depends
// only on the kind.
enum class TMode { Sequential, ThreadsGui, ThreadsWorker };
enum class TKind { Pack, Standard, NoClass };
enum class TWhere { TaskTerminate, FinalTerminate, Progress };

struct TRow {
  TMode Mode;
  TKind Kind;
  TWhere Where;
};

// The enumerators' values index the three arrays, so each array must keep the order of its enum. A
// row of Progress, ThreadsGui and NoClass gives "Progress_ThreadsGui_NoClass", which serves both
// as the test's name and in its directory's.
std::string RowName(const TRow& r)
{
  const char* modes[] = {"Sequential", "ThreadsGui", "ThreadsWorker"};
  const char* kinds[] = {"Pack", "Standard", "NoClass"};
  const char* wheres[] = {"TaskTerminate", "FinalTerminate", "Progress"};
  return std::string(wheres[static_cast<int>(r.Where)]) + "_" + modes[static_cast<int>(r.Mode)] + "_" +
         kinds[static_cast<int>(r.Kind)];
}

// Both exception classes carry the same text, so the checks need not tell them apart; the int
// carries none and can be caught only by a handler for int or for everything.
[[noreturn]] void Raise(TKind AKind)
{
  switch (AKind) {
    case TKind::Pack: throw Exception("raised by the handler");
    case TKind::Standard: throw std::runtime_error("raised by the handler");
    case TKind::NoClass: throw 42;
  }
  // Reached only with a value outside the enum: returning from a [[noreturn]] function would be
  // undefined behaviour.
  throw 0;
}

std::string Task(const std::string& AOut)
{
  // Reading at the clip's own rate (-re) stretches the task to about half a second, which leaves
  // room for progress events at a 20 ms interval.
  return "-y -re -f lavfi -i testsrc=size=160x120:rate=25:duration=0.5 -c:v mpeg4 \"" + AOut + "\"";
}

class EncoderHandlerException : public ::testing::TestWithParam<TRow> {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }

  TestSupport::TWatchdog watchdog{std::chrono::seconds(90), "encoder handler exception row"};
  std::mutex Lock;
  std::vector<TTerminateInfo> Ends;
  // The counters and the flag are atomic because with ThreadsWorker the handlers run on the tasks'
  // threads while the test thread polls.
  std::atomic<int> Finals{0};
  std::atomic<int> ProgressAfterRaise{0};
  std::atomic<bool> ProgressRaised{false};
};

TEST_P(EncoderHandlerException, TheEncoderStillEndsAndTheHandlerIsNotCalledAgain)
{
  const TRow row = GetParam();
  const std::string dir = MediaFixtures::TempDir("handler_exception_" + RowName(row));
  auto* e = new TQxEncoder(nullptr);
  // Sequential and ThreadsGui both deliver on the main thread; they differ in the argument of
  // Start below.
  e->SetTriggerEventInMainThread(row.Mode != TMode::ThreadsWorker);
  e->SetProgressInterval(20);
  e->SetOnTerminate(TTerminateEvent([this, row](TObject*, const TTerminateInfo& AInfo) {
    {
      // The end is recorded before anything is thrown, and the inner block lets go of the lock
      // before the handler raises.
      std::lock_guard<std::mutex> l(Lock);
      Ends.push_back(AInfo);
    }
    // Counting in a destructor works on a normal return and during unwinding alike, so Finals
    // rises only as the final handler is left, even when it throws. For a task's end the pointer
    // is null and nothing is counted.
    struct TCountOut {
      std::atomic<int>* N;
      ~TCountOut()
      {
        if (N) ++*N;
      }
    } countOut{AInfo.TaskIndex == -1 ? &Finals : nullptr};
    if ((row.Where == TWhere::TaskTerminate && AInfo.TaskIndex >= 0) ||
        (row.Where == TWhere::FinalTerminate && AInfo.TaskIndex == -1))
      Raise(row.Kind);
  }));
  e->SetOnProgress(TEncProgressEvent([this, row](TObject*, PProgressInfo AInfo) {
    if (AInfo->TaskIndex != 0) return;
    // The order of these tests matters: the first call for task 0 finds the flag false, sets it
    // and raises; a second call would find it true and be counted, without raising again.
    if (ProgressRaised) ++ProgressAfterRaise;
    if (row.Where != TWhere::Progress || ProgressRaised) return;
    // Set before raising, since nothing after Raise runs.
    ProgressRaised = true;
    Raise(row.Kind);
  }));
  ASSERT_EQ(e->AddTask(Task(dir + "/0.mp4")), 0) << e->LastErrMsg();
  ASSERT_EQ(e->AddTask(Task(dir + "/1.mp4")), 1) << e->LastErrMsg();
  e->Start(row.Mode == TMode::Sequential ? 0 : 1);
  ASSERT_TRUE(TestSupport::PumpUntil([&] { return Finals > 0; }, std::chrono::seconds(60))) << "no final OnTerminate";
  // Finals rises while the handler is still being left, so the encoder may not yet report itself
  // terminated; this second wait covers the gap.
  EXPECT_TRUE(TestSupport::PumpUntil([&] { return e->Terminated(); }));
  {
    std::lock_guard<std::mutex> l(Lock);
    // Two tasks and the final end make three; a repeated end would make four.
    ASSERT_EQ(Ends.size(), 3u);
    EXPECT_EQ(Ends.back().TaskIndex, -1);
    // The tasks may end in either order, so each end is judged by its TaskIndex and not by its
    // place. In a Progress row task 0 must fail while task 1 still finishes.
    for (int i = 0; i < 2; ++i) {
      const TTerminateInfo& end = Ends[i];
      if (row.Where == TWhere::Progress && end.TaskIndex == 0) {
        EXPECT_TRUE(end.Exception);
        EXPECT_FALSE(end.Finished);
      } else {
        // A raising OnTerminate comes after its task's end: that end stands.
        EXPECT_TRUE(end.Finished) << end.TaskIndex;
        EXPECT_FALSE(end.Exception) << end.ExceptionMsg;
      }
    }
  }
  if (row.Where == TWhere::Progress) {
    // Without this, a progress handler that never came would leave the count at 0 and pass the
    // next check.
    EXPECT_TRUE(ProgressRaised);
    EXPECT_EQ(ProgressAfterRaise.load(), 0) << "OnProgress was called again for the task it failed";
  }
  e->ClearTasks();
  delete e;
}

std::vector<TRow> Rows()
{
  // Three places, three modes and three kinds give 27 rows.
  std::vector<TRow> rows;
  for (TWhere w : {TWhere::TaskTerminate, TWhere::FinalTerminate, TWhere::Progress})
    for (TMode m : {TMode::Sequential, TMode::ThreadsGui, TMode::ThreadsWorker})
      for (TKind k : {TKind::Pack, TKind::Standard, TKind::NoClass}) rows.push_back({m, k, w});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryKindEveryMode, EncoderHandlerException, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TRow>& i) { return RowName(i.param); });

// The handler that AddTask raises while the new task opens its input: Start
// is refused there like while working, and the task joins the list and
// runs; a raising handler makes AddTask fail with -1 and the handler's text.
class EncoderFindStreamInfo : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_TRUE(QxLoader->Load(CEncoderLibraries)) << QxLoader->LastErrMsg();
  }
  TestSupport::TWatchdog watchdog{std::chrono::seconds(90), "before-find-stream-info"};
};

TEST_F(EncoderFindStreamInfo, StartInsideIsRefusedAndTheTaskRuns)
{
  const std::string dir = MediaFixtures::TempDir("find_stream_info_start");
  // 0 runs the task inside Start, 1 on a thread of its own.
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    TQxEncoder e(nullptr);
    e.SetTriggerEventInMainThread(true);
    std::atomic<int> finals{0}, ends{0};
    std::string refused;
    e.SetOnTerminate(TTerminateEvent([&](TObject*, const TTerminateInfo& AInfo) {
      // Only finished tasks are counted in ends, so a failed one leaves it at 0 and is caught
      // below.
      if (AInfo.TaskIndex == -1)
        ++finals;
      else if (AInfo.Finished)
        ++ends;
    }));
    e.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([&](TObject*, AVFormatContext*) {
      // The refusal is caught here so that the handler returns normally; let out, it would fail
      // AddTask, as the next test shows.
      try {
        e.Start(threads);
      } catch (const Exception& ex) {
        refused = ex.Message;
      }
    }));
    const std::string out = dir + "/" + std::to_string(threads) + ".mp4";
    ASSERT_EQ(e.AddTask(Task(out)), 0) << e.LastErrMsg();
    EXPECT_EQ(refused, "Cannot StartTask while working.");
    // The working state that refused the call lasts no longer than AddTask.
    EXPECT_FALSE(e.Working());
    // With the event emptied, the Start below is the only one left.
    e.SetOnBeforeFindStreamInfo({});
    e.Start(threads);
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return finals > 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(ends.load(), 1);
    // Half a second at 25 frames a second is 12.5, which testsrc rounds up to 13: frames 0 to 12,
    // the last at 0.48 s.
    EXPECT_EQ(std::atoi(MediaFixtures::Probe(out, "stream=nb_read_frames", {"-count_frames"}).c_str()), 13);
    e.ClearTasks();
  }
}

TEST_F(EncoderFindStreamInfo, ARaisingHandlerFailsAddTaskWithMinusOne)
{
  const std::string dir = MediaFixtures::TempDir("find_stream_info_raise");
  for (TKind kind : {TKind::Pack, TKind::Standard, TKind::NoClass}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TQxEncoder e(nullptr);
    e.SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent([kind](TObject*, AVFormatContext*) { Raise(kind); }));
    EXPECT_EQ(e.AddTask(Task(dir + "/out.mp4")), -1);
    // An int has no message to pass on, so a fixed text stands in for it.
    EXPECT_EQ(e.LastErrMsg(), kind == TKind::NoClass ? "Unknown exception" : "raised by the handler");
    // The failed task must not stay in the list.
    EXPECT_EQ(e.TasksCount(), 0);
  }
}

// An output adapter's close handler that raises, whatever it raises, costs
// the task's other output nothing: its trailer is written.
class EncoderAdapterClose : public EncoderFindStreamInfo {};

TEST_F(EncoderAdapterClose, TheOtherOutputStillGetsItsTrailer)
{
  register_frameoutput();
  register_waveoutput();
  const std::string dir = MediaFixtures::TempDir("adapter_close_raise");
  for (bool wave : {false, true}) {
    for (TKind kind : {TKind::Pack, TKind::Standard, TKind::NoClass}) {
      SCOPED_TRACE(std::string(wave ? "wave" : "frame") + " adapter, kind " + std::to_string(static_cast<int>(kind)));
      // Declared before the encoder and so destroyed after it: the encoder holds only their
      // numbers in its command, and the adapters must outlive its use of them.
      TFrameOutputAdapter frames(nullptr);
      TWaveOutputAdapter waves(nullptr);
      const TNotifyEvent raise([kind](TObject*) { Raise(kind); });
      frames.SetOnWriteClose(raise);
      waves.SetOnWriteClose(raise);
      const std::string out = dir + "/out.mp4";
      // The adapter's object number takes the place of a file name. The wave adapter gets the sine
      // input (1:a), the frame adapter the test picture (0:v).
      const std::string adapterOutput = wave ? "-map 1:a -f waveoutput " + ObjectNumberText(&waves)
                                             : "-map 0:v -f rawyuv " + ObjectNumberText(&frames);
      TQxEncoder e(nullptr);
      std::atomic<int> finals{0};
      e.SetOnTerminate(TTerminateEvent([&](TObject*, const TTerminateInfo& AInfo) {
        if (AInfo.TaskIndex == -1) ++finals;
      }));
      ASSERT_EQ(e.AddTask("-y -f lavfi -i testsrc=size=160x120:rate=25:duration=0.5 -f lavfi -i sine=duration=0.5 " +
                          adapterOutput + " -map 0:v -map 1:a -c:v mpeg4 -c:a aac \"" + out + "\""),
                0)
          << e.LastErrMsg();
      e.Start(0);
      // Start(0) returns after the run, so the final end is checked at once with no pumping.
      ASSERT_EQ(finals.load(), 1);
      e.ClearTasks();
      // An mp4 without its index cannot be opened, so ffprobe's exit code tells whether the
      // trailer was written.
      EXPECT_EQ(MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", "format=format_name", out}), 0)
          << "the mp4 output has no trailer";
    }
  }
}

// A file served from memory whose handler raises at one of its events: the
// handler's text is the failure's, whether it raises while AddTask opens
// the input or when the task closes it.
enum class TServed { Open, Read, Seek, Close };

struct TRaisingServer : public TObject {
  std::vector<uint8_t> Data;
  int64_t Pos = 0;
  TServed RaiseAt = TServed::Open;
  TKind Kind = TKind::Standard;
  bool Open(TObject*, const std::string&, int&)
  {
    // Rewound before a possible raise, so every opening reads from the first byte.
    Pos = 0;
    if (RaiseAt == TServed::Open) Raise(Kind);
    return true;
  }
  int Read(TObject*, void* ABuffer, int ACount)
  {
    if (RaiseAt == TServed::Read) Raise(Kind);
    // Limits the copy to what is left: with 100 bytes, Pos at 90 and 32 asked for, 10 are copied,
    // and the next call returns 0.
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(Data.size()) - Pos, 0, ACount);
    std::memcpy(ABuffer, Data.data() + Pos, static_cast<size_t>(n));
    Pos += n;
    return static_cast<int>(n);
  }
  int64_t Seek(TObject*, int64_t AOffset, TSeekOrigin AOrigin)
  {
    if (RaiseAt == TServed::Seek) Raise(Kind);
    // The offset counts from the start, the current position or the end: in 1000 bytes, -100 from
    // the end gives 900, which becomes Pos and is returned.
    const int64_t base = AOrigin == TSeekOrigin::soBeginning ? 0
                         : AOrigin == TSeekOrigin::soCurrent ? Pos
                                                              : static_cast<int64_t>(Data.size());
    return Pos = base + AOffset;
  }
  void Close(TObject*)
  {
    if (RaiseAt == TServed::Close) Raise(Kind);
  }
};

TEST_F(EncoderFindStreamInfo, AMemoryInputsRaisingHandlerGivesTheFailureItsText)
{
  const std::string dir = MediaFixtures::TempDir("memory_input_raise");
  std::ifstream file(MediaFixtures::TestAV(), std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(data.empty());
  const char* places[] = {"Open", "Read", "Seek", "Close"};
  for (TServed at : {TServed::Open, TServed::Read, TServed::Seek, TServed::Close}) {
    for (TKind kind : {TKind::Standard, TKind::NoClass}) {
      SCOPED_TRACE(std::string(places[static_cast<int>(at)]) + ", kind " + std::to_string(static_cast<int>(kind)));
      const std::string expected = kind == TKind::NoClass ? "Unknown exception" : "raised by the handler";
      // The server and the adapter are declared before the encoder, so they are still alive when
      // it closes the input and calls back into them.
      TRaisingServer server;
      server.Data = data;
      server.RaiseAt = at;
      server.Kind = kind;
      TMemoryAccessAdapter memory(nullptr);
      // The callbacks come directly on the thread that reads; this test never serves a queue.
      memory.SetTriggerEventInMainThread(false);
      memory.SetOnOpen(TStreamOpenEvent(&server, &TRaisingServer::Open));
      memory.SetOnRead(TStreamReadEvent(&server, &TRaisingServer::Read));
      memory.SetOnSeek(TStreamSeekEvent(&server, &TRaisingServer::Seek));
      memory.SetOnClose(TNotifyEvent(&server, &TRaisingServer::Close));
      TQxEncoder e(nullptr);
      std::vector<TTerminateInfo> ends;
      e.SetOnTerminate(TTerminateEvent([&](TObject*, const TTerminateInfo& AInfo) {
        if (AInfo.TaskIndex >= 0) ends.push_back(AInfo);
      }));
      const int added = e.AddTask("-y -memory " + ObjectNumberText(memory.Stream()) +
                                  " -i served.mp4 -c:v mpeg4 -an \"" + dir + "/out.mp4\"");
      // A raise at Open, Read or Seek is expected to end here, with the text in LastErrMsg and no
      // task to run. The text is searched for, as more may surround it.
      if (added < 0) {
        EXPECT_NE(e.LastErrMsg().find(expected), std::string::npos) << e.LastErrMsg();
        continue;
      }
      // Only a raise at Close may get past AddTask; its text must then show in the task's end.
      EXPECT_EQ(at, TServed::Close) << "AddTask succeeded although the handler raised while it opened the input";
      e.Start(0);
      ASSERT_EQ(ends.size(), 1u);
      // The input closes with the task, which ends then.
      e.ClearTasks();
      EXPECT_TRUE(ends[0].Exception);
      EXPECT_NE(ends[0].ExceptionMsg.find(expected), std::string::npos) << ends[0].ExceptionMsg;
    }
  }
}

} // namespace
} // namespace Mediora
