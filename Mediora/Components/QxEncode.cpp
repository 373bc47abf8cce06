#include "Mediora/Components/QxEncode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "Mediora/Platform/Messages.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxLog.h"

namespace Mediora {

void InitEventOptions(PEventOptions AEventOptions) { *AEventOptions = TEventOptions{}; }

namespace {

// What the encoder's waits serve on the GUI thread (as MyProcessMessages).
constexpr uint32_t CServedKinds = QS_POSTMESSAGE | QS_PAINT | QS_SENDMESSAGE;

// Waits until ADone gives true: on the GUI thread serving its queue (the
// side that makes ADone true wakes it), elsewhere on ACond under ALock.
template <typename F>
void WaitServing(std::mutex& ALock, std::condition_variable& ACond, F&& ADone)
{
  if (IsMainThread()) {
    ServeUntil([&] {
      std::lock_guard<std::mutex> l(ALock);
      return ADone();
    }, INFINITE, CServedKinds);
    return;
  }
  std::unique_lock<std::mutex> l(ALock);
  ACond.wait(l, ADone);
}

// Tells whoever waits in WaitServing on ACond, the GUI thread included;
// the caller changed what they wait for under its lock and let it go.
void WakeServing(std::condition_variable& ACond)
{
  ACond.notify_all();
  detail::WakeThreadQueue(MainThreadID());
}

// The encoder may be gone when a handler failed: no sender then.
void LogError(const std::string& AText)
{
  if (TQxLogWorker* logger = QxLogger()) logger->Log(nullptr, llError, AText);
}

// A task of the list held for one call: the hold ends on every way out,
// a raising getter of the engine included.
class THeldTask {
public:
  THeldTask(TFFmpegList& AList, int AIndex) : FList(AList), FTask(AList.Acquire(AIndex)) {}
  ~THeldTask()
  {
    if (FTask) FList.Release(FTask);
  }
  THeldTask(const THeldTask&) = delete;
  THeldTask& operator=(const THeldTask&) = delete;
  TFFmpeg* operator->() const { return FTask; }
  explicit operator bool() const { return FTask != nullptr; }

private:
  TFFmpegList& FList;
  TFFmpeg* FTask;
};

} // namespace

// ---- The encoder's side of the events -------------------------------------------------------

namespace QxEncode {

thread_local TEncoderCall* tCalls = nullptr;

// What code that raises an event shares with the encoder, kept as long as
// that code runs: it may outlive the encoder when a handler frees it. The
// tasks' events come in here and reach the encoder only while it exists;
// the relays' locks and the termination threads' count live here.
class TEncoderLink : public std::enable_shared_from_this<TEncoderLink> {
public:
  explicit TEncoderLink(TCustomEncoder* AEncoder) : FEncoder(AEncoder) {}

  TCriticalSection AudioHookLock;
  TCriticalSection PreviewLock;
  TCriticalSection ProgressLock;
  TCriticalSection TerminateLock;
  TCriticalSection VideoHookLock;
  TCriticalSection FrameHookLock;
  TCriticalSection FindStreamLock;

  // A call enters the encoder's code; false once the encoder is gone.
  bool Enter()
  {
    std::lock_guard<std::mutex> l(FLock);
    if (FGone) return false;
    ++FActive;
    return true;
  }
  void Leave()
  {
    {
      std::lock_guard<std::mutex> l(FLock);
      --FActive;
    }
    FIdle.notify_all();
  }
  // The encoder goes: no call enters from now on; waits until no other
  // thread runs the encoder's own code (AOwnActive calls are this thread's).
  // Calls parked in a handler or a wait leave without touching it.
  void Close(int AOwnActive)
  {
    std::unique_lock<std::mutex> l(FLock);
    FGone = true;
    ++FChanges;
    l.unlock();
    WakeServing(FChanged);
    l.lock();
    FIdle.wait(l, [&] { return FActive <= AOwnActive; });
  }

  // What a waiting Start looks at changed: a task was counted or removed,
  // or the encoder went.
  uint64_t Changes()
  {
    std::lock_guard<std::mutex> l(FLock);
    return FChanges;
  }
  void Changed()
  {
    {
      std::lock_guard<std::mutex> l(FLock);
      ++FChanges;
    }
    WakeServing(FChanged);
  }
  // Waits for a Changed after ASeen was read, serving on the GUI thread.
  void WaitChange(uint64_t ASeen)
  {
    WaitServing(FLock, FChanged, [&] { return FChanges != ASeen; });
  }

  void ThreadStarted(bool AFinal, std::shared_ptr<TThreadEnd> AEnd)
  {
    if (!AFinal) ++FRunningTerminateThreads;
    std::lock_guard<std::mutex> l(FThreadsLock);
    ++FLiveThreads;
    FThreadEnds.erase(std::remove_if(FThreadEnds.begin(), FThreadEnds.end(), [](const auto& e) { return e->Joined(); }),
                      FThreadEnds.end());
    FThreadEnds.push_back(std::move(AEnd));
  }
  void ThreadDone(bool AFinal)
  {
    if (!AFinal) --FRunningTerminateThreads;
    {
      std::lock_guard<std::mutex> l(FThreadsLock);
      --FLiveThreads;
    }
    WakeServing(FThreadsDone);
  }
  // FThreadTerminated: no per-task termination thread runs.
  bool ThreadTerminated() const { return FRunningTerminateThreads.load() == 0; }
  // Waits until every termination thread has ended, serving the GUI queue
  // when this is the GUI thread they may wait for.
  void WaitThreads()
  {
    WaitServing(FThreadsLock, FThreadsDone, [this] { return FLiveThreads == 0; });
    // Counted out, they still run the last of their code: joined, so that
    // none of it runs once the encoder (or the library) is gone.
    std::vector<std::shared_ptr<TThreadEnd>> ends;
    {
      std::lock_guard<std::mutex> l(FThreadsLock);
      ends.swap(FThreadEnds);
    }
    for (const auto& end : ends) end->Join();
  }

  // The tasks' events.
  void InputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                      AVSampleFormat ASampleFormat)
  {
    Relay([&](TCustomEncoder* e) {
      e->DoInputAudioHook(Sender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
    });
  }
  void OutputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                       AVSampleFormat ASampleFormat)
  {
    Relay([&](TCustomEncoder* e) {
      e->DoOutputAudioHook(Sender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
    });
  }
  void InputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                      bool& AStopHook)
  {
    Relay([&](TCustomEncoder* e) { e->DoInputVideoHook(Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook); });
  }
  void OutputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                       bool& AStopHook)
  {
    Relay([&](TCustomEncoder* e) { e->DoOutputVideoHook(Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook); });
  }
  void InputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt, int AFrameNumber, int AWidth,
                      int AHeight, int64_t APTS)
  {
    Relay([&](TCustomEncoder* e) {
      e->DoInputFrameHook(Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
    });
  }
  void OutputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt, int AFrameNumber, int AWidth,
                       int AHeight, int64_t APTS)
  {
    Relay([&](TCustomEncoder* e) {
      e->DoOutputFrameHook(Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
    });
  }
  void PreviewBitmap(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
  {
    Relay([&](TCustomEncoder* e) { e->DoPreviewBitmap(Sender, ABitmap, AFrameNumber, APTS); });
  }
  void Progress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality, float ABitRate,
                int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)
  {
    Relay([&](TCustomEncoder* e) {
      e->DoProgress(Sender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ACurrentSize, ACurrentDuration,
                    ATotalDuration);
    });
  }
  void BeforeFindStreamInfo(TObject* Sender, AVFormatContext* AFormatContext)
  {
    Relay([&](TCustomEncoder* e) { e->DoBeforeFindStreamInfo(Sender, AFormatContext); });
  }
  void Terminate(TObject* Sender)
  {
    Relay([&](TCustomEncoder* e) { e->DoTerminate(Sender); });
  }

private:
  template <typename F> void Relay(F&& AInto);

  TCustomEncoder* FEncoder;
  std::mutex FLock;
  std::condition_variable FIdle;
  int FActive = 0;      // under FLock: calls running the encoder's code
  bool FGone = false;   // under FLock
  std::condition_variable FChanged;
  uint64_t FChanges = 0;  // under FLock
  std::atomic<int> FRunningTerminateThreads{0};
  std::mutex FThreadsLock;
  std::condition_variable FThreadsDone;
  int FLiveThreads = 0;   // under FThreadsLock: every termination thread, the final one included
  std::vector<std::shared_ptr<TThreadEnd>> FThreadEnds;   // under FThreadsLock
};

// One stretch of the encoder's code on the calling thread, from an entry
// (a task's event, Start, a termination thread, a handler's delivery on the
// GUI thread) to its return. While it runs the application's code, or waits
// for something that may, it is parked: the encoder may be destroyed
// meanwhile, and then the stretch goes back without touching it.
class TEncoderCall {
public:
  explicit TEncoderCall(std::shared_ptr<TEncoderLink> ALink) : FLink(std::move(ALink)), FOuter(tCalls)
  {
    FActive = FLink->Enter();
    tCalls = this;
  }
  ~TEncoderCall()
  {
    tCalls = FOuter;
    if (FActive) FLink->Leave();
  }
  TEncoderCall(const TEncoderCall&) = delete;
  TEncoderCall& operator=(const TEncoderCall&) = delete;

  // The encoder exists and this stretch may use it.
  bool Alive() const { return FActive; }

  // Runs AUser parked; false (and AUser not run when the encoder was
  // already gone) when the encoder is gone afterwards.
  template <typename F> bool Parked(F&& AUser)
  {
    if (!FActive) return false;
    FLink->Leave();
    FActive = false;
    try {
      AUser();
    } catch (...) {
      FActive = FLink->Enter();
      throw;
    }
    FActive = FLink->Enter();
    return FActive;
  }

  // The innermost stretch of that encoder on this thread, or nil: with one,
  // the thread is inside one of the encoder's handlers (or its sequential
  // Start).
  static TEncoderCall* Current(const TEncoderLink* ALink)
  {
    for (TEncoderCall* c = tCalls; c; c = c->FOuter)
      if (c->FLink.get() == ALink) return c;
    return nullptr;
  }
  static int ActiveOnThisThread(const TEncoderLink* ALink)
  {
    int n = 0;
    for (TEncoderCall* c = tCalls; c; c = c->FOuter)
      if (c->FLink.get() == ALink && c->FActive) ++n;
    return n;
  }

private:
  std::shared_ptr<TEncoderLink> FLink;
  TEncoderCall* FOuter;
  bool FActive;
};

template <typename F> void TEncoderLink::Relay(F&& AInto)
{
  TEncoderCall call(shared_from_this());
  if (call.Alive()) AInto(FEncoder);
}

} // namespace QxEncode

namespace {

using QxEncode::TEncoderCall;
using QxEncode::TEncoderLink;

// AUser parked in ACall (run as it is without one).
template <typename F> bool Park(TEncoderCall* ACall, F&& AUser)
{
  if (!ACall) {
    AUser();
    return true;
  }
  return ACall->Parked(std::forward<F>(AUser));
}

// Takes a relay's lock, parked while it waits (the holder may be in a
// handler that frees the encoder). False, without the lock, when the
// encoder is gone.
bool EnterParked(TEncoderCall* ACall, TCriticalSection& ALock)
{
  if (ACall && !ACall->Alive()) return false;
  if (ALock.TryEnter()) return true;
  if (Park(ACall, [&] { ALock.Enter(); })) return true;
  ALock.Leave();
  return false;
}

// Raises the handler that AEvent holds, on this thread, in a stretch of its
// own (this may be the GUI thread that a relay delivers to).
template <typename TEv> TEv Snapshot(const TEv& AEvent) { return AEvent; }
template <typename TEv> TEv Snapshot(const TGuardedEvent<TEv>& AEvent) { return AEvent.Get(); }

template <typename TSource, typename... A>
void RaiseHere(const std::shared_ptr<TEncoderLink>& ALink, const TSource& AEvent, A... AArgs)
{
  TEncoderCall call(ALink);
  if (!call.Alive()) return;
  const auto handler = Snapshot(AEvent);
  if (handler.Assigned()) call.Parked([&] { handler(AArgs...); });
}

} // namespace

// ---- One task ---------------------------------------------------------------------------

TFFmpeg::TFFmpeg() : TCustomFFmpeg() { FParent = nullptr; }

void TFFmpeg::THolds::Take()
{
  std::lock_guard<std::mutex> l(FLock);
  ++FCount;
}

// Notifies under the lock: the waiter frees the task, and with it this
// condition, as soon as it sees the count at zero.
void TFFmpeg::THolds::Drop()
{
  std::lock_guard<std::mutex> l(FLock);
  if (--FCount == 0) FDropped.notify_all();
}

void TFFmpeg::THolds::WaitUntilNone()
{
  std::unique_lock<std::mutex> l(FLock);
  FDropped.wait(l, [this] { return FCount == 0; });
}

TFFmpeg::~TFFmpeg()
{
  // The conversion and stage threads read the handlers: they end first, so
  // nothing is detached or freed under a running task.
  Stop(true);
  SetOnInputAudioHook({});
  SetOnOutputAudioHook({});
  SetOnInputVideoHook({});
  SetOnOutputVideoHook({});
  SetOnPreviewBitmap({});
  SetOnProgress({});
  SetOnTerminate({});
  // No decoder may outlive the input contexts it describes, which the
  // engine's part of the task frees.
  for (TQxDecoder*& decoder : FDecoders) {
    delete decoder;
    decoder = nullptr;
  }
  FDecoders.clear();
}

TQxDecoder* TFFmpeg::GetDecoder(int FileIndex)
{
  if (static_cast<int>(FDecoders.size()) < FileIndex + 1) FDecoders.resize(FileIndex + 1, nullptr);
  if (!FDecoders[FileIndex]) FDecoders[FileIndex] = new TQxDecoder(nullptr);
  return FDecoders[FileIndex];
}

// ---- The task list ------------------------------------------------------------------------

TFFmpegList::~TFFmpegList() { Clear(); }

int TFFmpegList::Add(TFFmpeg* AFFmpeg)
{
  std::lock_guard<std::mutex> lock(FLock);
  AFFmpeg->SetOnDestroy(TNotifyEvent(this, &TFFmpegList::FFmpegToBeFree));
  return FList.Add(AFFmpeg);
}

// A task freed by somebody else (the application) leaves an empty slot.
void TFFmpegList::FFmpegToBeFree(TObject* Sender)
{
  std::lock_guard<std::mutex> lock(FLock);
  // Raised from the engine's destructor, when the task is no longer a
  // TFFmpeg: the address is what identifies it.
  const int i = Sender ? FList.IndexOf(static_cast<TFFmpeg*>(static_cast<TCustomFFmpeg*>(Sender))) : -1;
  if (i >= 0) FList.SetItems(i, nullptr);
}

void TFFmpegList::Free(std::unique_lock<std::mutex>& held, TFFmpeg* task)
{
  const int i = FList.IndexOf(task);
  if (i >= 0) FList.SetItems(i, nullptr);
  // Out of its slot, nobody can take the task any more; the list's lock is
  // not held across the wait, so holders may still use the list meanwhile.
  held.unlock();
  task->FHolds.WaitUntilNone();
  task->SetOnDestroy({});
  delete task;
  held.lock();
}

void TFFmpegList::Clear()
{
  std::unique_lock<std::mutex> held(FLock);
  std::vector<TFFmpeg*> tasks;
  for (int i = 0; i < FList.Count(); ++i)
    if (auto* task = static_cast<TFFmpeg*>(FList.Items(i))) tasks.push_back(task);
  for (TFFmpeg* task : tasks) Free(held, task);
  FList.Clear();
}

std::vector<TFFmpeg*> TFFmpegList::TakeAll()
{
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TFFmpeg*> tasks;
  for (int i = 0; i < FList.Count(); ++i)
    if (auto* task = static_cast<TFFmpeg*>(FList.Items(i))) {
      task->SetOnDestroy({});
      tasks.push_back(task);
    }
  FList.Clear();
  return tasks;
}

void TFFmpegList::Delete(int Index)
{
  std::unique_lock<std::mutex> held(FLock);
  auto* task = static_cast<TFFmpeg*>(FList.Items(Index));
  if (task) Free(held, task);
  FList.Delete(Index);
}

int TFFmpegList::Remove(TFFmpeg* AFFmpeg)
{
  const int i = IndexOf(AFFmpeg);
  if (i >= 0) Delete(i);
  return i;
}

void TFFmpegList::Exchange(int Index1, int Index2)
{
  std::lock_guard<std::mutex> lock(FLock);
  FList.Exchange(Index1, Index2);
}

TFFmpeg* TFFmpegList::Get(int Index) const
{
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<TFFmpeg*>(FList.Items(Index));
}

int TFFmpegList::IndexOf(TFFmpeg* AFFmpeg) const
{
  std::lock_guard<std::mutex> lock(FLock);
  return AFFmpeg ? FList.IndexOf(AFFmpeg) : -1;
}

int TFFmpegList::GetCount() const
{
  std::lock_guard<std::mutex> lock(FLock);
  return FList.Count();
}

TFFmpeg* TFFmpegList::Acquire(int Index)
{
  std::lock_guard<std::mutex> lock(FLock);
  auto* task = static_cast<TFFmpeg*>(FList.Items(Index));
  if (task) task->FHolds.Take();
  return task;
}

void TFFmpegList::Release(TFFmpeg* AFFmpeg) { AFFmpeg->FHolds.Drop(); }

TFFmpeg* TFFmpegList::TakeTask(int Index, TFFmpeg* AFFmpeg)
{
  std::lock_guard<std::mutex> lock(FLock);
  if (Index >= FList.Count() || FList.Items(Index) != AFFmpeg) return nullptr;
  FList.SetItems(Index, nullptr);
  AFFmpeg->SetOnDestroy({});
  return AFFmpeg;
}

void TFFmpegList::FreeTaken(TFFmpeg* AFFmpeg)
{
  AFFmpeg->FHolds.WaitUntilNone();
  delete AFFmpeg;
}

void TFFmpegList::Pause()
{
  ForEach([](TFFmpeg* t) { t->Pause(); });
}

void TFFmpegList::Resume()
{
  ForEach([](TFFmpeg* t) { t->Resume(); });
}

void TFFmpegList::Step()
{
  ForEach([](TFFmpeg* t) { t->Step(); });
}

void TFFmpegList::Stop(bool AWaitForStop)
{
  ForEach([AWaitForStop](TFFmpeg* t) { t->StopAndDoTerminate(AWaitForStop); });
}

void TFFmpegList::SetPreviewAudio(bool Value)
{
  ForEach([Value](TFFmpeg* t) { t->SetPreviewAudio(Value); });
}

namespace {

TPostHooks WithHook(TPostHooks AHooks, TPostHook AHook, bool AOn)
{
  if (AOn)
    AHooks.Include(AHook);
  else
    AHooks.Exclude(AHook);
  return AHooks;
}

} // namespace

void TFFmpegList::SetPreviewVideo(bool Value)
{
  ForEach([Value](TFFmpeg* t) { t->SetPostHooks(WithHook(t->PostHooks(), TPostHook::phPreview, Value)); });
}

void TFFmpegList::SetPreviewBitmap(bool Value)
{
  ForEach([Value](TFFmpeg* t) { t->SetPostHooks(WithHook(t->PostHooks(), TPostHook::phBitmap, Value)); });
}

void TFFmpegList::SetPreviewInterval(int Value)
{
  ForEach([Value](TFFmpeg* t) { t->FPreviewInterval = static_cast<int64_t>(Value) * 1000; });
}

void TFFmpegList::SetProgressInterval(int Value)
{
  ForEach([Value](TFFmpeg* t) { t->Fstats_period = static_cast<int64_t>(Value) * 1000; });
}

void TFFmpegList::SetReadTimeout(int Value)
{
  ForEach([Value](TFFmpeg* t) { t->FReadTimeout = Value; });
}

void TFFmpegList::SetWriteTimeout(int Value)
{
  ForEach([Value](TFFmpeg* t) { t->FWriteTimeout = Value; });
}

bool TFFmpegList::GetFrameRateEmulation()
{
  bool on = false;
  ForEach([&on](TFFmpeg* t) { on = on || t->Frate_emu_on_the_fly.load() != 0; });
  return on;
}

void TFFmpegList::SetFrameRateEmulation(bool Value)
{
  ForEach([Value](TFFmpeg* t) { t->Setrate_emu_on_the_fly(Value ? 1 : 0); });
}

// ---- Termination threads ------------------------------------------------------------------

namespace QxEncode {

// Raises one OnTerminate off the finishing thread and frees the task after
// it when the encoder says so. The final one (task index -1) waits until no
// per-task thread runs any more. Each thread counts itself out of the link
// when it leaves; the encoder's destructor waits for that.
class TDoTerminateThread : public TThread {
public:
  TDoTerminateThread(TTerminateEvent AOnTerminate, TCustomEncoder* ASender, std::shared_ptr<TEncoderLink> ALink,
                     const TTerminateInfo& ATerminateInfo, TFFmpeg* ATask, bool ACheckThreadTerminated,
                     bool ATriggerEventInMainThread)
      : TThread(true), FOnTerminate(AOnTerminate), FSender(ASender), FLink(std::move(ALink)),
        FTerminateInfo(ATerminateInfo), FTask(ATask), FCheckThreadTerminated(ACheckThreadTerminated),
        FTriggerEventInMainThread(ATriggerEventInMainThread)
  {
    FreeOnTerminate = true;
    SetName("enc-terminate");
  }

protected:
  void Execute() override
  {
    // Counted out however the thread ends: the encoder's end waits for it.
    struct TCountOut {
      TDoTerminateThread* Thread;
      ~TCountOut() { Thread->FLink->ThreadDone(Thread->FCheckThreadTerminated); }
    } countOut{this};
    TEncoderCall call(FLink);
    if (call.Alive()) Run(call);
  }

private:
  void Run(TEncoderCall& ACall)
  {
    if (FCheckThreadTerminated)
      while (!FLink->ThreadTerminated())
        if (!ACall.Parked([] { Sleep(10); })) return;
    // A raising handler ends the thread without freeing the task.
    try {
      if (Raise(ACall)) ReleaseTask(ACall);
    } catch (const std::exception& e) {
      LogError(std::string("Error occurs OnTerminate event: ") + e.what());
    } catch (...) {
      LogError("Error occurs OnTerminate event: Unknown exception");
    }
  }

  // False when the handler destroyed the encoder.
  bool Raise(TEncoderCall& ACall)
  {
    if (!FOnTerminate.Assigned() || FSender->FDestroying) return true;
    if (!FTriggerEventInMainThread) return ACall.Parked([this] { FOnTerminate(FSender, FTerminateInfo); });
    return ACall.Parked([this] {
      MySynchronize([this] { RaiseHere(FLink, FOnTerminate, static_cast<TObject*>(FSender), FTerminateInfo); });
    });
  }

  // The task's conversion thread may still be starting the next task, and
  // its handlers may free the encoder: the wait for the task's end is parked.
  void ReleaseTask(TEncoderCall& ACall)
  {
    if (FTerminateInfo.TaskIndex < 0 || !FSender->FAutoReleaseTask || FSender->FDestroying) return;
    TFFmpeg* task = FSender->FFFmpegList.TakeTask(FTerminateInfo.TaskIndex, FTask);
    if (task) ACall.Parked([task] { TFFmpegList::FreeTaken(task); });
  }

  TTerminateEvent FOnTerminate;
  TCustomEncoder* FSender;
  std::shared_ptr<TEncoderLink> FLink;
  TTerminateInfo FTerminateInfo;
  TFFmpeg* FTask;   // compared with the slot, never called unless still listed
  bool FCheckThreadTerminated;
  bool FTriggerEventInMainThread;
};

// Stops and frees the tasks of an encoder destroyed inside one of its own
// handlers, once nobody holds them; ends when the last one is gone.
// The release threads still freeing tasks: the unit's shut-down waits for
// them, so that no task outlives the process's end unfreed.
std::mutex GReleaseLock;
std::condition_variable GReleaseDone;
int GReleasing = 0;   // under GReleaseLock
// Under GReleaseLock; made at the first release and let go at the unit's
// end, which runs after the static objects of this file are gone.
std::vector<std::shared_ptr<TThreadEnd>>* GReleaseEnds = nullptr;

class TReleaseThread : public TThread {
public:
  explicit TReleaseThread(std::vector<TFFmpeg*> ATasks) : TThread(true), FTasks(std::move(ATasks))
  {
    FreeOnTerminate = true;
    SetName("enc-release");
    std::lock_guard<std::mutex> lock(GReleaseLock);
    ++GReleasing;
    if (!GReleaseEnds) GReleaseEnds = new std::vector<std::shared_ptr<TThreadEnd>>();
    auto& ends = *GReleaseEnds;
    ends.erase(std::remove_if(ends.begin(), ends.end(), [](const auto& e) { return e->Joined(); }), ends.end());
    ends.push_back(EndOfThread());
  }

protected:
  void Execute() override
  {
    struct TCountOut {
      ~TCountOut()
      {
        {
          std::lock_guard<std::mutex> lock(GReleaseLock);
          --GReleasing;
        }
        WakeServing(GReleaseDone);
      }
    } countOut;
    for (TFFmpeg* task : FTasks) TFFmpegList::FreeTaken(task);
  }

private:
  std::vector<TFFmpeg*> FTasks;
};

} // namespace QxEncode

// ---- The component ---------------------------------------------------------------------------

TCustomEncoder::TCustomEncoder(TComponent* AOwner)
    : TQxBaseComponent(AOwner), FLink(std::make_shared<QxEncode::TEncoderLink>(this)),
      FAudioHookLock(FLink->AudioHookLock), FPreviewLock(FLink->PreviewLock), FProgressLock(FLink->ProgressLock),
      FTerminateLock(FLink->TerminateLock), FVideoHookLock(FLink->VideoHookLock),
      FFrameHookLock(FLink->FrameHookLock), FFindStreamLock(FLink->FindStreamLock)
{
}

// Tasks of encoders destroyed inside their own handlers may still be on
// their way out: they end first, served from here when they wait for the
// GUI thread (a task that never ends is left after 30 s, and said).
void QxEncode_Finalize()
{
  // The process ends inside an encoder's handler (std::exit there): the
  // releases wait for that very handler, which never returns.
  if (QxEncode::tCalls) return;
  constexpr uint32_t CTimeout = 30000;
  auto released = [] { return QxEncode::GReleasing == 0; };
  if (IsMainThread()) {
    ServeUntil([&] {
      std::lock_guard<std::mutex> l(QxEncode::GReleaseLock);
      return released();
    }, CTimeout, 0);
  } else {
    std::unique_lock<std::mutex> l(QxEncode::GReleaseLock);
    QxEncode::GReleaseDone.wait_for(l, std::chrono::milliseconds(CTimeout), released);
  }
  std::vector<std::shared_ptr<TThreadEnd>> ends;
  {
    std::lock_guard<std::mutex> lock(QxEncode::GReleaseLock);
    if (QxEncode::GReleasing > 0) {
      std::fprintf(stderr, "Mediora: %d encoder release(s) still running at shut-down\n", QxEncode::GReleasing);
      return;
    }
    if (QxEncode::GReleaseEnds) ends.swap(*QxEncode::GReleaseEnds);
    delete QxEncode::GReleaseEnds;
    QxEncode::GReleaseEnds = nullptr;
  }
  for (const auto& end : ends) end->Join();
}

TCustomEncoder::~TCustomEncoder() { ShutDown(); }

void TCustomEncoder::ShutDown()
{
  if (FShutDown) return;
  FShutDown = true;
  // Inside one of this encoder's handlers, the code that raised the event
  // is still on the way back, here or on another thread, and may be the
  // very task to be freed: nothing may wait for it.
  const bool inHandler = TEncoderCall::Current(FLink.get()) != nullptr;
  FDestroying = true;
  FOnInputAudioHook.Set({});
  FOnOutputAudioHook.Set({});
  FOnBeforeFindStreamInfo.Set({});
  FOnInputVideoHook.Set({});
  FOnOutputVideoHook.Set({});
  FOnPreviewBitmap.Set({});
  FOnProgress.Set({});
  FOnStart.Set({});
  FOnTerminate.Set({});
  FOnInputFrameHook.Set({});
  FOnOutputFrameHook.Set({});
  {
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    FPendingTasks = 0;
  }
  if (inHandler) {
    FLink->Close(TEncoderCall::ActiveOnThisThread(FLink.get()));
    ReleaseTasksLater();
    return;
  }
  // Each task stops and is waited for as it is freed.
  FFFmpegList.Clear();
  FLink->WaitThreads();
  FLink->Close(0);
}

void TCustomEncoder::ReleaseTasksLater()
{
  std::vector<TFFmpeg*> tasks = FFFmpegList.TakeAll();
  if (tasks.empty()) return;
  for (TFFmpeg* task : tasks) task->Stop(false);
  (new QxEncode::TReleaseThread(std::move(tasks)))->Start();
}

bool TCustomEncoder::AVLibLoaded() const { return QxLoader && QxLoader->Loaded(CEncoderLibraries); }

bool TCustomEncoder::LoadAVLib(const TPathFileName& APath)
{
  if (ComponentState().Contains(TComponentStateItem::csDesigning)) return true;
  MEDIORA_ASSERT(QxLoader != nullptr);
  WarnMissingLibraryFolder(this, APath);
  QxLoader->SetLibraryPath(APath);
  if (QxLoader->Load(CEncoderLibraries)) return true;
  FLastErrMsg = QxLoader->LastErrMsg();
  return false;
}

void TCustomEncoder::UnloadAVLib()
{
  if (QxLoader) QxLoader->Unload(CEncoderLibraries);
}

void TCustomEncoder::CheckWorking(const char* AName) const
{
  if (FWorking) throw Exception(Format("Cannot %s while working.", {std::string(AName)}));
}

// ---- Task list ---------------------------------------------------------------------------------

// The inputs open inside the call, and the handler of their
// before-find-stream-info event may destroy the encoder: the parse runs
// parked, and a task whose encoder went meanwhile is freed here unlisted.
int TCustomEncoder::AddTask(const std::string& AOptions, const PEventOptions AEventOptions)
{
  using QxEncode::TEncoderLink;
  if (!AVLibLoaded()) throw Exception("FFmpeg libraries not loaded.");
  CheckWorking("AddTask");
  auto* task = new TFFmpeg();
  TEncoderCall call(FLink);
  try {
    TEncoderLink* link = FLink.get();
    task->FLink = FLink;
    task->FPreviewInterval = static_cast<int64_t>(FPreviewInterval) * 1000;
    task->Fstats_period = static_cast<int64_t>(FProgressInterval) * 1000;
    task->SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent(link, &TEncoderLink::BeforeFindStreamInfo));
    task->SetOnPreviewBitmap(TQxPreviewBitmapEvent(link, &TEncoderLink::PreviewBitmap));
    task->FParent = this;
    task->SetPreviewAudio(FPreviewAudio);
    task->SetPostHooks(WithHook(WithHook(task->PostHooks(), TPostHook::phPreview, FPreviewVideo),
                                TPostHook::phBitmap, FPreviewBitmap));
    task->FReadTimeout = FReadTimeout;
    task->FWriteTimeout = FWriteTimeout;
    if (AEventOptions) {
      const TEventOptions& o = *AEventOptions;
      if (o.AudioInputHook) task->SetOnInputAudioHook(TQxAudioHookEvent(link, &TEncoderLink::InputAudioHook));
      if (o.AudioOutputHook) task->SetOnOutputAudioHook(TQxAudioHookEvent(link, &TEncoderLink::OutputAudioHook));
      if (o.VideoInputHook) task->SetOnInputVideoHook(TQxVideoHookEvent(link, &TEncoderLink::InputVideoHook));
      if (o.VideoOutputHook) task->SetOnOutputVideoHook(TQxVideoHookEvent(link, &TEncoderLink::OutputVideoHook));
      if (o.FrameInputHook) task->SetOnInputFrameHook(TQxFrameHookEvent(link, &TEncoderLink::InputFrameHook));
      if (o.FrameOutputHook) task->SetOnOutputFrameHook(TQxFrameHookEvent(link, &TEncoderLink::OutputFrameHook));
    }
    int ret = 0;
    // Start from the handler that the parse raises would leave this task
    // out: it is refused until the task is listed. Counted out only while
    // the encoder exists (a handler may free it).
    ++FAdding;
    bool alive = false;
    try {
      alive = call.Parked([&] { ret = task->ParseOptions(AOptions); });
    } catch (...) {
      if (call.Alive()) --FAdding;
      throw;
    }
    if (!alive) {
      delete task;
      return -1;
    }
    --FAdding;
    if (ret < 0) {
      FLastErrMsg = task->LastErrMsg();
      // A raising handler fails the call like any exception here.
      if (!task->HandlerFailure().empty()) ret = -1;
      delete task;
      return ret;
    }
    for (int i = 0; i < task->Fnb_input_files; ++i) task->GetDecoder(i)->SetFileHandle(task->Get_input_files(i));
    task->SetOnProgress(TQxProgressEvent(link, &TEncoderLink::Progress));
    task->SetOnTerminate(TNotifyEvent(link, &TEncoderLink::Terminate));
    FLastErrMsg.clear();
    return FFFmpegList.Add(task);
  } catch (const std::exception& e) {
    if (call.Alive()) FLastErrMsg = e.what();
    delete task;
    return -1;
  }
}

void TCustomEncoder::ClearTasks()
{
  if (FWorking && !FTerminated) throw Exception("Cannot ClearTasks while working.");
  FFFmpegList.Clear();
  FLastErrMsg.clear();
  std::lock_guard<TCriticalSection> lock(FTerminateLock);
  FCompleteTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2)
{
  CheckWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex)
{
  CheckWorking("RemoveTask");
  FFFmpegList.Delete(ATaskIndex);
}

int TCustomEncoder::GetTaskIndex(TFFmpeg* AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }

// ---- Running ---------------------------------------------------------------------------------

// The counters change under FTerminateLock; OnStart, OnTerminate and the
// task runs happen outside it, parked, so that the handlers may call every
// operation and a Stop from any thread is never held up by a running task.
void TCustomEncoder::Start(int ATaskCount)
{
  CheckWorking("StartTask");
  if (FAdding.load() > 0) throw Exception("Cannot StartTask while working.");
  TEncoderCall call(FLink);
  bool empty;
  {
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    FCompleteTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = TasksCount();
    FTerminated = false;
    FThreadMode = ATaskCount > 0;
    FWorking = true;
    FPaused = false;
    FStepped = false;
    empty = FPendingTasks == 0;
  }
  // Nothing to run: finished at once, with the final event.
  if (empty) {
    AllTasksTerminated();
    return;
  }
  if (FThreadMode) {
    for (int i = 0; i < ATaskCount; ++i)
      if (!StartNext(&call)) return;
    return;
  }
  while (StartNext(&call)) {
  }
  // The final event comes from here, after the last task has let go of
  // everything, so that its handler may clear the list or start again.
  if (call.Alive() && WaitAllCounted(&call)) AllTasksTerminated();
}

bool TCustomEncoder::StartNext(TEncoderCall* ACall)
{
  for (;;) {
    TFFmpeg* task = nullptr;
    int index;
    bool allDone = false;
    {
      std::lock_guard<TCriticalSection> lock(FTerminateLock);
      if (FPendingTasks <= 0) return false;
      --FPendingTasks;
      index = FCurrentTask++;
      if (index < TasksCount()) task = FFFmpegList.Acquire(index);
      // A slot freed before its start counts as done.
      if (!task) {
        ++FCompleteTasks;
        allDone = FThreadMode && FPendingTasks == 0 && TasksCount() <= FCompleteTasks;
      }
    }
    if (!task) FLink->Changed();
    if (task) return RunTask(ACall, task, index);
    if (allDone) {
      AllTasksTerminated();
      return false;
    }
  }
}

bool TCustomEncoder::RunTask(TEncoderCall* ACall, TFFmpeg* ATask, int AIndex)
{
  const TStartEvent onStart = FOnStart.Get();
  const bool threadMode = FThreadMode;
  std::string failure;
  bool alive = true;
  try {
    alive = Park(ACall, [&] {
      try {
        if (onStart.Assigned()) onStart(this, AIndex);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "Unknown exception";
      }
    });
    // A failing OnStart ends its task like any other failure.
    if (alive)
      alive = Park(ACall, [&] {
        if (failure.empty())
          ATask->StartConvert(threadMode);
        else
          ATask->TerminateUnstarted(failure);
      });
  } catch (...) {
    // The hold is the task's own: it ends even when the list went with the
    // encoder meanwhile.
    ATask->FHolds.Drop();
    throw;
  }
  ATask->FHolds.Drop();
  return alive;
}

bool TCustomEncoder::WaitAllCounted(TEncoderCall* ACall)
{
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<TCriticalSection> lock(FTerminateLock);
      if (TasksCount() <= FCompleteTasks) return true;
      seen = FLink->Changes();
    }
    // Parked: the link outlives the encoder, which a served handler may free.
    QxEncode::TEncoderLink* link = FLink.get();
    if (!Park(ACall, [link, seen] { link->WaitChange(seen); })) return false;
  }
}

void TCustomEncoder::Pause()
{
  if (!FWorking || FPaused || FStepped) return;
  FFFmpegList.Pause();
  FPaused = true;
}

void TCustomEncoder::Resume()
{
  if (!FWorking || !(FPaused || FStepped)) return;
  FFFmpegList.Resume();
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Step()
{
  if (!FWorking) return;
  FFFmpegList.Step();
  FPaused = false;
  FStepped = true;
}

void TCustomEncoder::Stop(bool AWaitForStop)
{
  {
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    FPendingTasks = 0;
  }
  // A handler may be what the task waits for (an event on the GUI thread,
  // a hook on its own stage thread): from inside one, stop without waiting.
  if (AWaitForStop && TEncoderCall::Current(FLink.get())) AWaitForStop = false;
  if (FWorking) FFFmpegList.Stop(AWaitForStop);
}

bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                                       const std::string& arg, int flags)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  MEDIORA_ASSERT(task);
  const bool ok = task->SendFilterCommand(target, cmd, arg, flags);
  if (!ok) FLastErrMsg = task->LastErrMsg();
  return ok;
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                                        const std::string& arg, int flags, double pts)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  MEDIORA_ASSERT(task);
  const bool ok = task->QueueFilterCommand(target, cmd, arg, flags, pts);
  if (!ok) FLastErrMsg = task->LastErrMsg();
  return ok;
}

// ---- Settings that reach every task ------------------------------------------------------------

void TCustomEncoder::SetPreviewAudio(bool Value)
{
  FFFmpegList.SetPreviewAudio(Value);
  FPreviewAudio = Value;
}

void TCustomEncoder::SetPreviewVideo(bool Value)
{
  FFFmpegList.SetPreviewVideo(Value);
  FPreviewVideo = Value;
}

void TCustomEncoder::SetPreviewBitmap(bool Value)
{
  FFFmpegList.SetPreviewBitmap(Value);
  FPreviewBitmap = Value;
}

void TCustomEncoder::SetPreviewInterval(int Value)
{
  Value = std::max(Value, 10);
  FFFmpegList.SetPreviewInterval(Value);
  FPreviewInterval = Value;
}

void TCustomEncoder::SetProgressInterval(int Value)
{
  Value = std::max(Value, 10);
  FFFmpegList.SetProgressInterval(Value);
  FProgressInterval = Value;
}

void TCustomEncoder::SetReadTimeout(int Value)
{
  TQxBaseComponent::SetReadTimeout(Value);
  FFFmpegList.SetReadTimeout(Value);
}

void TCustomEncoder::SetWriteTimeout(int Value)
{
  TQxBaseComponent::SetWriteTimeout(Value);
  FFFmpegList.SetWriteTimeout(Value);
}

// ---- Indexed properties -------------------------------------------------------------------------

TQxDecoder* TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  if (!task) return nullptr;
  if (AFileIndex < 0 || AFileIndex >= task->Fnb_input_files)
    throw Exception(Format("Decoders: input file index %d is out of range (the task has %d)",
                           {AFileIndex, task->Fnb_input_files}));
  return task->GetDecoder(AFileIndex);
}

int TCustomEncoder::InputCount(int ATaskIndex)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  return task ? task->Fnb_input_files : -1;
}

int TCustomEncoder::OutputCount(int ATaskIndex)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  return task ? task->Fnb_output_files : -1;
}

AVFormatContext* TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  return task ? task->Get_input_files(AFileIndex) : nullptr;
}

AVFormatContext* TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex)
{
  THeldTask task(FFFmpegList, ATaskIndex);
  return task ? task->Get_output_files(AFileIndex) : nullptr;
}

std::string TCustomEncoder::InputFilenames(int ATaskIndex, int AFileIndex)
{
  AVFormatContext* ctx = InputFiles(ATaskIndex, AFileIndex);
  return ctx && ctx->url ? std::string(ctx->url) : std::string();
}

std::string TCustomEncoder::OutputFilenames(int ATaskIndex, int AFileIndex)
{
  AVFormatContext* ctx = OutputFiles(ATaskIndex, AFileIndex);
  return ctx && ctx->url ? std::string(ctx->url) : std::string();
}

// ---- Relays ---------------------------------------------------------------------------------------

// Each relay runs inside the stretch that its task's event opened (nil
// when a descendant calls it directly). It waits for its lock and runs the
// handler parked, and touches nothing of the encoder once a handler has
// freed it; the lock lives in the link, which the stretch keeps.

int TCustomEncoder::IndexOfSender(TObject* Sender) const
{
  auto* task = dynamic_cast<TFFmpeg*>(Sender);
  if (!task) throw Exception("Invalid class typecast");
  return FFFmpegList.IndexOf(task);
}

bool TCustomEncoder::Deliver(const std::function<void()>& ACall)
{
  TEncoderCall* call = TEncoderCall::Current(FLink.get());
  if (!FTriggerEventInMainThread) return Park(call, ACall);
  return Park(call, [&] { MySynchronize(ACall); });
}

void TCustomEncoder::AudioHook(const TEncAudioHookEvent& AEvent, TObject* Sender, int64_t APTS, AVFrame* AFrame,
                               int ASize, int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)
{
  if (!AEvent.Assigned()) return;
  TEncoderCall* call = TEncoderCall::Current(FLink.get());
  if (!EnterParked(call, FAudioHookLock)) return;
  std::lock_guard<TCriticalSection> lock(FAudioHookLock, std::adopt_lock);
  const TEncAudioHookEvent handler = AEvent;
  const int index = IndexOfSender(Sender);
  Park(call, [&] { handler(this, index, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat); });
}

void TCustomEncoder::DoInputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                      int AChannels, AVSampleFormat ASampleFormat)
{
  AudioHook(FOnInputAudioHook.Get(), Sender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoOutputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                       int AChannels, AVSampleFormat ASampleFormat)
{
  AudioHook(FOnOutputAudioHook.Get(), Sender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::VideoHook(const TEncVideoHookEvent& AEvent, TObject* Sender, TBitmap* ABitmap, int AFrameNumber,
                               int64_t APTS, bool& AUpdate, bool& AStopHook)
{
  if (!AEvent.Assigned()) return;
  TEncoderCall* call = TEncoderCall::Current(FLink.get());
  if (!EnterParked(call, FVideoHookLock)) return;
  std::lock_guard<TCriticalSection> lock(FVideoHookLock, std::adopt_lock);
  const TEncVideoHookEvent handler = AEvent;
  FVideoHookInfo = {IndexOfSender(Sender), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  PHookInfo info = &FVideoHookInfo;
  TCanvas* canvas = ABitmap ? ABitmap->Canvas() : nullptr;
  const bool alive = Park(call, [&] {
    if (canvas) canvas->Lock();
    try {
      handler(this, info);
    } catch (...) {
      if (canvas) canvas->Unlock();
      throw;
    }
    if (canvas) canvas->Unlock();
  });
  if (!alive) return;
  AUpdate = FVideoHookInfo.Update;
  AStopHook = FVideoHookInfo.StopHook;
}

void TCustomEncoder::DoInputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook)
{
  VideoHook(FOnInputVideoHook.Get(), Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoOutputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                       bool& AUpdate, bool& AStopHook)
{
  VideoHook(FOnOutputVideoHook.Get(), Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::FrameHook(const TEncFrameHookEvent& AEvent, TObject* Sender, PAVPicture APicture,
                               AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  if (!AEvent.Assigned()) return;
  TEncoderCall* call = TEncoderCall::Current(FLink.get());
  if (!EnterParked(call, FFrameHookLock)) return;
  std::lock_guard<TCriticalSection> lock(FFrameHookLock, std::adopt_lock);
  const TEncFrameHookEvent handler = AEvent;
  FFrameHookInfo = {IndexOfSender(Sender), AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  PFrameHookInfo info = &FFrameHookInfo;
  Park(call, [&] { handler(this, info); });
}

void TCustomEncoder::DoInputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                      int AWidth, int AHeight, int64_t APTS)
{
  FrameHook(FOnInputFrameHook.Get(), Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoOutputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  FrameHook(FOnOutputFrameHook.Get(), Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoPreviewBitmap(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
{
  if (!FOnPreviewBitmap.Assigned()) return;
  if (!EnterParked(TEncoderCall::Current(FLink.get()), FPreviewLock)) return;
  std::lock_guard<TCriticalSection> lock(FPreviewLock, std::adopt_lock);
  FPreviewInfo = {IndexOfSender(Sender), ABitmap, AFrameNumber, APTS};
  Deliver([this, link = FLink] { RaiseHere(link, FOnPreviewBitmap, static_cast<TObject*>(this), FPreviewInfo); });
}

void TCustomEncoder::DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)
{
  if (!FOnProgress.Assigned()) return;
  if (!EnterParked(TEncoderCall::Current(FLink.get()), FProgressLock)) return;
  std::lock_guard<TCriticalSection> lock(FProgressLock, std::adopt_lock);
  FProgressInfo = {IndexOfSender(Sender), AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate,
                   ACurrentSize, ACurrentDuration, ATotalDuration};
  Deliver([this, link = FLink] { RaiseHere(link, FOnProgress, static_cast<TObject*>(this), &FProgressInfo); });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject* Sender, AVFormatContext* AFormatContext)
{
  if (!FOnBeforeFindStreamInfo.Assigned()) return;
  if (!EnterParked(TEncoderCall::Current(FLink.get()), FFindStreamLock)) return;
  std::lock_guard<TCriticalSection> lock(FFindStreamLock, std::adopt_lock);
  FSender = Sender;
  FAVFormatContext = AFormatContext;
  Deliver([this, link = FLink] { RaiseHere(link, FOnBeforeFindStreamInfo, FSender, FAVFormatContext); });
}

// ---- The end of tasks -------------------------------------------------------------------------------

// Under FTerminateLock.
void TCustomEncoder::StartTerminateThread(bool AFinal)
{
  TFFmpeg* task =
      AFinal || FTerminateInfo.TaskIndex < 0 ? nullptr : FFFmpegList.Get(FTerminateInfo.TaskIndex);
  auto* thread = new QxEncode::TDoTerminateThread(FOnTerminate.Get(), this, FLink, FTerminateInfo, task, AFinal,
                                                  FTriggerEventInMainThread);
  FLink->ThreadStarted(AFinal, thread->EndOfThread());
  thread->Start();
}

bool TCustomEncoder::RaiseTerminate(const TTerminateEvent& AEvent, const TTerminateInfo& AInfo)
{
  return Park(TEncoderCall::Current(FLink.get()), [&] {
    try {
      AEvent(this, AInfo);
    } catch (const std::exception& e) {
      LogError(std::string("Error occurs OnTerminate event: ") + e.what());
    } catch (...) {
      LogError("Error occurs OnTerminate event: Unknown exception");
    }
  });
}

void TCustomEncoder::DoTerminate(TObject* Sender)
{
  if (!Sender) {
    AllTasksTerminated();
    return;
  }
  auto* task = dynamic_cast<TFFmpeg*>(Sender);
  if (!task) throw Exception("Invalid class typecast");
  TTerminateEvent direct;
  TTerminateInfo info;
  {
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    if (FOnTerminate.Assigned() && !FDestroying) {
      info = {FFFmpegList.IndexOf(task), task->Finished(), task->FatalException(), task->FatalMessage()};
      FTerminateInfo = info;
      if (FThreadMode || !FWorking)
        StartTerminateThread(false);
      else
        direct = FOnTerminate.Get();
    }
  }
  // Sequential mode: on this thread, the caller of Start or the engine's
  // termination thread of a task that Stop ended before its start.
  if (direct.Assigned() && !RaiseTerminate(direct, info)) return;
  bool next = false, allDone = false;
  {
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    ++FCompleteTasks;
    if (FPendingTasks > 0)
      next = FThreadMode;
    else
      allDone = (FThreadMode || !FWorking) && TasksCount() <= FCompleteTasks;
  }
  FLink->Changed();
  // In sequential mode Start starts the next task and raises the final event.
  if (next)
    StartNext(TEncoderCall::Current(FLink.get()));
  else if (allDone)
    AllTasksTerminated();
}

void TCustomEncoder::AllTasksTerminated()
{
  const TTerminateInfo info{-1, true, false, std::string()};
  TTerminateEvent direct;
  {
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    if (FTerminated) return;
    FTerminated = true;
    if (!FOnTerminate.Assigned() || FDestroying) return;
    FTerminateInfo = info;
    if (FThreadMode || !FWorking)
      StartTerminateThread(true);
    else
      direct = FOnTerminate.Get();
  }
  if (direct.Assigned()) RaiseTerminate(direct, info);
}

} // namespace Mediora
