#include "Components/QxWaveOutput.h"

#include <exception>

#include "Runtime/Binding/AVUtilStubs.h"
#include "Runtime/QxAdapterFormat.h"
#include "Runtime/QxUtils.h"

namespace Mediora {

TWaveOutputAdapter::TWaveOutputAdapter(TComponent* AOwner)
    : TQxBaseComponent(AOwner), FRegistration(this, TObjectKind::okWaveOutput)
{
}

TWaveOutputAdapter::~TWaveOutputAdapter()
{
  // Waits for an output that still holds the adapter, while it is whole.
  FRegistration.Release();
  FOnWriteHeader = nullptr;
  FOnWriteWave = nullptr;
  FOnWriteClose = nullptr;
}

void TWaveOutputAdapter::WriteHeader()
{
  if (FOnWriteHeader.Assigned()) FOnWriteHeader(this);
}

void TWaveOutputAdapter::WriteWave(POutputWaveInfo AWaveInfo)
{
  if (FOnWriteWave.Assigned()) FOnWriteWave(this, AWaveInfo);
}

void TWaveOutputAdapter::WriteClose()
{
  if (FOnWriteClose.Assigned()) FOnWriteClose(this);
}

namespace {

// The muxer's private data: the record handed to the events first, then the
// adapter and the lease that keeps it alive while the output uses it.
struct Twave_output {
  TOutputWaveInfo info;
  TUrlObject<TWaveOutputAdapter> adapter;
};

Twave_output* PrivOf(AVFormatContext* s) { return static_cast<Twave_output*>(s->priv_data); }

TOutputWaveInfo MakeWaveInfo(AVFormatContext* s)
{
  const AVCodecParameters* par = s->streams[0]->codecpar;
  TOutputWaveInfo info{};
  info.FormatContext = s;
  info.SampleRate = par->sample_rate;
  info.SampleFormat = static_cast<AVSampleFormat>(par->format);
  info.Channels = par->ch_layout.nb_channels;
  info.CodecID = par->codec_id;
  info.BitsPerSample = par->bits_per_coded_sample;
  info.BlockAlign = par->block_align;
  info.BitRate = static_cast<int>(static_cast<uint32_t>(par->bit_rate));
  return info;
}

int waveoutput_write_header(AVFormatContext* s)
{
  try {
    int ret = CheckSingleStream(s, AVMEDIA_TYPE_AUDIO);
    if (ret < 0) return ret;
    Twave_output* priv = PrivOf(s);
    ret = priv->adapter.Take(s, TObjectKind::okWaveOutput, "WaveOutputAdapter");
    if (ret < 0) return ret;
    priv->info = MakeWaveInfo(s);
    priv->adapter->AttachWaveInfo(&priv->info);
    priv->adapter->WriteHeader();
    return 0;
  } catch (const std::exception& e) {
    av_log(s, AV_LOG_ERROR, "WaveOutputAdapter header: %s\n", e.what());
    return AVERROR(EIO);
  }
}

int waveoutput_write_packet(AVFormatContext* s, AVPacket* pkt)
{
  Twave_output* priv = PrivOf(s);
  try {
    ++priv->info.FrameNumber;
    priv->info.Packet = pkt;
    priv->adapter->WriteWave(&priv->info);
    priv->info.Packet = nullptr;
    return 0;
  } catch (const std::exception& e) {
    priv->info.Packet = nullptr;
    av_log(s, AV_LOG_ERROR, "WaveOutputAdapter wave: %s\n", e.what());
    return AVERROR(EIO);
  }
}

int waveoutput_write_trailer(AVFormatContext* s)
{
  try {
    PrivOf(s)->adapter->WriteClose();
    return 0;
  } catch (const std::exception& e) {
    av_log(s, AV_LOG_ERROR, "WaveOutputAdapter close: %s\n", e.what());
    return AVERROR(EIO);
  }
}

// Runs once after a successful set-up, when the output closes: at the
// trailer, or when the context is freed (after a failed header or without a
// trailer). Lets go of the adapter.
void waveoutput_deinit(AVFormatContext* s)
{
  Twave_output* priv = PrivOf(s);
  if (!priv || !priv->adapter) return;
  priv->adapter->DetachWaveInfo(&priv->info);
  priv->adapter.End();
}

const AVOutputFormat GWaveOutput = {
    .name = "waveoutput",
    .long_name = "Wave output",
    .mime_type = nullptr,
    .extensions = "wav",
    .audio_codec = AV_CODEC_ID_PCM_S16LE,
    .video_codec = AV_CODEC_ID_NONE,
    .subtitle_codec = AV_CODEC_ID_NONE,
    .flags = AVFMT_NOFILE | AVFMT_NOTIMESTAMPS,
    .codec_tag = nullptr,
    .priv_class = nullptr,
    .priv_data_size = sizeof(Twave_output),
    .flags_internal = 0,
    .write_header = waveoutput_write_header,
    .write_packet = waveoutput_write_packet,
    .write_trailer = waveoutput_write_trailer,
    .deinit = waveoutput_deinit,
};

} // namespace

void register_waveoutput() { RegisterOutputFormat(&GWaveOutput); }

} // namespace Mediora
