// Threads and the GUI thread: Synchronize, Queue, CheckSynchronize, terminate procedures, TThread, TEvent, TMutex.
// Labels: tsan
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "ThreadState.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

using namespace Mediora;
using namespace std::chrono_literals;
using TestSupport::PumpUntil;
using TestSupport::TWatchdog;

TEST(Synchronize, RunsOnTheGuiThreadAndReturnsAfterItRan)
{
  TWatchdog dog(60s);
  // The GUI thread is the thread that started the pack.
  ASSERT_TRUE(UnitsInitialized());
  ASSERT_TRUE(IsMainThread());
  std::atomic<TThreadID> ranOn{0};
  std::atomic<bool> sawResult{false};
  std::thread worker([&] {
    int value = 0;
    Synchronize([&] {
      ranOn = GetCurrentThreadId();
      value = 42;
    });
    sawResult = value == 42;
  });
  EXPECT_TRUE(PumpUntil([&] { return sawResult.load(); }));
  worker.join();
  EXPECT_EQ(ranOn.load(), MainThreadID());
}

TEST(Synchronize, WakesTheGuiThreadWaitingInCheckSynchronize)
{
  TWatchdog dog(60s);
  std::atomic<bool> ran{false};
  const pid_t gui = gettid();
  std::thread worker([&] {
    // Hands the work over only once the GUI thread waits for it.
    TestSupport::WaitBlocked(gui, TestSupport::IsFutexWait);
    Synchronize([&] { ran = true; });
  });
  auto start = std::chrono::steady_clock::now();
  // A lost wake-up would keep this call for its whole time-out.
  bool served = CheckSynchronize(30000);
  auto waited = std::chrono::steady_clock::now() - start;
  worker.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(ran);
  EXPECT_LT(waited, 20s);
}

TEST(CheckSynchronize, WakeSynchronizeWaitEndsTheWaitWithoutWork)
{
  TWatchdog dog(60s);
  const pid_t gui = gettid();
  std::thread worker([&] {
    TestSupport::WaitBlocked(gui, TestSupport::IsFutexWait);
    WakeSynchronizeWait();
  });
  auto start = std::chrono::steady_clock::now();
  // Nothing was handed over, so nothing ran; the wait still ends.
  bool served = CheckSynchronize(30000);
  auto waited = std::chrono::steady_clock::now() - start;
  worker.join();
  EXPECT_FALSE(served);
  EXPECT_LT(waited, 20s);
  EXPECT_FALSE(SyncWorkPending());
}

TEST(Synchronize, ReraisesTheMethodsExceptionInTheCaller)
{
  TWatchdog dog(60s);
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      Synchronize([] { throw EConvertError("bad value"); });
    } catch (const EConvertError& e) {
      caught = e.Message;
    } catch (...) {
      caught = "wrong type";
    }
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "bad value");
  // The GUI thread's queue is unharmed.
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST(Synchronize, OnTheGuiThreadRunsAtOnce)
{
  TWatchdog dog(60s);
  int calls = 0;
  Synchronize([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  Queue([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(SyncWorkPending());
}

TEST(Queue, ReturnsAtOnceAndKeepsOrderWithSynchronize)
{
  TWatchdog dog(60s);
  std::vector<int> order;
  std::promise<void> queued;
  std::thread worker([&] {
    Queue([&] { order.push_back(1); });
    Queue([&] { order.push_back(2); });
    queued.set_value();     // nobody has served the queue yet
    Synchronize([&] { order.push_back(3); });
  });
  queued.get_future().wait();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(PumpUntil([&] { return order.size() == 3; }));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(WakeMainThread, IsCalledByTheThreadThatHandsWorkOver)
{
  TWatchdog dog(60s);
  std::atomic<int> wakes{0};
  std::atomic<TThreadID> wokenBy{0};
  SetWakeMainThread([&] {
    ++wakes;
    wokenBy = GetCurrentThreadId();
  });
  TThreadID workerId = 0;
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    Queue([] {});
  });
  worker.join();
  // Work queued on the GUI thread itself runs at once and wakes nobody.
  Queue([] {});
  SetWakeMainThread(nullptr);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(wokenBy.load(), workerId);
  EXPECT_TRUE(CheckSynchronize(0));
}

TEST(CheckSynchronize, KeepsOrderWhenAMethodServesTheQueueItself)
{
  TWatchdog dog(60s);
  std::vector<int> order;
  std::atomic<int> queued{0};
  std::thread worker([&] {
    Queue([&] {
      order.push_back(1);
      CheckSynchronize(0);   // a handler that pumps, as a modal wait does
    });
    Queue([&] { order.push_back(2); });
    Queue([&] { order.push_back(3); });
    queued = 3;
  });
  worker.join();
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CheckSynchronize, RefusesOtherThreadsAndFollowsSetMainThreadID)
{
  TWatchdog dog(60s);
  const TThreadID gui = MainThreadID();
  std::promise<TThreadID> otherId;
  std::promise<void> handedOver;
  std::atomic<bool> ran{false};
  bool refused = false;
  bool served = false;
  std::thread other([&] {
    try {
      CheckSynchronize(0);
    } catch (const EThread&) {
      refused = true;
    }
    otherId.set_value(GetCurrentThreadId());
    handedOver.get_future().wait();
    try {
      served = PumpUntil([&] { return ran.load(); });
    } catch (const EThread&) {
    }
  });
  const TThreadID other_id = otherId.get_future().get();
  SetMainThreadID(other_id);
  handedOver.set_value();
  // The test thread is a worker now: its work waits for `other`.
  Synchronize([&] { ran = GetCurrentThreadId() == other_id; });
  other.join();
  SetMainThreadID(gui);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(served);
}

// Terminate procedures ---------------------------------------------------------

TEST(TerminateProcs, RunInOrderAndAVetoStops)
{
  // Procedures stay registered for the process: register these once.
  static std::atomic<bool> veto{false};
  static std::vector<int> seen;
  static bool registered = false;
  if (!registered) {
    AddTerminateProc([] { seen.push_back(1); return !veto.load(); });
    AddTerminateProc([] { seen.push_back(2); return true; });
    registered = true;
  }
  seen.clear();
  veto = false;
  EXPECT_TRUE(CallTerminateProcs());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  seen.clear();
  veto = true;
  EXPECT_FALSE(CallTerminateProcs());
  EXPECT_EQ(seen, (std::vector<int>{1}));
  veto = false;
}

// TThread -----------------------------------------------------------------------

namespace {

class TCountingThread : public TThread {
public:
  std::atomic<int> Loops{0};
  std::atomic<TThread*> Current{nullptr};
  std::string NameSeen;

protected:
  void Execute() override
  {
    Current = CurrentThread();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    NameSeen = name;
    // Busy until told to stop; the pause keeps the loop off the processor.
    while (!Terminated()) {
      ++Loops;
      Loops.notify_all();
      Sleep(1);
    }
    FReturnValue = 7;
  }
};

class TThrowingThread : public TThread {
protected:
  void Execute() override { throw EConvertError("no such value"); }
};

class TSelfFreeingThread : public TThread {
public:
  TSelfFreeingThread(TEvent& release, TEvent& gone) : FRelease(release), FGone(gone) { FreeOnTerminate = true; }
  ~TSelfFreeingThread() override { FGone.SetEvent(); }

protected:
  void Execute() override { FRelease.WaitFor(10000); }

private:
  TEvent& FRelease;
  TEvent& FGone;
};

// Queues work that raises on the GUI thread, says so, runs until it is told
// to stop, then lingers a little before it ends.
class TQueueRaisingThread : public TThread {
public:
  explicit TQueueRaisingThread(TEvent& queued) : FQueued(queued) {}
  static inline std::atomic<bool> Ended{false};

protected:
  void Execute() override
  {
    TThread* self = this;   // the derived part is gone while the base destructor waits
    TEvent& queued = FQueued;
    Queue([] { throw Exception("queued work failed"); });
    queued.SetEvent();
    // Terminate only sets a flag, with no signal to wait on: looked at.
    while (!self->Terminated()) Sleep(1);
    // Lingers, so that the destructor's join has to serve the queue.
    Sleep(100);
    Ended = true;
  }

private:
  TEvent& FQueued;
};

class TSynchronizingThread : public TThread {
public:
  std::vector<std::string> Steps;
protected:
  void Execute() override
  {
    Synchronize([this] { Steps.push_back(IsMainThread() ? "sync on gui" : "sync elsewhere"); });
  }
};

} // namespace

TEST(TThread, StartsTerminatesAndWaitsForTheResult)
{
  TWatchdog dog(60s);
  TCountingThread t;
  t.SetName("a-rather-long-thread-name");
  EXPECT_EQ(t.ThreadID(), 0u);
  t.Start();
  EXPECT_NE(t.ThreadID(), 0u);
  EXPECT_NE(t.ThreadID(), GetCurrentThreadId());
  EXPECT_THROW(t.Start(), EThread);
  for (int seen; (seen = t.Loops.load()) < 3;) t.Loops.wait(seen);
  EXPECT_FALSE(t.Finished());
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.Current.load(), &t);
  EXPECT_EQ(t.NameSeen, "a-rather-long-t");
  EXPECT_EQ(TThread::CurrentThread(), nullptr);
}

TEST(TThread, NameIsCutAtACharacterBoundary)
{
  TWatchdog dog(60s);
  TCountingThread t;
  t.SetName("abcdefghijklmn\xC3\xA9xyz");   // the 15th byte starts a two-byte character
  t.Start();
  t.Terminate();
  t.WaitFor();
  EXPECT_EQ(t.NameSeen, "abcdefghijklmn");
}

TEST(TThread, ExceptionLeavingExecuteIsCaptured)
{
  TWatchdog dog(60s);
  TThrowingThread t;
  t.Start();
  EXPECT_NO_THROW(t.WaitFor());
  EXPECT_EQ(t.FatalException(), "no such value");
}

TEST(TThread, FreeOnTerminateRefusesWaitForAndDeletesItself)
{
  TWatchdog dog(60s);
  TEvent release(true, false);
  TEvent gone(true, false);
  auto* t = new TSelfFreeingThread(release, gone);
  t->Start();
  EXPECT_THROW(t->WaitFor(), EThread);   // still running: it waits for `release`
  release.SetEvent();
  EXPECT_EQ(gone.WaitFor(10000), TWaitResult::wrSignaled);
}

// Counts itself out at the end of its Execute, as a component's threads do,
// and then still runs code of its own: its destructor.
class TLingeringThread : public TThread {
public:
  TLingeringThread(TEvent& countedOut, std::atomic<bool>& destroyed, std::atomic<pid_t>& tid)
      : FCountedOut(countedOut), FDestroyed(destroyed), FTid(tid)
  {
    FreeOnTerminate = true;
  }
  ~TLingeringThread() override
  {
    std::this_thread::sleep_for(200ms);
    FDestroyed = true;
  }

protected:
  void Execute() override
  {
    FTid = static_cast<pid_t>(syscall(SYS_gettid));
    FCountedOut.SetEvent();
  }

private:
  TEvent& FCountedOut;
  std::atomic<bool>& FDestroyed;
  std::atomic<pid_t>& FTid;
};

bool TaskListed(pid_t ATid) { return access(("/proc/self/task/" + std::to_string(ATid)).c_str(), F_OK) == 0; }

// What the owner of a self-freeing thread (or the library's end) joins: no
// code of the thread runs after it, whichever way it is joined.
TEST(TThread, TheEndOfASelfFreeingThreadIsJoinedAfterItsLastCode)
{
  TWatchdog dog(60s);
  for (const bool byOwner : {true, false}) {
    SCOPED_TRACE(byOwner ? "joined by its owner" : "joined with the ended threads");
    TEvent countedOut(true, false);
    std::atomic<bool> destroyed{false};
    std::atomic<pid_t> tid{0};
    auto* t = new TLingeringThread(countedOut, destroyed, tid);
    const std::shared_ptr<TThreadEnd> end = t->EndOfThread();
    t->Start();
    ASSERT_EQ(countedOut.WaitFor(10000), TWaitResult::wrSignaled);
    if (byOwner) {
      end->Join();
    } else {
      while (!end->Gone() && !destroyed) std::this_thread::sleep_for(1ms);
      JoinEndedThreads();
    }
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(end->Joined());
    EXPECT_FALSE(TaskListed(tid.load())) << "its OS thread still runs";
  }
}

TEST(TThread, OnTerminateRunsOnTheGuiThreadWhileItWaits)
{
  TWatchdog dog(60s);
  TSynchronizingThread t;
  std::atomic<TThreadID> terminatedOn{0};
  TThread* sender = nullptr;
  t.OnTerminate = [&](TThread* s) {
    sender = s;
    terminatedOn = GetCurrentThreadId();
  };
  t.Start();
  // WaitFor on the GUI thread serves the thread's Synchronize calls; a
  // plain join would wait for ever here.
  t.WaitFor();
  EXPECT_EQ(t.Steps, (std::vector<std::string>{"sync on gui"}));
  EXPECT_EQ(terminatedOn.load(), MainThreadID());
  EXPECT_EQ(sender, &t);
  EXPECT_TRUE(t.FatalException().empty());
}

TEST(TThread, ExceptionInOnTerminateIsCaptured)
{
  TWatchdog dog(60s);
  TSynchronizingThread t;
  t.OnTerminate = [](TThread*) { throw Exception("handler failed"); };
  t.Start();
  t.WaitFor();
  EXPECT_EQ(t.FatalException(), "handler failed");
}

TEST(TThread, DestructionOnTheGuiThreadJoinsEvenWhenQueuedWorkRaises)
{
  TWatchdog dog(60s);
  TQueueRaisingThread::Ended = false;
  TEvent queued;
  auto* t = new TQueueRaisingThread(queued);
  t->Start();
  ASSERT_EQ(queued.WaitFor(10000), TWaitResult::wrSignaled);
  ASSERT_TRUE(SyncWorkPending());
  // Joining serves the queue, and the queued work raises there: the object
  // must still outlive its thread.
  delete t;
  EXPECT_TRUE(TQueueRaisingThread::Ended);
  EXPECT_FALSE(SyncWorkPending());
}

TEST(TThread, CreateSuspendedFalseIsRefused)
{
  class TDummy : public TThread {
  public:
    TDummy() : TThread(false) {}
  protected:
    void Execute() override {}
  };
  EXPECT_THROW(TDummy(), EAssertionFailed);
}

// Synchronisation objects -------------------------------------------------------------

TEST(TEvent, AutoResetReleasesOneWaiterPerSignal)
{
  TWatchdog dog(60s);
  TEvent ev(false, false);
  std::atomic<int> released{0};
  std::atomic<pid_t> tids[3] = {0, 0, 0};
  std::atomic<bool> done[3] = {false, false, false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      tids[i] = gettid();
      tids[i].notify_all();
      if (ev.WaitFor(10000) == TWaitResult::wrSignaled) {
        done[i] = true;
        ++released;
        released.notify_all();
      }
    });
  auto wait_released = [&](int n) {
    for (int seen; (seen = released.load()) < n;) released.wait(seen);
  };
  ev.SetEvent();
  wait_released(1);
  // The two others stay in their wait until signalled.
  for (int i = 0; i < 3; ++i) {
    tids[i].wait(0);
    if (!done[i]) TestSupport::WaitBlocked(tids[i].load(), TestSupport::IsFutexWait);
  }
  EXPECT_EQ(released, 1);
  for (int n = 2; n <= 3; ++n) {
    ev.SetEvent();
    wait_released(n);
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released, 3);
}

TEST(TEvent, ManualResetStaysSignalledAndTimesOut)
{
  TEvent ev(true, false);
  EXPECT_EQ(ev.WaitFor(20), TWaitResult::wrTimeout);
  ev.SetEvent();
  EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrSignaled);
  ev.ResetEvent();
  EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrTimeout);
  TEvent initially(false, true);
  EXPECT_EQ(initially.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(initially.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TMutex, TimesOutWhileAnotherThreadHoldsIt)
{
  TWatchdog dog(60s);
  TMutex m;
  ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
  ASSERT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);   // re-entrant
  TWaitResult other = TWaitResult::wrError;
  std::thread t([&] { other = m.WaitFor(30); });
  t.join();
  EXPECT_EQ(other, TWaitResult::wrTimeout);
  m.Release();
  m.Release();
  std::thread t2([&] {
    other = m.WaitFor(1000);
    if (other == TWaitResult::wrSignaled) m.Release();
  });
  t2.join();
  EXPECT_EQ(other, TWaitResult::wrSignaled);
}
