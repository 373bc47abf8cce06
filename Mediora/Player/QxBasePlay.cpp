// The player component's surface: options, construction and destruction,
// libraries and SDL, the controls (open, stop, pause, step, seek, stream
// switching, filter commands, snapshots), properties and the unit's start
// and end. It stands on the engine's role files and their floor
// (QxPlayFloor), which call nothing here but the repeat at the end of
// playback (DoRepeat), itself a control. The engine's files are named in
// QxBasePlayPrivate.h.
//
// Owns: the options, the controls (RunControl puts one that cannot wait on
// the floor's list of queued controls), the channel thread, and the unit's
// start and end, which make and free the floor's player list and the event
// side's list of orphaned event threads.
// Threads: the application's (the controls and properties), the play and
// decoder threads when a handler frees the player (StopForDestroy), SDL's
// audio thread when OnAudioHook frees it, the channel thread.
// Locks: the data lock (TControlLock, through the floor's LockState),
// FGraphLock (filter commands), FFilterLock, FPendingLock, FOpeningLock,
// FErrLock (the options' errors), FPlayEvent.Lock, a frame slot's lock
// (snapshots), the player list's lock and the SDL loader's lock (listing
// the audio devices once SDL is up).
#include "Mediora/Player/QxBasePlay.h"
#include "Mediora/Player/QxBasePlayPrivate.h"
#include "Mediora/Runtime/QxOptionParse.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

// Restores GEnabledSynchronize when it leaves scope.
class TSyncOff {
public:
  TSyncOff() : FSaved(GEnabledSynchronize.exchange(false)) {}
  ~TSyncOff() { GEnabledSynchronize.store(FSaved); }
  TSyncOff(const TSyncOff&) = delete;
  TSyncOff& operator=(const TSyncOff&) = delete;

private:
  bool FSaved;
};

} // namespace

void PlayEngine::InitMultiThread() {}
void PlayEngine::UninitMultiThread() {}

// ---- Options ------------------------------------------------------------------------------

namespace {

TQxBasePlayer* OwnerOf(void* optctx)
{
  return dynamic_cast<TQxBasePlayer*>(static_cast<TDefaultOptions*>(optctx)->Owner);
}

void show_player_help(TObject* AOwner, const char*, const char*)
{
  auto* player = dynamic_cast<TQxBasePlayer*>(AOwner);
  if (!player) return;
  player->ShowUsage();
  show_help_options(player->OptionDef(), "Main options:", 0, OPT_EXPERT);
  show_help_options(player->OptionDef(), "Advanced options:", OPT_EXPERT, 0);
  ff_log(nullptr, AV_LOG_INFO, "\n");
  show_help_children(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  show_help_children(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  show_help_children(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

void init_player_options_context(TDefaultOptions& AOptions, TQxBasePlayer* APlayer)
{
  AOptions = TDefaultOptions{};
  AOptions.av_class = get_options_context_class();
  AOptions.Owner = APlayer;
  AOptions.show_help_default = &show_player_help;
}

} // namespace

// Holds the data lock for a control (not taken on the input's own read and
// decoder threads, see LockState) and gives the open input, nil when none,
// also when a handler served while the lock was busy freed the player.
// Controls queued for the play thread before this one run first, so that
// controls take effect in call order and a getter answers as if each had
// run at once. Hidden, as the engine's own types it holds are.
class __attribute__((visibility("hidden"))) TControlLock {
public:
  explicit TControlLock(TQxBasePlayer* APlayer)
      : FPlayer(APlayer), FWatch(APlayer->Alive()), FLocked(APlayer->LockState())
  {
    if (FWatch.Freed()) return;
    is = APlayer->FVideoState.load();
    if (FLocked && is && !APlayer->OnOwnThread()) {
      APlayer->RunPendingControls(is);
      is = APlayer->FVideoState.load();
    }
  }
  ~TControlLock()
  {
    if (FLocked) FPlayer->UnlockState(true);
  }
  TControlLock(const TControlLock&) = delete;
  TControlLock& operator=(const TControlLock&) = delete;

  TVideoState* is = nullptr;

private:
  TQxBasePlayer* FPlayer;
  const TFreedWatch FWatch;
  bool FLocked;
};

// The option handlers reach the player's settings through this friend.
class TOptionHandlers {
public:
  static int opt_size(void* optctx, const char* opt, const char* arg, bool AWidth)
  {
    TQxBasePlayer* p = OwnerOf(optctx);
    double d = 0;
    int ret = parse_number(optctx, opt, arg, OPT_TYPE_INT64, 1, INT_MAX, d);
    if (ret < 0) return ret;
    (AWidth ? p->Fscreen_width : p->Fscreen_height) = static_cast<int>(d);
    return 0;
  }
  static int opt_width(void* optctx, const char* opt, const char* arg) { return opt_size(optctx, opt, arg, true); }
  static int opt_height(void* optctx, const char* opt, const char* arg)
  {
    return opt_size(optctx, opt, arg, false);
  }
  static int opt_format(void* optctx, const char*, const char* arg)
  {
    TQxBasePlayer* p = OwnerOf(optctx);
    if ((p->Ffile_iformat = FindInputFormat(arg)))
      p->Fis_custom_format = 1;
    else
      p->Ffile_iformat = av_find_input_format(arg);
    if (!p->Ffile_iformat) {
      p->DoErrLog(Format("Unknown input format: %s", {arg}));
      return AVERROR(EINVAL);
    }
    return 0;
  }
  static int opt_codec(void* optctx, const char* opt, const char* arg)
  {
    TQxBasePlayer* p = OwnerOf(optctx);
    const char* spec = std::strchr(opt, ':');
    if (!spec) {
      p->DoErrLog(Format("No media specifier was specified in '%s' in option '%s'", {arg, opt}));
      return AVERROR(EINVAL);
    }
    char** name = nullptr;
    switch (spec[1]) {
      case 'a': name = &p->Faudio_codec_name; break;
      case 's': name = &p->Fsubtitle_codec_name; break;
      case 'v': name = &p->Fvideo_codec_name; break;
      default:
        p->DoErrLog(Format("Invalid media specifier '%s' in option '%s'", {spec + 1, opt}));
        return AVERROR(EINVAL);
    }
    av_freep(name);
    *name = av_strdup(arg);
    return *name ? 0 : AVERROR(ENOMEM);
  }
};

void TQxBasePlayer::InitOptionDef()
{
  TOptionDef* row = InitCommonOptions(_OptionDef);
  auto spec = [this](AVMediaType t) { return &Fwanted_stream_spec[t + 1]; };
  const TOptionDef rows[PLAYER_OPTION_ROWS] = {
      OptionRow("x", OPT_FUNC_ARG, &TOptionHandlers::opt_width, "force displayed width", "width"),
      OptionRow("y", OPT_FUNC_ARG, &TOptionHandlers::opt_height, "force displayed height", "height"),
      OptionRow("fs", OPT_TYPE_BOOL, 0, &Fis_full_screen, "force full screen"),
      OptionRow("an", OPT_TYPE_BOOL, 0, &Faudio_disable, "disable audio"),
      OptionRow("vn", OPT_TYPE_BOOL, 0, &Fvideo_disable, "disable video"),
      OptionRow("sn", OPT_TYPE_BOOL, 0, &Fsubtitle_disable, "disable subtitling"),
      OptionRow("ast", OPT_TYPE_STRING, OPT_EXPERT, spec(AVMEDIA_TYPE_AUDIO), "select desired audio stream",
                "stream_specifier"),
      OptionRow("vst", OPT_TYPE_STRING, OPT_EXPERT, spec(AVMEDIA_TYPE_VIDEO), "select desired video stream",
                "stream_specifier"),
      OptionRow("sst", OPT_TYPE_STRING, OPT_EXPERT, spec(AVMEDIA_TYPE_SUBTITLE), "select desired subtitle stream",
                "stream_specifier"),
      OptionRow("ss", OPT_TYPE_TIME, 0, &Fss_option, "seek to a given position in seconds", "pos"),
      OptionRow("t", OPT_TYPE_TIME, 0, &Ft_option, "play  \"duration\" seconds of audio/video", "duration"),
      OptionRow("bytes", OPT_TYPE_INT, 0, &Fseek_by_bytes, "seek by bytes 0=off 1=on -1=auto", "val"),
      OptionRow("nodisp", OPT_TYPE_BOOL, 0, &Fdisplay_disable, "disable graphical display"),
      OptionRow("f", OPT_FUNC_ARG, &TOptionHandlers::opt_format, "force format", "fmt"),
      OptionRow("fast", OPT_TYPE_BOOL, OPT_EXPERT, &Ffast, "non spec compliant optimizations", ""),
      OptionRow("genpts", OPT_TYPE_BOOL, OPT_EXPERT, &Fgenpts, "generate pts", ""),
      OptionRow("drp", OPT_TYPE_INT, OPT_EXPERT, &Fdecoder_reorder_pts, "let decoder reorder pts 0=off 1=on -1=auto",
                ""),
      OptionRow("lowres", OPT_TYPE_INT, OPT_EXPERT, &Flowres, "", ""),
      OptionRow("framedrop", OPT_TYPE_BOOL, OPT_EXPERT, &Fframedrop, "drop frames when cpu is too slow", ""),
      OptionRow("infbuf", OPT_TYPE_BOOL, OPT_EXPERT, &Finfinite_buffer,
                "don't limit the input buffer size (useful with realtime streams)", ""),
      // A number of milliseconds, fractions allowed.
      OptionRow("rdftspeed", OPT_TYPE_DOUBLE, OPT_AUDIO | OPT_EXPERT, &Frdftspeed_ms, "rdft speed", "msecs"),
      OptionRow("codec", OPT_FUNC_ARG, &TOptionHandlers::opt_codec, "force decoder", "decoder_name"),
      OptionRow("c", OPT_FUNC_ARG, &TOptionHandlers::opt_codec, "force decoder", "decoder_name"),
      OptionRow("acodec", OPT_TYPE_STRING, OPT_EXPERT, &Faudio_codec_name, "force audio decoder", "decoder_name"),
      OptionRow("scodec", OPT_TYPE_STRING, OPT_EXPERT, &Fsubtitle_codec_name, "force subtitle decoder",
                "decoder_name"),
      OptionRow("vcodec", OPT_TYPE_STRING, OPT_EXPERT, &Fvideo_codec_name, "force video decoder", "decoder_name"),
      OptionRow("autorotate", OPT_TYPE_BOOL, 0, &Fautorotate, "automatically rotate video", ""),
      OptionRow("find_stream_info", OPT_TYPE_BOOL, OPT_INPUT | OPT_EXPERT, &Ffind_stream_info,
                "read and decode the streams to fill missing information with heuristics"),
      OptionRow("filter_threads", OPT_TYPE_INT, OPT_EXPERT, &Ffilter_nbthreads, "number of filter threads per graph"),
      OptionRow("video_bg", OPT_TYPE_STRING, OPT_EXPERT, &Fvideo_background,
                "set video background for transparent videos"),
      OptionRow("pause", OPT_TYPE_BOOL, 0, &FOpenPaused, "open paused"),
      OptionRow("convert_colorspace", OPT_TYPE_BOOL, 0, &FConvertColorSpace, "convert colorspace"),
      OptionRow("max_frame_duration", OPT_TYPE_DOUBLE, OPT_EXPERT, &Fmax_frame_duration,
                "maximum duration of a frame - above this, we consider the jump a timestamp discontinuity"),
      OptionRow("memory", OPT_TYPE_INT64, OPT_EXPERT, &Fmemory_access, "memory access via stream object",
                "integer value of stream object"),
  };
  for (const TOptionDef& r : rows) *row++ = r;
  *row = TOptionDef{};
  FOptionDef = _OptionDef;
}

bool TQxBasePlayer::ParseOptions(const std::string& AOptions)
{
  if (AOptions.empty()) return true;
  TCLocaleScope c;
  {
    std::lock_guard<TCriticalSection> guard(FErrLock);
    FLastErrMsg.clear();
  }
  const TOptionParseResult parsed = ParseComponentOptions(
      this, AOptions, FOptionDef, FCmdLineBuf,
      TOptionStep([this](int argc, char** argv, TOptionFailure&) { return ProcessCmdline(argc, argv); }));
  if (!parsed.Error.empty()) {
    std::lock_guard<TCriticalSection> guard(FErrLock);
    FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + parsed.Error;
  }
  if (parsed.Code < 0) return false;
  FCmdOptions = AOptions;
  return true;
}

int TQxBasePlayer::ProcessCmdline(int argc, char** argv)
{
  uninit_player_opts(FOptions, FOptionDef);
  av_dict_set(&FOptions.def_opts.sws_dict, "flags", "bicubic", 0);
  Frdftspeed_ms = -1;
  Fss_option = Ft_option = AV_NOPTS_VALUE;
  const int ret = parse_options(&FOptions, argc, argv, FOptionDef, nullptr);
  if (Frdftspeed_ms >= 0) Frdftspeed = Frdftspeed_ms / 1000.0;
  if (Fss_option != AV_NOPTS_VALUE) Fstart_time = Fss_option;
  if (Ft_option != AV_NOPTS_VALUE) FPlayTime = Ft_option;
  return ret;
}

void TQxBasePlayer::ShowUsage() { ff_log(nullptr, AV_LOG_INFO, "Nembra - Nembrakit\n"); }

// ---- Construction and destruction ------------------------------------------------------------

TQxBasePlayer::TQxBasePlayer(TComponent* AOwner) : TQxBaseComponent(AOwner)
{
  InitOptionDef();
  init_player_options_context(FOptions, this);
  FEventQueue = std::make_unique<TEventQueue>();
  FCreatorThread = GetCurrentThreadId();
  FWaits = std::make_shared<TPlayerWaits>();
  FHelperThreads = std::make_shared<TThreadCount>(FWaits);
  FReadThreads = std::make_shared<TThreadCount>(FWaits);
  FMsgHWND = AllocMsgHWnd(TWndMethod(this, &TQxBasePlayer::MsgWndProc));
  FDecoder = new TQxDecoder(nullptr);
  FDataLock = std::make_unique<TMutex>();
  FAudioDevice = std::make_unique<TAudioDevice>();
  FSeekEvent = std::make_unique<TEvent>(true, true);
  FPictEvent = std::make_unique<TEvent>(true, true);
  FStopEvent = std::make_unique<TEvent>(true, true);
  FPlayEvent.Lock = std::make_unique<TMutex>();
  FPlayEvent.Event = std::make_unique<TEvent>(true, false);
  FRGBConverter = new TFormatConverter();
  FHookConverter = new TFormatConverter();
  FFrameTgtFmts[0] = AV_PIX_FMT_YUV420P;
  for (int i = 1; i <= TARGET_FORMAT_COUNT; ++i) FFrameTgtFmts[i] = AV_PIX_FMT_NONE;
  ResetFlags();
  AddToList();
}

void TQxBasePlayer::MarkDestroyed()
{
  *FAlive = false;
  GDestroyedHere = this;
  // An opener waiting on another thread lets go of the input (stream_open).
  WakeWaits();
  if (GAudioCallbackOf != this) return;
  // Freed inside OnAudioHook, on SDL's audio thread, which holds the
  // device's lock until the callback returns: the callback takes the device
  // over, so that the threads the destructor waits for leave it alone, and
  // the destructor waits as on any other thread. Paused, the device calls
  // back no more.
  GFreedHere = this;
  GAudioCallbackOf = nullptr;
  GFreedDeviceHere = FAudioDevice->TakeOver();
}

void TQxBasePlayer::StopForDestroy()
{
  if (GPlayThreadOf == this) {
    GFreedHere = this;
    CloseOnPlayThread();
  } else if (GDecoderHere && GStateThreadOf && GStateThreadOf->Owner == this) {
    GFreedHere = this;
    CloseFromDecoderThread(GStateThreadOf);
  } else if (GStateThreadOf && GStateThreadOf->Owner == this) {
    // The read thread, in a handler of the open: an opener waiting on the
    // GUI thread leaves the player before it goes.
    TVideoState* is = GStateThreadOf;
    if (FVideoState.load() == is) {
      // OnFileOpen of a TryOpen: the streams are open and no play thread
      // runs yet. The input is closed here without waiting for this very
      // thread, which then goes back to its entry touching nothing.
      GFreedHere = this;
      SDL_DetachThread(is->read_tid);
      is->read_tid = nullptr;
      if (LockData(INFINITE) == TWaitResult::wrSignaled) {
        do_exit();
        UnlockData();
      }
      return;
    }
    Stop(false);
    if (is->wait_for_stream_opened) {
      // The opener may have seen the player go and let go already
      // (orLeft): that must not be undone, or both wait for each other.
      int none = TVideoState::orNone;
      is->opener_release.compare_exchange_strong(none, TVideoState::orAsked);
      WakeWaits();
      for (int r; (r = is->opener_release.load()) != TVideoState::orLeft;) is->opener_release.wait(r);
    }
  } else {
    Stop(true);
    CloseLeftInput(true);
  }
}

void TQxBasePlayer::CloseLeftInput(bool ADestroying)
{
  // A TryOpen on its way when the player stopped or went: its hand-over
  // gives up, so its input may stay open with no play thread, and its
  // decoder threads waiting on their queues. The open is cancelled and its
  // read thread let out of it (serving what it may wait for), then that
  // input is closed.
  // A handler on this stack may belong to that very open, which then waits
  // for this thread: that input goes its own way.
  if (InHandler()) return;
  CancelPendingOpen(true);
  // The read thread and a fail thread releasing the input touch the player
  // to their end.
  const TFreedWatch watch(Alive());
  WaitServing([this] {
    return (FReadThreads->Load() == 0 && FHelperThreads->Load() == 0) || GAppTerminated.load();
  });
  // Freed by a handler served meanwhile, which closed the input itself.
  if (watch.Freed()) return;
  if (!FVideoState.load()) return;
  if (ADestroying) {
    // A play thread that the hand-over started meanwhile ends as usual.
    Stop(true);
  } else if (FStopEvent && FStopEvent->WaitFor(0) != TWaitResult::wrSignaled) {
    return;
  }
  if (FVideoState.load() && LockData(INFINITE) == TWaitResult::wrSignaled) {
    do_exit();
    UnlockData();
  }
}

void TQxBasePlayer::CancelPendingOpen(bool AQuiet)
{
  if (AQuiet && FTryOpen.load()) FCancelledOpen = FOpenSerial.load();
  std::lock_guard<TCriticalSection> guard(FOpeningLock);
  if (TVideoState* opening = FVideoStateCB.load()) opening->abort_request = 1;
}

void TQxBasePlayer::CloseOnPlayThread()
{
  // The data lock is re-entrant: the refresh holds it already.
  if (LockData(INFINITE) == TWaitResult::wrSignaled) {
    do_exit();
    UnlockData();
  }
  // What the play thread would close on its way out.
  if (SDL_AudioDeviceID device = FAudioDevice->TakeDeferred()) TAudioDevice::CloseTaken(device);
  FStopEvent->SetEvent();
  WakeWaits();
}

void TQxBasePlayer::CloseFromDecoderThread(TVideoState* is)
{
  // The play thread closes the input, and lets this thread go instead of
  // waiting for it; the state stays until this thread is let go.
  const bool play_thread = FStopEvent->WaitFor(0) != TWaitResult::wrSignaled;
  is->abort_request = 1;
  if (play_thread) PushQuitEvent(is);
  GDecoderHere->thread_state = QxBasePlay::TDecoder::tsLeft;
  GDecoderHere->thread_state.notify_all();
  if (!play_thread && LockData(INFINITE) == TWaitResult::wrSignaled) {
    do_exit();
    UnlockData();
  }
  FStopEvent->WaitFor(INFINITE);
}

TQxBasePlayer::~TQxBasePlayer()
{
  // A descendant stops playback in its own destructor, while its slots
  // still exist; this part only waits for what may still refer to it.
  MarkDestroyed();
  CheckTryOpen();
  // A hand-over queued for the GUI thread refers to this player; one that
  // runs on this stack (freed from OnFileOpen) touches it no more.
  const int here = IsMainThread() ? FHandOversRunning.load() : 0;
  if (IsMainThread())
    WaitServing([this, here] { return FPendingHandOvers.load() <= here; });
  else
    for (int n; (n = FPendingHandOvers.load()) > here;) FPendingHandOvers.wait(n);
  // Likewise a fail thread whose report runs on this stack.
  const int reports = TStackMark::Count(GFailReportsHere, this);
  WaitServing([this, reports] { return FHelperThreads->Load() <= reports; });
  RemoveFromList();
  bool last_player;
  {
    std::lock_guard<TCriticalSection> guard(PlayerListLock());
    last_player = PlayerList().Count() == 0;
  }
  // SDL must not shut down under the thread that pumps its events.
  if (last_player) StopSDLEventThread();
  ClearEvents();
  delete FDecoder;
  delete FRGBConverter;
  delete FHookConverter;
  StopEventThread();
  FreeRetiredEventThreads(true);
  {
    std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
    FPlayEvent.Event.reset();
  }
  FPlayEvent.Lock.reset();
  DeallocateHWnd(FMsgHWND);
  // Freed inside OnAudioHook: its device cannot close before this returns.
  if (GFreedDeviceHere && FreedOnThisThread(this)) {
    TAudioDevice::ReleaseLater(this, GFreedDeviceHere);
  } else {
    TAudioDevice::WaitForCloses();
    if (SDLLoader()) SDLLoader()->Quit(this);
  }
  if (av_freep) {
    uninit_player_opts(FOptions, FOptionDef);
    av_freep(&Faudio_codec_name);
    av_freep(&Fvideo_codec_name);
    av_freep(&Fsubtitle_codec_name);
  }
}

void TQxBasePlayer::ResetOpenSettings()
{
  Faudio_disable = Fvideo_disable = Fsubtitle_disable = Fdisplay_disable = 0;
  for (char*& s : Fwanted_stream_spec) av_freep(&s);
  Ffile_iformat = nullptr;
  Fis_custom_format = 0;
  Ffast = Fgenpts = Flowres = 0;
  Fdecoder_reorder_pts = -1;
  Finfinite_buffer = -1;
  av_freep(&Faudio_codec_name);
  av_freep(&Fsubtitle_codec_name);
  av_freep(&Fvideo_codec_name);
  Fautorotate = 1;
  Ffind_stream_info = 1;
  Ffilter_nbthreads = 0;
  av_freep(&Fvideo_background);
  FOpenPaused = 0;
  FConvertColorSpace = 0;
  Fmax_frame_duration = 0.0;
  Fmemory_access = 0;
}

// ---- Libraries and SDL ---------------------------------------------------------------------------

bool TQxBasePlayer::AVLibLoaded() const { return QxLoader && QxLoader->Loaded(CPlayerLibraries); }

bool TQxBasePlayer::LoadAVLib(const TPathFileName& APath)
{
  if (FComponentState.Contains(TComponentStateItem::csDesigning)) return true;
  WarnMissingLibraryFolder(this, APath);
  if (AVLibLoaded()) return true;
  MEDIORA_ASSERT(QxLoader != nullptr);
  QxLoader->SetLibraryPath(APath);
  if (!QxLoader->Load(CPlayerLibraries)) {
    DoErrLog(QxLoader->LastErrMsg());
    return false;
  }
  if (!QxLoader->Load(libSoundTouch)) LogLine(this, llWarning, QxLoader->LastErrMsg());
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i)
    LogLine(this, llInfo, Format("Available audio driver [index %d]: %s", {i, SDL_GetAudioDriver(i)}));
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i)
    LogLine(this, llInfo, Format("Available video driver [index %d]: %s", {i, SDL_GetVideoDriver(i)}));
  for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
    SDL_RendererInfo info{};
    if (SDL_GetRenderDriverInfo(i, &info) == 0)
      LogLine(this, llInfo, Format("Available render driver [index %d]: %s", {i, info.name}));
  }
  return true;
}

void TQxBasePlayer::UnloadAVLib()
{
  if (!QxLoader) return;
  QxLoader->Unload(CPlayerLibraries);
  QxLoader->Unload(libSoundTouch);
}

bool TQxBasePlayer::SDLWasInit()
{
  if (!QxLoader || !QxLoader->Loaded(SDL2)) {
    DoErrLog("SDL2 not loaded.");
    return false;
  }
  return SDLLoader()->WasInit(this);
}

bool TQxBasePlayer::InitSDL()
{
  if (SDLWasInit()) return true;
  if (!QxLoader || !QxLoader->Loaded(SDL2)) return false;
  TSDLLoader* loader = SDLLoader();
  // Closing one player's own window must not quit every player.
  if (SDL_SetHint) SDL_SetHint("SDL_QUIT_ON_LAST_WINDOW_CLOSE", "0");
  if (!loader->Init(this, FAudioDriver, FVideoDriver, true)) {
    DoErrLog(loader->LastErrMsg());
    return false;
  }
  LogLine(this, llInfo, "Current video driver: " + loader->CurrentVideoDriver());
  LogLine(this, llInfo, "Current audio driver: " + loader->CurrentAudioDriver());
  loader->Lock();
  const TStringList& devices = loader->AudioDevices();
  for (int i = 0; i < devices.Count(); ++i)
    LogLine(this, llInfo, Format("Available audio device [index %d]: %s", {i, devices.Strings(i)}));
  loader->Unlock();
  return true;
}

void TQxBasePlayer::QuitSDL()
{
  // Nothing may pump SDL's events or close a device while it shuts down;
  // the next opened input starts the event thread again.
  StopSDLEventThread();
  TAudioDevice::WaitForCloses();
  if (SDLLoader()) SDLLoader()->QuitAll();
}

std::string TQxBasePlayer::AudioDriver() const
{
  std::string current = SDLLoader() && SDL_GetCurrentAudioDriver ? SDLLoader()->CurrentAudioDriver() : "";
  return current.empty() ? FAudioDriver : current;
}

std::string TQxBasePlayer::VideoDriver() const
{
  std::string current = SDLLoader() && SDL_GetCurrentVideoDriver ? SDLLoader()->CurrentVideoDriver() : "";
  return current.empty() ? FVideoDriver : current;
}

const TStringList& TQxBasePlayer::AudioDrivers() const { return SDLLoader()->AudioDrivers(); }
const TStringList& TQxBasePlayer::VideoDrivers() const { return SDLLoader()->VideoDrivers(); }
const TStringList& TQxBasePlayer::AudioDevices() const { return SDLLoader()->AudioDevices(); }

// ---- Opening --------------------------------------------------------------------------------------------

void TQxBasePlayer::CheckTryOpen()
{
  // Inside OnFileOpen the pending open is the one being handed over on this
  // very stack: it cannot finish before the handler returns.
  if (InOpenHandler() || MarkedHere(GHandOverWaitsHere, this)) return;
  // Being destroyed: the pending open's hand-over gives up and the open
  // never ends by itself; the destructor cancels it instead.
  if (!*FAlive) return;
  TSyncOff off;
  // Counted as a waiting control: the pending open's start gives way to it.
  FControlsWaiting += 1;
  const TFreedWatch watch(Alive());
  WaitServing([this] { return GAppTerminated.load() || !FTryOpen.load(); }, 1000);
  if (!watch.Freed()) FControlsWaiting -= 1;
}

void TQxBasePlayer::ReportOpenFailed()
{
  if (FTriggerEventInMainThread && !IsMainThread())
    MySynchronize([this] { DoOpenFailed(); });
  else
    DoOpenFailed();
}

bool TQxBasePlayer::ControlQueues() const
{
  return (InHandler() || FRenderEventRunning.load()) && !OnOwnThread();
}

bool TQxBasePlayer::RunControl(const std::function<void(TVideoState*)>& AControl)
{
  if (ControlQueues()) {
    // The holder of the data lock (the play thread starting up or
    // refreshing) may take a while: the control waits in line for the play
    // thread's next pass instead of holding the handler.
    if (LockData(0) != TWaitResult::wrSignaled) {
      if (TVideoState* is = FVideoState.load()) {
        std::lock_guard<TCriticalSection> guard(FPendingLock);
        FPendingControls.push_back({is->OpenSerial, AControl});
        FPendingCount = static_cast<int>(FPendingControls.size());
      }
      return false;
    }
    struct TUnlock {
      TQxBasePlayer* P;
      ~TUnlock() { P->UnlockData(); }
    } unlock{this};
    if (TVideoState* is = FVideoState.load()) RunPendingControls(is);
    if (TVideoState* is = FVideoState.load()) AControl(is);
    return true;
  }
  TControlLock g(this);
  if (g.is) AControl(g.is);
  return true;
}

bool TQxBasePlayer::Open(const TPathFileName& AFileName, HWND AScreenHandle, const std::string& AOptions)
{
  return _TryOpen(AFileName, AScreenHandle, true, AOptions);
}

void TQxBasePlayer::TryOpen(const TPathFileName& AFileName, HWND AScreenHandle, const std::string& AOptions)
{
  _TryOpen(AFileName, AScreenHandle, false, AOptions);
}

bool TQxBasePlayer::CloseForOpen()
{
  const TFreedWatch watch(Alive());
  FClosingForOpen = true;
  struct TClosingOff {
    TQxBasePlayer* P;
    const TFreedWatch& Watch;
    ~TClosingOff()
    {
      if (!Watch.Freed()) P->FClosingForOpen = false;
    }
  } closing{this, watch};
  {
    FLoading = true;
    struct TLoadingOff {
      TQxBasePlayer* P;
      const TFreedWatch& Watch;
      ~TLoadingOff()
      {
        if (!Watch.Freed()) P->FLoading = false;
      }
    } off{this, watch};
    Stop(true);
  }
  // Freed by a handler of the old input's stop (OnState(psStop)).
  if (watch.Freed()) return false;
  FDisplayRect = TRect{};
  StopEventThread();
  ClearEvents();
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  // Work that the stopped input's threads queued for the GUI thread runs
  // before the new open starts.
  ServeGUI();
  return !watch.Freed();
}

bool TQxBasePlayer::_TryOpen(const TPathFileName& AFileName, HWND AScreenHandle, bool AWait,
                             const std::string& AOptions)
{
  // An open waits for these threads to end.
  if (OnOwnThread())
    throw Exception(Format("Cannot %s on a thread of the player (hooks, OnVideoRender): call it on the GUI thread.",
                           {AWait ? "Open" : "TryOpen"}));
  // Asked for by a handler that the closing of the input before it raised
  // (OnState(psStop) of a playlist): the open under way wins.
  if (FClosingForOpen.load()) {
    DoErrLog(Format("Cannot open %s: another open of this player is under way.", {AFileName}));
    return false;
  }
  const auto alive = Alive();
  CheckTryOpen();
  // Freed by a handler served while the open before this one ended.
  if (!*alive) return false;
  if (FTryOpen && !InOpenHandler() && !MarkedHere(GHandOverWaitsHere, this)) {
    DoErrLog("Current trying open is not completed.");
    return false;
  }
  if (!QxLoader || !QxLoader->Loaded(CDecoderLibraries)) {
    DoErrLog("FFmpeg libraries not loaded.");
    return false;
  }
  if (!QxLoader->Loaded(SDL2)) {
    DoErrLog("SDL2 not loaded.");
    return false;
  }
  if (!InitSDL()) {
    DoOpenFailed();
    return false;
  }
  ResetOpenSettings();
  if (!ParseOptions(AOptions)) {
    DoOpenFailed();
    return false;
  }
  if (Faudio_disable && (Fvideo_disable || Fdisplay_disable)) {
    DoErrLog("Cannot disable audio and video/display at the same time.");
    DoOpenFailed();
    return false;
  }
  // Freed by a handler that the closing of the old input raised: no open.
  if (!CloseForOpen()) return false;
  FEventQueue->Reset();
  if (IsMainThread()) InitMultiThread();
  FTryOpen = true;
  const uint64_t serial = FOpenSerial.load() + 1;
  try {
    SetScreenHandle(AScreenHandle);
    FOpenFailureToReport = false;
    if (!stream_open(AFileName, Ffile_iformat, FOpenPaused != 0, AWait)) {
      // Freed by a handler of this open.
      if (!*alive) return false;
      // A handler of this open (OnBeforeFindStreamInfo) opened another
      // input in its place: that one is left alone.
      if (FOpenSerial.load() > serial) return false;
      do_exit();
      EndTryOpen();
      if (std::exchange(FOpenFailureToReport, false)) ReportOpenFailed();
      return false;
    }
    Finput_filename = AFileName;
    if (AWait) {
      TVideoState* is = FVideoState.load();
      HandOver(is ? is->OpenSerial : FOpenSerial.load());
    }
    return true;
  } catch (...) {
    if (*alive) EndTryOpen();
    throw;
  }
}

// ---- Stopping -------------------------------------------------------------------------------------------

void TQxBasePlayer::Stop(bool AWaitForStop)
{
  // Every wait below serves the caller, and a handler served there (the
  // psStop of this very stop, a position) may free the player.
  const TFreedWatch watch(Alive());
  // A control may run later on the play thread: what it reports lives on.
  auto open = std::make_shared<std::atomic<bool>>(false);
  RunControl([this, open](TVideoState* is) {
    *open = true;
    if (is->paused) stream_toggle_pause(is);
    is->step = 0;
    PushQuitEvent(is);
  });
  if (watch.Freed()) return;
  // Queued for the play thread: the input is open.
  if (!*open && !FVideoState.load()) {
    FLastRead = 0;
    CancelPendingOpen(AWaitForStop);
    // The input is closed, but its play thread may still be on its way out
    // with its last state to push: an open after this stop must not get it.
    if (AWaitForStop && !OnOwnThread()) {
      TSyncOff off;
      WaitForPlayThreadEnd();
      if (watch.Freed()) return;
      if (!InOpenHandler() && !MarkedHere(GHandOverWaitsHere, this)) CloseLeftInput(false);
      if (watch.Freed()) return;
      WaitForStopDelivered();
    }
    return;
  }
  // The player's own threads only ask: the stop waits for them.
  if (!AWaitForStop || OnOwnThread()) return;
  TSyncOff off;
  WaitForHandOver();
  if (watch.Freed()) return;
  WaitForStop();
  if (watch.Freed()) return;
  // Called from OnFileOpen: the input has no play thread yet to close it.
  if (FHandOverThread.load() == GetCurrentThreadId() && FVideoState.load() &&
      LockData(INFINITE) == TWaitResult::wrSignaled) {
    do_exit();
    UnlockData();
  }
  WaitForStopDelivered();
}

void TQxBasePlayer::WaitForHandOver()
{
  // The play thread that the hand-over starts is the one to wait for; until
  // it has started, the stop event still tells of the input before. Not on
  // the hand-over's own stack (a stop from OnFileOpen), nor for longer than
  // the hand-over may wait for a thread this caller holds up.
  if (InOpenHandler() || MarkedHere(GHandOverWaitsHere, this) || FHandOverThread.load() == GetCurrentThreadId())
    return;
  const int here = IsMainThread() ? FHandOversRunning.load() : 0;
  WaitServing(
      [this, here] {
        return GAppTerminated.load() || (FOpensHandingOver.load() == 0 && FPendingHandOvers.load() <= here);
      },
      2000);
}

void TQxBasePlayer::WaitForStop()
{
  const TFreedWatch watch(Alive());
  int count = 1;
  while (!GAppTerminated.load()) {
    if (!FStopEvent || FStopEvent->WaitFor(10) == TWaitResult::wrSignaled) break;
    ServeCaller();
    if (watch.Freed()) return;
    if (!FVideoState.load()) break;
    TWaitResult r = LockData(10);
    if (r == TWaitResult::wrTimeout) {
      if (FVideoState.load()) continue;
      break;
    }
    if (r != TWaitResult::wrSignaled) break;
    ++count;
    TVideoState* is = FVideoState.load();
    if (is && (count <= 10 || !is->Reading) && count <= 20) {
      PushQuitEvent(is);
      UnlockData();
      continue;
    }
    // The play thread does not come to its quit event (a read that blocks,
    // a handler that hangs): close the input from here.
    do_exit();
    UnlockData();
    break;
  }
  if (GAppTerminated.load()) {
    if (LockData(INFINITE) == TWaitResult::wrSignaled) {
      do_exit();
      UnlockData();
    }
  }
  WaitForPlayThreadEnd();
}

void TQxBasePlayer::WaitForPlayThreadEnd()
{
  if (!FStopEvent) return;
  WaitServing([this] { return GAppTerminated.load() || FStopEvent->WaitFor(0) == TWaitResult::wrSignaled; });
}

void TQxBasePlayer::WaitForHelpers()
{
  WaitServing([this] { return FHelperThreads->Load() == 0; });
}

// ---- Repeat ----------------------------------------------------------------------------------------------

void TQxBasePlayer::DoRepeat()
{
  auto rewind = [this] {
    if (Fstart_time.load() == AV_NOPTS_VALUE)
      Seek(int64_t{0}, TSeekFlags{TSeekFlag::sfBackward}, false);
    else
      Seek(Fstart_time.load(), TSeekFlags{}, false);
  };
  switch (FRepeatType.load()) {
    case TRepeatType::rtNone: break;
    case TRepeatType::rtStop: Stop(false); break;
    case TRepeatType::rtLoop: rewind(); break;
    case TRepeatType::rtPause: Pause(); break;
    case TRepeatType::rtRewind:
      Pause();
      rewind();
      break;
    case TRepeatType::rtEnd: DoState(TPlayState::psEnd); break;
  }
}

// ---- Playback control -------------------------------------------------------------------------------------

void TQxBasePlayer::WaitBeforeToggle()
{
  // The waits of stream_toggle_pause, done before the data lock is taken so
  // that the play thread keeps consuming pictures meanwhile; afterwards the
  // events are set and its own waits pass at once. The player's own threads
  // do not wait: the seek or picture waited for may be theirs to make; nor
  // does OnFileOpen, before whose end no picture is shown.
  if (OnOwnThread() || InOpenHandler()) return;
  if (FSeekEvent->WaitFor(250) != TWaitResult::wrSignaled) SignalEvent(*FSeekEvent);
  bool pausing_video;
  if (ControlQueues()) {
    // The control itself waits in line for a busy lock: so does this.
    if (LockData(0) != TWaitResult::wrSignaled) return;
    TVideoState* is = FVideoState.load();
    pausing_video = is && !is->paused && is->video_stream >= 0;
    UnlockData();
  } else {
    TControlLock g(this);
    pausing_video = g.is && !g.is->paused && g.is->video_stream >= 0;
  }
  if (pausing_video && FPictEvent->WaitFor(250) != TWaitResult::wrSignaled) SignalEvent(*FPictEvent);
}

void TQxBasePlayer::Pause()
{
  WaitBeforeToggle();
  RunControl([this](TVideoState* is) {
    if (is->paused) return;
    stream_toggle_pause(is);
    is->step = 0;
    DoState(TPlayState::psPause);
  });
}

void TQxBasePlayer::Resume()
{
  WaitBeforeToggle();
  RunControl([this](TVideoState* is) {
    if (!is->paused) return;
    stream_toggle_pause(is);
    is->step = 0;
    DoState(TPlayState::psResume);
  });
}

void TQxBasePlayer::TogglePause()
{
  WaitBeforeToggle();
  RunControl([this](TVideoState* is) {
    stream_toggle_pause(is);
    is->step = 0;
    DoState(is->paused ? TPlayState::psPause : TPlayState::psResume);
  });
}

void TQxBasePlayer::StepToNextFrame()
{
  WaitBeforeToggle();
  RunControl([this](TVideoState* is) {
    is->open_paused = 0;
    is->seek_paused = 0;
    if (is->paused) stream_toggle_pause(is);
    if (is->step.exchange(1) == 0) DoState(TPlayState::psStep);
  });
}

void TQxBasePlayer::ToggleAudioDisplay()
{
  switch (FShowMode.load()) {
    case TShowMode::smVideo: SetShowMode(TShowMode::smWaves); break;
    case TShowMode::smWaves: SetShowMode(TShowMode::smRDFT); break;
    case TShowMode::smRDFT: SetShowMode(TShowMode::smNone); break;
    default: SetShowMode(TShowMode::smVideo); break;
  }
}

void TQxBasePlayer::FlushQueue()
{
  RunControl([](TVideoState* is) {
    is->flush_req = 1;
    if (is->continue_read_thread) SDL_CondSignal(is->continue_read_thread);
  });
}

namespace {
// What a seek control found when it ran.
struct TSeekPosted {
  bool Posted = false;
  bool Video = false;
};
} // namespace

void TQxBasePlayer::Seek(int64_t APTS, TSeekFlags ASeekFlags, bool AWaitForSeekEnd)
{
  if (APTS == AV_NOPTS_VALUE) return;
  auto r = std::make_shared<TSeekPosted>();
  const bool now = RunControl([this, APTS, ASeekFlags, r](TVideoState* is) {
    int64_t target = APTS;
    if (!ASeekFlags.Contains(TSeekFlag::sfByte) && is->ic->start_time != AV_NOPTS_VALUE) target += is->ic->start_time;
    r->Posted = stream_seek(is, MakeSeekFlags(ASeekFlags), 0, target);
    r->Video = is->video_stream >= 0;
  });
  if (now && r->Posted && AWaitForSeekEnd) WaitForSeekIfDue(r->Video);
}

void TQxBasePlayer::Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd)
{
  auto r = std::make_shared<TSeekPosted>();
  const bool now = RunControl([this, ADelta, ASeekFlags, r](TVideoState* is) {
    int64_t rel, target;
    if (ASeekFlags.Contains(TSeekFlag::sfByte)) {
      int64_t pos = -1;
      if (is->video_stream >= 0) pos = frame_queue_shown_pos(&is->pictq);
      if (pos < 0 && is->audio_stream >= 0) pos = frame_queue_shown_pos(&is->sampq);
      if (pos < 0 && is->ic->pb) pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
      double incr = is->ic->bit_rate ? ADelta * is->ic->bit_rate / 8.0 : ADelta * 180000.0;
      rel = RoundToInt64(incr);
      target = RoundToInt64(pos + incr);
    } else {
      double pos = NAN;
      if (is->video_stream >= 0) pos = get_clock(&is->vidclk);
      if (std::isnan(pos)) pos = get_master_sync_type(is) == AV_SYNC_AUDIO_MASTER ? get_clock(&is->audclk)
                                                                                  : get_clock(&is->extclk);
      if (std::isnan(pos)) pos = static_cast<double>(is->seek_pos / AV_TIME_BASE);
      rel = RoundToInt64(ADelta * AV_TIME_BASE);
      target = RoundToInt64((pos + ADelta) * AV_TIME_BASE);
    }
    r->Posted = stream_seek(is, MakeSeekFlags(ASeekFlags), rel, target);
    r->Video = is->video_stream >= 0;
  });
  if (now && r->Posted && AWaitForSeekEnd) WaitForSeekIfDue(r->Video);
}

void TQxBasePlayer::WaitForSeekIfDue(bool AVideo)
{
  // The player's own threads may be the ones to carry the seek out; inside
  // OnFileOpen no picture is shown before the handler returns.
  if (OnOwnThread() || InOpenHandler()) return;
  WaitForSeek(AVideo);
}

void TQxBasePlayer::WaitForSeek(bool AVideo)
{
  // The read thread carries the seek out and the play thread shows its
  // picture: an input that has lost them (an open given up after a stop that
  // did not wait) is not waited for, but closed.
  auto no_read_thread = [this] { return FReadThreads->Load() == 0; };
  auto no_play_thread = [this] { return FStopEvent->WaitFor(0) == TWaitResult::wrSignaled; };
  auto set = [](TEvent& AEvent, const std::function<bool()>& AGone) {
    return [&AEvent, AGone] {
      return GAppTerminated.load() || AEvent.WaitFor(0) == TWaitResult::wrSignaled || AGone();
    };
  };
  const TFreedWatch watch(Alive());
  WaitServing(set(*FSeekEvent, no_read_thread), INFINITE, true);
  if (AVideo && !watch.Freed()) WaitServing(set(*FPictEvent, no_play_thread), INFINITE, true);
  // Closed only once its read thread has gone: an input still opening
  // (no play thread yet) is left to its open.
  if (watch.Freed() || !FVideoState.load() || InHandler()) return;
  if (no_read_thread()) CloseLeftInput(false);
}

// ---- Filter commands --------------------------------------------------------------------------------------

bool TQxBasePlayer::SendFilterCommand(AVFilterGraph* AGraph, const std::string& ATarget, const std::string& ACmd,
                                      const std::string& AArg, int AFlags)
{
  TCLocaleScope c;
  LogLine(this, llVerbose,
          Format("Sending filter command target:%s cmd:%s arg:%s flags:%d", {ATarget, ACmd, AArg, AFlags}));
  char response[4096] = {0};
  int ret = avfilter_graph_send_command(AGraph, ATarget.c_str(), ACmd.c_str(), AArg.empty() ? nullptr : AArg.c_str(),
                                        response, sizeof response, AFlags);
  if (ret < 0 || response[0])
    LogLine(this, llInfo, Format("Command reply: ret:%d response:%s", {ret, static_cast<const char*>(response)}));
  if (ret < 0) {
    DoErrLog(print_error("avfilter_graph_send_command() failed", ret));
    return false;
  }
  return true;
}

bool TQxBasePlayer::QueueFilterCommand(AVFilterGraph* AGraph, const std::string& ATarget, const std::string& ACmd,
                                       const std::string& AArg, int AFlags, double APTS)
{
  TCLocaleScope c;
  LogLine(this, llVerbose, Format("Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                                  {ATarget, ACmd, AArg, APTS, AFlags}));
  int ret = avfilter_graph_queue_command(AGraph, ATarget.c_str(), ACmd.c_str(),
                                         AArg.empty() ? nullptr : AArg.c_str(), AFlags, APTS);
  if (ret < 0) {
    DoErrLog(print_error("avfilter_graph_queue_command() failed", ret));
    return false;
  }
  return true;
}

bool TQxBasePlayer::FilterCommand(bool AVideo, const std::function<bool(AVFilterGraph*)>& ACommand)
{
  TControlLock g(this);
  // The decoder threads filter under the graph lock; a command never meets
  // a graph that is being used or rebuilt.
  std::lock_guard<TCriticalSection> guard(FGraphLock);
  AVFilterGraph* graph = nullptr;
  if (g.is) graph = AVideo ? g.is->vgraph.load() : g.is->agraph;
  if (!graph) {
    DoErrLog("filter is not available");
    return false;
  }
  return ACommand(graph);
}

bool TQxBasePlayer::SendVideoFilterCommand(const std::string& ATarget, const std::string& ACmd,
                                           const std::string& AArg, int AFlags)
{
  return FilterCommand(true, [&](AVFilterGraph* g) { return SendFilterCommand(g, ATarget, ACmd, AArg, AFlags); });
}

bool TQxBasePlayer::SendAudioFilterCommand(const std::string& ATarget, const std::string& ACmd,
                                           const std::string& AArg, int AFlags)
{
  return FilterCommand(false, [&](AVFilterGraph* g) { return SendFilterCommand(g, ATarget, ACmd, AArg, AFlags); });
}

bool TQxBasePlayer::QueueVideoFilterCommand(const std::string& ATarget, const std::string& ACmd,
                                            const std::string& AArg, int AFlags, double APTS)
{
  return FilterCommand(true,
                       [&](AVFilterGraph* g) { return QueueFilterCommand(g, ATarget, ACmd, AArg, AFlags, APTS); });
}

bool TQxBasePlayer::QueueAudioFilterCommand(const std::string& ATarget, const std::string& ACmd,
                                            const std::string& AArg, int AFlags, double APTS)
{
  return FilterCommand(false,
                       [&](AVFilterGraph* g) { return QueueFilterCommand(g, ATarget, ACmd, AArg, AFlags, APTS); });
}

// ---- Snapshots ----------------------------------------------------------------------------------------------

TBitmap* TQxBasePlayer::CurrentFrame()
{
  int64_t pts = AV_NOPTS_VALUE;
  return CurrentFrame(pts);
}

TBitmap* TQxBasePlayer::CurrentFrame(int64_t& APTS)
{
  TBitmap* bitmap = nullptr;
  if (!CurrentFrame(bitmap, APTS)) FRGBConverter->Bitmap()->SetSize(0, 0);
  return FRGBConverter->Bitmap();
}

bool TQxBasePlayer::CurrentFrame(TBitmap*& ABitmap)
{
  int64_t pts = AV_NOPTS_VALUE;
  return CurrentFrame(ABitmap, pts);
}

AVFrame* TQxBasePlayer::CurrentAVFrame()
{
  TControlLock g(this);
  if (!g.is) return nullptr;
  TQxFrame* vp = g.is->pictq.current.load();
  if (!vp) return nullptr;
  std::lock_guard<TCriticalSection> guard(vp->lock);
  if (!vp->uploaded || !vp->frame) return nullptr;
  return av_frame_clone(vp->frame);
}

// ---- Properties ---------------------------------------------------------------------------------------------

void TQxBasePlayer::SetAudioVolume(QxBaseComponent::TAudioVolume Value) { FAudioVolume = std::clamp(Value, 0, 128); }

void TQxBasePlayer::SetAudioPitch(float Value)
{
  FAudioPitch = Value;
  TControlLock g(this);
  if (g.is) g.is->audio_pitch = Value;
}

void TQxBasePlayer::SetPlaybackSpeed(double Value)
{
  FPlaybackSpeed = Value;
  TControlLock g(this);
  if (!g.is) return;
  // Each clock goes on from its current value at the new speed; a bare
  // speed change would move it by the time since its last setting.
  set_clock_speed(&g.is->extclk, Value);
  set_clock_speed(&g.is->vidclk, Value);
  set_clock_speed(&g.is->audclk, Value);
}

void TQxBasePlayer::SetSyncType(Tav_sync_type Value)
{
  Fav_sync_type = Value;
  TControlLock g(this);
  if (!g.is) return;
  g.is->av_sync_type = static_cast<_Tav_sync_type>(Value);
  g.is->av_sync_type_ok = 0;
}

void TQxBasePlayer::SetStartTime(int64_t Value)
{
  int64_t old = Fstart_time.exchange(Value);
  if (old != Value && Value != AV_NOPTS_VALUE) Seek(Value, TSeekFlags{}, false);
}

void TQxBasePlayer::SetStepToKeyFrame(bool Value)
{
  FStepToKeyFrame = Value;
  TControlLock g(this);
  if (g.is) g.is->step_to_key_frame = Value ? 1 : 0;
}

void TQxBasePlayer::SetVerticalFlip(bool Value)
{
  if (FVerticalFlip.exchange(Value) != Value) FReconfigureVideoFilters = true;
}

void TQxBasePlayer::SetVideoFilters(const std::string& Value)
{
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  Fvfilters = Value;
}

void TQxBasePlayer::SetAudioFilters(const std::string& Value)
{
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  Fafilters = Value;
}

namespace {
uint32_t PackColor(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (uint32_t{b} << 16); }
} // namespace

uint32_t TQxBasePlayer::BackColor() const { return PackColor(FBackColorR, FBackColorG, FBackColorB); }
uint32_t TQxBasePlayer::LineColor() const { return PackColor(FLineColorR, FLineColorG, FLineColorB); }
uint32_t TQxBasePlayer::WaveColor() const { return PackColor(FWaveColorR, FWaveColorG, FWaveColorB); }

void TQxBasePlayer::SetBackColor(uint32_t Value)
{
  FBackColorR = Value & 0xFF;
  FBackColorG = (Value >> 8) & 0xFF;
  FBackColorB = (Value >> 16) & 0xFF;
  TControlLock g(this);
  if (g.is) g.is->force_refresh = 1;
}

void TQxBasePlayer::SetLineColor(uint32_t Value)
{
  FLineColorR = Value & 0xFF;
  FLineColorG = (Value >> 8) & 0xFF;
  FLineColorB = (Value >> 16) & 0xFF;
}

void TQxBasePlayer::SetWaveColor(uint32_t Value)
{
  FWaveColorR = Value & 0xFF;
  FWaveColorG = (Value >> 8) & 0xFF;
  FWaveColorB = (Value >> 16) & 0xFF;
}

void TQxBasePlayer::SetVideoHookBitsPixel(int Value)
{
  FRGBConverter->SetBitsPixel(Value);
  FHookConverter->SetBitsPixel(Value);
}

bool TQxBasePlayer::Paused()
{
  TControlLock g(this);
  return !g.is || g.is->paused;
}

int TQxBasePlayer::AudioStreamIndex()
{
  TControlLock g(this);
  return g.is ? g.is->audio_stream.load() : -1;
}

int TQxBasePlayer::VideoStreamIndex()
{
  TControlLock g(this);
  return g.is ? g.is->video_stream.load() : -1;
}

int TQxBasePlayer::SubtitleStreamIndex()
{
  TControlLock g(this);
  return g.is ? g.is->subtitle_stream.load() : -1;
}

void TQxBasePlayer::SetVideoStreamIndex(int Value)
{
  TControlLock g(this);
  if (!g.is || Value == g.is->video_stream) return;
  // Closing a stream waits for its decoder thread, which may be waiting for
  // the GUI thread (the video hook's bitmap): run such work on its own
  // thread meanwhile.
  TSyncOff off;
  stream_change_channel(g.is, AVMEDIA_TYPE_VIDEO, Value);
}

void TQxBasePlayer::SetSubtitleStreamIndex(int Value)
{
  TControlLock g(this);
  if (!g.is || Value == g.is->subtitle_stream) return;
  TSyncOff off;
  stream_change_channel(g.is, AVMEDIA_TYPE_SUBTITLE, Value);
}

int TQxBasePlayer::QueueSize()
{
  TControlLock g(this);
  return g.is ? g.is->audioq.size + g.is->videoq.size : -1;
}

int TQxBasePlayer::AudioQueueSize()
{
  TControlLock g(this);
  return g.is ? g.is->audioq.size.load() : -1;
}

int TQxBasePlayer::VideoQueueSize()
{
  TControlLock g(this);
  return g.is ? g.is->videoq.size.load() : -1;
}

int TQxBasePlayer::SubtitleQueueuSize()
{
  TControlLock g(this);
  return g.is ? g.is->subtitleq.size.load() : -1;
}

int TQxBasePlayer::FrameDropsEarly()
{
  TControlLock g(this);
  return g.is ? g.is->frame_drops_early.load() : 0;
}

int TQxBasePlayer::FrameDropsLate()
{
  TControlLock g(this);
  return g.is ? g.is->frame_drops_late.load() : 0;
}

// ---- One-shot threads ------------------------------------------------------------------------------------------

// Switches a stream off the caller's thread; the caller waits for it.
class TChannelThread : public TThread {
public:
  TChannelThread(TQxBasePlayer* AOwner, TVideoState* is, AVMediaType AType, int AIndex)
      : FOwner(AOwner), FStateRec(is), FType(AType), FIndex(AIndex)
  {
    SetName("player channel");
  }
  bool Result = false;
  std::atomic<bool> Ended{false};

protected:
  void Execute() override
  {
    GStateThreadOf = FStateRec;
    try {
      Result = FOwner->stream_change_channel(FStateRec, FType, FIndex);
    } catch (const std::exception& e) {
      FOwner->DoErrLog(e.what());
    }
    EndSDLThread();
    Ended = true;
    FOwner->WakeWaits();
  }

private:
  TQxBasePlayer* FOwner;
  TVideoState* FStateRec;
  AVMediaType FType;
  int FIndex;
};

void TQxBasePlayer::SetAudioStreamIndex(int Value)
{
  TControlLock g(this);
  if (!g.is || Value == g.is->audio_stream) return;
  TSyncOff off;
  TChannelThread t(this, g.is, AVMEDIA_TYPE_AUDIO, Value);
  t.Start();
  WaitServing([&t] { return t.Ended.load(); });
  t.WaitFor();
}

// ---- Unit start and end ---------------------------------------------------------------------------------------------

void TQxBasePlayer::WakeEventThreads()
{
  if (!GPlayerListLock) return;
  std::lock_guard<TCriticalSection> guard(PlayerListLock());
  for (int i = 0; i < PlayerList().Count(); ++i) {
    auto* player = static_cast<TQxBasePlayer*>(PlayerList().Items(i));
    if (player->FPlayEvent.Event) player->FPlayEvent.Event->SetEvent();
  }
}

void QxBasePlay_Initialize()
{
  GPlayerList = new TList();
  GPlayerListLock = new TCriticalSection();
  GOrphanEventThreads = new std::vector<TQxEventThread*>();
  GOrphanLock = new TCriticalSection();
  // After the runtime's own procedure, which sets the end's flag.
  AddTerminateProc([] {
    TQxBasePlayer::WakeEventThreads();
    return true;
  });
}

void QxBasePlay_Finalize()
{
  UninitMultiThread();
  TQxBasePlayer::StopSDLEventThread();
  TQxBasePlayer::ReapOrphanEventThreads(true);
  delete GOrphanEventThreads;
  delete GOrphanLock;
  GOrphanEventThreads = nullptr;
  GOrphanLock = nullptr;
  TAudioDevice::WaitForCloses();
  delete GPlayerList;
  delete GPlayerListLock;
  GPlayerList = nullptr;
  GPlayerListLock = nullptr;
}

} // namespace Mediora
