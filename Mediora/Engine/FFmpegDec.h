// The decoding stage: one decoder per input stream that needs decoding and
// per stand-alone ("loopback") decoder fed by an encoder, each running as a
// scheduler node on its own thread. Packets come from the scheduler, frames
// go back to it (one scheduler output per requested view); the task's input
// hooks see every decoded audio frame and video picture on the decoder's
// thread.
//
// The private record (TDecoderPriv) begins with FFmpegHeader::TDecoder and
// stays inside the .cpp. Frames sent on carry in `opaque`
// FRAME_OPAQUE_SUB_HEARTBEAT for a subtitle heartbeat, FRAME_OPAQUE_EOF for
// the end-of-stream timestamp frame, otherwise the multi-view output mask.
//
// Threads: dec_init, dec_create, dec_filter_add and dec_request_view run on
// the parsing thread before the scheduler starts; decoder_thread on the
// decoder's scheduler thread; dec_free after the scheduler stopped.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"

namespace Mediora {

// Decoder flags (TDecoderOpts::flags).
enum : int {
  DECODER_FLAG_FIX_SUB_DURATION = 1 << 0,
  DECODER_FLAG_TS_UNRELIABLE = 1 << 1,   // pts and dts of packets are dropped
  DECODER_FLAG_FRAMERATE_FORCED = 1 << 2,
  DECODER_FLAG_SEND_END_TS = 1 << 4,     // answer each flush with the end timestamp
  DECODER_FLAG_BITEXACT = 1 << 5,
};

// Allocates a decoder record with its frame and packet and registers
// decoder_thread with the scheduler. 0 or an error code (the record is then
// freed).
int dec_alloc(TBaseFFmpeg* task, FFmpegHeader::PDecoder* pdec, TScheduler* sch, int send_end_ts);
// Frees the decoder and everything it owns; clears the pointer.
void dec_free(FFmpegHeader::PDecoder* pdec);

// Opens the codec from o (parameters, codec, hardware choice, flags) and the
// options (consumed entries are removed from *dec_opts); param_out, when
// given, receives the decoder's output parameters. 0 or an error code.
int dec_open(FFmpegHeader::PDecoder dec, AVDictionary** dec_opts, const TDecoderOpts* o, AVFrame* param_out);

// The decoder of an input stream: allocates, checks hand-set views and
// opens it. The decoder's scheduler index, or an error code (the decoder is
// then freed).
int dec_init(TBaseFFmpeg* task, FFmpegHeader::PDecoder* pdec, TScheduler* sch, AVFrame* param_out,
             const TDecoderOpts* o, AVDictionary** dec_opts);

// A stand-alone decoder from the option "dec" (arg: output file index ':'
// output stream index), fed by that stream's encoder; appended to the
// task's Fdecoders. The decoder opens on its first packet. 0 or an error.
int dec_create(TBaseFFmpeg* task, TOptionsContext* o, const char* arg, TScheduler* sch);

// Names a filter graph input fed by a stand-alone decoder ("dec%d") and
// gives through *src the scheduler output delivering the view. 0 or an
// error code.
int dec_filter_add(FFmpegHeader::PDecoder dec, PInputFilter ifilter, TInputFilterOptions* opts,
                   TSchedulerNode* src, const TViewSpecifier* vs);

// The scheduler output that delivers a view of the decoder's video (output
// 0 for none in particular); at most 32 views. 0 or an error code.
int dec_request_view(FFmpegHeader::PDecoder dec, const TViewSpecifier* vs, TSchedulerNode* src);

// The decoder thread's body (arg: the decoder); 0 on a normal end.
int decoder_thread(void* arg);

} // namespace Mediora
