/*
 * Plays a media input: demuxes it, decodes its streams, keeps their clocks together and reports
 * state and position. The read thread fills packet queues, one decoder thread per stream turns
 * packets into queued frames, SDL's audio callback drains the samples and the play thread shows
 * pictures and handles events. Controls take the data lock or are queued for the play thread,
 * which closes the input on a quit event. A serial, raised whenever a packet queue is flushed,
 * separates old packets, frames and clocks from new ones. Thread-local marks tell which handlers
 * run on the current stack, since these may stop, reopen or free the player.
 */
#include "Mediora/Player/QxBasePlay.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Mediora/Components/QxDecode.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFilterStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/Binding/SoundTouchStubs.h"
#include "Mediora/Runtime/Binding/SwResampleStubs.h"
#include "Mediora/Runtime/Binding/SwScaleStubs.h"
#include "Mediora/Runtime/QxFormatConvert.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"
#include "Mediora/Runtime/QxUTF8.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {

class TFailThread;
class TPlayThread;
class TSDLEventThread;

namespace {

TList* GPlayerList = nullptr;
TCriticalSection* GPlayerListLock = nullptr;

// The state whose read or decoder thread runs on this thread: such a thread
// never takes the data lock, since whoever holds it may be waiting for the
// thread to end, and the state outlives the thread anyway.
thread_local TVideoState* GStateThreadOf = nullptr;
// The player of the play thread, or of the audio callback, running on this
// thread.
thread_local const TQxBasePlayer* GPlayThreadOf = nullptr;
thread_local const TQxBasePlayer* GAudioCallbackOf = nullptr;
// The decoder whose thread this is.
thread_local QxBasePlay::TDecoder* GDecoderHere = nullptr;
// The player that a handler freed on this thread, one of the player's own:
// the thread goes back to its entry without touching it or its state.
thread_local const TQxBasePlayer* GFreedHere = nullptr;
// The player whose destructor last started on this thread.
thread_local const void* GDestroyedHere = nullptr;
// The audio device of the player freed inside OnAudioHook on this thread,
// SDL's audio thread: closed by a thread of its own after the callback.
thread_local SDL_AudioDeviceID GFreedDeviceHere = 0;

// The event threads whose delivery runs on this thread's stack: each of
// them waits until the handler returns.
thread_local std::vector<const void*> GDeliveriesHere;

class TDeliveryScope {
public:
  // Pushes the delivering event thread on the thread-local list for the life of the scope. A null
  // thread is accepted and is then neither pushed nor popped. Scopes may nest; they end in reverse
  // order, so popping the last entry removes the right one.
  explicit TDeliveryScope(const void* AThread) : FThread(AThread)
  {
    if (FThread) GDeliveriesHere.push_back(FThread);
  }
  ~TDeliveryScope()
  {
    if (FThread) GDeliveriesHere.pop_back();
  }
  TDeliveryScope(const TDeliveryScope&) = delete;
  TDeliveryScope& operator=(const TDeliveryScope&) = delete;

private:
  const void* FThread;
};

// Searches the whole list and not just its last entry, because a handler may serve messages and so
// run a second delivery inside the first. StopEventThread uses the answer to avoid waiting for a
// thread that waits for its caller.
bool DeliveryRunsHere(const void* AThread)
{
  return std::find(GDeliveriesHere.begin(), GDeliveriesHere.end(), AThread) != GDeliveriesHere.end();
}

// Event threads of players freed inside a handler that the thread's
// delivery waited for: freed once they have ended (by later players and at
// the unit's end).
std::vector<TQxEventThread*>* GOrphanEventThreads = nullptr;
TCriticalSection* GOrphanLock = nullptr;

// The players whose open failure a fail thread reports on this thread.
thread_local std::vector<const TQxBasePlayer*> GFailReportsHere;

// The players whose event handlers run on this thread's stack.
thread_local std::vector<const TQxBasePlayer*> GHandlersHere;

// The players whose hand-over waits on this thread's stack for the play
// thread's loop: their pending open cannot finish before what this thread
// serves meanwhile has returned.
thread_local std::vector<const TQxBasePlayer*> GHandOverWaitsHere;

// Enters a player into one of the lists above for as long as it lives.
class TStackMark {
public:
  TStackMark(std::vector<const TQxBasePlayer*>& AList, const TQxBasePlayer* APlayer) : FList(AList)
  {
    FList.push_back(APlayer);
  }
  ~TStackMark() { FList.pop_back(); }
  TStackMark(const TStackMark&) = delete;
  TStackMark& operator=(const TStackMark&) = delete;

private:
  std::vector<const TQxBasePlayer*>& FList;
};

bool MarkedHere(const std::vector<const TQxBasePlayer*>& AList, const TQxBasePlayer* APlayer)
{
  return std::find(AList.begin(), AList.end(), APlayer) != AList.end();
}

// Audio devices that ending play threads are still closing.
std::atomic<int> GPendingAudioCloses{0};

// Blocks on the counter itself: wait(n) returns once the value differs from n, and the loop then
// reads it again. With two closes pending it sleeps at 2, then at 1, and leaves at 0.
void WaitForAudioCloses()
{
  for (int n; (n = GPendingAudioCloses.load()) > 0;) GPendingAudioCloses.wait(n);
}

// Must be called once for each increment of the counter. A missing call would leave
// WaitForAudioCloses, and with it the shut-down of SDL, waiting for good.
void AudioCloseDone()
{
  GPendingAudioCloses -= 1;
  GPendingAudioCloses.notify_all();
}

} // namespace

// A thread that pauses or closes the audio device makes sure first that no
// callback runs inside the player, here rather than on SDL's device lock: a
// callback that frees its player holds that lock until the destructor has
// waited for every thread of the player, and such a thread, waiting here,
// is let go when the callback takes the device over.
struct TAudioGate {
  // Guards the three flags below. Changed is signalled when Running falls and when Handed rises,
  // the two things CloseAudioGate waits for.
  std::mutex Lock;
  std::condition_variable Changed;
  bool Running = false;   // a callback is inside the player
  bool Closed = false;    // none enters any more
  bool Handed = false;    // the device was taken over by a callback that freed the player
};

namespace {

// Marks a callback as being inside the player. On false the caller must fill the buffer with
// silence and must not call LeaveAudioCallback, since it did not set Running.
bool EnterAudioCallback(TAudioGate& AGate)
{
  std::lock_guard<std::mutex> guard(AGate.Lock);
  if (AGate.Closed) return false;
  AGate.Running = true;
  return true;
}

void LeaveAudioCallback(TAudioGate& AGate)
{
  {
    std::lock_guard<std::mutex> guard(AGate.Lock);
    AGate.Running = false;
  }
  // Signalled after the lock is released, so that the woken thread does not run straight into a
  // lock that is still held.
  AGate.Changed.notify_all();
}

// Before the device is paused or closed: false when it is the player's no
// more.
bool CloseAudioGate(TAudioGate& AGate)
{
  std::unique_lock<std::mutex> guard(AGate.Lock);
  // Handed ends the wait even while Running is still true: the callback that took the device over
  // sits in the player's destructor, which waits for this very thread, so it cannot leave first.
  AGate.Changed.wait(guard, [&] { return !AGate.Running || AGate.Handed; });
  // Set whatever the result, so that no callback can enter between this call and the pause or
  // close that follows it.
  AGate.Closed = true;
  return !AGate.Handed;
}

// Lets callbacks in again for a newly opened device. Closed stays true after the last close, so
// without this the new device would give nothing but silence.
void OpenAudioGate(TAudioGate& AGate)
{
  std::lock_guard<std::mutex> guard(AGate.Lock);
  AGate.Running = AGate.Closed = AGate.Handed = false;
}

// On the callback's thread: the device, which no other thread pauses or
// closes any more.
SDL_AudioDeviceID HandAudioDeviceOver(TAudioGate& AGate, SDL_AudioDeviceID ADevice)
{
  {
    std::lock_guard<std::mutex> guard(AGate.Lock);
    // Both flags rise in one step under the lock. A thread that wakes in CloseAudioGate therefore
    // sees at once that the device is no longer the player's, and no further callback can enter.
    AGate.Handed = AGate.Closed = true;
  }
  AGate.Changed.notify_all();
  return ADevice;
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
    // The order counts: the device is closed while this thread still holds SDL, then the hold is
    // given back, and only then does the counter fall and let a waiting shut-down go on.
    SDL_CloseAudioDevice(FDevice);
    if (TSDLLoader* loader = SDLLoader()) loader->Quit(this);
    AudioCloseDone();
  }

private:
  SDL_AudioDeviceID FDevice;
};

void ReleaseAudioLater(TObject* AClient, SDL_AudioDeviceID ADevice)
{
  // The thread is entered as a holder of SDL before the client leaves, so there is no moment
  // between the two calls without a holder. It frees itself when it ends, so the pointer must not
  // be used after Start.
  auto* t = new TAudioReleaseThread(ADevice);
  if (TSDLLoader* loader = SDLLoader()) {
    // The thread holds SDL in the client's place.
    loader->WasInit(t);
    loader->Quit(AClient);
  }
  t->Start();
}

void LogLine(TObject* Sender, TLogLevel ALevel, const std::string& AMsg)
{
  if (TQxLogWorker* w = QxLogger()) w->Log(Sender, ALevel, AMsg);
}

// Seconds since an arbitrary starting point, good for differences only. The clocks, the frame
// timer and the measured filter delay use this one scale, so their values can be subtracted from
// each other.
double NowSeconds() { return av_gettime_relative() / 1000000.0; }

// Gives an empty text while SDL's function pointer is not set, so that an error message can be
// built at any time.
const char* SDLError() { return SDL_GetError ? SDL_GetError() : ""; }

// Serves the GUI thread's queue and messages when called on it.
void ServeGUI()
{
  if (!IsMainThread()) return;
  CheckSynchronize();
  MyProcessMessages();
}

// Waits for AEvent in slices, serving the GUI thread meanwhile, until it is
// set or the application terminates.
void WaitServing(TEvent& AEvent, uint32_t ASlice)
{
  // The slice limits how long a call queued for the GUI thread waits here: with 100 ms the queue
  // is served about ten times a second. On other threads ServeGUI returns at once and this is a
  // plain wait cut into pieces. When the application terminates it returns although the event may
  // not be set.
  while (!GAppTerminated.load()) {
    if (AEvent.WaitFor(ASlice) == TWaitResult::wrSignaled) return;
    ServeGUI();
  }
}

// Restores GEnabledSynchronize when it leaves scope.
class TSyncOff {
public:
  // The exchange stores false and keeps the former value, so nested scopes each put back what they
  // found and an inner one does not switch the calls on again too early.
  TSyncOff() : FSaved(GEnabledSynchronize.exchange(false)) {}
  ~TSyncOff() { GEnabledSynchronize.store(FSaved); }
  TSyncOff(const TSyncOff&) = delete;
  TSyncOff& operator=(const TSyncOff&) = delete;

private:
  bool FSaved;
};

// A copy of ASource, or for a layout that only gives its channel count the
// default layout of that count: the filters cannot convert unknown layouts.
int CopyKnownLayout(AVChannelLayout& ADest, const AVChannelLayout& ASource)
{
  // The destination is released first because a layout may own memory, so it must be initialised,
  // if only to zero, and must not be the source itself. For an unspecified order the channel count
  // is all there is to go by: 2 becomes stereo, 6 becomes 5.1.
  av_channel_layout_uninit(&ADest);
  if (ASource.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&ADest, ASource.nb_channels);
    return 0;
  }
  return av_channel_layout_copy(&ADest, &ASource);
}

// SDL keeps per-thread state (its error text) for every thread that calls
// it; threads SDL did not create free it themselves before they end.
void EndSDLThread()
{
  if (SDL_TLSCleanup) SDL_TLSCleanup();
}

int64_t RoundToInt64(double AValue) { return static_cast<int64_t>(std::llround(AValue)); }

} // namespace

// ---- Packet queue ---------------------------------------------------------------

namespace {
// What a queued packet counts beyond its data.
constexpr int kPacketOverhead = 8;
} // namespace

// The queue starts aborted, so nothing can be put or taken before packet_queue_start. After a
// failure half way, the parts already made stay in place for packet_queue_destroy, which tests
// each one.
int packet_queue_init(TPacketQueue* q, TQxBasePlayer* APlayer)
{
  // The fifo holds the records by value and grows when it is full. It sets no limit itself:
  // QueuesFull is what makes the read thread pause.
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

// The caller holds q->mutex. The packet gets the serial of this moment, by which a decoder later
// tells it from packets queued after a flush. On a negative result the packet still belongs to the
// caller.
int packet_queue_put_locked(TPacketQueue* q, AVPacket* pkt)
{
  if (q->abort_request) return -1;
  TMyAVPacketList pkt1{pkt, q->serial.load()};
  int ret = av_fifo_write(q->pkt_list, &pkt1, 1);
  if (ret < 0) return ret;
  q->nb_packets += 1;
  q->size += pkt->size + kPacketOverhead;
  q->duration += pkt->duration;
  // A new packet means that the input goes on, so readers of the frame queue may wait for frames
  // again instead of giving up.
  q->eof = 0;
  SDL_CondSignal(q->cond);
  return 0;
}

// Moves the packet's content into a packet of the queue's own. pkt is left blank whether the put
// succeeds or fails, so the read loop can use it again at once and has nothing to free.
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

// Queues a blank packet, whose null data tells the decoder to give out what it still holds. pkt
// has to be blank already: it is after packet_queue_put or a failed read, the two situations this
// is called in.
int packet_queue_put_empty(TPacketQueue* q, AVPacket* pkt, int stream_index)
{
  pkt->stream_index = stream_index;
  return packet_queue_put(q, pkt);
}

// Emptying the queue and raising the serial happen under one lock, so no packet can be stamped
// with the old number afterwards. What a decoder has already taken keeps the old one: after a
// flush raises 3 to 4, a frame marked 3 is recognised as stale.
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

// No thread may use the queue any more. The flush comes first because it needs the mutex. The
// members end up null, so a second call finds nothing to do, as does a call for a queue whose
// set-up failed.
void packet_queue_destroy(TPacketQueue* q)
{
  packet_queue_flush(q);
  if (q->pkt_list) av_fifo_freep2(&q->pkt_list);
  if (q->mutex) SDL_DestroyMutex(q->mutex);
  if (q->cond) SDL_DestroyCond(q->cond);
  q->mutex = nullptr;
  q->cond = nullptr;
}

// Wakes the decoder if it waits in packet_queue_get, which then returns -1. The packets stay in
// the queue until it is flushed; decoder_abort does that once the thread has ended.
void packet_queue_abort(TPacketQueue* q)
{
  if (!q->mutex) return;
  SDL_LockMutex(q->mutex);
  q->abort_request = 1;
  SDL_CondSignal(q->cond);
  SDL_UnlockMutex(q->mutex);
}

// Opens the queue for a new decoder thread. Raising the serial here too means that frames left by
// an earlier decoder of this queue do not pass for current ones.
void packet_queue_start(TPacketQueue* q)
{
  SDL_LockMutex(q->mutex);
  q->abort_request = 0;
  q->serial += 1;
  SDL_UnlockMutex(q->mutex);
}

// Returns 1 with a packet, 0 when the queue is empty and block is 0, and -1 when it is aborted,
// even if packets remain. pkt must be blank, since the content is moved into it. The counters fall
// by exactly what the put added, so an emptied queue stands at zero again.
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
      // Counts the packets handed out and is not reset by a flush. WaitForFirstFrames compares two
      // readings to notice a decoder that takes packets without giving frames.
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
    // The wait releases the mutex while it sleeps. It may end because of an abort or for no reason
    // at all, so the loop starts over with both tests.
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

// Empties a slot but keeps its AVFrame and its overlay for the next picture. It works under the
// slot's lock, which CurrentAVFrame takes as well, so a snapshot cannot copy a frame while it is
// being released.
void frame_queue_unref_slot(TQxFrame* vp)
{
  std::lock_guard<TCriticalSection> guard(vp->lock);
  vp->uploaded = 0;
  // Has to come before avsubtitle_free, which clears num_rects, the bound of this loop. Each
  // rectangle's data and the rectangle itself are separate allocations.
  if (vp->subrects) {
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

// Sets up a ring of at most FRAME_QUEUE_SIZE slots. With keep_last the frame shown last stays in
// its slot until the next one is taken, so it can be drawn again. max_size is stored before the
// frames are allocated, so that frame_queue_destroy finds every slot after a failure part way.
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
  f->max_size = std::min(max_size, FRAME_QUEUE_SIZE);
  f->keep_last = keep_last ? 1 : 0;
  for (int i = 0; i < f->max_size; ++i)
    if (!(f->queue[i].frame = av_frame_alloc())) return AVERROR(ENOMEM);
  return 0;
}

// No thread may use the queue any more. With max_size at 0 a second call has no slots to visit,
// and frame_queue_shown_pos answers -1 instead of looking into an empty ring.
void frame_queue_destroy(TFrameQueue* f)
{
  for (int i = 0; i < f->max_size; ++i) {
    TQxFrame* vp = &f->queue[i];
    frame_queue_unref_slot(vp);
    av_frame_free(&vp->frame);
    free_picture(vp);
  }
  f->max_size = 0;
  f->current = nullptr;
  if (f->mutex) SDL_DestroyMutex(f->mutex);
  if (f->cond) SDL_DestroyCond(f->cond);
  f->mutex = nullptr;
  f->cond = nullptr;
}

// Wakes a thread that waits on this queue for a reason found in the packet queue: an abort, or the
// end of the input. The waiting loops test those flags, but setting them does not signal this
// condition.
void frame_queue_signal(TFrameQueue* f)
{
  if (!f->mutex) return;
  SDL_LockMutex(f->mutex);
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

// The next frame to show; it holds one only while frame_queue_nb_remaining is above 0.
// rindex_shown is 1 when the frame at rindex has been shown and is kept: with rindex 3,
// rindex_shown 1 and 4 slots the result is slot 0.
TQxFrame* frame_queue_peek(TFrameQueue* f) { return &f->queue[(f->rindex + f->rindex_shown) % f->max_size]; }

// The frame after the next one. At least two frames must remain, as for vp_duration, which
// measures one picture by the pts of its successor.
TQxFrame* frame_queue_peek_next(TFrameQueue* f)
{
  return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

// The frame shown last, provided rindex_shown is 1. Before the first frame_queue_next the same
// slot still holds the frame to come, which is why EndPausedMarks tests rindex_shown first.
TQxFrame* frame_queue_peek_last(TFrameQueue* f) { return &f->queue[f->rindex]; }

// Blocks the decoder while the ring is full, which holds it to the pace of the display or the
// sound. Null means that the packet queue was aborted and the thread should end. The slot stays
// hidden from the reader until frame_queue_push, so it can be filled without the lock.
TQxFrame* frame_queue_peek_writable(TFrameQueue* f)
{
  SDL_LockMutex(f->mutex);
  while (f->size >= f->max_size && !f->pktq->abort_request) SDL_CondWait(f->cond, f->mutex);
  SDL_UnlockMutex(f->mutex);
  if (f->pktq->abort_request) return nullptr;
  return &f->queue[f->windex];
}

// Waits for a frame. Null means an abort, or that eof is set and nothing is left. Whether the
// queue is empty is noted under the lock, so a frame pushed just before the end is still handed
// out.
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

// Makes the slot from frame_queue_peek_writable visible. windex belongs to the one writing thread
// and moves without the lock; size is what both sides test, so it changes under it.
void frame_queue_push(TFrameQueue* f)
{
  if (++f->windex == f->max_size) f->windex = 0;
  SDL_LockMutex(f->mutex);
  f->size += 1;
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

// With keep_last the first call only marks the frame as shown and frees nothing; later calls free
// the shown frame and move on. With three frames queued, the first call leaves size at 3 and the
// remaining count at 2, the second gives size 2 and remaining 1.
void frame_queue_next(TFrameQueue* f)
{
  if (f->keep_last && !f->rindex_shown) {
    f->rindex_shown = 1;
    return;
  }
  TQxFrame* vp = &f->queue[f->rindex];
  // The snapshot must not find a slot that is being emptied.
  if (f->current.load() == vp) f->current = nullptr;
  frame_queue_unref_slot(vp);
  if (++f->rindex == f->max_size) f->rindex = 0;
  SDL_LockMutex(f->mutex);
  f->size -= 1;
  SDL_CondSignal(f->cond);
  SDL_UnlockMutex(f->mutex);
}

int frame_queue_nb_remaining(TFrameQueue* f) { return f->size - f->rindex_shown; }

// The byte position of the frame on show. It is -1 when nothing has been shown yet, or when the
// frame dates from before the last flush and its position would mislead a byte seek.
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
  // NaN stands for an unknown time: the packet queue was flushed after the clock was last set, so
  // its value belongs to the old place. Callers have to test for it with isnan.
  if (c->check_serial && c->queue_serial && *c->queue_serial != c->serial) return NAN;
  if (c->paused) return c->pts;
  double time = NowSeconds();
  // Runs the clock on from its last setting. With pts 10 set at time 100, the drift is -90; three
  // seconds later at speed 2 this gives -90 + 103 + 3 = 16, which is 10 plus three seconds at
  // double pace.
  return c->pts_drift + time - (time - c->last_updated) * (1.0 - c->speed);
}

// Keeps pts together with its distance from time, so the clock runs on by itself until the next
// setting. time need not be now: the audio callback passes the moment at which it was entered.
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
  // Sets the clock to its own present reading, which moves last_updated to now, so the term with
  // the speed in get_clock starts again from zero.
  set_clock(c, get_clock(c), c->serial);
  c->speed = speed;
}

// The clock begins as unknown, with pts NaN and serial -1. queue_serial may point at the clock's
// own serial, as it does for the external clock; the two are then equal and the clock does not go
// out of date through a flush.
void init_clock(TClock* c, std::atomic<int>* queue_serial)
{
  c->speed = 1.0;
  c->paused = 0;
  c->queue_serial = queue_serial;
  c->check_serial = true;
  set_clock(c, NAN, -1);
}

// Moves c to the value of slave when c is unknown or more than AV_NOSYNC_THRESHOLD away from it.
// Smaller differences are left alone, so that the clock does not jump at every update. An unknown
// slave changes nothing.
void align_clock(TClock* c, TClock* slave)
{
  double clock = get_clock(c);
  double slave_clock = get_clock(slave);
  if (!std::isnan(slave_clock) && (std::isnan(clock) || std::fabs(clock - slave_clock) > AV_NOSYNC_THRESHOLD))
    set_clock(c, slave_clock, slave->serial);
}

// Turns the wanted master into one whose stream is open: video falls back to audio, audio to
// video, and both to the external clock. The answer is kept until av_sync_type_ok is cleared, as
// opening or closing a stream and SetSyncType do.
_Tav_sync_type get_master_sync_type(TVideoState* is)
{
  if (is->av_sync_type_ok) return is->master_sync_type;
  _Tav_sync_type result;
  bool video = is->video_st != nullptr && is->video_stream >= 0;
  bool audio = is->audio_st != nullptr && is->audio_stream >= 0;
  switch (is->av_sync_type.load()) {
    case AV_SYNC_VIDEO_MASTER:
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

// Adapts the external clock to how well the packet queues are filled. One short queue is enough to
// slow it by a step; it is sped up only if each open stream has a long one; in between it moves
// back towards 1.0. A stream that is not open has no say.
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
    // The fraction is just a sign: at 1.05 it is -1 and the speed falls by one step, at 0.95 it is
    // +1 and the speed rises by one. The test for 1.0 keeps the divisor from being zero.
    set_clock_speed(&is->extclk, speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / std::fabs(1.0 - speed));
  }
}

// Gives how long the current picture should stay on screen, in seconds of the display. Its own
// duration is shortened or lengthened by its distance from the master clock. It is returned as it
// is when video is the master, or when the distance is unknown or too large to count as drift.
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
  if (other_speed) {
    delay /= speed;
    diff /= speed;
  }
  // At another speed the sound is not corrected towards the clock (at 1 it
  // is, sample by sample): the pictures alone keep the two together, so
  // they follow the clock within a narrower band, and a picture ahead waits
  // its difference (a second delay would overshoot that band).
  if (other_speed) return std::fabs(diff) >= SPEED_SYNC_THRESHOLD ? std::max(0.0, delay + diff) : delay;
  // The tolerance follows the picture's duration within fixed limits. With a delay and a threshold
  // of 0.04, a picture 0.05 behind gives 0.04 - 0.05, which is raised to 0: the next picture is
  // due at once.
  double sync_threshold = std::max(AV_SYNC_THRESHOLD_MIN, std::min(AV_SYNC_THRESHOLD_MAX, delay));
  if (diff <= -sync_threshold) return std::max(0.0, delay + diff);
  // A long picture is extended by the exact difference, as doubling it could overshoot by far. The
  // line after this one doubles a short picture instead; whatever is left of the difference is
  // dealt with at the pictures that follow.
  if (diff >= sync_threshold && delay > AV_SYNC_FRAMEDUP_THRESHOLD) return delay + diff;
  if (diff >= sync_threshold) return 2 * delay;
  return delay;
}

// The time from one picture to the next by their pts. The picture's nominal duration is used when
// that gap is unknown, not positive or beyond max_frame_duration. Across a flush the result is 0,
// so that a picture of the old place does not delay the first one of the new place.
double vp_duration(TVideoState* is, TQxFrame* vp, TQxFrame* nextvp)
{
  if (vp->serial != nextvp->serial) return 0.0;
  double duration = nextvp->pts - vp->pts;
  if (std::isnan(duration) || duration <= 0 || duration > is->max_frame_duration) return vp->duration;
  return duration;
}

// Called with the pts of a picture as it becomes the current one. The external clock is pulled
// along only if it is unset or far off, so as a master it keeps its own pace.
void update_video_pts(TVideoState* is, double pts, int serial)
{
  set_clock(&is->vidclk, pts, serial);
  align_clock(&is->extclk, &is->vidclk);
}

// Gives the number of samples the frame should be stretched or squeezed to, so that sound which is
// not the master follows the clock that is. Nothing is corrected until AUDIO_DIFF_AVG_NB
// differences have been collected, because single measurements jitter with the callback.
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
  // A sum in which older differences fade. With a coefficient of 0.5 and a steady difference of
  // 0.1 it settles at 0.2, and the factor 1 - 0.5 applied below brings the average back to 0.1.
  is->audio_diff_cum = diff + is->audio_diff_avg_coef * is->audio_diff_cum;
  if (is->audio_diff_avg_count < AUDIO_DIFF_AVG_NB) {
    is->audio_diff_avg_count++;
    return nb_samples;
  }
  double avg_diff = is->audio_diff_cum * (1.0 - is->audio_diff_avg_coef);
  if (std::fabs(avg_diff) >= is->audio_diff_threshold) {
    // A positive difference means the sound is ahead, so more samples are asked for and the frame
    // lasts longer. At 48000 Hz, 0.01 s adds 480 samples: 1024 become 1504 before the clamp brings
    // the change back to SAMPLE_CORRECTION_PERCENT_MAX percent.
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
  // Passes through the lock once more, so that a thread still inside one of the methods has left
  // before the mutex is destroyed.
  FLock->Acquire();
  FLock->Release();
}

// FHeader is the oldest event and FTailer the next free spot. Equal indices mean an empty ring, so
// one spot always stays unused. When the ring is full the oldest event is given up for the new
// one, which is why WaitForStop sends its quit event more than once.
void TEventQueue::Push(const SDL_Event& AItem)
{
  std::lock_guard<TMutex> guard(*FLock);
  FList[FTailer] = AItem;
  FTailer = NextSpot(FTailer);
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

// Takes the oldest event of one type out of the ring, wherever it stands, and leaves the others in
// their order.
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

// The caller holds the lock. Removing the first or last event only moves that end; otherwise the
// later events move up by one. With the header at 0, the tailer at 5 and index 2, the tailer
// becomes 4, events 3 and 4 move to spots 2 and 3, and spot 4 is cleared.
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
  // One step back in the ring; from 0 that is its last spot, 127.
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

// ---- The player list -------------------------------------------------------------------

TList& PlayerList()
{
  // The list exists from QxBasePlay_Initialize to QxBasePlay_Finalize, and no player may be made
  // or freed outside that span.
  MEDIORA_ASSERT(GPlayerList != nullptr);
  return *GPlayerList;
}

TCriticalSection& PlayerListLock()
{
  MEDIORA_ASSERT(GPlayerListLock != nullptr);
  return *GPlayerListLock;
}

void TQxBasePlayer::AddToList()
{
  std::lock_guard<TCriticalSection> guard(PlayerListLock());
  PlayerList().Add(this);
}

void TQxBasePlayer::RemoveFromList()
{
  std::lock_guard<TCriticalSection> guard(PlayerListLock());
  PlayerList().Remove(this);
}

void InitMultiThread() {}
void UninitMultiThread() {}

// ---- Options ------------------------------------------------------------------------------

namespace {

// The option parser hands the TDefaultOptions on as an untyped pointer. Owner leads from there to
// the player whose options are being read.
TQxBasePlayer* OwnerOf(void* optctx)
{
  return dynamic_cast<TQxBasePlayer*>(static_cast<TDefaultOptions*>(optctx)->Owner);
}

void show_player_help(TObject* AOwner, const char*, const char*)
{
  auto* player = dynamic_cast<TQxBasePlayer*>(AOwner);
  if (!player) return;
  player->ShowUsage();
  // The same table is printed twice with the masks exchanged: first the rows without OPT_EXPERT,
  // then the rows that have it.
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

// Frees the texts that string options stored in their targets, found through the table, whose end
// is the row without a name. av_freep also clears each target, so ProcessCmdline, do_exit and the
// destructor can each call this without freeing anything twice.
void uninit_player_opts(TDefaultOptions& AOptions, const TOptionDef* ATable)
{
  for (const TOptionDef* po = ATable; po && po->name; ++po)
    if (po->type_ == OPT_TYPE_STRING)
      if (void* dst = option_target(&AOptions, po)) av_freep(dst);
  uninit_opts(&AOptions);
}

} // namespace

// Holds the data lock for a control (not taken on the input's own read and
// decoder threads, see LockState) and gives the open input, nil when none.
class TControlLock {
public:
  // The lock is taken in the initialiser list, before the body reads FVideoState, so the pointer
  // cannot be that of an input which another thread is closing. FLocked remembers whether the lock
  // was really taken, and the destructor releases it only then.
  explicit TControlLock(TQxBasePlayer* APlayer) : FPlayer(APlayer), FLocked(APlayer->LockState())
  {
    is = APlayer->FVideoState.load();
  }
  ~TControlLock() { FPlayer->UnlockState(FLocked); }
  TControlLock(const TControlLock&) = delete;
  TControlLock& operator=(const TControlLock&) = delete;

  TVideoState* is = nullptr;

private:
  TQxBasePlayer* FPlayer;
  bool FLocked;
};

// The option handlers reach the player's settings through this friend.
class TOptionHandlers {
public:
  // One body for both sizes. parse_number refuses values below 1, so a stored size above 0 means
  // that the user gave one; set_default_window_size relies on that.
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
    // A format found by FindInputFormat is marked as custom, which makes OpenFormatContext give
    // the format context another class. Only other names are looked up in libavformat.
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
    // The media type is the letter right after the colon: codec:v sets the video decoder, c:a the
    // audio one and c:s the subtitle one. What follows that letter is not looked at. An option
    // without a colon is refused.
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

// Builds this player's own table: the common rows, then the rows below, then an empty one that
// ends the loops over it. The rows hold addresses of this object's members, so the table can
// neither be shared between players nor outlive its own.
void TQxBasePlayer::InitOptionDef()
{
  TOptionDef* row = InitCommonOptions(_OptionDef);
  // The shift by one leaves room for AVMEDIA_TYPE_UNKNOWN, which is -1. ChooseStreams reads the
  // array with the same shift.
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
  // An empty text counts as success and leaves the settings alone. FCmdOptions changes only
  // further down, after a text has been parsed without error.
  if (AOptions.empty()) return true;
  LogLine(this, llInfo, "ParseOptions: " + AOptions);
  FCmdLineBuf.reset();
  int ret = parse_cmdline(AOptions, FCmdLineBuf, Tparse_cmdline_callback(this, &TQxBasePlayer::ProcessCmdline));
  if (TQxLogWorker* w = QxLogger()) w->FlushRepeats();
  if (ret < 0) return false;
  FCmdOptions = AOptions;
  return true;
}

int TQxBasePlayer::ProcessCmdline(int argc, char** argv)
{
  {
    std::lock_guard<TCriticalSection> guard(FErrLock);
    FLastErrMsg.clear();
  }
  std::string text;
  int ret = -1;
  try {
    // A first pass over a throw-away context picks out only the log level, so that it already
    // applies to the messages of the real parse below.
    TDefaultOptions tmp;
    init_player_options_context(tmp, this);
    parse_loglevel(&tmp, argc, argv, FOptionDef);
    uninit_opts(&tmp);
    if (TQxLogWorker* w = QxLogger()) {
      w->SetLogFlags(av_log_get_flags());
      w->SetLogLevel(IntToLogLevel(av_log_get_level()));
    }
    // Frees what the last parse left before the options are filled again. The scaler flags set
    // next are a default that an option of this line may still replace.
    uninit_player_opts(FOptions, FOptionDef);
    av_dict_set(&FOptions.def_opts.sws_dict, "flags", "bicubic", 0);
    // Options that need a conversion go to temporaries first. -1 and AV_NOPTS_VALUE mean that the
    // option was not given, and the player's own value is then kept. An rdftspeed of 20 is stored
    // as 0.02 seconds.
    Frdftspeed_ms = -1;
    Fss_option = Ft_option = AV_NOPTS_VALUE;
    ret = parse_options(&FOptions, argc, argv, FOptionDef, nullptr);
    if (Frdftspeed_ms >= 0) Frdftspeed = Frdftspeed_ms / 1000.0;
    if (Fss_option != AV_NOPTS_VALUE) Fstart_time = Fss_option;
    if (Ft_option != AV_NOPTS_VALUE) FPlayTime = Ft_option;
    if (ret < 0) {
      text = print_error(ret);
      LogLine(this, llError, text);
    }
  } catch (const FFmpegException&) {
    ret = -1;
  } catch (const std::exception& e) {
    ret = -1;
    text = e.what();
    LogLine(this, llFatal, text);
  }
  if (!text.empty()) {
    std::lock_guard<TCriticalSection> guard(FErrLock);
    // Appended and not assigned: an option handler may already have stored a message through
    // DoErrLog, which names the cause more exactly than the general error text.
    FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + text;
  }
  return ret;
}

void TQxBasePlayer::ShowUsage() { ff_log(nullptr, AV_LOG_INFO, "Nembra - Nembrakit\n"); }

// ---- Construction and destruction ------------------------------------------------------------

TQxBasePlayer::TQxBasePlayer(TComponent* AOwner) : TQxBaseComponent(AOwner)
{
  InitOptionDef();
  init_player_options_context(FOptions, this);
  FEventQueue = std::make_unique<TEventQueue>();
  // The hidden window made next belongs to this thread, and only this thread can serve its
  // messages. ServeCaller compares the calling thread with this id.
  FCreatorThread = GetCurrentThreadId();
  FMsgHWND = AllocMsgHWnd(TWndMethod(this, &TQxBasePlayer::MsgWndProc));
  FDecoder = new TQxDecoder(nullptr);
  FDataLock = std::make_unique<TMutex>();
  FAudioGate = std::make_unique<TAudioGate>();
  // These three are created set: while nothing is open there is no seek, picture or stop to wait
  // for, and a wait has to pass at once.
  FSeekEvent = std::make_unique<TEvent>(true, true);
  FPictEvent = std::make_unique<TEvent>(true, true);
  FStopEvent = std::make_unique<TEvent>(true, true);
  FPlayEvent.Lock = std::make_unique<TMutex>();
  FPlayEvent.Event = std::make_unique<TEvent>(true, false);
  FRGBConverter = new TFormatConverter();
  FHookConverter = new TFormatConverter();
  FFrameTgtFmts[0] = AV_PIX_FMT_YUV420P;
  // Fills the list up to and including index TARGET_FORMAT_COUNT, so there is an end mark even
  // when the list is later filled completely.
  for (int i = 1; i <= TARGET_FORMAT_COUNT; ++i) FFrameTgtFmts[i] = AV_PIX_FMT_NONE;
  ResetFlags();
  // Comes last: from here on the SDL event thread may call RouteSDLEvent on this player, which
  // needs the event queue made above.
  AddToList();
}

void TQxBasePlayer::MarkDestroyed()
{
  *FAlive = false;
  // Lets the call queued by DoStreamOpened tell a player freed on its own thread, which it must
  // not touch any more, from one being freed on another thread, which still waits for it.
  GDestroyedHere = this;
  if (GAudioCallbackOf != this) return;
  // Freed inside OnAudioHook, on SDL's audio thread, which holds the
  // device's lock until the callback returns: the callback takes the device
  // over, so that the threads the destructor waits for leave it alone, and
  // the destructor waits as on any other thread. Paused, the device calls
  // back no more.
  GFreedHere = this;
  GAudioCallbackOf = nullptr;
  GFreedDeviceHere = HandAudioDeviceOver(*FAudioGate, FAudioDeviceID);
  if (GFreedDeviceHere) {
    SDL_PauseAudioDevice(GFreedDeviceHere, 1);
    // Counted from this moment, so that SDL stays up until TAudioReleaseThread has closed the
    // device.
    GPendingAudioCloses += 1;
  }
}

// Compares addresses and reads nothing through the pointer, so it may be asked about a player that
// no longer exists.
bool TQxBasePlayer::FreedOnThisThread(const void* APlayer)
{
  return static_cast<const void*>(GFreedHere) == APlayer;
}

void TQxBasePlayer::StopForDestroy()
{
  // How to stop depends on the thread that frees the player, since a thread cannot wait for
  // itself. The play thread closes the input directly, a decoder thread leaves that to the play
  // thread, the read thread detaches itself or lets its opener go, and any other thread stops and
  // waits. GFreedHere makes the thread's entry return without touching the player.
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
      // The opener may still be looping in stream_open on another thread, where it uses the
      // player. The 1 asks it to leave; its answer 2 has to arrive before the destructor may go
      // on.
      is->opener_release = 1;
      for (int r; (r = is->opener_release.load()) != 2;) is->opener_release.wait(r);
    }
  } else {
    Stop(true);
  }
}

// Does on the spot what TPlayThread::Execute does after its loop, because that part is skipped
// once GFreedHere is set: the input is closed, then a deferred audio device, and the stop event is
// set last.
void TQxBasePlayer::CloseOnPlayThread()
{
  // The data lock is re-entrant: the refresh holds it already.
  if (LockData(INFINITE) == TWaitResult::wrSignaled) {
    do_exit();
    UnlockData();
  }
  // What the play thread would close on its way out.
  if (SDL_AudioDeviceID device = FPendingAudioClose.exchange(0)) {
    SDL_CloseAudioDevice(device);
    AudioCloseDone();
  }
  FStopEvent->SetEvent();
}

void TQxBasePlayer::CloseFromDecoderThread(TVideoState* is)
{
  // The play thread closes the input, and lets this thread go instead of
  // waiting for it; the state stays until this thread is let go.
  const bool play_thread = FStopEvent->WaitFor(0) != TWaitResult::wrSignaled;
  is->abort_request = 1;
  if (play_thread) PushQuitEvent(is);
  // Announced before the wait below, so that decoder_abort on the closing thread detaches this
  // thread instead of waiting for its end.
  GDecoderHere->thread_state = QxBasePlay::TDecoder::tsLeft;
  GDecoderHere->thread_state.notify_all();
  // Without a play thread nobody would take a quit event, so the input is closed here. The stop
  // event is still set in that case and the wait below passes at once.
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
  // Lets a pending open finish first, unless this runs inside a handler of that very open, where
  // CheckTryOpen returns at once.
  CheckTryOpen();
  // A hand-over queued for the GUI thread refers to this player; one that
  // runs on this stack (freed from OnFileOpen) touches it no more.
  const int here = IsMainThread() ? FHandOversRunning.load() : 0;
  for (int n; (n = FPendingHandOvers.load()) > here;) {
    if (IsMainThread())
      ServeGUI();
    else
      FPendingHandOvers.wait(n);
  }
  // Likewise a fail thread whose report runs on this stack.
  const int reports = static_cast<int>(std::count(GFailReportsHere.begin(), GFailReportsHere.end(), this));
  // Normally reports is 0 and every helper has to end. A fail thread whose report frees the player
  // is still counted itself: with reports at 1 the loop leaves when the count is down to 1.
  while (FHelperThreads->load() > reports) {
    ServeCaller();
    Sleep(1);
  }
  // From here on the SDL event thread cannot reach the player, because Dispatch walks the list
  // under the lock this takes.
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
    // The event goes under its lock, so that a PushEvent in progress is done with it first. The
    // lock itself is destroyed afterwards; later calls test both pointers.
    std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
    FPlayEvent.Event.reset();
  }
  FPlayEvent.Lock.reset();
  DeallocateHWnd(FMsgHWND);
  // Freed inside OnAudioHook: its device cannot close before this returns.
  if (GFreedDeviceHere && FreedOnThisThread(this)) {
    ReleaseAudioLater(this, GFreedDeviceHere);
  } else {
    WaitForAudioCloses();
    if (SDLLoader()) SDLLoader()->Quit(this);
  }
  // Skipped when the libraries are not loaded and the function pointer is null.
  if (av_freep) {
    uninit_player_opts(FOptions, FOptionDef);
    av_freep(&Faudio_codec_name);
    av_freep(&Fvideo_codec_name);
    av_freep(&Fsubtitle_codec_name);
    av_freep(&Ffilenamea);
  }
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
  // FLoading is set while _TryOpen stops the previous input. Start time, play time, repeat type
  // and flip meant for the next input then survive; a plain stop puts them back to their defaults.
  if (!FLoading) {
    Fstart_time = AV_NOPTS_VALUE;
    FPlayTime = AV_NOPTS_VALUE;
    FRepeatType = TRepeatType::rtNone;
    FVerticalFlip = false;
  }
  // Releases whoever still waits for a seek of the input that has just been closed.
  FSeekEvent->SetEvent();
  FSeeking = false;
}

// Puts the settings of an open back to their defaults, so that options of the last open do not
// carry over to the next. It has to run before ParseOptions. A -1 stands for automatic: the
// reorder mode is then left to the decoder's best guess, and the buffer is unlimited only for
// realtime inputs.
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

// In a designer, or when the libraries are there already, this succeeds without doing anything.
// SoundTouch is optional: if it cannot be loaded there is a warning only, can_use_soundtouch
// answers false and the resampler changes the tempo instead.
bool TQxBasePlayer::LoadAVLib(const TPathFileName& APath)
{
  if (FComponentState.Contains(TComponentStateItem::csDesigning) || AVLibLoaded()) return true;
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
  // An open calls this each time; when SDL is already up for this player nothing is started again.
  // The drivers logged further down are the ones in use, which need not be those asked for.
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
  WaitForAudioCloses();
  if (SDLLoader()) SDLLoader()->QuitAll();
}

// The driver in use while SDL runs, else the one stored for its next start.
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

// ---- Errors ------------------------------------------------------------------------------------------

std::string TQxBasePlayer::LastErrMsg() const
{
  std::lock_guard<TCriticalSection> guard(FErrLock);
  return FLastErrMsg;
}

void TQxBasePlayer::DoErrLog(const std::string& AMsg, bool AKeep) { DoErrLog(AV_LOG_ERROR, AMsg, AKeep); }

// With AKeep false the message only goes to the log and LastErrMsg keeps its earlier text. The
// lock is needed because the read, decoder and audio threads report errors too.
void TQxBasePlayer::DoErrLog(int ALevel, const std::string& AMsg, bool AKeep)
{
  LogLine(this, IntToLogLevel(ALevel), AMsg);
  if (!AKeep) return;
  std::lock_guard<TCriticalSection> guard(FErrLock);
  FLastErrMsg = AMsg;
}

void TQxBasePlayer::DoError(TErrorType AError, const std::string& AMsg)
{
  // The handler is fetched once, so the test and the call concern the same one even if another
  // thread replaces it in between.
  if (const TErrorNotifyEvent handler = FOnError.Get(); handler.Assigned()) handler(this, AError, AMsg);
}

// ---- Data lock ------------------------------------------------------------------------------------------

TWaitResult TQxBasePlayer::LockData(uint32_t ATimeout)
{
  if (!FDataLock) return TWaitResult::wrError;
  return FDataLock->WaitFor(ATimeout);
}

void TQxBasePlayer::UnlockData()
{
  if (FDataLock) FDataLock->Release();
}

// The counter is up while the play thread waits for the lock. LockState looks at it and holds new
// controls back for a moment.
TWaitResult TQxBasePlayer::LockDataForPlay()
{
  FPlayThreadWaiting += 1;
  TWaitResult r = LockData(INFINITE);
  FPlayThreadWaiting -= 1;
  return r;
}

// True when the lock was taken; the result must go to UnlockState. On the state's own threads it
// is false and the caller works without the lock. The courtesy to the play thread is limited to 50
// rounds of about 1 ms, so a control gets its turn in the end.
bool TQxBasePlayer::LockState()
{
  if (GStateThreadOf && GStateThreadOf->Owner == this) return false;
  // The play thread goes first: controls called in a tight loop would
  // otherwise take the lock again before it gets its turn.
  for (int i = 0; FPlayThreadWaiting.load() > 0 && i < 50; ++i) Sleep(1);
  FControlsWaiting += 1;
  for (;;) {
    // The GUI thread asks in slices of 10 ms and serves its queue in between, because the holder
    // of the lock may itself be waiting for a call that only the GUI thread can run. Other threads
    // simply wait.
    TWaitResult r = LockData(IsMainThread() ? 10 : INFINITE);
    if (r == TWaitResult::wrTimeout) {
      ServeGUI();
      continue;
    }
    FControlsWaiting -= 1;
    return r == TWaitResult::wrSignaled;
  }
}

void TQxBasePlayer::UnlockState(bool ALocked)
{
  if (ALocked) UnlockData();
}

// True on the threads that a stop, a seek or an open would wait for. A wait on one of them would
// be a wait for itself, so the callers skip it or refuse the call.
bool TQxBasePlayer::OnOwnThread() const
{
  return (GStateThreadOf && GStateThreadOf->Owner == this) || GPlayThreadOf == this || GAudioCallbackOf == this;
}

// Called in waiting loops, so that the awaited thread can get what it needs from this one: the GUI
// thread serves its queue and messages, the thread that made the player serves the messages of the
// hidden window. On any other thread it does nothing.
void TQxBasePlayer::ServeCaller()
{
  if (IsMainThread())
    ServeGUI();
  else if (GetCurrentThreadId() == FCreatorThread)
    ProcessMessages(QS_SENDMESSAGE | QS_POSTMESSAGE);
}

// ---- Opening --------------------------------------------------------------------------------------------

void TQxBasePlayer::CheckTryOpen()
{
  // Inside OnFileOpen the pending open is the one being handed over on this
  // very stack: it cannot finish before the handler returns.
  if (InOpenHandler() || MarkedHere(GHandOverWaitsHere, this)) return;
  TSyncOff off;
  // Counted as a waiting control: the pending open's start gives way to it.
  FControlsWaiting += 1;
  // At most 1000 rounds of about 1 ms, so that an open which hangs does not hold the caller for
  // good. _TryOpen finds FTryOpen still set in that case and refuses the new open.
  for (int pass = 0; !GAppTerminated.load() && FTryOpen.load() && pass < 1000; ++pass) {
    ServeCaller();
    Sleep(1);
  }
  FControlsWaiting -= 1;
}

void TQxBasePlayer::DoOpenFailed()
{
  // The failed open is over before its handler runs: a handler that opens
  // the next file (a playlist skipping a bad one) finds nothing pending.
  FTryOpen = false;
  TStackMark scope(GHandlersHere, this);
  if (const TNotifyEvent handler = FOnOpenFailed.Get(); handler.Assigned()) handler(this);
}

void TQxBasePlayer::ReportOpenFailed()
{
  if (FTriggerEventInMainThread && !IsMainThread())
    MySynchronize([this] { DoOpenFailed(); });
  else
    DoOpenFailed();
}

bool TQxBasePlayer::InHandler() const
{
  return MarkedHere(GHandlersHere, this);
}

// Runs a control under the data lock, now or later. Outside a handler it waits for the lock;
// inside one it tries once and otherwise queues the control with the number of the open it is
// meant for. False means queued, or dropped for lack of an open input. A queued control outlives
// the caller, so it must not refer to the caller's locals.
bool TQxBasePlayer::RunControl(const std::function<void(TVideoState*)>& AControl)
{
  if (InHandler() && !OnOwnThread()) {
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
    if (TVideoState* is = FVideoState.load()) AControl(is);
    return true;
  }
  TControlLock g(this);
  if (g.is) AControl(g.is);
  return true;
}

void TQxBasePlayer::RunPendingControls(TVideoState* is)
{
  if (FPendingCount.load() == 0) return;
  std::vector<TPendingControl> list;
  {
    // The list is swapped out in one step, so a control that queues another one does not change
    // the list being walked. Each control runs only if its input is still the open one.
    std::lock_guard<TCriticalSection> guard(FPendingLock);
    list.swap(FPendingControls);
    FPendingCount = 0;
  }
  for (const TPendingControl& c : list)
    if (c.Serial == is->OpenSerial) c.Control(is);
}

// True on the thread that is inside OnFileOpen or OnBeforeFindStreamInfo. The open goes on only
// after the handler returns, so nothing called there may wait for the open or for a picture.
bool TQxBasePlayer::InOpenHandler() const
{
  const TThreadID self = GetCurrentThreadId();
  return FHandOverThread.load() == self || FOpenEventThread.load() == self;
}

bool TQxBasePlayer::Open(const TPathFileName& AFileName, HWND AScreenHandle, const std::string& AOptions)
{
  return _TryOpen(AFileName, AScreenHandle, true, AOptions);
}

void TQxBasePlayer::TryOpen(const TPathFileName& AFileName, HWND AScreenHandle, const std::string& AOptions)
{
  _TryOpen(AFileName, AScreenHandle, false, AOptions);
}

bool TQxBasePlayer::_TryOpen(const TPathFileName& AFileName, HWND AScreenHandle, bool AWait,
                             const std::string& AOptions)
{
  // An open waits for these threads to end.
  if (OnOwnThread())
    throw Exception(Format("Cannot %s on a thread of the player (hooks, OnVideoRender): call it on the GUI thread.",
                           {AWait ? "Open" : "TryOpen"}));
  CheckTryOpen();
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
  // The settings go back to their defaults before the new options are read over them; swapped
  // round, the reset would wipe out what was just parsed.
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
  {
    FLoading = true;
    struct TLoadingOff {
      TQxBasePlayer* P;
      ~TLoadingOff() { P->FLoading = false; }
    } off{this};
    Stop(true);
  }
  FDisplayRect = TRect{};
  StopEventThread();
  ClearEvents();
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  if (IsMainThread()) {
    Sleep(1);
    ServeGUI();
    Sleep(1);
  }
  FEventQueue->Reset();
  if (IsMainThread()) InitMultiThread();
  FTryOpen = true;
  // The number stream_open is going to give this open. A higher one on return means that a handler
  // has started another open, and the player then belongs to that one.
  const uint64_t serial = FOpenSerial.load() + 1;
  try {
    SetScreenHandle(AScreenHandle);
    FOpenFailureToReport = false;
    const auto alive = Alive();
    if (!stream_open(AFileName, Ffile_iformat, FOpenPaused != 0, AWait)) {
      // Freed by a handler of this open.
      if (!*alive) return false;
      // A handler of this open (OnBeforeFindStreamInfo) opened another
      // input in its place: that one is left alone.
      if (FOpenSerial.load() > serial) return false;
      do_exit();
      FTryOpen = false;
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
    FTryOpen = false;
    throw;
  }
}

// ---- Stopping -------------------------------------------------------------------------------------------

void TQxBasePlayer::Stop(bool AWaitForStop)
{
  // A control may run later on the play thread: what it reports lives on.
  auto open = std::make_shared<std::atomic<bool>>(false);
  RunControl([this, open](TVideoState* is) {
    *open = true;
    if (is->paused) stream_toggle_pause(is);
    is->step = 0;
    PushQuitEvent(is);
  });
  // Queued for the play thread: the input is open.
  if (!*open && !FVideoState.load()) {
    // No input is handed over yet, but one may be opening. Its abort flag, and a last-read time of
    // 0, make player_interrupt_cb break off a blocking read. FOpeningLock keeps that state from
    // being freed between the look and the write, since ClearOpening needs it too.
    FLastRead = 0;
    std::lock_guard<TCriticalSection> guard(FOpeningLock);
    if (TVideoState* opening = FVideoStateCB.load()) opening->abort_request = 1;
    return;
  }
  // The player's own threads only ask: the stop waits for them.
  if (!AWaitForStop || OnOwnThread()) return;
  TSyncOff off;
  WaitForStop();
  // Called from OnFileOpen: the input has no play thread yet to close it.
  if (FHandOverThread.load() == GetCurrentThreadId() && FVideoState.load() &&
      LockData(INFINITE) == TWaitResult::wrSignaled) {
    do_exit();
    UnlockData();
  }
}

// Waits for the play thread to close the input and sends the quit event again on each pass that
// gets the data lock, as an earlier one may have been pushed out of the ring. Once count is past
// 20, or past 10 while a read is in progress, the input is closed from here.
void TQxBasePlayer::WaitForStop()
{
  int count = 1;
  while (!GAppTerminated.load()) {
    if (!FStopEvent || FStopEvent->WaitFor(10) == TWaitResult::wrSignaled) break;
    ServeCaller();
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
  // When the application terminates the loop above is left early and the play thread may not come
  // to its quit event, so the input is closed here.
  if (GAppTerminated.load()) {
    if (LockData(INFINITE) == TWaitResult::wrSignaled) {
      do_exit();
      UnlockData();
    }
  }
  // Closing the input does not end the play thread. The player may be opened again or freed only
  // after that thread has set the stop event, its last access to the player.
  while (!GAppTerminated.load()) {
    if (!FStopEvent || FStopEvent->WaitFor(100) == TWaitResult::wrSignaled) break;
    ServeCaller();
  }
}

void TQxBasePlayer::WaitForHelpers()
{
  // Each fail thread is counted before it starts and counts itself off after its report, so zero
  // means that no report is still to come.
  while (FHelperThreads->load() > 0) {
    ServeCaller();
    Sleep(1);
  }
}

// ---- Repeat ----------------------------------------------------------------------------------------------

void TQxBasePlayer::DoRepeat()
{
  // Goes back to the start time if there is one, else to 0. It does not wait for the seek, because
  // DoRepeat is also called by the read loop, which is the one to carry it out.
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
  if (FSeekEvent->WaitFor(250) != TWaitResult::wrSignaled) FSeekEvent->SetEvent();
  bool pausing_video;
  if (InHandler()) {
    // The control itself waits in line for a busy lock: so does this.
    if (LockData(0) != TWaitResult::wrSignaled) return;
    TVideoState* is = FVideoState.load();
    pausing_video = is && !is->paused && is->video_stream >= 0;
    UnlockData();
  } else {
    TControlLock g(this);
    pausing_video = g.is && !g.is->paused && g.is->video_stream >= 0;
  }
  if (pausing_video && FPictEvent->WaitFor(250) != TWaitResult::wrSignaled) FPictEvent->SetEvent();
}

void TQxBasePlayer::Pause()
{
  WaitBeforeToggle();
  RunControl([this](TVideoState* is) {
    // Tested here, under the lock, and not before the wait: another control may have paused the
    // input meanwhile, and a toggle would then resume it.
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
    // The state is reported only when no step is pending yet, so several calls before the next
    // picture count as one step.
    if (is->step.exchange(1) == 0) DoState(TPlayState::psStep);
  });
}

void TQxBasePlayer::ToggleAudioDisplay()
{
  // Steps through video, waves, spectrum and none, and then back to video.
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
    // Only asks for the flush. The read thread does it on its next pass, and the signal cuts short
    // its wait on full queues.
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
  // APTS counts from the beginning of the media, while the container may start elsewhere: with a
  // start_time of 1400000, a seek to 5000000 goes to 6400000. Byte positions are used as they are.
  // The outcome is kept in a shared object because a queued control runs after this call has
  // returned; in that case nothing is waited for.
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
      // The picture on show comes first, then the sound, and last the place where the input is
      // being read, which lies ahead of both by what is queued.
      if (is->video_stream >= 0) pos = frame_queue_shown_pos(&is->pictq);
      if (pos < 0 && is->audio_stream >= 0) pos = frame_queue_shown_pos(&is->sampq);
      if (pos < 0 && is->ic->pb) pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
      // Seconds become bytes through the average bit rate: 10 s at 800000 bits per second are
      // 1000000 bytes. Without a bit rate 180000 bytes per second are assumed.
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
      // No start_time is added here, unlike in the absolute seek: the clocks already run on the
      // container's own timestamps.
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
  // The order matters. The flush of a seek resets the picture event before the seek event is set,
  // so after the first wait the second one can only be ended by something later than the flush.
  WaitServing(*FSeekEvent, 100);
  if (AVideo) WaitServing(*FPictEvent, 100);
}

// ---- Filter commands --------------------------------------------------------------------------------------

bool TQxBasePlayer::SendFilterCommand(AVFilterGraph* AGraph, const std::string& ATarget, const std::string& ACmd,
                                      const std::string& AArg, int AFlags)
{
  LogLine(this, llVerbose,
          Format("Sending filter command target:%s cmd:%s arg:%s flags:%d", {ATarget, ACmd, AArg, AFlags}));
  char response[4096] = {0};
  int ret = avfilter_graph_send_command(AGraph, ATarget.c_str(), ACmd.c_str(), AArg.empty() ? nullptr : AArg.c_str(),
                                        response, sizeof response, AFlags);
  // A reply is logged on success too, as some filters answer a command with a text.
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
  LogLine(this, llVerbose, Format("Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                                  {ATarget, ACmd, AArg, APTS, AFlags}));
  // The command is carried out later, when the graph reaches APTS. The result says only whether it
  // could be queued, not what the filter made of it.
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
  // When no picture can be had, the result is a bitmap of 0 by 0 and not null. It belongs to the
  // converter and must not be freed by the caller.
  if (!CurrentFrame(bitmap, APTS)) FRGBConverter->Bitmap()->SetSize(0, 0);
  return FRGBConverter->Bitmap();
}

bool TQxBasePlayer::CurrentFrame(TBitmap*& ABitmap)
{
  int64_t pts = AV_NOPTS_VALUE;
  return CurrentFrame(ABitmap, pts);
}

// Returns a new reference, which the caller has to free with av_frame_free, or null when no
// picture is on show. The slot may be emptied between reading current and taking its lock;
// uploaded is 0 then and the slot is passed over.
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
  // Stored in the state for the audio callback, where ChangeTempoAndPitch compares it with the
  // last value at its next frame and adjusts SoundTouch only then.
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
  // Drops the remembered master, so that get_master_sync_type chooses again from the new wish and
  // the streams that are open.
  g.is->av_sync_type_ok = 0;
}

void TQxBasePlayer::SetStartTime(int64_t Value)
{
  // A changed start time also moves an open input there at once. With nothing open the seek finds
  // no state, and the value is used by the next open in ReadInputFacts.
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
  // Only a real change asks for a new filter graph. The video thread builds it when it next has a
  // decoded frame in hand.
  if (FVerticalFlip.exchange(Value) != Value) FReconfigureVideoFilters = true;
}

std::string TQxBasePlayer::VideoFilters() const
{
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  return Fvfilters;
}

void TQxBasePlayer::SetVideoFilters(const std::string& Value)
{
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  Fvfilters = Value;
}

std::string TQxBasePlayer::AudioFilters() const
{
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  return Fafilters;
}

void TQxBasePlayer::SetAudioFilters(const std::string& Value)
{
  std::lock_guard<TCriticalSection> guard(FFilterLock);
  Fafilters = Value;
}

namespace {
// Red is the lowest byte, then green, then blue: 255, 128, 0 gives 0x0080FF. The setters below
// take the value apart in the same order.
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
  // Makes the new colour visible even while paused, when the play thread does not refresh of its
  // own accord.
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
  // With nothing open the answer is true as well.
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
  // Bytes waiting for audio and video together, including the fixed overhead counted for each
  // packet. Subtitles are left out. Without an open input the result is -1, which sets it apart
  // from empty queues.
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

// ---- Helper threads ---------------------------------------------------------------------------------------------

// Reports a failed open (and, for an opener that does not wait, releases the
// state first).
class TFailThread : public TThread {
public:
  // The open's number is copied because Execute may free the state before it compares the number.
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
      // An open replaced by one that its own handler started ends quietly.
      if (FOwner->FOpenSerial.load() == FSerial) {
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
        FOwner->FTryOpen = false;
      }
    }
    EndSDLThread();
    *helpers -= 1;
  }

private:
  TQxBasePlayer* FOwner;
  TVideoState* FState;
  int FWait;
  uint64_t FSerial;
};

// Carries one opened input from the hand-over to its stop: start of playback, event loop, release
// of the renderer, close of the audio device. It frees itself, so no pointer to it is kept; its
// end shows in FStopEvent.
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
        // After a failure nobody would handle the quit event any more, so the input is closed
        // here. A second failure is swallowed, so that the lines below still run and set the stop
        // event, without which a waiting Stop would not return.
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
    // Fetched while the player surely still exists. The device itself is closed from the local
    // copy after the event is set.
    SDL_AudioDeviceID device = p->FPendingAudioClose.exchange(0);
    // The player may be freed as soon as this is set.
    p->FStopEvent->SetEvent();
    if (device) {
      // Not under the SDL loader's lock, so that the next open need not
      // wait for the drain; SDL is not shut down while closes are pending.
      SDL_CloseAudioDevice(device);
      EndSDLThread();
      AudioCloseDone();
    } else {
      EndSDLThread();
    }
  }

private:
  TQxBasePlayer* FOwner;
};

// ---- Thread entries -------------------------------------------------------------------------------------------

// The SDL thread entries and the library callbacks: nothing unwinds into C.
struct TPlayerEntries {
  static int read_thread(void* arg) noexcept
  {
    auto* is = static_cast<TVideoState*>(arg);
    GStateThreadOf = is;
    is->read_tid_set.wait(0);
    InitMultiThread();
    int ret = AVERROR_BUG;
    try {
      ret = is->Owner->do_read_thread(is);
    } catch (...) {
      // do_read_thread ends its own failures; nothing may reach SDL.
    }
    UninitMultiThread();
    return ret;
  }

  template <void (TQxBasePlayer::*Body)(TVideoState*), QxBasePlay::TDecoder TVideoState::*Decoder>
  static int decoder_thread(void* arg) noexcept
  {
    // One entry serves the three decoders: the body and the decoder member are template arguments,
    // so each use is a plain function that SDL can start. The two thread-local marks tell
    // LockState and the destructor whose thread this is.
    auto* is = static_cast<TVideoState*>(arg);
    QxBasePlay::TDecoder* d = &(is->*Decoder);
    GStateThreadOf = is;
    GDecoderHere = d;
    try {
      (is->Owner->*Body)(is);
    } catch (const std::exception& e) {
      if (!GFreedHere) LogLine(is->Owner, llFatal, e.what());
    } catch (...) {
      if (!GFreedHere) LogLine(is->Owner, llFatal, "decoder thread failed");
    }
    GDecoderHere = nullptr;
    // Let go by its freed player: the state may be gone already.
    if (std::exchange(GFreedHere, nullptr)) return 0;
    // Set after a normal end and after an exception alike. decoder_abort waits until the state is
    // no longer tsRunning before it joins the thread, and would hang without this.
    d->thread_state = QxBasePlay::TDecoder::tsEnded;
    d->thread_state.notify_all();
    return 0;
  }

  static int interrupt_cb(void* opaque) noexcept
  {
    try {
      return static_cast<TQxBasePlayer*>(opaque)->player_interrupt_cb();
    } catch (...) {
      return 0;
    }
  }

  static void audio_callback(void* opaque, Uint8* stream, int len) noexcept
  {
    // SDL calls this on its audio thread and plays whatever is in the buffer afterwards, so a
    // closed gate or an exception has to leave silence there. The thread is marked while the
    // player's code runs, which is how the destructor notices that a hook is freeing the player.
    auto* is = static_cast<TVideoState*>(opaque);
    TQxBasePlayer* owner = is->Owner;
    if (!EnterAudioCallback(*owner->FAudioGate)) {
      std::memset(stream, 0, static_cast<size_t>(len));
      return;
    }
    GAudioCallbackOf = owner;
    try {
      owner->audio_device_callback(is, stream, len);
    } catch (const std::exception& e) {
      std::memset(stream, 0, static_cast<size_t>(len));
      if (!GFreedHere) LogLine(owner, llError, e.what());
    } catch (...) {
      std::memset(stream, 0, static_cast<size_t>(len));
    }
    GAudioCallbackOf = nullptr;
    // Freed inside OnAudioHook: its gate went with it.
    if (std::exchange(GFreedHere, nullptr)) {
      // The mark is thread-local and would otherwise still stand when this thread serves its next
      // callback. The device was already passed on by the destructor.
      GFreedDeviceHere = 0;
      return;
    }
    LeaveAudioCallback(*owner->FAudioGate);
  }
};

int TQxBasePlayer::player_interrupt_cb()
{
  // libavformat asks this during blocking operations and breaks them off on 1. FLastRead holds the
  // time at which the current operation began; INT64_MAX means that none is timed, and 0, set by
  // Stop, makes any time-out count as passed.
  if (GAppTerminated.load()) return 1;
  TVideoState* opening = FVideoStateCB.load();
  if (opening && opening->abort_request) {
    LogLine(this, llInfo, "connecting/reading broken");
    return 1;
  }
  int64_t last = FLastRead.load();
  if (last == INT64_MAX || ReadTimeout() <= 0) return 0;
  // The time-out is in milliseconds and the clock in microseconds: 5000 allows a read 5000000.
  if (av_gettime_relative() - last <= static_cast<int64_t>(ReadTimeout()) * 1000) return 0;
  LogLine(this, llInfo, last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
  return 1;
}

void TQxBasePlayer::SetOpening(TVideoState* is)
{
  // Stop holds the same lock while it sets the abort flag through this pointer, so the state
  // behind it cannot be replaced and freed in the middle of that.
  std::lock_guard<TCriticalSection> guard(FOpeningLock);
  FVideoStateCB = is;
}

void TQxBasePlayer::ClearOpening(TVideoState* is)
{
  std::lock_guard<TCriticalSection> guard(FOpeningLock);
  // Cleared only if the pointer still names this state: a newer open may have entered its own by
  // now, and that must stay open to a Stop.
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
    // avio_context_free leaves the buffer alone, and libavformat may have replaced the one it was
    // created with, so the present one is taken from the context and freed first.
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
    // The callback's argument is the player, which is gone, so closing the input must not call it
    // any more.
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
  // Decides about the buffering: do_open_stream lifts the queue limit for such inputs unless an
  // option has settled it.
  const char* name = s->iformat->name;
  if (!std::strcmp(name, "rtp") || !std::strcmp(name, "rtsp") || !std::strcmp(name, "sdp")) return 1;
  if (s->pb && (!std::strncmp(s->url, "rtp:", 4) || !std::strncmp(s->url, "udp:", 4))) return 1;
  return 0;
}

bool stream_queue_sufficient(AVStream* st, int stream_id, TPacketQueue* queue)
{
  // A stream that is absent, aborted or just an attached picture needs nothing more. Otherwise it
  // takes more than MIN_FRAMES packets worth over one second: a duration of 1500 at a time base of
  // 1/1000 makes 1.5 s and is enough. If the durations are unknown the count alone decides.
  return stream_id < 0 || !st || queue->abort_request || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
         (queue->nb_packets > MIN_FRAMES && (!queue->duration || av_q2d(st->time_base) * queue->duration > 1.0));
}

bool NameIs(const AVInputFormat* f, const char* name) { return f && f->name && !std::strcmp(f->name, name); }

} // namespace

// The libraries' capture devices (V4L2, ALSA, X11 and frame-buffer grabbing,
// PulseAudio, KMS) and the pack's screen capture by their class; the capture
// inputs of other systems by name. lavfi is filed among the devices but is a
// filter graph: a finite source ends like a file.
bool IsLiveInput(const AVInputFormat* f)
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

// Builds the state and starts its read thread. With AWait it stays until FileOpened leaves 0,
// serving the caller's thread meanwhile: 1 means opened, -1 failed, -2 failed and done with the
// state. Without AWait true only says that the thread runs, and the outcome comes through the
// events.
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
  av_freep(&Ffilenamea);
  Ffilenamea = av_strdup(ffmpeg_filename(AFileName));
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
  SDL_Thread* read_tid = SDL_CreateThread(&TPlayerEntries::read_thread, "read_thread", is);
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
  while (is->FileOpened == 0) {
    ServeCaller();
    if (!*alive || is->opener_release.load()) {
      // Freed by a handler of this open (OnBeforeFindStreamInfo): the read
      // thread ends without the state, which is this caller's to free.
      is->opener_release = 2;
      is->opener_release.notify_all();
      SDL_WaitThread(is->read_tid, nullptr);
      ReleaseFreedOpening(is);
      return false;
    }
    Sleep(1);
  }
  // Replaced by an open that a handler of this one started: that one plays.
  if (is->FileOpened == 1 && is->OpenSerial == FOpenSerial.load()) {
    FVideoState = is;
    return true;
  }
  FinishFailedOpen(is);
  return false;
}

void TQxBasePlayer::FinishFailedOpen(TVideoState* is)
{
  // The read side has ended (-2); the opener releases the state and, once
  // the player is reset, reports the failure (OnOpenFailed).
  while (is->FileOpened == -1 || is->FileOpened == 0) {
    // Waits past -1, because the read thread still uses the state while it cleans up; at -2 it is
    // done with it and the state may be released.
    ServeCaller();
    Sleep(1);
  }
  FOpenFailureToReport = is->FileOpened == -2 && is->OpenSerial == FOpenSerial.load();
  DoReleaseResourceOnFailed(is);
}

bool TQxBasePlayer::InitStateQueues(TVideoState* is)
{
  // Each frame queue is tied to its packet queue, whose abort flag and serial it reads. Pictures
  // and samples keep the frame shown last, subtitles do not. If any step fails, the caller
  // releases the whole state, including the parts that were already made.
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
  // No option or "tiles" leaves the default type in place and "none" switches the background off.
  // Anything else has to be a colour: one that cannot be parsed makes the open fail.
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
  // Waits for the read thread to end, so this cannot be called on that thread. A read thread that
  // fails without a waiting opener starts a TFailThread for it.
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
  // A custom format brings its own class and so its own options. The old values are freed and the
  // new defaults set before any option of the user is applied.
  if (Fis_custom_format) {
    av_opt_free(ic);
    ic->av_class = GetCustomFormatContextClass();
    av_opt_set_defaults(ic);
  }
  ic->interrupt_callback.callback = &TPlayerEntries::interrupt_cb;
  ic->interrupt_callback.opaque = this;
  AVDictionary*& format_opts = FOptions.def_opts.format_opts;
  bool scan_all_pmts_set = false;
  // Added only if the user gave no value of his own, and taken out again after the open, so that
  // it is not reported as an unknown option further down.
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
  // Starts the time-out afresh, as player_interrupt_cb measures from here while the open blocks.
  FLastRead = av_gettime_relative();
  int ret = avformat_open_input(&ic, is->filenamea, is->iformat, &format_opts);
  if (ret < 0) {
    // The library freed the format context, not the I/O context we gave it.
    DoErrLog(print_error(is->filenamew, ret));
    memory_stream_close(is);
    return -1;
  }
  is->ic = ic;
  if (is->abort_request) return -1;
  if (scan_all_pmts_set) av_dict_set(&format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // Codec options are not meant for the container, so they are taken out before the rest is
  // checked. Options that remain unknown are logged here but do not stop the open.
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
  // opts holds one dictionary for each stream known now. Probing may add streams, so the count is
  // kept for freeing the array.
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
    // The handler may have freed the player. Until the thread's entry is reached, only locals and
    // the state may be used then.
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
    DoErrLog(Format("%s: could not find codec parameters", {is->filenamew}));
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
    // Marks left over from probing. HandleReadError looks at both, and an old one could end the
    // input at the first read that fails.
    ic->pb->eof_reached = 0;
    ic->pb->error = 0;
  }
  const AVInputFormat* f = ic->iformat;
  // On automatic, bytes are used for formats whose timestamps may jump, unless the format rules
  // byte seeks out or is ogg. Fseek_by_bytes is set to 0 or 1 here and goes back to -1 in
  // ResetFlags.
  if (Fseek_by_bytes < 0)
    Fseek_by_bytes = (f->flags & AVFMT_TS_DISCONT) && !(f->flags & AVFMT_NO_BYTE_SEEK) && !NameIs(f, "ogg");
  // A longer gap between two pictures counts as a jump of the timestamps. Formats known for such
  // jumps get 10 seconds, others an hour, unless an option gives a value.
  is->max_frame_duration = Fmax_frame_duration > 0 ? Fmax_frame_duration
                           : (f->flags & AVFMT_TS_DISCONT) ? 10.0
                                                            : 3600.0;
  is->IsImage2 = NameIs(f, "image2");
  is->IsDevice = IsLiveInput(f);
  is->StartTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  is->FileDuration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;
  int64_t start = Fstart_time.load();
  if (start != AV_NOPTS_VALUE) {
    // The start time counts from the beginning of the media, so the container's own start is
    // added. If the seek fails the input plays from where it stands.
    int64_t timestamp = start + (ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
    FLastRead = av_gettime_relative();
    if (avformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0) < 0)
      LogLine(this, llWarning,
              Format("%s: could not seek to position %0.3f", {is->filenamew, static_cast<double>(timestamp) / AV_TIME_BASE}));
  }
  is->realtime = input_is_realtime(ic);
  av_dump_format(ic, 0, is->filenamea, 0);
}

void TQxBasePlayer::ChooseStreams(TVideoState* is, int* st_index)
{
  // All streams start out discarded; stream_component_open enables those it opens. In st_index -1
  // means no preference. INT_MAX marks a specifier that matched nothing, so that
  // av_find_best_stream finds no such stream instead of choosing another one.
  AVFormatContext* ic = is->ic;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    int type = st->codecpar->codec_type;
    st->discard = AVDISCARD_ALL;
    if (type >= 0 && type < AVMEDIA_TYPE_NB && Fwanted_stream_spec[type + 1] && st_index[type] == -1)
      if (avformat_match_stream_specifier(ic, st, Fwanted_stream_spec[type + 1]) > 0) st_index[type] = static_cast<int>(i);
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
  // Video is chosen first, then audio with the video stream as its relation, then subtitles
  // related to the audio or else the video, so that streams of one programme are preferred
  // together. A type that is switched off is not searched for.
  if (!Fvideo_disable)
    st_index[AVMEDIA_TYPE_VIDEO] = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
  if (!Faudio_disable)
    st_index[AVMEDIA_TYPE_AUDIO] = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                       st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
  if (!Fvideo_disable && !Fsubtitle_disable)
    st_index[AVMEDIA_TYPE_SUBTITLE] =
        av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
                            st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO],
                            nullptr, 0);
}

int TQxBasePlayer::do_open_stream(TVideoState* is)
{
  int st_index[AVMEDIA_TYPE_NB];
  std::fill(std::begin(st_index), std::end(st_index), -1);
  // Opens the container, chooses the streams and starts a decoder for each. It succeeds as soon as
  // audio or video runs; subtitles alone are not enough. The two special results for a freed
  // player differ in whether the input was closed with it, which tells the read thread what is
  // left to free.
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
  // Audio can be opened before video without being heard first, since its device stays paused
  // until playback has started.
  if (st_index[AVMEDIA_TYPE_AUDIO] >= 0) stream_component_open(is, st_index[AVMEDIA_TYPE_AUDIO]);
  ret = -1;
  if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) ret = stream_component_open(is, st_index[AVMEDIA_TYPE_VIDEO]);
  // ret is the result of the video stream here: the automatic mode shows waves when there is no
  // video or it could not be opened.
  if (is->show_mode == SHOW_MODE_AUTO) is->show_mode = ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0) stream_component_open(is, st_index[AVMEDIA_TYPE_SUBTITLE]);
  if (is->video_stream >= 0 || is->audio_stream >= 0) {
    if (Finfinite_buffer < 0 && is->realtime) Finfinite_buffer = 1;
    FPictEvent->SetEvent();
    is->FileOpened = 1;
    if (!is->wait_for_stream_opened) {
      // Nobody waits for this open, so the state is made known here, before the event: HandOver
      // finds the input through FVideoState.
      FVideoState = is;
      const auto alive = Alive();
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
  // Opens the input, unless stream_open has already done so on the caller's thread, and reads
  // until the abort. It ends through ReadEnding, which may touch the player, except when a handler
  // has freed it.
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
  if (is->FileOpened != 1) is->FileOpened = -1;
  FLastRead = INT64_MAX;
  // From here on the blocking operations of the close are not broken off by an old time-out or
  // abort flag.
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
    Sleep(1);
  }
  if (wait_mutex) SDL_DestroyMutex(wait_mutex);
  // A waiting opener releases the state and reports the failure itself.
  if (is->FileOpened == -1 && is->wait_for_stream_opened) is->FileOpened = -2;
  if (is->FileOpened == -1) {
    // Counted before the opener can see -2, so that it can wait for the
    // report.
    *FHelperThreads += 1;
    auto* t = new TFailThread(this, is, is->wait_for_stream_opened);
    // Set before the thread starts, because that thread releases the state, and nothing may write
    // to it afterwards.
    is->FileOpened = -2;
    t->Start();
  }
}

bool TQxBasePlayer::QueuesFull(TVideoState* is)
{
  // The total size is the limit on memory and is tested first. Below it, reading still pauses once
  // each open stream has enough. An unlimited buffer turns both tests off.
  if (Finfinite_buffer > 0) return false;
  if (is->audioq.size + is->videoq.size + is->subtitleq.size > MAX_QUEUE_SIZE) return true;
  return stream_queue_sufficient(is->audio_st, is->audio_stream, &is->audioq) &&
         stream_queue_sufficient(is->video_st, is->video_stream, &is->videoq) &&
         stream_queue_sufficient(is->subtitle_st, is->subtitle_stream, &is->subtitleq);
}

bool TQxBasePlayer::PlaybackEnded(TVideoState* is)
{
  // Playback is over when the audio and video streams have been decoded to their end and their
  // frames are used up. finished holds a serial, so an end reached before a seek does not count
  // for the packets after it. EndEventDone limits the report to one until the next seek; live
  // inputs have no end.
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
  // Waits 10 ms at most; a seek, a flush request or a decoder that has run out of packets ends the
  // wait sooner. The mutex belongs to the read thread alone and protects no data, so a missed
  // signal costs only the rest of those 10 ms.
  SDL_LockMutex(wait_mutex);
  SDL_CondWaitTimeout(is->continue_read_thread, wait_mutex, 10);
  SDL_UnlockMutex(wait_mutex);
}
} // namespace

int TQxBasePlayer::read_loop(TVideoState* is, AVPacket* pkt, SDL_mutex* wait_mutex)
{
  // Each pass follows a change of the pause, carries out a seek or flush, queues an attached
  // picture, rests while the queues are full, reports the end and then reads one packet. Other
  // threads only set flags for these things, so a seek falls between two reads and not into one.
  AVFormatContext* ic = is->ic;
  while (!is->abort_request) {
    if (is->paused != is->last_paused) {
      is->last_paused = is->paused;
      if (is->paused)
        is->read_pause_return = av_read_pause(ic);
      else
        av_read_play(ic);
    }
    // While these network inputs are paused no packet can be expected from them, so they are not
    // read at all.
    if (is->paused && (NameIs(ic->iformat, "rtsp") || (ic->pb && !std::strncmp(ic->url, "mmsh:", 5)))) {
      Sleep(10);
      continue;
    }
    if (is->seek_req)
      DoSeekRequest(is);
    else if (is->flush_req)
      DoFlushRequest(is);
    if (is->queue_attachments_req) {
      if (is->video_st && (is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        // A new reference, because the stream keeps its picture for the next seek. The put moves
        // it out of pkt, and the blank pkt then follows as the end mark that makes the decoder
        // give the picture at once.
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
    // Tells WaitForStop that a read may be blocking, which shortens its patience with the play
    // thread.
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
  // Keeps a relative seek on the right side of where it began. Ten seconds forward from 60000000
  // has the target 70000000 and the lower bound 60000002, so it cannot land before its start. The
  // 2 allows for the rounding of target and distance.
  int64_t seek_min = is->seek_rel > 0 ? seek_target - is->seek_rel + 2 : INT64_MIN;
  int64_t seek_max = is->seek_rel < 0 ? seek_target - is->seek_rel - 2 : INT64_MAX;
  FLastRead = av_gettime_relative();
  int ret = avformat_seek_file(is->ic, -1, seek_min, seek_target, seek_max, is->seek_flags);
  if (ret < 0) {
    FLastRead = av_gettime_relative();
    // The second try turns the backward flag round, for a target with nothing to land on at the
    // side first asked for.
    ret = avformat_seek_file(is->ic, -1, seek_min, seek_target, seek_max, is->seek_flags ^ AVSEEK_FLAG_BACKWARD);
  }
  if (ret < 0) {
    DoErrLog(Format("%s: error while seeking", {is->filenamew}), false);
    is->seek_paused = 0;
    // No new picture will come from a failed seek, so a caller that waits for one is let go.
    if (is->video_stream >= 0) FPictEvent->SetEvent();
  } else {
    FlushStreamQueues(is);
    // A byte position says nothing about time, so the external clock is unknown until audio or
    // video sets it again through align_clock.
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
  FSeekEvent->SetEvent();
  // With video, the video thread clears this mark when the first picture of the new place is
  // there; without video nobody else would.
  if (is->video_stream < 0) FSeeking = false;
  // Cleared after the target and the flags have been used: stream_seek overwrites them as soon as
  // this is 0.
  is->seek_req = 0;
  is->queue_attachments_req = 1;
  is->eof = 0;
}

void TQxBasePlayer::DoFlushRequest(TVideoState* is)
{
  // Drops what is queued without moving the input. Reading goes on from the present place, but the
  // time there is not known until a new frame has set a clock.
  FlushStreamQueues(is);
  set_clock(&is->extclk, NAN, 0);
  is->flush_req = 0;
  is->seek_done = 1;
}

void TQxBasePlayer::FlushStreamQueues(TVideoState* is)
{
  // Tells DoPosition that no sound from the new place has been given out yet, so that the audio
  // clock is not taken for the position. audio_prepare_frame sets it to 1 with its next frame.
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
  // After a failed read there may be no further picture, so a caller that waits for one is
  // released now.
  if (is->video_stream >= 0) FPictEvent->SetEvent();
  auto clear_marks = [pb] {
    if (!pb) return;
    pb->eof_reached = 0;
    pb->error = 0;
  };
  bool end = false;
  if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
    // Besides a real end of file, a broken pipe counts as the end of the input. The loop is not
    // left for it: the decoders still have to give out what they hold, and a seek may follow.
    end = true;
  } else if (ret == AVERROR(EAGAIN) || (pb && pb->error == AVERROR(EAGAIN))) {
    Sleep(1);
    clear_marks();
  } else if (!pb || !avio_feof(pb)) {
    if (!is->IOERRLog && !is->IsImage2) {
      is->IOERRLog = 1;
      DoErrLog(print_error("error while reading file " + is->filenamew, ret), false);
    }
    // This code means that the interrupt callback broke the read off, for a stop or a time-out, so
    // the read loop ends.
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
  // Reached again with each further read at the end, but the end marks are queued once. eof falls
  // back to 0 with the next packet or seek, and a later end is then marked anew.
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
  // Cleared so that the error test in HandleReadError, which comes right after this, does not take
  // a plain end of input for a failure.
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
  // Each branch leaves pkt blank, as the queue takes its content over. Packets that belong to an
  // attached picture are dropped here, because read_loop queues that picture itself.
  if (pkt->stream_index == is->audio_stream)
    packet_queue_put(&is->audioq, pkt);
  else if (pkt->stream_index == is->video_stream && !(is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC))
    packet_queue_put(&is->videoq, pkt);
  else if (pkt->stream_index == is->subtitle_stream)
    packet_queue_put(&is->subtitleq, pkt);
  else
    av_packet_unref(pkt);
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

protected:
  void Execute() override
  {
    // Makes this thread count as one of the state's own, so that LockState does not ask for the
    // data lock. The caller holds it while it waits for this thread, and the two would block each
    // other.
    GStateThreadOf = FStateRec;
    try {
      Result = FOwner->stream_change_channel(FStateRec, FType, FIndex);
    } catch (const std::exception& e) {
      FOwner->DoErrLog(e.what());
    }
    EndSDLThread();
  }

private:
  TQxBasePlayer* FOwner;
  TVideoState* FStateRec;
  AVMediaType FType;
  int FIndex;
};

void TQxBasePlayer::SetAudioStreamIndex(int Value)
{
  // Closing the audio stream waits for its decoder and for a running callback. On a thread of its
  // own that can take a while without stopping the caller's queue from being served.
  TControlLock g(this);
  if (!g.is || Value == g.is->audio_stream) return;
  TSyncOff off;
  TChannelThread t(this, g.is, AVMEDIA_TYPE_AUDIO, Value);
  t.Start();
  while (!t.Finished()) {
    ServeCaller();
    Sleep(1);
  }
  t.WaitFor();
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
  // Counted before the call is queued, so that the destructor also waits for a hand-over that has
  // not begun yet.
  FPendingHandOvers += 1;
  Queue([this, serial] {
    const auto alive = Alive();
    // Being freed on another thread (a handler on one of its own), which
    // waits for this count: nothing is handed over any more.
    if (*alive) {
      FHandOversRunning += 1;
      // Cleared first, so that the test further down sees only a destructor that started during
      // this hand-over, and not that of an earlier player which happened to have the same address.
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
    FPendingHandOvers -= 1;
    FPendingHandOvers.notify_all();
  });
}

void TQxBasePlayer::HandOver(uint64_t AOpenSerial)
{
  // Turns an opened input into a playing one: OnFileOpen first, then the event thread, the play
  // thread and at last the SDL event thread. A call for an input that has been replaced does
  // nothing. The pending open ends on each way out, unless the player is gone or a newer open has
  // begun.
  const auto alive = Alive();
  struct TClear {
    TQxBasePlayer* P;
    uint64_t Serial;
    const std::shared_ptr<std::atomic<bool>>& Alive;
    ~TClear()
    {
      if (*Alive && P->FOpenSerial.load() == Serial) P->FTryOpen = false;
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
  // Reset here already, although the play thread does it again: a Stop that follows at once must
  // not find the event set and take the new thread for ended.
  FStopEvent->ResetEvent();
  auto* play = new TPlayThread(this);
  play->Start();
  if (IsMainThread() || GetCurrentThreadId() == FCreatorThread) {
    // The play thread's start may need this thread: a video hook fetches
    // its bitmap's rows on the GUI thread, and the first state is sent to
    // the hidden window. A handler run here may open, stop or free the
    // player: the pending open gives way to it.
    TStackMark wait(GHandOverWaitsHere, this);
    while (!FLooping.load() && !GAppTerminated.load()) {
      ServeCaller();
      if (!*alive) return;
      Sleep(1);
    }
  } else {
    while (!FLooping.load() && !GAppTerminated.load()) FLooping.wait(false);
  }
  StartSDLEventThread();
}

// ---- Seek and pause ----------------------------------------------------------------------------------------------

bool TQxBasePlayer::stream_seek(TVideoState* is, int ASeekFlags, int64_t rel, int64_t pos)
{
  // There is one request at a time. While the read thread has not finished it, another seek is
  // refused and not queued.
  if (is->seek_req) return false;
  FSeeking = true;
  is->seek_paused = is->paused.load();
  is->step = 0;
  is->seek_pos = pos;
  is->seek_rel = rel;
  is->seek_flags = ASeekFlags;
  // The event is reset before the flag goes up, and the flag comes after the fields it announces.
  // In another order the read thread could act on half a request, or its SetEvent could be lost
  // and leave a waiter hanging.
  FSeekEvent->ResetEvent();
  is->seek_req = 1;
  SDL_CondSignal(is->continue_read_thread);
  // A seek after the end of the input starts playback again, so the state changes back with it.
  if (FState == TPlayState::psEnd) DoState(TPlayState::psPlay);
  return true;
}

void TQxBasePlayer::stream_toggle_pause(TVideoState* is)
{
  // Inside OnFileOpen the seek and picture waited for come only after the
  // handler, and on the play thread (a queued control) they may need the
  // play thread: the events are set at once, as a time-out would.
  const uint32_t wait = InOpenHandler() || GPlayThreadOf == this ? 0 : 250;
  if (FSeekEvent->WaitFor(wait) != TWaitResult::wrSignaled) FSeekEvent->SetEvent();
  if (is->paused) {
    double last = is->vidclk.last_updated;
    if (std::isnan(get_clock(&is->vidclk))) last = is->extclk.last_updated;
    // Moves the timer on by the time since the clock was last set, so that the pictures are not
    // taken for late after the pause: set at 100 and resumed at 130, the timer advances by 30 s.
    is->frame_timer += NowSeconds() - last;
    if (FCheckReadPause && is->read_pause_return != AVERROR(ENOSYS)) is->vidclk.paused = 0;
    set_clock(&is->vidclk, get_clock(&is->vidclk), is->vidclk.serial);
    is->paused = 0;
  } else {
    if (is->video_stream >= 0 && FPictEvent->WaitFor(wait) != TWaitResult::wrSignaled) FPictEvent->SetEvent();
    is->paused = 1;
  }
  // The external clock is set to its own reading while its old paused flag still applies: on a
  // resume it goes on from the value at which it stood, on a pause it freezes at the present one.
  // Only afterwards do the three flags change.
  set_clock(&is->extclk, get_clock(&is->extclk), is->extclk.serial);
  is->audclk.paused = is->vidclk.paused = is->extclk.paused = is->paused.load();
}

// ---- Closing -----------------------------------------------------------------------------------------------------

void TQxBasePlayer::stream_component_close(TVideoState* is, int stream_index)
{
  AVFormatContext* ic = is->ic;
  // An index of -1, for a stream that is not open, is accepted and ignored, so stream_close can
  // call this for all three types.
  if (!ic || stream_index < 0 || static_cast<unsigned>(stream_index) >= ic->nb_streams) return;
  AVCodecParameters* codecpar = ic->streams[stream_index]->codecpar;
  switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // First the decoder ends, then the device, and only then are the buffers freed that the two
      // have been working with.
      decoder_abort(&is->auddec, &is->sampq);
      if (GPlayThreadOf == this)
        DeferAudioDeviceClose();
      else
        CloseAudioDevice();
      decoder_destroy(&is->auddec);
      swr_free(&is->swr_ctx);
      av_freep(&is->audio_buf1);
      is->audio_buf1_size = 0;
      av_freep(&is->audio_buf2);
      is->audio_buf2_size = 0;
      is->audio_buf = nullptr;
      if (is->soundtouch && soundtouch_destroyInstance) soundtouch_destroyInstance(is->soundtouch);
      is->soundtouch = nullptr;
      if (is->rdft) {
        av_tx_uninit(&is->rdft);
        av_freep(&is->real_data);
        av_freep(&is->rdft_data);
        is->rdft_bits = 0;
      }
      {
        // The audio thread frees its graph when it ends; one built by the
        // opening but never used is freed here.
        std::lock_guard<TCriticalSection> guard(FGraphLock);
        avfilter_graph_free(&is->agraph);
      }
      av_channel_layout_uninit(&is->audio_src.ch_layout);
      av_channel_layout_uninit(&is->audio_filter_src.ch_layout);
      av_channel_layout_uninit(&is->audio_tgt.ch_layout);
      break;
    case AVMEDIA_TYPE_VIDEO:
      decoder_abort(&is->viddec, &is->pictq);
      decoder_destroy(&is->viddec);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      decoder_abort(&is->subdec, &is->subpq);
      decoder_destroy(&is->subdec);
      break;
    default: break;
  }
  ic->streams[stream_index]->discard = AVDISCARD_ALL;
  switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // Cleared after the thread has ended, because its body still reads these fields.
      is->audio_st = nullptr;
      is->audio_stream = -1;
      is->AudioDuration = -1;
      break;
    case AVMEDIA_TYPE_VIDEO:
      is->video_st = nullptr;
      is->video_stream = -1;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      is->subtitle_st = nullptr;
      is->subtitle_stream = -1;
      break;
    default: break;
  }
  is->av_sync_type_ok = 0;
}

void TQxBasePlayer::memory_stream_close(TVideoState* is)
{
  if (!is->memory_handle && !is->memory_avio) return;
  release_memory_io(is);
  if (is->ic) is->ic->pb = nullptr;
}

void TQxBasePlayer::stream_close(TVideoState* is)
{
  // The order follows the flow of the data: the read thread ends first as it feeds the queues,
  // then the decoders and the device, then the container is closed, and the queues go last. It
  // joins the read thread and so cannot run on it; StopForDestroy detaches the thread and clears
  // read_tid for that case.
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
    // The decoder component was given the format context as its file handle, so it has to let go
    // before the context is closed.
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

void TQxBasePlayer::do_exit()
{
  if (TVideoState* is = FVideoState.load()) {
    // FVideoState is cleared only after the close: the audio callback still looks the state up
    // through it while stream_close waits for the threads to end.
    stream_close(is);
    TVideoState* expected = is;
    FVideoState.compare_exchange_strong(expected, nullptr);
    ClearOpening(is);
    FVideoPicture = nullptr;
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

// ---- Switching streams ---------------------------------------------------------------------------------------------

bool TQxBasePlayer::stream_change_channel(TVideoState* is, AVMediaType codec_type, int stream_index)
{
  int current;
  switch (codec_type) {
    case AVMEDIA_TYPE_VIDEO: current = is->video_stream; break;
    case AVMEDIA_TYPE_AUDIO: current = is->audio_stream; break;
    default: current = is->subtitle_stream; break;
  }
  // Only subtitles can be switched off with -1, or switched on when there were none. For audio and
  // video both the present stream and the new one must be real.
  int lowest = codec_type == AVMEDIA_TYPE_SUBTITLE ? -1 : 0;
  if (current < lowest) {
    DoErrLog("the current stream is invalid.");
    return false;
  }
  if (stream_index >= static_cast<int>(is->ic->nb_streams) || stream_index < lowest) {
    DoErrLog("the stream index is invalid.");
    return false;
  }
  if (stream_index == current) return true;
  if (stream_index >= 0) {
    AVCodecParameters* par = is->ic->streams[stream_index]->codecpar;
    if (par->codec_type != codec_type) {
      DoErrLog("the stream type is not matched.");
      return false;
    }
    if (codec_type == AVMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)) {
      DoErrLog("the audio stream is invalid.");
      return false;
    }
    if (codec_type != AVMEDIA_TYPE_VIDEO && codec_type != AVMEDIA_TYPE_AUDIO && codec_type != AVMEDIA_TYPE_SUBTITLE) {
      DoErrLog("the stream type is invalid.");
      return false;
    }
  }
  // The old stream is closed only after the checks, so an index that is refused leaves it playing.
  stream_component_close(is, current);
  if (stream_index >= 0) stream_component_open(is, stream_index);
  return true;
}

// ---- Decoders -------------------------------------------------------------------------------------------------

int decoder_init(QxBasePlay::TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue, SDL_cond* empty_queue_cond)
{
  d->pkt = nullptr;
  d->finished = 0;
  d->packet_pending = 0;
  d->next_pts = AV_NOPTS_VALUE;
  d->start_pts_tb = d->next_pts_tb = AVRational{0, 1};
  d->decoder_tid = nullptr;
  // avctx is taken over only after this: on failure it still belongs to the caller, on success
  // decoder_destroy frees it.
  if (!(d->pkt = av_packet_alloc())) return AVERROR(ENOMEM);
  d->avctx = avctx;
  d->queue = queue;
  d->empty_queue_cond = empty_queue_cond;
  d->start_pts = AV_NOPTS_VALUE;
  // Differs from the serial of the first packet, so NextPacket begins with a flush of the decoder
  // and the start values for the timestamps.
  d->pkt_serial = -1;
  return 0;
}

namespace {

// Receives what the decoder has ready: 1 a frame, 0 its end, -1 aborted,
// AVERROR(EAGAIN) when it needs a packet.
int ReceiveFrame(QxBasePlay::TDecoder* d, AVFrame* frame, TQxBasePlayer* APlayer, int& ret)
{
  do {
    if (d->queue->abort_request) return -1;
    switch (d->avctx->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ret = avcodec_receive_frame(d->avctx, frame);
        if (ret >= 0) {
          // -1 takes the best guess from pts and dts, 0 the dts of the packet, and other values
          // leave the decoder's own pts.
          int reorder = APlayer->DecoderReorderPts();
          if (reorder == -1)
            frame->pts = frame->best_effort_timestamp;
          else if (!reorder)
            frame->pts = frame->pkt_dts;
        }
        break;
      case AVMEDIA_TYPE_AUDIO:
        ret = avcodec_receive_frame(d->avctx, frame);
        if (ret >= 0) {
          // From here on audio timestamps count samples. A frame without one continues from the
          // last: after pts 48000 with 1024 samples the next frame gets 49024.
          AVRational tb{1, frame->sample_rate};
          if (frame->pts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
          else if (d->next_pts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(d->next_pts, d->next_pts_tb, tb);
          if (frame->pts != AV_NOPTS_VALUE) {
            d->next_pts = frame->pts + frame->nb_samples;
            d->next_pts_tb = tb;
          }
        }
        break;
      default: break;
    }
    if (ret == AVERROR_EOF) {
      // Stores the serial and not just a flag, so the next flush undoes the end by itself. The
      // decoder is flushed as well, since after draining it would refuse further packets.
      d->finished = d->pkt_serial;
      avcodec_flush_buffers(d->avctx);
      return 0;
    }
    if (ret >= 0) return 1;
  } while (ret != AVERROR(EAGAIN));
  return AVERROR(EAGAIN);
}

// Takes the next packet of the queue's current serial into d->pkt; -1 when
// the queue is aborted.
int NextPacket(QxBasePlay::TDecoder* d)
{
  for (;;) {
    // An empty queue wakes the read thread, which may be resting because the other queues are
    // full.
    if (d->queue->nb_packets == 0) SDL_CondSignal(d->empty_queue_cond);
    if (d->packet_pending) {
      d->packet_pending = 0;
    } else {
      int old_serial = d->pkt_serial;
      if (packet_queue_get(d->queue, d->pkt, 1, &d->pkt_serial) < 0) return -1;
      // A new serial means that a seek or flush lies between the two packets. What the decoder
      // still holds belongs to the old place, and the timestamps start over.
      if (old_serial != d->pkt_serial) {
        avcodec_flush_buffers(d->avctx);
        d->finished = 0;
        d->next_pts = d->start_pts;
        d->next_pts_tb = d->start_pts_tb;
        // Only the video decoder's start on new packets counts as the
        // seek's flush (the display waits for its first picture).
        if (GStateThreadOf && d == &GStateThreadOf->viddec) GStateThreadOf->seek_flushed = 1;
      }
    }
    // A packet taken before a flush, also one kept pending, is dropped here without being decoded.
    if (d->queue->serial == d->pkt_serial) return 0;
    av_packet_unref(d->pkt);
  }
}

} // namespace

int decoder_decode_frame(QxBasePlay::TDecoder* d, AVFrame* frame, AVSubtitle* sub, TQxBasePlayer* APlayer)
{
  // Returns 1 with a frame, 0 at the end of the stream and -1 on an abort. The decoder is emptied
  // first and gets a packet only when it asks for one. It is read only while its serial is the
  // queue's, so after a flush nothing decoded earlier is handed out.
  int ret = AVERROR(EAGAIN);
  for (;;) {
    if (d->queue->serial == d->pkt_serial) {
      int got = ReceiveFrame(d, frame, APlayer, ret);
      if (got != AVERROR(EAGAIN)) return got;
    }
    if (NextPacket(d) < 0) return -1;
    if (d->avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      int got_frame = 0;
      ret = avcodec_decode_subtitle2(d->avctx, sub, &got_frame, d->pkt);
      if (ret < 0) {
        ret = AVERROR(EAGAIN);
      } else {
        // For subtitles ret carries the result into the next round: 0 makes ReceiveFrame return 1,
        // AVERROR_EOF the end. After an empty packet the decoder may have more to give, so the
        // same packet is kept pending and sent again.
        if (got_frame && !d->pkt->data) d->packet_pending = 1;
        ret = got_frame ? 0 : (d->pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
      }
      av_packet_unref(d->pkt);
    } else if (avcodec_send_packet(d->avctx, d->pkt) == AVERROR(EAGAIN)) {
      av_log(d->avctx, AV_LOG_ERROR, "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
      d->packet_pending = 1;
    } else {
      av_packet_unref(d->pkt);
    }
  }
}

void decoder_destroy(QxBasePlay::TDecoder* d)
{
  av_packet_free(&d->pkt);
  avcodec_free_context(&d->avctx);
}

void decoder_abort(QxBasePlay::TDecoder* d, TFrameQueue* fq)
{
  // Without a queue the decoder was not set up. Otherwise the abort wakes its thread from an empty
  // packet queue and the signal from a full frame queue. The flush after its end raises the
  // serial, so that frames left behind count as stale.
  if (!d->queue) return;
  packet_queue_abort(d->queue);
  frame_queue_signal(fq);
  if (d->decoder_tid) {
    // A thread whose player was freed on it cannot be waited for: it may
    // be waiting for this very close.
    for (int s; (s = d->thread_state.load()) == QxBasePlay::TDecoder::tsRunning;) d->thread_state.wait(s);
    if (d->thread_state.load() == QxBasePlay::TDecoder::tsLeft)
      SDL_DetachThread(d->decoder_tid);
    else
      SDL_WaitThread(d->decoder_tid, nullptr);
  }
  d->decoder_tid = nullptr;
  packet_queue_flush(d->queue);
}

int TQxBasePlayer::decoder_start(QxBasePlay::TDecoder* d, int (*fn)(void*), const char* thread_name, void* arg)
{
  // Both lines come before the thread exists: it would find the queue aborted and end at once, and
  // its own tsEnded could be overwritten by a late tsRunning.
  packet_queue_start(d->queue);
  d->thread_state = QxBasePlay::TDecoder::tsRunning;
  d->decoder_tid = SDL_CreateThread(fn, thread_name, arg);
  if (!d->decoder_tid) {
    LogLine(this, llError, Format("SDL_CreateThread(): %s", {SDLError()}));
    return AVERROR(ENOMEM);
  }
  return 0;
}

// ---- Opening a stream ----------------------------------------------------------------------------------------------

const AVCodec* TQxBasePlayer::FindStreamDecoder(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  const AVCodec* codec = avcodec_find_decoder(avctx->codec_id);
  const char* forced = nullptr;
  switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      is->last_audio_stream = stream_index;
      forced = Faudio_codec_name;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      is->last_subtitle_stream = stream_index;
      forced = Fsubtitle_codec_name;
      break;
    case AVMEDIA_TYPE_VIDEO:
      is->last_video_stream = stream_index;
      forced = Fvideo_codec_name;
      break;
    default: break;
  }
  // A name given by an option replaces the default decoder even when it is unknown, so a wrong
  // name fails the stream and does not quietly fall back.
  if (forced) codec = avcodec_find_decoder_by_name(forced);
  if (!codec) {
    if (forced)
      DoErrLog(Format("No codec could be found with name '%s'", {forced}), false);
    else
      DoErrLog(Format("No decoder could be found for codec %s", {avcodec_get_name(avctx->codec_id)}), false);
  }
  return codec;
}

int TQxBasePlayer::OpenCodec(TVideoState* is, AVStream* st, AVCodecContext* avctx, const AVCodec* codec)
{
  avctx->codec_id = codec->id;
  int stream_lowres = Flowres;
  if (stream_lowres > codec->max_lowres) {
    LogLine(this, llWarning,
            Format("The maximum value for lowres supported by the decoder is %d", {static_cast<int>(codec->max_lowres)}));
    stream_lowres = codec->max_lowres;
  }
  avctx->lowres = stream_lowres;
  if (Ffast) avctx->flags2 |= AV_CODEC_FLAG2_FAST;
  AVDictionary* opts = nullptr;
  // Frees the dictionary on each way out. avcodec_open2 replaces its content by the entries it did
  // not use, which check_avoptions examines further down.
  struct TFreeOpts {
    AVDictionary*& D;
    ~TFreeOpts() { av_dict_free(&D); }
  } free_opts{opts};
  int ret = filter_codec_opts(FOptions.def_opts.codec_opts, avctx->codec_id, is->ic, st, codec, opts, nullptr);
  if (ret < 0) {
    LogLine(this, llError, print_error(ret));
    return ret;
  }
  if (!av_dict_get(opts, "threads", nullptr, 0)) av_dict_set(&opts, "threads", "auto", 0);
  if (stream_lowres) av_dict_set_int(&opts, "lowres", stream_lowres, 0);
  // The 5.1 decoders know no "+copy_opaque"; the byte position comes with
  // the frame (pkt_pos) instead.
  if ((ret = avcodec_open2(avctx, codec, &opts)) < 0) {
    DoErrLog("avcodec_open2() failed.");
    return ret;
  }
  if ((ret = check_avoptions(opts)) < 0) {
    DoErrLog(print_error(ret));
    return ret;
  }
  return 0;
}

int TQxBasePlayer::stream_component_open(TVideoState* is, int stream_index)
{
  AVFormatContext* ic = is->ic;
  // After the codec is open, the method for the media type owns avctx, also when it fails. The
  // demuxer gives out packets of the stream only once its discard setting is lifted, which is
  // undone if the last step fails.
  if (stream_index < 0 || static_cast<unsigned>(stream_index) >= ic->nb_streams) return -1;
  AVStream* st = ic->streams[stream_index];
  AVCodecContext* avctx = avcodec_alloc_context3(nullptr);
  if (!avctx) return AVERROR(ENOMEM);
  int ret = avcodec_parameters_to_context(avctx, st->codecpar);
  if (ret >= 0) {
    avctx->pkt_timebase = st->time_base;
    if (avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      const AVCodecDescriptor* desc = avcodec_descriptor_get(avctx->codec_id);
      if (!desc || !(desc->props & AV_CODEC_PROP_BITMAP_SUB))
        LogLine(this, llError, "Only bitmap based subtitles supported.");
    }
    const AVCodec* codec = FindStreamDecoder(is, stream_index, avctx);
    ret = codec ? OpenCodec(is, st, avctx, codec) : AVERROR(EINVAL);
  }
  if (ret < 0) {
    avcodec_free_context(&avctx);
    return ret;
  }
  is->eof = 0;
  st->discard = AVDISCARD_DEFAULT;
  switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: ret = OpenAudioComponent(is, stream_index, avctx); break;
    case AVMEDIA_TYPE_VIDEO: ret = OpenVideoComponent(is, stream_index, avctx); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = OpenSubtitleComponent(is, stream_index, avctx); break;
    default: avcodec_free_context(&avctx); break;
  }
  if (ret < 0) st->discard = AVDISCARD_ALL;
  is->av_sync_type_ok = 0;
  return ret;
}

int TQxBasePlayer::OpenAudioComponent(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  AVStream* st = is->ic->streams[stream_index];
  AVChannelLayout ch_layout{};
  struct TFree {
    AVChannelLayout& L;
    ~TFree() { av_channel_layout_uninit(&L); }
  } free_layout{ch_layout};
  int ret;
  int sample_rate;
  {
    // The graph is built for the decoder's format first, because its output decides which rate and
    // layout the device is asked for. The lock keeps filter commands away meanwhile.
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    is->audio_filter_src.freq = avctx->sample_rate;
    ret = CopyKnownLayout(is->audio_filter_src.ch_layout, avctx->ch_layout);
    is->audio_filter_src.fmt = avctx->sample_fmt;
    if (ret >= 0) ret = configure_audio_filters(is, AudioFilters(), false);
    if (ret >= 0) {
      sample_rate = av_buffersink_get_sample_rate(is->out_audio_filter);
      ret = av_buffersink_get_ch_layout(is->out_audio_filter, &ch_layout);
    }
  }
  if (ret >= 0) {
    TSDLLoader* loader = SDLLoader();
    loader->Lock();
    ret = audio_open(is, &ch_layout, sample_rate, &is->audio_tgt);
    loader->Unlock();
  }
  if (ret < 0) {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    avfilter_graph_free(&is->agraph);
    avcodec_free_context(&avctx);
    return ret;
  }
  is->audio_hw_buf_size = ret;
  av_channel_layout_uninit(&is->audio_src.ch_layout);
  // The resampler's source starts out equal to the device's format, so no converter is made as
  // long as the frames already match it.
  is->audio_src.freq = is->audio_tgt.freq;
  is->audio_src.fmt = is->audio_tgt.fmt;
  is->audio_src.frame_size = is->audio_tgt.frame_size;
  is->audio_src.bytes_per_sec = is->audio_tgt.bytes_per_sec;
  av_channel_layout_copy(&is->audio_src.ch_layout, &is->audio_tgt.ch_layout);
  is->audio_buf_size = 0;
  is->audio_buf_index = 0;
  is->audio_diff_avg_coef = std::exp(std::log10(0.01) / AUDIO_DIFF_AVG_NB);
  is->audio_diff_avg_count = 0;
  // The sound leaves in whole device buffers, so differences below one buffer are not corrected.
  // 8192 bytes at 192000 bytes per second make the threshold about 0.043 s.
  is->audio_diff_threshold = static_cast<double>(is->audio_hw_buf_size) / is->audio_tgt.bytes_per_sec;
  is->AudioDuration = st->duration != AV_NOPTS_VALUE ? av_rescale_q(st->duration, st->time_base, AVRational{1, AV_TIME_BASE}) : -1;
  if ((ret = decoder_init(&is->auddec, avctx, &is->audioq, is->continue_read_thread)) < 0) {
    avcodec_free_context(&avctx);
    CloseAudioDevice();
    return ret;
  }
  if (is->ic->iformat->flags & AVFMT_NOTIMESTAMPS) {
    // For formats without timestamps the count begins at the stream's start time instead of at an
    // unknown value.
    is->auddec.start_pts = st->start_time;
    is->auddec.start_pts_tb = st->time_base;
  }
  is->audio_st = st;
  is->audio_stream = stream_index;
  if ((ret = decoder_start(&is->auddec,
                           &TPlayerEntries::decoder_thread<&TQxBasePlayer::do_audio_thread, &TVideoState::auddec>,
                           "audio_decoder", is)) < 0) {
    decoder_destroy(&is->auddec);
    CloseAudioDevice();
    is->audio_st = nullptr;
    is->audio_stream = -1;
    return ret;
  }
  // Until the play thread runs and has shown the first picture, the audio waits:
  // else it plays ahead of pictures that cannot be shown yet.
  if (is->playback_started) SDL_PauseAudioDevice(FAudioDeviceID, 0);
  return 0;
}

namespace {

// How long the start waits for a stream's first frames while its decoder
// has no packet to decode, how many packets the decoder may take without
// giving one, and how long it waits at most in all (microseconds).
constexpr int64_t CFirstFramesIdle = 1000000;
constexpr int64_t CFirstFramesPackets = 50;
constexpr int64_t CFirstFramesLimit = 10000000;

// Waits on the frame queue until AReady holds (under its mutex) or the
// stream gives none: it ended or was aborted, its packets stopped coming,
// or its decoder takes them without giving frames (a damaged stream). A
// decoder with packets to decode only waits for its share of a busy
// machine, so that does not end the wait before the limit. A control
// waiting for the data lock (a stop) ends it too.
template <typename TDecoderOf, typename TReady>
void WaitForFirstFrames(TVideoState* is, TFrameQueue* q, const TDecoderOf& d, int64_t start,
                        const std::atomic<int>& AControlsWaiting, TReady AReady)
{
  TPacketQueue* pq = q->pktq;
  const int64_t taken = pq->taken;
  // The time at which the packet queue was first seen empty, or -1 while it holds packets.
  int64_t empty_since = -1;
  SDL_LockMutex(q->mutex);
  while (!AReady(q) && !is->abort_request && !pq->abort_request && d.finished != pq->serial &&
         !GAppTerminated.load() && AControlsWaiting.load() == 0) {
    const int64_t now = av_gettime_relative();
    if (pq->nb_packets > 0)
      empty_since = -1;
    else if (empty_since < 0)
      empty_since = now;
    if ((empty_since >= 0 && now - empty_since > CFirstFramesIdle) || pq->taken - taken > CFirstFramesPackets ||
        now - start > CFirstFramesLimit)
      break;
    // Limited to 10 ms because some of the conditions tested above, such as a waiting control,
    // change without a signal on this queue.
    SDL_CondWaitTimeout(q->cond, q->mutex, 10);
  }
  SDL_UnlockMutex(q->mutex);
}

// Seconds of audio in the sample queue, under its mutex.
double QueuedSeconds(TFrameQueue* q)
{
  double seconds = 0.0;
  // Counts only the frames still to be played. Two frames of 1024 samples at 48000 Hz give about
  // 0.043 s.
  const int n = q->size - q->rindex_shown;
  for (int i = 0; i < n; ++i) {
    const AVFrame* frame = q->queue[(q->rindex + q->rindex_shown + i) % q->max_size].frame;
    if (frame && frame->sample_rate > 0) seconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
  }
  return seconds;
}

} // namespace

void TQxBasePlayer::WaitForFirstPicture(TVideoState* is, int64_t start)
{
  WaitForFirstFrames(is, &is->pictq, is->viddec, start, FControlsWaiting,
                     [](TFrameQueue* q) { return q->size > 0; });
}

void TQxBasePlayer::WaitForFirstSamples(TVideoState* is, int64_t start)
{
  // Two device buffers: the first callback and the one after it find their
  // samples even while the decoders get little of the machine.
  const double speed = get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK ? is->extclk.speed.load() : 1.0;
  const double wanted =
      2.0 * is->audio_hw_buf_size / std::max(1, is->audio_tgt.bytes_per_sec) * std::max(1.0, speed);
  // A full queue ends the wait as well, since nothing more can be added until the callback takes a
  // frame.
  WaitForFirstFrames(is, &is->sampq, is->auddec, start, FControlsWaiting,
                     [wanted](TFrameQueue* q) { return q->size >= q->max_size || QueuedSeconds(q) >= wanted; });
}

void TQxBasePlayer::BeginPlayback()
{
  // Runs once, before the event loop. The state is read again after each step, because a step may
  // run a handler that closes the input.
  if (LockDataForPlay() != TWaitResult::wrSignaled) return;
  if (TVideoState* is = FVideoState.load()) {
    prepare_display(is);
    const int64_t start = av_gettime_relative();
    if ((is = FVideoState.load()) && is->video_st) WaitForFirstPicture(is, start);
    // The device starts with its samples ready: else, on a busy machine,
    // it plays silence while the decoders catch up, and the first sound
    // comes well after the first picture.
    if ((is = FVideoState.load()) && is->audio_st && FAudioDeviceID) WaitForFirstSamples(is, start);
    // The first picture goes on screen before the first audio is heard,
    // whatever the load on the machine: the refresh loop would show it
    // only after its first sleep.
    if ((is = FVideoState.load()) && is->video_st && RefreshDue(is)) {
      double remaining_time = REFRESH_RATE;
      video_refresh(is, remaining_time);
      // The data lock has gone with the player, so it must not be released here.
      if (FreedOnThisThread(this)) return;
    }
    // A display that could not take the picture yet (its window busy) shows
    // it on a later refresh: the audio waits for that.
    if ((is = FVideoState.load())) {
      is->audio_start_due = av_gettime_relative() + CFirstFramesIdle;
      StartAudioOnceShown(is);
    }
  }
  UnlockData();
}

void TQxBasePlayer::StartAudioOnceShown(TVideoState* is)
{
  // The sound starts when a picture is on show, when none is to be expected, or at the latest when
  // audio_start_due has passed. Until then the refresh loop calls this again; setting
  // audio_start_due to 0 ends those calls.
  const bool picture_to_show = is->video_st && !Fdisplay_disable && is->show_mode == SHOW_MODE_VIDEO &&
                               !is->pictq.current.load() && is->pictq.size > 0;
  if (picture_to_show && av_gettime_relative() < is->audio_start_due) return;
  is->audio_start_due = 0;
  is->playback_started = 1;
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  if (FAudioDeviceID) SDL_PauseAudioDevice(FAudioDeviceID, 0);
  loader->Unlock();
}

void TQxBasePlayer::DeferAudioDeviceClose()
{
  // Once paused, SDL calls the callback no more (a running call ends
  // first), so the state may go; SDL's close drains the device for two
  // buffers, which the play thread waits out after the stop has returned.
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  // Taken over by a callback that freed the player: closed by that.
  if (FAudioDeviceID && !CloseAudioGate(*FAudioGate)) FAudioDeviceID = 0;
  if (FAudioDeviceID) {
    SDL_PauseAudioDevice(FAudioDeviceID, 1);
    GPendingAudioCloses += 1;
  }
  // There is room for one deferred device. An older one still waiting is closed here and counted
  // off, so the counter matches the devices that are really open.
  if (SDL_AudioDeviceID old = FPendingAudioClose.exchange(FAudioDeviceID)) {
    SDL_CloseAudioDevice(old);
    AudioCloseDone();
  }
  FAudioDeviceID = 0;
  loader->Unlock();
}

void TQxBasePlayer::CloseAudioDevice()
{
  TSDLLoader* loader = SDLLoader();
  loader->Lock();
  // False from the gate means that a callback has taken the device over and will see to its close.
  // The player then only forgets the number.
  if (FAudioDeviceID && CloseAudioGate(*FAudioGate)) SDL_CloseAudioDevice(FAudioDeviceID);
  FAudioDeviceID = 0;
  loader->Unlock();
}

int TQxBasePlayer::OpenVideoComponent(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  int ret = decoder_init(&is->viddec, avctx, &is->videoq, is->continue_read_thread);
  if (ret < 0) {
    avcodec_free_context(&avctx);
    return ret;
  }
  // Set before the thread starts, as do_video_thread reads the stream right at its beginning. If
  // the start fails both fields are cleared again.
  is->video_st = is->ic->streams[stream_index];
  is->video_stream = stream_index;
  is->viddec_width = avctx->width;
  is->viddec_height = avctx->height;
  if ((ret = decoder_start(&is->viddec,
                           &TPlayerEntries::decoder_thread<&TQxBasePlayer::do_video_thread, &TVideoState::viddec>,
                           "video_decoder", is)) < 0) {
    decoder_destroy(&is->viddec);
    is->video_st = nullptr;
    is->video_stream = -1;
    return ret;
  }
  // Asks the read thread to queue the stream's picture if it is an attached one; for an ordinary
  // video stream the request has no effect.
  is->queue_attachments_req = 1;
  return 0;
}

int TQxBasePlayer::OpenSubtitleComponent(TVideoState* is, int stream_index, AVCodecContext* avctx)
{
  int ret = decoder_init(&is->subdec, avctx, &is->subtitleq, is->continue_read_thread);
  if (ret < 0) {
    avcodec_free_context(&avctx);
    return ret;
  }
  is->subtitle_st = is->ic->streams[stream_index];
  is->subtitle_stream = stream_index;
  if ((ret = decoder_start(&is->subdec,
                           &TPlayerEntries::decoder_thread<&TQxBasePlayer::subtitle_thread_body, &TVideoState::subdec>,
                           "subtitle_decoder", is)) < 0) {
    decoder_destroy(&is->subdec);
    is->subtitle_st = nullptr;
    is->subtitle_stream = -1;
    return ret;
  }
  return 0;
}

void TQxBasePlayer::subtitle_thread_body(TVideoState* is) { do_subtitle_thread(is); }

// ---- Filters --------------------------------------------------------------------------------------------------

namespace {

// "key=value:key=value" of a dictionary.
std::string DictionaryText(const AVDictionary* d, bool ASwsFlagsAsFlags)
{
  // Gives the form that filters parse: sws_flags bicubic and dither none become
  // flags=bicubic:dither=none. The scale filter knows the first option as flags, hence the
  // renaming. An empty dictionary gives an empty text.
  std::string text;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(d, e));) {
    const char* key = ASwsFlagsAsFlags && !std::strcmp(e->key, "sws_flags") ? "flags" : e->key;
    text += std::string(key) + "=" + e->value + ":";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

int player_configure_filtergraph(AVFilterGraph* graph, const std::string& filtergraph, AVFilterContext* source_ctx,
                                 AVFilterContext* sink_ctx)
{
  unsigned nb_filters = graph->nb_filters;
  int ret;
  AVFilterInOut *outputs = nullptr, *inputs = nullptr;
  if (!filtergraph.empty()) {
    outputs = avfilter_inout_alloc();
    inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
      ret = AVERROR(ENOMEM);
    } else {
      // Seen from the user's text the names are right: "in" is the open output of the source, on
      // which the text begins, and "out" the open input of the sink, at which it ends. Without a
      // text the two are linked directly.
      outputs->name = av_strdup("in");
      outputs->filter_ctx = source_ctx;
      outputs->pad_idx = 0;
      outputs->next = nullptr;
      inputs->name = av_strdup("out");
      inputs->filter_ctx = sink_ctx;
      inputs->pad_idx = 0;
      inputs->next = nullptr;
      ret = avfilter_graph_parse_ptr(graph, filtergraph.c_str(), &inputs, &outputs, nullptr);
    }
  } else {
    ret = avfilter_link(source_ctx, 0, sink_ctx, 0);
  }
  if (ret >= 0) {
    // The filters this call added run first, in the order they were added.
    for (unsigned i = 0; i < graph->nb_filters - nb_filters; ++i)
      std::swap(graph->filters[i], graph->filters[i + nb_filters]);
    ret = avfilter_graph_config(graph, nullptr);
  }
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  return ret;
}

// Links a new filter in front of last_filter.
int player_insert_filter(AVFilterGraph* graph, AVFilterContext*& last_filter, const char* name, const char* arg)
{
  AVFilterContext* filt_ctx = nullptr;
  // The chain grows from the sink towards the source: inserting hflip and then vflip makes the
  // frames pass vflip, hflip and the sink. last_filter names the newest filter, and the user's own
  // chain is linked in front of that.
  std::string instance = std::string("ffplay_") + name;
  int ret = avfilter_graph_create_filter(&filt_ctx, avfilter_get_by_name(name), instance.c_str(), arg, nullptr, graph);
  if (ret < 0) return ret;
  if ((ret = avfilter_link(filt_ctx, 0, last_filter, 0)) < 0) return ret;
  last_filter = filt_ctx;
  return 0;
}

bool cmp_audio_fmts(AVSampleFormat fmt1, int channel_count1, AVSampleFormat fmt2, int channel_count2)
{
  // True when the formats differ. With a single channel, packed and planar samples lie in memory
  // the same way, so s16 and s16p count as equal for mono.
  if (channel_count1 == 1 && channel_count2 == 1)
    return av_get_packed_sample_fmt(fmt1) != av_get_packed_sample_fmt(fmt2);
  return channel_count1 != channel_count2 || fmt1 != fmt2;
}

std::string LayoutText(const AVChannelLayout& ALayout)
{
  char buf[1024] = {0};
  av_channel_layout_describe(&ALayout, buf, sizeof buf);
  return buf;
}

const char* PixFmtName(int AFormat)
{
  const char* name = AFormat >= 0 ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(AFormat)) : nullptr;
  return name ? name : "none";
}

} // namespace

int count_target_formats(const AVPixelFormat* AFormats)
{
  int n = 0;
  while (n < TARGET_FORMAT_COUNT && AFormats[n] != AV_PIX_FMT_NONE) ++n;
  return n;
}

int TQxBasePlayer::InsertRotationFilters(AVFilterGraph* graph, TVideoState* is, AVFrame* frame,
                                         AVFilterContext*& last_filter)
{
  // A matrix on the frame goes before the stream's own. Angles within a degree of a quarter turn
  // use the exact transpose and flip filters, others the rotate filter. Near zero only a vertical
  // mirroring is left to undo.
  const int32_t* displaymatrix = nullptr;
  if (AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX))
    displaymatrix = reinterpret_cast<const int32_t*>(sd->data);
  if (!displaymatrix)
    displaymatrix = reinterpret_cast<const int32_t*>(av_stream_get_side_data(is->video_st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  double theta = displaymatrix ? get_rotation(displaymatrix) : 0.0;
  int ret = 0;
  // The matrix is not null in the branches that read it without a test, as theta is 0 without one.
  // The signs of its entries tell a plain turn from one that is mirrored as well.
  if (std::fabs(theta - 90) < 1.0) {
    ret = player_insert_filter(graph, last_filter, "transpose", displaymatrix[3] > 0 ? "cclock_flip" : "clock");
  } else if (std::fabs(theta - 180) < 1.0) {
    if (displaymatrix[0] < 0) ret = player_insert_filter(graph, last_filter, "hflip", nullptr);
    if (ret >= 0 && displaymatrix[4] < 0) ret = player_insert_filter(graph, last_filter, "vflip", nullptr);
  } else if (std::fabs(theta - 270) < 1.0) {
    ret = player_insert_filter(graph, last_filter, "transpose", displaymatrix[3] < 0 ? "clock_flip" : "cclock");
  } else if (std::fabs(theta) > 1.0) {
    char rotate_buf[64];
    std::snprintf(rotate_buf, sizeof rotate_buf, "%f*PI/180", theta);
    ret = player_insert_filter(graph, last_filter, "rotate", rotate_buf);
  } else if (displaymatrix && displaymatrix[4] < 0) {
    ret = player_insert_filter(graph, last_filter, "vflip", nullptr);
  }
  return ret;
}

int TQxBasePlayer::InsertColorSpaceFilters(AVFilterGraph* graph, AVFrame* frame, AVFilterContext*& last_filter)
{
  // The colour spaces the display converts right; this libavfilter's sink
  // cannot be restricted to them, so the last filters convert (inserted in
  // reverse: the scaler runs first, then the frames are labelled).
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB)) return 0;
  switch (frame->colorspace) {
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return 0;
    default: break;
  }
  int ret = player_insert_filter(graph, last_filter, "setparams", "colorspace=bt709");
  if (ret >= 0) ret = player_insert_filter(graph, last_filter, "scale", "in_color_matrix=auto:out_color_matrix=bt709");
  return ret;
}

int TQxBasePlayer::configure_video_filters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters,
                                           AVFrame* frame)
{
  // Builds the chain from the data of the frame at hand. The frames pass the user's filters, the
  // vertical flip, the crop, the rotation and the colour conversion before the sink; the code
  // inserts them the other way round, since each one goes in front of the last.
  std::string sws_opts = DictionaryText(FOptions.def_opts.sws_dict, true);
  graph->scale_sws_opts = av_strdup(sws_opts.c_str());
  AVCodecParameters* codecpar = is->video_st->codecpar;
  AVRational fr = av_guess_frame_rate(is->ic, is->video_st, nullptr);
  char buffersrc_args[256];
  // An unknown aspect ratio has the denominator 0, which is raised to 1 so that the text stays a
  // valid fraction.
  std::snprintf(buffersrc_args, sizeof buffersrc_args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                frame->width, frame->height, frame->format, is->video_st->time_base.num, is->video_st->time_base.den,
                codecpar->sample_aspect_ratio.num, std::max(codecpar->sample_aspect_ratio.den, 1));
  if (fr.num && fr.den)
    std::snprintf(buffersrc_args + std::strlen(buffersrc_args), sizeof buffersrc_args - std::strlen(buffersrc_args),
                  ":frame_rate=%d/%d", fr.num, fr.den);
  AVFilterContext *filt_src = nullptr, *filt_out = nullptr;
  int ret = avfilter_graph_create_filter(&filt_src, avfilter_get_by_name("buffer"), "ffplay_buffer", buffersrc_args,
                                         nullptr, graph);
  if (ret < 0) return ret;
  AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  // Frames in hardware memory need their frames context, which the text arguments cannot carry.
  // The filter takes a reference of its own, so freeing par does not harm it.
  par->hw_frames_ctx = frame->hw_frames_ctx;
  ret = av_buffersrc_parameters_set(filt_src, par);
  av_freep(&par);
  if (ret < 0) return ret;
  ret = avfilter_graph_create_filter(&filt_out, avfilter_get_by_name("buffersink"), "ffplay_buffersink", nullptr,
                                     nullptr, graph);
  if (ret < 0) return ret;
  AVPixelFormat pix_fmts[TARGET_FORMAT_COUNT + 1];
  int n = count_target_formats(FFrameTgtFmts);
  std::copy(FFrameTgtFmts, FFrameTgtFmts + n, pix_fmts);
  pix_fmts[n] = AV_PIX_FMT_NONE;
  // Limits the sink to the formats the display accepts. If the last filter gives another one, the
  // graph puts in a conversion by itself when it is configured.
  if ((ret = av_opt_set_int_list(filt_out, "pix_fmts", pix_fmts, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN)) < 0)
    return ret;
  AVFilterContext* last_filter = filt_out;
  if (FConvertColorSpace && (ret = InsertColorSpaceFilters(graph, frame, last_filter)) < 0) return ret;
  if (Fautorotate && (ret = InsertRotationFilters(graph, is, frame, last_filter)) < 0) return ret;
  const char* render_driver = SDL_GetHint ? SDL_GetHint(SDL_HINT_RENDER_DRIVER) : nullptr;
  if (frame->width % 16 == 0 && render_driver && !std::strcmp(render_driver, "software") &&
      (ret = player_insert_filter(graph, last_filter, "crop", "w=in_w-2:h=in_h:x=1:y=0")) < 0)
    return ret;
  if (FVerticalFlip && (ret = player_insert_filter(graph, last_filter, "vflip", nullptr)) < 0) return ret;
  if (!vfilters.empty()) LogLine(this, llInfo, Format("Parse video filters: %s", {vfilters}));
  if ((ret = player_configure_filtergraph(graph, vfilters, filt_src, last_filter)) < 0) return ret;
  is->in_video_filter = filt_src;
  is->out_video_filter = filt_out;
  return 0;
}

int TQxBasePlayer::configure_audio_filters(TVideoState* is, const std::string& afilters, bool force_output_format)
{
  // The caller holds FGraphLock. The old graph goes first, so agraph ends up either as a working
  // graph or as null, and the two filter pointers are of use only together with it.
  avfilter_graph_free(&is->agraph);
  if (!(is->agraph = avfilter_graph_alloc())) return AVERROR(ENOMEM);
  is->agraph->nb_threads = Ffilter_nbthreads;
  std::string swr_opts = DictionaryText(FOptions.def_opts.swr_opts, false);
  av_opt_set(is->agraph, "aresample_swr_opts", swr_opts.c_str(), 0);
  char asrc_args[256];
  // The time base is one sample, which is the unit ReceiveFrame gives audio timestamps in.
  std::snprintf(asrc_args, sizeof asrc_args, "sample_rate=%d:sample_fmt=%s:time_base=%d/%d:channel_layout=%s",
                is->audio_filter_src.freq, av_get_sample_fmt_name(is->audio_filter_src.fmt), 1,
                is->audio_filter_src.freq, LayoutText(is->audio_filter_src.ch_layout).c_str());
  AVFilterContext *filt_asrc = nullptr, *filt_asink = nullptr;
  int ret = avfilter_graph_create_filter(&filt_asrc, avfilter_get_by_name("abuffer"), "ffplay_abuffer", asrc_args,
                                         nullptr, is->agraph);
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&filt_asink, avfilter_get_by_name("abuffersink"), "ffplay_abuffersink", nullptr,
                                       nullptr, is->agraph);
  static const AVSampleFormat sample_fmts[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  if (ret >= 0)
    ret = av_opt_set_int_list(filt_asink, "sample_fmts", sample_fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
  // Once the device is open, the sink is bound to its rate and layout, so the graph does the
  // conversion and the frames arrive in the device's format.
  if (ret >= 0 && force_output_format) {
    int sample_rates[2] = {is->audio_tgt.freq, -1};
    ret = av_opt_set_int(filt_asink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0)
      ret = av_opt_set(filt_asink, "ch_layouts", LayoutText(is->audio_tgt.ch_layout).c_str(), AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0) ret = av_opt_set_int_list(filt_asink, "sample_rates", sample_rates, -1, AV_OPT_SEARCH_CHILDREN);
  }
  if (ret >= 0 && !afilters.empty()) LogLine(this, llInfo, Format("Parse auidio filters: %s", {afilters}));
  if (ret >= 0) ret = player_configure_filtergraph(is->agraph, afilters, filt_asrc, filt_asink);
  if (ret >= 0) {
    is->in_audio_filter = filt_asrc;
    is->out_audio_filter = filt_asink;
  } else {
    avfilter_graph_free(&is->agraph);
  }
  return ret;
}

// ---- Decoder threads --------------------------------------------------------------------------------------------

bool TQxBasePlayer::AudioFilterChanged(TVideoState* is, AVFrame* frame, int last_serial,
                                       const std::string& last_afilters, const std::string& afilters)
{
  // Compares the frame with what the graph was built for. A new filter text or, if
  // FResetFilterAfterSeeking is set, a new serial counts as a change too: a filter could otherwise
  // carry sound from before a seek into the new place.
  return cmp_audio_fmts(is->audio_filter_src.fmt, is->audio_filter_src.ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(frame->format), frame->ch_layout.nb_channels) ||
         av_channel_layout_compare(&is->audio_filter_src.ch_layout, &frame->ch_layout) ||
         is->audio_filter_src.freq != frame->sample_rate || afilters != last_afilters ||
         (is->auddec.pkt_serial != last_serial && FResetFilterAfterSeeking);
}

int TQxBasePlayer::ReconfigureAudio(TVideoState* is, AVFrame* frame, int& last_serial, const std::string& afilters)
{
  bool format_changed =
      cmp_audio_fmts(is->audio_filter_src.fmt, is->audio_filter_src.ch_layout.nb_channels,
                     static_cast<AVSampleFormat>(frame->format), frame->ch_layout.nb_channels) ||
      av_channel_layout_compare(&is->audio_filter_src.ch_layout, &frame->ch_layout) ||
      is->audio_filter_src.freq != frame->sample_rate;
  if (format_changed)
    LogLine(this, llInfo,
            Format("Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s "
                   "layout:%s serial:%d",
                   {is->audio_filter_src.freq, is->audio_filter_src.ch_layout.nb_channels,
                    av_get_sample_fmt_name(is->audio_filter_src.fmt), LayoutText(is->audio_filter_src.ch_layout),
                    last_serial, frame->sample_rate, frame->ch_layout.nb_channels,
                    av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)), LayoutText(frame->ch_layout),
                    is->auddec.pkt_serial}));
  // The description is brought in line with the frame first, because configure_audio_filters
  // builds the source from it.
  is->audio_filter_src.fmt = static_cast<AVSampleFormat>(frame->format);
  int ret = av_channel_layout_copy(&is->audio_filter_src.ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;
  is->audio_filter_src.freq = frame->sample_rate;
  last_serial = is->auddec.pkt_serial;
  std::lock_guard<TCriticalSection> guard(FGraphLock);
  return configure_audio_filters(is, afilters, true);
}

void TQxBasePlayer::do_audio_thread(TVideoState* is)
{
  // Decodes, filters and queues the sound until an abort or an error. One frame in may give none
  // or several out, so the sink is read until it has nothing more. The graph lock is held for
  // single calls and not while waiting for a free slot, so that filter commands get their turn.
  AVFrame* frame = av_frame_alloc();
  if (!frame) return;
  int last_serial = -1;
  std::string last_afilters = AudioFilters();
  int ret = 0;
  do {
    int got = decoder_decode_frame(&is->auddec, frame, nullptr, this);
    if (got < 0) break;
    if (!got) continue;
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      int channels = frame->ch_layout.nb_channels;
      av_channel_layout_uninit(&frame->ch_layout);
      av_channel_layout_default(&frame->ch_layout, channels);
    }
    std::string afilters = AudioFilters();
    if (AudioFilterChanged(is, frame, last_serial, last_afilters, afilters)) {
      if ((ret = ReconfigureAudio(is, frame, last_serial, afilters)) < 0) break;
      last_afilters = afilters;
    }
    {
      std::lock_guard<TCriticalSection> guard(FGraphLock);
      ret = av_buffersrc_add_frame(is->in_audio_filter, frame);
    }
    if (ret < 0) break;
    bool queue_gone = false;
    while (!GAppTerminated.load()) {
      {
        std::lock_guard<TCriticalSection> guard(FGraphLock);
        ret = av_buffersink_get_frame_flags(is->out_audio_filter, frame, 0);
      }
      if (ret < 0) break;
      AVRational tb = av_buffersink_get_time_base(is->out_audio_filter);
      TQxFrame* af = frame_queue_peek_writable(&is->sampq);
      if (!af) {
        queue_gone = true;
        break;
      }
      af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
      af->pos = frame->pkt_pos;
      af->serial = is->auddec.pkt_serial;
      af->duration = av_q2d(AVRational{frame->nb_samples, frame->sample_rate});
      av_frame_move_ref(af->frame, frame);
      frame_queue_push(&is->sampq);
      // A flush has come meanwhile. What is still in the graph belongs to the old place, so the
      // next packet is taken instead.
      if (is->audioq.serial != is->auddec.pkt_serial) break;
    }
    if (queue_gone) break;
    if (ret == AVERROR_EOF) is->auddec.finished = is->auddec.pkt_serial;
  } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
  {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    avfilter_graph_free(&is->agraph);
  }
  av_frame_free(&frame);
}

int TQxBasePlayer::get_video_frame(TVideoState* is, AVFrame* frame)
{
  // Returns 1 with a picture to show, 0 when there is none this time (the end of the stream or a
  // dropped picture) and -1 when the thread should end.
  int got_picture = decoder_decode_frame(&is->viddec, frame, nullptr, this);
  if (got_picture < 0) return -1;
  if (!got_picture) return 0;
  double dpts = frame->pts != AV_NOPTS_VALUE ? av_q2d(is->video_st->time_base) * frame->pts : NAN;
  frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->ic, is->video_st, frame);
  is->viddec_width = frame->width;
  is->viddec_height = frame->height;
  // A positive Fframedrop drops late pictures in any case; another value that is not 0 does so
  // only while video is not the master and no single step is under way.
  if ((Fframedrop > 0 || (Fframedrop && get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER && !is->step)) &&
      frame->pts != AV_NOPTS_VALUE) {
    // Late pictures are dropped before the effort of filtering them: 0.2 s behind the clock with
    // no filter delay gives -0.2. Clock and packet must have the same serial, and further packets
    // must be waiting, so that the last picture is not lost.
    double diff = dpts - get_master_clock(is);
    if (!std::isnan(diff) && std::fabs(diff) < AV_NOSYNC_THRESHOLD && diff - is->frame_last_filter_delay < 0 &&
        is->viddec.pkt_serial == is->vidclk.serial && is->videoq.nb_packets) {
      is->frame_drops_early++;
      av_frame_unref(frame);
      return 0;
    }
  }
  return 1;
}

// What the present graph was built from, for comparison with each new frame. last_format starts at
// -2, which is no pixel format, so the first frame builds a graph. The graph belongs to the video
// thread; is->vgraph only lends it to filter commands.
struct TVideoGraphState {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* filt_in = nullptr;
  AVFilterContext* filt_out = nullptr;
  int last_w = 0, last_h = 0, last_format = -2, last_serial = -1;
  std::string last_vfilters;
  int last_tgt = 0;
  AVRational frame_rate{0, 1};
};

// Builds the video graph anew when its input or settings changed; false
// ends the video thread.
bool TQxBasePlayer::UpdateVideoGraph(TVideoState* is, AVFrame* frame, TVideoGraphState& g)
{
  std::string vfilters = VideoFilters();
  int tgt = FFrameTgtFmt;
  bool size_changed = g.last_w != frame->width || g.last_h != frame->height || g.last_format != frame->format;
  if (!size_changed && !FReconfigureVideoFilters &&
      !(g.last_serial != is->viddec.pkt_serial && FResetFilterAfterSeeking) && vfilters == g.last_vfilters &&
      tgt == g.last_tgt)
    return true;
  if (size_changed && g.last_format != -2)
    LogLine(this, llInfo,
            Format("Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d format:%s serial:%d",
                   {g.last_w, g.last_h, PixFmtName(g.last_format), g.last_serial, frame->width, frame->height,
                    PixFmtName(frame->format), is->viddec.pkt_serial}));
  int ret;
  {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    // Cleared before the old graph is freed and set only when the new one is configured.
    // FilterCommand works under the same lock and so gets a finished graph or none.
    is->vgraph = nullptr;
    avfilter_graph_free(&g.graph);
    g.graph = avfilter_graph_alloc();
    if (!g.graph) {
      LogLine(this, llError, print_error("avfilter_graph_alloc() failed", AVERROR(ENOMEM)));
      return false;
    }
    g.graph->nb_threads = Ffilter_nbthreads;
    ret = configure_video_filters(g.graph, is, vfilters, frame);
    if (ret >= 0) is->vgraph = g.graph;
  }
  if (ret < 0) {
    // Without a graph no picture can be shown, so the whole playback is ended and not just the
    // video thread.
    PushQuitEvent(is);
    std::string text = print_error("configure_video_filters() failed", ret);
    LogLine(this, llError, text);
    DoError(TErrorType::errVideoFilters, text);
    return false;
  }
  g.filt_in = is->in_video_filter;
  g.filt_out = is->out_video_filter;
  g.last_w = frame->width;
  g.last_h = frame->height;
  g.last_format = frame->format;
  g.last_serial = is->viddec.pkt_serial;
  g.frame_rate = av_buffersink_get_frame_rate(g.filt_out);
  g.last_vfilters = vfilters;
  g.last_tgt = tgt;
  FReconfigureVideoFilters = false;
  return true;
}

// Hands the graph's pictures to queue_picture; negative ends the thread.
int TQxBasePlayer::DrainVideoGraph(TVideoState* is, AVFrame* frame, TVideoGraphState& g)
{
  for (;;) {
    // Together with the reading after the call this gives the time the filters took, which
    // get_video_frame adds to its idea of being late. An unusually long time is taken as 0, so
    // that one hitch does not cause a run of dropped pictures.
    is->frame_last_returned_time = NowSeconds();
    int ret;
    {
      std::lock_guard<TCriticalSection> guard(FGraphLock);
      ret = av_buffersink_get_frame_flags(g.filt_out, frame, 0);
    }
    if (ret < 0) {
      if (ret == AVERROR_EOF) is->viddec.finished = is->viddec.pkt_serial;
      return 0;
    }
    is->frame_last_filter_delay = NowSeconds() - is->frame_last_returned_time;
    if (std::fabs(is->frame_last_filter_delay) > AV_NOSYNC_THRESHOLD / 10.0) is->frame_last_filter_delay = 0;
    AVRational tb = av_buffersink_get_time_base(g.filt_out);
    // The nominal duration is the inverse of the frame rate: 25/1 gives 0.04 s. Without a known
    // rate it is 0.
    double duration = g.frame_rate.num && g.frame_rate.den ? av_q2d(AVRational{g.frame_rate.den, g.frame_rate.num}) : 0;
    double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
    ret = queue_picture(is, frame, pts, duration, frame->pkt_pos, is->viddec.pkt_serial);
    av_frame_unref(frame);
    if (ret < 0) return ret;
    // After a flush the remaining pictures of the graph are stale, so the thread goes back for the
    // next packet.
    if (is->videoq.serial != is->viddec.pkt_serial) return 0;
  }
}

void TQxBasePlayer::do_video_thread(TVideoState* is)
{
  AVFrame* frame = av_frame_alloc();
  if (!frame) {
    LogLine(this, llError, print_error("av_frame_alloc() failed", AVERROR(ENOMEM)));
    return;
  }
  TVideoGraphState g;
  g.frame_rate = av_guess_frame_rate(is->ic, is->video_st, nullptr);
  g.last_tgt = FFrameTgtFmt;
  while (!GAppTerminated.load()) {
    int ret = get_video_frame(is, frame);
    if (ret < 0) {
      LogLine(this, llError, Format("Error: get_video_frame() return %d", {ret}));
      break;
    }
    if (!ret) continue;
    // Done for each frame before the graph is checked: a change of the target format shows there
    // as a difference and leads to a new graph.
    update_pixel_formats(is);
    if (!UpdateVideoGraph(is, frame, g)) break;
    {
      std::lock_guard<TCriticalSection> guard(FGraphLock);
      ret = av_buffersrc_add_frame(g.filt_in, frame);
    }
    // Taken before the picture is queued: the display clears the mark as
    // soon as it has shown the picture, which must not lose the report.
    int open_paused = is->open_paused;
    if (ret < 0 || DrainVideoGraph(is, frame, g) < 0) break;
    // seek_flushed is set when the decoder takes its first packet of the new serial, so together
    // the two marks say that the seek has reached the decoder. The 2 ends the leave that a 1 gives
    // audio_prepare_frame to run while paused.
    if (is->seek_done && is->seek_flushed) {
      is->seek_done = 0;
      is->seek_paused = 2;
    }
    // A waiting Seek returns on the event and then finds FSeeking cleared.
    // A picture decoded before the flush must not set the event the flush
    // has just reset.
    {
      std::lock_guard<TCriticalSection> guard(FPictLock);
      if (is->viddec.pkt_serial == is->videoq.serial) {
        if (!is->seek_req) FSeeking = false;
        FPictEvent->SetEvent();
      }
    }
    // The pause is reported with the first picture, not at the open itself. The exchange raises
    // the mark only if it is unchanged, so a mark the display has cleared meanwhile stays cleared.
    if (open_paused) {
      if (open_paused == 1) DoState(TPlayState::psPause);
      is->open_paused.compare_exchange_strong(open_paused, open_paused + 1);
    }
  }
  if (FreedOnThisThread(this)) {
    // Only what this thread made itself is left to free.
    avfilter_graph_free(&g.graph);
    av_frame_free(&frame);
    return;
  }
  {
    std::lock_guard<TCriticalSection> guard(FGraphLock);
    is->vgraph = nullptr;
    avfilter_graph_free(&g.graph);
  }
  av_frame_free(&frame);
}

// ---- Hooks -------------------------------------------------------------------------------------------------------

void TQxBasePlayer::DoFrameHook(uint8_t* const AData[], const int ALineSize[], AVPixelFormat APixFmt, int AWidth,
                                int AHeight, int64_t APTS)
{
  const TFrameHookEvent handler = FFrameHook ? FOnFrameHook.Get() : TFrameHookEvent{};
  if (!handler.Assigned()) return;
  TAVPicture picture{};
  for (int i = 0; i < 3; ++i) {
    picture.data[i] = AData[i];
    picture.linesize[i] = ALineSize[i];
  }
  try {
    handler(this, &picture, APixFmt, AWidth, AHeight, APTS);
  } catch (const std::exception& e) {
    // The handler may have freed the player before it threw, and then there is nothing left to log
    // with.
    if (!FreedOnThisThread(this)) LogLine(this, llError, std::string("Error occurs OnFrameHook: ") + e.what());
  }
}

void TQxBasePlayer::DoAudioHook(uint8_t* ASamples, int ASize, double AAudioTime)
{
  TVideoState* is = FVideoState.load();
  const TAudioHookEvent handler = FAudioHook && is ? FOnAudioHook.Get() : TAudioHookEvent{};
  if (!handler.Assigned()) return;
  // Microseconds from the beginning of the media: the container's start is taken off, so the value
  // can be compared with positions and start times.
  int64_t pts = std::isnan(AAudioTime) ? AV_NOPTS_VALUE : RoundToInt64(AAudioTime * 1000000.0) - is->StartTime;
  handler(this, pts, ASamples, ASize, is->audio_tgt.freq, is->audio_tgt.ch_layout.nb_channels);
}

// ---- Audio output ---------------------------------------------------------------------------------------------------

int TQxBasePlayer::audio_open(TVideoState* is, AVChannelLayout* wanted_channel_layout, int wanted_sample_rate,
                              TAudioParams* audio_hw_params)
{
  // What to try after a refusal. The index is the refused channel count and the value the next
  // one: 6 leads to 4, then 2, 1 and 0. A 0 means going on with the next lower rate and the wanted
  // channel count again.
  static const int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
  static const int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};
  int next_sample_rate_idx = static_cast<int>(std::size(next_sample_rates)) - 1;
  int wanted_nb_channels = wanted_channel_layout->nb_channels;
  // The environment variable goes before the stream's channel count. The rest of the set-up then
  // works with a default layout of that count.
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
  // The buffer is a power of two, large enough to keep the callbacks below the limit. At 48000 Hz
  // and a limit of 30, 1600 has the logarithm 10, and 2 shifted by 10 is 2048 samples, about 23
  // callbacks a second.
  wanted_spec.samples = static_cast<Uint16>(
      std::max(SDL_AUDIO_MIN_BUFFER_SIZE, 2 << av_log2(wanted_spec.freq / SDL_AUDIO_MAX_CALLBACKS_PER_SEC)));
  wanted_spec.callback = &TPlayerEntries::audio_callback;
  wanted_spec.userdata = is;
  // A new device starts paused: its callbacks may enter.
  OpenAudioGate(*FAudioGate);
  const std::string device = FSetAudioDevice;
  auto open_device = [&] {
    FAudioDeviceID = SDL_OpenAudioDevice(device.empty() ? nullptr : device.c_str(), 0, &wanted_spec, &spec,
                                         FSDLAllowedChangesFlag);
    // Drivers with a single device refuse a second one while an ending play
    // thread still closes the last.
    if (!FAudioDeviceID && GPendingAudioCloses.load() > 0) {
      WaitForAudioCloses();
      FAudioDeviceID = SDL_OpenAudioDevice(device.empty() ? nullptr : device.c_str(), 0, &wanted_spec, &spec,
                                           FSDLAllowedChangesFlag);
    }
    return FAudioDeviceID != 0;
  };
  while (!open_device()) {
    LogLine(this, llWarning,
            Format("SDL_OpenAudio (%d channels, %d Hz): %s", {static_cast<int>(wanted_spec.channels), wanted_spec.freq,
                                                              SDLError()}));
    wanted_spec.channels = static_cast<Uint8>(next_nb_channels[std::min(7, static_cast<int>(wanted_spec.channels))]);
    if (!wanted_spec.channels) {
      // The 0 at the front of the table ends the search. For a wanted 48000 the next rate is
      // 44100; when that is refused for all channel counts too, the 0 is reached.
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
    // Leaves no open device and no number behind, so that a later close does not take this failed
    // attempt for a device in use.
    SDL_CloseAudioDevice(FAudioDeviceID);
    FAudioDeviceID = 0;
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
  audio_hw_params->bytes_per_sec = av_samples_get_buffer_size(nullptr, channels, audio_hw_params->freq, audio_hw_params->fmt, 1);
  if (audio_hw_params->bytes_per_sec <= 0 || audio_hw_params->frame_size <= 0)
    return fail("av_samples_get_buffer_size failed");
  if (spec.channels != wanted_nb_channels)
    LogLine(this, llInfo, Format("Audio channels changed from %d to %d (SDL advised)",
                                 {wanted_nb_channels, static_cast<int>(spec.channels)}));
  if (spec.freq != wanted_sample_rate)
    LogLine(this, llInfo, Format("Audio sample rate changed from %d to %d (SDL advised)", {wanted_sample_rate, spec.freq}));
  if (!device.empty())
    FGetAudioDevice = device;
  else if (SDLLoader()->AudioDevices().Count() == 1)
    FGetAudioDevice = SDLLoader()->AudioDevices().Strings(0);
  else
    FGetAudioDevice.clear();
  LogLine(this, llInfo,
          Format("Current audio device [SDL audio id %d]: %s",
                 {static_cast<int>(FAudioDeviceID), FGetAudioDevice.empty() ? std::string("system default") : FGetAudioDevice}));
  // The size of the device buffer in bytes, which becomes audio_hw_buf_size. Negative results mean
  // failure.
  return static_cast<int>(spec.size);
}

void TQxBasePlayer::store_display_samples(TVideoState* is, const int16_t* samples, int size)
{
  // size is in bytes and the samples have 16 bits. The array is a ring for the wave display; its
  // index is written once, after the samples are in place.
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
  // Noted first: the audio clock is set with this time, and NextAudioFrame measures its patience
  // from it.
  Faudio_callback_time = av_gettime_relative();
  while (len > 0) {
    // A prepared frame seldom fits the device buffer exactly. The rest is kept with its index for
    // the next callback, and a new frame is prepared only when it is used up.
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
        // Without data a short stretch of silence is played, rounded down to whole sample frames:
        // 512 bytes at 12 bytes per frame become 504. The loop then asks for a frame again.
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
    // At full volume the samples are copied. Otherwise they are mixed, and as SDL_MixAudioFormat
    // adds to what is there, the buffer has to be zeroed first.
    if (!mute && is->audio_buf && volume == SDL_MIX_MAXVOLUME) {
      std::memcpy(stream, is->audio_buf + is->audio_buf_index, static_cast<size_t>(len1));
    } else {
      std::memset(stream, 0, static_cast<size_t>(len1));
      if (!mute && is->audio_buf)
        SDL_MixAudioFormat(stream, is->audio_buf + is->audio_buf_index, AUDIO_S16SYS, static_cast<Uint32>(len1), volume);
    }
    len -= len1;
    stream += len1;
    is->audio_buf_index += len1;
  }
  is->audio_write_buf_size = static_cast<int>(is->audio_buf_size) - is->audio_buf_index;
  if (!std::isnan(is->audio_clock.load()) && is->audio_last_prepare != AVERROR_EOF) {
    // audio_clock marks the end of the prepared data, but what is heard now lies before it by two
    // device buffers and the unused rest. Two buffers of 8192 bytes and a rest of 3616 at 200000
    // bytes per second make 0.1 s. The factor turns seconds of output into seconds of media.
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
  // From this version on the number of channels does not matter; the older ones admitted below are
  // used for mono and stereo only.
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
      // Gives up after the time of half a device buffer since the callback began, so that SDL gets
      // its buffer, if only with silence, before it runs dry. 8192 bytes at 192000 bytes per
      // second allow about 21 ms.
      if (av_gettime_relative() - Faudio_callback_time >
          1000000LL * is->audio_hw_buf_size / is->audio_tgt.bytes_per_sec / 2)
        return -1;
      av_usleep(1000);
    }
    if (!(af = frame_queue_peek_readable(&is->sampq))) return is->audioq.abort_request ? -1 : AVERROR_EOF;
    // The sample queue keeps the frame shown last, so af stays valid after this call until the
    // next one. Frames from before a flush are passed over by the loop.
    frame_queue_next(&is->sampq);
  } while (af->serial != is->audioq.serial);
  return 0;
}

int TQxBasePlayer::ResampleAudio(TVideoState* is, AVFrame* frame, int wanted_nb_samples)
{
  // The converter is made anew when the frame's format differs from the last one, or when a length
  // other than the frame's own is asked for the first time.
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
    // Nothing to convert: audio_buf points into the frame itself and is valid only until the next
    // frame is taken from the queue.
    is->audio_buf = frame->data[0];
    return av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                      static_cast<AVSampleFormat>(frame->format), 1);
  }
  const uint8_t** in = const_cast<const uint8_t**>(frame->extended_data);
  // Room for the converted samples and 256 more, as the converter may give out some it held back:
  // 1024 samples at equal rates get space for 1280.
  int out_count = static_cast<int>(static_cast<int64_t>(wanted_nb_samples) * is->audio_tgt.freq / frame->sample_rate + 256);
  int out_size = av_samples_get_buffer_size(nullptr, is->audio_tgt.ch_layout.nb_channels, out_count, is->audio_tgt.fmt, 0);
  if (out_size < 0) {
    LogLine(this, llError, "av_samples_get_buffer_size() failed");
    return -1;
  }
  // Spreads the added or dropped samples over the frame, so that no gap or click arises. 1034
  // wanted instead of 1024 at equal rates means 10 more over a distance of 1034.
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
  // A buffer filled to the last sample suggests that more was waiting. Setting the converter up
  // again drops that rest, so that it does not pile up as delay.
  if (len2 == out_count) {
    LogLine(this, llWarning, "audio buffer is probably too small");
    if (swr_init(is->swr_ctx) < 0) swr_free(&is->swr_ctx);
  }
  // Points to the converter's own buffer, which the next call reuses.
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
  // Without the settings no lead can be worked out, and the clock then rests on SoundTouch's
  // sample counts alone.
  if (!soundtouch_getSetting) return 0.0;
  const double overlap =
      soundtouch_getSetting(AHandle, CSoundTouchOverlapMs) * static_cast<double>(ASampleRate) / 1000.0;
  const double in_seq = soundtouch_getSetting(AHandle, CSoundTouchInputSequence);
  const double out_seq = soundtouch_getSetting(AHandle, CSoundTouchOutputSequence);
  const double latency = soundtouch_getSetting(AHandle, CSoundTouchInitialLatency);
  if (in_seq <= 0 || out_seq <= 0) return 0.0;
  const double seek = std::max(0.0, latency - overlap - std::max(in_seq, out_seq));
  const double tempo = in_seq / out_seq;
  // With an output sequence of 4000 and a seek window of 800, a tempo of 0.5 gives 400 + 0.5 *
  // 0.75 * 4000 = 1900 samples, and a tempo of 2 gives 400 - 2000 = -1600.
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
  // The expected output in whole sample frames: 4096 bytes at speed 1.5 are 2730, which at 4 bytes
  // per frame makes 682 frames or 2728 bytes. A change of pitch alone keeps the size.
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
    // Settings are passed on only when they have changed. The lead depends on them, so it is then
    // worked out again.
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
  // Takes at most what fits. The rest stays in SoundTouch for the next call and is counted in the
  // held time below.
  unsigned received = soundtouch_receiveSamples_i16(is->soundtouch, reinterpret_cast<short*>(is->audio_buf2),
                                                    static_cast<unsigned>(out_size / frame_bytes));
  // What it keeps: input not yet processed (media rate) and output not yet
  // taken (already at the tempo), less how far ahead of that count the
  // sound it gives out is.
  is->audio_held_time = (soundtouch_numUnprocessedSamples(is->soundtouch) +
                         soundtouch_numSamples(is->soundtouch) * tempo - is->st_lead) /
                        static_cast<double>(is->audio_tgt.freq);
  // SoundTouch collects input before it gives anything out, so the first calls may yield nothing;
  // the callback plays silence for these.
  if (received == 0) return -1;
  is->audio_buf = is->audio_buf2;
  return static_cast<int>(received) * frame_bytes;
}

int TQxBasePlayer::audio_prepare_frame(TVideoState* is, double& AAudioTime)
{
  // While paused, sound is prepared only when seek_paused is 1, that is, after a seek made during
  // the pause.
  if ((is->paused && is->seek_paused != 1) || is->audioq.abort_request) return -1;
  // Without video the first frame after the seek is enough to end that exception. With video the
  // video thread does it once its decoder has reached the new place.
  if (is->seek_paused == 1 && is->video_stream < 0) is->seek_paused = 2;
  TQxFrame* af = nullptr;
  int ret = NextAudioFrame(is, af);
  if (ret < 0) return ret;
  AVFrame* frame = af->frame;
  const bool external_speed = get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0;
  const bool soundtouch = can_use_soundtouch();
  int wanted_nb_samples;
  // Without SoundTouch the resampler alone changes the tempo by giving fewer or more samples,
  // which shifts the pitch with it: at speed 2.0, 1024 samples become 512.
  if (external_speed)
    wanted_nb_samples = soundtouch ? frame->nb_samples : static_cast<int>(std::lround(frame->nb_samples / is->extclk.speed));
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
  // The time at the end of this frame, less the media that SoundTouch has taken in but not given
  // out. An unknown pts leaves the clock unknown.
  is->audio_clock = std::isnan(af->pts) ? NAN
                                        : af->pts + static_cast<double>(frame->nb_samples) / frame->sample_rate -
                                              is->audio_held_time;
  AAudioTime = is->audio_clock;
  is->audio_clock_serial = af->serial;
  is->audio_frame_available = 1;
  return size;
}

// ---- Play thread and event loop -------------------------------------------------------------------------------------

void TQxBasePlayer::event_loop()
{
  // HandOver waits for this flag before it returns, so an Open comes back only when events are
  // being taken.
  FLooping = true;
  FLooping.notify_all();
  for (;;) {
    if (GAppTerminated.load()) break;
    TVideoState* is = FVideoState.load();
    SDL_Event event{};
    refresh_loop_wait_event(is, event);
    if (FreedOnThisThread(this)) return;
    if (GAppTerminated.load() || !FVideoState.load()) break;
    // The event was waited for without the lock, so the state is looked up again under it: another
    // thread may have closed the input in between.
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
          // The texture has the size of the old window. It is released on this thread, the one
          // that made the renderer.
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
  // A paused player still has something to do while a redraw is asked for, or while a seek or a
  // paused open has its picture still to be shown.
  return !is->paused || is->force_refresh || is->seek_paused || is->open_paused;
}

void TQxBasePlayer::refresh_loop_wait_event(TVideoState*& is, SDL_Event& event)
{
  double remaining_time = 0.0;
  for (;;) {
    // Leaves with an event, or without one when the application terminates, the input is gone or
    // the player was freed. Between events it sleeps for the time video_refresh has left in
    // remaining_time, which starts at REFRESH_RATE for each pass.
    if (GAppTerminated.load()) return;
    if (FEventQueue->Popup(event)) return;
    if (remaining_time > 0.0) av_usleep(static_cast<unsigned>(std::llround(remaining_time * 1000000.0)));
    remaining_time = REFRESH_RATE;
    is = FVideoState.load();
    if (!is) return;
    if (RefreshDue(is) || FPendingCount.load() > 0) {
      if (LockDataForPlay() != TWaitResult::wrSignaled) return;
      if ((is = FVideoState.load())) {
        // Controls queued by handlers run here, with the lock held, before the refresh; they are
        // also the reason why a paused player may come this far. One of them may close the input,
        // so the state is read again.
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

// ---- Event ring and delivery ----------------------------------------------------------------------------------------

void TQxBasePlayer::PushEvent(const TEventItem& AItem)
{
  if (!FPlayEvent.Lock) return;
  std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
  const int n = static_cast<int>(std::size(FPlayEvent.Events));
  // Tailer is the next free spot, so the newest entry stands one before it. Adding n keeps the
  // index from going negative when Tailer is 0.
  int newest = (FPlayEvent.Tailer + n - 1) % n;
  // Only positions merge: a newer position makes an older one worthless,
  // while every state change (a pause and the resume after it, the end and
  // the stop) is delivered.
  if (FPlayEvent.Header == FPlayEvent.Tailer || FPlayEvent.Events[newest].EventType != AItem.EventType ||
      AItem.EventType != TEventType::etPosition) {
    // Only a new entry moves the end of the ring; a merged position is written over the newest
    // one. If the ring is full the oldest entry is given up.
    FPlayEvent.Tailer = (FPlayEvent.Tailer + 1) % n;
    if (FPlayEvent.Tailer == FPlayEvent.Header) FPlayEvent.Header = (FPlayEvent.Header + 1) % n;
  }
  FPlayEvent.Events[(FPlayEvent.Tailer + n - 1) % n] = AItem;
  if (FPlayEvent.Event) FPlayEvent.Event->SetEvent();
}

bool TQxBasePlayer::PopupEvent(TEventItem& AItem)
{
  // False only when the lock is gone, late in the destructor. An empty ring gives true with
  // etNone. The event is reset under the lock, together with the look at the ring, so a push that
  // follows sets it again and is not missed.
  if (!FPlayEvent.Lock) return false;
  std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
  const int n = static_cast<int>(std::size(FPlayEvent.Events));
  if (FPlayEvent.Header == FPlayEvent.Tailer) {
    AItem = TEventItem{};
    AItem.EventType = TEventType::etNone;
    if (FPlayEvent.Event) FPlayEvent.Event->ResetEvent();
    return true;
  }
  AItem = FPlayEvent.Events[FPlayEvent.Header];
  FPlayEvent.Events[FPlayEvent.Header] = TEventItem{};
  FPlayEvent.Header = (FPlayEvent.Header + 1) % n;
  if (FPlayEvent.Header == FPlayEvent.Tailer && FPlayEvent.Event) FPlayEvent.Event->ResetEvent();
  return true;
}

void TQxBasePlayer::ClearEvents()
{
  if (!FPlayEvent.Lock) return;
  std::lock_guard<TMutex> guard(*FPlayEvent.Lock);
  FPlayEvent.Header = FPlayEvent.Tailer = 0;
  for (auto& e : FPlayEvent.Events) e = TEventItem{};
  // Wakes the event thread, which then finds the ring empty and resets the event itself.
  if (FPlayEvent.Event) FPlayEvent.Event->SetEvent();
}

void TQxBasePlayer::CallDoPosition()
{
  const auto alive = Alive();
  if (const TPositionEvent handler = FOnPosition.Get(); handler.Assigned()) handler(this, FEventPTS);
  // Freed by its own handler.
  if (!*alive) return;
  if (const TPosition2Event handler = FOnPosition2.Get(); handler.Assigned()) handler(this, FEventPTS, FEventBytes);
}

void TQxBasePlayer::CallDoState()
{
  if (const TPlayStateEvent handler = FOnPlayState.Get(); handler.Assigned()) handler(this, FEventState);
}

void TQxBasePlayer::MsgWndProc(TMessage& Message)
{
  try {
    TStackMark handlers(GHandlersHere, this);
    // Runs on the thread that made the hidden window. LParam holds the address of the sending
    // event thread, which serves only as a mark and is not read through.
    if (Message.Msg == WM_PLAYER_POSITION) {
      CallDoPosition();
    } else if (Message.Msg == WM_PLAYER_STATE) {
      // The sending event thread waits until this returns.
      TDeliveryScope scope(reinterpret_cast<const void*>(Message.LParam));
      CallDoState();
    }
  } catch (const std::exception& e) {
    LogLine(this, llError, e.what());
  }
}

void TQxBasePlayer::DoState(TPlayState AState)
{
  // FState changes at once, the handler is called later by the event thread. Without a handler
  // nothing but a stop is queued, because that is what ends the event thread.
  FState = AState;
  TEventItem item;
  if (FOnPlayState.Assigned()) {
    item.EventType = TEventType::etState;
    item.State = AState;
    PushEvent(item);
  } else if (AState == TPlayState::psStop) {
    item.EventType = TEventType::etStop;
    PushEvent(item);
  }
}

// Takes the events from the ring one by one and calls the handlers, so that the playing threads
// need not wait for them. It ends with psStop; if none was delivered, for example after Terminate,
// it delivers one itself, unless it was retired or the application is terminating.
class TQxEventThread : public TThread {
public:
  explicit TQxEventThread(TQxBasePlayer* AOwner) : FOwner(AOwner) { SetName("player events"); }

  // Let go by StopEventThread while its delivery waited for the handler
  // that stopped it: it delivers nothing more and touches the player no
  // more once that delivery has returned.
  std::atomic<bool> Retired{false};

protected:
  void Execute() override
  {
    bool stop_delivered = false;
    try {
      stop_delivered = Deliver();
      if (!GAppTerminated.load() && !stop_delivered && !Retired.load()) {
        FOwner->FEventState = TPlayState::psStop;
        DeliverState();
      }
    } catch (const std::exception& e) {
      LogLine(FOwner, llError, e.what());
    }
    EndSDLThread();
  }

private:
  // True when a psStop was delivered.
  bool Deliver()
  {
    TQxBasePlayer* p = FOwner;
    while (!GAppTerminated.load() && !Terminated()) {
      TEventItem item;
      if (!p->PopupEvent(item)) break;
      switch (item.EventType) {
        case TEventType::etPosition:
          p->FEventPTS = item.Position;
          p->FEventBytes = item.Bytes;
          DeliverPosition();
          break;
        case TEventType::etState:
          p->FEventState = item.State;
          DeliverState();
          if (item.State == TPlayState::psStop) return true;
          break;
        case TEventType::etStop: return false;
        default: break;
      }
      // Waits in slices of 10 ms, so that Terminate is noticed even if nothing sets the event.
      while (!GAppTerminated.load() && !Terminated() && p->FPlayEvent.Event &&
             p->FPlayEvent.Event->WaitFor(10) != TWaitResult::wrSignaled) {
      }
    }
    return false;
  }

  void DeliverPosition()
  {
    TQxBasePlayer* p = FOwner;
    // A position is posted and not waited for. A state is sent, and the call returns only after
    // its handler, so the states arrive one after the other.
    if (p->FUseWindowsMessages)
      PostMessage(p->FMsgHWND, WM_PLAYER_POSITION);
    else
      RunHandler(&TQxBasePlayer::CallDoPosition);
  }

  void DeliverState()
  {
    TQxBasePlayer* p = FOwner;
    if (p->FUseWindowsMessages)
      SendMessage(p->FMsgHWND, WM_PLAYER_STATE, 0, reinterpret_cast<LPARAM>(static_cast<const void*>(this)));
    else
      RunHandler(&TQxBasePlayer::CallDoState);
  }

  // On the GUI thread or here. Each delivery that waits for its handler
  // marks the handler's stack with this thread (MsgWndProc does so for the
  // sent state), so that a control called there does not wait for it.
  void RunHandler(void (TQxBasePlayer::*AHandler)())
  {
    TQxBasePlayer* p = FOwner;
    if (p->FTriggerEventInMainThread) {
      MySynchronize([p, this, AHandler] {
        TDeliveryScope scope(this);
        TStackMark handlers(GHandlersHere, p);
        (p->*AHandler)();
      });
    } else {
      TDeliveryScope scope(this);
      TStackMark handlers(GHandlersHere, p);
      (p->*AHandler)();
    }
  }

  TQxBasePlayer* FOwner;
};

void TQxBasePlayer::StartEventThread()
{
  std::lock_guard<TCriticalSection> guard(FThreadLock);
  MEDIORA_ASSERT(FQxEventThread == nullptr);
  FQxEventThread = new TQxEventThread(this);
  FQxEventThread->Start();
}

void TQxBasePlayer::StopEventThread()
{
  // The pointer is taken out under the lock, so that of two callers only one waits for the thread
  // and deletes it.
  TQxEventThread* t;
  {
    std::lock_guard<TCriticalSection> guard(FThreadLock);
    t = FQxEventThread;
    FQxEventThread = nullptr;
  }
  if (t && DeliveryRunsHere(t)) {
    // It waits for the handler that called this: waiting for it would
    // never end. What it still had to deliver is delivered here.
    t->Retired = true;
    t->Terminate();
    DeliverPendingStates();
    std::lock_guard<TCriticalSection> guard(FThreadLock);
    FRetiredEventThreads.push_back(t);
    return;
  }
  if (t) {
    t->Terminate();
    if (FPlayEvent.Event) FPlayEvent.Event->SetEvent();
    // Its last state may be sent to the hidden window of this thread.
    while (!t->Finished()) {
      ServeCaller();
      Sleep(1);
    }
    t->WaitFor();
    delete t;
  }
  FreeRetiredEventThreads(false);
}

void TQxBasePlayer::ReapOrphanEventThreads(bool AAll)
{
  std::vector<TQxEventThread*> ended;
  {
    std::lock_guard<TCriticalSection> guard(*GOrphanLock);
    auto& list = *GOrphanEventThreads;
    // The threads still running are moved to the front and kept; those that have ended, or all
    // with AAll, are taken out. The waiting and deleting happens after the lock is released.
    auto keep = std::stable_partition(list.begin(), list.end(),
                                      [AAll](TQxEventThread* t) { return !AAll && !t->Finished(); });
    ended.assign(keep, list.end());
    list.erase(keep, list.end());
  }
  for (TQxEventThread* t : ended) {
    t->WaitFor();
    delete t;
  }
}

void TQxBasePlayer::DeliverPendingStates()
{
  TEventItem item;
  while (PopupEvent(item) && item.EventType != TEventType::etNone) {
    // Positions are out of date by now and are skipped; the states are delivered in their order.
    if (item.EventType != TEventType::etState) continue;
    FEventState = item.State;
    CallDoState();
  }
}

void TQxBasePlayer::FreeRetiredEventThreads(bool AWait)
{
  std::vector<TQxEventThread*> ended;
  {
    std::lock_guard<TCriticalSection> guard(FThreadLock);
    auto& list = FRetiredEventThreads;
    auto keep = std::stable_partition(list.begin(), list.end(),
                                      [AWait](TQxEventThread* t) { return !AWait && !t->Finished(); });
    ended.assign(keep, list.end());
    list.erase(keep, list.end());
  }
  ReapOrphanEventThreads();
  for (TQxEventThread* t : ended) {
    // Freed inside a handler that this thread's delivery waits for: it
    // ends once the handler returns, and is freed later.
    if (AWait && DeliveryRunsHere(t)) {
      std::lock_guard<TCriticalSection> guard(*GOrphanLock);
      GOrphanEventThreads->push_back(t);
      continue;
    }
    // A retired thread's last delivery may still wait for this thread.
    while (!t->Finished()) {
      ServeCaller();
      Sleep(1);
    }
    t->WaitFor();
    delete t;
  }
}

// ---- Position -------------------------------------------------------------------------------------------------------

namespace {
double ClockValue(TClock* c, bool ACheckSerial)
{
  // Without the check the clock gives its reading even after a flush has made it stale, so
  // DoPosition has a time to report where get_clock would say unknown.
  if (ACheckSerial) return get_clock(c);
  if (c->paused) return c->pts;
  double time = NowSeconds();
  return c->pts_drift + time - (time - c->last_updated) * (1.0 - c->speed);
}
} // namespace

void TQxBasePlayer::DoPosition()
{
  // Works out the position from the clock that currently counts, reports it if it has moved by
  // more than FPositionInterval or the byte position has changed, and starts the repeat when the
  // play time is over. Single images have no position.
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
    if (std::isnan(get_clock(clock))) clock = !is->audio_st || master == AV_SYNC_VIDEO_MASTER ? &is->extclk : &is->audclk;
  } else {
    if (!is->audio_st || is->audio_frame_available != 1) return;
    clock = &is->audclk;
  }
  const double first = ClockValue(clock, true);
  const double second = ClockValue(clock, false);
  int64_t pts = std::isnan(second) ? 0 : RoundToInt64(second * 1000000.0) - is->StartTime;
  // When the sound ends before the file does, its clock would stand still there; the position then
  // goes to the end of the file.
  if (!video_decides && is->AudioDuration > 0 && pts >= is->AudioDuration && is->FileDuration > is->AudioDuration)
    pts = is->FileDuration;
  int64_t pos = frame_queue_shown_pos(video_decides ? &is->pictq : &is->sampq);
  if (pos < 0 && (video_decides ? is->audio_st != nullptr : is->video_st != nullptr))
    pos = frame_queue_shown_pos(video_decides ? &is->sampq : &is->pictq);
  if (pos < 0 && is->ic->pb) pos = avio_seek(is->ic->pb, 0, SEEK_CUR);
  FCurrentPTS = pts;
  FCurrentPos = pos;
  // At the end the position is held at the duration. Setting FLastPTS to 0 makes sure that this
  // value is reported even if the last step was smaller than the interval; once it is stored, the
  // test is false.
  if (is->FileDuration > 0 && pts >= is->FileDuration) {
    pts = is->FileDuration;
    if (FLastPTS != is->FileDuration) FLastPTS = 0;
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
  // first is unknown while the clock is stale after a seek. Without this test the old position
  // could start the repeat a second time before the rewind shows.
  if (play_time != AV_NOPTS_VALUE && !std::isnan(first)) {
    int64_t start = Fstart_time.load();
    if (pts >= play_time + (start == AV_NOPTS_VALUE ? 0 : start)) DoRepeat();
  }
}

void TQxBasePlayer::EndPausedMarks(TVideoState* is)
{
  // As long as no picture has been shown the marks stay, because they are what keeps a paused
  // player refreshing. After that the seek mark goes when the picture on show is from after the
  // seek, or when the decoder has ended and no picture is left.
  if (!is->pictq.rindex_shown) return;
  is->open_paused = 0;
  // Until the read thread has carried the seek out, what is on show is from
  // before it even when the serials agree.
  if (is->seek_req) return;
  const bool after_seek = frame_queue_peek_last(&is->pictq)->serial == is->videoq.serial;
  const bool no_more = is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0;
  if (after_seek || no_more) is->seek_paused = 0;
}

// ---- Display geometry --------------------------------------------------------------------------------------------------

void TQxBasePlayer::calculate_display_rect(SDL_Rect& rect, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                                           int pic_width, int pic_height, AVRational pic_sar, double aspect)
{
  // Finds the largest rectangle of the right shape inside the area and centres it. An aspect above
  // 0 replaces the picture's own; an unknown pixel ratio counts as square.
  AVRational aspect_ratio;
  if (aspect > 0) {
    aspect_ratio = av_d2q(aspect, 4096);
  } else {
    aspect_ratio = pic_sar;
    if (av_cmp_q(aspect_ratio, AVRational{0, 1}) <= 0) aspect_ratio = AVRational{1, 1};
    aspect_ratio = av_mul_q(aspect_ratio, AVRational{pic_width, pic_height});
  }
  int64_t height = scr_height;
  // The height is tried first, and the mask makes the sides even. A 1920 by 1080 picture in an
  // area of 1000 by 1000 would be 1778 wide, which is too much, so the width becomes 1000, the
  // height 562 and the top offset 219.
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
  // INT_MAX stands for no limit. When neither size is given, the picture's own height is the
  // limit, and the window gets the picture's size with its pixel ratio applied.
  int max_width = Fscreen_width > 0 ? Fscreen_width : INT_MAX;
  int max_height = Fscreen_height > 0 ? Fscreen_height : INT_MAX;
  if (max_width == INT_MAX && max_height == INT_MAX) max_height = height;
  calculate_display_rect(rect, 0, 0, max_width, max_height, width, height, sar, 0);
  Fdefault_width = rect.w;
  Fdefault_height = rect.h;
}

// ---- The SDL event thread -------------------------------------------------------------------------------------------------

namespace {
std::atomic<TSDLEventThread*> GSDLEventThread{nullptr};
// Asks the SDL event thread to end (it frees itself, so nobody may touch
// the thread object).
std::atomic<bool> GSDLEventThreadStop{false};
// Held by start and stop alike, so that a start cannot slip in while a stop waits for the old
// thread and then have the stop flag cut the new one short.
std::mutex GSDLEventThreadStart;
// How long the SDL event thread rests when SDL has no event for it: the
// refresh's period, so a resize or an exposure waits no longer for its pump
// than a picture waits for its refresh. Each pump reads the X connection:
// pumping every millisecond cost a playing process two thirds of what its
// play thread spends on drawing.
constexpr uint32_t kSDLEventIdleMs = static_cast<uint32_t>(REFRESH_RATE * 1000);
} // namespace

// Pumps SDL's events for every player of the process and routes them by
// window id.
class TSDLEventThread : public TThread {
public:
  TSDLEventThread()
  {
    FreeOnTerminate = true;
    SetName("player sdl");
  }

protected:
  void Execute() override
  {
    try {
      Run();
    } catch (const std::exception& e) {
      LogLine(nullptr, llError, e.what());
    }
    EndSDLThread();
    // The last thing the thread does for others: StopSDLEventThread waits for this pointer to
    // become null, and SDL may be shut down right after.
    GSDLEventThread = nullptr;
    GSDLEventThread.notify_all();
  }

private:
  void Run()
  {
    while (!GAppTerminated.load() && !GSDLEventThreadStop.load()) {
      if (!SDL_PumpEvents) return;
      SDL_Event event{};
      int n;
      {
        // SDL's window state is not thread-safe: the window side creates
        // and destroys windows under the same lock.
        TSDLLoader* loader = SDLLoader();
        loader->Lock();
        SDL_PumpEvents();
        // Takes one event per pass and lets go of the lock in between, so that the window side
        // does not have to wait for a whole series of events.
        n = SDL_PeepEvents(&event, 1, SDL_GETEVENT, 0, 0xFFFF);
        loader->Unlock();
      }
      if (GSDLEventThreadStop.load()) return;
      // A negative count means that SDL no longer delivers events. The players are told to quit,
      // as they would not hear of a closed window any more.
      if (n < 0) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        Dispatch(quit);
        LogLine(nullptr, llInfo, Format("SDL_PeepEvents(): %s", {SDLError()}));
        return;
      }
      if (n == 0) {
        Sleep(kSDLEventIdleMs);
        continue;
      }
      if (event.type == SDL_QUIT) {
        Dispatch(event);
        return;
      }
      if (event.type == SDL_WINDOWEVENT &&
          (event.window.event == SDL_WINDOWEVENT_RESIZED || event.window.event == SDL_WINDOWEVENT_EXPOSED ||
           event.window.event == SDL_WINDOWEVENT_CLOSE))
        Dispatch(event);
    }
  }

  static void Dispatch(const SDL_Event& AEvent)
  {
    // The lock keeps a player from leaving the list while an event is passed to it; its destructor
    // cannot go past RemoveFromList before that.
    std::lock_guard<TCriticalSection> guard(PlayerListLock());
    for (int i = 0; i < PlayerList().Count(); ++i)
      static_cast<TQxBasePlayer*>(PlayerList().Items(i))->RouteSDLEvent(AEvent);
  }
};

void TQxBasePlayer::RouteSDLEvent(const SDL_Event& AEvent)
{
  // Runs on the SDL event thread and only puts events into the player's queue, so that the play
  // thread acts on them. A player without a window has the id 0 and takes part in the quit only.
  if (AEvent.type == SDL_QUIT) {
    if (TVideoState* is = FVideoState.load()) PushQuitEvent(is);
    return;
  }
  uint32_t id = FWindowID;
  if (id == 0 || AEvent.window.windowID != id) return;
  // Closing the player's own window stops it like Stop.
  if (AEvent.window.event == SDL_WINDOWEVENT_CLOSE) {
    if (TVideoState* is = FVideoState.load()) PushQuitEvent(is);
    return;
  }
  FEventQueue->Push(AEvent);
}

void TQxBasePlayer::SetSDLWindow(SDL_Window* AWindow)
{
  // The id is kept beside the pointer, so that the event thread can compare numbers without
  // touching the window.
  FWindowID = AWindow && SDL_GetWindowID ? SDL_GetWindowID(AWindow) : 0;
  Fwindow = AWindow;
}

void TQxBasePlayer::StartSDLEventThread()
{
  // One thread serves all players: if it runs already, there is nothing to do. It frees itself
  // when it ends, so the pointer only tells whether it exists.
  std::lock_guard<std::mutex> guard(GSDLEventThreadStart);
  if (GSDLEventThread.load()) return;
  auto* t = new TSDLEventThread();
  GSDLEventThread = t;
  t->Start();
}

void TQxBasePlayer::StopSDLEventThread()
{
  std::lock_guard<std::mutex> guard(GSDLEventThreadStart);
  // The flag goes up, the wait lasts until the thread has cleared the pointer, and only then is
  // the flag taken back for the next start. Without a running thread this returns at once.
  GSDLEventThreadStop = true;
  for (TSDLEventThread* t; (t = GSDLEventThread.load());) GSDLEventThread.wait(t);
  GSDLEventThreadStop = false;
}

// ---- Unit start and end ------------------------------------------------------------------------------------------------------

void QxBasePlay_Initialize()
{
  // These are plain pointers filled here and not static objects, so they do not depend on the
  // order of static initialisation. They must exist before the first player is made.
  GPlayerList = new TList();
  GPlayerListLock = new TCriticalSection();
  GOrphanEventThreads = new std::vector<TQxEventThread*>();
  GOrphanLock = new TCriticalSection();
}

void QxBasePlay_Finalize()
{
  // The SDL event thread uses the player list and its lock, and orphaned event threads may still
  // finish a delivery, so both are ended before the lists and locks are deleted. The wait for
  // audio closes lets deferred devices go while SDL is still there.
  UninitMultiThread();
  TQxBasePlayer::StopSDLEventThread();
  TQxBasePlayer::ReapOrphanEventThreads(true);
  delete GOrphanEventThreads;
  delete GOrphanLock;
  GOrphanEventThreads = nullptr;
  GOrphanLock = nullptr;
  WaitForAudioCloses();
  delete GPlayerList;
  delete GPlayerListLock;
  GPlayerList = nullptr;
  GPlayerListLock = nullptr;
}

} // namespace Mediora
