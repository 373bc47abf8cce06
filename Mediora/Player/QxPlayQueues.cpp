// The player engine's queues and clocks: the packet and frame queues of an
// open input, its clocks and master-clock sync, the state record and the
// play thread's SDL event queue.
//
// Owns: the queues' memory and the state record's allocation and release.
// Threads: every thread of an open input (the read thread fills the packet
// queues, the decoder threads the frame queues, the play thread and the
// audio callback take from them).
// Locks: a queue's mutex, a frame slot's lock and the play thread's event
// queue's lock, nothing else.
#include "Mediora/Player/QxBasePlayPrivate.h"

namespace Mediora::PlayEngine {
using namespace Mediora::Bound;

// ---- Packet queue ---------------------------------------------------------------

namespace {
// What a queued packet counts beyond its data.
constexpr int kPacketOverhead = 8;
} // namespace

// The queue comes out aborted: puts are refused until packet_queue_start. A failure part-way
// leaves what was already made for packet_queue_destroy, which skips null members.
int packet_queue_init(TPacketQueue* q, TQxBasePlayer* APlayer)
{
  q->pkt_list = av_fifo_alloc2(1, sizeof(TMyAVPacketList), AV_FIFO_FLAG_AUTO_GROW);
  if (!q->pkt_list) return AVERROR(ENOMEM);
  q->mutex = SDL_CreateMutex();
  if (!q->mutex) {
    APlayer->DoErrLog(Format("SDL_CreateMutex(): %s", {SDLError()}));
    return AVERROR(ENOMEM);
  }
  q->cond = SDL_CreateCond();
  if (!q->cond) {
    APlayer->DoErrLog(Format("SDL_CreateCond(): %s", {SDLError()}));
    return AVERROR(ENOMEM);
  }
  q->abort_request = 1;
  return 0;
}

// The caller holds q->mutex. On any negative result the packet is still the caller's to free; on 0
// the queue owns it. The packet is stamped with the serial in force now, so a later flush makes
// what comes from it recognisably stale.
int packet_queue_put_locked(TPacketQueue* q, AVPacket* pkt)
{
  if (q->abort_request) return -1;
  TMyAVPacketList pkt1{pkt, q->serial.load()};
  int ret = av_fifo_write(q->pkt_list, &pkt1, 1);
  if (ret < 0) return ret;
  q->nb_packets += 1;
  // Empty packets count too, so a backlog of tiny ones still grows towards the size limit in
  // QueuesFull. A packet of 1000 bytes counts 1008 here, and packet_queue_get takes off the same
  // 1008.
  q->size += pkt->size + kPacketOverhead;
  q->duration += pkt->duration;
  // MarkEndOfInput sets eof once the audio queue has run dry; a new packet means there are frames
  // to wait for again.
  q->eof = 0;
  SDL_CondSignal(q->cond);
  return 0;
}

// Takes over the contents of pkt whatever the outcome: they are moved to a packet of the queue's
// own or released. The caller gets pkt back blank and can read into it again at once.
int packet_queue_put(TPacketQueue* q, AVPacket* pkt)
{
  AVPacket* pkt1 = av_packet_alloc();
  if (!pkt1) {
    av_packet_unref(pkt);
    return -1;
  }
  av_packet_move_ref(pkt1, pkt);
  SDL_LockMutex(q->mutex);
  int ret = packet_queue_put_locked(q, pkt1);
  SDL_UnlockMutex(q->mutex);
  if (ret < 0) av_packet_free(&pkt1);
  return ret;
}

// The packet must already be blank, as a put or a failed read leaves it. It marks the end of a
// stream's data, and goes through the queue so that it arrives after the last real packet.
int packet_queue_put_empty(TPacketQueue* q, AVPacket* pkt, int stream_index)
{
  pkt->stream_index = stream_index;
  return packet_queue_put(q, pkt);
}

// Raising the serial is what invalidates everything already taken out: with the serial going from
// 3 to 4, a clock set from a packet of serial 3 reads NAN from then on. The eof mark is not
// touched, so a caller that moves the input elsewhere resets it itself.
void packet_queue_flush(TPacketQueue* q)
{
  if (!q->mutex) return;
  SDL_LockMutex(q->mutex);
  TMyAVPacketList pkt1;
  while (q->pkt_list && av_fifo_read(q->pkt_list, &pkt1, 1) >= 0) av_packet_free(&pkt1.pkt);
  q->nb_packets = 0;
  q->size = 0;
  q->duration = 0;
  q->serial += 1;
  SDL_UnlockMutex(q->mutex);
}

// The flush comes first because the fifo holds only pointers to the packets and would not free
// them. No thread may still be using the queue. A second call does nothing, since the members are
// null by then.
void packet_queue_destroy(TPacketQueue* q)
{
  packet_queue_flush(q);
  if (q->pkt_list) av_fifo_freep2(&q->pkt_list);
  if (q->mutex) SDL_DestroyMutex(q->mutex);
  if (q->cond) SDL_DestroyCond(q->cond);
  q->mutex = nullptr;
  q->cond = nullptr;
}

// Wakes a thread blocked in packet_queue_get. Threads waiting on the frame queue test this same
// flag but sleep on that queue's own condition, so they need frame_queue_signal as well.
void packet_queue_abort(TPacketQueue* q)
{
  if (!q->mutex) return;
  SDL_LockMutex(q->mutex);
  q->abort_request = 1;
  SDL_CondSignal(q->cond);
  SDL_UnlockMutex(q->mutex);
}

void packet_queue_start(TPacketQueue* q)
{
  SDL_LockMutex(q->mutex);
  q->abort_request = 0;
  // Whatever was stamped before the start becomes stale, even though the queue is not emptied
  // here.
  q->serial += 1;
  SDL_UnlockMutex(q->mutex);
}

// Returns 1 with a packet, 0 when the queue is empty and block is 0, and -1 when aborted. The
// abort is tested first, so packets still queued are not handed out after it. serial receives the
// packet's own stamp, which may be older than the queue's.
int packet_queue_get(TPacketQueue* q, AVPacket* pkt, int block, int* serial)
{
  int ret;
  SDL_LockMutex(q->mutex);
  for (;;) {
    if (q->abort_request) {
      ret = -1;
      break;
    }
    TMyAVPacketList pkt1;
    if (av_fifo_read(q->pkt_list, &pkt1, 1) >= 0) {
      q->nb_packets -= 1;
      q->taken += 1;
      q->size -= pkt1.pkt->size + kPacketOverhead;
      q->duration -= pkt1.pkt->duration;
      av_packet_move_ref(pkt, pkt1.pkt);
      if (serial) *serial = pkt1.serial;
      av_packet_free(&pkt1.pkt);
      ret = 1;
      break;
    }
    if (!block) {
      ret = 0;
      break;
    }
    // The wait releases the mutex, so a put can get in. The loop then tests abort and fifo again,
    // as a wake-up alone promises neither.
    SDL_CondWait(q->cond, q->mutex);
  }
  SDL_UnlockMutex(q->mutex);
  return ret;
}

// ---- Frame queue ------------------------------------------------------------------

void free_overlay(PQx_Overlay& AOverlay)
{
  if (!AOverlay) return;
  if (AOverlay->mutex) SDL_DestroyMutex(AOverlay->mutex);
  av_freep(&AOverlay->buf);
  delete AOverlay->RGBConverter;
  delete AOverlay;
  AOverlay = nullptr;
}

void free_picture(TQxFrame* vp) { free_overlay(vp->bmpx); }

// Empties a slot for reuse: the AVFrame itself and the overlay stay allocated, and only
// frame_queue_destroy frees those.
void frame_queue_unref_slot(TQxFrame* vp)
{
  std::lock_guard<TCriticalSection> guard(vp->lock);
  vp->uploaded = 0;
  if (vp->subrects) {
    // Must run before avsubtitle_free, which clears num_rects, the count this loop relies on.
    for (unsigned i = 0; i < vp->sub.num_rects; ++i) {
      if (vp->subrects[i]) {
        av_freep(&vp->subrects[i]->data[0]);
        av_freep(&vp->subrects[i]);
      }
    }
    av_freep(&vp->subrects);
  }
  if (vp->frame) av_frame_unref(vp->frame);
  avsubtitle_free(&vp->sub);
}

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last, TQxBasePlayer* APlayer)
{
  f->rindex = f->windex = f->size = f->rindex_shown = 0;
  f->current = nullptr;
  f->mutex = SDL_CreateMutex();
  if (!f->mutex) {
    APlayer->DoErrLog(Format("SDL_CreateMutex(): %s", {SDLError()}));
    return AVERROR(ENOMEM);
  }
  f->cond = SDL_CreateCond();
  if (!f->cond) {
    APlayer->DoErrLog(Format("SDL_CreateCond(): %s", {SDLError()}));
    return AVERROR(ENOMEM);
  }
  f->pktq = pktq;
  // The slots are a fixed array, so a larger request is cut to its length. The size is set before
  // the frames are allocated so that, if one allocation fails, frame_queue_destroy still visits
  // the slots already filled.
  f->max_size = std::min(max_size, FRAME_QUEUE_SIZE);
  f->keep_last = keep_last ? 1 : 0;
  for (int i = 0; i < f->max_size; ++i)
    if (!(f->queue[i].frame = av_frame_alloc())) return AVERROR(ENOMEM);
  return 0;
}

void frame_queue_destroy(TFrameQueue* f)
{
  for (int i = 0; i < f->max_size; ++i) {
    TQxFrame* vp = &f->queue[i];
    frame_queue_unref_slot(vp);
    av_frame_free(&vp->frame);
    free_picture(vp);
  }
  // With no slots left, a repeated destroy skips the loop and frame_queue_shown_pos answers -1
  // instead of dividing by zero in an index.
  f->max_size = 0;
  f->current = nullptr;
  if (f->mutex) SDL_DestroyMutex(f->mutex);
  if (f->cond) SDL_DestroyCond(f->cond);
  f->mutex = nullptr;
  f->cond = nullptr;
}

// Changes nothing in the queue. It makes a waiter look again at the packet queue's abort_request
// and eof, which change without this queue's condition being signalled.
void frame_queue_signal(TFrameQueue* f)
{
  if (!f->mutex) return;
  SDL_LockMutex(f->mutex);
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

// The next frame to show, which is one past rindex when the shown frame is kept there. With
// max_size 3, rindex 2 and rindex_shown 1 it is slot (2 + 1) % 3 = 0. It holds a valid frame only
// while frame_queue_nb_remaining is above 0.
TQxFrame* frame_queue_peek(TFrameQueue* f) { return &f->queue[(f->rindex + f->rindex_shown) % f->max_size]; }

TQxFrame* frame_queue_peek_next(TFrameQueue* f)
{
  return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

// The frame last shown, once rindex_shown is 1; before that it is the same slot as
// frame_queue_peek gives.
TQxFrame* frame_queue_peek_last(TFrameQueue* f) { return &f->queue[f->rindex]; }

// Waits for a free slot and returns it without counting it; readers see it only after
// frame_queue_push. Since windex is used outside the mutex, a queue can have one writer only. Null
// means the packet queue was aborted.
TQxFrame* frame_queue_peek_writable(TFrameQueue* f)
{
  SDL_LockMutex(f->mutex);
  while (f->size >= f->max_size && !f->pktq->abort_request) SDL_CondWait(f->cond, f->mutex);
  SDL_UnlockMutex(f->mutex);
  if (f->pktq->abort_request) return nullptr;
  return &f->queue[f->windex];
}

// Waits for a frame not yet shown. Reaching eof ends the wait but not the supply: frames still
// queued are returned, and null comes only when none is left or on abort.
TQxFrame* frame_queue_peek_readable(TFrameQueue* f)
{
  SDL_LockMutex(f->mutex);
  while (f->size - f->rindex_shown <= 0 && !f->pktq->abort_request && !f->pktq->eof)
    SDL_CondWait(f->cond, f->mutex);
  bool empty = f->size - f->rindex_shown <= 0;
  SDL_UnlockMutex(f->mutex);
  if (f->pktq->abort_request || empty) return nullptr;
  return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

void frame_queue_push(TFrameQueue* f)
{
  if (++f->windex == f->max_size) f->windex = 0;
  SDL_LockMutex(f->mutex);
  // Only this step publishes the frame, so the slot must be completely filled before the push.
  f->size += 1;
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

void frame_queue_next(TFrameQueue* f)
{
  // With keep_last the first call only marks the frame as shown and leaves it in place, so it can
  // be drawn again. Example: of 2 frames, the first call leaves size 2 with 1 remaining; the
  // second frees the old frame and leaves size 1 with 0 remaining.
  if (f->keep_last && !f->rindex_shown) {
    f->rindex_shown = 1;
    return;
  }
  TQxFrame* vp = &f->queue[f->rindex];
  // The snapshot must not find a slot that is being emptied.
  if (f->current.load() == vp) f->current = nullptr;
  // The slot is emptied before size drops: once size is lower, a waiting writer may fill a slot at
  // once.
  frame_queue_unref_slot(vp);
  if (++f->rindex == f->max_size) f->rindex = 0;
  SDL_LockMutex(f->mutex);
  f->size -= 1;
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

int frame_queue_nb_remaining(TFrameQueue* f) { return f->size - f->rindex_shown; }

// Gives -1 when no frame has been shown, or when the shown one dates from before a flush and its
// position no longer tells where playback is.
int64_t frame_queue_shown_pos(TFrameQueue* f)
{
  if (f->max_size <= 0) return -1;
  TQxFrame* fp = &f->queue[f->rindex];
  if (f->rindex_shown && fp->serial == f->pktq->serial) return fp->pos;
  return -1;
}

// ---- Clocks -----------------------------------------------------------------------

double get_clock(TClock* c)
{
  // The external clock is set up with its own serial as queue_serial, so this test does not make
  // it stale; the video and audio clocks go stale at each flush.
  if (c->check_serial && c->queue_serial && *c->queue_serial != c->serial) return NAN;
  if (c->paused) return c->pts;
  double time = NowSeconds();
  // Equals pts + (time - last_updated) * speed. Example: pts 10 set at time 100 gives a drift of
  // -90; at time 104 and speed 1.5 the result is -90 + 104 + 2 = 16, that is 10 + 4 * 1.5.
  return c->pts_drift + time - (time - c->last_updated) * (1.0 - c->speed);
}

void set_clock_time(TClock* c, double pts, int serial, double time)
{
  c->pts = pts;
  c->last_updated = time;
  c->pts_drift = pts - time;
  c->serial = serial;
}

void set_clock(TClock* c, double pts, int serial) { set_clock_time(c, pts, serial, NowSeconds()); }

void set_clock_speed(TClock* c, double speed)
{
  // The clock is re-based at its present value first. Otherwise the time already elapsed would be
  // counted at the new speed: 4 seconds run at speed 1 would become 8 on a change to 2, and the
  // clock would jump.
  set_clock(c, get_clock(c), c->serial);
  c->speed = speed;
}

void init_clock(TClock* c, std::atomic<int>* queue_serial)
{
  c->speed = 1.0;
  c->paused = 0;
  c->queue_serial = queue_serial;
  c->check_serial = true;
  // NAN stands for a clock not set yet; align_clock and the sync calculations test for it.
  set_clock(c, NAN, -1);
}

// Small differences are left alone, so c is not jerked at each call. A slave without a value never
// overwrites c.
void align_clock(TClock* c, TClock* slave)
{
  double clock = get_clock(c);
  double slave_clock = get_clock(slave);
  if (!std::isnan(slave_clock) && (std::isnan(clock) || std::fabs(clock - slave_clock) > AV_NOSYNC_THRESHOLD))
    set_clock(c, slave_clock, slave->serial);
}

_Tav_sync_type get_master_sync_type(TVideoState* is)
{
  // The choice is cached: a change of streams or of av_sync_type takes effect only once
  // av_sync_type_ok is zero again.
  if (is->av_sync_type_ok) return is->master_sync_type;
  _Tav_sync_type result;
  bool video = is->video_st != nullptr && is->video_stream >= 0;
  bool audio = is->audio_st != nullptr && is->audio_stream >= 0;
  switch (is->av_sync_type.load()) {
    case AV_SYNC_VIDEO_MASTER:
      // A master whose stream is not open gives way to the other stream, and to the external clock
      // when neither is open.
      result = video ? AV_SYNC_VIDEO_MASTER : audio ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
      break;
    case AV_SYNC_AUDIO_MASTER:
      result = audio ? AV_SYNC_AUDIO_MASTER : video ? AV_SYNC_VIDEO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
      break;
    default: result = AV_SYNC_EXTERNAL_CLOCK; break;
  }
  is->master_sync_type = result;
  is->av_sync_type_ok = 1;
  return result;
}

double get_master_clock(TVideoState* is)
{
  switch (get_master_sync_type(is)) {
    case AV_SYNC_VIDEO_MASTER: return get_clock(&is->vidclk);
    case AV_SYNC_AUDIO_MASTER: return get_clock(&is->audclk);
    default: return get_clock(&is->extclk);
  }
}

// Steers the external clock by the packet backlog: one open stream running low is enough to slow
// it, while speeding up needs all open streams well filled. In between, the speed drifts back to
// 1.
void check_external_clock_speed(TVideoState* is)
{
  bool video = is->video_stream >= 0;
  bool audio = is->audio_stream >= 0;
  double speed = is->extclk.speed;
  if ((video && is->videoq.nb_packets <= EXTERNAL_CLOCK_MIN_FRAMES) ||
      (audio && is->audioq.nb_packets <= EXTERNAL_CLOCK_MIN_FRAMES)) {
    set_clock_speed(&is->extclk, std::max(EXTERNAL_CLOCK_SPEED_MIN, speed - EXTERNAL_CLOCK_SPEED_STEP));
  } else if ((!video || is->videoq.nb_packets > EXTERNAL_CLOCK_MAX_FRAMES) &&
             (!audio || is->audioq.nb_packets > EXTERNAL_CLOCK_MAX_FRAMES)) {
    set_clock_speed(&is->extclk, std::min(EXTERNAL_CLOCK_SPEED_MAX, speed + EXTERNAL_CLOCK_SPEED_STEP));
  } else if (speed != 1.0) {
    // The quotient is only a sign, -1 above normal speed and +1 below it, so each call moves one
    // step towards 1. The test for 1.0 above keeps it from being 0 / 0.
    set_clock_speed(&is->extclk, speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / std::fabs(1.0 - speed));
  }
}

// Turns a picture's nominal delay into the one to wait, in seconds. A positive diff means the
// picture is ahead of the master clock.
double compute_target_delay(double delay, TVideoState* is)
{
  _Tav_sync_type master = get_master_sync_type(is);
  if (master == AV_SYNC_VIDEO_MASTER) return delay;
  double diff = get_clock(&is->vidclk) - get_master_clock(is);
  if (std::isnan(diff) || std::fabs(diff) >= is->max_frame_duration) return delay;
  // The external clock at another speed runs that many media seconds per
  // second: the picture's delay and the difference become seconds of the
  // display first, so that pictures both keep that pace and follow the
  // clock (a picture ahead waits, one behind is hurried).
  const double speed = is->extclk.speed;
  const bool other_speed = master == AV_SYNC_EXTERNAL_CLOCK && speed > 0 && speed != 1.0;
  // Example at speed 2: a delay of 0.04 becomes 0.02 and a diff of 0.10 becomes 0.05. If that
  // reaches SPEED_SYNC_THRESHOLD, the picture waits 0.07; a diff of -0.10 would give 0.
  if (other_speed) {
    delay /= speed;
    diff /= speed;
  }
  // At another speed the sound is not corrected towards the clock (at 1 it
  // is, sample by sample): the pictures alone keep the two together, so
  // they follow the clock within a narrower band, and a picture ahead waits
  // its difference (a second delay would overshoot that band).
  if (other_speed) return std::fabs(diff) >= SPEED_SYNC_THRESHOLD ? std::max(0.0, delay + diff) : delay;
  // The tolerance is the delay itself, held between the two limits. Taking a delay and threshold
  // of 0.04: a diff of -0.10 gives 0, so the picture shows at once, and +0.10 gives 0.08 by
  // doubling, or 0.14 if the delay is above AV_SYNC_FRAMEDUP_THRESHOLD.
  double sync_threshold = std::max(AV_SYNC_THRESHOLD_MIN, std::min(AV_SYNC_THRESHOLD_MAX, delay));
  if (diff <= -sync_threshold) return std::max(0.0, delay + diff);
  if (diff >= sync_threshold && delay > AV_SYNC_FRAMEDUP_THRESHOLD) return delay + diff;
  if (diff >= sync_threshold) return 2 * delay;
  return delay;
}

double vp_duration(TVideoState* is, TQxFrame* vp, TQxFrame* nextvp)
{
  // Frames on either side of a flush have unrelated timestamps, so there is nothing to wait for
  // between them.
  if (vp->serial != nextvp->serial) return 0.0;
  double duration = nextvp->pts - vp->pts;
  // A missing, backward or oversized step between timestamps falls back to the duration stored
  // with the frame.
  if (std::isnan(duration) || duration <= 0 || duration > is->max_frame_duration) return vp->duration;
  return duration;
}

void update_video_pts(TVideoState* is, double pts, int serial)
{
  set_clock(&is->vidclk, pts, serial);
  align_clock(&is->extclk, &is->vidclk);
}

// Returns how many samples the block should be stretched or shrunk to so that the sound follows
// the master clock; nb_samples unchanged means no correction.
int audio_sync_sample_count(TVideoState* is, int nb_samples)
{
  if (get_master_sync_type(is) == AV_SYNC_AUDIO_MASTER) return nb_samples;
  int wanted_nb_samples = nb_samples;
  double diff = get_clock(&is->audclk) - get_master_clock(is);
  if (std::isnan(diff) || std::fabs(diff) >= AV_NOSYNC_THRESHOLD) {
    // Too far off to correct (a seek, a gap): start measuring again.
    is->audio_diff_avg_count = 0;
    is->audio_diff_cum = 0;
    return nb_samples;
  }
  // A decaying sum in which older differences weigh less and less. With a coefficient of 0.5 and a
  // steady diff of 0.02 it runs 0.02, 0.03, 0.035 towards 0.04, and the factor (1 - 0.5) below
  // brings that back to 0.02.
  is->audio_diff_cum = diff + is->audio_diff_avg_coef * is->audio_diff_cum;
  // The first measurements only fill the sum, which would still understate the average.
  if (is->audio_diff_avg_count < AUDIO_DIFF_AVG_NB) {
    is->audio_diff_avg_count++;
    return nb_samples;
  }
  double avg_diff = is->audio_diff_cum * (1.0 - is->audio_diff_avg_coef);
  if (std::fabs(avg_diff) >= is->audio_diff_threshold) {
    // The average decides whether to correct, the current diff by how much. Sound ahead by 0.01 s
    // at 48000 Hz asks for 480 samples more, so that 1024 would become 1504; the clamp below keeps
    // the change within the allowed percentage.
    wanted_nb_samples = nb_samples + static_cast<int>(diff * is->audio_src.freq);
    int min_nb_samples = nb_samples * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
    int max_nb_samples = nb_samples * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
    wanted_nb_samples = std::clamp(wanted_nb_samples, min_nb_samples, max_nb_samples);
  }
  if (av_log)
    av_log(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", diff, avg_diff,
           wanted_nb_samples - nb_samples, is->audio_clock.load(), is->audio_diff_threshold);
  return wanted_nb_samples;
}

// ---- State record -------------------------------------------------------------------

TVideoState::TVideoState() = default;
TVideoState::~TVideoState() = default;

// ---- The player's SDL event queue ---------------------------------------------------

TEventQueue::TEventQueue() : FLock(std::make_unique<TMutex>()) {}

TEventQueue::~TEventQueue()
{
  Reset();
  FLock->Acquire();
  FLock->Release();
}

void TEventQueue::Push(const SDL_Event& AItem)
{
  std::lock_guard<TMutex> guard(*FLock);
  FList[FTailer] = AItem;
  FTailer = NextSpot(FTailer);
  // Header equal to tailer means empty, so a full ring cannot be told apart from it. When the
  // tailer catches up, the oldest event is dropped and the push still succeeds.
  if (FTailer == FHeader) FHeader = NextSpot(FHeader);
}

bool TEventQueue::Popup(SDL_Event& AItem)
{
  std::lock_guard<TMutex> guard(*FLock);
  if (FHeader == FTailer) return false;
  AItem = FList[FHeader];
  FList[FHeader] = SDL_Event{};
  FHeader = NextSpot(FHeader);
  return true;
}

// Takes the oldest event of the given type, even from the middle; the others keep their order.
bool TEventQueue::Get(SDL_Event& AItem, uint32_t AType)
{
  std::lock_guard<TMutex> guard(*FLock);
  for (int i = FHeader; i != FTailer; i = NextSpot(i)) {
    if (FList[i].type == AType) {
      AItem = FList[i];
      Cut(i);
      return true;
    }
  }
  return false;
}

// The caller holds FLock, as Get does. The first and last events need only an index moved; one in
// the middle is closed over by shifting the later ones.
void TEventQueue::Cut(int AIndex)
{
  FList[AIndex] = SDL_Event{};
  if (AIndex == FHeader) {
    FHeader = NextSpot(FHeader);
    return;
  }
  if (NextSpot(AIndex) == FTailer) {
    FTailer = AIndex;
    return;
  }
  // Example: header 126, tailer 2, cutting 127. The tailer steps back to 1, spot 0 moves to 127
  // and spot 1 to 0, then spot 1 is cleared. The events left are in 126, 127 and 0.
  FTailer = FTailer == 0 ? 127 : FTailer - 1;
  for (int i = AIndex; i != FTailer; i = NextSpot(i)) FList[i] = FList[NextSpot(i)];
  FList[FTailer] = SDL_Event{};
}

void TEventQueue::Reset()
{
  std::lock_guard<TMutex> guard(*FLock);
  FHeader = FTailer = 0;
  for (auto& e : FList) e = SDL_Event{};
}

} // namespace Mediora::PlayEngine
