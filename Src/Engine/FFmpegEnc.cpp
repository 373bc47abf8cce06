/*
 * Answers the encoder interface with fixed results and encodes nothing; status calls return
 * AVERROR(ENOSYS).
 */
#include "Engine/FFmpegEnc.h"

#include <cerrno>

namespace Mediora {

// The caller's pointer is cleared even though the call fails, so it holds no stale encoder. penc
// itself must not be null.
int enc_alloc(PEncoder* penc, const AVCodec*, TScheduler*, unsigned, void*)
{
  *penc = nullptr;
  return AVERROR(ENOSYS);
}

void enc_free(PEncoder* penc) { *penc = nullptr; }

int enc_open(void*, const AVFrame*) { return AVERROR(ENOSYS); }

int encoder_thread(void*) { return AVERROR(ENOSYS); }

int enc_loopback(PEncoder) { return AVERROR(ENOSYS); }

void enc_stats_write(TOutputStream*, TEncStats*, const AVFrame*, const AVPacket*, uint64_t) {}

int muxinit_forced_keyframes(TMuxer*, const TOptionsContext*) { return AVERROR(ENOSYS); }

int muxinit_parse_kf_times(TOutputStream*, TKeyframeForceCtx*, TMuxer*, const char*) { return AVERROR(ENOSYS); }

void muxinit_sort_times(int64_t*, int) {}

// AV_PICTURE_TYPE_NONE forces no type, which leaves the choice to the encoder.
AVPictureType enc_force_keyframe(void*, TKeyframeForceCtx*, const AVFrame*) { return AV_PICTURE_TYPE_NONE; }

bool preview_audio_open(TBaseFFmpeg*, const AVFrame*) { return false; }

int preview_audio_convert(TBaseFFmpeg*, const AVFrame*, uint8_t**) { return AVERROR(ENOSYS); }

void preview_audio_fill(void*, uint8_t*, int) {}

} // namespace Mediora
