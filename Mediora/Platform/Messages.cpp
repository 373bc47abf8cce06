#include "Mediora/Platform/Messages.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Mediora {

namespace {

struct TThreadQueue;
using PThreadQueue = std::shared_ptr<TThreadQueue>;

// A message sent from another thread, waiting for its window's thread.
// Done and Message.Result are guarded by the sender's queue lock; the
// sender waits on its own queue's condition.
struct TSentRequest {
  HWND Wnd = 0;
  TMessage Message;
  PThreadQueue Sender;
  bool Done = false;
};
using PSentRequest = std::shared_ptr<TSentRequest>;

// One thread's queue. Everything below Lock is guarded by it.
struct TThreadQueue {
  explicit TThreadQueue(TThreadID owner) : Owner(owner) {}
  const TThreadID Owner;
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<TMsg> Posted;
  std::deque<PSentRequest> Sent;
  uint64_t Wakes = 0;    // bumped by WakeThreadQueue
  bool Closed = false;   // the owning thread ended or the layer shut down
};

struct TWindow {
  HWND Handle = 0;
  TWndMethod Method;
  PThreadQueue Owner;
};
using PWindow = std::shared_ptr<TWindow>;

struct TRegistry {
  std::unordered_map<HWND, PWindow> Windows;
  std::unordered_map<TThreadID, PThreadQueue> Queues;
};

// Lock order: GRegistryLock before any queue lock; never two queue locks at
// once; no lock is held while a window method runs.
std::mutex GRegistryLock;
TRegistry* GRegistry = nullptr;

// Each thread's queue hangs off this key; its destructor closes the queue
// when the thread ends. The key is created once and never deleted.
pthread_key_t GQueueKey;
std::atomic<bool> GQueueKeyCreated{false};

// Message-window handles start far above X11 window ids, so the two kinds
// of handle never meet.
std::atomic<HWND> GNextHandle{HWND(1) << 32};

void Complete(const PSentRequest& req, LRESULT result)
{
  std::lock_guard<std::mutex> l(req->Sender->Lock);
  req->Message.Result = result;
  req->Done = true;
  req->Sender->Wake.notify_all();
}

void CompleteAll(std::vector<PSentRequest>& reqs)
{
  for (auto& r : reqs) Complete(r, 0);
  reqs.clear();
}

// Marks the queue closed and releases everything waiting on it. The caller
// has already removed the queue and its windows from the registry.
void CloseQueue(const PThreadQueue& q)
{
  std::vector<PSentRequest> pending;
  {
    std::lock_guard<std::mutex> l(q->Lock);
    q->Closed = true;
    q->Posted.clear();
    pending.assign(q->Sent.begin(), q->Sent.end());
    q->Sent.clear();
    q->Wake.notify_all();
  }
  CompleteAll(pending);
}

void ForgetQueueLocked(const PThreadQueue& q)
{
  auto it = GRegistry->Queues.find(q->Owner);
  if (it != GRegistry->Queues.end() && it->second == q) GRegistry->Queues.erase(it);
  for (auto w = GRegistry->Windows.begin(); w != GRegistry->Windows.end();) {
    if (w->second->Owner == q) w = GRegistry->Windows.erase(w);
    else ++w;
  }
}

void QueueKeyDestructor(void* p)
{
  std::unique_ptr<PThreadQueue> holder(static_cast<PThreadQueue*>(p));
  {
    std::lock_guard<std::mutex> l(GRegistryLock);
    if (GRegistry) ForgetQueueLocked(*holder);
  }
  CloseQueue(*holder);
}

// The calling thread's queue, made on first use; nil once the layer has
// shut down.
PThreadQueue CurrentQueue()
{
  if (!GQueueKeyCreated.load()) return nullptr;
  if (auto* holder = static_cast<PThreadQueue*>(pthread_getspecific(GQueueKey))) return *holder;
  std::lock_guard<std::mutex> l(GRegistryLock);
  if (!GRegistry) return nullptr;
  auto q = std::make_shared<TThreadQueue>(GetCurrentThreadId());
  auto holder = std::make_unique<PThreadQueue>(q);
  if (pthread_setspecific(GQueueKey, holder.get()) != 0) return nullptr;
  holder.release();
  GRegistry->Queues[q->Owner] = q;
  return q;
}

PWindow FindWindow(HWND wnd)
{
  std::lock_guard<std::mutex> l(GRegistryLock);
  if (!GRegistry) return nullptr;
  auto it = GRegistry->Windows.find(wnd);
  return it == GRegistry->Windows.end() ? nullptr : it->second;
}

LRESULT CallWindow(const TWindow& win, TMessage& m)
{
  if (win.Method) win.Method(m);
  else m.Result = 0;   // the default handling
  return m.Result;
}

// Serves the messages sent to the calling thread's windows. A request whose
// window went away gets 0; a window method that raises still releases its
// sender before the exception goes on.
void ServeSent(const PThreadQueue& q)
{
  for (;;) {
    PSentRequest req;
    {
      std::lock_guard<std::mutex> l(q->Lock);
      if (q->Sent.empty()) return;
      req = q->Sent.front();
      q->Sent.pop_front();
    }
    PWindow win = FindWindow(req->Wnd);
    if (!win || win->Owner != q) {
      Complete(req, 0);
      continue;
    }
    TMessage m = req->Message;
    try {
      CallWindow(*win, m);
    } catch (...) {
      Complete(req, 0);
      throw;
    }
    Complete(req, m.Result);
  }
}

bool Matches(const TMsg& m, HWND wnd, uint32_t kinds)
{
  uint32_t kind = MessageKind(m.message);
  if (!(kinds & kind)) return false;
  return wnd == 0 || m.hwnd == wnd || kind == QS_QUIT;
}

bool HasMatchingLocked(const TThreadQueue& q, uint32_t kinds)
{
  if ((kinds & QS_SENDMESSAGE) && !q.Sent.empty()) return true;
  for (const auto& m : q.Posted)
    if (Matches(m, 0, kinds)) return true;
  return false;
}

} // namespace

uint32_t MessageKind(uint32_t Msg)
{
  if (Msg == WM_QUIT) return QS_QUIT;
  if (Msg == WM_PAINT) return QS_PAINT;
  if (Msg == WM_TIMER) return QS_TIMER;
  if ((Msg >= WM_KEYFIRST && Msg <= WM_KEYLAST) || (Msg >= WM_MOUSEFIRST && Msg <= WM_MOUSELAST)) return QS_INPUT;
  return QS_POSTMESSAGE;
}

HWND AllocateHWnd(const TWndMethod& Method)
{
  PThreadQueue q = CurrentQueue();
  if (!q) throw EThread("AllocateHWnd: message windows are not available");
  auto win = std::make_shared<TWindow>();
  win->Handle = GNextHandle.fetch_add(1);
  win->Method = Method;
  win->Owner = q;
  std::lock_guard<std::mutex> l(GRegistryLock);
  if (!GRegistry) throw EThread("AllocateHWnd: message windows are not available");
  GRegistry->Windows[win->Handle] = win;
  return win->Handle;
}

void DeallocateHWnd(HWND Wnd)
{
  PWindow win;
  {
    std::lock_guard<std::mutex> l(GRegistryLock);
    if (!GRegistry) return;
    auto it = GRegistry->Windows.find(Wnd);
    if (it == GRegistry->Windows.end()) return;
    win = it->second;
    GRegistry->Windows.erase(it);
  }
  std::vector<PSentRequest> pending;
  {
    std::lock_guard<std::mutex> l(win->Owner->Lock);
    auto& posted = win->Owner->Posted;
    for (auto it = posted.begin(); it != posted.end();) {
      if (it->hwnd == Wnd) it = posted.erase(it);
      else ++it;
    }
    auto& sent = win->Owner->Sent;
    for (auto it = sent.begin(); it != sent.end();) {
      if ((*it)->Wnd == Wnd) {
        pending.push_back(*it);
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
  }
  CompleteAll(pending);
}

bool IsWindow(HWND Wnd) { return FindWindow(Wnd) != nullptr; }

bool PostMessage(HWND Wnd, uint32_t Msg, WPARAM wParam, LPARAM lParam)
{
  PThreadQueue q;
  if (Wnd == 0) {
    q = CurrentQueue();
  } else if (PWindow win = FindWindow(Wnd)) {
    q = win->Owner;
  }
  if (!q) return false;
  std::lock_guard<std::mutex> l(q->Lock);
  if (q->Closed) return false;
  q->Posted.push_back(TMsg{Wnd, Msg, wParam, lParam});
  q->Wake.notify_all();
  return true;
}

LRESULT SendMessage(HWND Wnd, uint32_t Msg, WPARAM wParam, LPARAM lParam)
{
  PWindow win = FindWindow(Wnd);
  if (!win) return 0;
  TMessage m{Msg, wParam, lParam, 0};
  if (win->Owner->Owner == GetCurrentThreadId()) return CallWindow(*win, m);

  PThreadQueue self = CurrentQueue();
  if (!self) return 0;
  auto req = std::make_shared<TSentRequest>();
  req->Wnd = Wnd;
  req->Message = m;
  req->Sender = self;
  {
    // Queued while the window is still registered, so DeallocateHWnd (which
    // unregisters first, then purges the queue) always finds it.
    std::lock_guard<std::mutex> reg(GRegistryLock);
    if (!GRegistry || GRegistry->Windows.find(Wnd) == GRegistry->Windows.end()) return 0;
    std::lock_guard<std::mutex> l(win->Owner->Lock);
    if (win->Owner->Closed) return 0;
    win->Owner->Sent.push_back(req);
    win->Owner->Wake.notify_all();
  }

  std::unique_lock<std::mutex> l(self->Lock);
  while (!req->Done) {
    if (!self->Sent.empty()) {
      // Two threads sending to each other's windows must not deadlock.
      l.unlock();
      ServeSent(self);
      l.lock();
      continue;
    }
    self->Wake.wait(l);
  }
  return req->Message.Result;
}

void PostQuitMessage(int ExitCode)
{
  PostMessage(0, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(ExitCode)), 0);
}

bool PeekMessage(TMsg& Msg, HWND Wnd, uint32_t Kinds, bool Remove)
{
  PThreadQueue q = CurrentQueue();
  if (!q) return false;
  if (Kinds & QS_SENDMESSAGE) ServeSent(q);
  std::lock_guard<std::mutex> l(q->Lock);
  for (auto it = q->Posted.begin(); it != q->Posted.end(); ++it) {
    if (!Matches(*it, Wnd, Kinds)) continue;
    Msg = *it;
    if (Remove) q->Posted.erase(it);
    return true;
  }
  return false;
}

LRESULT DispatchMessage(const TMsg& Msg)
{
  if (Msg.hwnd == 0) return 0;
  PWindow win = FindWindow(Msg.hwnd);
  if (!win) return 0;
  TMessage m{Msg.message, Msg.wParam, Msg.lParam, 0};
  return CallWindow(*win, m);
}

int ProcessMessages(uint32_t Kinds)
{
  int count = 0;
  TMsg m;
  while (PeekMessage(m, 0, Kinds, true)) {
    DispatchMessage(m);
    ++count;
  }
  return count;
}

TMsgWaitResult MsgWaitForSyncOrMessages(uint32_t Timeout, uint32_t Kinds)
{
  switch (detail::WaitForQueue(Timeout, Kinds, nullptr)) {
    case detail::TWaitEnd::weMessage: return TMsgWaitResult::mwMessage;
    case detail::TWaitEnd::weSynchronize: return TMsgWaitResult::mwSynchronize;
    default: return TMsgWaitResult::mwTimeout;
  }
}

bool ServeUntil(const std::function<bool()>& Done, uint32_t Timeout, uint32_t Kinds)
{
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    uint32_t left = INFINITE;
    if (Timeout != INFINITE) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent.count() >= Timeout) return Done();
      left = Timeout - static_cast<uint32_t>(spent.count());
    }
    switch (detail::WaitForQueue(left, Kinds, Done)) {
      case detail::TWaitEnd::weDone: return true;
      case detail::TWaitEnd::weSynchronize: CheckSynchronize(0); break;
      case detail::TWaitEnd::weMessage: ProcessMessages(Kinds); break;
      case detail::TWaitEnd::weTimeout: break;
    }
  }
}

namespace detail {

TWaitEnd WaitForQueue(uint32_t Timeout, uint32_t Kinds, const std::function<bool()>& Done)
{
  PThreadQueue q = CurrentQueue();
  // Once the layer has shut down nothing can arrive any more: pause briefly
  // so that a caller looping on Done does not spin.
  auto shutDown = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(Timeout, 1)));
    return Done && Done() ? TWaitEnd::weDone : TWaitEnd::weTimeout;
  };
  if (!q) return shutDown();
  const bool gui = IsMainThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  std::unique_lock<std::mutex> l(q->Lock);
  for (;;) {
    if (Done && Done()) return TWaitEnd::weDone;
    if (HasMatchingLocked(*q, Kinds)) return TWaitEnd::weMessage;
    if (gui && SyncWorkPending()) return TWaitEnd::weSynchronize;
    if (q->Closed) {
      l.unlock();
      return shutDown();
    }
    const uint64_t seen = q->Wakes;
    auto woken = [&] { return q->Wakes != seen || q->Closed || HasMatchingLocked(*q, Kinds); };
    if (Timeout == INFINITE) {
      q->Wake.wait(l, woken);
    } else if (!q->Wake.wait_until(l, deadline, woken)) {
      if (Done && Done()) return TWaitEnd::weDone;
      if (gui && SyncWorkPending()) return TWaitEnd::weSynchronize;
      return TWaitEnd::weTimeout;
    }
  }
}

void StartMessageQueues()
{
  if (!GQueueKeyCreated.load()) {
    if (pthread_key_create(&GQueueKey, &QueueKeyDestructor) != 0) return;
    GQueueKeyCreated.store(true);
  }
  std::lock_guard<std::mutex> l(GRegistryLock);
  if (!GRegistry) GRegistry = new TRegistry;
}

void StopMessageQueues()
{
  std::vector<PThreadQueue> queues;
  {
    std::lock_guard<std::mutex> l(GRegistryLock);
    if (!GRegistry) return;
    for (auto& [id, q] : GRegistry->Queues) queues.push_back(q);
    delete GRegistry;
    GRegistry = nullptr;
  }
  for (auto& q : queues) CloseQueue(q);
  if (GQueueKeyCreated.load()) {
    // Other threads drop their holders when they end.
    std::unique_ptr<PThreadQueue> mine(static_cast<PThreadQueue*>(pthread_getspecific(GQueueKey)));
    pthread_setspecific(GQueueKey, nullptr);
  }
}

void WakeThreadQueue(TThreadID Thread)
{
  PThreadQueue q;
  {
    std::lock_guard<std::mutex> l(GRegistryLock);
    if (!GRegistry) return;
    auto it = GRegistry->Queues.find(Thread);
    if (it == GRegistry->Queues.end()) return;
    q = it->second;
  }
  std::lock_guard<std::mutex> l(q->Lock);
  ++q->Wakes;
  q->Wake.notify_all();
}

} // namespace detail

} // namespace Mediora
