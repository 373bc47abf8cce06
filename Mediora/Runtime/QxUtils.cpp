/*
 * Measures, fills and copies packed pictures, mixes audio at a volume, and turns library values
 * into names, captions and times. The picture functions pass a picture's planes to libavutil at
 * alignment 1, so the size from avpicture_get_size, less its pad, fits the layout avpicture_fill
 * sets up. The signed mixers share one template, while 8-bit sound takes its own path through a
 * clipping helper. No function keeps state between calls.
 */
#include "Mediora/Runtime/QxUtils.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxUTF8.h"

namespace Mediora {
using namespace Mediora::Bound;

// ---- Pictures -----------------------------------------------------------------

int avpicture_get_size(AVPixelFormat PixFmt, int Width, int Height, int Pad)
{
  // Alignment 1 means rows without padding: a 4x4 YUV420P picture takes 16 + 4 + 4 = 24 bytes, so
  // a Pad of 1024 gives 1048.
  const int size = av_image_get_buffer_size(PixFmt, Width, Height, 1);
  // An error is no size: adding the pad would turn it into a small one.
  return size < 0 ? size : size + Pad;
}

int avpicture_fill(TAVPicture* Picture, const uint8_t* Buffer, AVPixelFormat PixFmt, int Width, int Height)
{
  *Picture = TAVPicture{};
  // Only plane pointers and row sizes are set, no pixel is copied, so Buffer must stay in place as
  // long as Picture is used.
  return av_image_fill_arrays(Picture->data, Picture->linesize, Buffer, PixFmt, Width, Height, 1);
}

void av_picture_copy(TAVPicture* Dst, const TAVPicture* Src, AVPixelFormat PixFmt, int Width, int Height)
{
  // Each side brings its own row sizes, so a padded picture can be copied into a packed one.
  av_image_copy(Dst->data, Dst->linesize, const_cast<const uint8_t**>(Src->data), Src->linesize, PixFmt,
                Width, Height);
}

// ---- Audio mixing -------------------------------------------------------------

namespace {

// The 8-bit mixing table: entry k is k - 128 clipped to 0..254.
constexpr uint8_t MixTableU8(int k) { return static_cast<uint8_t>(std::clamp(k - 128, 0, 254)); }

template <typename T>
T LoadSample(const uint8_t* p)
{
  T v;
  // Copied as bytes because p need not be aligned for T, where reading through a cast pointer
  // would be undefined.
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void StoreSample(uint8_t* p, T v)
{
  std::memcpy(p, &v, sizeof v);
}

// Signed samples: full volume adds, other volumes scale the source first
// (truncating toward zero); the sum is clipped to the sample's range.
template <typename T, typename Wide>
void MixSigned(const void* Source, void* Destination, int Len, int Volume)
{
  if (Volume == 0 || Len <= 0) return;
  const auto* src = static_cast<const uint8_t*>(Source);
  auto* dst = static_cast<uint8_t*>(Destination);
  // An incomplete sample at the end is left out: 7 bytes of 16-bit sound mix 3 samples.
  const int count = Len / static_cast<int>(sizeof(T));
  for (int i = 0; i < count; ++i, src += sizeof(T), dst += sizeof(T)) {
    Wide s = LoadSample<T>(src);
    // Wide has to hold this product, which for 32-bit samples does not fit 32 bits. At volume 64 a
    // source of -3 gives -192 / 128 = -1.
    if (Volume != 128) s = s * Volume / 128;
    const Wide sum = s + static_cast<Wide>(LoadSample<T>(dst));
    // Clipping before the narrowing cast keeps loud sums from wrapping round: 30000 + 10000 is
    // stored as 32767, not as a negative sample.
    StoreSample<T>(dst, static_cast<T>(std::clamp<Wide>(sum, std::numeric_limits<T>::min(),
                                                         std::numeric_limits<T>::max())));
  }
}

} // namespace

void MixAudioU8(const void* Source, void* Destination, int Len, int Volume)
{
  if (Volume == 0 || Len <= 0) return;
  const auto* src = static_cast<const uint8_t*>(Source);
  auto* dst = static_cast<uint8_t*>(Destination);
  for (int i = 0; i < Len; ++i) {
    const int s = src[i];
    // Unsigned samples have silence at 128, and k carries one extra 128 that the table takes off
    // again. With 200 in both buffers, full volume gives 400, stored as 254; volume 64 gives 200 +
    // 36 + 128 = 364, stored as 236.
    const int k = Volume == 128 ? dst[i] + s : dst[i] + Volume * (s - 128) / 128 + 128;
    dst[i] = MixTableU8(k);
  }
}

void MixAudioS16(const void* Source, void* Destination, int Len, int Volume)
{
  MixSigned<int16_t, int32_t>(Source, Destination, Len, Volume);
}

void MixAudioS32(const void* Source, void* Destination, int Len, int Volume)
{
  MixSigned<int32_t, int64_t>(Source, Destination, Len, Volume);
}

// ---- Captions, names and conversions ------------------------------------------

std::string AVMediaTypeCaption(int MediaType)
{
  static const char* const kCaptions[] = {"Video", "Audio", "Data", "Subtitle", "Attachment"};
  // The range test also catches the library's -1 for an unknown type; its bound has to follow the
  // table's length.
  return MediaType >= 0 && MediaType < 5 ? kCaptions[MediaType] : "Unknown";
}

std::string AVPictureTypeCaption(int PictureType)
{
  static const char* const kCaptions[] = {"Intra", "Predicted", "Bi-dir predicted", "S(GMC)-VOP MPEG4",
                                          "Switching Intra", "Switching Predicted", "BI type"};
  // Picture types count from 1, as 0 stands for none, so type 1 reads entry 0.
  return PictureType >= 1 && PictureType <= 7 ? kCaptions[PictureType - 1] : "Unknown";
}

namespace {

std::string NameWithLongName(const char* name, const char* longName, bool withLongName)
{
  const std::string shortName = name ? name : "";
  if (!withLongName || !longName) return shortName;
  // A long name of blanks alone counts as missing, which avoids a result such as "name()".
  const std::string trimmed = Trim(longName);
  return trimmed.empty() ? shortName : Format("%s(%s)", {shortName, trimmed});
}

} // namespace

std::string GetCodecName(const AVCodecParameters* Par, bool IsEncoder, bool WithLongName)
{
  if (Par->codec_id == AV_CODEC_ID_NONE) return "none";
  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(Par->codec_id))
    return NameWithLongName(desc->name, desc->long_name, WithLongName);
  av_log(nullptr, AV_LOG_WARNING, "Codec 0x%x is not in the full list.\n", static_cast<unsigned>(Par->codec_id));
  // Without a descriptor the name can still come from a registered encoder or decoder, whichever
  // side the caller asks about.
  const AVCodec* codec = IsEncoder ? avcodec_find_encoder(Par->codec_id) : avcodec_find_decoder(Par->codec_id);
  if (!codec) return "unknown_codec";
  return NameWithLongName(codec->name, codec->long_name, WithLongName);
}

std::string GetMetaValue(const AVDictionary* Dict, const std::string& Key, bool UTF8Decode,
                         const std::string& Default)
{
  // Flags of 0 ask for the whole key, so "title" does not find "title-eng".
  const AVDictionaryEntry* entry = av_dict_get(Dict, Key.c_str(), nullptr, 0);
  if (!entry || !entry->value) return Default;
  return UTF8Decode ? my_utf8_decode(entry->value) : std::string(entry->value);
}

int64_t GetFrameInterval(AVRational FrameRate)
{
  if (FrameRate.num == 0 || FrameRate.den == 0) return 40000;
  // Multiplying first, in 64 bits, keeps the precision: 30000/1001 gives 1001000000 / 30000 =
  // 33366.
  return int64_t(1000000) * FrameRate.den / FrameRate.num;
}

std::string DurationToStr(int64_t Value)
{
  if (Value == AV_NOPTS_VALUE) return "N/A";
  // Half a millisecond rounds to the nearest shown millisecond.
  if (Value <= INT64_MAX - 500) Value += 500;
  const int64_t secs = Value / 1000000;
  const int64_t micro = Value % 1000000;
  // Hours are not wrapped into days. 3661234567 becomes 3661235067 after rounding, so 3661 seconds
  // and 235067 microseconds show as 01:01:01.235.
  return Format("%.2d:%.2d:%.2d.%.3d", {secs / 3600, secs / 60 % 60, secs % 60, micro / 1000});
}

std::string DurationToStr(int64_t Value, AVRational TimeBase)
{
  // AV_NOPTS_VALUE must skip the rescaling to be recognised as "N/A" afterwards. 90000 in 1/90000
  // becomes 1000000, shown as 00:00:01.000.
  if (Value != AV_NOPTS_VALUE && !(TimeBase.num == 1 && TimeBase.den == AV_TIME_BASE))
    Value = av_rescale_q(Value, TimeBase, AVRational{1, AV_TIME_BASE});
  return DurationToStr(Value);
}

std::string Int64ToStr(int64_t Value) { return IntToStr(Value); }

std::string FormatStr(std::string_view Fmt, TVarRecs Args) { return Format(Fmt, Args); }

} // namespace Mediora
