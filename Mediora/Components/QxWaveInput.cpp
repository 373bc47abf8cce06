/*
 * Implements an input format that turns sample data supplied by an application event into one PCM
 * audio stream. Reading the header leases the adapter, settles format, rate and channel count, and
 * derives from them the size of a full packet. The adapter and the demuxer share one wave record:
 * options fill it, each read updates its counters and passes it to the handler, and closing
 * detaches it. The timestamps are computed from the byte total kept there.
 */
#include "Mediora/Components/QxWaveInput.h"

#include <algorithm>
#include <cstddef>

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

TWaveInputAdapter::TWaveInputAdapter(TComponent* AOwner) : TPackInputAdapter(AOwner, this, TObjectKind::okWaveInput) {}

TWaveInputAdapter::~TWaveInputAdapter()
{
  // Waits here rather than in the base destructor, because an input still holding the adapter may
  // call ReadWaveData, which needs this class's handler in place.
  EndRegistration();
  FOnReadWaveData = nullptr;
}

int TWaveInputAdapter::ReadWaveData(void* AData, PInputWaveInfo AWaveInfo)
{
  return FOnReadWaveData.Assigned() ? FOnReadWaveData(this, AData, AWaveInfo) : -1;
}

namespace {

// The demuxer's private data; the library zero-fills it, sets the class and
// writes the options into their fields.
struct Twave_input {
  const AVClass* av_class;
  TInputWaveInfo wave_info;
  int codec_id;
  int sample_fmt;
  char* sample_fmt_name;
  TUrlObject<TWaveInputAdapter> adapter;
  // Option "ch_layout" (what "-ac" and "-ch_layout" become): when given, its
  // channel count replaces "channels".
  char* ch_layout;
};

Twave_input* PrivOf(AVFormatContext* s) { return static_cast<Twave_input*>(s->priv_data); }

constexpr int CDec = AV_OPT_FLAG_DECODING_PARAM;
constexpr int CRateOffset = offsetof(Twave_input, wave_info) + offsetof(TInputWaveInfo, SampleRate);
constexpr int CChannelsOffset = offsetof(Twave_input, wave_info) + offsetof(TInputWaveInfo, Channels);
const AVOption GWaveInputOptions[] = {
    {"sample_rate", "set audio sampling rate (in Hz)", CRateOffset, AV_OPT_TYPE_INT, {.i64 = 44100}, 0, INT_MAX, CDec,
     nullptr},
    {"channels", "set number of audio channels", CChannelsOffset, AV_OPT_TYPE_INT, {.i64 = 2}, 0, INT_MAX, CDec, nullptr},
    {"sample_fmt", "set sample format", offsetof(Twave_input, sample_fmt_name), AV_OPT_TYPE_STRING, {.str = "s16"}, 0,
     0, CDec, nullptr},
    {"ch_layout", "set channel layout (its channel count replaces channels)", offsetof(Twave_input, ch_layout),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, CDec, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

AVClass GWaveInputClass = PackFormatClass("WaveInputFormat", GWaveInputOptions);

int ChooseSampleFormat(AVFormatContext* s, Twave_input* priv)
{
  const char* name = priv->sample_fmt_name && *priv->sample_fmt_name ? priv->sample_fmt_name : "s16";
  // Only the three packed integer formats pass: an unknown name, a float format or a planar one
  // such as s16p ends in the default case. SampleFormat holds the bits of one sample, sample_fmt
  // the library's enum value.
  switch (av_get_sample_fmt(name)) {
    case AV_SAMPLE_FMT_U8:
      priv->wave_info.SampleFormat = 8, priv->codec_id = AV_CODEC_ID_PCM_U8, priv->sample_fmt = AV_SAMPLE_FMT_U8;
      return 0;
    case AV_SAMPLE_FMT_S16:
      priv->wave_info.SampleFormat = 16, priv->codec_id = AV_CODEC_ID_PCM_S16LE, priv->sample_fmt = AV_SAMPLE_FMT_S16;
      return 0;
    case AV_SAMPLE_FMT_S32:
      priv->wave_info.SampleFormat = 32, priv->codec_id = AV_CODEC_ID_PCM_S32LE, priv->sample_fmt = AV_SAMPLE_FMT_S32;
      return 0;
    default:
      av_log(s, AV_LOG_ERROR, "Invalid sample format: \"%s\", it should be u8, s16 or s32\n", name);
      return AVERROR(EINVAL);
  }
}

int CheckRateAndChannels(AVFormatContext* s, Twave_input* priv)
{
  TInputWaveInfo& info = priv->wave_info;
  // The layout goes first, so a channel count taken from it passes the same check as one given by
  // number. The options admit 0 for both values, and ReadWave divides by their product.
  if (int ret = ChannelsOfLayout(s, priv->ch_layout, info.Channels); ret < 0) return ret;
  if (info.SampleRate <= 0) {
    av_log(s, AV_LOG_ERROR, "Invalid sample rate %d\n", info.SampleRate);
    return AVERROR(EINVAL);
  }
  if (info.Channels <= 0) {
    av_log(s, AV_LOG_ERROR, "Invalid channels %d\n", info.Channels);
    return AVERROR(EINVAL);
  }
  return 0;
}

int AddStream(AVFormatContext* s, Twave_input* priv)
{
  AVStream* st = NewPackStream(s);
  if (!st) return AVERROR(ENOMEM);
  TInputWaveInfo& info = priv->wave_info;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = static_cast<AVCodecID>(priv->codec_id);
  par->format = priv->sample_fmt;
  par->sample_rate = info.SampleRate;
  av_channel_layout_default(&par->ch_layout, info.Channels);
  const int bits = av_get_bits_per_sample(par->codec_id);
  MEDIORA_ASSERT_MSG(bits > 0 && bits == info.SampleFormat, "QxWaveInput");
  par->bits_per_coded_sample = bits;
  // With s16, two channels and 44100 Hz a block is 16 * 2 / 8 = 4 bytes, the bit rate 1411200 and
  // a packet 4 * 1024 = 4096 bytes, which is 1024 samples per channel.
  par->block_align = std::max(1, static_cast<int>(static_cast<int64_t>(bits) * info.Channels / 8));
  par->bit_rate = static_cast<int64_t>(info.SampleRate) * info.Channels * bits;
  par->frame_size = par->block_align * 1024;
  info.FrameSize = par->frame_size;
  return 0;
}

int waveinput_read_header(AVFormatContext* s)
{
  Twave_input* priv = PrivOf(s);
  auto setUp = [s, priv] {
    int ret = ChooseSampleFormat(s, priv);
    if (ret >= 0) ret = CheckRateAndChannels(s, priv);
    if (ret >= 0) ret = AddStream(s, priv);
    // Attached last, so a refused set-up never shows the adapter a record; the call needs the
    // lease to be taken before setUp runs.
    if (ret >= 0) priv->adapter->AttachWaveInfo(&priv->wave_info);
    return ret;
  };
  return AdapterReadHeader(s, "WaveInputAdapter header", priv->adapter, TObjectKind::okWaveInput, "WaveInputAdapter",
                           setUp);
}

int ReadWave(AVFormatContext* s, AVPacket* pkt)
{
  Twave_input* priv = PrivOf(s);
  TInputWaveInfo& info = priv->wave_info;
  // The handler writes straight into the packet, so it is allocated at the full size first and cut
  // to the bytes delivered afterwards.
  if (av_new_packet(pkt, info.FrameSize) < 0) return AVERROR(ENOMEM);
  ++info.FrameNumber;
  // Microseconds of audio delivered before this packet. With s16 stereo at 44100 Hz and 4096 bytes
  // read so far, it is 500000 * 4096 / 88200 = 23219. Multiplying by the total before dividing
  // keeps the fraction lost below one microsecond.
  info.TimeStamp = (1000000 / (info.SampleFormat / 8)) * info.TotalSize /
                   (static_cast<int64_t>(info.SampleRate) * info.Channels);
  pkt->pts = pkt->dts = info.TimeStamp;
  pkt->stream_index = 0;
  const int n = priv->adapter->ReadWaveData(pkt->data, &info);
  if (n < 0) {
    av_log(s, AV_LOG_INFO, "reading wave data return %d\n", n);
    av_packet_unref(pkt);
    return n;
  }
  MEDIORA_ASSERT_MSG(n <= info.FrameSize, "QxWaveInput");
  // Only delivered bytes count, so after a short packet the next timestamp follows the data
  // without a gap.
  info.TotalSize += n;
  av_shrink_packet(pkt, n);
  return n;
}

int waveinput_read_packet(AVFormatContext* s, AVPacket* pkt)
{
  return GuardedCall(s, "WaveInputAdapter read", [s, pkt] { return ReadWave(s, pkt); }, pkt);
}

// Also runs after a failed header; only a leased adapter hears of it.
int waveinput_read_close(AVFormatContext* s)
{
  Twave_input* priv = PrivOf(s);
  // The record lies in the demuxer's private data, which the library frees after this call, so the
  // adapter must not keep pointing at it.
  AdapterReadClose(s, "WaveInputAdapter close", priv->adapter,
                   [priv] { priv->adapter->DetachWaveInfo(&priv->wave_info); });
  return 0;
}

const AVInputFormat GWaveInput = PackInputFormat("waveinput", "Wave input", &GWaveInputClass, sizeof(Twave_input),
                                                  waveinput_read_header, waveinput_read_packet,
                                                  waveinput_read_close);

} // namespace

void register_waveinput()
{
  RegisterPackInputFormat(GWaveInputClass, GWaveInput, "QxWaveInput");
}

} // namespace Mediora
