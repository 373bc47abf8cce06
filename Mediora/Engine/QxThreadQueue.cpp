#include "Mediora/Engine/QxThreadQueue.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/w32pthreads.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// Bits of a stream's flag word.
constexpr unsigned FINISHED_SEND = 1;  // the sender has finished the stream
constexpr unsigned FINISHED_RECV = 2;  // the receiver has finished it, or has been told of its end

// How long a side that must wait first watches for the other side's next
// step before it sleeps. Stages that hand over small items (stream copy,
// one-sample audio frames) do so every few microseconds, while a sleep and
// the wake-up that ends it cost far more, on both sides. The watch gives
// the processor away while it lasts: the other side, just woken, often
// waits for this very processor.
constexpr std::chrono::nanoseconds SPIN_MAX{50000};
// Busy polls before the watch starts giving the processor away.
constexpr unsigned SPIN_POLLS = 64;
// A side whose watches keep failing (a slow producer, such as a decoder of
// large pictures) watches half as long after each failure, stops watching
// below this, and tries a full watch again at every SPIN_RETRY-th wait.
constexpr std::chrono::nanoseconds SPIN_MIN{2000};
// A yield that took longer than this let another thread run.
constexpr std::chrono::nanoseconds SPIN_YIELD_CROWDED{20000};
constexpr unsigned SPIN_RETRY = 64;

struct TSpin {
  std::atomic<int64_t> limit_ns{SPIN_MAX.count()};
  std::atomic<unsigned> waits{0};
};

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool spin_useful()
{
  static const bool useful = std::thread::hardware_concurrency() > 1;
  return useful;
}

// Watches `events` for a change from `seen`, without any lock; true when it
// changed within the side's watching time.
bool spin_for_change(const std::atomic<uint64_t>& events, uint64_t seen, TSpin& spin)
{
  if (!spin_useful()) return false;
  int64_t limit = spin.limit_ns.load(std::memory_order_relaxed);
  if (limit == 0) {
    if (spin.waits.fetch_add(1, std::memory_order_relaxed) % SPIN_RETRY != 0) return false;
    limit = SPIN_MAX.count();
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::nanoseconds(limit);
  for (unsigned i = 0;; i++) {
    if (events.load(std::memory_order_acquire) != seen) {
      spin.limit_ns.store(SPIN_MAX.count(), std::memory_order_relaxed);
      return true;
    }
    if (i < SPIN_POLLS) {
      cpu_relax();
      continue;
    }
    const clock::time_point before = clock::now();
    if (before >= deadline) break;
    sched_yield();
    // A long yield that did not bring the other side's step let other
    // threads run: on a crowded machine a sleeper woken gets its turn
    // sooner than a thread that keeps yielding, so sleep.
    if (clock::now() - before > SPIN_YIELD_CROWDED && events.load(std::memory_order_acquire) == seen) break;
  }
  limit /= 2;
  spin.limit_ns.store(limit < SPIN_MIN.count() ? 0 : limit, std::memory_order_relaxed);
  return false;
}

} // namespace

// The items wait in `fifo` (with their streams in `fifo_stream_index`)
// until the receiver takes all of them at once into `batch` and hands them
// out from there without the lock. Both count towards the capacity.
struct TThreadQueue {
  pthread_mutex_t lock;
  // The receiver and the senders wait apart, so that an item sent wakes only
  // the receiver and not the other senders blocked on a full queue.
  pthread_cond_t cond_recv;  // something to hand out, an end, or a release
  pthread_cond_t cond_send;  // room, or the receiver's end of a stream
  unsigned nb_streams = 0;    // fixed
  unsigned capacity = 0;      // fixed
  TThreadQueueType type_ = THREAD_QUEUE_PACKETS;  // fixed

  // One flag word per stream; changed under `lock`, read without it by the
  // receiver's hand-out.
  std::unique_ptr<std::atomic<unsigned>[]> finished;
  std::atomic<int> choked{0};  // changed under `lock`

  AVContainerFifo* fifo = nullptr;      // lock
  AVFifo* fifo_stream_index = nullptr;  // lock
  AVContainerFifo* batch = nullptr;     // the receiving thread; swapped with fifo under lock
  AVFifo* batch_stream_index = nullptr;
  std::atomic<unsigned> nb_batch{0};    // items in batch: written by the receiver, read by senders

  // Waiters register under `lock` before they sleep, so that a side wakes
  // the other only when someone sleeps. The receiver reads nb_send_waiting
  // without the lock after each item it hands out.
  unsigned nb_recv_waiting = 0;  // lock
  std::atomic<unsigned> nb_send_waiting{0};
  // Moved on by everything the other side may wait for; a side about to
  // sleep first watches its counter for a while.
  std::atomic<uint64_t> recv_events{0};  // an item, an end, a choke change
  std::atomic<uint64_t> send_events{0};  // room, a receiver's end
  TSpin recv_spin;
  TSpin send_spin;
};

namespace {

// Holds the queue's lock and wakes the waiters asked for once it has let
// the lock go, so that they do not wake only to wait for the lock.
class TQueueLock {
public:
  explicit TQueueLock(TThreadQueue* tq) : FQueue(tq) { pthread_mutex_lock(FQueue->lock); }
  ~TQueueLock()
  {
    if (FLocked) pthread_mutex_unlock(FQueue->lock);
    WakeAsked();
  }
  TQueueLock(const TQueueLock&) = delete;
  TQueueLock& operator=(const TQueueLock&) = delete;

  // The receiver's events: an item, an end, a choke change.
  void ReceiverEvent()
  {
    FQueue->recv_events.fetch_add(1, std::memory_order_release);
    if (FQueue->nb_recv_waiting) FWakeReceiver = true;
  }
  // The senders' events: room, or a receiver's end.
  void SenderEvent()
  {
    FQueue->send_events.fetch_add(1, std::memory_order_release);
    if (FQueue->nb_send_waiting.load()) FWakeSenders = true;
  }
  void Unlock()
  {
    pthread_mutex_unlock(FQueue->lock);
    FLocked = false;
    WakeAsked();
  }
  void Lock()
  {
    pthread_mutex_lock(FQueue->lock);
    FLocked = true;
  }
  // Sleeps on cond until woken; the lock is held again on return.
  void Sleep(pthread_cond_t& cond)
  {
    WakeAsked();
    pthread_cond_wait(cond, FQueue->lock);
  }

private:
  void WakeAsked()
  {
    if (FWakeReceiver) pthread_cond_broadcast(FQueue->cond_recv);
    if (FWakeSenders) pthread_cond_broadcast(FQueue->cond_send);
    FWakeReceiver = FWakeSenders = false;
  }

  TThreadQueue* FQueue;
  bool FLocked = true;
  bool FWakeReceiver = false;
  bool FWakeSenders = false;
};

void check_stream(const TThreadQueue* tq, unsigned stream_idx)
{
  MEDIORA_ASSERT_MSG(stream_idx < tq->nb_streams, "thread queue stream index out of range");
}

void unref_item(const TThreadQueue* tq, void* data)
{
  if (tq->type_ == THREAD_QUEUE_FRAMES)
    av_frame_unref(static_cast<AVFrame*>(data));
  else
    av_packet_unref(static_cast<AVPacket*>(data));
}

bool has_room_locked(const TThreadQueue* tq)
{
  return av_fifo_can_read(tq->fifo_stream_index) + tq->nb_batch.load() < tq->capacity;
}

// Hands out the oldest item of the batch, on the receiving thread without
// the lock: 0 with the item, or 1 when its stream was given up (the item is
// dropped). Tells a sender waiting for room.
int take_from_batch(TThreadQueue* tq, int* stream_idx, void* data)
{
  int ret = av_container_fifo_read(tq->batch, data, 0);
  MEDIORA_ASSERT(ret >= 0);
  unsigned idx = 0;
  ret = av_fifo_read(tq->batch_stream_index, &idx, 1);
  MEDIORA_ASSERT_MSG(ret >= 0, "thread queue FIFOs out of step");
  // A sender registers as waiting before it looks for room, and this looks
  // for waiting senders after making room: one of the two sees the other.
  tq->nb_batch.fetch_sub(1);
  tq->send_events.fetch_add(1, std::memory_order_release);
  if (tq->nb_send_waiting.load()) {
    // The registered sender sleeps once it has let the lock go.
    TQueueLock guard(tq);
    pthread_cond_broadcast(tq->cond_send);
  }
  if (tq->finished[idx].load() & FINISHED_RECV) {
    // The receiver gave this stream up: what is still queued goes.
    unref_item(tq, data);
    return 1;
  }
  *stream_idx = static_cast<int>(idx);
  return 0;
}

// One step of the receiver, under the lock: 1 when the batch holds items
// that may be handed out; otherwise an end or AVERROR(EAGAIN).
int receive_locked(TThreadQueue* tq, int* stream_idx)
{
  if (tq->choked.load()) return AVERROR(EAGAIN);

  if (!av_container_fifo_can_read(tq->batch) && av_container_fifo_can_read(tq->fifo)) {
    // Everything queued at once: the batch is empty, so the two swap.
    const unsigned n = static_cast<unsigned>(av_fifo_can_read(tq->fifo_stream_index));
    std::swap(tq->fifo, tq->batch);
    std::swap(tq->fifo_stream_index, tq->batch_stream_index);
    tq->nb_batch.store(n);
  }
  if (av_container_fifo_can_read(tq->batch)) return 1;

  unsigned nb_finished = 0;
  for (unsigned i = 0; i < tq->nb_streams; i++) {
    const unsigned f = tq->finished[i].load();
    if (f == FINISHED_SEND) {
      tq->finished[i].fetch_or(FINISHED_RECV);
      *stream_idx = static_cast<int>(i);
      return AVERROR_EOF;
    }
    if (f & FINISHED_RECV) nb_finished++;
  }
  return nb_finished == tq->nb_streams ? AVERROR_EOF : AVERROR(EAGAIN);
}

} // namespace

TThreadQueue* tq_alloc(unsigned nb_streams, unsigned queue_size, TThreadQueueType type)
{
  TThreadQueue* tq = new (std::nothrow) TThreadQueue;
  if (!tq) return nullptr;
  pthread_mutex_init(tq->lock);
  pthread_cond_init(tq->cond_recv);
  pthread_cond_init(tq->cond_send);
  tq->nb_streams = nb_streams;
  tq->capacity = queue_size;
  tq->type_ = type;
  tq->finished.reset(new (std::nothrow) std::atomic<unsigned>[nb_streams ? nb_streams : 1]);
  if (!tq->finished) {
    tq_free(&tq);
    return nullptr;
  }
  for (unsigned i = 0; i < nb_streams; i++) tq->finished[i].store(0);
  auto alloc_fifo = [type] {
    return type == THREAD_QUEUE_FRAMES ? av_container_fifo_alloc_avframe(0) : av_container_fifo_alloc_avpacket(0);
  };
  tq->fifo = alloc_fifo();
  tq->batch = alloc_fifo();
  // The index FIFOs grow only for items sent beyond the capacity (see
  // send_item): the room for the others is counted.
  tq->fifo_stream_index = av_fifo_alloc2(queue_size, sizeof(unsigned), 0);
  tq->batch_stream_index = av_fifo_alloc2(queue_size, sizeof(unsigned), 0);
  if (!tq->fifo || !tq->batch || !tq->fifo_stream_index || !tq->batch_stream_index) tq_free(&tq);
  return tq;
}

void tq_free(TThreadQueue** ptq)
{
  TThreadQueue* tq = *ptq;
  if (!tq) return;
  av_container_fifo_free(&tq->fifo);
  av_container_fifo_free(&tq->batch);
  av_fifo_freep2(&tq->fifo_stream_index);
  av_fifo_freep2(&tq->batch_stream_index);
  pthread_cond_destroy(tq->cond_send);
  pthread_cond_destroy(tq->cond_recv);
  pthread_mutex_destroy(tq->lock);
  delete tq;
  *ptq = nullptr;
}

namespace {

int send_item(TThreadQueue* tq, unsigned stream_idx, void* data, bool wait_for_room)
{
  check_stream(tq, stream_idx);
  TQueueLock guard(tq);

  if (tq->finished[stream_idx].load() & FINISHED_SEND) return AVERROR(EINVAL);

  bool watched = false;
  while (wait_for_room && !(tq->finished[stream_idx].load() & FINISHED_RECV) && !has_room_locked(tq)) {
    if (!watched) {
      // The receiver may make room in a moment: watch before sleeping.
      watched = true;
      const uint64_t seen = tq->send_events.load(std::memory_order_acquire);
      guard.Unlock();
      spin_for_change(tq->send_events, seen, tq->send_spin);
      guard.Lock();
      continue;
    }
    // Registered first, then one more look (see take_from_batch).
    tq->nb_send_waiting.fetch_add(1);
    if (!has_room_locked(tq) && !(tq->finished[stream_idx].load() & FINISHED_RECV)) guard.Sleep(tq->cond_send);
    tq->nb_send_waiting.fetch_sub(1);
    watched = false;
  }

  if (tq->finished[stream_idx].load() & FINISHED_RECV) {
    tq->finished[stream_idx].fetch_or(FINISHED_SEND);
    return AVERROR_EOF;
  }

  // An item beyond the capacity first makes room for its index, so that
  // the writes below cannot fail apart and the two FIFOs stay in step.
  int ret = 0;
  if (!av_fifo_can_write(tq->fifo_stream_index)) ret = av_fifo_grow2(tq->fifo_stream_index, 1);
  if (ret < 0) return ret;
  ret = av_container_fifo_write(tq->fifo, data, 0);
  if (ret < 0) return ret;
  ret = av_fifo_write(tq->fifo_stream_index, &stream_idx, 1);
  MEDIORA_ASSERT_MSG(ret >= 0, "thread queue FIFOs out of step");
  guard.ReceiverEvent();
  return 0;
}

} // namespace

int tq_send(TThreadQueue* tq, unsigned stream_idx, void* data) { return send_item(tq, stream_idx, data, true); }

int tq_send_unbounded(TThreadQueue* tq, unsigned stream_idx, void* data)
{
  return send_item(tq, stream_idx, data, false);
}

void tq_send_finish(TThreadQueue* tq, unsigned stream_idx)
{
  check_stream(tq, stream_idx);
  TQueueLock guard(tq);
  tq->finished[stream_idx].fetch_or(FINISHED_SEND);
  // The receiver must be able to see the end.
  tq->choked.store(0);
  guard.ReceiverEvent();
}

int tq_receive(TThreadQueue* tq, int* stream_idx, void* data, unsigned flags)
{
  *stream_idx = -1;
  for (;;) {
    // What was taken before goes out without the lock while not choked.
    while (tq->nb_batch.load(std::memory_order_relaxed) && !tq->choked.load())
      if (take_from_batch(tq, stream_idx, data) == 0) return 0;

    TQueueLock guard(tq);
    bool watched = false;
    int ret;
    while ((ret = receive_locked(tq, stream_idx)) == AVERROR(EAGAIN) && !(flags & THREAD_QUEUE_RECV_NONBLOCK)) {
      if (!watched) {
        // A sender may bring something in a moment: watch before sleeping.
        watched = true;
        const uint64_t seen = tq->recv_events.load(std::memory_order_acquire);
        guard.Unlock();
        spin_for_change(tq->recv_events, seen, tq->recv_spin);
        guard.Lock();
        continue;
      }
      tq->nb_recv_waiting++;
      guard.Sleep(tq->cond_recv);
      tq->nb_recv_waiting--;
      watched = false;
    }
    if (ret != 1) return ret;
  }
}

void tq_receive_finish(TThreadQueue* tq, unsigned stream_idx)
{
  check_stream(tq, stream_idx);
  TQueueLock guard(tq);
  tq->finished[stream_idx].fetch_or(FINISHED_RECV);
  // Senders blocked on the stream see its end; a receive waiting on another
  // thread may now have nothing left to wait for.
  guard.SenderEvent();
  guard.ReceiverEvent();
}

void tq_choke(TThreadQueue* tq, int choked)
{
  TQueueLock guard(tq);
  const int value = choked ? 1 : 0;
  if (tq->choked.load() != value) {
    tq->choked.store(value);
    guard.ReceiverEvent();
  }
}

} // namespace Mediora
