#include "Components/QxWaveOutput.h"

#include <exception>
#include <new>

#include "Runtime/Binding/AVUtilStubs.h"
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
  TWaveOutputAdapter* adapter;
  TObjectLease* lease;
};

Twave_output* PrivOf(AVFormatContext* s) { return static_cast<Twave_output*>(s->priv_data); }

// The format takes exactly one stream, an audio one. The loaded libraries do
// not check that for a format outside themselves.
int CheckSingleAudioStream(AVFormatContext* s)
{
  if (s->nb_streams == 1 && s->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return 0;
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    const AVMediaType type = s->streams[i]->codecpar->codec_type;
    const bool isAudio = type == AVMEDIA_TYPE_AUDIO;
    const char* typeName = av_get_media_type_string(type);
    if (!isAudio || i > 0) {
      av_log(s, AV_LOG_ERROR, "%s muxer does not support %s stream of type %s.\n", s->oformat->name,
             isAudio ? "more than one" : "any", typeName ? typeName : "unknown");
      return AVERROR(EINVAL);
    }
  }
  av_log(s, AV_LOG_ERROR, "%s muxer needs one audio stream.\n", s->oformat->name);
  return AVERROR(EINVAL);
}

// The adapter named by the output's URL, leased; an error code otherwise.
int LeaseAdapter(AVFormatContext* s, TObjectLease& ALease)
{
  const char* url = s->url ? s->url : "";
  uint64_t number = 0;
  if (!ParseObjectNumber(url, number)) {
    av_log(s, AV_LOG_ERROR, "Could not parse WaveOutputAdapter: \"%s\", it should be address of WaveOutputAdapter\n",
           url);
    return AVERROR(EINVAL);
  }
  // 0, and any number that names no live wave output adapter.
  ALease = LeaseObject(number, TObjectKind::okWaveOutput);
  if (!ALease) {
    av_log(s, AV_LOG_ERROR, "Invalid WaveOutputAdapter\n");
    return AVERROR(EINVAL);
  }
  return 0;
}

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
    int ret = CheckSingleAudioStream(s);
    if (ret < 0) return ret;
    TObjectLease lease;
    ret = LeaseAdapter(s, lease);
    if (ret < 0) return ret;
    Twave_output* priv = PrivOf(s);
    priv->adapter = lease.As<TWaveOutputAdapter>();
    priv->lease = new TObjectLease(std::move(lease));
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
  if (!priv || !priv->lease) return;
  priv->adapter->DetachWaveInfo(&priv->info);
  priv->adapter = nullptr;
  delete priv->lease;
  priv->lease = nullptr;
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
