/*
 * Supplies the common steps of the pack's formats: it turns a URL into a leased object, checks an
 * output's streams, registers input formats and reads video and audio options. The functions keep
 * no state of their own. Failures of the parsing and checking functions are logged on the format
 * context they are given and answered with AVERROR(EINVAL), so a format callback can return the
 * code as it stands. TPackInputAdapter ties an adapter to the object registry and passes the
 * header and close callbacks on to the application's handlers.
 */
#include "Mediora/Runtime/QxAdapterFormat.h"

#include <cstdint>

#include "Mediora/Platform/SysCore.h"
#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

int LeaseUrlObject(AVFormatContext* s, TObjectKind AKind, const char* AName, TObjectLease& ALease)
{
  // A context without a URL is read as empty text, so both the number parser and the log line get
  // a real string.
  const char* url = s->url ? s->url : "";
  uint64_t number = 0;
  if (!ParseObjectNumber(url, number)) {
    av_log(s, AV_LOG_ERROR, "Could not parse %s: \"%s\", it should be address of %s\n", AName, url, AName);
    return AVERROR(EINVAL);
  }
  ALease = LeaseObject(number, AKind);
  if (!ALease) {
    av_log(s, AV_LOG_ERROR, "Invalid %s\n", AName);
    return AVERROR(EINVAL);
  }
  return 0;
}

int CheckSingleStream(AVFormatContext* s, AVMediaType AType)
{
  if (s->nb_streams == 1 && s->streams[0]->codecpar->codec_type == AType) return 0;
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    const AVMediaType type = s->streams[i]->codecpar->codec_type;
    const bool wanted = type == AType;
    const char* typeName = av_get_media_type_string(type);
    // With two video streams for a video muxer, index 0 passes and index 1 is reported as "more
    // than one"; an audio stream at index 0 is reported as "any".
    if (!wanted || i > 0) {
      av_log(s, AV_LOG_ERROR, "%s muxer does not support %s stream of type %s.\n", s->oformat->name,
             wanted ? "more than one" : "any", typeName ? typeName : "unknown");
      return AVERROR(EINVAL);
    }
  }
  // Reached only without streams: a lone stream of another type already returned at index 0, and a
  // second stream returns at index 1 at the latest.
  av_log(s, AV_LOG_ERROR, "%s muxer needs one %s stream.\n", s->oformat->name, av_get_media_type_string(AType));
  return AVERROR(EINVAL);
}

TPackInputAdapter::TPackInputAdapter(TComponent* AOwner, const void* ASelf, TObjectKind AKind)
    : TQxBaseComponent(AOwner), FRegistration(ASelf, AKind)
{
}

TPackInputAdapter::~TPackInputAdapter()
{
  // The registration ends before the handlers are cleared, so an input still holding the adapter
  // does not find them gone.
  EndRegistration();
  FOnReadHeader = nullptr;
  FOnReadClose = nullptr;
}

void TPackInputAdapter::ReadHeader()
{
  if (FOnReadHeader.Assigned()) FOnReadHeader(this);
}

void TPackInputAdapter::ReadClose()
{
  if (FOnReadClose.Assigned()) FOnReadClose(this);
}

void RegisterPackInputFormat(AVClass& AClass, const AVInputFormat& AFormat, const char* AUnit)
{
  MEDIORA_ASSERT_MSG(av_default_item_name != nullptr, AUnit);
  AClass.item_name = av_default_item_name;
  RegisterInputFormat(&AFormat);
}

AVStream* NewPackStream(AVFormatContext* s)
{
  AVStream* st = avformat_new_stream(s, nullptr);
  if (!st) return nullptr;
  // 64-bit timestamps in units of 1/1000000 second: a timestamp of 1500000 stands for 1.5 s.
  avpriv_set_pts_info(st, 64, 1, 1000000);
  s->flags |= AVFMT_FLAG_NOPARSE;
  s->probesize = 0;
  return st;
}

int ParseVideoParams(AVFormatContext* s, const char* AFrameRate, const char* AVideoSize, const char* APixelFormat,
                     AVRational& ARate, int& AWidth, int& AHeight, AVPixelFormat& APixFmt)
{
  const char* framerate = AFrameRate ? AFrameRate : "";
  if (av_parse_video_rate(&ARate, framerate) < 0) {
    av_log(s, AV_LOG_ERROR, "Could not parse framerate \"%s\".\n", framerate);
    return AVERROR(EINVAL);
  }
  if (ARate.num == 0 || ARate.den == 0) {
    av_log(s, AV_LOG_ERROR, "Invalid frame rate\n");
    return AVERROR(EINVAL);
  }
  // Without a size text, AWidth and AHeight keep the values the caller passed in, and the check
  // below judges those.
  if (AVideoSize && *AVideoSize && av_parse_video_size(&AWidth, &AHeight, AVideoSize) < 0) {
    av_log(s, AV_LOG_ERROR, "Couldn't parse video size.\n");
    return AVERROR(EINVAL);
  }
  if (AWidth < 1 || AHeight < 1) {
    av_log(s, AV_LOG_ERROR, "Invalid frame size\n");
    return AVERROR(EINVAL);
  }
  APixFmt = AV_PIX_FMT_YUV420P;
  if (APixelFormat && *APixelFormat) {
    APixFmt = av_get_pix_fmt(APixelFormat);
    if (APixFmt == AV_PIX_FMT_NONE) {
      av_log(s, AV_LOG_ERROR, "Unknown pixel format requested\n");
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

int ChannelsOfLayout(AVFormatContext* s, const char* ALayout, int& AChannels)
{
  if (!ALayout || !*ALayout) return 0;
  AVChannelLayout layout{};
  if (av_channel_layout_from_string(&layout, ALayout) < 0) {
    av_log(s, AV_LOG_ERROR, "Invalid channel layout \"%s\"\n", ALayout);
    return AVERROR(EINVAL);
  }
  // The count is copied before the uninit, which resets the layout and frees a channel map it may
  // own.
  AChannels = layout.nb_channels;
  av_channel_layout_uninit(&layout);
  return 0;
}

} // namespace Mediora
