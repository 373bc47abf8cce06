/*
 * Delivers the packets of a video stream to application code through five raw output formats. The
 * muxing itself comes from the TOutputAdapterMuxer template; the traits here tell it which adapter
 * kind and media type to use and how to build the picture record from the stream.
 */
#include "Mediora/Components/QxFrameOutput.h"

#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {

TFrameOutputAdapter::TFrameOutputAdapter(TComponent* AOwner) : TOutputAdapter(AOwner, TObjectKind::okFrameOutput) {}

// Called here rather than left to the base destructor, which runs only after this class's part is
// gone.
TFrameOutputAdapter::~TFrameOutputAdapter() { EndOutputs(); }

namespace {

struct TFrameOutputTraits {
  using TAdapter = TFrameOutputAdapter;
  using TInfo = TOutputFrameInfo;
  static constexpr TObjectKind Kind = TObjectKind::okFrameOutput;
  static constexpr AVMediaType MediaType = AVMEDIA_TYPE_VIDEO;
  static constexpr const char* Name = "FrameOutputAdapter";
  static constexpr const char* PacketStage = "frame";
  static TOutputFrameInfo MakeInfo(AVFormatContext* s)
  {
    // Reads the first stream, so one must exist by now. FrameNumber starts at 0 and Packet at null
    // because no packet has arrived yet.
    const AVCodecParameters* par = s->streams[0]->codecpar;
    return TOutputFrameInfo{s, static_cast<AVPixelFormat>(par->format), par->width, par->height, 0, nullptr};
  }
};

constexpr AVOutputFormat MakeRawFormat(const char* AName, const char* ALongName, const char* AMime,
                                       const char* AExtensions, AVCodecID ACodec)
{
  return TOutputAdapterMuxer<TFrameOutputTraits>::Format(AName, ALongName, AMime, AExtensions, AV_CODEC_ID_NONE,
                                                         ACodec);
}

const AVOutputFormat GRawH263 = MakeRawFormat("rawh263", "raw H.263 video format", nullptr, "h263", AV_CODEC_ID_H263);
const AVOutputFormat GRawH264 = MakeRawFormat("rawh264", "raw H.264 video format", nullptr, "h264", AV_CODEC_ID_H264);
const AVOutputFormat GRawMJPEG =
    MakeRawFormat("rawmjpeg", "raw MJPEG video", "video/x-mjpeg", "mjpg,mjpeg", AV_CODEC_ID_MJPEG);
// Shares its codec with rawrgb; the real pixel layout comes from the stream's format, not from the
// name chosen.
const AVOutputFormat GRawYUV = MakeRawFormat("rawyuv", "raw YUV video format", nullptr, "yuv", AV_CODEC_ID_RAWVIDEO);
const AVOutputFormat GRawRGB = MakeRawFormat("rawrgb", "raw RGB video format", nullptr, "rgb", AV_CODEC_ID_RAWVIDEO);

} // namespace

void register_frameoutput()
{
  // Pointers are passed on, which suits these constants because they last as long as the program.
  for (const AVOutputFormat* f : {&GRawH263, &GRawH264, &GRawMJPEG, &GRawYUV, &GRawRGB}) RegisterOutputFormat(f);
}

} // namespace Mediora
