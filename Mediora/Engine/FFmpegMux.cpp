/*
 * Carries packets from the scheduler into libavformat for one output. muxer_thread receives them,
 * mux_filter_packet applies stream-copy rules and bitstream filters, mux_sq_process sends them
 * straight on, through the sync queue or through the size-limit ordering, and mux_write fixes
 * their timestamps and hands them over. of_stream_init sets up the streams' parameters and
 * mux_check_init writes the header before packets may flow; of_write_trailer finishes the output
 * and of_free releases it. The atomics last_filesize and last_write publish the progress, the
 * latter for mux_interrupt_cb, which breaks off stuck I/O.
 */
#include "Mediora/Engine/FFmpegMux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "Mediora/Engine/FFmpeg.h"
#include "Mediora/Engine/FFmpegEnc.h"
#include "Mediora/Engine/FFmpegFilter.h"
#include "Mediora/Engine/QxSyncQueue.h"
#include "Mediora/Runtime/Binding/QxFFmpegCompat.h"
#include "Mediora/Runtime/QxCmdUtils.h"
#include "Mediora/Runtime/QxLoad.h"
#include "Mediora/Runtime/QxMemoryProtocol.h"
#include "Mediora/Runtime/QxSysUtils.h"

namespace Mediora {
using namespace Mediora::Bound;
using namespace Mediora::Posix;

namespace {

// Bits of the task's "abort_on".
constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT = 1 << 0;
// Tested per stream in mux_check_written, while the bit above looks at the packet total of the
// whole output.
constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 1 << 1;

std::string ts_text(int64_t ts)
{
  return ts == AV_NOPTS_VALUE ? std::string("NOPTS") : std::to_string(ts);
}

std::string ts_time_text(int64_t ts, AVRational tb)
{
  // The returned std::string copies the text before this buffer goes out of scope.
  char buf[AV_TS_MAX_STRING_SIZE];
  return av_ts_make_time_string2(buf, ts, tb);
}

// Stamps the task's own clock, not a muxer's last_write; print_sdp needs it because the SDP covers
// several outputs.
void stamp_write(TBaseFFmpeg* task) { task->FLastWrite.store(av_gettime_relative()); }

// The size of what was written so far: the I/O context's size, or its
// position where the size is unknown (a pipe); -1 without an I/O context.
int64_t mux_pb_size(AVIOContext* pb)
{
  if (!pb) return -1;
  int64_t ret = avio_size(pb);
  // Seeking by 0 from the current position moves nothing and just yields that position.
  if (ret <= 0) ret = avio_seek(pb, 0, SEEK_CUR);
  return ret;
}

// The size the output has reached: what the I/O context holds, or, when
// more, the header and every packet handed to the library's muxer, which
// may keep packets (interleaving, clusters) long before they reach the I/O.
int64_t mux_written_size(const TMuxer* mux)
{
  const int64_t size = mux_pb_size(mux->fc->pb);
  if (size < 0 || !mux->header_written) return size;
  // With a 500-byte header and 20000 bytes of packets handed over while the I/O context holds
  // 4096, the result is 20500, so a size limit takes effect without waiting for the library to
  // flush.
  return FFMAX(size, mux->header_size + mux->data_handed);
}

// ---- Timestamps ------------------------------------------------------------------

const char* const latency_stage[LATENCY_PROBE_NB + 1] = {
  "demux", "decode", "decode", "filter", "filter", "encode", "encode", "mux",
};

// The stages that took a notable share (over 5%) of a packet's time from its
// first recorded stamp to now.
std::string mux_debug_ts_line(const AVPacket* pkt)
{
  if (!pkt->opaque_ref) return "N/A";
  const auto* fd = reinterpret_cast<const FFmpegHeader::TFrameData*>(pkt->opaque_ref->data);
  const int64_t now = av_gettime_relative();
  // INT64_MIN marks an unset value, both here and in the wallclock stamps.
  int64_t total = INT64_MIN;
  std::string latency;
  for (int i = 0; i < LATENCY_PROBE_NB; i++) {
    const int64_t val = fd->wallclock[i];
    if (val == INT64_MIN) continue;
    if (total == INT64_MIN) {
      total = now - val;
      latency = Format("total:%gms", {total / 1e3});
    }
    // Looks for the nearest later stamp that was recorded, bridging probes without one; index
    // LATENCY_PROBE_NB stands for the present moment.
    for (int next = i + 1; next <= LATENCY_PROBE_NB; next++) {
      const int64_t val_next = next == LATENCY_PROBE_NB ? now : fd->wallclock[next];
      if (val_next == INT64_MIN) continue;
      const int64_t diff = val_next - val;
      // With stamps at 0, 2000 and now at 100000 us, the first step is 2% and stays out, the
      // second is 98% and is listed. Comparing products means a total of 0 with equal stamps never
      // reaches the division below.
      if (100.0 * diff > 5.0 * total) {
        latency += ", ";
        // Neighbouring probes with the same label, such as indexes 1 and 2, print it once;
        // differing ones print both, as in "demux-decode:".
        if (!strcmp(latency_stage[i], latency_stage[next]))
          latency += latency_stage[i];
        else
          latency += Format("%s-%s:", {latency_stage[i], latency_stage[next]});
        latency += Format(" %gms/%d%%", {diff / 1e3, static_cast<int>(100.0 * diff / total)});
      }
      // Each stamp is compared with one successor only, so the listed steps do not overlap.
      break;
    }
  }
  return latency.empty() ? "N/A" : latency;
}

void mux_log_debug_ts(TOutputStream* ost, const AVPacket* pkt)
{
  // The packet was already rescaled by mux_rescale_ts, so the stream's time base is the right one
  // for its times.
  const AVRational tb = ost->st->time_base;
  av_log(ost, AV_LOG_INFO,
         "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
         ts_text(pkt->pts).c_str(), ts_time_text(pkt->pts, tb).c_str(), ts_text(pkt->dts).c_str(),
         ts_time_text(pkt->dts, tb).c_str(), ts_text(pkt->duration).c_str(),
         ts_time_text(pkt->duration, tb).c_str(), pkt->size, mux_debug_ts_line(pkt).c_str());
}

// Converts the packet from its own time base to the stream's, which must be read at write time
// because avformat_write_header may have changed it.
void mux_rescale_ts(TMuxStream* ms, AVPacket* pkt)
{
  TOutputStream* ost = &ms->ost;
  const AVCodecParameters* par = ost->st->codecpar;
  if (ost->type_ == AVMEDIA_TYPE_AUDIO && !ost->enc) {
    // Delta rescaling keeps copied audio exact under coarse input time bases.
    int duration = av_get_audio_frame_duration2(ost->st->codecpar, pkt->size);
    // The duration in samples cannot be derived from the size for some codecs; 0 then falls back
    // to the nominal frame size.
    if (!duration) duration = par->frame_size;
    // ts_rescale_delta_last carries the running sample position from packet to packet, so the
    // stream's packets must come through here in order. of_streamcopy has already replaced a
    // missing dts by the estimate.
    pkt->dts = av_rescale_delta(pkt->time_base, pkt->dts, AVRational{1, par->sample_rate}, duration,
                                &ms->ts_rescale_delta_last, ost->st->time_base);
    pkt->pts = pkt->dts;
    pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, ost->st->time_base);
  } else {
    av_packet_rescale_ts(pkt, pkt->time_base, ost->st->time_base);
  }
  pkt->time_base = ost->st->time_base;
}

// Rescales the packet, then makes its timestamps acceptable to the format: dts not after pts, and
// dts rising from packet to packet. Returns an error only for a non-monotonic dts under
// Fexit_on_error.
int mux_ts_fixup(TMuxer* mux, TMuxStream* ms, AVPacket* pkt)
{
  TOutputStream* ost = &ms->ost;
  TBaseFFmpeg* task = mux->Owner;
  mux_rescale_ts(ms, pkt);

  const int fmt_flags = mux->fc->oformat->flags;
  if (!(fmt_flags & AVFMT_NOTIMESTAMPS)) {
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
      av_log(ost, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", pkt->dts,
             pkt->pts);
      // Takes the median of pts, dts and the next expected dts. With pts 10, dts 14 and
      // last_mux_dts 11, c is 12 and 36 - 10 - 14 gives 12. Without a previous dts, c is hugely
      // negative and pts wins.
      const int64_t a = pkt->pts, b = pkt->dts, c = ms->last_mux_dts + 1;
      pkt->pts = pkt->dts = a + b + c - FFMIN3(a, b, c) - FFMAX3(a, b, c);
    }
    const bool timed = ost->type_ == AVMEDIA_TYPE_AUDIO || ost->type_ == AVMEDIA_TYPE_VIDEO ||
                       ost->type_ == AVMEDIA_TYPE_SUBTITLE;
    if (timed && pkt->dts != AV_NOPTS_VALUE && ms->last_mux_dts != AV_NOPTS_VALUE) {
      // The lowest dts allowed: after 100 it is 101 for a strict format, but 100 where
      // AVFMT_TS_NONSTRICT permits equal values.
      const int64_t max = ms->last_mux_dts + !(fmt_flags & AVFMT_TS_NONSTRICT);
      if (pkt->dts < max) {
        // Gaps of one or two ticks outside video are logged at debug level only, since rounding
        // between time bases easily causes them.
        int loglevel = max - pkt->dts > 2 || ost->type_ == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
        if (task->Fexit_on_error) loglevel = AV_LOG_ERROR;
        av_log(ost, loglevel, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ",
               ms->last_mux_dts, pkt->dts);
        if (task->Fexit_on_error) {
          av_log(ost, AV_LOG_FATAL, "aborting.\n");
          return AVERROR(EINVAL);
        }
        av_log(ost, loglevel,
               "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
        // pts must be raised before dts is overwritten, as the test needs the old dts. With max
        // 101, dts 98 and pts 99, both become 101; in the other order pts would stay at 99. An
        // unset pts stays unset.
        if (pkt->pts >= pkt->dts) pkt->pts = FFMAX(pkt->pts, max);
        pkt->dts = max;
      }
    }
  }
  // Keeps the corrected value, so the next packet is measured against what was really handed on.
  // An unset dts is kept too and suspends the check for one packet.
  ms->last_mux_dts = pkt->dts;

  if (task->Fdebug_ts) mux_log_debug_ts(ost, pkt);
  return 0;
}

// ---- Writing -----------------------------------------------------------------------

int mux_write(TMuxer* mux, TOutputStream* ost, AVPacket* pkt)
{
  // The plain per-stream fields used below, such as last_mux_dts and data_size_mux, have no lock;
  // they rely on all writes coming from the muxer's node thread.
  MEDIORA_ASSERT_NODE_THREAD(mux->sch, SCH_MSTREAM(mux->sch_idx, 0));
  TMuxStream* ms = ms_from_ost(ost);
  AVFormatContext* s = mux->fc;
  int ret;

  // Measured before this packet is added, so the output can pass the limit by the last packet: at
  // 999990 of 1000000 bytes a 5000-byte packet still goes, and the next one gets AVERROR_EOF.
  const int64_t fs = mux_written_size(mux);
  mux->last_filesize.store(fs);
  if (fs >= mux->limit_filesize) {
    ret = AVERROR_EOF;
    goto fail;
  }

  ret = mux_ts_fixup(mux, ms, pkt);
  if (ret < 0) goto fail;

  {
    ms->data_size_mux += pkt->size;
    // fetch_add returns the count before the increment, so the statistics number packets from 0.
    const int64_t frame_num = atomic_fetch_add(&ost->packets_written, int64_t(1));
    pkt->stream_index = ost->index;
    if (ms->stats.io) enc_stats_write(ost, &ms->stats, nullptr, pkt, frame_num);
  }

  // The size has to be taken now: av_interleaved_write_frame takes over the packet's reference and
  // leaves it blank.
  mux->data_handed += pkt->size;
  // Stamped right before a call that may block, so the timeout in mux_interrupt_cb runs from here.
  mux_stamp_write(mux);
  ret = av_interleaved_write_frame(s, pkt);
  if (ret < 0) {
    // The task's fatal message adds where to look for more.
    av_log(ost, AV_LOG_ERROR, "Error submitting a packet to the muxer: %s\n", print_error(ret).c_str());
    goto fail;
  }
  return 0;

fail:
  // Needed for the exits before the write; after a failed write the packet is already blank and
  // this does nothing.
  av_packet_unref(pkt);
  return ret;
}

// Writes an encoded packet unless its stream has reached its frame limit.
// The frames of encoded video are counted before the encoder; all other
// encoded streams count their packets here. Packets past the limit are
// dropped: the stream's end comes as usual from upstream, where the
// encoders' sync queue waits for it to finish the others.
int mux_write_counted(TMuxer* mux, TMuxStream* ms, AVPacket* pkt)
{
  // With max_frames 100, packets 0 to 99 pass and the next finds the counter at 100. Dropping it
  // returns 0, because AVERROR_EOF without stream_eof would end the whole output.
  if (ms->ost.type_ != AVMEDIA_TYPE_VIDEO && ms->max_frames != INT64_MAX &&
      atomic_load(&ms->ost.packets_written) >= ms->max_frames) {
    av_packet_unref(pkt);
    return 0;
  }
  return mux_write(mux, &ms->ost, pkt);
}

} // namespace

// The packets of the audio and video streams under a size limit, each
// stream's in the order they came, handed on in the order of their decoding
// timestamps: the next one goes once every stream that has not ended has one
// waiting (or what waits spans more than CMaxSpan, so that a stream that
// says nothing for long does not hold everything in memory).
struct TMuxOrder {
  // One entry per output stream, at the same index as in the output's stream array.
  struct TStream {
    std::deque<AVPacket*> packets;
    // Set for audio and video; other streams bypass the queues and must not be waited for.
    bool takes_part = false;
    // Set by a nil packet in order_send; an empty queue then no longer holds the others back.
    bool ended = false;
  };
  std::vector<TStream> streams;

  // The queues own their packets, so those still waiting when the output stops early, for instance
  // at the size limit, are freed here.
  ~TMuxOrder()
  {
    for (TStream& st : streams)
      for (AVPacket*& pkt : st.packets) av_packet_free(&pkt);
  }
};

namespace {

// Ten seconds in microseconds, the unit order_pick converts timestamps to.
constexpr int64_t CMaxSpan = 10 * AV_TIME_BASE;

// Creates the ordering on first use and returns the same one afterwards. Returns null without a
// size limit, and also when memory runs out, which mux_sq_process reports as ENOMEM.
TMuxOrder* mux_order(TMuxer* mux)
{
  if (mux->order || mux->limit_filesize == INT64_MAX) return mux->order;
  TOutputFile* of = &mux->ofile;
  try {
    auto* order = new TMuxOrder;
    order->streams.resize(static_cast<size_t>(of->nb_streams));
    for (int i = 0; i < of->nb_streams; i++) {
      const TOutputStream* ost = PPtrIdx(of->streams, i);
      order->streams[i].takes_part = ost->type_ == AVMEDIA_TYPE_AUDIO || ost->type_ == AVMEDIA_TYPE_VIDEO;
    }
    mux->order = order;
  } catch (const std::bad_alloc&) {
  }
  return mux->order;
}

// Whether a's head goes before b's: a head without timestamp first, then
// the earlier one, then the lower stream index (the caller scans in order).
bool order_before(const AVPacket* a, const AVPacket* b)
{
  // Two heads without timestamp compare as "not before", which leaves the lower stream index in
  // front.
  if (a->dts == AV_NOPTS_VALUE || b->dts == AV_NOPTS_VALUE) return a->dts == AV_NOPTS_VALUE && b->dts != AV_NOPTS_VALUE;
  // Compares across time bases: 90000 in 1/90000 equals 48000 in 1/48000, so neither goes before
  // the other.
  return av_compare_ts(a->dts, a->time_base, b->dts, b->time_base) < 0;
}

// The stream whose head goes next, or -1 while an open stream has nothing.
int order_pick(const TMuxOrder& order)
{
  int best = -1;
  bool waiting = false;
  int64_t first_us = INT64_MAX, last_us = INT64_MIN;
  for (size_t i = 0; i < order.streams.size(); i++) {
    const TMuxOrder::TStream& st = order.streams[i];
    if (st.packets.empty()) {
      // An empty queue of an open audio or video stream may still deliver an earlier packet, so
      // the pick has to be held back.
      waiting |= st.takes_part && !st.ended;
      continue;
    }
    if (best < 0 || order_before(st.packets.front(), order.streams[best].packets.front())) best = static_cast<int>(i);
    // The first and last packet stand for the span of the queue, since packets arrive in decoding
    // order.
    for (const AVPacket* pkt : {st.packets.front(), st.packets.back()}) {
      if (pkt->dts == AV_NOPTS_VALUE) continue;
      const int64_t us = av_rescale_q(pkt->dts, pkt->time_base, AV_TIME_BASE_Q);
      first_us = FFMIN(first_us, us);
      last_us = FFMAX(last_us, us);
    }
  }
  // If stream 0 holds packets from 0 to 10.5 s while stream 1 is silent, the span exceeds ten
  // seconds and stream 0's head goes. Testing last_us > first_us first avoids an overflowing
  // subtraction when no timestamp was seen.
  if (waiting && !(last_us > first_us && last_us - first_us > CMaxSpan)) return -1;
  return best;
}

// Writes what may go now; the first failure (the limit reached among them)
// is the result.
int order_release(TMuxer* mux, TMuxOrder& order)
{
  TOutputFile* of = &mux->ofile;
  for (int i; (i = order_pick(order)) >= 0;) {
    AVPacket* pkt = order.streams[i].packets.front();
    // Leaves the queue before the write, so that after a failure the destructor does not free the
    // same packet again.
    order.streams[i].packets.pop_front();
    const int ret = mux_write_counted(mux, ms_from_ost(PPtrIdx(of->streams, i)), pkt);
    // The write path has already released the contents; this frees the packet structure that
    // order_send allocated.
    av_packet_free(&pkt);
    if (ret < 0) return ret;
  }
  return 0;
}

// Queues a packet of a stream that takes part in the order (nil: the
// stream's end) and writes what may go.
int order_send(TMuxer* mux, TMuxOrder& order, TMuxStream* ms, AVPacket* pkt)
{
  TMuxOrder::TStream& st = order.streams[ms->ost.index];
  if (!pkt) {
    st.ended = true;
  } else {
    AVPacket* queued = av_packet_alloc();
    if (!queued) return AVERROR(ENOMEM);
    // Moves the reference out and leaves pkt blank, so the caller can go on reusing its packet.
    av_packet_move_ref(queued, pkt);
    try {
      st.packets.push_back(queued);
    } catch (const std::bad_alloc&) {
      // The packet never entered the queue, so nobody else would free it.
      av_packet_free(&queued);
      return AVERROR(ENOMEM);
    }
  }
  // Runs for a stream's end as well, as that can be what the other streams' packets were waiting
  // for.
  return order_release(mux, order);
}

// Writes the packet directly, or passes it through the muxer's sync queue
// and writes whatever the queue releases. A nil packet ends the stream. A
// failed write has said why itself: err_msg is cleared then, so the caller
// does not say it again.
int mux_sq_process(TMuxer* mux, TMuxStream* ms, AVPacket* pkt, int* stream_eof, const char*& err_msg)
{
  MEDIORA_ASSERT_NODE_THREAD(mux->sch, SCH_MSTREAM(mux->sch_idx, 0));
  TOutputFile* of = &mux->ofile;
  // A negative index means that the stream is not part of the packet sync queue.
  if (ms->sq_idx_mux < 0) {
    int ret = 0;
    const bool timed = ms->ost.type_ == AVMEDIA_TYPE_AUDIO || ms->ost.type_ == AVMEDIA_TYPE_VIDEO;
    // A nil packet has to reach order_send to mark the end of the stream; without a size limit
    // there is nothing to do for it and the result is 0.
    if (mux->limit_filesize != INT64_MAX && timed) {
      TMuxOrder* order = mux_order(mux);
      ret = order ? order_send(mux, *order, ms, pkt) : AVERROR(ENOMEM);
    } else if (pkt) {
      ret = mux_write_counted(mux, ms, pkt);
    }
    if (ret < 0) err_msg = nullptr;
    return ret;
  }

  int ret = sq_send(mux->sq_mux, ms->sq_idx_mux, SQPKT(pkt));
  if (ret < 0) {
    // Here the queue has ended just this stream; stream_eof keeps muxer_thread from stopping the
    // whole output.
    if (ret == AVERROR_EOF) *stream_eof = 1;
    return ret;
  }
  while (true) {
    // -1 asks for a packet of any stream. One packet sent can release several or none, hence the
    // loop until EAGAIN.
    ret = sq_receive(mux->sq_mux, -1, SQPKT(mux->sq_pkt));
    // The end of the queue ends the output: every stream of an output with
    // a packet sync queue goes through it.
    if (ret < 0) return ret == AVERROR(EAGAIN) ? 0 : ret;
    // A non-negative result is the stream's index in the queue, used directly as the output stream
    // index, so both numberings must agree.
    ret = mux_write(mux, PPtrIdx(of->streams, ret), mux->sq_pkt);
    if (ret < 0) {
      err_msg = nullptr;
      return ret;
    }
  }
}

// The thread's reusable packets; the destructor frees them on every way out of muxer_thread, also
// after a half-failed allocation.
struct TMuxThreadContext {
  AVPacket* pkt = nullptr;
  AVPacket* fix_sub_duration_pkt = nullptr;
  ~TMuxThreadContext()
  {
    av_packet_free(&pkt);
    av_packet_free(&fix_sub_duration_pkt);
  }
};

int mux_thread_alloc(TMuxThreadContext& mt)
{
  mt.pkt = av_packet_alloc();
  mt.fix_sub_duration_pkt = av_packet_alloc();
  return mt.pkt && mt.fix_sub_duration_pkt ? 0 : AVERROR(ENOMEM);
}

// Sends one packet, or nil to start the flush, and passes on whatever the filters give back, which
// may be no packet or several.
int mux_bsf_filter(TMuxer* mux, TMuxStream* ms, AVPacket* pkt, int* stream_eof, const char*& err_msg)
{
  TOutputStream* ost = &ms->ost;
  if (pkt) av_packet_rescale_ts(pkt, pkt->time_base, ms->bsf_ctx->time_base_in);

  int ret = av_bsf_send_packet(ms->bsf_ctx, pkt);
  if (ret < 0) {
    err_msg = "submitting a packet for bitstream filtering";
    return ret;
  }
  err_msg = "submitting a packet to the muxer";
  bool bsf_eof = false;
  while (!bsf_eof) {
    ret = av_bsf_receive_packet(ms->bsf_ctx, ms->bsf_pkt);
    // The filter wants more input; the packet sent has been consumed and nothing is left to hand
    // on.
    if (ret == AVERROR(EAGAIN)) return 0;
    if (ret == AVERROR_EOF) {
      // Stays in the loop for one more round, so that mux_sq_process receives a nil packet and
      // learns of the stream's end.
      bsf_eof = true;
    } else if (ret < 0) {
      av_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n", print_error(ret).c_str());
      if (mux->Owner->Fexit_on_error) return ret;
      // Without Fexit_on_error the failed packet is skipped and draining continues.
      continue;
    }
    // mux_rescale_ts and the ordering read the time base from the packet, so it has to name the
    // filter's output time base.
    if (!bsf_eof) ms->bsf_pkt->time_base = ms->bsf_ctx->time_base_out;
    ret = mux_sq_process(mux, ms, bsf_eof ? nullptr : ms->bsf_pkt, stream_eof, err_msg);
    if (ret < 0) return ret;
  }
  *stream_eof = 1;
  // The end is reported through stream_eof; mux_filter_packet turns it into AVERROR_EOF.
  return 0;
}

// Stream copy rules, bitstream filters and the sync queue for one packet
// (nil: the stream ended). AVERROR_EOF with *stream_eof set ends only this
// stream; without it the whole output.
int mux_filter_packet(TMuxer* mux, TMuxThreadContext& mt, TOutputStream* ost, AVPacket* pkt, int* stream_eof)
{
  MEDIORA_ASSERT_NODE_THREAD(mux->sch, SCH_MSTREAM(mux->sch_idx, 0));
  TMuxStream* ms = ms_from_ost(ost);
  const char* err_msg = "";
  int ret = 0;

  if (pkt && !ost->enc) {
    ret = of_streamcopy(&mux->ofile, ost, pkt);
    // The packet lies before the start of the copy; returning 0 drops it, and muxer_thread
    // releases it.
    if (ret == AVERROR(EAGAIN)) return 0;
    if (ret == AVERROR_EOF) {
      av_packet_unref(pkt);
      // Goes on as a nil packet, so the bitstream filters are flushed and the queues learn that
      // the stream is over.
      pkt = nullptr;
      ret = 0;
      *stream_eof = 1;
    } else if (ret < 0) {
      goto fail;
    }
  }

  // Heartbeats for "fix_sub_duration", on random access points only.
  if (pkt && (pkt->flags & AV_PKT_FLAG_KEY)) {
    // The heartbeat packet carries no data, just the marker and the time of the key frame.
    mt.fix_sub_duration_pkt->opaque = reinterpret_cast<void*>(intptr_t(PKT_OPAQUE_FIX_SUB_DURATION));
    mt.fix_sub_duration_pkt->pts = pkt->pts;
    mt.fix_sub_duration_pkt->time_base = pkt->time_base;
    ret = sch_mux_sub_heartbeat(mux->sch, mux->sch_idx, ms->sch_idx, mt.fix_sub_duration_pkt);
    if (ret < 0) goto fail;
  }

  if (ms->bsf_ctx) {
    ret = mux_bsf_filter(mux, ms, pkt, stream_eof, err_msg);
  } else {
    err_msg = "submitting a packet to the muxer";
    ret = mux_sq_process(mux, ms, pkt, stream_eof, err_msg);
  }
  if (ret < 0) goto fail;
  // Nothing failed, but a finished stream must still be reported so that muxer_thread can close it
  // at the scheduler.
  return *stream_eof ? AVERROR_EOF : 0;

fail:
  // AVERROR_EOF is a regular end, and a cleared err_msg means that the failed write has been
  // logged.
  if (ret != AVERROR_EOF && err_msg) av_log(ost, AV_LOG_ERROR, "Error %s: %s\n", err_msg, print_error(ret).c_str());
  return ret;
}

void mux_thread_set_name(TMuxer* mux)
{
  // Linux limits thread names to 16 bytes with the terminator; snprintf cuts off longer format
  // names.
  char name[16];
  snprintf(name, sizeof(name), "mux%d:%s", mux->ofile.index, mux->fc->oformat->name);
  w32_thread_setname(name);
}

// ---- Closing -------------------------------------------------------------------

// Closes the output's sink: a stream object through the stream I/O, anything
// else through the library's I/O. 0 or the close error.
int mux_close_sink(TMuxer* mux)
{
  AVFormatContext* fc = mux->fc;
  if (!fc || (fc->oformat->flags & AVFMT_NOFILE)) return 0;
  if (mux->ofile.memory_handle) {
    if (fc->pb) {
      // As avio_close would: what is still buffered belongs to the stream.
      if (fc->pb->write_flag) avio_flush(fc->pb);
      // avio_context_free does not free the buffer of a custom I/O context, and the library may
      // have replaced the original one, so the current pointer is freed first.
      av_freep(&fc->pb->buffer);
      avio_context_free(&fc->pb);
    }
    memory_close(mux->ofile.memory_handle);
    return 0;
  }
  return avio_closep(&fc->pb);
}

// Deletes the output's file when it is still the empty regular file that
// this task created; anything else (a device, a file that was there before,
// a file replaced meanwhile) stays.
void mux_remove_empty_output(TMuxer* mux)
{
  if (!mux->created_path) return;
  struct stat st{};
  // lstat does not follow links, so a symbolic link now found at that path is not a regular file
  // and stays.
  if (lstat(mux->created_path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  // Device and inode together identify the file, so another file under the same name is not
  // deleted.
  if (static_cast<uint64_t>(st.st_dev) != mux->created_dev || static_cast<uint64_t>(st.st_ino) != mux->created_ino)
    return;
  if (GetFileSize(mux->created_path) == 0) unlink(mux->created_path);
}

void mux_fc_close(TMuxer* mux)
{
  if (!mux->fc) return;
  // Closing comes first because it flushes the buffers; checked earlier, a file with data still in
  // memory would look empty. The context goes last since closing needs it.
  mux_close_sink(mux);
  mux_remove_empty_output(mux);
  avformat_free_context(mux->fc);
  mux->fc = nullptr;
}

void mux_log_final_stats(TMuxer* mux)
{
  TOutputFile* of = &mux->ofile;
  uint64_t total_packets = 0, total_size = 0;
  uint64_t video_size = 0, audio_size = 0, subtitle_size = 0, extra_size = 0, other_size = 0;
  // Reads last_filesize, so the final size must have been stored before, as of_write_trailer does.
  const int64_t file_size = of_filesize(of);

  av_log(of, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, MaskURLCredentials(of->url).c_str());
  for (int j = 0; j < of->nb_streams; j++) {
    TOutputStream* ost = PPtrIdx(of->streams, j);
    TMuxStream* ms = ms_from_ost(ost);
    const AVCodecParameters* par = ost->st->codecpar;
    const AVMediaType type = par->codec_type;
    const uint64_t s = ms->data_size_mux;
    switch (type) {
      case AVMEDIA_TYPE_VIDEO: video_size += s; break;
      case AVMEDIA_TYPE_AUDIO: audio_size += s; break;
      case AVMEDIA_TYPE_SUBTITLE: subtitle_size += s; break;
      default: other_size += s; break;
    }
    extra_size += par->extradata_size;
    total_size += s;
    const int64_t written = atomic_load(&ost->packets_written);
    total_packets += written;

    const char* type_name = av_get_media_type_string(type);
    std::string line = Format("  Output stream #%d:%d (%s): ", {of->index, j, type_name ? type_name : "unknown"});
    if (ost->enc) {
      line += Format("%d frames encoded", {ost->enc->frames_encoded});
      if (type == AVMEDIA_TYPE_AUDIO) line += Format(" (%d samples)", {ost->enc->samples_encoded});
      line += "; ";
    }
    line += Format("%d packets muxed (%d bytes); \n", {written, s});
    av_log(of, AV_LOG_VERBOSE, "%s", line.c_str());
  }
  av_log(of, AV_LOG_VERBOSE, "%s",
         Format("  Total: %d packets (%d bytes) muxed\n", {total_packets, total_size}).c_str());

  std::string overhead = "unknown";
  // For 1000000 bytes of packets in a 1050000-byte file the overhead is 5%. It stays "unknown"
  // without packets, without a known size, or when the file is smaller than its packets.
  if (total_size && file_size > 0 && static_cast<uint64_t>(file_size) >= total_size)
    overhead = Format("%f%%", {100.0 * (file_size - total_size) / total_size});
  av_log(of, AV_LOG_INFO, "%s",
         Format("video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global headers:%1.0fKiB "
                "muxing overhead: %s\n",
                {video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, other_size / 1024.0,
                 extra_size / 1024.0, overhead})
             .c_str());
}

int mux_check_written(TMuxer* mux)
{
  TOutputFile* of = &mux->ofile;
  const int abort_on = mux->Owner->Fabort_on_flags;
  int64_t total_packets_written = 0;
  // Stays true unless a stream with an encoder context runs something other than a pure first
  // pass, so an output of copied streams keeps it true as well.
  bool pass1_used = true;
  int ret = 0;

  for (int i = 0; i < of->nb_streams; i++) {
    TOutputStream* ost = PPtrIdx(of->streams, i);
    const int64_t packets_written = atomic_load(&ost->packets_written);
    total_packets_written += packets_written;
    if (ost->enc && ost->enc->enc_ctx &&
        (ost->enc->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
      pass1_used = false;
    if (!packets_written && (abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
      av_log(ost, AV_LOG_FATAL, "Empty output stream\n");
      // Merges the error and goes on, so each empty stream gets its own message.
      ret = err_merge(ret, AVERROR(EINVAL));
    }
  }

  if (!total_packets_written) {
    int level = AV_LOG_WARNING;
    if (abort_on & ABORT_ON_FLAG_EMPTY_OUTPUT) {
      ret = err_merge(ret, AVERROR(EINVAL));
      level = AV_LOG_FATAL;
    }
    // The hint about options is left out when pass1_used holds.
    av_log(of, level, "Output file is empty, nothing was encoded%s\n",
           pass1_used ? "" : "(check -ss / -t / -frames parameters if used)");
  }
  return ret;
}

void enc_stats_free(TEncStats* es)
{
  for (int i = 0; i < es->nb_components; i++) av_freep(&PtrIdx(es->components, i)->str);
  av_freep(&es->components);
  es->nb_components = 0;
  // Destroying a mutex that was never initialised is undefined, hence the flag; clearing it makes
  // a second call harmless.
  if (es->lock_initialized) pthread_mutex_destroy(es->lock);
  es->lock_initialized = 0;
}

void ost_free(TOutputStream** post)
{
  TOutputStream* ost = *post;
  if (!ost) return;
  TMuxStream* ms = ms_from_ost(ost);

  enc_free(&ost->enc);
  fg_free(&ost->fg_simple);
  if (ost->logfile2pass) {
    // fclose writes out what is still buffered, so a failure here can mean lost pass statistics.
    if (fclose(ost->logfile2pass))
      av_log(ms, AV_LOG_ERROR, "Error closing logfile, loss of information possible\n");
    ost->logfile2pass = nullptr;
  }
  avcodec_parameters_free(&ms->par_in);
  av_bsf_free(&ms->bsf_ctx);
  av_packet_free(&ms->bsf_pkt);
  av_packet_free(&ms->pkt);
  av_freep(&ost->kf.pts);
  av_expr_free(ost->kf.pexpr);
  ost->kf.pexpr = nullptr;
  av_freep(&ost->logfile_prefix);
  av_freep(reinterpret_cast<void*>(&ost->attachment_filename));
  enc_stats_free(&ost->enc_stats_pre);
  enc_stats_free(&ost->enc_stats_post);
  enc_stats_free(&ms->stats);
  // ost lies inside its TMuxStream, so this releases the whole record and must follow all uses of
  // ms.
  av_freep(post);
}

// Sets up the stream's bitstream filters from par_in, or copies par_in to
// the stream when it has none.
int mux_bsf_setup(TMuxStream* ms)
{
  TOutputStream* ost = &ms->ost;
  AVBSFContext* ctx = ms->bsf_ctx;
  if (!ctx) return avcodec_parameters_copy(ost->st->codecpar, ms->par_in);

  int ret = avcodec_parameters_copy(ctx->par_in, ms->par_in);
  if (ret < 0) return ret;
  // The input parameters and time base must be in place before av_bsf_init, which derives par_out
  // and time_base_out from them.
  ctx->time_base_in = ost->st->time_base;
  ret = av_bsf_init(ctx);
  if (ret < 0) {
    av_log(ms, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", ctx->filter->name);
    return ret;
  }
  ret = avcodec_parameters_copy(ost->st->codecpar, ctx->par_out);
  if (ret < 0) return ret;
  // Filters may change the time base; the stream takes over the result so that later rescaling
  // starts from it.
  ost->st->time_base = ctx->time_base_out;
  ms->bsf_pkt = av_packet_alloc();
  return ms->bsf_pkt ? 0 : AVERROR(ENOMEM);
}

} // namespace

// ---- Write stamps -------------------------------------------------------------------

int mux_interrupt_cb(void* opaque)
{
  auto* mux = static_cast<TMuxer*>(opaque);
  const int64_t stamp = mux->last_write.load();
  const int timeout_ms = mux->Owner->FWriteTimeout.load();
  // IO_IDLE means no operation is being timed. A timeout of 0 or less turns the callback off.
  if (stamp == IO_IDLE || timeout_ms <= 0) return 0;
  // A stamp of 0 stands for cancellation. Otherwise 5000 ms become 5000000 us for the comparison;
  // widening to 64 bits first keeps timeouts above about 2147483 ms from overflowing int.
  if (stamp == 0 || av_gettime_relative() - stamp > int64_t(timeout_ms) * 1000) {
    LogFromCallback(mux->Owner, llInfo, stamp == 0 ? "connecting/writing canceled" : "connecting/writing timeout");
    // A nonzero result makes libavformat abandon the blocking operation.
    return 1;
  }
  return 0;
}

// Called before the header, each packet and the trailer, so the timeout applies to a single
// operation and not to the whole run.
void mux_stamp_write(TMuxer* mux) { mux->last_write.store(av_gettime_relative()); }

// ---- Thread ---------------------------------------------------------------------

int muxer_thread(void* arg)
{
  TMuxer* mux = static_cast<TMuxer*>(arg);
  TTaskThreadScope scope(mux->Owner);
  TOutputFile* of = &mux->ofile;
  TMuxThreadContext mt;

  int ret = mux_thread_alloc(mt);
  if (ret < 0) return ret;
  mux_thread_set_name(mux);

  while (true) {
    int stream_eof = 0;
    // Three outcomes matter: a packet, a negative result with a stream index (that stream has
    // ended), and a negative index (all streams are done).
    ret = sch_mux_receive(mux->sch, of->index, mt.pkt);
    const int stream_idx = mt.pkt->stream_index;
    if (stream_idx < 0) {
      ff_log_async(mux, AV_LOG_VERBOSE, "All streams finished\n");
      ret = 0;
      break;
    }
    // The scheduler numbers only the streams it feeds, so its index has to be mapped to the
    // output's own.
    TOutputStream* ost = PPtrIdx(of->streams, mux->sch_stream_idx[stream_idx]);
    mt.pkt->stream_index = ost->index;
    mt.pkt->flags &= ~AV_PKT_FLAG_TRUSTED;

    ret = mux_filter_packet(mux, mt, ost, ret < 0 ? nullptr : mt.pkt, &stream_eof);
    // Releases packets that were dropped on the way; for one already handed on this does nothing.
    av_packet_unref(mt.pkt);
    if (ret == AVERROR_EOF) {
      if (stream_eof) {
        // Tells the scheduler that this stream is finished while the loop keeps serving the
        // others.
        sch_mux_receive_finish(mux->sch, of->index, stream_idx);
      } else {
        av_log(mux, AV_LOG_VERBOSE, "Muxer returned EOF\n");
        // Ending the whole output early, for example at the size limit, counts as success.
        ret = 0;
        break;
      }
    } else if (ret < 0) {
      ff_log_async(mux, AV_LOG_ERROR, "Error muxing a packet\n");
      break;
    }
  }
  return ret;
}

int mux_check_init(void* arg)
{
  TMuxer* mux = static_cast<TMuxer*>(arg);
  TOutputFile* of = &mux->ofile;
  AVFormatContext* fc = mux->fc;

  mux_stamp_write(mux);
  const int ret = avformat_write_header(fc, &mux->opts);
  if (ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n", print_error(ret).c_str());
    return ret;
  }
  // The position after the header is the base to which mux_written_size adds the packet bytes.
  mux->header_size = fc->pb ? avio_seek(fc->pb, 0, SEEK_CUR) : 0;
  // Set only after success: of_write_trailer refuses to run without it, and mux_written_size
  // starts counting packets with it.
  mux->header_written = 1;
  av_dump_format(fc, of->index, fc->url, 1);
  atomic_fetch_add(&mux->Owner->Fnb_output_dumped, 1);
  return 0;
}

// Completes a stream's parameters once its source is known. enc_ctx is null for streams without an
// encoder, whose par_in must have been filled beforehand.
int of_stream_init(TOutputFile* of, TOutputStream* ost, const AVCodecContext* enc_ctx)
{
  TMuxer* mux = mux_from_of(of);
  TMuxStream* ms = ms_from_ost(ost);

  if (enc_ctx) {
    // The encoder's time base unless one was forced on the stream.
    if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
      AVRational tb = enc_ctx->time_base;
      av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
      ost->st->time_base = tb;
    }
    ost->st->avg_frame_rate = enc_ctx->framerate;
    // A ratio given with "aspect" was set on the stream before the encoder
    // opened, which may have reduced its own copy.
    if (!ost->frame_aspect_ratio.num) ost->st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
    const int ret = avcodec_parameters_from_context(ms->par_in, enc_ctx);
    if (ret < 0) {
      av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
      return ret;
    }
  }

  // Only now is the codec of a copied stream known.
  int ret = mux_bsf_setup(ms);
  if (ret < 0) return ret;

  // Must follow mux_bsf_setup, which may have replaced the time base the duration is expressed in.
  if (ms->stream_duration)
    ost->st->duration = av_rescale_q(ms->stream_duration, ms->stream_duration_tb, ost->st->time_base);

  // A negative index marks a stream that the scheduler does not feed, so there is nothing to
  // report as ready.
  if (ms->sch_idx >= 0) return sch_mux_stream_ready(mux->sch, of->index, ms->sch_idx);
  return 0;
}

// Decides whether a copied packet belongs in the output and shifts it to the output's start.
// AVERROR(EAGAIN) means drop it, AVERROR_EOF that the stream has reached its recording time.
int of_streamcopy(TOutputFile* of, TOutputStream* ost, AVPacket* pkt)
{
  TMuxer* mux = mux_from_of(of);
  MEDIORA_ASSERT_NODE_THREAD(mux->sch, SCH_MSTREAM(mux->sch_idx, 0));
  TMuxStream* ms = ms_from_ost(ost);
  const auto* fd =
      pkt->opaque_ref ? reinterpret_cast<const FFmpegHeader::TFrameData*>(pkt->opaque_ref->data) : nullptr;
  // The estimate is in AV_TIME_BASE units, unlike the packet's own timestamps.
  const int64_t dts = fd ? fd->dts_est : AV_NOPTS_VALUE;
  const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;

  // With a start of 5 s and a recording time of 10 s, the stream ends at an estimate of 15000000.
  // An unknown estimate is the smallest int64 and so does not end it.
  if (of->recording_time != INT64_MAX && dts >= of->recording_time + start_time) return AVERROR_EOF;

  // These conditions apply until the first packet is accepted; afterwards non-key frames and
  // earlier timestamps pass.
  if (!ms->streamcopy_started) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY) && !ms->copy_initial_nonkeyframes) return AVERROR(EAGAIN);
    if (!ms->copy_prior_start &&
        (pkt->pts == AV_NOPTS_VALUE ? dts < ms->ts_copy_start
                                    : pkt->pts < av_rescale_q(ms->ts_copy_start, AV_TIME_BASE_Q, pkt->time_base)))
      return AVERROR(EAGAIN);
    if (of->start_time != AV_NOPTS_VALUE && dts < of->start_time) return AVERROR(EAGAIN);
  }

  const int64_t ts_offset = av_rescale_q(start_time, AV_TIME_BASE_Q, pkt->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= ts_offset;
  // A missing dts comes from the estimate, converted to the packet's time base. For audio with a
  // dts, pts is set from it with the offset already removed, so after the subtraction below both
  // are equal.
  if (pkt->dts == AV_NOPTS_VALUE)
    pkt->dts = av_rescale_q(dts, AV_TIME_BASE_Q, pkt->time_base);
  else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
    pkt->pts = pkt->dts - ts_offset;
  pkt->dts -= ts_offset;

  // Set only once a packet has passed all the conditions, so dropped ones do not open the gate.
  ms->streamcopy_started = 1;
  return 0;
}

// ---- Trailer, statistics, freeing -------------------------------------------------

int of_write_trailer(TOutputFile* of)
{
  TMuxer* mux = mux_from_of(of);
  AVFormatContext* fc = mux->fc;
  int mux_result = 0;

  if (!mux->header_written) {
    av_log(mux, AV_LOG_ERROR,
           "Nothing was written into output file, because at least one of its streams received no packets.\n");
    return AVERROR(EINVAL);
  }

  mux_stamp_write(mux);
  int ret = av_write_trailer(fc);
  if (ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Error writing trailer: %s\n", print_error(ret).c_str());
    mux_result = err_merge(mux_result, ret);
  }
  // The size must be read before the sink is closed, since closing takes the I/O context away.
  mux->last_filesize.store(mux_pb_size(fc->pb));

  // Closes even after a failed trailer; both errors are merged into the result.
  ret = mux_close_sink(mux);
  if (ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Error closing file: %s\n", print_error(ret).c_str());
    mux_result = err_merge(mux_result, ret);
  }

  mux_log_final_stats(mux);
  return err_merge(mux_result, mux_check_written(mux));
}

void of_free(TOutputFile** pof)
{
  TOutputFile* of = pof ? *pof : nullptr;
  if (!of) return;
  TMuxer* mux = mux_from_of(of);

  // The queues go before the streams and the format context, while the output is still whole.
  sq_free(&mux->sq_mux);
  delete mux->order;
  mux->order = nullptr;
  for (int i = 0; i < of->nb_streams; i++) {
    // An exception ends the loop but not the function, so the sink is still closed and the format
    // context freed below.
    try {
      ost_free(PtrIdx(of->streams, i));
    } catch (const std::exception& e) {
      if (TQxLogWorker* logger = QxLogger())
        logger->Log(mux->Owner, llError, Format("ost_free() exception: %s", {e.what()}));
      break;
    }
  }
  av_freep(&of->streams);
  of->nb_streams = 0;
  av_freep(&mux->sch_stream_idx);
  av_dict_free(&mux->opts);
  av_dict_free(&mux->enc_opts_used);
  av_packet_free(&mux->sq_pkt);
  // Has to precede the release of created_path, which the check for an empty output file needs.
  mux_fc_close(mux);
  av_freep(&mux->created_path);
  // The TOutputFile is embedded in its TMuxer, so this frees the muxer too and clears the caller's
  // pointer.
  av_freep(pof);
}

// Returns the size stored by the latest mux_write or by the trailer, so it lags behind the packet
// in progress; -1 stands for an output without an I/O context.
int64_t of_filesize(TOutputFile* of) { return mux_from_of(of)->last_filesize.load(); }

// ---- SDP ------------------------------------------------------------------------------

int print_sdp(TBaseFFmpeg* task, const char* filename)
{
  std::vector<AVFormatContext*> avc;
  for (int i = 0; i < task->Fnb_output_files; i++) {
    TMuxer* mux = mux_from_of(PPtrIdx(task->Foutput_files, i));
    // Outputs of other formats are skipped; an SDP needs at least one RTP output.
    if (mux->fc && !strcmp(mux->fc->oformat->name, "rtp")) avc.push_back(mux->fc);
  }
  if (avc.empty()) {
    av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
    return AVERROR(EINVAL);
  }

  std::string sdp(16384, '\0');
  int ret = av_sdp_create(avc.data(), static_cast<int>(avc.size()), sdp.data(), static_cast<int>(sdp.size()));
  if (ret < 0) return ret;
  // Cuts the zero-filled buffer to the length of the text, so the padding is not written to the
  // file.
  sdp.resize(strlen(sdp.c_str()));

  if (!filename) {
    av_log(nullptr, AV_LOG_INFO, "SDP:\n%s\n", sdp.c_str());
    return 0;
  }
  AVIOContext* sdp_pb = nullptr;
  stamp_write(task);
  ret = avio_open2(&sdp_pb, filename, AVIO_FLAG_WRITE, &task->FWriteCallback, nullptr);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", MaskURLCredentials(filename).c_str());
    return ret;
  }
  // Stamps again so that the write gets the full timeout, whatever opening the target took.
  stamp_write(task);
  avio_write(sdp_pb, reinterpret_cast<const unsigned char*>(sdp.data()), static_cast<int>(sdp.size()));
  // Closing flushes the buffered text, so its result also covers a failed write.
  return avio_closep(&sdp_pb);
}

} // namespace Mediora
