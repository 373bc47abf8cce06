// The encoder component: an ordered list of transcoding tasks, each one
// command line in the transcoder's syntax, run one after another inside the
// starting call or up to a given number at once on threads of their own,
// with the tasks' events relayed as the component's events.
//
// Usual cycle: ClearTasks, AddTask (one or more), Start, wait for OnTerminate
// with task index -1, ClearTasks again. Start sets Working and only
// ClearTasks clears it; AddTask, Start, Exchange and RemoveTask are refused
// while it is set, and Start also while an AddTask opens its task's inputs.
//
// Threads: the control operations run on the application's thread. The
// hook relays run on the tasks' stage threads, one handler of a kind at a
// time for all tasks; previews, progress and the before-find-stream-info
// event reach the GUI thread when TriggerEventInMainThread is on. Each task
// ends through DoTerminate on the thread where it ended; in thread mode its
// OnTerminate comes from a short-lived thread of the encoder, which frees the
// task afterwards when AutoReleaseTask is on.
//
// Locks, outer first: FTerminateLock (task counters) -> the task list's
// lock (slots). The relays' locks are taken alone. No lock is held across
// an event of the application (OnStart, OnTerminate run without
// FTerminateLock), and no lock of the list while a task is stopped, waited
// for or freed.
//
// Calls from the handlers: a handler may call every operation. Stop(True)
// from inside any handler of the encoder stops without waiting (the task
// may be waiting for that very handler). AddTask, Start, Exchange and
// RemoveTask are refused while Working, ClearTasks until Terminated.
// Destroying the encoder inside one of its handlers is allowed: no further
// event comes, the tasks are stopped and freed on a thread of their own, and
// the code that raised the event touches nothing of the encoder once the
// handler returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mediora/Components/QxDecode.h"
#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {

// Which hooks AddTask attaches to a new task.
struct TEventOptions {
  bool AudioInputHook;
  bool AudioOutputHook;
  bool VideoInputHook;
  bool VideoOutputHook;
  bool FrameInputHook;
  bool FrameOutputHook;
};
using PEventOptions = TEventOptions*;
// Clears all six flags.
void InitEventOptions(PEventOptions AEventOptions);

// Info records: each begins with the task's index in the list (-1 where
// said). The encoder keeps one of each and fills it under the relay's lock:
// a handler copies what it wants to keep.
struct THookInfo {
  int TaskIndex;
  TBitmap* Bitmap;
  int FrameNumber;
  int64_t PTS;
  bool Update;      // in: true; false leaves the frame as it was
  bool StopHook;    // in: false; true detaches the hook from the task
};
using PHookInfo = THookInfo*;

struct TFrameHookInfo {
  int TaskIndex;
  int FrameNumber;
  PAVPicture Picture;
  AVPixelFormat PixFmt;
  int Width;
  int Height;
  int64_t PTS;
};
using PFrameHookInfo = TFrameHookInfo*;

struct TPreviewInfo {
  int TaskIndex;
  TBitmap* Bitmap;
  int FrameNumber;
  int64_t PTS;
};

struct TProgressInfo {
  int TaskIndex;
  int FileIndex;
  int FrameNumber;
  int FPS;
  float Quality;
  float BitRate;
  int64_t CurrentSize;
  int64_t CurrentDuration;
  int64_t TotalDuration;
};
using PProgressInfo = TProgressInfo*;

struct TTerminateInfo {
  int TaskIndex;        // -1: the final event after the last task
  bool Finished;        // ran to its end without being stopped
  bool Exception;       // ended by a fatal failure
  std::string ExceptionMsg;
};

using TEncAudioHookEvent = TDelegate<void(TObject* Sender, int ATaskIndex, int64_t APTS, AVFrame* AFrame, int ASize,
                                          int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
using TEncVideoHookEvent = TDelegate<void(TObject* Sender, PHookInfo AHookInfo)>;
using TEncFrameHookEvent = TDelegate<void(TObject* Sender, PFrameHookInfo AHookInfo)>;
using TEncPreviewBitmapEvent = TDelegate<void(TObject* Sender, const TPreviewInfo& APreviewInfo)>;
using TEncProgressEvent = TDelegate<void(TObject* Sender, PProgressInfo AProgressInfo)>;
using TStartEvent = TDelegate<void(TObject* Sender, int ATaskIndex)>;
using TTerminateEvent = TDelegate<void(TObject* Sender, const TTerminateInfo& ATerminateInfo)>;

class TCustomEncoder;
namespace QxEncode {
class TEncoderLink;
}

// One task: the engine's task with a decoder component per opened input
// (made when first asked for) and the component that owns it.
class TFFmpeg : public TCustomFFmpeg {
public:
  TFFmpeg();
  ~TFFmpeg() override;

  const std::string& CmdOptions() const { return FCmdOptions; }
  TQxBaseComponent* Parent() const { return FParent; }

private:
  friend class TCustomEncoder;
  friend class TFFmpegList;
  TQxDecoder* GetDecoder(int FileIndex);
  std::vector<TQxDecoder*> FDecoders;
  TQxBaseComponent* FParent = nullptr;
  // The users that hold the task. Every drop wakes whoever waits to free
  // it, including a drop after the list went with its encoder.
  class THolds {
  public:
    void Take();
    void Drop();
    void WaitUntilNone();
  private:
    std::mutex FLock;
    std::condition_variable FDropped;
    int FCount = 0;   // under FLock
  };
  THolds FHolds;
  // The encoder's side of the task's events: they reach the encoder only
  // while it exists.
  std::shared_ptr<QxEncode::TEncoderLink> FLink;
};

// The task list. A slot holds a task or nil (a task freed while its slot
// stays). Users that call into a task hold it (Acquire/Release) so that
// nobody frees it meanwhile; freeing takes the task out of its slot first
// and then waits until nobody holds it.
class TFFmpegList : public TObject {
public:
  TFFmpegList() = default;
  ~TFFmpegList() override;

  int Add(TFFmpeg* AFFmpeg);
  void Clear();
  void Delete(int Index);
  int Remove(TFFmpeg* AFFmpeg);
  void Exchange(int Index1, int Index2);
  TFFmpeg* Get(int Index) const;
  int IndexOf(TFFmpeg* AFFmpeg) const;
  int GetCount() const;

  // The task in that slot held for the caller (nil for an empty slot);
  // Release ends the hold. Raises the list's index error outside the list.
  TFFmpeg* Acquire(int Index);
  void Release(TFFmpeg* AFFmpeg);
  // Takes the task out of that slot (nil stays) when the slot still holds
  // it; nil otherwise. FreeTaken frees such a task once nobody holds it.
  TFFmpeg* TakeTask(int Index, TFFmpeg* AFFmpeg);
  static void FreeTaken(TFFmpeg* AFFmpeg);
  // Empties the list without freeing: the tasks are the caller's now.
  std::vector<TFFmpeg*> TakeAll();

  // Calls AProc for every task, each held meanwhile, without the list's
  // lock held across the call.
  template <typename TProc> void ForEach(TProc AProc)
  {
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
      TFFmpeg* task = Acquire(i);
      if (!task) continue;
      try {
        AProc(task);
      } catch (...) {
        Release(task);
        throw;
      }
      Release(task);
    }
  }

  void Pause();
  void Resume();
  void Step();
  void Stop(bool AWaitForStop);
  void SetPreviewAudio(bool Value);
  void SetPreviewVideo(bool Value);
  void SetPreviewBitmap(bool Value);
  void SetPreviewInterval(int Value);
  void SetProgressInterval(int Value);
  void SetReadTimeout(int Value);
  void SetWriteTimeout(int Value);
  bool GetFrameRateEmulation();
  void SetFrameRateEmulation(bool Value);

private:
  void FFmpegToBeFree(TObject* Sender);
  // Takes the task out of its slot and frees it once nobody holds it.
  void Free(std::unique_lock<std::mutex>& held, TFFmpeg* task);
  mutable std::mutex FLock;
  std::condition_variable FReleased;
  TList FList;          // under FLock
};

namespace QxEncode {
class TDoTerminateThread;
class TEncoderLink;
class TEncoderCall;
}

class TCustomEncoder : public TQxBaseComponent {
public:
  explicit TCustomEncoder(TComponent* AOwner);
  ~TCustomEncoder() override;

  bool AVLibLoaded() const;
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();

  int AddTask(const std::string& AOptions, const PEventOptions AEventOptions = nullptr);
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);
  int GetTaskIndex(TFFmpeg* AFFmpeg) const;

  void Start(int ATaskCount);
  void Pause();
  void Resume();
  void Step();
  void Stop(bool AWaitForStop);
  bool SendFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd, const std::string& arg,
                         int flags);
  bool QueueFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd, const std::string& arg,
                          int flags, double pts);

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int TasksCount() const { return FFFmpegList.GetCount(); }
  bool AutoReleaseTask() const { return FAutoReleaseTask; }
  void SetAutoReleaseTask(bool v) { FAutoReleaseTask = v; }
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool Value);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool Value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool Value);
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int Value);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int Value);
  bool FrameRateEmulation() { return FFFmpegList.GetFrameRateEmulation(); }
  void SetFrameRateEmulation(bool Value) { FFFmpegList.SetFrameRateEmulation(Value); }
  void SetReadTimeout(int Value) override;
  void SetWriteTimeout(int Value) override;
  bool Terminated() const { return FTerminated.load(); }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread = v; }
  void* UserData() const { return FData; }
  void SetUserData(void* v) { FData = v; }
  bool Working() const { return FWorking.load(); }
  bool Paused() const { return FPaused.load(); }
  bool Stepped() const { return FStepped.load(); }

  TFFmpeg* FFmpegs(int Index) const { return FFFmpegList.Get(Index); }
  TQxDecoder* Decoders(int ATaskIndex, int AFileIndex);
  int InputCount(int ATaskIndex);
  int OutputCount(int ATaskIndex);
  AVFormatContext* InputFiles(int ATaskIndex, int AFileIndex);
  AVFormatContext* OutputFiles(int ATaskIndex, int AFileIndex);
  std::string InputFilenames(int ATaskIndex, int AFileIndex);
  std::string OutputFilenames(int ATaskIndex, int AFileIndex);

  TEncAudioHookEvent OnAudioInputHook() const { return FOnInputAudioHook.Get(); }
  void SetOnAudioInputHook(TEncAudioHookEvent v) { FOnInputAudioHook.Set(std::move(v)); }
  TEncAudioHookEvent OnAudioOutputHook() const { return FOnOutputAudioHook.Get(); }
  void SetOnAudioOutputHook(TEncAudioHookEvent v) { FOnOutputAudioHook.Set(std::move(v)); }
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo.Get(); }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent v) { FOnBeforeFindStreamInfo.Set(std::move(v)); }
  TEncPreviewBitmapEvent OnPreviewBitmap() const { return FOnPreviewBitmap.Get(); }
  void SetOnPreviewBitmap(TEncPreviewBitmapEvent v) { FOnPreviewBitmap.Set(std::move(v)); }
  TEncProgressEvent OnProgress() const { return FOnProgress.Get(); }
  void SetOnProgress(TEncProgressEvent v) { FOnProgress.Set(std::move(v)); }
  TStartEvent OnStart() const { return FOnStart.Get(); }
  void SetOnStart(TStartEvent v) { FOnStart.Set(std::move(v)); }
  TTerminateEvent OnTerminate() const { return FOnTerminate.Get(); }
  void SetOnTerminate(TTerminateEvent v) { FOnTerminate.Set(std::move(v)); }
  TEncVideoHookEvent OnVideoInputHook() const { return FOnInputVideoHook.Get(); }
  void SetOnVideoInputHook(TEncVideoHookEvent v) { FOnInputVideoHook.Set(std::move(v)); }
  TEncVideoHookEvent OnVideoOutputHook() const { return FOnOutputVideoHook.Get(); }
  void SetOnVideoOutputHook(TEncVideoHookEvent v) { FOnOutputVideoHook.Set(std::move(v)); }
  TEncFrameHookEvent OnFrameInputHook() const { return FOnInputFrameHook.Get(); }
  void SetOnFrameInputHook(TEncFrameHookEvent v) { FOnInputFrameHook.Set(std::move(v)); }
  TEncFrameHookEvent OnFrameOutputHook() const { return FOnOutputFrameHook.Get(); }
  void SetOnFrameOutputHook(TEncFrameHookEvent v) { FOnOutputFrameHook.Set(std::move(v)); }

protected:
  // Stops the tasks and the events; the destructor does it too. A class
  // derived from this one calls it first in its own destructor: the tasks'
  // threads call the virtual Do* methods until it returns.
  void ShutDown();

  virtual void DoInputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                bool& AStopHook);
  virtual void DoOutputVideoHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                 bool& AStopHook);
  virtual void DoInputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                int AWidth, int AHeight, int64_t APTS);
  virtual void DoOutputFrameHook(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                 int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                          float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration);
  virtual void DoTerminate(TObject* Sender);

private:
  friend class QxEncode::TDoTerminateThread;
  friend class QxEncode::TEncoderLink;
  void CheckWorking(const char* AName) const;
  // Starts the next pending task; false when none was left or the encoder
  // went away meanwhile (ACall then reads not alive).
  bool StartNext(QxEncode::TEncoderCall* ACall);
  // Raises OnStart and starts the task; a failing handler ends the task.
  bool RunTask(QxEncode::TEncoderCall* ACall, TFFmpeg* ATask, int AIndex);
  // Sequential mode: waits until every task has been counted (tasks that
  // Stop ended on the engine's threads included).
  bool WaitAllCounted(QxEncode::TEncoderCall* ACall);
  void AllTasksTerminated();
  // Calls OnTerminate on this thread; a failing handler is logged. False
  // when the encoder went away meanwhile.
  bool RaiseTerminate(const TTerminateEvent& AEvent, const TTerminateInfo& AInfo);
  void StartTerminateThread(bool AFinal);
  // Inside a handler: the tasks are stopped and freed on a thread of their own.
  void ReleaseTasksLater();
  void DoInputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                        AVSampleFormat ASampleFormat);
  void DoOutputAudioHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                         AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TObject* Sender, AVFormatContext* AFormatContext);
  void AudioHook(const TEncAudioHookEvent& AEvent, TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize,
                 int ASampleRate, int AChannels, AVSampleFormat ASampleFormat);
  void VideoHook(const TEncVideoHookEvent& AEvent, TObject* Sender, TBitmap* ABitmap, int AFrameNumber,
                 int64_t APTS, bool& AUpdate, bool& AStopHook);
  void FrameHook(const TEncFrameHookEvent& AEvent, TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt,
                 int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  int IndexOfSender(TObject* Sender) const;
  // Runs ACall (which raises an event) on the GUI thread when
  // TriggerEventInMainThread is on, else here. False when the encoder went
  // away meanwhile.
  bool Deliver(const std::function<void()>& ACall);

  std::string FLastErrMsg;
  void* FData = nullptr;
  bool FAutoReleaseTask = true;
  bool FPreviewAudio = false;
  bool FPreviewVideo = false;
  bool FPreviewBitmap = false;
  int FPreviewInterval = 100;
  int FProgressInterval = 500;
  bool FTriggerEventInMainThread = true;
  TObject* FSender = nullptr;
  AVFormatContext* FAVFormatContext = nullptr;
  TProgressInfo FProgressInfo{};
  TTerminateInfo FTerminateInfo{};
  TPreviewInfo FPreviewInfo{};
  THookInfo FVideoHookInfo{};
  TFrameHookInfo FFrameHookInfo{};
  TGuardedEvent<TEncAudioHookEvent> FOnInputAudioHook;
  TGuardedEvent<TEncAudioHookEvent> FOnOutputAudioHook;
  TGuardedEvent<TBeforeFindStreamInfoEvent> FOnBeforeFindStreamInfo;
  TGuardedEvent<TEncVideoHookEvent> FOnInputVideoHook;
  TGuardedEvent<TEncVideoHookEvent> FOnOutputVideoHook;
  TGuardedEvent<TEncPreviewBitmapEvent> FOnPreviewBitmap;
  TGuardedEvent<TEncProgressEvent> FOnProgress;
  TGuardedEvent<TStartEvent> FOnStart;
  TGuardedEvent<TTerminateEvent> FOnTerminate;
  TGuardedEvent<TEncFrameHookEvent> FOnInputFrameHook;
  TGuardedEvent<TEncFrameHookEvent> FOnOutputFrameHook;
  // Owns the locks below and the count of termination threads, so that
  // code raising an event outlives the encoder when a handler frees it.
  std::shared_ptr<QxEncode::TEncoderLink> FLink;
  TCriticalSection& FAudioHookLock;
  TCriticalSection& FPreviewLock;
  TCriticalSection& FProgressLock;
  TCriticalSection& FTerminateLock;
  TCriticalSection& FVideoHookLock;
  TCriticalSection& FFrameHookLock;
  TCriticalSection& FFindStreamLock;
  TFFmpegList FFFmpegList;
  int FCompleteTasks = 0;            // under FTerminateLock, with the two below
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  std::atomic<bool> FTerminated{false};
  bool FThreadMode = false;
  std::atomic<bool> FWorking{false};
  std::atomic<int> FAdding{0};       // AddTask calls parsing their task
  // Set from hooks on the stage threads and read anywhere.
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStepped{false};
  std::atomic<bool> FDestroying{false};
  bool FShutDown = false;
};

class TQxEncoder : public TCustomEncoder {
public:
  using TCustomEncoder::TCustomEncoder;
  ~TQxEncoder() override { ShutDown(); }
};

} // namespace Mediora
