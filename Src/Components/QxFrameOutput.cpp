/*
 * Bridges libavformat's muxer callbacks to the adapter's events. Five format records share one set
 * of callbacks, and the state they share is a Tframe_output in the context's private data. The
 * header callback takes the lease and fills the record, the packet callback updates that record
 * for each event, and deinit undoes both. Standard exceptions thrown by handlers are caught in the
 * callbacks and become AVERROR(EIO), because the caller is C code.
 */
#include "Components/QxFrameOutput.h"

#include <exception>

#include "Runtime/Binding/AVUtilStubs.h"
#include "Runtime/QxAdapterFormat.h"
#include "Runtime/QxUtils.h"

namespace Mediora {

TFrameOutputAdapter::TFrameOutputAdapter(TComponent* AOwner)
    : TQxBaseComponent(AOwner), FRegistration(this, TObjectKind::okFrameOutput)
{
}

TFrameOutputAdapter::~TFrameOutputAdapter()
{
  // Waits for an output that still holds the adapter, while it is whole.
  FRegistration.Release();
  // Cleared only after Release, since until then a muxing thread may be reading these delegates
  // without a lock.
  FOnWriteHeader = nullptr;
  FOnWriteFrame = nullptr;
  FOnWriteClose = nullptr;
}

void TFrameOutputAdapter::WriteHeader()
{
  if (FOnWriteHeader.Assigned()) FOnWriteHeader(this);
}

void TFrameOutputAdapter::WriteFrame(POutputFrameInfo AFrameInfo)
{
  if (FOnWriteFrame.Assigned()) FOnWriteFrame(this, AFrameInfo);
}

void TFrameOutputAdapter::WriteClose()
{
  if (FOnWriteClose.Assigned()) FOnWriteClose(this);
}

namespace {

// The muxer's private data: the record handed to the events first, then the
// adapter and the lease that keeps it alive while the output uses it.
struct Tframe_output {
  TOutputFrameInfo info;
  TUrlObject<TFrameOutputAdapter> adapter;
};

Tframe_output* PrivOf(AVFormatContext* s) { return static_cast<Tframe_output*>(s->priv_data); }

int frameoutput_write_header(AVFormatContext* s)
{
  try {
    int ret = CheckSingleStream(s, AVMEDIA_TYPE_VIDEO);
    if (ret < 0) return ret;
    Tframe_output* priv = PrivOf(s);
    ret = priv->adapter.Take(s, TObjectKind::okFrameOutput, "FrameOutputAdapter");
    if (ret < 0) return ret;
    const AVCodecParameters* par = s->streams[0]->codecpar;
    // Filled before it is attached, so a thread calling FrameInfo() never sees a half-written
    // record, and attached before the event, whose handler receives only the sender.
    priv->info = TOutputFrameInfo{s, static_cast<AVPixelFormat>(par->format), par->width, par->height, 0, nullptr};
    priv->adapter->AttachFrameInfo(&priv->info);
    priv->adapter->WriteHeader();
    return 0;
  } catch (const std::exception& e) {
    av_log(s, AV_LOG_ERROR, "FrameOutputAdapter header: %s\n", e.what());
    return AVERROR(EIO);
  }
}

int frameoutput_write_packet(AVFormatContext* s, AVPacket* pkt)
{
  Tframe_output* priv = PrivOf(s);
  try {
    // Counted before the event, so the first packet is 1. A throwing handler still uses up its
    // number: if packet 2 fails and the caller goes on, the next one is 3.
    ++priv->info.FrameNumber;
    priv->info.Packet = pkt;
    priv->adapter->WriteFrame(&priv->info);
    // Cleared here and in the handler below, so FrameInfo() keeps no pointer to a packet that
    // libavformat may release after the return.
    priv->info.Packet = nullptr;
    return 0;
  } catch (const std::exception& e) {
    priv->info.Packet = nullptr;
    av_log(s, AV_LOG_ERROR, "FrameOutputAdapter frame: %s\n", e.what());
    return AVERROR(EIO);
  }
}

int frameoutput_write_trailer(AVFormatContext* s)
{
  try {
    // Raises the event only; the lease stays until deinit, so the adapter is still alive here.
    PrivOf(s)->adapter->WriteClose();
    return 0;
  } catch (const std::exception& e) {
    av_log(s, AV_LOG_ERROR, "FrameOutputAdapter close: %s\n", e.what());
    return AVERROR(EIO);
  }
}

// Runs once after a successful set-up, when the output closes: at the
// trailer, or when the context is freed (after a failed header or without a
// trailer). Lets go of the adapter.
void frameoutput_deinit(AVFormatContext* s)
{
  Tframe_output* priv = PrivOf(s);
  // The adapter is empty when the header never took the lease. Otherwise detach comes before End,
  // after which the adapter may be destroyed.
  if (!priv || !priv->adapter) return;
  priv->adapter->DetachFrameInfo(&priv->info);
  priv->adapter.End();
}

// With AVFMT_NOFILE libavformat opens no file, which leaves the URL free to carry the adapter's
// address.
constexpr int CRawFlags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS;

constexpr AVOutputFormat MakeRawFormat(const char* AName, const char* ALongName, const char* AMime,
                                       const char* AExtensions, AVCodecID ACodec)
{
  return AVOutputFormat{
      .name = AName,
      .long_name = ALongName,
      .mime_type = AMime,
      .extensions = AExtensions,
      .audio_codec = AV_CODEC_ID_NONE,
      .video_codec = ACodec,
      .subtitle_codec = AV_CODEC_ID_NONE,
      .flags = CRawFlags,
      .codec_tag = nullptr,
      .priv_class = nullptr,
      .priv_data_size = sizeof(Tframe_output),
      .flags_internal = 0,
      .write_header = frameoutput_write_header,
      .write_packet = frameoutput_write_packet,
      .write_trailer = frameoutput_write_trailer,
      .deinit = frameoutput_deinit,
  };
}

const AVOutputFormat GRawH263 = MakeRawFormat("rawh263", "raw H.263 video format", nullptr, "h263", AV_CODEC_ID_H263);
const AVOutputFormat GRawH264 = MakeRawFormat("rawh264", "raw H.264 video format", nullptr, "h264", AV_CODEC_ID_H264);
const AVOutputFormat GRawMJPEG =
    MakeRawFormat("rawmjpeg", "raw MJPEG video", "video/x-mjpeg", "mjpg,mjpeg", AV_CODEC_ID_MJPEG);
const AVOutputFormat GRawYUV = MakeRawFormat("rawyuv", "raw YUV video format", nullptr, "yuv", AV_CODEC_ID_RAWVIDEO);
const AVOutputFormat GRawRGB = MakeRawFormat("rawrgb", "raw RGB video format", nullptr, "rgb", AV_CODEC_ID_RAWVIDEO);

} // namespace

void register_frameoutput()
{
  for (const AVOutputFormat* f : {&GRawH263, &GRawH264, &GRawMJPEG, &GRawYUV, &GRawRGB}) RegisterOutputFormat(f);
}

} // namespace Mediora
