// The player's engine: the state of one open input, its packet and frame
// queues and clocks, the read, decoder and play threads, audio output, the
// option table, the controls (open, stop, pause, step, seek, speed, stream
// switching, filter commands) and the delivery of position and state events.
// TCustomPlayer (Player/QxPlay) adds the window, the renderer and drawing.
//
// Threads of one open input: the read thread (demuxes into the packet
// queues), one decoder thread per open stream (decodes into the frame
// queues), SDL's audio callback (plays the sample queue), the play thread
// (event loop, refresh and display) and the event thread (position and
// state delivery). One SDL event thread serves every player of the process.
//
// Locks, in the order they may be taken (a thread holding one takes only
// those after it):
//   FDataLock, the data lock: the play thread around every event and
//     refresh, the controls while they touch the state, the stopping thread
//     for short tries;
//   FGraphLock: the filter graphs, while a decoder thread builds, feeds,
//     drains or frees one and while a filter command runs;
//   FFilterLock: the filter texts, read while a graph is built;
//   the window and rectangle locks of TCustomPlayer (see Player/QxPlay.h);
//   a frame slot's lock, or FPictLock (the read thread's flush of the video
//     queue with the reset of FPictEvent, against the video thread's set);
//   a queue's mutex.
// Locks under which nothing else of the player is taken: FErrLock
// (FLastErrMsg), FPendingLock (the controls queued for the play thread),
// FOpeningLock (the opening's state while another thread cancels the open),
// FThreadLock (the event thread and the retired ones; also read by a wait's
// condition inside the waiting thread's message-queue lock, so nothing under
// it touches a message queue), FPlayTurnLock (a control giving the play
// thread its turn), the lock of FWaits (the threads in WaitServing),
// FPlayEvent.Lock (the event ring), GOrphanLock (the event threads of freed
// players), the audio device's gate (TAudioDevice: SDL's audio callback
// enters and leaves the player under it, inside SDL's device lock; pausing
// or closing the device waits on it until no callback is inside, and is
// let go of before the SDL loader's lock is taken), the SDL loader's lock
// (process-wide: SDL's window and audio device calls of every player, and
// the SDL event thread's pumping) and the player list's lock (under which
// the SDL event thread only pushes to the players' event queues, whose own
// lock is the last). GSDLEventThreadStart (starting and stopping the SDL
// event thread) is taken holding neither the SDL loader's lock nor the
// player list's: the stop waits under it for that thread, which takes
// both. The read thread never takes the data lock (the play thread holds
// it while it waits for the read thread to end). No lock is held while a
// user event runs or while the GUI thread is waited for, except
// OnVideoRender: it runs on the play thread under the data and window
// locks, since it sees the picture about to be drawn; controls called
// meanwhile from other threads queue for the play thread's next pass
// instead of waiting.
//
// Calls from the handlers: a control called inside one of the player's
// events never waits for the data lock (queued for the play thread while
// that holds it) nor, inside OnFileOpen, for a picture. OnOpenFailed runs
// once the failed open is over; an open started inside OnBeforeFindStreamInfo
// replaces the one under way. The player may be freed inside OnFileOpen,
// OnOpenFailed, OnBeforeFindStreamInfo, OnState and the position events:
// the code that raised the event holds the liveness token (Alive) and
// touches nothing of the player once it is false; what it waited for on its
// own stack is not waited for. Freed inside a hook, OnError or
// OnVideoRender, on a decoder or the play thread, the destructor closes the
// input without waiting for that thread (StopForDestroy), which then goes
// back to its entry touching nothing (FreedOnThisThread). Inside
// OnAudioHook, SDL's audio thread gives up the device's lock while the
// destructor waits, and the device is closed after the callback returns.
//
// Flags that several threads read and write are atomics; clocks are read
// without locks (a reader may see a value from just before or after a
// concurrent write).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
#include <libavutil/tx.h>
}

#include "Mediora/Platform/Classes.h"
#include "Mediora/Platform/Graphics.h"
#include "Mediora/Platform/Messages.h"
#include "Mediora/Platform/Threads.h"
#include "Mediora/Runtime/Binding/SDL2Stubs.h"
#include "Mediora/Runtime/QxBaseComponent.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxOptCommon.h"
#include "Mediora/Runtime/QxSysUtils.h"

struct SwrContext;
struct SwsContext;

namespace Mediora {

class TQxBasePlayer;
class TQxDecoder;
class TFormatConverter;

// What the window shows; smDefault: video when the input has video, else the
// waveform.
enum class TShowMode { smDefault, smVideo, smWaves, smRDFT, smNone };

// The engine behind the player: its records, queues, clocks and constants.
// They are the player's own, kept out of namespace Mediora itself so that an
// application's `using namespace Mediora` brings in the components only.
namespace PlayEngine {

class TQxEventThread;
class TPlayerWaits;
class TThreadCount;
class TAudioDevice;
struct TVideoGraphState;

// ---- Types ------------------------------------------------------------------

// The state's copy of TShowMode, value for value.
enum _TShowMode : int {
  SHOW_MODE_AUTO,
  SHOW_MODE_VIDEO,
  SHOW_MODE_WAVES,
  SHOW_MODE_RDFT,
  SHOW_MODE_NONE,
  SHOW_MODE_NB
};
// The state's copy of Tav_sync_type, value for value.
enum _Tav_sync_type : int { AV_SYNC_AUDIO_MASTER, AV_SYNC_VIDEO_MASTER, AV_SYNC_EXTERNAL_CLOCK };
enum TVideoBackgroundType : int { VIDEO_BACKGROUND_TILES, VIDEO_BACKGROUND_COLOR, VIDEO_BACKGROUND_NONE };

// The window-position record that the host window's resize is replayed
// with (flags as the system's SWP_ values).
struct tagWINDOWPOS {
  HWND hwnd = 0;
  HWND hwndInsertAfter = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned flags = 0;
};
constexpr unsigned SWP_NOSIZE = 0x0001;
constexpr unsigned SWP_NOMOVE = 0x0002;
constexpr unsigned SWP_NOZORDER = 0x0004;

// Messages of the hidden window.
constexpr uint32_t WM_PLAYER_POSITION = WM_USER + 1;   // posted
constexpr uint32_t WM_PLAYER_STATE = WM_USER + 2;      // sent

// Player events in the player's SDL event queue; data1 is the state record.
constexpr uint32_t FF_ALLOC_EVENT = SDL_USEREVENT;
constexpr uint32_t FF_QUIT_EVENT = SDL_USEREVENT + 2;
constexpr uint32_t FF_ASPECT_EVENT = SDL_USEREVENT + 3;
constexpr uint32_t FF_REFRESH_EVENT = SDL_USEREVENT + 4;

// ---- Constants --------------------------------------------------------------

constexpr int MAX_QUEUE_SIZE = 15 * 1024 * 1024;
constexpr int MIN_FRAMES = 25;
constexpr int EXTERNAL_CLOCK_MIN_FRAMES = 2;
constexpr int EXTERNAL_CLOCK_MAX_FRAMES = 10;
constexpr int SDL_AUDIO_MIN_BUFFER_SIZE = 512;
constexpr int SDL_AUDIO_MAX_CALLBACKS_PER_SEC = 30;
constexpr double AV_SYNC_THRESHOLD_MIN = 0.04;
// How far (seconds of display) pictures may stray from the external clock
// at a speed other than 1 before they are hurried or held.
constexpr double SPEED_SYNC_THRESHOLD = 0.015;
// How far the external clock may stray from the audio at a speed other
// than 1.0 before it is set to it (seconds).
constexpr double AUDIO_FOLLOW_THRESHOLD = 0.01;
constexpr double AV_SYNC_THRESHOLD_MAX = 0.1;
constexpr double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1;
constexpr double AV_NOSYNC_THRESHOLD = 10.0;
constexpr int SAMPLE_CORRECTION_PERCENT_MAX = 10;
constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;
constexpr int AUDIO_DIFF_AVG_NB = 20;
constexpr double REFRESH_RATE = 0.01;
constexpr int SAMPLE_ARRAY_SIZE = 8 * 65536;
constexpr int VIDEO_PICTURE_QUEUE_SIZE = 3;
constexpr int SUBPICTURE_QUEUE_SIZE = 16;
constexpr int SAMPLE_QUEUE_SIZE = 9;
constexpr int FRAME_QUEUE_SIZE = 16;   // the most of the three
// The renderer's formats that the video filters may produce, ended by
// AV_PIX_FMT_NONE (19 formats at most, so 20 places).
constexpr int TARGET_FORMAT_COUNT = 19;

// ---- Packet queue -------------------------------------------------------------

// One queued packet.
struct TMyAVPacketList {
  AVPacket* pkt;
  int serial;
};
using PMyAVPacketList = TMyAVPacketList*;

// The read thread's packets for one decoder thread. The counters change
// under mutex and may be read without it.
struct TPacketQueue {
  AVFifo* pkt_list = nullptr;
  std::atomic<int> nb_packets{0};
  std::atomic<int> size{0};            // sum of packet size + 8
  std::atomic<int64_t> duration{0};    // stream time base
  std::atomic<int> abort_request{1};   // a new queue starts aborted
  std::atomic<int> serial{0};          // raised by every flush and start
  SDL_mutex* mutex = nullptr;
  SDL_cond* cond = nullptr;
  std::atomic<int> eof{0};             // the input ended with nothing left in it
  std::atomic<int64_t> taken{0};       // packets taken out, ever
};
using PPacketQueue = TPacketQueue*;

// 0, or AVERROR(ENOMEM) with the player's error ("SDL_CreateMutex(): %s",
// "SDL_CreateCond(): %s") when the FIFO, mutex or condition cannot be made.
int packet_queue_init(TPacketQueue* q, TQxBasePlayer* APlayer);
// Moves the packet's reference into the queue; 0 or negative (the packet is
// released then).
int packet_queue_put(TPacketQueue* q, AVPacket* pkt);
int packet_queue_put_locked(TPacketQueue* q, AVPacket* pkt);
// Queues an empty packet of the stream (the end-of-stream mark).
int packet_queue_put_empty(TPacketQueue* q, AVPacket* pkt, int stream_index);
// -1 aborted, 0 empty (not blocking), 1 a packet moved into pkt.
int packet_queue_get(TPacketQueue* q, AVPacket* pkt, int block, int* serial);
void packet_queue_flush(TPacketQueue* q);
void packet_queue_abort(TPacketQueue* q);
void packet_queue_start(TPacketQueue* q);
void packet_queue_destroy(TPacketQueue* q);

// ---- Frame queue --------------------------------------------------------------

struct TQx_Overlay;
using PQx_Overlay = TQx_Overlay*;

// One frame queue slot. lock is taken around every change of the slot's
// content and by readers on other threads (the snapshot of the picture on
// screen).
struct TQxFrame {
  AVFrame* frame = nullptr;
  AVSubtitle sub{};
  int serial = 0;
  double pts = 0;        // seconds, NaN when unknown
  double duration = 0;   // seconds
  int64_t pos = -1;      // byte position of the packet, -1 when unknown
  int allocated = 0;
  int width = 0, height = 0, format = 0;
  AVRational sar{0, 1};
  std::atomic<int> uploaded{0};
  int flip_v = 0;
  PQx_Overlay bmpx = nullptr;
  AVSubtitleRect** subrects = nullptr;
  TCriticalSection lock;
};
using PQxFrame = TQxFrame*;

// An overlay the player never creates; only its release is known.
struct TQx_Overlay {
  int w = 0, h = 0;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  SDL_mutex* mutex = nullptr;
  uint8_t* buf = nullptr;
  int size = 0, ready = 0;
  TFormatConverter* RGBConverter = nullptr;
};

// Decoded frames from one decoder thread (the writer: windex) to the play
// thread or the audio callback (the reader: rindex).
struct TFrameQueue {
  TQxFrame queue[FRAME_QUEUE_SIZE];
  std::atomic<int> rindex{0};
  std::atomic<int> windex{0};
  std::atomic<int> size{0};
  int max_size = 0;
  int keep_last = 0;
  std::atomic<int> rindex_shown{0};
  SDL_mutex* mutex = nullptr;
  SDL_cond* cond = nullptr;
  TPacketQueue* pktq = nullptr;
  // The slot whose picture is on screen (set when it is uploaded).
  std::atomic<TQxFrame*> current{nullptr};
};
using PFrameQueue = TFrameQueue*;

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last, TQxBasePlayer* APlayer);
void frame_queue_destroy(TFrameQueue* f);
void frame_queue_signal(TFrameQueue* f);
TQxFrame* frame_queue_peek(TFrameQueue* f);
TQxFrame* frame_queue_peek_next(TFrameQueue* f);
TQxFrame* frame_queue_peek_last(TFrameQueue* f);
// Waits for a free slot; nil when the packet queue is aborted.
TQxFrame* frame_queue_peek_writable(TFrameQueue* f);
// Waits for a frame; nil when the packet queue is aborted, or at its end
// (eof) with nothing left to read.
TQxFrame* frame_queue_peek_readable(TFrameQueue* f);
void frame_queue_push(TFrameQueue* f);
void frame_queue_next(TFrameQueue* f);
int frame_queue_nb_remaining(TFrameQueue* f);
// The byte position of the shown slot when it has the packet queue's
// serial, else -1.
int64_t frame_queue_shown_pos(TFrameQueue* f);
void frame_queue_unref_slot(TQxFrame* vp);
void free_picture(TQxFrame* vp);
void free_overlay(PQx_Overlay& AOverlay);

// ---- Clocks -------------------------------------------------------------------

struct TClock {
  std::atomic<double> pts{0};            // seconds, NaN when not set
  std::atomic<double> pts_drift{0};      // pts - last_updated
  std::atomic<double> last_updated{0};   // seconds of av_gettime_relative
  std::atomic<double> speed{1.0};
  std::atomic<int> serial{0};
  std::atomic<int> paused{0};
  std::atomic<int>* queue_serial = nullptr;
  std::atomic<bool> check_serial{true};
};
using PClock = TClock*;

struct TVideoState;
using PVideoState = TVideoState*;
using PPVideoState = TVideoState**;

double get_clock(TClock* c);
void set_clock_time(TClock* c, double pts, int serial, double time);
void set_clock(TClock* c, double pts, int serial);
void set_clock_speed(TClock* c, double speed);
void init_clock(TClock* c, std::atomic<int>* queue_serial);
void align_clock(TClock* c, TClock* slave);
_Tav_sync_type get_master_sync_type(TVideoState* is);
double get_master_clock(TVideoState* is);
void check_external_clock_speed(TVideoState* is);
double compute_target_delay(double delay, TVideoState* is);
double vp_duration(TVideoState* is, TQxFrame* vp, TQxFrame* nextvp);
void update_video_pts(TVideoState* is, double pts, int serial);
int audio_sync_sample_count(TVideoState* is, int nb_samples);

// ---- Decoders -----------------------------------------------------------------

namespace QxBasePlay {
// One decoder per media type of the state.
struct TDecoder {
  AVPacket* pkt = nullptr;
  TPacketQueue* queue = nullptr;
  AVCodecContext* avctx = nullptr;
  int pkt_serial = -1;
  std::atomic<int> finished{0};   // the serial whose end was delivered; 0 while decoding
  int packet_pending = 0;
  SDL_cond* empty_queue_cond = nullptr;
  int64_t start_pts = AV_NOPTS_VALUE;
  AVRational start_pts_tb{0, 1};
  int64_t next_pts = AV_NOPTS_VALUE;
  AVRational next_pts_tb{0, 1};
  SDL_Thread* decoder_tid = nullptr;
  // Its thread: running, ended (to be waited for), or let go by a player
  // freed on it (whoever closes the decoder does not wait for it).
  enum : int { tsRunning, tsEnded, tsLeft };
  std::atomic<int> thread_state{tsRunning};
};
using PDecoder = TDecoder*;

// Carried from packet to frame in the packet's opaque reference.
struct TFrameData {
  int64_t pkt_pos;
};
using PFrameData = TFrameData*;
} // namespace QxBasePlay

int decoder_init(QxBasePlay::TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue, SDL_cond* empty_queue_cond);
// 1 a frame or subtitle, 0 the decoder's end, -1 aborted.
int decoder_decode_frame(QxBasePlay::TDecoder* d, AVFrame* frame, AVSubtitle* sub, TQxBasePlayer* APlayer);
void decoder_destroy(QxBasePlay::TDecoder* d);
void decoder_abort(QxBasePlay::TDecoder* d, TFrameQueue* fq);
// The formats before the AV_PIX_FMT_NONE of a target list (19 at most).
int count_target_formats(const AVPixelFormat* AFormats);

// ---- Audio format ---------------------------------------------------------------

struct TAudioParams {
  int freq = 0;
  AVChannelLayout ch_layout{};
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int frame_size = 0;      // bytes of one sample of all channels
  int bytes_per_sec = 0;
};
using PAudioParams = TAudioParams*;

// ---- Render parameters (drawn by TCustomPlayer) -----------------------------------

struct TRenderParams {
  SDL_Rect target_rect{};
  uint8_t video_background_color[4] = {0, 0, 0, 0};
  TVideoBackgroundType video_background_type = VIDEO_BACKGROUND_TILES;
};

// ---- State of one open input ------------------------------------------------------

// Created by stream_open, freed by do_exit or when the open fails. Fields
// marked atomic are shared between threads; the rest belong to the thread
// named beside them or change only under the data lock.
struct TVideoState {
  TVideoState();
  ~TVideoState();
  TVideoState(const TVideoState&) = delete;
  TVideoState& operator=(const TVideoState&) = delete;

  SDL_Thread* read_tid = nullptr;
  std::atomic<int> read_tid_set{0};       // read_tid has been stored
  // Why the interrupt callback broke off the open, if it did.
  enum TInterrupt : int { irNone, irCancelled, irTimedOut };
  std::atomic<int> interrupted{irNone};
  // The player's count of running read threads, which this one leaves as
  // the last thing it does (the player may be gone by then).
  std::shared_ptr<TThreadCount> read_threads;
  // A player freed on its read thread while an opener waits: the read
  // thread asks the opener to go, and waits until it has left the player.
  enum TOpenerRelease : int {
    orNone = 0,     // nothing asked
    orAsked = 1,    // the read thread asks the opener to go
    orLeft = 2,     // the opener has left the player
  };
  std::atomic<int> opener_release{orNone};
  const AVInputFormat* iformat = nullptr;
  std::atomic<int> abort_request{0};
  std::atomic<int> force_refresh{0};
  std::atomic<int> paused{0};
  int last_paused = 0;                    // read thread
  std::atomic<int> queue_attachments_req{0};
  std::atomic<int> seek_req{0};
  int seek_flags = 0;
  int64_t seek_pos = 0, seek_rel = 0;     // written before seek_req is raised
  int read_pause_return = 0;
  AVFormatContext* ic = nullptr;
  int realtime = 0;

  TClock audclk, vidclk, extclk;

  TFrameQueue pictq, subpq, sampq;

  QxBasePlay::TDecoder auddec, viddec, subdec;

  std::atomic<int> audio_stream{-1};

  std::atomic<_Tav_sync_type> av_sync_type{AV_SYNC_AUDIO_MASTER};

  std::atomic<double> audio_clock{0};
  // Media seconds per second of device output for the data handed out last
  // (the tempo while the speed is changed), and media seconds that
  // SoundTouch still holds of what it was given (audio callback).
  double audio_out_speed = 1.0;
  double audio_held_time = 0.0;
  std::atomic<int> audio_clock_serial{-1};
  double audio_diff_cum = 0;              // audio callback
  double audio_diff_avg_coef = 0;
  double audio_diff_threshold = 0;
  int audio_diff_avg_count = 0;
  AVStream* audio_st = nullptr;
  TPacketQueue audioq;
  int audio_hw_buf_size = 0;
  uint8_t* audio_buf = nullptr;           // audio callback
  uint8_t* audio_buf1 = nullptr;
  uint8_t* audio_buf2 = nullptr;
  unsigned audio_buf_size = 0;
  unsigned audio_buf1_size = 0;
  unsigned audio_buf2_size = 0;
  int audio_buf_index = 0;
  std::atomic<int> audio_write_buf_size{0};
  TAudioParams audio_src;
  TAudioParams audio_filter_src;
  TAudioParams audio_tgt;
  SwrContext* swr_ctx = nullptr;
  std::atomic<int> frame_drops_early{0};
  std::atomic<int> frame_drops_late{0};

  std::atomic<_TShowMode> show_mode{SHOW_MODE_AUTO};
  // Written by the audio callback, read by the display.
  std::atomic<int16_t> sample_array[SAMPLE_ARRAY_SIZE];
  std::atomic<int> sample_array_index{0};
  int last_i_start = 0;
  AVTXContext* rdft = nullptr;            // play thread
  av_tx_fn rdft_fn = nullptr;
  int rdft_bits = 0;
  float* real_data = nullptr;
  AVComplexFloat* rdft_data = nullptr;
  int xpos = 0;
  double last_vis_time = 0;
  TRenderParams render_params;
  SDL_Texture* vis_texture = nullptr;
  SDL_Texture* sub_texture = nullptr;
  SDL_Texture* vid_texture = nullptr;

  std::atomic<int> subtitle_stream{-1};
  AVStream* subtitle_st = nullptr;
  TPacketQueue subtitleq;

  double frame_timer = 0;                 // play thread, or under the data lock
  double frame_last_returned_time = 0;    // video thread
  double frame_last_filter_delay = 0;

  std::atomic<int> video_stream{-1};
  AVStream* video_st = nullptr;
  TPacketQueue videoq;
  double max_frame_duration = 0;
  SwsContext* sub_convert_ctx = nullptr;
  std::atomic<int> eof{0};

  TPathFileName filenamew;
  char* filenamea = nullptr;              // the input's name as the libraries take it
  std::atomic<int> width{0}, height{0};
  int xleft = 0, ytop = 0;
  std::atomic<int> step{0};

  AVFilterContext* in_video_filter = nullptr;
  AVFilterContext* out_video_filter = nullptr;
  AVFilterContext* in_audio_filter = nullptr;
  AVFilterContext* out_audio_filter = nullptr;
  AVFilterGraph* agraph = nullptr;        // audio thread (and stream opening)
  std::atomic<AVFilterGraph*> vgraph{nullptr};   // video thread; filter commands read it

  int last_video_stream = -1, last_audio_stream = -1, last_subtitle_stream = -1;

  SDL_cond* continue_read_thread = nullptr;

  TQxBasePlayer* Owner = nullptr;
  // How far the open of the input came.
  enum TFileOpened : int {
    foOpening = 0,
    foOpen = 1,            // the streams are open
    foFailed = -1,         // the read side failed or ended before the streams opened
    foFailHandedOn = -2,   // ... and its failure went to the waiting opener or a fail thread
  };
  std::atomic<int> FileOpened{foOpening};
  int64_t StartTime = 0;                  // microseconds, 0 when unknown
  int64_t FileDuration = -1;
  std::atomic<int64_t> AudioDuration{-1};
  int IsImage2 = 0;
  int IsDevice = 0;
  int IOEOFLog = 0, IOERRLog = 0;         // read thread
  std::atomic<int> EndEventDone{0};
  std::atomic<int> Reading{0};
  std::atomic<int> step_to_key_frame{0};
  std::atomic<int> open_paused{0};
  std::atomic<int> seek_paused{0};
  std::atomic<int> seek_done{0};
  std::atomic<int> seek_flushed{0};
  std::atomic<int> flush_req{0};
  std::atomic<int> audio_frame_available{0};
  std::atomic<int> pictq_total_size{0};
  // The last position reported (play thread), and the queues' serials it
  // was reported for: between seeks a position only goes forward.
  int64_t position_floor = 0;
  int position_serials[2] = {-1, -1};
  std::atomic<_Tav_sync_type> master_sync_type{AV_SYNC_AUDIO_MASTER};
  std::atomic<int> av_sync_type_ok{0};
  void* soundtouch = nullptr;             // audio callback
  int st_channels = 0, st_sample_rate = 0;
  double st_tempo = 1.0;
  std::atomic<float> audio_pitch{1.0f};
  float st_pitch = 1.0f;
  double st_lead = 0.0;                   // samples of media the heard sound is ahead of the held count
  int wait_for_stream_opened = 0;
  int open_in_caller_thread = 0;
  void* memory_handle = nullptr;
  AVIOContext* memory_avio = nullptr;
  std::atomic<int> viddec_width{0}, viddec_height{0};
  uint64_t OpenSerial = 0;                // the player's FOpenSerial of this open
  int audio_last_prepare = 0;             // audio callback: the last audio_prepare_frame result
  std::atomic<int> playback_started{0};   // the play thread runs: the audio device plays
  int64_t audio_start_due = 0;            // play thread: the audio waits for the first picture until then
};

// ---- The player's SDL event queue --------------------------------------------------

// A ring of 128 SDL events under its own lock (keeps 127; a push onto a full
// ring drops the oldest).
class TEventQueue : public TObject {
public:
  TEventQueue();
  ~TEventQueue() override;
  void Push(const SDL_Event& AItem);
  bool Popup(SDL_Event& AItem);
  // Takes the first event of the type.
  bool Get(SDL_Event& AItem, uint32_t AType);
  void Reset();

private:
  static int NextSpot(int AIndex) { return (AIndex + 1) % 128; }
  void Cut(int AIndex);
  SDL_Event FList[128]{};
  std::unique_ptr<TMutex> FLock;
  int FHeader = 0;
  int FTailer = 0;
};

// ---- The player ---------------------------------------------------------------------

// Number of rows of the player's own option table (after the common rows).
constexpr int PLAYER_OPTION_ROWS = 34;

} // namespace PlayEngine

class TQxBasePlayer : public TQxBaseComponent {
public:
  // The engine's records the player's operations take.
  using TVideoState = PlayEngine::TVideoState;
  using TAudioParams = PlayEngine::TAudioParams;
  using TQxFrame = PlayEngine::TQxFrame;

  explicit TQxBasePlayer(TComponent* AOwner);
  ~TQxBasePlayer() override;

  // ---- Libraries and SDL (GUI thread) ----
  bool AVLibLoaded() const;
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();
  bool SDLWasInit();
  bool InitSDL();
  void QuitSDL();

  // ---- Opening and stopping ----
  // Opens and waits until the input is open (OnFileOpen raised) or failed.
  bool Open(const TPathFileName& AFileName, HWND AScreenHandle, const std::string& AOptions);
  // Starts opening; OnFileOpen or OnOpenFailed tells the end.
  void TryOpen(const TPathFileName& AFileName, HWND AScreenHandle, const std::string& AOptions);
  void Stop(bool AWaitForStop);

  // ---- Playback control ----
  void Pause();
  void Resume();
  void TogglePause();
  void StepToNextFrame();
  void ToggleAudioDisplay();
  void FlushQueue();
  // APTS in microseconds (bytes with sfByte).
  void Seek(int64_t APTS, TSeekFlags ASeekFlags = {}, bool AWaitForSeekEnd = false);
  // ADelta in seconds from the current position.
  void Seek(double ADelta, TSeekFlags ASeekFlags = {}, bool AWaitForSeekEnd = false);
  bool SendVideoFilterCommand(const std::string& ATarget, const std::string& ACmd, const std::string& AArg,
                              int AFlags);
  bool SendAudioFilterCommand(const std::string& ATarget, const std::string& ACmd, const std::string& AArg,
                              int AFlags);
  bool QueueVideoFilterCommand(const std::string& ATarget, const std::string& ACmd, const std::string& AArg,
                               int AFlags, double APTS);
  bool QueueAudioFilterCommand(const std::string& ATarget, const std::string& ACmd, const std::string& AArg,
                               int AFlags, double APTS);
  // Snapshots of the picture on screen; the bitmap forms give the RGB
  // converter's bitmap (0 x 0 when the snapshot failed).
  TBitmap* CurrentFrame();
  TBitmap* CurrentFrame(int64_t& APTS);
  bool CurrentFrame(TBitmap*& ABitmap);
  virtual bool CurrentFrame(TBitmap*& ABitmap, int64_t& APTS) = 0;
  // A new reference to the picture on screen (the caller frees it with
  // av_frame_free), nil when none has been uploaded.
  AVFrame* CurrentAVFrame();
  // What RepeatType says at the end of the input or at PlayTime.
  void DoRepeat();
  virtual void ShowUsage();

  // ---- Properties ----
  bool AudioHook() const { return FAudioHook; }
  void SetAudioHook(bool Value) { FAudioHook = Value; }
  bool FrameHook() const { return FFrameHook; }
  void SetFrameHook(bool Value) { FFrameHook = Value; }
  bool VideoHook() const { return FVideoHook; }
  void SetVideoHook(bool Value) { FVideoHook = Value; }
  QxBaseComponent::TAudioVolume AudioVolume() const { return FAudioVolume; }
  void SetAudioVolume(QxBaseComponent::TAudioVolume Value);
  bool Mute() const { return FMute; }
  void SetMute(bool Value) { FMute = Value; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  bool UseWindowsMessages() const { return FUseWindowsMessages; }
  void SetUseWindowsMessages(bool Value) { FUseWindowsMessages = Value; }
  int64_t PositionInterval() const { return FPositionInterval; }
  void SetPositionInterval(int64_t Value) { FPositionInterval = Value; }
  bool UseAudioPosition() const { return FUseAudioPosition; }
  void SetUseAudioPosition(bool Value) { FUseAudioPosition = Value; }
  int ScreenWidth() const { return Fscreen_width; }
  void SetScreenWidth(int Value) { Fscreen_width = Value; }
  int ScreenHeight() const { return Fscreen_height; }
  void SetScreenHeight(int Value) { Fscreen_height = Value; }
  // The driver in use once SDL runs, else the one asked for.
  std::string AudioDriver() const;
  void SetAudioDriver(const std::string& Value) { FAudioDriver = Value; }
  std::string VideoDriver() const;
  void SetVideoDriver(const std::string& Value) { FVideoDriver = Value; }
  const TStringList& AudioDrivers() const;
  const TStringList& VideoDrivers() const;
  const TStringList& AudioDevices() const;
  // Write: the device to open (empty: the system default); read: the device
  // opened.
  std::string AudioDevice() const { return FGetAudioDevice; }
  void SetAudioDevice(const std::string& Value) { FSetAudioDevice = Value; }
  int SDLAllowedChangesFlag() const { return FSDLAllowedChangesFlag; }
  void SetSDLAllowedChangesFlag(int Value) { FSDLAllowedChangesFlag = Value; }
  bool UseSoundTouch() const { return FUseSoundTouch; }
  void SetUseSoundTouch(bool Value) { FUseSoundTouch = Value; }
  float AudioPitch() const { return FAudioPitch; }
  void SetAudioPitch(float Value);
  double PlaybackSpeed() const { return FPlaybackSpeed; }
  void SetPlaybackSpeed(double Value);
  Tav_sync_type SyncType() const { return Fav_sync_type; }
  void SetSyncType(Tav_sync_type Value);
  Tav_sync_type av_sync_type() const { return Fav_sync_type; }
  void Setav_sync_type(Tav_sync_type Value) { SetSyncType(Value); }
  TRepeatType RepeatType() const { return FRepeatType; }
  void SetRepeatType(TRepeatType Value) { FRepeatType = Value; }
  int64_t PlayTime() const { return FPlayTime; }
  void SetPlayTime(int64_t Value) { FPlayTime = Value; }
  int64_t StartTime() const { return Fstart_time; }
  void SetStartTime(int64_t Value);
  int64_t start_time() const { return Fstart_time; }
  void Setstart_time(int64_t Value) { SetStartTime(Value); }
  bool StepToKeyFrame() const { return FStepToKeyFrame; }
  void SetStepToKeyFrame(bool Value);
  bool VerticalFlip() const { return FVerticalFlip; }
  void SetVerticalFlip(bool Value);
  std::string VideoFilters() const;
  void SetVideoFilters(const std::string& Value);
  std::string AudioFilters() const;
  void SetAudioFilters(const std::string& Value);
  bool ResetFilterAfterSeeking() const { return FResetFilterAfterSeeking; }
  void SetResetFilterAfterSeeking(bool Value) { FResetFilterAfterSeeking = Value; }
  bool CheckIOEOF() const { return FCheckIOEOF; }
  void SetCheckIOEOF(bool Value) { FCheckIOEOF = Value; }
  bool CheckIOERR() const { return FCheckIOERR; }
  void SetCheckIOERR(bool Value) { FCheckIOERR = Value; }
  bool NegativeOneAsEOF() const { return FNegativeOneAsEOF; }
  void SetNegativeOneAsEOF(bool Value) { FNegativeOneAsEOF = Value; }
  bool CheckReadPause() const { return FCheckReadPause; }
  void SetCheckReadPause(bool Value) { FCheckReadPause = Value; }
  bool OpenInCallerThread() const { return FOpenInCallerThread; }
  void SetOpenInCallerThread(bool Value) { FOpenInCallerThread = Value; }
  // $00BBGGRR.
  uint32_t BackColor() const;
  void SetBackColor(uint32_t Value);
  uint32_t LineColor() const;
  void SetLineColor(uint32_t Value);
  uint32_t WaveColor() const;
  void SetWaveColor(uint32_t Value);
  int is_full_screen() const { return Fis_full_screen; }
  void Setis_full_screen(int Value) { Fis_full_screen = Value; }
  int seek_by_bytes() const { return Fseek_by_bytes; }
  void Setseek_by_bytes(int Value) { Fseek_by_bytes = Value; }
  int framedrop() const { return Fframedrop; }
  void Setframedrop(int Value) { Fframedrop = Value; }
  HWND ScreenHandle() const { return FScreenHandle; }
  SDL_Window* ScreenWindow() const { return Fwindow.load(); }
  TShowMode ShowMode() const { return FShowMode; }
  virtual void SetShowMode(TShowMode Value) = 0;
  const std::string& WindowTitle() const { return Fwindow_title; }
  void SetWindowTitle(const std::string& Value) { Fwindow_title = Value; }
  // Seconds between two redraws of the waveform or spectrum.
  double rdftspeed() const { return Frdftspeed; }
  void Setrdftspeed(double Value) { Frdftspeed = Value; }
  const std::string& FileName() const { return Finput_filename; }
  std::string LastErrMsg() const;
  AVFormatContext* AVFormatContext_() const { return FAVFormatContext; }
  TQxDecoder* Decoder() const { return FDecoder; }
  int FrameWidth() const { return FFrameWidth; }
  int FrameHeight() const { return FFrameHeight; }
  int64_t CurrentPTS() const { return FCurrentPTS; }
  int64_t CurrentPos() const { return FCurrentPos; }
  AVFrame* HookingAVFrame() const { return FHookingAVFrame; }
  TPlayState PlayState() const { return FState; }
  bool Seeking() const { return FSeeking; }
  // True when nothing is open or the input is paused.
  bool Paused();
  int AudioStreamIndex();
  void SetAudioStreamIndex(int Value);
  int VideoStreamIndex();
  void SetVideoStreamIndex(int Value);
  int SubtitleStreamIndex();
  void SetSubtitleStreamIndex(int Value);
  int QueueSize();
  int AudioQueueSize();
  int VideoQueueSize();
  // (Spelt so on purpose: applications written for the component read the
  // property by this name.)
  int SubtitleQueueuSize();
  // The pictures dropped before filtering and at display.
  int FrameDropsEarly();
  int FrameDropsLate();
  // Bits per pixel of the hook and snapshot bitmaps.
  void SetVideoHookBitsPixel(int Value);

  // The option table of this instance.
  const TOptionDef* OptionDef() const { return FOptionDef; }
  // The read stamp of the interrupt callback (µs of av_gettime_relative);
  // INT64_MAX is idle, 0 cancels a blocking read at once.
  int64_t LastRead() const { return FLastRead.load(); }

  // ---- Events ----
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo.Get(); }
  void SetOnBeforeFindStreamInfo(const TBeforeFindStreamInfoEvent& Value) { FOnBeforeFindStreamInfo.Set(Value); }
  TNotifyEvent OnOpenFailed() const { return FOnOpenFailed.Get(); }
  void SetOnOpenFailed(const TNotifyEvent& Value) { FOnOpenFailed.Set(Value); }
  TPositionEvent OnPosition() const { return FOnPosition.Get(); }
  void SetOnPosition(const TPositionEvent& Value) { FOnPosition.Set(Value); }
  TPosition2Event OnPosition2() const { return FOnPosition2.Get(); }
  void SetOnPosition2(const TPosition2Event& Value) { FOnPosition2.Set(Value); }
  TAudioHookEvent OnAudioHook() const { return FOnAudioHook.Get(); }
  void SetOnAudioHook(const TAudioHookEvent& Value) { FOnAudioHook.Set(Value); }
  TFrameHookEvent OnFrameHook() const { return FOnFrameHook.Get(); }
  void SetOnFrameHook(const TFrameHookEvent& Value) { FOnFrameHook.Set(Value); }
  TPlayStateEvent OnState() const { return FOnPlayState.Get(); }
  void SetOnState(const TPlayStateEvent& Value) { FOnPlayState.Set(Value); }
  TFileOpenEvent OnFileOpen() const { return FOnFileOpen.Get(); }
  void SetOnFileOpen(const TFileOpenEvent& Value) { FOnFileOpen.Set(Value); }
  TVideoHookEvent OnVideoHook() const { return FOnVideoHook.Get(); }
  void SetOnVideoHook(const TVideoHookEvent& Value) { FOnVideoHook.Set(Value); }
  TErrorNotifyEvent OnError() const { return FOnError.Get(); }
  void SetOnError(const TErrorNotifyEvent& Value) { FOnError.Set(Value); }

  // ---- Engine entry points (the unit's routines and threads call these) ----
  // Library interrupt callback of this player: 1 aborts the blocking call.
  int player_interrupt_cb();
  void DoErrLog(const std::string& AMsg, bool AKeep = true);
  // Sets LastErrMsg and logs at AV_LOG_* ALevel.
  void DoErrLog(int ALevel, const std::string& AMsg, bool AKeep = true);
  void DoError(TErrorType AError, const std::string& AMsg);
  void PushQuitEvent(TVideoState* is);
  void PushAspectEvent(TVideoState* is);
  void DoState(TPlayState AState);
  // The position report (play thread, after each display or refresh).
  void DoPosition();
  // The display's end of the marks that let it show pictures while paused
  // (play thread, after each refresh): the open mark ends with the first
  // picture, the mark of a seek made while paused with the first picture
  // from after the seek, or when the video has no more to give.
  void EndPausedMarks(TVideoState* is);
  // APTS as the handler receives it (µs less the input's start time).
  void DoFrameHook(uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt, int AWidth, int AHeight,
                   int64_t APTS);
  void DoAudioHook(uint8_t* ASamples, int ASize, double AAudioTime);
  // SoundTouch changes tempo and pitch: UseSoundTouch is on and the loaded
  // library can take the device's channels (of the input played; 2 when
  // none).
  bool can_use_soundtouch() const;
  TVideoState* VideoState() const { return FVideoState.load(); }
  int DecoderReorderPts() const { return Fdecoder_reorder_pts; }
  // Ends the process-wide SDL event thread and waits until it has gone.
  static void StopSDLEventThread();
  // Frees the event threads of players freed inside a handler once they
  // have ended (AAll: waits for every one; the unit's end).
  static void ReapOrphanEventThreads(bool AAll = false);
  // Wakes the event delivery thread of every player: at the application's
  // end, which they read as a flag when woken.
  static void WakeEventThreads();

protected:
  friend class TPlayThread;
  friend class PlayEngine::TQxEventThread;
  friend class TFailThread;
  friend class TChannelThread;
  friend class TSDLEventThread;
  friend class TControlLock;
  friend class TOptionHandlers;
  friend struct TPlayerEntries;

  // ---- Slots the window side implements ----
  // Fills the picture queue with one filtered picture; 0 or negative.
  virtual int queue_picture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                            int serial) = 0;
  virtual void do_subtitle_thread(TVideoState* is) = 0;
  // Shows what is due; may lower remaining_time (seconds).
  virtual void video_refresh(TVideoState* is, double& remaining_time) = 0;
  virtual void alloc_picture(TVideoState* /*is*/) {}
  // Before each picture (video thread): the renderer's formats into
  // FFrameTgtFmts; a change raises FFrameTgtFmt.
  virtual void update_pixel_formats(TVideoState* /*is*/) {}
  virtual void DoFileOpen() = 0;
  virtual void SetScreenHandle(HWND /*AScreenHandle*/) {}
  // At every do_exit: the renderer and window.
  virtual void ReleaseResource() {}
  // At the start of the play thread, before the audio plays: the window
  // and renderer, so that the first picture is shown when it is due.
  virtual void prepare_display(TVideoState* /*is*/) {}

  // ---- Opening ----
  // The underscore name is the component's own (reserved-looking in C++,
  // but only ever a member): TryOpen and Open both end here.
  bool _TryOpen(const TPathFileName& AFileName, HWND AScreenHandle, bool AWait, const std::string& AOptions);
  // An open's first step: stops and closes the input before it, its event
  // thread and what it queued for the GUI thread. Handlers raised meanwhile
  // (OnState(psStop)) find their opens refused.
  bool CloseForOpen();
  // After a waiting stop and in the destructor: cancels an open still on
  // its way and closes the input it left without a play thread.
  void CloseLeftInput(bool ADestroying);
  // Aborts the open under way; AQuiet (a waiting stop, a free): a TryOpen
  // pending ends without OnOpenFailed, which Stop(False) still raises.
  void CancelPendingOpen(bool AQuiet);
  void CheckTryOpen();
  // A control called now queues for the play thread's next pass instead of
  // waiting for the data lock: inside one of the player's handlers, or
  // while OnVideoRender runs.
  bool ControlQueues() const;
  // Raises OnOpenFailed (the open is over: nothing pending any more).
  void DoOpenFailed();
  // DoOpenFailed on the GUI thread when TriggerEventInMainThread says so.
  void ReportOpenFailed();
  // The calling thread runs a handler that the pending open waits for
  // (OnBeforeFindStreamInfo, OnFileOpen): controls do not wait for it.
  bool InOpenHandler() const;
  // One of this player's event handlers runs on the calling thread.
  bool InHandler() const;
  // Freeing the player inside one of its handlers: the code that raised the
  // event holds this token and touches the player no more once it is
  // false. The destructors clear it first.
  std::shared_ptr<std::atomic<bool>> Alive() const { return FAlive; }
  void MarkDestroyed();
  // Stop(true) for a destructor. On one of the player's own threads, which
  // cannot wait for themselves, the input is closed there (the play thread)
  // or by the play thread while this thread is let go (a decoder thread);
  // the code the thread returns to then touches the player no more
  // (FreedOnThisThread).
  void StopForDestroy();
  // APlayer (this) was freed by a handler on the calling thread, one of its
  // own: what the thread still runs of it returns at once. Static, and it
  // compares the address only, so that it may be asked once the player is
  // gone.
  static bool FreedOnThisThread(const void* APlayer);
  void CloseOnPlayThread();
  void CloseFromDecoderThread(TVideoState* is);
  // Runs AControl on the open input (nothing when none) under the data
  // lock. Inside a handler a control never waits for the lock: while the
  // play thread holds it, AControl is queued and the play thread runs it at
  // its next pass (false then).
  bool RunControl(const std::function<void(TVideoState*)>& AControl);
  // The play thread, holding the data lock: the queued controls of the open
  // input.
  void RunPendingControls(TVideoState* is);
  bool ParseOptions(const std::string& AOptions);
  int ProcessCmdline(int argc, char** argv);
  void InitOptionDef();
  void ResetFlags();
  void ResetOpenSettings();
  bool stream_open(const TPathFileName& AFileName, const AVInputFormat* AFormat, bool AOpenPaused, bool AWait);
  int do_open_stream(TVideoState* is);
  int do_read_thread(TVideoState* is);
  void DoReleaseResourceOnFailed(TVideoState* is);
  // Hands a successful open over: OnFileOpen, then the event and play
  // threads. An opening thread other than the GUI thread queues it for the
  // GUI thread and reads on, so that a handler that opens again or stops
  // never waits for a thread that waits for the handler.
  void DoStreamOpened();
  void HandOver(uint64_t AOpenSerial);
  // The calling thread is one of this player's read, decoder, play or
  // audio threads: a control called there must not wait for them.
  bool OnOwnThread() const;
  void CallBeforeFindStreamInfo();
  // Posts a seek; false while one is pending. WaitForSeek then waits for it
  // (and, with video, for the first picture behind it).
  bool stream_seek(TVideoState* is, int ASeekFlags, int64_t rel, int64_t pos);
  void WaitForSeek(bool AVideo);
  // WaitForSeek unless the calling thread is one that the seek waits for.
  void WaitForSeekIfDue(bool AVideo);
  void stream_toggle_pause(TVideoState* is);
  void stream_close(TVideoState* is);
  void memory_stream_close(TVideoState* is);
  bool stream_change_channel(TVideoState* is, AVMediaType codec_type, int stream_index);
  void do_exit();
  void WaitForStop();
  // A waiting stop's first wait: for the hand-over of a TryOpen whose input
  // is open but whose play thread has not started yet.
  void WaitForHandOver();
  // LastErrMsg of an open that failed with ret: cancelled, timed out, or
  // the library's error.
  std::string OpenFailureText(TVideoState* is, int ret);
  // After a waiting stop: until the stop state has been delivered.
  void WaitForStopDelivered();
  // Waits until no play thread runs, the last one having pushed its stop.
  void WaitForPlayThreadEnd();
  // Serves what the calling thread owes others while it waits: the GUI
  // thread's queue and messages, or the messages sent to the hidden window
  // of the thread that created the player.
  void ServeCaller();
  // Waits until ADone gives true, serving the caller as ServeCaller does
  // (AGUIOnly: only on the GUI thread); false after ATimeout ms. Whoever
  // changes what ADone reads calls WakeWaits. A handler served meanwhile may
  // free the player: a wait that began while it was alive then ends at once
  // (false) without reading ADone again, and its caller, which holds
  // Alive(), returns without touching the player.
  bool WaitServing(const std::function<bool()>& ADone, uint32_t ATimeout = INFINITE, bool AGUIOnly = false);
  void WakeWaits();
  // Sets FSeekEvent or FPictEvent and wakes the waits for it.
  void SignalEvent(TEvent& AEvent);
  // The try-open is over: CheckTryOpen's wait ends.
  void EndTryOpen();
  // Waits for the one-shot threads (fail thread) that still refer to the
  // player.
  void WaitForHelpers();
  void WaitBeforeToggle();
  bool FilterCommand(bool AVideo, const std::function<bool(AVFilterGraph*)>& ACommand);
  void SetOpening(TVideoState* is);
  void ClearOpening(TVideoState* is);
  bool InitStateQueues(TVideoState* is);
  bool InitStateBackground(TVideoState* is);
  void FreeState(TVideoState* is);
  void FinishFailedOpen(TVideoState* is);
  int OpenFormatContext(TVideoState* is);
  int FindStreamInfo(TVideoState* is);
  void ReadInputFacts(TVideoState* is);
  void ChooseStreams(TVideoState* is, int* st_index);
  void ReadEnding(TVideoState* is, int ret, AVPacket* pkt, SDL_mutex* wait_mutex);
  int read_loop(TVideoState* is, AVPacket* pkt, SDL_mutex* wait_mutex);
  bool QueuesFull(TVideoState* is);
  bool PlaybackEnded(TVideoState* is);
  void DoSeekRequest(TVideoState* is);
  void DoFlushRequest(TVideoState* is);
  void FlushStreamQueues(TVideoState* is);
  // False ends the read loop.
  bool HandleReadError(TVideoState* is, int ret, AVPacket* pkt);
  void MarkEndOfInput(TVideoState* is, AVPacket* pkt);
  void QueuePacket(TVideoState* is, AVPacket* pkt);
  void ReleaseTextures(TVideoState* is);
  // The display rectangle of a picture (also the window side's drawing).
  static void calculate_display_rect(SDL_Rect& rect, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                                     int pic_width, int pic_height, AVRational pic_sar, double aspect);
  void set_default_window_size(int width, int height, AVRational sar);

  // ---- Decoding ----
  int stream_component_open(TVideoState* is, int stream_index);
  void stream_component_close(TVideoState* is, int stream_index);
  int decoder_start(PlayEngine::QxBasePlay::TDecoder* d, int (*fn)(void*), const char* thread_name, void* arg);
  int get_video_frame(TVideoState* is, AVFrame* frame);
  const AVCodec* FindStreamDecoder(TVideoState* is, int stream_index, AVCodecContext* avctx);
  int OpenCodec(TVideoState* is, AVStream* st, AVCodecContext* avctx, const AVCodec* codec);
  int OpenAudioComponent(TVideoState* is, int stream_index, AVCodecContext* avctx);
  int OpenVideoComponent(TVideoState* is, int stream_index, AVCodecContext* avctx);
  int OpenSubtitleComponent(TVideoState* is, int stream_index, AVCodecContext* avctx);
  // The play thread starts: the display is made and the first picture
  // shown, then the audio device plays (it is opened paused).
  void BeginPlayback();
  // Starts the audio device once the first picture is on screen (or none
  // is to come, or is->audio_start_due has passed).
  void StartAudioOnceShown(TVideoState* is);
  // Not paused, or a picture is still to show while paused.
  static bool RefreshDue(const TVideoState* is);
  // The audio callback has set the audio clock: the external clock follows.
  void FollowAudioDevice(TVideoState* is);
  // Until the first picture is queued or none can come (the playback began
  // at start, av_gettime_relative).
  void WaitForFirstPicture(TVideoState* is, int64_t start);
  // Until the sample queue holds the first device buffers' worth, is full
  // or gets no more.
  void WaitForFirstSamples(TVideoState* is, int64_t start);
  void subtitle_thread_body(TVideoState* is);
  int InsertRotationFilters(AVFilterGraph* graph, TVideoState* is, AVFrame* frame, AVFilterContext*& last_filter);
  // Option convert_colorspace: pictures in a colour space the display does
  // not convert right become BT.709.
  int InsertColorSpaceFilters(AVFilterGraph* graph, AVFrame* frame, AVFilterContext*& last_filter);
  bool AudioFilterChanged(TVideoState* is, AVFrame* frame, int last_serial, const std::string& last_afilters,
                          const std::string& afilters);
  int ReconfigureAudio(TVideoState* is, AVFrame* frame, int& last_serial, const std::string& afilters);
  bool UpdateVideoGraph(TVideoState* is, AVFrame* frame, PlayEngine::TVideoGraphState& g);
  int DrainVideoGraph(TVideoState* is, AVFrame* frame, PlayEngine::TVideoGraphState& g);
  int configure_video_filters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters, AVFrame* frame);
  int configure_audio_filters(TVideoState* is, const std::string& afilters, bool force_output_format);
  void do_audio_thread(TVideoState* is);
  void do_video_thread(TVideoState* is);
  bool SendFilterCommand(AVFilterGraph* AGraph, const std::string& ATarget, const std::string& ACmd,
                         const std::string& AArg, int AFlags);
  bool QueueFilterCommand(AVFilterGraph* AGraph, const std::string& ATarget, const std::string& ACmd,
                          const std::string& AArg, int AFlags, double APTS);

  // ---- Audio output ----
  int audio_open(TVideoState* is, AVChannelLayout* wanted_channel_layout, int wanted_sample_rate,
                 TAudioParams* audio_hw_params);
  void audio_device_callback(TVideoState* is, uint8_t* stream, int len);
  int audio_prepare_frame(TVideoState* is, double& AAudioTime);
  void store_display_samples(TVideoState* is, const int16_t* samples, int size);
  int NextAudioFrame(TVideoState* is, TQxFrame*& af);
  int ResampleAudio(TVideoState* is, AVFrame* frame, int wanted_nb_samples);
  int ChangeTempoAndPitch(TVideoState* is, int size, bool AExternalSpeed);

  // ---- Events and threads ----
  void event_loop();
  void refresh_loop_wait_event(TVideoState*& is, SDL_Event& event);
  void handle_event(TVideoState* is, const SDL_Event& event);
  TWaitResult LockData(uint32_t ATimeout);
  // The play thread's wait for the data lock, which the controls let pass.
  TWaitResult LockDataForPlay();
  void UnlockData();
  // Takes the data lock for a control on the calling thread (serving the
  // GUI thread's queue meanwhile); not taken on the state's read thread,
  // which the holder of the data lock may be waiting for.
  bool LockState();
  void UnlockState(bool ALocked);
  void PushEvent(const TEventItem& AItem);
  bool PopupEvent(TEventItem& AItem);
  void ClearEvents();
  void CallDoPosition();
  void CallDoState();
  void MsgWndProc(TMessage& Message);
  void StartEventThread();
  // Ends the event thread and waits for it; an event thread that waits for
  // the handler running on this thread is let go instead: its pending
  // states are delivered here and it ends after the handler returns.
  void StopEventThread();
  void FreeRetiredEventThreads(bool AWait);
  void DeliverPendingStates();
  static void StartSDLEventThread();
  void RouteSDLEvent(const SDL_Event& AEvent);
  // The window side creates its SDL window through this (and passes nil
  // before it destroys it), so that the SDL event thread routes that
  // window's events here without touching the window itself.
  void SetSDLWindow(SDL_Window* AWindow);
  void AddToList();
  void RemoveFromList();

  // ---- Option table and settings set by options ----
  TOptionDef _OptionDef[COMMON_OPTION_ROWS + PlayEngine::PLAYER_OPTION_ROWS + 1] = {};
  TOptionDef* FOptionDef = _OptionDef;
  TDefaultOptions FOptions{};
  const AVInputFormat* Ffile_iformat = nullptr;
  TPathFileName Finput_filename;
  std::string Fwindow_title;
  int Fdefault_width = 640;
  int Fdefault_height = 480;
  int Fscreen_width = 0;
  int Fscreen_height = 0;
  int Faudio_disable = 0;
  int Fvideo_disable = 0;
  int Fsubtitle_disable = 0;
  char* Fwanted_stream_spec[AVMEDIA_TYPE_NB + 1] = {};   // indexed by media type + 1
  int Fseek_by_bytes = -1;
  int Fdisplay_disable = 0;
  std::atomic<Tav_sync_type> Fav_sync_type{Tav_sync_type::stAudio};
  std::atomic<int64_t> Fstart_time{AV_NOPTS_VALUE};
  int Ffast = 0;
  int Fgenpts = 0;
  int Flowres = 0;
  int Fdecoder_reorder_pts = -1;
  int Fframedrop = -1;
  int Finfinite_buffer = -1;
  char* Faudio_codec_name = nullptr;
  char* Fsubtitle_codec_name = nullptr;
  char* Fvideo_codec_name = nullptr;
  double Frdftspeed = 0.02;
  std::string Fvfilters;   // under FFilterLock
  std::string Fafilters;   // under FFilterLock
  int Fautorotate = 1;
  int Ffind_stream_info = 1;
  int Ffilter_nbthreads = 0;
  char* Fvideo_background = nullptr;
  int Fis_full_screen = 0;
  double Fmax_frame_duration = 0;
  int FOpenPaused = 0;
  int FConvertColorSpace = 0;
  int64_t Fmemory_access = 0;
  int Fis_custom_format = 0;
  // What the options "rdftspeed" (milliseconds), "ss" and "t" wrote during
  // the last parse (negative or AV_NOPTS_VALUE: not given); they land in
  // the fields above after the parse, since threads read those.
  double Frdftspeed_ms = -1;
  int64_t Fss_option = AV_NOPTS_VALUE;
  int64_t Ft_option = AV_NOPTS_VALUE;

  // ---- SDL ----
  std::atomic<int64_t> Faudio_callback_time{0};
  std::atomic<SDL_Window*> Fwindow{nullptr};   // set through SetSDLWindow
  std::atomic<uint32_t> FWindowID{0};
  SDL_Renderer* Frenderer = nullptr;
  SDL_RendererInfo Frenderer_info{};
  std::unique_ptr<PlayEngine::TAudioDevice> FAudioDevice;   // Player/QxPlayAudio.cpp
  int FSDLAllowedChangesFlag = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;

  // ---- Open input ----
  std::atomic<TVideoState*> FVideoState{nullptr};
  std::atomic<TVideoState*> FVideoStateCB{nullptr};
  AVFormatContext* FAVFormatContext = nullptr;
  AVFrame* FHookingAVFrame = nullptr;

  // ---- State and flags ----
  std::atomic<bool> FSeeking{false};
  std::atomic<bool> FStepToKeyFrame{false};
  std::atomic<bool> FLooping{false};
  std::atomic<bool> FTryOpen{false};
  // The open that a stop cancelled while it was under way: its failure is
  // reported to no one.
  std::atomic<uint64_t> FCancelledOpen{0};
  std::atomic<bool> FLoading{false};
  // An open is closing the input before it: any other open is refused.
  std::atomic<bool> FClosingForOpen{false};
  // The play thread runs OnVideoRender, under the data and window locks:
  // controls from other threads queue for its next pass meanwhile.
  std::atomic<bool> FRenderEventRunning{false};
  std::unique_ptr<PlayEngine::TEventQueue> FEventQueue;
  TQxDecoder* FDecoder = nullptr;
  std::atomic<TPlayState> FState{TPlayState::psStop};
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::atomic<int64_t> FEventPTS{0};
  std::atomic<int64_t> FEventBytes{0};
  std::atomic<TPlayState> FEventState{TPlayState::psStop};
  std::atomic<HWND> FScreenHandle{0};
  PlayEngine::tagWINDOWPOS FScreenPos{};
  HWND FMsgHWND = 0;
  TRect FDisplayRect{};
  std::atomic<int> FFrameTgtFmt{0};
  AVPixelFormat FFrameTgtFmts[PlayEngine::TARGET_FORMAT_COUNT + 1];
  int64_t FLastPTS = AV_NOPTS_VALUE;   // play thread
  int64_t FLastPos = -1;
  std::atomic<int64_t> FCurrentPTS{-1};
  std::atomic<int64_t> FCurrentPos{-1};
  std::atomic<int> FFrameWidth{0};
  std::atomic<int> FFrameHeight{0};
  std::atomic<int64_t> FPlayTime{AV_NOPTS_VALUE};
  TFormatConverter* FRGBConverter = nullptr;
  TFormatConverter* FHookConverter = nullptr;
  std::atomic<int64_t> FPositionInterval{30000};

  // ---- Settings behind the properties ----
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<bool> FMute{false};
  std::atomic<bool> FCheckIOEOF{true};
  std::atomic<bool> FCheckIOERR{true};
  std::atomic<bool> FNegativeOneAsEOF{true};
  std::atomic<bool> FUseSoundTouch{true};
  std::atomic<bool> FResetFilterAfterSeeking{false};
  std::atomic<bool> FReconfigureVideoFilters{false};
  std::atomic<bool> FCheckReadPause{false};
  std::atomic<bool> FOpenInCallerThread{false};
  std::atomic<bool> FVerticalFlip{false};
  std::atomic<bool> FUseAudioPosition{false};
  std::atomic<bool> FAudioHook{false};
  std::atomic<bool> FFrameHook{false};
  std::atomic<bool> FVideoHook{false};
  std::atomic<bool> FUseWindowsMessages{true};
  std::atomic<QxBaseComponent::TAudioVolume> FAudioVolume{128};
  std::atomic<TShowMode> FShowMode{TShowMode::smDefault};
  std::atomic<float> FAudioPitch{1.0f};
  std::atomic<double> FPlaybackSpeed{1.0};
  std::atomic<uint8_t> FBackColorR{0}, FBackColorG{0}, FBackColorB{0};
  std::atomic<uint8_t> FLineColorR{0}, FLineColorG{0}, FLineColorB{0xFF};
  std::atomic<uint8_t> FWaveColorR{0xFF}, FWaveColorG{0xFF}, FWaveColorB{0xFF};
  std::string FGetAudioDevice;
  std::string FSetAudioDevice;
  std::string FAudioDriver;
  std::string FVideoDriver;
  std::atomic<TRepeatType> FRepeatType{TRepeatType::rtNone};

  // ---- Event handlers ----
  TGuardedEvent<TBeforeFindStreamInfoEvent> FOnBeforeFindStreamInfo;
  TGuardedEvent<TNotifyEvent> FOnOpenFailed;
  TGuardedEvent<TPositionEvent> FOnPosition;
  TGuardedEvent<TPosition2Event> FOnPosition2;
  TGuardedEvent<TAudioHookEvent> FOnAudioHook;
  TGuardedEvent<TFrameHookEvent> FOnFrameHook;
  TGuardedEvent<TPlayStateEvent> FOnPlayState;
  TGuardedEvent<TFileOpenEvent> FOnFileOpen;
  TGuardedEvent<TVideoHookEvent> FOnVideoHook;
  TGuardedEvent<TErrorNotifyEvent> FOnError;

private:
  std::string FLastErrMsg;   // under FErrLock
  mutable TCriticalSection FErrLock;
  mutable TCriticalSection FFilterLock;
  TPlayEvent FPlayEvent;
  std::unique_ptr<TMutex> FDataLock;
  std::unique_ptr<TEvent> FSeekEvent;
  std::unique_ptr<TEvent> FPictEvent;
  // Makes the flush of the video queue and the reset of FPictEvent one step
  // for the video thread, which sets the event only for a picture of the
  // queue's current serial.
  TCriticalSection FPictLock;
  std::unique_ptr<TEvent> FStopEvent;
  PlayEngine::TQxEventThread* FQxEventThread = nullptr;   // under FThreadLock
  // Event threads let go while they waited for the handler that stopped
  // them (under FThreadLock); freed once they have ended.
  std::vector<PlayEngine::TQxEventThread*> FRetiredEventThreads;
  TCriticalSection FThreadLock;
  // Counts the opens; a hand-over of a successful open that is queued for
  // the GUI thread carries its number and does nothing for a later open.
  std::atomic<uint64_t> FOpenSerial{0};
  // Hand-overs queued for the GUI thread and not yet run.
  std::atomic<int> FPendingHandOvers{0};
  // A TryOpen's read thread between publishing its input in FVideoState and
  // the end of its hand-over (run there, or queued and counted above).
  std::atomic<int> FOpensHandingOver{0};
  // Set while the opener of the input in FVideoState raises OnFileOpen:
  // controls called from that handler do not wait for the open to finish.
  std::atomic<TThreadID> FHandOverThread{0};
  // Set while OnBeforeFindStreamInfo runs (on that thread).
  std::atomic<TThreadID> FOpenEventThread{0};
  // The waiting opener's failed open was reported by the read side and is
  // to be reported by the opener once the player is reset.
  bool FOpenFailureToReport = false;
  const std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  // Queued hand-overs running now (GUI thread).
  std::atomic<int> FHandOversRunning{0};
  struct TPendingControl {
    uint64_t Serial;   // the open it was called for
    std::function<void(TVideoState*)> Control;
  };
  std::vector<TPendingControl> FPendingControls;   // under FPendingLock
  std::atomic<int> FPendingCount{0};
  TCriticalSection FPendingLock;
  // Guards FVideoStateCB against the opening's release while another thread
  // cancels the open.
  TCriticalSection FOpeningLock;
  // Held around every use of the filter graphs: the decoder threads filter
  // and rebuild, the controls send commands.
  TCriticalSection FGraphLock;
  // The threads in WaitServing, woken by whoever changes what they wait
  // for; shared, so that a thread ending after the player can still wake.
  std::shared_ptr<PlayEngine::TPlayerWaits> FWaits;
  // Fail threads still running; shared, so that one whose player was freed
  // by its own OnOpenFailed can still count itself out.
  std::shared_ptr<PlayEngine::TThreadCount> FHelperThreads;
  // Read threads still running (ended or not yet joined by whoever
  // releases their state).
  std::shared_ptr<PlayEngine::TThreadCount> FReadThreads;
  std::atomic<int> FPlayThreadWaiting{0};
  // Wakes a control that gives the play thread its turn (LockState).
  std::mutex FPlayTurnLock;
  std::condition_variable FPlayTurn;
  std::atomic<int> FControlsWaiting{0};   // controls waiting in LockState: the start's waits give way
  // The thread that created the player and owns the hidden window.
  TThreadID FCreatorThread = 0;
};

namespace PlayEngine {

// The player list (every existing player) and its lock: process-wide.
TList& PlayerList();
TCriticalSection& PlayerListLock();

// COM initialisation of the calling thread; nothing to do on this system.
void InitMultiThread();
void UninitMultiThread();

// An input that delivers as it captures and has no end of its own (a
// capture device, the pack's screen capture): no end is reported for it and
// its late pictures are not dropped. A lavfi source is not one: it ends when
// its graph does.
bool IsLiveInput(const AVInputFormat* AFormat);

} // namespace PlayEngine

// The window of the desktop, for applications that draw on the desktop:
// the top-level window that the desktop environment marks as its desktop
// (the one with the icons), else the root window; 0 without a display.
// The player itself does not call it.
HWND GetDesktopHandle();

} // namespace Mediora
