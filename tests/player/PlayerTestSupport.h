// Set-up shared by the player engine's suites: the player's libraries loaded
// once, a player without a window (its display takes the due pictures, keeps
// the video clock and reports positions as the window side does, without
// drawing), an event recorder and media made at test time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GuiPump.h"
#include "CNumbers.h"
#include "MediaFixtures.h"
#include "Mediora/Platform/UnitRuntime.h"
#include "Mediora/Player/QxBasePlay.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/SDL2Stubs.h"
#include "Mediora/Runtime/QxLoad.h"

namespace Mediora::PlayerTest {
using namespace Mediora::Bound;
using namespace Mediora::PlayEngine;

using namespace std::chrono_literals;

// The message bus library that SDL's video start-up opens keeps its
// connection.
inline const char* LeakSuppressions() { return "leak:libdbus-1.so.3\n"; }

class TPlayerLibrariesEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    ASSERT_TRUE(UnitsInitialized());
    ASSERT_NE(QxLoader, nullptr);
    ASSERT_TRUE(QxLoader->Load(CPlayerLibraries)) << QxLoader->LastErrMsg();
    QxLoader->Load(libSoundTouch);
    // The suites wait for events by serving the GUI thread's queue.
    SetMainThreadID(GetCurrentThreadId());
  }
  void TearDown() override
  {
    if (SDLLoader()) SDLLoader()->QuitAll();
  }
};

// A player whose display is a bookkeeper: it takes the pictures when they
// are due (dropping late ones), sets the video clock, steps and reports
// positions, but draws nothing.
class THeadlessPlayer : public TQxBasePlayer {
public:
  // AKeepDefaults leaves every property as the player starts with it.
  explicit THeadlessPlayer(TComponent* AOwner = nullptr, bool AKeepDefaults = false) : TQxBasePlayer(AOwner)
  {
    if (AKeepDefaults) return;
    SetTriggerEventInMainThread(false);
    SetUseWindowsMessages(false);
    SetAudioDriver(DefaultAudioDriver());
    SetVideoDriver("dummy");
  }
  ~THeadlessPlayer() override
  {
    CheckTryOpen();
    SetOnPosition({});
    SetOnPosition2({});
    SetOnState({});
    SetOnAudioHook({});
    SetOnFrameHook({});
    StopForDestroy();
  }

  // The audio driver of the players a suite makes (empty: SDL_AUDIODRIVER).
  static inline std::string GAudioDriver;
  static std::string DefaultAudioDriver()
  {
    if (!GAudioDriver.empty()) return GAudioDriver;
    const char* d = std::getenv("SDL_AUDIODRIVER");
    return d && *d ? d : "dummy";
  }

  bool CurrentFrame(TBitmap*& ABitmap, int64_t& APTS) override
  {
    ABitmap = nullptr;
    APTS = AV_NOPTS_VALUE;
    return false;
  }
  void SetShowMode(TShowMode Value) override { FShowMode = Value; }

  // Pictures taken by the display, and the time of the last one (seconds).
  std::atomic<int> Shown{0};
  std::atomic<double> LastShownPTS{NAN};
  std::atomic<int64_t> OpenedDuration{-2};
  std::atomic<int> OpenedWidth{-2};
  std::atomic<int> OpenedHeight{-2};
  // The colour space of the last picture out of the filters.
  std::atomic<int> LastColorSpace{-1};
  // How long a release after the input has closed lingers: it widens the
  // play thread's way out, between the close and its last state.
  std::atomic<int> ClosedReleaseDelayMs{0};

  using TQxBasePlayer::CurrentFrame;
  using TQxBasePlayer::LockData;
  using TQxBasePlayer::UnlockData;
  using TQxBasePlayer::CheckTryOpen;
  using TQxBasePlayer::PushEvent;
  using TQxBasePlayer::PopupEvent;
  using TQxBasePlayer::ClearEvents;
  int64_t DefaultWidth() const { return Fdefault_width; }
  int64_t DefaultHeight() const { return Fdefault_height; }

protected:
  int queue_picture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                    int serial) override
  {
    FHookingAVFrame = src_frame;
    LastColorSpace = src_frame->colorspace;
    DoFrameHook(src_frame->data, src_frame->linesize, static_cast<AVPixelFormat>(src_frame->format),
                src_frame->width, src_frame->height,
                std::isnan(pts) ? AV_NOPTS_VALUE : std::llround(pts * 1000000.0) - is->StartTime);
    if (FreedOnThisThread(this)) return -1;
    TQxFrame* vp = frame_queue_peek_writable(&is->pictq);
    if (!vp) return -1;
    {
      std::lock_guard<TCriticalSection> guard(vp->lock);
      vp->sar = src_frame->sample_aspect_ratio;
      vp->uploaded = 0;
      vp->width = src_frame->width;
      vp->height = src_frame->height;
      vp->format = src_frame->format;
      FFrameWidth = vp->width;
      FFrameHeight = vp->height;
      vp->pts = pts;
      vp->duration = duration;
      vp->pos = pos;
      vp->serial = serial;
      av_frame_move_ref(vp->frame, src_frame);
    }
    frame_queue_push(&is->pictq);
    is->pictq_total_size += 1;
    return 0;
  }

  void do_subtitle_thread(TVideoState* is) override
  {
    for (;;) {
      TQxFrame* sp = frame_queue_peek_writable(&is->subpq);
      if (!sp) return;
      if (decoder_decode_frame(&is->subdec, nullptr, &sp->sub, this) < 0) return;
      avsubtitle_free(&sp->sub);
    }
  }

  void video_refresh(TVideoState* is, double& remaining_time) override
  {
    if (is->video_st) TakeDuePictures(is, remaining_time);
    DoPosition();
    is->force_refresh = 0;
  }

  void ReleaseResource() override
  {
    if (const int ms = ClosedReleaseDelayMs.load(); ms > 0 && !VideoState())
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  void DoFileOpen() override
  {
    TVideoState* is = VideoState();
    if (!is) return;
    int64_t duration = is->IsImage2 ? 0 : is->FileDuration;
    int w = -1, h = -1;
    if (is->video_st && is->video_st->codecpar->width > 0) {
      w = is->video_st->codecpar->width;
      h = is->video_st->codecpar->height;
    }
    OpenedDuration = duration;
    OpenedWidth = w;
    OpenedHeight = h;
    if (const TFileOpenEvent handler = FOnFileOpen.Get(); handler.Assigned())
      handler(this, duration, w, h, Fscreen_width, Fscreen_height);
  }

private:
  void TakeDuePictures(TVideoState* is, double& remaining_time)
  {
    for (;;) {
      if (frame_queue_nb_remaining(&is->pictq) == 0) break;
      TQxFrame* lastvp = frame_queue_peek_last(&is->pictq);
      TQxFrame* vp = frame_queue_peek(&is->pictq);
      if (vp->serial != is->videoq.serial) {
        frame_queue_next(&is->pictq);
        continue;
      }
      double now = av_gettime_relative() / 1000000.0;
      if (lastvp->serial != vp->serial) is->frame_timer = now;
      if (is->paused && !is->open_paused && !is->seek_paused) break;
      double delay = compute_target_delay(vp_duration(is, lastvp, vp), is);
      if (now < is->frame_timer + delay) {
        remaining_time = std::min(is->frame_timer + delay - now, remaining_time);
        break;
      }
      is->frame_timer += delay;
      if (delay > 0 && now - is->frame_timer > AV_SYNC_THRESHOLD_MAX) is->frame_timer = now;
      SDL_LockMutex(is->pictq.mutex);
      if (!std::isnan(vp->pts)) update_video_pts(is, vp->pts, vp->serial);
      SDL_UnlockMutex(is->pictq.mutex);
      if (frame_queue_nb_remaining(&is->pictq) > 1 && !is->step) {
        TQxFrame* nextvp = frame_queue_peek_next(&is->pictq);
        double duration = vp_duration(is, vp, nextvp);
        if ((Fframedrop > 0 || (Fframedrop && get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER)) &&
            now > is->frame_timer + duration) {
          is->frame_drops_late++;
          frame_queue_next(&is->pictq);
          continue;
        }
      }
      frame_queue_next(&is->pictq);
      is->force_refresh = 1;
      Show(is);
      if (is->step && !is->paused) stream_toggle_pause(is);
      break;
    }
    EndPausedMarks(is);
  }

  void Show(TVideoState* is)
  {
    TQxFrame* vp = frame_queue_peek_last(&is->pictq);
    std::lock_guard<TCriticalSection> guard(vp->lock);
    vp->uploaded = 1;
    is->pictq.current = vp;
    LastShownPTS = vp->pts;
    Shown += 1;
  }
};

// Records what reaches the player's events, with the thread each ran on.
class TEventRecorder : public TObject {
public:
  void Attach(TQxBasePlayer& APlayer)
  {
    APlayer.SetOnState(TPlayStateEvent(this, &TEventRecorder::OnState));
    APlayer.SetOnPosition(TPositionEvent(this, &TEventRecorder::OnPosition));
    APlayer.SetOnFileOpen(TFileOpenEvent(this, &TEventRecorder::OnFileOpen));
    APlayer.SetOnOpenFailed(TNotifyEvent(this, &TEventRecorder::OnOpenFailed));
  }

  void OnState(TObject*, TPlayState AState)
  {
    std::lock_guard<std::mutex> guard(FLock);
    States.push_back(AState);
    StateThreads.push_back(GetCurrentThreadId());
  }
  void OnPosition(TObject*, int64_t APTS)
  {
    std::lock_guard<std::mutex> guard(FLock);
    Positions.push_back(APTS);
    PositionTimes.push_back(std::chrono::steady_clock::now());
    PositionThreads.push_back(GetCurrentThreadId());
  }
  void OnFileOpen(TObject*, int64_t ADuration, int AWidth, int AHeight, int&, int&)
  {
    std::lock_guard<std::mutex> guard(FLock);
    Opened += 1;
    Duration = ADuration;
    Width = AWidth;
    Height = AHeight;
    OpenThread = GetCurrentThreadId();
  }
  void OnOpenFailed(TObject*)
  {
    std::lock_guard<std::mutex> guard(FLock);
    Failed += 1;
  }

  int Count(TPlayState AState)
  {
    std::lock_guard<std::mutex> guard(FLock);
    int n = 0;
    for (TPlayState s : States) n += s == AState;
    return n;
  }
  std::vector<TPlayState> StateList()
  {
    std::lock_guard<std::mutex> guard(FLock);
    return States;
  }
  std::vector<int64_t> PositionList()
  {
    std::lock_guard<std::mutex> guard(FLock);
    return Positions;
  }
  int64_t LastPosition()
  {
    std::lock_guard<std::mutex> guard(FLock);
    return Positions.empty() ? AV_NOPTS_VALUE : Positions.back();
  }
  void ClearPositions()
  {
    std::lock_guard<std::mutex> guard(FLock);
    Positions.clear();
    PositionTimes.clear();
    PositionThreads.clear();
  }

  std::mutex FLock;
  std::vector<TPlayState> States;
  std::vector<TThreadID> StateThreads;
  std::vector<int64_t> Positions;
  std::vector<std::chrono::steady_clock::time_point> PositionTimes;
  std::vector<TThreadID> PositionThreads;
  std::atomic<int> Opened{0};
  std::atomic<int> Failed{0};
  std::atomic<int64_t> Duration{0};
  std::atomic<int> Width{0};
  std::atomic<int> Height{0};
  std::atomic<TThreadID> OpenThread{0};
};

// Serves the GUI thread until Done holds.
template <typename Pred>
bool WaitUntil(Pred Done, std::chrono::milliseconds ALimit = 10s)
{
  return TestSupport::PumpUntil(Done, ALimit);
}

// ---- Media ----

// Seconds of testsrc at 25 fps (mpeg4) with a sine of AFreq Hz (aac) in MP4.
// A key frame every second. AExt chooses the container ("mp4", "mkv").
inline std::string AVFile(int ASeconds, int AFreq = 440, const std::string& AExt = "mp4")
{
  std::string d = std::to_string(ASeconds);
  return MediaFixtures::Make("player_av_" + d + "s_" + std::to_string(AFreq) + "." + AExt,
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + d, "-f", "lavfi", "-i",
                              "sine=frequency=" + std::to_string(AFreq) + ":sample_rate=44100:duration=" + d,
                              "-c:v", "mpeg4", "-g", "25", "-q:v", "5", "-c:a", "aac", "-shortest"});
}

// Two sine streams, 440 Hz then 880 Hz, with a picture.
inline std::string TwoAudioFile(int ASeconds)
{
  std::string d = std::to_string(ASeconds);
  return MediaFixtures::Make("player_two_audio_" + d + "s.mkv",
                             {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + d, "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=" + d, "-f", "lavfi", "-i",
                              "sine=frequency=880:sample_rate=44100:duration=" + d, "-map", "0", "-map", "1", "-map",
                              "2", "-c:v", "mpeg4", "-g", "25", "-c:a", "pcm_s16le", "-ac", "2"});
}

// The duration the reference prober gives, in microseconds.
inline int64_t ProbeDuration(const std::string& APath)
{
  std::string out;
  MediaFixtures::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", APath}, &out);
  return static_cast<int64_t>(std::llround(CNumbers::Parse(out) * 1000000.0));
}

// A WAV of a sine at AFreq Hz.
inline std::string SineWav(int ASeconds, int AFreq, int ARate = 44100, int AChannels = 2)
{
  std::string d = std::to_string(ASeconds);
  return MediaFixtures::Make("player_sine_" + d + "s_" + std::to_string(AFreq) + "_" + std::to_string(ARate) + "_" +
                                 std::to_string(AChannels) + ".wav",
                             {"-f", "lavfi", "-i",
                              "sine=frequency=" + std::to_string(AFreq) + ":sample_rate=" + std::to_string(ARate) +
                                  ":duration=" + d,
                              "-ac", std::to_string(AChannels), "-c:a", "pcm_s16le"});
}

} // namespace Mediora::PlayerTest
