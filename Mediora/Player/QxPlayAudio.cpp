// The player engine's audio output: the SDL audio device, its callback,
// resampling and SoundTouch's tempo and pitch.
//
// Owns: the audio device (TAudioDevice) from open to close: opening it, its
// gate (the callback's entry and leave, the hand-over to a callback that
// freed the player), pausing, resuming, the deferred close and the count of
// devices still closing, the release thread of a freed player's device; and
// what the callback fills the device from.
// Threads: the thread that opens the audio stream (the read thread or the
// opener), SDL's audio thread (the callback, through the audio gate), the
// play thread (the start once a picture is shown, a deferred close), the
// threads that close a stream, and the release thread.
// Locks: the device's gate lock, passed before the SDL loader's lock is
// taken (opening, starting, pausing and closing the device, reading the
// device list); the sample queue's mutex through the frame queue calls.
#include "Mediora/Player/QxBasePlayPrivate.h"

namespace Mediora {
using namespace Mediora::Bound;

thread_local SDL_AudioDeviceID GFreedDeviceHere = 0;

namespace {

// Audio devices of any player that are paused and still to be closed.
std::atomic<int> GPendingAudioCloses{0};

void AudioCloseDone()
{
  GPendingAudioCloses -= 1;
  GPendingAudioCloses.notify_all();
}

// Closes the audio device of a player freed inside OnAudioHook, once the
// callback that freed it has returned to SDL, and then gives back the
// player's hold on SDL, which must not shut down before. Counted among the
// pending closes from the hand-over on.
class TAudioReleaseThread : public TThread {
public:
  explicit TAudioReleaseThread(SDL_AudioDeviceID ADevice) : FDevice(ADevice)
  {
    FreeOnTerminate = true;
    SetName("player release");
  }

protected:
  void Execute() override
  {
    SDL_CloseAudioDevice(FDevice);
    if (TSDLLoader* loader = SDLLoader()) loader->Quit(this);
    AudioCloseDone();
  }

private:
  SDL_AudioDeviceID FDevice;
};

} // namespace

// ---- Audio output ---------------------------------------------------------------------------------------------------

int TQxBasePlayer::audio_open(TVideoState* is, AVChannelLayout* wanted_channel_layout, int wanted_sample_rate,
                              TAudioParams* audio_hw_params)
{
  static const int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
  static const int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};
  int next_sample_rate_idx = static_cast<int>(std::size(next_sample_rates)) - 1;
  int wanted_nb_channels = wanted_channel_layout->nb_channels;
  if (const char* env = SDL_getenv("SDL_AUDIO_CHANNELS")) {
    wanted_nb_channels = std::atoi(env);
    av_channel_layout_uninit(wanted_channel_layout);
    av_channel_layout_default(wanted_channel_layout, wanted_nb_channels);
  }
  if (wanted_channel_layout->order != AV_CHANNEL_ORDER_NATIVE) {
    av_channel_layout_uninit(wanted_channel_layout);
    av_channel_layout_default(wanted_channel_layout, wanted_nb_channels);
  }
  wanted_nb_channels = wanted_channel_layout->nb_channels;
  SDL_AudioSpec wanted_spec{}, spec{};
  wanted_spec.channels = static_cast<Uint8>(wanted_nb_channels);
  wanted_spec.freq = wanted_sample_rate;
  if (wanted_spec.freq <= 0 || wanted_nb_channels <= 0) {
    LogLine(this, llError, "Invalid sample rate or channel count!");
    return -1;
  }
  while (next_sample_rate_idx && next_sample_rates[next_sample_rate_idx] >= wanted_spec.freq) next_sample_rate_idx--;
  wanted_spec.format = AUDIO_S16SYS;
  wanted_spec.silence = 0;
  wanted_spec.samples = static_cast<Uint16>(
      std::max(SDL_AUDIO_MIN_BUFFER_SIZE, 2 << av_log2(wanted_spec.freq / SDL_AUDIO_MAX_CALLBACKS_PER_SEC)));
  wanted_spec.callback = &TPlayerEntries::audio_callback;
  wanted_spec.userdata = is;
  const std::string device = FSetAudioDevice;
  TSDLLoader* loader = SDLLoader();
  while (!FAudioDevice->Open(device, wanted_spec, spec, FSDLAllowedChangesFlag)) {
    LogLine(this, llWarning,
            Format("SDL_OpenAudio (%d channels, %d Hz): %s", {static_cast<int>(wanted_spec.channels), wanted_spec.freq,
                                                              SDLError()}));
    wanted_spec.channels = static_cast<Uint8>(next_nb_channels[std::min(7, static_cast<int>(wanted_spec.channels))]);
    if (!wanted_spec.channels) {
      wanted_spec.freq = next_sample_rates[next_sample_rate_idx--];
      wanted_spec.channels = static_cast<Uint8>(wanted_nb_channels);
      if (!wanted_spec.freq) {
        LogLine(this, llError, "No more combinations to try, audio open failed");
        return -1;
      }
    }
    av_channel_layout_uninit(wanted_channel_layout);
    av_channel_layout_default(wanted_channel_layout, wanted_spec.channels);
  }
  auto fail = [this](const std::string& AMsg) {
    FAudioDevice->Close();
    LogLine(this, llError, AMsg);
    return -1;
  };
  if (spec.format != AUDIO_S16SYS) return fail(Format("SDL advised audio format %d is not supported!", {spec.format}));
  if (spec.channels != wanted_spec.channels) {
    av_channel_layout_uninit(wanted_channel_layout);
    av_channel_layout_default(wanted_channel_layout, spec.channels);
    if (wanted_channel_layout->order != AV_CHANNEL_ORDER_NATIVE)
      return fail(Format("SDL advised channel count %d is not supported!", {static_cast<int>(spec.channels)}));
  }
  audio_hw_params->fmt = AV_SAMPLE_FMT_S16;
  audio_hw_params->freq = spec.freq;
  av_channel_layout_uninit(&audio_hw_params->ch_layout);
  if (av_channel_layout_copy(&audio_hw_params->ch_layout, wanted_channel_layout) < 0) return fail("");
  int channels = audio_hw_params->ch_layout.nb_channels;
  audio_hw_params->frame_size = av_samples_get_buffer_size(nullptr, channels, 1, audio_hw_params->fmt, 1);
  audio_hw_params->bytes_per_sec =
      av_samples_get_buffer_size(nullptr, channels, audio_hw_params->freq, audio_hw_params->fmt, 1);
  if (audio_hw_params->bytes_per_sec <= 0 || audio_hw_params->frame_size <= 0)
    return fail("av_samples_get_buffer_size failed");
  if (spec.channels != wanted_nb_channels)
    LogLine(this, llInfo, Format("Audio channels changed from %d to %d (SDL advised)",
                                 {wanted_nb_channels, static_cast<int>(spec.channels)}));
  if (spec.freq != wanted_sample_rate)
    LogLine(this, llInfo,
            Format("Audio sample rate changed from %d to %d (SDL advised)", {wanted_sample_rate, spec.freq}));
  if (!device.empty()) {
    FGetAudioDevice = device;
  } else {
    loader->Lock();
    const TStringList& devices = loader->AudioDevices();
    FGetAudioDevice = devices.Count() == 1 ? devices.Strings(0) : std::string();
    loader->Unlock();
  }
  LogLine(this, llInfo,
          Format("Current audio device [SDL audio id %d]: %s",
                 {static_cast<int>(FAudioDevice->ID()),
                  FGetAudioDevice.empty() ? std::string("system default") : FGetAudioDevice}));
  return static_cast<int>(spec.size);
}

void TQxBasePlayer::store_display_samples(TVideoState* is, const int16_t* samples, int size)
{
  int count = size / 2;
  int index = is->sample_array_index;
  for (int i = 0; i < count; ++i) {
    is->sample_array[index].store(samples[i], std::memory_order_relaxed);
    if (++index >= SAMPLE_ARRAY_SIZE) index = 0;
  }
  is->sample_array_index = index;
}

void TQxBasePlayer::audio_device_callback(TVideoState* is, uint8_t* stream, int len)
{
  Faudio_callback_time = av_gettime_relative();
  while (len > 0) {
    if (is->audio_buf_index >= static_cast<int>(is->audio_buf_size)) {
      double audio_time = NAN;
      int audio_size = audio_prepare_frame(is, audio_time);
      is->audio_last_prepare = audio_size;
      if (is->audioq.abort_request) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
      }
      if (audio_size < 0) {
        is->audio_buf = nullptr;
        is->audio_buf_size = SDL_AUDIO_MIN_BUFFER_SIZE / is->audio_tgt.frame_size * is->audio_tgt.frame_size;
      } else {
        DoAudioHook(is->audio_buf, audio_size, audio_time);
        // Freed by the hook: the rest is silence, and nothing of the
        // player is touched any more.
        if (FreedOnThisThread(this)) {
          std::memset(stream, 0, static_cast<size_t>(len));
          return;
        }
        if (is->show_mode != SHOW_MODE_VIDEO)
          store_display_samples(is, reinterpret_cast<const int16_t*>(is->audio_buf), audio_size);
        is->audio_buf_size = static_cast<unsigned>(audio_size);
      }
      is->audio_buf_index = 0;
    }
    int len1 = std::min(len, static_cast<int>(is->audio_buf_size) - is->audio_buf_index);
    const bool mute = FMute;
    const int volume = FAudioVolume;
    if (!mute && is->audio_buf && volume == SDL_MIX_MAXVOLUME) {
      std::memcpy(stream, is->audio_buf + is->audio_buf_index, static_cast<size_t>(len1));
    } else {
      std::memset(stream, 0, static_cast<size_t>(len1));
      if (!mute && is->audio_buf)
        SDL_MixAudioFormat(stream, is->audio_buf + is->audio_buf_index, AUDIO_S16SYS, static_cast<Uint32>(len1),
                           volume);
    }
    len -= len1;
    stream += len1;
    is->audio_buf_index += len1;
  }
  is->audio_write_buf_size = static_cast<int>(is->audio_buf_size) - is->audio_buf_index;
  if (!std::isnan(is->audio_clock.load()) && is->audio_last_prepare != AVERROR_EOF) {
    const double buffered = static_cast<double>(2 * is->audio_hw_buf_size + is->audio_write_buf_size) /
                            is->audio_tgt.bytes_per_sec * is->audio_out_speed;
    set_clock_time(&is->audclk, is->audio_clock - buffered, is->audio_clock_serial, Faudio_callback_time / 1000000.0);
    FollowAudioDevice(is);
  }
}

void TQxBasePlayer::FollowAudioDevice(TVideoState* is)
{
  // At speed 1 the audio follows the external clock (audio_sync_sample_count);
  // at another speed it plays at the tempo, and the device keeps its own
  // pace, which is not the system clock's: the external clock (and the
  // pictures with it) follows the audio instead, within a few milliseconds.
  if (get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0) {
    const double audio = get_clock(&is->audclk);
    const double diff = get_clock(&is->extclk) - audio;
    if (!std::isnan(audio) && (std::isnan(diff) || std::fabs(diff) > AUDIO_FOLLOW_THRESHOLD)) {
      set_clock(&is->extclk, audio, is->audclk.serial);
      return;
    }
  }
  align_clock(&is->extclk, &is->audclk);
}

bool TQxBasePlayer::can_use_soundtouch() const
{
  if (!FUseSoundTouch || !soundtouch_putSamples_i16) return false;
  if (SoundTouchVersion >= 10800) return true;
  TVideoState* is = FVideoState.load();
  const int channels = is ? is->audio_tgt.ch_layout.nb_channels : 2;
  return SoundTouchVersion >= 10000 && (channels == 1 || channels == 2);
}

// The next frame of the sample queue with the current serial; -1 when none
// comes in time, AVERROR_EOF at the end of the input.
int TQxBasePlayer::NextAudioFrame(TVideoState* is, TQxFrame*& af)
{
  do {
    while (frame_queue_nb_remaining(&is->sampq) == 0) {
      if (is->audioq.abort_request) return -1;
      if (is->audioq.eof) return AVERROR_EOF;
      if (av_gettime_relative() - Faudio_callback_time >
          1000000LL * is->audio_hw_buf_size / is->audio_tgt.bytes_per_sec / 2)
        return -1;
      // Inside the device's callback, for half a device buffer at most:
      // the decoder that fills the queue signals nothing to this thread.
      av_usleep(1000);
    }
    if (!(af = frame_queue_peek_readable(&is->sampq))) return is->audioq.abort_request ? -1 : AVERROR_EOF;
    frame_queue_next(&is->sampq);
  } while (af->serial != is->audioq.serial);
  return 0;
}

int TQxBasePlayer::ResampleAudio(TVideoState* is, AVFrame* frame, int wanted_nb_samples)
{
  if (frame->format != is->audio_src.fmt || av_channel_layout_compare(&frame->ch_layout, &is->audio_src.ch_layout) ||
      frame->sample_rate != is->audio_src.freq || (wanted_nb_samples != frame->nb_samples && !is->swr_ctx)) {
    swr_free(&is->swr_ctx);
    int ret = swr_alloc_set_opts2(&is->swr_ctx, &is->audio_tgt.ch_layout, is->audio_tgt.fmt, is->audio_tgt.freq,
                                  &frame->ch_layout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                  nullptr);
    if (ret < 0 || swr_init(is->swr_ctx) < 0) {
      DoErrLog(Format("Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d "
                      "channels!",
                      {frame->sample_rate, av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)),
                       frame->ch_layout.nb_channels, is->audio_tgt.freq, av_get_sample_fmt_name(is->audio_tgt.fmt),
                       is->audio_tgt.ch_layout.nb_channels}),
               false);
      swr_free(&is->swr_ctx);
      return -1;
    }
    av_channel_layout_uninit(&is->audio_src.ch_layout);
    if (av_channel_layout_copy(&is->audio_src.ch_layout, &frame->ch_layout) < 0) return -1;
    is->audio_src.freq = frame->sample_rate;
    is->audio_src.fmt = static_cast<AVSampleFormat>(frame->format);
  }
  if (!is->swr_ctx) {
    is->audio_buf = frame->data[0];
    return av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                      static_cast<AVSampleFormat>(frame->format), 1);
  }
  const uint8_t** in = const_cast<const uint8_t**>(frame->extended_data);
  int out_count =
      static_cast<int>(static_cast<int64_t>(wanted_nb_samples) * is->audio_tgt.freq / frame->sample_rate + 256);
  int out_size =
      av_samples_get_buffer_size(nullptr, is->audio_tgt.ch_layout.nb_channels, out_count, is->audio_tgt.fmt, 0);
  if (out_size < 0) {
    LogLine(this, llError, "av_samples_get_buffer_size() failed");
    return -1;
  }
  if (wanted_nb_samples != frame->nb_samples &&
      swr_set_compensation(is->swr_ctx,
                           (wanted_nb_samples - frame->nb_samples) * is->audio_tgt.freq / frame->sample_rate,
                           wanted_nb_samples * is->audio_tgt.freq / frame->sample_rate) < 0) {
    DoErrLog("swr_set_compensation() failed", false);
    return -1;
  }
  av_fast_malloc(&is->audio_buf1, &is->audio_buf1_size, static_cast<size_t>(out_size));
  if (!is->audio_buf1) {
    DoErrLog("av_fast_malloc() failed", false);
    return AVERROR(ENOMEM);
  }
  int len2 = swr_convert(is->swr_ctx, &is->audio_buf1, out_count, in, frame->nb_samples);
  if (len2 < 0) {
    DoErrLog("swr_convert() failed", false);
    return -1;
  }
  if (len2 == out_count) {
    LogLine(this, llWarning, "audio buffer is probably too small");
    if (swr_init(is->swr_ctx) < 0) swr_free(&is->swr_ctx);
  }
  is->audio_buf = is->audio_buf1;
  return len2 * is->audio_tgt.ch_layout.nb_channels * av_get_bytes_per_sample(is->audio_tgt.fmt);
}

namespace {

// SoundTouch's settings (SoundTouch.h), read through its C interface.
constexpr int CSoundTouchOverlapMs = 5;
constexpr int CSoundTouchInputSequence = 6;
constexpr int CSoundTouchOutputSequence = 7;
constexpr int CSoundTouchInitialLatency = 8;

// How far ahead of the samples SoundTouch holds the sound it gives out is,
// in samples of media. Its stretcher cuts the input into sequences of
// about (output sequence + overlap) samples, each started at the best
// joining place within a seek window after its nominal place, and takes a
// nominal input sequence of input for every output sequence it emits. A
// sound that starts inside the input is first heard in the first sequence
// that holds it, so at a slow tempo (sequences repeated) it is heard
// before its nominal place by (1 - t)(1 - t/2) of an output sequence, and
// at a fast one (input skipped) after it by (t - 1)/2 of one; on average
// the joining place adds half the seek window. The seek window is what the
// initial latency holds beyond a sequence and its overlap.
double SoundTouchLead(TSoundTouchHandle AHandle, int ASampleRate)
{
  if (!soundtouch_getSetting) return 0.0;
  const double overlap =
      soundtouch_getSetting(AHandle, CSoundTouchOverlapMs) * static_cast<double>(ASampleRate) / 1000.0;
  const double in_seq = soundtouch_getSetting(AHandle, CSoundTouchInputSequence);
  const double out_seq = soundtouch_getSetting(AHandle, CSoundTouchOutputSequence);
  const double latency = soundtouch_getSetting(AHandle, CSoundTouchInitialLatency);
  if (in_seq <= 0 || out_seq <= 0) return 0.0;
  const double seek = std::max(0.0, latency - overlap - std::max(in_seq, out_seq));
  const double tempo = in_seq / out_seq;
  const double joining = seek / 2;
  return tempo <= 1.0 ? joining + (1.0 - tempo) * (1.0 - tempo / 2) * out_seq : joining - (tempo - 1.0) / 2 * out_seq;
}

} // namespace

int TQxBasePlayer::ChangeTempoAndPitch(TVideoState* is, int size, bool AExternalSpeed)
{
  if (is->audio_tgt.fmt != AV_SAMPLE_FMT_S16) {
    DoErrLog("Invalidate audio format for changing playback speed and/or audio pitch.", false);
    return -1;
  }
  const int channels = is->audio_tgt.ch_layout.nb_channels;
  const int frame_bytes = channels * 2;
  const double speed = is->extclk.speed;
  const float pitch = is->audio_pitch;
  int in_size = size;
  int out_size = AExternalSpeed ? frame_bytes * (static_cast<int>(std::trunc(in_size / speed)) / frame_bytes) : size;
  av_fast_malloc(&is->audio_buf2, &is->audio_buf2_size, static_cast<size_t>(std::max(out_size, 1)));
  if (!is->audio_buf2) {
    DoErrLog("av_fast_malloc() failed", false);
    return AVERROR(ENOMEM);
  }
  const double tempo = AExternalSpeed ? speed : 1.0;
  if (!is->soundtouch) {
    if (!(is->soundtouch = soundtouch_createInstance())) {
      DoErrLog("soundtouch_createInstance() failed", false);
      return AVERROR(ENOMEM);
    }
    soundtouch_setChannels(is->soundtouch, static_cast<unsigned>(channels));
    soundtouch_setSampleRate(is->soundtouch, static_cast<unsigned>(is->audio_tgt.freq));
    is->st_channels = channels;
    is->st_sample_rate = is->audio_tgt.freq;
    if (AExternalSpeed) soundtouch_setTempo(is->soundtouch, static_cast<float>(tempo));
    is->st_tempo = tempo;
    soundtouch_setPitch(is->soundtouch, pitch);
    is->st_pitch = pitch;
    is->st_lead = SoundTouchLead(is->soundtouch, is->audio_tgt.freq);
  } else {
    const bool changed = is->st_channels != channels || is->st_sample_rate != is->audio_tgt.freq ||
                         is->st_tempo != tempo || is->st_pitch != pitch;
    if (is->st_channels != channels) {
      soundtouch_setChannels(is->soundtouch, static_cast<unsigned>(channels));
      is->st_channels = channels;
    }
    if (is->st_sample_rate != is->audio_tgt.freq) {
      soundtouch_setSampleRate(is->soundtouch, static_cast<unsigned>(is->audio_tgt.freq));
      is->st_sample_rate = is->audio_tgt.freq;
    }
    if (is->st_tempo != tempo) {
      soundtouch_setTempo(is->soundtouch, static_cast<float>(tempo));
      is->st_tempo = tempo;
    }
    if (is->st_pitch != pitch) {
      soundtouch_setPitch(is->soundtouch, pitch);
      is->st_pitch = pitch;
    }
    if (changed) is->st_lead = SoundTouchLead(is->soundtouch, is->audio_tgt.freq);
  }
  soundtouch_putSamples_i16(is->soundtouch, reinterpret_cast<const short*>(is->audio_buf),
                            static_cast<unsigned>(in_size / frame_bytes));
  unsigned received = soundtouch_receiveSamples_i16(is->soundtouch, reinterpret_cast<short*>(is->audio_buf2),
                                                    static_cast<unsigned>(out_size / frame_bytes));
  // What it keeps: input not yet processed (media rate) and output not yet
  // taken (already at the tempo), less how far ahead of that count the
  // sound it gives out is.
  is->audio_held_time = (soundtouch_numUnprocessedSamples(is->soundtouch) +
                         soundtouch_numSamples(is->soundtouch) * tempo - is->st_lead) /
                        static_cast<double>(is->audio_tgt.freq);
  if (received == 0) return -1;
  is->audio_buf = is->audio_buf2;
  return static_cast<int>(received) * frame_bytes;
}

int TQxBasePlayer::audio_prepare_frame(TVideoState* is, double& AAudioTime)
{
  if ((is->paused && is->seek_paused != 1) || is->audioq.abort_request) return -1;
  if (is->seek_paused == 1 && is->video_stream < 0) is->seek_paused = 2;
  TQxFrame* af = nullptr;
  int ret = NextAudioFrame(is, af);
  if (ret < 0) return ret;
  AVFrame* frame = af->frame;
  const bool external_speed = get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0;
  const bool soundtouch = can_use_soundtouch();
  int wanted_nb_samples;
  if (external_speed)
    wanted_nb_samples =
        soundtouch ? frame->nb_samples : static_cast<int>(std::lround(frame->nb_samples / is->extclk.speed));
  else
    wanted_nb_samples = audio_sync_sample_count(is, frame->nb_samples);
  int size = ResampleAudio(is, frame, wanted_nb_samples);
  if (size < 0) return size;
  is->audio_held_time = 0.0;
  if ((external_speed || is->audio_pitch != 1.0f) && soundtouch) {
    size = ChangeTempoAndPitch(is, size, external_speed);
    if (size < 0) return size;
  }
  // At another speed a second of output holds that many seconds of media,
  // whether SoundTouch or the resampler changed the tempo.
  is->audio_out_speed = external_speed ? is->extclk.speed.load() : 1.0;
  is->audio_clock = std::isnan(af->pts) ? NAN
                                        : af->pts + static_cast<double>(frame->nb_samples) / frame->sample_rate -
                                              is->audio_held_time;
  AAudioTime = is->audio_clock;
  is->audio_clock_serial = af->serial;
  is->audio_frame_available = 1;
  return size;
}

// ---- The device -----------------------------------------------------------------------------------------------------

bool TAudioDevice::TryOpen(const std::string& AName, const SDL_AudioSpec& AWanted, SDL_AudioSpec& AObtained,
                           int AAllowedChanges)
{
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  FID = SDL_OpenAudioDevice(AName.empty() ? nullptr : AName.c_str(), 0, &AWanted, &AObtained, AAllowedChanges);
  loader->Unlock();
  return FID != 0;
}

bool TAudioDevice::Open(const std::string& AName, const SDL_AudioSpec& AWanted, SDL_AudioSpec& AObtained,
                        int AAllowedChanges)
{
  OpenGate();
  if (TryOpen(AName, AWanted, AObtained, AAllowedChanges)) return true;
  if (GPendingAudioCloses.load() <= 0) return false;
  WaitForCloses();
  return TryOpen(AName, AWanted, AObtained, AAllowedChanges);
}

void TAudioDevice::Resume()
{
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  if (FID) SDL_PauseAudioDevice(FID, 0);
  loader->Unlock();
}

void TAudioDevice::Close()
{
  const bool own = FID && CloseGate();
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  if (own) SDL_CloseAudioDevice(FID);
  FID = 0;
  loader->Unlock();
}

void TAudioDevice::DeferClose()
{
  // Once paused, SDL calls the callback no more (a running call ends
  // first), so the state may go; SDL's close drains the device for two
  // buffers, which the play thread waits out after the stop has returned.
  // Taken over by a callback that freed the player: closed by that.
  if (FID && !CloseGate()) FID = 0;
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  if (FID) {
    SDL_PauseAudioDevice(FID, 1);
    GPendingAudioCloses += 1;
  }
  if (SDL_AudioDeviceID old = FDeferred.exchange(FID)) CloseTaken(old);
  FID = 0;
  loader->Unlock();
}

void TAudioDevice::CloseTaken(SDL_AudioDeviceID ADevice, bool AEndSDLThread)
{
  SDL_CloseAudioDevice(ADevice);
  if (AEndSDLThread) EndSDLThread();
  AudioCloseDone();
}

void TAudioDevice::WaitForCloses()
{
  for (int n; (n = GPendingAudioCloses.load()) > 0;) GPendingAudioCloses.wait(n);
}

// ---- The device's gate ----------------------------------------------------------------------------------------------

void TAudioDevice::OpenGate()
{
  // A new device starts paused: its callbacks may enter.
  std::lock_guard<std::mutex> guard(FGateLock);
  FRunning = FClosed = FHanded = false;
}

bool TAudioDevice::CloseGate()
{
  std::unique_lock<std::mutex> guard(FGateLock);
  FGateChanged.wait(guard, [&] { return !FRunning || FHanded; });
  FClosed = true;
  return !FHanded;
}

bool TAudioDevice::EnterCallback()
{
  std::lock_guard<std::mutex> guard(FGateLock);
  if (FClosed) return false;
  FRunning = true;
  return true;
}

void TAudioDevice::LeaveCallback()
{
  {
    std::lock_guard<std::mutex> guard(FGateLock);
    FRunning = false;
  }
  FGateChanged.notify_all();
}

SDL_AudioDeviceID TAudioDevice::TakeOver()
{
  {
    std::lock_guard<std::mutex> guard(FGateLock);
    FHanded = FClosed = true;
  }
  FGateChanged.notify_all();
  if (FID) {
    SDL_PauseAudioDevice(FID, 1);
    GPendingAudioCloses += 1;
  }
  return FID;
}

void TAudioDevice::ReleaseLater(TObject* AClient, SDL_AudioDeviceID ADevice)
{
  auto* t = new TAudioReleaseThread(ADevice);
  if (TSDLLoader* loader = SDLLoader()) {
    // The thread holds SDL in the client's place.
    loader->WasInit(t);
    loader->Quit(AClient);
  }
  t->Start();
}

// ---- Starting playback ----------------------------------------------------------------------------------------------

void TQxBasePlayer::StartAudioOnceShown(TVideoState* is)
{
  const bool picture_to_show = is->video_st && !Fdisplay_disable && is->show_mode == SHOW_MODE_VIDEO &&
                               !is->pictq.current.load() && is->pictq.size > 0;
  if (picture_to_show && av_gettime_relative() < is->audio_start_due) return;
  is->audio_start_due = 0;
  is->playback_started = 1;
  FAudioDevice->Resume();
}

} // namespace Mediora
