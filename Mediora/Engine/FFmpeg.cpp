/*
 * Runs one conversion task from command line to cleanup: ParseOptions builds files, graphs and
 * scheduler, StartConvert runs DoConvert on a new thread or in the caller, transcode drives the
 * scheduler until the end or a stop, and Finalize frees what the parse built. The controls and the
 * conversion share atomics and FControlLock, and two events report the end of a conversion and of
 * an unstarted task's termination. Waits on the GUI thread keep serving its queue, because stage
 * threads may need that thread. The rest serves the stages: video hooks and previews, side
 * records, stream iterators and the check for unused options.
 */
#include "Mediora/Engine/FFmpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Engine/FFmpegDec.h"
#include "Mediora/Engine/FFmpegDemux.h"
#include "Mediora/Engine/FFmpegFilter.h"
#include "Mediora/Engine/FFmpegHW.h"
#include "Mediora/Engine/FFmpegMux.h"
#include "Mediora/Engine/FFmpegMuxInit.h"
#include "Mediora/Engine/FFmpegOpt.h"
#include "Mediora/Engine/FFmpegSched.h"
#include "Mediora/Engine/QxPreviewer.h"
#include "Mediora/Engine/QxWavePlay.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxOptionParse.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

constexpr const char* CNoOutput = "At least one output file must be specified";
constexpr const char* CNotInitialized = "Task is not initialized.";
// The conversion loop looks at the stop flag at least this often (µs), so
// that a stop is seen quickly whatever the statistics period.
constexpr int64_t CLoopSlice = 50000;

// The task this thread works for. TTaskThreadScope sets it and OnOwnThread reads it, so that a
// handler calling Stop does not wait for its own thread.
thread_local TBaseFFmpeg* tTaskOfThread = nullptr;
// Set only while ProcessCmdline runs the parser, so that a handler failing while an input is
// opened can be traced to the task being parsed.
thread_local TCustomFFmpeg* tParsingTask = nullptr;

// Drops the message when there is no log worker.
void TaskLog(TObject* Sender, TLogLevel Level, const std::string& Msg)
{
  if (TQxLogWorker* logger = QxLogger()) logger->Log(Sender, Level, Msg);
}

// Runs AWork on a thread of its own while this thread, the GUI thread,
// serves its queue and messages; returns when AWork has.
void RunServing(const std::function<void()>& AWork)
{
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    BlockPipeSignal();
    UseCLocale();
    try {
      AWork();
    } catch (...) {
      failure = std::current_exception();
    }
    done.store(true);
    // The GUI thread may be waiting for work in CheckSynchronize.
    WakeSynchronizeWait();
  });
  while (!done.load()) {
    try {
      // Waits at most 10 ms for queued work before the messages get their turn, so neither starves
      // the other for long.
      CheckSynchronize(10);
      MyProcessMessages();
    } catch (...) {
      // An exception from the served GUI work is kept and not thrown here: the worker still uses
      // locals of this frame, so the loop has to go on until it is done.
      if (!failure) failure = std::current_exception();
    }
  }
  worker.join();
  // Rethrown only after the join, when no thread refers to this frame any more.
  if (failure) std::rethrow_exception(failure);
}

} // namespace

// ---- Own threads ---------------------------------------------------------------

TTaskThreadScope::TTaskThreadScope(TBaseFFmpeg* ATask)
    : FPrevious(tTaskOfThread), FErrors(ATask ? &TaskErrorLine : nullptr, ATask)
{
  // FPrevious already holds the former mark, so scopes can nest and the destructor puts the outer
  // task back. A null task clears the mark and gives FErrors no sink.
  tTaskOfThread = ATask;
}
TTaskThreadScope::~TTaskThreadScope() { tTaskOfThread = FPrevious; }
TBaseFFmpeg* TTaskThreadScope::Current() { return tTaskOfThread; }
TCustomFFmpeg* TCustomFFmpeg::ParsingOnThisThread() { return tParsingTask; }

// Runs the conversion of one task and frees itself when it ends.
class TConvertThread : public TThread {
public:
  // Created suspended, so that StartConvert can take the end-of-thread handle while the object,
  // which frees itself, is sure to exist.
  TConvertThread(TCustomFFmpeg* AOwner, TEvent* AIdKnown) : TThread(true), FOwner(AOwner), FIdKnown(AIdKnown)
  {
    FreeOnTerminate = true;
    SetName("convert");
  }

protected:
  void Execute() override
  {
    // Stored before the event is set: StartConvert returns on that event, and from then on
    // OnOwnThread compares this id.
    FOwner->FThreadID.store(GetCurrentThreadId());
    FIdKnown->SetEvent();   // the starter's event; not touched again
    TTaskThreadScope scope(FOwner);
    // DoConvert turns its failures into fatal messages itself. Whatever still escapes is
    // swallowed, because the stop event below has to be set or a waiting Stop would hang.
    try {
      FOwner->DoConvert();
    } catch (...) {
    }
    // Set after DoConvert has also run the termination handler, so a waiting Stop returns only
    // when that handler is through.
    FOwner->FStopEvent->SetEvent();
    // A stop on the GUI thread waits serving its queue (WaitServing).
    detail::WakeThreadQueue(MainThreadID());
  }

private:
  TCustomFFmpeg* FOwner;
  TEvent* FIdKnown;
};

namespace FFmpeg {

// Raises the termination of a task that never started, and frees itself.
class TDoTerminateThread : public TThread {
public:
  TDoTerminateThread(TCustomFFmpeg* AOwner, TEvent* ATermEvent) : TThread(true), FOwner(AOwner), FTermEvent(ATermEvent)
  {
    FreeOnTerminate = true;
    SetName("terminate");
  }

protected:
  void Execute() override
  {
    {
      // The inner block closes the scope, and with it this thread's mark for the task, before the
      // event lets a waiting StopAndDoTerminate or destructor go on.
      TTaskThreadScope scope(FOwner);
      try {
        FOwner->DoTerminate();
      } catch (const std::exception& e) {
        TaskLog(FOwner, llError, e.what());
      } catch (...) {
      }
    }
    FTermEvent->SetEvent();
    detail::WakeThreadQueue(MainThreadID());
  }

private:
  TCustomFFmpeg* FOwner;
  TEvent* FTermEvent;
};

} // namespace FFmpeg

// ---- TCustomFFmpeg -------------------------------------------------------------

TCustomFFmpeg::TCustomFFmpeg()
{
  MEDIORA_ASSERT(QxLoader && QxLoader->Loaded(CTaskLibraries));
  FWaveBuffer = new TCircularBuffer();
  FWavePlayer = new TWavePlayer();
  FInputVideoHook = new TFormatConverter();
  FOutputVideoHook.Converter = new TFormatConverter();
  // Both events start signalled, so waiting on a task that has not run returns at once.
  // StartConvert resets the first and StopAndDoTerminate the second when there is something to
  // wait for.
  FStopEvent = new TEvent(true, true);
  FTermEvent = new TEvent(true, true);
  FHookLock = new TCriticalSection();

  // A negative duration means unknown; DoConvert fills in an unknown output duration from the
  // input's.
  FInputDuration = -1;
  FOutputDuration = -1;
  FLastRead = IO_IDLE;
  FLastWrite = IO_IDLE;
  FBroken = false;
  FShowDupOrDrop = false;
  FLastErrMsg.clear();
}

// The order matters: the handler sees a whole object, then the conversion and termination threads
// are ended, then Finalize releases what they worked on, and the events, locks and converters
// those threads used go last.
TCustomFFmpeg::~TCustomFFmpeg()
{
  if (const TNotifyEvent handler = FOnDestroy.Get(); handler.Assigned()) handler(this);
  try {
    Stop(true);
    // A termination thread of an unstarted task still uses the task.
    if (!OnOwnThread()) WaitServing(FTermEvent);
    // The events are set slightly before their threads end, so the threads are joined as well. A
    // thread of the task itself skips this, as it would wait for its own end.
    for (const auto& end : {FConvertEnd, FTermEnd})
      if (end && !OnOwnThread()) end->Join();
    Finalize();
  } catch (const Exception& e) {
    // Without the libraries nothing can be released; a destructor must not
    // pass the assertion on.
    TaskLog(this, llError, e.Message);
  }
  delete FInputVideoHook;
  delete FOutputVideoHook.Converter;
  delete FStopEvent;
  delete FTermEvent;
  delete FHookLock;
  delete FWavePlayer;
  delete FWaveBuffer;
  // The tests cover libraries that are not loaded, where the functions are null; that may be the
  // very reason why Finalize threw above.
  if (av_free) av_freep(&FResampledBuffer);
  for (FFmpeg::TAudioParam* param : {&FAudioParam, &FDesireAudioParam}) {
    if (swr_free) swr_free(&param->swr_ctx);
    if (av_channel_layout_uninit) av_channel_layout_uninit(&param->ch_layout);
  }
}

int TCustomFFmpeg::GetVideoHookBitsPixel()
{
  // A pending depth counts as the current one. If 24 has reached the output converter but is still
  // pending for the input, both sides read as 24 and the assertion holds.
  const int in = FPendingBitsPixel[0].load(), out = FPendingBitsPixel[1].load();
  const int input = in ? in : FInputVideoHook->BitsPixel();
  const int output = out ? out : FOutputVideoHook.Converter->BitsPixel();
  MEDIORA_ASSERT(input == output);
  return input;
}

// A side that is converting may be waiting for the GUI thread, which may be
// the caller: the new depth then waits for that side's next picture.
void TCustomFFmpeg::SetVideoHookBitsPixel(int Value)
{
  // Trying the value on a throwaway converter means that a refused depth leaves both sides
  // unchanged, so they cannot drift apart. The depth is read back from the probe and then given to
  // both.
  TFormatConverter probe;
  probe.SetBitsPixel(Value);   // refuses what the converters refuse
  const int bits = probe.BitsPixel();
  std::mutex* locks[2] = {&FInputHookLock, &FOutputHookLock};
  TFormatConverter* converters[2] = {FInputVideoHook, FOutputVideoHook.Converter};
  for (int side = 0; side < 2; side++) {
    std::unique_lock<std::mutex> l(*locks[side], std::try_to_lock);
    if (!l.owns_lock()) {
      FPendingBitsPixel[side].store(bits);
      continue;
    }
    converters[side]->SetBitsPixel(bits);
    // An older depth still pending is void now; left in place, ApplyPendingBitsPixel would put it
    // over the new one at the next picture.
    FPendingBitsPixel[side].store(0);
  }
}

void TCustomFFmpeg::ApplyPendingBitsPixel(bool AInput, TFormatConverter* AConverter)
{
  // The exchange takes a pending depth exactly once; 0 means none. The callers hold the lock of
  // the side whose converter they pass.
  const int bits = FPendingBitsPixel[AInput ? 0 : 1].exchange(0);
  if (bits) AConverter->SetBitsPixel(bits);
}

// ---- Parsing ---------------------------------------------------------------------

int TCustomFFmpeg::ParseOptions(const std::string& ACmdLine)
{
  MEDIORA_ASSERT(!OnOwnThread());   // the owner's thread, never one of the task's
  TCLocaleScope c;
  FCmdOptions = ACmdLine;
  FLastErrMsg.clear();
  const TOptionParseResult parsed =
      ParseComponentOptions(this, ACmdLine, FOptionDef, FCmdLineBuf, TOptionStep(this, &TCustomFFmpeg::ProcessCmdline));
  if (!parsed.Error.empty()) {
    // The parser's error goes behind a text already noted while parsing, on a line of its own, so
    // the earlier one stays first.
    if (!FLastErrMsg.empty()) FLastErrMsg += "\r\n";
    FLastErrMsg += parsed.Error;
  }
  return parsed.Code;
}

void TCustomFFmpeg::NoteErrorLine(const std::string& ALine)
{
  std::lock_guard<std::mutex> lock(FErrorLineLock);
  // Later lines are ignored until DoConvert clears the field at the start of a run, so
  // WithLoggedReason names what went wrong first and not what followed from it.
  if (FFirstErrorLine.empty()) FFirstErrorLine = ALine;
}

std::string TCustomFFmpeg::WithLoggedReason(const std::string& AMsg) const
{
  std::lock_guard<std::mutex> lock(FErrorLineLock);
  return WithReason(FFirstErrorLine, AMsg);
}

int TCustomFFmpeg::ProcessCmdline(int argc, char** argv, TOptionFailure& AFailure)
{
  // A parse needs a task without a scheduler, so a second parse is refused while the first one's
  // scheduler exists.
  MEDIORA_ASSERT(!Fsch);
  Fsch = sch_alloc(this);
  int ret;
  {
    // A handler run by this parse may parse another task on the same thread, so the outer mark is
    // kept and put back on both ways out.
    TCustomFFmpeg* const outer = tParsingTask;
    tParsingTask = this;
    try {
      ret = Fsch ? ffmpeg_parse_options(this, argc, argv, Fsch) : AVERROR(ENOMEM);
    } catch (...) {
      tParsingTask = outer;
      throw;
    }
    tParsingTask = outer;
  }
  // A handler that raised while an input was probed may have left the
  // library with enough to go on: the parse fails all the same.
  if (FHandlerFailed.load() && ret >= 0) ret = -1;
  // A requested exit passes through untouched, ahead of the tests below, which would otherwise
  // complain about missing outputs.
  if (ret == AVERROR_EXIT) return ret;
  AFailure.Told = Fparse_failure_told;
  if (ret < 0) {
    if (FHandlerFailed.load()) {
      AFailure.Text = HandlerFailure();
      AFailure.Reasoned = false;
    }
  } else if (Fnb_output_files == 0 && Fnb_input_files == 0) {
    // Nothing was opened at all, so the user gets the usage and only a warning; the result is
    // still -1, so the parse counts as failed.
    ShowUsage();
    AFailure.Text = "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt";
    AFailure.Level = llWarning;
    ret = -1;
  } else if (Fnb_output_files == 0) {
    // A line such as "-i in.wav" ends here: it opens an input but names no output.
    AFailure.Text = CNoOutput;
    AFailure.Level = llFatal;
    ret = -1;
  }
  return ret;
}

// ---- Running -----------------------------------------------------------------------

void TCustomFFmpeg::StartConvert(bool AUseThread)
{
  // Without a thread the task runs inside this call.
  TCLocaleScope c;
  bool no_output;
  {
    std::lock_guard<std::mutex> l(FControlLock);
    // A call while a conversion runs, or once a termination is under way or done, has no effect.
    // Testing and claiming the state under one lock keeps two callers from both going ahead.
    if (FConverting.load() || FTerminated.load() || FTerminating) return;
    no_output = Fnb_output_files == 0;
    if (no_output) {
      FTerminating = true;
    } else {
      FConverting.store(true);
      FBroken.store(false);
      FFinished.store(false);
      FTerminated.store(false);
      FSuspended.store(0);
      FStep.store(0);
      FPauseTime.store(0);
      FTotalPauseTime.store(0);
      // Reset before the thread exists: otherwise a Stop right after this call would find the
      // event still signalled from before and return while the task runs.
      FStopEvent->ResetEvent();
    }
  }
  // The termination handler may call the controls: no lock while it runs.
  if (no_output) {
    Finalize();
    // The message is set before DoTerminate, so the termination handler can already read why the
    // task ended.
    SetFatalMessage(CNoOutput);
    DoTerminate();
    return;
  }

  if (AUseThread) {
    TEvent idKnown(true, false);
    auto* thread = new TConvertThread(this, &idKnown);
    // Taken before Start, because the thread object frees itself and may be gone soon afterwards.
    FConvertEnd = thread->EndOfThread();
    thread->Start();
    // idKnown lives on this stack, so the call may not return before the thread has set it. The
    // wait also makes FThreadID valid for the caller's next control call.
    idKnown.WaitFor(INFINITE);
    return;
  }
  FThreadID.store(GetCurrentThreadId());
  TTaskThreadScope scope(this);
  try {
    DoConvert();
  } catch (...) {
    // The event is set on this path too, or a Stop waiting on another thread would not return.
    FStopEvent->SetEvent();
    throw;
  }
  FStopEvent->SetEvent();
}

// Records the first handler failure and stops the task. The text is written before the flag and
// not again while the flag is set, so HandlerFailure can read it without the lock. Stop is called
// after the lock is released because it takes the same mutex, and without waiting because the
// caller is often a thread the stop would wait for.
void TCustomFFmpeg::HandlerFailed(const char* AEvent, const std::string& AText)
{
  TaskLog(this, llError, std::string("Error occurs ") + AEvent + " event: " + AText);
  bool converting;
  {
    std::lock_guard<std::mutex> l(FControlLock);
    if (!FHandlerFailed.load()) {
      FHandlerFailure = AText;
      FHandlerFailed.store(true);
    }
    converting = FConverting.load();
  }
  if (converting) Stop(false);
}

std::string TCustomFFmpeg::HandlerFailure() const
{
  return FHandlerFailed.load() ? FHandlerFailure : std::string();
}

void TCustomFFmpeg::SetFatalMessage(const std::string& AMsg)
{
  TaskLog(this, llQuiet, AMsg);
  FFatalMessage = AMsg;
  FFatalException.store(true);
}

// Runs transcode and turns each way it can fail into the fatal message, then raises the
// termination. A handler's own text takes precedence over library codes and exception texts, since
// the stop it caused may show up as either of these.
void TCustomFFmpeg::DoConvert()
{
  MEDIORA_ASSERT(FThreadID.load() == GetCurrentThreadId());   // the conversion thread
  FFinished.store(false);
  // Without a known output duration the input's is used, and the progress handler receives it as
  // the total.
  if (FOutputDuration < 0) FOutputDuration = FInputDuration;
  {
    std::lock_guard<std::mutex> lock(FErrorLineLock);
    // Lines logged during the parse must not be given as the reason for a failure of this run.
    FFirstErrorLine.clear();
  }
  try {
    const int ret = transcode(this, Fsch);
    if (FHandlerFailed.load())
      SetFatalMessage(HandlerFailure());
    else if (ret < 0) {
      SetFatalMessage(print_error(ret) + "\r\n" +
                      "Please check error log message(reported by QxLogger) to find out more detail information.");
      FFatalMessage = WithLoggedReason(FFatalMessage);   // the log has the line already
    }
  } catch (const std::exception& e) {
    SetFatalMessage(FHandlerFailed.load() ? HandlerFailure() : std::string(e.what()));
  } catch (...) {
    SetFatalMessage(FHandlerFailed.load() ? HandlerFailure() : std::string("Unknown exception"));
  }
  FWaveBuffer->EndWriting();
  FWavePlayer->Close();
  // A second guard, as the termination handler is application code: its exception becomes the
  // fatal message. The task already counts as terminated by then, because DoTerminate sets the
  // flags before it calls the handler.
  try {
    DoTerminate();
  } catch (const std::exception& e) {
    SetFatalMessage(e.what());
  } catch (...) {
    SetFatalMessage("Unknown exception");
  }
  av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

// The flags change before the handler runs, so a handler that calls the controls or looks at the
// state finds a task that has ended.
void TCustomFFmpeg::DoTerminate()
{
  FConverting.store(false);
  FTerminated.store(true);
  FWaveBuffer->WakeReaders();
  if (const TNotifyEvent handler = FOnTerminate.Get(); handler.Assigned()) handler(this);
}

// Starts the scheduler, reports progress until the work ends or the task is broken, then stops the
// stages, writes the trailers and gives a last report. The result is a negative code for a
// failure; an exception from a handler is held back until the outputs are finished.
int transcode(TCustomFFmpeg* Task, TScheduler* Scheduler)
{
  print_stream_maps(Task);
  atomic_store(&Task->Ftranscode_init_done, 1);

  int ret = sch_start(Scheduler);
  // Nothing ran, so no trailers are written and no report is made; the caller turns the code into
  // the fatal message.
  if (ret < 0) return ret;

  const int64_t timer_start = av_gettime_relative();
  const bool on_gui_thread = IsMainThread();
  int64_t transcode_ts = AV_NOPTS_VALUE;
  // A failing progress handler (or GUI work served here) ends the task like
  // any other failure: the stages are stopped and the outputs finished
  // before the failure leaves.
  std::exception_ptr failure;
  try {
    while (!Task->FBroken.load()) {
      // A period of 500000 µs gives slices of 50000 and a period of 0 gives 1. Waking more often
      // than the period adds no reports, because print_report keeps to the period itself.
      const int64_t slice = std::clamp<int64_t>(Task->Fstats_period.load(), 1, CLoopSlice);
      if (sch_wait(Scheduler, static_cast<uint64_t>(slice), &transcode_ts)) break;
      // The stage threads may wait for the GUI thread (hooks, events); when
      // the conversion runs on it, it has to serve them itself.
      if (on_gui_thread) {
        CheckSynchronize(0);
        MyProcessMessages();
      }
      // Looked at again because the GUI work just served may have stopped the task.
      if (Task->FBroken.load()) break;
      print_report(Task, false, timer_start, av_gettime_relative(), transcode_ts);
    }
  } catch (...) {
    failure = std::current_exception();
    Task->FBroken.store(true);   // blocking reads give up at once
    Task->FWaveBuffer->WakeReaders();
  }

  ifile_stop_reading(Task);
  // Stage threads still running may wait for the GUI thread (a hook's
  // picture is drawn there): on it, the stop serves them while it joins.
  if (on_gui_thread)
    RunServing([&] { ret = sch_stop(Scheduler, &transcode_ts); });
  else
    ret = sch_stop(Scheduler, &transcode_ts);
  ret = err_merge(ret, ifile_read_timeouts(Task));
  // Each output gets its trailer even when an earlier step failed; errors are merged into ret
  // instead of ending the loop. The stages have been stopped by now, so no packet can follow a
  // trailer.
  for (int i = 0; i < Task->Fnb_output_files; i++)
    ret = err_merge(ret, of_write_trailer(Task->Foutput_files[i]));
  ifile_end_memory_streams(Task);
  try {
    print_report(Task, true, timer_start, av_gettime_relative(), transcode_ts);
  } catch (...) {
    // The last report can raise the progress handler too; a failure caught earlier stays the one
    // that is reported.
    if (!failure) failure = std::current_exception();
  }
  // Finished means neither broken off nor ended by an exception. A negative ret does not count
  // here; DoConvert reports it through the fatal message.
  Task->FFinished.store(!Task->FBroken.load() && !failure);
  if (failure) std::rethrow_exception(failure);
  return ret;
}

// ---- Control -------------------------------------------------------------------------

bool TCustomFFmpeg::OnOwnThread() const
{
  const TThreadID self = GetCurrentThreadId();
  // The mark covers threads that carry a scope for this task. The id is trusted only while
  // converting, since a thread id can be given to another thread later.
  return tTaskOfThread == this || (FConverting.load() && FThreadID.load() == self);
}

// Off the GUI thread this simply blocks. On it, the event is polled with a zero wait while
// messages are served, because a stage thread may itself be waiting for the GUI thread and a plain
// wait would then lock both up.
void TCustomFFmpeg::WaitServing(TEvent* AEvent)
{
  if (!IsMainThread()) {
    AEvent->WaitFor(INFINITE);
    return;
  }
  // The setters of FStopEvent and FTermEvent wake the GUI thread's queue.
  ServeUntil([AEvent] { return AEvent->WaitFor(0) == TWaitResult::wrSignaled; }, INFINITE,
             QS_POSTMESSAGE | QS_PAINT | QS_SENDMESSAGE);
}

// Breaks the conversion off and, if asked, waits for its end. Without a scheduler, that is before
// a parse, it does nothing. FBroken is seen by the loop in transcode within one slice.
void TCustomFFmpeg::Stop(bool AWaitForStop)
{
  {
    std::lock_guard<std::mutex> l(FControlLock);
    if (!Fsch) return;
    // Broken and out of step mode before the gate opens: an encoder released
    // by the opening must not close it again behind the stop.
    int one = 1;
    // The exchanges turn only a 1 into 0; a negative value is left as it is, because the test
    // further down looks for it.
    FSuspended.compare_exchange_strong(one, 0);
    one = 1;
    FStep.compare_exchange_strong(one, 0);
    FBroken.store(true);
    // The preview's fill may wait on the ring; its lock is a leaf.
    FWaveBuffer->WakeReaders();
    sch_pause(Fsch, 0);
    if (!AWaitForStop) return;
    if (FSuspended.load() < 0 && FStep.load() < 0) return;
    FSuspended.store(0);
    FStep.store(0);
  }
  // A handler on one of the task's own threads would wait for itself.
  if (OnOwnThread()) return;
  // The wait is outside FControlLock: handlers of the ending task may call Pause, Resume or Stop,
  // which need that lock.
  WaitServing(FStopEvent);
}

// Ends a task in whatever state it is: a running one is stopped and raises its own termination, a
// terminated one is left alone, and an unstarted one gets a thread that raises it.
void TCustomFFmpeg::StopAndDoTerminate(bool AWaitForStop)
{
  if (FConverting.load()) {
    Stop(AWaitForStop);
    return;
  }
  if (FTerminated.load()) return;
  {
    std::lock_guard<std::mutex> l(FControlLock);
    // Repeated under the lock, since a StartConvert or another termination may have come in after
    // the first two tests.
    if (FConverting.load() || FTerminated.load() || FTerminating) return;
    // Not started: the termination is raised on a thread of its own, and
    // StartConvert is refused from now on.
    FTerminating = true;
    // Reset under the lock that claims the termination, so that the waits here and in the
    // destructor do not pass on the initial signalled state.
    FTermEvent->ResetEvent();
  }
  auto* thread = new FFmpeg::TDoTerminateThread(this, FTermEvent);
  FTermEnd = thread->EndOfThread();
  thread->Start();
  if (AWaitForStop && !OnOwnThread()) WaitServing(FTermEvent);
}

// Like StopAndDoTerminate for an unstarted task, but with a fatal message and on the calling
// thread: the handler has run when this returns. FTerminating, set under the lock, makes sure that
// only one caller raises the termination.
void TCustomFFmpeg::TerminateUnstarted(const std::string& AMsg)
{
  {
    std::lock_guard<std::mutex> l(FControlLock);
    if (FConverting.load() || FTerminated.load() || FTerminating) return;
    FTerminating = true;
  }
  SetFatalMessage(AMsg);
  DoTerminate();
}

void TCustomFFmpeg::Pause()
{
  std::lock_guard<std::mutex> l(FControlLock);
  // Any value but 0 refuses the pause, so a task already paused or in step mode keeps its recorded
  // pause start.
  if (!Fsch || FSuspended.load() != 0 || FStep.load() != 0) return;
  FSuspended.store(1);
  FPauseTime.store(av_gettime_relative());
  sch_pause(Fsch, 1);
  FWavePlayer->Pause();
}

// The time since the pause began, counted once: a stepping task that has
// not paused again since the last step has nothing to add.
void TCustomFFmpeg::CountPauseTime()
{
  // A pause begun at 2000000 and ended at 5000000 adds 3000000 µs to the total, and the 0 left
  // behind makes a second call add nothing.
  const int64_t began = FPauseTime.exchange(0);
  if (began > 0) FTotalPauseTime.fetch_add(av_gettime_relative() - began);
}

void TCustomFFmpeg::Resume()
{
  std::lock_guard<std::mutex> l(FControlLock);
  if (!Fsch || (FSuspended.load() != 1 && FStep.load() != 1)) return;
  // Both flags are cleared before the gate opens, since an encoder let through with the step flag
  // still set could close it again.
  FSuspended.store(0);
  FStep.store(0);
  CountPauseTime();
  sch_pause(Fsch, 0);
  FWavePlayer->Resume();
}

// Lets the task go on in step mode, from a pause, from an earlier step or from normal running;
// only the first two have pause time to count. FStep is set before the gate opens, so that the
// encoder released by it already finds step mode on.
void TCustomFFmpeg::Step()
{
  std::lock_guard<std::mutex> l(FControlLock);
  if (!Fsch || FStep.load() < 0) return;
  if (FSuspended.load() == 1 || FStep.load() == 1) CountPauseTime();
  FSuspended.store(0);
  FStep.store(1);
  sch_pause(Fsch, 0);
  FWavePlayer->Resume();
}

void TCustomFFmpeg::SetPreviewAudio(bool v)
{
  FPreviewAudio.store(v);
  // A reader may be waiting for audio that will not come any more; waking it lets it look at the
  // flag again.
  if (!v) FWaveBuffer->WakeReaders();
}

void TCustomFFmpeg::Setrate_emu_on_the_fly(int Value)
{
  // Any nonzero value counts as 1, so setting 5 when 1 is set changes nothing and the pause time
  // is not corrected twice.
  Value = Value ? 1 : 0;
  if (Value == Frate_emu_on_the_fly.load()) return;
  if (Value) {
    // Reading resumes at real time from where it is now: the media time
    // read at full speed is taken off the pause time, which the throttle
    // discounts.
    for (int i = 0; i < Fnb_input_files; i++) {
      const int64_t ts = ifile_current_dts(Finput_files[i]);
      if (ts == AV_NOPTS_VALUE) continue;
      const int64_t kept = ifile_rate_emu_last_pts(Finput_files[i]);
      // With the input now at 60000000 µs and a kept position of 10000000, 50000000 is taken off;
      // without a kept position it is the whole 60000000. The total may become negative.
      FTotalPauseTime.fetch_sub(kept == AV_NOPTS_VALUE ? ts : ts - kept);
      // The pause time belongs to the whole task, so the first input with a known position decides
      // and the others do not add to it.
      break;
    }
  }
  Frate_emu_on_the_fly.store(Value);
  for (int i = 0; i < Fnb_input_files; i++) ifile_set_rate_emu(Finput_files[i], Value);
}

bool TCustomFFmpeg::SendFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                      int flags)
{
  TCLocaleScope c;
  // The flag is set when transcode begins, so a command sent between the parse and the start is
  // refused with a message.
  if (atomic_load(&Ftranscode_init_done) == 0) {
    FLastErrMsg = CNotInitialized;
    TaskLog(this, llError, CNotInitialized);
    return false;
  }
  TaskLog(this, llVerbose,
          Format("Sending filter command target:%s cmd:%s arg:%s flags:%d", {target, cmd, arg, flags}));
  // Held over all graphs, so two commands from different threads reach every graph in the same
  // order.
  std::lock_guard<std::mutex> l(FCommandLock);
  // Graphs are reached in two ways: through the fg_simple of each output stream and through the
  // task's own list.
  for (POutputStream ost = ost_iter(this, nullptr); ost; ost = ost_iter(this, ost))
    if (ost->fg_simple) fg_send_command(ost->fg_simple, -1.0, target.c_str(), cmd.c_str(), arg.c_str(), flags);
  for (int i = 0; i < Fnb_filtergraphs; i++)
    fg_send_command(Ffiltergraphs[i], -1.0, target.c_str(), cmd.c_str(), arg.c_str(), flags);
  return true;
}

bool TCustomFFmpeg::QueueFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                       int flags, double pts)
{
  TCLocaleScope c;
  if (atomic_load(&Ftranscode_init_done) == 0) {
    FLastErrMsg = CNotInitialized;
    TaskLog(this, llError, CNotInitialized);
    return false;
  }
  TaskLog(this, llVerbose,
          Format(InvariantFormatSettings(), "Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                 {target, cmd, arg, pts, flags}));
  std::lock_guard<std::mutex> l(FCommandLock);
  // A queued command goes only to the graphs in the task's list, whereas SendFilterCommand also
  // serves the fg_simple of the output streams.
  for (int i = 0; i < Fnb_filtergraphs; i++)
    fg_send_command(Ffiltergraphs[i], pts, target.c_str(), cmd.c_str(), arg.c_str(), flags);
  return true;
}

AVFormatContext* TCustomFFmpeg::Get_input_files(int Index)
{
  MEDIORA_ASSERT(Index >= 0 && Index < Fnb_input_files);
  return Finput_files[Index]->ctx;
}

AVFormatContext* TCustomFFmpeg::Get_output_files(int Index)
{
  MEDIORA_ASSERT(Index >= 0 && Index < Fnb_output_files);
  return mux_from_of(Foutput_files[Index])->fc;
}

// ---- Cleanup ---------------------------------------------------------------------------

void TCustomFFmpeg::Finalize()
{
  // This fails when the libraries are gone, since the calls below go into them; the destructor
  // catches it.
  MEDIORA_ASSERT(QxLoader && QxLoader->Loaded(CTaskLibraries));
  ffmpeg_cleanup(this);
  // The scheduler goes after the files and graphs, which were set up with it during the parse.
  sch_free(&Fsch);
  av_freep(&FInputPictureBuf);
  FInputPictureBufSize = 0;
  av_freep(&FOutputPictureBuf);
  FOutputPictureBufSize = 0;
  std::shared_ptr<TPreviewer> previewer;
  {
    std::lock_guard<TCriticalSection> l(*FHookLock);
    previewer = std::move(FOutputVideoHook.Previewer);
  }
  previewer.reset();   // outside the hook lock: it waits for the GUI thread
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}

// Frees what a parse has built, whether or not it ran. Lists are set to null and counts to 0,
// because a second call does happen: StartConvert finalizes a task without outputs, and its
// destructor finalizes it again.
void ffmpeg_cleanup(TBaseFFmpeg* Task)
{
  for (int i = 0; i < Task->Fnb_filtergraphs; i++) fg_free(&Task->Ffiltergraphs[i]);
  av_freep(&Task->Ffiltergraphs);
  Task->Fnb_filtergraphs = 0;

  for (int i = 0; i < Task->Fnb_output_files; i++) of_free(&Task->Foutput_files[i]);
  Task->Fnb_output_files = 0;

  for (int i = 0; i < Task->Fnb_input_files; i++) ifile_close(&Task->Finput_files[i]);
  Task->Fnb_input_files = 0;

  for (int i = 0; i < Task->Fnb_decoders; i++) dec_free(&Task->Fdecoders[i]);
  av_freep(&Task->Fdecoders);
  Task->Fnb_decoders = 0;

  if (Task->Fvstats_file) {
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(Task->Fvstats_file))
      TaskLog(Task, llError, "Error closing vstats file, loss of information possible");
    Task->Fvstats_file = nullptr;
  }
  av_freep(&Task->Fvstats_filename);
  of_enc_stats_close(Task);
  hw_device_free_all(Task);
  av_freep(&Task->Ffilter_nbthreads);
  av_freep(&Task->Finput_files);
  av_freep(&Task->Foutput_files);
}

// ---- Stream map ----------------------------------------------------------------------------

namespace {

const char* CStr(const uint8_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The coder's name, or "native" when it is the library's own coder of the
// codec; and the codec's name. Both "?" when unknown.
void CoderNames(const AVCodec* codec, const char*& codec_name, const char*& coder_name)
{
  codec_name = "?";
  coder_name = "?";
  if (!codec) return;
  coder_name = codec->name;
  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id)) codec_name = desc->name;
  // For the codec flac with the encoder flac this gives "native"; for mp3 with libmp3lame the
  // encoder's own name stays.
  if (std::strcmp(coder_name, codec_name) == 0) coder_name = "native";
}

const AVCodec* EncoderOf(POutputStream ost)
{
  return ost->enc && ost->enc->enc_ctx ? ost->enc->enc_ctx->codec : nullptr;
}

std::string GraphSuffix(TBaseFFmpeg* task, PFilterGraph fg)
{
  return task->Fnb_filtergraphs > 1 ? Format(" (graph %d)", {fg->index}) : std::string();
}

// Builds one line in one of four forms: an attachment, a complex graph's output, an encoded stream
// or a copied one. Stream 1 of input 0, encoded from FLAC to AAC by the library's own coders,
// starts as "Stream #0:1 -> #0:0 (flac (native) -> aac (native))". A stream with neither graph nor
// input gives an empty string, which print_stream_maps skips.
std::string StreamMapLine(TBaseFFmpeg* task, POutputStream ost)
{
  const int of_idx = ost->file_->index;
  if (ost->attachment_filename)
    return Format("  File %s -> Stream #%d:%d\n", {ost->attachment_filename, of_idx, ost->index});

  const AVCodec* enc = EncoderOf(ost);
  const int enc_type = enc ? enc->type : ost->type_;
  if (ost->filter && ost->filter->graph && !filtergraph_is_simple(ost->filter->graph))
    return Format("  %s", {CStr(ost->filter->name)}) + GraphSuffix(task, ost->filter->graph) +
           Format(" -> Stream #%d:%d (%s)", {of_idx, ost->index, enc ? enc->name : "?"}) +
           Format(" (%s)\n", {AVMediaTypeCaption(enc_type)});

  PInputStream ist = ost->ist;
  if (!ist) return {};
  std::string line = Format("  Stream #%d:%d -> #%d:%d", {ist->file_->index, ist->index, of_idx, ost->index});
  if (ost->enc) {
    const char *in_codec, *decoder, *out_codec, *encoder;
    CoderNames(ist->avdec, in_codec, decoder);
    CoderNames(enc, out_codec, encoder);
    line += Format(" (%s (%s) -> %s (%s))", {in_codec, decoder, out_codec, encoder});
    line += Format(" (%s)\n", {AVMediaTypeCaption(enc_type)});
  } else {
    line += " (copy)";
    if (ist->decoder && ist->avdec) line += Format(" (%s)", {AVMediaTypeCaption(ist->avdec->type)});
    line += "\n";
  }
  return line;
}

} // namespace

void print_stream_maps(TBaseFFmpeg* Task)
{
  ff_log(nullptr, AV_LOG_INFO, std::string("Stream mapping:\n"));
  for (PInputStream ist = ist_iter(Task, nullptr); ist; ist = ist_iter(Task, ist))
    for (int j = 0; j < ist->nb_filters; j++) {
      PInputFilter ifilter = ist->filters[j];
      // Simple graphs are left out: their streams appear in the second loop as one line from input
      // to output.
      if (!ifilter || !ifilter->graph || filtergraph_is_simple(ifilter->graph)) continue;
      ff_log(nullptr, AV_LOG_INFO,
             Format("  Stream #%d:%d (%s) -> %s",
                    {ist->file_->index, ist->index, ist->avdec ? ist->avdec->name : "?", CStr(ifilter->name)}) +
                 GraphSuffix(Task, ifilter->graph) + "\n");
    }
  for (POutputStream ost = ost_iter(Task, nullptr); ost; ost = ost_iter(Task, ost)) {
    const std::string line = StreamMapLine(Task, ost);
    if (!line.empty()) ff_log(nullptr, AV_LOG_INFO, line);
  }
}

// ---- Progress report -----------------------------------------------------------------------

namespace {

// What the report tells about the output's video.
struct TVideoReport {
  // Becomes true at the first video stream with a written packet. Until then print_report passes
  // -1 to the handler for frame, rate and quality.
  bool Chosen = false;
  int64_t FrameNumber = -1;
  float Fps = -1;
  float Quality = -1;
  int64_t Dup = 0;
  int64_t Drop = 0;
};

// The video part of the line and of the block.
TVideoReport ReportVideo(TBaseFFmpeg* t, bool is_last, float elapsed, std::string& line, std::string& block)
{
  // The log line follows the current number format, while the block for the progress output uses
  // the invariant one, so that programs can parse it on any system.
  const TFormatSettings& fs = FormatSettings();
  const TFormatSettings& inv = InvariantFormatSettings();
  TVideoReport v;
  for (POutputStream ost = ost_iter(t, nullptr); ost; ost = ost_iter(t, ost)) {
    if (ost->type_ != AVMEDIA_TYPE_VIDEO) continue;
    // The encoder's quality is in lambda units, 118 to one step: 2832 becomes 24.0. A copied
    // stream has no encoder and shows -1.
    const float q = ost->enc ? ost->quality.load() / static_cast<float>(FF_QP2LAMBDA) : -1;
    const int of_idx = ost->file_->index;
    // Once a stream has been chosen, later video streams add only their quality; frame count and
    // rate are those of the chosen one.
    if (v.Chosen) {
      line += Format(fs, "q=%2.1f ", {q});
      block += Format(inv, "stream_%d_%d_q=%.1f\n", {of_idx, ost->index, q});
      continue;
    }
    const int64_t frames = ost->packets_written.load();
    if (frames < 1) continue;
    v.Chosen = true;
    v.FrameNumber = frames;
    // In the first tenth of a second the rate is given as 0, as a tiny divisor would make it
    // meaningless. Later, 250 frames in 10 s give 25.
    v.Fps = elapsed > 0.1f ? frames / elapsed : 0;
    v.Quality = q;
    line += Format(fs, "frame=%5d fps=%3.*f q=%3.1f ", {frames, v.Fps < 9.95f ? 1 : 0, v.Fps, q});
    block += Format(inv, "frame=%d\n", {frames});
    block += Format(inv, "fps=%.2f\n", {v.Fps});
    block += Format(inv, "stream_%d_%d_q=%.1f\n", {of_idx, ost->index, q});
    if (is_last) line += "L";
    if (ost->filter) {
      v.Dup = ost->filter->nb_frames_dup.load();
      v.Drop = ost->filter->nb_frames_drop.load();
    }
  }
  return v;
}

// The output time as [-]hh:mm:ss plus the fraction with `digits` digits.
std::string ReportTime(int64_t pts, int digits)
{
  // Negated as an unsigned number, so that even the smallest int64_t has a valid magnitude.
  // 3723004005 µs becomes "01:02:03.004" with three digits and "01:02:03.004005" with six; the
  // sign is put in front separately.
  const uint64_t a = pts < 0 ? 0 - static_cast<uint64_t>(pts) : static_cast<uint64_t>(pts);
  const int64_t us = static_cast<int64_t>(a % AV_TIME_BASE);
  const int64_t secs = static_cast<int64_t>(a / AV_TIME_BASE % 60);
  const int64_t mins = static_cast<int64_t>(a / AV_TIME_BASE / 60 % 60);
  const int64_t hours = static_cast<int64_t>(a / AV_TIME_BASE / 3600);
  const char* sign = pts < 0 ? "-" : "";
  if (digits == 3) return Format("%s%.2d:%.2d:%.2d.%.3d", {sign, hours, mins, secs, us / 1000});
  return Format("%s%.2d:%.2d:%.2d.%.6d", {sign, hours, mins, secs, us});
}

void WriteProgress(TCustomFFmpeg* t, bool is_last, std::string& block)
{
  // The progress line closes each block, so a reader knows that the block is complete when it sees
  // it.
  block += Format("progress=%s\n", {is_last ? "end" : "continue"});
  avio_write(t->Fprogress_avio, reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
  avio_flush(t->Fprogress_avio);
  if (!is_last) return;
  // Closing also clears the pointer, so print_report does not write to it again.
  const int ret = avio_closep(&t->Fprogress_avio);
  if (ret < 0)
    TaskLog(t, llError, print_error("Error closing progress log, loss of information possible", ret));
}

} // namespace

// Makes one report in up to three forms: a log line, a block of key=value lines for the progress
// output, and the progress handler's arguments. transcode calls it after each wait, so it decides
// itself whether a report is due; the last one is made regardless of the time.
void print_report(TCustomFFmpeg* t, bool is_last_report, int64_t timer_start, int64_t cur_time, int64_t pts)
{
  const bool has_handler = t->OnProgress().Assigned() && !t->Fprogress_failed;
  if (!t->Fprint_stats && !is_last_report && !t->Fprogress_avio && !has_handler) return;

  if (!is_last_report) {
    if (t->Flast_time == -1) t->Flast_time = cur_time;
    // The first report waits until all outputs have been dumped, whatever the time. After it the
    // period rules: with 500000 µs and a report at 1000000, calls before 1500000 return.
    if ((cur_time - t->Flast_time < t->Fstats_period.load() && !t->Ffirst_report) ||
        (t->Ffirst_report && atomic_load(&t->Fnb_output_dumped) < t->Fnb_output_files))
      return;
    t->Flast_time = cur_time;
  }

  const TFormatSettings& fs = FormatSettings();
  const TFormatSettings& inv = InvariantFormatSettings();
  const int64_t total_size = t->Fnb_output_files > 0 ? of_filesize(t->Foutput_files[0]) : -1;
  const float elapsed = (cur_time - timer_start) / 1000000.0f;
  std::string line, block;

  const TVideoReport video = ReportVideo(t, is_last_report, elapsed, line, block);

  if (t->Fcopy_ts) {
    // With copied timestamps the first value above 1 becomes the origin: if it was 5000000, a
    // later 7000000 is reported as 2000000, so bit rate and speed refer to the part written.
    if (t->Fcopy_ts_first_pts == AV_NOPTS_VALUE && pts > 1) t->Fcopy_ts_first_pts = pts;
    if (t->Fcopy_ts_first_pts != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE) pts -= t->Fcopy_ts_first_pts;
  }
  const bool pts_known = pts != AV_NOPTS_VALUE;
  // Bits per millisecond equal kbits/s: 1000000 bytes over 8 s give 8000000 / 8000 = 1000. A time
  // of 0 is left out to avoid the division, and the rate then shows as N/A.
  const double bitrate = pts_known && pts && total_size >= 0 ? total_size * 8 / (pts / 1000.0) : -1;
  // Media time over wall time: 20 s of output after 10 s is a speed of 2.
  const double speed = pts_known && elapsed != 0 ? pts / 1000000.0 / elapsed : -1;

  line += total_size < 0 ? std::string("size=N/A time=") : Format(fs, "size=%8.0fKiB time=", {total_size / 1024.0});
  line += pts_known ? ReportTime(pts, 3) + " " : std::string("N/A ");
  line += bitrate < 0 ? std::string("bitrate=N/A") : Format(fs, "bitrate=%6.1fkbits/s", {bitrate});
  block += bitrate < 0 ? std::string("bitrate=N/A\n") : Format(inv, "bitrate=%6.1fkbits/s\n", {bitrate});
  block += total_size < 0 ? std::string("total_size=N/A\n") : Format("total_size=%d\n", {total_size});
  if (pts_known) {
    block += Format("out_time_us=%d\n", {pts});
    block += Format("out_time_ms=%d\n", {pts});
    block += "out_time=" + ReportTime(pts, 6) + "\n";
  } else {
    block += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
  }

  bool log_line = false;
  if (video.Dup || video.Drop) {
    line += Format(" dup=%d drop=%d", {video.Dup, video.Drop});
    bool shown = true;
    // With a handler the regular log line is suppressed. If FShowDupOrDrop is set, the first
    // report with duplicates or drops logs its line once, and the exchange clears the request.
    if (has_handler && t->FShowDupOrDrop.compare_exchange_strong(shown, false)) log_line = true;
  }
  block += Format("dup_frames=%d\n", {video.Dup});
  block += Format("drop_frames=%d\n", {video.Drop});

  line += speed < 0 ? std::string(" speed=N/A") : Format(fs, " speed=%4.3gx", {speed});
  block += speed < 0 ? std::string("speed=N/A\n") : Format(inv, "speed=%4.3gx\n", {speed});
  {
    int64_t secs = static_cast<int64_t>(elapsed);
    // For 65.4321 s the fraction gives 432 thousandths and so 43 hundredths; the line shows
    // 0:01:05.43.
    const int64_t hundredths = static_cast<int64_t>((elapsed - secs) * 1000) / 10;
    const int64_t mins = secs / 60 % 60, hours = secs / 3600;
    secs %= 60;
    line += Format(" elapsed=%d:%.2d:%.2d.%.2d", {hours, mins, secs, hundredths});
  }

  if (has_handler) {
    try {
      // What is unknown is passed as a number: -1 for the video values and the bit rate, 0 for
      // size and time.
      t->OnProgress()(t, -1, video.Chosen ? static_cast<int>(video.FrameNumber) : -1,
                      video.Chosen ? static_cast<int>(std::nearbyint(video.Fps)) : -1,
                      video.Chosen ? video.Quality : -1, static_cast<float>(bitrate),
                      total_size < 0 ? 0 : total_size, pts_known ? pts : 0, t->FOutputDuration);
    } catch (...) {
      // The failure ends the task; the final report leaves the handler out.
      t->Fprogress_failed = true;
      throw;
    }
  }

  if ((t->Fprint_stats && !has_handler) || is_last_report || log_line)
    ff_log(nullptr, AV_LOG_INFO, line.substr(0, 255) + "\n");

  if (t->Fprogress_avio) WriteProgress(t, is_last_report, block);
  t->Ffirst_report = 0;
}

// ---- Hooks and previews ------------------------------------------------------------

void TCustomFFmpeg::RaiseVideoHook(bool AInput, TFormatConverter* AConverter, int AFrameNumber, int64_t APTS,
                                   bool& AUpdate, bool& AStopHook)
{
  // A copy, so that another thread can replace or clear the event while this call is going on.
  const TQxVideoHookEvent handler = AInput ? OnInputVideoHook() : OnOutputVideoHook();
  if (!handler.Assigned()) return;
  // Starts as true: a handler that does not touch it has its drawing taken over into the picture,
  // and one that only looks sets it to false.
  AUpdate = true;
  if (CallHandler("VideoHook", [&] { handler(this, AConverter->Bitmap(), AFrameNumber, APTS, AUpdate, AStopHook); }))
    return;
  // The handler raised: its half-done drawing is not taken over, and the caller removes the hook.
  AUpdate = false;
  AStopHook = true;
}

// Converts the picture to a bitmap, lets the hook draw on it and writes the result back if wanted.
// AConverted tells DoPostHooks whether the converter's bitmap still matches the picture, which
// saves a second conversion.
void TCustomFFmpeg::DoVideoHook(bool AInput, TFormatConverter* AConverter, PAVPicture APicture,
                                AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS, bool& AConverted)
{
  // Each side has its own lock, so the input and output hooks can run at the same time while
  // SetVideoHookBitsPixel is kept off a converter in use.
  std::lock_guard<std::mutex> use(AInput ? FInputHookLock : FOutputHookLock);
  ApplyPendingBitsPixel(AInput, AConverter);
  const int w = ACodecCtx->width, h = ACodecCtx->height;
  AConverted = AConverter->PictureToRGB(APicture->data, APicture->linesize, ACodecCtx->pix_fmt, w, h, true);
  bool stop = !AConverted;
  if (!AConverted) {
    TaskLog(this, llError, AConverter->LastErrMsg());
  } else {
    bool update = false;
    RaiseVideoHook(AInput, AConverter, AFrameNumber, APTS, update, stop);
    if (update) {
      AConverter->BitmapToRGB();
      if (AConverter->RGBPicture() == AConverter->RGBPictureRef() &&
          !AConverter->RGBToPicture(APicture->data, APicture->linesize, ACodecCtx->pix_fmt, w, h)) {
        TaskLog(this, llError, AConverter->LastErrMsg());
        stop = true;
      }
    } else {
      std::lock_guard<TCriticalSection> l(*FHookLock);
      // The handler may have drawn on the bitmap though it refused the update. Post hooks must
      // show the picture as it is output, so they are made to convert it again.
      if (!FPostHooks.Empty()) AConverted = false;
    }
  }
  // After a failure, or when the handler asked for it, the hook is taken off, so the same error is
  // not repeated for every frame.
  if (!stop) return;
  (AInput ? FOnInputVideoHook : FOnOutputVideoHook).Set(nullptr);
}

bool TCustomFFmpeg::ConvertForPostHook(PAVPicture APicture, AVCodecContext* ACodecCtx)
{
  TFormatConverter* conv = FOutputVideoHook.Converter;
  if (conv->PictureToRGB(APicture->data, APicture->linesize, ACodecCtx->pix_fmt, ACodecCtx->width,
                         ACodecCtx->height, true))
    return true;
  TaskLog(this, llError, conv->LastErrMsg());
  return false;
}

void TCustomFFmpeg::PostHookBitmap(const TQxPreviewBitmapEvent& AHandler, PAVPicture APicture,
                                   AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS, bool AFresh,
                                   TPostHooks& ARemoved)
{
  TPostHookContext& ctx = FOutputVideoHook;
  ctx.preview_cur_time = av_gettime_relative();
  // The interval must be exceeded, not just reached: with 40000 µs and a frame every 20000, the
  // third frame after the last preview is shown.
  if (ctx.preview_cur_time - ctx.preview_last_time <= FPreviewInterval.load()) return;
  // With AFresh the converter still holds this very picture from the video hook, and the
  // conversion is skipped.
  if (AFresh || ConvertForPostHook(APicture, ACodecCtx)) {
    if (!CallHandler("PreviewBitmap", [&] { AHandler(this, ctx.Converter->Bitmap(), AFrameNumber, APTS); }))
      ARemoved += TPostHook::phBitmap;
  } else {
    ARemoved += TPostHook::phBitmap;
  }
  // Stamped after a failure as well, and with the time from before the handler ran, so a slow
  // handler does not stretch the interval.
  ctx.preview_last_time = ctx.preview_cur_time;
}

void TCustomFFmpeg::PostHookPreview(PAVPicture APicture, AVCodecContext* ACodecCtx, int AFrameNumber,
                                    int64_t APTS, bool AFresh, const std::shared_ptr<TPreviewer>& APreviewer,
                                    TPostHooks& ARemoved)
{
  TPostHookContext& ctx = FOutputVideoHook;
  ctx.preview_cur_time = av_gettime_relative();
  if (ctx.preview_cur_time - ctx.preview_last_time <= FPreviewInterval.load()) return;
  // A failed conversion and a failed paint have the same result: the preview is taken off the
  // hooks and DoPostHooks drops the window.
  if (!(AFresh || ConvertForPostHook(APicture, ACodecCtx)) ||
      !APreviewer->PaintFrame(ctx.Converter->Bitmap(), AFrameNumber, APTS))
    ARemoved += TPostHook::phPreview;
  ctx.preview_last_time = ctx.preview_cur_time;
}

void TCustomFFmpeg::DoPostHooks(PAVPicture APicture, AVCodecContext* ACodecCtx, int AFrameNumber, int64_t APTS,
                                bool AConverted)
{
  // The hooks are taken under the hook lock and served without it: a
  // conversion and a paint wait for the GUI thread, which may be changing
  // the hooks itself.
  TPostHooks hooks;
  bool changed;
  uint64_t generation;
  std::shared_ptr<TPreviewer> previewer;
  {
    std::lock_guard<TCriticalSection> l(*FHookLock);
    hooks = FPostHooks;
    changed = FPostHooksChanged;
    generation = FPostHooksGeneration;
    previewer = FOutputVideoHook.Previewer;
  }
  // After a change of the hooks the picture is converted anew, even if the video hook has just
  // done so.
  const bool fresh = AConverted && !changed;
  TPostHooks removed;
  bool made = false;
  {
    std::lock_guard<std::mutex> use(FOutputHookLock);
    ApplyPendingBitsPixel(false, FOutputVideoHook.Converter);
    const TQxPreviewBitmapEvent bitmap = FOnPreviewBitmap.Get();
    // With both hooks set, an assigned bitmap handler wins and the window is not painted; the two
    // share one time stamp, so only one is served per frame.
    if (hooks.Contains(TPostHook::phBitmap) && bitmap.Assigned()) {
      PostHookBitmap(bitmap, APicture, ACodecCtx, AFrameNumber, APTS, fresh, removed);
    } else if (hooks.Contains(TPostHook::phPreview)) {
      if (!previewer) {
        // Made without the hook lock and kept local for now; whether it becomes the task's
        // previewer is decided below, when the hooks are looked at again.
        previewer = std::make_shared<TPreviewer>();
        made = true;
      }
      PostHookPreview(APicture, ACodecCtx, AFrameNumber, APTS, fresh, previewer, removed);
    }
  }

  std::shared_ptr<TPreviewer> dropped;
  {
    std::lock_guard<TCriticalSection> l(*FHookLock);
    FPostHooks -= removed;
    const bool keep = FPostHooks.Contains(TPostHook::phPreview) && !removed.Contains(TPostHook::phPreview);
    // The hooks may have changed while the frame was shown. The task's previewer is dropped only
    // if it is still the one used here, and a new one is stored only if no other has taken the
    // place.
    if (!keep && FOutputVideoHook.Previewer == previewer) dropped = std::move(FOutputVideoHook.Previewer);
    else if (keep && made && !FOutputVideoHook.Previewer) FOutputVideoHook.Previewer = previewer;
    // If SetPostHooks ran in the meantime the generation differs, and the flag stays set so that
    // the next frame sees the change.
    if (generation == FPostHooksGeneration) FPostHooksChanged = false;
  }
  // The last reference may free the window, which waits for the GUI
  // thread: never under the hook lock.
  dropped.reset();
  previewer.reset();
}

void TCustomFFmpeg::SetPostHooks(TPostHooks Value)
{
  // Declared outside the locked block, so a window it takes over is freed only after the hook lock
  // is released.
  std::shared_ptr<TPreviewer> dropped;
  {
    std::lock_guard<TCriticalSection> l(*FHookLock);
    if (Value != FPostHooks) {
      if (FPostHooks.Contains(TPostHook::phPreview) && !Value.Contains(TPostHook::phPreview))
        dropped = std::move(FOutputVideoHook.Previewer);
      FPostHooks = Value;
    }
    // Set even when the value is the same, so assigning the hooks again forces a fresh conversion
    // at the next frame.
    FPostHooksChanged = true;
    FPostHooksGeneration++;
  }
}

TPostHooks TCustomFFmpeg::PostHooks() const
{
  std::lock_guard<TCriticalSection> l(*FHookLock);
  return FPostHooks;
}

// ---- Side records ----------------------------------------------------------------

namespace {

// The record's last reference may drop on another thread than the one that
// copied it last. The library's reference count orders the two, but a
// thread checker does not see into the library: the copy announces its end
// and the free waits for it, in the checker's terms.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void ReadsDone(void* record) { __tsan_release(record); }
void ReadsSeen(void* record) { __tsan_acquire(record); }
#else
void ReadsDone(void*) {}
void ReadsSeen(void*) {}
#endif

// Called by the library when the last reference to a record goes. The side data and parameters are
// the record's own deep copies, so they go before the record itself.
void frame_data_free(void* /*opaque*/, uint8_t* data)
{
  ReadsSeen(data);
  auto* fd = reinterpret_cast<FFmpegHeader::TFrameData*>(data);
  av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
  avcodec_parameters_free(&fd->par_enc);
  av_free(data);
}

// A deep copy of src into the fresh record fd: the plain fields as they are,
// the encoder parameters and side data as copies of their own.
int frame_data_copy(FFmpegHeader::TFrameData* fd, const FFmpegHeader::TFrameData* src)
{
  std::memcpy(fd, src, sizeof *fd);
  // The memcpy also copied the source's pointers. They are cleared at once, because a failure
  // further down frees this record and would otherwise free the source's data with it.
  fd->par_enc = nullptr;
  fd->side_data = nullptr;
  fd->nb_side_data = 0;
  if (src->par_enc) {
    fd->par_enc = avcodec_parameters_alloc();
    if (!fd->par_enc) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_copy(fd->par_enc, src->par_enc);
    if (ret < 0) return ret;
  }
  if (src->nb_side_data)
    return clone_side_data(&fd->side_data, &fd->nb_side_data, src->side_data, src->nb_side_data, 0);
  return 0;
}

// Makes sure that *dst holds a record and, for writing, one that nobody else refers to. When two
// frames share a record, the one that writes gets a deep copy and the other keeps the old data. On
// failure *dst is left null and the old reference is given up.
int frame_data_ensure(AVBufferRef** dst, int writable)
{
  AVBufferRef* src = *dst;
  if (src && (!writable || av_buffer_is_writable(src))) return 0;

  auto* fd = static_cast<FFmpegHeader::TFrameData*>(av_mallocz(sizeof(FFmpegHeader::TFrameData)));
  if (!fd) return AVERROR(ENOMEM);
  *dst = av_buffer_create(reinterpret_cast<uint8_t*>(fd), sizeof *fd, frame_data_free, nullptr, 0);
  if (!*dst) {
    av_buffer_unref(&src);
    av_freep(&fd);
    return AVERROR(ENOMEM);
  }

  if (src) {
    int ret = frame_data_copy(fd, reinterpret_cast<const FFmpegHeader::TFrameData*>(src->data));
    ReadsDone(src->data);
    av_buffer_unref(&src);
    // An incomplete copy is not handed out; releasing it runs frame_data_free on whatever was
    // copied so far.
    if (ret < 0) av_buffer_unref(dst);
    return ret;
  }
  // A new record starts with values that mean "not set", since 0 would be a valid frame number,
  // timestamp or clock reading.
  fd->dec.frame_num = UINT64_MAX;
  fd->dec.pts = AV_NOPTS_VALUE;
  for (int64_t& stamp : fd->wallclock) stamp = INT64_MIN;
  return 0;
}

// Null means out of memory, so callers have to test the result before using it.
FFmpegHeader::TFrameData* data_of(AVBufferRef** ref, int writable)
{
  if (frame_data_ensure(ref, writable) < 0) return nullptr;
  return reinterpret_cast<FFmpegHeader::TFrameData*>((*ref)->data);
}

} // namespace

FFmpegHeader::TFrameData* frame_data(AVFrame* frame) { return data_of(&frame->opaque_ref, 1); }
// Read access skips the copy but still creates an empty record when the frame has none, so the
// frame itself may change.
const FFmpegHeader::TFrameData* frame_data_c(AVFrame* frame) { return data_of(&frame->opaque_ref, 0); }
FFmpegHeader::TFrameData* packet_data(AVPacket* pkt) { return data_of(&pkt->opaque_ref, 1); }
const FFmpegHeader::TFrameData* packet_data_c(AVPacket* pkt) { return data_of(&pkt->opaque_ref, 0); }

// ---- Iterators ---------------------------------------------------------------------

namespace {

// The stream after prev across all files in order (the first with no prev),
// skipping files without streams; nullptr after the last.
template <typename PStream, typename PFile>
PStream next_stream(PFile const* files, int nb_files, PStream prev)
{
  // Relies on each file's and stream's index being its place in its list. With files of 2, 0 and 1
  // streams, the step after stream 1 of file 0 passes over file 1 and gives stream 0 of file 2.
  int file_idx = prev ? prev->file_->index : 0;
  int stream_idx = prev ? prev->index + 1 : 0;
  for (; file_idx < nb_files; file_idx++, stream_idx = 0) {
    PFile f = files[file_idx];
    if (stream_idx < f->nb_streams) return f->streams[stream_idx];
  }
  return nullptr;
}

} // namespace

POutputStream ost_iter(TBaseFFmpeg* task, POutputStream prev)
{
  return next_stream(task->Foutput_files, task->Fnb_output_files, prev);
}

PInputStream ist_iter(TBaseFFmpeg* task, PInputStream prev)
{
  return next_stream(task->Finput_files, task->Fnb_input_files, prev);
}

// ---- Unused options ----------------------------------------------------------------

int check_avoptions_used(const AVDictionary* opts, const AVDictionary* opts_used, void* logctx,
                         int decode)
{
  const AVClass* cclass = avcodec_get_class();
  const AVClass* fclass = avformat_get_class();
  const int flag = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
  // The lookup goes by class alone, without a codec or format object, which needs the fake-object
  // flag; the other flag takes in the private options of the individual codecs.
  const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(opts, e))) {
    if (av_dict_get(opts_used, e->key, nullptr, 0)) continue;

    char* optname = av_strdup(e->key);
    if (!optname) return AVERROR(ENOMEM);
    // A stream specifier is not part of the option's name: "b:v" is looked up as "b", while the
    // messages show the full key.
    if (char* colon = std::strchr(optname, ':')) *colon = 0;
    const AVOption* option = av_opt_find(&cclass, optname, nullptr, 0, search);
    const AVOption* foption = av_opt_find(&fclass, optname, nullptr, 0, search);
    av_freep(&optname);
    // Names the codec class does not know, and those the format class knows too, are passed over:
    // for them an unused entry says nothing about the codecs.
    if (!option || foption) continue;

    const char* help = option->help ? option->help : "";
    // An option for the wrong direction, such as an encoder-only one given for an input, ends the
    // check with an error. One that merely found no user gets a warning, and the loop goes on.
    if (!(option->flags & flag)) {
      av_log(logctx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key, help,
             decode ? "decoding" : "encoding");
      return AVERROR(EINVAL);
    }
    av_log(logctx, AV_LOG_WARNING,
           "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is "
           "either wrong type (e.g. a video option with no video streams) or that it is a private "
           "option of some decoder which was not actually used for any stream.\n",
           e->key, help);
  }
  return 0;
}

} // namespace Mediora
