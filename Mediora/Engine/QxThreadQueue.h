// The bounded, blocking, multi-stream queue that carries packets or frames
// from one stage thread of a transcoding task to the next. Only the
// scheduler (FFmpegSched) uses it: every decoder, encoder, filter graph and
// muxer node has one as its input.
//
// - The capacity counts items across all streams together, and the order of
//   arrival is kept across streams.
// - Each stream ends independently on both sides. The sender's end
//   (tq_send_finish) reaches the receiver once, after every item queued
//   before it has been taken, as AVERROR_EOF with the stream's index; ends
//   that become visible together are reported in stream-index order. Once
//   every stream has ended for the receiver, every receive answers
//   AVERROR_EOF with stream index -1.
// - The receiver's end (tq_receive_finish) makes every later send on that
//   stream answer AVERROR_EOF without blocking (a blocked sender wakes and
//   gets it), and items of that stream still queued are dropped when they
//   come up. It wakes every waiter: a receive waiting on another thread
//   answers AVERROR_EOF once no stream is left open.
// - A choked queue hands nothing to its receiver, full or not; finishing any
//   stream for sending releases the choke, so that the receiver sees the end.
//
// Sending moves the item's references into the queue and leaves the caller's
// packet or frame blank; receiving moves them out again. Items are never
// copied.
//
// Threads: any number of senders, one receiver (one thread at a time). One
// lock per queue guards what senders and receiver share; the queue takes no
// other lock while holding its own, so the scheduler may call the
// non-blocking operations (tq_send_finish, tq_receive_finish, tq_choke)
// under its own locks. An operation wakes the other side after it has let
// the lock go, so a queue may be freed only once no thread is inside any of
// its operations.
//
// Cost: the receiver takes everything queued in one go and hands it out
// without the lock; a side wakes the other only when that one sleeps; and a
// side that would have to wait first watches briefly for the other side's
// next step (yielding the processor meanwhile) before it sleeps, so that
// stages passing small items quickly do not sleep and wake for each one.
#pragma once

#include <cstdint>

namespace Mediora {

enum TThreadQueueType { THREAD_QUEUE_FRAMES, THREAD_QUEUE_PACKETS };

// tq_receive flag: answer AVERROR(EAGAIN) instead of waiting.
constexpr unsigned THREAD_QUEUE_RECV_NONBLOCK = 1;

struct TThreadQueue;

// A queue of nb_streams streams holding at most queue_size items of the
// given kind; nil when out of memory.
TThreadQueue* tq_alloc(unsigned nb_streams, unsigned queue_size, TThreadQueueType type);
// Frees the queue with every item still in it and clears the pointer;
// nothing for nil.
void tq_free(TThreadQueue** tq);

// Moves `data` (an AVPacket or AVFrame of the queue's kind) into the queue,
// waiting while it is full. 0 when queued; AVERROR_EOF when the receiver has
// finished the stream (it is then finished on both sides); AVERROR(EINVAL)
// when the sender had already finished it; or the FIFO's error.
int tq_send(TThreadQueue* tq, unsigned stream_idx, void* data);
// The same without ever waiting for room: the item goes in beyond the
// capacity when the queue is full (and then counts towards it like any
// other). For the rare small items whose sender must not wait on the
// receiver, such as commands to a graph from the stage it feeds.
int tq_send_unbounded(TThreadQueue* tq, unsigned stream_idx, void* data);
// The sender will send nothing more on the stream.
void tq_send_finish(TThreadQueue* tq, unsigned stream_idx);

// Takes the oldest item into `data` (0, its stream in *stream_idx), or
// reports a stream's end (AVERROR_EOF with its index) or the end of all
// streams (AVERROR_EOF with -1). Waits while nothing can be handed out,
// unless flags hold THREAD_QUEUE_RECV_NONBLOCK: then AVERROR(EAGAIN).
int tq_receive(TThreadQueue* tq, int* stream_idx, void* data, unsigned flags);
// The receiver will take nothing more from the stream.
void tq_receive_finish(TThreadQueue* tq, unsigned stream_idx);

// Chokes (nonzero) or releases (0) the queue for its receiver.
void tq_choke(TThreadQueue* tq, int choked);

} // namespace Mediora
