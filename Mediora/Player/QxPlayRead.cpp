// The player engine's read side: the open's helper threads and thread
// entries, opening the input (on the read thread or the caller's), the read
// loop, the hand-over of an opened input (OnFileOpen, the play thread's
// start), seek and pause requests, and closing the input (its streams are
// QxPlayDecode's).
//
// Owns: the read thread, the fail threads, the open's state (FileOpened,
// opener_release) and its failure report (DoOpenFailed), closing the input
// (do_exit) and resetting the player's flags.
// Threads: the read thread, the opener (the application's thread, or the
// GUI thread for a queued hand-over), the fail threads, the play thread
// (closing the input).
// Locks: FOpeningLock, FPictLock (a seek's flush of the video queue), the
// read thread's wait mutex (its 10 ms waits on continue_read_thread) and
// the queues' mutexes through the queue calls. It takes no data lock: the
// play thread that closes the input holds it already.
#include "Mediora/Player/QxBasePlayPrivate.h"

namespace Mediora {
using namespace Mediora::Bound;

// ---- Helper threads ---------------------------------------------------------------------------------------------

// Reports a failed open (and, for an opener that does not wait, releases the
// state first).
class TFailThread : public TThread {
public:
  TFailThread(TQxBasePlayer* AOwner, TVideoState* ivs, int wait)
      : FOwner(AOwner), FState(ivs), FWait(wait), FSerial(ivs->OpenSerial)
  {
    FreeOnTerminate = true;
    SetName("player fail");
  }

protected:
  void Execute() override
  {
    const auto alive = FOwner->Alive();
    // The player waits for this count in its destructor, so it is there
    // until the count drops, unless its own OnOpenFailed freed it.
    const auto helpers = FOwner->FHelperThreads;
    try {
      if (!FWait) FOwner->DoReleaseResourceOnFailed(FState);
      // An open replaced by one that its own handler started ends quietly,
      // and so does one that a stop cancelled.
      if (FOwner->FOpenSerial.load() == FSerial && FOwner->FCancelledOpen.load() == FSerial) {
        FOwner->EndTryOpen();
      } else if (FOwner->FOpenSerial.load() == FSerial) {
        TQxBasePlayer* owner = FOwner;
        auto report = [owner] {
          TStackMark reporting(GFailReportsHere, owner);
          owner->DoOpenFailed();
        };
        if (owner->FTriggerEventInMainThread)
          MySynchronize(report);
        else
          report();
      }
    } catch (const std::exception& e) {
      if (*alive) {
        LogLine(FOwner, llError, e.what());
        FOwner->EndTryOpen();
      }
    }
    EndSDLThread();
    helpers->Leave();
  }

private:
  TQxBasePlayer* FOwner;
  TVideoState* FState;
  int FWait;
  uint64_t FSerial;
};

// ---- Thread entries -------------------------------------------------------------------------------------------

int TQxBasePlayer::player_interrupt_cb()
{
  if (GAppTerminated.load()) return 1;
  TVideoState* opening = FVideoStateCB.load();
  if (opening && opening->abort_request) {
    LogLine(this, llInfo, "connecting/reading broken");
    opening->interrupted = TVideoState::irCancelled;
    return 1;
  }
  int64_t last = FLastRead.load();
  if (last == INT64_MAX || ReadTimeout() <= 0) return 0;
  if (av_gettime_relative() - last <= static_cast<int64_t>(ReadTimeout()) * 1000) return 0;
  LogLine(this, llInfo, last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
  if (opening) opening->interrupted = last == 0 ? TVideoState::irCancelled : TVideoState::irTimedOut;
  return 1;
}

std::string TQxBasePlayer::OpenFailureText(TVideoState* is, int ret)
{
  // An interrupted open fails with whatever the library made of it (often
  // the end of the file): the text says why it was interrupted.
  switch (is->interrupted.load()) {
    case TVideoState::irCancelled: return is->filenamew + ": cancelled";
    case TVideoState::irTimedOut: return is->filenamew + ": timed out";
    default: return print_error(is->filenamew, ret);
  }
}

void TQxBasePlayer::SetOpening(TVideoState* is)
{
  std::lock_guard<TCriticalSection> guard(FOpeningLock);
  FVideoStateCB = is;
}

void TQxBasePlayer::ClearOpening(TVideoState* is)
{
  std::lock_guard<TCriticalSection> guard(FOpeningLock);
  TVideoState* expected = is;
  FVideoStateCB.compare_exchange_strong(expected, nullptr);
}

// ---- Opening the input ------------------------------------------------------------------------------------------

namespace {

// do_open_stream's result when a handler freed the player.
constexpr int CPlayerFreed = FFERRTAG('F', 'R', 'E', 'E');
// Freed by its own OnFileOpen, which closed the input with it.
constexpr int CInputFreed = FFERRTAG('F', 'R', 'E', 'D');

// A "memory" input's own I/O: the stream's handle and the I/O context.
void release_memory_io(TVideoState* is)
{
  if (is->memory_handle) memory_close(is->memory_handle);
  if (is->memory_avio) {
    av_freep(&is->memory_avio->buffer);
    avio_context_free(&is->memory_avio);
  }
}

// The packet and frame queues of a state and the read thread's condition.
void destroy_state_queues(TVideoState* is)
{
  packet_queue_destroy(&is->videoq);
  packet_queue_destroy(&is->audioq);
  packet_queue_destroy(&is->subtitleq);
  frame_queue_destroy(&is->pictq);
  frame_queue_destroy(&is->sampq);
  frame_queue_destroy(&is->subpq);
  if (is->continue_read_thread) SDL_DestroyCond(is->continue_read_thread);
  is->continue_read_thread = nullptr;
}

// Frees what an open made before a handler freed its player: the format
// context and the queues; no stream is open yet. Touches no player.
void ReleaseFreedOpening(TVideoState* is)
{
  if (is->ic) {
    is->ic->interrupt_callback.callback = nullptr;
    if (is->memory_avio) is->ic->pb = nullptr;
    avformat_close_input(&is->ic);
  }
  release_memory_io(is);
  destroy_state_queues(is);
  av_freep(&is->filenamea);
  delete is;
}

int input_is_realtime(AVFormatContext* s)
{
  const char* name = s->iformat->name;
  if (!std::strcmp(name, "rtp") || !std::strcmp(name, "rtsp") || !std::strcmp(name, "sdp")) return 1;
  if (s->pb && (!std::strncmp(s->url, "rtp:", 4) || !std::strncmp(s->url, "udp:", 4))) return 1;
  return 0;
}

bool stream_queue_sufficient(AVStream* st, int stream_id, TPacketQueue* queue)
{
  return stream_id < 0 || !st || queue->abort_request || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
         (queue->nb_packets > MIN_FRAMES && (!queue->duration || av_q2d(st->time_base) * queue->duration > 1.0));
}

bool NameIs(const AVInputFormat* f, const char* name) { return f && f->name && !std::strcmp(f->name, name); }

} // namespace

// The libraries' capture devices (V4L2, ALSA, X11 and frame-buffer grabbing,
// PulseAudio, KMS) and the pack's screen capture by their class; the capture
// inputs of other systems by name. lavfi is filed among the devices but is a
// filter graph: a finite source ends like a file.
bool PlayEngine::IsLiveInput(const AVInputFormat* f)
{
  if (!f || NameIs(f, "lavfi")) return false;
  if (const AVClass* c = f->priv_class) {
    switch (c->category) {
      case AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT:
      case AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT:
      case AV_CLASS_CATEGORY_DEVICE_INPUT: return true;
      default: break;
    }
  }
  for (const char* name : {"gdicapture", "vfwcap", "vfwcapture", "dshow"})
    if (NameIs(f, name)) return true;
  return false;
}

bool TQxBasePlayer::stream_open(const TPathFileName& AFileName, const AVInputFormat* AFormat, bool AOpenPaused,
                                bool AWait)
{
  // A state left from an earlier open may still have threads: they end
  // before it is freed.
  if (TVideoState* old = FVideoState.exchange(nullptr)) {
    stream_close(old);
    FreeState(old);
  }
  SetOpening(nullptr);
  auto* is = new (std::nothrow) TVideoState();
  if (!is) {
    DoErrLog("av_mallocz() failed.");
    return false;
  }
  is->Owner = this;
  is->OpenSerial = FOpenSerial.fetch_add(1) + 1;
  SetOpening(is);
  if (AOpenPaused) {
    is->paused = 1;
    is->open_paused = 1;
    is->step = 0;
  }
  if (FStepToKeyFrame) is->step_to_key_frame = 1;
  is->filenamew = AFileName;
  is->filenamea = av_strdup(ffmpeg_filename(AFileName));
  is->iformat = AFormat;
  if (!InitStateQueues(is) || !InitStateBackground(is)) {
    DoReleaseResourceOnFailed(is);
    return false;
  }
  // An input opened paused starts with its clocks paused too, as a pause
  // would leave them; else they run on and jump ahead at the resume.
  if (AOpenPaused) is->audclk.paused = is->vidclk.paused = is->extclk.paused = 1;
  is->audio_pitch = FAudioPitch.load();
  is->av_sync_type = static_cast<_Tav_sync_type>(Fav_sync_type.load());
  is->extclk.speed = is->vidclk.speed = is->audclk.speed = FPlaybackSpeed.load();
  is->wait_for_stream_opened = AWait ? 1 : 0;
  is->open_in_caller_thread = FOpenInCallerThread ? 1 : 0;
  if (is->open_in_caller_thread) {
    const int opened = do_open_stream(is);
    if (opened == CInputFreed) return false;
    if (opened < 0) {
      ReadEnding(is, -1, nullptr, nullptr);
      if (AWait) FinishFailedOpen(is);
      return false;
    }
  }
  is->read_threads = FReadThreads;
  FReadThreads->Enter();
  SDL_Thread* read_tid = SDL_CreateThread(&TPlayerEntries::read_thread, "read_thread", is);
  if (!read_tid) FReadThreads->Leave();
  if (read_tid) {
    // Whoever releases the state waits for the thread through read_tid: the
    // thread goes on only once it is there.
    is->read_tid = read_tid;
    is->read_tid_set = 1;
    is->read_tid_set.notify_all();
  }
  if (!read_tid) {
    DoErrLog(AV_LOG_FATAL, Format("SDL_CreateThread(): %s", {SDLError()}), false);
    if (FVideoState.load() == is) FVideoState = nullptr;
    DoReleaseResourceOnFailed(is);
    return false;
  }
  if (!AWait) return true;
  const auto alive = Alive();
  WaitServing([is, &alive] {
    return !*alive || is->opener_release.load() != TVideoState::orNone || is->FileOpened != TVideoState::foOpening;
  });
  if (is->FileOpened == TVideoState::foOpening) {
    // Freed by a handler of this open (OnBeforeFindStreamInfo): the read
    // thread ends without the state, which is this caller's to free.
    is->opener_release = TVideoState::orLeft;
    is->opener_release.notify_all();
    SDL_WaitThread(is->read_tid, nullptr);
    ReleaseFreedOpening(is);
    return false;
  }
  // Replaced by an open that a handler of this one started: that one plays.
  if (is->FileOpened == TVideoState::foOpen && is->OpenSerial == FOpenSerial.load()) {
    FVideoState = is;
    return true;
  }
  FinishFailedOpen(is);
  return false;
}

void TQxBasePlayer::FinishFailedOpen(TVideoState* is)
{
  // The read side has ended (foFailHandedOn); the opener releases the
  // state and, once the player is reset, reports the failure (OnOpenFailed).
  WaitServing([is] { return is->FileOpened != TVideoState::foFailed && is->FileOpened != TVideoState::foOpening; });
  FOpenFailureToReport = is->FileOpened == TVideoState::foFailHandedOn && is->OpenSerial == FOpenSerial.load();
  DoReleaseResourceOnFailed(is);
}

bool TQxBasePlayer::InitStateQueues(TVideoState* is)
{
  if (frame_queue_init(&is->pictq, &is->videoq, VIDEO_PICTURE_QUEUE_SIZE, 1, this) < 0 ||
      frame_queue_init(&is->subpq, &is->subtitleq, SUBPICTURE_QUEUE_SIZE, 0, this) < 0 ||
      frame_queue_init(&is->sampq, &is->audioq, SAMPLE_QUEUE_SIZE, 1, this) < 0 ||
      packet_queue_init(&is->videoq, this) < 0 || packet_queue_init(&is->audioq, this) < 0 ||
      packet_queue_init(&is->subtitleq, this) < 0)
    return false;
  if (!(is->continue_read_thread = SDL_CreateCond())) {
    LogLine(this, llFatal, Format("SDL_CreateCond(): %s", {SDLError()}));
    return false;
  }
  init_clock(&is->vidclk, &is->videoq.serial);
  init_clock(&is->audclk, &is->audioq.serial);
  init_clock(&is->extclk, &is->extclk.serial);
  is->audio_clock_serial = -1;
  return true;
}

bool TQxBasePlayer::InitStateBackground(TVideoState* is)
{
  const char* bg = Fvideo_background;
  if (!bg || !std::strcmp(bg, "tiles")) return true;
  if (!std::strcmp(bg, "none")) {
    is->render_params.video_background_type = VIDEO_BACKGROUND_NONE;
    return true;
  }
  if (av_parse_color(is->render_params.video_background_color, bg, -1, &FOptions) < 0) return false;
  is->render_params.video_background_type = VIDEO_BACKGROUND_COLOR;
  return true;
}

void TQxBasePlayer::FreeState(TVideoState* is)
{
  av_freep(&is->filenamea);
  delete is;
}

void TQxBasePlayer::DoReleaseResourceOnFailed(TVideoState* is)
{
  stream_close(is);
  // A later open may own these by now.
  TVideoState* expected = is;
  FVideoState.compare_exchange_strong(expected, nullptr);
  ClearOpening(is);
  FreeState(is);
}

int TQxBasePlayer::OpenFormatContext(TVideoState* is)
{
  AVFormatContext* ic = avformat_alloc_context();
  if (!ic) {
    LogLine(this, llFatal, "Could not allocate context.");
    return AVERROR(ENOMEM);
  }
  if (Fis_custom_format) {
    av_opt_free(ic);
    ic->av_class = GetCustomFormatContextClass();
    av_opt_set_defaults(ic);
  }
  ic->interrupt_callback.callback = &TPlayerEntries::interrupt_cb;
  ic->interrupt_callback.opaque = this;
  AVDictionary*& format_opts = FOptions.def_opts.format_opts;
  bool scan_all_pmts_set = false;
  if (!av_dict_get(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av_dict_set(&format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }
  if (Fmemory_access != 0) {
    AVIOContext* pb = nullptr;
    int ret = memory_open(Fmemory_access, is->filenamea, 0, pb);
    if (ret < 0 || !pb) {
      avformat_free_context(ic);
      DoErrLog(print_error(is->filenamew, AVERROR(EINVAL)));
      return ret < 0 ? ret : AVERROR(EINVAL);
    }
    // The library reads the stream from where it stands.
    if (pb->seek) pb->seek(pb->opaque, 0, SEEK_SET);
    is->memory_handle = pb->opaque;
    is->memory_avio = pb;
    ic->pb = pb;
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  FLastRead = av_gettime_relative();
  int ret = avformat_open_input(&ic, is->filenamea, is->iformat, &format_opts);
  if (ret < 0) {
    // The library freed the format context, not the I/O context we gave it.
    DoErrLog(OpenFailureText(is, ret));
    memory_stream_close(is);
    return -1;
  }
  is->ic = ic;
  if (is->abort_request) return -1;
  if (scan_all_pmts_set) av_dict_set(&format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  remove_avoptions(format_opts, FOptions.def_opts.codec_opts);
  if ((ret = check_avoptions(format_opts)) < 0) LogLine(this, llError, print_error(ret));
  FAVFormatContext = ic;
  if (Fgenpts) ic->flags |= AVFMT_FLAG_GENPTS;
  return 0;
}

int TQxBasePlayer::FindStreamInfo(TVideoState* is)
{
  AVFormatContext* ic = is->ic;
  FLastRead = av_gettime_relative();
  AVDictionary** opts = nullptr;
  int ret = setup_find_stream_info_opts(ic, FOptions.def_opts.codec_opts, opts);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Error setting up avformat_find_stream_info() options\n");
    return ret;
  }
  unsigned orig_nb_streams = ic->nb_streams;
  auto free_opts = [&] {
    for (unsigned i = 0; i < orig_nb_streams; ++i) av_dict_free(&opts[i]);
    av_freep(&opts);
  };
  if (is->abort_request) {
    free_opts();
    return -1;
  }
  if (FOnBeforeFindStreamInfo.Assigned()) {
    const auto alive = Alive();
    if (FTriggerEventInMainThread)
      MySynchronize([this] { CallBeforeFindStreamInfo(); });
    else
      CallBeforeFindStreamInfo();
    if (!*alive) {
      free_opts();
      return CPlayerFreed;
    }
    if (is->abort_request) {
      free_opts();
      return -1;
    }
  }
  FLastRead = av_gettime_relative();
  int err = avformat_find_stream_info(ic, opts);
  free_opts();
  if (err < 0) {
    DoErrLog(is->interrupted.load() ? OpenFailureText(is, err)
                                    : Format("%s: could not find codec parameters", {is->filenamew}));
    return -1;
  }
  return is->abort_request ? -1 : 0;
}

void TQxBasePlayer::CallBeforeFindStreamInfo()
{
  // The open waits for this handler: a control called in it must not wait
  // for the open.
  const TThreadID saved = FOpenEventThread.exchange(GetCurrentThreadId());
  struct TRestore {
    TQxBasePlayer* P;
    TThreadID Saved;
    std::shared_ptr<std::atomic<bool>> Alive;
    ~TRestore()
    {
      // Freed by the handler.
      if (*Alive) P->FOpenEventThread = Saved;
    }
  } restore{this, saved, Alive()};
  TStackMark scope(GHandlersHere, this);
  if (const TBeforeFindStreamInfoEvent handler = FOnBeforeFindStreamInfo.Get(); handler.Assigned())
    handler(this, FAVFormatContext);
}

void TQxBasePlayer::ReadInputFacts(TVideoState* is)
{
  AVFormatContext* ic = is->ic;
  if (ic->pb) {
    ic->pb->eof_reached = 0;
    ic->pb->error = 0;
  }
  const AVInputFormat* f = ic->iformat;
  if (Fseek_by_bytes < 0)
    Fseek_by_bytes = (f->flags & AVFMT_TS_DISCONT) && !(f->flags & AVFMT_NO_BYTE_SEEK) && !NameIs(f, "ogg");
  is->max_frame_duration = Fmax_frame_duration > 0 ? Fmax_frame_duration
                           : (f->flags & AVFMT_TS_DISCONT) ? 10.0
                                                            : 3600.0;
  is->IsImage2 = NameIs(f, "image2");
  is->IsDevice = IsLiveInput(f);
  is->StartTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  is->FileDuration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;
  int64_t start = Fstart_time.load();
  if (start != AV_NOPTS_VALUE) {
    int64_t timestamp = start + (ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
    FLastRead = av_gettime_relative();
    if (avformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0) < 0)
      LogLine(this, llWarning,
              Format("%s: could not seek to position %0.3f",
                     {is->filenamew, static_cast<double>(timestamp) / AV_TIME_BASE}));
  }
  is->realtime = input_is_realtime(ic);
  av_dump_format(ic, 0, is->filenamea, 0);
}

void TQxBasePlayer::ChooseStreams(TVideoState* is, int* st_index)
{
  AVFormatContext* ic = is->ic;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    int type = st->codecpar->codec_type;
    st->discard = AVDISCARD_ALL;
    if (type >= 0 && type < AVMEDIA_TYPE_NB && Fwanted_stream_spec[type + 1] && st_index[type] == -1)
      if (avformat_match_stream_specifier(ic, st, Fwanted_stream_spec[type + 1]) > 0)
        st_index[type] = static_cast<int>(i);
    st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
  }
  ic->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
  for (int type = 0; type < AVMEDIA_TYPE_NB; ++type) {
    if (Fwanted_stream_spec[type + 1] && st_index[type] == -1) {
      LogLine(this, llError,
              Format("Stream specifier %s does not match any %s stream",
                     {Fwanted_stream_spec[type + 1], av_get_media_type_string(static_cast<AVMediaType>(type))}));
      st_index[type] = INT_MAX;
    }
  }
  if (!Fvideo_disable)
    st_index[AVMEDIA_TYPE_VIDEO] =
        av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
  if (!Faudio_disable)
    st_index[AVMEDIA_TYPE_AUDIO] = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                       st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
  if (!Fvideo_disable && !Fsubtitle_disable)
    st_index[AVMEDIA_TYPE_SUBTITLE] = av_find_best_stream(
        ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
        st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
}

int TQxBasePlayer::do_open_stream(TVideoState* is)
{
  int st_index[AVMEDIA_TYPE_NB];
  std::fill(std::begin(st_index), std::end(st_index), -1);
  is->eof = 0;
  int ret = OpenFormatContext(is);
  if (ret < 0) return ret;
  if (Ffind_stream_info && (ret = FindStreamInfo(is)) < 0) return ret;
  ReadInputFacts(is);
  ChooseStreams(is, st_index);
  AVFormatContext* ic = is->ic;
  is->show_mode = static_cast<_TShowMode>(FShowMode.load());
  if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) {
    AVStream* st = ic->streams[st_index[AVMEDIA_TYPE_VIDEO]];
    AVRational sar = av_guess_sample_aspect_ratio(ic, st, nullptr);
    if (st->codecpar->width) set_default_window_size(st->codecpar->width, st->codecpar->height, sar);
  }
  if (st_index[AVMEDIA_TYPE_AUDIO] >= 0) stream_component_open(is, st_index[AVMEDIA_TYPE_AUDIO]);
  ret = -1;
  if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) ret = stream_component_open(is, st_index[AVMEDIA_TYPE_VIDEO]);
  if (is->show_mode == SHOW_MODE_AUTO) is->show_mode = ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0) stream_component_open(is, st_index[AVMEDIA_TYPE_SUBTITLE]);
  if (is->video_stream >= 0 || is->audio_stream >= 0) {
    if (Finfinite_buffer < 0 && is->realtime) Finfinite_buffer = 1;
    SignalEvent(*FPictEvent);
    is->FileOpened = TVideoState::foOpen;
    WakeWaits();
    if (!is->wait_for_stream_opened) {
      const auto alive = Alive();
      // Counted out on every way out of the hand-over, unless a handler
      // freed the player.
      struct THandingOver {
        TQxBasePlayer* P;
        const std::shared_ptr<std::atomic<bool>>& Alive;
        ~THandingOver()
        {
          if (!*Alive) return;
          P->FOpensHandingOver -= 1;
          P->WakeWaits();
        }
      } handing{this, alive};
      FOpensHandingOver += 1;
      FVideoState = is;
      DoStreamOpened();
      if (!*alive) return CInputFreed;
    }
    return 0;
  }
  std::string text;
  if (Faudio_disable && (Fvideo_disable || Fdisplay_disable))
    text = "There is not any stream to play while audio and video/display disabled at the same time.";
  else if (Faudio_disable)
    text = "There is no video stream to play while audio disabled.";
  else if (Fdisplay_disable)
    text = "There is no audio stream to play while display disabled.";
  else if (Fvideo_disable)
    text = "There is no audio stream to play while video disabled.";
  else
    text = Format("Failed to open file \"%s\" or configure filtergraph", {is->filenamew});
  DoErrLog(AV_LOG_FATAL, text);
  return -1;
}

// ---- The read thread ---------------------------------------------------------------------------------------------

int TQxBasePlayer::do_read_thread(TVideoState* is)
{
  int ret = 0;
  SDL_mutex* wait_mutex = SDL_CreateMutex();
  AVPacket* pkt = nullptr;
  try {
    if (!wait_mutex) {
      LogLine(this, llFatal, Format("SDL_CreateMutex(): %s", {SDLError()}));
      ret = AVERROR(ENOMEM);
    } else if (!(pkt = av_packet_alloc())) {
      LogLine(this, llFatal, "Could not allocate packet.");
      ret = AVERROR(ENOMEM);
    } else if (is->open_in_caller_thread || (ret = do_open_stream(is)) >= 0) {
      ret = read_loop(is, pkt, wait_mutex);
    }
  } catch (const std::exception& e) {
    LogLine(this, llFatal, e.what());
    ret = AVERROR_BUG;
  }
  if (ret == CPlayerFreed || ret == CInputFreed) {
    // A handler of the open freed the player: a waiting opener frees the
    // state once this thread has ended; else this thread does, unless the
    // input went with the player (OnFileOpen).
    av_packet_free(&pkt);
    if (wait_mutex) SDL_DestroyMutex(wait_mutex);
    if (ret == CInputFreed) {
      GFreedHere = nullptr;
      return ret;
    }
    if (!is->wait_for_stream_opened) {
      SDL_DetachThread(is->read_tid);
      ReleaseFreedOpening(is);
    }
    return ret;
  }
  ReadEnding(is, ret, pkt, wait_mutex);
  return ret;
}

void TQxBasePlayer::ReadEnding(TVideoState* is, int ret, AVPacket* pkt, SDL_mutex* wait_mutex)
{
  if (is->FileOpened != TVideoState::foOpen) {
    is->FileOpened = TVideoState::foFailed;
    WakeWaits();
  }
  FLastRead = INT64_MAX;
  if (is->ic) is->ic->interrupt_callback.callback = nullptr;
  ClearOpening(is);
  if (FAVFormatContext == is->ic || !is->ic) {
    FDecoder->SetFileHandle(nullptr);
    FAVFormatContext = nullptr;
  }
  if (pkt) av_packet_free(&pkt);
  // An open replaced by another has no play thread, and the queue is the
  // other one's by now.
  if (ret != 0 && is->OpenSerial == FOpenSerial.load()) {
    PushQuitEvent(is);
  }
  if (wait_mutex) SDL_DestroyMutex(wait_mutex);
  // A waiting opener releases the state and reports the failure itself.
  if (is->FileOpened == TVideoState::foFailed && is->wait_for_stream_opened)
    is->FileOpened = TVideoState::foFailHandedOn;
  if (is->FileOpened == TVideoState::foFailed) {
    // Counted before the opener can see foFailHandedOn, so that it can wait
    // for the report.
    FHelperThreads->Enter();
    auto* t = new TFailThread(this, is, is->wait_for_stream_opened);
    is->FileOpened = TVideoState::foFailHandedOn;
    t->Start();
  }
  WakeWaits();
}

bool TQxBasePlayer::QueuesFull(TVideoState* is)
{
  if (Finfinite_buffer > 0) return false;
  if (is->audioq.size + is->videoq.size + is->subtitleq.size > MAX_QUEUE_SIZE) return true;
  return stream_queue_sufficient(is->audio_st, is->audio_stream, &is->audioq) &&
         stream_queue_sufficient(is->video_st, is->video_stream, &is->videoq) &&
         stream_queue_sufficient(is->subtitle_st, is->subtitle_stream, &is->subtitleq);
}

bool TQxBasePlayer::PlaybackEnded(TVideoState* is)
{
  if (is->paused || is->IsDevice || is->EndEventDone) return false;
  if (is->audio_st && !(is->auddec.finished == is->audioq.serial && frame_queue_nb_remaining(&is->sampq) == 0))
    return false;
  if (is->video_st && !(is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0))
    return false;
  return true;
}

namespace {
void WaitForReader(TVideoState* is, SDL_mutex* wait_mutex)
{
  SDL_LockMutex(wait_mutex);
  SDL_CondWaitTimeout(is->continue_read_thread, wait_mutex, 10);
  SDL_UnlockMutex(wait_mutex);
}
} // namespace

int TQxBasePlayer::read_loop(TVideoState* is, AVPacket* pkt, SDL_mutex* wait_mutex)
{
  AVFormatContext* ic = is->ic;
  while (!is->abort_request) {
    if (is->paused != is->last_paused) {
      is->last_paused = is->paused;
      if (is->paused)
        is->read_pause_return = av_read_pause(ic);
      else
        av_read_play(ic);
    }
    if (is->paused && (NameIs(ic->iformat, "rtsp") || (ic->pb && !std::strncmp(ic->url, "mmsh:", 5)))) {
      // A paused network stream is not read; nothing signals its resume,
      // so the pause is looked at again in 10 ms.
      Sleep(10);
      continue;
    }
    if (is->seek_req)
      DoSeekRequest(is);
    else if (is->flush_req)
      DoFlushRequest(is);
    if (is->queue_attachments_req) {
      if (is->video_st && (is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        int ret = av_packet_ref(pkt, &is->video_st->attached_pic);
        if (ret < 0) return ret;
        packet_queue_put(&is->videoq, pkt);
        packet_queue_put_empty(&is->videoq, pkt, is->video_stream);
      }
      is->queue_attachments_req = 0;
    }
    if (QueuesFull(is)) {
      WaitForReader(is, wait_mutex);
      continue;
    }
    if (PlaybackEnded(is)) {
      is->EndEventDone = 1;
      DoState(TPlayState::psEnd);
      if (FRepeatType != TRepeatType::rtEnd) DoRepeat();
    }
    is->Reading = 1;
    FLastRead = av_gettime_relative();
    int ret = av_read_frame(ic, pkt);
    is->Reading = 0;
    if (is->abort_request) {
      if (ret >= 0) av_packet_unref(pkt);
      break;
    }
    if (ret < 0) {
      if (!HandleReadError(is, ret, pkt)) break;
      WaitForReader(is, wait_mutex);
      continue;
    }
    is->eof = 0;
    QueuePacket(is, pkt);
  }
  is->seek_paused = 0;
  FLastRead = INT64_MAX;
  return 0;
}

void TQxBasePlayer::DoSeekRequest(TVideoState* is)
{
  int64_t seek_target = is->seek_pos;
  int64_t seek_min = is->seek_rel > 0 ? seek_target - is->seek_rel + 2 : INT64_MIN;
  int64_t seek_max = is->seek_rel < 0 ? seek_target - is->seek_rel - 2 : INT64_MAX;
  FLastRead = av_gettime_relative();
  int ret = avformat_seek_file(is->ic, -1, seek_min, seek_target, seek_max, is->seek_flags);
  if (ret < 0) {
    FLastRead = av_gettime_relative();
    ret = avformat_seek_file(is->ic, -1, seek_min, seek_target, seek_max, is->seek_flags ^ AVSEEK_FLAG_BACKWARD);
  }
  if (ret < 0) {
    DoErrLog(Format("%s: error while seeking", {is->filenamew}), false);
    is->seek_paused = 0;
    if (is->video_stream >= 0) SignalEvent(*FPictEvent);
  } else {
    FlushStreamQueues(is);
    if (is->seek_flags & AVSEEK_FLAG_BYTE)
      set_clock(&is->extclk, NAN, 0);
    else
      set_clock(&is->extclk, seek_target / static_cast<double>(AV_TIME_BASE), 0);
    is->flush_req = 0;
  }
  is->IOEOFLog = 0;
  is->IOERRLog = 0;
  is->EndEventDone = 0;
  is->seek_done = 1;
  is->pictq_total_size = 0;
  SignalEvent(*FSeekEvent);
  if (is->video_stream < 0) FSeeking = false;
  is->seek_req = 0;
  is->queue_attachments_req = 1;
  is->eof = 0;
}

void TQxBasePlayer::DoFlushRequest(TVideoState* is)
{
  FlushStreamQueues(is);
  set_clock(&is->extclk, NAN, 0);
  is->flush_req = 0;
  is->seek_done = 1;
}

void TQxBasePlayer::FlushStreamQueues(TVideoState* is)
{
  is->audio_frame_available = -1;
  if (is->audio_stream >= 0) {
    packet_queue_flush(&is->audioq);
    // The input goes on from elsewhere: its end is no longer reached.
    is->audioq.eof = 0;
  }
  if (is->subtitle_stream >= 0) packet_queue_flush(&is->subtitleq);
  if (is->video_stream >= 0) {
    is->seek_flushed = 0;
    std::lock_guard<TCriticalSection> guard(FPictLock);
    packet_queue_flush(&is->videoq);
    FPictEvent->ResetEvent();
  }
}

bool TQxBasePlayer::HandleReadError(TVideoState* is, int ret, AVPacket* pkt)
{
  AVFormatContext* ic = is->ic;
  AVIOContext* pb = ic->pb;
  if (is->video_stream >= 0) SignalEvent(*FPictEvent);
  auto clear_marks = [pb] {
    if (!pb) return;
    pb->eof_reached = 0;
    pb->error = 0;
  };
  bool end = false;
  if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
    end = true;
  } else if (ret == AVERROR(EAGAIN) || (pb && pb->error == AVERROR(EAGAIN))) {
    // The input has nothing yet, and nothing tells when it will: tried
    // again in 1 ms.
    Sleep(1);
    clear_marks();
  } else if (!pb || !avio_feof(pb)) {
    if (!is->IOERRLog && !is->IsImage2) {
      is->IOERRLog = 1;
      DoErrLog(print_error("error while reading file " + is->filenamew, ret), false);
    }
    if (ret == AVERROR_EXIT) return false;
    if (ret == -1 && FNegativeOneAsEOF) end = true;
  } else if (FCheckIOEOF) {
    end = true;
  } else {
    clear_marks();
  }
  if (end) MarkEndOfInput(is, pkt);
  if (pb && pb->error) {
    if (FCheckIOERR) return false;
    clear_marks();
  }
  return true;
}

void TQxBasePlayer::MarkEndOfInput(TVideoState* is, AVPacket* pkt)
{
  if (!is->eof) {
    if (is->video_stream >= 0) packet_queue_put_empty(&is->videoq, pkt, is->video_stream);
    if (is->audio_stream >= 0) packet_queue_put_empty(&is->audioq, pkt, is->audio_stream);
    if (is->subtitle_stream >= 0) packet_queue_put_empty(&is->subtitleq, pkt, is->subtitle_stream);
    is->eof = 1;
  }
  // Once the audio decoder has taken the last packet, the callback stops
  // waiting for frames that will not come.
  if (is->audioq.nb_packets == 0) {
    is->audioq.eof = 1;
    frame_queue_signal(&is->sampq);
  }
  if (!is->IOEOFLog && !is->IsImage2) {
    is->IOEOFLog = 1;
    LogLine(this, llInfo, Format("reach end of file: %s", {is->filenamew}));
  }
  if (is->ic->pb) is->ic->pb->error = 0;
}

void TQxBasePlayer::QueuePacket(TVideoState* is, AVPacket* pkt)
{
  AVFormatContext* ic = is->ic;
  if (ic->event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) {
    dump_dictionary(nullptr, ic->metadata, "  New metadata", "    ", AV_LOG_INFO);
    ic->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
  }
  if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < ic->nb_streams) {
    AVStream* st = ic->streams[pkt->stream_index];
    if (st->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED) {
      std::string title = Format("  New metadata for stream %d", {pkt->stream_index});
      dump_dictionary(nullptr, st->metadata, title.c_str(), "    ", AV_LOG_INFO);
      st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
    }
  }
  if (pkt->stream_index == is->audio_stream)
    packet_queue_put(&is->audioq, pkt);
  else if (pkt->stream_index == is->video_stream && !(is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC))
    packet_queue_put(&is->videoq, pkt);
  else if (pkt->stream_index == is->subtitle_stream)
    packet_queue_put(&is->subtitleq, pkt);
  else
    av_packet_unref(pkt);
}

// ---- Successful open ----------------------------------------------------------------------------------------------

void TQxBasePlayer::DoStreamOpened()
{
  TVideoState* is = FVideoState.load();
  const uint64_t serial = is ? is->OpenSerial : FOpenSerial.load();
  if (!FTriggerEventInMainThread || IsMainThread() || !GEnabledSynchronize.load()) {
    HandOver(serial);
    return;
  }
  FPendingHandOvers += 1;
  Queue([this, serial] {
    const auto alive = Alive();
    // Being freed on another thread (a handler on one of its own), which
    // waits for this count: nothing is handed over any more.
    if (*alive) {
      FHandOversRunning += 1;
      GDestroyedHere = nullptr;
      try {
        HandOver(serial);
      } catch (const std::exception& e) {
        if (*alive) LogLine(this, llError, e.what());
      }
      // Freed by its own OnFileOpen; freed on another thread meanwhile, it
      // waits for this count.
      if (!*alive && GDestroyedHere == this) return;
      FHandOversRunning -= 1;
    }
    // The player may be freed as soon as the count drops.
    const std::shared_ptr<TPlayerWaits> waits = FWaits;
    FPendingHandOvers -= 1;
    FPendingHandOvers.notify_all();
    waits->Wake();
  });
}

void TQxBasePlayer::HandOver(uint64_t AOpenSerial)
{
  const auto alive = Alive();
  struct TClear {
    TQxBasePlayer* P;
    uint64_t Serial;
    const std::shared_ptr<std::atomic<bool>>& Alive;
    ~TClear()
    {
      if (*Alive && P->FOpenSerial.load() == Serial) P->EndTryOpen();
    }
  } clear{this, AOpenSerial, alive};
  // The handler may stop this input or open another: each open has its
  // number.
  auto current = [this, AOpenSerial]() -> TVideoState* {
    TVideoState* is = FVideoState.load();
    return is && is->OpenSerial == AOpenSerial && FOpenSerial.load() == AOpenSerial ? is : nullptr;
  };
  TVideoState* is = current();
  if (!is) return;
  // Stopped while it opened: no play thread starts for it, and whoever
  // stopped it closes it.
  if (is->abort_request) return;
  FDecoder->SetFileHandle(is->ic);
  FScreenPos = tagWINDOWPOS{};
  FScreenPos.hwnd = FScreenHandle;
  FScreenPos.flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER;
  {
    const TThreadID saved = FHandOverThread.exchange(GetCurrentThreadId());
    struct TRestore {
      TQxBasePlayer* P;
      TThreadID Saved;
      const std::shared_ptr<std::atomic<bool>>& Alive;
      ~TRestore()
      {
        if (*Alive) P->FHandOverThread = Saved;
      }
    } restore{this, saved, alive};
    auto raise = [this] {
      TStackMark scope(GHandlersHere, this);
      DoFileOpen();
    };
    if (FTriggerEventInMainThread)
      MySynchronize(raise);
    else
      raise();
  }
  // Freed by its own OnFileOpen.
  if (!*alive) return;
  if (current() != is) return;
  // A handler's open may have come back here with its threads running.
  StopEventThread();
  StartEventThread();
  FLooping = false;
  FStopEvent->ResetEvent();
  StartPlayThread(this);
  if (IsMainThread() || GetCurrentThreadId() == FCreatorThread) {
    // The play thread's start may need this thread: a video hook fetches
    // its bitmap's rows on the GUI thread, and the first state is sent to
    // the hidden window. A handler run here may open, stop or free the
    // player: the pending open gives way to it.
    TStackMark wait(GHandOverWaitsHere, this);
    WaitServing([this, &alive] { return !*alive || FLooping.load() || GAppTerminated.load(); });
    if (!*alive) return;
  } else if (GStateThreadOf != is) {
    // On the input's own read thread (OnFileOpen of a TryOpen raised
    // there) there is no waiting: the play thread's start waits for the
    // first frames, which come from the packets this thread goes on to
    // read.
    while (!FLooping.load() && !GAppTerminated.load()) FLooping.wait(false);
  }
  StartSDLEventThread();
}

// ---- Seek and pause ----------------------------------------------------------------------------------------------

bool TQxBasePlayer::stream_seek(TVideoState* is, int ASeekFlags, int64_t rel, int64_t pos)
{
  if (is->seek_req) return false;
  FSeeking = true;
  is->seek_paused = is->paused.load();
  is->step = 0;
  is->seek_pos = pos;
  is->seek_rel = rel;
  is->seek_flags = ASeekFlags;
  FSeekEvent->ResetEvent();
  is->seek_req = 1;
  SDL_CondSignal(is->continue_read_thread);
  if (FState == TPlayState::psEnd) DoState(TPlayState::psPlay);
  return true;
}

void TQxBasePlayer::stream_toggle_pause(TVideoState* is)
{
  // Inside OnFileOpen the seek and picture waited for come only after the
  // handler, and for a queued control they may need the play thread: the
  // events are set at once, as a time-out would.
  const uint32_t wait = InOpenHandler() || GPlayThreadOf == this || GQueuedControlsHere ? 0 : 250;
  if (FSeekEvent->WaitFor(wait) != TWaitResult::wrSignaled) SignalEvent(*FSeekEvent);
  if (is->paused) {
    double last = is->vidclk.last_updated;
    if (std::isnan(get_clock(&is->vidclk))) last = is->extclk.last_updated;
    is->frame_timer += NowSeconds() - last;
    if (FCheckReadPause && is->read_pause_return != AVERROR(ENOSYS)) is->vidclk.paused = 0;
    set_clock(&is->vidclk, get_clock(&is->vidclk), is->vidclk.serial);
    is->paused = 0;
  } else {
    if (is->video_stream >= 0 && FPictEvent->WaitFor(wait) != TWaitResult::wrSignaled) SignalEvent(*FPictEvent);
    is->paused = 1;
  }
  set_clock(&is->extclk, get_clock(&is->extclk), is->extclk.serial);
  is->audclk.paused = is->vidclk.paused = is->extclk.paused = is->paused.load();
}

// ---- Closing the input -------------------------------------------------------------------------------------------

void TQxBasePlayer::memory_stream_close(TVideoState* is)
{
  if (!is->memory_handle && !is->memory_avio) return;
  release_memory_io(is);
  if (is->ic) is->ic->pb = nullptr;
}

void TQxBasePlayer::stream_close(TVideoState* is)
{
  is->abort_request = 1;
  if (is->read_tid) {
    SDL_WaitThread(is->read_tid, nullptr);
    is->read_tid = nullptr;
  }
  if (is->ic) {
    stream_component_close(is, is->audio_stream);
    stream_component_close(is, is->video_stream);
    stream_component_close(is, is->subtitle_stream);
  }
  if (FAVFormatContext == is->ic && is->ic) {
    FDecoder->SetFileHandle(nullptr);
    FAVFormatContext = nullptr;
  }
  // The I/O context of a "memory" input is ours: the input is closed
  // without it, then it is released.
  if (is->ic && is->memory_avio) is->ic->pb = nullptr;
  if (is->ic) avformat_close_input(&is->ic);
  memory_stream_close(is);
  destroy_state_queues(is);
  if (is->sub_convert_ctx) sws_freeContext(is->sub_convert_ctx);
  is->sub_convert_ctx = nullptr;
  ReleaseTextures(is);
  if (is->rdft) av_tx_uninit(&is->rdft);
  av_freep(&is->real_data);
  av_freep(&is->rdft_data);
}

void TQxBasePlayer::ReleaseTextures(TVideoState* is)
{
  // The renderer frees its textures when the window side destroys it, on
  // the thread that made them; this may run on another.
  is->vis_texture = is->sub_texture = is->vid_texture = nullptr;
}

void uninit_player_opts(TDefaultOptions& AOptions, const TOptionDef* ATable)
{
  for (const TOptionDef* po = ATable; po && po->name; ++po)
    if (po->type_ == OPT_TYPE_STRING)
      if (void* dst = option_target(&AOptions, po)) av_freep(dst);
  uninit_opts(&AOptions);
}

void TQxBasePlayer::do_exit()
{
  if (TVideoState* is = FVideoState.load()) {
    stream_close(is);
    TVideoState* expected = is;
    FVideoState.compare_exchange_strong(expected, nullptr);
    ClearOpening(is);
    FreeState(is);
  }
  ReleaseResource();
  ResetFlags();
  uninit_player_opts(FOptions, FOptionDef);
  av_freep(&Faudio_codec_name);
  av_freep(&Fvideo_codec_name);
  av_freep(&Fsubtitle_codec_name);
  av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

// ---- The open's failure and the player's reset ----------------------------------------------------------------

void TQxBasePlayer::DoOpenFailed()
{
  // The failed open is over before its handler runs: a handler that opens
  // the next file (a playlist skipping a bad one) finds nothing pending.
  EndTryOpen();
  // An open cancelled by the destructor is reported to no one.
  if (!*FAlive) return;
  TStackMark scope(GHandlersHere, this);
  if (const TNotifyEvent handler = FOnOpenFailed.Get(); handler.Assigned()) handler(this);
}

void TQxBasePlayer::ResetFlags()
{
  FState = TPlayState::psStop;
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  FCurrentPTS = -1;
  FCurrentPos = -1;
  Fseek_by_bytes = -1;
  FFrameWidth = 0;
  FFrameHeight = 0;
  FHookingAVFrame = nullptr;
  Fis_custom_format = 0;
  Finput_filename.clear();
  if (!FLoading) {
    Fstart_time = AV_NOPTS_VALUE;
    FPlayTime = AV_NOPTS_VALUE;
    FRepeatType = TRepeatType::rtNone;
    FVerticalFlip = false;
  }
  SignalEvent(*FSeekEvent);
  FSeeking = false;
}

} // namespace Mediora
