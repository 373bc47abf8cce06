/*
 * Queues the frames or packets of several streams, one FIFO for each, and lets an item out once
 * its end time is no later than that of the queue head, the limiting stream that is furthest
 * behind. sq_send appends an item and advances its stream's head_ts, which can move the queue head
 * or finish streams; sq_receive tests the oldest item of a stream against that head. When a
 * lagging stream holds back too much, sq_receive advances it with an invented timestamp and tries
 * once more. No lock is taken here, so calls on one queue must not overlap.
 */
#include "Mediora/Engine/QxSyncQueue.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <vector>

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Platform/SysCore.h"

namespace Mediora {
using namespace Mediora::Bound;

namespace {

struct TSyncQueueStream {
  AVContainerFifo* fifo = nullptr;  // owns the queued items
  AVRational tb = {1, 1};
  // Samples still to be handed out; a frame used in part counts with the samples it has left.
  int64_t samples_queued = 0;
  int64_t head_ts = AV_NOPTS_VALUE;  // largest end timestamp sent, in tb
  int limiting = 0;
  int finished = 0;
  uint64_t frames_sent = 0;
  uint64_t samples_sent = 0;
  uint64_t frames_max = INT64_MAX;
  // Samples wanted in each frame given out, where the last one may be shorter; 0 passes frames on
  // as they were sent.
  int frame_samples = 0;
};

} // namespace

struct TSyncQueue {
  TSyncQueueType type_ = SYNC_QUEUE_FRAMES;
  void* logctx = nullptr;
  int finished = 0;
  // -1 until every limiting stream has a timestamp; until then timestamped items wait if the queue
  // has a limiting stream.
  int head_stream = -1;           // limiting stream with the smallest head_ts
  int head_finished_stream = -1;  // finished limiting stream with the smallest head_ts
  int64_t buf_size_us = 0;
  std::vector<TSyncQueueStream> streams;
  int have_limiting = 0;
  // The alignment less one: for 32 bytes it is 31, and an address is aligned when its AND with 31
  // gives 0. It stays 0 until sq_frame_samples is called.
  uintptr_t align_mask = 0;
};

namespace {

// Seconds, as the debug lines show them.
struct TTsText {
  // The text lives inside the object, and a temporary lasts until the end of the av_log statement
  // that makes it, so its buffer can be passed as an argument.
  char s[32];
  TTsText(int64_t ts, AVRational tb)
  {
    if (ts == AV_NOPTS_VALUE)
      snprintf(s, sizeof(s), "NOPTS");
    else
      snprintf(s, sizeof(s), "%.6g", static_cast<double>(ts) * tb.num / tb.den);
  }
};

double ts_seconds(int64_t ts, AVRational tb) { return static_cast<double>(ts) * tb.num / tb.den; }

// The lines of every frame sent and received hand their times to the
// library's formatter as numbers: it formats a line only when a receiver
// takes its level, and text made beforehand cost more than the queue itself.
void log_send(const TSyncQueue* sq, unsigned idx, int64_t ts, AVRational tb)
{
  if (ts == AV_NOPTS_VALUE)
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: send %u ts NOPTS\n", idx);
  else
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: send %u ts %.6g\n", idx, ts_seconds(ts, tb));
}

void log_receive(const TSyncQueue* sq, unsigned idx, int64_t ts, AVRational tb, const TSyncQueueStream* head)
{
  const char* head_text = head ? "NOPTS" : "N/A";
  const bool head_ts = head && head->head_ts != AV_NOPTS_VALUE;
  const double head_s = head_ts ? ts_seconds(head->head_ts, head->tb) : 0;
  if (ts != AV_NOPTS_VALUE && head_ts)
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts %.6g queue head %d ts %.6g\n", idx, ts_seconds(ts, tb),
           sq->head_stream, head_s);
  else if (ts != AV_NOPTS_VALUE)
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts %.6g queue head %d ts %s\n", idx, ts_seconds(ts, tb),
           sq->head_stream, head_text);
  else if (head_ts)
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts NOPTS queue head %d ts %.6g\n", idx, sq->head_stream,
           head_s);
  else
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: receive %u ts NOPTS queue head %d ts %s\n", idx, sq->head_stream,
           head_text);
}

bool item_null(const TSyncQueue* sq, TSyncQueueFrame frame) { return frame.ptr == nullptr; }

AVRational item_tb(const TSyncQueue* sq, TSyncQueueFrame frame)
{
  return sq->type_ == SYNC_QUEUE_PACKETS ? frame.p->time_base : frame.f->time_base;
}

// Packets count as 0 samples, which leaves the sample counters unchanged for them.
int item_samples(const TSyncQueue* sq, TSyncQueueFrame frame)
{
  return sq->type_ == SYNC_QUEUE_FRAMES ? frame.f->nb_samples : 0;
}

// The item's end timestamp, or that of its first nb_samples samples.
int64_t item_end(const TSyncQueue* sq, TSyncQueueFrame frame, int nb_samples)
{
  if (sq->type_ == SYNC_QUEUE_PACKETS) {
    if (frame.p->pts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return frame.p->pts + frame.p->duration;
  }
  if (frame.f->pts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  // 1024 samples at 48000 Hz in a time base of 1/1000 add 21. With nb_samples 0 the duration
  // stored in the frame is used, which sq_send has set for audio.
  if (nb_samples)
    return frame.f->pts + av_rescale_q(nb_samples, AVRational{1, frame.f->sample_rate}, frame.f->time_base);
  return frame.f->pts + frame.f->pkt_duration;
}

TSyncQueueStream& stream_at(TSyncQueue* sq, unsigned idx)
{
  MEDIORA_ASSERT_MSG(idx < sq->streams.size(), "sync queue stream index out of range");
  return sq->streams[idx];
}

// Marks the stream as finished but leaves its queued items in place, so they can still be
// received. Calling it again for a finished stream does no harm.
void finish_stream(TSyncQueue* sq, unsigned idx)
{
  TSyncQueueStream& st = sq->streams[idx];
  if (!st.finished)
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", idx, TTsText(st.head_ts, st.tb).s);
  st.finished = 1;

  // A stream that is not limiting, or never had a timestamp, sets no end for the others.
  if (st.limiting && st.head_ts != AV_NOPTS_VALUE) {
    if (sq->head_finished_stream < 0 ||
        av_compare_ts(st.head_ts, st.tb, sq->streams[sq->head_finished_stream].head_ts,
                      sq->streams[sq->head_finished_stream].tb) < 0)
      sq->head_finished_stream = static_cast<int>(idx);

    // Streams that have reached the finished head take nothing more.
    const TSyncQueueStream& head = sq->streams[sq->head_finished_stream];
    for (unsigned i = 0; i < sq->streams.size(); i++) {
      TSyncQueueStream& other = sq->streams[i];
      // An equal end time counts as reached. With the finished head at 10 s, a stream at 10 s or
      // 10.5 s is finished here, while one at 9 s goes on until stream_update_ts sees it arrive.
      if (&other == &head || other.head_ts == AV_NOPTS_VALUE ||
          av_compare_ts(head.head_ts, head.tb, other.head_ts, other.tb) > 0)
        continue;
      if (!other.finished)
        av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
               TTsText(other.head_ts, other.tb).s);
      other.finished = 1;
    }
  }

  for (const TSyncQueueStream& s : sq->streams)
    if (!s.finished) return;
  sq->finished = 1;
  av_log(sq->logctx, AV_LOG_DEBUG, "sq: finish queue\n");
}

// Makes head_stream the limiting stream with the smallest head_ts. It needs to run only while
// there is no head or when the head itself has advanced: since head_ts never goes back, progress
// of another stream cannot put that stream last.
void queue_head_update(TSyncQueue* sq)
{
  MEDIORA_ASSERT(sq->have_limiting);

  if (sq->head_stream < 0) {
    // The head is known only once every limiting stream has a timestamp.
    int first_limiting = -1;
    for (unsigned i = 0; i < sq->streams.size(); i++) {
      const TSyncQueueStream& st = sq->streams[i];
      if (!st.limiting) continue;
      if (st.head_ts == AV_NOPTS_VALUE) return;
      if (first_limiting < 0) first_limiting = static_cast<int>(i);
    }
    MEDIORA_ASSERT(first_limiting >= 0);
    sq->head_stream = first_limiting;
  }

  for (unsigned i = 0; i < sq->streams.size(); i++) {
    // Looked up again on each pass, because the previous pass may have chosen a new head.
    const TSyncQueueStream& head = sq->streams[sq->head_stream];
    const TSyncQueueStream& other = sq->streams[i];
    if (other.limiting && other.head_ts != AV_NOPTS_VALUE &&
        av_compare_ts(other.head_ts, other.tb, head.head_ts, head.tb) < 0)
      sq->head_stream = static_cast<int>(i);
  }
}

void stream_update_ts(TSyncQueue* sq, unsigned idx, int64_t ts)
{
  TSyncQueueStream& st = sq->streams[idx];
  // A missing timestamp or one that is not later changes nothing, so head_ts only grows; the
  // choice of the queue head relies on this.
  if (ts == AV_NOPTS_VALUE || (st.head_ts != AV_NOPTS_VALUE && st.head_ts >= ts)) return;
  st.head_ts = ts;

  // A stream that has run past a finished limiting stream is over too.
  if (sq->head_finished_stream >= 0) {
    const TSyncQueueStream& fin = sq->streams[sq->head_finished_stream];
    if (av_compare_ts(fin.head_ts, fin.tb, ts, st.tb) <= 0) finish_stream(sq, idx);
  }

  if (st.limiting && (sq->head_stream < 0 || sq->head_stream == static_cast<int>(idx)))
    queue_head_update(sq);
}

// Only the first line size is checked: every plane is always advanced by the
// same offset, so one aligned plane means all are.
bool frame_aligned(const TSyncQueue* sq, const AVFrame* frame)
{
  MEDIORA_ASSERT(frame->nb_samples > 0);
  MEDIORA_ASSERT(sq->align_mask);
  // The last test asks for at least one full aligned block: with a mask of 31, a line size of 0
  // passes the AND but fails here.
  return !(reinterpret_cast<uintptr_t>(frame->data[0]) & sq->align_mask) &&
         !(static_cast<uintptr_t>(frame->linesize[0]) & sq->align_mask) &&
         static_cast<uintptr_t>(frame->linesize[0]) > sq->align_mask;
}

// Drops the first nb_samples samples of an audio frame in place.
void offset_audio(AVFrame* f, int nb_samples)
{
  const int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  const int planes = planar ? f->ch_layout.nb_channels : 1;
  const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
  MEDIORA_ASSERT(bps > 0);
  // At least one sample must remain. A frame that is used up is drained from the FIFO by the
  // caller instead.
  MEDIORA_ASSERT(nb_samples < f->nb_samples);
  // Dropping 480 samples of 16-bit stereo moves an interleaved plane by 480 * 2 * 2 = 1920 bytes,
  // and each plane of a planar format by 960.
  const int offset = nb_samples * bps * (planar ? 1 : f->ch_layout.nb_channels);

  for (int i = 0; i < planes; i++) {
    f->extended_data[i] += offset;
    if (i < AV_NUM_DATA_POINTERS) f->data[i] = f->extended_data[i];
  }
  f->linesize[0] -= offset;
  f->nb_samples -= nb_samples;
  // nb_samples of the frame is already reduced here. In a time base of 1/48000, a frame of 1024
  // samples that loses 480 gets a duration of 544 and a pts 480 higher.
  f->pkt_duration = av_rescale_q(f->nb_samples, AVRational{1, f->sample_rate}, f->time_base);
  f->pts += av_rescale_q(nb_samples, AVRational{1, f->sample_rate}, f->time_base);
}

// The frame stays in the FIFO, so changes made through the pointer change the queued frame itself.
// An offset with no item behind it fails the assertion.
AVFrame* peek_frame(TSyncQueueStream& st, size_t offset = 0)
{
  void* obj = nullptr;
  int ret = av_container_fifo_peek(st.fifo, &obj, offset);
  MEDIORA_ASSERT(ret >= 0);
  return static_cast<AVFrame*>(obj);
}

// Builds a frame of exactly nb_samples samples from the head of the stream.
int receive_samples(TSyncQueue* sq, TSyncQueueStream& st, AVFrame* dst, int nb_samples)
{
  MEDIORA_ASSERT(st.samples_queued >= nb_samples);
  AVFrame* src = peek_frame(st);
  int ret;

  // Enough samples in aligned memory: a reference cut to length will do.
  if (src->nb_samples > nb_samples && frame_aligned(sq, src)) {
    // The reference must be taken before src is advanced, as it has to start at the old first
    // sample. Cutting 1024 from 2048 samples leaves both frames on the same buffer, dst with the
    // first half and src with the second.
    ret = av_frame_ref(dst, src);
    if (ret < 0) return ret;
    dst->nb_samples = nb_samples;
    offset_audio(src, nb_samples);
    st.samples_queued -= nb_samples;
  } else {
    // Layout, format and sample count come first because av_frame_get_buffer sizes the buffer from
    // them. Nothing has left the queue yet, so a failure up to the copy loop loses no samples.
    ret = av_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0) return ret;
    dst->format = src->format;
    dst->nb_samples = nb_samples;
    ret = av_frame_get_buffer(dst, 0);
    if (ret >= 0) ret = av_frame_copy_props(dst, src);
    if (ret < 0) {
      av_frame_unref(dst);
      return ret;
    }

    // From here nb_samples counts what has been filled. For 1024 samples from two queued frames of
    // 600, the first pass copies 600 and drains that frame; the second copies 424 and leaves 176
    // in the queue.
    dst->nb_samples = 0;
    while (dst->nb_samples < nb_samples) {
      src = peek_frame(st);
      const int to_copy = FFMIN(nb_samples - dst->nb_samples, src->nb_samples);
      av_samples_copy(dst->extended_data, src->extended_data, dst->nb_samples, 0, to_copy,
                      dst->ch_layout.nb_channels, static_cast<AVSampleFormat>(dst->format));
      if (to_copy < src->nb_samples)
        offset_audio(src, to_copy);
      else
        av_container_fifo_drain(st.fifo, 1);
      st.samples_queued -= to_copy;
      dst->nb_samples += to_copy;
    }
  }

  // The duration taken over from the source describes the source frame, not the nb_samples given
  // out.
  dst->pkt_duration = av_rescale_q(nb_samples, AVRational{1, dst->sample_rate}, dst->time_base);
  return 0;
}

int receive_for_stream(TSyncQueue* sq, unsigned idx, TSyncQueueFrame frame)
{
  TSyncQueueStream& st = stream_at(sq, idx);
  const TSyncQueueStream* head = sq->head_stream >= 0 ? &sq->streams[sq->head_stream] : nullptr;

  // A stream with a fixed frame size waits until a whole frame is there. With 500 samples queued
  // and 1024 wanted, the answer is EAGAIN until the stream finishes; then the 500 may go out as a
  // short frame.
  if (av_container_fifo_can_read(st.fifo) && (st.frame_samples <= st.samples_queued || st.finished)) {
    int nb_samples = st.frame_samples;
    if (st.finished) nb_samples = static_cast<int>(FFMIN(nb_samples, st.samples_queued));

    TSyncQueueFrame peek;
    peek.ptr = nullptr;
    int ret = av_container_fifo_peek(st.fifo, &peek.ptr, 0);
    MEDIORA_ASSERT(ret >= 0);
    const int64_t ts = item_end(sq, peek, nb_samples);

    // Without a head, limiting streams hold back everything that has a
    // timestamp: nothing is known yet about where the others are.
    int cmp = 1;
    if (ts != AV_NOPTS_VALUE && head) cmp = av_compare_ts(ts, st.tb, head->head_ts, head->tb);

    // An item that ends exactly at the head may go: with the head at 2 s, one ending at 2 s passes
    // and one ending at 2.04 s waits. Items without a timestamp cannot be compared and are not
    // held back.
    if (cmp <= 0 || ts == AV_NOPTS_VALUE || !sq->have_limiting) {
      // A frame that already has the right length and alignment is moved out as it is; otherwise
      // it is cut or rebuilt.
      if (nb_samples && (nb_samples != peek.f->nb_samples || !frame_aligned(sq, peek.f))) {
        ret = receive_samples(sq, st, frame.f, nb_samples);
        if (ret < 0) return ret;
      } else {
        av_container_fifo_read(st.fifo, frame.ptr, 0);
        const int taken = item_samples(sq, frame);
        MEDIORA_ASSERT(st.samples_queued >= taken);
        st.samples_queued -= taken;
      }
      log_receive(sq, idx, item_end(sq, frame, 0), st.tb, head);
      return 0;
    }
  }

  // Once the whole queue is finished the head can advance no more, so an item still held back
  // behind it is answered with end of file rather than EAGAIN.
  return (sq->finished || (st.finished && !av_container_fifo_can_read(st.fifo))) ? AVERROR_EOF
                                                                               : AVERROR(EAGAIN);
}

int receive_internal(TSyncQueue* sq, int idx, TSyncQueueFrame frame)
{
  if (idx >= 0) {
    int ret = receive_for_stream(sq, static_cast<unsigned>(idx), frame);
    return ret < 0 ? ret : idx;
  }

  // Streams are tried in index order and the first that can deliver wins, so items of different
  // streams do not come out sorted by time. End of file needs every stream to report it.
  unsigned nb_eof = 0;
  for (unsigned i = 0; i < sq->streams.size(); i++) {
    int ret = receive_for_stream(sq, i, frame);
    if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) {
      nb_eof += ret == AVERROR_EOF;
      continue;
    }
    return ret < 0 ? ret : static_cast<int>(i);
  }
  return nb_eof == sq->streams.size() ? AVERROR_EOF : AVERROR(EAGAIN);
}

// When a stream's queued data reaches back more than buf_size_us behind its
// own head, every stream that keeps it from going out gets a fake head just
// past its tail. True when that happened.
bool overflow_heartbeat(TSyncQueue* sq, int idx)
{
  if (idx < 0) {
    // The stream that is furthest ahead.
    for (unsigned i = 0; i < sq->streams.size(); i++) {
      const TSyncQueueStream& st = sq->streams[i];
      if (st.head_ts == AV_NOPTS_VALUE) continue;
      if (idx < 0 || av_compare_ts(sq->streams[idx].head_ts, sq->streams[idx].tb, st.head_ts, st.tb) < 0)
        idx = static_cast<int>(i);
    }
    if (idx < 0) return false;
  }

  TSyncQueueStream& st = stream_at(sq, static_cast<unsigned>(idx));
  int64_t tail_ts = AV_NOPTS_VALUE;
  TSyncQueueFrame item;
  item.ptr = nullptr;
  // The tail is the end of the oldest queued item that has a timestamp; for an empty FIFO it stays
  // unset and nothing is forced.
  for (size_t i = 0; tail_ts == AV_NOPTS_VALUE && av_container_fifo_peek(st.fifo, &item.ptr, i) >= 0; i++)
    tail_ts = item_end(sq, item, 0);

  // With a limit of 10 s, a head at 12 s and a tail at 1.5 s are 10.5 s apart and count as an
  // overflow; 9 s apart would not.
  if (tail_ts == AV_NOPTS_VALUE || tail_ts >= st.head_ts ||
      av_rescale_q(st.head_ts - tail_ts, st.tb, AV_TIME_BASE_Q) < sq->buf_size_us)
    return false;

  // One tick past the tail, so that the item ending there no longer lies beyond the streams that
  // held it back.
  tail_ts++;
  for (unsigned i = 0; i < sq->streams.size(); i++) {
    const TSyncQueueStream& other = sq->streams[i];
    if (&other == &st || other.finished ||
        (other.head_ts != AV_NOPTS_VALUE && av_compare_ts(tail_ts, st.tb, other.head_ts, other.tb) <= 0))
      continue;
    int64_t ts = av_rescale_q(tail_ts, st.tb, other.tb);
    // Rescaling to a coarser time base can round back to the present head. 1001 in 1/1000 becomes
    // 25 in 1/25; if the stream is already at 25, the maximum makes it 26 and it still advances.
    if (other.head_ts != AV_NOPTS_VALUE) ts = FFMAX(other.head_ts + 1, ts);
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
           TTsText(other.head_ts, other.tb).s, TTsText(ts, other.tb).s);
    // This may also finish the stream, when the invented time reaches a finished limiting stream.
    stream_update_ts(sq, i, ts);
  }
  return true;
}

} // namespace

TSyncQueue* sq_alloc(TSyncQueueType type, uint64_t buf_size_us, void* logctx)
{
  TSyncQueue* sq = new (std::nothrow) TSyncQueue;
  if (!sq) return nullptr;
  sq->type_ = type;
  // Clamped before the cast: UINT64_MAX would turn into -1, and every backlog would then count as
  // an overflow.
  sq->buf_size_us = static_cast<int64_t>(FFMIN(buf_size_us, static_cast<uint64_t>(INT64_MAX)));
  sq->logctx = logctx;
  return sq;
}

void sq_free(TSyncQueue** psq)
{
  TSyncQueue* sq = *psq;
  if (!sq) return;
  for (TSyncQueueStream& st : sq->streams) av_container_fifo_free(&st.fifo);
  delete sq;
  *psq = nullptr;
}

int sq_add_stream(TSyncQueue* sq, int limiting)
{
  TSyncQueueStream st;
  st.fifo = sq->type_ == SYNC_QUEUE_FRAMES ? av_container_fifo_alloc_avframe(0) : av_container_fifo_alloc_avpacket(0);
  if (!st.fifo) return AVERROR(ENOMEM);
  st.limiting = limiting;
  try {
    // Growing the vector can move its elements, so a reference to a stream must not be kept across
    // this call. The copy shares the FIFO pointer, which is why the local one is freed only when
    // the insertion fails.
    sq->streams.push_back(st);
  } catch (const std::bad_alloc&) {
    av_container_fifo_free(&st.fifo);
    return AVERROR(ENOMEM);
  }
  sq->have_limiting |= limiting;
  return static_cast<int>(sq->streams.size() - 1);
}

void sq_limit_frames(TSyncQueue* sq, unsigned stream_idx, uint64_t frames_max)
{
  TSyncQueueStream& st = stream_at(sq, stream_idx);
  st.frames_max = frames_max;
  // A limit that the stream has already met ends it at once; a limit of 0 does so before its first
  // frame.
  if (st.frames_sent >= st.frames_max) finish_stream(sq, stream_idx);
}

void sq_frame_samples(TSyncQueue* sq, unsigned stream_idx, int frame_samples)
{
  MEDIORA_ASSERT_MSG(sq->type_ == SYNC_QUEUE_FRAMES, "audio re-framing needs a frame queue");
  TSyncQueueStream& st = stream_at(sq, stream_idx);
  st.frame_samples = frame_samples;
  sq->align_mask = av_cpu_max_align() - 1;
}

int sq_send(TSyncQueue* sq, unsigned stream_idx, TSyncQueueFrame frame)
{
  TSyncQueueStream& st = stream_at(sq, stream_idx);

  if (item_null(sq, frame)) {
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u EOF\n", stream_idx);
    finish_stream(sq, stream_idx);
    return 0;
  }
  // The item has not been touched at this point and remains with the caller.
  if (st.finished) return AVERROR_EOF;

  const AVRational tb = item_tb(sq, frame);
  MEDIORA_ASSERT_MSG(tb.num > 0 && tb.den > 0, "sync queue item without a time base");
  // Queued items are compared in the stream's time base, so it may change only while the FIFO is
  // empty. The head is converted along with it: 50 in 1/25 becomes 180000 in 1/90000.
  if (av_cmp_q(tb, st.tb)) {
    MEDIORA_ASSERT_MSG(!av_container_fifo_can_read(st.fifo), "time base changed while items are queued");
    if (st.head_ts != AV_NOPTS_VALUE) st.head_ts = av_rescale_q(st.head_ts, st.tb, tb);
    st.tb = tb;
  }

  const int nb_samples = item_samples(sq, frame);
  if (nb_samples) {
    MEDIORA_ASSERT_MSG(frame.f->sample_rate > 0, "audio frame without a sample rate");
    frame.f->pkt_duration = av_rescale_q(nb_samples, AVRational{1, frame.f->sample_rate}, frame.f->time_base);
  }

  const int64_t ts = item_end(sq, frame, 0);
  log_send(sq, stream_idx, ts, st.tb);

  // The write moves the contents into the FIFO, which is why the end time and the sample count
  // were read before it.
  int ret = av_container_fifo_write(st.fifo, frame.ptr, 0);
  if (ret < 0) return ret;

  // If this item brings the stream up to a finished limiting stream, the stream ends here with the
  // item already queued; the next send gets AVERROR_EOF.
  stream_update_ts(sq, stream_idx, ts);

  st.samples_queued += nb_samples;
  st.samples_sent += nb_samples;
  // With re-framing, the limit counts output frames: three frames of 1000 samples at a frame size
  // of 1024 make 3000 / 1024 = 2.
  if (st.frame_samples)
    st.frames_sent = st.samples_sent / st.frame_samples;
  else
    st.frames_sent++;

  if (st.frames_sent >= st.frames_max) {
    av_log(sq->logctx, AV_LOG_DEBUG, "sq: %u frames_max %" PRIu64 " reached\n", stream_idx, st.frames_max);
    finish_stream(sq, stream_idx);
  }
  return 0;
}

// A negative stream_idx asks for an item of any stream. The result is the index of the stream that
// delivered, AVERROR(EAGAIN) when more input is needed, AVERROR_EOF at the end, or another error.
int sq_receive(TSyncQueue* sq, int stream_idx, TSyncQueueFrame frame)
{
  MEDIORA_ASSERT_MSG(stream_idx < static_cast<int>(sq->streams.size()), "sync queue stream index out of range");
  int ret = receive_internal(sq, stream_idx, frame);
  // A fake heartbeat may have released what a lagging stream held back.
  if (ret == AVERROR(EAGAIN) && overflow_heartbeat(sq, stream_idx)) ret = receive_internal(sq, stream_idx, frame);
  return ret;
}

} // namespace Mediora
