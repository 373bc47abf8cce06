#include "Engine/QxThreadQueue.h"

#include <new>
#include <vector>

#include "Runtime/Binding/AVCodecStubs.h"
#include "Runtime/Binding/AVUtilStubs.h"
#include "Runtime/Binding/QxFFmpegCompat.h"
#include "Platform/SysCore.h"
#include "Runtime/w32pthreads.h"

namespace Mediora {

namespace {

// Bits of a stream's flag word.
constexpr unsigned FINISHED_SEND = 1;  // the sender has finished the stream
constexpr unsigned FINISHED_RECV = 2;  // the receiver has finished it, or has been told of its end

} // namespace

// Every field is guarded by `lock`; nb_streams and type_ are fixed at
// creation.
struct TThreadQueue {
  int choked = 0;
  std::vector<unsigned> finished;  // one flag word per stream
  unsigned nb_streams = 0;
  TThreadQueueType type_ = THREAD_QUEUE_PACKETS;
  AVContainerFifo* fifo = nullptr;   // the items, unbounded by itself
  AVFifo* fifo_stream_index = nullptr;  // their streams; its fixed size bounds the queue
  pthread_mutex_t lock;
  // The receiver and the senders wait apart, so that an item sent wakes only
  // the receiver and not the other senders blocked on a full queue.
  pthread_cond_t cond_recv;  // something to hand out, an end, or a release
  pthread_cond_t cond_send;  // room, or the receiver's end of a stream
};

namespace {

// Holds the queue's lock and wakes the waiters asked for once it has let
// the lock go, so that they do not wake only to wait for the lock.
class TQueueLock {
public:
  explicit TQueueLock(TThreadQueue* tq) : FQueue(tq) { pthread_mutex_lock(FQueue->lock); }
  ~TQueueLock()
  {
    pthread_mutex_unlock(FQueue->lock);
    if (FWakeReceiver) pthread_cond_broadcast(FQueue->cond_recv);
    if (FWakeSenders) pthread_cond_broadcast(FQueue->cond_send);
  }
  TQueueLock(const TQueueLock&) = delete;
  TQueueLock& operator=(const TQueueLock&) = delete;

  void WakeReceiver() { FWakeReceiver = true; }
  void WakeSenders() { FWakeSenders = true; }
  // Waiting releases the lock: what was asked for must be woken first.
  void Wait(pthread_cond_t& cond)
  {
    if (FWakeReceiver) pthread_cond_broadcast(FQueue->cond_recv);
    if (FWakeSenders) pthread_cond_broadcast(FQueue->cond_send);
    FWakeReceiver = FWakeSenders = false;
    pthread_cond_wait(cond, FQueue->lock);
  }

private:
  TThreadQueue* FQueue;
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

// One step of the receiver, under the lock.
int receive_locked(TThreadQueue* tq, int* stream_idx, void* data)
{
  if (tq->choked) return AVERROR(EAGAIN);

  while (av_container_fifo_can_read(tq->fifo)) {
    int ret = av_container_fifo_read(tq->fifo, data, 0);
    MEDIORA_ASSERT(ret >= 0);
    unsigned idx = 0;
    ret = av_fifo_read(tq->fifo_stream_index, &idx, 1);
    MEDIORA_ASSERT_MSG(ret >= 0, "thread queue FIFOs out of step");
    if (tq->finished[idx] & FINISHED_RECV) {
      // The receiver gave this stream up: what is still queued goes.
      unref_item(tq, data);
      continue;
    }
    *stream_idx = static_cast<int>(idx);
    return 0;
  }

  unsigned nb_finished = 0;
  for (unsigned i = 0; i < tq->nb_streams; i++) {
    if (tq->finished[i] == FINISHED_SEND) {
      tq->finished[i] |= FINISHED_RECV;
      *stream_idx = static_cast<int>(i);
      return AVERROR_EOF;
    }
    if (tq->finished[i] & FINISHED_RECV) nb_finished++;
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
  tq->type_ = type;
  try {
    tq->finished.assign(nb_streams, 0);
  } catch (const std::bad_alloc&) {
    tq_free(&tq);
    return nullptr;
  }
  tq->fifo = type == THREAD_QUEUE_FRAMES ? av_container_fifo_alloc_avframe(0) : av_container_fifo_alloc_avpacket(0);
  tq->fifo_stream_index = av_fifo_alloc2(queue_size, sizeof(unsigned), 0);
  if (!tq->fifo || !tq->fifo_stream_index) tq_free(&tq);
  return tq;
}

void tq_free(TThreadQueue** ptq)
{
  TThreadQueue* tq = *ptq;
  if (!tq) return;
  av_container_fifo_free(&tq->fifo);
  av_fifo_freep2(&tq->fifo_stream_index);
  pthread_cond_destroy(tq->cond_send);
  pthread_cond_destroy(tq->cond_recv);
  pthread_mutex_destroy(tq->lock);
  delete tq;
  *ptq = nullptr;
}

int tq_send(TThreadQueue* tq, unsigned stream_idx, void* data)
{
  check_stream(tq, stream_idx);
  TQueueLock guard(tq);

  if (tq->finished[stream_idx] & FINISHED_SEND) return AVERROR(EINVAL);

  while (!(tq->finished[stream_idx] & FINISHED_RECV) && !av_fifo_can_write(tq->fifo_stream_index))
    guard.Wait(tq->cond_send);

  if (tq->finished[stream_idx] & FINISHED_RECV) {
    tq->finished[stream_idx] |= FINISHED_SEND;
    return AVERROR_EOF;
  }

  int ret = av_container_fifo_write(tq->fifo, data, 0);
  if (ret < 0) return ret;
  // There is room (checked above, and the index FIFO never grows), so this
  // cannot fail and the two FIFOs stay in step.
  ret = av_fifo_write(tq->fifo_stream_index, &stream_idx, 1);
  MEDIORA_ASSERT_MSG(ret >= 0, "thread queue FIFOs out of step");
  guard.WakeReceiver();
  return 0;
}

void tq_send_finish(TThreadQueue* tq, unsigned stream_idx)
{
  check_stream(tq, stream_idx);
  TQueueLock guard(tq);
  tq->finished[stream_idx] |= FINISHED_SEND;
  // The receiver must be able to see the end.
  tq->choked = 0;
  guard.WakeReceiver();
}

int tq_receive(TThreadQueue* tq, int* stream_idx, void* data, unsigned flags)
{
  *stream_idx = -1;
  TQueueLock guard(tq);
  for (;;) {
    const size_t queued = av_container_fifo_can_read(tq->fifo);
    int ret = receive_locked(tq, stream_idx, data);
    // Every item taken makes room: wake the senders blocked on a full queue.
    if (queued != av_container_fifo_can_read(tq->fifo)) guard.WakeSenders();
    if (ret != AVERROR(EAGAIN) || (flags & THREAD_QUEUE_RECV_NONBLOCK)) return ret;
    guard.Wait(tq->cond_recv);
  }
}

void tq_receive_finish(TThreadQueue* tq, unsigned stream_idx)
{
  check_stream(tq, stream_idx);
  TQueueLock guard(tq);
  tq->finished[stream_idx] |= FINISHED_RECV;
  // Senders blocked on the stream see its end; a receive waiting on another
  // thread may now have nothing left to wait for.
  guard.WakeSenders();
  guard.WakeReceiver();
}

void tq_choke(TThreadQueue* tq, int choked)
{
  TQueueLock guard(tq);
  const int value = choked ? 1 : 0;
  if (tq->choked != value) {
    tq->choked = value;
    guard.WakeReceiver();
  }
}

} // namespace Mediora
