// The process-wide log worker: line prefixes, level filtering, the
// libraries' partial and repeated lines, the bounded queue, the delivery
// paths and the log file.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "FileText.h"
#include "LogTestSupport.h"
#include "MediaFixtures.h"
#include "Mediora/Runtime/QxLoad.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace Mediora;
using namespace LogTest;

namespace {

class TFakeDecoder : public TComponent {
public:
  using TComponent::TComponent;
};

class TPlainReporter : public TObject {};

const char* ItemName(void* ctx);

struct TFakeContext {
  const AVClass* Class;
  const char* Name;
  void* Parent;
};

const char* ItemName(void* ctx) { return static_cast<TFakeContext*>(ctx)->Name; }

const AVClass kPlainClass = {.class_name = "Plain", .item_name = ItemName, .version = LIBAVUTIL_VERSION_INT};
const AVClass kChildClass = {.class_name = "Child",
                             .item_name = ItemName,
                             .version = LIBAVUTIL_VERSION_INT,
                             .parent_log_context_offset = offsetof(TFakeContext, Parent)};
const AVClass kOptionsClass = {.class_name = "SarnikObject", .item_name = ItemName, .version = LIBAVUTIL_VERSION_INT};

std::string Address(const void* p)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

using TestSupport::ReadFile;

class LogWorkerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(PackStarted());
    W = QxLogger();
    ResetWorker(*W);
  }
  void TearDown() override { ResetWorker(*W); }

  // Lines delivered inside the logging call, text without time or thread.
  void PlainSynchronous(int flags = 1)
  {
    W->SetLogWithTime(false);
    W->SetLogWithThreadID(false);
    W->SetLogFlags(flags);
    W->SetSynchronous(true);
    W->SetTriggerEventInMainThread(false);
    W->SetOnLog(Rec.Handler());
  }

  TQxLogWorker* W = nullptr;
  TRecorder Rec;
};

TEST_F(LogWorkerTest, PackLinePrefixFollowsTheSwitches)
{
  struct TCase {
    bool Time, ThreadID, Level;
    const char* Pattern;   // after the optional time
  };
  const TCase cases[] = {
      {true, true, true, R"(\[[0-9A-F]{8,}\]\* \[TFakeDecoder\.Decoder1\] \[Info\] text)"},
      {false, true, true, R"(\[[0-9A-F]{8,}\]\* \[TFakeDecoder\.Decoder1\] \[Info\] text)"},
      {true, false, true, R"(\[TFakeDecoder\.Decoder1\] \[Info\] text)"},
      {true, true, false, R"(\[[0-9A-F]{8,}\]\* \[TFakeDecoder\.Decoder1\] text)"},
      {false, false, false, R"(\[TFakeDecoder\.Decoder1\] text)"},
  };
  TFakeDecoder decoder(nullptr);
  decoder.SetName("Decoder1");
  W->SetSynchronous(true);
  W->SetTriggerEventInMainThread(false);
  W->SetOnLog(Rec.Handler());
  for (const TCase& c : cases) {
    W->SetLogWithTime(c.Time);
    W->SetLogWithThreadID(c.ThreadID);
    W->SetLogWithLevel(c.Level);
    W->Log(&decoder, llInfo, "text");
    std::string pattern = std::string(c.Time ? R"(\d\d:\d\d:\d\d\.\d\d\d )" : "") + c.Pattern;
    ASSERT_FALSE(Rec.Lines().empty());
    EXPECT_TRUE(std::regex_match(Rec.Lines().back().Msg, std::regex(pattern)))
        << Rec.Lines().back().Msg << " (time " << c.Time << ", thread " << c.ThreadID << ", level " << c.Level << ")";
  }
  EXPECT_EQ(W->LogFlags(), 1);   // LogWithLevel is bit 1 of the flags

  // The id is the logging thread's, marked only for the GUI thread; an
  // object that is no component is named by its class.
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(true);
  W->SetLogWithLevel(true);
  TPlainReporter plain;
  TStepThread other;
  other.Run([&] { W->Log(&plain, llWarning, "from a worker"); });
  TLine line = Rec.Lines().back();
  char id[32];
  std::snprintf(id, sizeof id, "%.8llX", static_cast<unsigned long long>(other.ThreadID()));
  EXPECT_EQ(line.Msg, "[" + std::string(id) + "] [TPlainReporter] [Warning] from a worker");
  EXPECT_EQ(line.Sender, &plain);
  EXPECT_EQ(line.ThreadID, other.ThreadID());
  EXPECT_EQ(line.Level, llWarning);
}

TEST_F(LogWorkerTest, LevelDecidesWhatIsKept)
{
  PlainSynchronous(2);
  W->Log(nullptr, llDebug, "debug");
  // A dropped line is never formatted: this format would raise.
  EXPECT_NO_THROW(W->Log(nullptr, llDebug, "%d", {"not a number"}));
  W->Log(nullptr, llInfo, "info %d", {32});
  LibLog(nullptr, AV_LOG_DEBUG, "library debug\n");
  LibLog(nullptr, AV_LOG_INFO, "library info\n");
  W->SetLogLevel(llQuiet);
  W->Log(nullptr, llError, "error while quiet");
  W->Log("bare line");   // a bare line passes any level and has no prefix
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"[Info] info 32", "[Info] library info", "bare line"}));
  EXPECT_EQ(Rec.Lines().back().Sender, nullptr);
  EXPECT_EQ(Rec.Lines()[1].Sender, W);   // library lines come from the worker
}

TEST_F(LogWorkerTest, LevelMapping)
{
  const std::pair<int, TLogLevel> cases[] = {{-8, llQuiet}, {-1, llQuiet}, {0, llPanic},  {16, llError},
                                             {32, llInfo},  {39, llInfo},  {56, llTrace}, {99, llTrace}};
  for (auto [n, level] : cases) EXPECT_EQ(IntToLogLevel(n), level) << n;
  EXPECT_EQ(LogLevelToInt(llQuiet), -8);
  EXPECT_EQ(LogLevelToInt(llVerbose), 40);
  W->SetLogLevel(llVerbose);
  EXPECT_EQ(W->LogLevel(), llVerbose);
}

TEST_F(LogWorkerTest, NothingIsQueuedWhileNobodyListens)
{
  // Anything queued meanwhile would reach the handler before the marker.
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(0);
  W->SetTriggerEventInMainThread(false);
  W->Log(nullptr, llError, "nobody listens");
  LibLog(nullptr, AV_LOG_ERROR, "nobody listens either\n");
  W->SetLogFile("unused.log");   // a file name alone is no listener
  W->Log(nullptr, llError, "no file yet");
  W->SetLogFile("");
  W->SetOnLog(Rec.Handler());
  W->SetActive(false);
  W->Log(nullptr, llError, "inactive");
  LibLog(nullptr, AV_LOG_ERROR, "inactive\n");
  W->SetActive(true);
  W->Log(nullptr, llError, "marker");
  ASSERT_TRUE(Rec.WaitForText("marker"));
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"marker"});
}

TEST_F(LogWorkerTest, PiecesOfOneThreadMakeOneLine)
{
  PlainSynchronous(2);
  TFakeContext first{&kPlainClass, "first", nullptr};
  TFakeContext second{&kPlainClass, "second", nullptr};
  LibLog(&first, AV_LOG_WARNING, "a");
  LibLog(&second, AV_LOG_INFO, "b");
  EXPECT_TRUE(Rec.Lines().empty());
  LibLog(&second, AV_LOG_INFO, "c\n");
  // Stamped with the reporter and level of the first piece.
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"[first @ " + Address(&first) + "] [Warning] abc"});

  // Text after the last line feed starts the thread's next line.
  LibLog(nullptr, AV_LOG_INFO, "one\ntwo\nthr");
  LibLog(nullptr, AV_LOG_INFO, "ee\n");
  auto texts = Rec.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "[Info] one\ntwo");
  EXPECT_EQ(texts[2], "[Info] three");
}

// The task ends its run with an empty text at quiet level and no context:
// it starts no line, so the next library line of that thread (an encoder's
// closing statistics) keeps its reporter.
TEST_F(LogWorkerTest, AnEmptyPieceStartsNoLine)
{
  PlainSynchronous(0);
  TFakeContext ctx{&kPlainClass, "libx264", nullptr};
  LibLog(nullptr, AV_LOG_QUIET, "%s", "");
  LibLog(&ctx, AV_LOG_INFO, "frame I:1\n");
  LibLog(&ctx, AV_LOG_INFO, "%s", "");
  LibLog(&ctx, AV_LOG_INFO, "kb/s:268.82\n");
  const std::string prefix = "[libx264 @ " + Address(&ctx) + "] ";
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{prefix + "frame I:1", prefix + "kb/s:268.82"}));
  EXPECT_EQ(Rec.Lines()[0].Level, llInfo);
}

TEST_F(LogWorkerTest, PartialLinesOfTwoThreadsStayApart)
{
  PlainSynchronous();
  TStepThread t1, t2;
  t1.Run([] { LibLog(nullptr, AV_LOG_INFO, "first "); });
  t2.Run([] { LibLog(nullptr, AV_LOG_INFO, "second "); });
  t1.Run([] { LibLog(nullptr, AV_LOG_INFO, "half "); });
  t2.Run([] { LibLog(nullptr, AV_LOG_INFO, "half\n"); });
  t1.Run([] { LibLog(nullptr, AV_LOG_INFO, "done\n"); });
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"second half", "first half done"}));
  EXPECT_EQ(Rec.Lines()[0].ThreadID, t2.ThreadID());
  EXPECT_EQ(Rec.Lines()[1].ThreadID, t1.ThreadID());
}

TEST_F(LogWorkerTest, RepeatedLibraryLinesAreFolded)
{
  struct TCase {
    int Equal;
    bool Flush;   // end with FlushRepeats instead of a different line
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {1, false, {"same", "other"}},
      {2, false, {"same", "same", "other"}},
      {5, false, {"same", "same (repeated 4 times)", "other"}},
      {2, true, {"same", "same"}},
      {5, true, {"same", "same (repeated 4 times)"}},
  };
  PlainSynchronous(1);
  TFakeContext ctx{&kOptionsClass, "opts", nullptr};
  for (const TCase& c : cases) {
    TRecorder rec;
    W->SetOnLog(rec.Handler());
    for (int i = 0; i < c.Equal; ++i) LibLog(&ctx, AV_LOG_INFO, "%s\n", "same");
    if (c.Flush) W->FlushRepeats();
    else LibLog(&ctx, AV_LOG_INFO, "other\n");
    W->FlushRepeats();
    std::vector<std::string> expected;
    for (const std::string& e : c.Expected) expected.push_back("[opts] " + e);
    EXPECT_EQ(rec.Texts(), expected) << c.Equal << (c.Flush ? " then flush" : " then other");
  }

  // Without bit 0 every line is delivered; another context or thread is
  // another line.
  TRecorder rec;
  W->SetOnLog(rec.Handler());
  W->SetLogFlags(0);
  for (int i = 0; i < 3; ++i) LibLog(nullptr, AV_LOG_INFO, "again\n");
  W->SetLogFlags(1);
  TFakeContext other{&kOptionsClass, "other", nullptr};
  LibLog(&ctx, AV_LOG_INFO, "x\n");
  LibLog(&other, AV_LOG_INFO, "x\n");
  TStepThread thread;
  thread.Run([&] { LibLog(&other, AV_LOG_INFO, "x\n"); });
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"again", "again", "again", "[opts] x", "[other] x", "[other] x"}));

  // Only a line equal to the one just before is counted: a line delivered
  // while folding was off ends the run.
  TRecorder toggled;
  W->SetOnLog(toggled.Handler());
  LibLog(&ctx, AV_LOG_INFO, "x\n");
  W->SetLogFlags(0);
  LibLog(&ctx, AV_LOG_INFO, "y\n");
  W->SetLogFlags(1);
  LibLog(&ctx, AV_LOG_INFO, "x\n");
  EXPECT_EQ(toggled.Texts(), (std::vector<std::string>{"[opts] x", "[opts] y", "[opts] x"}));
}

TEST_F(LogWorkerTest, FoldingWorksOnTheDeliveryThreadToo)
{
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(1);
  W->SetTriggerEventInMainThread(false);
  W->SetOnLog(Rec.Handler());
  for (int i = 0; i < 5; ++i) LibLog(nullptr, AV_LOG_INFO, "tick\n");
  LibLog(nullptr, AV_LOG_INFO, "tock\n");
  ASSERT_TRUE(Rec.WaitForText("tock"));
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"tick", "tick (repeated 4 times)", "tock"}));
}

TEST_F(LogWorkerTest, ControlBytesBecomeQuestionMarks)
{
  PlainSynchronous();
  std::string bytes;
  for (int c = 1; c < 32; ++c)
    if (c != '\n' && c != '\r') bytes += static_cast<char>(c);
  LibLog(nullptr, AV_LOG_INFO, "[%s%c]\n", bytes.c_str(), 0);
  std::string expected = "[";
  for (char c : bytes) expected += (c >= 8 && c <= 13) ? c : '?';
  expected += "?]";
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{expected});
}

TEST_F(LogWorkerTest, LongLinesStayWholeUpToTheLimit)
{
  PlainSynchronous();
  const std::string x5000(5000, 'x'), y20000(20000, 'y'), z3000(3000, 'z');
  LibLog(nullptr, AV_LOG_INFO, "%s\n", x5000.c_str());
  LibLog(nullptr, AV_LOG_INFO, "%s\n", y20000.c_str());
  // Cut in pieces: the line ends where the last piece's line feed is.
  for (int i = 0; i < 4; ++i) LibLog(nullptr, AV_LOG_INFO, "%s", z3000.c_str());
  LibLog(nullptr, AV_LOG_INFO, "tail\n");
  LibLog(nullptr, AV_LOG_INFO, "%s", y20000.c_str());
  LibLog(nullptr, AV_LOG_INFO, "\n");
  LibLog(nullptr, AV_LOG_INFO, "next\n");
  auto texts = Rec.Texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], x5000);
  EXPECT_EQ(texts[1], std::string(10239, 'y'));
  EXPECT_EQ(texts[2], std::string(10239, 'z'));
  EXPECT_EQ(texts[3], std::string(10239, 'y'));
  EXPECT_EQ(texts[4], "next");

  // Pack lines are never cut.
  const std::string long_pack(30000, 'p');
  W->Log(nullptr, llInfo, long_pack);
  EXPECT_EQ(Rec.Texts().back(), long_pack);
}

TEST_F(LogWorkerTest, LibraryContextsNameThemselves)
{
  PlainSynchronous();
  TFakeContext parent{&kPlainClass, "parent", nullptr};
  TFakeContext child{&kChildClass, "child", &parent};
  TFakeContext orphan{&kChildClass, "orphan", nullptr};
  LibLog(&child, AV_LOG_INFO, "c\n");
  LibLog(&orphan, AV_LOG_INFO, "o\n");
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"[parent @ " + Address(&parent) + "] [child @ " +
                                                       Address(&child) + "] c",
                                                   "[orphan @ " + Address(&orphan) + "] o"}));
}

TEST_F(LogWorkerTest, QueueKeepsTheNewest1023Lines)
{
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(0);
  W->SetTriggerEventInMainThread(false);
  std::mutex gateLock;
  std::condition_variable gateCond;
  bool entered = false, open = false;
  Rec.Hook = [&](const std::string& msg) {
    if (msg != "gate") return;
    std::unique_lock<std::mutex> lock(gateLock);
    entered = true;
    gateCond.notify_all();
    gateCond.wait(lock, [&] { return open; });
  };
  W->SetOnLog(Rec.Handler());
  W->Log(nullptr, llInfo, "gate");
  {
    std::unique_lock<std::mutex> lock(gateLock);
    ASSERT_TRUE(gateCond.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  for (int i = 0; i < 2000; ++i) W->Log(nullptr, llInfo, "line %d", {i});
  {
    std::lock_guard<std::mutex> lock(gateLock);
    open = true;
    gateCond.notify_all();
  }
  ASSERT_TRUE(Rec.WaitForText("line 1999"));
  std::vector<std::string> expected{"gate"};
  for (int i = 2000 - 1023; i < 2000; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(Rec.Texts(), expected);
}

TEST_F(LogWorkerTest, DeliveryThreadGuiThreadOrLoggingThread)
{
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(0);
  W->SetOnLog(Rec.Handler());
  TStepThread logger;
  const TThreadID loggerID = logger.ThreadID();

  // Off the GUI thread: the delivery thread raises the event.
  W->SetTriggerEventInMainThread(false);
  logger.Run([&] { W->Log(nullptr, llInfo, "async"); });
  ASSERT_TRUE(Rec.WaitForText("async"));
  TLine async = Rec.Lines().back();
  EXPECT_EQ(async.ThreadID, loggerID);
  EXPECT_NE(async.DeliveredOn, loggerID);
  EXPECT_NE(async.DeliveredOn, MainThreadID());

  // On the GUI thread, while it serves its queue.
  W->SetTriggerEventInMainThread(true);
  logger.Run([&] { LibLog(nullptr, AV_LOG_INFO, "gui\n"); });
  ASSERT_TRUE(Rec.WaitForText("gui"));
  EXPECT_EQ(Rec.Lines().back().DeliveredOn, MainThreadID());

  // Synchronous: inside the logging call, on the logging thread.
  W->SetTriggerEventInMainThread(false);
  W->SetSynchronous(true);
  size_t before = 0;
  logger.Run([&] {
    W->Log(nullptr, llInfo, "sync");
    before = Rec.Lines().size();
  });
  ASSERT_EQ(Rec.Texts().back(), "sync");
  EXPECT_EQ(before, Rec.Lines().size());
  EXPECT_EQ(Rec.Lines().back().DeliveredOn, loggerID);
}

// The context switches of the delivery thread so far, read from the
// kernel's record of the process's threads; -1 when the thread is not found.
long DeliveryThreadSwitches()
{
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "QxLogDelivery") continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      if (fields >> key >> value && (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:"))
        switches += value;
    }
    return switches;
  }
  return -1;
}

// Waiting for a line, the delivery thread sleeps until one comes (or the
// end): it does not wake up on its own while nothing is logged.
TEST_F(LogWorkerTest, IdleDeliveryThreadSleepsUntilALineComes)
{
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(0);
  W->SetTriggerEventInMainThread(false);
  W->SetOnLog(Rec.Handler());
  W->Log(nullptr, llInfo, "first");
  ASSERT_TRUE(Rec.WaitForText("first"));

  const long before = DeliveryThreadSwitches();
  ASSERT_GE(before, 0) << "no thread named QxLogDelivery";
  std::this_thread::sleep_for(std::chrono::seconds(1));   // an idle second, measured
  const long after = DeliveryThreadSwitches();
  EXPECT_LE(after - before, 2) << "the idle delivery thread woke " << after - before << " times in a second";

  W->Log(nullptr, llInfo, "second");
  EXPECT_TRUE(Rec.WaitForText("second"));
}

TEST_F(LogWorkerTest, SynchronousGuiDeliveryHoldsNoLock)
{
  // The GUI thread logs from inside its handler while the logging thread
  // waits for it: a lock held across the wait would hang here.
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(0);
  W->SetSynchronous(true);
  W->SetTriggerEventInMainThread(true);
  Rec.Hook = [&](const std::string& msg) {
    if (msg == "from worker") W->Log(nullptr, llInfo, "from handler");
  };
  W->SetOnLog(Rec.Handler());
  std::atomic<bool> done{false};
  std::thread worker([&] {
    W->Log(nullptr, llInfo, "from worker");
    LibLog(nullptr, AV_LOG_INFO, "library from worker\n");
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) CheckSynchronize(5);
  worker.join();
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"from handler", "from worker", "library from worker"}));
}

TEST_F(LogWorkerTest, HandlerExceptionsDoNotStopLogging)
{
  Rec.Hook = [](const std::string& msg) {
    if (msg == "boom") throw Exception("handler failed");
  };
  PlainSynchronous(0);
  EXPECT_NO_THROW(W->Log(nullptr, llInfo, "boom"));
  EXPECT_NO_THROW(LibLog(nullptr, AV_LOG_INFO, "boom\n"));
  W->Log(nullptr, llInfo, "after");
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"after"});

  W->SetSynchronous(false);
  W->Log(nullptr, llInfo, "boom");
  W->Log(nullptr, llInfo, "after async");
  EXPECT_TRUE(Rec.WaitForText("after async"));
}

TEST_F(LogWorkerTest, LogFileReceivesEveryLine)
{
  const std::string dir = MediaFixtures::TempDir("log_worker_file");
  const std::string file = dir + "/pack.log";
  {
    std::ofstream(file) << "earlier\n";
  }
  W->SetLogWithTime(false);
  W->SetLogWithThreadID(false);
  W->SetLogFlags(0);
  W->SetSynchronous(true);
  W->SetLogFile(file);
  W->SetLogToFile(true);   // no handler: the file alone is a listener
  W->Log(nullptr, llInfo, "first");
  LibLog(nullptr, AV_LOG_INFO, "multi\r\nline\n");
  EXPECT_EQ(ReadFile(file), "earlier\nfirst\nmulti\nline\n");

  W->ClearLogFile();
  W->Log(nullptr, llInfo, "after clear");
  EXPECT_EQ(ReadFile(file), "after clear\n");

  // Asynchronous lines arrive as well.
  W->SetSynchronous(false);
  W->SetTriggerEventInMainThread(false);
  W->SetOnLog(Rec.Handler());
  for (int i = 0; i < 50; ++i) W->Log(nullptr, llInfo, "async %d", {i});
  ASSERT_TRUE(Rec.WaitForText("async 49"));
  std::string expected = "after clear\n";
  for (int i = 0; i < 50; ++i) expected += "async " + std::to_string(i) + "\n";
  EXPECT_EQ(ReadFile(file), expected);

  // Without an open file, ClearLogFile deletes it.
  W->SetLogToFile(false);
  W->ClearLogFile();
  EXPECT_FALSE(std::ifstream(file).good());
}

TEST_F(LogWorkerTest, FailingLogFileSwitchesItselfOff)
{
  PlainSynchronous(0);
  W->SetLogFile(MediaFixtures::TempDir("log_worker_bad") + "/missing/dir/pack.log");
  W->SetLogToFile(true);
  W->Log(nullptr, llInfo, "still delivered");
  EXPECT_FALSE(W->LogToFile());
  EXPECT_EQ(Rec.Texts(), std::vector<std::string>{"still delivered"});
}

TEST_F(LogWorkerTest, PasswordsInUrlsAreMasked)
{
  const std::pair<const char*, const char*> cases[] = {
      {"open rtmp://bob:secret@host/live failed", "open rtmp://bob:***@host/live failed"},
      {"http://host/x?a=b:c@d", "http://host/x?a=b:c@d"},
      {"ftp://anonymous@host", "ftp://anonymous@host"},
      {"a://u:p@h and b://x:y:z@w/", "a://u:***@h and b://x:***@w/"},
      {"srt://u:p@ss@host:9000", "srt://u:***@host:9000"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(MaskURLCredentials(in), out) << in;

  PlainSynchronous(0);
  W->Log(nullptr, llInfo, "rtsp://admin:hunter2@cam");
  LibLog(nullptr, AV_LOG_INFO, "Opening '%s'\n", "http://u:pw@h/x");
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"rtsp://admin:***@cam", "Opening 'http://u:***@h/x'"}));
}

TEST_F(LogWorkerTest, LoadingAvutilInstallsTheCallback)
{
  ASSERT_TRUE(QxLoader->Load(avUtil)) << QxLoader->LastErrMsg();
  PlainSynchronous(2);
  // The library's own level and flags follow the worker's.
  EXPECT_EQ(Mediora::Bound::av_log_get_level(), AV_LOG_INFO);
  EXPECT_EQ(Mediora::Bound::av_log_get_flags(), 2);
  TFakeContext ctx{&kOptionsClass, "opts", nullptr};
  Mediora::Bound::av_log(&ctx, AV_LOG_WARNING, "from %s", "the ");
  Mediora::Bound::av_log(&ctx, AV_LOG_WARNING, "library\n");
  W->SetLogLevel(llError);
  EXPECT_EQ(Mediora::Bound::av_log_get_level(), AV_LOG_ERROR);
  Mediora::Bound::av_log(nullptr, AV_LOG_WARNING, "below the level\n");
  W->SetLogFlags(1);
  EXPECT_EQ(Mediora::Bound::av_log_get_flags(), 1);
  // UTF-8 text that reached the library as Latin-1 code points ("Ã©")
  // comes back whole ("é").
  Mediora::Bound::av_log(&ctx, AV_LOG_ERROR, "caf\xC3\x83\xC2\xA9\n");
  EXPECT_EQ(Rec.Texts(), (std::vector<std::string>{"[opts] [Warning] from the library", "[opts] caf\xC3\xA9"}));
  EXPECT_EQ(Rec.Lines()[0].Level, llWarning);
  QxLoader->Unload(avUtil);
}

TEST_F(LogWorkerTest, SecondWorkerIsRefused)
{
  try {
    TQxLogWorker second;
    FAIL() << "a second worker was created";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message.rfind("Allow creating only one instance of TQxLogWorker.", 0), 0u) << e.Message;
  }
  EXPECT_EQ(QxLogger(), W);
}

} // namespace
