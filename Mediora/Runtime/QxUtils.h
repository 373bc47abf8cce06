// The picture record and its helpers, the audio mixing routines used for
// volume, and small conversions and captions shared by the components and
// the ported code. The pack's format registry has a unit of its own
// (QxFormatRegistry.h), included here for the code that finds it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/QxFormatRegistry.h"

namespace Mediora {

// ---- Pictures -----------------------------------------------------------------

// Plane pointers and bytes per row of each plane. It mirrors the first two
// fields of the library's frame, so a frame can be passed where a picture is
// expected.
struct TAVPicture {
  uint8_t* data[8];
  int linesize[8];
};
using PAVPicture = TAVPicture*;

static_assert(offsetof(AVFrame, data) == offsetof(TAVPicture, data));
static_assert(offsetof(AVFrame, linesize) == offsetof(TAVPicture, linesize));
static_assert(sizeof(AVFrame::data) == sizeof(TAVPicture::data));
static_assert(sizeof(AVFrame::linesize) == sizeof(TAVPicture::linesize));

inline TAVPicture* AsPicture(AVFrame* frame) { return reinterpret_cast<TAVPicture*>(frame); }

// Bytes of a packed picture at alignment 1, plus Pad (callers pass 1024); the
// library's (negative) error when the picture is not valid.
int avpicture_get_size(AVPixelFormat PixFmt, int Width, int Height, int Pad);
// Points the planes into one packed buffer at alignment 1; the size, or the
// library's error.
int avpicture_fill(TAVPicture* Picture, const uint8_t* Buffer, AVPixelFormat PixFmt, int Width, int Height);
void av_picture_copy(TAVPicture* Dst, const TAVPicture* Src, AVPixelFormat PixFmt, int Width, int Height);

// ---- Audio mixing -------------------------------------------------------------

namespace QxUtils {
// 0 (silent) to 128 (full); no routine takes it.
using TAudioVolume = uint8_t;
} // namespace QxUtils

// Add Len bytes of Source samples into Destination with Volume applied (0
// leaves Destination unchanged, 128 adds at full level), clipping to the
// sample range.
void MixAudioU8(const void* Source, void* Destination, int Len, int Volume);
void MixAudioS16(const void* Source, void* Destination, int Len, int Volume);
void MixAudioS32(const void* Source, void* Destination, int Len, int Volume);

// ---- Captions, names and conversions ------------------------------------------

// "Video", "Audio", "Data", "Subtitle", "Attachment", else "Unknown".
std::string AVMediaTypeCaption(int MediaType);
// "Intra", "Predicted", "Bi-dir predicted", "S(GMC)-VOP MPEG4",
// "Switching Intra", "Switching Predicted", "BI type", else "Unknown".
std::string AVPictureTypeCaption(int PictureType);
// The codec's short name, "name(long name)" with WithLongName; "none" for no
// codec, "unknown_codec" when the libraries know nothing of it.
std::string GetCodecName(const AVCodecParameters* Par, bool IsEncoder, bool WithLongName);
// The value of the first entry whose key matches without regard to case, or
// Default.
std::string GetMetaValue(const AVDictionary* Dict, const std::string& Key, bool UTF8Decode,
                         const std::string& Default);
// Microseconds of one frame; 40000 (25 frames a second) for an unknown rate.
int64_t GetFrameInterval(AVRational FrameRate);
// "hh:mm:ss.mmm" rounded to the nearest millisecond; "N/A" for AV_NOPTS_VALUE.
std::string DurationToStr(int64_t Value);
// The same for a value in TimeBase.
std::string DurationToStr(int64_t Value, AVRational TimeBase);
// Texts for the library's formatted logging; the caller owns them, so pass
// .c_str() straight to the logging call.
std::string Int64ToStr(int64_t Value);
std::string FormatStr(std::string_view Fmt, TVarRecs Args);

// Little-endian reads at any alignment (the library's header macros, where a
// unit includes them, do the same).
#ifndef AV_RL32
inline uint32_t AV_RL32(const void* P)
{
  const auto* b = static_cast<const uint8_t*>(P);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
#endif
#ifndef AV_RL64
inline uint64_t AV_RL64(const void* P)
{
  const auto* b = static_cast<const uint8_t*>(P);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}
#endif

// Element Index of an array, and its address.
template <typename T> inline T PPtrIdx(const T* P, ptrdiff_t Index) { return P[Index]; }
template <typename T> inline T* PtrIdx(T* P, ptrdiff_t Index) { return P + Index; }

} // namespace Mediora
