// One transcoding task: TCustomFFmpeg adds to the transcoder state of
// TBaseFFmpeg the control surface through which its owner drives it, the
// hooks and previews, and the events the engine raises. Also the helpers of
// the per-frame side record and the stream iterators.
//
// Threads: the owner's thread creates the task, sets its events and
// settings, parses and starts it; the conversion runs on a thread of its own
// (or inside the starting call) and the scheduler runs one thread per stage.
// The hooks are raised on the stage threads, progress and termination on the
// conversion thread; the fields marked atomic are the ones those threads
// share with the owner, and each handler is read and set under a guard of
// its own (TGuardedEvent), so a handler may be changed while a stage raises it.
//
// Locks of a task, in the only order a thread takes them nested: a side's
// hook lock (FInputHookLock or FOutputHookLock, never both; DoVideoHook holds
// it while the handler runs), FControlLock (a failing handler stops the
// task), FHookLock (the post hooks and the previewer), then a handler's own
// guard, held only to copy or set it. FCommandLock is taken alone. None of
// them is held while waiting for the GUI thread, except a side's hook lock,
// which the GUI thread never takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "Mediora/Runtime/CircularBuffer.h"
#include "Mediora/Platform/Delegate.h"
#include "Mediora/Platform/EnumSet.h"
#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxUtils.h"
#include "Mediora/Platform/Threads.h"

namespace Mediora {

class TWavePlayer;   // wave-out player of the audio preview (unit QxWavePlay)
class TPreviewer;    // preview window (unit QxPreviewer)
struct TOptionFailure;   // what a step of ParseOptions says of its failure (unit QxOptionParse)

// ---- Event types -------------------------------------------------------------

// APTS: microseconds on the output side; the input stream's time base on the
// input side.
using TQxAudioHookEvent = TDelegate<void(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize,
                                         int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
using TQxVideoHookEvent = TDelegate<void(TObject* Sender, TBitmap* ABitmap, int AFrameNumber,
                                         int64_t APTS, bool& AUpdate, bool& AStopHook)>;
using TQxFrameHookEvent = TDelegate<void(TObject* Sender, PAVPicture APicture, AVPixelFormat APixFmt,
                                         int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;
using TQxPreviewBitmapEvent = TDelegate<void(TObject* Sender, TBitmap* ABitmap, int AFrameNumber,
                                             int64_t APTS)>;
using TQxProgressEvent = TDelegate<void(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS,
                                        float AQuality, float ABitRate, int64_t ACurrentSize,
                                        int64_t ACurrentDuration, int64_t ATotalDuration)>;

// phHBITMAP can be held in the set and has no effect in the engine.
enum class TPostHook { phPreview, phBitmap, phHBITMAP };
using TPostHooks = EnumSet<TPostHook>;

// The output side's converter, shared by the output video hook and the post
// hooks, with the preview window and the times of the post hooks. The
// previewer is shared so that a post hook painting outside the hook lock
// keeps its window alive while SetPostHooks drops it.
struct TPostHookContext {
  TFormatConverter* Converter = nullptr;
  std::shared_ptr<TPreviewer> Previewer;  // created on the first preview; under the hook lock
  int64_t preview_last_time = 0;          // monotonic µs; post hooks only
  int64_t preview_cur_time = 0;
};

namespace FFmpeg {
// An audio format of the preview, with the resampler from it.
struct TAudioParam {
  AVChannelLayout ch_layout;
  AVSampleFormat format;
  int sample_rate;
  SwrContext* swr_ctx;
};
} // namespace FFmpeg

// ---- The task object ---------------------------------------------------------

class TCustomFFmpeg : public TBaseFFmpeg {
public:
  // Fails an assertion unless CTaskLibraries are loaded; the task loads the
  // filter and device libraries itself when its command line needs them.
  TCustomFFmpeg();
  ~TCustomFFmpeg() override;

  int GetVideoHookBitsPixel() override;
  void SetVideoHookBitsPixel(int Value) override;

  // Operations on the task. Calling order: create, set events and settings,
  // ParseOptions once, StartConvert once; then any of the controls; destroy
  // at any point.
  int ParseOptions(const std::string& ACmdLine);
  // The task whose ParseOptions runs on the calling thread, or nil: a
  // handler that raises while the parse opens the inputs fails that task.
  static TCustomFFmpeg* ParsingOnThisThread();
  void StartConvert(bool AUseThread);
  void Stop(bool AWaitForStop);
  void StopAndDoTerminate(bool AWaitForStop);
  // Ends a task that never started as failed: StartConvert is refused from
  // now on and the termination is raised at once on the calling thread,
  // with AMsg as the fatal message. Nothing happens once it started.
  void TerminateUnstarted(const std::string& AMsg);
  void Pause();
  void Resume();
  void Step();
  void Setrate_emu_on_the_fly(int Value);
  bool SendFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                         int flags);
  bool QueueFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                          int flags, double pts);
  void SetPostHooks(TPostHooks Value);
  TPostHooks PostHooks() const;
  AVFormatContext* Get_input_files(int Index);
  AVFormatContext* Get_output_files(int Index);
  void DoTerminate();
  void DoConvert();
  // Frees the engine records of the task; the stage threads must be gone.
  void Finalize();
  // The video hooks and the post hooks, raised by the decoding (input side)
  // and encoding (output side) stages on their threads. ACodecCtx gives the
  // picture's pixel format, width and height. The converter is one side's
  // (FInputVideoHook, FOutputVideoHook.Converter); calls that use the same
  // converter are serialised, so several decoders or encoders may share it.
  // A hook waits for the GUI thread while it converts: a task converting
  // inside StartConvert on the GUI thread serves that thread's queue.
  void DoVideoHook(bool AInput, TFormatConverter* AConverter, PAVPicture APicture, AVCodecContext* ACodecCtx,
                   int AFrameNumber, int64_t APTS, bool& AConverted);
  void DoPostHooks(PAVPicture APicture, AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS,
                   bool AConverted);
  // The task's own step of ParseOptions.
  int ProcessCmdline(int argc, char** argv, TOptionFailure& AFailure);
  // A handler the task raises (a hook, the bitmap preview, the progress or
  // before-find-stream-info event) raised an exception: logged as an error
  // of AEvent, and the first such text becomes the task's fatal message (its
  // LastErrMsg when the parse fails). A converting task stops as by
  // Stop(False), so its outputs are finished. The caller drops the handler.
  void HandlerFailed(const char* AEvent, const std::string& AText);
  // The text of the first handler that failed; empty while none has.
  std::string HandlerFailure() const;
  // The first error line the libraries logged on one of the task's threads
  // (the stages, the conversion) since the conversion began: a failure that
  // only has a code to report carries it in front, as the log gave it (the
  // parse keeps its own, see ParseComponentOptions).
  void NoteErrorLine(const std::string& ALine) override;
  std::string WithLoggedReason(const std::string& AMsg) const;
  // Calls AHandler; what it raises goes to HandlerFailed. False when it raised.
  template <class F> bool CallHandler(const char* AEvent, F&& AHandler)
  {
    try {
      AHandler();
      return true;
    } catch (const std::exception& e) {
      HandlerFailed(AEvent, e.what());
    } catch (...) {
      HandlerFailed(AEvent, "Unknown exception");
    }
    return false;
  }

  bool Converting() const { return FConverting.load(); }
  TThreadID ThreadID() const { return FThreadID.load(); }
  bool Finished() const { return FFinished.load(); }
  bool FatalException() const { return FFatalException.load(); }
  const std::string& FatalMessage() const { return FFatalMessage; }
  bool Terminated() const { return FTerminated.load(); }

  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo.Get(); }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent v) { FOnBeforeFindStreamInfo.Set(std::move(v)); }
  TQxAudioHookEvent OnInputAudioHook() const { return FOnInputAudioHook.Get(); }
  void SetOnInputAudioHook(TQxAudioHookEvent v) { FOnInputAudioHook.Set(std::move(v)); }
  TQxAudioHookEvent OnOutputAudioHook() const { return FOnOutputAudioHook.Get(); }
  void SetOnOutputAudioHook(TQxAudioHookEvent v) { FOnOutputAudioHook.Set(std::move(v)); }
  TQxVideoHookEvent OnInputVideoHook() const { return FOnInputVideoHook.Get(); }
  void SetOnInputVideoHook(TQxVideoHookEvent v) { FOnInputVideoHook.Set(std::move(v)); }
  TQxVideoHookEvent OnOutputVideoHook() const { return FOnOutputVideoHook.Get(); }
  void SetOnOutputVideoHook(TQxVideoHookEvent v) { FOnOutputVideoHook.Set(std::move(v)); }
  TQxFrameHookEvent OnInputFrameHook() const { return FOnInputFrameHook.Get(); }
  void SetOnInputFrameHook(TQxFrameHookEvent v) { FOnInputFrameHook.Set(std::move(v)); }
  TQxFrameHookEvent OnOutputFrameHook() const { return FOnOutputFrameHook.Get(); }
  void SetOnOutputFrameHook(TQxFrameHookEvent v) { FOnOutputFrameHook.Set(std::move(v)); }

  // What the owning component assigns directly.
  TQxPreviewBitmapEvent OnPreviewBitmap() const { return FOnPreviewBitmap.Get(); }
  void SetOnPreviewBitmap(TQxPreviewBitmapEvent v) { FOnPreviewBitmap.Set(std::move(v)); }
  TQxProgressEvent OnProgress() const { return FOnProgress.Get(); }
  void SetOnProgress(TQxProgressEvent v) { FOnProgress.Set(std::move(v)); }
  TNotifyEvent OnTerminate() const { return FOnTerminate.Get(); }
  void SetOnTerminate(TNotifyEvent v) { FOnTerminate.Set(std::move(v)); }
  TNotifyEvent OnDestroy() const { return FOnDestroy.Get(); }
  void SetOnDestroy(TNotifyEvent v) { FOnDestroy.Set(std::move(v)); }
  bool PreviewAudio() const { return FPreviewAudio.load(); }
  // Off also ends the preview's wait for audio at once.
  void SetPreviewAudio(bool v);

  // The stages' share of the task: the decoding and encoding stages raise
  // the hooks and feed the previews through these (descendants see them too).
  std::atomic<bool> FPreviewAudio{false};
  std::atomic<int> FWaveCanWrite{0};            // audio preview fill counter
  TCircularBuffer* FWaveBuffer = nullptr;       // PCM ring of the audio preview
  TWavePlayer* FWavePlayer = nullptr;
  uint8_t* FResampledBuffer = nullptr;          // library allocator, grown as needed
  unsigned FResampledSize = 0;
  FFmpeg::TAudioParam FAudioParam{};            // format of the frames last previewed
  FFmpeg::TAudioParam FDesireAudioParam{};      // format played
  std::atomic<int> FStep{-1};                   // -1 never started, 0 running, 1 stepping
  std::atomic<int64_t> FPauseTime{0};           // monotonic µs at which the pause began
  std::atomic<bool> FFinished{false};           // the loop ran to its end without Stop
  TLibraryUse FLibraryUse;                      // the task's contexts live as long as the task
  std::atomic<bool> FTerminated{false};         // the termination was raised
  TPostHooks FPostHooks;                        // under FHookLock
  // Never filled (a hooked picture gets a frame of its own); kept as task state the state suite checks.
  uint8_t* FInputPictureBuf = nullptr;          // last decoded picture, for the input hooks
  int FInputPictureBufSize = 0;
  uint8_t* FOutputPictureBuf = nullptr;         // last picture before encoding
  int FOutputPictureBufSize = 0;
  TFormatConverter* FInputVideoHook = nullptr;  // converter of the input video hook
  TPostHookContext FOutputVideoHook;

private:
  friend class TConvertThread;
  void SetFatalMessage(const std::string& AMsg);
  void CountPauseTime();
  void ApplyPendingBitsPixel(bool AInput, TFormatConverter* AConverter);
  // True on a thread of this task (the conversion thread, the termination
  // thread, and stage threads that announce themselves with
  // TTaskThreadScope): a wait for the task's end would never return there.
  bool OnOwnThread() const;
  // Waits for the event; on the GUI thread it serves that thread's queue and
  // messages meanwhile, so handlers synchronised to it can finish.
  void WaitServing(TEvent* AEvent);
  void RaiseVideoHook(bool AInput, TFormatConverter* AConverter, int AFrameNumber, int64_t APTS,
                      bool& AUpdate, bool& AStopHook);
  // One post hook step on a copy of the hooks; ARemoved receives the hooks
  // to drop.
  void PostHookBitmap(const TQxPreviewBitmapEvent& AHandler, PAVPicture APicture, AVCodecContext* ACodecCtx,
                      int AFrameNumber, int64_t APTS, bool AFresh, TPostHooks& ARemoved);
  void PostHookPreview(PAVPicture APicture, AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS,
                       bool AFresh, const std::shared_ptr<TPreviewer>& APreviewer, TPostHooks& ARemoved);
  bool ConvertForPostHook(PAVPicture APicture, AVCodecContext* ACodecCtx);

  std::atomic<TThreadID> FThreadID{0};          // thread that runs the conversion
  // Serialises the state changes of StartConvert, Stop, Pause, Resume and
  // Step; never held while waiting.
  std::mutex FControlLock;
  bool FTerminating = false;                    // under FControlLock: a termination thread was made
  std::mutex FCommandLock;                      // filter commands share each graph's command frame
  TEvent* FStopEvent = nullptr;                 // unsignalled while the conversion runs
  TEvent* FTermEvent = nullptr;                 // unsignalled while a termination thread runs
  // The task's own threads, joined before the task goes.
  std::shared_ptr<TThreadEnd> FConvertEnd;
  std::shared_ptr<TThreadEnd> FTermEnd;
  std::atomic<int> FSuspended{-1};              // -1 never started, 0 running, 1 paused
  bool FPostHooksChanged = false;               // under FHookLock
  uint64_t FPostHooksGeneration = 0;            // under FHookLock: counts SetPostHooks
  TCriticalSection* FHookLock = nullptr;        // guards FPostHooks and the previewer
  // Serialise the users of one side's converter (never held by the GUI
  // thread, so a hook may wait for it while holding one).
  std::mutex FInputHookLock;
  std::mutex FOutputHookLock;
  // A depth set while a side was converting, for that side's next picture
  // (input, output); 0 for none.
  std::atomic<int> FPendingBitsPixel[2] = {0, 0};
  std::atomic<bool> FConverting{false};
  // Set once, after FHandlerFailure, which is written once under FControlLock.
  std::atomic<bool> FHandlerFailed{false};
  std::string FHandlerFailure;
  mutable std::mutex FErrorLineLock;
  std::string FFirstErrorLine;                  // under FErrorLineLock
  std::atomic<bool> FFatalException{false};
  std::string FFatalMessage;                    // written before the termination is raised
  // The handlers, each under a guard of its own: stages read and clear the
  // hooks while the owner (or another stage) may set them.
  TGuardedEvent<TBeforeFindStreamInfoEvent> FOnBeforeFindStreamInfo;
  TGuardedEvent<TQxAudioHookEvent> FOnInputAudioHook;
  TGuardedEvent<TQxAudioHookEvent> FOnOutputAudioHook;
  TGuardedEvent<TQxVideoHookEvent> FOnInputVideoHook;
  TGuardedEvent<TQxVideoHookEvent> FOnOutputVideoHook;
  TGuardedEvent<TQxFrameHookEvent> FOnInputFrameHook;
  TGuardedEvent<TQxFrameHookEvent> FOnOutputFrameHook;
  TGuardedEvent<TQxPreviewBitmapEvent> FOnPreviewBitmap;
  TGuardedEvent<TQxProgressEvent> FOnProgress;
  TGuardedEvent<TNotifyEvent> FOnTerminate;
  TGuardedEvent<TNotifyEvent> FOnDestroy;
};

// Marks the calling thread as one of the task's own for its lifetime, so
// that a Stop(True) or StopAndDoTerminate(True) from an event handler on it
// stops the task without waiting for the thread it runs on. The task's
// conversion and termination threads carry one; stage threads that raise
// the task's events (decoders, encoders) should too.
class TTaskThreadScope {
public:
  explicit TTaskThreadScope(TBaseFFmpeg* ATask);
  ~TTaskThreadScope();
  TTaskThreadScope(const TTaskThreadScope&) = delete;
  TTaskThreadScope& operator=(const TTaskThreadScope&) = delete;
  // The task of the innermost scope of the calling thread, or nil.
  static TBaseFFmpeg* Current();

private:
  TBaseFFmpeg* FPrevious;
  TLogErrorScope FErrors;   // the libraries' error lines go to the task
};

// ---- Conversion loop and progress ---------------------------------------------

// The conversion of a parsed task: stream map, start, the wait and report
// loop, stop, trailers and the last report. 0 or a negative error code.
int transcode(TCustomFFmpeg* Task, TScheduler* Scheduler);
// Logs the stream map ("Stream mapping:" and one line per route).
void print_stream_maps(TBaseFFmpeg* Task);
// One progress report: the statistics line, the -progress block and
// OnProgress. Times are monotonic microseconds, timestamp in microseconds.
void print_report(TCustomFFmpeg* Task, bool is_last_report, int64_t timer_start, int64_t cur_time,
                  int64_t pts);
// Frees the task's engine records in the transcoder's order.
void ffmpeg_cleanup(TBaseFFmpeg* Task);

// ---- Side records and iterators ----------------------------------------------

// The side record behind a frame's or packet's opaque_ref, created when
// missing. frame_data and packet_data first make it writable (a shared
// record is copied, its encoder parameters and side data deeply);
// frame_data_c and packet_data_c only make sure it exists. Nil when memory
// runs out.
FFmpegHeader::TFrameData* frame_data(AVFrame* frame);
const FFmpegHeader::TFrameData* frame_data_c(AVFrame* frame);
FFmpegHeader::TFrameData* packet_data(AVPacket* pkt);
const FFmpegHeader::TFrameData* packet_data_c(AVPacket* pkt);

// Every output (input) stream of every output (input) file of the task, in
// file order and stream order: nil starts, nil ends.
POutputStream ost_iter(TBaseFFmpeg* task, POutputStream prev);
PInputStream ist_iter(TBaseFFmpeg* task, PInputStream prev);

// Reports the options given that no stream used. An unused codec option
// that is not of the stage's kind (decoding when `decode` is nonzero,
// encoding otherwise) is an error (AVERROR(EINVAL)); any other unused codec
// option only warns. Options the format layer also knows are skipped.
int check_avoptions_used(const AVDictionary* opts, const AVDictionary* opts_used, void* logctx,
                         int decode);

} // namespace Mediora
