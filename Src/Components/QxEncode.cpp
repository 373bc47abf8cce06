/*
 * Runs a list of transcoding tasks and relays their hooks, progress and end to the application's
 * events. AddTask sets up a TFFmpeg and lists it; Start runs the tasks in turn or, in thread mode,
 * several at once, with DoTerminate starting the next as one ends. FTerminateLock guards the
 * counters that tell when the run is over. The list has its own lock, and Acquire and Release
 * count a task's users so that the list does not free it under them. In thread mode the end events
 * come from short-lived threads, which the encoder's destructor waits for.
 */
#include "Components/QxEncode.h"

#include <algorithm>
#include <exception>

#include "Platform/SysCore.h"
#include "Runtime/QxLoad.h"
#include "Runtime/QxLog.h"

namespace Mediora {

void InitEventOptions(PEventOptions AEventOptions) { *AEventOptions = TEventOptions{}; }

namespace {

void LogError(TObject* Sender, const std::string& AText)
{
  // Without a log worker the text is dropped.
  if (TQxLogWorker* logger = QxLogger()) logger->Log(Sender, llError, AText);
}

} // namespace

// ---- One task ---------------------------------------------------------------------------

TFFmpeg::TFFmpeg() : TCustomFFmpeg() { FParent = nullptr; }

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

// Creates the decoder on first request and keeps it until the task is destroyed. The list grows
// with empty slots as needed: asking for file 2 first makes three slots but one decoder. FileIndex
// must not be negative.
TQxDecoder* TFFmpeg::GetDecoder(int FileIndex)
{
  if (static_cast<int>(FDecoders.size()) < FileIndex + 1) FDecoders.resize(FileIndex + 1, nullptr);
  if (!FDecoders[FileIndex]) FDecoders[FileIndex] = new TQxDecoder(nullptr);
  return FDecoders[FileIndex];
}

// ---- The task list ------------------------------------------------------------------------

TFFmpegList::~TFFmpegList() { Clear(); }

// The list takes over the task and will delete it. The result is the slot number, which the
// encoder's events report as the task index.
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
  // Emptying the slot instead of removing it keeps the indices of the tasks behind it unchanged.
  if (i >= 0) FList.SetItems(i, nullptr);
}

// Destroys a task taken from the list. The caller passes FLock held and gets it back held, but it
// is let go in between, so anything read from the list before the call may have changed after it.
// The slot is emptied first so that Acquire can no longer find the task.
void TFFmpegList::Free(std::unique_lock<std::mutex>& held, TFFmpeg* task)
{
  const int i = FList.IndexOf(task);
  if (i >= 0) FList.SetItems(i, nullptr);
  // Waiting lets go of FLock, which Release needs in order to count its user out.
  FReleased.wait(held, [task] { return task->FUseCount == 0; });
  // The destructor waits for the task's threads, and their termination looks up the task index
  // under FLock; keeping the lock here would leave both sides waiting for each other.
  held.unlock();
  task->SetOnDestroy({});
  delete task;
  held.lock();
}

void TFFmpegList::Clear()
{
  std::unique_lock<std::mutex> held(FLock);
  // The tasks are collected first because Free empties slots and drops the lock as it goes.
  std::vector<TFFmpeg*> tasks;
  for (int i = 0; i < FList.Count(); ++i)
    if (auto* task = static_cast<TFFmpeg*>(FList.Items(i))) tasks.push_back(task);
  for (TFFmpeg* task : tasks) Free(held, task);
  FList.Clear();
}

// Unlike FreeTask this removes the slot itself, so later tasks move down: after deleting index 1
// of three, the former task 2 is task 1.
void TFFmpegList::Delete(int Index)
{
  std::unique_lock<std::mutex> held(FLock);
  auto* task = static_cast<TFFmpeg*>(FList.Items(Index));
  if (task) Free(held, task);
  FList.Delete(Index);
}

// Gives the index the task had, or -1 when it is not listed. IndexOf and Delete each take FLock,
// which is not recursive, so it must not be held around them.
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

// The task is not counted as in use, so the pointer suits comparison; code that calls the task
// takes it with Acquire.
TFFmpeg* TFFmpegList::Get(int Index) const
{
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<TFFmpeg*>(FList.Items(Index));
}

int TFFmpegList::IndexOf(TFFmpeg* AFFmpeg) const
{
  std::lock_guard<std::mutex> lock(FLock);
  // A nil task must not reach the search, where it would match the first emptied slot.
  return AFFmpeg ? FList.IndexOf(AFFmpeg) : -1;
}

int TFFmpegList::GetCount() const
{
  std::lock_guard<std::mutex> lock(FLock);
  return FList.Count();
}

// Counts a user under the same lock with which Free empties the slot: a task is either found and
// waited for, or not found at all. Each result other than nil needs exactly one Release; nil, for
// an emptied slot, needs none.
TFFmpeg* TFFmpegList::Acquire(int Index)
{
  std::lock_guard<std::mutex> lock(FLock);
  auto* task = static_cast<TFFmpeg*>(FList.Items(Index));
  if (task) ++task->FUseCount;
  return task;
}

void TFFmpegList::Release(TFFmpeg* AFFmpeg)
{
  {
    std::lock_guard<std::mutex> lock(FLock);
    --AFFmpeg->FUseCount;
  }
  // Several threads may be freeing different tasks, so all are woken and each checks the count of
  // its own task.
  FReleased.notify_all();
}

void TFFmpegList::FreeTask(int Index, TFFmpeg* AFFmpeg)
{
  std::unique_lock<std::mutex> held(FLock);
  // The slot is compared by address under the lock, so nothing happens when the task was freed or
  // moved in the meantime. AFFmpeg is not dereferenced before it has matched.
  if (Index < FList.Count() && FList.Items(Index) == AFFmpeg) Free(held, AFFmpeg);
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

// Works on its own copy of the set and returns it, so the task's other hooks stay as they were:
// adding phBitmap to a set holding phPreview gives both.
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
  // Widened before the multiplication, since an interval of 3000000 becomes 3000000000, more than
  // an int holds. AddTask applies the same factor to tasks added later.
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
  // One task with emulation on is enough for true; an empty list gives false.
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
// per-task thread runs any more. Each thread counts itself out of the
// encoder when it leaves; the encoder's destructor waits for that.
class TDoTerminateThread : public TThread {
public:
  TDoTerminateThread(TTerminateEvent AOnTerminate, TCustomEncoder* ASender, const TTerminateInfo& ATerminateInfo,
                     TFFmpeg* ATask, bool ACheckThreadTerminated, bool ATriggerEventInMainThread)
      : TThread(true), FOnTerminate(AOnTerminate), FSender(ASender), FTerminateInfo(ATerminateInfo), FTask(ATask),
        FCheckThreadTerminated(ACheckThreadTerminated), FTriggerEventInMainThread(ATriggerEventInMainThread)
  {
    // Nobody keeps or joins this object, so it frees itself; the encoder knows of it through its
    // thread counters alone.
    FreeOnTerminate = true;
    SetName("enc-terminate");
  }

protected:
  void Execute() override
  {
    // Just the final thread waits here. Per-task threads leave this count after their event and
    // the release of their task, so the final event follows all of that.
    if (FCheckThreadTerminated)
      while (FSender->FRunningTerminateThreads.load() > 0) Sleep(10);
    // A std::exception from the handler is logged here, so the thread still counts itself out
    // below; a missing count would keep the final thread and the encoder's destructor waiting for
    // ever. The release is skipped then, and the task stays listed.
    try {
      Raise();
      ReleaseTask();
    } catch (const std::exception& e) {
      LogError(FSender, std::string("Error occurs OnTerminate event: ") + e.what());
    }
    FSender->TerminateThreadDone(FCheckThreadTerminated);
  }

private:
  void Raise()
  {
    if (!FOnTerminate.Assigned() || FSender->FDestroying) return;
    // While this thread waits for the main thread, an encoder being destroyed there keeps serving
    // the queue, so neither blocks the other.
    if (FTriggerEventInMainThread)
      MySynchronize([this] { FOnTerminate(FSender, FTerminateInfo); });
    else
      FOnTerminate(FSender, FTerminateInfo);
  }

  void ReleaseTask()
  {
    // The final event has index -1 and no task to free. During destruction the destructor's own
    // Clear frees the tasks.
    if (FTerminateInfo.TaskIndex < 0 || !FSender->FAutoReleaseTask || FSender->FDestroying) return;
    FSender->FFFmpegList.FreeTask(FTerminateInfo.TaskIndex, FTask);
  }

  TTerminateEvent FOnTerminate;
  TCustomEncoder* FSender;
  TTerminateInfo FTerminateInfo;
  TFFmpeg* FTask;   // compared with the slot, never called unless still listed
  bool FCheckThreadTerminated;
  bool FTriggerEventInMainThread;
};

} // namespace QxEncode

// ---- The component ---------------------------------------------------------------------------

TCustomEncoder::TCustomEncoder(TComponent* AOwner) : TQxBaseComponent(AOwner) {}

TCustomEncoder::~TCustomEncoder()
{
  // Set before anything is stopped: the termination code tests it, so tasks that end from here on
  // raise no OnTerminate.
  FDestroying = true;
  FOnInputAudioHook = {};
  FOnOutputAudioHook = {};
  FOnBeforeFindStreamInfo = {};
  FOnInputVideoHook = {};
  FOnOutputVideoHook = {};
  FOnPreviewBitmap = {};
  FOnProgress = {};
  FOnStart = {};
  FOnTerminate = {};
  FOnInputFrameHook = {};
  FOnOutputFrameHook = {};
  {
    // With nothing pending, a task that ends while the list is cleared cannot start the next one.
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    FPendingTasks = 0;
  }
  // Each task stops and is waited for as it is freed.
  FFFmpegList.Clear();
  // Termination threads still running reach this object: wait for them,
  // serving the GUI queue when this is the GUI thread they may wait for.
  std::unique_lock<std::mutex> held(FThreadsLock);
  while (FLiveTerminateThreads > 0) {
    if (IsMainThread()) {
      // Termination threads need this lock to count themselves out, and the queued calls may run
      // application code, so it is not held while they are served.
      held.unlock();
      CheckSynchronize(0);
      MyProcessMessages();
      held.lock();
      // The wait is limited because a thread can queue a call for this one without signalling
      // FThreadsDone.
      FThreadsDone.wait_for(held, std::chrono::milliseconds(10));
    } else {
      FThreadsDone.wait(held);
    }
  }
}

// Counts a termination thread out of the two counters StartTerminateThread raised.
// FRunningTerminateThreads covers per-task threads and holds back the final event;
// FLiveTerminateThreads covers the final one too and holds back the destructor. Three tasks and
// the final event thus make at most 3 and 4.
void TCustomEncoder::TerminateThreadDone(bool AFinal)
{
  if (!AFinal) --FRunningTerminateThreads;
  {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    --FLiveTerminateThreads;
  }
  FThreadsDone.notify_all();
}

bool TCustomEncoder::AVLibLoaded() const { return QxLoader && QxLoader->Loaded(CEncoderLibraries); }

bool TCustomEncoder::LoadAVLib(const TPathFileName& APath)
{
  // At design time nothing is loaded, and the answer is still true.
  if (ComponentState().Contains(TComponentStateItem::csDesigning)) return true;
  MEDIORA_ASSERT(QxLoader != nullptr);
  QxLoader->SetLibraryPath(APath);
  if (QxLoader->Load(CEncoderLibraries)) return true;
  FLastErrMsg = QxLoader->LastErrMsg();
  return false;
}

void TCustomEncoder::UnloadAVLib()
{
  if (QxLoader) QxLoader->Unload(CEncoderLibraries);
}

// Guards the calls that add, remove or reorder tasks and a second Start: a run walks the list by
// index and would miss or repeat tasks if the slots moved.
void TCustomEncoder::CheckWorking(const char* AName) const
{
  if (FWorking) throw Exception(Format("Cannot %s while working.", {std::string(AName)}));
}

// ---- Task list ---------------------------------------------------------------------------------

int TCustomEncoder::AddTask(const std::string& AOptions, const PEventOptions AEventOptions)
{
  // Unloaded libraries and a running encoder throw. Later failures give a negative result with the
  // text in FLastErrMsg: the code from ParseOptions, or -1 for an exception.
  if (!AVLibLoaded()) throw Exception("FFmpeg libraries not loaded.");
  CheckWorking("AddTask");
  auto* task = new TFFmpeg();
  try {
    // ParseOptions leaves the input contexts in place, so whatever has to act while they are being
    // set up must be given to the task before it.
    task->FPreviewInterval = static_cast<int64_t>(FPreviewInterval) * 1000;
    task->Fstats_period = static_cast<int64_t>(FProgressInterval) * 1000;
    task->SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent(this, &TCustomEncoder::DoBeforeFindStreamInfo));
    task->SetOnPreviewBitmap(TQxPreviewBitmapEvent(this, &TCustomEncoder::DoPreviewBitmap));
    task->FParent = this;
    task->SetPreviewAudio(FPreviewAudio);
    // Both switches are applied to one set, so the task gets its hooks in a single change.
    task->SetPostHooks(WithHook(WithHook(task->PostHooks(), TPostHook::phPreview, FPreviewVideo),
                                TPostHook::phBitmap, FPreviewBitmap));
    task->FReadTimeout = FReadTimeout;
    task->FWriteTimeout = FWriteTimeout;
    // Hooks are connected on request alone: without its option a task does not call the relay,
    // even if the encoder's event is assigned. A nil AEventOptions asks for none.
    if (AEventOptions) {
      const TEventOptions& o = *AEventOptions;
      if (o.AudioInputHook) task->SetOnInputAudioHook(TQxAudioHookEvent(this, &TCustomEncoder::DoInputAudioHook));
      if (o.AudioOutputHook) task->SetOnOutputAudioHook(TQxAudioHookEvent(this, &TCustomEncoder::DoOutputAudioHook));
      if (o.VideoInputHook) task->SetOnInputVideoHook(TQxVideoHookEvent(this, &TCustomEncoder::DoInputVideoHook));
      if (o.VideoOutputHook) task->SetOnOutputVideoHook(TQxVideoHookEvent(this, &TCustomEncoder::DoOutputVideoHook));
      if (o.FrameInputHook) task->SetOnInputFrameHook(TQxFrameHookEvent(this, &TCustomEncoder::DoInputFrameHook));
      if (o.FrameOutputHook) task->SetOnOutputFrameHook(TQxFrameHookEvent(this, &TCustomEncoder::DoOutputFrameHook));
    }
    const int ret = task->ParseOptions(AOptions);
    if (ret < 0) {
      // The message belongs to the task, so it is copied before the delete. The task is not listed
      // yet and is freed here directly.
      FLastErrMsg = task->LastErrMsg();
      delete task;
      return ret;
    }
    // Gives each input a decoder object describing its context; the task's destructor frees these
    // before the contexts go.
    for (int i = 0; i < task->Fnb_input_files; ++i) task->GetDecoder(i)->SetFileHandle(task->Get_input_files(i));
    // Connected after parsing, so a task that fails in ParseOptions cannot reach the run's
    // counters through DoTerminate.
    task->SetOnProgress(TQxProgressEvent(this, &TCustomEncoder::DoProgress));
    task->SetOnTerminate(TNotifyEvent(this, &TCustomEncoder::DoTerminate));
    return FFFmpegList.Add(task);
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    delete task;
    return -1;
  }
}

void TCustomEncoder::ClearTasks()
{
  // FWorking stays set after the last task has ended, so FTerminated is what tells a finished run,
  // which may be cleared, from a live one.
  if (FWorking && !FTerminated) throw Exception("Cannot ClearTasks while working.");
  // Done before taking FTerminateLock: freeing waits for the tasks' threads, which may need that
  // lock in DoTerminate.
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

void TCustomEncoder::Start(int ATaskCount)
{
  // A positive ATaskCount selects thread mode with that many tasks running at once; zero or less
  // runs the tasks one after another.
  CheckWorking("StartTask");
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
    // Nothing to run: finished at once, with the final event.
    if (FPendingTasks == 0) {
      AllTasksTerminated();
      return;
    }
  }
  if (FThreadMode) {
    for (;;) {
      // A started task may end at once and take the next from its own thread, so the test and the
      // start share one lock. StartNext takes it again, which needs a re-entrant TCriticalSection.
      std::lock_guard<TCriticalSection> lock(FTerminateLock);
      if (FPendingTasks <= 0) break;
      StartNext();
      // This loop starts just the first batch. With five tasks and a count of 2 it starts tasks 0
      // and 1; DoTerminate starts task 2 when one of them ends.
      if (--ATaskCount == 0) break;
    }
  } else {
    while (FPendingTasks > 0) StartNext();
  }
}

// Starts the next task that is still in the list. Slots freed before their
// start count as done, so the end of all tasks still comes.
void TCustomEncoder::StartNext()
{
  std::lock_guard<TCriticalSection> lock(FTerminateLock);
  while (FPendingTasks > 0) {
    // Counted off before the start, because the task may end during StartConvert and DoTerminate
    // decides by this count whether another one is due.
    --FPendingTasks;
    const int index = FCurrentTask++;
    // The hold keeps the task from being freed by the list while the OnStart handler and
    // StartConvert use it.
    TFFmpeg* task = FFFmpegList.Acquire(index);
    if (!task) {
      ++FCompleteTasks;
      // When emptied slots come last, no task's end may follow to finish the run. With three
      // slots, two tasks done and the third slot empty, the count reaches 3 here. If a task is
      // still running, its DoTerminate finishes the run instead.
      if (FPendingTasks == 0 && TasksCount() <= FCompleteTasks) AllTasksTerminated();
      continue;
    }
    try {
      if (FOnStart.Assigned()) FOnStart(this, index);
      task->StartConvert(FThreadMode);
    } catch (...) {
      // Released on this path too, since a hold left behind would block the freeing of this task
      // for ever.
      FFFmpegList.Release(task);
      throw;
    }
    FFFmpegList.Release(task);
    return;
  }
}

void TCustomEncoder::Pause()
{
  // Ignored after a Step as well as when already paused; Resume ends both states.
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
  // Stepped replaces paused, and further steps are allowed from here.
  FStepped = true;
}

void TCustomEncoder::Stop(bool AWaitForStop)
{
  {
    // Cleared before the tasks are stopped, or the end of each one would start the next from
    // DoTerminate.
    std::lock_guard<TCriticalSection> lock(FTerminateLock);
    FPendingTasks = 0;
  }
  // Stopping may wait for tasks whose termination takes the lock.
  if (FWorking) FFFmpegList.Stop(AWaitForStop);
}

bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                                       const std::string& arg, int flags)
{
  // ATaskIndex must name a task that is still there, unlike in the indexed properties further
  // down, which accept an emptied slot. The hold lasts until the error text has been copied.
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  MEDIORA_ASSERT(task != nullptr);
  const bool ok = task->SendFilterCommand(target, cmd, arg, flags);
  if (!ok) FLastErrMsg = task->LastErrMsg();
  FFFmpegList.Release(task);
  return ok;
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                                        const std::string& arg, int flags, double pts)
{
  // Takes the same steps as SendFilterCommand, with pts handed on as the time for the command.
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  MEDIORA_ASSERT(task != nullptr);
  const bool ok = task->QueueFilterCommand(target, cmd, arg, flags, pts);
  if (!ok) FLastErrMsg = task->LastErrMsg();
  FFFmpegList.Release(task);
  return ok;
}

// ---- Settings that reach every task ------------------------------------------------------------

void TCustomEncoder::SetPreviewAudio(bool Value)
{
  // Existing tasks get the value at once; the field keeps it for AddTask to pass to later ones.
  // The other preview and interval setters work the same way.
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
  // Smaller values, zero and negative ones included, are raised to 10, so the tasks get at least
  // 10 * 1000.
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
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  if (!task) return nullptr;
  // The decoder is made on first request and stays the task's property. The hold ends before the
  // return, so the pointer is good until the task is freed, be it by RemoveTask, ClearTasks or the
  // automatic release.
  TQxDecoder* decoder = task->GetDecoder(AFileIndex);
  FFFmpegList.Release(task);
  return decoder;
}

int TCustomEncoder::InputCount(int ATaskIndex)
{
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  // -1 tells an emptied slot from a task with no input files, which gives 0.
  if (!task) return -1;
  const int n = task->Fnb_input_files;
  FFFmpegList.Release(task);
  return n;
}

int TCustomEncoder::OutputCount(int ATaskIndex)
{
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  if (!task) return -1;
  const int n = task->Fnb_output_files;
  FFFmpegList.Release(task);
  return n;
}

AVFormatContext* TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex)
{
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  if (!task) return nullptr;
  // The context belongs to the task and must not be used after the task is freed.
  AVFormatContext* ctx = task->Get_input_files(AFileIndex);
  FFFmpegList.Release(task);
  return ctx;
}

AVFormatContext* TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex)
{
  TFFmpeg* task = FFFmpegList.Acquire(ATaskIndex);
  if (!task) return nullptr;
  AVFormatContext* ctx = task->Get_output_files(AFileIndex);
  FFFmpegList.Release(task);
  return ctx;
}

std::string TCustomEncoder::InputFilenames(int ATaskIndex, int AFileIndex)
{
  AVFormatContext* ctx = InputFiles(ATaskIndex, AFileIndex);
  // An emptied slot and a context without a url both give an empty text, since a std::string
  // cannot be built from nil.
  return ctx && ctx->url ? std::string(ctx->url) : std::string();
}

std::string TCustomEncoder::OutputFilenames(int ATaskIndex, int AFileIndex)
{
  AVFormatContext* ctx = OutputFiles(ATaskIndex, AFileIndex);
  return ctx && ctx->url ? std::string(ctx->url) : std::string();
}

// ---- Relays ---------------------------------------------------------------------------------------

int TCustomEncoder::IndexOfSender(TObject* Sender) const
{
  auto* task = dynamic_cast<TFFmpeg*>(Sender);
  if (!task) throw Exception("Invalid class typecast");
  // A task freed from the list or not yet added gives -1.
  return FFFmpegList.IndexOf(task);
}

void TCustomEncoder::Deliver(const std::function<void()>& ACall)
{
  // The callers hold their lock across this call, because the handler reads the shared record they
  // have just filled.
  if (FTriggerEventInMainThread)
    MySynchronize(ACall);
  else
    ACall();
}

void TCustomEncoder::DoInputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                      int AChannels, AVSampleFormat ASampleFormat)
{
  if (!FOnInputAudioHook.Assigned()) return;
  // Input and output hooks share this lock, so with several tasks running the audio handlers are
  // still called one at a time. They run on the task's own thread, not through Deliver.
  std::lock_guard<TCriticalSection> lock(FAudioHookLock);
  FOnInputAudioHook(this, IndexOfSender(Sender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoOutputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                       int AChannels, AVSampleFormat ASampleFormat)
{
  if (!FOnOutputAudioHook.Assigned()) return;
  std::lock_guard<TCriticalSection> lock(FAudioHookLock);
  FOnOutputAudioHook(this, IndexOfSender(Sender), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::VideoHook(const TEncVideoHookEvent& AEvent, TObject* Sender, TBitmap* ABitmap, int AFrameNumber,
                               int64_t APTS, bool& AUpdate, bool& AStopHook)
{
  if (!AEvent.Assigned()) return;
  std::lock_guard<TCriticalSection> lock(FVideoHookLock);
  // AUpdate and AStopHook go in with their current values and are copied back after the handler.
  // If it throws, the task's values stay unchanged.
  FVideoHookInfo = {IndexOfSender(Sender), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  TCanvas* canvas = ABitmap ? ABitmap->Canvas() : nullptr;
  // The canvas stays locked while the handler may draw, and both the normal and the throwing path
  // unlock it. Without a bitmap there is nothing to lock.
  if (canvas) canvas->Lock();
  try {
    AEvent(this, &FVideoHookInfo);
  } catch (...) {
    if (canvas) canvas->Unlock();
    throw;
  }
  if (canvas) canvas->Unlock();
  AUpdate = FVideoHookInfo.Update;
  AStopHook = FVideoHookInfo.StopHook;
}

void TCustomEncoder::DoInputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook)
{
  VideoHook(FOnInputVideoHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoOutputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                       bool& AUpdate, bool& AStopHook)
{
  VideoHook(FOnOutputVideoHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::FrameHook(const TEncFrameHookEvent& AEvent, TObject* Sender, PAVPicture APicture,
                               AVPixelFormat APixFmt, int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  if (!AEvent.Assigned()) return;
  std::lock_guard<TCriticalSection> lock(FFrameHookLock);
  // Nothing is read back from this record, unlike in VideoHook; a handler changes the frame
  // through the planes APicture points to.
  FFrameHookInfo = {IndexOfSender(Sender), AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  AEvent(this, &FFrameHookInfo);
}

void TCustomEncoder::DoInputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                      int AWidth, int AHeight, int64_t APTS)
{
  FrameHook(FOnInputFrameHook, Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoOutputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)
{
  FrameHook(FOnOutputFrameHook, Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoPreviewBitmap(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)
{
  if (!FOnPreviewBitmap.Assigned()) return;
  std::lock_guard<TCriticalSection> lock(FPreviewLock);
  // One record serves all tasks, so it is filled and delivered under the same lock; another task's
  // preview waits until this one has been handled.
  FPreviewInfo = {IndexOfSender(Sender), ABitmap, AFrameNumber, APTS};
  Deliver([this] {
    // Tested again because the handler may have been removed, by the destructor for one, before
    // the main thread gets to this call.
    if (FOnPreviewBitmap.Assigned()) FOnPreviewBitmap(this, FPreviewInfo);
  });
}

void TCustomEncoder::DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)
{
  if (!FOnProgress.Assigned()) return;
  // Progress has its own lock and record, so a slow preview handler does not hold it up through a
  // shared lock.
  std::lock_guard<TCriticalSection> lock(FProgressLock);
  FProgressInfo = {IndexOfSender(Sender), AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate,
                   ACurrentSize, ACurrentDuration, ATotalDuration};
  Deliver([this] {
    if (FOnProgress.Assigned()) FOnProgress(this, &FProgressInfo);
  });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject* Sender, AVFormatContext* AFormatContext)
{
  if (!FOnBeforeFindStreamInfo.Assigned()) return;
  std::lock_guard<TCriticalSection> lock(FFindStreamLock);
  // The task itself is passed on instead of an index, since a task has no index until the end of
  // AddTask.
  FSender = Sender;
  FAVFormatContext = AFormatContext;
  Deliver([this] {
    if (FOnBeforeFindStreamInfo.Assigned()) FOnBeforeFindStreamInfo(FSender, FAVFormatContext);
  });
}

// ---- The end of tasks -------------------------------------------------------------------------------

void TCustomEncoder::StartTerminateThread(bool AFinal)
{
  // Both counts go up before the thread starts; raised by the thread itself, they could still read
  // zero when the final thread or the destructor looks.
  if (!AFinal) ++FRunningTerminateThreads;
  {
    std::lock_guard<std::mutex> lock(FThreadsLock);
    ++FLiveTerminateThreads;
  }
  TFFmpeg* task = AFinal ? nullptr : FFFmpegList.Get(FTerminateInfo.TaskIndex);
  // The thread copies the handler and FTerminateInfo, so the next task to end may overwrite the
  // record while this event is still waiting.
  auto* thread = new QxEncode::TDoTerminateThread(FOnTerminate, this, FTerminateInfo, task, AFinal,
                                                  FTriggerEventInMainThread);
  thread->Start();
}

void TCustomEncoder::DoTerminate(TObject* Sender)
{
  std::lock_guard<TCriticalSection> lock(FTerminateLock);
  // A nil sender ends the run directly, without counting a task as complete.
  if (!Sender) {
    AllTasksTerminated();
    return;
  }
  if (FOnTerminate.Assigned() && !FDestroying) {
    auto* task = dynamic_cast<TFFmpeg*>(Sender);
    if (!task) throw Exception("Invalid class typecast");
    FTerminateInfo = {FFFmpegList.IndexOf(task), task->Finished(), task->FatalException(), task->FatalMessage()};
    // In thread mode this may be the finishing task's own thread. Freeing the task waits for its
    // threads, so the event and the release that follows it move to another one.
    if (FThreadMode || !FWorking)
      StartTerminateThread(false);
    else
      FOnTerminate(this, FTerminateInfo);
  }
  // Counted after the task's event was raised or its thread counted in, so the final event cannot
  // overtake it.
  ++FCompleteTasks;
  if (FPendingTasks > 0) {
    // Without thread mode the loop in Start goes on to the next task by itself.
    if (FThreadMode) StartNext();
  } else if (TasksCount() <= FCompleteTasks) {
    // Tasks that end while others still run stop short of this: with three slots and none pending,
    // the second end counts 2 and does nothing more, the third reaches 3.
    AllTasksTerminated();
  }
}

void TCustomEncoder::AllTasksTerminated()
{
  // Set even when no handler is assigned, since ClearTasks relies on it.
  FTerminated = true;
  if (!FOnTerminate.Assigned() || FDestroying) return;
  // Index -1 marks the event for the whole run, reported as finished and without an error,
  // whatever the single tasks reported.
  FTerminateInfo = {-1, true, false, std::string()};
  if (FThreadMode || !FWorking)
    StartTerminateThread(true);
  else
    FOnTerminate(this, FTerminateInfo);
}

} // namespace Mediora
