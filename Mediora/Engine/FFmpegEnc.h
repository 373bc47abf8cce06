// The encoding stage: one encoder per encoded output stream, each running as
// a scheduler node on its own thread. Frames come from the scheduler (from a
// filter graph, or from a decoder for subtitles), packets go back to it for
// the muxer or a loopback decoder.
//
// An audio or video encoder opens lazily: the scheduler calls enc_open on
// the thread that sends the encoder its first frame, and the encoder takes
// its time base, format, size and colour properties from that frame. A
// subtitle encoder opens at the start of its own thread.
//
// On the way into the encoder every frame passes the task's output hooks:
// audio frames the output audio hook and the audio preview, video frames
// the output video and frame hooks, the preview post hooks and the
// single-step pause. The hooks run on the encoder's thread, so the hooks of
// different streams of one task may run at the same time.
//
// The private record (TEncoderPriv) begins with TEncoder and stays inside
// the .cpp. Threads: enc_alloc, enc_loopback and muxinit_forced_keyframes
// run on the parsing thread before the scheduler starts; enc_open on the
// first sender's thread (before the encoder thread sees any frame);
// encoder_thread on the encoder's own thread; enc_free after the scheduler
// stopped. enc_stats_write runs on the thread that owns the statistics
// record's stream (the encoder or the muxer) and takes its lock.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Mediora/Engine/FFmpegHeader.h"
#include "Mediora/Engine/FFmpegSched.h"

namespace Mediora {

struct TMuxer;

// Allocates the encoder record and its codec context for `codec`; the
// encoder is scheduler node sch_idx and logs through log_parent (the output
// stream). 0 or AVERROR(ENOMEM) (nothing is left allocated).
int enc_alloc(PEncoder* penc, const AVCodec* codec, TScheduler* sch, unsigned sch_idx, void* log_parent);
// Frees the codec context (with its two-pass statistics input) and the
// record; clears the pointer. Nothing for nil.
void enc_free(PEncoder* penc);

// The scheduler's open callback (opaque: the output stream). Opens the
// encoder from its first frame (nil for subtitles) and initialises the
// output stream. The fixed audio frame size the encoder needs (0 when any
// size will do), 0 when already open, or an error code.
int enc_open(void* opaque, const AVFrame* frame);

// The encoder thread's body (arg: the output stream); 0 on a normal end.
int encoder_thread(void* arg);

// For a stand-alone decoder fed by this encoder: the first packet will carry
// the stream parameters. The encoder's scheduler index.
int enc_loopback(PEncoder enc);

// Writes one line of an encoding-statistics file: for a frame before
// encoding (pkt nil) or a packet after it (frame nil). frame_num is the
// frame's or packet's number in its stream.
void enc_stats_write(TOutputStream* ost, TEncStats* es, const AVFrame* frame, const AVPacket* pkt,
                     uint64_t frame_num);

// ---- Forced key frames -------------------------------------------------------
//
// "force_key_frames" of every encoded video stream of the output: "expr:"
// followed by an expression of n, n_forced, prev_forced_n, prev_forced_t
// and t; "source" (the source's key frames); "scd_metadata" (frames that
// carry lavfi.scd.time); otherwise a comma-separated list of times, where
// "chapters[offset]" stands for the start of every chapter of the output.
// Called by the output set-up once the output's chapters exist. 0 or an
// error code (logged).
int muxinit_forced_keyframes(TMuxer* mux, const TOptionsContext* o);
// Parses a list of times into kf (pts and nb_pts, sorted ascending,
// microseconds). 0 or an error code (logged); kf is unchanged on failure.
int muxinit_parse_kf_times(TOutputStream* ost, TKeyframeForceCtx* kf, TMuxer* mux, const char* kf_text);
// Sorts ascending; equal values stay.
void muxinit_sort_times(int64_t* values, int count);

// The picture type a video frame is to be encoded as: AV_PICTURE_TYPE_I when
// kf forces a key frame at this frame, else AV_PICTURE_TYPE_NONE. Advances
// kf's list position and expression state.
AVPictureType enc_force_keyframe(void* logctx, TKeyframeForceCtx* kf, const AVFrame* frame);

// ---- Audio preview -------------------------------------------------------------
//
// The task's audio preview (TCustomFFmpeg::FPreviewAudio) plays what one
// audio encoder of the task receives: the first encoded audio stream of the
// task in file and stream order, so that only one thread ever touches the
// task's preview state.

// Opens the task's wave player for frames like `frame` (16-bit stereo, or
// the frame's own layout when it has neither 1, 2, 4 nor 6 channels). false
// when the player refused (logged).
bool preview_audio_open(TBaseFFmpeg* task, const AVFrame* frame);
// Converts the frame to the played format: the byte count with *data
// pointing at the samples (the frame's own or the task's resampling
// buffer), or an error code (logged).
int preview_audio_convert(TBaseFFmpeg* task, const AVFrame* frame, uint8_t** data);
// The wave player's callback (userdata: the task): fills length bytes of
// buffer from the task's preview ring, waiting for the encoder at most as
// long as the buffer plays; silence for what did not come by then, and once
// the preview stops (the task stopped or terminated, the preview switched
// off), which ends the wait at once.
void preview_audio_fill(void* userdata, uint8_t* buffer, int length);

} // namespace Mediora
