// The muxing stage: one muxer thread per output file receives the packets of
// all its streams from the scheduler, applies the stream-copy rules, the
// bitstream filters, the muxing sync queue and the timestamp fix-ups,
// enforces the size limit ("fs") and writes them. Under a size limit the
// audio and video packets are written in the order of their timestamps,
// whatever order they came in: where the limit cuts the output then depends
// on the streams alone, not on which encoder's thread ran first. The stage also writes the
// header when the scheduler finds the output ready (mux_check_init), the
// trailer at the end of the conversion, the SDP description of RTP outputs
// (print_sdp, declared with the scheduler), and frees the output.
//
// Records. TMuxer begins with the public TOutputFile and TMuxStream with the
// public TOutputStream, so one pointer serves both (mux_from_of,
// ms_from_ost). Both are allocated zeroed by the output set-up
// (FFmpegMuxInit), live until of_free, and are written only by the
// option-parsing thread before the conversion starts, except:
//   - last_filesize, packets_written: written by the muxer thread, read by
//     the progress report (atomic);
//   - the stream copy state, last_mux_dts, ts_rescale_delta_last,
//     data_size_mux, the bitstream filters, the sync queue and the packet
//     order of the size limit: the muxer thread's alone while it runs;
//   - header_written and the stream parameters: written by whichever stage
//     thread makes the output ready (the scheduler serialises it with the
//     muxer thread, which starts after it).
//
// Writes. Each output has a write stamp and interrupt callback of its own
// (mux_interrupt_cb), so that one output that keeps writing never keeps a
// stalled one from timing out: every blocking write of the output (opening,
// header, packet, trailer) first stamps it, and the task's FWriteTimeout
// applies. A stopped task still writes its trailers. The SDP file is
// stamped with the task's FLastWrite.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"

namespace Mediora {

struct TSyncQueue;
struct TMuxOrder;

// One output stream.
struct TMuxStream {
  TOutputStream ost;                 // public part; first
  AVCodecParameters* par_in;         // what enters the bitstream filter, or the stream
  char log_name[32];                 // "vost#0:0/libx264"
  AVBSFContext* bsf_ctx;             // nil without bitstream filters
  AVPacket* bsf_pkt;
  AVPacket* pkt;                     // work packet
  TEncStats stats;                   // "stats_mux_pre"
  int sch_idx;                       // mux stream in the scheduler, -1 for none
  int sch_idx_enc;                   // encoder node, -1 for none
  int sch_idx_src;                   // source node, -1 for none
  int sq_idx_mux;                    // index in the muxing sync queue, -1 for none
  int64_t max_frames;                // "frames"; INT64_MAX when unset
  int64_t ts_copy_start;             // µs; start of stream copy
  int64_t last_mux_dts;              // AV_NOPTS_VALUE until the first packet
  int64_t stream_duration;           // set on the stream when positive
  AVRational stream_duration_tb;
  int64_t ts_rescale_delta_last;     // remainder of the audio delta rescaling
  int64_t data_size_mux;             // bytes muxed
  int copy_initial_nonkeyframes;
  int copy_prior_start;              // -1 unset
  int streamcopy_started;
  AVRational frame_rate;
  AVRational max_frame_rate;
  int force_fps;
  const char* apad;                  // "apad" of the options, until the output set-up hands it on
};

// One output file.
struct TMuxer {
  TOutputFile ofile;                 // public part; first
  char log_name[32];                 // "out#0/mp4"
  AVFormatContext* fc;
  TScheduler* sch;
  unsigned sch_idx;
  int* sch_stream_idx;               // output stream index of each scheduler mux stream
  int nb_sch_stream_idx;
  AVDictionary* opts;                // format options, handed to the I/O open and the header
  AVDictionary* enc_opts_used;       // set-up only
  int64_t limit_filesize;            // "fs"; INT64_MAX when unset
  std::atomic<int64_t> last_filesize;
  int header_written;
  int64_t header_size;               // bytes the header took (muxer thread after the header)
  int64_t data_handed;               // bytes of the packets handed to the library's muxer
  TSyncQueue* sq_mux;                // nil unless the output needs a packet sync queue
  AVPacket* sq_pkt;
  TMuxOrder* order;                  // muxer thread; nil unless "fs" is set (made on its first packet)
  TBaseFFmpeg* Owner;
  std::atomic<int64_t> last_write;   // this output's write stamp (IO_IDLE when idle)
  AVIOInterruptCB int_cb;            // mux_interrupt_cb with the muxer
  // The regular file this task created as the sink (nil when the sink
  // existed before or is no local file); only such a file is deleted when it
  // stays empty.
  char* created_path;
  uint64_t created_dev;
  uint64_t created_ino;
};

inline TMuxStream* ms_from_ost(TOutputStream* ost) { return reinterpret_cast<TMuxStream*>(ost); }
inline TMuxer* mux_from_of(TOutputFile* of) { return reinterpret_cast<TMuxer*>(of); }
inline TBaseFFmpeg* owner_from_ost(TOutputStream* ost) { return mux_from_of(ost->file_)->Owner; }

// The output's write interrupt callback (opaque: the muxer): 1 once its
// stamp is older than the task's write time-out, or 0 (cancel at once).
int mux_interrupt_cb(void* opaque);
// Stamps the start of a blocking write of the output.
void mux_stamp_write(TMuxer* mux);

// The muxer's thread body (the muxer as argument): 0 or an error code.
int muxer_thread(void* arg);
// The scheduler's init callback (the muxer as argument): writes the header.
int mux_check_init(void* arg);

// Finishes the stream's parameters when its encoder has opened (enc_ctx) or
// its stream copy is set up (nil), sets up its bitstream filters and tells
// the scheduler that the stream is ready. 0 or an error code.
int of_stream_init(TOutputFile* of, TOutputStream* ost, const AVCodecContext* enc_ctx);

// The stream-copy rules for one packet: 0 to write it, AVERROR(EAGAIN) to
// drop it, AVERROR_EOF when the stream has reached its recording time.
int of_streamcopy(TOutputFile* of, TOutputStream* ost, AVPacket* pkt);

// Writes the trailer, closes the sink and logs the final statistics. 0 or
// an error code; AVERROR(EINVAL) when the header was never written.
int of_write_trailer(TOutputFile* of);

// Frees the output with its streams and clears the pointer; nothing for
// nil. An output file left empty is deleted only when this task created it
// as a regular file.
void of_free(TOutputFile** pof);

// The last known size of the output in bytes; negative when unknown.
int64_t of_filesize(TOutputFile* of);

} // namespace Mediora
