/*
 * Lets an application component feed raw PCM audio to libavformat as though it were an input file.
 * The library writes the options into Twave_input, then the header callback leases the adapter,
 * checks the options, creates one audio stream and attaches the shared wave record. Each packet
 * read asks the adapter's event for bytes, and closing fires the last event, detaches the record
 * and ends the lease. The record lives in the demuxer's private data, so it must be detached
 * before the library frees that memory. Standard exceptions from handlers are caught in the
 * callbacks, since they must not unwind through the C library.
 */
#include "Components/QxWaveInput.h"

#include <algorithm>
#include <cstddef>
#include <exception>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "Runtime/Binding/AVCodecStubs.h"
#include "Runtime/Binding/AVFormatStubs.h"
#include "Runtime/Binding/AVUtilStubs.h"
#include "Runtime/QxAdapterFormat.h"
#include "Runtime/QxUtils.h"

namespace Mediora {

TWaveInputAdapter::TWaveInputAdapter(TComponent* AOwner)
    : TQxBaseComponent(AOwner), FRegistration(this, TObjectKind::okWaveInput)
{
}

TWaveInputAdapter::~TWaveInputAdapter()
{
  // Waits for an input that still holds the adapter, while it is whole.
  FRegistration.Release();
  // The handlers are cleared after the wait, so an input that is still finishing can go on calling
  // them until it lets go.
  FOnReadHeader = nullptr;
  FOnReadWaveData = nullptr;
  FOnReadClose = nullptr;
}

void TWaveInputAdapter::ReadHeader()
{
  if (FOnReadHeader.Assigned()) FOnReadHeader(this);
}

// With no handler assigned the result is -1, which ReadWave takes as a failed read, so the input
// ends instead of delivering empty packets.
int TWaveInputAdapter::ReadWaveData(void* AData, PInputWaveInfo AWaveInfo)
{
  return FOnReadWaveData.Assigned() ? FOnReadWaveData(this, AData, AWaveInfo) : -1;
}

void TWaveInputAdapter::ReadClose()
{
  if (FOnReadClose.Assigned()) FOnReadClose(this);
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
  // The library allocates this memory, so no constructor or destructor runs here: Take fills the
  // lease in and End must release it.
  TUrlObject<TWaveInputAdapter> adapter;
};

Twave_input* PrivOf(AVFormatContext* s) { return static_cast<Twave_input*>(s->priv_data); }

constexpr int CDec = AV_OPT_FLAG_DECODING_PARAM;
// The two offsets are added because the field sits in a nested record: the library then writes the
// option straight into wave_info.
constexpr int CRateOffset = offsetof(Twave_input, wave_info) + offsetof(TInputWaveInfo, SampleRate);
constexpr int CChannelsOffset = offsetof(Twave_input, wave_info) + offsetof(TInputWaveInfo, Channels);
const AVOption GWaveInputOptions[] = {
    {"sample_rate", "set audio sampling rate (in Hz)", CRateOffset, AV_OPT_TYPE_INT, {.i64 = 44100}, 0, INT_MAX, CDec,
     nullptr},
    {"channels", "set number of audio channels", CChannelsOffset, AV_OPT_TYPE_INT, {.i64 = 2}, 0, INT_MAX, CDec, nullptr},
    {"sample_fmt", "set sample format", offsetof(Twave_input, sample_fmt_name), AV_OPT_TYPE_STRING, {.str = "s16"}, 0,
     0, CDec, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The item name is the library's, installed at registration.
AVClass GWaveInputClass = {
    .class_name = "WaveInputFormat",
    .item_name = nullptr,
    .option = GWaveInputOptions,
    .version = LIBAVUTIL_VERSION_INT,
};

// Sets three fields that must agree: the sample width in bits, the PCM codec and the library's
// sample format. For "s16" they are 16, AV_CODEC_ID_PCM_S16LE and AV_SAMPLE_FMT_S16. A null or
// empty name counts as s16; planar, float and unknown formats are refused.
int ChooseSampleFormat(AVFormatContext* s, Twave_input* priv)
{
  const char* name = priv->sample_fmt_name && *priv->sample_fmt_name ? priv->sample_fmt_name : "s16";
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

// The option ranges start at 0, so a zero gets this far. It has to stop here, because ReadWave
// divides by the product of rate and channels.
int CheckRateAndChannels(AVFormatContext* s, const TInputWaveInfo& info)
{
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
  AVStream* st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  TInputWaveInfo& info = priv->wave_info;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = static_cast<AVCodecID>(priv->codec_id);
  par->format = priv->sample_fmt;
  par->sample_rate = info.SampleRate;
  av_channel_layout_default(&par->ch_layout, info.Channels);
  const int bits = av_get_bits_per_sample(par->codec_id);
  // ReadWave derives timestamps from SampleFormat while the stream uses the codec's width, so the
  // two must be the same number.
  MEDIORA_ASSERT_MSG(bits > 0 && bits == info.SampleFormat, "QxWaveInput");
  par->bits_per_coded_sample = bits;
  // Bytes for one sample of all channels: 16 bits * 2 channels / 8 = 4. The product is widened to
  // 64 bits before the division.
  par->block_align = std::max(1, static_cast<int>(static_cast<int64_t>(bits) * info.Channels / 8));
  par->bit_rate = static_cast<int64_t>(info.SampleRate) * info.Channels * bits;
  // Counted in bytes here, as ReadWave allocates packets of this size: a block of 4 gives 4096
  // bytes, or 1024 samples per channel.
  par->frame_size = par->block_align * 1024;
  info.FrameSize = par->frame_size;
  // Timestamps are in microseconds, the unit ReadWave computes.
  avpriv_set_pts_info(st, 64, 1, 1000000);
  return 0;
}

int waveinput_read_header(AVFormatContext* s)
{
  try {
    Twave_input* priv = PrivOf(s);
    // Each step runs only if the one before it succeeded, and the first error code is returned. A
    // lease already taken is then given back by waveinput_read_close.
    int ret = priv->adapter.Take(s, TObjectKind::okWaveInput, "WaveInputAdapter");
    if (ret >= 0) ret = ChooseSampleFormat(s, priv);
    if (ret >= 0) ret = CheckRateAndChannels(s, priv->wave_info);
    if (ret >= 0) ret = AddStream(s, priv);
    if (ret < 0) return ret;
    s->flags |= AVFMT_FLAG_NOPARSE;
    s->probesize = 0;
    // Attached before the event fires, when the options are checked and FrameSize is set, so the
    // handler can already rely on the record.
    priv->adapter->AttachWaveInfo(&priv->wave_info);
    priv->adapter->ReadHeader();
    return 0;
  } catch (const std::exception& e) {
    av_log(s, AV_LOG_ERROR, "WaveInputAdapter header: %s\n", e.what());
    return AVERROR_BUG;
  }
}

int ReadWave(AVFormatContext* s, AVPacket* pkt)
{
  Twave_input* priv = PrivOf(s);
  TInputWaveInfo& info = priv->wave_info;
  // The packet gets the full FrameSize up front, as the handler writes directly into its buffer;
  // it is cut to the bytes delivered afterwards.
  if (av_new_packet(pkt, info.FrameSize) < 0) return AVERROR(ENOMEM);
  ++info.FrameNumber;
  // Start time of this packet, from the bytes delivered before it. For s16 stereo at 44100 Hz,
  // 176400 bytes give 500000 * 176400 / 88200 = 1000000, one second. TotalSize therefore grows
  // only after the handler has succeeded.
  info.TimeStamp = (1000000 / (info.SampleFormat / 8)) * info.TotalSize /
                   (static_cast<int64_t>(info.SampleRate) * info.Channels);
  pkt->pts = pkt->dts = info.TimeStamp;
  pkt->stream_index = 0;
  const int n = priv->adapter->ReadWaveData(pkt->data, &info);
  if (n < 0) {
    av_log(s, AV_LOG_INFO, "reading wave data return %d\n", n);
    av_packet_unref(pkt);
    // The handler's negative value goes to the library unchanged, as the result of the read.
    return n;
  }
  MEDIORA_ASSERT_MSG(n <= info.FrameSize, "QxWaveInput");
  info.TotalSize += n;
  av_shrink_packet(pkt, n);
  return n;
}

int waveinput_read_packet(AVFormatContext* s, AVPacket* pkt)
{
  try {
    return ReadWave(s, pkt);
  } catch (const std::exception& e) {
    av_packet_unref(pkt);
    av_log(s, AV_LOG_ERROR, "WaveInputAdapter read: %s\n", e.what());
    return AVERROR_BUG;
  }
}

// Also runs after a failed header; only a leased adapter hears of it.
int waveinput_read_close(AVFormatContext* s)
{
  Twave_input* priv = PrivOf(s);
  if (!priv->adapter) return 0;
  try {
    priv->adapter->ReadClose();
  } catch (const std::exception& e) {
    av_log(s, AV_LOG_ERROR, "WaveInputAdapter close: %s\n", e.what());
  }
  // Reached even when the close event threw a standard exception, so the adapter does not keep a
  // pointer into private data about to be freed. Detaching needs the adapter, hence it precedes
  // End.
  priv->adapter->DetachWaveInfo(&priv->wave_info);
  priv->adapter.End();
  return 0;
}

// The library calls read_close after a failed read_header.
constexpr int CInitCleanup = 1;

// There is no probe function, so the format has to be requested by name. AVFMT_NOFILE tells the
// library not to open a file, as the data comes from the adapter.
const AVInputFormat GWaveInput = {
    .name = "waveinput",
    .long_name = "Wave input",
    .flags = AVFMT_NOFILE,
    .extensions = nullptr,
    .codec_tag = nullptr,
    .priv_class = &GWaveInputClass,
    .mime_type = nullptr,
    .raw_codec_id = 0,
    .priv_data_size = sizeof(Twave_input),
    .flags_internal = CInitCleanup,
    .read_probe = nullptr,
    .read_header = waveinput_read_header,
    .read_packet = waveinput_read_packet,
    .read_close = waveinput_read_close,
};

} // namespace

void register_waveinput()
{
  // The library functions are pointers bound at run time, so the class cannot name this one in its
  // initializer. The libraries must be loaded before this call, and the name is set before the
  // format is published.
  MEDIORA_ASSERT_MSG(av_default_item_name != nullptr, "QxWaveInput");
  GWaveInputClass.item_name = av_default_item_name;
  RegisterInputFormat(&GWaveInput);
}

} // namespace Mediora
