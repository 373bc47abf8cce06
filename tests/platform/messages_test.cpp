// Window messages between threads: posting, sending, peeking and waiting, and a stress run.
// Labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "Mediora/Platform/Messages.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Watchdog.h"

using namespace Mediora;
using namespace std::chrono_literals;
using TestSupport::TWatchdog;

namespace {

// Serves sent and posted messages and the GUI thread's queue until done()
// holds; false after the limit.
template <typename Pred>
bool ServeUntil(Pred done, std::chrono::milliseconds limit = 20s)
{
  return TestSupport::ServeOnceUntil(
      done,
      [] {
        switch (MsgWaitForSyncOrMessages(10)) {
          case TMsgWaitResult::mwSynchronize: CheckSynchronize(0); break;
          case TMsgWaitResult::mwMessage: ProcessMessages(QS_ALLINPUT & ~QS_QUIT); break;
          case TMsgWaitResult::mwTimeout: break;
        }
      },
      limit);
}

// Waits (without serving anything) until a message sent to the calling
// thread is pending.
bool SendPending() { return MsgWaitForSyncOrMessages(10000, QS_SENDMESSAGE) == TMsgWaitResult::mwMessage; }

} // namespace

TEST(PostMessage, ArrivesInOrderOnTheOwningThread)
{
  TWatchdog dog(60s);
  ASSERT_TRUE(UnitsInitialized());
  std::vector<LPARAM> got;
  std::vector<TThreadID> threads;
  HWND wnd = AllocateHWnd([&](TMessage& m) {
    got.push_back(m.LParam);
    threads.push_back(GetCurrentThreadId());
  });
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(PostMessage(wnd, WM_USER + 1, 0, i));
  });
  poster.join();
  EXPECT_EQ(ProcessMessages(QS_POSTMESSAGE), 200);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  for (auto t : threads) EXPECT_EQ(t, GetCurrentThreadId());
  DeallocateHWnd(wnd);
  EXPECT_FALSE(PostMessage(wnd, WM_USER + 1));
}

TEST(SendMessage, BlocksUntilTheOwnerServesItAndReturnsTheResult)
{
  TWatchdog dog(60s);
  TThreadID servedOn = 0;
  std::atomic<bool> returned{false};
  bool returnedBeforeServed = false;
  HWND wnd = AllocateHWnd([&](TMessage& m) {
    returnedBeforeServed = returned;
    servedOn = GetCurrentThreadId();
    m.Result = m.WParam + m.LParam;
  });
  // On the owning thread the method runs at once.
  EXPECT_EQ(SendMessage(wnd, WM_USER, 2, 3), 5);

  std::atomic<LRESULT> result{0};
  std::thread sender([&] {
    result = SendMessage(wnd, WM_USER, 40, 2);
    returned = true;
  });
  ASSERT_TRUE(SendPending());
  servedOn = 0;
  ProcessMessages(QS_SENDMESSAGE);
  sender.join();
  // The sender was still inside the call while the method ran.
  EXPECT_FALSE(returnedBeforeServed);
  EXPECT_EQ(result.load(), 42);
  EXPECT_EQ(servedOn, GetCurrentThreadId());
  DeallocateHWnd(wnd);
}

TEST(SendMessage, ToADestroyedWindowGivesZeroAndNeverHangs)
{
  TWatchdog dog(60s);
  int calls = 0;
  auto method = [&](TMessage& m) {
    ++calls;
    m.Result = 7;
  };

  // Destroyed before the call.
  HWND gone = AllocateHWnd(method);
  DeallocateHWnd(gone);
  EXPECT_EQ(SendMessage(gone, WM_USER), 0);
  std::atomic<LRESULT> r1{-1};
  std::thread([&] { r1 = SendMessage(gone, WM_USER); }).join();
  EXPECT_EQ(r1.load(), 0);

  // Destroyed by its owner while a sender waits for it.
  HWND wnd = AllocateHWnd(method);
  ASSERT_TRUE(PostMessage(wnd, WM_USER + 9));
  std::atomic<LRESULT> r2{-1};
  std::thread sender([&] { r2 = SendMessage(wnd, WM_USER); });
  ASSERT_TRUE(SendPending());
  DeallocateHWnd(wnd);
  sender.join();
  EXPECT_EQ(r2.load(), 0);
  // Its queued posted message went with it.
  EXPECT_EQ(ProcessMessages(QS_ALLINPUT), 0);
  EXPECT_EQ(calls, 0);

  // Its owning thread ends, with a send pending, without destroying it.
  std::promise<HWND> allocated;
  std::thread owner([&] {
    allocated.set_value(AllocateHWnd(method));
    MsgWaitForSyncOrMessages(10000, QS_SENDMESSAGE);
  });
  const HWND orphan = allocated.get_future().get();
  std::atomic<LRESULT> r3{-1};
  std::thread waiter([&] { r3 = SendMessage(orphan, WM_USER); });
  owner.join();
  waiter.join();
  EXPECT_EQ(r3.load(), 0);
  EXPECT_FALSE(IsWindow(orphan));
  EXPECT_EQ(calls, 0);
}

TEST(SendMessage, TwoThreadsSendingToEachOtherDoNotDeadlock)
{
  TWatchdog dog(60s);
  std::atomic<HWND> workerWnd{0};
  // The GUI window's method sends back to the worker's window while the
  // worker is still waiting in its own send to the GUI window.
  HWND guiWnd = AllocateHWnd([&](TMessage& m) { m.Result = SendMessage(workerWnd, WM_USER, 0, m.LParam) * 2; });
  std::atomic<LRESULT> result{0};
  std::thread worker([&] {
    workerWnd = AllocateHWnd([](TMessage& m) { m.Result = 100 + m.LParam; });
    result = SendMessage(guiWnd, WM_USER, 0, 1);
    DeallocateHWnd(workerWnd);
  });
  ASSERT_TRUE(SendPending());
  ProcessMessages(QS_SENDMESSAGE);
  worker.join();
  EXPECT_EQ(result.load(), 202);
  DeallocateHWnd(guiWnd);
}

TEST(PeekMessage, FiltersByKindAndWindowAndKeepsTheRestInOrder)
{
  HWND a = AllocateHWnd(TWndMethod());
  HWND b = AllocateHWnd(TWndMethod());
  ASSERT_TRUE(PostMessage(a, WM_KEYDOWN));
  ASSERT_TRUE(PostMessage(b, WM_USER + 1));
  ASSERT_TRUE(PostMessage(a, WM_TIMER));
  ASSERT_TRUE(PostMessage(a, WM_USER + 2));
  ASSERT_TRUE(PostMessage(b, WM_PAINT));
  PostQuitMessage(0);

  TMsg m;
  ASSERT_TRUE(PeekMessage(m, a, QS_POSTMESSAGE, false));
  EXPECT_EQ(m.message, WM_USER + 2u);
  EXPECT_EQ(m.hwnd, a);
  ASSERT_TRUE(PeekMessage(m, 0, QS_POSTMESSAGE, true));   // any window: the first posted one
  EXPECT_EQ(m.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessage(m, 0, QS_PAINT | QS_TIMER, true));
  EXPECT_EQ(m.message, WM_TIMER);
  ASSERT_TRUE(PeekMessage(m, b, QS_QUIT, true));   // a quit matches any window filter
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_FALSE(PeekMessage(m, b, QS_INPUT, false));

  std::vector<uint32_t> rest;
  while (PeekMessage(m, 0, QS_ALLINPUT, true)) rest.push_back(m.message);
  EXPECT_EQ(rest, (std::vector<uint32_t>{WM_KEYDOWN, WM_USER + 2, WM_PAINT}));
  DeallocateHWnd(a);
  DeallocateHWnd(b);
}

TEST(MsgWaitForSyncOrMessages, WakesForMessagesAndGuiWorkAndTimesOut)
{
  TWatchdog dog(60s);
  EXPECT_EQ(MsgWaitForSyncOrMessages(20), TMsgWaitResult::mwTimeout);

  HWND wnd = AllocateHWnd(TWndMethod());
  // The wait's own check of its end runs under the queue's lock, so work
  // handed over once it has run arrives while the thread waits.
  auto arrivesWhileWaiting = [](std::function<void()> handOver, uint32_t kinds) {
    std::promise<void> waiting;
    bool told = false;
    std::thread other([handOver, waited = waiting.get_future()] {
      waited.wait();
      handOver();
    });
    const auto start = std::chrono::steady_clock::now();
    const detail::TWaitEnd end = detail::WaitForQueue(30000, kinds, [&] {
      if (!told) waiting.set_value();
      told = true;
      return false;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);   // woken, not timed out
    return std::make_pair(end, std::move(other));
  };
  auto [posted, poster] = arrivesWhileWaiting([&] { PostMessage(wnd, WM_USER); }, QS_POSTMESSAGE);
  EXPECT_EQ(posted, detail::TWaitEnd::weMessage);
  poster.join();
  // A waiting message ends the wait at once; one of a kind outside the
  // filter does not end it.
  EXPECT_EQ(MsgWaitForSyncOrMessages(30000, QS_POSTMESSAGE), TMsgWaitResult::mwMessage);
  EXPECT_EQ(MsgWaitForSyncOrMessages(20, QS_INPUT), TMsgWaitResult::mwTimeout);
  ProcessMessages(QS_ALLINPUT);

  std::atomic<bool> ran{false};
  auto [synchronized, worker] = arrivesWhileWaiting([&] { Synchronize([&] { ran = true; }); }, QS_POSTMESSAGE);
  EXPECT_EQ(synchronized, detail::TWaitEnd::weSynchronize);
  EXPECT_EQ(MsgWaitForSyncOrMessages(30000, QS_POSTMESSAGE), TMsgWaitResult::mwSynchronize);
  EXPECT_TRUE(CheckSynchronize(0));
  worker.join();
  EXPECT_TRUE(ran);
  DeallocateHWnd(wnd);
}

// The layer's serving wait: GUI work and messages sent meanwhile are
// served inside it, it ends when woken with its condition true, and a
// condition that never comes true ends it at its limit.
TEST(ServeUntil, ServesWhileWaitingAndEndsWhenWokenOrAtItsLimit)
{
  TWatchdog dog(60s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Mediora::ServeUntil([] { return false; }, 30, QS_SENDMESSAGE));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  const TThreadID self = GetCurrentThreadId();
  HWND wnd = AllocateHWnd([](TMessage& m) { m.Result = static_cast<LRESULT>(m.WParam) + 1; });
  std::atomic<bool> synchronized{false}, done{false};
  LRESULT answer = 0;
  std::thread other([&] {
    Synchronize([&] { synchronized = true; });
    answer = SendMessage(wnd, WM_USER, 41);
    done = true;
    detail::WakeThreadQueue(self);
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(Mediora::ServeUntil([&] { return done.load(); }, 30000, QS_SENDMESSAGE));
  EXPECT_LT(std::chrono::steady_clock::now() - waited, 20s);   // woken, not timed out
  other.join();
  EXPECT_TRUE(synchronized);
  EXPECT_EQ(answer, 42);
  DeallocateHWnd(wnd);
}

// A seeded mix of Synchronize, Queue, PostMessage and SendMessage from
// several threads against one GUI thread: nothing is lost, every send gets
// its own answer, and each thread's work keeps its order per channel.
TEST(CrossThreadStress, OrderAndResultsHoldUnderLoad)
{
  TWatchdog dog(120s);
  const unsigned seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kWorkers = 6;
  constexpr int kOps = 400;

  std::map<int, std::vector<int>> syncSeen, postSeen, sendSeen;   // touched on the GUI thread only
  HWND wnd = AllocateHWnd([&](TMessage& m) {
    const int worker = static_cast<int>(m.WParam);
    const int seq = static_cast<int>(m.LParam);
    if (m.Msg == WM_USER + 1) postSeen[worker].push_back(seq);
    if (m.Msg == WM_USER + 2) {
      sendSeen[worker].push_back(seq);
      m.Result = seq * 3 + worker;
    }
  });

  std::atomic<int> finished{0};
  std::atomic<int> badResults{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(seed + w);
      for (int seq = 0; seq < kOps; ++seq) {
        switch (rng() % 4) {
          case 0: Synchronize([&, w, seq] { syncSeen[w].push_back(seq); }); break;
          case 1: Queue([&, w, seq] { syncSeen[w].push_back(seq); }); break;
          case 2: PostMessage(wnd, WM_USER + 1, w, seq); break;
          case 3:
            if (SendMessage(wnd, WM_USER + 2, w, seq) != seq * 3 + w) ++badResults;
            break;
        }
      }
      ++finished;
    });
  }
  EXPECT_TRUE(ServeUntil([&] { return finished == kWorkers; }, 60s));
  for (auto& t : workers) t.join();
  // What was queued after the last pass.
  CheckSynchronize(0);
  ProcessMessages(QS_ALLINPUT);

  EXPECT_EQ(badResults, 0);
  for (int w = 0; w < kWorkers; ++w) {
    std::mt19937 rng(seed + w);
    std::vector<int> sync, post, send;
    for (int seq = 0; seq < kOps; ++seq) {
      switch (rng() % 4) {
        case 0: case 1: sync.push_back(seq); break;
        case 2: post.push_back(seq); break;
        case 3: send.push_back(seq); break;
      }
    }
    EXPECT_EQ(syncSeen[w], sync) << "worker " << w;
    EXPECT_EQ(postSeen[w], post) << "worker " << w;
    EXPECT_EQ(sendSeen[w], send) << "worker " << w;
  }
  DeallocateHWnd(wnd);
}
