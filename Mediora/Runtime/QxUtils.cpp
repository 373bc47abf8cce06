#include "Mediora/Runtime/QxUtils.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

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
  const int size = av_image_get_buffer_size(PixFmt, Width, Height, 1);
  // An error is no size: adding the pad would turn it into a small one.
  return size < 0 ? size : size + Pad;
}

int avpicture_fill(TAVPicture* Picture, const uint8_t* Buffer, AVPixelFormat PixFmt, int Width, int Height)
{
  *Picture = TAVPicture{};
  return av_image_fill_arrays(Picture->data, Picture->linesize, Buffer, PixFmt, Width, Height, 1);
}

void av_picture_copy(TAVPicture* Dst, const TAVPicture* Src, AVPixelFormat PixFmt, int Width, int Height)
{
  av_image_copy(Dst->data, Dst->linesize, const_cast<const uint8_t**>(Src->data), Src->linesize, PixFmt,
                Width, Height);
}

// ---- Format registry ----------------------------------------------------------

namespace {

// Guards both lists; they exist from the first registration until the unit
// shuts down.
std::mutex GFormatsLock;
std::vector<const AVInputFormat*>* GInputFormats = nullptr;
std::vector<const AVOutputFormat*>* GOutputFormats = nullptr;

template <typename F>
int Register(std::vector<const F*>*& list, const F* format)
{
  std::lock_guard lock(GFormatsLock);
  if (!list) list = new std::vector<const F*>();
  auto it = std::find(list->begin(), list->end(), format);
  if (it != list->end()) return static_cast<int>(it - list->begin());
  list->push_back(format);
  return static_cast<int>(list->size() - 1);
}

template <typename F>
const F* Find(const std::vector<const F*>* list, const char* name)
{
  if (!name) return nullptr;
  std::lock_guard lock(GFormatsLock);
  if (!list) return nullptr;
  for (const F* format : *list)
    if (format->name && std::strcmp(format->name, name) == 0) return format;
  return nullptr;
}

// The private class of the first format from Index on that has one; Index
// then names the format after it.
template <typename F>
const AVClass* NextPrivateClass(const std::vector<const F*>* list, uintptr_t& index)
{
  if (!list) return nullptr;
  for (; index < list->size(); ++index) {
    if (const AVClass* cls = (*list)[index]->priv_class) {
      ++index;
      return cls;
    }
  }
  return nullptr;
}

const char* ContextItemName(void* ctx)
{
  auto* s = static_cast<AVFormatContext*>(ctx);
  if (s->iformat) return s->iformat->name;
  if (s->oformat) return s->oformat->name;
  return "NULL";
}

AVClassCategory ContextCategory(void* ctx)
{
  return static_cast<AVFormatContext*>(ctx)->iformat ? AV_CLASS_CATEGORY_DEMUXER : AV_CLASS_CATEGORY_MUXER;
}

void* ContextChildNext(void* obj, void* prev)
{
  auto* s = static_cast<AVFormatContext*>(obj);
  if (!prev && s->priv_data &&
      ((s->iformat && s->iformat->priv_class) || (s->oformat && s->oformat->priv_class)))
    return s->priv_data;
  if (s->pb && s->pb->av_class && prev != s->pb) return s->pb;
  return nullptr;
}

// The state word keeps the phase in its high 16 bits (0: output formats,
// 1: input formats, 2: done) and the next index in its low 16 bits.
const AVClass* ContextChildClassIterate(void** iter)
{
  uintptr_t state = reinterpret_cast<uintptr_t>(*iter);
  uintptr_t phase = state >> 16;
  uintptr_t index = state & 0xFFFF;
  const AVClass* cls = nullptr;
  {
    std::lock_guard lock(GFormatsLock);
    if (phase == 0) {
      cls = NextPrivateClass(GOutputFormats, index);
      if (!cls) phase = 1, index = 0;
    }
    if (phase == 1 && !cls) {
      cls = NextPrivateClass(GInputFormats, index);
      if (!cls) phase = 2, index = 0;
    }
  }
  // This runs inside the libraries, so a list too long for the state word
  // ends the walk instead of raising.
  if (index > 0xFFFF) phase = 2, index = 0, cls = nullptr;
  *iter = reinterpret_cast<void*>(phase << 16 | index);
  return cls;
}

const AVOption kContextOptions[] = {
  {"use_wallclock_as_timestamps", "use wallclock as timestamps",
   offsetof(AVFormatContext, use_wallclock_as_timestamps), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1,
   AV_OPT_FLAG_DECODING_PARAM, nullptr},
  {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Its options become the library's own format-context table once the
// library is bound (GetCustomFormatContextClass).
AVClass GContextClass = {
  .class_name = "CustomFormatContext",
  .item_name = ContextItemName,
  .option = kContextOptions,
  .version = LIBAVUTIL_VERSION_INT,
  .log_level_offset_offset = 0,
  .parent_log_context_offset = 0,
  .category = AV_CLASS_CATEGORY_MUXER,
  .get_category = ContextCategory,
  .query_ranges = nullptr,
  .child_next = ContextChildNext,
  .child_class_iterate = ContextChildClassIterate,
};

} // namespace

int RegisterInputFormat(const AVInputFormat* Format) { return Register(GInputFormats, Format); }
int RegisterOutputFormat(const AVOutputFormat* Format) { return Register(GOutputFormats, Format); }
const AVInputFormat* FindInputFormat(const char* Name) { return Find(GInputFormats, Name); }
const AVOutputFormat* FindOutputFormat(const char* Name) { return Find(GOutputFormats, Name); }
// A context of a pack format takes every option that a context of the
// library's own formats takes ("rtbufsize", "probesize", "dump_separator",
// ...); the library's table holds use_wallclock_as_timestamps too. Setting
// the defaults of a bare class would leave the dump's separator unset. The
// table is written only when it changes (the library was loaded anew).
const AVClass* GetCustomFormatContextClass()
{
  const AVOption* options = kContextOptions;
  if (avformat_get_class)
    if (const AVClass* library = avformat_get_class(); library && library->option) options = library->option;
  if (GContextClass.option != options) GContextClass.option = options;
  return &GContextClass;
}

void QxUtils_Finalize()
{
  std::lock_guard lock(GFormatsLock);
  delete GInputFormats;
  GInputFormats = nullptr;
  delete GOutputFormats;
  GOutputFormats = nullptr;
}

// ---- Audio mixing -------------------------------------------------------------

namespace {

// The 8-bit mixing table: entry k is k - 128 clipped to 0..254.
constexpr uint8_t MixTableU8(int k) { return static_cast<uint8_t>(std::clamp(k - 128, 0, 254)); }

template <typename T>
T LoadSample(const uint8_t* p)
{
  T v;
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
  const int count = Len / static_cast<int>(sizeof(T));
  for (int i = 0; i < count; ++i, src += sizeof(T), dst += sizeof(T)) {
    Wide s = LoadSample<T>(src);
    if (Volume != 128) s = s * Volume / 128;
    const Wide sum = s + static_cast<Wide>(LoadSample<T>(dst));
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
  return MediaType >= 0 && MediaType < 5 ? kCaptions[MediaType] : "Unknown";
}

std::string AVPictureTypeCaption(int PictureType)
{
  static const char* const kCaptions[] = {"Intra", "Predicted", "Bi-dir predicted", "S(GMC)-VOP MPEG4",
                                          "Switching Intra", "Switching Predicted", "BI type"};
  return PictureType >= 1 && PictureType <= 7 ? kCaptions[PictureType - 1] : "Unknown";
}

namespace {

std::string NameWithLongName(const char* name, const char* longName, bool withLongName)
{
  const std::string shortName = name ? name : "";
  if (!withLongName || !longName) return shortName;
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
  const AVCodec* codec = IsEncoder ? avcodec_find_encoder(Par->codec_id) : avcodec_find_decoder(Par->codec_id);
  if (!codec) return "unknown_codec";
  return NameWithLongName(codec->name, codec->long_name, WithLongName);
}

std::string GetMetaValue(const AVDictionary* Dict, const std::string& Key, bool UTF8Decode,
                         const std::string& Default)
{
  const AVDictionaryEntry* entry = av_dict_get(Dict, Key.c_str(), nullptr, 0);
  if (!entry || !entry->value) return Default;
  return UTF8Decode ? my_utf8_decode(entry->value) : std::string(entry->value);
}

int64_t GetFrameInterval(AVRational FrameRate)
{
  if (FrameRate.num == 0 || FrameRate.den == 0) return 40000;
  return int64_t(1000000) * FrameRate.den / FrameRate.num;
}

std::string DurationToStr(int64_t Value)
{
  if (Value == AV_NOPTS_VALUE) return "N/A";
  // Half a millisecond rounds to the nearest shown millisecond.
  if (Value <= INT64_MAX - 500) Value += 500;
  const int64_t secs = Value / 1000000;
  const int64_t micro = Value % 1000000;
  return Format("%.2d:%.2d:%.2d.%.3d", {secs / 3600, secs / 60 % 60, secs % 60, micro / 1000});
}

std::string DurationToStr(int64_t Value, AVRational TimeBase)
{
  if (Value != AV_NOPTS_VALUE && !(TimeBase.num == 1 && TimeBase.den == AV_TIME_BASE))
    Value = av_rescale_q(Value, TimeBase, AVRational{1, AV_TIME_BASE});
  return DurationToStr(Value);
}

std::string Int64ToStr(int64_t Value) { return IntToStr(Value); }

std::string FormatStr(std::string_view Fmt, TVarRecs Args) { return Format(Fmt, Args); }

} // namespace Mediora
