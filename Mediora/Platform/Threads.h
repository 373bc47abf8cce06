// Threads, the GUI thread's synchronisation queue, and synchronisation
// objects, as the framework offers them.
//
// The GUI thread is the thread that initialised the pack (settable for
// tests). Work handed to it with Synchronize or Queue waits until that
// thread calls CheckSynchronize; WakeMainThread (when set) is called each
// time work arrives, so a toolkit's event loop can call CheckSynchronize.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <locale.h>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "Mediora/Platform/SysCore.h"

namespace Mediora {

using TThreadID = uint64_t;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Id of the calling thread (the kernel's thread id).
TThreadID GetCurrentThreadId();
TThreadID MainThreadID();
void SetMainThreadID(TThreadID id);
inline bool IsMainThread() { return GetCurrentThreadId() == MainThreadID(); }

using TThreadMethod = std::function<void()>;

// Runs Method on the GUI thread and waits until it ran; runs it at once when
// called on the GUI thread. An exception raised by Method is re-raised in
// the caller.
void Synchronize(const TThreadMethod& Method);
// Queues Method for the GUI thread and returns at once (runs it at once when
// called on the GUI thread).
void Queue(const TThreadMethod& Method);
// Runs the work waiting for the GUI thread; waits up to Timeout ms for work
// to arrive when none is waiting. Must be called on the GUI thread (raises
// EThread elsewhere). True when something ran. Work that arrives while it
// runs waits for the next call. An exception raised by queued work leaves
// through this call; the rest of the queue stays for the next call.
bool CheckSynchronize(int Timeout = 0);
// True when work waits for the GUI thread.
bool SyncWorkPending();
// Ends a CheckSynchronize wait for work on the GUI thread without handing
// it any: for a thread whose end the GUI thread waits for between calls.
void WakeSynchronizeWait();
// Called (on the thread that hands work over) whenever work for the GUI
// thread arrives; may be empty.
void SetWakeMainThread(std::function<void()> hook);

// Application terminate procedures: run by CallTerminateProcs, which the
// application (or a test) calls when it terminates. A procedure returning
// False vetoes termination; the result is False then.
using TTerminateProc = std::function<bool()>;
void AddTerminateProc(TTerminateProc proc);
bool CallTerminateProcs();

// Sleeps for Milliseconds.
void Sleep(uint32_t Milliseconds);

// Blocks SIGPIPE on the calling thread, so that a write to a pipe or socket
// whose reader has gone fails with EPIPE (the task's error) instead of the
// signal's default action ending the application. Every thread the pack
// starts calls it first; the application's own threads and signal handling
// are left as they are.
void BlockPipeSignal();

// Puts the calling thread in the "C" locale. The media libraries read and
// write numbers with the C library, which follows the thread's locale; an
// application that took its locale from the environment (as a toolkit does)
// may have a decimal comma there. Every thread the pack starts calls it
// first; the application's own locale is left as it set it.
void UseCLocale();

// The calling thread in the "C" locale for the scope's life, then back in the
// locale it had: for the public calls that parse text or hand it to the
// libraries on the application's thread.
class TCLocaleScope {
public:
  TCLocaleScope();
  ~TCLocaleScope();
  TCLocaleScope(const TCLocaleScope&) = delete;
  TCLocaleScope& operator=(const TCLocaleScope&) = delete;

private:
  locale_t FPrevious;
};

// The OS thread of a thread object that frees itself (FreeOnTerminate)
// outlives the object by a few instructions. It is never left detached:
// whoever must know that no code of the pack runs on it any more (the
// component that started it, the library's end) joins it here.
class TThreadEnd {
public:
  // Waits until the object is gone, then joins the OS thread; once, whoever
  // asks first. Does nothing on the thread itself.
  void Join();
  bool Joined();
  bool Gone();   // the object is

private:
  friend class TThread;
  friend void JoinEndedThreads(uint32_t AWait);
  void Started(TThreadID AThread);
  bool Listed();
  void ObjectGone(::pthread_t AHandle);
  bool WaitGone(std::chrono::steady_clock::time_point ALimit);
  std::mutex FLock;
  std::condition_variable FGone;
  TThreadID FThread = 0;      // under FLock, once started
  bool FListed = false;       // under FLock
  bool FObjectGone = false;   // under FLock
  bool FJoined = false;       // under FLock
  ::pthread_t FHandle{};      // under FLock, once FObjectGone
};

// Joins the OS threads of the self-freeing threads whose objects are gone,
// waiting up to AWait ms for those still running (not the calling thread);
// the rest are left. Every Start calls it with 0, the library's end with a
// moment.
void JoinEndedThreads(uint32_t AWait = 0);

// The framework's thread class. Override Execute; Start runs it on a new
// thread, which first loads the default floating-point control word.
//
// A C++ base class cannot run the virtual Execute before the derived
// constructor has finished, so every thread starts with Start():
// CreateSuspended must be true. WaitFor on the GUI thread keeps serving the
// synchronisation queue and sent messages, so a thread that synchronizes
// (OnTerminate included) can finish. The destructor terminates and waits for
// a thread still running, but by then the derived part is gone: a derived
// class whose thread may still run stops it in its own destructor
// (Terminate, then WaitFor).
class TThread : public TObject {
public:
  explicit TThread(bool CreateSuspended = true);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Terminate();
  // Waits for the thread to finish and returns ReturnValue.
  int WaitFor();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  bool Started() const { return FStarted; }
  // With FreeOnTerminate the thread object deletes itself after Execute
  // (and OnTerminate) returned; nobody may WaitFor it then.
  bool FreeOnTerminate = false;
  TThreadID ThreadID() const { return FThreadID.load(); }
  int ReturnValue() const { return FReturnValue; }
  // Raised on the GUI thread (through Synchronize) after Execute returned.
  std::function<void(TThread*)> OnTerminate;
  // An exception that left Execute, or empty.
  const std::string& FatalException() const { return FFatalException; }
  // Names the thread (at most 15 bytes are kept, cut at a character
  // boundary); takes effect at Start, or at once for a running thread.
  void SetName(const std::string& Name);

  // The thread object running the calling thread, or nil.
  static TThread* CurrentThread();

  // For a self-freeing thread: what its owner joins once it has counted
  // the thread out (the object itself may be gone by then).
  std::shared_ptr<TThreadEnd> EndOfThread() const { return FEnd; }

protected:
  virtual void Execute() = 0;
  // Synchronize on behalf of this thread.
  void Synchronize(const TThreadMethod& Method) { ::Mediora::Synchronize(Method); }
  void Queue(const TThreadMethod& Method) { ::Mediora::Queue(Method); }
  int FReturnValue = 0;

private:
  static void* ThreadProc(void* self);
  void Run();
  void Join();
  ::pthread_t FHandle{};
  bool FStarted = false;
  std::mutex FJoinLock;
  bool FJoined = false;   // under FJoinLock
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<TThreadID> FThreadID{0};
  std::string FFatalException;
  std::string FName;
  std::shared_ptr<TThreadEnd> FEnd = std::make_shared<TThreadEnd>();
};

// Synchronisation objects --------------------------------------------------

// Re-entrant lock.
class TCriticalSection : public TObject {
public:
  void Enter() { FLock.lock(); }
  void Leave() { FLock.unlock(); }
  bool TryEnter() { return FLock.try_lock(); }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // For std::lock_guard.
  void lock() { Enter(); }
  void unlock() { Leave(); }

private:
  std::recursive_mutex FLock;
};

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Re-entrant mutex with timed waits (measured on a monotonic clock). Only
// the owning thread releases it; a Release by another thread does nothing.
class TMutex : public TObject {
public:
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);
  void Acquire() { WaitFor(INFINITE); }
  void Release();
  void lock() { Acquire(); }
  void unlock() { Release(); }

private:
  std::mutex FLock;
  std::condition_variable FFree;
  TThreadID FOwner = 0;   // under FLock
  unsigned FCount = 0;    // under FLock
};

// Manual- or auto-reset event.
class TEvent : public TObject {
public:
  explicit TEvent(bool ManualReset = true, bool InitialState = false)
      : FManualReset(ManualReset), FSignaled(InitialState) {}
  void SetEvent();
  void ResetEvent();
  // Signalled, or time-out after Timeout ms (INFINITE: no limit). An
  // auto-reset event is reset by the wait that it releases.
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FManualReset;
  bool FSignaled;
};

} // namespace Mediora
