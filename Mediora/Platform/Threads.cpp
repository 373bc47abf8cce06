#include "Mediora/Platform/Threads.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "Mediora/Platform/FPU.h"
#include "Mediora/Platform/Messages.h"

namespace Mediora {

namespace {

std::atomic<TThreadID> GMainThreadID{0};

// One piece of work for the GUI thread. Finished and Error are guarded by
// Lock; the thread that handed it over waits on Done when Waited is set.
struct TSyncRequest {
  TThreadMethod Method;
  bool Waited = false;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::exception_ptr Error;
};
using PSyncRequest = std::shared_ptr<TSyncRequest>;

// The GUI thread's queue and the process-wide hooks, guarded by GStateLock.
// Only the GUI thread waits on Arrived.
struct TPlatformState {
  std::condition_variable Arrived;
  std::deque<PSyncRequest> Queue;
  uint64_t Wakes = 0;  // moved on by WakeSynchronizeWait
  std::function<void()> WakeMainThread;
  std::vector<TTerminateProc> TerminateProcs;
};

std::mutex GStateLock;
TPlatformState* GState = nullptr;

thread_local TThread* tCurrentThread = nullptr;
thread_local TThreadID tThreadID = 0;

void Finish(const PSyncRequest& req, std::exception_ptr error)
{
  std::lock_guard<std::mutex> l(req->Lock);
  req->Error = std::move(error);
  req->Finished = true;
  req->Done.notify_all();
}

// Hands work to the GUI thread and wakes it: its CheckSynchronize wait, its
// message-queue wait, and the toolkit's hook. Nothing here may raise once
// the work is queued, since the caller's frame must outlive a waited call.
void Post(const PSyncRequest& req)
{
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(GStateLock);
    if (!GState) throw EThread("Synchronize: the GUI thread's queue has shut down");
    GState->Queue.push_back(req);
    GState->Arrived.notify_all();
    hook = GState->WakeMainThread;
  }
  try {
    detail::WakeThreadQueue(MainThreadID());
    if (hook) hook();
  } catch (...) {
    // A failing wake-up only delays the work until the next CheckSynchronize.
  }
}

// The exception reference is handed over only after the catch block has
// ended, so the waiting thread holds the last one and frees it itself.
void RunRequest(const PSyncRequest& req)
{
  std::exception_ptr error;
  try {
    req->Method();
  } catch (...) {
    if (!req->Waited) throw;
    error = std::current_exception();
  }
  if (req->Waited) Finish(req, std::move(error));
}

PSyncRequest TakeRequest()
{
  std::lock_guard<std::mutex> l(GStateLock);
  if (!GState || GState->Queue.empty()) return nullptr;
  PSyncRequest req = GState->Queue.front();
  GState->Queue.pop_front();
  return req;
}

// Thread names hold at most 15 bytes; cut at a character boundary.
std::string ShortName(const std::string& name)
{
  size_t n = name.size();
  if (n <= 15) return name;
  n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

} // namespace

TThreadID GetCurrentThreadId()
{
  if (tThreadID == 0) tThreadID = static_cast<TThreadID>(::syscall(SYS_gettid));
  return tThreadID;
}

TThreadID MainThreadID() { return GMainThreadID.load(); }
void SetMainThreadID(TThreadID id) { GMainThreadID.store(id); }

namespace {

// Runs Method at once on the main thread (nil then); from any other thread
// posts it to the main thread's queue and gives the request.
PSyncRequest RunOrPost(const TThreadMethod& Method, bool Waited)
{
  if (!Method) return nullptr;
  if (IsMainThread()) {
    Method();
    return nullptr;
  }
  auto req = std::make_shared<TSyncRequest>();
  req->Method = Method;
  req->Waited = Waited;
  Post(req);
  return req;
}

} // namespace

void Synchronize(const TThreadMethod& Method)
{
  const PSyncRequest req = RunOrPost(Method, true);
  if (!req) return;
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> l(req->Lock);
    req->Done.wait(l, [&] { return req->Finished; });
    error = std::move(req->Error);
  }
  if (error) std::rethrow_exception(error);
}

void Queue(const TThreadMethod& Method) { RunOrPost(Method, false); }

bool CheckSynchronize(int Timeout)
{
  if (!IsMainThread())
    throw EThread(Format("CheckSynchronize called from thread %d, which is NOT the main thread",
                         {GetCurrentThreadId()}));
  size_t count;
  {
    std::unique_lock<std::mutex> l(GStateLock);
    if (!GState) return false;
    if (GState->Queue.empty() && Timeout > 0) {
      const uint64_t wakes = GState->Wakes;
      GState->Arrived.wait_for(l, std::chrono::milliseconds(Timeout),
                               [wakes] { return !GState || !GState->Queue.empty() || GState->Wakes != wakes; });
    }
    if (!GState) return false;
    count = GState->Queue.size();
  }
  // One at a time, so that work queued from inside a method (which may call
  // CheckSynchronize itself) keeps its order; at most what was waiting at
  // the start, so that a steady stream of new work cannot keep us here.
  bool ran = false;
  for (size_t i = 0; i < count; ++i) {
    PSyncRequest req = TakeRequest();
    if (!req) break;
    ran = true;
    RunRequest(req);
  }
  return ran;
}

void WakeSynchronizeWait()
{
  std::lock_guard<std::mutex> l(GStateLock);
  if (!GState) return;
  GState->Wakes++;
  GState->Arrived.notify_all();
}

bool SyncWorkPending()
{
  std::lock_guard<std::mutex> l(GStateLock);
  return GState && !GState->Queue.empty();
}

void SetWakeMainThread(std::function<void()> hook)
{
  std::lock_guard<std::mutex> l(GStateLock);
  if (GState) GState->WakeMainThread = std::move(hook);
}

void AddTerminateProc(TTerminateProc proc)
{
  std::lock_guard<std::mutex> l(GStateLock);
  if (GState && proc) GState->TerminateProcs.push_back(std::move(proc));
}

bool CallTerminateProcs()
{
  std::vector<TTerminateProc> procs;
  {
    std::lock_guard<std::mutex> l(GStateLock);
    if (GState) procs = GState->TerminateProcs;
  }
  for (auto& p : procs)
    if (!p()) return false;
  return true;
}

void Sleep(uint32_t Milliseconds)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void BlockPipeSignal()
{
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

namespace {

// glibc hands out its own static object for "C": nothing to free.
locale_t CLocale()
{
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

} // namespace

void UseCLocale()
{
  if (CLocale()) uselocale(CLocale());
}

TCLocaleScope::TCLocaleScope() : FPrevious(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(0)) {}

TCLocaleScope::~TCLocaleScope()
{
  if (FPrevious) uselocale(FPrevious);
}

// TThread ------------------------------------------------------------------------

namespace {

// Start waits until the new thread has published its id, and the new thread
// waits until Start has stored its handle: after that Start never touches
// the object again (a FreeOnTerminate thread may already be gone).
struct TStartGate {
  std::mutex Lock;
  std::condition_variable Cond;
  bool IdKnown = false;
  bool Open = false;
};

struct TStartArgs {
  TThread* Thread;
  std::shared_ptr<TStartGate> Gate;
};

// The self-freeing threads started and not yet joined.
std::mutex GEndsLock;
std::vector<std::shared_ptr<TThreadEnd>>* GEnds = nullptr;   // under GEndsLock

void AddEnd(const std::shared_ptr<TThreadEnd>& AEnd)
{
  std::lock_guard<std::mutex> l(GEndsLock);
  if (!GEnds) GEnds = new std::vector<std::shared_ptr<TThreadEnd>>();
  GEnds->push_back(AEnd);
}

// Takes out of the list what AWanted picks.
template <typename F> std::vector<std::shared_ptr<TThreadEnd>> TakeEnds(F&& AWanted)
{
  std::vector<std::shared_ptr<TThreadEnd>> taken;
  std::lock_guard<std::mutex> l(GEndsLock);
  if (!GEnds) return taken;
  auto keep = std::stable_partition(GEnds->begin(), GEnds->end(), [&](const auto& e) { return !AWanted(*e); });
  taken.assign(keep, GEnds->end());
  GEnds->erase(keep, GEnds->end());
  return taken;
}

} // namespace

void TThreadEnd::Started(TThreadID AThread)
{
  std::lock_guard<std::mutex> l(FLock);
  FThread = AThread;
}

// True the first time: the end is then listed.
bool TThreadEnd::Listed()
{
  std::lock_guard<std::mutex> l(FLock);
  if (FListed) return false;
  FListed = true;
  return true;
}

void TThreadEnd::ObjectGone(::pthread_t AHandle)
{
  std::lock_guard<std::mutex> l(FLock);
  FHandle = AHandle;
  FObjectGone = true;
  FGone.notify_all();
}

bool TThreadEnd::Gone()
{
  std::lock_guard<std::mutex> l(FLock);
  return FObjectGone;
}

bool TThreadEnd::Joined()
{
  std::lock_guard<std::mutex> l(FLock);
  return FJoined;
}

bool TThreadEnd::WaitGone(std::chrono::steady_clock::time_point ALimit)
{
  std::unique_lock<std::mutex> l(FLock);
  if (FThread == 0 || FThread == GetCurrentThreadId()) return false;
  return FGone.wait_until(l, ALimit, [this] { return FObjectGone; });
}

void TThreadEnd::Join()
{
  std::unique_lock<std::mutex> l(FLock);
  if (FThread == 0 || FThread == GetCurrentThreadId()) return;   // never started, or this very thread
  FGone.wait(l, [this] { return FObjectGone; });
  if (FJoined || pthread_equal(FHandle, pthread_self())) return;
  FJoined = true;
  pthread_join(FHandle, nullptr);
}

void JoinEndedThreads(uint32_t AWait)
{
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWait);
  for (const auto& end : TakeEnds([&](TThreadEnd& e) { return e.Gone() || (AWait > 0 && e.WaitGone(limit)); }))
    end->Join();
}

TThread::TThread(bool CreateSuspended)
{
  MEDIORA_ASSERT_MSG(CreateSuspended, "TThread: a thread starts with Start(), create it suspended");
}

TThread::~TThread()
{
  if (!FStarted || FJoined) return;
  if (pthread_equal(FHandle, pthread_self())) {
    // Deleted by its own thread: joined later, by whoever holds its end.
    if (FEnd->Listed()) AddEnd(FEnd);
    FEnd->ObjectGone(FHandle);
    FJoined = true;
    return;
  }
  Terminate();
  // Work served while joining on the GUI thread may raise; the object must
  // not go while its thread still runs, so keep joining after reporting it.
  for (;;) {
    try {
      Join();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Mediora: ~TThread: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "Mediora: ~TThread: unknown exception\n");
    }
  }
}

void TThread::Start()
{
  if (FStarted) throw EThread("Cannot call Start on a running or terminated thread");
  // Those that have gone meanwhile are joined here, so that the list stays short.
  JoinEndedThreads(0);
  auto args = std::make_unique<TStartArgs>(TStartArgs{this, std::make_shared<TStartGate>()});
  auto gate = args->Gate;
  ::pthread_t handle;
  int rc = pthread_create(&handle, nullptr, &TThread::ThreadProc, args.get());
  if (rc != 0) throw EThread(Format("Thread creation error: %s", {std::strerror(rc)}));
  args.release();
  std::unique_lock<std::mutex> l(gate->Lock);
  gate->Cond.wait(l, [&] { return gate->IdKnown; });
  FHandle = handle;
  FStarted = true;
  // Listed once it exists, before it may run (and end): the gate holds it.
  if (FreeOnTerminate && FEnd->Listed()) AddEnd(FEnd);
  gate->Open = true;
  gate->Cond.notify_all();
}

void* TThread::ThreadProc(void* p)
{
  BlockPipeSignal();
  UseCLocale();
  std::unique_ptr<TStartArgs> args(static_cast<TStartArgs*>(p));
  TThread* self = args->Thread;
  {
    std::unique_lock<std::mutex> l(args->Gate->Lock);
    self->FThreadID.store(GetCurrentThreadId());
    self->FEnd->Started(GetCurrentThreadId());
    args->Gate->IdKnown = true;
    args->Gate->Cond.notify_all();
    args->Gate->Cond.wait(l, [&] { return args->Gate->Open; });
  }
  args.reset();
  self->Run();
  return nullptr;
}

void TThread::Run()
{
  tCurrentThread = this;
  LoadDefault8087CW();
  if (!FName.empty()) pthread_setname_np(pthread_self(), ShortName(FName).c_str());
  auto describe = [](std::exception_ptr e) -> std::string {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "Unknown exception";
    }
  };
  try {
    Execute();
  } catch (...) {
    FFatalException = describe(std::current_exception());
  }
  if (OnTerminate) {
    try {
      ::Mediora::Synchronize([this] { OnTerminate(this); });
    } catch (...) {
      if (FFatalException.empty()) FFatalException = describe(std::current_exception());
    }
  }
  tCurrentThread = nullptr;
  if (FreeOnTerminate) {
    delete this;
    return;
  }
  FFinished.store(true);
  // The GUI thread may be waiting for us in WaitFor; after this call the
  // object belongs to whoever joins us.
  detail::WakeThreadQueue(MainThreadID());
}

void TThread::Terminate() { FTerminated.store(true); }

void TThread::Join()
{
  std::lock_guard<std::mutex> l(FJoinLock);
  if (FJoined) return;
  if (IsMainThread()) {
    // Keep serving the GUI thread's queue and sent messages: the thread may
    // be synchronizing (its OnTerminate included) or sending to our windows.
    auto finished = [this] { return FFinished.load(); };
    while (!finished()) {
      switch (detail::WaitForQueue(INFINITE, QS_SENDMESSAGE, finished)) {
        case detail::TWaitEnd::weSynchronize: CheckSynchronize(0); break;
        case detail::TWaitEnd::weMessage: ProcessMessages(QS_SENDMESSAGE); break;
        default: break;
      }
    }
  }
  pthread_join(FHandle, nullptr);
  FJoined = true;
}

int TThread::WaitFor()
{
  if (!FStarted) throw EThread("Cannot wait for a thread that was not started");
  if (FreeOnTerminate) throw EThread("Cannot call WaitFor on a thread that frees itself");
  if (pthread_equal(FHandle, pthread_self())) throw EThread("A thread cannot wait for itself");
  Join();
  return FReturnValue;
}

void TThread::SetName(const std::string& Name)
{
  FName = Name;
  if (FStarted && !FFinished.load() && !FJoined) pthread_setname_np(FHandle, ShortName(Name).c_str());
}

TThread* TThread::CurrentThread() { return tCurrentThread; }

// Synchronisation objects ---------------------------------------------------------

TWaitResult TMutex::WaitFor(uint32_t Timeout)
{
  const TThreadID self = GetCurrentThreadId();
  std::unique_lock<std::mutex> l(FLock);
  if (FOwner == self) {
    ++FCount;
    return TWaitResult::wrSignaled;
  }
  auto free = [this] { return FCount == 0; };
  if (Timeout == INFINITE) FFree.wait(l, free);
  else if (!FFree.wait_for(l, std::chrono::milliseconds(Timeout), free)) return TWaitResult::wrTimeout;
  FOwner = self;
  FCount = 1;
  return TWaitResult::wrSignaled;
}

void TMutex::Release()
{
  std::lock_guard<std::mutex> l(FLock);
  if (FOwner != GetCurrentThreadId() || FCount == 0) return;   // not ours: nothing to release
  if (--FCount == 0) {
    FOwner = 0;
    FFree.notify_one();
  }
}

void TEvent::SetEvent()
{
  std::lock_guard<std::mutex> l(FLock);
  FSignaled = true;
  if (FManualReset) FCond.notify_all();
  else FCond.notify_one();
}

void TEvent::ResetEvent()
{
  std::lock_guard<std::mutex> l(FLock);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout)
{
  std::unique_lock<std::mutex> l(FLock);
  auto signalled = [this] { return FSignaled; };
  if (Timeout == INFINITE) FCond.wait(l, signalled);
  else if (!FCond.wait_for(l, std::chrono::milliseconds(Timeout), signalled)) return TWaitResult::wrTimeout;
  if (!FManualReset) FSignaled = false;
  return TWaitResult::wrSignaled;
}

// Start-up and shut-down of the layer ------------------------------------------------

void Platform_Initialize()
{
  GMainThreadID.store(GetCurrentThreadId());
  InitDefault8087CW();
  {
    std::lock_guard<std::mutex> l(GStateLock);
    if (!GState) GState = new TPlatformState;
  }
  detail::StartMessageQueues();
}

namespace {

// Threads still waiting in Synchronize are released with an error rather
// than left waiting for a GUI thread that has gone.
void FinishPendingSynchronize()
{
  detail::StopMessageQueues();
  std::deque<PSyncRequest> pending;
  {
    std::lock_guard<std::mutex> l(GStateLock);
    if (!GState) return;
    pending.swap(GState->Queue);
    delete GState;
    GState = nullptr;
  }
  for (auto& req : pending)
    if (req->Waited)
      Finish(req, std::make_exception_ptr(EThread("Synchronize: the GUI thread's queue has shut down")));
}

} // namespace

void Platform_Finalize()
{
  FinishPendingSynchronize();
  // A thread that still runs now waits for something that never comes (a
  // handler that ended the process, say): it is given a moment, then left.
  JoinEndedThreads(2000);
  std::lock_guard<std::mutex> l(GEndsLock);
  delete GEnds;
  GEnds = nullptr;
}

} // namespace Mediora
