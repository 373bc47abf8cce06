// Many threads logging at once through the libraries' callback (in pieces)
// and the pack's Log, while settings change and repeats are flushed: every
// delivered line is whole, none arrives twice and each thread's lines keep
// their order. Lines may only be lost to the queue's bound.
// Labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "LibraryLog.h"
#include "LogTestSupport.h"
#include "Mediora/Runtime/QxCmdUtils.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace Mediora;
using namespace LogTest;

namespace Mediora {
void QxLogWorker_Initialize();
void QxLogWorker_Finalize();
} // namespace Mediora

namespace {

const auto* const GLibraries =
    ::testing::AddGlobalTestEnvironment(new TestSupport::TEncoderLibrariesEnvironment);

// The payload repeats the thread and sequence numbers, so a torn or mixed
// line cannot look whole.
std::string Payload(int thread, int seq) { return std::to_string(thread * 7919 + seq * 31); }

TEST(LogStress, EightThreadsThroughCallbackAndLog)
{
  ASSERT_TRUE(PackStarted());
  TQxLogWorker* w = QxLogger();
  ResetWorker(*w);
  w->SetLogWithTime(false);
  w->SetLogWithThreadID(false);
  w->SetLogFlags(1);
  w->SetTriggerEventInMainThread(false);
  TRecorder rec;
  w->SetOnLog(rec.Handler());

  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int seq = 0; !stop.load(); ++seq) {
        if (seq % 2 == 0) {
          LibLog(nullptr, AV_LOG_INFO, "L %d ", t);
          LibLog(nullptr, AV_LOG_INFO, "%d ", seq);
          LibLog(nullptr, AV_LOG_INFO, "%s\n", Payload(t, seq).c_str());
        } else {
          w->Log(nullptr, llInfo, "P %d %d %s", {t, seq, Payload(t, seq)});
        }
      }
    });
  }
  // Settings change and repeats are flushed while the lines flow.
  std::thread meddler([&] {
    for (int i = 0; !stop.load(); ++i) {
      w->SetLogWithLevel(i % 2 == 0);
      w->FlushRepeats();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& t : threads) t.join();
  meddler.join();
  w->SetLogWithLevel(false);
  w->Log(nullptr, llInfo, "end of stress");
  ASSERT_TRUE(rec.WaitForText("end of stress"));
  w->SetOnLog(nullptr);

  const std::regex whole(R"((?:\[Info\] )?([LP]) (\d+) (\d+) (\d+))");
  std::set<std::string> seen;
  std::map<int, int> lastSeq;
  size_t count = 0;
  for (const std::string& msg : rec.Texts()) {
    if (msg == "end of stress") continue;
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg, m, whole)) << "torn line: " << msg;
    int t = std::stoi(m[2]), seq = std::stoi(m[3]);
    ASSERT_EQ(m[4].str(), Payload(t, seq)) << msg;
    ASSERT_EQ(m[1].str(), seq % 2 == 0 ? "L" : "P") << msg;
    std::string key = std::to_string(t) + ":" + std::to_string(seq);
    ASSERT_TRUE(seen.insert(key).second) << "delivered twice: " << msg;
    auto last = lastSeq.find(t);
    if (last != lastSeq.end()) {
      ASSERT_GT(seq, last->second) << "out of order: " << msg;
    }
    lastSeq[t] = seq;
  }
  EXPECT_GT(count, 0u);
  ResetWorker(*w);
}

// Counts lines without keeping them.
class TCounter : public TObject {
public:
  void OnLog(TObject*, TThreadID, TLogLevel, const std::string&) { ++Lines; }
  std::atomic<int64_t> Lines{0};
};

// The worker is freed and made again (as at shut-down and start-up) while
// library threads keep logging and the delivery thread delivers: nothing
// may touch a freed worker, and logging works on afterwards.
TEST(LogStress, WorkerRestartsWhileLinesAreDelivered)
{
  ASSERT_TRUE(PackStarted());
  ResetWorker(*QxLogger());
  QxLogger()->SetLogFlags(0);
  TCounter counter;
  auto listen = [&counter] {
    QxLogger()->SetTriggerEventInMainThread(false);
    QxLogger()->SetOnLog(TLogEvent(&counter, &TCounter::OnLog));
  };
  listen();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) LibLog(nullptr, AV_LOG_INFO, "line\n");
    });
  for (int i = 0; i < 150; ++i) {
    QxLogWorker_Finalize();
    QxLogWorker_Initialize();
    listen();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(counter.Lines.load(), 0);

  TRecorder rec;
  QxLogger()->SetLogWithTime(false);
  QxLogger()->SetLogWithThreadID(false);
  QxLogger()->SetOnLog(rec.Handler());
  QxLogger()->Log(nullptr, llInfo, "after the restarts");
  EXPECT_TRUE(rec.WaitForText("after the restarts"));
  ResetWorker(*QxLogger());
}

// Stage threads queue their lines (ff_log_async) while the application
// delivers its own synchronously: many of them at once must neither change
// the application's choice nor get each other's.
TEST(LogStress, StageThreadsQueueWhileTheApplicationStaysSynchronous)
{
  ASSERT_TRUE(PackStarted());
  TQxLogWorker* w = QxLogger();
  ResetWorker(*w);
  w->SetLogWithTime(false);
  w->SetLogWithThreadID(false);
  w->SetLogFlags(0);
  w->SetTriggerEventInMainThread(false);
  w->SetSynchronous(true);
  TRecorder rec;
  w->SetOnLog(rec.Handler());

  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  std::vector<TThreadID> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ids[t] = GetCurrentThreadId();
      for (int i = 0; i < kLines; ++i) ff_log_async(nullptr, AV_LOG_INFO, "stage " + std::to_string(t) + "\n");
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(w->Synchronous());

  // The application's line is delivered inside its call, the stage lines
  // by the delivery thread.
  const size_t before = rec.Lines().size();
  w->Log(nullptr, llInfo, "application");
  // The delivery thread may still be handing out stage lines around it, so
  // the line is looked for among those that came after the call began.
  const std::vector<TLine> lines = rec.Lines();
  ASSERT_GT(lines.size(), before);
  auto app = std::find_if(lines.begin() + before, lines.end(),
                          [](const TLine& line) { return line.Msg == "application"; });
  ASSERT_NE(app, lines.end()) << "the application's line was not delivered inside its call";
  EXPECT_EQ(app->DeliveredOn, GetCurrentThreadId());
  w->SetSynchronous(false);
  w->Log(nullptr, llInfo, "end of stages");
  ASSERT_TRUE(rec.WaitForText("end of stages"));
  for (const TLine& line : rec.Lines()) {
    if (line.Msg.rfind("stage ", 0) != 0) continue;
    EXPECT_NE(line.DeliveredOn, line.ThreadID) << line.Msg;
  }
  w->SetOnLog(nullptr);
  ResetWorker(*w);
}

} // namespace
