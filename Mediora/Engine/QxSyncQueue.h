// A queue that takes frames, or packets, of several streams and hands them
// out only in an order that keeps the streams in step.
//
// - The queue head is the earliest head timestamp (largest end timestamp
//   sent) among the limiting streams. An item goes out only when it does not
//   end after the head; items without an end timestamp, and every item of a
//   queue without limiting streams, go out at once. Until every limiting
//   stream has sent a timestamp there is no head, and nothing with a
//   timestamp goes out.
// - A limiting stream that ends finishes every stream whose head is not
//   before its own, so the output ends with its shortest limiting stream;
//   what those streams still hold past that point is dropped.
// - A stream can be limited to a number of frames (sq_limit_frames), and an
//   audio stream of a frame queue can be cut into frames of a fixed sample
//   count (sq_frame_samples); the last one may be shorter.
// - When one stream holds back more than buf_size_us of its own data behind
//   its head, the streams that block it get fake heads (the overflow
//   heartbeat) so the queue does not stall.
//
// Sending moves the item's references into the queue; a nil item ends the
// stream. The queue is not thread-safe: its owner serialises every call (the
// scheduler under the encoder sync queue's lock, the muxer on its one
// thread).
#pragma once

#include <cstdint>

struct AVFrame;
struct AVPacket;

namespace Mediora {

enum TSyncQueueType { SYNC_QUEUE_PACKETS, SYNC_QUEUE_FRAMES };

// One item: a frame or a packet by the queue's type; nil ends a stream.
union TSyncQueueFrame {
  AVFrame* f;
  AVPacket* p;
  void* ptr;
};

inline TSyncQueueFrame SQFRAME(AVFrame* f) { TSyncQueueFrame r; r.f = f; return r; }
inline TSyncQueueFrame SQPKT(AVPacket* p) { TSyncQueueFrame r; r.p = p; return r; }

struct TSyncQueue;

// An empty queue; logctx is the log context of its debug lines. Nil when out
// of memory.
TSyncQueue* sq_alloc(TSyncQueueType type, uint64_t buf_size_us, void* logctx);
// Frees the queue with every item still in it and clears the pointer;
// nothing for nil.
void sq_free(TSyncQueue** sq);

// Adds a stream; returns its index or AVERROR(ENOMEM).
int sq_add_stream(TSyncQueue* sq, int limiting);
// Limits the stream to frames_max frames; a stream that has already sent
// that many is finished at once.
void sq_limit_frames(TSyncQueue* sq, unsigned stream_idx, uint64_t frames_max);
// Frame queues only: hands the stream's audio out in frames of exactly
// frame_samples samples (the last may be shorter).
void sq_frame_samples(TSyncQueue* sq, unsigned stream_idx, int frame_samples);

// 0 when accepted (nil: the stream ends); AVERROR_EOF when the stream is
// finished; or the FIFO's error.
int sq_send(TSyncQueue* sq, unsigned stream_idx, TSyncQueueFrame frame);
// Hands out one item of the given stream, or of any stream with -1, into
// `frame`: the index of its stream; AVERROR(EAGAIN) when nothing may go out
// now; AVERROR_EOF when that stream (with -1: every stream) is over.
int sq_receive(TSyncQueue* sq, int stream_idx, TSyncQueueFrame frame);

} // namespace Mediora
