/*
 * Implements an input format whose packets come from an application event instead of a file.
 * Reading the header leases the adapter that the URL names, turns the option strings into codec,
 * picture size and rate, and creates the video stream and a transfer buffer. Each packet read lets
 * the adapter's handler fill that buffer, then copies the bytes into a new packet. Closing frees
 * the buffer and lets go of the adapter. The private data carries the state between these calls.
 */
#include "Mediora/Components/QxPacketInput.h"

#include <climits>
#include <cstddef>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "Mediora/Runtime/Binding/AVCodecStubs.h"
#include "Mediora/Runtime/Binding/AVFormatStubs.h"
#include "Mediora/Runtime/Binding/AVUtilStubs.h"
#include "Mediora/Runtime/QxAdapterFormat.h"
#include "Mediora/Runtime/QxUtils.h"

namespace Mediora {
using namespace Mediora::Bound;

TPacketInputAdapter::TPacketInputAdapter(TComponent* AOwner)
    : TPackInputAdapter(AOwner, this, TObjectKind::okPacketInput)
{
}

TPacketInputAdapter::~TPacketInputAdapter()
{
  // The order matters: until this returns, an input holding a lease may still call ReadPacket on
  // its own thread, so the handler is dropped only afterwards.
  EndRegistration();
  FOnReadPacket = nullptr;
}

int TPacketInputAdapter::ReadPacket(void* Buffer, int Count)
{
  return FOnReadPacket.Assigned() ? FOnReadPacket(this, Buffer, Count) : -1;
}

namespace {

// The demuxer's private data; the library zero-fills it, sets the class and
// writes the options into their fields.
struct Tpacket_input {
  // The class pointer must stay the first member, because the option code finds the options of a
  // private data block through its first pointer. No constructor runs here, so every member, the
  // lease included, must be valid as zero bytes.
  const AVClass* av_class;
  int width;
  int height;
  int frame_rate_den;
  int frame_rate_num;
  int pix_fmt;
  int kind;
  int codec_id;
  uint8_t* buffer;
  int max_packet_size;
  int64_t total;
  char* input_type;
  char* pixel_format;
  char* video_size;
  char* framerate;
  TUrlObject<TPacketInputAdapter> adapter;
};

Tpacket_input* PrivOf(AVFormatContext* s) { return static_cast<Tpacket_input*>(s->priv_data); }

struct TInputType {
  const char* name;
  AVCodecID codec;
};
// The position in this table is stored as the input's kind, and CMjpegKind below is the position
// of mjpeg (h264 0, h263 1, mjpeg 2), so a reordering must change it too.
constexpr TInputType CInputTypes[] = {
    {"h264", AV_CODEC_ID_H264}, {"h263", AV_CODEC_ID_H263},           {"mjpeg", AV_CODEC_ID_MJPEG},
    {"m4v", AV_CODEC_ID_MPEG4}, {"mpegvideo", AV_CODEC_ID_MPEG1VIDEO}, {"vc1", AV_CODEC_ID_VC1},
};
constexpr int CMjpegKind = 2;
constexpr int CDefaultPacketSize = 65536;

constexpr int CDec = AV_OPT_FLAG_DECODING_PARAM;
#define QX_OFF(f) offsetof(Tpacket_input, f)
const AVOption GPacketInputOptions[] = {
    {"input_type", "one of {h264, h263, mjpeg, m4v, mpegvideo, vc1}, default h264", QX_OFF(input_type),
     AV_OPT_TYPE_STRING, {.str = "h264"}, 0, 0, CDec, nullptr},
    {"video_size", "A string describing frame size, such as 640x480 or hd720.", QX_OFF(video_size), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, CDec, nullptr},
    {"framerate", "", QX_OFF(framerate), AV_OPT_TYPE_STRING, {.str = "ntsc"}, 0, 0, CDec, nullptr},
    {"pixel_format", "", QX_OFF(pixel_format), AV_OPT_TYPE_STRING, {.str = "yuv420p"}, 0, 0, CDec, nullptr},
    {"max_packet_size", "default 65536(64KB)", QX_OFF(max_packet_size), AV_OPT_TYPE_INT, {.i64 = CDefaultPacketSize}, 0,
     INT_MAX, CDec, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef QX_OFF

AVClass GPacketInputClass = PackFormatClass("PacketInputFormat", GPacketInputOptions);

int ChooseInputType(AVFormatContext* s, Tpacket_input* priv)
{
  // An option set to an empty string counts as not given. The comparison is case-sensitive, so
  // H264 is refused while h264 is taken.
  const char* name = priv->input_type && *priv->input_type ? priv->input_type : "h264";
  for (int i = 0; i < static_cast<int>(std::size(CInputTypes)); ++i)
    if (std::strcmp(name, CInputTypes[i].name) == 0) {
      priv->kind = i;
      priv->codec_id = CInputTypes[i].codec;
      return 0;
    }
  av_log(s, AV_LOG_ERROR,
         "Invalid packet input type: \"%s\", it should be one of h264, h263, mjpeg, m4v, mpegvideo, vc1\n", name);
  return AVERROR(EINVAL);
}

int ParsePicture(AVFormatContext* s, Tpacket_input* priv)
{
  AVRational rate{0, 0};
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  const int ret = ParseVideoParams(s, priv->framerate, priv->video_size, priv->pixel_format, rate, priv->width,
                                   priv->height, pix_fmt);
  priv->frame_rate_num = rate.num;
  priv->frame_rate_den = rate.den;
  priv->pix_fmt = pix_fmt;
  return ret;
}

int AddStream(AVFormatContext* s, Tpacket_input* priv)
{
  // The option's range admits 0, which selects the default size here.
  if (priv->max_packet_size < 1) priv->max_packet_size = CDefaultPacketSize;
  priv->buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(priv->max_packet_size)));
  if (!priv->buffer) {
    av_log(s, AV_LOG_ERROR, "Out of memory\n");
    return AVERROR(ENOMEM);
  }
  AVStream* st = NewPackStream(s);
  if (!st) {
    // av_freep also nulls the pointer, so the close routine, which runs after a failed header as
    // well, does not free the buffer twice.
    av_freep(&priv->buffer);
    return AVERROR(ENOMEM);
  }
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = static_cast<AVCodecID>(priv->codec_id);
  par->width = priv->width;
  par->height = priv->height;
  par->format = priv->pix_fmt;
  // The packets have no timestamps, so this rate sets their spacing: the default ntsc is
  // 30000/1001, about 33.37 ms a frame.
  st->r_frame_rate = st->avg_frame_rate = AVRational{priv->frame_rate_num, priv->frame_rate_den};
  return 0;
}

// Packets go to the decoder unchanged (the stream is not parsed), so each
// must hold whole frames.
int packetinput_read_header(AVFormatContext* s)
{
  Tpacket_input* priv = PrivOf(s);
  auto setUp = [s, priv] {
    int ret = ChooseInputType(s, priv);
    if (ret >= 0) ret = ParsePicture(s, priv);
    if (ret >= 0) ret = AddStream(s, priv);
    return ret;
  };
  return AdapterReadHeader(s, "PacketInputAdapter header", priv->adapter, TObjectKind::okPacketInput,
                           "PacketInputAdapter", setUp);
}

int ReadOne(AVFormatContext* s, AVPacket* pkt)
{
  Tpacket_input* priv = PrivOf(s);
  const int n = priv->adapter->ReadPacket(priv->buffer, priv->max_packet_size);
  if (n <= 0) return n;
  MEDIORA_ASSERT_MSG(n <= priv->max_packet_size, "QxPacketInput");
  if (av_new_packet(pkt, n) < 0) return AVERROR(ENOMEM);
  // Each MJPEG frame is coded on its own, so decoding can start at any packet; for the other kinds
  // nothing here looks into the data to find key frames.
  if (priv->kind == CMjpegKind) pkt->flags |= AV_PKT_FLAG_KEY;
  // The position is the packet's byte offset in the data delivered so far: packets of 1000 and 500
  // bytes get 0 and 1000, and the total then stands at 1500.
  pkt->pos = priv->total;
  pkt->stream_index = 0;
  std::memcpy(pkt->data, priv->buffer, static_cast<size_t>(n));
  priv->total += n;
  return n;
}

int packetinput_read_packet(AVFormatContext* s, AVPacket* pkt)
{
  return GuardedCall(s, "PacketInputAdapter read", [s, pkt] { return ReadOne(s, pkt); }, pkt);
}

void packetinput_free_buffer(Tpacket_input* priv) { av_freep(&priv->buffer); }

// Also runs after a failed header; only a leased adapter hears of it.
int packetinput_read_close(AVFormatContext* s)
{
  Tpacket_input* priv = PrivOf(s);
  packetinput_free_buffer(priv);
  AdapterReadClose(s, "PacketInputAdapter close", priv->adapter, [] {});
  return 0;
}

const AVInputFormat GPacketInput =
    PackInputFormat("packetinput", "Packet input", &GPacketInputClass, sizeof(Tpacket_input), packetinput_read_header,
                    packetinput_read_packet, packetinput_read_close);

} // namespace

void register_packetinput()
{
  RegisterPackInputFormat(GPacketInputClass, GPacketInput, "QxPacketInput");
}

} // namespace Mediora
