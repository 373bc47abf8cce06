// The player engine's side of the video display: the play thread's event
// loop and refresh, the position it reports, and the display geometry.
// TCustomPlayer (Player/QxPlay) draws.
//
// Owns: the play thread: its class, its start, its loop and its end.
// Threads: the play thread; the thread that hands an opened input over
// starts it.
// Locks: the data lock, around every event and refresh (LockDataForPlay).
#include "Mediora/Player/QxBasePlayPrivate.h"

#include <malloc.h>

namespace Mediora {
using namespace Mediora::Bound;

// ---- Play thread and event loop -------------------------------------------------------------------------------------

class TPlayThread : public TThread {
public:
  explicit TPlayThread(TQxBasePlayer* AOwner) : FOwner(AOwner)
  {
    FreeOnTerminate = true;
    SetName("player play");
  }

protected:
  void Execute() override
  {
    TQxBasePlayer* p = FOwner;
    GPlayThreadOf = p;
    p->FStopEvent->ResetEvent();
    p->DoState(TPlayState::psPlay);
    try {
      p->BeginPlayback();
      if (!TQxBasePlayer::FreedOnThisThread(p)) p->event_loop();
      // Freed by a handler on this thread, which closed the input.
      if (std::exchange(GFreedHere, nullptr)) {
        EndSDLThread();
        return;
      }
    } catch (const std::exception& e) {
      LogLine(p, llFatal, std::string("PlayThread Exception: ") + e.what());
      try {
        if (p->LockData(INFINITE) == TWaitResult::wrSignaled) {
          p->do_exit();
          p->UnlockData();
        }
      } catch (...) {
      }
    }
    // The window side made its renderer on this thread and frees it here,
    // also after a do_exit that ran on another thread.
    try {
      p->ReleaseResource();
    } catch (const std::exception& e) {
      LogLine(p, llError, e.what());
    }
    p->DoState(TPlayState::psStop);
    SDL_AudioDeviceID device = p->FAudioDevice->TakeDeferred();
    // The player may be freed as soon as this is set.
    const std::shared_ptr<TPlayerWaits> waits = p->FWaits;
    p->FStopEvent->SetEvent();
    waits->Wake();
    // Not under the SDL loader's lock, so that the next open need not wait
    // for the drain; SDL is not shut down while closes are pending.
    if (device)
      TAudioDevice::CloseTaken(device, true);
    else
      EndSDLThread();
    // Every input starts threads of its own (read, decoders, the codecs'
    // workers), and the allocator keeps what each freed in an arena of its
    // own: given back once the input is closed, else a player that plays
    // for days grows by the input.
    malloc_trim(0);
  }

private:
  TQxBasePlayer* FOwner;
};

void StartPlayThread(TQxBasePlayer* AOwner) { (new TPlayThread(AOwner))->Start(); }

void TQxBasePlayer::event_loop()
{
  FLooping = true;
  FLooping.notify_all();
  WakeWaits();
  for (;;) {
    if (GAppTerminated.load()) break;
    TVideoState* is = FVideoState.load();
    SDL_Event event{};
    refresh_loop_wait_event(is, event);
    if (FreedOnThisThread(this)) return;
    if (GAppTerminated.load() || !FVideoState.load()) break;
    if (LockDataForPlay() != TWaitResult::wrSignaled) break;
    is = FVideoState.load();
    if (!is) {
      do_exit();
      UnlockData();
      break;
    }
    bool quit = event.type == SDL_QUIT || event.type == FF_QUIT_EVENT;
    if (quit) {
      do_exit();
      UnlockData();
      break;
    }
    handle_event(is, event);
    bool gone = !FVideoState.load();
    UnlockData();
    if (gone) break;
  }
}

void TQxBasePlayer::handle_event(TVideoState* is, const SDL_Event& event)
{
  switch (event.type) {
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_RESIZED) {
        Fscreen_width = is->width = event.window.data1;
        Fscreen_height = is->height = event.window.data2;
        if (is->vis_texture) {
          SDL_DestroyTexture(is->vis_texture);
          is->vis_texture = nullptr;
        }
        is->force_refresh = 1;
      } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        is->force_refresh = 1;
      }
      break;
    case FF_ALLOC_EVENT: alloc_picture(is); break;
    case FF_ASPECT_EVENT:
    case FF_REFRESH_EVENT: is->force_refresh = 1; break;
    default: break;
  }
}

bool TQxBasePlayer::RefreshDue(const TVideoState* is)
{
  return !is->paused || is->force_refresh || is->seek_paused || is->open_paused;
}

void TQxBasePlayer::refresh_loop_wait_event(TVideoState*& is, SDL_Event& event)
{
  double remaining_time = 0.0;
  for (;;) {
    if (GAppTerminated.load()) return;
    if (FEventQueue->Popup(event)) return;
    if (remaining_time > 0.0) av_usleep(static_cast<unsigned>(std::llround(remaining_time * 1000000.0)));
    remaining_time = REFRESH_RATE;
    is = FVideoState.load();
    if (!is) return;
    if (RefreshDue(is) || FPendingCount.load() > 0) {
      if (LockDataForPlay() != TWaitResult::wrSignaled) return;
      if ((is = FVideoState.load())) {
        RunPendingControls(is);
        if ((is = FVideoState.load()) && RefreshDue(is)) video_refresh(is, remaining_time);
        if (FreedOnThisThread(this)) return;
        if ((is = FVideoState.load()) && is->audio_start_due) StartAudioOnceShown(is);
      }
      UnlockData();
      if (!is) return;
    }
  }
}

void TQxBasePlayer::PushQuitEvent(TVideoState* is)
{
  SDL_Event event{};
  event.type = FF_QUIT_EVENT;
  event.user.data1 = is;
  FEventQueue->Push(event);
}

void TQxBasePlayer::PushAspectEvent(TVideoState* is)
{
  SDL_Event event{};
  event.type = FF_ASPECT_EVENT;
  event.user.data1 = is;
  FEventQueue->Push(event);
}

// ---- Position -------------------------------------------------------------------------------------------------------

namespace {
double ClockValue(TClock* c, bool ACheckSerial)
{
  if (ACheckSerial) return get_clock(c);
  if (c->paused) return c->pts;
  double time = NowSeconds();
  return c->pts_drift + time - (time - c->last_updated) * (1.0 - c->speed);
}

// The end of what was played (µs from the input's start) once every stream
// has played all it decoded since the last seek; AV_NOPTS_VALUE before. The
// clocks run on after that with nothing to show, past the end of an input
// cut short (a connection closed mid-file) towards its announced duration.
int64_t PlayedEnd(TVideoState* is)
{
  double end = NAN;
  if (is->audio_st) {
    if (is->auddec.finished != is->audioq.serial || frame_queue_nb_remaining(&is->sampq) > 0) return AV_NOPTS_VALUE;
    if (is->audio_clock_serial == is->audioq.serial) end = is->audio_clock;
  }
  if (is->video_st) {
    if (is->viddec.finished != is->videoq.serial || frame_queue_nb_remaining(&is->pictq) > 0) return AV_NOPTS_VALUE;
    const TQxFrame* last = is->pictq.rindex_shown ? frame_queue_peek_last(&is->pictq) : nullptr;
    if (last && last->serial == is->videoq.serial && !std::isnan(last->pts))
      end = std::isnan(end) ? last->pts + last->duration : std::max(end, last->pts + last->duration);
  }
  return std::isnan(end) ? AV_NOPTS_VALUE : RoundToInt64(end * 1000000.0) - is->StartTime;
}
} // namespace

void TQxBasePlayer::DoPosition()
{
  TVideoState* is = FVideoState.load();
  if (!is || is->IsImage2) return;
  const _Tav_sync_type master = get_master_sync_type(is);
  // After a seek the audio clock has nothing to tell until samples from the
  // new place are out, and while paused none are: the picture shown after
  // the seek is the position then.
  const bool audio_silent = is->audio_frame_available != 1 && !std::isnan(get_clock(&is->vidclk));
  const bool video_decides =
      is->video_st && (!is->audio_st || audio_silent ||
                       (is->pictq_total_size > 1 &&
                        (!FUseAudioPosition || (master == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0))));
  TClock* clock;
  if (video_decides) {
    clock = &is->vidclk;
    if (std::isnan(get_clock(clock)))
      clock = !is->audio_st || master == AV_SYNC_VIDEO_MASTER ? &is->extclk : &is->audclk;
  } else {
    if (!is->audio_st || is->audio_frame_available != 1) return;
    clock = &is->audclk;
  }
  const double first = ClockValue(clock, true);
  double second = ClockValue(clock, false);
  // The audio clock runs on from the device's last call; when the device's
  // thread is late (a busy machine) it would pass the sound handed over,
  // and go back at the next call.
  if (clock == &is->audclk && is->audio_clock_serial == is->audioq.serial && !std::isnan(second)) {
    const double handed = is->audio_clock;
    if (!std::isnan(handed)) second = std::min(second, handed);
  }
  int64_t pts = std::isnan(second) ? 0 : RoundToInt64(second * 1000000.0) - is->StartTime;
  const int64_t played_end = PlayedEnd(is);
  const bool at_played_end = played_end != AV_NOPTS_VALUE && pts >= played_end;
  if (at_played_end) pts = played_end;
  if (!video_decides && is->AudioDuration > 0 && pts >= is->AudioDuration && is->FileDuration > is->AudioDuration)
    pts = is->FileDuration;
  int64_t pos = frame_queue_shown_pos(video_decides ? &is->pictq : &is->sampq);
  if (pos < 0 && (video_decides ? is->audio_st != nullptr : is->video_st != nullptr))
    pos = frame_queue_shown_pos(video_decides ? &is->sampq : &is->pictq);
  if (pos < 0 && is->ic->pb) pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
  // Between seeks the position only goes forward: the video clock runs on
  // past a picture that comes late (a busy machine) and goes back when it
  // is shown, and the clocks trade places early on; a slider would jump
  // back.
  if (is->position_serials[0] == is->audioq.serial && is->position_serials[1] == is->videoq.serial)
    pts = std::max(pts, is->position_floor);
  is->position_serials[0] = is->audioq.serial;
  is->position_serials[1] = is->videoq.serial;
  is->position_floor = pts;
  FCurrentPTS = pts;
  FCurrentPos = pos;
  if (is->FileDuration > 0 && pts >= is->FileDuration) {
    pts = is->FileDuration;
    if (FLastPTS != is->FileDuration) FLastPTS = 0;
  } else if (at_played_end && FLastPTS != pts) {
    FLastPTS = AV_NOPTS_VALUE;   // the final position is reported however close
  }
  if (FLastPTS == AV_NOPTS_VALUE || std::llabs(pts - FLastPTS) > FPositionInterval || FLastPos < 0 ||
      FLastPos != FCurrentPos) {
    FLastPTS = pts;
    FLastPos = FCurrentPos;
    if (FOnPosition.Assigned() || FOnPosition2.Assigned()) {
      TEventItem item;
      item.EventType = TEventType::etPosition;
      item.Position = pts;
      item.Bytes = FCurrentPos;
      PushEvent(item);
    }
  }
  int64_t play_time = FPlayTime;
  if (play_time != AV_NOPTS_VALUE && !std::isnan(first)) {
    int64_t start = Fstart_time.load();
    if (pts >= play_time + (start == AV_NOPTS_VALUE ? 0 : start)) DoRepeat();
  }
}

void TQxBasePlayer::EndPausedMarks(TVideoState* is)
{
  if (!is->pictq.rindex_shown) return;
  is->open_paused = 0;
  // Until the read thread has carried the seek out, what is on show is from
  // before it even when the serials agree.
  if (is->seek_req) return;
  const bool after_seek = frame_queue_peek_last(&is->pictq)->serial == is->videoq.serial;
  const bool no_more = is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0;
  if (after_seek || no_more) is->seek_paused = 0;
}

// ---- Display geometry -----------------------------------------------------------------------------------------------

void TQxBasePlayer::calculate_display_rect(SDL_Rect& rect, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                                           int pic_width, int pic_height, AVRational pic_sar, double aspect)
{
  AVRational aspect_ratio;
  if (aspect > 0) {
    aspect_ratio = av_d2q(aspect, 4096);
  } else {
    aspect_ratio = pic_sar;
    if (av_cmp_q(aspect_ratio, AVRational{0, 1}) <= 0) aspect_ratio = AVRational{1, 1};
    aspect_ratio = av_mul_q(aspect_ratio, AVRational{pic_width, pic_height});
  }
  int64_t height = scr_height;
  int64_t width = av_rescale(height, aspect_ratio.num, aspect_ratio.den) & ~1;
  if (width > scr_width) {
    width = scr_width;
    height = av_rescale(width, aspect_ratio.den, aspect_ratio.num) & ~1;
  }
  int x = static_cast<int>((scr_width - width) / 2);
  int y = static_cast<int>((scr_height - height) / 2);
  rect.x = scr_xleft + x;
  rect.y = scr_ytop + y;
  rect.w = std::max(static_cast<int>(width), 1);
  rect.h = std::max(static_cast<int>(height), 1);
}

void TQxBasePlayer::set_default_window_size(int width, int height, AVRational sar)
{
  SDL_Rect rect{};
  int max_width = Fscreen_width > 0 ? Fscreen_width : INT_MAX;
  int max_height = Fscreen_height > 0 ? Fscreen_height : INT_MAX;
  if (max_width == INT_MAX && max_height == INT_MAX) max_height = height;
  calculate_display_rect(rect, 0, 0, max_width, max_height, width, height, sar, 0);
  Fdefault_width = rect.w;
  Fdefault_height = rect.h;
}

} // namespace Mediora
